// The report-descriptor reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "NrHidReportDescriptor.h"

// A rejected descriptor may leave any sizes behind; an accepted one must keep both maxima within
// kNrHidMaxReportBytes, or the trap fires.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NrHidReportSizes sizes;
    if (NrParseHidReportDescriptor(data, size, sizes) && (sizes.maxInput > kNrHidMaxReportBytes
                                                          || sizes.maxOutput > kNrHidMaxReportBytes))
        __builtin_trap();
    return 0;
}
