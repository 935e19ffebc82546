/*
 * Plays the device's end of USB control transfers. A transfer that finds the device attached is
 * logged first, then takes the next scripted result if one is queued, and otherwise goes to the
 * virtual answerControlRequest. The log, the script and the request count share fLock.
 */
#include "SimUsbDevice.h"

#include <cstring>

SimUsbDevice::SimUsbDevice(uint16_t vendorId, uint16_t productId, uint32_t locationId, const char* name,
                           uint8_t deviceClass)
    : fVendorId(vendorId), fProductId(productId), fLocationId(locationId), fDeviceClass(deviceClass),
      fName(name ? name : ""), fNameReadFails(false), fAttached(true)
{
}

void SimUsbDevice::setAttached(bool attached)
{
    // exchange returns the previous state, so onDetached runs only on the change from attached to
    // detached; detaching twice calls it once.
    if (fAttached.exchange(attached) && !attached)
        onDetached();
}

void SimUsbDevice::scriptControlResults(const std::vector<int>& results)
{
    std::lock_guard<std::mutex> hold(fLock);
    fScripted.insert(fScripted.end(), results.begin(), results.end());
}

int SimUsbDevice::controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                  unsigned char* data, uint16_t length)
{
    // A request made off the bus leaves no log entry and uses up no scripted result.
    if (!fAttached.load())
        return -4;
    bool scripted = false;
    int result = 0;
    {
        std::lock_guard<std::mutex> hold(fLock);
        SimControlRecord record{requestType, request, value, index, length, {}};
        if (!(requestType & 0x80) && data && length)
            record.data.assign(data, data + length);
        if (fLog.size() >= kLogLimit)
            fLog.pop_front();
        fLog.push_back(std::move(record));
        fRequests++;
        if (!fScripted.empty()) {
            scripted = true;
            result = fScripted.front();
            fScripted.pop_front();
        }
    }
    // fLock is released by now, so an override may call controlLog or scriptControlResults without
    // deadlocking.
    if (!scripted)
        return answerControlRequest(requestType, request, value, index, data, length);
    if (result < 0)
        return result;
    // A scripted 64 on a request of length 8 becomes 8: a read then gets 8 zero bytes and the
    // caller sees 8.
    if (result > length)
        result = length;
    if ((requestType & 0x80) && data)
        std::memset(data, 0, static_cast<size_t>(result));
    return result;
}

int SimUsbDevice::answerControlRequest(uint8_t requestType, uint8_t, uint16_t, uint16_t, unsigned char* data,
                                       uint16_t length)
{
    if ((requestType & 0x80) && data)
        std::memset(data, 0, length);
    return length;
}

std::vector<SimControlRecord> SimUsbDevice::controlLog()
{
    std::lock_guard<std::mutex> hold(fLock);
    return std::vector<SimControlRecord>(fLog.begin(), fLog.end());
}

void SimUsbDevice::clearControlLog()
{
    std::lock_guard<std::mutex> hold(fLock);
    fLog.clear();
}

uint64_t SimUsbDevice::controlRequests()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fRequests;
}

std::vector<uint8_t> SimUsbDevice::writtenWith(uint8_t request)
{
    std::lock_guard<std::mutex> hold(fLock);
    std::vector<uint8_t> bytes;
    for (const SimControlRecord& r : fLog)
        if (r.request == request)
            bytes.insert(bytes.end(), r.data.begin(), r.data.end());
    return bytes;
}
