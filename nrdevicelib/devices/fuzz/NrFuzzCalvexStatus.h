#pragma once

// The Calvex status reply through the control-request retry policy: each
// transfer's result and bytes come from the input, one byte per transfer
// (kind % 6: 0 the bytes that follow, as many as asked for or fewer; 1 an
// empty reply; 2 a time-out; 3 a count of kind / 6 bytes, short or past the
// length; 4 another failure; 5 a negative result). A reply taken whole is
// read as the firmware version and formatted for every model name.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "NrCalvexDevice.h"
#include "NrUsbControlRetry.h"

class NrFuzzScriptedTransfer : public INrUsbControlTransfer {
public:
    NrFuzzScriptedTransfer(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    int controlTransfer(uint8_t, uint8_t, uint16_t, uint16_t, unsigned char* buffer, uint16_t length,
                        unsigned) override
    {
        if (fPos >= fSize)
            return kNrUsbTransferOther;
        const uint8_t kind = fData[fPos++];
        switch (kind % 6) {
        case 0: {
            size_t n = fSize - fPos < length ? fSize - fPos : length;
            std::memcpy(buffer, fData + fPos, n);
            fPos += n;
            return static_cast<int>(n);
        }
        case 1:
            return 0;
        case 2:
            return kNrUsbTransferTimeout;
        case 3:
            return kind / 6;
        case 4:
            return kNrUsbTransferOther;
        default:
            return -(kind / 6) - 1;
        }
    }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPos = 0;
};

// True when the status reply was taken whole.
inline bool NrFuzzCalvexStatus(const uint8_t* data, size_t size)
{
    NrFuzzScriptedTransfer transfer(data, size);
    NrUsbControlRetryTimes times;
    times.pauseMs = 0;
    // More than 10 empty replies before the reply are traced: the budget
    // leaves room for that.
    times.emptyReplyBudget = 16;
    times.timeoutLimit = 4;
    unsigned char reply[NrCalvexDevice::kStatusLength] = {0, 0, 0, 0};
    int r = NrUsbControlRequestWithRetries(transfer, 0xC0, NrCalvexDevice::kStatusRequest, 0, 0, reply,
                                           sizeof(reply), times);
    if (r != 0)
        return false;
    uint32_t version = static_cast<uint32_t>(reply[0]) | static_cast<uint32_t>(reply[1]) << 8 |
                       static_cast<uint32_t>(reply[2]) << 16 | static_cast<uint32_t>(reply[3]) << 24;
    for (const char* name : {"Calvex_75", "Calvex_150", "Embrix_Amp", "Oryn"}) {
        NrString text = NrCalvexDevice::formatFirmwareVersion(NrString(name), version);
        if (text.getLength() == 0 || text.getLength() > 31)
            __builtin_trap();
    }
    return true;
}
