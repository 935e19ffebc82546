#pragma once

// The replies of the MIDI devices to the identity request: the standard
// identity reply, and the device's status reply that names its two firmware
// images and their versions. Parsing only; the device moves the bytes.

#include <cstdint>

#include "NrString.h"

struct NrMidiStatusReply {
    static constexpr unsigned kMaxReply = 128;

    NrString firstName;
    NrString firstVersion;
    NrString secondName;
    NrString secondVersion;
    bool firstIsBootloader = false;
    // The firmware image's version as display text ("Unknown" when it is
    // no five-field version) and as version integer.
    NrString firmwareVersionText;
    uint32_t firmwareVersion = 0;

    // count is what the port received (at most kMaxReply bytes are looked at).
    static bool isIdentityReply(const unsigned char* bytes, unsigned count);
    static bool isStatusReply(const unsigned char* bytes, unsigned count, unsigned char productByte);
    // False when the bytes are not this model's status reply.
    bool parse(const unsigned char* bytes, unsigned count, unsigned char productByte);
};
