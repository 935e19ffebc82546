#pragma once

// The USB-serial bridge of the T3 receiver and the TX88 transmitter: I2C
// transfers through its serial block, and its own vendor requests (user
// flash, restarts, firmware programming).

#include <cstdint>
#include <memory>

#include "SkyletChips.h"

class NrCySerialMsgPort;
class NrUsbControlEndpointMsgPort;

// Waits of the bridge programmer; tests pass short ones.
struct NrCyBridgeTimes {
    unsigned bootloaderSettleMs = 1000; // after the bridge left for its bootloader
    unsigned reopenTries = 50;
    unsigned reopenPauseMs = 200;
};

typedef bool (*CyBridgeSafeToProceedCallback)(void* context);

class CYPRESS_BRIDGE : public INrI2cCarrier {
public:
    static constexpr uint16_t kVendorId = 0x04B4;
    static constexpr uint16_t kBootloaderProductId = 0x00FA;
    static constexpr unsigned kBufferSize = 4096;
    static constexpr unsigned kUserFlashSize = 512;
    static constexpr unsigned kConfigBlockSize = 512;

    static constexpr unsigned CYBRIDGE_ENTER_BOOT_FLAG = 0x1;
    static constexpr unsigned CYBRIDGE_FLASH_CONFIG_FLAG = 0x2;
    static constexpr unsigned CYBRIDGE_PROGRAM_FLAG = 0x4;
    static constexpr unsigned CYBRIDGE_RESET_FLAG = 0x20;

    CYPRESS_BRIDGE();
    virtual ~CYPRESS_BRIDGE();

    CYPRESS_BRIDGE(const CYPRESS_BRIDGE&) = delete;
    CYPRESS_BRIDGE& operator=(const CYPRESS_BRIDGE&) = delete;

    // Both ports are borrowed from the device.
    int initialize(NrCySerialMsgPort* serialPort, NrUsbControlEndpointMsgPort* controlPort, unsigned char addressA,
                   unsigned char addressB);
    void setTimes(const NrCyBridgeTimes& times) { fTimes = times; }

    // bytes[0] is the address byte, counted in writeCount. With framed
    // replies (the TX88 design's registers) the data follow a 'Z' marker in
    // the first or second byte of a reply two bytes longer.
    bool I2C_Engine(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                    unsigned char readCount, bool framed);
    bool transferI2c(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                     unsigned char readCount, bool framed) override
    {
        return I2C_Engine(bytes, reply, writeCount, readCount, framed);
    }

    bool EnterBootloader();
    bool FlashConfig(bool enable);
    bool ReadUserFlash(unsigned char* buffer, int length);
    bool ProgramFlash(const unsigned char* data, uint32_t address, unsigned length);
    bool ProgramAppConfig(const unsigned char* block);
    bool ValidateChecksum();
    bool Reset();
    // The firmware version reply (request 0xB0, four bytes).
    bool ReadVersion(unsigned char version[4]);

    bool Update(CyBridgeSafeToProceedCallback safeToProceed, void* safeContext, ChipProgressCallback progress,
                void* progressContext, unsigned flags, DEVICE_STRUCT* device, MCU_FILE* file,
                const unsigned char* data, unsigned size);
    static unsigned Flag_Steps(unsigned flags);

    bool Connect(DEVICE_STRUCT* device);
    bool Disconnect() { return true; }

    NrCySerialMsgPort* serialPort() const { return fSerialPort; }
    NrUsbControlEndpointMsgPort* controlPort() const { return fControlPort; }

private:
    // One vendor request to the bridge: true when the port's result is at least 0.
    bool vendorRequest(unsigned char request, bool in, unsigned short value, unsigned short index, void* data,
                       unsigned long length);
    // The bootloader-entry and reset requests: a bridge that restarts while
    // answering ends the request as a vanished device, which is what was asked.
    bool restartRequest(unsigned char request, unsigned short value, unsigned short index, const char* name);
    bool enterStep(CyBridgeSafeToProceedCallback safeToProceed, void* safeContext);

    NrCySerialMsgPort* fSerialPort;
    NrUsbControlEndpointMsgPort* fControlPort;
    unsigned char fAddressA;
    unsigned char fAddressB;
    std::unique_ptr<unsigned char[]> fWriteBuffer;
    std::unique_ptr<unsigned char[]> fReadBuffer;
    NrCyBridgeTimes fTimes;
};
