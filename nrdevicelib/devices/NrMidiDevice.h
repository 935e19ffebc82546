#pragma once

// The devices reached only through system MIDI: the Trevo ViDEV and the
// Quarion Control. Found as USB devices, they are opened on the MIDI
// endpoints that carry their name, identified from the status reply to an
// identity request, and updated with the MIDI file dump. The two models
// are twins: one behaviour here, their differences in one table.

#include <cstdint>
#include <mutex>

#include "NrBuffer.h"
#include "NrDevice.h"
#include "NrDeviceClassTable.h"
#include "NrMidiFileDumpUpdateEngine.h"
#include "NrSystemMidiMsgPort.h"
#include "UpdateEngineListener.h"

// Waits of the MIDI devices, their ports and engines; tests pass short ones.
struct NrMidiDeviceTimes {
    unsigned endpointAttempts = 25;
    unsigned endpointRetryMs = 1000;
    unsigned refreshPauseMs = 2000;
    unsigned beforeRequestMs = 500;
    unsigned replyPollMs = 100;
    unsigned identityPolls = 50;
    unsigned statusPolls = 50;
    NrMidiPortTimes port;
    NrMidiFileDumpTimes engine;
};

struct NrMidiDeviceModel {
    const char* className;
    uint16_t usbProductId;
    uint32_t midiId;
    const NrString* officialName;
    const char* model;
    const char* name;
    const NrString* midiName;
    bool identityBeforePort; // midi id and official name set before the port is made
    unsigned char statusProductByte;
    unsigned packetSize;
    const char* fileName;
    bool tracesPolls;
};

class NrMidiDevice : public NrDevice, public UpdateEngineListener, public IDevicePortObserver {
public:
    NrMidiDevice(NrDeviceCenterBase* center, const NrMidiDeviceModel& model);
    ~NrMidiDevice() override;

    int initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported) override;
    int connectWithObj(NrPlatformObject* platform) override;
    int disconnect() override;
    void surpriseRemoval() override;
    int open() override;
    int close() override;
    IDevicePort* getPortForMode(ePortMode mode) override;
    int refreshDeviceInfo(NrPlatformObject* platform) override;
    int startUpdate(NrBuffer& image, unsigned int componentHandle) override;
    bool isDeviceComposite() override { return false; }
    int prepareForUpdating() override;
    int prepareForDeviceInfo() override;
    void setupMessageChannelParameters() override {}
    virtual int initializeForPlatform(NrPlatformObject* platform, NrDeviceSupportCallback supported) = 0;

    virtual int HandlePlatformThread() { return -3; }
    void handlePortNotification(IDevicePort* port, const NrString& name, const NrVariant& value) override;
    virtual int finishUpdate();
    void firmwareUpdateStateChange(UpdateEngineState state) override;
    void firmwareUpdateProgress(float fraction) override;
    virtual int getStatus();

    int connectWithObjHelper(ePortMode mode);
    int terminateForPlatform() { return 0; }
    int forceFirmwareUpdate(bool) { return -3; }

    const NrString& getMidiInputName() const { return fMidiInputName; }
    const NrMidiDeviceModel& model() const { return fModelInfo; }

    static void setTimes(const NrMidiDeviceTimes& times) { sDefaults.set(times); }
    static NrMidiDeviceTimes times() { return sDefaults.get(); }

protected:
    NrString fMidiInputName;
    NrString fMidiOutputName;

private:
    void deletePort();
    // The disconnect's port part, under the connection lock.
    void releasePort();
    int abandonUpdate(int result);

    static NrProcessDefaults<NrMidiDeviceTimes> sDefaults;

    const NrMidiDeviceModel& fModelInfo;
    NrMidiDeviceTimes fTimes;
    NrSystemMidiMsgPort* fPort;                   // owned; guarded by fStateLock, null while disconnected
    NrBuffer* fImageCopy;                         // owned; the archive of the last startUpdate
    NrEngineSlot<NrMidiFileDumpUpdateEngine> fEngine; // the engine of the last startUpdate
    float fLastTracedProgress;
    // Serialises the port's life between the watch thread, the caller of
    // startUpdate and the update thread. Never held while waiting for the engine.
    std::recursive_mutex fConnectionLock;
};
