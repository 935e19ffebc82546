#pragma once

// Writes a flash archive into a Skylet T5 or T6 receiver: first the logic
// device's image (through the microcontroller's I2C tunnel), then the
// microcontroller's, on an update thread of its own.

#include <cstdint>

#include "NrEngineThread.h"
#include "NrGenericUpdateEngine.h"
#include "SkyletChips.h"

class CyBtldr;
class MACHXO2_I2C;
class PSOC5;
class IDevicePort;

class NrWirelessSkyletRxUpdateEngine : public NrGenericUpdateEngine {
public:
    static constexpr unsigned int kLogicFlags = 0x479E;
    static constexpr unsigned int kMcuFlags = 0xFFFFFFFFu;
    static constexpr int kErrImageMismatch = -9200;
    static constexpr int kErrProgrammer = -9202;

    explicit NrWirelessSkyletRxUpdateEngine(unsigned int productId);
    // Waits for a running update thread (from that thread it cannot).
    ~NrWirelessSkyletRxUpdateEngine() override;

    NrWirelessSkyletRxUpdateEngine(const NrWirelessSkyletRxUpdateEngine&) = delete;
    NrWirelessSkyletRxUpdateEngine& operator=(const NrWirelessSkyletRxUpdateEngine&) = delete;

    int initialize() override { return 0; }
    // Everything borrowed from the device, which keeps it until the thread ends.
    int initialize(unsigned char addressA, unsigned char addressB, DEVICE_STRUCT* status, PSOC5* psoc,
                   MACHXO2_I2C* cpld, CyBtldr* bootloader);
    // The pause between the two chips; tests shorten it.
    void setChipPauseMs(unsigned ms) { fChipPauseMs = ms; }

    // 0 once the thread runs; -4 without port or archive; -1 when no thread
    // starts or an update was started already.
    int StartUpdate(void* port, const void* data, unsigned long length) override;
    int handleUpdateProcess() override;
    void UpdateProgress(float fraction) override;

    static void MachXO2ProgressReport(void* engine, unsigned char step, unsigned char steps, unsigned int done,
                                      unsigned int total);
    static void Psoc5ProgressReport(void* engine, unsigned char step, unsigned char steps, unsigned int done,
                                    unsigned int total);
    void handleMachXO2ProgressReport(unsigned char step, unsigned char steps, unsigned int done, unsigned int total);
    void handlePsoc5ProgressReport(unsigned char step, unsigned char steps, unsigned int done, unsigned int total);

    // One chip's image (its header included): 0, kErrImageMismatch or kErrProgrammer.
    int updateCpld(const unsigned char* image, unsigned int length);
    int updateMcu(const unsigned char* image, unsigned int length);
    int validateLogicFile();
    int validateMcuFile();
    void setupLogicFlags() { fLogicFlags = kLogicFlags; }
    void setupMcuFlags() { fMcuFlags = kMcuFlags; }

    // The hardware code an image for this product carries; 0 for no receiver.
    uint8_t hardwareCode() const;

    bool waitForEnd(unsigned int ms) { return fThread.waitForEnd(ms); }
    bool isUpdateThread() const { return fThread.isCurrent(); }

private:
    int runUpdate();
    static float fraction(float current, unsigned char step, unsigned char steps, unsigned int done,
                          unsigned int total);

    IDevicePort* fPort = nullptr; // borrowed
    unsigned char fAddressA = 0, fAddressB = 0;
    DEVICE_STRUCT* fStatus = nullptr;
    PSOC5* fPsoc = nullptr;
    MACHXO2_I2C* fCpld = nullptr;
    CyBtldr* fBootloader = nullptr; // kept, not used
    LOGIC_FILE fLogic;
    MCU_FILE fMcu;
    unsigned int fLogicFlags = 0;
    unsigned int fMcuFlags = 0;
    float fMcuWeight = 0.5f, fMcuFraction = 0.0f;
    float fLogicWeight = 0.5f, fLogicFraction = 0.0f;
    unsigned fChipPauseMs = 500;
    NrEngineThread fThread;
};
