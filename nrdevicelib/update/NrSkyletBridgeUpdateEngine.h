#pragma once

// What the update engines of the Skylet devices behind the USB-serial bridge
// (the T3 receiver with its docked transmitter, and the TX88 transmitter)
// share: the two ports, the update thread and its start, the archive checks,
// the reopening of the ports while the bridge restarts, and the logic image.

#include <cstdint>

#include "NrGenericUpdateEngine.h"
#include "NrEngineThread.h"
#include "SkyletChips.h"

class CYPRESS_BRIDGE;
class MACHXO2_I2C;
class NrCySerialMsgPort;
class NrUsbControlEndpointMsgPort;

// The device's count of its re-readings, which the TX88 engine watches
// while the bridge restarts. Each access is one atomic operation.
class INrSkyletRefreshCounter {
public:
    virtual ~INrSkyletRefreshCounter() {}
    virtual void setRefreshCount(uint32_t count) = 0;
    virtual uint32_t getRefreshCount() = 0;
};

// The engines' waits; tests pass short ones.
struct NrSkyletEngineTimes {
    unsigned reopenTries = 10;
    unsigned reopenPauseMs = 200;
    unsigned settleMs = 500;       // after the last image
    unsigned betweenImagesMs = 1000; // TX88 normal order, after the logic image
    unsigned safeTries = 5;
    unsigned safeWaitMs = 5000;
};

class NrSkyletBridgeUpdateEngine : public NrGenericUpdateEngine {
public:
    static constexpr unsigned kT3Flags = 0x478F;
    static constexpr unsigned kReceiverFlags = 0x479E;
    static constexpr unsigned kMcuFlags = 0xFFFFFFFF;

    // Waits for a running update thread first (on that thread it cannot).
    ~NrSkyletBridgeUpdateEngine() override;

    NrSkyletBridgeUpdateEngine(const NrSkyletBridgeUpdateEngine&) = delete;
    NrSkyletBridgeUpdateEngine& operator=(const NrSkyletBridgeUpdateEngine&) = delete;

    int StartUpdate(void*, const void*, unsigned long) override { return -3; }
    // Both ports are borrowed; the archive stays valid until the thread ends.
    // 0, -4 without a port or an archive, -1 when no thread starts (or one already ran).
    virtual int StartUpdate(void* serialPort, void* controlPort, const void* archive, unsigned long archiveLength);
    int handleUpdateProcess() override;
    void UpdateProgress(float) override;

    void setTimes(const NrSkyletEngineTimes& times) { fTimes = times; }
    bool waitForEnd(unsigned int ms);
    bool isUpdateThread();

    // The logic programmer's progress (the chip programmers' callback form).
    static void MachXO2ProgressReport(void* context, unsigned char step, unsigned char steps, unsigned int done,
                                      unsigned int total);
    void handleMachXO2ProgressReport(unsigned char step, unsigned char steps, unsigned int done, unsigned int total);

    // The logic image at a descriptor: its header into the LOGIC_FILE and
    // the programmer over the rest. 0, -9200 for an image of another
    // product, -9202 when the programmer fails.
    int updateCpld(const unsigned char* image, unsigned int length);
    int validateLogicFile();
    void setupLogicFlags();

protected:
    NrSkyletBridgeUpdateEngine(unsigned int productId, const char* className, unsigned descriptors);

    // The engine's own order; true when every image was written.
    virtual bool runOrder(const unsigned char* image, unsigned int imageLength, const NrArray<DataInfo>& chunks) = 0;
    virtual float weightedProgress() = 0;
    // The logic image's hardware code for this engine's product.
    virtual unsigned char logicCode() = 0;
    virtual unsigned logicFlags() = 0;

    // Closes both ports and opens the I2C port, retrying while the bridge
    // comes back; or opens the control port once.
    bool reopenSerialPort();
    bool reopenControlPort();
    // The bytes of descriptor index within the image, or false when they do
    // not lie in it or are shorter than a header.
    static bool descriptorBytes(const unsigned char* image, unsigned int imageLength, const DataInfo& d,
                                unsigned headerSize, const unsigned char*& bytes, unsigned int& length);
    static float stepFraction(float old, unsigned char step, unsigned char steps, unsigned int done,
                              unsigned int total);
    void report();

    const char* fClassName;
    unsigned fDescriptors;
    NrCySerialMsgPort* fSerialPort;          // borrowed
    NrUsbControlEndpointMsgPort* fControlPort; // borrowed
    INrSkyletRefreshCounter* fDevice;        // borrowed
    unsigned char fAddressA;
    unsigned char fAddressB;
    DEVICE_STRUCT* fStatus;                  // borrowed
    MACHXO2_I2C* fCpld;                      // borrowed
    CYPRESS_BRIDGE* fBridge;                 // borrowed
    LOGIC_FILE fLogicFile;
    unsigned fLogicFlagsSet;
    float fLogicFraction;
    NrSkyletEngineTimes fTimes;

    // The logic image of descriptor d: reopen the I2C port, then updateCpld.
    bool logicStep(const unsigned char* image, unsigned int imageLength, const DataInfo& d);

private:
    NrEngineThread fThread;
};
