#pragma once

// Message port over a HID device: a write sends one output report, a read
// takes one input report.

#include <atomic>
#include <memory>
#include <mutex>

#include "NrMsgPort.h"
#include "NrUSBHIDItf.h"

class NrHidMsgPort : public NrMsgPort {
public:
    // platform is borrowed (the device's own copy) and must outlive the port.
    NrHidMsgPort(NrPlatformObject* platform, ePortMode mode, unsigned int maxTransferSize,
                 const NrHidTiming& timing = NrHidTiming());
    ~NrHidMsgPort() override;

    int open() override;
    int close() override;
    // Fills the caller's bytes from one report (0xFF beyond its end) and
    // returns min(length, report size), or a negative code.
    int read(void* buffer, unsigned long length) override;
    int readAll(void* buffer, unsigned long length) override { return read(buffer, length); }
    // 0 once the report went out, else a negative code.
    int write(const void* bytes, unsigned long length) override;
    int changeMode(ePortMode) override { return -1; }
    // The implementation; only valid while the port is neither re-bound nor
    // deleted.
    void* getUnderlyingPort() override;

    virtual int initializeForPlatform();
    // Re-binds to a device that re-enumerated (the given object's identifiers),
    // closing and reopening the port when it was open.
    virtual int reinitializeForPlatform(NrPlatformObject* platform);

    const NrHidTiming& timing() const { return fTiming; }

private:
    int bind(const NrUSBINFO& info, bool traceAttempts);
    std::shared_ptr<NrUSBHIDItf> implementation();
    int closeLocked();

    NrPlatformObject* fPlatform;
    NrHidTiming fTiming;
    // Readers and writers hold a reference while they use the implementation,
    // so a re-bind on another thread never frees it under them.
    std::mutex fImplLock;
    std::shared_ptr<NrUSBHIDItf> fImpl; // guarded by fImplLock
    std::atomic<bool> fHidOpen;
};
