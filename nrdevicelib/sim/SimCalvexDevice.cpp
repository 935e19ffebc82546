/*
 * Simulates a USB unit whose vendor control requests carry a byte stream to an update server
 * running on a thread of its own. OUT requests append to one buffer, which the server drains
 * through blocking reads; what the server writes collects in a second buffer, which IN requests
 * drain. Both sides share one mutex and one condition variable, and the server publishes how many
 * bytes it waits for, so that an IN request can tell a finished reply from one still being made.
 * The first OUT request starts the server thread, and the destructor ends it. Scenario entries are
 * checked and turned into configured devices at the end.
 */
#include "SimCalvexDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "SimBus.h"

namespace {

struct Product {
    uint16_t productId;
    const char* model;
};

const Product kProducts[] = {
    {0x5061, "Calvex_75"},   {0x5062, "Calvex_RM90"}, {0x5063, "Embrix_FX"},
    {0x5064, "Calvex_Vesk"}, {0x5065, "Embrix_1500"}, {0x5066, "Calvex_30"},
};

const char* modelOf(uint16_t productId)
{
    // An id outside the table gets the general name, since a scenario may give any 16-bit product
    // id.
    for (const Product& p : kProducts)
        if (p.productId == productId)
            return p.model;
    return "Calvex";
}

// Drops the bytes already read once they make up half the buffer.
void compact(std::vector<unsigned char>& bytes, size_t& position)
{
    // Waiting for half keeps the cost low: an erase moves no more bytes than it drops. With 100
    // bytes held, 49 read leaves the buffer alone, and 50 read drops them and sets the position
    // back to 0.
    if (position > 0 && position * 2 >= bytes.size()) {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(position));
        position = 0;
    }
}



std::shared_ptr<SimUsbDevice> refuse(NrString* error, const char* text)
{
    if (error)
        *error = text;
    return nullptr;
}

} // namespace

const IOStreamOperations SimCalvexDevice::kOps = {SimCalvexDevice::opRead, SimCalvexDevice::opWrite,
                                                  SimCalvexDevice::opSeek, SimCalvexDevice::opFlush};

// fEnd stores this, which is how the static stream operations get back to the device, so the
// object must stay at one address.
SimCalvexDevice::SimCalvexDevice(uint16_t productId, uint32_t locationId, const SimCalvexConfig& config,
                                 uint16_t vendorId)
    : SimUsbDevice(vendorId, productId, locationId, modelOf(productId)), fEnd{{&kOps}, this}, fConfig(config),
      fBus(nullptr), fToDevicePos(0), fToHostPos(0), fBytesIn(0), fBytesOut(0), fServerStarted(false),
      fServerEnded(false), fClosed(false), fServerWants(0), fStreamRequests(0), fStatusRequests(0), fDropped(false)
{
    fServer.addImage(SimUpdateImage());
}

SimCalvexDevice::~SimCalvexDevice()
{
    {
        // The flag wakes a server blocked in serverRead, which then fails with -1 and lets the
        // thread finish. The lock is released before the join because the thread needs it both to
        // leave its wait and to set fServerEnded.
        std::lock_guard<std::mutex> hold(fLock);
        fClosed = true;
        fChanged.notify_all();
    }
    if (fServerThread.joinable())
        fServerThread.join();
}

SimCalvexConfig SimCalvexDevice::config()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fConfig;
}

void SimCalvexDevice::setConfig(const SimCalvexConfig& config)
{
    std::lock_guard<std::mutex> hold(fLock);
    fConfig = config;
}

void SimCalvexDevice::setBus(SimBus* bus)
{
    std::lock_guard<std::mutex> hold(fLock);
    fBus = bus;
}

uint64_t SimCalvexDevice::bytesIn() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fBytesIn;
}

uint64_t SimCalvexDevice::bytesOut() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fBytesOut;
}

// ---------------------------------------------------------------- the wire

int SimCalvexDevice::answerControlRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                          unsigned char* data, uint16_t length)
{
    // A copy, so the stall flags can be tested without holding fLock, which hostRead and hostWrite
    // take themselves.
    SimCalvexConfig c = config();
    if (request == kStatusRequest && requestType == kVendorIn && value == 0 && index == 0) {
        // Counted before the stall check, so a stalled request shows up in the count too.
        fStatusRequests.fetch_add(1);
        if (c.stallStatus)
            return kPipeError;
        // The firmware it runs: the written image's, once there is one.
        uint32_t version = c.firmwareVersion;
        fServer.heldVersion(version);
        unsigned char reply[4];
        // Lowest byte first: 0x01021200 goes out as 00 12 02 01.
        for (int i = 0; i < 4; ++i)
            reply[i] = static_cast<unsigned char>(version >> (8 * i));
        // A host that asks for fewer than four bytes gets the low ones.
        const uint16_t n = std::min<uint16_t>(length, 4);
        if (data && n)
            std::memcpy(data, reply, n);
        return n;
    }
    if (request == kStreamRequest && value == 0 && index == 0 &&
        (requestType == kVendorIn || requestType == kVendorOut)) {
        fStreamRequests.fetch_add(1);
        if (c.stallStream)
            return kPipeError;
        if (length > 64)
            return kPipeError; // the device's endpoint 0 takes at most 64 bytes
        return requestType == kVendorIn ? hostRead(data, length) : hostWrite(data, length);
    }
    // Requests the unit does not know stall.
    return kPipeError;
}

int SimCalvexDevice::hostWrite(const unsigned char* data, uint16_t length)
{
    bool dropNow = false;
    {
        std::lock_guard<std::mutex> hold(fLock);
        // The transfer that reaches the mark is neither stored nor counted. With a mark of 100 and
        // 60 bytes in, a write of 40 drops the device and fBytesIn stays at 60.
        if (fConfig.dropAfterBytes && fBytesIn + length >= fConfig.dropAfterBytes) {
            dropNow = true;
        } else {
            if (data && length)
                fToDevice.insert(fToDevice.end(), data, data + length);
            fBytesIn += length;
            // Started under the lock, so the thread's first serverRead cannot look at the buffer
            // before this write has released it.
            if (!fServerStarted) {
                fServerStarted = true;
                fServerThread = std::thread([this] {
                    fServer.serve(&fEnd.stream);
                    std::lock_guard<std::mutex> hold(fLock);
                    fServerEnded = true;
                    fChanged.notify_all();
                });
            }
            // The unit's firmware is woken once what it waits for is there,
            // not for every piece of a longer run.
            if (fServerWants > 0 && fToDevice.size() - fToDevicePos >= fServerWants)
                fChanged.notify_all();
        }
    }
    // Done after the lock is released, because drop takes fLock itself and the mutex is not
    // recursive.
    if (dropNow) {
        drop();
        return kNoDevice;
    }
    return length;
}

int SimCalvexDevice::hostRead(unsigned char* data, uint16_t length)
{
    std::unique_lock<std::mutex> hold(fLock);
    // The reply is complete once the server blocks for more of the host's bytes.
    auto ready = [this, length] {
        const size_t pending = fToHost.size() - fToHostPos;
        // Compares byte counts as well, because fServerWants keeps its value until the woken
        // server runs again. If it wants 4 bytes and 2 are there, the reply is complete; if all 4
        // are there, more output may follow and the host keeps waiting.
        const bool starved = fServerWants > 0 && fToDevice.size() - fToDevicePos < fServerWants;
        return pending >= length || starved || fServerEnded || !fServerStarted || fClosed;
    };
    // The outcome of the wait is not needed: a timeout takes the same path and returns the bytes
    // at hand, perhaps 0. Before the first OUT request the condition holds at once, as no server
    // could answer.
    fChanged.wait_for(hold, std::chrono::milliseconds(fConfig.replyWaitMs), ready);
    const size_t n = std::min<size_t>(length, fToHost.size() - fToHostPos);
    if (n && data)
        std::memcpy(data, fToHost.data() + fToHostPos, n);
    fToHostPos += n;
    fBytesOut += n;
    compact(fToHost, fToHostPos);
    return static_cast<int>(n);
}

void SimCalvexDevice::drop()
{
    SimBus* bus = nullptr;
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Only the pointer is read under the lock; unplug runs without it, so a call back into
        // this device can take fLock.
        bus = fBus;
    }
    // Set before the device leaves, so code that reacts to the removal already sees dropped() as
    // true.
    fDropped.store(true);
    // unplug detaches the device too and raises the removal.
    if (bus == nullptr || !bus->unplug(locationId()))
        setAttached(false);
}

// ---------------------------------------------------------------- the server's end

int SimCalvexDevice::opRead(IOStream* s, void* buffer, unsigned int length)
{
    return reinterpret_cast<End*>(s)->self->serverRead(buffer, length);
}

int SimCalvexDevice::opWrite(IOStream* s, const void* buffer, unsigned int length)
{
    return reinterpret_cast<End*>(s)->self->serverWrite(buffer, length);
}

int SimCalvexDevice::serverRead(void* buffer, unsigned int length)
{
    std::unique_lock<std::mutex> hold(fLock);
    // A read of 0 bytes is recorded as 1, since 0 means that the server is not blocked. The
    // notification below lets a waiting hostRead see that the reply has ended.
    fServerWants = length ? length : 1;
    fChanged.notify_all();
    fChanged.wait(hold, [this, length] { return fClosed || fToDevice.size() - fToDevicePos >= length; });
    fServerWants = 0;
    // Closing wins even if enough bytes are there. Otherwise a read delivers exactly the length
    // asked for, never part of it.
    if (fClosed)
        return -1;
    if (length)
        std::memcpy(buffer, fToDevice.data() + fToDevicePos, length);
    fToDevicePos += length;
    compact(fToDevice, fToDevicePos);
    return 0;
}

int SimCalvexDevice::serverWrite(const void* buffer, unsigned int length)
{
    std::lock_guard<std::mutex> hold(fLock);
    if (fClosed)
        return -1;
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    fToHost.insert(fToHost.end(), p, p + length);
    // Wakes a waiting hostRead, which checks whether it now has its full length.
    fChanged.notify_all();
    return 0;
}

// ---------------------------------------------------------------- scenarios

std::shared_ptr<SimUsbDevice> SimCalvexDevice::fromScenario(const NrVariant& entry, NrString* error)
{
    uint64_t productId = 0;
    const NrVariant& model = entry["model"];
    if (model.getType() == kNrVariantString) {
        // A model text takes precedence over productId, which is then not looked at. The names
        // must match exactly.
        for (const Product& p : kProducts)
            if (*model.getString() == p.model)
                productId = p.productId;
        if (productId == 0)
            return refuse(error, "model is not one of the family");
    } else if (!SimBus::scenarioNumber(entry["productId"], 0xFFFF, productId)) {
        return refuse(error, "productId must be a 16-bit number (or give a model)");
    }
    uint64_t vendorId = kVendorId;
    // An absent vendorId keeps the default; one that is present but out of range refuses the whole
    // entry.
    if (!entry["vendorId"].isEmpty() && !SimBus::scenarioNumber(entry["vendorId"], 0xFFFF, vendorId))
        return refuse(error, "vendorId must be a 16-bit number");
    uint32_t location = 0;
    if (!SimBus::scenarioLocation(entry["location"], location))
        return refuse(error, "location must be a number or a port text such as \"1-2.3\"");

    SimCalvexConfig config;
    uint64_t n = 0;
    if (!entry["firmwareVersion"].isEmpty()) {
        if (!SimBus::scenarioNumber(entry["firmwareVersion"], 0xFFFFFFFFull, n))
            return refuse(error, "firmwareVersion must be a 32-bit number");
        config.firmwareVersion = static_cast<uint32_t>(n);
    }
    if (!entry["dropAfterBytes"].isEmpty()) {
        if (!SimBus::scenarioNumber(entry["dropAfterBytes"], 0xFFFFFFFFull, n))
            return refuse(error, "dropAfterBytes must be a 32-bit number");
        config.dropAfterBytes = n;
    }
    config.stallStream = static_cast<bool>(entry["stall"]);

    auto device = std::make_shared<SimCalvexDevice>(static_cast<uint16_t>(productId), location, config,
                                                    static_cast<uint16_t>(vendorId));
    // The server's settings can be changed freely here, as its thread starts only with the first
    // stream write.
    if (static_cast<bool>(entry["refuse"]))
        device->updateServer().config().refuseHandshake = true;
    if (static_cast<bool>(entry["checksumFailure"])) {
        device->updateServer().config().failCommand = 7;
        device->updateServer().config().failResult = -4;
    }
    return device;
}

void SimCalvexDevice::registerScenarioFamily()
{
    SimBus::registerFamily("Calvex", fromScenario);
}
