#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "NrBuffer.h"
#include "NrDeviceLib.h"
#include "NrEngineSlot.h"
#include "NrLock.h"
#include "NrMsgPort.h"
#include "UpdateEngineListener.h"

class NrDeviceCenterBase;

// The letter of a version text as a unit reports it: a visible ASCII
// character, or nothing (a control character, a blank or a byte above 0x7F
// would otherwise reach the window and the trace). Formatted with "%s".
class NrVersionLetter {
public:
    explicit NrVersionLetter(unsigned letter)
        : fText{letter > 0x20 && letter < 0x7F ? static_cast<char>(letter) : '\0', '\0'}
    {
    }
    const char* text() const { return fText; }

private:
    char fText[2];
};

// Settings that a device class takes for every device made from then on
// (its waits; tests pass short ones).
template <class T>
class NrProcessDefaults {
public:
    void set(const T& value)
    {
        std::lock_guard<std::mutex> hold(fLock);
        fValue = value;
    }
    T get()
    {
        std::lock_guard<std::mutex> hold(fLock);
        return fValue;
    }

private:
    std::mutex fLock;
    T fValue; // guarded by fLock
};

// Base of every device class: identity, state, the copy of the platform
// identity, the channel parameters of its ports and the defaults of what the
// device centre calls. Created with new by the platform centre, deleted by
// the centre.
class NrDevice {
public:
    explicit NrDevice(NrDeviceCenterBase* center);

    // Stores the callback and copies the identity (0, or -9106).
    virtual int initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported);
    virtual ~NrDevice();

    NrDevice(const NrDevice&) = delete;
    NrDevice& operator=(const NrDevice&) = delete;

    virtual int connectWithObj(NrPlatformObject* platform) = 0;
    virtual int disconnect() = 0;
    // Refuses (-9113) while an update runs; a class that overrides it keeps that rule.
    virtual int safeToDisconnect();
    virtual void surpriseRemoval() {}
    virtual int surpriseArrival() { return 0; }
    virtual int open() = 0;
    virtual int close() = 0;
    virtual bool matchesObj(NrPlatformObject* platform);
    virtual NrPlatformObject* getPlatformObj() { return &fPlatform; }
    virtual int setPlatformObj(NrPlatformObject* platform);
    virtual IDevicePort* getPortForMode(ePortMode mode) = 0;
    virtual int refreshDeviceInfo(NrPlatformObject*) { return NRERR_DEVLIB_NOT_PROVIDED; }
    virtual bool isEnvironmentValid();
    virtual int verifyEnvironment() { return 0; }
    virtual int startUpdate(NrBuffer&, unsigned int) { return NRERR_DEVLIB_NOT_PROVIDED; }
    virtual void unbrickDevice(Device_State state);
    virtual int brickDevice();
    virtual bool isUpdateInProgress() { return fUpdateInProgress.load(); }
    virtual void getDeviceInfo(NrVariant& info);
    virtual void getDeviceCompositeInfo(NrVariant& info);
    virtual void getDeviceDriverInfo(NrVariant& info);
    virtual bool isDeviceWireless() { return false; }
    virtual bool isDeviceComposite() { return false; }
    virtual bool doesDeviceHaveAnInstanceInterlock() { return false; }
    virtual int prepareForUpdating() = 0;
    virtual int prepareForDeviceInfo() = 0;
    virtual void setupMessageChannelParameters();
    // Called by the centre before it deletes the device, holding none of its
    // locks: background threads of the device end here.
    virtual void prepareForDeletion() {}

    int setupPlatformObject(NrPlatformObject* platform);
    void destroyPlatformObject();

    bool isDeviceCalvex();
    bool isDeviceCalvex75();
    bool isDeviceCalvex150();
    bool isDeviceCalvex30();
    bool isDeviceCalvexRM90();
    bool isDeviceCalvexVesk();
    bool isDeviceOryn();
    bool isDeviceOrynFX();
    bool isDeviceOrynAmp();
    bool isDeviceQuarion();
    bool isDeviceQuarionFX();
    bool isDeviceQuarionRack();
    bool isDeviceQuarionControl();

    // The one form of every state change: traced always, announced only on a change.
    void changeToState(Device_State state, int tracker);

    Device_State getState() const { return fState.load(std::memory_order_relaxed); }
    Device_State getPreviousState();
    // Copies of the identity under its lock: a refresh or an engine rewrites
    // it while the client and the centre read it from their own threads.
    NrString getName() const;
    NrString getModel() const;
    NrString getOfficialName() const;
    uint32_t getMidiId() const;
    uint32_t getFirmwareVersion() const;
    NrString getFirmwareVersionString() const;
    bool isOpened() const { return fOpened; }
    NrDeviceCenterBase* getCenter() const { return fCenter; }

    // True once no update runs (at once when none does); ms 0xFFFFFFFF waits for ever.
    bool waitForUpdateToFinish(unsigned ms);

protected:
    // Device classes set it before startUpdate returns 1 and clear it when
    // the update has ended; waiters are woken on the clear.
    void setUpdateInProgress(bool running);
    // The version as the unit reported it; the client reads both under the
    // same lock, from its own thread, while an engine or refresh writes them.
    void setFirmwareVersion(uint32_t version, const NrString& text);
    // The text alone, the version number left as it is.
    void setFirmwareVersionString(const NrString& text);
    // Raises through the centre; the device's handle, 0 while it is on no list.
    void signalClient(const NrString& name, const NrVariant& payload);
    // "DeviceState" with the state.
    void signalState(Device_State state);
    // Under the state lock: previous := current, current := state, unless it
    // is the same state (or, with keepUpdateRequired, the current state is
    // 5). True when it changed; nothing is announced.
    bool exchangeState(Device_State state, bool keepUpdateRequired);
    // The client's notice for an engine state; for an end, finish() runs first.
    void signalEngineState(UpdateEngineState state, const std::function<void()>& finish);
    // The identity, to the trace, not under the identity lock. The Calvex
    // family's form has its own two line ends.
    void traceDeviceInfo(const char* versionEnd = "\n", const char* productEnd = "\n");
    // The first step of every initialize: the base's, then the identity of
    // a device not yet read. False without a usable platform identity.
    bool initializeIdentity(NrPlatformObject* platform, NrDeviceSupportCallback supported);
    // The device read (prepareForDeviceInfo), a failure traced as cls's.
    int readIdentity(const char* cls);
    // Once the device is read: connects a device the client supports and
    // traces it as cls's. 0, the connection's failure (disconnected) or -9102.
    int connectIfSupported(const char* cls);

    // ---- The update lifecycle of every family.
    // The start gate: true when this caller now holds the update, until it
    // is released. With cls, a refusal is traced as that class's.
    bool claimUpdate();
    bool claimUpdate(const char* cls);
    // Held from the start of startUpdate until the update has ended.
    bool isUpdateActive() const { return fUpdateActive.load(); }
    // The update's end: no update in progress (waiters wake), then the claim goes.
    void releaseUpdate();
    // The claim alone, for a class that clears the in-progress flag itself.
    void releaseClaim() { fUpdateActive.store(false); }
    // The start's first steps for a family whose engine runs on its own
    // thread: the claim, the update in progress, the end of the last
    // engine and a copy of the archive in place of the last. 0, or the
    // refusal, with nothing held. endingNote, when given, is traced when
    // the last engine is still ending.
    template <class Engine>
    int beginUpdate(const char* cls, NrEngineSlot<Engine>& engine, NrBuffer*& copy, const NrBuffer& image,
                    const char* endingNote = nullptr);
    // prepareForUpdating; a failure is traced as cls's and releases the update.
    int prepareUpdate(const char* cls);
    // The engine started on port by start (the class's own engine steps),
    // traced as cls's: start's result, or -1 without a port.
    template <class Start>
    int startEngine(const char* cls, IDevicePort* port, Start start);
    // A copy of image in place of copy's last; false without memory for it
    // (traced as cls's when one is given).
    static bool copyUpdateImage(NrBuffer*& copy, const NrBuffer& image, const char* cls);
    // The end of an update whose device is disconnected afterwards: the
    // disconnect's result.
    int endUpdate();
    // Progress to the trace, at most once a hundredth; last is the last traced.
    void traceProgress(const char* cls, float fraction, float& last);
    // The texts of the start's failures and of a device deleted on its own
    // update thread, as cls's.
    static void tracePrepareFailed(const char* cls, int result);
    static void traceNoUpdatePort(const char* cls);
    static void traceEngineNotStarted(const char* cls, int result);
    static void traceEngineLeft(const char* cls);
    static void traceStartNote(const char* cls, const char* note);

    NrDeviceCenterBase* fCenter; // not owned
    NrDeviceSupportCallback fSupportCallback;
    // The identity: written under fIdentityLock, and read under it (or
    // through the copies above) on any thread but the one that writes it.
    uint32_t fMidiId;
    uint32_t fFirmwareVersion;
    NrLock fStateLock;
    bool fEnvironmentValid;
    bool fOpened;
    NrString fName;
    NrString fOfficialName;
    NrString fManufacturer;
    NrString fModel;
    NrString fSerialNumber;
    NrString fFirmwareVersionString;
    NrPlatformObject fPlatform; // own deep copy
    uint32_t fMtu;
    uint32_t fHeartbeatTimeout;
    uint32_t fHeartbeatInterval;

    mutable std::mutex fIdentityLock; // the identity against the client's reads; taken last, held briefly

private:
    std::atomic<Device_State> fState;
    Device_State fPreviousState; // guarded by fStateLock
    std::atomic<bool> fUpdateInProgress;
    std::mutex fUpdateWaitLock;
    std::condition_variable fUpdateEnded;
    std::atomic<bool> fUpdateActive;
};

template <class Engine>
int NrDevice::beginUpdate(const char* cls, NrEngineSlot<Engine>& engine, NrBuffer*& copy, const NrBuffer& image,
                          const char* endingNote)
{
    if (!claimUpdate(cls))
        return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
    // From here on the centre leaves the port alone (no disconnect on removal).
    setUpdateInProgress(true);
    // The last engine's thread may still be ending: it goes before its archive.
    if (!engine.deleteEngine()) {
        if (endingNote)
            traceStartNote(cls, endingNote);
        releaseUpdate();
        return NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS;
    }
    if (!copyUpdateImage(copy, image, cls)) {
        releaseUpdate();
        return -1;
    }
    return 0;
}

template <class Start>
int NrDevice::startEngine(const char* cls, IDevicePort* port, Start start)
{
    if (port == nullptr) {
        traceNoUpdatePort(cls);
        return -1;
    }
    const int result = start(port);
    if (result < 0)
        traceEngineNotStarted(cls, result);
    return result;
}
