#pragma once

// The retry policy that every control request of the system goes through,
// apart from the transfer itself so that it runs over libusb and over the
// simulated bus alike.

#include <cstdint>

// Transfer results with the meaning libusb gives them.
enum {
    kNrUsbTransferTimeout = -7,
    kNrUsbTransferOther = -99,
};

struct NrUsbControlRetryTimes {
    unsigned transferTimeoutMs = 5000;
    unsigned pauseMs = 20;
    unsigned emptyReplyBudget = 3000;
    unsigned timeoutLimit = 10;
};

class INrUsbControlTransfer {
public:
    virtual ~INrUsbControlTransfer() {}
    // One synchronous control transfer: the bytes moved, or a negative
    // transfer result.
    virtual int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                unsigned char* data, uint16_t length, unsigned timeoutMs) = 0;
};

// 0 when every byte moved, -9108 or -9118 otherwise.
int NrUsbControlRequestWithRetries(INrUsbControlTransfer& transfer, uint8_t requestType, uint8_t request,
                                   uint16_t value, uint16_t index, void* data, unsigned long length,
                                   const NrUsbControlRetryTimes& times);
