#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "NrDeviceLib.h"
#include "NrDictionary.h"
#include "NrEvent.h"
#include "NrMutex.h"

class NrDevice;

typedef NrDictionary<unsigned int, NrDevice*> NrDeviceList;

// Process-wide handle counter: starts at 1, never reused in a run.
extern std::atomic<uint32_t> gDevHandleCounter;

// The portable half of the library object: the three device lists, the
// moves between them with their notifications, the per-handle queries, the
// active device and the client's delegate. Lock order: centre lock, then
// list lock, then a device's state lock.
class NrDeviceCenterBase : public INrDeviceLib {
public:
    NrDeviceCenterBase();
    ~NrDeviceCenterBase() override;

    // INrDeviceLib; initialize(bool, callback) stays with the platform.
    using INrDeviceLib::initialize;
    int terminate() override;
    void setNotificationDelegate(INrDeviceLibNotificationDelegate* delegate, void* context) override;
    int connect(DEVHANDLE) override { return NRERR_DEVLIB_NOT_PROVIDED; }
    int disconnect() override { return NRERR_DEVLIB_NOT_PROVIDED; }
    int enterBackground() override { return NRERR_DEVLIB_NOT_PROVIDED; }
    int enterForeground() override { return NRERR_DEVLIB_NOT_PROVIDED; }
    void getConnectedDevices(NrArray<unsigned int>& handles) override;
    bool isDeviceConnected(DEVHANDLE device) override;
    bool isDeviceComposite(DEVHANDLE device) override;
    Device_State getDeviceState(DEVHANDLE device) override;
    void getDeviceInfo(DEVHANDLE device, NrVariant& info) override;
    void getDeviceCompositeInfo(DEVHANDLE device, NrVariant& info) override;
    void getDeviceDriverInfo(DEVHANDLE device, NrVariant& info) override;
    bool isEnvironmentValid(DEVHANDLE device) override;
    void setDeviceSelectionMode(DeviceSelectionMode mode) override { fSelectionMode = mode; }
    int preProcessDeviceChange() override { return NRERR_DEVLIB_NOT_PROVIDED; }
    int setActiveDevice(DEVHANDLE device, bool alreadyLocked) override;
    int postProcessDeviceChange() override { return NRERR_DEVLIB_NOT_PROVIDED; }
    DEVHANDLE getActiveDevice() override;
    IDevicePort* getDevicePort(DEVHANDLE device, ePortMode mode) override;
    int startUpdate(DEVHANDLE, NrBuffer&, NrString&, void*, COMPHANDLE) override
    {
        return NRERR_DEVLIB_NOT_PROVIDED;
    }
    int cancelUpdate(DEVHANDLE) override { return NRERR_DEVLIB_NOT_PROVIDED; }
    bool isDeviceCalvex(DEVHANDLE device) override;
    bool isDeviceCalvex75(DEVHANDLE device) override;
    bool isDeviceCalvex150(DEVHANDLE device) override;
    bool isDeviceCalvexRM90(DEVHANDLE device) override;
    bool isDeviceCalvexVesk(DEVHANDLE device) override;
    bool isDeviceCalvex30(DEVHANDLE device) override;
    bool isDeviceOryn(DEVHANDLE device) override;
    bool isDeviceOrynFX(DEVHANDLE device) override;
    bool isDeviceOrynAmp(DEVHANDLE device) override;
    bool isDeviceWireless(DEVHANDLE device) override;

    // Starts the watch thread, waits until it watches and optionally
    // enumerates on the calling thread. 0, or -9003 when the watch thread
    // could not start or could not watch (then nothing is left running).
    virtual int initialize(bool, NrDeviceSupportCallback supported, bool enumerate);
    virtual void requestDeviceReEnumeration();
    virtual void getDisconnectedDevices(NrArray<unsigned int>& handles);
    virtual void handleDeviceCrashed(NrDevice*) {}
    virtual bool isDeviceOnConnectedList(NrPlatformObject* platform);
    virtual bool didInterlockableDeviceDisconnect() { return fInterlockDeparted; }
    virtual void watchThread() = 0;
    // 0, or negative when the bus could not be walked (the lists then keep
    // every device whose update runs).
    virtual int enumerateDevices(bool) { return 0; }
    virtual int setActiveDevice(NrDevice* device, bool open);
    virtual int setActiveDeviceFromIndex(int index, bool open);
    virtual int setActiveDeviceFromName(const NrString& name, bool open);
    virtual int openActiveDevice();
    virtual int closeActiveDevice();
    virtual bool isDevicePresent(const NrString& name);
    virtual bool isDeviceActive(const NrString& name);
    virtual bool isDeviceOnDisconnectedList(NrPlatformObject* platform);
    virtual bool isDeviceOnTransitioningList(NrPlatformObject* platform);
    virtual bool moveDisconnectedDeviceToConnectedList(NrPlatformObject* platform);
    virtual bool moveConnectedDeviceToDisconnectedList(NrPlatformObject* platform);
    virtual bool moveTransitioningDeviceToConnectedList(NrPlatformObject* platform);
    virtual bool moveTransitioningDeviceToDisconnectedList(NrPlatformObject* platform);
    virtual bool moveAllConnectedDevicesToTransitioningList();
    virtual bool moveAllTransitioningDevicesToDisconnectedList();

    void refreshDeviceLists(bool isDeviceArrival);
    NrDevice* deviceFromHandle(DEVHANDLE device);
    DEVHANDLE handleFromDevice(NrDevice* device);
    void signalClientNotification(NrDevice* device, const NrString& name, const NrVariant& payload);
    NrDevice* connectedDeviceFromPlatformObj(NrPlatformObject* platform);
    NrDevice* disconnectedDeviceFromPlatformObj(NrPlatformObject* platform);
    static int watchThreadProc(void* center);

    // How long terminate waits for a running update before it deletes the
    // device; a device whose update outlasts it is left alive rather than
    // deleted under its engine.
    void setUpdateEndWait(unsigned ms) { fUpdateEndWait = ms; }

    // How often a unit that arrives or comes back is identified before it
    // is given up (3; at least 1). Every try keeps the family's own waits.
    void setIdentificationAttempts(unsigned attempts) { fIdentificationAttempts = attempts ? attempts : 1; }
    unsigned identificationAttempts() const { return fIdentificationAttempts.load(); }
    // False for the failures that another try cannot mend: the client or the
    // family refused the unit, its interlock, a missing identity, the MIDI
    // endpoints that were looked for long enough already.
    static bool isWorthAnotherIdentification(int result);

protected:
    // The watch thread's body reports here once it watches (0) or cannot (negative).
    void signalWatchReady(int result);
    // Waits for the watch thread to end; 0 when none runs.
    void joinWatchThread();
    // Calls the delegate with a handle, outside every lock of the delegate.
    void deliverToDelegate(DEVHANDLE device, const NrString& name, const NrVariant& payload);
    // A device whose update runs, or is being started, is neither told of a
    // removal nor disconnected.
    bool mayDisconnect(NrDevice* device);
    // The device whose startUpdate runs now (null when none), set under the
    // list lock so that a refresh either disconnects it before the start
    // or leaves it alone.
    void setUpdateStarting(NrDevice* device);
    // Wait for every listed device's update to end (terminate, before deleting).
    void waitForUpdates();
    // Devices whose update runs go back to the connected list, silently
    // (after an enumeration that could not walk the bus).
    void keepUpdatingDevices();
    // Transitioning devices at this USB location go back to the connected
    // list, silently: an entry there could not be read, so the refresh cannot
    // tell that they left. False when none was there.
    bool keepTransitioningDevicesAt(uint32_t locationId);
    // The USB name of a listed device with this identity (any list); false when none.
    bool listedUsbName(NrPlatformObject* platform, NrString& name);
    NrDevice* activeDevice();
    void storeActiveDevice(NrDevice* device);

    NrMutex fCenterLock;
    NrMutex fListLock;
    NrEvent fReady;
    unsigned int fWatchThreadId;
    NrDeviceList fConnected;
    NrDeviceList fDisconnected;
    NrDeviceList fTransitioning;
    // Read and written under fActiveLock only; a change of the active device
    // as a whole (close, set, open) also holds fCenterLock.
    NrMutex fActiveLock;
    NrDevice* fActiveDevice;
    DeviceSelectionMode fSelectionMode;
    NrDeviceSupportCallback fSupportCallback;
    bool fInterlockDeparted;

private:
    static unsigned listCount(NrDeviceList& list);
    static NrDevice* matchIn(NrDeviceList& list, NrPlatformObject* platform, unsigned* handle);

    std::atomic<NrDevice*> fUpdateStarting;
    std::atomic<int> fWatchResult;
    std::atomic<bool> fReadySignalled;
    unsigned fUpdateEndWait;
    std::atomic<unsigned> fIdentificationAttempts;

    std::mutex fDelegateLock;
    std::condition_variable fDelegateIdle;
    INrDeviceLibNotificationDelegate* fDelegate; // guarded by fDelegateLock
    void* fDelegateContext;                      // guarded by fDelegateLock
    int fDelegateCalls;                          // calls in flight, guarded by fDelegateLock
};
