// The Quarion mode port's handshake replies and the unit's version reply
// (framing in the header).
#include "NrFuzzQuarionReplies.h"
#include "NrFuzzQuiet.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    NrFuzzQuietTraces(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NrFuzzQuarionReplies(data, size);
    return 0;
}
