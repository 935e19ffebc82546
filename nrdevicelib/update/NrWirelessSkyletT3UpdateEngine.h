#pragma once

#include "NrSkyletBridgeUpdateEngine.h"

// The logic device of a T3 receiver (product 0x190104, through the bridge)
// or of the T3 transmitter docked in it (0x190103, through its tunnel):
// one logic image.
class NrWirelessSkyletT3UpdateEngine : public NrSkyletBridgeUpdateEngine {
public:
    static constexpr unsigned int kReceiverProduct = 0x190104;
    static constexpr unsigned int kTransmitterProduct = 0x190103;

    explicit NrWirelessSkyletT3UpdateEngine(unsigned int productId);

    // Everything borrowed from the device; 0.
    using NrGenericUpdateEngine::initialize;
    int initialize(INrSkyletRefreshCounter* device, unsigned char addressA, unsigned char addressB,
                   DEVICE_STRUCT* status, MACHXO2_I2C* cpld, CYPRESS_BRIDGE* bridge);

protected:
    bool runOrder(const unsigned char* image, unsigned int imageLength, const NrArray<DataInfo>& chunks) override;
    float weightedProgress() override { return fLogicFraction; }
    unsigned char logicCode() override { return productId == kTransmitterProduct ? 0x84 : 6; }
    unsigned logicFlags() override { return kT3Flags; }
};
