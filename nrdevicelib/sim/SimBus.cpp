/*
 * Holds the simulated devices and a queue of bus events, and builds whole buses from JSON
 * scenarios. A new bus installs itself process-wide for control endpoints, the bridge layer's USB
 * and HID nodes, and its destructor removes those hooks, so two buses alive together would
 * displace each other. Plugging and unplugging move devices between the present and the away list
 * and queue an event, which watch() delivers to its listener on the calling thread. One mutex
 * guards this state; listener calls and the attach, detach and closing calls to devices are made
 * with it released, because they may call back into the bus.
 */
#include "SimBus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "NrJson.h"
#include "NrUsbLocation.h"
#include "SimCyUsbBus.h"
#include "SimHidDevice.h"
#include "SimUsbControlEndpoint.h"

namespace {

// The context is the pointer the constructor gave to setFactory, so the cast has to name the same
// type. The interface keeps working on that bus and must not be used after it.
NrUsbControlEndpointItf* makeSimControl(void* bus)
{
    return new SimUsbControlEndpointItf(static_cast<SimBus*>(bus));
}

std::mutex gFamiliesLock;
// A table local to the function exists from its first use, so a family may register during static
// initialisation in any order. Callers hold gFamiliesLock while they use the reference.
std::map<std::string, SimBus::FamilyFactory>& families()
{
    static std::map<std::string, SimBus::FamilyFactory> table;
    return table;
}


// The index counts from zero, as in the scenario's array. A caller that wants no reason passes
// null.
bool fail(NrString* error, const char* text, unsigned index)
{
    if (error)
        error->formatString("device %u: %s", index, text);
    return false;
}

} // namespace

// Refuses rather than clamps, and leaves out untouched on refusal, so a default set by the caller
// survives.
bool SimBus::scenarioNumber(const NrVariant& v, uint64_t limit, uint64_t& out)
{
    switch (v.getType()) {
    case kNrVariantInt8:
    case kNrVariantInt32:
    case kNrVariantInt64: {
        long long n = v.getType() == kNrVariantInt64 ? v.getInt64()
                    : v.getType() == kNrVariantInt32 ? v.getInt32()
                                                     : v.getInt8();
        // The sign is tested before the cast, which would turn -1 into the largest unsigned value.
        if (n < 0 || static_cast<uint64_t>(n) > limit)
            return false;
        out = static_cast<uint64_t>(n);
        return true;
    }
    case kNrVariantUInt8:
    case kNrVariantUInt32:
    case kNrVariantUInt64: {
        uint64_t n = v.getType() == kNrVariantUInt64 ? v.getUInt64()
                   : v.getType() == kNrVariantUInt32 ? v.getUInt32()
                                                     : v.getUInt8();
        if (n > limit)
            return false;
        out = n;
        return true;
    }
    case kNrVariantString: {
        const char* text = v.getString() ? v.getString()->getChars() : "";
        unsigned base = 10;
        if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text += 2;
        }
        // Refuses an empty text and a bare "0x".
        if (!*text)
            return false;
        uint64_t n = 0;
        for (const char* p = text; *p; ++p) {
            unsigned digit;
            if (*p >= '0' && *p <= '9')
                digit = static_cast<unsigned>(*p - '0');
            else if (base == 16 && *p >= 'a' && *p <= 'f')
                digit = static_cast<unsigned>(*p - 'a' + 10);
            else if (base == 16 && *p >= 'A' && *p <= 'F')
                digit = static_cast<unsigned>(*p - 'A' + 10);
            else
                return false;
            // Tests the next step before taking it, so n can neither pass the limit nor wrap. With
            // limit 65535 and n at 6553, digit 5 gives 65530 / 10 = 6553 and passes; digit 6 gives
            // 65529 / 10 = 6552 and is refused.
            if (digit >= base || n > (limit - digit) / base)
                return false;
            n = n * base + digit;
        }
        out = n;
        return true;
    }
    // Other types, such as an absent entry or an array, are not converted.
    default:
        return false;
    }
}

bool SimBus::scenarioLocation(const NrVariant& v, uint32_t& location)
{
    if (v.getType() == kNrVariantString) {
        const char* text = v.getString() ? v.getString()->getChars() : "";
        // A dash marks the port text: "1-2.3" is bus 1 with ports 2 and 3, which gives 0x01230000.
        // A text without one is read as a plain number.
        const char* dash = std::strchr(text, '-');
        if (dash) {
            unsigned bus = 0;
            for (const char* p = text; p < dash; ++p) {
                // The sum is checked after each digit, so a long run of digits stops at the first
                // value above 255 and cannot overflow. The bus number has one byte in the
                // location.
                if (*p < '0' || *p > '9' || (bus = bus * 10 + static_cast<unsigned>(*p - '0')) > 255)
                    return false;
            }
            // A text that starts with the dash has no bus number and is refused, which also covers
            // negative numbers written as text.
            return dash != text && NrUsbLocationFromDevpath(bus, dash + 1, location);
        }
    }
    uint64_t n = 0;
    if (!scenarioNumber(v, 0xFFFFFFFFull, n))
        return false;
    location = static_cast<uint32_t>(n);
    return true;
}

SimBus::SimBus() : fClosed(false), fStop(false), fDelivering(false), fEnumerationFails(false)
{
    // From here on new control endpoints are made for this bus; the hooks hold its plain pointer
    // until the destructor clears them.
    NrUsbControlEndpointItf::setFactory(makeSimControl, this);
    fCyBus.reset(new SimCyUsbBus(this));
    NrCySetUsbBus(fCyBus.get());
    NrHidNodeAccess::install(std::make_shared<SimHidNodeAccess>(this));
}

SimBus::~SimBus()
{
    // The devices end here, while the bus still stands: a unit's own thread
    // that brings it back meanwhile (a restart, a scheduled return) finds a
    // closed bus instead of a freed one.
    std::vector<std::shared_ptr<SimUsbDevice>> devices, away;
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Set in the same locked step that empties the lists, so no device can slip in afterwards.
        fClosed = true;
        devices.swap(fDevices);
        away.swap(fAway);
    }
    // Called without the lock: a unit finishing its own thread here may still call addPresent or
    // unplug, which take it.
    for (auto& d : devices)
        d->onBusClosing();
    for (auto& d : away)
        d->onBusClosing();
    devices.clear();
    away.clear();
    // The bridge must let go of fCyBus before the member itself is destroyed after this body.
    NrCySetUsbBus(nullptr);
    NrUsbControlEndpointItf::setFactory(nullptr, nullptr);
    NrHidNodeAccess::install(nullptr);
}

std::vector<std::shared_ptr<SimUsbDevice>> SimBus::devices()
{
    std::lock_guard<std::mutex> hold(fLock);
    // A copy, whose shared pointers keep the devices alive even if they are unplugged while the
    // caller walks it.
    return fDevices;
}

void SimBus::addPresent(std::shared_ptr<SimUsbDevice> device)
{
    if (!device)
        return;
    {
        std::lock_guard<std::mutex> hold(fLock);
        // A first check, so that a closing bus does not attach the device at all.
        if (fClosed)
            return;
    }
    // The device is attached and told its bus before it is listed, so a lookup never finds it half
    // set up.
    device->setAttached(true);
    device->onAddedToBus(this);
    std::lock_guard<std::mutex> hold(fLock);
    // The lock was released for the device calls, and the bus may have closed meanwhile.
    if (fClosed)
        return;
    // A device that comes back leaves the away list; for a new one this removes nothing.
    fAway.erase(std::remove(fAway.begin(), fAway.end(), device), fAway.end());
    fDevices.push_back(device);
}

void SimBus::plug(std::shared_ptr<SimUsbDevice> device)
{
    if (!device)
        return;
    addPresent(device);
    // Raised after the device is listed, so a listener that enumerates on the arrival finds it. A
    // bus that is closing drops the event.
    raise(kArrival, device->locationId());
}

bool SimBus::unplug(uint32_t locationId)
{
    std::vector<std::shared_ptr<SimUsbDevice>> gone;
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Every device at the location is taken, yet a single removal is raised for all of them.
        for (auto it = fDevices.begin(); it != fDevices.end();) {
            if ((*it)->locationId() == locationId) {
                gone.push_back(*it);
                // Keeps one entry per device in the away list, even if it was listed as present
                // twice.
                if (std::find(fAway.begin(), fAway.end(), *it) == fAway.end())
                    fAway.push_back(*it);
                it = fDevices.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Detached outside the bus's lock: a unit drops its own state then.
    for (auto& d : gone)
        d->setAttached(false);
    // By now the devices are off the list and detached, so the listener sees the bus without them.
    if (!gone.empty())
        raise(kRemoval, locationId);
    return !gone.empty();
}

void SimBus::sleep()
{
    raise(kSleep, 0);
}

void SimBus::wake()
{
    raise(kWake, 0);
}

void SimBus::setEnumerationFails(bool fails)
{
    std::lock_guard<std::mutex> hold(fLock);
    fEnumerationFails = fails;
}

void SimBus::raise(EventKind kind, uint32_t location)
{
    std::lock_guard<std::mutex> hold(fLock);
    if (fClosed)
        return;
    // Events are kept in order and wait here if no watch loop is running yet.
    fEvents.push_back(Event{kind, location});
    // Both watch() and waitIdle() wait on this condition, so waking one thread might wake the
    // wrong one.
    fChanged.notify_all();
}

bool SimBus::waitIdle(unsigned ms)
{
    std::unique_lock<std::mutex> hold(fLock);
    // An empty queue is not enough, since watch() removes an event before handling it. The result
    // is false when the time runs out, for instance when events are queued and nobody watches.
    return fChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] { return fEvents.empty() && !fDelivering; });
}

// All three identifiers must match; the first match in plugging order wins.
std::shared_ptr<SimUsbDevice> SimBus::find(uint16_t vendorId, uint16_t productId, uint32_t locationId)
{
    std::lock_guard<std::mutex> hold(fLock);
    for (const auto& d : fDevices)
        if (d->vendorId() == vendorId && d->productId() == productId && d->locationId() == locationId)
            return d;
    return nullptr;
}

void SimBus::setRetryTimes(const NrUsbControlRetryTimes& times)
{
    std::lock_guard<std::mutex> hold(fLock);
    fTimes = times;
}

NrUsbControlRetryTimes SimBus::retryTimes()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fTimes;
}

int SimBus::watch(INrUsbBackendListener* listener)
{
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Cleared so that the bus can be watched again after an earlier stop.
        fStop = false;
    }
    // Readiness is reported before any event, including those queued earlier, and without the lock
    // so the listener may enumerate at once.
    listener->usbBackendReady(0);
    std::unique_lock<std::mutex> hold(fLock);
    for (;;) {
        fChanged.wait(hold, [this] { return fStop || !fEvents.empty(); });
        // A stop goes before pending events, which stay queued for a later watch.
        if (fStop)
            break;
        Event event = fEvents.front();
        fEvents.pop_front();
        // Set under the same lock as the removal from the queue; otherwise waitIdle() could see an
        // idle bus while this event is still in hand.
        fDelivering = true;
        // The listener may call enumerate(), unplug() or stop(), all of which take this lock.
        hold.unlock();
        switch (event.kind) {
        case kArrival:
            // An arrival carries no location to the listener, unlike a removal.
            listener->usbBackendDeviceArrived();
            break;
        case kRemoval:
            listener->usbBackendDeviceRemoved(event.location);
            break;
        case kSleep:
            listener->usbBackendSystemWillSleep();
            break;
        case kWake:
            listener->usbBackendSystemDidWake();
            break;
        }
        hold.lock();
        fDelivering = false;
        fChanged.notify_all();
    }
    fDelivering = false;
    fChanged.notify_all();
    return 0;
}

void SimBus::stop()
{
    std::lock_guard<std::mutex> hold(fLock);
    // Only asks for the end: a listener call in progress finishes first, and this does not wait
    // for watch() to return.
    fStop = true;
    fChanged.notify_all();
}

int SimBus::enumerate(NrArray<NrUsbDeviceDescription>& devices)
{
    // Cleared before the failure check, so a failed walk returns -1 with an empty list and not the
    // previous one.
    devices.clear();
    std::lock_guard<std::mutex> hold(fLock);
    if (fEnumerationFails)
        return -1;
    for (const auto& d : fDevices) {
        NrUsbDeviceDescription description;
        description.vendorId = d->vendorId();
        description.productId = d->productId();
        description.deviceClass = d->deviceClass();
        description.locationId = d->locationId();
        // A device whose name cannot be read is still listed, just marked as having none.
        description.hasName = !d->nameReadFails();
        if (description.hasName)
            description.name = d->name();
        devices.append(description);
    }
    return 0;
}

void SimBus::registerFamily(const char* family, FamilyFactory factory)
{
    // Registering a name again replaces its factory; a null factory removes it.
    std::lock_guard<std::mutex> hold(gFamiliesLock);
    if (factory)
        families()[family] = factory;
    else
        families().erase(family);
}

// Reads every entry before it builds the bus, so bad input leaves the hooks of a bus already in
// use untouched. The caller owns the result and deletes it.
SimBus* SimBus::fromScenario(const NrVariant& scenario, NrString* error)
{
    const NrVariant& list = scenario["devices"];
    if (scenario.getType() != kNrVariantDictionary || list.getType() != kNrVariantArray) {
        if (error)
            *error = "the scenario has no \"devices\" array";
        return nullptr;
    }
    unsigned long long count = list.getCount();
    if (count > kMaxScenarioDevices) {
        if (error)
            error->formatString("more than %u devices", kMaxScenarioDevices);
        return nullptr;
    }
    std::vector<std::shared_ptr<SimUsbDevice>> devices;
    for (unsigned i = 0; i < count; ++i) {
        const NrVariant& entry = list[i];
        if (entry.getType() != kNrVariantDictionary) {
            fail(error, "not an object", i);
            return nullptr;
        }
        std::shared_ptr<SimUsbDevice> device;
        const NrVariant& family = entry["family"];
        if (family.getType() == kNrVariantString) {
            FamilyFactory factory = nullptr;
            {
                // Held for the lookup alone; the factory runs unlocked and may itself register
                // families.
                std::lock_guard<std::mutex> hold(gFamiliesLock);
                auto it = families().find(family.getString()->getChars());
                if (it != families().end())
                    factory = it->second;
            }
            if (!factory) {
                fail(error, "unknown family", i);
                return nullptr;
            }
            NrString reason;
            device = factory(entry, &reason);
            if (!device) {
                // A family that gives no reason still yields a usable message.
                fail(error, reason.getLength() ? reason.getChars() : "refused by its family", i);
                return nullptr;
            }
        } else {
            uint64_t vid = 0, pid = 0, cls = 0;
            uint32_t location = 0;
            if (!scenarioNumber(entry["vendorId"], 0xFFFF, vid) || !scenarioNumber(entry["productId"], 0xFFFF, pid)) {
                fail(error, "vendorId and productId must be 16-bit numbers", i);
                return nullptr;
            }
            if (!scenarioLocation(entry["location"], location)) {
                fail(error, "location must be a number or a port text such as \"1-2.3\"", i);
                return nullptr;
            }
            // An absent class stays 0; one that is present but unreadable is an error.
            if (!entry["deviceClass"].isEmpty() && !scenarioNumber(entry["deviceClass"], 0xFF, cls)) {
                fail(error, "deviceClass must be an 8-bit number", i);
                return nullptr;
            }
            const NrVariant& name = entry["name"];
            if (!name.isEmpty() && name.getType() != kNrVariantString) {
                fail(error, "name must be a text", i);
                return nullptr;
            }
            device = std::make_shared<SimUsbDevice>(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid), location,
                                                    name.getString() ? name.getString()->getChars() : "",
                                                    static_cast<uint8_t>(cls));
        }
        // This and the scripted results apply to devices of both kinds, whether made by a family
        // or from plain identifiers.
        device->setNameReadFails(static_cast<bool>(entry["nameReadFails"]));
        const NrVariant& results = entry["controlResults"];
        if (!results.isEmpty()) {
            if (results.getType() != kNrVariantArray || results.getCount() > 10000) {
                fail(error, "controlResults must be an array of at most 10000 numbers", i);
                return nullptr;
            }
            std::vector<int> scripted;
            for (unsigned k = 0; k < results.getCount(); ++k) {
                const NrVariant& r = results[k];
                // Types other than the two 64-bit ones, and unsigned values too large, become
                // 0x10000. That is one above the accepted maximum, so the range check below
                // refuses them too. The unsigned value is compared before its conversion, which
                // could otherwise turn it negative.
                long long n;
                if (r.getType() == kNrVariantInt64)
                    n = r.getInt64();
                else if (r.getType() == kNrVariantUInt64 && r.getUInt64() < 0x10000)
                    n = static_cast<long long>(r.getUInt64());
                else
                    n = 0x10000;
                if (n < -1000 || n > 0xFFFF) {
                    fail(error, "controlResults must hold numbers from -1000 to 65535", i);
                    return nullptr;
                }
                scripted.push_back(static_cast<int>(n));
            }
            device->scriptControlResults(scripted);
        }
        devices.push_back(device);
    }
    // Constructing the bus installs it process-wide, which is why it waits until nothing can be
    // refused any more. The devices are then added without arrival events, as if plugged in before
    // the start.
    SimBus* bus = new SimBus;
    for (auto& d : devices)
        bus->addPresent(d);
    return bus;
}

SimBus* SimBus::fromScenarioFile(const char* path, NrString* error)
{
    // Opened without blocking and checked before reading: a FIFO (or any
    // file that is not a regular one) would block here for ever.
    int fd = path ? ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        if (error)
            *error = "the scenario file cannot be opened";
        return nullptr;
    }
    struct stat info;
    // Asks about the open descriptor, not the path, so the file checked is the one that is read.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        if (error)
            *error = "the scenario file is not a regular file";
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "rb");
    // On success the stream owns the descriptor and fclose closes both; on failure it is still
    // ours to close.
    if (!file) {
        ::close(fd);
        if (error)
            *error = "the scenario file cannot be opened";
        return nullptr;
    }
    NrBuffer text(256);
    unsigned char chunk[4096];
    size_t n;
    bool tooLarge = false;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        // Checked before appending, so the buffer never exceeds the limit: exactly 1048576 bytes
        // pass, one more is refused. Counting what is read also covers a file that grows
        // meanwhile.
        if (text.size() + n > kMaxScenarioBytes) {
            tooLarge = true;
            break;
        }
        text.append(chunk, n);
    }
    // Closed before the size is judged, so both outcomes share this one close.
    std::fclose(file);
    if (tooLarge) {
        if (error)
            *error = "the scenario file is larger than 1 MiB";
        return nullptr;
    }
    NrVariant scenario;
    NrString reason;
    if (!NrJson::read(text, scenario, &reason)) {
        if (error)
            error->formatString("the scenario is not JSON: %s", reason.getChars());
        return nullptr;
    }
    return fromScenario(scenario, error);
}
