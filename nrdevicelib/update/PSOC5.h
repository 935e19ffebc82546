#pragma once

// Programmer of the PSoC 5 microcontroller of the Skylet T5 and T6
// receivers over the receiver's HID port: reads and decodes the bootloader
// metadata, tunnels I2C transfers to the receiver's logic device, and
// writes a .cyacd image through the bootloader host.

#include <cstddef>
#include <cstdint>

#include "SkyletChips.h"

class CyBtldr;
class IDevicePort;

class PSOC5 : public INrI2cCarrier {
public:
    enum : unsigned int {
        PSOC5_ENTER_BOOT_FLAG = 0x1,
        PSOC5_GET_INFO_FLAG = 0x2,
        PSOC5_START_BOOT_FLAG = 0x4,
        PSOC5_PROGRAM_FLAG = 0x8,
    };

    static constexpr size_t kReportSize = 64;
    // Line buffers of the header and row parsing; longer lines are refused.
    static constexpr size_t kMaxLine = 768;
    // What one tunnel report carries: 56 bytes after the address out, 60 back.
    static constexpr unsigned kMaxTunnelWrite = 57;
    static constexpr unsigned kMaxTunnelRead = 60;

    // The pauses of Update; tests shorten them.
    struct Timing {
        unsigned enterPauseMs = 1000; // after the enter-bootloader report
        unsigned startPauseMs = 100;  // before the first Enter Bootloader
        unsigned startAttempts = 5;
        unsigned startRetryMs = 200;
    };

    PSOC5();
    ~PSOC5() override;

    PSOC5(const PSOC5&) = delete;
    PSOC5& operator=(const PSOC5&) = delete;

    // Both borrowed; the receiver device owns them.
    int initialize(CyBtldr* bootloader, IDevicePort* port);
    void setTiming(const Timing& timing) { fTiming = timing; }

    // Reads the metadata into the record (unchanged on failure).
    bool Status(DEVICE_STRUCT* status, bool unused);

    // One I2C transfer through the tunnel; false for counts that do not fit
    // one report (a write count of 0 or above 57, a read count above 60).
    bool I2C_Engine(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                    unsigned char readCount);
    bool transferI2c(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                     unsigned char readCount, bool framed) override;

    // Writes the image text (after its 32-byte header) in the selected steps.
    bool Update(ChipProgressCallback callback, void* context, unsigned int flags, DEVICE_STRUCT* status,
                MCU_FILE* file, const unsigned char* data, unsigned int size);

    static int Flag_Update_Steps(unsigned int flags);
    static void Convert_PSOC_Version(unsigned char high, unsigned char low, unsigned char* version);
    static void Convert_PSOC_Product_Info(unsigned char high, unsigned char low, unsigned char* info);
    // Copies the line at offset, LF included, into line (kMaxLine bytes) and
    // gives its length without CR LF; false when no LF ends it within the
    // data or the line does not fit.
    static bool cyacd_ReadLine(const MCU_FILE* file, unsigned int offset, unsigned int* length, char* line);

private:
    bool programRows(unsigned int rowsStart, unsigned char step, unsigned char steps, ChipProgressCallback callback,
                     void* context, const MCU_FILE* file);

    CyBtldr* fBootloader; // borrowed
    IDevicePort* fPort;   // borrowed
    Timing fTiming;
};
