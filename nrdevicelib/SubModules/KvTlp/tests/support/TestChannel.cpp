/*
 * Stands in for a real transport below a message router. Outgoing packets are flattened, shown to
 * an attached peer, recorded, and then completed at once or kept until completeHeld(). Incoming
 * bytes are wrapped in a heap record that the router gives back through InPacketDone(). One mutex
 * guards the switches, lists and counters, and one condition variable wakes the waiting calls.
 * Completions, the peer and the router are called with that mutex free, because they may call back
 * into the channel.
 */
#include "TestChannel.h"

#include "MsgTransportProtocol.h"
#include "SimTlpPeer.h"

#include <chrono>

// The callbacks and context are filled in before the router learns of the channel, since from then
// on it may use them.
TestChannel::TestChannel(MsgRouter* router, uint16_t address, uint16_t mask, uint32_t mtu) : router_(router)
{
    channel_.router = router;
    channel_.mtu = mtu;
    channel_.queueOut = QueueOut;
    channel_.inPacketDone = InPacketDone;
    channel_.context = this;
    MsgRouter_AddChannel(router, &channel_);
    MsgRouter_AddRoutingEntry(router, address, mask, 0, &channel_);
}

TestChannel::~TestChannel()
{
    // Leaves the router first so that no new traffic arrives, then waits for injected packets,
    // whose return still uses this object. Sends still held are completed last, so their owners
    // get them back.
    MsgRouter_RemoveChannel(router_, &channel_);
    waitForReturned();
    completeHeld(0);
}

void TestChannel::attach(sim::SimTlpPeer* peer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_ = peer;
    }
    // The peer's sink captures this channel, so the peer must not send through it once the channel
    // is gone.
    if (peer)
        peer->setSink([this](std::vector<uint8_t> packet) { inject(packet); });
}

void TestChannel::holdCompletions(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = on;
}

size_t TestChannel::heldCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

bool TestChannel::waitForHeld(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return held_.size() >= count; });
}

void TestChannel::completeHeld(int status)
{
    std::vector<MsgPacket*> packets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the list under the lock hands each packet to one caller, and the completions
        // below can queue new sends without a deadlock.
        packets.swap(held_);
    }
    for (MsgPacket* packet : packets)
        packet->completion(packet->context, packet, status);
}

void TestChannel::refuseSends(int error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = error;
}

void TestChannel::holdRefusals(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdRefusals_ = on;
}

bool TestChannel::waitForHeldRefusal(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return refusalsHeld_ > 0; });
}

void TestChannel::releaseRefusals()
{
    // Wakes every refused send that is waiting. The refusal code itself stays set until
    // refuseSends(0).
    std::lock_guard<std::mutex> lock(mutex_);
    holdRefusals_ = false;
    changed_.notify_all();
}

std::vector<std::vector<uint8_t>> TestChannel::sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

size_t TestChannel::sentCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
}

int TestChannel::QueueOut(MsgChannel* channel, MsgPacket* packet)
{
    TestChannel* self = (TestChannel*)channel->context;
    // A packet may consist of several segments, so it is read into one buffer. This happens before
    // any completion, after which the packet belongs to its sender again.
    std::vector<uint8_t> bytes(packet->totalLength);
    MsgSegmentIter iter;
    MsgSegmentIter_Init(&iter, packet);
    MsgSegmentIter_Read(&iter, bytes.data(), bytes.size());

    sim::SimTlpPeer* peer = nullptr;
    bool hold = false;
    {
        std::unique_lock<std::mutex> lock(self->mutex_);
        // A refused send returns its error without a completion, and neither the peer nor sent_
        // sees it.
        if (self->refuse_ != 0) {
            if (self->holdRefusals_) {
                self->refusalsHeld_++;
                self->changed_.notify_all();
                // The wait gives up the mutex, so releaseRefusals() can get in and end it.
                self->changed_.wait(lock, [self] { return !self->holdRefusals_; });
                self->refusalsHeld_--;
            }
            return self->refuse_;
        }
        // Both values are copied here, so a change made while the peer runs applies from the next
        // send.
        peer = self->peer_;
        hold = self->hold_;
    }
    // The peer has seen the bytes before anyone waiting on this channel wakes.
    if (peer)
        peer->receiveFromHost(bytes.data(), bytes.size());
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->sent_.push_back(bytes);
        if (hold)
            self->held_.push_back(packet);
        self->changed_.notify_all();
    }
    if (!hold)
        packet->completion(packet->context, packet, 0);
    return 0;
}

// Wraps a copy of the bytes in a record that lives until InPacketDone() deletes it, so the
// caller's vector may go as soon as this returns.
void TestChannel::inject(const std::vector<uint8_t>& bytes, int32_t kind)
{
    InPacket* in = new InPacket();
    in->bytes = bytes;
    in->packet.kind = kind;
    in->packet.channel = &channel_;
    in->packet.data = in->bytes.empty() ? nullptr : in->bytes.data();
    in->packet.length = in->bytes.size();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the hand-over, because the router may give the packet back before the
        // call below returns; the unsigned count would otherwise drop below zero.
        outstanding_++;
    }
    MsgRouter_HandleChannelInPacket(router_, &in->packet);
}

void TestChannel::InPacketDone(MsgChannel* channel, MsgChannelPacket* packet, int status)
{
    TestChannel* self = (TestChannel*)channel->context;
    delete (InPacket*)packet; // the packet record comes first
    // Held through the notify, so a destructor waiting for the last packet cannot go on and
    // destroy the condition variable while it is still in use.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->outstanding_--;
    self->returned_.push_back(status);
    self->changed_.notify_all();
}

bool TestChannel::waitForReturned(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return outstanding_ == 0; });
}

std::vector<int> TestChannel::returnedStatuses() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return returned_;
}
