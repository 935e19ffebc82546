/*
 * Repeats one control transfer until it moves the full length, fails for good or uses up a limit.
 * Empty replies and timeouts have separate counters that run for the whole request, and neither
 * resets the other.
 */
#include "NrUsbControlRetry.h"

#include "NrThreadPool.h"
#include "NrTrace.h"
#include "NrUsbControlEndpointItf.h"

int NrUsbControlRequestWithRetries(INrUsbControlTransfer& transfer, uint8_t requestType, uint8_t request,
                                   uint16_t value, uint16_t index, void* data, unsigned long length,
                                   const NrUsbControlRetryTimes& times)
{
    const unsigned budgetStart = times.emptyReplyBudget;
    unsigned timeouts = 0;
    unsigned budget = budgetStart;
    for (;;) {
        int r = transfer.controlTransfer(requestType, request, value, index, static_cast<unsigned char*>(data),
                                         static_cast<uint16_t>(length & 0xFFFF), times.transferTimeoutMs);
        // Stored after each attempt, so the caller finds the last raw result beside the coarser
        // return code.
        NrUsbSetLastTransferResult(r < 0 ? r : 0);
        // Tested before the empty case, so a request of length 0 succeeds on its first reply of 0.
        if (r >= 0 && static_cast<unsigned long>(r) == length) {
            if (budgetStart - budget > 10)
                _NrTrace("NrLibUsbControlEndpointItf::ControlRequest() no data retries %d of %d\n",
                         static_cast<int>(budgetStart - budget), static_cast<int>(budgetStart));
            return 0;
        }
        if (r > 0 && static_cast<unsigned long>(r) < length) {
            _NrTrace("NrLibUsbControlEndpointItf::ControlRequest() partial transfer, breaking\n");
            return kNrUsbControlNoDevice;
        }
        if (r == 0) {
            // With the defaults the 3000th empty reply gives up, after 2999 pauses of 20 ms, about
            // 60 seconds. The test for 0 keeps a zero budget from wrapping.
            if (budget == 0 || --budget == 0) {
                _NrTrace("NrLibUsbControlEndpointItf::ControlRequest() no data transferred, time out");
                return kNrUsbControlNoDevice;
            }
            NrThreadPool::sleep(times.pauseMs);
            continue;
        }
        if (r == kNrUsbTransferTimeout) {
            ++timeouts;
            if (timeouts >= 2)
                _NrTrace("NrLibUsbControlEndpointItf::ControlRequest() LIBUSB_ERROR_TIMEOUT, retry %d\n",
                         static_cast<int>(timeouts));
            NrThreadPool::sleep(times.pauseMs);
            // With the defaults the tenth timeout ends the request, after about 10 x (5000 + 20)
            // ms = 50.2 seconds.
            if (timeouts >= times.timeoutLimit)
                return kNrUsbControlNoDevice;
            continue;
        }
        // Any other failure, and a transfer layer that claims more bytes than asked.
        _NrTrace("NrLibUsbControlEndpointItf::ControlRequest() failed %d, breaking\n", r);
        return r == kNrUsbTransferOther ? kNrUsbControlOtherError : kNrUsbControlNoDevice;
    }
}
