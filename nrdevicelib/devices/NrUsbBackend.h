#pragma once

// What the device centre needs of the platform's USB discovery and power
// events: a list of the devices present, and a watch loop on the watch
// thread that reports arrivals, removals, sleep and wake. The Linux backend
// (libudev, logind) and the simulated bus implement it.

#include <cstdint>

#include "NrArray.h"
#include "NrString.h"

struct NrUsbDeviceDescription {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t deviceClass = 0;
    uint32_t locationId = 0;
    NrString name;
    bool hasName = false; // false when the name could not be read
    // False for an entry at this location whose identifiers could not be
    // read this time: something is there, but not which device.
    bool readable = true;
};

class INrUsbBackendListener {
public:
    // 0 once the watch loop receives events (a device monitor is then in
    // place before anything is enumerated), negative when it cannot watch.
    virtual void usbBackendReady(int result) = 0;
    virtual void usbBackendDeviceArrived() = 0;
    virtual void usbBackendDeviceRemoved(uint32_t locationId) = 0;
    virtual void usbBackendSystemWillSleep() = 0;
    virtual void usbBackendSystemDidWake() = 0;

protected:
    ~INrUsbBackendListener() = default;
};

class NrUsbBackend {
public:
    virtual ~NrUsbBackend() {}

    // The watch thread's body: reports readiness, then delivers events on
    // the calling thread until stop(). Returns 0, or the negative code it
    // reported as readiness.
    virtual int watch(INrUsbBackendListener* listener) = 0;
    // Any thread; ends the running watch. A watch starts afresh, so stop
    // only after it reported readiness.
    virtual void stop() = 0;
    // The devices present; any thread. Negative when the bus cannot be walked.
    virtual int enumerate(NrArray<NrUsbDeviceDescription>& devices) = 0;
};
