// The bridge chip's I2C master through its vendor requests, bulk endpoints
// and interrupt notification.

#include "NrCyUsbSerial.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "NrTrace.h"

namespace {

// Request-type bytes of the setup packet: vendor request to the device, with bit 7 set for data
// towards the host.
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kGetConfig = 0xC4;
constexpr uint8_t kSetConfig = 0xC5;
constexpr uint8_t kWriteCmd = 0xC6;
constexpr uint8_t kReadCmd = 0xC7;
constexpr uint8_t kGetStatus = 0xC8;
constexpr uint8_t kReset = 0xC9;
// The mode goes into the low bit of the value field of status and reset requests and picks the
// direction they concern.
constexpr uint16_t kModeRead = 0;
constexpr uint16_t kModeWrite = 1;
constexpr unsigned kConfigLength = 16;
constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kI2cSubClass = 3;

// Bits of the status byte. Byte 0 of the kGetStatus reply and byte 0 of a notification are both
// read with them.
constexpr uint8_t kErrorBit = 0x01;
constexpr uint8_t kArbitrationBit = 0x02;
constexpr uint8_t kNakBit = 0x04;
constexpr uint8_t kBusErrorBit = 0x08;
constexpr uint8_t kStopBit = 0x10;
constexpr uint8_t kWriteNoteBit = 0x80; // notification byte 0: the note is a write's
constexpr unsigned kDrainMs = 20;       // how long a late notification is waited for
// Limits the drain after an abandoned transfer (8 x 20 ms = 160 ms of waiting) and the stale
// notifications dropped in one wait.
constexpr unsigned kMaxDrained = 8;

std::mutex gLock;
int gInitCount = 0;                  // guarded by gLock
INrCyUsbBus* gInstalled = nullptr;   // guarded by gLock
bool gPlatformStarted = false;       // guarded by gLock
// Atomic because transfers read it without holding gLock.
std::atomic<unsigned> gControlTimeout{5000};

// Device numbers: one per vendor, product and location, for the whole run.
struct Known {
    NrCyUsbDevice device;
};
// The index is the device number. Entries are never removed or moved, so a number handed out stays
// valid while the device is unplugged.
std::vector<Known> gKnown; // guarded by gLock; at most 255 entries

bool sameDevice(const NrCyUsbDevice& a, const NrCyUsbDevice& b)
{
    return a.vendorId == b.vendorId && a.productId == b.productId && a.locationId == b.locationId;
}

// The bus of the next call; null while the layer is not set up.
INrCyUsbBus* currentBus()
{
    // Call with gLock held: this reads the set-up count and may start the platform's bus.
    if (gInitCount == 0)
        return nullptr;
    if (gInstalled)
        return gInstalled;
    INrCyUsbBus* platform = NrCyPlatformUsbBus();
    // Started on first use, not in NrCyLibraryInit. A failed start leaves the flag false, so the
    // next call tries again.
    if (!gPlatformStarted) {
        if (!platform || platform->start() < 0)
            return nullptr;
        gPlatformStarted = true;
    }
    return platform;
}

} // namespace

// What an NrCyHandle points to. It owns its link and keeps a copy of the endpoints found at
// enumeration, so using it needs neither gLock nor gKnown.
struct NrCyBridge {
    std::unique_ptr<INrCyUsbLink> link;
    NrCyUsbInterface endpoints;
    uint8_t scb = 0;
    // Decided once in NrCyOpen; the I2C calls refuse a handle without it.
    bool isI2c = false;
    std::mutex busy; // one transfer at a time per handle
};

void NrCySetUsbBus(INrCyUsbBus* bus)
{
    // The bus is borrowed and never deleted here; null goes back to the platform's. Handles
    // already open keep the link they have.
    std::lock_guard<std::mutex> hold(gLock);
    gInstalled = bus;
}

void NrCySetControlTimeout(unsigned ms)
{
    gControlTimeout.store(ms);
}

int NrCyLibraryInit()
{
    std::lock_guard<std::mutex> hold(gLock);
    // Only counts; the bus is started by the first call that needs it.
    ++gInitCount;
    return kNrCySuccess;
}

int NrCyLibraryExit()
{
    std::lock_guard<std::mutex> hold(gLock);
    if (gInitCount == 0)
        return kNrCyRequestFailed;
    // After two set-ups the first exit changes only the count, and the second stops the bus. An
    // installed bus is neither started nor stopped by this layer.
    if (--gInitCount == 0 && gPlatformStarted) {
        NrCyPlatformUsbBus()->stop();
        gPlatformStarted = false;
    }
    return kNrCySuccess;
}

int NrCyGetDeviceInfoVidPid(uint16_t vendorId, uint16_t productId, uint8_t* deviceNumbers, NrCyDeviceInfo* infos,
                            uint8_t* count, uint8_t maxCount)
{
    // deviceNumbers and infos are filled in parallel and need room for maxCount entries. Matches
    // beyond that are left out without an error.
    if (!deviceNumbers || !infos || !count || maxCount < 1)
        return kNrCyInvalidParameter;
    *count = 0;
    std::lock_guard<std::mutex> hold(gLock);
    INrCyUsbBus* bus = currentBus();
    if (!bus)
        return kNrCyRequestFailed;
    std::vector<NrCyUsbDevice> devices;
    if (bus->list(devices) < 0)
        return kNrCyDeviceInfoFetchFailed;
    for (const NrCyUsbDevice& d : devices) {
        if (d.vendorId != vendorId || d.productId != productId || *count >= maxCount)
            continue;
        size_t number = 0;
        // Looks the device up by vendor, product and location, so a unit plugged back into the
        // same port gets its old number again.
        while (number < gKnown.size() && !sameDevice(gKnown[number].device, d))
            ++number;
        if (number == gKnown.size()) {
            // Numbers run from 0 to 254 and so fit the uint8_t below. Once the table is full, a
            // device not yet in it is left out of the result.
            if (gKnown.size() >= 255)
                continue;
            gKnown.push_back(Known{d});
        }
        // Refreshes the stored interfaces even for a known device, because NrCyOpen takes its
        // endpoints from this record.
        gKnown[number].device = d;
        NrCyDeviceInfo& info = infos[*count];
        info = NrCyDeviceInfo();
        info.vendorId = d.vendorId;
        info.productId = d.productId;
        info.locationId = d.locationId;
        info.numInterfaces = d.numInterfaces;
        for (unsigned i = 0; i < d.numInterfaces && i < kNrCyMaxInterfaces; ++i) {
            info.interfaceClass[i] = d.interfaces[i].interfaceClass;
            info.interfaceSubClass[i] = d.interfaces[i].interfaceSubClass;
        }
        deviceNumbers[*count] = static_cast<uint8_t>(number);
        ++*count;
    }
    // An empty result is reported as kNrCyDeviceNotFound, not as success with a count of 0.
    return *count ? kNrCySuccess : kNrCyDeviceNotFound;
}

int NrCyOpen(uint8_t deviceNumber, uint8_t interfaceNumber, NrCyHandle* handle)
{
    if (!handle)
        return kNrCyInvalidParameter;
    *handle = nullptr;
    NrCyUsbDevice device;
    INrCyUsbBus* bus;
    {
        // The lock covers only the choice of the bus and the copy of the record; the open itself
        // runs without it, so a slow device does not hold up other calls.
        std::lock_guard<std::mutex> hold(gLock);
        bus = currentBus();
        if (!bus)
            return kNrCyRequestFailed;
        // Numbers come from NrCyGetDeviceInfoVidPid, so a device has to be enumerated once before
        // it can be opened.
        if (deviceNumber >= gKnown.size())
            return kNrCyInvalidParameter;
        device = gKnown[deviceNumber].device;
    }
    if (interfaceNumber >= device.numInterfaces || interfaceNumber >= kNrCyMaxInterfaces)
        return kNrCyDriverOpenFailed;
    INrCyUsbLink* link = nullptr;
    int r = bus->open(device, interfaceNumber, &link);
    if (r < 0 || !link) {
        // A link handed out together with an error is discarded; deleting null does nothing.
        delete link;
        return r == kNrCyUsbAccess ? kNrCyAccessDenied : kNrCyDriverOpenFailed;
    }
    NrCyBridge* bridge = new NrCyBridge;
    bridge->link.reset(link);
    bridge->endpoints = device.interfaces[interfaceNumber];
    bridge->scb = interfaceNumber == 0 ? 0 : 1;
    // An interface that lacks the class, the subclass or one of the three endpoints still opens,
    // but its I2C calls return kNrCyRequestFailed.
    bridge->isI2c = bridge->endpoints.interfaceClass == kVendorClass
                    && bridge->endpoints.interfaceSubClass == kI2cSubClass && bridge->endpoints.bulkOut
                    && bridge->endpoints.bulkIn && bridge->endpoints.interruptIn;
    *handle = bridge;
    return kNrCySuccess;
}

int NrCyClose(NrCyHandle handle)
{
    if (!handle)
        return kNrCyInvalidHandle;
    // Destroys the link too, which for libusb releases the interface and closes the device. No
    // transfer may still be running, since the busy mutex goes away with the handle.
    delete handle;
    return kNrCySuccess;
}

namespace {

// For negative results only. Whatever is neither a missing device nor a timeout becomes
// kNrCyRequestFailed.
int fromTransfer(int r)
{
    if (r == kNrCyUsbNoDevice)
        return kNrCyDeviceNotFound;
    if (r == kNrCyUsbTimeout)
        return kNrCyIoTimeout;
    return kNrCyRequestFailed;
}

int mapI2cError(uint8_t status)
{
    // Several bits can be set at once and the first test wins: 0x0D (error, NAK, bus error) gives
    // kNrCyI2cNakError.
    if (status & kNakBit)
        return kNrCyI2cNakError;
    if (status & kBusErrorBit)
        return kNrCyI2cBusError;
    if (status & kArbitrationBit)
        return kNrCyI2cArbitrationError;
    if (status & kStopBit)
        return kNrCyI2cStopBitSet;
    return kNrCyRequestFailed;
}

uint16_t scbValue(const NrCyBridge* b)
{
    // Puts scb into bit 15 and leaves the low bits free for the mode: scb 1 gives 0x8000, and with
    // kModeWrite 0x8001.
    return static_cast<uint16_t>(b->scb << 15);
}

int getStatus(NrCyBridge* b, uint16_t mode, unsigned char status[3])
{
    int r = b->link->control(kVendorIn, kGetStatus, static_cast<uint16_t>(scbValue(b) | mode), 0, status, 3,
                             gControlTimeout.load());
    // A short reply counts as an I/O error, so 0 means that all three bytes are filled.
    return r == 3 ? 0 : (r < 0 ? r : kNrCyUsbIo);
}

void resetMode(NrCyBridge* b, uint16_t mode)
{
    // The result is ignored: this runs on error paths that already have a result to return.
    b->link->control(kVendorOut, kReset, static_cast<uint16_t>(scbValue(b) | mode), 0, nullptr, 0,
                     gControlTimeout.load());
}

// The bridge stalls the data endpoint on an I2C error: clear the halt, read
// why, reset that direction.
int recoverFromStall(NrCyBridge* b, uint8_t endpoint, uint16_t mode, bool busyWhenUnknown)
{
    b->link->clearHalt(endpoint);
    unsigned char status[3] = {};
    // With no status the cause stays unknown, and the caller chooses the result: reads report a
    // busy device, writes a failed request.
    if (getStatus(b, mode, status) < 0) {
        resetMode(b, mode);
        return busyWhenUnknown ? kNrCyI2cDeviceBusy : kNrCyRequestFailed;
    }
    // The reset comes after the status read, so the status still describes the failed transfer.
    resetMode(b, mode);
    return mapI2cError(status[0]);
}

// After a transfer that ended without its notification (none came, or the
// data moved short): reset that direction and take away a notification that
// is still on its way, so that the next transfer never reads it as its own.
void abandonTransfer(NrCyBridge* b, uint16_t mode)
{
    resetMode(b, mode);
    for (unsigned i = 0; i < kMaxDrained; ++i) {
        unsigned char note[3] = {};
        int got = 0;
        // The first wait that brings nothing ends the drain; the count bounds it if notifications
        // keep coming.
        if (b->link->interrupt(b->endpoints.interruptIn, note, 3, &got, kDrainMs) < 0 || got == 0)
            break;
    }
}

// The three-byte notification that ends a transfer: status, then the bytes
// still pending. A notification of the other direction is a stale one and
// is dropped.
int awaitNotification(NrCyBridge* b, uint16_t mode, NrCyDataBuffer* data, unsigned timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // A timeout of 0 becomes 10 ms here, so this wait always has an end.
    const unsigned wait = timeoutMs ? timeoutMs : 10;
    // One deadline covers the whole loop, so stale notifications do not extend the wait. The
    // steady clock is immune to changes of the system time.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait);
    unsigned char note[3] = {};
    int r = 0;
    int got = 0;
    for (unsigned dropped = 0;; ++dropped) {
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Waits at least 1 ms even past the deadline, since libusb takes 0 as no limit; a
        // notification that is already there is still picked up.
        r = b->link->interrupt(b->endpoints.interruptIn, note, 3, &got, left > 0 ? static_cast<unsigned>(left) : 1);
        if (r < 0 || got != 3)
            break;
        const bool forWrite = (note[0] & kWriteNoteBit) != 0;
        if (forWrite == (mode == kModeWrite))
            break;
        _NrTrace("NrCyUsbSerial::awaitNotification() dropped a stale %s notification (0x%02x)\n",
                 forWrite ? "write" : "read", note[0]);
        // Turned into a timeout, so that the dropped note in the buffer is not taken for this
        // transfer's by the code below.
        if (left <= 0 || dropped + 1 >= kMaxDrained) {
            r = kNrCyUsbTimeout;
            break;
        }
    }
    if (r < 0 || got != 3) {
        data->transferCount = 0;
        // A device that is gone gets no further requests; the other failures go on to the reset
        // and the drain.
        if (r == kNrCyUsbNoDevice)
            return kNrCyDeviceNotFound;
        unsigned char status[3];
        getStatus(b, mode, status);
        abandonTransfer(b, mode);
        return kNrCyRequestFailed;
    }
    if (note[0] & kErrorBit) {
        resetMode(b, mode);
        // The pending count is little-endian. A write of 10 bytes answered by 0x85 0x03 0x00 has 3
        // pending, so transferCount is 7 and the result is kNrCyI2cNakError. A count above length
        // gives 0 instead of wrapping.
        uint32_t pending = static_cast<uint32_t>(note[1] | note[2] << 8);
        data->transferCount = pending <= data->length ? data->length - pending : 0;
        return mapI2cError(note[0]);
    }
    data->transferCount = data->length;
    return kNrCySuccess;
}

// One I2C transfer in four steps: check the status, announce address and length by a vendor
// request, move the data over the bulk endpoint, then wait for the notification. Bulk success
// alone is not enough, because the notification carries the I2C outcome.
int transferI2c(NrCyHandle handle, const NrCyI2cDataConfig* config, NrCyDataBuffer* data, unsigned timeoutMs,
                bool write)
{
    if (!handle)
        return kNrCyInvalidHandle;
    // The length travels in the 16-bit index field of the command, hence the limit of 0xFFFF.
    if (!config || !data || !data->buffer || data->length == 0 || data->length > 0xFFFF)
        return kNrCyInvalidParameter;
    data->transferCount = 0;
    if (!handle->isI2c)
        return kNrCyRequestFailed;
    // A second caller on the same handle fails at once instead of waiting; the lock is held until
    // the notification has been dealt with.
    std::unique_lock<std::mutex> busy(handle->busy, std::try_to_lock);
    if (!busy.owns_lock())
        return kNrCyRequestFailed;
    const uint16_t mode = write ? kModeWrite : kModeRead;

    unsigned char status[3] = {};
    int r = getStatus(handle, mode, status);
    if (r == kNrCyUsbNoDevice)
        return kNrCyDeviceNotFound;
    // Other failures of the status request do not stop the transfer; an error bit in a status that
    // was read does.
    if (r == 0 && (status[0] & kErrorBit))
        return kNrCyI2cDeviceBusy;

    // The high byte holds the 7-bit address and scb in its top bit: address 0x50 on scb 1 gives
    // 0xD000, with the stop bit 0xD001, and for a read with both flags 0xD003.
    uint16_t value = static_cast<uint16_t>(((config->slaveAddress & 0x7F) | (handle->scb << 7)) << 8);
    if (config->isStopBit)
        value |= 0x01;
    if (!write && config->isNakBit)
        value |= 0x02;
    r = handle->link->control(kVendorOut, write ? kWriteCmd : kReadCmd, value, static_cast<uint16_t>(data->length),
                              nullptr, 0, timeoutMs);
    // Apart from a missing device, a refused command is reported as a busy I2C device; no data has
    // moved yet.
    if (r < 0)
        return r == kNrCyUsbNoDevice ? kNrCyDeviceNotFound : kNrCyI2cDeviceBusy;

    uint8_t endpoint = write ? handle->endpoints.bulkOut : handle->endpoints.bulkIn;
    int moved = 0;
    r = handle->link->bulk(endpoint, data->buffer, static_cast<int>(data->length), &moved, timeoutMs);
    // A stall is how an I2C error shows up in the data phase, so the reason is fetched from the
    // bridge.
    if (r == kNrCyUsbPipe)
        return recoverFromStall(handle, endpoint, mode, !write);
    if (r == kNrCyUsbTimeout) {
        // The bridge still waits for (or holds) the rest of the data.
        data->transferCount = moved > 0 ? static_cast<uint32_t>(moved) : 0;
        abandonTransfer(handle, mode);
        return kNrCyIoTimeout;
    }
    if (r < 0)
        return fromTransfer(r);
    // A short transfer does not wait for a notification; abandonTransfer drains one that arrives
    // late.
    if (static_cast<uint32_t>(moved) != data->length) {
        data->transferCount = moved > 0 ? static_cast<uint32_t>(moved) : 0;
        abandonTransfer(handle, mode);
        return kNrCyRequestFailed;
    }
    return awaitNotification(handle, mode, data, timeoutMs);
}

} // namespace

int NrCyGetI2cConfig(NrCyHandle handle, NrCyI2cConfig* config)
{
    if (!handle)
        return kNrCyInvalidHandle;
    if (!config)
        return kNrCyInvalidParameter;
    if (!handle->isI2c)
        return kNrCyRequestFailed;
    unsigned char raw[kConfigLength] = {};
    int r = handle->link->control(kVendorIn, kGetConfig, scbValue(handle), 0, raw, kConfigLength,
                                  gControlTimeout.load());
    // Anything but the full 16 bytes is a failure, and config is left as it was.
    if (r != static_cast<int>(kConfigLength))
        return r < 0 ? fromTransfer(r) : kNrCyRequestFailed;
    // Little-endian: the bytes 0x80 0x1A 0x06 0x00 give 0x00061A80 = 400000.
    config->frequency = static_cast<uint32_t>(raw[0]) | static_cast<uint32_t>(raw[1]) << 8
                        | static_cast<uint32_t>(raw[2]) << 16 | static_cast<uint32_t>(raw[3]) << 24;
    config->slaveAddress = raw[4];
    config->isMaster = raw[6] != 0;
    config->isClockStretch = raw[8] != 0;
    return kNrCySuccess;
}

int NrCySetI2cConfig(NrCyHandle handle, const NrCyI2cConfig* config)
{
    if (!handle)
        return kNrCyInvalidHandle;
    // Accepts frequencies from 1000 to 400000, both included, and refuses a slaveAddress with its
    // lowest bit set.
    if (!config || config->frequency < 1000 || config->frequency > 400000 || (config->slaveAddress & 1))
        return kNrCyInvalidParameter;
    if (!handle->isI2c)
        return kNrCyRequestFailed;
    // Bytes not set below are sent as 0; the layout matches what NrCyGetI2cConfig reads.
    unsigned char raw[kConfigLength] = {};
    raw[0] = static_cast<unsigned char>(config->frequency);
    raw[1] = static_cast<unsigned char>(config->frequency >> 8);
    raw[2] = static_cast<unsigned char>(config->frequency >> 16);
    raw[3] = static_cast<unsigned char>(config->frequency >> 24);
    raw[4] = config->slaveAddress;
    raw[5] = 1; // most significant bit first, always
    raw[6] = config->isMaster ? 1 : 0;
    raw[8] = config->isClockStretch ? 1 : 0;
    int r = handle->link->control(kVendorOut, kSetConfig, scbValue(handle), 0, raw, kConfigLength,
                                  gControlTimeout.load());
    if (r != static_cast<int>(kConfigLength))
        return r < 0 ? fromTransfer(r) : kNrCyRequestFailed;
    return kNrCySuccess;
}

int NrCyI2cWrite(NrCyHandle handle, const NrCyI2cDataConfig* config, NrCyDataBuffer* data, unsigned timeoutMs)
{
    // Writes ignore config->isNakBit.
    return transferI2c(handle, config, data, timeoutMs, true);
}

int NrCyI2cRead(NrCyHandle handle, const NrCyI2cDataConfig* config, NrCyDataBuffer* data, unsigned timeoutMs)
{
    // Unlike a write, a stalled read whose status cannot be fetched returns kNrCyI2cDeviceBusy.
    return transferI2c(handle, config, data, timeoutMs, false);
}
