#pragma once

#include <atomic>

#include "NrUsbBackend.h"

#include <systemd/sd-bus.h>

// USB discovery with libudev and sleep and wake from logind. The watch loop
// polls the udev monitor, the system bus and an eventfd that stops it.
class NrUsbBackend_Linux : public NrUsbBackend {
public:
    NrUsbBackend_Linux();
    ~NrUsbBackend_Linux() override;

    int watch(INrUsbBackendListener* listener) override;
    void stop() override;
    int enumerate(NrArray<NrUsbDeviceDescription>& devices) override;

private:
    bool openPowerEvents();
    void closePowerEvents();
    void takeInhibitor();
    void releaseInhibitor();
    static int prepareForSleep(sd_bus_message* message, void* self, sd_bus_error* error);

    int fStopFd;
    INrUsbBackendListener* fListener; // during watch only, watch thread
    sd_bus* fBus;
    sd_bus_slot* fSleepSlot;
    int fInhibitor;
};
