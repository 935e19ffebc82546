// The JSON reader on arbitrary text; what it accepts must write and read back.
#include <cstddef>
#include <cstdint>

#include "NrBuffer.h"
#include "NrJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NrBuffer text(data, size);
    NrVariant value;
    NrString error;
    if (!NrJson::read(text, value, &error))
        return 0;
    NrBuffer written(256);
    if (!NrJson::write(value, written))
        return 0; // a value without a JSON form (a non-finite float) may be refused
    NrVariant again;
    if (!NrJson::read(written, again))
        __builtin_trap();
    return 0;
}
