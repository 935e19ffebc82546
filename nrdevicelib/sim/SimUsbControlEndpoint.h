#pragma once

#include <memory>
#include <mutex>

#include "NrUsbControlEndpointItf.h"
#include "NrUsbControlRetry.h"
#include "SimUsbDevice.h"

class SimBus;

// The control interface of a port on the simulated bus. The device is
// chosen, as on the real bus, by vendor, product and location; requests go
// through the same retry policy as libusb's.
class SimUsbControlEndpointItf : public NrUsbControlEndpointItf {
public:
    explicit SimUsbControlEndpointItf(SimBus* bus);

    int open() override;
    int close() override;
    int write(void*, unsigned long&) override { return 0; }
    int read(void*, unsigned long&) override { return 0; }
    int ControlRequest(unsigned char request, NrUsbControlTransferRequestType type,
                       NrUsbControlTransferDirection direction, NrUsbControlTransferRecipient recipient,
                       unsigned short value, unsigned short index, void* data, unsigned long& length) override;
    uint16_t vendorId() override;
    uint16_t productId() override;
    int initialize(NrPlatformObject* platform) override;

    bool isOpen()
    {
        std::lock_guard<std::mutex> hold(fLock);
        return fDevice != nullptr;
    }

private:
    std::mutex fLock; // a request and a close never overlap
    SimBus* fBus; // outlives its ports
    NrPlatformObject* fPlatform;
    std::shared_ptr<SimUsbDevice> fDevice;
};
