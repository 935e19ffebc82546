/*
 * Moves single HID reports between a caller and a platform implementation that can be replaced
 * while the port is in use. Open, close and re-bind run one at a time under fPortLock; read and
 * write do not take it but copy the shared pointer and check fHidOpen, so a waiting read does not
 * hold up a close. Binding creates and initializes the implementation; opening it is a separate
 * step with its own retries.
 */
#include "NrHidMsgPort.h"

#include <cstring>
#include <vector>

#include "NrThreadPool.h"
#include "NrTrace.h"

namespace {
std::mutex gAccessLock;
std::shared_ptr<NrHidNodeAccess> gAccess; // guarded by gAccessLock; null: the platform's
} // namespace

std::shared_ptr<NrHidNodeAccess> NrHidNodeAccess::current()
{
    {
        std::lock_guard<std::mutex> hold(gAccessLock);
        if (gAccess)
            return gAccess;
    }
    // Reached with gAccessLock released, so the platform's factory does not run under it.
    return NrCreatePlatformHidNodeAccess();
}

void NrHidNodeAccess::install(std::shared_ptr<NrHidNodeAccess> access)
{
    std::lock_guard<std::mutex> hold(gAccessLock);
    gAccess = std::move(access);
}

NrHidMsgPort::NrHidMsgPort(NrPlatformObject* platform, ePortMode mode, unsigned int maxTransferSize,
                           const NrHidTiming& timing)
    : NrMsgPort(mode, maxTransferSize, 0, 0), fPlatform(platform), fTiming(timing), fHidOpen(false)
{
    // A virtual call from a constructor reaches this class's version, not an override. The result
    // is not reported here; open returns kNrHidNoDevice when there is no implementation.
    initializeForPlatform();
}

NrHidMsgPort::~NrHidMsgPort()
{
    close();
    std::lock_guard<std::mutex> hold(fImplLock);
    fImpl.reset();
}

std::shared_ptr<NrUSBHIDItf> NrHidMsgPort::implementation()
{
    std::lock_guard<std::mutex> hold(fImplLock);
    return fImpl;
}

void* NrHidMsgPort::getUnderlyingPort()
{
    return implementation().get();
}

// Stores the new implementation before initializing it, so it stays in place even if all attempts
// fail. A sleep follows each failure, the last one included: with initAttempts 3 and initRetryMs
// 100, a device that does not answer costs at least 300 ms.
int NrHidMsgPort::bind(const NrUSBINFO& info, bool traceAttempts)
{
    std::shared_ptr<NrUSBHIDItf> impl(
        NrCreatePlatformHidItf(info.vendorId, info.productId, info.locationId, fTiming).release());
    {
        std::lock_guard<std::mutex> hold(fImplLock);
        fImpl = impl;
    }
    int result = -1;
    for (unsigned attempt = 1; attempt <= fTiming.initAttempts; ++attempt) {
        result = impl->initialize();
        if (result == 0)
            break;
        if (traceAttempts)
            _NrTrace("attempted pHidItf->initialize() %d of 10\n", attempt);
        NrThreadPool::sleep(fTiming.initRetryMs);
    }
    return result;
}

int NrHidMsgPort::initializeForPlatform()
{
    NrUSBINFO* info = fPlatform ? fPlatform->usbInfo() : nullptr;
    // Binds once: a port that already has an implementation gets another through
    // reinitializeForPlatform.
    if (implementation() || info == nullptr)
        return -1;
    return bind(*info, false);
}

int NrHidMsgPort::reinitializeForPlatform(NrPlatformObject* platform)
{
    fPortLock.lock();
    const bool wasOpen = fHidOpen.load();
    _NrTrace("NrHidMsgPort::reinitializeForPlatform() Skylet-- isPortCurrentlyOpen %s\n", wasOpen ? "true" : "false");
    // Without identifiers there is nothing to bind to: the port stays as it
    // is, so that a running update keeps its device.
    NrUSBINFO* info = platform ? platform->usbInfo() : nullptr;
    if (info == nullptr) {
        _NrTrace("NrHidMsgPort::reinitializeForPlatform() no USB identity given, port kept\n");
        fPortLock.unlock();
        return -1;
    }
    if (wasOpen)
        closeLocked();
    std::shared_ptr<NrUSBHIDItf> old;
    {
        std::lock_guard<std::mutex> hold(fImplLock);
        // Swapped out under the lock but released after it, so tearing the old one down does not
        // block a reader fetching the pointer. Until bind stores the new one, read and write
        // return -1.
        old.swap(fImpl);
    }
    old.reset(); // a reader still inside it keeps it until it leaves
    bind(*info, true);
    // Takes fPortLock a second time on this thread, which works because NrMutex is recursive.
    if (wasOpen)
        open();
    fPortLock.unlock();
    return 0;
}

int NrHidMsgPort::open()
{
    fPortLock.lock();
    _NrTrace("NrHidMsgPort::open()\n");
    if (fHidOpen.load()) {
        fPortLock.unlock();
        return 2;
    }
    std::shared_ptr<NrUSBHIDItf> impl = implementation();
    if (!impl) {
        fPortLock.unlock();
        return kNrHidNoDevice;
    }
    postNotification(kPortWillOpen, NrVariant());
    int result = -1;
    for (unsigned attempt = 1; attempt <= fTiming.openAttempts; ++attempt) {
        result = impl->open();
        if (result == 0) {
            fOpen = true;
            fHidOpen.store(true);
            postNotification(kPortDidOpen, NrVariant());
            fPortLock.unlock();
            return 0;
        }
        _NrTrace("NrHidMsgPort::open() Skylet-- pHidItf->open() failed (%d of %d)\n", attempt, fTiming.openAttempts);
        NrThreadPool::sleep(fTiming.openRetryMs);
    }
    fPortLock.unlock();
    return result;
}

// The caller holds fPortLock. On a port that is not open this does nothing and posts nothing.
int NrHidMsgPort::closeLocked()
{
    std::shared_ptr<NrUSBHIDItf> impl = implementation();
    if (fHidOpen.load() && impl) {
        postNotification(kPortWillClose, NrVariant());
        // Cleared before the implementation closes, so that new reads and writes are turned away;
        // one already past the check keeps the object alive through its own reference.
        fHidOpen.store(false);
        impl->close();
        fOpen = false;
        postNotification(kPortDidClose, NrVariant());
    }
    return 0;
}

int NrHidMsgPort::close()
{
    fPortLock.lock();
    _NrTrace("NrHidMsgPort::close()\n");
    closeLocked();
    fPortLock.unlock();
    return 0;
}

int NrHidMsgPort::read(void* buffer, unsigned long length)
{
    std::shared_ptr<NrUSBHIDItf> impl = implementation();
    if (!impl || !fHidOpen.load() || length == 0 || buffer == nullptr)
        return -1;
    // The buffer has at least 64 bytes, all 0xFF at first. With a 32-byte report, a caller asking
    // for 64 gets 32 bytes of data, 32 of 0xFF and the result 64; one asking for 100 also gets 64.
    const unsigned size = impl->maxInputReportSize() > 64 ? impl->maxInputReportSize() : 64;
    std::vector<unsigned char> report(size, 0xFF);
    unsigned char id = 0;
    unsigned long got = size;
    const int r = impl->readReport(&id, report.data(), &got);
    if (r < 0)
        return r;
    // A shorter request gets the front of the report; the rest is dropped with the local buffer.
    const unsigned long n = length < size ? length : size;
    std::memcpy(buffer, report.data(), n);
    return static_cast<int>(n);
}

int NrHidMsgPort::write(const void* bytes, unsigned long length)
{
    std::shared_ptr<NrUSBHIDItf> impl = implementation();
    if (!impl || !fHidOpen.load())
        return -1;
    return impl->writeReport(0, static_cast<const unsigned char*>(bytes), length);
}
