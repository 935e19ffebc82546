#pragma once

// The simulated USB bus: the devices present, arrivals, removals, sleep and
// wake raised on the watch thread, and control transfers routed to the
// simulated devices. While a bus exists, new control-endpoint ports talk
// to it instead of libusb.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "NrUsbBackend.h"
#include "NrUsbControlRetry.h"
#include "NrVariant.h"
#include "SimUsbDevice.h"

class SimCyUsbBus;

class SimBus : public NrUsbBackend {
public:
    SimBus();
    ~SimBus() override;

    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    // Present without an event (a device plugged in before the program started).
    void addPresent(std::shared_ptr<SimUsbDevice> device);
    // Present, then an arrival on the watch thread.
    void plug(std::shared_ptr<SimUsbDevice> device);
    // Gone, then a removal on the watch thread; false when nothing sits there.
    // The bus keeps what it unplugged until it comes back or the bus ends,
    // so a unit that drops itself off (on one of its own threads) is never
    // freed under its own feet.
    bool unplug(uint32_t locationId);
    void sleep();
    void wake();
    // The next enumerations fail (the bus cannot be walked).
    void setEnumerationFails(bool fails);

    // True once every raised event has been handled by the watch loop.
    bool waitIdle(unsigned ms = 5000);
    // The device with these identifiers, or null when none is present.
    std::shared_ptr<SimUsbDevice> find(uint16_t vendorId, uint16_t productId, uint32_t locationId);
    // Every device present now.
    std::vector<std::shared_ptr<SimUsbDevice>> devices();
    // Waits of the control-request policy for the ports of this bus (tests
    // pass short ones).
    void setRetryTimes(const NrUsbControlRetryTimes& times);
    NrUsbControlRetryTimes retryTimes();

    int watch(INrUsbBackendListener* listener) override;
    void stop() override;
    int enumerate(NrArray<NrUsbDeviceDescription>& devices) override;

    // A scenario: {"devices": [{"vendorId", "productId", "location",
    // "name", "deviceClass", "family", "nameReadFails", "controlResults"}]}.
    // Identifiers as numbers or "0x" texts, the location as a number or a
    // port text "<bus>-<port>.<port>". Null with the reason on bad input.
    static SimBus* fromScenario(const NrVariant& scenario, NrString* error);
    static SimBus* fromScenarioFile(const char* path, NrString* error);

    // A family's simulator for scenario entries with its "family" name.
    typedef std::shared_ptr<SimUsbDevice> (*FamilyFactory)(const NrVariant& entry, NrString* error);
    static void registerFamily(const char* family, FamilyFactory factory);

    // Readers of scenario entries for the families: a number (or a text in
    // decimal or with "0x") up to limit, and a location as a number or "bus-ports".
    static bool scenarioNumber(const NrVariant& v, uint64_t limit, uint64_t& out);
    static bool scenarioLocation(const NrVariant& v, uint32_t& location);

    static constexpr unsigned kMaxScenarioDevices = 64;
    static constexpr unsigned long kMaxScenarioBytes = 1u << 20;

private:
    enum EventKind { kArrival, kRemoval, kSleep, kWake };
    struct Event {
        EventKind kind;
        uint32_t location;
    };
    void raise(EventKind kind, uint32_t location);

    std::mutex fLock;
    std::condition_variable fChanged;
    std::vector<std::shared_ptr<SimUsbDevice>> fDevices; // guarded by fLock
    std::vector<std::shared_ptr<SimUsbDevice>> fAway;    // guarded by fLock: unplugged, not back yet
    bool fClosed;                                        // guarded by fLock: the bus is ending
    std::deque<Event> fEvents;                           // guarded by fLock
    bool fStop;                                          // guarded by fLock
    bool fDelivering;                                    // guarded by fLock
    bool fEnumerationFails;                              // guarded by fLock
    NrUsbControlRetryTimes fTimes;                       // guarded by fLock
    std::unique_ptr<SimCyUsbBus> fCyBus;                 // the bridge layer's USB on this bus
};
