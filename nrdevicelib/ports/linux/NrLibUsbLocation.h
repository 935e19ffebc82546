#pragma once

#include <libusb-1.0/libusb.h>

#include "NrUsbLocation.h"

// The location identifier of a libusb device, as the discovery computes it.
inline uint32_t NrLibUsbLocationOf(libusb_device* device)
{
    uint8_t ports[8] = {};
    int depth = libusb_get_port_numbers(device, ports, sizeof(ports));
    return NrUsbLocationFromPorts(libusb_get_bus_number(device), ports, depth < 0 ? 0u : static_cast<unsigned>(depth));
}
