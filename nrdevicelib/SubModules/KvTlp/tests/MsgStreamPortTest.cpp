/*
 * Tests the stream port from the host side against a simulated device: handshake, credit,
 * segmentation, heartbeats, closing, errors and reconnecting. Make builds router, channel, peer
 * and stream, and Connect runs the open exchange. Bytes then go from the transmit ring through the
 * router thread and the channel to the peer, and peer data comes back into the receive ring. Time
 * passes only through Step and Advance, while Drain waits for the router thread, so a test moves
 * time, drains, then looks at what the peer recorded. Held completions or refusals freeze a send
 * halfway to expose the waiting rules.
 */
#include "MsgStreamPort.h"
#include "SimTlpPeer.h"
#include "support/TestChannel.h"
#include "TlpRouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using sim::SimTlpPeer;

namespace {

// Host and device share node 0x20, so the channel's entry for this address must beat the port
// manager's route for the node. Make gives it mask 0x0000, and the smallest mask wins.
const uint16_t kPeer = 0x2002;
const uint16_t kHost = 0x2080; // the first dynamic port

// The task comes first because the task function casts its DeferredTask* back to the Probe.
struct Probe {
    DeferredTask task;
    std::promise<void> ran;
};

// The defaults keep limits out of the way: the MTU is the largest 16-bit value, and windows and
// rings hold more than the small tests send. A test lowers the one limit it is about.
struct Options {
    uint32_t channelMtu = 0xFFFF;
    uint32_t peerWindow = 4096;
    uint16_t peerMtu = 0xFFFF;
    uint32_t receiveSize = 4096;
    uint32_t transmitSize = 4096;
};

// A router without its timer thread: the tests drive the timer group, and
// the device side is a peer written apart from the host code.
struct Stream : testing::Test {
    void Make(Options options = Options())
    {
        ASSERT_EQ(router.Init(), 0);
        channel.reset(new TestChannel(&router.router, kPeer, 0x0000, options.channelMtu));
        peer.reset(new SimTlpPeer(kPeer, options.peerWindow, options.peerMtu));
        channel->attach(peer.get());
        // One block serves both rings, receive and transmit, so it needs the sum of their sizes.
        // It must stay in place until the stream is destroyed.
        memory.assign(options.receiveSize + options.transmitSize, 0);
        ASSERT_EQ(MsgPort_Stream_Init(&stream, &router.portManager, memory.data(), options.receiveSize,
                                      options.transmitSize),
                  0);
        // Set right after a successful Init, so that TearDown does not touch a stream that was
        // never built when an assertion ends Make early.
        made = true;
        uint16_t local = 0;
        ASSERT_EQ(MsgPort_Stream_Bind(&stream, 0, &local), 0);
        ASSERT_EQ(local, kHost);
        Step(TlpRouter::kTickPeriodMs); // the first router tick passes nothing on
    }

    void TearDown() override
    {
        if (made) {
            MsgPort_Stream_Abort(&stream); // never wait for a peer here
            MsgPort_Stream_Destroy(&stream);
        }
        // The channel is attached to the router and points to the peer, so it goes before the
        // router; the peer lives on until the fixture ends.
        channel.reset();
        router.Destroy();
    }

    // Moves the timer group forward on the calling thread. No real time passes, so timeouts of
    // several seconds are tested at once.
    void Step(uint32_t ms) { TimerGroup_UpdateRelative(&router.timerGroup, TimerClock_FromMilliseconds(ms)); }

    // Router ticks of 50 ms until ms have passed.
    void Advance(uint32_t ms)
    {
        // Rounds up to whole ticks: 120 ms would make three of them, 150 ms in all. Single ticks,
        // not one jump, let periodic work fall due as it would in use.
        for (uint32_t done = 0; done < ms; done += TlpRouter::kTickPeriodMs)
            Step(TlpRouter::kTickPeriodMs);
    }

    // Lets the router thread finish what is queued now, and what that queues.
    void Drain()
    {
        // A probe returns once the work queued ahead of it has run. That work may queue more,
        // which the next round's probe waits for; four rounds cover short chains, not endless
        // ones.
        for (int round = 0; round < 4; ++round) {
            Probe probe;
            DeferredTask_Init(&probe.task, &router.tasks, [](DeferredTask* t) { ((Probe*)t)->ran.set_value(); });
            std::future<void> done = probe.ran.get_future();
            DeferredTask_Schedule(&probe.task);
            // The probe lies on this stack, so the loop must not go on before its task has run.
            done.wait();
            DeferredTask_Destroy(&probe.task);
        }
    }

    int32_t State() { return MsgPort_Stream_GetState(&stream); }

    void Connect(int32_t timeoutMs = -1, int32_t intervalMs = -1)
    {
        // Set before connecting, because the open request tells the peer whether heartbeats are
        // wanted. The default -1 leaves them off.
        MsgPort_Stream_SetHeartbeatTimeout(&stream, timeoutMs, intervalMs);
        ASSERT_EQ(MsgPort_Stream_Connect(&stream, kPeer), 0);
        ASSERT_EQ(State(), kStreamStateConnected);
    }

    std::vector<SimTlpPeer::Segment> DataSegments()
    {
        std::vector<SimTlpPeer::Segment> data;
        for (const auto& s : peer->segments())
            if (s.flags & SimTlpPeer::kData)
                data.push_back(s);
        return data;
    }

    int Write(const std::vector<uint8_t>& bytes)
    {
        return MsgPort_Stream_Write(&stream, bytes.data(), (uint32_t)bytes.size());
    }

    static std::vector<uint8_t> Pattern(size_t n)
    {
        std::vector<uint8_t> bytes(n);
        // The step of 7 is odd, so the values repeat only after 256 bytes; lost, doubled or
        // shifted data shows up as a mismatch.
        for (size_t i = 0; i < n; ++i)
            bytes[i] = uint8_t(i * 7 + 3);
        return bytes;
    }

    TlpRouter router{0x2000, false};
    std::unique_ptr<TestChannel> channel;
    std::unique_ptr<SimTlpPeer> peer;
    std::vector<uint8_t> memory;
    MsgPort_Stream stream;
    bool made = false;
};

} // namespace

TEST_F(Stream, ConnectSendsTheOpenRequestByteForByte)
{
    Make();
    Connect(4000, 1000);
    std::vector<std::vector<uint8_t>> sent = channel->sent();
    ASSERT_GE(sent.size(), 1u);
    // Byte 0 is the length 12, behind the header comes the path word with hop count 0 and MTU
    // 0xFFFF, then sequence 1. The flag byte 0x21 is the SYN's 0x01 plus the heartbeat request,
    // and 00 10 00 00 is the receive edge 4096 in little-endian order.
    const std::vector<uint8_t> expected = {0x0C, 0x00, 0x00, 0x28, 0x80, 0x20, 0x02, 0x20, 0x00, 0x00,
                                           0xFF, 0xFF, 0x00, 0x01, 0x00, 0x21, 0x00, 0x10, 0x00, 0x00};
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(peer->hostAddress(), kHost);
    EXPECT_EQ(stream.pathMtu, 0xFFFF);
    // The peer's answer carries its window, which becomes the first limit for sending.
    EXPECT_EQ(stream.peerReceiveEdge, 4096u);
}

TEST_F(Stream, AnOpenRequestWithoutHeartbeatCarriesOnlySyn)
{
    Make();
    Connect();
    SimTlpPeer::Segment syn = peer->segments().at(0);
    EXPECT_EQ(syn.type, 2);
    EXPECT_EQ(syn.flags, SimTlpPeer::kSyn);
    EXPECT_EQ(syn.sequence, 1);
    EXPECT_EQ(syn.hops, 0);
    EXPECT_EQ(syn.edge, 4096u);
}

TEST_F(Stream, ConnectWithoutARouteFailsAndALaterConnectWorks)
{
    Make();
    // The error becomes the state, but a failed stream counts as not open, so the next Connect may
    // start over without a Close.
    EXPECT_EQ(MsgPort_Stream_Connect(&stream, 0x0405), -21);
    EXPECT_EQ(State(), -21);
    Connect();
    EXPECT_EQ(MsgPort_Stream_Connect(&stream, kPeer), -4); // already open
}

TEST_F(Stream, AutoFlushedBytesGoOutAtTheNextTickAndFlushSendsAtOnce)
{
    Make();
    Connect();
    MsgPort_Stream_SetAutoFlush(&stream, true);
    EXPECT_EQ(Write(Pattern(10)), 10);
    // Draining first proves that the write alone queued nothing; the bytes wait for the tick.
    Drain();
    EXPECT_TRUE(DataSegments().empty());
    Advance(50);
    Drain();
    ASSERT_EQ(DataSegments().size(), 1u);
    SimTlpPeer::Segment data = DataSegments()[0];
    EXPECT_EQ(data.type, 1);
    EXPECT_EQ(data.sequence, 2); // every segment counts one up after the SYN
    EXPECT_EQ(data.data, Pattern(10));

    MsgPort_Stream_SetAutoFlush(&stream, false);
    EXPECT_EQ(Write(Pattern(5)), 5);
    // With false the flush returns without waiting for the send, so the peer has to be polled
    // until 10 + 5 bytes are there.
    EXPECT_EQ(MsgPort_Stream_Flush(&stream, false), 0);
    ASSERT_TRUE(peer->waitFor([](const SimTlpPeer& p) { return p.receivedData().size() == 15; }));
}

TEST_F(Stream, CreditHoldsDataBackUntilAWindowUpdate)
{
    Options options;
    options.peerWindow = 100;
    Make(options);
    Connect();
    std::vector<uint8_t> bytes = Pattern(300);
    // The write succeeds in full because the ring has room for 4096 bytes. Only 100 may leave
    // under the peer's credit, and 200 stay behind.
    EXPECT_EQ(Write(bytes), 300);
    EXPECT_EQ(MsgPort_Stream_Flush(&stream, false), 0);
    Drain();
    ASSERT_EQ(DataSegments().size(), 1u);
    EXPECT_EQ(DataSegments()[0].data.size(), 100u);
    EXPECT_EQ(peer->windowOverruns(), 0);

    // The device reads and opens its window; from then on it keeps up.
    peer->setConsumesData(true);
    peer->consume(100);
    peer->sendWindowUpdate();
    ASSERT_TRUE(peer->waitFor([](const SimTlpPeer& p) { return p.receivedData().size() == 300; }));
    EXPECT_EQ(peer->receivedData(), bytes);
    EXPECT_EQ(peer->windowOverruns(), 0);
    EXPECT_EQ(peer->sequenceErrors(), 0);
}

TEST_F(Stream, SegmentsNeverExceedThePathMtuOrTheOwnRoute)
{
    struct Case {
        uint32_t channelMtu;
        uint16_t peerMtu;
        uint16_t pathMtu;
    } cases[] = {
        {0xFFFF, 512, 512}, // the peer's path MTU
        {512, 0xFFFF, 512}, // a peer claiming more than our route carries
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channelMtu);
        // The loop needs a fresh connection per case, so it runs TearDown itself. Clearing made
        // keeps the final TearDown from destroying the same stream again if Make fails early. On
        // the first pass nothing has been built yet.
        TearDown();
        made = false;
        Options options;
        options.channelMtu = c.channelMtu;
        options.peerMtu = c.peerMtu;
        // Far more credit than data, so segment sizes depend on the MTU alone.
        options.peerWindow = 1u << 20;
        Make(options);
        Connect();
        EXPECT_EQ(stream.pathMtu, c.pathMtu);
        std::vector<uint8_t> bytes = Pattern(3000);
        EXPECT_EQ(Write(bytes), 3000);
        EXPECT_EQ(MsgPort_Stream_Flush(&stream, true), 0);
        ASSERT_TRUE(peer->waitFor([](const SimTlpPeer& p) { return p.receivedData().size() == 3000; }));
        for (const auto& s : DataSegments()) {
            // 512 minus 8 bytes of transport header and 8 of segment header leaves 496. The 3000
            // bytes need at least seven segments: six of 496 make 2976, and 24 remain.
            EXPECT_LE(s.data.size(), 496u);
            EXPECT_LE(s.raw.size(), 512u);
        }
        EXPECT_EQ(DataSegments()[0].data.size(), 496u);
        EXPECT_EQ(peer->receivedData(), bytes);
    }
}

TEST_F(Stream, AnOpenAnswerWithoutRoomForDataIsRefused)
{
    // Path MTUs of 16 or less (the segment header alone) are refused; 17
    // carries one byte per segment.
    for (uint16_t mtu : {0, 1, 16, 17}) {
        SCOPED_TRACE(mtu);
        TearDown();
        made = false;
        Options options;
        options.peerMtu = mtu;
        Make(options);
        // Both headers together take 16 bytes, so such a path could never move a byte. The refusal
        // has to come from Connect, or a later flush would wait without end.
        if (mtu <= 16) {
            EXPECT_EQ(MsgPort_Stream_Connect(&stream, kPeer), kStreamProtocolError);
            EXPECT_EQ(State(), kStreamProtocolError);
            continue;
        }
        Connect();
        std::vector<uint8_t> bytes = Pattern(40);
        // At MTU 17 these 40 bytes take 40 segments, which also sends more than the four packets
        // that can be in flight together.
        EXPECT_EQ(Write(bytes), 40);
        EXPECT_EQ(MsgPort_Stream_Flush(&stream, true), 0);
        ASSERT_TRUE(peer->waitFor([](const SimTlpPeer& p) { return p.receivedData().size() == 40; }));
        EXPECT_EQ(peer->receivedData(), bytes);
    }
}

TEST_F(Stream, AFullTransmitRingPutsFourSegmentsInFlight)
{
    Options options;
    options.peerMtu = 512;
    options.peerWindow = 1u << 20;
    Make(options);
    Connect();
    // Completions are held: only what becomes due on a full ring goes out.
    channel->holdCompletions(true);
    std::vector<uint8_t> bytes = Pattern(6000);
    // 6000 bytes do not fit the 4096-byte ring, so the write blocks until completions free space
    // and has to run on another thread.
    std::future<int> writing = std::async(std::launch::async, [&] { return Write(bytes); });
    // Every unsent byte is due, not one segment: all four packets are used.
    EXPECT_TRUE(channel->waitForHeld(4, 2000));
    EXPECT_FALSE(channel->waitForHeld(5, 50));
    // Holding ends before the held packets are completed. Otherwise the segments that follow would
    // be held in turn and the write would never finish.
    channel->holdCompletions(false);
    channel->completeHeld(0);
    EXPECT_EQ(writing.get(), 6000);
    EXPECT_EQ(MsgPort_Stream_Flush(&stream, true), 0);
    ASSERT_TRUE(peer->waitFor([](const SimTlpPeer& p) { return p.receivedData().size() == 6000; }));
    EXPECT_EQ(peer->receivedData(), bytes);
}

TEST_F(Stream, ReadsPeerDataAndOpensTheWindowAgain)
{
    Make();
    Connect();
    std::vector<uint8_t> bytes = Pattern(11);
    peer->sendData(bytes);
    std::vector<uint8_t> got(11);
    // The read waits for the bytes, so no Drain is needed after the peer has sent.
    EXPECT_EQ(MsgPort_Stream_Read(&stream, got.data(), 11), 11);
    EXPECT_EQ(got, bytes);
    size_t before = peer->segmentCount();
    Advance(50); // the window update is deferred to the next tick
    ASSERT_TRUE(peer->waitForSegments(before + 1));
    SimTlpPeer::Segment update = peer->segments().back();
    EXPECT_EQ(update.flags, SimTlpPeer::kWindow);
    // The edge is a position in the whole stream, not a free size: 11 bytes were read from a ring
    // of 4096, so the peer may now send up to 4107.
    EXPECT_EQ(update.edge, 4096u + 11);
    EXPECT_EQ(peer->hostEdge(), 4096u + 11);
}

TEST_F(Stream, HeartbeatsGoOutEveryInterval)
{
    Make();
    Connect(4000, 1000);
    size_t before = peer->segmentCount();
    // Nineteen ticks, one short of the 1000 ms interval; the next tick completes it.
    Advance(950);
    Drain();
    EXPECT_EQ(peer->segmentCount(), before);
    Advance(50);
    ASSERT_TRUE(peer->waitForSegments(before + 1));
    SimTlpPeer::Segment beat = peer->segments().back();
    EXPECT_EQ(beat.flags, SimTlpPeer::kHeartbeat);
    EXPECT_TRUE(beat.data.empty());
    peer->sendHeartbeat(); // keeps the receive countdown alive
    Drain();
    Advance(1000);
    ASSERT_TRUE(peer->waitForSegments(before + 2));
    EXPECT_EQ(State(), kStreamStateConnected);
    EXPECT_EQ(peer->sequenceErrors(), 0);
}

TEST_F(Stream, ASilentPeerTimesOut)
{
    Make();
    Connect(4000, 1000);
    Advance(3000);
    peer->sendHeartbeat(); // a sign of life re-arms the countdown
    // The heartbeat must be processed before time moves on, or the countdown would still run from
    // the connect.
    Drain();
    // 3000 + 3950 ms would exceed 4000 if the countdown had not been re-armed. Counted from the
    // heartbeat, 3950 is one tick short, and the next 50 ms end it.
    Advance(3950);
    EXPECT_EQ(State(), kStreamStateConnected);
    Advance(50);
    EXPECT_EQ(State(), kStreamHeartbeatTimeout);
    uint8_t byte;
    // A read reports why the stream died, while a write gives the general wrong-state error.
    EXPECT_EQ(MsgPort_Stream_Read(&stream, &byte, 1), -28);
    EXPECT_EQ(Write(Pattern(1)), -4);
}

TEST_F(Stream, AListenerTakesTheHeartbeatDefaultsWhenAsked)
{
    Make();
    ASSERT_EQ(MsgPort_Stream_Listen(&stream), 0);
    // The true asks for heartbeats. The listener set no times itself, so interval and timeout
    // below come from the stream's defaults.
    peer->open(kHost, true);
    ASSERT_EQ(MsgPort_Stream_Accept(&stream), 0);
    EXPECT_EQ(State(), kStreamStateConnected);
    EXPECT_EQ(stream.heartbeatInterval, 1000);
    EXPECT_EQ(stream.heartbeatTimeout, 4000);
    ASSERT_TRUE(peer->waitForSegments(1));
    SimTlpPeer::Segment answer = peer->segments().at(0);
    EXPECT_EQ(answer.flags, SimTlpPeer::kSyn); // the answer requests nothing
    EXPECT_EQ(answer.sequence, 1);
    EXPECT_EQ(answer.pathMtu, 0xFFFF);
    // A connected stream cannot go back to listening without being closed.
    EXPECT_EQ(MsgPort_Stream_Listen(&stream), -4);
}

TEST_F(Stream, CloseSendsFinAndEndsAfterThePeersFinAndTheLastCompletion)
{
    Make();
    Connect();
    EXPECT_EQ(Write(Pattern(20)), 20);
    // Held from here on, after the handshake, so that just the data and the FIN stay in flight.
    channel->holdCompletions(true);
    std::atomic<bool> closed{false};
    int result = 1;
    std::thread closer([&] {
        result = MsgPort_Stream_Close(&stream);
        closed = true;
    });
    // The data, then the FIN; the peer has answered with its own FIN.
    ASSERT_TRUE(channel->waitForHeld(2));
    ASSERT_TRUE(peer->waitFor([](const SimTlpPeer& p) { return p.hostClosed(); }));
    Drain();
    // The FIN exchange is finished, yet Close still waits: the held packets point into the
    // stream's ring, which must stay untouched until they complete.
    EXPECT_FALSE(closed.load()); // segments still in flight
    channel->completeHeld(0);
    closer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(State(), kStreamStateClosed);
    EXPECT_EQ(peer->receivedData(), Pattern(20));
    EXPECT_EQ(peer->segments().back().flags, SimTlpPeer::kFin);
}

TEST_F(Stream, APeerThatClosedFirstEndsTheStream)
{
    Make();
    Connect(4000, 1000);
    peer->sendFin();
    Drain();
    EXPECT_EQ(State(), kStreamStatePeerClosed);
    peer->sendData(Pattern(4)); // ignored once the peer has closed
    Drain();
    EXPECT_EQ(State(), kStreamStatePeerClosed);
    uint8_t byte;
    // Zero marks the regular end, unlike the negative codes after a failure. The host side can no
    // longer write, but Close still succeeds.
    EXPECT_EQ(MsgPort_Stream_Read(&stream, &byte, 1), 0); // end of stream
    EXPECT_EQ(Write(Pattern(1)), -4);
    EXPECT_EQ(MsgPort_Stream_Close(&stream), 0);
    EXPECT_EQ(State(), kStreamStateClosed);
    peer->sendHeartbeat(); // a late message does not revive the countdown
    Drain();
    // Longer than the 4000 ms timeout, so a countdown restarted by the late heartbeat would have
    // changed the state.
    Advance(5000);
    EXPECT_EQ(State(), kStreamStateClosed);
}

TEST_F(Stream, AWaitingFlushEndsWhenThePeerClosesWithItsWindowShut)
{
    // Once the peer has closed, its window updates are ignored, so bytes
    // beyond its edge can never go out: flush and close must not wait for them.
    Options options;
    options.peerWindow = 100;
    Make(options);
    Connect();
    // With credit for 100 bytes, 200 stay in the ring when the peer closes.
    EXPECT_EQ(Write(Pattern(300)), 300);
    EXPECT_EQ(MsgPort_Stream_Flush(&stream, false), 0);
    Drain();
    ASSERT_EQ(DataSegments().size(), 1u);
    peer->sendFin();
    Drain();
    ASSERT_EQ(State(), kStreamStatePeerClosed);

    std::future<int> flushed = std::async(std::launch::async, [this] { return MsgPort_Stream_Flush(&stream, true); });
    // The wait is bounded so that a hang becomes a failed check. The abort is needed then, because
    // a future from std::async blocks in its destructor until the call has returned.
    bool returned = flushed.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!returned)
        MsgPort_Stream_Abort(&stream); // release the hung flush
    EXPECT_TRUE(returned);
    // After an abort the released flush reports that code, so the check holds on both paths.
    EXPECT_EQ(flushed.get(), returned ? 0 : kStreamAborted);

    std::future<int> closed = std::async(std::launch::async, [this] { return MsgPort_Stream_Close(&stream); });
    returned = closed.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!returned)
        MsgPort_Stream_Abort(&stream);
    EXPECT_TRUE(returned);
    EXPECT_EQ(closed.get(), 0);
    EXPECT_EQ(peer->windowOverruns(), 0);
}

TEST_F(Stream, BadSegmentsFromThePeerAreProtocolErrors)
{
    struct Case {
        const char* what;
        std::function<void(SimTlpPeer&)> send;
    } cases[] = {
        {"sequence gap", [](SimTlpPeer& p) { p.skipSequenceNumbers(1); p.sendHeartbeat(); }},
        {"shorter than its segment header",
         [](SimTlpPeer& p) { p.sendRawPacket(SimTlpPeer::packMessages({SimTlpPeer::message(1, kPeer, kHost, {0, 0, 0, 0x10})})); }},
        {"open request with only a path word",
         [](SimTlpPeer& p) { p.sendRawPacket(SimTlpPeer::packMessages({SimTlpPeer::message(2, kPeer, kHost, {0, 0, 0, 2})})); }},
        {"second open request", [](SimTlpPeer& p) { p.open(kHost, false); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        made = false;
        Make();
        Connect();
        c.send(*peer);
        Drain();
        EXPECT_EQ(State(), kStreamProtocolError);
        uint8_t byte;
        EXPECT_EQ(MsgPort_Stream_Read(&stream, &byte, 1), -4);
    }
}

TEST_F(Stream, SegmentsFromStrangersAreIgnored)
{
    Make();
    Connect();
    // Sequence 9 from another address would be a gap if it counted.
    std::vector<uint8_t> payload = {0x00, 0x09, 0x00, 0x10, 0, 0, 0, 0};
    peer->sendRawPacket(SimTlpPeer::packMessages({SimTlpPeer::message(1, 0x2003, kHost, payload)}));
    Drain();
    EXPECT_EQ(State(), kStreamStateConnected);
}

TEST_F(Stream, DataBeyondTheAdvertisedEdgeIsRefused)
{
    Options options;
    options.receiveSize = 64;
    Make(options);
    Connect();
    // The first edge equals the ring size, so the 100 bytes sent next run 36 past it.
    EXPECT_EQ(stream.ownReceiveEdge, 64u);
    peer->sendData(Pattern(100));
    Drain();
    EXPECT_EQ(State(), kStreamProtocolError);
    // What fitted before the edge is still handed out, then the error.
    std::vector<uint8_t> got(64);
    // Received bytes come before the error: the 64 that were accepted can still be read after the
    // state has changed.
    EXPECT_EQ(MsgPort_Stream_Read(&stream, got.data(), 64), 64);
    std::vector<uint8_t> sent = Pattern(100);
    EXPECT_EQ(got, std::vector<uint8_t>(sent.begin(), sent.begin() + 64));
    EXPECT_EQ(MsgPort_Stream_Read(&stream, got.data(), 1), -4);
}

TEST_F(Stream, SeekOnlySkipsForward)
{
    Make();
    Connect();
    peer->sendData(Pattern(12));
    // The last argument 0 counts from the start and 1 from the current position. An absolute or
    // backward seek gives -43, since read bytes are gone from the ring.
    EXPECT_EQ(MsgPort_Stream_Seek(&stream, 10, 0), -43);
    EXPECT_EQ(MsgPort_Stream_Seek(&stream, -1, 1), -43);
    EXPECT_EQ(MsgPort_Stream_Seek(&stream, 10, 1), 10);
    uint8_t rest[2];
    IOStream* io = &stream.stream;
    // The same stream through its generic interface. Ten of twelve bytes were skipped, so the read
    // returns the last two, starting with 10 * 7 + 3 = 73.
    EXPECT_EQ(io->ops->read(io, rest, 2), 2);
    EXPECT_EQ(rest[0], Pattern(12)[10]);
    EXPECT_EQ(io->ops->seek(io, 0, 0), -43);
    EXPECT_EQ(io->ops->write(io, "ab", 2), 2);
    EXPECT_EQ(io->ops->flush(io, true), 0);
    ASSERT_TRUE(peer->waitFor([](const SimTlpPeer& p) { return p.receivedData().size() == 2; }));
}

TEST_F(Stream, WrongStatesAreRefused)
{
    Make();
    EXPECT_EQ(Write(Pattern(1)), -4);
    EXPECT_EQ(MsgPort_Stream_Accept(&stream), -4); // not listening
    EXPECT_EQ(MsgPort_Stream_Close(&stream), 0);    // closed already
}

TEST_F(Stream, AFailedOrAbortedStreamSendsNoData)
{
    // -12 and -28 have bit 3 clear, so a one-bit test would still send.
    for (int32_t error : {kStreamAborted, kStreamHeartbeatTimeout}) {
        SCOPED_TRACE(error);
        TearDown();
        made = false;
        Make();
        Connect(4000, 1000);
        // Without auto flush these bytes stay in the ring, so there is something that a failed
        // stream could wrongly send.
        EXPECT_EQ(Write(Pattern(10)), 10);
        if (error == kStreamAborted)
            MsgPort_Stream_Abort(&stream);
        else
            Advance(4000);
        ASSERT_EQ(State(), error);
        Drain(); // heartbeats that fell due before the failure
        size_t before = peer->segmentCount();
        // The flush reports success though nothing goes out: a stream that has ended has nothing
        // left to wait for.
        EXPECT_EQ(MsgPort_Stream_Flush(&stream, false), 0);
        MsgPort_Stream_SetAutoFlush(&stream, true);
        // Two heartbeat intervals and many deferred flushes would fall due in this time if the
        // stream were still active.
        Advance(2000); // deferred flush, heartbeats
        Drain();
        EXPECT_EQ(peer->segmentCount(), before);
        EXPECT_TRUE(DataSegments().empty());
    }
}

TEST_F(Stream, CloseReportsAFailedFinalFlush)
{
    Make();
    Connect();
    EXPECT_EQ(Write(Pattern(10)), 10);
    channel->refuseSends(-9104);
    // Close returns the send error but still ends in the closed state, and the refused segment
    // must not stay counted as in flight.
    EXPECT_EQ(MsgPort_Stream_Close(&stream), -9104);
    EXPECT_EQ(State(), kStreamStateClosed);
    EXPECT_EQ(stream.segmentsInFlight, 0);
}

// The flush ends once the segment is handed over; its send fails only
// while Close already waits for the FIN exchange. The stream still ends
// closed, and nothing more goes out on it.
TEST_F(Stream, CloseReportsASendThatFailsDuringTheFinWait)
{
    Make();
    Connect();
    EXPECT_EQ(Write(Pattern(10)), 10);
    const size_t sentBefore = channel->sentCount();
    channel->refuseSends(-9104);
    // The channel keeps the refusal back, so the send has started but its failure is not yet known
    // to the stream.
    channel->holdRefusals(true);
    std::future<int> closed = std::async(std::launch::async, [this] { return MsgPort_Stream_Close(&stream); });
    ASSERT_TRUE(channel->waitForHeldRefusal());
    bool closerWaits = false;
    // The refusal may be released only once Close is in its final wait. The flag is read under the
    // stream's mutex because the closing thread sets it; the limit of 5000 rounds keeps a missed
    // flag from hanging the test.
    for (int i = 0; i < 5000 && !closerWaits; ++i) {
        Mutex_Acquire(&stream.mutex);
        closerWaits = (stream.deferredActions & kStreamDeferredCloserWaits) != 0;
        Mutex_Release(&stream.mutex);
        if (!closerWaits)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(closerWaits);
    channel->releaseRefusals();
    EXPECT_EQ(closed.get(), -9104);
    Drain();
    EXPECT_EQ(State(), kStreamStateClosed);
    EXPECT_EQ(stream.segmentsInFlight, 0);
    // Neither the refused segment nor a FIN went out after it.
    EXPECT_EQ(channel->sentCount(), sentBefore);
}

TEST_F(Stream, AFailedCompletionFailsTheStream)
{
    Make();
    Connect();
    channel->holdCompletions(true);
    EXPECT_EQ(Write(Pattern(10)), 10);
    MsgPort_Stream_Flush(&stream, false);
    ASSERT_TRUE(channel->waitForHeld(1));
    // The completion's status becomes the stream's state, and a read returns the same code.
    channel->completeHeld(-9103);
    EXPECT_EQ(State(), -9103);
    uint8_t byte;
    EXPECT_EQ(MsgPort_Stream_Read(&stream, &byte, 1), -9103);
    EXPECT_EQ(MsgPort_Stream_Close(&stream), 0); // the error was reported already
    EXPECT_EQ(State(), kStreamStateClosed);
}

TEST_F(Stream, DestroyAfterAnErrorWaitsForLateCompletions)
{
    Make();
    Connect();
    channel->holdCompletions(true);
    EXPECT_EQ(Write(Pattern(100)), 100);
    MsgPort_Stream_Flush(&stream, false);
    ASSERT_TRUE(channel->waitForHeld(1));
    peer->skipSequenceNumbers(3);
    peer->sendHeartbeat();
    Drain();
    ASSERT_EQ(State(), kStreamProtocolError);
    // After an error there is no FIN exchange, so Close returns although a segment is still held.
    EXPECT_EQ(MsgPort_Stream_Close(&stream), 0);
    // Destroy blocks until that segment is completed, because its packet points into the stream.
    // It runs on its own thread so that this one can complete it.
    std::thread destroyer([&] { MsgPort_Stream_Destroy(&stream); });
    channel->completeHeld(-9103); // late, and failed
    destroyer.join();
    // The stream is gone, so TearDown must not destroy it a second time.
    made = false;
    EXPECT_EQ(channel->heldCount(), 0u);
}

TEST_F(Stream, ReconnectWaitsForSegmentsOfTheFailedConnection)
{
    Make();
    Connect();
    channel->holdCompletions(true);
    EXPECT_EQ(Write(Pattern(100)), 100);
    MsgPort_Stream_Flush(&stream, false);
    ASSERT_TRUE(channel->waitForHeld(1));
    MsgPort_Stream_Abort(&stream);
    // The peer answers a second open request as a fresh device would.
    peer.reset(new SimTlpPeer(kPeer, 4096, 0xFFFF));
    // The channel pointed to the peer just replaced, so the new one is attached before anything is
    // sent again.
    channel->attach(peer.get());
    // New packets complete normally from here, or the second open request would be held as well;
    // the old segment stays held until completeHeld.
    channel->holdCompletions(false);
    std::atomic<bool> connected{false};
    int result = 1;
    std::thread connector([&] {
        result = MsgPort_Stream_Connect(&stream, kPeer);
        connected = true;
    });
    Drain();
    EXPECT_FALSE(connected.load()); // the old segment still points into the ring
    channel->completeHeld(0);
    connector.join();
    EXPECT_EQ(result, 0);
    // The 100 unsettled bytes are dropped: the ring is empty and counting starts at zero for the
    // new connection.
    EXPECT_EQ(CircBuf_WriteAvail(&stream.transmitRing), 4096u);
    EXPECT_EQ(stream.bytesSent, 0u);
}

TEST_F(Stream, BulkTransferBothWaysWhileTicksRun)
{
    Options options;
    options.peerWindow = 2048;
    // The rings hold 1024 bytes for 65536 in each direction, so both wrap many times and each side
    // keeps running into the other's limit.
    options.peerMtu = 512;
    options.receiveSize = 1024;
    options.transmitSize = 1024;
    Make(options);
    Connect();
    MsgPort_Stream_SetAutoFlush(&stream, true);
    peer->setConsumesData(true);

    const size_t total = 64 * 1024;
    std::vector<uint8_t> outgoing = Pattern(total);
    std::vector<uint8_t> incoming(total);
    std::atomic<bool> done{false};
    int written = 0, read = 0;
    std::thread writer([&] {
        for (size_t at = 0; at < total; at += 1000)
            written += Write(std::vector<uint8_t>(outgoing.begin() + at, outgoing.begin() + std::min(total, at + 1000)));
    });
    // One read asks for all bytes at once, far more than the ring holds, so it has to keep
    // draining the ring as data arrives.
    std::thread reader([&] { read = MsgPort_Stream_Read(&stream, incoming.data(), total); });
    std::thread device([&] {
        // Sends only within the credit the host advertises.
        size_t sent = 0;
        while (sent < total) {
            uint32_t credit = 0;
            peer->waitFor([&](const SimTlpPeer& p) {
                // The edge is an absolute position, so what may still be sent is the edge minus
                // the bytes sent so far.
                credit = p.hostEdge() - (uint32_t)sent;
                return credit > 0;
            });
            size_t n = std::min<size_t>({credit, 400, total - sent});
            // The wait can end without credit, for instance on a timeout; the loop then asks again
            // rather than sending an empty segment.
            if (n == 0)
                continue;
            peer->sendData(std::vector<uint8_t>(outgoing.begin() + sent, outgoing.begin() + sent + n));
            sent += n;
        }
    });
    // Ticks must keep coming, because auto-flushed bytes and window updates leave at a tick.
    // Without them both directions would stall.
    std::thread ticker([&] {
        while (!done)
            Step(TlpRouter::kTickPeriodMs);
    });
    writer.join();
    reader.join();
    device.join();
    ASSERT_TRUE(peer->waitFor([&](const SimTlpPeer& p) { return p.receivedData().size() == total; }, 20000));
    // Stopped only after the peer has everything: the last bytes are still waiting for a tick when
    // the writer returns.
    done = true;
    ticker.join();
    EXPECT_EQ(written, (int)total);
    EXPECT_EQ(read, (int)total);
    EXPECT_EQ(incoming, outgoing);
    EXPECT_EQ(peer->receivedData(), outgoing);
    EXPECT_EQ(peer->windowOverruns(), 0);
    EXPECT_EQ(peer->sequenceErrors(), 0);
    EXPECT_EQ(State(), kStreamStateConnected);
}
