#pragma once

#include <cstdint>

// The location identifier of a USB device: the bus number in the top byte and
// one nibble per port level below it, first level highest. The discovery and
// every port that opens a device compute it here, so both sides agree and
// two units of one model on different ports never match each other.
constexpr unsigned kNrUsbMaxLocationDepth = 6;

uint32_t NrUsbLocationFromPorts(unsigned bus, const uint8_t* ports, unsigned depth);

// From a sysfs port chain such as "2.3" (the devpath attribute, or the part
// of a sysname after the dash). False for text that is not a port chain.
bool NrUsbLocationFromDevpath(unsigned bus, const char* devpath, uint32_t& location);
