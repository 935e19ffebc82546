// The bulk-unit calls over libusb 1.0: each a thin forward, with the
// backend's transfer record kept behind ours.

#include <libusb-1.0/libusb.h>

#include <cstring>
#include <new>

#include "NrUsbBulkItf.h"
#include "NrLibUsbLocation.h"

namespace {

// The Nr handle types are libusb pointers under another name. These three helpers only cast back,
// so nothing extra is allocated and null stays null.
libusb_context* ctx(NrUsbBulkContext* c)
{
    return reinterpret_cast<libusb_context*>(c);
}
libusb_device* dev(NrUsbBulkDevice* d)
{
    return reinterpret_cast<libusb_device*>(d);
}
libusb_device_handle* hnd(NrUsbBulkHandle* h)
{
    return reinterpret_cast<libusb_device_handle*>(h);
}

// libusb calls this while events are being handled, for completed, failed, timed-out and cancelled
// transfers alike. The results are copied before our callback runs, and the record isn't touched
// afterwards, so the callback may resubmit or free it.
void LIBUSB_CALL transferDone(libusb_transfer* t)
{
    NrUsbTransfer* ours = static_cast<NrUsbTransfer*>(t->user_data);
    ours->status = static_cast<int32_t>(t->status);
    ours->actualLength = t->actual_length;
    if (ours->callback)
        ours->callback(ours);
}

class LibUsbBulkItf : public NrUsbBulkItf {
public:
    int init(NrUsbBulkContext** context) override
    {
        libusb_context* c = nullptr;
        int r = libusb_init(&c);
        *context = r < 0 ? nullptr : reinterpret_cast<NrUsbBulkContext*>(c);
        return r;
    }
    void exit(NrUsbBulkContext* context) override
    {
        // libusb takes a null context to mean its default one, so null must not be passed on.
        if (context)
            libusb_exit(ctx(context));
    }
    int getDeviceList(NrUsbBulkContext* context, NrArray<NrUsbBulkDevice*>& devices) override
    {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx(context), &list);
        if (n < 0)
            return static_cast<int>(n);
        for (ssize_t i = 0; i < n; ++i) {
            // Freeing the list with 1 drops one reference per device. The extra one taken here
            // keeps each pointer valid, and the caller gives it back through unrefDevice().
            libusb_ref_device(list[i]);
            devices.append(reinterpret_cast<NrUsbBulkDevice*>(list[i]));
        }
        libusb_free_device_list(list, 1);
        return 0;
    }
    void refDevice(NrUsbBulkDevice* device) override { libusb_ref_device(dev(device)); }
    void unrefDevice(NrUsbBulkDevice* device) override { libusb_unref_device(dev(device)); }
    int getDeviceInfo(NrUsbBulkDevice* device, NrUsbBulkDeviceInfo& info) override
    {
        libusb_device_descriptor d;
        int r = libusb_get_device_descriptor(dev(device), &d);
        if (r < 0)
            return r;
        static_assert(sizeof(d) == sizeof(info.descriptor), "the device descriptor is 18 bytes");
        // A plain copy of libusb's structure, so the 16-bit fields are in host byte order.
        memcpy(info.descriptor, &d, sizeof(d));
        info.vendorId = d.idVendor;
        info.productId = d.idProduct;
        info.deviceClass = d.bDeviceClass;
        info.configurations = d.bNumConfigurations;
        info.locationId = NrLibUsbLocationOf(dev(device));
        return 0;
    }
    int getInterfaceInfo(NrUsbBulkDevice* device, NrUsbInterfaceInfo& info) override
    {
        libusb_config_descriptor* config = nullptr;
        // Looks at the first configuration, its first interface and alternate setting 0. A device
        // with three interfaces reports 3 in info.interfaces, but the endpoints of the first
        // alone.
        int r = libusb_get_config_descriptor(dev(device), 0, &config);
        if (r < 0)
            return r;
        info.interfaces = config->bNumInterfaces;
        if (config->bNumInterfaces < 1 || config->interface[0].num_altsetting < 1) {
            libusb_free_config_descriptor(config);
            return kNrUsbErrorNotFound;
        }
        const libusb_interface& itf = config->interface[0];
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        info.alternateSettings = static_cast<uint8_t>(itf.num_altsetting);
        info.interfaceNumber = alt.bInterfaceNumber;
        for (int i = 0; i < alt.bNumEndpoints; ++i) {
            NrUsbEndpointInfo e;
            e.address = alt.endpoint[i].bEndpointAddress;
            e.attributes = alt.endpoint[i].bmAttributes;
            e.maxPacketSize = alt.endpoint[i].wMaxPacketSize;
            info.endpoints.append(e);
        }
        // itf and alt point into config, so it is freed only after the last endpoint has been
        // copied.
        libusb_free_config_descriptor(config);
        return 0;
    }
    int open(NrUsbBulkDevice* device, NrUsbBulkHandle** handle) override
    {
        libusb_device_handle* h = nullptr;
        int r = libusb_open(dev(device), &h);
        *handle = r < 0 ? nullptr : reinterpret_cast<NrUsbBulkHandle*>(h);
        if (r >= 0)
            libusb_set_auto_detach_kernel_driver(h, 1);
        return r;
    }
    void close(NrUsbBulkHandle* handle) override
    {
        if (handle)
            libusb_close(hnd(handle));
    }
    int claimInterface(NrUsbBulkHandle* handle, int number) override
    {
        return libusb_claim_interface(hnd(handle), number);
    }
    int releaseInterface(NrUsbBulkHandle* handle, int number) override
    {
        return libusb_release_interface(hnd(handle), number);
    }
    NrUsbTransfer* allocTransfer() override
    {
        NrUsbTransfer* t = new (std::nothrow) NrUsbTransfer;
        if (!t)
            return nullptr;
        // 0 is the number of isochronous packets, which bulk transfers don't use.
        libusb_transfer* lt = libusb_alloc_transfer(0);
        if (!lt) {
            delete t;
            return nullptr;
        }
        t->backend = lt;
        return t;
    }
    void freeTransfer(NrUsbTransfer* transfer) override
    {
        if (!transfer)
            return;
        // The transfer must not be in flight: after a cancel, wait for its callback before
        // freeing.
        libusb_free_transfer(static_cast<libusb_transfer*>(transfer->backend));
        delete transfer;
    }
    int submitTransfer(NrUsbTransfer* t) override
    {
        libusb_transfer* lt = static_cast<libusb_transfer*>(t->backend);
        // Refilled on every submit, so changes to the buffer, length or timeout take effect on
        // reuse. Passing t as user data is how transferDone() finds our record.
        libusb_fill_bulk_transfer(lt, hnd(t->handle), t->endpoint, t->buffer, t->length, transferDone, t,
                                  t->timeout);
        // Success means only that the transfer was queued; its outcome arrives through the
        // callback. The record and its buffer must stay valid until then.
        return libusb_submit_transfer(lt);
    }
    int cancelTransfer(NrUsbTransfer* t) override
    {
        // Only requests the cancellation; the transfer ends later, when transferDone() runs during
        // event handling.
        return libusb_cancel_transfer(static_cast<libusb_transfer*>(t->backend));
    }
    int handleEventsTimeout(NrUsbBulkContext* context, unsigned int ms) override
    {
        timeval tv;
        // Splits milliseconds so that tv_usec stays below one million: 2500 gives 2 s and 500000
        // us. With 0, pending events are handled without waiting.
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        return libusb_handle_events_timeout_completed(ctx(context), &tv, nullptr);
    }
    // Wakes a thread blocked in handleEventsTimeout() before its time is up.
    void interruptEvents(NrUsbBulkContext* context) override { libusb_interrupt_event_handler(ctx(context)); }
};

} // namespace

NrUsbBulkItf* NrPlatformUsbBulkItf()
{
    // The object holds no state of its own, so one instance serves every context; callers must not
    // delete it.
    static LibUsbBulkItf itf;
    return &itf;
}
