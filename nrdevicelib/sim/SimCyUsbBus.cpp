/*
 * Stands in for real USB access by routing the host's calls to simulated devices. Listing
 * describes what is on the bus, opening finds a device again by vendor, product and location, and
 * the returned link passes transfers on to it. The wire interface is found by dynamic_cast, so a
 * device without it is listed but cannot be opened.
 */
#include "SimCyUsbBus.h"

#include <memory>

#include "SimBus.h"

namespace {

// The shared reference keeps the device object, and with it fWire, valid after the device leaves
// the bus; bulk, interrupt and clearHalt then answer kNrCyUsbNoDevice. Timeouts are ignored.
class SimLink : public INrCyUsbLink {
public:
    SimLink(std::shared_ptr<SimUsbDevice> device, ISimCyBridgeWire* wire) : fDevice(device), fWire(wire) {}
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char* data,
                uint16_t length, unsigned) override
    {
        return fDevice->controlTransfer(requestType, request, value, index, data, length);
    }
    int bulk(uint8_t endpoint, unsigned char* data, int length, int* transferred, unsigned) override
    {
        *transferred = 0;
        if (!fDevice->attached())
            return kNrCyUsbNoDevice;
        return fWire->bridgeBulk(endpoint, data, length, transferred);
    }
    int interrupt(uint8_t endpoint, unsigned char* data, int length, int* transferred, unsigned) override
    {
        *transferred = 0;
        if (!fDevice->attached())
            return kNrCyUsbNoDevice;
        return fWire->bridgeInterrupt(endpoint, data, length, transferred);
    }
    int clearHalt(uint8_t endpoint) override
    {
        return fDevice->attached() ? fWire->bridgeClearHalt(endpoint) : kNrCyUsbNoDevice;
    }

private:
    std::shared_ptr<SimUsbDevice> fDevice;
    ISimCyBridgeWire* fWire; // the same object as fDevice
};

} // namespace

int SimCyUsbBus::list(std::vector<NrCyUsbDevice>& devices)
{
    devices.clear();
    for (const auto& d : fBus->devices()) {
        ISimCyBridgeWire* wire = dynamic_cast<ISimCyBridgeWire*>(d.get());
        if (wire) {
            devices.push_back(wire->describeBridge());
        } else {
            // Only the three identifiers are set; the other fields keep what NrCyUsbDevice starts
            // with.
            NrCyUsbDevice other;
            other.vendorId = d->vendorId();
            other.productId = d->productId();
            other.locationId = d->locationId();
            devices.push_back(other);
        }
    }
    return 0;
}

int SimCyUsbBus::open(const NrCyUsbDevice& device, uint8_t interfaceNumber, INrCyUsbLink** link)
{
    *link = nullptr;
    std::shared_ptr<SimUsbDevice> d = fBus->find(device.vendorId, device.productId, device.locationId);
    ISimCyBridgeWire* wire = d ? dynamic_cast<ISimCyBridgeWire*>(d.get()) : nullptr;
    if (!wire)
        return kNrCyUsbNoDevice;
    // With two interfaces, 0 and 1 pass and 2 is refused; the link does not keep the number.
    if (interfaceNumber >= wire->describeBridge().numInterfaces)
        return kNrCyUsbNoDevice;
    *link = new SimLink(d, wire);
    return 0;
}
