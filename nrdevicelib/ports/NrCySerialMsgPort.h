#pragma once

#include <cstdint>

#include "NrCyUsbSerial.h"
#include "NrMsgPort.h"

struct DEVICE_STRUCT;

// I2C through the USB-serial bridge of a Skylet T3 receiver or TX88
// transmitter: the bridge as a 100 kHz master, one write optionally followed
// by a read per transaction. The generic read and write move nothing.
class NrCySerialMsgPort : public NrMsgPort {
public:
    static constexpr uint16_t kBridgeVendorId = 0x04B4;
    static constexpr uint16_t kBridgeProductId = 0x0004;
    static constexpr int kNoBridge = -9107;
    static constexpr unsigned kTransferTimeoutMs = 1500;
    static constexpr unsigned kMaxBridges = 128;

    // platform and device are borrowed (the device's own) and outlive the port.
    NrCySerialMsgPort(NrPlatformObject* platform, ePortMode mode, DEVICE_STRUCT* device, unsigned short vendorId,
                      unsigned short productId);
    ~NrCySerialMsgPort() override;

    int open() override;
    int close() override;
    int read(void*, unsigned long) override { return -1; }
    int readAll(void*, unsigned long) override { return -1; }
    int write(const void*, unsigned long) override { return -1; }
    int changeMode(ePortMode) override { return -1; }
    void* getUnderlyingPort() override { return fHandle; }

    virtual int initialize(unsigned char addressA, unsigned char addressB);
    virtual int setup(unsigned char address);
    // readLength on success, -1 when a transfer failed or the port has no bridge.
    virtual int WriteRead(const unsigned char* writeBytes, unsigned char* readBytes, unsigned char writeLength,
                          unsigned char readLength);

    // A setup and the transactions that follow it form one unit: whoever
    // holds this lock cannot have the target changed under it by another
    // thread. Recursive.
    void lockTransactions() { fI2cLock.lock(); }
    void unlockTransactions() { fI2cLock.unlock(); }

    // The device number of the bridge with these identifiers at this port's
    // location, 255 when there is none.
    unsigned char FindDeviceAtSCB0(unsigned short vendorId, unsigned short productId);

    DEVICE_STRUCT* deviceRecord() const { return fDevice; }
    // The creator's identifiers, kept; open looks for the bridge's own.
    unsigned short vendorId() const { return fVendorId; }
    unsigned short productId() const { return fProductId; }
    unsigned char addressA() const { return fAddressA; }
    unsigned char addressB() const { return fAddressB; }
    unsigned char currentTarget() const { return fCurrentTarget; }
    // How often the bus was configured (tests).
    unsigned configureCount() const { return fConfigureCount; }

private:
    uint32_t location() const;

    NrPlatformObject* fPlatform;
    DEVICE_STRUCT* fDevice;
    unsigned short fVendorId;
    unsigned short fProductId;
    NrCyHandle fHandle;             // guarded by fI2cLock
    NrCyI2cConfig fConfig;          // guarded by fI2cLock
    NrCyDataBuffer fData;           // guarded by fI2cLock
    NrCyI2cDataConfig fDataConfig;  // guarded by fI2cLock
    unsigned char fBridgeCount;
    unsigned char fDeviceNumbers[kMaxBridges];
    NrCyDeviceInfo fInfos[kMaxBridges];
    unsigned char fAddressA;
    unsigned char fAddressB;
    unsigned char fCurrentTarget;   // guarded by fI2cLock
    unsigned fConfigureCount;       // guarded by fI2cLock
    bool fLibraryInitialised;
    NrMutex fI2cLock;
};
