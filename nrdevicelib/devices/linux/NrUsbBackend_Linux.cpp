/*
 * Finds USB devices through udev and follows sleep and wake through logind's D-Bus signals.
 * watch() blocks its calling thread in one poll loop and reports to the listener from there, so
 * the listener, bus, signal slot and inhibitor fields are touched only by that thread. stop()
 * merely writes to an eventfd, and enumerate() uses no member, which lets both run beside the
 * loop. Discovery works without a system bus; power events are then absent.
 */
#include "NrUsbBackend_Linux.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "NrDeviceLib.h"
#include "NrTrace.h"
#include "NrUsbLocation.h"

namespace {

// Shared by the whole process, so the missing bus is traced once however often watch() is started.
std::atomic<bool> gNoBusTraced{false};

// A sysfs attribute or udev property in the given base, up to limit; a
// trailing newline or blank is allowed, anything else makes it unreadable.
bool parseNumber(const char* text, int base, unsigned limit, unsigned& value)
{
    // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
    // text must start with a digit. In base 10 a letter passes here, but then strtoul consumes
    // nothing and the end check below refuses it.
    if (!text || !std::isxdigit(static_cast<unsigned char>(*text)))
        return false;
    char* end = nullptr;
    // strtoul leaves errno alone on success, so a stale value would make a good number look like
    // an overflow.
    errno = 0;
    unsigned long v = std::strtoul(text, &end, base);
    while (end && (*end == '\n' || *end == ' '))
        ++end;
    // The output is written only on success; enumerate() relies on this to keep class 0 when
    // bDeviceClass cannot be read.
    if (errno != 0 || !end || *end != '\0' || v > limit)
        return false;
    value = static_cast<unsigned>(v);
    return true;
}

bool parseHex(const char* text, unsigned limit, unsigned& value)
{
    return parseNumber(text, 16, limit, value);
}

bool parseDecimal(const char* text, unsigned limit, unsigned& value)
{
    return parseNumber(text, 10, limit, value);
}

// From busnum and devpath, falling back to the uevent's BUSNUM and the
// sysname "<bus>-<port chain>" for a device whose sysfs entry has gone.
bool locationOf(udev_device* device, uint32_t& location)
{
    unsigned bus = 0;
    const char* sysname = udev_device_get_sysname(device);
    const char* chain = udev_device_get_sysattr_value(device, "devpath");
    // The base is fixed at 10, so a BUSNUM such as "001" reads as 1 and leading zeros never mean
    // octal.
    if (!parseDecimal(udev_device_get_sysattr_value(device, "busnum"), 255, bus)
        && !parseDecimal(udev_device_get_property_value(device, "BUSNUM"), 255, bus)) {
        if (!sysname)
            return false;
        char prefix[8] = {};
        const char* dash = std::strchr(sysname, '-');
        size_t n = dash ? static_cast<size_t>(dash - sysname) : 0;
        // At most 7 characters fit, as the zeroed array's last byte ends the string. For "1-4.2" n
        // is 1 and the prefix becomes "1".
        if (n == 0 || n >= sizeof(prefix))
            return false;
        std::memcpy(prefix, sysname, n);
        if (!parseDecimal(prefix, 255, bus))
            return false;
    }
    if (!chain) {
        const char* dash = sysname ? std::strchr(sysname, '-') : nullptr;
        if (!dash)
            return false;
        // For "1-4.2" the chain is "4.2". A root hub's sysname, such as "usb1", has no dash and
        // cannot serve here.
        chain = dash + 1;
    }
    return NrUsbLocationFromDevpath(bus, chain, location);
}

// The location in a USB device's syspath, whose last part is "<bus>-<port chain>".
bool locationOfSyspath(const char* syspath, uint32_t& location)
{
    const char* sysname = syspath ? std::strrchr(syspath, '/') : nullptr;
    if (!sysname)
        return false;
    ++sysname;
    const char* dash = std::strchr(sysname, '-');
    char prefix[8] = {};
    size_t n = dash ? static_cast<size_t>(dash - sysname) : 0;
    // A missing dash gives n = 0 and ends the test before strchr would receive a null pointer. A
    // colon marks an interface such as "1-2:1.0", which is not a device.
    if (n == 0 || n >= sizeof(prefix) || std::strchr(dash, ':'))
        return false;
    std::memcpy(prefix, sysname, n);
    unsigned bus = 0;
    return parseDecimal(prefix, 255, bus) && NrUsbLocationFromDevpath(bus, dash + 1, location);
}

} // namespace

// The eventfd is non-blocking so that the draining loop in watch() ends once the counter is empty.
// If it cannot be created, fStopFd stays negative and watch() reports failure.
NrUsbBackend_Linux::NrUsbBackend_Linux()
    : fStopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), fListener(nullptr), fBus(nullptr), fSleepSlot(nullptr),
      fInhibitor(-1)
{
}

// Closes only the eventfd, since watch() cleans up the rest on its way out; watch() must therefore
// have returned before the object is destroyed.
NrUsbBackend_Linux::~NrUsbBackend_Linux()
{
    if (fStopFd >= 0)
        ::close(fStopFd);
}

void NrUsbBackend_Linux::stop()
{
    if (fStopFd < 0)
        return;
    uint64_t one = 1;
    // The eventfd stays readable until it is drained, so a stop that falls between two polls still
    // ends the loop.
    ssize_t n = ::write(fStopFd, &one, sizeof(one));
    (void)n; // a full counter already means stop
}

int NrUsbBackend_Linux::enumerate(NrArray<NrUsbDeviceDescription>& devices)
{
    devices.clear();
    // A context of its own: udev objects are not shared between threads.
    udev* u = udev_new();
    if (!u)
        return -1;
    udev_enumerate* e = udev_enumerate_new(u);
    if (!e) {
        udev_unref(u);
        return -1;
    }
    udev_enumerate_add_match_subsystem(e, "usb");
    udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device");
    if (udev_enumerate_scan_devices(e) < 0) {
        udev_enumerate_unref(e);
        udev_unref(u);
        return -1;
    }
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
        const char* syspath = udev_list_entry_get_name(entry);
        udev_device* device = syspath ? udev_device_new_from_syspath(u, syspath) : nullptr;
        NrUsbDeviceDescription d;
        unsigned vid = 0, pid = 0, cls = 0;
        uint32_t location = 0;
        // Vendor, product and location must all be readable for a full description; class and
        // product name are optional.
        if (device && parseHex(udev_device_get_sysattr_value(device, "idVendor"), 0xFFFF, vid)
            && parseHex(udev_device_get_sysattr_value(device, "idProduct"), 0xFFFF, pid)
            && locationOf(device, location)) {
            parseHex(udev_device_get_sysattr_value(device, "bDeviceClass"), 0xFF, cls);
            d.vendorId = static_cast<uint16_t>(vid);
            d.productId = static_cast<uint16_t>(pid);
            d.deviceClass = static_cast<uint8_t>(cls);
            d.locationId = location;
            const char* name = udev_device_get_sysattr_value(device, "product");
            d.hasName = name != nullptr;
            if (name)
                d.name = name;
            devices.append(d);
        } else if (locationOfSyspath(syspath, location)) {
            // An entry caught while the kernel rewrites it, or gone between
            // the scan and the read: it still names a place on the bus.
            d.locationId = location;
            d.readable = false;
            devices.append(d);
        }
        if (device)
            udev_device_unref(device);
    }
    udev_enumerate_unref(e);
    udev_unref(u);
    return 0;
}

// Calls usbBackendReady once, with 0 or the error, before any other notice. After a successful
// start it returns 0 both when stopped and when poll fails.
int NrUsbBackend_Linux::watch(INrUsbBackendListener* listener)
{
    // Clears a stop left over from an earlier run, which would otherwise end this one at the first
    // poll.
    uint64_t drained;
    while (fStopFd >= 0 && ::read(fStopFd, &drained, sizeof(drained)) > 0) {
    }
    udev* u = fStopFd >= 0 ? udev_new() : nullptr;
    udev_monitor* monitor = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0
        || udev_monitor_enable_receiving(monitor) < 0) {
        _NrTrace("NrUsbBackend_Linux::watch() - no udev monitor, no device discovery\n");
        if (monitor)
            udev_monitor_unref(monitor);
        if (u)
            udev_unref(u);
        listener->usbBackendReady(NRERR_DEVLIB_WATCH_THREAD_FAILED);
        return NRERR_DEVLIB_WATCH_THREAD_FAILED;
    }
    fListener = listener;
    openPowerEvents();
    // The monitor is already receiving, so a device that arrives between this call and the first
    // poll waits in its socket.
    listener->usbBackendReady(0);

    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        // The stop descriptor is always entry 0 and the monitor entry 1, as the checks below
        // expect; the bus comes last because it may be absent.
        fds[count++] = {fStopFd, POLLIN, 0};
        fds[count++] = {udev_monitor_get_fd(monitor), POLLIN, 0};
        int timeout = -1;
        if (fBus) {
            int events = sd_bus_get_events(fBus);
            uint64_t usec = 0;
            fds[count++] = {sd_bus_get_fd(fBus), static_cast<short>(events > 0 ? events : POLLIN), 0};
            // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, with UINT64_MAX for
            // no deadline, while poll wants milliseconds from now.
            if (sd_bus_get_timeout(fBus, &usec) >= 0 && usec != UINT64_MAX) {
                timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
                // Rounded up so that poll does not wake just before the deadline and spin: 1500
                // microseconds left become 2 ms, and a past deadline becomes 0.
                uint64_t ms = usec <= nowUsec ? 0 : (usec - nowUsec + 999) / 1000;
                timeout = static_cast<int>(ms > 60000 ? 60000 : ms);
            }
        }
        int r = poll(fds, count, timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            _NrTrace("NrUsbBackend_Linux::watch() - poll failed, errno %d\n", errno);
            break;
        }
        if (fds[0].revents)
            break;
        // One event is taken per pass; poll returns at once while more are queued.
        if (fds[1].revents & POLLIN) {
            udev_device* device = udev_monitor_receive_device(monitor);
            if (device) {
                const char* action = udev_device_get_action(device);
                if (action && std::strcmp(action, "add") == 0) {
                    listener->usbBackendDeviceArrived();
                } else if (action && std::strcmp(action, "remove") == 0) {
                    uint32_t location = 0;
                    // The sysfs entry may be gone by now, which is when the fallbacks in
                    // locationOf() matter. Without a location nothing is reported.
                    if (locationOf(device, location))
                        listener->usbBackendDeviceRemoved(location);
                }
                udev_device_unref(device);
            }
        }
        if (fBus) {
            // sd-bus may already have read several messages into its own queue, which poll cannot
            // see, so it is run until nothing is left. prepareForSleep() is called from in here.
            while (fBus && sd_bus_process(fBus, nullptr) > 0) {
            }
        }
    }

    closePowerEvents();
    fListener = nullptr;
    udev_monitor_unref(monitor);
    udev_unref(u);
    return 0;
}

bool NrUsbBackend_Linux::openPowerEvents()
{
    if (sd_bus_open_system(&fBus) < 0) {
        fBus = nullptr;
        if (!gNoBusTraced.exchange(true))
            _NrTrace("NrUsbBackend_Linux - no system bus, no power events\n");
        return false;
    }
    // The signal is subscribed to before the inhibitor is taken, so a sleep that our lock delays
    // is also one we hear about and can let go.
    if (sd_bus_match_signal(fBus, &fSleepSlot, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", prepareForSleep, this)
        < 0) {
        _NrTrace("NrUsbBackend_Linux - cannot follow PrepareForSleep, no power events\n");
        closePowerEvents();
        return false;
    }
    takeInhibitor();
    return true;
}

// Each step checks its own field, so this also cleans up when the match failed and there is
// neither slot nor inhibitor.
void NrUsbBackend_Linux::closePowerEvents()
{
    releaseInhibitor();
    if (fSleepSlot) {
        sd_bus_slot_unref(fSleepSlot);
        fSleepSlot = nullptr;
    }
    if (fBus) {
        sd_bus_flush_close_unref(fBus);
        fBus = nullptr;
    }
}

// Asks logind for a delay lock, which holds sleep back until its descriptor is closed or logind's
// own time limit passes. Does nothing while a lock is held.
void NrUsbBackend_Linux::takeInhibitor()
{
    if (!fBus || fInhibitor >= 0)
        return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(fBus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep",
                               "norvaneupdater", "Devices are released before the system sleeps", "delay");
    int fd = -1;
    // The duplicate outlives the reply. It is close-on-exec because a copy inherited by a child
    // process would keep the lock alive, and numbered from 3 to stay off the standard streams.
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0)
        fInhibitor = fcntl(fd, F_DUPFD_CLOEXEC, 3); // the reply owns fd
    else
        _NrTrace("NrUsbBackend_Linux - no sleep inhibitor: %s\n", error.message ? error.message : "no reply");
    sd_bus_error_free(&error);
    if (reply)
        sd_bus_message_unref(reply);
}

void NrUsbBackend_Linux::releaseInhibitor()
{
    if (fInhibitor >= 0) {
        ::close(fInhibitor);
        fInhibitor = -1;
    }
}

int NrUsbBackend_Linux::prepareForSleep(sd_bus_message* message, void* context, sd_bus_error*)
{
    NrUsbBackend_Linux* self = static_cast<NrUsbBackend_Linux*>(context);
    // sd-bus stores a D-Bus boolean as an int; a bool would be too small for the write.
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0 || !self->fListener)
        return 0;
    if (sleeping) {
        // Runs to its end before the lock is dropped, so the listener must finish its work within
        // this call.
        self->fListener->usbBackendSystemWillSleep();
        // The devices are released: the system may go to sleep now.
        self->releaseInhibitor();
    } else {
        // The lock was given up for the last sleep, so a new one is taken before the listener
        // starts its wake work.
        self->takeInhibitor();
        self->fListener->usbBackendSystemDidWake();
    }
    return 0;
}
