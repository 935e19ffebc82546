// The MIDI devices' reply parsers on arbitrary bytes (framing in the header).
#include "NrFuzzMidiStatusReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NrFuzzMidiStatusReply(data, size);
    return 0;
}
