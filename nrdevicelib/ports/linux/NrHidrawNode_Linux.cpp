// hidraw nodes found through udev by the vendor, product and location of
// their parent USB device.

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "NrUSBHIDItf.h"
#include "NrUsbLocation.h"

namespace {

// Parses a sysfs attribute, which usually ends in a line feed: "045e\n" in base 16 gives 0x045E.
// Null or empty text, other trailing characters, overflow and values above limit return false, and
// value is then not to be used.
bool readNumber(const char* text, int base, unsigned long limit, unsigned long& value)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    // strtoul reports overflow only through errno and doesn't clear it on success, so an old error
    // would look like a new one.
    errno = 0;
    value = std::strtoul(text, &end, base);
    while (end && (*end == '\n' || *end == ' '))
        ++end;
    return errno == 0 && end && *end == '\0' && value <= limit;
}

// The location tells apart identical devices on different ports. It is worked out from the bus
// number and the port chain in devpath, and a missing attribute means no match.
bool matches(udev_device* usb, uint16_t vendorId, uint16_t productId, uint32_t locationId)
{
    unsigned long vid = 0, pid = 0, bus = 0;
    if (!readNumber(udev_device_get_sysattr_value(usb, "idVendor"), 16, 0xFFFF, vid)
        || !readNumber(udev_device_get_sysattr_value(usb, "idProduct"), 16, 0xFFFF, pid)
        || !readNumber(udev_device_get_sysattr_value(usb, "busnum"), 10, 255, bus))
        return false;
    uint32_t location = 0;
    const char* chain = udev_device_get_sysattr_value(usb, "devpath");
    return vid == vendorId && pid == productId && chain
           && NrUsbLocationFromDevpath(static_cast<unsigned>(bus), chain, location) && location == locationId;
}

// The device node of the first hidraw device below the matching USB device.
std::string findNode(uint16_t vendorId, uint16_t productId, uint32_t locationId)
{
    // Stays empty when udev fails or nothing matches; callers treat both as no device.
    std::string node;
    udev* u = udev_new();
    if (!u)
        return node;
    udev_enumerate* e = udev_enumerate_new(u);
    if (e && udev_enumerate_add_match_subsystem(e, "hidraw") >= 0 && udev_enumerate_scan_devices(e) >= 0) {
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
        {
            udev_device* hid = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            if (!hid)
                continue;
            // The parent is owned by hid and goes with it.
            udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hid, "usb", "usb_device");
            const char* path = udev_device_get_devnode(hid);
            // The path belongs to hid, so it is copied into node before the unref below.
            if (usb && path && matches(usb, vendorId, productId, locationId))
                node = path;
            udev_device_unref(hid);
            if (!node.empty())
                break;
        }
    }
    if (e)
        udev_enumerate_unref(e);
    udev_unref(u);
    return node;
}

// Keeps no state: open() searches again instead of reusing what find() saw, so a node whose name
// changed in between is still found.
class HidrawAccess : public NrHidNodeAccess {
public:
    int find(uint16_t vendorId, uint16_t productId, uint32_t locationId) override
    {
        return findNode(vendorId, productId, locationId).empty() ? -1 : 0;
    }

    int open(uint16_t vendorId, uint16_t productId, uint32_t locationId, int& fd,
             std::vector<uint8_t>& reportDescriptor) override
    {
        // Outputs are reset first, so each error return leaves fd at -1 and the descriptor empty.
        fd = -1;
        reportDescriptor.clear();
        const std::string node = findNode(vendorId, productId, locationId);
        if (node.empty())
            return kNrHidNoDevice;
        // Opened for both directions, because the same descriptor serves reads and writes. Lacking
        // permission for either gives kNrHidOpenRefused.
        const int d = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (d < 0)
            return kNrHidOpenRefused;
        int size = 0;
        // A descriptor that can't be fetched doesn't fail the open: reportDescriptor stays empty
        // and the caller falls back on its own.
        if (ioctl(d, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 && size <= HID_MAX_DESCRIPTOR_SIZE) {
            hidraw_report_descriptor rd;
            // The kernel reads this field to learn how many bytes to copy, so it must be set
            // before the call.
            rd.size = static_cast<__u32>(size);
            if (ioctl(d, HIDIOCGRDESC, &rd) == 0)
                reportDescriptor.assign(rd.value, rd.value + rd.size);
        }
        // Ownership passes to the caller, who must close it.
        fd = d;
        return 0;
    }
};

} // namespace

std::shared_ptr<NrHidNodeAccess> NrCreatePlatformHidNodeAccess()
{
    // One instance is shared by all callers, built on first use; the language makes that
    // initialization thread-safe.
    static std::shared_ptr<NrHidNodeAccess> access = std::make_shared<HidrawAccess>();
    return access;
}
