#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "NrDeviceCenterBase.h"
#include "NrUsbBackend.h"

// The device library's object on Linux: USB discovery and power events come
// from an NrUsbBackend (libudev and logind, or the simulated bus), each
// reported on the watch thread.
class NrDeviceCenter_Linux : public NrDeviceCenterBase, private INrUsbBackendListener {
public:
    // Owns the backend when owned is set, else borrows it.
    NrDeviceCenter_Linux(NrUsbBackend* backend, bool owned);
    ~NrDeviceCenter_Linux() override;

    int initialize(bool flag, NrDeviceSupportCallback supported) override;
    int initialize(bool flag, NrDeviceSupportCallback supported, bool enumerate) override
    {
        return NrDeviceCenterBase::initialize(flag, supported, enumerate);
    }
    int terminate() override;
    int enterBackground() override;
    int enterForeground() override;
    int startUpdate(DEVHANDLE device, NrBuffer& image, NrString& text, void* pointer, COMPHANDLE component) override;
    void watchThread() override;
    int enumerateDevices(bool isDeviceArrival) override;

    int enumerateUsbDevices(bool isDeviceArrival);
    bool addDeviceWithDescriptor(NrPlatformObject* platform);
    NrDevice* instanceDevice(NrPlatformObject* platform);

    // The process-wide messaging router's reference (taken with the host's
    // node address, released at terminate); none until the router is linked.
    typedef int (*MessagingInit)(unsigned nodeAddress);
    typedef void (*MessagingDestroy)();
    // Tests replace the router reference; null restores the real router.
    static void setMessagingHooks(MessagingInit init, MessagingDestroy destroy);

    bool isInitialised() const { return fInitialised; }

    // New units of different identification groups are identified side by
    // side, each group's one after another (on by default); off, every unit
    // is identified on the enumerating thread in bus order.
    void setIdentifySideBySide(bool sideBySide) { fSideBySide = sideBySide; }

private:
    struct NewUnit;
    // Identifies new units and lists each one as soon as it is identified.
    void instanceDevices(std::vector<std::unique_ptr<NewUnit>>& units, NrArray<uint32_t>& watched);
    // Creates the unit's device object and identifies it, again with a new
    // object after a failure that another try may mend.
    void identifyUnit(NewUnit& unit);
    // On the enumerating thread: lists an identified unit, or rejects it.
    NrDevice* listOrReject(NewUnit& unit);

    void usbBackendReady(int result) override;
    void usbBackendDeviceArrived() override;
    void usbBackendDeviceRemoved(uint32_t locationId) override;
    void usbBackendSystemWillSleep() override;
    void usbBackendSystemDidWake() override;

    void releaseMessaging();

    NrUsbBackend* fBackend;
    std::unique_ptr<NrUsbBackend> fOwnedBackend;
    bool fInitialised;
    bool fMessagingTaken;
    // Locations of the devices the last enumeration recognised: only their
    // removal refreshes the lists.
    std::mutex fWatchedLock;
    NrArray<uint32_t> fWatched;
    // Serialises update starts, so that one device never runs two updates.
    std::mutex fStartUpdateLock;
    bool fSideBySide;
    // The location whose removal the running refresh follows (none: ~0u);
    // written and read under the centre lock.
    uint32_t fRemovedLocation;
};
