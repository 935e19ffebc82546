/*
 * Packs a bus number and a port chain into one 32-bit location, from port numbers or from their
 * text form.
 */
#include "NrUsbLocation.h"

uint32_t NrUsbLocationFromPorts(unsigned bus, const uint8_t* ports, unsigned depth)
{
    uint32_t location = static_cast<uint32_t>(bus & 0xFF) << 24;
    if (depth > kNrUsbMaxLocationDepth)
        depth = kNrUsbMaxLocationDepth;
    // Bus 1 with ports 2 and 3 gives 0x01000000 | 0x00200000 | 0x00030000 = 0x01230000. A port
    // keeps its low four bits.
    for (unsigned i = 0; i < depth && ports; ++i)
        location |= static_cast<uint32_t>(ports[i] & 0x0F) << (20 - 4 * i);
    return location;
}

bool NrUsbLocationFromDevpath(unsigned bus, const char* devpath, uint32_t& location)
{
    if (!devpath)
        return false;
    uint8_t ports[kNrUsbMaxLocationDepth] = {};
    unsigned depth = 0;
    const char* p = devpath;
    if (*p == '\0') {
        // A root hub has no port chain.
        location = NrUsbLocationFromPorts(bus, ports, 0);
        return true;
    }
    for (;;) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 255)
                return false;
            ++p;
        }
        // Deeper levels are still checked as text but not stored, since ports holds six.
        if (depth < kNrUsbMaxLocationDepth)
            ports[depth] = static_cast<uint8_t>(value);
        ++depth;
        if (*p == '\0')
            break;
        if (*p != '.')
            return false;
        // A trailing dot, as in "2.", fails the digit check of the next round and leaves location
        // untouched.
        ++p;
    }
    location = NrUsbLocationFromPorts(bus, ports, depth);
    return true;
}
