// The Calvex status reply through the control-request retry policy (framing
// in the header).
#include "NrFuzzCalvexStatus.h"
#include "NrFuzzQuiet.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    NrFuzzQuietTraces(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NrFuzzCalvexStatus(data, size);
    return 0;
}
