/*
 * Simulates the device side of a USB unit that runs several stream connections over bulk-style
 * transfers. Host transfers enter through hostToDevice, and handleMessage updates the addressed
 * stream and wakes its firmware thread, which takes bytes with readBytes and answers with
 * writeBytes. Outgoing segments gather in one queue that deviceToHost empties. fLock guards the
 * streams, the queue, the configuration and the records kept for inspection, and it is released
 * before the host's wake callback runs. A session remembers its connection's generation number and
 * ends once that number changes. After a completed update, a separate thread takes the unit off
 * the bus and plugs it in again.
 */
#include "SimQuarionUnit.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "SimBus.h"

namespace {

using Clock = std::chrono::steady_clock;

// Little-endian: bytes 01 02 00 00 give 0x0201. Each byte is widened before its shift, so a top
// byte of 0x80 or more does not overflow a signed int. The caller makes sure that four bytes are
// there.
uint32_t rd32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 24));
}

// Bits of the flag byte, which travels in the top 8 bits of a segment's first word. They are
// tested one by one, so one segment can carry data and end the connection.
enum : uint8_t {
    kSyn = 0x01,
    kFin = 0x02,
    kData = 0x04,
    kWindow = 0x08,
    kBeat = 0x10,
    kBeatAsked = 0x20,
};

constexpr uint8_t kQuarionNode = 0x03;

} // namespace

// One listening endpoint of the unit and its connection.
struct SimQuarionUnit::Stream {
    uint16_t address = 0;
    bool connected = false;
    // Rises when a connection opens and again when it is dropped, so a session's saved value goes
    // stale at either event.
    uint64_t generation = 0; // counts connections, so the firmware sees each end
    uint16_t host = 0;
    uint8_t lastHostSequence = 0;
    uint8_t nextSequence = 1;
    // Running byte count up to which the unit may send on this connection; hostEdge minus
    // bytesSent is the room left.
    uint32_t hostEdge = 0;
    uint32_t bytesSent = 0;
    uint16_t pathMtu = 0;
    bool hostFin = false;
    std::vector<uint8_t> received; // unread bytes from readAt on
    size_t readAt = 0;
    uint64_t consumed = 0;   // bytes the firmware took since the connection began
    uint64_t advertised = 0; // consumed as of the last edge sent
    Clock::time_point lastSent;
    // The stream's firmware thread waits here, so a segment wakes it alone.
    std::condition_variable changed;
    bool touched = false; // a host message changed it since the last wake
    size_t wants = 0;     // bytes its reading firmware waits for (0: not reading)
};

// The low 16 bits of the first word hold the payload length and the top 4 bits the type. A type 1
// message with 8 payload bytes starts with 0x18000008.
std::vector<uint8_t> SimQuarionUnit::buildMessage(uint8_t type, uint16_t source, uint16_t destination,
                                                  const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> m;
    put32(m, uint32_t(payload.size() & 0xFFFF) | (2u << 26) | (uint32_t(type & 0xF) << 28));
    put32(m, uint32_t(source) | uint32_t(destination) << 16);
    m.insert(m.end(), payload.begin(), payload.end());
    // The length field leaves the padding out, so the receiver can tell it from data: 13 payload
    // bytes make 21 with the header and go out as 24.
    while (m.size() % 4)
        m.push_back(0);
    return m;
}

SimQuarionUnit::SimQuarionUnit(uint16_t productId, uint32_t locationId, const SimQuarionConfig& config,
                               uint16_t vendorId)
    : SimUsbDevice(vendorId, productId, locationId, productId == 0x4242 ? "Quarion Rack" : "Quarion"),
      fConfig(config)
{
    for (uint16_t a : {uint16_t(kEditorAddress), uint16_t(kLibrarianAddress), uint16_t(kNotificationAddress)}) {
        auto s = std::make_unique<Stream>();
        s->address = a;
        fStreams.push_back(std::move(s));
    }
    // Threads start only after the stream list is complete, because the heartbeat thread walks it
    // and nothing changes it later. Each firmware thread keeps a plain pointer to its stream,
    // which the unit owns until those threads are joined.
    for (auto& s : fStreams)
        fThreads.emplace_back(&SimQuarionUnit::firmwareLoop, this, s.get());
    fThreads.emplace_back(&SimQuarionUnit::heartbeatLoop, this);
}

SimQuarionUnit::~SimQuarionUnit()
{
    {
        std::lock_guard<std::mutex> hold(fLock);
        fStop = true;
        notifyAll();
    }
    // Joined before fRestart is looked at, since a firmware thread may still be starting a
    // restart. Once they have ended, no new one can appear.
    for (auto& t : fThreads)
        t.join();
    // Moved out under the lock but joined without it, because restartLoop needs fLock to finish.
    std::thread restart;
    {
        std::lock_guard<std::mutex> hold(fLock);
        restart.swap(fRestart);
    }
    if (restart.joinable())
        restart.join();
}

SimQuarionConfig SimQuarionUnit::config()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fConfig;
}

// Takes effect in steps: the next segment uses the new receive window, a mode request in progress
// keeps the copy it took, and an open connection keeps its pathMtu.
void SimQuarionUnit::setConfig(const SimQuarionConfig& config)
{
    std::lock_guard<std::mutex> hold(fLock);
    fConfig = config;
}

// While this is off, arriving messages are still recorded but change no connection, and nothing is
// queued for the host.
void SimQuarionUnit::setAnswering(bool on)
{
    std::lock_guard<std::mutex> hold(fLock);
    fAnswering = on;
}

void SimQuarionUnit::setPackMessages(bool on)
{
    std::lock_guard<std::mutex> hold(fLock);
    fConfig.packMessages = on;
}

void SimQuarionUnit::resetStreams()
{
    {
        std::lock_guard<std::mutex> hold(fLock);
        for (auto& s : fStreams) {
            if (!s->connected)
                continue;
            // A restarted unit numbers its segments afresh: the host sees a gap.
            s->nextSequence = uint8_t(s->lastHostSequence + 77);
            sendSegment(*s, kBeat, nullptr, 0, false);
            dropConnection(*s);
        }
        notifyAll();
    }
    wakeHost();
}

std::vector<SimQuarionUnit::ModeRequest> SimQuarionUnit::modeRequests()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fModeRequests;
}

std::vector<uint16_t> SimQuarionUnit::connectOrder()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fConnectOrder;
}

std::vector<std::vector<uint8_t>> SimQuarionUnit::versionRequests()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fVersionRequests;
}

std::vector<std::vector<uint8_t>> SimQuarionUnit::outTransfers()
{
    std::lock_guard<std::mutex> hold(fLock);
    return std::vector<std::vector<uint8_t>>(fOutTransfers.begin(), fOutTransfers.end());
}

std::vector<std::string> SimQuarionUnit::faults()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fFaults;
}

unsigned SimQuarionUnit::restarts()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fRestarts;
}

// Returns true at once when no restart is under way, so call it after the update has ended. False
// means that the time ran out.
bool SimQuarionUnit::waitForReturn(unsigned ms)
{
    std::unique_lock<std::mutex> hold(fLock);
    return fChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !fRestarting; });
}

void SimQuarionUnit::onAddedToBus(SimBus* bus)
{
    std::lock_guard<std::mutex> hold(fLock);
    fBus = bus;
    // A unit that was on a closing bus can restart again once another bus takes it.
    fCancelReturn = false;
}

void SimQuarionUnit::onBusClosing()
{
    // The bus still holds this unit: a restart under way ends here, before
    // the bus lets go of it, so the last reference never goes on its thread.
    std::thread restart;
    {
        std::lock_guard<std::mutex> hold(fLock);
        fCancelReturn = true;
        fBus = nullptr;
        restart.swap(fRestart);
        // Cuts short both timed waits in restartLoop, so the join below does not last for the
        // configured delays.
        notifyAll();
    }
    if (restart.joinable())
        restart.join();
}

void SimQuarionUnit::restartAfterUpdate(const SimQuarionConfig& c)
{
    // On the librarian stream's firmware thread: the restart runs on a
    // thread of its own, so that thread goes on serving when the unit is back.
    std::thread previous;
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (fStop || !fBus || fCancelReturn)
            return;
        previous.swap(fRestart);
        fRestarting = true;
    }
    // Assigning to a std::thread that is still joinable ends the program, so the earlier thread is
    // joined first. That happens without fLock, which the earlier thread needs to finish.
    if (previous.joinable())
        previous.join();
    std::lock_guard<std::mutex> hold(fLock);
    // Tested again because the lock was free during the join, and the unit may have been stopped
    // or its bus closed meanwhile.
    if (fStop || fCancelReturn) {
        fRestarting = false;
        fChanged.notify_all();
        return;
    }
    fRestart = std::thread(&SimQuarionUnit::restartLoop, this, c.restartDelayMs, c.restartOffBusMs);
}

// Waits delayMs, unplugs the unit, waits offBusMs and plugs it in again. A stop or a closing bus
// ends either wait early, and then the unit is not plugged back. Bus calls are made without fLock,
// since onAddedToBus and onDetached take it.
void SimQuarionUnit::restartLoop(unsigned delayMs, int offBusMs)
{
    SimBus* bus = nullptr;
    {
        // Its last answer reaches the host before the unit goes.
        std::unique_lock<std::mutex> hold(fLock);
        fChanged.wait_for(hold, std::chrono::milliseconds(delayMs), [this] { return fStop || fCancelReturn; });
        if (!fStop && !fCancelReturn)
            bus = fBus;
    }
    // Only a weak reference, so this thread does not keep the unit alive while it waits.
    std::weak_ptr<SimUsbDevice> self;
    if (bus)
        self = bus->find(vendorId(), productId(), locationId());
    // Off the bus: every connection is gone (onDetached), and the host sees
    // a removal. The bus keeps the unit while it is away.
    bool away = bus && !self.expired() && bus->unplug(locationId());
    // It starts the image it holds now, and reports that image's version.
    uint32_t version = 0;
    const bool held = fServer.heldVersion(version);
    bool back = false;
    {
        std::unique_lock<std::mutex> hold(fLock);
        if (away) {
            fChanged.wait_for(hold, std::chrono::milliseconds(offBusMs), [this] { return fStop || fCancelReturn; });
            back = !fStop && !fCancelReturn;
        }
        // Set before the plug, so a host that asks at once gets the new version. Without a held
        // image the configured version stays.
        if (back && held)
            fConfig.firmwareVersion = version;
        if (back)
            fRestarts++;
    }
    if (back) {
        if (std::shared_ptr<SimUsbDevice> unit = self.lock())
            bus->plug(unit); // the bus keeps it again; this is never the last reference
    }
    // Reached on every path, also when the unit never left the bus, so waitForReturn does not hang
    // on a cancelled restart.
    std::lock_guard<std::mutex> hold(fLock);
    fRestarting = false;
    fChanged.notify_all();
}

long SimQuarionUnit::updateSessions()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fUpdateSessions;
}

unsigned SimQuarionUnit::largestPack()
{
    std::lock_guard<std::mutex> hold(fLock);
    return fLargestPack;
}

// Also true when no connection was ever opened. Waiters are woken by hostToDevice after a drop or
// by notifyAll.
bool SimQuarionUnit::waitForIdleStreams(unsigned ms)
{
    std::unique_lock<std::mutex> hold(fLock);
    return fChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] {
        for (auto& s : fStreams)
            if (s->connected)
                return false;
        return true;
    });
}

// Only records the text; the caller decides whether to go on. The caller holds fLock.
void SimQuarionUnit::fault(const std::string& text)
{
    fFaults.push_back(text);
}

void SimQuarionUnit::setHostWake(std::function<void()> wake)
{
    std::lock_guard<std::mutex> hold(fLock);
    fWake = std::move(wake);
}

// The callback is copied under the lock and run outside it, so it may call deviceToHost directly.
// A caller must not hold fLock, because one thread cannot take a std::mutex twice.
void SimQuarionUnit::wakeHost()
{
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> hold(fLock);
        wake = fWake;
    }
    if (wake)
        wake();
}

// Lock held. A message for a silent or unplugged unit is dropped without notice, though
// sendSegment has already used up its sequence number.
void SimQuarionUnit::queueToHost(std::vector<uint8_t> message)
{
    if (fAnswering && attached())
        fToHost.push_back(std::move(message));
}

void SimQuarionUnit::sendSegment(Stream& s, uint8_t flags, const unsigned char* data, size_t length, bool syn)
{
    // Lock held.
    std::vector<uint8_t> payload;
    // Only the answer to an open carries this extra word, with the unit's packet size in the upper
    // half. handleMessage expects the same word in a type 2 message from the host.
    if (syn)
        put32(payload, uint32_t(fConfig.maxPacketSize) << 16);
    // The sequence number has 8 bits and wraps from 255 to 0. A window segment with number 1 gives
    // 0x08000100.
    put32(payload, uint32_t(flags) << 24 | uint32_t(s.nextSequence++) << 8);
    // The highest byte count the host may reach: with a window of 4096 and 1024 bytes consumed,
    // the edge is 5120. It wraps at 32 bits.
    uint32_t edge = uint32_t(fConfig.receiveWindow + s.consumed);
    put32(payload, edge);
    // Each segment carries the edge, so data and heartbeats return credit too, and readBytes then
    // needs fewer window segments.
    s.advertised = s.consumed;
    if (data && length)
        payload.insert(payload.end(), data, data + length);
    s.lastSent = Clock::now();
    uint16_t own = uint16_t(kQuarionNode << 8 | (s.address & 0xFF));
    queueToHost(buildMessage(syn ? 2 : 1, own, s.host, payload));
}

void SimQuarionUnit::notifyAll()
{
    // Lock held.
    fChanged.notify_all();
    for (auto& st : fStreams)
        st->changed.notify_all();
}

// Raising the generation makes blocked reads and writes give up, but nothing is woken here.
// hostToDevice acts on the two marks after the message; other callers use notifyAll. Sequence and
// edge values stay until the next open resets them.
void SimQuarionUnit::dropConnection(Stream& s)
{
    // Lock held.
    s.connected = false;
    s.generation++;
    s.touched = true;
    fConnectionsChanged = true;
    s.received.clear();
    s.readAt = 0;
}

void SimQuarionUnit::onDetached()
{
    // Off the bus, every connection is gone at once: a replug that follows
    // quickly meets a unit that starts afresh, as a real one does.
    std::lock_guard<std::mutex> hold(fLock);
    for (auto& s : fStreams)
        if (s->connected)
            dropConnection(*s);
    // Segments queued before the removal must not reach the host after a replug.
    fToHost.clear();
    notifyAll();
}

// Checks the framing, handles the message under the lock, then wakes only those concerned. A
// framing fault is recorded and the message skipped, while nonzero padding is recorded and the
// message still handled.
void SimQuarionUnit::hostToDevice(const unsigned char* bytes, int length)
{
    bool queued = false;
    {
        std::lock_guard<std::mutex> hold(fLock);
        // A transfer that raced the unplug reaches nothing.
        if (!attached())
            return;
        const size_t before = fToHost.size();
        if (length > 0) {
            fOutTransfers.emplace_back(bytes, bytes + length);
            // Keeps the latest 64 transfers, so a long update does not grow the record without
            // end.
            if (fOutTransfers.size() > 64)
                fOutTransfers.pop_front();
        }
        if (length < 8 || length % 4) {
            fault("OUT transfer of " + std::to_string(length) + " bytes");
        } else {
            uint32_t payload = rd32(bytes) & 0xFFFF;
            size_t message = size_t(payload) + 8;
            // One message per OUT transfer, padded with zeros to a multiple of 4.
            if (message > size_t(length) || ((message + 3) & ~size_t(3)) != size_t(length)) {
                fault("OUT transfer does not hold one padded message");
            } else {
                for (size_t i = message; i < size_t(length); ++i)
                    if (bytes[i] != 0)
                        fault("OUT padding not zero");
                // Passes the length without padding, so the zeros are not taken for stream data.
                handleMessage(bytes, message);
            }
        }
        // Only what the message changed is woken: the stream it was for, and
        // the host only when the unit has something for it.
        for (auto& st : fStreams) {
            if (st->touched) {
                st->touched = false;
                st->changed.notify_all();
            }
        }
        if (fConnectionsChanged) {
            fConnectionsChanged = false;
            fChanged.notify_all();
        }
        // The lock was held since the first count, so the queue can only have grown, and a
        // difference means new output.
        queued = fToHost.size() != before;
    }
    if (queued)
        wakeHost();
}

void SimQuarionUnit::handleMessage(const unsigned char* bytes, size_t length)
{
    // Lock held.
    uint32_t w0 = rd32(bytes);
    uint32_t w1 = rd32(bytes + 4);
    uint8_t type = uint8_t(w0 >> 28);
    uint16_t source = uint16_t(w1);
    uint16_t destination = uint16_t(w1 >> 16);
    Stream* s = nullptr;
    for (auto& candidate : fStreams)
        if (candidate->address == destination)
            s = candidate.get();
    if (!s) {
        fault("message for an address without a stream");
        return;
    }
    s->touched = true;
    if (!fAnswering)
        return;
    size_t at = 8;
    uint16_t pathMtu = 0;
    // Type 2 puts the path word before the two segment words, so such a message needs at least 20
    // bytes and any other type 16.
    if (type == 2) {
        if (length < at + 4) {
            fault("stream open without path word");
            return;
        }
        pathMtu = uint16_t(rd32(bytes + at) >> 16);
        at += 4;
    }
    if (length < at + 8) {
        fault("segment without its words");
        return;
    }
    uint32_t seg0 = rd32(bytes + at);
    uint8_t flags = uint8_t(seg0 >> 24);
    uint8_t sequence = uint8_t(seg0 >> 8);
    uint32_t edge = rd32(bytes + at + 4);
    at += 8;
    const unsigned char* data = bytes + at;
    size_t dataLength = length - at;

    if (flags & kSyn) {
        if (type != 2)
            fault("SYN in a plain message");
        // An open on a live connection replaces it. The old session's generation goes stale, so
        // its reads and writes fail and its firmware thread turns to the new connection.
        if (s->connected)
            dropConnection(*s);
        s->connected = true;
        s->generation++;
        s->host = source;
        s->lastHostSequence = sequence;
        s->nextSequence = 1;
        s->hostEdge = edge;
        s->bytesSent = 0;
        s->consumed = 0;
        s->advertised = 0;
        s->received.clear();
        s->readAt = 0;
        s->hostFin = false;
        // The smaller of both sides' sizes wins: 512 from the host against 1024 here gives 512.
        // Zero from the host means the unit's own size.
        s->pathMtu = std::min<uint16_t>(pathMtu ? pathMtu : fConfig.maxPacketSize, fConfig.maxPacketSize);
        fConnectOrder.push_back(s->address);
        sendSegment(*s, kSyn, nullptr, 0, true);
        return;
    }
    if (!s->connected || source != s->host)
        return; // nothing open from this host: ignored as a listener does
    // The cast makes 0 the right successor of 255. A gap is recorded, but the connection goes on
    // from the number received.
    if (sequence != uint8_t(s->lastHostSequence + 1))
        fault("sequence gap from the host");
    s->lastHostSequence = sequence;
    // The edge of any other segment, such as a plain heartbeat, is ignored.
    if (flags & (kData | kWindow))
        s->hostEdge = edge;
    if ((flags & kData) && dataLength) {
        uint64_t unread = s->received.size() - s->readAt;
        if (unread + dataLength > fConfig.receiveWindow)
            fault("host sent past the unit's window");
        // Bytes already read are removed only after more than 1 MiB of them has gathered, so the
        // unread rest is not moved on every segment.
        if (s->readAt > (1u << 20)) {
            s->received.erase(s->received.begin(), s->received.begin() + long(s->readAt));
            s->readAt = 0;
        }
        s->received.insert(s->received.end(), data, data + dataLength);
        // A reader waiting for more than is there now sleeps on.
        if (s->wants > 0 && !(flags & (kSyn | kFin)) && s->received.size() - s->readAt < s->wants)
            s->touched = false;
    }
    if (flags & kFin) {
        s->hostFin = true;
        // Answered before the drop, so the reply still belongs to the open connection.
        sendSegment(*s, kFin, nullptr, 0, false);
        dropConnection(*s);
    }
}

// Fills the buffer with whole messages only. With room for 64 bytes and three messages of 24, it
// returns 48 and leaves the third queued. Zero means that nothing was queued or the first message
// did not fit.
int SimQuarionUnit::deviceToHost(unsigned char* buffer, int length)
{
    std::lock_guard<std::mutex> hold(fLock);
    int used = 0;
    unsigned packed = 0;
    while (!fToHost.empty()) {
        const std::vector<uint8_t>& m = fToHost.front();
        if (used + int(m.size()) > length)
            break;
        std::memcpy(buffer + used, m.data(), m.size());
        // The size is added before pop_front, which destroys the message m refers to.
        used += int(m.size());
        fToHost.pop_front();
        packed++;
        if (!fConfig.packMessages)
            break;
    }
    fLargestPack = std::max(fLargestPack, packed);
    return used;
}

// Blocks until length bytes are copied. False means that the unit stopped or the connection
// changed, and the buffer may then be partly filled.
bool SimQuarionUnit::readBytes(Stream* s, uint64_t generation, unsigned char* buffer, size_t length)
{
    std::unique_lock<std::mutex> hold(fLock);
    while (length) {
        // Woken for a whole run, or a quarter window of it, not per segment.
        s->wants = std::max<size_t>(1, std::min<size_t>(length, fConfig.receiveWindow / 4));
        s->changed.wait(hold, [&] {
            return fStop || s->generation != generation || s->received.size() - s->readAt >= s->wants;
        });
        s->wants = 0;
        if (fStop || s->generation != generation)
            return false;
        size_t n = std::min(length, s->received.size() - s->readAt);
        std::memcpy(buffer, s->received.data() + s->readAt, n);
        s->readAt += n;
        s->consumed += n;
        buffer += n;
        length -= n;
        // Credit goes back once a quarter of the window was read (the host
        // then still holds three quarters), not after every segment.
        if (s->consumed - s->advertised >= fConfig.receiveWindow / 4) {
            sendSegment(*s, kWindow, nullptr, 0, false);
            // The connection may change while the lock is free; the wait at the top of the loop
            // tests that again before more is copied.
            hold.unlock();
            wakeHost();
            hold.lock();
        }
    }
    return true;
}

// Sends the data in pieces and blocks while the host's window is full. False can come after some
// pieces were already queued.
bool SimQuarionUnit::writeBytes(Stream* s, uint64_t generation, const unsigned char* data, size_t length)
{
    std::unique_lock<std::mutex> hold(fLock);
    while (length) {
        s->changed.wait(hold, [&] {
            return fStop || s->generation != generation || int32_t(s->hostEdge - s->bytesSent) > 0;
        });
        if (fStop || s->generation != generation)
            return false;
        // The signed difference stays right when the counters wrap: edge 0x10 with 0xFFFFFFF0 sent
        // gives 32 bytes of room.
        size_t room = size_t(int32_t(s->hostEdge - s->bytesSent));
        // Takes off 16 bytes for the 8-byte header and the two segment words, so a path size of
        // 512 carries 496 data bytes.
        size_t limit = s->pathMtu > 16 ? s->pathMtu - 16u : 0u;
        size_t n = std::min({length, room, limit});
        // Length and room are positive here, so only a path size of 16 or less gets this far;
        // giving up avoids an endless loop.
        if (!n)
            return false;
        sendSegment(*s, kData, data, n, false);
        s->bytesSent += uint32_t(n);
        data += n;
        length -= n;
        hold.unlock();
        wakeHost();
        hold.lock();
    }
    return true;
}

// The unit's end of a stream as an IOStream, for its update server.
class SimQuarionUnit::StreamIo {
public:
    // Bound to one generation, so operations fail once that connection ends instead of reaching
    // its successor.
    StreamIo(SimQuarionUnit* unit, Stream* stream, uint64_t generation)
        : fUnit(unit), fStream(stream), fGeneration(generation)
    {
        fIo.ops = &kOps;
    }
    IOStream* io() { return &fIo; }

private:
    static StreamIo* self(IOStream* s) { return reinterpret_cast<StreamIo*>(s); }
    // Returns the full length or -1, never a short count: a read cut off halfway counts as failed.
    static int opRead(IOStream* s, void* buffer, unsigned int length)
    {
        StreamIo* me = self(s);
        return me->fUnit->readBytes(me->fStream, me->fGeneration, static_cast<unsigned char*>(buffer), length)
                   ? int(length)
                   : -1;
    }
    static int opWrite(IOStream* s, const void* buffer, unsigned int length)
    {
        StreamIo* me = self(s);
        return me->fUnit->writeBytes(me->fStream, me->fGeneration, static_cast<const unsigned char*>(buffer), length)
                   ? int(length)
                   : -1;
    }
    static int opSeek(IOStream*, int, int) { return -43; }
    // Nothing to flush, as each write has already queued its segments.
    static int opFlush(IOStream*, bool) { return 0; }
    static constexpr IOStreamOperations kOps = {opRead, opWrite, opSeek, opFlush};

    IOStream fIo; // first: the operations find the object from it
    SimQuarionUnit* fUnit;
    Stream* fStream;
    uint64_t fGeneration;
};

// Before C++17 a static constexpr member whose address is taken needs this definition outside the
// class.
constexpr IOStreamOperations SimQuarionUnit::StreamIo::kOps;

void SimQuarionUnit::firmwareLoop(Stream* s)
{
    uint64_t seen = 0;
    for (;;) {
        uint64_t generation = 0;
        {
            std::unique_lock<std::mutex> hold(fLock);
            // Serves each generation at most once. When a session gives up while the connection is
            // still open, the stream stays unserved until the host opens it again.
            s->changed.wait(hold, [&] { return fStop || (s->connected && s->generation != seen); });
            if (fStop)
                return;
            generation = s->generation;
            seen = generation;
        }
        session(s, generation);
    }
}

void SimQuarionUnit::session(Stream* s, uint64_t generation)
{
    // Mode requests until the host asks for update mode or goes.
    for (;;) {
        if (!modeRequest(s, generation))
            return;
    }
}

// Handles one request; true means that another may follow on the same connection.
bool SimQuarionUnit::modeRequest(Stream* s, uint64_t generation)
{
    unsigned char request[9];
    if (!readBytes(s, generation, request, sizeof(request)))
        return false;
    // Copied once, so the whole exchange works on one consistent configuration without holding the
    // lock.
    SimQuarionConfig c;
    {
        std::lock_guard<std::mutex> hold(fLock);
        ModeRequest r{s->address, {}};
        std::memcpy(r.bytes.data(), request, sizeof(request));
        fModeRequests.push_back(r);
        c = fConfig;
    }
    uint16_t expect = uint16_t(request[0] | request[1] << 8);
    uint16_t code = uint16_t(request[2] | request[3] << 8);
    // The code appears twice, in bytes 2 to 3 and in byte 8. Code 5 is accepted as 01 00 05 00 01
    // 00 00 00 05, while code 3 must start with 00 00.
    bool wellFormed = rd32(request + 4) == 1 && request[8] == code && code >= 2 && code <= 6 &&
                      expect == (code == 3 ? 0 : 1);
    if (!wellFormed) {
        std::lock_guard<std::mutex> hold(fLock);
        fault("malformed mode request");
        return false;
    }
    if (!c.answerModeRequests)
        return false;
    if (code != 3) {
        std::vector<uint8_t> reply = {0, 0, 0, 0};
        if (code == 5) {
            put32(reply, c.infoPayloadLength);
            std::vector<uint8_t> record(16, 0);
            // The version of the image it runs: a written one runs after a restart.
            put32(record, c.firmwareVersion);
            put32(record, c.sha);
            // Cuts or pads the record to the announced length. For a length of 32, the 24 bytes
            // built here get 8 zeros, and the whole reply is 40 bytes.
            record.resize(c.infoPayloadLength, 0);
            reply.insert(reply.end(), record.begin(), record.end());
        } else {
            put32(reply, 4);
            put32(reply, code);
        }
        // The port stays in this mode until the host changes it or closes it.
        return writeBytes(s, generation, reply.data(), reply.size());
    }
    // Update mode: the version exchange, then the update protocol.
    unsigned char version[10];
    if (!readBytes(s, generation, version, sizeof(version)))
        return false;
    {
        std::lock_guard<std::mutex> hold(fLock);
        fVersionRequests.emplace_back(version, version + sizeof(version));
    }
    if (rd32(version + 4) != 2) {
        std::lock_guard<std::mutex> hold(fLock);
        fault("version request of another length");
        return false;
    }
    std::vector<uint8_t> reply = {0x01, 0, 0, 0};
    put32(reply, c.versionReplyLength);
    reply.resize(8 + c.versionReplyLength, 0);
    if (!writeBytes(s, generation, reply.data(), reply.size()))
        return false;
    {
        std::lock_guard<std::mutex> hold(fLock);
        fUpdateSessions++;
    }
    // A negative off-bus time turns restarts after an update off.
    const bool restarts = c.restartOffBusMs >= 0;
    // The update server outlives this session and its counters keep rising, so only a rise during
    // serve counts as a finished update.
    const unsigned exitsBefore = fServer.exitCount();
    const unsigned writtenBefore = fServer.completedUpdates();
    StreamIo io(this, s, generation);
    fServer.serve(io.io(), restarts);
    // An update that wrote an image and left update mode ends with the
    // unit's restart; the host is done with the stream by then.
    if (restarts && fServer.exitCount() > exitsBefore && fServer.completedUpdates() > writtenBefore)
        restartAfterUpdate(c);
    // Update mode does not lead back to mode requests; the host has to open a new connection.
    return false;
}

void SimQuarionUnit::heartbeatLoop()
{
    std::unique_lock<std::mutex> hold(fLock);
    while (!fStop) {
        // Wakes at least every 50 ms, so with an interval of 200 an otherwise quiet stream gets
        // its beat after about 200 to 250 ms. Any sent segment restarts the interval through
        // lastSent.
        fChanged.wait_for(hold, std::chrono::milliseconds(50));
        if (fStop)
            break;
        bool sent = false;
        if (!attached())
            continue;
        auto now = Clock::now();
        for (auto& s : fStreams) {
            if (s->connected && now - s->lastSent >= std::chrono::milliseconds(fConfig.heartbeatIntervalMs)) {
                sendSegment(*s, kBeat, nullptr, 0, false);
                sent = true;
            }
        }
        if (sent) {
            hold.unlock();
            wakeHost();
            hold.lock();
        }
    }
}

// ---------------------------------------------------------------- scenarios

namespace {



// Returns null so that a caller can report and leave in one statement; error may be null.
std::shared_ptr<SimUsbDevice> refuse(NrString* error, const char* text)
{
    if (error)
        *error = text;
    return nullptr;
}

std::mutex gScenarioLayerLock;
// Weak, so the layer lives only as long as something else holds it; a later scenario then gets a
// fresh one.
std::weak_ptr<SimQuarionBulk> gScenarioLayer; // guarded by gScenarioLayerLock

} // namespace

// A model text takes precedence over productId. All checks come before the unit is made, so a
// refused entry starts no threads.
std::shared_ptr<SimUsbDevice> SimQuarionUnit::fromScenario(const NrVariant& entry, NrString* error)
{
    uint64_t productId = 0;
    const NrVariant& model = entry["model"];
    if (model.getType() == kNrVariantString) {
        const NrString& name = *model.getString();
        if (name.compare(NrString("floor"), 0, 0, true) == 0)
            productId = 0x4241;
        else if (name.compare(NrString("rack"), 0, 0, true) == 0)
            productId = 0x4242;
        else
            return refuse(error, "model must be \"floor\" or \"rack\"");
    } else if (!SimBus::scenarioNumber(entry["productId"], 0xFFFF, productId) ||
               (productId != 0x4241 && productId != 0x4242)) {
        return refuse(error, "productId must be 0x4241 or 0x4242 (or give a model)");
    }
    uint64_t vendorId = 0x0E41;
    if (!entry["vendorId"].isEmpty() && !SimBus::scenarioNumber(entry["vendorId"], 0xFFFF, vendorId))
        return refuse(error, "vendorId must be a 16-bit number");
    uint32_t location = 0;
    if (!SimBus::scenarioLocation(entry["location"], location))
        return refuse(error, "location must be a number or a port text such as \"1-2.3\"");
    SimQuarionConfig config;
    uint64_t n = 0;
    // An absent value keeps the default from SimQuarionConfig.
    if (!entry["firmwareVersion"].isEmpty()) {
        if (!SimBus::scenarioNumber(entry["firmwareVersion"], 0xFFFFFFFFull, n))
            return refuse(error, "firmwareVersion must be a 32-bit number");
        config.firmwareVersion = static_cast<uint32_t>(n);
    }
    if (!entry["sha"].isEmpty()) {
        if (!SimBus::scenarioNumber(entry["sha"], 0xFFFFFFFFull, n))
            return refuse(error, "sha must be a 32-bit number");
        config.sha = static_cast<uint32_t>(n);
    }

    auto unit = std::make_shared<SimQuarionUnit>(static_cast<uint16_t>(productId), location, config,
                                                 static_cast<uint16_t>(vendorId));
    // One image of 32-bit words, as the unit's firmware takes it.
    SimUpdateConfig& server = unit->updateServer().config();
    server.sizeWidth = 4;
    server.maxChunkWords = 8192;
    server.refuseHandshake = static_cast<bool>(entry["refuse"]);
    SimUpdateImage image;
    image.wordSize = 4;
    unit->updateServer().addImage(image);

    // The bus of the scenario is made after its entries: the units bring
    // their bulk layer along and keep it.
    std::shared_ptr<SimQuarionBulk> layer;
    {
        // Lookup and creation share one lock, so two entries handled at the same time get the same
        // layer.
        std::lock_guard<std::mutex> hold(gScenarioLayerLock);
        layer = gScenarioLayer.lock();
        if (!layer) {
            layer = std::make_shared<SimQuarionBulk>();
            gScenarioLayer = layer;
        }
    }
    layer->addUnit(unit);
    unit->fBulkLayer = layer;
    return unit;
}

void SimQuarionUnit::registerScenarioFamily()
{
    SimBus::registerFamily("Quarion", fromScenario);
}
