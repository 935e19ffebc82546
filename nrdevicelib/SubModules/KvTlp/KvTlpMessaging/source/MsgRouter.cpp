/*
 * Takes packets received by channels, splits them into messages and queues each message on the
 * channel that the routing table names for its destination. A packet enters through
 * MsgRouter_HandleChannelInPacket, waits on the inbound list and is taken apart by MsgRouterTask,
 * which passes every message found to ForwardMessage. The messages point into the packet, so a
 * reference count keeps it with the router until the last one completes. The lock covers the list
 * and the table only and is not held while a target's queueOut runs.
 */
#include "MsgRouter.h"

#include "Atomic.h"
#include "MsgTransportProtocol.h"

#include <stddef.h>

namespace {

// A forwarded message: a descriptor of 64 bytes from the router's pool that
// points into the channel packet, never a copy.
struct RouterSubPacket {
    // Must stay the first member: the completion frees the descriptor through the address of this
    // packet.
    MsgPacket packet;
    MsgSegment segment;
};
static_assert(sizeof(RouterSubPacket) <= 64, "descriptors come from a pool of 64-byte objects");

MsgRouter* RouterFromTask(DeferredTask* task)
{
    return (MsgRouter*)((char*)task - offsetof(MsgRouter, routingTask));
}

void GiveBack(MsgChannelPacket* packet, int status)
{
    MsgChannel* channel = packet->channel;
    if (channel && channel->inPacketDone)
        channel->inPacketDone(channel, packet, status);
}

// The walk in MsgRouterTask holds one reference and each forwarded message another; whoever drops
// the last one returns the packet to its channel.
void Release(MsgChannelPacket* packet)
{
    if (Atomic_Decrement(&packet->refCount) == 0)
        GiveBack(packet, 0);
}

} // namespace

int MsgRouter_Init(MsgRouter* router, TaskManager* tasks, ObjectPool* pool, MsgRoutingEntry* table,
                   uint32_t capacity)
{
    router->pool = pool;
    List_Init(&router->inbound);
    router->table = table;
    router->count = 0;
    // Without a table the capacity is zero, so every added entry is refused as table full.
    router->capacity = table ? capacity : 0;
    DeferredTask_Init(&router->routingTask, tasks, MsgRouterTask);
    return CriticalSection_Init(&router->lock);
}

int MsgRouter_Destroy(MsgRouter* router)
{
    // The task goes before the lock because MsgRouterTask enters that lock.
    DeferredTask_Destroy(&router->routingTask);
    CriticalSection_Destroy(&router->lock);
    return 0;
}

int MsgRouter_AddChannel(MsgRouter* router, MsgChannel* channel)
{
    (void)router;
    (void)channel;
    return 0;
}

int MsgRouter_HandleChannelEvent(MsgRouter* router, MsgChannel* channel, int event)
{
    (void)router;
    (void)channel;
    (void)event;
    return 0;
}

int MsgRouter_AddRoutingEntry(MsgRouter* router, uint16_t address, uint16_t mask, int unused, MsgChannel* target)
{
    (void)unused;
    int result = 0;
    CriticalSection_Enter(&router->lock);
    if (router->count >= router->capacity) {
        result = kMsgRouterTableFull;
    } else {
        MsgRoutingEntry& entry = router->table[router->count++];
        entry.address = address;
        entry.mask = mask;
        entry.target = target;
    }
    CriticalSection_Exit(&router->lock);
    return result;
}

int MsgRouter_RemoveChannel(MsgRouter* router, MsgChannel* target)
{
    CriticalSection_Enter(&router->lock);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < router->count; ++i) {
        // Closes the gaps in place and keeps the order of the remaining entries, which decides
        // between equal masks on lookup.
        if (router->table[i].target != target)
            router->table[kept++] = router->table[i];
    }
    router->count = kept;
    CriticalSection_Exit(&router->lock);
    return 0;
}

bool GetRoutingInfoForAddress(MsgRouter* router, uint16_t address, MsgChannel** target)
{
    CriticalSection_Enter(&router->lock);
    const MsgRoutingEntry* best = nullptr;
    for (uint32_t i = 0; i < router->count; ++i) {
        const MsgRoutingEntry& entry = router->table[i];
        // Set mask bits are ignored in the address, so an entry's own address must have them
        // clear. With mask 0x00FF, address 0x1285 becomes 0x1200 and matches an entry for 0x1200.
        if ((uint16_t)(address & ~entry.mask) != entry.address)
            continue;
        // The numerically smallest mask wins, so an exact entry with mask 0 beats a range; on a
        // tie the earlier entry stays.
        if (!best || entry.mask < best->mask)
            best = &entry;
    }
    MsgChannel* found = best ? best->target : nullptr;
    CriticalSection_Exit(&router->lock);
    // Null is stored when nothing matches, but also when the matching entry has a null target, so
    // callers that need a channel check both.
    if (target)
        *target = found;
    return best != nullptr;
}

int MsgRouter_GetRoutingInfo(MsgRouter* router, uint16_t address, MsgChannel** target)
{
    return GetRoutingInfoForAddress(router, address, target) ? 0 : kMsgRouterNoRoute;
}

int MsgRouter_HandleChannelInPacket(MsgRouter* router, MsgChannelPacket* packet)
{
    CriticalSection_Enter(&router->lock);
    packet->link.next = nullptr;
    packet->link.prev = nullptr;
    List_PushBack(&router->inbound, &packet->link);
    CriticalSection_Exit(&router->lock);
    DeferredTask_Schedule(&router->routingTask);
    return 0;
}

void RouterSubPacketCompleted(void* channelPacket, MsgPacket* message, int status)
{
    (void)status; // the status of a forwarded message is not passed on
    MsgChannelPacket* packet = (MsgChannelPacket*)channelPacket;
    // The pool is reached through the packet, so this comes before Release, which may hand the
    // packet back.
    ObjectPool_Free(packet->channel->router->pool, message);
    Release(packet);
}

namespace {

void ForwardMessage(MsgRouter* router, MsgChannelPacket* packet, uint8_t* message, uint16_t length)
{
    RouterSubPacket* sub = (RouterSubPacket*)ObjectPool_Allocate(router->pool);
    if (!sub)
        return; // dropped; the sender finds out through its own time-outs
    sub->segment.data = message;
    sub->segment.length = (uint64_t)length + kMsgTransportHeaderSize;
    sub->packet.link.next = nullptr;
    sub->packet.link.prev = nullptr;
    sub->packet.completion = RouterSubPacketCompleted;
    sub->packet.context = packet;
    sub->packet.totalLength = sub->segment.length;
    sub->packet.segments = &sub->segment;
    // Counted before queueOut, since the completion that drops this reference may run before
    // queueOut returns.
    Atomic_Increment(&packet->refCount);

    MsgTransportHeader header;
    MsgTransportHeader_Unpack(&header, message);
    MsgChannel* target = nullptr;
    if (!GetRoutingInfoForAddress(router, header.destination, &target) || !target || !target->queueOut) {
        ObjectPool_Free(router->pool, sub);
        // A plain decrement is enough: the walk still holds its own reference, so the count cannot
        // reach zero here.
        Atomic_Decrement(&packet->refCount);
        return;
    }
    // The word after the header carries the path MTU in its upper 16 bits and a hop count in the
    // low 8. It is rewritten inside the channel packet, before the target sees it: 0x10000002
    // through a target with MTU 2048 becomes 0x08000003. The length check keeps the rewrite within
    // this message.
    if (header.type == kMsgTypeStreamOpen && header.length >= 4) {
        uint8_t* pathWord = message + kMsgTransportHeaderSize;
        uint32_t word = MsgTransport_ReadWord(pathWord);
        uint32_t mtu = word >> 16;
        if (target->mtu < mtu)
            mtu = target->mtu;
        uint32_t hops = (word + 1) & 0xFF;
        MsgTransport_WriteWord(pathWord, (mtu << 16) | hops);
    }
    // A negative result is taken as a refusal, with no completion to follow, so the descriptor and
    // the reference are undone here.
    if (target->queueOut(target, &sub->packet) < 0) {
        ObjectPool_Free(router->pool, sub);
        Atomic_Decrement(&packet->refCount);
    }
}

} // namespace

void MsgRouterTask(DeferredTask* task)
{
    MsgRouter* router = RouterFromTask(task);
    for (;;) {
        CriticalSection_Enter(&router->lock);
        MsgChannelPacket* packet = (MsgChannelPacket*)List_PopFront(&router->inbound);
        CriticalSection_Exit(&router->lock);
        if (!packet)
            return;
        if (packet->kind != kMsgChannelPacketRaw || packet->length == 0 || !packet->data) {
            GiveBack(packet, kMsgRouterWrongPacket);
            continue;
        }
        // The walk's own reference; without it, the first message to complete could return the
        // packet while the rest is still being read.
        Atomic_Set(&packet->refCount, 1);
        uint64_t position = 0;
        // No step exceeds what is left, so the subtraction cannot wrap; a tail shorter than a
        // header is ignored.
        while (packet->length - position >= kMsgTransportHeaderSize) {
            uint8_t* message = packet->data + position;
            MsgTransportHeader header;
            MsgTransportHeader_Unpack(&header, message);
            uint64_t step = MsgTransport_MessageStep(header.length);
            if (step > packet->length - position)
                break; // a length that runs past the end ends the walk
            ForwardMessage(router, packet, message, header.length);
            position += step;
        }
        Release(packet);
    }
}
