#pragma once

// The MIDI devices' reply parsers on arbitrary bytes, as readSyx hands them
// over: the full message length may exceed the bytes copied. The first two
// bytes give the length the port reported beyond the copy (data[0] % 64
// more when data[1] is odd); the rest are the bytes copied.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "NrMidiStatusReply.h"

// True when the bytes are an identity reply or either model's status reply.
inline bool NrFuzzMidiStatusReply(const uint8_t* data, size_t size)
{
    if (size < 2)
        return false;
    const unsigned reported = static_cast<unsigned>(size - 2) + data[0] % 64 * (data[1] & 1);
    unsigned char buffer[NrMidiStatusReply::kMaxReply];
    std::memset(buffer, 0, sizeof(buffer));
    const size_t copied = size - 2 < sizeof(buffer) ? size - 2 : sizeof(buffer);
    std::memcpy(buffer, data + 2, copied);
    bool taken = NrMidiStatusReply::isIdentityReply(buffer, reported);
    for (unsigned char product : {0x11, 0x21}) {
        NrMidiStatusReply reply;
        if (reply.parse(buffer, reported, product)) {
            const unsigned total = reply.firstName.getByteLength() + reply.firstVersion.getByteLength() +
                                   reply.secondName.getByteLength() + reply.secondVersion.getByteLength();
            if (total > NrMidiStatusReply::kMaxReply || reply.firmwareVersionText.getLength() == 0)
                __builtin_trap();
            taken = true;
        }
    }
    return taken;
}
