#pragma once

// A simulated bus and the bridge's USB identity at one place on it, as the
// bridge's ports are given it; retries of control requests do not pause.

#include <cstdint>

#include "NrMsgPort.h"
#include "SimBus.h"

struct SimBridgePlace {
    explicit SimBridgePlace(uint32_t location)
    {
        NrUsbControlRetryTimes retry;
        retry.pauseMs = 0;
        bus.setRetryTimes(retry);
        usb.vendorId = 0x04B4;
        usb.productId = 0x0004;
        usb.locationId = location;
        platform.kind = NrPlatformObject::kKindUsb;
        platform.data = &usb;
    }
    SimBridgePlace(const SimBridgePlace&) = delete;
    SimBridgePlace& operator=(const SimBridgePlace&) = delete;

    SimBus bus;
    NrUSBINFO usb;
    NrPlatformObject platform;
};
