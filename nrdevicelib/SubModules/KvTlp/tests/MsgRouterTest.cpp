/*
 * Checks the 8-byte transport header, the segment iterator and the router's splitting, forwarding
 * and route lookup. In the router tests a Source plays the receiving channel and a Capture the
 * target: Route queues a channel packet and runs the routing task on the test thread, the router
 * cuts it into messages, and targets complete them at once or later. Forwarded messages point into
 * the source's bytes, so the packet goes back to the Source only after the last completion. Its
 * status list and pool.inUse show whether that happened once and without leftovers.
 */
#include "MsgRouter.h"
#include "MsgTransportProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// A target that records what it is given: where each message lies (it must
// point into the channel packet, not a copy) and its bytes.
struct Capture {
    MsgChannel channel;
    // When set, packets are kept in held instead of completed, so the channel packet they point
    // into stays borrowed.
    bool hold = false;
    // A non-zero value is returned as the send error; the packet is then neither recorded nor
    // completed, which leaves it to the router.
    int refuse = 0;
    std::vector<MsgPacket*> held;
    std::vector<const uint8_t*> where;
    std::vector<std::vector<uint8_t>> bytes;

    explicit Capture(uint32_t mtu)
    {
        // The context leads the static callback back to this object, so a Capture must stay where
        // it was built while it is in use.
        channel = MsgChannel{nullptr, mtu, QueueOut, nullptr, this};
    }

    static int QueueOut(MsgChannel* channel, MsgPacket* packet)
    {
        Capture* self = (Capture*)channel->context;
        if (self->refuse)
            return self->refuse;
        // Recording comes before completion, because completing the last message gives the source
        // bytes back. One segment is enough to read: a message forwarded in place is contiguous.
        self->where.push_back(packet->segments[0].data);
        self->bytes.emplace_back(packet->segments[0].data, packet->segments[0].data + packet->totalLength);
        if (self->hold)
            self->held.push_back(packet);
        else
            packet->completion(packet->context, packet, 0);
        return 0;
    }

    void CompleteHeld()
    {
        for (MsgPacket* p : held)
            p->completion(p->context, p, 0);
        held.clear();
    }
};

// The channel that received the bytes and wants them back.
struct Source {
    MsgChannel channel;
    std::vector<int> statuses;
    // The 512 is this channel's MTU. It has no send function, so it can serve as a source but not
    // as a target.
    explicit Source(MsgRouter* router) { channel = MsgChannel{router, 512, nullptr, Done, this}; }
    static void Done(MsgChannel* channel, MsgChannelPacket*, int status)
    {
        ((Source*)channel->context)->statuses.push_back(status);
    }
};

struct Router : testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(TaskManager_Init(&tasks), 0);
        ASSERT_EQ(ObjectPool_Init(&pool, 64, 64), 0);
        ASSERT_EQ(MsgRouter_Init(&router, &tasks, &pool, table, 64), 0);
    }
    void TearDown() override
    {
        MsgRouter_Destroy(&router);
        ObjectPool_Destroy(&pool);
        TaskManager_Destroy(&tasks);
    }
    // Hands a packet to the router and runs the routing task here.
    void Route(std::vector<uint8_t>& bytes, int32_t kind = kMsgChannelPacketRaw)
    {
        // The packet is a fixture member because a holding target can keep it borrowed after Route
        // returns; the caller's bytes must live as long.
        packet = MsgChannelPacket{};
        packet.kind = kind;
        packet.channel = &source.channel;
        packet.data = bytes.empty() ? nullptr : bytes.data();
        packet.length = bytes.size();
        // Accepting the packet says nothing about its content: even a refused kind returns 0 here,
        // and the verdict arrives through Source::Done once the task has run.
        ASSERT_EQ(MsgRouter_HandleChannelInPacket(&router, &packet), 0);
        TaskManager_ExecuteTasks(&tasks);
    }

    TaskManager tasks;
    ObjectPool pool;
    MsgRouter router;
    MsgRoutingEntry table[64];
    Source source{&router};
    MsgChannelPacket packet;
};

// Two messages from 0x0305 to 0x2002 of 3 and 8 payload bytes, written out
// by hand from the wire layout: 28 bytes with the padding.
std::vector<uint8_t> TwoMessages()
{
    // The first message takes 8 + 3 = 11 bytes and is padded to a multiple of 4, so the second
    // starts at offset 12 and ends at 12 + 16 = 28. Lengths and addresses are little-endian.
    return {
        0x03, 0x00, 0x00, 0x18, 0x05, 0x03, 0x02, 0x20, 'a', 'b', 'c', 0x00,
        0x08, 0x00, 0x00, 0x18, 0x05, 0x03, 0x02, 0x20, '1', '2', '3', '4', '5', '6', '7', '8',
    };
}

} // namespace

TEST(TransportHeaderTest, PacksTheWireLayout)
{
    MsgTransportHeader header = {kMsgTypeStreamOpen, 2, 12, 0x2080, 0x2002};
    uint8_t bytes[8];
    MsgTransportHeader_Pack(&header, bytes);
    // Byte 3 holds the type in its upper half and the version in bits 2-3: (2 << 4) | (2 << 2) =
    // 0x28. Source 0x2080 becomes 80 20.
    const uint8_t expected[8] = {0x0C, 0x00, 0x00, 0x28, 0x80, 0x20, 0x02, 0x20};
    EXPECT_EQ(0, memcmp(bytes, expected, 8));
    header.type = kMsgTypePlain;
    MsgTransportHeader_Pack(&header, bytes);
    EXPECT_EQ(bytes[3], 0x18);
    // Only the low bits of type and version are packed.
    header = {0x31, 0x7, 0xFFFF, 1, 2};
    MsgTransportHeader_Pack(&header, bytes);
    // 0x31 keeps its low four bits, 1, and 7 its low two, 3: (1 << 4) | (3 << 2) = 0x1C.
    EXPECT_EQ(bytes[3], 0x1C); // type 1, version 3

    // Received: bits 16-25 ignored, any version accepted.
    const uint8_t received[8] = {0x10, 0x00, 0xFF, 0x13, 0x34, 0x12, 0x78, 0x56};
    MsgTransportHeader_Unpack(&header, received);
    EXPECT_EQ(header.length, 16);
    EXPECT_EQ(header.version, 0);
    EXPECT_EQ(header.type, 1);
    EXPECT_EQ(header.source, 0x1234);
    EXPECT_EQ(header.destination, 0x5678);
}

TEST(SegmentIterTest, ReadsAcrossSegmentBordersUpToTheTotal)
{
    uint8_t a[3] = {1, 2, 3}, b[1] = {4}, c[4] = {5, 6, 7, 8};
    // The empty segment with a null pointer must be stepped over without being read.
    MsgSegment segments[4] = {{a, 3}, {nullptr, 0}, {b, 1}, {c, 4}};
    MsgPacket packet = {};
    packet.segments = segments;
    packet.totalLength = 7; // the last byte of c is not part of the message
    MsgSegmentIter iter;
    MsgSegmentIter_Init(&iter, &packet);
    uint8_t out[16] = {};
    // The read takes 1 and 2, the skip passes 3 and 4 across the empty segment, and the last read
    // asks for 16 but gets 5, 6 and 7, where totalLength ends.
    EXPECT_EQ(MsgSegmentIter_Read(&iter, out, 2), 2u);
    EXPECT_EQ(MsgSegmentIter_Skip(&iter, 2), 2u);
    EXPECT_EQ(MsgSegmentIter_Read(&iter, out + 2, 16), 3u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(out[4], 7);
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(MsgSegmentIter_Read(&iter, out, 1), 0u);
}

TEST_F(Router, SplitsAChannelPacketInPlace)
{
    Capture target(0xFFFF);
    // Bits set in the mask are free, so this entry covers 0x2000 to 0x20FF.
    MsgRouter_AddRoutingEntry(&router, 0x2000, 0xFF, 0, &target.channel);
    std::vector<uint8_t> bytes = TwoMessages();
    Route(bytes);
    ASSERT_EQ(target.where.size(), 2u);
    EXPECT_EQ(target.where[0], bytes.data());
    EXPECT_EQ(target.where[1], bytes.data() + 12);
    // The padding byte is not part of the message: 11 bytes, not 12.
    EXPECT_EQ(target.bytes[0].size(), 11u);
    EXPECT_EQ(target.bytes[1].size(), 16u);
    EXPECT_EQ(source.statuses, (std::vector<int>{0}));
    EXPECT_EQ(pool.inUse, 0);
}

TEST_F(Router, WalksOnlyWholeMessages)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t delivered;
    } cases[] = {
        {"cut to 27 bytes", [] { auto b = TwoMessages(); b.pop_back(); return b; }(), 1},
        {"7 trailing bytes", [] { auto b = TwoMessages(); b.insert(b.end(), 7, 0xAA); return b; }(), 2},
        {"length running past the end", {0x10, 0x00, 0x00, 0x18, 0x05, 0x03, 0x02, 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0},
        {"fewer than 8 bytes", {0x00, 0x00, 0x00, 0x18, 0x05}, 0},
    };
    for (Case& c : cases) {
        Capture target(0xFFFF);
        MsgRouter_AddRoutingEntry(&router, 0x2000, 0xFF, 0, &target.channel);
        source.statuses.clear();
        Route(c.bytes);
        EXPECT_EQ(target.where.size(), c.delivered) << c.what;
        EXPECT_EQ(source.statuses, (std::vector<int>{0})) << c.what;
        // The target dies with this iteration, and its entry would otherwise win over the next
        // equal one.
        MsgRouter_RemoveChannel(&router, &target.channel);
    }
}

TEST_F(Router, RefusesOtherPacketKindsAndEmptyPackets)
{
    Capture target(0xFFFF);
    MsgRouter_AddRoutingEntry(&router, 0x2000, 0xFF, 0, &target.channel);
    std::vector<uint8_t> bytes = TwoMessages();
    // Kind 1 is not the raw kind. Both refusals give the packet back with -3 before any message is
    // cut out.
    Route(bytes, 1);
    std::vector<uint8_t> empty;
    Route(empty);
    EXPECT_EQ(source.statuses, (std::vector<int>{-3, -3}));
    EXPECT_TRUE(target.where.empty());
}

TEST_F(Router, GivesThePacketBackOnceAfterTheLastCompletion)
{
    Capture target(0xFFFF);
    target.hold = true;
    MsgRouter_AddRoutingEntry(&router, 0x2000, 0xFF, 0, &target.channel);
    std::vector<uint8_t> bytes = TwoMessages();
    Route(bytes);
    ASSERT_EQ(target.held.size(), 2u);
    EXPECT_TRUE(source.statuses.empty()); // forwarded messages still point into it
    MsgPacket* first = target.held[0];
    first->completion(first->context, first, -9103); // a failure is not passed on
    EXPECT_TRUE(source.statuses.empty());
    MsgPacket* second = target.held[1];
    // From another thread, as a channel's event thread would.
    std::thread([&] { second->completion(second->context, second, 0); }).join();
    EXPECT_EQ(source.statuses, (std::vector<int>{0}));
    EXPECT_EQ(pool.inUse, 0);
}

TEST_F(Router, DropsUnroutableAndRefusedMessages)
{
    Capture refusing(0xFFFF);
    // The target leaves a refused packet uncompleted, so the router has to release it and count it
    // as finished. Otherwise the source would never get its packet back.
    refusing.refuse = -1;
    MsgRouter_AddRoutingEntry(&router, 0x2000, 0xFF, 0, &refusing.channel);
    std::vector<uint8_t> bytes = TwoMessages();
    Route(bytes);
    EXPECT_EQ(source.statuses, (std::vector<int>{0}));
    MsgRouter_RemoveChannel(&router, &refusing.channel);
    Route(bytes); // no route at all
    EXPECT_EQ(source.statuses, (std::vector<int>{0, 0}));
    EXPECT_EQ(pool.inUse, 0);
}

TEST_F(Router, RewritesThePathWordOfAStreamOpenRequest)
{
    struct Case {
        uint32_t targetMtu;
        uint8_t hops;
        uint8_t mtuLow, mtuHigh, wantHops;
    } cases[] = {
        {0xFFFF, 0, 0x00, 0x02, 1},   // 512 stays 512
        {256, 0, 0x00, 0x01, 1},      // lowered to the target's 256
        {0xFFFF, 255, 0x00, 0x02, 0}, // hop count wraps
    };
    for (const Case& c : cases) {
        Capture target(c.targetMtu);
        MsgRouter_AddRoutingEntry(&router, 0x2000, 0xFF, 0, &target.channel);
        // SYN from 0x0305 to 0x2002: path word MTU 512 with a stray bit 8
        // set, then the segment words.
        std::vector<uint8_t> bytes = {0x0C, 0x00, 0x00, 0x28, 0x05, 0x03, 0x02, 0x20,
                                      c.hops, 0x01, 0x00, 0x02,
                                      0x00, 0x01, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00};
        // The path word lies behind the 8-byte header: byte 8 counts hops, bytes 10-11 hold the
        // MTU in little-endian order, so 00 02 is 512 and 00 01 is 256.
        Route(bytes);
        ASSERT_EQ(target.bytes.size(), 1u);
        const std::vector<uint8_t>& got = target.bytes[0];
        EXPECT_EQ(got[8], c.wantHops);
        EXPECT_EQ(got[9], 0x00); // bits 8-15 cleared
        EXPECT_EQ(got[10], c.mtuLow);
        EXPECT_EQ(got[11], c.mtuHigh);
        EXPECT_EQ(bytes[8], c.wantHops); // in place, not a copy
        MsgRouter_RemoveChannel(&router, &target.channel);
    }
}

TEST_F(Router, SmallestMaskWinsAndTheEarliestAmongEquals)
{
    MsgChannel a = {}, b = {}, c = {};
    // An address matches once its masked bits are set aside. 0x0305 fits both a (0x0300-0x03FF)
    // and b (0x0000-0x0FFF), and a wins with the smaller mask; 0x0405 fits b alone.
    ASSERT_EQ(MsgRouter_AddRoutingEntry(&router, 0x0300, 0x00FF, 0, &a), 0);
    ASSERT_EQ(MsgRouter_AddRoutingEntry(&router, 0x0000, 0x0FFF, 0, &b), 0);
    ASSERT_EQ(MsgRouter_AddRoutingEntry(&router, 0x0300, 0x00FF, 0, &c), 0); // same as a, later
    ASSERT_EQ(MsgRouter_AddRoutingEntry(&router, 0x0301, 0x00FF, 0, &c), 0); // has bits in its mask
    struct Case {
        uint16_t address;
        int result;
        MsgChannel* target;
    } cases[] = {
        {0x0305, 0, &a}, {0x03ED, 0, &a}, {0x0405, 0, &b}, {0x0000, 0, &b}, {0x2005, -21, nullptr},
    };
    for (const Case& k : cases) {
        // A non-null marker; the target is compared only after a successful lookup.
        MsgChannel* target = (MsgChannel*)1;
        EXPECT_EQ(MsgRouter_GetRoutingInfo(&router, k.address, &target), k.result) << std::hex << k.address;
        if (k.result == 0) {
            EXPECT_EQ(target, k.target) << std::hex << k.address;
        }
    }
    MsgRouter_RemoveChannel(&router, &a);
    MsgChannel* target = nullptr;
    EXPECT_EQ(MsgRouter_GetRoutingInfo(&router, 0x0305, &target), 0);
    EXPECT_EQ(target, &c);
    // Four entries were added and one removed. The entry for b moves from index 1 to 0, since
    // removal closes the gap and keeps the order that decides between equal masks.
    EXPECT_EQ(router.count, 3u);
    EXPECT_EQ(router.table[0].target, &b); // the others keep their order
}

TEST_F(Router, AFullTableRefusesMoreEntries)
{
    MsgChannel a = {};
    // The entries cover nodes 0x00 to 0x3F. 0x7F05 lies outside them, so the failed lookup below
    // shows that the refused entry was not stored.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(MsgRouter_AddRoutingEntry(&router, (uint16_t)(i << 8), 0xFF, 0, &a), 0);
    EXPECT_EQ(MsgRouter_AddRoutingEntry(&router, 0x7F00, 0xFF, 0, &a), -31);
    EXPECT_EQ(router.count, 64u);
    EXPECT_EQ(MsgRouter_GetRoutingInfo(&router, 0x7F05, nullptr), -21);
    // Announcing a channel or its connection works with a full table, since neither adds a route.
    EXPECT_EQ(MsgRouter_AddChannel(&router, &a), 0);
    EXPECT_EQ(MsgRouter_HandleChannelEvent(&router, &a, kMsgChannelConnected), 0);
}
