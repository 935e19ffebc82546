// libusb underneath the bridge layer: one library context from the layer's
// first set-up to its last exit, devices found by vendor, product and
// location, endpoints taken from the interface's descriptors.

#include <libusb-1.0/libusb.h>

#include <mutex>

#include "NrCyUsbSerial.h"
#include "NrLibUsbLocation.h"

namespace {

// Fills out from descriptors alone, without opening the device. False means the device descriptor
// could not be read, and walk then skips the device.
bool describe(libusb_device* device, NrCyUsbDevice& out)
{
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != 0)
        return false;
    out = NrCyUsbDevice();
    out.vendorId = descriptor.idVendor;
    out.productId = descriptor.idProduct;
    out.locationId = NrLibUsbLocationOf(device);
    libusb_config_descriptor* config = nullptr;
    // Without a readable configuration the device still counts, with its ids and location but only
    // the defaults for its interfaces.
    if (libusb_get_config_descriptor(device, 0, &config) != 0 || !config)
        return true;
    // Clamped because the same index is used for out.interfaces below.
    out.numInterfaces = config->bNumInterfaces < kNrCyMaxInterfaces ? config->bNumInterfaces
                                                                    : static_cast<uint8_t>(kNrCyMaxInterfaces);
    for (unsigned i = 0; i < out.numInterfaces && i < config->bNumInterfaces; ++i) {
        // An interface without settings keeps its default entry, so the later ones stay at their
        // own index.
        if (config->interface[i].num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
        NrCyUsbInterface& itf = out.interfaces[i];
        itf.interfaceClass = alt.bInterfaceClass;
        itf.interfaceSubClass = alt.bInterfaceSubClass;
        for (unsigned e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            // Bits 0-1 of the attributes are the transfer type, and bit 7 of the address is the
            // direction: bulk 0x82 becomes bulkIn, bulk 0x02 bulkOut. Of several endpoints of one
            // kind the last one stays.
            unsigned kind = ep.bmAttributes & 0x03;
            if (kind == LIBUSB_TRANSFER_TYPE_BULK) {
                if (ep.bEndpointAddress & 0x80)
                    itf.bulkIn = ep.bEndpointAddress;
                else
                    itf.bulkOut = ep.bEndpointAddress;
            } else if (kind == LIBUSB_TRANSFER_TYPE_INTERRUPT && (ep.bEndpointAddress & 0x80)) {
                itf.interruptIn = ep.bEndpointAddress;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return true;
}

class LibUsbLink : public INrCyUsbLink {
public:
    // Takes over an open handle whose interface is already claimed. The destructor gives both
    // back, interface first, because releasing needs an open handle.
    LibUsbLink(libusb_device_handle* handle, uint8_t interfaceNumber)
        : fHandle(handle), fInterface(interfaceNumber)
    {
    }
    ~LibUsbLink() override
    {
        libusb_release_interface(fHandle, fInterface);
        libusb_close(fHandle);
    }
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char* data,
                uint16_t length, unsigned timeoutMs) override
    {
        return libusb_control_transfer(fHandle, requestType, request, value, index, data, length, timeoutMs);
    }
    // The count is zeroed first, so a call that fails before any data moved reports 0. After a
    // timeout it can still be above 0, and transferI2c relies on that.
    int bulk(uint8_t endpoint, unsigned char* data, int length, int* transferred, unsigned timeoutMs) override
    {
        *transferred = 0;
        return libusb_bulk_transfer(fHandle, endpoint, data, length, transferred, timeoutMs);
    }
    int interrupt(uint8_t endpoint, unsigned char* data, int length, int* transferred, unsigned timeoutMs) override
    {
        *transferred = 0;
        return libusb_interrupt_transfer(fHandle, endpoint, data, length, transferred, timeoutMs);
    }
    int clearHalt(uint8_t endpoint) override { return libusb_clear_halt(fHandle, endpoint); }

private:
    libusb_device_handle* fHandle;
    uint8_t fInterface;
};

class LibUsbBus : public INrCyUsbBus {
public:
    // Repeated calls keep the one context. A failed libusb_init leaves fContext null, so a later
    // start tries again.
    int start() override
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (fContext)
            return 0;
        int r = libusb_init(&fContext);
        if (r < 0)
            fContext = nullptr;
        return r;
    }
    void stop() override
    {
        std::lock_guard<std::mutex> hold(fLock);
        // libusb wants open handles closed before their context exits. Links are not tracked here,
        // so their owner has to destroy them first.
        if (fContext)
            libusb_exit(fContext);
        fContext = nullptr;
    }
    int list(std::vector<NrCyUsbDevice>& devices) override
    {
        std::lock_guard<std::mutex> hold(fLock);
        devices.clear();
        // Returning false keeps the walk going to the end of the list.
        return walk([&](libusb_device*, const NrCyUsbDevice& d) {
            devices.push_back(d);
            return false;
        });
    }
    int open(const NrCyUsbDevice& wanted, uint8_t interfaceNumber, INrCyUsbLink** link) override
    {
        std::lock_guard<std::mutex> hold(fLock);
        *link = nullptr;
        // This value stays when no device matches.
        int r = kNrCyUsbNoDevice;
        libusb_device_handle* handle = nullptr;
        int walked = walk([&](libusb_device* device, const NrCyUsbDevice& d) {
            if (d.vendorId != wanted.vendorId || d.productId != wanted.productId || d.locationId != wanted.locationId)
                return false;
            // The first match ends the walk even if opening it fails, and r carries that result
            // out. An open handle holds its own reference to the device, so it survives the
            // freeing of the list.
            r = libusb_open(device, &handle);
            return true;
        });
        if (walked < 0)
            return walked;
        if (r < 0)
            return r;
        // With auto-detach, claiming takes the interface from a kernel driver and releasing gives
        // it back. The result is not checked; if a driver stays bound, the claim below fails.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        r = libusb_claim_interface(handle, interfaceNumber);
        if (r < 0) {
            // No link owns the handle yet, so it has to be closed here.
            libusb_close(handle);
            return r;
        }
        *link = new LibUsbLink(handle, interfaceNumber);
        return 0;
    }

private:
    // Calls visit for each device of a fresh list until it returns true;
    // 0, or a negative transfer result. Called with fLock held.
    template <typename Visit>
    int walk(Visit visit)
    {
        if (!fContext)
            return kNrCyUsbNoDevice;
        libusb_device** list = nullptr;
        ssize_t count = libusb_get_device_list(fContext, &list);
        if (count < 0)
            return static_cast<int>(count);
        for (ssize_t i = 0; i < count; ++i) {
            NrCyUsbDevice d;
            if (describe(list[i], d) && visit(list[i], d))
                break;
        }
        // The 1 also drops the list's reference on each device, after an early break as well.
        libusb_free_device_list(list, 1);
        return 0;
    }

    std::mutex fLock;
    libusb_context* fContext = nullptr; // guarded by fLock
};

} // namespace

INrCyUsbBus* NrCyPlatformUsbBus()
{
    // Built on the first call and kept until the process ends; callers must not delete it.
    static LibUsbBus bus;
    return &bus;
}
