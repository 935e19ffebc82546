#pragma once

// A HID device that exchanges input and output reports, behind a small
// interface so that the port runs the same over hidraw and the simulated bus.

#include <cstdint>
#include <memory>
#include <vector>

// Result codes of the HID path.
enum {
    kNrHidBadBuffer = -4,       // bad buffer, capacity below a report, report too long
    kNrHidOpenRefused = -1000,  // the device node cannot be opened
    kNrHidNoDevice = -1001,     // no device bound, or it has gone
    kNrHidTimedOut = -1002,     // input thread did not start; no report within the read time-out
    kNrHidWriteRefused = -1003, // the output report was not taken
};

class NrUSBHIDItf {
public:
    virtual ~NrUSBHIDItf() {}
    // Binds to the device: 0, or -1 when none matches.
    virtual int initialize() = 0;
    virtual int open() = 0;
    // Waits for the input thread; a reader waiting in readReport leaves it.
    virtual int close() = 0;
    virtual void setReadWriteTimeout(unsigned int milliseconds) = 0;
    // Sends one output report of the full output size, padded with 0xFF.
    virtual int writeReport(unsigned char reportId, const unsigned char* bytes, unsigned long length) = 0;
    // Takes the oldest input report, whatever its length; length is the
    // capacity on entry and the report's length on return.
    virtual int readReport(unsigned char* reportId, unsigned char* buffer, unsigned long* length) = 0;
    virtual unsigned maxInputReportSize() = 0;
    virtual unsigned maxOutputReportSize() = 0;
};

// Pauses and time-outs of the HID path; tests pass short ones.
struct NrHidTiming {
    unsigned lookupPauseMs = 250;    // after each device lookup
    unsigned threadStartMs = 2000;   // for the input thread to start
    unsigned readTimeoutMs = 5000;
    unsigned initAttempts = 10;      // lookups of the port's initialisation
    unsigned initRetryMs = 200;
    unsigned openAttempts = 5;
    unsigned openRetryMs = 250;
};

// How a HID implementation reaches its device node: hidraw found through
// udev, or a simulated device while a simulated bus is installed.
class NrHidNodeAccess {
public:
    virtual ~NrHidNodeAccess() {}
    // 0 when a device with these identifiers is present, else -1.
    virtual int find(uint16_t vendorId, uint16_t productId, uint32_t locationId) = 0;
    // A descriptor whose reads and writes keep report boundaries (hidraw's
    // convention: writes start with the report number) and the report
    // descriptor; 0, kNrHidOpenRefused or kNrHidNoDevice.
    virtual int open(uint16_t vendorId, uint16_t productId, uint32_t locationId, int& fd,
                     std::vector<uint8_t>& reportDescriptor) = 0;

    // The simulated bus's access while one is installed, else the platform's.
    static std::shared_ptr<NrHidNodeAccess> current();
    // Null restores the platform's access.
    static void install(std::shared_ptr<NrHidNodeAccess> access);
};

// The platform's pieces, defined in the linux/ half.
std::shared_ptr<NrHidNodeAccess> NrCreatePlatformHidNodeAccess();
std::unique_ptr<NrUSBHIDItf> NrCreatePlatformHidItf(uint16_t vendorId, uint16_t productId, uint32_t locationId,
                                                     const NrHidTiming& timing);
