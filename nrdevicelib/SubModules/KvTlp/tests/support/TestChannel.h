#pragma once

#include "MsgCore.h"
#include "MsgRouter.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace sim {
class SimTlpPeer;
}

// A channel on a router for tests: what the host sends through it is copied
// out (and handed to an attached device-side peer), and what the peer sends
// comes back in as channel packets. Completions can be held back to model a
// slow transfer, and sends refused.
class TestChannel {
public:
    TestChannel(MsgRouter* router, uint16_t address, uint16_t mask, uint32_t mtu);
    ~TestChannel(); // removes its routes and waits for its packets to come back

    MsgChannel* channel() { return &channel_; }
    void attach(sim::SimTlpPeer* peer);

    // Host to device.
    void holdCompletions(bool on);
    size_t heldCount() const;
    bool waitForHeld(size_t count, int timeoutMs = 5000) const;
    void completeHeld(int status);
    void refuseSends(int error); // 0 accepts again
    // A refused send waits in the channel until released: the stream has
    // handed its segment over but does not know yet that it failed.
    void holdRefusals(bool on);
    bool waitForHeldRefusal(int timeoutMs = 5000) const;
    void releaseRefusals();
    std::vector<std::vector<uint8_t>> sent() const;
    size_t sentCount() const;

    // Device to host: one channel packet, handed to the router.
    void inject(const std::vector<uint8_t>& packet, int32_t kind = kMsgChannelPacketRaw);
    bool waitForReturned(int timeoutMs = 5000) const; // every injected packet given back
    std::vector<int> returnedStatuses() const;

private:
    struct InPacket {
        MsgChannelPacket packet;
        std::vector<uint8_t> bytes;
    };

    static int QueueOut(MsgChannel* channel, MsgPacket* packet);
    static void InPacketDone(MsgChannel* channel, MsgChannelPacket* packet, int status);

    MsgChannel channel_;
    MsgRouter* router_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    sim::SimTlpPeer* peer_ = nullptr;
    bool hold_ = false;
    int refuse_ = 0;
    bool holdRefusals_ = false;
    size_t refusalsHeld_ = 0;
    std::vector<MsgPacket*> held_;
    std::vector<std::vector<uint8_t>> sent_;
    size_t outstanding_ = 0;
    std::vector<int> returned_;
};
