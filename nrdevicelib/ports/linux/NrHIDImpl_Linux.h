#pragma once

// The HID implementation over a report-keeping descriptor (a hidraw node,
// or a simulated device's socket): an input thread polls the descriptor
// and an eventfd and queues every input report in a preallocated ring
// until a reader takes it.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "NrHidInputRing.h"
#include "NrThreadPool.h"
#include "NrUSBHIDItf.h"

class NrHIDImpl_Linux : public NrUSBHIDItf, private IThreadEntry {
public:
    NrHIDImpl_Linux(uint16_t vendorId, uint16_t productId, uint32_t locationId, const NrHidTiming& timing);
    ~NrHIDImpl_Linux() override;

    NrHIDImpl_Linux(const NrHIDImpl_Linux&) = delete;
    NrHIDImpl_Linux& operator=(const NrHIDImpl_Linux&) = delete;

    int initialize() override;
    int open() override;
    int close() override;
    void setReadWriteTimeout(unsigned int milliseconds) override;
    int writeReport(unsigned char reportId, const unsigned char* bytes, unsigned long length) override;
    int readReport(unsigned char* reportId, unsigned char* buffer, unsigned long* length) override;
    unsigned maxInputReportSize() override;
    unsigned maxOutputReportSize() override;

    // One input report as the device delivered it; a report longer than
    // the input size, or one the ring has no room for, is dropped.
    void OnInputReport(unsigned char reportId, const unsigned char* bytes, unsigned long length);

private:
    int threadEntry(void*) override;

    const uint16_t fVendorId;
    const uint16_t fProductId;
    const uint32_t fLocationId;
    const NrHidTiming fTiming;
    std::shared_ptr<NrHidNodeAccess> fAccess;

    std::mutex fLock;
    std::condition_variable fChanged;
    bool fHasDevice = false;  // guarded by fLock: initialize found it
    bool fOpen = false;       // guarded by fLock
    bool fGone = false;       // guarded by fLock: the node hung up
    bool fStarted = false;    // guarded by fLock
    unsigned fReadTimeout;    // guarded by fLock
    unsigned fMaxInput = 64;  // fixed while open
    unsigned fMaxOutput = 64; // fixed while open
    bool fNumbered = false;   // fixed while open
    std::unique_ptr<NrHidInputRing> fRing; // guarded by fLock

    // Writers hold it while they use the descriptor, so close never
    // closes it under a write.
    std::mutex fWriteLock;
    int fFd = -1;
    int fStopFd = -1;
    unsigned int fThread = 0;
};
