#pragma once

#include "NrSkyletBridgeUpdateEngine.h"

// The TX88 transmitter (product 0x190102): the firmware of its USB-serial
// bridge and the logic device behind it. The normal order writes the logic
// first; the bricked order (after a failed update) the bridge first.
class NrWirelessSkyletTxUpdateEngine : public NrSkyletBridgeUpdateEngine {
public:
    static constexpr unsigned int kProduct = 0x190102;
    static constexpr unsigned char kHardwareCode = 0x83;

    explicit NrWirelessSkyletTxUpdateEngine(unsigned int productId);

    using NrGenericUpdateEngine::initialize;
    int initialize(INrSkyletRefreshCounter* device, unsigned char addressA, unsigned char addressB,
                   DEVICE_STRUCT* status, MACHXO2_I2C* cpld, CYPRESS_BRIDGE* bridge, bool bricked);

    static bool CypressBridgeSafeToProceed(void* context);
    bool handleCypressBridgeSafeToProceed();
    static void CypressBridgeProgressReport(void* context, unsigned char step, unsigned char steps,
                                            unsigned int done, unsigned int total);
    void handleCypressBridgeProgressReport(unsigned char step, unsigned char steps, unsigned int done,
                                           unsigned int total);

    // The microcontroller image at a descriptor: 0, -9200 for another
    // product, -9202 when the bridge programmer fails.
    int updateMcu(const unsigned char* image, unsigned int length);
    int validateMcuFile();
    void setupMcuFlags() { fMcuFlags = kMcuFlags; }
    bool bricked() const { return fBricked; }

protected:
    bool runOrder(const unsigned char* image, unsigned int imageLength, const NrArray<DataInfo>& chunks) override;
    float weightedProgress() override { return 0.5f * fBridgeFraction + 0.5f * fLogicFraction; }
    unsigned char logicCode() override { return kHardwareCode; }
    unsigned logicFlags() override { return kReceiverFlags; }

private:
    bool mcuStep(const unsigned char* image, unsigned int imageLength, const DataInfo& d);

    MCU_FILE fMcuFile;
    unsigned fMcuFlags;
    bool fBricked;
    float fBridgeFraction;
};
