// The scenario reader on arbitrary text (see the header).
#include "NrFuzzScenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NrFuzzScenario(data, size);
    return 0;
}
