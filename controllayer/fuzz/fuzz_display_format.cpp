// A display format that the checker lets through must format one double and
// read nothing else.
#include "NormalizationAlgorithm.h"
#include "QRealProperty.h"

#include <cstdint>
#include <cstring>

// The leading bytes become the raw bits of the double, so NaN and infinity occur too, and the rest
// is the format: with an 8-byte double, 11 bytes leave 3 for the format. Input shorter than a
// double keeps 0.5 and is all format.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    double value = 0.5;
    if (size >= sizeof value) {
        std::memcpy(&value, data, sizeof value);
        data += sizeof value;
        size -= sizeof value;
    }
    const QString format = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    static NormalizationAlgorithmFactory factory;
    QRealProperty property("Fuzz", 0.0, -1e300, 1e300, true, QString(), format,
                           NormalizationAlgorithmFactory::Linear, &factory, nullptr, nullptr);
    property.setValue(value);
    const QString text = property.displayValue();
    // A rejected format has to give an empty text; the trap makes the fuzzer report the input.
    if (!QRealProperty::isValidDisplayValueFormat(format) && !text.isEmpty())
        __builtin_trap();
    return 0;
}
