#pragma once

// A minimal device class for the centre's tests, served for chosen products
// through the class table, and a delegate that records notifications.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NrDevice.h"
#include "NrDeviceClassTable.h"

class TestDevice : public NrDevice {
public:
    explicit TestDevice(NrDeviceCenterBase* center);
    ~TestDevice() override;

    int initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported) override;
    int connectWithObj(NrPlatformObject*) override { return 0; }
    int disconnect() override;
    void surpriseRemoval() override { ++surpriseRemovals; }
    int open() override;
    int close() override;
    IDevicePort* getPortForMode(ePortMode) override { return nullptr; }
    int refreshDeviceInfo(NrPlatformObject* platform) override;
    int startUpdate(NrBuffer& image, unsigned int component) override;
    int prepareForUpdating() override { return 0; }
    int prepareForDeviceInfo() override { return 0; }

    // Ends the update that startUpdate began.
    void finishUpdate() { setUpdateInProgress(false); }
    void raise(const NrString& name) { signalClient(name, NrVariant()); }

    std::atomic<int> disconnects{0};
    std::atomic<int> surpriseRemovals{0};
    std::atomic<int> refreshes{0};

    // Every live test device, in creation order.
    static std::vector<TestDevice*> live();
    static TestDevice* withLocation(uint32_t location);
    // Runs inside initialize (for a slow identification).
    static std::function<void()> sInitializeHook;
    // Reads the unit (inside initialize and refreshDeviceInfo, with the
    // identity already taken); a negative answer fails the identification.
    static std::function<int(TestDevice*)> sIdentifyHook;
    // Runs inside startUpdate before the update counts as running (a class
    // that first switches the device into update mode).
    static std::function<void(TestDevice*)> sStartUpdateHook;
};

// The test class serves these products while installed.
void installTestDeviceClass(const std::vector<uint16_t>& products);
void removeTestDeviceClass(const std::vector<uint16_t>& products);

struct Notice {
    DEVHANDLE handle;
    std::string name;
    std::thread::id thread;
};

class Recorder : public INrDeviceLibNotificationDelegate {
public:
    void handleNrDeviceLibNotification(DEVHANDLE device, const NrString& name, const NrVariant& payload,
                                       void* context) override;
    std::vector<Notice> notices();
    std::vector<DEVHANDLE> handlesOf(const char* name);
    void clear();
    // True once at least count notices arrived.
    bool waitFor(size_t count, unsigned ms = 5000);

    // Runs on the notifying thread after the notice is recorded.
    std::function<void(DEVHANDLE, const std::string&)> onNotice;

private:
    std::mutex fLock;
    std::condition_variable fChanged;
    std::vector<Notice> fNotices;
};
