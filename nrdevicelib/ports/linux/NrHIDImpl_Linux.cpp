/*
 * Runs one HID device through a file descriptor, with an input thread feeding a ring that readers
 * empty. initialize() must find the device before open() will work; open() learns the report
 * sizes, then starts the thread, and readReport() sleeps on fChanged until a report, a close or a
 * lost device wakes it. Writes bypass the thread and go straight to the descriptor. fLock guards
 * the state and the ring, fWriteLock guards the descriptor against closing during a write, and the
 * two are never held together.
 */
#include "NrHIDImpl_Linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "NrHidReportDescriptor.h"
#include "NrTrace.h"

std::unique_ptr<NrUSBHIDItf> NrCreatePlatformHidItf(uint16_t vendorId, uint16_t productId, uint32_t locationId,
                                                     const NrHidTiming& timing)
{
    return std::unique_ptr<NrUSBHIDItf>(new NrHIDImpl_Linux(vendorId, productId, locationId, timing));
}

NrHIDImpl_Linux::NrHIDImpl_Linux(uint16_t vendorId, uint16_t productId, uint32_t locationId,
                                 const NrHidTiming& timing)
    : fVendorId(vendorId), fProductId(productId), fLocationId(locationId), fTiming(timing),
      fAccess(NrHidNodeAccess::current()), fReadTimeout(timing.readTimeoutMs)
{
}

NrHIDImpl_Linux::~NrHIDImpl_Linux()
{
    // Joins the input thread, which uses this object's members; harmless if the device was never
    // opened.
    close();
}

int NrHIDImpl_Linux::initialize()
{
    // A null fAccess counts as not found. fHasDevice then stays false and open() returns before it
    // would use the pointer.
    const bool found = fAccess && fAccess->find(fVendorId, fProductId, fLocationId) == 0;
    if (found)
        _NrTrace("NrHIDImpl_Linux::initialize() hidraw node of 0x%04x:0x%04x at 0x%08x found\n", fVendorId,
                 fProductId, fLocationId);
    else
        _NrTrace("NrHIDImpl_Linux::initialize() no hidraw node matches 0x%04x:0x%04x at 0x%08x\n", fVendorId,
                 fProductId, fLocationId);
    {
        std::lock_guard<std::mutex> hold(fLock);
        fHasDevice = found;
    }
    // The pause comes after fLock is released, so other callers aren't held up by it, and it
    // applies whether or not the device was found.
    NrThreadPool::sleep(fTiming.lookupPauseMs);
    return found ? 0 : -1;
}

void NrHIDImpl_Linux::setReadWriteTimeout(unsigned int milliseconds)
{
    // The next readReport() picks up the new value; a wait already under way keeps its old
    // deadline. With 0, a read of an empty ring returns at once.
    std::lock_guard<std::mutex> hold(fLock);
    fReadTimeout = milliseconds;
}

unsigned NrHIDImpl_Linux::maxInputReportSize()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fMaxInput;
}

unsigned NrHIDImpl_Linux::maxOutputReportSize()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fMaxOutput;
}

int NrHIDImpl_Linux::open()
{
    // Reopening starts from a clean state: the former thread has ended and reports still queued
    // are discarded.
    close();
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (!fHasDevice)
            return kNrHidNoDevice;
    }
    int fd = -1;
    std::vector<uint8_t> descriptor;
    const int r = fAccess->open(fVendorId, fProductId, fLocationId, fd, descriptor);
    if (r != 0 || fd < 0)
        return r == kNrHidNoDevice ? kNrHidNoDevice : kNrHidOpenRefused;
    NrHidReportSizes sizes;
    if (!NrParseHidReportDescriptor(descriptor.data(), descriptor.size(), sizes)) {
        _NrTrace("NrHIDImpl_Linux::open() the report descriptor cannot be read; 64-byte reports assumed\n");
        sizes = NrHidReportSizes();
    }
    // The counter starts at 0, so the thread's poll sleeps on it until close() writes. From here
    // on a failure has two descriptors to release.
    const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        ::close(fd);
        return kNrHidOpenRefused;
    }
    {
        std::lock_guard<std::mutex> hold(fLock);
        // A size of 0 also becomes 64, so neither the ring nor the write buffer is built for empty
        // reports.
        fMaxInput = sizes.maxInput ? sizes.maxInput : 64;
        fMaxOutput = sizes.maxOutput ? sizes.maxOutput : 64;
        fNumbered = sizes.numbered;
        fRing.reset(new NrHidInputRing(fMaxInput));
        fGone = false;
        fStarted = false;
        fOpen = true;
    }
    {
        std::lock_guard<std::mutex> hold(fWriteLock);
        fFd = fd;
    }
    // Sizes, ring and both descriptors must be in place before the thread is created, because it
    // reads them as soon as it runs.
    fStopFd = stopFd;
    unsigned int id = 0;
    bool created = false;
    try {
        created = NrThreadPool::sharedInstance()->create(this, nullptr, &id);
    } catch (...) {
        // An exception from the pool is treated like a refused thread, so the descriptors are
        // still released below.
        created = false;
    }
    if (!created) {
        close();
        return kNrHidTimedOut;
    }
    fThread = id;
    std::unique_lock<std::mutex> hold(fLock);
    // fStarted is set under fLock, so a thread that starts before this wait isn't missed.
    if (!fChanged.wait_for(hold, std::chrono::milliseconds(fTiming.threadStartMs), [this] { return fStarted; })) {
        // close() takes fLock itself, and the mutex isn't recursive: calling it with the lock held
        // would deadlock.
        hold.unlock();
        close();
        return kNrHidTimedOut;
    }
    return 0;
}

int NrHIDImpl_Linux::threadEntry(void*)
{
    {
        std::lock_guard<std::mutex> hold(fLock);
        fStarted = true;
    }
    fChanged.notify_all();
    // Read without the lock because open() writes these before creating the thread and changes
    // them again only after close() has joined it.
    const unsigned maxInput = fMaxInput;
    const bool numbered = fNumbered;
    // One byte more than the largest report leaves room for the report number. With 64-byte
    // numbered reports a read yields 65 bytes: the number, then 64 of data.
    std::vector<unsigned char> buffer(maxInput + 1);
    pollfd fds[2] = {{fFd, POLLIN, 0}, {fStopFd, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Stop is tested before input, so close() isn't delayed by a device that keeps sending.
        if (fds[1].revents)
            break;
        // POLLIN goes before the hang-up flags, so reports still waiting in the descriptor are
        // queued before the device is declared gone. A read of 0 bytes or a lasting error falls
        // through to that case.
        if (fds[0].revents & POLLIN) {
            const ssize_t got = ::read(fFd, buffer.data(), buffer.size());
            if (got > 0) {
                if (numbered)
                    OnInputReport(buffer[0], buffer.data() + 1, static_cast<unsigned long>(got - 1));
                else
                    OnInputReport(0, buffer.data(), static_cast<unsigned long>(got));
                continue;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
        } else if (!(fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            continue;
        }
        // The device went away; readers are told at once instead of waiting.
        {
            std::lock_guard<std::mutex> hold(fLock);
            fGone = true;
        }
        fChanged.notify_all();
        // Wait for close.
        pollfd stop = {fStopFd, POLLIN, 0};
        // The thread never reads the eventfd, so a stop written before this poll still ends it at
        // once.
        while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
        break;
    }
    return 0;
}

void NrHIDImpl_Linux::OnInputReport(unsigned char reportId, const unsigned char* bytes, unsigned long length)
{
    {
        std::lock_guard<std::mutex> hold(fLock);
        // The lock covers the push because readers pop from the same ring. A dropped report wakes
        // nobody.
        if (!fRing || length > fMaxInput || !fRing->push(reportId, bytes, static_cast<uint32_t>(length)))
            return;
    }
    fChanged.notify_all();
}

int NrHIDImpl_Linux::readReport(unsigned char* reportId, unsigned char* buffer, unsigned long* length)
{
    if (buffer == nullptr || length == nullptr || reportId == nullptr)
        return kNrHidBadBuffer;
    std::unique_lock<std::mutex> hold(fLock);
    // On entry *length is the buffer's capacity and must hold the largest report, even if the next
    // one is shorter; on success it becomes the actual length.
    if (*length < fMaxInput)
        return kNrHidBadBuffer;
    if (!fHasDevice) {
        *reportId = 0;
        *length = 0;
        return kNrHidNoDevice;
    }
    if (!fOpen || !fRing)
        return -1;
    // Close and device loss end the wait too, so a reader needn't sit out its timeout.
    const auto ready = [this] { return !fOpen || !fRing || !fRing->empty() || fGone; };
    if (!fChanged.wait_for(hold, std::chrono::milliseconds(fReadTimeout), ready)) {
        *reportId = 0;
        *length = 0;
        return kNrHidTimedOut;
    }
    // A report of any length is handed out whole, as soon as it is queued.
    if (fOpen && fRing && fRing->pop(*reportId, buffer, *length, *length))
        return 0;
    *reportId = 0;
    *length = 0;
    // Reached only when no report could be taken, so reports queued before the device vanished are
    // delivered before kNrHidNoDevice.
    return fOpen && fGone ? kNrHidNoDevice : -1;
}

int NrHIDImpl_Linux::writeReport(unsigned char reportId, const unsigned char* bytes, unsigned long length)
{
    unsigned size;
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (bytes == nullptr || length > fMaxOutput)
            return kNrHidBadBuffer;
        if (!fHasDevice)
            return kNrHidNoDevice;
        if (!fOpen || fGone)
            return kNrHidWriteRefused;
        size = fMaxOutput;
    }
    // hidraw's convention: the report number first (0 for unnumbered reports),
    // then the full-size report.
    std::vector<unsigned char> out(size + 1, 0xFF);
    out[0] = reportId;
    std::memcpy(out.data() + 1, bytes, length);
    std::lock_guard<std::mutex> hold(fWriteLock);
    // close() may have run since fLock was released above, so the descriptor is checked again
    // under the lock that protects it.
    if (fFd < 0)
        return kNrHidWriteRefused;
    ssize_t n;
    do {
        n = ::write(fFd, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    // A partial write counts as refused, since a report has to go out whole.
    return n == static_cast<ssize_t>(out.size()) ? 0 : kNrHidWriteRefused;
}

int NrHIDImpl_Linux::close()
{
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Cleared first, so waiting readers leave with -1 and new reads and writes are turned away
        // while the thread winds down.
        fOpen = false;
    }
    fChanged.notify_all();
    // fLock must be free during this wait: the thread may need it to queue a report, and would
    // otherwise never reach its stop check.
    if (fThread != 0) {
        uint64_t one = 1;
        ssize_t n = ::write(fStopFd, &one, sizeof one);
        (void)n; // a full counter already means stop
        // The thread uses the descriptors and the ring: nothing is freed
        // before it has ended.
        NrThreadPool::sharedInstance()->waitForExit(fThread, NrThreadPool::kWaitForever);
        fThread = 0;
    }
    {
        std::lock_guard<std::mutex> hold(fWriteLock);
        if (fFd >= 0)
            ::close(fFd);
        fFd = -1;
    }
    if (fStopFd >= 0)
        ::close(fStopFd);
    fStopFd = -1;
    std::lock_guard<std::mutex> hold(fLock);
    fRing.reset();
    return 0;
}
