#pragma once

// A simulated USB HID device on the simulated bus. The host opens it as a
// report-keeping descriptor: one end of a socketpair(AF_UNIX,
// SOCK_SEQPACKET), hidraw's conventions on it (writes start with the report
// number). A service thread per connection hands each output report to the
// family's decoder, which answers with input reports.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "NrUSBHIDItf.h"
#include "SimUsbDevice.h"

class SimBus;

class SimHidDevice : public SimUsbDevice {
public:
    SimHidDevice(uint16_t vendorId, uint16_t productId, uint32_t locationId, const char* name = "",
                 unsigned inputSize = 64, unsigned outputSize = 64);
    ~SimHidDevice() override;

    // The host's open: a descriptor the host owns and the report
    // descriptor; kNrHidOpenRefused while opens are refused, kNrHidNoDevice
    // off the bus. A new open ends the previous connection.
    int hostOpen(int& fd, std::vector<uint8_t>& reportDescriptor);
    // The next n opens are refused (the device is held elsewhere).
    void refuseOpens(unsigned n) { fRefuseOpens.store(n); }
    // Ends the connection: the host sees its node hang up.
    void hangUp();

    unsigned inputSize() const { return fInputSize; }
    unsigned outputSize() const { return fOutputSize; }
    unsigned opens() const { return fOpens.load(); }
    uint64_t outputReports() const { return fOutputReports.load(); }
    uint64_t inputReports() const { return fInputReports.load(); }

protected:
    // One output report, without its report number; on the service thread.
    virtual void onOutputReport(unsigned char reportNumber, const uint8_t* report, size_t length) = 0;
    // False when no host is connected.
    bool sendInputReport(const uint8_t* bytes, size_t length);
    // Derived destructors call it first, so no report reaches a half-gone
    // decoder.
    void stopService();

private:
    void serve(int fd);

    const unsigned fInputSize;
    const unsigned fOutputSize;
    std::mutex fConnectionLock; // held by open, hang-up and stop
    std::mutex fSendLock;
    int fDeviceFd = -1;         // guarded by fSendLock (changed only with fConnectionLock held too)
    std::thread fService;       // guarded by fConnectionLock
    std::atomic<unsigned> fRefuseOpens{0};
    std::atomic<unsigned> fOpens{0};
    std::atomic<uint64_t> fOutputReports{0};
    std::atomic<uint64_t> fInputReports{0};
};

// The HID node access of a simulated bus: its HID devices by identifiers.
class SimHidNodeAccess : public NrHidNodeAccess {
public:
    explicit SimHidNodeAccess(SimBus* bus) : fBus(bus) {}
    int find(uint16_t vendorId, uint16_t productId, uint32_t locationId) override;
    int open(uint16_t vendorId, uint16_t productId, uint32_t locationId, int& fd,
             std::vector<uint8_t>& reportDescriptor) override;

private:
    SimBus* fBus;
};
