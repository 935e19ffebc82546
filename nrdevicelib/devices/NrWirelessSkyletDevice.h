#pragma once

// The Skylet T5 and T6 wireless receivers: HID devices with a PSoC 5
// microcontroller (programmed through its bootloader) and a MachXO2 logic
// device reached over I2C through the microcontroller. Identification reads
// both chips' versions; the update runs the receivers' update engine.

#include <cstdint>
#include <memory>
#include <mutex>

#include "MACHXO2_I2C.h"
#include "NrBuffer.h"
#include "NrDevice.h"
#include "NrDeviceClassTable.h"
#include "NrUSBHIDItf.h"
#include "PSOC5.h"
#include "SkyletChips.h"
#include "UpdateEngineListener.h"

class CyBtldr;
class NrHidMsgPort;
class NrWirelessSkyletRxUpdateEngine;

class NrWirelessSkyletDevice : public NrDevice, public UpdateEngineListener, public IDevicePortObserver {
public:
    enum {
        kProductT5 = 0x5749,
        kProductT6 = 0x5750,
        kMidiT5 = 0x190100,
        kMidiT6 = 0x190101,
        kChipReadFailed = -9107,
    };

    // Every pause and time-out of the receiver's ports, chips and engine.
    struct Timing {
        NrHidTiming hid;
        PSOC5::Timing psoc;
        MACHXO2_I2C::Timing cpld;
        unsigned statusAttempts = 10;
        unsigned statusRetryMs = 200;
        unsigned chipPauseMs = 500; // between the two images of an update
    };
    // The timing of devices made from now on (tests shorten it).
    static void setDefaultTiming(const Timing& timing) { sDefaults.set(timing); }
    static Timing defaultTiming() { return sDefaults.get(); }

    explicit NrWirelessSkyletDevice(NrDeviceCenterBase* center);
    ~NrWirelessSkyletDevice() override;

    int initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported) override;
    int connectWithObj(NrPlatformObject* platform) override;
    int disconnect() override;
    int safeToDisconnect() override;
    int open() override;
    int close() override;
    IDevicePort* getPortForMode(ePortMode mode) override;
    int refreshDeviceInfo(NrPlatformObject* platform) override;
    int startUpdate(NrBuffer& image, unsigned int componentHandle) override;
    bool isDeviceWireless() override;
    bool isDeviceComposite() override { return false; }
    int prepareForUpdating() override;
    int prepareForDeviceInfo() override;

    void firmwareUpdateStateChange(UpdateEngineState state) override;
    void firmwareUpdateProgress(float fraction) override;
    void handlePortNotification(IDevicePort* port, const NrString& name, const NrVariant& value) override;
    virtual int finishUpdate(bool unused);

    int getRxStatus();
    int getStatus();
    int openHelper();
    uint32_t AssignI2cAddress();
    bool isDeviceSkyletT5();
    bool isDeviceSkyletT6();
    bool isDeviceRx();

    DEVICE_STRUCT chipStatus() const;

    // The receiver's text of a microcontroller version (major, minor,
    // build, letter; a blank letter means none).
    static NrString formatFirmwareVersion(const unsigned char* version);

    static const NrDeviceClass kDeviceClass;

private:
    static constexpr const char* kClassName = "NrWirelessSkyletDevice";
    static NrProcessDefaults<Timing> sDefaults;

    uint16_t productId();
    int abandonUpdate(int result);

    Timing fTiming;
    NrHidMsgPort* fHidPort = nullptr;            // owned; null while disconnected
    NrBuffer* fUpdateImage = nullptr;            // owned; the archive of the last startUpdate
    NrEngineSlot<NrWirelessSkyletRxUpdateEngine> fEngine;
    uint32_t fDeviceCode = 4;
    uint8_t fI2cAddressA = 0;
    uint8_t fI2cAddressB = 0;
    DEVICE_STRUCT fChipStatus;                   // shared with the engine during an update
    PSOC5* fPsoc5 = nullptr;                     // owned
    MACHXO2_I2C* fCpld = nullptr;                // owned
    CyBtldr* fBootloader = nullptr;              // owned
    // The last identification found that an update is required.
    bool fNeedsUpdate = false;

    // Serialises the ports' and chips' life between the watch thread, the
    // caller of startUpdate and the update thread. Never held while the
    // client is told.
    std::recursive_mutex fConnectionLock;
};
