// The MIDI devices' reply parsers on arbitrary bytes, as readSyx hands them
// over: the full message length may exceed the bytes copied.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "NrMidiStatusReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes: the length the port reported beyond the copy.
    const unsigned reported = static_cast<unsigned>(size - 2) + data[0] % 64 * (data[1] & 1);
    unsigned char buffer[NrMidiStatusReply::kMaxReply];
    std::memset(buffer, 0, sizeof(buffer));
    const size_t copied = size - 2 < sizeof(buffer) ? size - 2 : sizeof(buffer);
    std::memcpy(buffer, data + 2, copied);
    NrMidiStatusReply::isIdentityReply(buffer, reported);
    for (unsigned char product : {0x11, 0x21}) {
        NrMidiStatusReply reply;
        if (reply.parse(buffer, reported, product)) {
            const unsigned total = reply.firstName.getByteLength() + reply.firstVersion.getByteLength() +
                                   reply.secondName.getByteLength() + reply.secondVersion.getByteLength();
            if (total > NrMidiStatusReply::kMaxReply)
                __builtin_trap();
        }
    }
    return 0;
}
