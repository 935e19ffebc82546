/*
 * Runs USB control requests through libusb for the one device that matches the platform's
 * identity. Opening builds a context, a device reference and a handle in that order, and closing
 * takes them down in reverse. A request borrows the open handle through a small adapter and leaves
 * the repeating to NrUsbControlRequestWithRetries. The platform must be given before opening,
 * since without its USB info no device can match. One recursive lock covers opening, closing and
 * requests.
 */
#include "NrLibUsbControlEndpointItf.h"

#include <libusb-1.0/libusb.h>

#include <atomic>

#include "NrTrace.h"
#include "NrLibUsbLocation.h"

namespace {

// Shared by all instances in the process and atomic, as each instance has only its own lock. The
// number serves just to tell contexts apart in the trace.
std::atomic<int> gContextCounter{0};

// Adapts a libusb handle to the interface the retry code calls. It borrows the handle and is built
// afresh for each request, while fLock keeps the handle open.
class LibUsbTransfer : public INrUsbControlTransfer {
public:
    explicit LibUsbTransfer(libusb_device_handle* handle) : fHandle(handle) {}
    int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char* data,
                        uint16_t length, unsigned timeoutMs) override
    {
        return libusb_control_transfer(fHandle, requestType, request, value, index, data, length, timeoutMs);
    }

private:
    libusb_device_handle* fHandle;
};


} // namespace

NrUsbControlEndpointItf* NrCreatePlatformUsbControlEndpointItf()
{
    return new NrLibUsbControlEndpointItf;
}

NrLibUsbControlEndpointItf::NrLibUsbControlEndpointItf()
    : fPlatform(nullptr), fContext(nullptr), fHandle(nullptr), fDevice(nullptr), fContextNumber(0),
      fOpenedProductId(0)
{
}

NrLibUsbControlEndpointItf::~NrLibUsbControlEndpointItf()
{
    close();
}

int NrLibUsbControlEndpointItf::initialize(NrPlatformObject* platform)
{
    fPlatform = platform;
    return 0;
}

uint16_t NrLibUsbControlEndpointItf::vendorId()
{
    NrUSBINFO* info = fPlatform ? fPlatform->usbInfo() : nullptr;
    return info ? info->vendorId : 0;
}

// While a device is open this is the id it really reported, which may be the alternate one. With
// no device open it falls back to the platform's id, and to 0 when there is no platform info.
uint16_t NrLibUsbControlEndpointItf::productId()
{
    if (fHandle && fOpenedProductId)
        return fOpenedProductId;
    NrUSBINFO* info = fPlatform ? fPlatform->usbInfo() : nullptr;
    return info ? info->productId : 0;
}

// On failure the result is a negative libusb code or kNrUsbControlNoDevice, and whatever was
// acquired up to then is released through close(). Calling it while open closes the old connection
// first, which the recursive lock allows.
int NrLibUsbControlEndpointItf::open()
{
    std::lock_guard<std::recursive_mutex> hold(fLock);
    if (fHandle)
        close();
    int r = libusb_init(&fContext);
    if (r < 0) {
        fContext = nullptr;
        return r;
    }
    fContextNumber = ++gContextCounter;
    libusb_set_option(fContext, LIBUSB_OPTION_LOG_LEVEL, 4);

    NrUSBINFO* info = fPlatform ? fPlatform->usbInfo() : nullptr;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(fContext, &list);
    libusb_device* chosen = nullptr;
    if (info && count > 0) {
        for (ssize_t i = 0; i < count && !chosen; ++i) {
            libusb_device_descriptor descriptor;
            if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
                continue;
            // The location as well, so that with two units of one model the
            // one this identity names is opened.
            bool product = descriptor.idProduct == info->productId
                           || (fAlternateProductId && descriptor.idProduct == fAlternateProductId);
            if (descriptor.idVendor == info->vendorId && product && NrLibUsbLocationOf(list[i]) == info->locationId) {
                // The extra reference keeps the chosen device alive when the list is freed below,
                // as that drops one reference from every entry. close() gives this one back.
                chosen = libusb_ref_device(list[i]);
                fOpenedProductId = descriptor.idProduct;
            }
        }
    }
    if (list)
        libusb_free_device_list(list, 1);
    if (!chosen) {
        close();
        return kNrUsbControlNoDevice;
    }
    fDevice = chosen;

    r = libusb_open(fDevice, &fHandle);
    if (r < 0) {
        fHandle = nullptr;
        close();
        return r;
    }
    // Set before the claim, because it is the claim that then detaches a kernel driver bound to
    // the interface.
    libusb_set_auto_detach_kernel_driver(fHandle, 1);
    r = libusb_claim_interface(fHandle, 0);
    if (r < 0) {
        _NrTrace("NrLibUsbControlEndpointItf::open() ############################ libusb error - not able to claim "
                 "interface, context %d\n",
                 fContextNumber);
        close();
        return r;
    }
    _NrTrace("NrLibUsbControlEndpointItf::open() ############################ libusb open, context %d\n",
             fContextNumber);
    return 0;
}

// Can be called at any stage of opening and more than once: each part is released if present and
// then nulled. The context goes last because the handle and the device belong to it.
int NrLibUsbControlEndpointItf::close()
{
    std::lock_guard<std::recursive_mutex> hold(fLock);
    if (fHandle) {
        _NrTrace("NrLibUsbControlEndpointItf::close() ############################ libusb closed, context %d\n",
                 fContextNumber);
        // Released first so that an auto-detached kernel driver is attached
        // again; after a failed claim this only reports "not claimed".
        libusb_release_interface(fHandle, 0);
        libusb_close(fHandle);
        fHandle = nullptr;
    }
    if (fDevice) {
        libusb_unref_device(fDevice);
        fDevice = nullptr;
    }
    if (fContext) {
        libusb_exit(fContext);
        fContext = nullptr;
    }
    return 0;
}

int NrLibUsbControlEndpointItf::ControlRequest(unsigned char request, NrUsbControlTransferRequestType type,
                                               NrUsbControlTransferDirection direction,
                                               NrUsbControlTransferRecipient recipient, unsigned short value,
                                               unsigned short index, void* data, unsigned long& length)
{
    // Held through all the retries, so a close() from another thread waits until the request has
    // ended.
    std::lock_guard<std::recursive_mutex> hold(fLock);
    if (!fHandle)
        return kNrUsbControlNoDevice;
    uint8_t requestType = static_cast<uint8_t>(TranslateTransferDirection(direction) | TranslateTransferType(type)
                                               | TranslateTransferRecipient(recipient));
    LibUsbTransfer transfer(fHandle);
    return NrUsbControlRequestWithRetries(transfer, requestType, request, value, index, data, length, fTimes);
}
