/*
 * Plays a HID device to the host over a socket pair. Opening hands one end to the host and starts
 * a thread that reads output reports from the other end and passes them to the derived class,
 * which can answer through sendInputReport. Shutting the socket down is what ends that thread, so
 * hanging up, reopening and destruction all rely on it.
 */
#include "SimHidDevice.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "SimBus.h"

namespace {

// The low two bits of the prefix give the number of count bytes, low byte first: with prefix 0x94,
// 64 becomes 95 40 and 300 becomes 96 2C 01.
void putCount(std::vector<uint8_t>& d, uint8_t prefix, unsigned count)
{
    if (count <= 0xFF) {
        d.push_back(static_cast<uint8_t>(prefix | 1));
        d.push_back(static_cast<uint8_t>(count));
    } else {
        d.push_back(static_cast<uint8_t>(prefix | 2));
        d.push_back(static_cast<uint8_t>(count));
        d.push_back(static_cast<uint8_t>(count >> 8));
    }
}

// A vendor-defined collection of one unnumbered input and one output
// report of bytes.
std::vector<uint8_t> reportDescriptor(unsigned in, unsigned out)
{
    std::vector<uint8_t> d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08};
    putCount(d, 0x94, in);
    d.insert(d.end(), {0x09, 0x01, 0x81, 0x02});
    putCount(d, 0x94, out);
    d.insert(d.end(), {0x09, 0x01, 0x91, 0x02, 0xC0});
    return d;
}

} // namespace

SimHidDevice::SimHidDevice(uint16_t vendorId, uint16_t productId, uint32_t locationId, const char* name,
                           unsigned inputSize, unsigned outputSize)
    : SimUsbDevice(vendorId, productId, locationId, name), fInputSize(inputSize), fOutputSize(outputSize)
{
}

SimHidDevice::~SimHidDevice()
{
    stopService();
}

// Shutdown wakes the blocked recv so the join can finish. fSendLock is released before the join
// because the service thread may need it to send an answer, and the descriptor is closed only
// after the join, so serve never reads a reused number.
void SimHidDevice::stopService()
{
    std::lock_guard<std::mutex> hold(fConnectionLock);
    {
        std::lock_guard<std::mutex> send(fSendLock);
        if (fDeviceFd >= 0)
            ::shutdown(fDeviceFd, SHUT_RDWR);
    }
    if (fService.joinable())
        fService.join();
    std::lock_guard<std::mutex> send(fSendLock);
    if (fDeviceFd >= 0)
        ::close(fDeviceFd);
    fDeviceFd = -1;
}

void SimHidDevice::hangUp()
{
    std::lock_guard<std::mutex> send(fSendLock);
    if (fDeviceFd >= 0)
        ::shutdown(fDeviceFd, SHUT_RDWR);
}

int SimHidDevice::hostOpen(int& fd, std::vector<uint8_t>& descriptor)
{
    fd = -1;
    if (!attached())
        return kNrHidNoDevice;
    unsigned refuse = fRefuseOpens.load();
    // A failed exchange reloads refuse, so each refused open uses up exactly one count and the
    // counter cannot drop below zero.
    while (refuse > 0 && !fRefuseOpens.compare_exchange_weak(refuse, refuse - 1)) {
    }
    if (refuse > 0)
        return kNrHidOpenRefused;
    // Must run before fConnectionLock is taken below, since it locks that mutex itself. Refused
    // opens return earlier and leave the current connection alone.
    stopService();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return kNrHidOpenRefused;
    std::lock_guard<std::mutex> hold(fConnectionLock);
    {
        std::lock_guard<std::mutex> send(fSendLock);
        fDeviceFd = pair[1];
    }
    fService = std::thread(&SimHidDevice::serve, this, pair[1]);
    fd = pair[0];
    descriptor = reportDescriptor(fInputSize, fOutputSize);
    ++fOpens;
    return 0;
}

void SimHidDevice::serve(int fd)
{
    // One byte is for the report number and one is spare, so an oversized report shows up as
    // longer than fOutputSize.
    std::vector<uint8_t> buffer(fOutputSize + 2);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        ++fOutputReports;
        onOutputReport(buffer[0], buffer.data() + 1, static_cast<size_t>(n - 1));
    }
}

bool SimHidDevice::sendInputReport(const uint8_t* bytes, size_t length)
{
    std::lock_guard<std::mutex> send(fSendLock);
    if (fDeviceFd < 0)
        return false;
    // MSG_NOSIGNAL turns a closed host end into a failed send instead of a SIGPIPE.
    const ssize_t n = ::send(fDeviceFd, bytes, length, MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(length))
        return false;
    ++fInputReports;
    return true;
}

int SimHidNodeAccess::find(uint16_t vendorId, uint16_t productId, uint32_t locationId)
{
    return std::dynamic_pointer_cast<SimHidDevice>(fBus->find(vendorId, productId, locationId)) ? 0 : -1;
}

int SimHidNodeAccess::open(uint16_t vendorId, uint16_t productId, uint32_t locationId, int& fd,
                           std::vector<uint8_t>& reportDescriptor)
{
    std::shared_ptr<SimHidDevice> device =
        std::dynamic_pointer_cast<SimHidDevice>(fBus->find(vendorId, productId, locationId));
    if (!device)
        return kNrHidNoDevice;
    return device->hostOpen(fd, reportDescriptor);
}
