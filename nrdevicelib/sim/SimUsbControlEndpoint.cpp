/*
 * Connects a host-side control port to a simulated USB device. open looks the device up on the bus
 * from the ids in the platform object's USB info, so initialize has to supply that object first.
 * ControlRequest then wraps the open device in a small transfer adapter and passes it to the
 * shared retry routine, which calls the device.
 */
#include "SimUsbControlEndpoint.h"

#include "SimBus.h"

namespace {

class SimTransfer : public INrUsbControlTransfer {
public:
    explicit SimTransfer(SimUsbDevice& device) : fDevice(device) {}
    int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char* data,
                        uint16_t length, unsigned) override
    {
        return fDevice.controlTransfer(requestType, request, value, index, data, length);
    }

private:
    SimUsbDevice& fDevice;
};

} // namespace

SimUsbControlEndpointItf::SimUsbControlEndpointItf(SimBus* bus) : fBus(bus), fPlatform(nullptr)
{
}

int SimUsbControlEndpointItf::initialize(NrPlatformObject* platform)
{
    fPlatform = platform;
    return 0;
}

uint16_t SimUsbControlEndpointItf::vendorId()
{
    NrUSBINFO* info = fPlatform ? fPlatform->usbInfo() : nullptr;
    return info ? info->vendorId : 0;
}

uint16_t SimUsbControlEndpointItf::productId()
{
    // While a device is open its own id wins, so a unit that changed its product id is reported
    // under the current one.
    if (fDevice)
        return fDevice->productId();
    NrUSBINFO* info = fPlatform ? fPlatform->usbInfo() : nullptr;
    return info ? info->productId : 0;
}

int SimUsbControlEndpointItf::open()
{
    std::lock_guard<std::mutex> hold(fLock);
    // The old device is let go before the lookup, so a failed open leaves the port closed even if
    // it was open before.
    fDevice.reset();
    NrUSBINFO* info = fPlatform ? fPlatform->usbInfo() : nullptr;
    if (!info || !fBus)
        return kNrUsbControlNoDevice;
    fDevice = fBus->find(info->vendorId, info->productId, info->locationId);
    if (!fDevice && fAlternateProductId)
        fDevice = fBus->find(info->vendorId, fAlternateProductId, info->locationId);
    return fDevice ? 0 : kNrUsbControlNoDevice;
}

int SimUsbControlEndpointItf::close()
{
    std::lock_guard<std::mutex> hold(fLock);
    fDevice.reset();
    return 0;
}

int SimUsbControlEndpointItf::ControlRequest(unsigned char request, NrUsbControlTransferRequestType type,
                                             NrUsbControlTransferDirection direction,
                                             NrUsbControlTransferRecipient recipient, unsigned short value,
                                             unsigned short index, void* data, unsigned long& length)
{
    // Held through all the retries, so a close on another thread waits until the whole request is
    // over.
    std::lock_guard<std::mutex> hold(fLock);
    if (!fDevice)
        return kNrUsbControlNoDevice;
    uint8_t requestType = static_cast<uint8_t>(TranslateTransferDirection(direction) | TranslateTransferType(type)
                                               | TranslateTransferRecipient(recipient));
    SimTransfer transfer(*fDevice);
    return NrUsbControlRequestWithRetries(transfer, requestType, request, value, index, data, length,
                                          fBus->retryTimes());
}
