#pragma once

// The Quarion floor unit and rack unit: the messaging stack over the unit's
// USB bulk endpoints, up to three mode ports (editor, librarian,
// notification), identification through the librarian port, the update
// over the librarian port's stream, and the instance interlock that lets
// one holder at a time work with such a unit.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "NrBuffer.h"
#include "NrDevice.h"
#include "NrDeviceClassTable.h"
#include "NrSemaphore.h"

class NrQuarionMsgPort;
class NrTlpUpdateEngine;
struct NrQuarionPlatformRecord; // the platform half's

// Fixed waits of the class; tests pass shorter ones (process-wide).
struct NrQuarionWaits {
    unsigned heartbeatTimeoutMs = 4000;
    unsigned heartbeatIntervalMs = 1000;
    unsigned infoSettleMs = 1000;       // after a good device-information reply
    unsigned disconnectSettleMs = 1000; // before the event thread is stopped
    unsigned updateModePauseMs = 400;   // after the update-mode request
    unsigned versionPauseMs = 25;       // before the version exchange
    unsigned threadStartPolls = 100;    // of 10 ms, for the event thread to run
    unsigned channelTimerPeriodMs = 200;
    unsigned channelStartPollMs = 100;
    unsigned channelPurgeSteps = 10;
    unsigned channelPurgeStepMs = 100;
    unsigned eventThreadExitMs = 5000;   // for the event thread to end once asked
    unsigned eventErrorBackoffMaxMs = 200; // longest pause after failed event handling
    unsigned channelDestroyBlockPolls = 100; // of 100 ms, for the channel's receive blocks
    unsigned channelDestroyOutPolls = 60;    // of 100 ms, for its OUT transfers
};

class NrQuarionDevice : public NrDevice, public IDevicePortObserver {
public:
    enum {
        kInfoRecordSize = 24,
        kEditorLocalPort = 2,
        kEditorRemote = 1005,
        kLibrarianLocalPort = 0,
        kLibrarianRemote = 1007,
        kNotificationLocalPort = 1,
        kNotificationRemote = 1008,
        kMidiIdFloor = 0x210001,
        kMidiIdRack = 0x210002,
        kVersionRequestNotSent = -9301,
        kVersionReplyBad = -9302,
        kNoUsbDevice = -9108,
        kNotUsb = -9109,
    };

    explicit NrQuarionDevice(NrDeviceCenterBase* center);
    ~NrQuarionDevice() override;

    int initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported) override;
    int connectWithObj(NrPlatformObject* platform) override;
    int disconnect() override;
    void surpriseRemoval() override;
    int surpriseArrival() override;
    int open() override;
    int close() override;
    IDevicePort* getPortForMode(ePortMode mode) override;
    int refreshDeviceInfo(NrPlatformObject* platform) override;
    int startUpdate(NrBuffer& image, unsigned int componentHandle) override;
    void getDeviceCompositeInfo(NrVariant& info) override;
    bool isDeviceComposite() override { return false; }
    bool doesDeviceHaveAnInstanceInterlock() override { return true; }
    int prepareForUpdating() override;
    int prepareForDeviceInfo() override;
    void setupMessageChannelParameters() override;

    virtual int openInterlock();
    virtual int closeInterlock();
    virtual int HandlePlatformThread();
    void handlePortNotification(IDevicePort* port, const NrString& name, const NrVariant& value) override;
    virtual int finishUpdate();
    virtual int blockAudio() { return -3; }

    int initializeForPlatform(NrPlatformObject* platform, NrDeviceSupportCallback supported);
    int terminateForPlatform();
    int connectWithObjHelper(ePortMode editorMode, ePortMode librarianMode, ePortMode notificationMode);
    int disconnectHelper();
    int GetBulkMtuFromDriver();
    int closeHelper();
    int openHelper();
    int versionHandshakeNonsense();
    void handleUpdateEngineCallback(int event, float progress, int code);

    // Asks a running update to stop (the library's cancel).
    int cancelUpdate();

    const unsigned char* deviceInfoRecord() const { return fDeviceInfo; }
    bool holdsInterlock() const;
    bool isConnected() const;

    // The firmware version text of a version and SHA value.
    static NrString formatFirmwareVersion(uint32_t version, uint32_t sha);
    // The short version exchange on a port in update mode: 0, or
    // kVersionRequestNotSent or kVersionReplyBad.
    static int versionExchange(IDevicePort* port);

    static void setWaits(const NrQuarionWaits& waits) { sDefaults.set(waits); }
    static NrQuarionWaits waits() { return sDefaults.get(); }

    // The class entry of the two products, listed in the centre's class table.
    static const NrDeviceClass kDeviceClass;

private:
    static NrProcessDefaults<NrQuarionWaits> sDefaults;

    void abandonUpdate();
    void leaveUpdateMode();
    // Stops a running engine (cancel, abort its stream, wait) and deletes it.
    void deleteEngine();

    unsigned char fDeviceInfo[kInfoRecordSize];
    NrQuarionMsgPort* fEditorPort;       // owned
    NrQuarionMsgPort* fLibrarianPort;    // owned
    NrQuarionMsgPort* fNotificationPort; // owned
    NrSemaphore fCrashGuard;
    NrQuarionPlatformRecord* fPlatformRecord; // owned
    NrBuffer* fImageCopy;                     // owned
    NrTlpUpdateEngine* fEngine;               // owned
    int32_t fProgressReports;
    // Connecting and disconnecting come from the watch thread, the caller of
    // startUpdate and the destructor; never held while the client is told.
    std::recursive_mutex fConnectionLock;
    // Guards fEngine and fImageCopy between the update thread and the
    // others. The update claim (claimUpdate) gives the image copy to a
    // startUpdate and the update it started, until the update's last report.
    std::mutex fEngineLock;
};

// The engine's callback: user is the device.
void UpdateEngineCallback(int event, float progress, int code, void* user);
// The event thread's entry: device is the NrQuarionDevice.
int LibUsbThread(void* device);
