#pragma once

// Programmer of the MachXO2 logic device of the Skylet hardware over its I2C
// configuration port, through whichever carrier the device gives it.

#include <cstddef>
#include <cstdint>

#include "SkyletChips.h"

// A parsed logic image.
struct MACHXO2_INFO {
    uint32_t cfgAddress;
    uint32_t cfgLength;
    uint32_t cfgTrailer;
    unsigned char* cfgData;
    uint32_t ufmAddress;
    uint32_t ufmLength;
    uint32_t ufmTrailer;
    unsigned char* ufmData;
    uint64_t featureRow;
    uint16_t feaBits;
};

class MACHXO2_I2C {
public:
    // Update's steps, in order.
    enum : unsigned int {
        MACHXO2_DISABLE_MICO_FLAG = 0x1,
        MACHXO2_CONNECT_CPLD_FLAG = 0x2,
        MACHXO2_ERASE_FLAG = 0x4,
        MACHXO2_PROGRAM_CFG_FLAG = 0x8,
        MACHXO2_PROGRAM_UFM_FLAG = 0x10,
        MACHXO2_PROGRAM_FEATURE_ROW_FLAG = 0x20,
        MACHXO2_PROGRAM_FEA_FLAG = 0x40,
        MACHXO2_SET_DONE_FLAG = 0x80,
        MACHXO2_DISCONNECT_CPLD_FLAG = 0x100,
        MACHXO2_RESTART_FLAG = 0x200,
        MACHXO2_VERIFY_FLAG = 0x400,
        // Modifiers: a version that differs or cannot be read does not fail
        // the verify step; the erase operand.
        MACHXO2_VERIFY_LENIENT_FLAG = 0x800,
        MACHXO2_ERASE_ALL_FLAG = 0x2000,
        MACHXO2_ERASE_CFG_UFM_FLAG = 0x4000,
        MACHXO2_ERASE_FEATURE_ROW_FLAG = 0x8000,
    };

    // Status word bits.
    static constexpr uint32_t kStatusDone = 1u << 8;
    static constexpr uint32_t kStatusEnabled = 1u << 9;
    static constexpr uint32_t kStatusBusy = 1u << 12;
    static constexpr uint32_t kStatusFail = 1u << 13;

    static constexpr unsigned kWorkBufferSize = 0x90000;
    static constexpr unsigned kPageSize = 16;

    // The descrambler's register seed and feedback mask. The images are
    // scrambled with the maker's values; these must equal them for real
    // archives to program correctly.
    static constexpr uint32_t kScrambleSeed = 0x6B8B4567u;
    static constexpr uint32_t kScrambleMask = 0x80200003u;

    // The pauses of the status waits and after programming; tests shorten them.
    struct Timing {
        unsigned statusPolls = 60;
        unsigned pollWaitMs = 100;
        unsigned settleMs = 1000;
    };

    MACHXO2_I2C();
    virtual ~MACHXO2_I2C();

    MACHXO2_I2C(const MACHXO2_I2C&) = delete;
    MACHXO2_I2C& operator=(const MACHXO2_I2C&) = delete;

    // Binds the carrier (borrowed; null unbinds, and every command then fails).
    int initialize(unsigned char deviceCode, INrI2cCarrier* carrier, unsigned char configAddress,
                   unsigned char userAddress);
    void setTiming(const Timing& timing) { fTiming = timing; }
    const Timing& timing() const { return fTiming; }

    // Writes a logic image (the bytes after its 16-byte header) in the steps
    // the flags select. An image whose parts do not lie within size or do
    // not fit the working buffers is refused before any step.
    bool Update(ChipProgressCallback callback, void* context, unsigned int flags, DEVICE_STRUCT* status,
                LOGIC_FILE* logic, const unsigned char* image, unsigned int size);

    bool Device_Info(DEVICE_STRUCT* status);
    bool Version_Info(DEVICE_STRUCT* status);
    // The DONE bit once the chip is no longer busy.
    bool Program_Verified_Status(DEVICE_STRUCT* status);
    bool Product_Info(DEVICE_STRUCT*) { return false; }
    // kStatusBusy when the status cannot be read.
    uint32_t MACHXO2_Status();
    static bool MACHXO2_Verify(const LOGIC_FILE* logic, const DEVICE_STRUCT* status);

    static void Decrypt_MACHXO2(MACHXO2_INFO* info);
    // The descrambling with a given seed and mask (scrambling is the same).
    static void Descramble(unsigned char* bytes, size_t count, uint32_t seed, uint32_t mask);
    // Fills info from the image and copies both blocks into the buffers given
    // in info (kWorkBufferSize each); false when the image cannot hold them.
    static bool ParseImage(const unsigned char* image, unsigned int size, MACHXO2_INFO* info);

    static int Flag_Steps(unsigned int flags);
    static unsigned MACHXO2_Page_Size() { return kPageSize; }
    void MACHXO2_Set_ESN(MACHXO2_INFO* info);
    void MACHXO2_Set_FEA(MACHXO2_INFO* info);

    // One transfer through the bound carrier; reply may be null for no read.
    bool I2C_Engine(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                    unsigned char readCount);

private:
    bool command(const unsigned char* bytes, unsigned char writeCount, unsigned char* reply = nullptr,
                 unsigned char readCount = 0);
    // Status wait after a command; needBits must be set in the last status.
    bool statusWait(uint32_t needBits);
    bool connect();
    bool erase(unsigned int flags);
    bool setAddress(uint32_t address);
    bool programPages(unsigned char opcode, const unsigned char* data, uint32_t length, unsigned char step,
                      unsigned char steps, ChipProgressCallback callback, void* context);
    bool readFeatureRow(uint64_t& row);
    bool programFeatureRow(uint64_t row);
    bool readFea(uint16_t& bits);
    bool programFea(uint16_t bits);
    bool setDone();
    bool verifyCfg();
    bool disconnect();
    bool refresh();
    void disableMico();

    unsigned char fDeviceCode;
    unsigned char fConfigAddress;
    unsigned char fUserAddress;
    INrI2cCarrier* fCarrier; // borrowed
    Timing fTiming;
};
