#pragma once

// A simulated USB device on the simulated bus: its identity, and the
// device's side of control transfers. Family simulators derive from it and
// answer their own requests.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "NrString.h"

class SimBus;

struct SimControlRecord {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    std::vector<uint8_t> data; // what the host wrote (host-to-device requests)
};

class SimUsbDevice {
public:
    SimUsbDevice(uint16_t vendorId, uint16_t productId, uint32_t locationId, const char* name = "",
                 uint8_t deviceClass = 0);
    virtual ~SimUsbDevice() {}

    uint16_t vendorId() const { return fVendorId; }
    uint16_t productId() const { return fProductId.load(); }
    uint32_t locationId() const { return fLocationId; }
    uint8_t deviceClass() const { return fDeviceClass; }
    const NrString& name() const { return fName; }

    // The name cannot be read from the device (as for a device without a
    // product string).
    void setNameReadFails(bool fails) { fNameReadFails = fails; }
    bool nameReadFails() const { return fNameReadFails; }

    // Results of the next transfers, before the device answers normally:
    // a count of bytes to move (cut to the request's length) or a negative
    // transfer result (-7 time-out, -99 other, -4 no device).
    void scriptControlResults(const std::vector<int>& results);

    // One control transfer from the host, as the transfer layer sees it:
    // bytes moved or a negative transfer result. Every call is recorded.
    int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char* data,
                        uint16_t length);

    // Off the bus, every transfer fails with -4 (no device).
    void setAttached(bool attached);
    bool attached() const { return fAttached.load(); }

    // The last kLogLimit requests, oldest first: a long update keeps the
    // log small, so the device costs the same at its end as at its start.
    static constexpr size_t kLogLimit = 1024;
    // The bus calls this when the device joins it.
    virtual void onAddedToBus(SimBus*) {}
    // The bus that held the device ends: a return still scheduled is
    // called off, and the device forgets that bus.
    virtual void onBusClosing() {}

    std::vector<SimControlRecord> controlLog();
    void clearControlLog();
    // Every request since the device was made, also those the log let go.
    uint64_t controlRequests();
    // Every byte the host wrote with request, in order, of the requests in the log.
    std::vector<uint8_t> writtenWith(uint8_t request);

protected:
    // Called once the device is off the bus (after the change, on the
    // caller's thread): what a real unit loses with its power goes now.
    virtual void onDetached() {}

    // A device that re-enumerates under another product id (a bridge that
    // restarts into its bootloader).
    void setProductId(uint16_t productId) { fProductId.store(productId); }

    // The device's answer when nothing is scripted: by default it takes
    // everything written and answers reads with zeros.
    virtual int answerControlRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                     unsigned char* data, uint16_t length);

private:
    uint16_t fVendorId;
    std::atomic<uint16_t> fProductId;
    uint32_t fLocationId;
    uint8_t fDeviceClass;
    NrString fName;
    bool fNameReadFails;
    std::atomic<bool> fAttached;
    std::mutex fLock;
    std::deque<int> fScripted;          // guarded by fLock
    std::deque<SimControlRecord> fLog; // guarded by fLock
    uint64_t fRequests = 0;            // guarded by fLock
};
