#pragma once

#include <mutex>

#include "NrUsbControlEndpointItf.h"
#include "NrUsbControlRetry.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

// Control requests over libusb. Each open takes a library context of its own
// and the device with the platform identity's vendor, product and location.
class NrLibUsbControlEndpointItf : public NrUsbControlEndpointItf {
public:
    NrLibUsbControlEndpointItf();
    ~NrLibUsbControlEndpointItf() override;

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

    int App_Version(unsigned*) { return 0; }

    // Shorter waits for tests; the defaults are the production values.
    void setRetryTimes(const NrUsbControlRetryTimes& times) { fTimes = times; }

private:
    // A request and a close (or an open) on this interface never overlap:
    // a close would free the handle under a transfer.
    std::recursive_mutex fLock;
    NrPlatformObject* fPlatform; // not owned
    libusb_context* fContext;
    libusb_device_handle* fHandle;
    libusb_device* fDevice;
    NrUsbControlRetryTimes fTimes;
    int fContextNumber;
    uint16_t fOpenedProductId;
};
