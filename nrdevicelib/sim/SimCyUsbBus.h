#pragma once

// The bridge layer's USB on the simulated bus: the bridges present, their
// interfaces, and their bulk and interrupt endpoints.

#include <cstdint>

#include "NrCyUsbSerial.h"

class SimBus;

// What a simulated bridge offers besides control transfers.
class ISimCyBridgeWire {
public:
    virtual ~ISimCyBridgeWire() {}
    virtual NrCyUsbDevice describeBridge() = 0;
    // 0 or a negative transfer result; transferred is set either way.
    virtual int bridgeBulk(uint8_t endpoint, unsigned char* data, int length, int* transferred) = 0;
    virtual int bridgeInterrupt(uint8_t endpoint, unsigned char* data, int length, int* transferred) = 0;
    virtual int bridgeClearHalt(uint8_t endpoint) = 0;
};

class SimCyUsbBus : public INrCyUsbBus {
public:
    explicit SimCyUsbBus(SimBus* bus) : fBus(bus) {}
    int start() override { return 0; }
    void stop() override {}
    int list(std::vector<NrCyUsbDevice>& devices) override;
    int open(const NrCyUsbDevice& device, uint8_t interfaceNumber, INrCyUsbLink** link) override;

private:
    SimBus* fBus; // owns this object
};
