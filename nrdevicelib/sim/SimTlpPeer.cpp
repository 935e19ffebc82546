/*
 * Decodes each host message into a Segment, updates the stream state from its flags and answers
 * through the sink within the same call. Outgoing segments pass through sendSegment, which adds
 * the sequence number and the window edge; sendRawPacket goes straight to emit. One mutex covers
 * the changing state and stays held while the sink runs, so a sink that calls a locking method of
 * the same peer would deadlock. Callers follow progress through waitFor, which receiveFromHost
 * wakes.
 */
#include "SimTlpPeer.h"

#include <algorithm>
#include <chrono>

namespace sim {

namespace {

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 24));
}

} // namespace

SimTlpPeer::SimTlpPeer(uint16_t address, uint32_t receiveWindow, uint16_t pathMtu)
    : address_(address), receiveWindow_(receiveWindow), pathMtu_(pathMtu)
{
}

void SimTlpPeer::setSink(Sink sink)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void SimTlpPeer::setAnswersOpen(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answersOpen_ = on;
}

void SimTlpPeer::setAnswersClose(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answersClose_ = on;
}

void SimTlpPeer::setConsumesData(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    consumesData_ = on;
}

std::vector<uint8_t> SimTlpPeer::message(uint8_t type, uint16_t source, uint16_t destination,
                                         const std::vector<uint8_t>& payload)
{
    // Word 0: length in bits 0-15, version 2 in bits 26-27, type in 28-31.
    std::vector<uint8_t> out;
    // The length counts the payload without the 8 header bytes. Type 1 with 8 payload bytes gives
    // 0x18000008.
    PutLe32(out, uint32_t(payload.size() & 0xFFFF) | (2u << 26) | (uint32_t(type & 0xF) << 28));
    PutLe32(out, uint32_t(source) | uint32_t(destination) << 16);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The packet is padded after each message, so every message starts on a 4-byte boundary; the
// length field inside it leaves the padding out. A 21-byte message takes 24 bytes.
std::vector<uint8_t> SimTlpPeer::packMessages(const std::vector<std::vector<uint8_t>>& messages)
{
    std::vector<uint8_t> packet;
    for (const auto& m : messages) {
        packet.insert(packet.end(), m.begin(), m.end());
        while (packet.size() % 4)
            packet.push_back(0);
    }
    return packet;
}

bool SimTlpPeer::decode(const uint8_t* bytes, size_t length, Segment* s)
{
    if (length < 8)
        return false;
    uint32_t w0 = Le32(bytes);
    uint32_t w1 = Le32(bytes + 4);
    s->length = uint16_t(w0);
    s->type = uint8_t(w0 >> 28);
    s->source = uint16_t(w1);
    s->destination = uint16_t(w1 >> 16);
    // Filled before the length check, so a message refused from here on can still be inspected
    // through segments().
    s->raw.assign(bytes, bytes + length);
    // The match is exact, so channel padding has to be cut off before a message comes here: a
    // length field of 12 needs 20 bytes.
    if (size_t(s->length) + 8 != length)
        return false;
    size_t at = 8;
    // Type 2 has an extra word ahead of the two segment words, so its shortest form is 20 bytes
    // against 16 for other types.
    if (s->type == 2) {
        if (length < at + 4)
            return false;
        uint32_t path = Le32(bytes + at);
        s->hasPathWord = true;
        s->pathMtu = uint16_t(path >> 16);
        s->hops = uint8_t(path);
        at += 4;
    }
    if (length < at + 8)
        return false;
    uint32_t seg0 = Le32(bytes + at);
    s->flags = uint8_t(seg0 >> 24);
    s->sequence = uint8_t(seg0 >> 8);
    s->edge = Le32(bytes + at + 4);
    at += 8;
    s->data.assign(bytes + at, bytes + length);
    return true;
}

// The caller holds mutex_. The edge is a position counted from the start of the stream, not a free
// size: a window of 4096 with 100 bytes consumed gives 4196.
uint32_t SimTlpPeer::ownEdgeLocked() const
{
    return receiveWindow_ + uint32_t(consumed_);
}

bool SimTlpPeer::receiveFromHost(const uint8_t* bytes, size_t length)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Segment s;
    if (!decode(bytes, length, &s)) {
        // A message that fails to decode is recorded with the fields read so far, but leaves the
        // sequence and window state alone.
        segments_.push_back(s);
        generation_++;
    changed_.notify_all();
        return false;
    }
    segments_.push_back(s);
    // The sequence number of a SYN becomes the new base without a check. open_ keeps a repeated
    // SYN, or the host's SYN after open(), from drawing another answer.
    if (s.flags & kSyn) {
        hostAddress_ = s.source;
        hostEdge_ = s.edge;
        lastHostSequence_ = s.sequence;
        if (answersOpen_ && !open_) {
            open_ = true;
            sendSegment(kSyn, {}, true);
        }
    } else {
        // The cast lets 0 follow 255. A gap or repeat is counted, but the segment is still
        // processed and its number becomes the new base, so one gap counts once.
        if (s.sequence != uint8_t(lastHostSequence_ + 1))
            sequenceErrors_++;
        lastHostSequence_ = s.sequence;
    }
    if (s.flags & (kData | kWindow))
        hostEdge_ = s.edge;
    if (s.flags & kData) {
        size_t room = ownEdgeLocked() - (uint32_t)received_.size();
        if (s.data.size() > room)
            windowOverruns_++;
        received_.insert(received_.end(), s.data.begin(), s.data.end());
        if (consumesData_) {
            // Must come before sendSegment, which computes the advertised edge from consumed_.
            consumed_ = received_.size();
            sendSegment(kWindow, {}, false);
        }
    }
    if (s.flags & kFin) {
        hostClosed_ = true;
        // sendSegment sets finSent_, so a FIN the device sent first is not repeated here.
        if (answersClose_ && !finSent_)
            sendSegment(kFin, {}, false);
    }
    generation_++;
    changed_.notify_all();
    return true;
}

// The caller holds mutex_. Each segment uses up a sequence number, window updates and heartbeats
// included, and the 8-bit counter wraps from 255 to 0.
void SimTlpPeer::sendSegment(uint8_t flags, const std::vector<uint8_t>& data, bool withPathWord)
{
    if (flags & kFin)
        finSent_ = true;
    std::vector<uint8_t> payload;
    if (withPathWord)
        PutLe32(payload, uint32_t(pathMtu_) << 16);
    PutLe32(payload, uint32_t(flags) << 24 | uint32_t(nextSequence_++) << 8);
    PutLe32(payload, ownEdgeLocked());
    payload.insert(payload.end(), data.begin(), data.end());
    emit(packMessages({message(withPathWord ? 2 : 1, address_, hostAddress_, payload)}));
}

void SimTlpPeer::emit(std::vector<uint8_t> packet)
{
    if (sink_)
        sink_(std::move(packet));
}

void SimTlpPeer::open(uint16_t hostAddress, bool requestHeartbeat)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hostAddress_ = hostAddress;
    open_ = true;
    sendSegment(uint8_t(kSyn | (requestHeartbeat ? kHeartbeatRequested : 0)), {}, true);
}

void SimTlpPeer::sendData(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The bytes go out as one segment, neither split to the path MTU nor held back by the host's
    // edge.
    sendSegment(kData, bytes, false);
}

void SimTlpPeer::sendWindowUpdate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sendSegment(kWindow, {}, false);
}

void SimTlpPeer::sendHeartbeat()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sendSegment(kHeartbeat, {}, false);
}

void SimTlpPeer::sendFin()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sendSegment(kFin, {}, false);
}

void SimTlpPeer::skipSequenceNumbers(uint8_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes a gap the host can notice: with 5 due next, a count of 3 sends 8 instead.
    nextSequence_ = uint8_t(nextSequence_ + count);
}

void SimTlpPeer::sendRawPacket(std::vector<uint8_t> packet)
{
    std::lock_guard<std::mutex> lock(mutex_);
    emit(std::move(packet));
}

void SimTlpPeer::consume(size_t n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Capped at what has arrived. The new edge reaches the host with the next segment, so call
    // sendWindowUpdate to announce it at once.
    consumed_ = std::min(received_.size(), consumed_ + n);
}

std::vector<SimTlpPeer::Segment> SimTlpPeer::segments() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return segments_;
}

std::vector<uint8_t> SimTlpPeer::receivedData() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t SimTlpPeer::segmentCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return segments_.size();
}

uint32_t SimTlpPeer::hostEdge() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hostEdge_;
}

uint32_t SimTlpPeer::ownEdge() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ownEdgeLocked();
}

uint16_t SimTlpPeer::hostAddress() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hostAddress_;
}

bool SimTlpPeer::hostClosed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hostClosed_;
}

int SimTlpPeer::sequenceErrors() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sequenceErrors_;
}

int SimTlpPeer::windowOverruns() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return windowOverruns_;
}

bool SimTlpPeer::waitFor(const std::function<bool(const SimTlpPeer&)>& pred, int timeoutMs) const
{
    // pred reads through the public accessors, which lock themselves.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The lock is released while pred runs, so a message may arrive after pred read the state.
        // Comparing the counter afterwards catches that and runs pred again instead of sleeping
        // through it.
        uint64_t seen = generation_;
        lock.unlock();
        bool done = pred(*this);
        lock.lock();
        if (done)
            return true;
        if (generation_ != seen)
            continue;
        // The wait wakes on host messages; a change made by consume alone does not end it. At the
        // deadline pred gets one last look.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            return pred(*this);
        }
    }
}

bool SimTlpPeer::waitForSegments(size_t count, int timeoutMs) const
{
    return waitFor([count](const SimTlpPeer& p) { return p.segmentCount() >= count; }, timeoutMs);
}

} // namespace sim
