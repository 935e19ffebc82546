#pragma once

// What the chip programmers of the Skylet wireless hardware share: the
// status record they fill, the image records the update engines hand them,
// their progress callback and standard-output marks, and the I2C carrier
// through which the logic-device programmer reaches its chip.

#include <cstdint>

// Status record of one chip chain; each Skylet device holds one.
struct DEVICE_STRUCT {
    unsigned char productInfo[3];
    uint32_t appChecksum;
    uint32_t appAddress;
    uint32_t appLength;
    unsigned char bootloaderVersion[4]; // major, minor, build, letter
    unsigned char appVersion[4];        // the receiver's firmware version
    uint32_t customWord;
    uint8_t mode;       // 1 PROG, 2 USB, else 0
    uint8_t customFlag;
    unsigned char cpldVersion[4];       // the logic design's version
    uint32_t cpldDeviceId;
};

// A microcontroller image: the 32-byte header that precedes it in the
// archive, and the image bytes after it (borrowed).
struct MCU_FILE {
    unsigned char header[8]; // byte 1: the image's hardware code
    uint32_t headerWord8;
    uint32_t headerWord12;
    uint32_t headerWord16;
    uint32_t headerWord20; // as stored
    uint32_t programLength;
    uint32_t programAddress;
    uint32_t size;
    const unsigned char* data;
};

// The 16-byte header that precedes a logic image in the archive.
struct LOGIC_FILE {
    unsigned char logicHead[4];       // byte 1: the image's hardware code
    unsigned char expectedVersion[4]; // major, minor, build, letter
    uint32_t logicWord8;
    unsigned char logicWord12[4];
};

static constexpr unsigned kMcuFileHeaderSize = 32;
static constexpr unsigned kLogicFileHeaderSize = 16;

// Fill the records from their headers; header points to at least 32 or 16
// bytes. size and data of the MCU_FILE are cleared (the programmer sets them).
void FillMcuFile(MCU_FILE& file, const unsigned char* header);
void FillLogicFile(LOGIC_FILE& file, const unsigned char* header);

// done = total = 0: step number step of steps has ended; total != 0: done
// of total units inside the step after step. A null callback means no reports.
typedef void (*ChipProgressCallback)(void* context, unsigned char step, unsigned char steps, unsigned int done,
                                     unsigned int total);

// Standard-output marks, each flushed: "s" when an update starts, one step
// line per ended step ("u  %d of %d" with two blanks for the microcontroller
// and bridge programmers, "u %d of %d" for the logic-device programmer), and
// "d" when it succeeded.
void ChipMarkStart();
void ChipMarkStep(bool twoBlanks, unsigned step, unsigned steps);
void ChipMarkDone();

// One I2C transfer through whatever carries the bus (the receiver's
// microcontroller, the USB-serial bridge, a docked transmitter's tunnel).
class INrI2cCarrier {
public:
    virtual ~INrI2cCarrier() {}
    // bytes[0] is the address byte and writeCount counts it; readCount bytes
    // read back land in reply, which holds at least readCount + 1 bytes.
    // framed asks for the TX88 design's framed replies; only the bridge
    // knows them, other carriers ignore it. False when the transfer failed.
    virtual bool transferI2c(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                             unsigned char readCount, bool framed) = 0;
};
