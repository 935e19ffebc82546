#pragma once

// The Skylet products behind a USB-serial bridge (vendor 0x04B4; product
// 0x0004, or 0x00FA while the bridge is in its own bootloader): the T3
// receiver, into which a T3 transmitter can be docked, and the TX88
// transmitter. The product is known once the bridge's user flash is read.
// A polling thread watches a T3 receiver for a docked transmitter; the
// hardware token gives the bridge to one user at a time (a polling pass, a
// reading of the device, or a whole update).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "CYPRESS_BRIDGE.h"
#include "MACHXO2_I2C.h"
#include "NrBuffer.h"
#include "NrDevice.h"
#include "NrDeviceClassTable.h"
#include "NrSemaphore.h"
#include "NrSkyletBridgeUpdateEngine.h"
#include "SkyletChips.h"
#include "UpdateEngineListener.h"

class NrCySerialMsgPort;
class NrUsbControlEndpointMsgPort;
class NrWirelessSkyletT3UpdateEngine;
class NrWirelessSkyletTxUpdateEngine;
class Z8TX;

enum WirelessDeviceId : uint8_t {
    kSkyletT3Receiver = 6,
    kSkyletTX88Transmitter = 0x83,
    kSkyletUnknown = 0xFF,
};

// Every wait of the device and of what it drives; tests pass short ones.
struct NrSkyletTxDeviceTimes {
    unsigned tokenTries = 10;
    unsigned tokenPauseMs = 250;
    unsigned openTries = 10;
    unsigned openPauseMs = 1000;
    unsigned userFlashTries = 10;
    unsigned userFlashPauseMs = 250;
    unsigned cpldSettleMs = 1000; // before the CPLD's version is read
    unsigned pollMs = 1000;
    unsigned pollOpenTries = 2;
    unsigned pollOpenPauseMs = 500;
    unsigned finishTries = 5;
    unsigned finishPauseMs = 200;
    NrCyBridgeTimes bridge;
    MACHXO2_I2C::Timing cpld;
    NrSkyletEngineTimes engine;
};

class NrWirelessSkyletTxDevice : public NrDevice,
                                 public UpdateEngineListener,
                                 public IDevicePortObserver,
                                 public INrSkyletRefreshCounter {
public:
    static constexpr uint16_t kVendorId = 0x04B4;
    static constexpr uint16_t kNormalProductId = 0x0004;
    static constexpr uint16_t kBootloaderProductId = 0x00FA;
    static constexpr uint32_t kT3MidiId = 0x190104;
    static constexpr uint32_t kT3TransmitterMidiId = 0x190103;
    static constexpr uint32_t kTX88MidiId = 0x190102;
    static constexpr uint32_t kGenericMidiId = 0x190199;
    static constexpr int kUnexpectedUserFlash = -9117;
    static constexpr int kNoTransmitter = -9204;

    explicit NrWirelessSkyletTxDevice(NrDeviceCenterBase* center);
    ~NrWirelessSkyletTxDevice() override;

    // The waits of devices created from now on.
    static void setDefaultTimes(const NrSkyletTxDeviceTimes& times) { sDefaults.set(times); }
    static NrSkyletTxDeviceTimes defaultTimes() { return sDefaults.get(); }

    int initialize(NrPlatformObject* platform, NrDeviceSupportCallback supported) override;
    int connectWithObj(NrPlatformObject* platform) override;
    int disconnect() override;
    int open() override;
    int close() override;
    bool matchesObj(NrPlatformObject* platform) override;
    IDevicePort* getPortForMode(ePortMode mode) override;
    int refreshDeviceInfo(NrPlatformObject* platform) override;
    int verifyEnvironment() override;
    int startUpdate(NrBuffer& image, unsigned int componentHandle) override;
    int brickDevice() override;
    void getDeviceCompositeInfo(NrVariant& info) override;
    bool isDeviceWireless() override;
    bool isDeviceComposite() override;
    int prepareForUpdating() override;
    int prepareForDeviceInfo() override;
    void prepareForDeletion() override;
    // Stop and start the polling thread.
    void surpriseRemoval() override;
    int surpriseArrival() override;

    void firmwareUpdateStateChange(UpdateEngineState state) override;
    void firmwareUpdateProgress(float fraction) override;
    void handlePortNotification(IDevicePort* port, const NrString& name, const NrVariant& value) override;
    virtual int finishUpdate(bool reread);

    void setRefreshCount(uint32_t count) override { fRefreshCount.store(count); }
    uint32_t getRefreshCount() override { return fRefreshCount.load(); }

    // State changes of this device: 5 is left only through unbrickDevice.
    void changeBridgeState(Device_State state, int tracker);
    int connectWithObjHelper(ePortMode serialMode, ePortMode controlMode);
    int disconnectHelper();
    int initProductInfo(WirelessDeviceId id);
    int verifyUserFlash();
    int getTxStatus();
    int getZ8TxStatus();
    // The bridge's and the logic devices' versions read again, with the
    // docked transmitter's on a T3 receiver; -9115 while another user holds
    // the bridge.
    int getStatus();
    // Asks the T3 receiver whether a transmitter answers in its dock; false
    // for any other product (the last answer while the bridge is busy).
    bool isZ8TxConnected();
    // The I2C addresses of the products behind the bridge; the MIDI id.
    uint32_t AssignI2cAddress();
    // Opens the ports without marking the device opened.
    int openHelper();
    bool isDeviceSkyletTX88() { return isDeviceWireless(); }

    // Read by tests.
    WirelessDeviceId wirelessId() const { return fWirelessDeviceId.load(); }
    bool transmitterDocked() const { return fZ8TxConnected.load(); }
    NrString receiverVersionText();
    NrString transmitterVersionText();
    NrString firmwareVersionText();
    uint16_t bridgeProductId() const { return fBridgeProductId.load(); }

    // Packing and texts of a four-byte version (major, minor, build, letter).
    static uint32_t packVersion(const unsigned char version[4]);
    static NrString versionText(const unsigned char version[4]);

    static const NrDeviceClass kDeviceClass;

private:
    static constexpr const char* kClassName = "NrWirelessSkyletTxDevice";
    static constexpr const char* kUpdateRequired = "Update Required";
    static NrProcessDefaults<NrSkyletTxDeviceTimes> sDefaults;

    bool takeToken();
    // The engine of the last update goes once its thread has ended; false
    // on that thread itself, which cannot wait for itself.
    bool deleteEngines();
    int abandonUpdate(int result);
    void setText(NrString& field, const char* text);
    int openLocked();
    // A T3 receiver's dock asked, and a transmitter found there read.
    void checkDockedTransmitter();
    // The polling thread.
    static int Z8TxProcess(void* device);
    int handleZ8TxProcess();
    bool waitForNextPass();
    int pollPass();
    void stopPolling(bool wait);

    NrSkyletTxDeviceTimes fTimes;
    std::recursive_mutex fPortLock; // the ports' and chips' life and use
    NrCySerialMsgPort* pCySerialPort;                // owned
    NrUsbControlEndpointMsgPort* pUsbControlEndpointPort; // owned
    NrBuffer* pUpdateImage;                          // owned
    NrEngineSlot<NrWirelessSkyletTxUpdateEngine> pTxUpdateEngine;
    NrEngineSlot<NrWirelessSkyletT3UpdateEngine> pT3UpdateEngine;
    float lastReportedProgress;
    std::atomic<bool> fOkToGetCpldStatus;
    std::atomic<WirelessDeviceId> fWirelessDeviceId;
    std::atomic<bool> fOkForThreadToSearchForTx;
    NrSemaphore hwToken;
    unsigned char i2cAddressA;
    unsigned char i2cAddressB;
    std::atomic<uint32_t> updatingComponentMidiId;
    uint32_t receiverVersion;
    NrString receiverVersionString; // guarded by fIdentityLock
    DEVICE_STRUCT bridgeChipStatus;
    CYPRESS_BRIDGE* pCypressBridge; // owned
    MACHXO2_I2C* pBridgeCpld;       // owned
    std::atomic<uint32_t> fRefreshCount;
    Z8TX* pZ8Tx;                    // owned
    MACHXO2_I2C* pZ8TxCpld;         // owned
    std::atomic<bool> fZ8TxConnected;
    DEVICE_STRUCT z8TxChipStatus;
    uint32_t z8TxVersion;
    NrString z8TxVersionString;     // guarded by fIdentityLock
    // State notices on their way: a failure that finds the unit already marked
    // for update waits for the marking thread's notice before it announces its
    // end. No lock is held across a notice (the centre's list lock is taken in it).
    std::mutex fStateNoticeLock;
    std::condition_variable fStateNoticeSent;
    unsigned fStateNoticesInFlight = 0; // guarded by fStateNoticeLock
    std::atomic<uint16_t> fBridgeProductId;

    // Polling thread: runs while fZ8ThreadRunning; fInLoop tells whether the
    // thread is still inside its loop (it may take the flag up again).
    std::mutex fPollLock;
    std::condition_variable fPollWake;
    bool fZ8ThreadRunning; // guarded by fPollLock
    bool fInLoop;          // guarded by fPollLock
    std::atomic<unsigned> z8ThreadId;
};
