#pragma once

// The I2C tunnel through a T3 transmitter docked in a T3 receiver: lettered
// frames to the transmitter's controller behind the bridge, which forwards
// each transfer to a chip on the transmitter's own bus.

#include <cstdint>

#include "SkyletChips.h"

class CYPRESS_BRIDGE;

// The tunnel's waits; the fuzzer passes none.
struct NrZ8Times {
    unsigned settleMs = 6;     // after a transfer frame
    unsigned statusPolls = 100;
    unsigned statusPauseMs = 1;
};

class Z8TX : public INrI2cCarrier {
public:
    static constexpr unsigned kMaxWriteCount = 59;
    static constexpr unsigned kMaxReadCount = 254; // the read-back adds its count byte

    Z8TX();
    virtual ~Z8TX() {}

    // The bridge is borrowed; tunnelAddress is the controller's address byte.
    int initialize(CYPRESS_BRIDGE* bridge, unsigned char identifier, unsigned char tunnelAddress);
    void setTimes(const NrZ8Times& times) { fTimes = times; }

    // bytes[0] is the target's address byte, counted in writeCount (1 to 59);
    // reply holds readCount + 1 bytes.
    bool I2C_Engine(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                    unsigned char readCount);
    bool transferI2c(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                     unsigned char readCount, bool) override
    {
        return I2C_Engine(bytes, reply, writeCount, readCount);
    }
    // The transmitter's identity byte, 0 on failure.
    unsigned char Setup_I2C(unsigned char target);
    bool Connect(DEVICE_STRUCT* device);

    unsigned char currentTarget() const { return fCurrent; }

private:
    // One frame to the controller, optionally reading back.
    bool frame(const unsigned char* bytes, unsigned length, unsigned char* reply, unsigned readCount);
    // Polls the status while it reads busy; false when a read fails.
    bool pollStatus(unsigned char& status);

    CYPRESS_BRIDGE* fBridge;
    unsigned char fIdentifier;
    unsigned char fTunnel;
    unsigned char fCurrent;
    NrZ8Times fTimes;
};
