// Channel packets from a device into the router, as a bulk channel hands
// them in: the router's parsing and routing, and the segments that reach a
// listening stream port (which is answered, and accepted once opened).
// Input: packets, each a two-byte little-endian length and its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <vector>

#include "MsgCore.h"
#include "MsgRouter.h"
#include "MsgStreamPort.h"
#include "TaskManager.h"
#include "TlpRouter.h"

namespace {

struct InPacket {
    MsgChannelPacket packet;
    std::vector<uint8_t> bytes;
};

struct Probe {
    DeferredTask task;
    std::promise<void> ran;
};

// One router for the whole run, without its timer thread, and one channel
// for the device's addresses whose sends complete at once.
struct Node {
    TlpRouter router{0x2000, false};
    MsgChannel channel{};

    Node()
    {
        if (router.Init() != 0)
            __builtin_trap();
        channel.router = &router.router;
        channel.mtu = 0xFFFF;
        channel.queueOut = [](MsgChannel*, MsgPacket* packet) {
            packet->completion(packet->context, packet, 0);
            return 0;
        };
        channel.inPacketDone = [](MsgChannel*, MsgChannelPacket* packet, int) { delete (InPacket*)packet; };
        MsgRouter_AddChannel(&router.router, &channel);
        MsgRouter_AddRoutingEntry(&router.router, 0x0000, 0x0FFF, 0, &channel);
    }

    // Lets the router thread finish what is queued, and what that queues.
    void drain()
    {
        for (int round = 0; round < 3; ++round) {
            Probe probe;
            DeferredTask_Init(&probe.task, &router.tasks, [](DeferredTask* t) { ((Probe*)t)->ran.set_value(); });
            std::future<void> done = probe.ran.get_future();
            DeferredTask_Schedule(&probe.task);
            done.wait();
            DeferredTask_Destroy(&probe.task);
        }
    }

    void inject(const uint8_t* bytes, size_t length)
    {
        InPacket* in = new InPacket();
        in->bytes.assign(bytes, bytes + length);
        in->packet.kind = kMsgChannelPacketRaw;
        in->packet.channel = &channel;
        in->packet.data = in->bytes.empty() ? nullptr : in->bytes.data();
        in->packet.length = in->bytes.size();
        MsgRouter_HandleChannelInPacket(&router.router, &in->packet);
        drain();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Node* node = new Node; // lives for the run
    std::vector<uint8_t> memory(512 + 512);
    MsgPort_Stream stream;
    if (MsgPort_Stream_Init(&stream, &node->router.portManager, memory.data(), 512, 512) != 0)
        return 0;
    uint16_t local = 0;
    MsgPort_Stream_Bind(&stream, 0x2080, &local);
    MsgPort_Stream_Listen(&stream);
    bool accepted = false;
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t length = data[pos] | static_cast<size_t>(data[pos + 1]) << 8;
        pos += 2;
        if (length > size - pos)
            length = size - pos;
        node->inject(data + pos, length);
        pos += length;
        // An open request has arrived: answer it (Accept returns at once).
        if (!accepted && MsgPort_Stream_GetState(&stream) == kStreamStateSynReceived) {
            MsgPort_Stream_Accept(&stream);
            accepted = true;
            node->drain();
        }
    }
    MsgPort_Stream_Abort(&stream);
    uint8_t byte;
    MsgPort_Stream_Read(&stream, &byte, 1);
    MsgPort_Stream_Destroy(&stream);
    node->drain();
    return 0;
}
