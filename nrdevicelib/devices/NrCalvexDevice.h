#pragma once

// The Calvex and Embrix amps and effects units: driven only through USB
// control requests on endpoint 0. A status request reads the firmware
// version; the update runs the update protocol over vendor request 0x68 in
// the Calvex update engine, whose reports become library notifications.

#include <cstdint>
#include <mutex>

#include "NrBuffer.h"
#include "NrDevice.h"
#include "NrDeviceClassTable.h"
#include "NrSemaphore.h"
#include "UpdateEngineListener.h"

class NrUsbControlEndpointMsgPort;
class NrCalvexUsbControlPortUpdateEngine;

class NrCalvexDevice : public NrDevice, public UpdateEngineListener, public IDevicePortObserver {
public:
    enum {
        kStatusRequest = 1,
        kStatusLength = 4,
        kNotUsb = -9109,
        kNoPlatformRecord = -9001,
        kFirstProduct = 0x5061,
        kLastProduct = 0x5066,
    };

    explicit NrCalvexDevice(NrDeviceCenterBase* center);
    ~NrCalvexDevice() override;

    int initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported) override;
    int connectWithObj(NrPlatformObject* platform) override;
    int disconnect() override;
    int open() override;
    int close() override;
    IDevicePort* getPortForMode(ePortMode mode) override;
    int refreshDeviceInfo(NrPlatformObject* platform) override;
    int startUpdate(NrBuffer& image, unsigned int componentHandle) override;
    int prepareForUpdating() override;
    int prepareForDeviceInfo() override;
    void setupMessageChannelParameters() override;

    void firmwareUpdateStateChange(UpdateEngineState state) override;
    void firmwareUpdateProgress(float fraction) override;
    virtual int finishUpdate();
    virtual int blockAudio();
    void handlePortNotification(IDevicePort* port, const NrString& name, const NrVariant& value) override;
    virtual int getStatus();

    int connectWithObjHelper(ePortMode mode);
    int closeHelper();

    uint32_t getMtu() const { return fMtu; }
    uint32_t getHeartbeatTimeout() const { return fHeartbeatTimeout; }
    uint32_t getHeartbeatInterval() const { return fHeartbeatInterval; }

    // The model text of a product identifier, null outside the family.
    static const char* modelForProduct(uint32_t productId);
    // The family's text of a firmware version (Calvex or Embrix form; the
    // Calvex form for a name of neither family).
    static NrString formatFirmwareVersion(const NrString& name, uint32_t version);

    // The class entry of the six products, listed in the centre's class table.
    static const NrDeviceClass kDeviceClass;

private:
    static constexpr const char* kClassName = "NrCalvexDevice";

    // Puts the port pointer aside under the state lock and deletes it
    // outside it, so its notifications never run under the spin lock.
    void deletePort();
    // Undoes a start that could not hand the update to a running engine.
    int abandonUpdate(int result);

    NrUsbControlEndpointMsgPort* fControlPort; // owned; null while disconnected
    NrSemaphore fCrashGuard;                   // never given a count
    NrBuffer* fImageCopy;                      // owned; the archive of the last startUpdate
    NrEngineSlot<NrCalvexUsbControlPortUpdateEngine> fEngine; // the engine of the last startUpdate
    float fLastTracedProgress;

    // Serialises the port's life (identification, update mode, the
    // engine's start, disconnect) between the watch thread, the caller of
    // startUpdate and the update thread. Never held while the client is told.
    // The update claim (isUpdateActive) guards against identification taking
    // the port from under the engine.
    std::recursive_mutex fConnectionLock;
};
