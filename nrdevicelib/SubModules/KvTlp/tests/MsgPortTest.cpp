/*
 * Exercises the port manager, plain ports and datagram ports on a real router without a hardware
 * channel: messages are handed straight to HandleIncomingMsg or sent from one local port to
 * another. The fixture builds task manager, object pool, router and manager in that order, because
 * later ones take pointers to earlier ones, and takes them down in reverse. The manager owns node
 * 0x20, so 0x20xx addresses are local. Plain ports log their events in a recorder, while the
 * datagram tests put a send on a second thread where it blocks until the receiver completes the
 * message.
 */
#include "MsgDatagramPort.h"
#include "MsgPortManager.h"
#include "MsgRouter.h"
#include "MsgTransportProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// The port has to stay the first member: Record receives a MsgPort* and casts it to the Recorder
// around it.
struct Recorder {
    MsgPort port;
    std::vector<int> events;
    std::vector<uintptr_t> arguments;
    int result = 0;
};

int Record(MsgPort* port, int event, void* argument)
{
    Recorder* r = (Recorder*)port;
    r->events.push_back(event);
    r->arguments.push_back((uintptr_t)argument);
    // Whoever takes a message must complete it, so it is handed back here with status 0. A tick
    // carries a plain number in the pointer instead, which is why arguments are stored as
    // integers.
    if (event == kMsgPortEventMessage) {
        MsgPacket* message = (MsgPacket*)argument;
        message->completion(message->context, message, 0);
    }
    return r->result;
}

struct Manager : testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(TaskManager_Init(&tasks), 0);
        ASSERT_EQ(ObjectPool_Init(&pool, 64, 64), 0);
        ASSERT_EQ(MsgRouter_Init(&router, &tasks, &pool, table, 64), 0);
        ASSERT_EQ(MsgPortManager_Init(&manager, &router, 0x2000), 0);
    }
    void TearDown() override
    {
        MsgPortManager_Destroy(&manager);
        EXPECT_EQ(router.count, 0u); // the manager's routes went with it
        MsgRouter_Destroy(&router);
        ObjectPool_Destroy(&pool);
        TaskManager_Destroy(&tasks);
    }

    TaskManager tasks;
    ObjectPool pool;
    MsgRouter router;
    // Storage for the routes, owned by the fixture and not by the router; the 64 passed to
    // MsgRouter_Init has to match this length.
    MsgRoutingEntry table[64];
    MsgPortManager manager;
};

// Record completes each message it is given, so a packet built by hand needs a callable completion
// even if the test ignores the outcome.
void NoCompletion(void*, MsgPacket*, int) {}

} // namespace

TEST_F(Manager, AddsItsRouteForTheNode)
{
    MsgChannel* target = nullptr;
    // No port is registered yet: the route comes from MsgPortManager_Init and covers the node, not
    // single ports. The full address is node plus number, 0x2000 + 7 = 0x2007.
    ASSERT_EQ(MsgRouter_GetRoutingInfo(&router, 0x2002, &target), 0);
    EXPECT_EQ(target, &manager.channel);
    EXPECT_EQ(target->mtu, 0xFFFFu);
    EXPECT_EQ(MsgPortManager_GetFullLocalAddress(&manager, 7), 0x2007);
}

TEST_F(Manager, RegistersExplicitAndDynamicPortNumbers)
{
    Recorder a, b, c;
    MsgPort_Init(&a.port, &manager, Record);
    MsgPort_Init(&b.port, &manager, Record);
    MsgPort_Init(&c.port, &manager, Record);
    uint16_t address = 0;
    EXPECT_EQ(MsgPort_Register(&a.port, 0x2002, 0, &address), 0);
    EXPECT_EQ(address, 0x2002);
    // A number in use gives -6 and leaves the port without an address, so b can try again with
    // another number below.
    EXPECT_EQ(MsgPort_Register(&b.port, 0x2002, 0, &address), -6);
    EXPECT_EQ(b.port.localAddress, 0);
    EXPECT_EQ(MsgPort_Register(&b.port, 0x0005, 0, &address), 0); // the node comes from the manager
    EXPECT_EQ(address, 0x2005);
    // Number 0 asks for a dynamic one. The search starts at kMsgPortFirstDynamic, 0x80, which
    // gives 0x2080 on this node.
    EXPECT_EQ(MsgPort_Register(&c.port, 0, 0, &address), 0);
    EXPECT_EQ(address, 0x2080);
    // Re-registering gives the old number back first.
    EXPECT_EQ(MsgPort_Register(&c.port, 0, 0, &address), 0);
    // Had c still held its old number, the search would have gone on to 0x2081.
    EXPECT_EQ(address, 0x2080);
    EXPECT_EQ(MsgPort_Unregister(&a.port), 0);
    EXPECT_EQ(MsgPort_Unregister(&a.port), 0); // unregistered already: nothing happens
    EXPECT_EQ(MsgPort_Register(&b.port, 0x2002, 0, &address), 0);
    MsgPort_Destroy(&a.port);
    MsgPort_Destroy(&b.port);
    MsgPort_Destroy(&c.port);
}

TEST_F(Manager, RunsOutOfDynamicPortNumbers)
{
    // Sized once, before the first registration: the manager reaches registered ports by address,
    // so they must not move afterwards.
    std::vector<Recorder> ports(kMsgPortLastDynamic - kMsgPortFirstDynamic + 1);
    for (size_t i = 0; i < ports.size(); ++i) {
        MsgPort_Init(&ports[i].port, &manager, Record);
        uint16_t address = 0;
        ASSERT_EQ(MsgPort_Register(&ports[i].port, 0, 0, &address), 0);
        EXPECT_EQ(address, 0x2000 + kMsgPortFirstDynamic + i);
    }
    Recorder extra;
    MsgPort_Init(&extra.port, &manager, Record);
    // A marker value, to show that a failed registration leaves the output untouched.
    uint16_t address = 0x1234;
    EXPECT_EQ(MsgPort_Register(&extra.port, 0, 0, &address), -19);
    EXPECT_EQ(address, 0x1234);
    // Explicit numbers outside the dynamic range are still there.
    EXPECT_EQ(MsgPort_Register(&extra.port, 240, 0, &address), 0);
    for (Recorder& r : ports)
        MsgPort_Destroy(&r.port);
    MsgPort_Destroy(&extra.port);
}

TEST_F(Manager, RegistrationWithoutARouteLeavesTheNumberFree)
{
    Recorder a;
    MsgPort_Init(&a.port, &manager, Record);
    // Nothing routes 0x0405, so the call fails with -21 after a number was asked for. The retry
    // with the same 0x2009 succeeds only if the first attempt gave it back.
    EXPECT_EQ(MsgPort_Register(&a.port, 0x2009, 0x0405, nullptr), -21);
    EXPECT_EQ(a.port.localAddress, 0);
    EXPECT_EQ(MsgPort_Register(&a.port, 0x2009, 0x2001, nullptr), 0);
    EXPECT_EQ(a.port.routeTarget, &manager.channel);
    // Remote 0 disconnects the port: the cached route target is cleared, and a send then fails
    // with -4 before the empty packet matters.
    EXPECT_EQ(MsgPort_SetRemote(&a.port, 0), 0);
    EXPECT_EQ(a.port.routeTarget, nullptr);
    MsgPacket packet = {};
    EXPECT_EQ(MsgPort_Send(&a.port, &packet), -4);
    MsgPort_Destroy(&a.port);
    // Without a manager there is no router to ask for a route, so even a routable remote is
    // refused.
    MsgPort orphan;
    MsgPort_Init(&orphan, nullptr, Record);
    EXPECT_EQ(MsgPort_SetRemote(&orphan, 0x2001), -4);
}

TEST_F(Manager, DeliversByDestinationAndDropsTheRest)
{
    Recorder a;
    MsgPort_Init(&a.port, &manager, Record);
    ASSERT_EQ(MsgPort_Register(&a.port, 0x2002, 0, nullptr), 0);
    uint8_t bytes[12];
    // Fields are type, version, payload length, source, destination. The 12 bytes are the 8-byte
    // header plus the 4 payload bytes announced here.
    MsgTransportHeader header = {1, 2, 4, 0x0305, 0x2002};
    MsgTransportHeader_Pack(&header, bytes);
    MsgSegment segment = {bytes, sizeof bytes};
    MsgPacket message = {};
    message.segments = &segment;
    message.totalLength = sizeof bytes;
    message.completion = NoCompletion;
    EXPECT_EQ(HandleIncomingMsg(&manager.channel, &message), 0);
    EXPECT_EQ(a.events, (std::vector<int>{kMsgPortEventMessage}));

    header.destination = 0x2007; // nobody there
    MsgTransportHeader_Pack(&header, bytes);
    EXPECT_EQ(HandleIncomingMsg(&manager.channel, &message), -34);
    // The segment still has 12 bytes; totalLength is what cuts the message below the 8 header
    // bytes.
    message.totalLength = 5; // not even a header
    EXPECT_EQ(HandleIncomingMsg(&manager.channel, &message), -34);
    EXPECT_EQ(a.events.size(), 1u);
    MsgPort_Destroy(&a.port);
}

TEST_F(Manager, TicksAndNodeEventsReachThePorts)
{
    Recorder a, b;
    MsgPort_Init(&a.port, &manager, Record);
    MsgPort_Init(&b.port, &manager, Record);
    ASSERT_EQ(MsgPort_Register(&a.port, 0x2002, 0x2003, nullptr), 0);
    ASSERT_EQ(MsgPort_Register(&b.port, 0x2003, 0, nullptr), 0);
    // The elapsed milliseconds travel as the event argument, so 50 arrives in both recorders.
    MsgPortManager_Tick(&manager, 50);
    EXPECT_EQ(a.events, (std::vector<int>{kMsgPortEventTick}));
    EXPECT_EQ(a.arguments, (std::vector<uintptr_t>{50}));
    EXPECT_EQ(b.events, (std::vector<int>{kMsgPortEventTick}));
    // Port 0xFF differs from the remote's 0x03 in 0x2003, so the match is on the node byte alone.
    HandleRemoteNodeEvent(&manager, 0x20FF, kMsgPortEventNodeGone);
    EXPECT_EQ(a.events.back(), kMsgPortEventNodeGone); // its remote is on node 0x20
    EXPECT_EQ(b.events.size(), 1u);                     // it has no remote
    MsgPort_Destroy(&a.port);
    MsgPort_Destroy(&b.port);
    // Destroyed ports are off the manager's list, so this tick must not reach b.
    MsgPortManager_Tick(&manager, 50);
    EXPECT_EQ(b.events.size(), 1u);
}

TEST_F(Manager, DatagramsTravelBetweenLocalPorts)
{
    MsgPort_Datagram sender, receiver;
    // With no receive callback, arriving messages wait in the port until MsgPort_Datagram_RcvRaw
    // fetches them.
    ASSERT_EQ(MsgPort_Datagram_Init(&sender, &manager, nullptr, nullptr), 0);
    ASSERT_EQ(MsgPort_Datagram_Init(&receiver, &manager, nullptr, nullptr), 0);
    EXPECT_EQ(MsgPort_Datagram_Send(&sender, "x", 1), -4); // no local address yet
    ASSERT_EQ(MsgPort_Datagram_Open(&receiver, 0x2005, 0), 0);
    ASSERT_EQ(MsgPort_Datagram_Open(&sender, 0x2004, 0x2005), 0);

    int sent = 1;
    // A send returns once the receiver has completed the message, so it needs its own thread while
    // this one receives. The join also makes reading sent valid.
    std::thread writer([&] { sent = MsgPort_Datagram_Send(&sender, "hello", 5); });
    uint8_t buffer[64] = {};
    int got = MsgPort_Datagram_RcvRaw(&receiver, buffer, sizeof buffer);
    writer.join();
    EXPECT_EQ(sent, 0); // the completion status
    // RcvRaw delivers the header too: 8 + 5 payload bytes.
    ASSERT_EQ(got, 13);
    MsgTransportHeader header;
    MsgTransportHeader_Unpack(&header, buffer);
    EXPECT_EQ(header.type, kMsgTypePlain);
    EXPECT_EQ(header.version, 2);
    EXPECT_EQ(header.length, 5);
    EXPECT_EQ(header.source, 0x2004);
    EXPECT_EQ(header.destination, 0x2005);
    EXPECT_EQ(0, memcmp(buffer + 8, "hello", 5));

    // Too long for the buffer: consumed, and the sender learns of it.
    std::thread longWriter([&] { sent = MsgPort_Datagram_Send(&sender, "0123456789", 10); });
    // The message has 8 + 10 = 18 bytes and the buffer takes 12. Both sides get -42, and the next
    // receive starts with a new message.
    EXPECT_EQ(MsgPort_Datagram_RcvRaw(&receiver, buffer, 12), -42);
    longWriter.join();
    EXPECT_EQ(sent, -42);

    // A raw message already carries its header.
    uint8_t raw[10];
    MsgTransportHeader rawHeader = {1, 2, 2, 0x2004, 0x2005};
    MsgTransportHeader_Pack(&rawHeader, raw);
    raw[8] = 'o';
    raw[9] = 'k';
    std::thread rawWriter([&] { sent = MsgPort_Datagram_SendRaw(&sender, 0x2005, raw, sizeof raw); });
    EXPECT_EQ(MsgPort_Datagram_RcvRaw(&receiver, buffer, sizeof buffer), 10);
    rawWriter.join();
    EXPECT_EQ(sent, 0);
    // Fails at the route lookup, before anything could wait for a receiver, so no thread is
    // needed.
    EXPECT_EQ(MsgPort_Datagram_SendRaw(&sender, 0x0405, raw, sizeof raw), -21);

    MsgPort_Datagram_Destroy(&sender);
    MsgPort_Datagram_Destroy(&receiver);
}

namespace {

// Takes over the message and completes it before returning 0; user is the vector given to
// MsgPort_Datagram_Init.
int TakeMessage(void* user, MsgPort_Datagram*, MsgPacket* message)
{
    std::vector<uint64_t>* lengths = (std::vector<uint64_t>*)user;
    lengths->push_back(message->totalLength);
    message->completion(message->context, message, 0);
    return 0;
}

} // namespace

TEST_F(Manager, ADatagramReceiveCallbackTakesTheMessage)
{
    std::vector<uint64_t> lengths;
    MsgPort_Datagram sender, receiver;
    ASSERT_EQ(MsgPort_Datagram_Init(&sender, &manager, nullptr, nullptr), 0);
    ASSERT_EQ(MsgPort_Datagram_Init(&receiver, &manager, TakeMessage, &lengths), 0);
    ASSERT_EQ(MsgPort_Datagram_Open(&receiver, 0x2005, 0), 0);
    ASSERT_EQ(MsgPort_Datagram_Open(&sender, 0, 0x2005), 0);
    // The callback completes the message inside the send, so this thread does not block on itself.
    // The callback sees 8 + 3 = 11 bytes.
    EXPECT_EQ(MsgPort_Datagram_Send(&sender, "abc", 3), 0); // completed at once
    EXPECT_EQ(lengths, (std::vector<uint64_t>{11}));
    MsgPort_Datagram_Destroy(&sender);
    MsgPort_Datagram_Destroy(&receiver);
}

TEST_F(Manager, DestroyingADatagramPortCompletesWhatItHolds)
{
    MsgPort_Datagram receiver;
    ASSERT_EQ(MsgPort_Datagram_Init(&receiver, &manager, nullptr, nullptr), 0);
    ASSERT_EQ(MsgPort_Datagram_Open(&receiver, 0x2005, 0), 0);
    uint8_t bytes[8];
    MsgTransportHeader header = {1, 2, 0, 0x0305, 0x2005};
    MsgTransportHeader_Pack(&header, bytes);
    MsgSegment segment = {bytes, sizeof bytes};
    MsgPacket message = {};
    message.segments = &segment;
    message.totalLength = sizeof bytes;
    int completions = 0;
    message.context = &completions;
    message.completion = [](void* context, MsgPacket*, int) { ++*(int*)context; };
    // Accepted but not completed: the port holds the packet until someone reads it, so the buffers
    // on this stack must outlive it.
    EXPECT_EQ(HandleIncomingMsg(&manager.channel, &message), 0);
    EXPECT_EQ(completions, 0);
    // Destroy has to give back unread messages exactly once, or their senders would wait forever.
    MsgPort_Datagram_Destroy(&receiver);
    EXPECT_EQ(completions, 1);
}
