// The bulk channel and the mode ports against a simulated unit: the wire
// form of OUT transfers, the mode requests and the reply rules.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include "KvTlpMessaging.h"
#include "MsgRouter.h"
#include "NrQuarionMsgPort.h"
#include "TaskManager.h"
#include "TlpRouter.h"
#include "SimBus.h"
#include "SimQuarionUnit.h"
#include "linux/NrUsbBulkMsgChannel_Linux.h"

namespace {

// One unit connection as the device makes it: context, handle, event
// thread, channel with both routes.
class UnitConnection : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KvTlpMessaging_Init(0x2000), 0); }

    void connect(SimQuarionConfig c = {}, unsigned destroyOutPolls = 60)
    {
        fUnit = std::make_shared<SimQuarionUnit>(0x4241, 0x01100000, c);
        fBus.addPresent(fUnit);
        ASSERT_EQ(fBulk.init(&fContext), 0);
        NrArray<NrUsbBulkDevice*> devices(8, 8);
        ASSERT_EQ(fBulk.getDeviceList(fContext, devices), 0);
        ASSERT_EQ(devices.count(), 1u);
        ASSERT_EQ(fBulk.open(devices.get(0), &fHandle), 0);
        ASSERT_EQ(fBulk.claimInterface(fHandle, 0), 0);
        fBulk.unrefDevice(devices.get(0));
        fRunning = true;
        fEvents = std::thread([this] {
            while (fRunning.load())
                fBulk.handleEventsTimeout(fContext, 200);
        });
        NrUsbBulkChannelWaits w;
        w.timerPeriodMs = 20;
        w.startPollMs = 5;
        w.purgeSteps = 2;
        w.purgeStepMs = 10;
        w.txBlockWaitMs = 20;
        w.destroyOutPolls = destroyOutPolls;
        TlpRouter* router = KvTlpMessaging_GetRouter();
        fChannel = new NrUsbBulkMsgChannel_Linux(router, &fBulk, fHandle, nullptr, 0x81, 0x02, 512, w);
        ASSERT_EQ(fChannel->initialize(), 0);
        ASSERT_EQ(MsgRouter_AddRoutingEntry(&router->router, 0x0000, 0x0FFF, 0, fChannel->msgChannel()), 0);
        ASSERT_EQ(fChannel->Open(), 0);
        EXPECT_EQ(fChannel->state(), RUNNING);
    }

    void TearDown() override
    {
        delete fChannel;
        fRunning = false;
        if (fEvents.joinable())
            fEvents.join();
        if (fHandle) {
            fBulk.releaseInterface(fHandle, 0);
            fBulk.close(fHandle);
        }
        if (fContext)
            fBulk.exit(fContext);
        KvTlpMessaging_Destroy();
        for (auto& f : fBulk.faults())
            ADD_FAILURE() << f;
        if (fUnit)
            for (auto& f : fUnit->faults())
                ADD_FAILURE() << "unit: " << f;
    }

    static void completed(void* context, MsgPacket*, int status)
    {
        static_cast<std::atomic<int>*>(context)->fetch_add(status == 0 ? 1 : 100);
    }

    // One message to queue out, whose completions are counted in done.
    struct OutMessage {
        explicit OutMessage(std::vector<unsigned char> message) : bytes(std::move(message))
        {
            segment = MsgSegment{bytes.data(), bytes.size()};
            packet.completion = completed;
            packet.context = &done;
            packet.totalLength = bytes.size();
            packet.segments = &segment;
        }
        std::vector<unsigned char> bytes;
        MsgSegment segment{};
        std::atomic<int> done{0};
        MsgPacket packet{};
    };
    // An 8-byte message for an address without a stream of the unit's.
    static std::vector<unsigned char> smallMessage() { return {0x00, 0x00, 0x00, 0x18, 0x02, 0x20, 0x01, 0x03}; }

    SimBus fBus;
    SimQuarionBulk fBulk{&fBus};
    std::shared_ptr<SimQuarionUnit> fUnit;
    NrUsbBulkContext* fContext = nullptr;
    NrUsbBulkHandle* fHandle = nullptr;
    std::atomic<bool> fRunning{false};
    std::thread fEvents;
    NrUsbBulkMsgChannel_Linux* fChannel = nullptr;
};

TEST_F(UnitConnection, ThirteenByteMessageIsOneSixteenByteTransfer)
{
    connect();
    // A plain message of 5 payload bytes for an address without a stream of the unit's.
    OutMessage out({0x05, 0x00, 0x00, 0x18, 0x02, 0x20, 0x01, 0x03, 1, 2, 3, 4, 5});
    MsgPacket& packet = out.packet;
    std::atomic<int>& done = out.done;
    ASSERT_EQ(fChannel->HandleQueueOutPkt(&packet), 0);
    EXPECT_EQ(done.load(), 1); // completed at once: the bytes are copied
    auto sent = fUnit->outTransfers();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back().size(), 16u);
    EXPECT_EQ(0, std::memcmp(sent.back().data(), out.bytes.data(), out.bytes.size()));
    EXPECT_EQ(sent.back()[13], 0);
    EXPECT_EQ(sent.back()[14], 0);
    EXPECT_EQ(sent.back()[15], 0);
    // Too long for one transfer: refused, nothing submitted.
    std::vector<unsigned char> big(600, 0);
    MsgSegment bigSegment{big.data(), big.size()};
    packet.totalLength = big.size();
    packet.segments = &bigSegment;
    EXPECT_LT(fChannel->HandleQueueOutPkt(&packet), 0);
    EXPECT_EQ(done.load(), 1);
    // The unit reports a stray message as such; that is expected here.
    fUnit.reset();
}

TEST_F(UnitConnection, TransferPastTheTransmitBlocksIsRefused)
{
    connect();
    fBulk.setHoldOutCompletions(true);
    OutMessage out(smallMessage());
    MsgPacket& packet = out.packet;
    std::atomic<int>& done = out.done;
    const int blocks = NrUsbBulkMsgChannel_Linux::kTxBlocks;
    for (int i = 0; i < blocks; ++i)
        ASSERT_EQ(fChannel->HandleQueueOutPkt(&packet), 0) << i;
    EXPECT_EQ(fChannel->HandleQueueOutPkt(&packet), -9103);
    EXPECT_EQ(done.load(), blocks);
    // Transfers still with the backend are waited for, never freed under it.
    fBulk.setHoldOutCompletions(false);
    fUnit.reset();
}

TEST_F(UnitConnection, MessageQueuedAfterTheCloseIsRefusedWithoutATransfer)
{
    connect();
    OutMessage out(smallMessage());
    MsgPacket& packet = out.packet;
    std::atomic<int>& done = out.done;
    fChannel->Close();
    const size_t before = fUnit->outTransfers().size();
    // A sender that looked the channel up before it closed.
    EXPECT_EQ(fChannel->HandleQueueOutPkt(&packet), NrUsbBulkMsgChannel_Linux::kNoTxBlock);
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(fUnit->outTransfers().size(), before);
    fUnit.reset();
}

TEST_F(UnitConnection, LateCompletionAfterTheChannelIsGoneIsDropped)
{
    // The channel gives up waiting for its OUT transfer at once.
    connect({}, 0);
    fBulk.setHoldOutCompletions(true);
    OutMessage out(smallMessage());
    MsgPacket& packet = out.packet;
    ASSERT_EQ(fChannel->HandleQueueOutPkt(&packet), 0);
    ASSERT_EQ(fChannel->HandleQueueOutPkt(&packet), 0);
    // The bytes were copied: the sender is done with them at once.
    EXPECT_EQ(out.done.load(), 2);
    delete fChannel;
    fChannel = nullptr;
    // The transfers come back on the event thread after the channel went:
    // they must not reach it, and the last one frees what it kept.
    fBulk.setHoldOutCompletions(false);
    for (int i = 0; i < 200 && fBulk.outstandingTransfers() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fBulk.outstandingTransfers(), 0u);
    fUnit.reset();
}

// The event thread's next IN request is being submitted when another thread
// closes the channel: Close() finds it not yet with the backend, so its
// cancel misses it. The channel cancels it itself; with IN requests that
// never time out, nothing else would end it.
TEST_F(UnitConnection, ReadRequestSubmittedWhileTheChannelClosesIsCancelled)
{
    connect();
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;
    bool closedDuringSubmission = false;
    bool hookDone = false;
    std::thread closer;
    fBulk.setNextInSubmitHook([&] {
        fBulk.setHoldInRequests(true);
        closer = std::thread([&] {
            fChannel->Close();
            std::lock_guard<std::mutex> hold(lock);
            closed = true;
            changed.notify_all();
        });
        // Bounded only so that a Close() that waits for this submission
        // fails the test instead of hanging it.
        std::unique_lock<std::mutex> hold(lock);
        closedDuringSubmission = changed.wait_for(hold, std::chrono::seconds(10), [&] { return closed; });
        hookDone = true;
    });
    // The request out now times out soon; the hook runs on the next one.
    auto settled = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return hookDone && fChannel->inRequestsSubmitted() == 0 && fBulk.outstandingTransfers() == 0 &&
               fChannel->freeRxCount() == NrUsbBulkMsgChannel_Linux::kBlocks;
    };
    for (int i = 0; i < 500 && !settled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool cancelled = settled();
    fBulk.setHoldInRequests(false);
    if (closer.joinable())
        closer.join();
    EXPECT_TRUE(closedDuringSubmission);
    EXPECT_TRUE(cancelled) << fChannel->inRequestsSubmitted() << " IN requests with the backend";
    fUnit.reset();
}

TEST_F(UnitConnection, ModeRequestsOnTheWire)
{
    connect();
    struct {
        ePortMode mode;
        unsigned local;
        unsigned remote;
        std::array<uint8_t, 9> request;
    } cases[] = {
        {kEditorMode, 2, 0x03ED, {0x01, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06}},
        {kQuarionNotificationMode, 1, 0x03F0, {0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04}},
        {kLibrarianMode, 0, 0x03EF, {0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}},
        {kDeviceInfoMode, 0, 0x03EF, {0x01, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05}},
        {kUpdateMode, 0, 0x03EF, {0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03}},
    };
    for (auto& k : cases) {
        NrQuarionMsgPort port(k.mode, k.local, k.remote, 4000, 1000);
        port.setUpdateModePause(10);
        size_t before = fUnit->modeRequests().size();
        ASSERT_EQ(port.open(), 0) << MessagePortModeName(k.mode);
        EXPECT_EQ(port.open(), 2);
        // The update-mode request has no reply: it may still be on its way.
        for (int i = 0; i < 100 && fUnit->modeRequests().size() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(fUnit->modeRequests().size(), before);
        EXPECT_EQ(fUnit->modeRequests().back().bytes, k.request) << MessagePortModeName(k.mode);
        if (k.mode == kDeviceInfoMode) {
            // 24-byte record: version and SHA at bytes 16 and 20.
            ASSERT_EQ(port.replyPayloadLength(), 24u);
            const unsigned char* r = port.replyBuffer() + 8;
            const unsigned char tail[8] = {0x61, 0x01, 0x10, 0x02, 0xC4, 0xB3, 0xA2, 0x01};
            EXPECT_EQ(0, std::memcmp(r + 16, tail, 8));
            // A librarian-family change is allowed, the editor's is not.
            EXPECT_EQ(port.changeMode(kEditorMode), -9105);
            EXPECT_EQ(port.changeMode(kLibrarianMode), 0);
            EXPECT_EQ(port.getMode(), kLibrarianMode);
        }
        EXPECT_EQ(port.close(), 0);
    }
}

TEST_F(UnitConnection, ReplyRulesOfTheHandshake)
{
    SimQuarionConfig c;
    c.infoPayloadLength = 5000; // more than the 4088 bytes the reply buffer holds
    connect(c);
    {
        NrQuarionMsgPort port(kDeviceInfoMode, 0, 0x03EF, 4000, 1000);
        EXPECT_EQ(port.open(), NrQuarionMsgPort::kReplyTooLong);
    }
    c.infoPayloadLength = 0;
    fUnit->setConfig(c);
    {
        NrQuarionMsgPort port(kDeviceInfoMode, 0, 0x03EF, 4000, 1000);
        EXPECT_EQ(port.open(), NrQuarionMsgPort::kReplyEmpty);
    }
    // No answer to the connect within the heartbeat time-out.
    fUnit->setAnswering(false);
    {
        NrQuarionMsgPort port(kEditorMode, 2, 0x03ED, 300, 100);
        EXPECT_EQ(port.open(), -9300);
        EXPECT_EQ(port.read(nullptr, 1), -1);
    }
    fUnit.reset();
}

struct RouterBlock {
    DeferredTask task;
    std::mutex lock;
    std::condition_variable changed;
    bool running = false;
    bool release = false;
};

void blockRouter(DeferredTask* task)
{
    auto* b = reinterpret_cast<RouterBlock*>(task);
    std::unique_lock<std::mutex> hold(b->lock);
    b->running = true;
    b->changed.notify_all();
    b->changed.wait(hold, [b] { return b->release; });
}

TEST_F(UnitConnection, ReadingResumesWhenTheRouterGivesBlocksBack)
{
    SimQuarionConfig c;
    c.heartbeatIntervalMs = 5; // a steady flow of IN transfers
    c.packMessages = false;
    connect(c);
    NrQuarionMsgPort port(kEditorMode, 2, 0x03ED, 4000, 1000);
    ASSERT_EQ(port.open(), 0);
    // The router thread stops: every receive block ends up held by it.
    RouterBlock block;
    ASSERT_EQ(DeferredTask_Init(&block.task, &KvTlpMessaging_GetRouter()->tasks, blockRouter), 0);
    ASSERT_EQ(DeferredTask_Schedule(&block.task), 0);
    {
        std::unique_lock<std::mutex> hold(block.lock);
        ASSERT_TRUE(block.changed.wait_for(hold, std::chrono::seconds(2), [&] { return block.running; }));
    }
    // Held means none free and none with the backend: reading has stopped.
    auto stalled = [&] { return fChannel->freeRxCount() == 0 && fChannel->inRequestsSubmitted() == 0; };
    for (int i = 0; i < 200 && !stalled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool allHeld = stalled();
    {
        std::lock_guard<std::mutex> hold(block.lock);
        block.release = true;
        block.changed.notify_all();
    }
    ASSERT_TRUE(allHeld);
    // The blocks come back and an IN request is out again.
    bool reading = false;
    for (int i = 0; i < 200 && !reading; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reading = fChannel->inRequestsSubmitted() == 1;
    }
    EXPECT_TRUE(reading);
    // The unit is still heard: a handshake needs its reply.
    EXPECT_EQ(port.changeMode(kEditorMode), 0);
    EXPECT_EQ(port.close(), 0);
    TaskManager_WaitForRunningTask(&KvTlpMessaging_GetRouter()->tasks);
    DeferredTask_Destroy(&block.task);
}

TEST_F(UnitConnection, ReadingWhileAnotherThreadClosesIsNoRace)
{
    // The open flag is read by read and write without the port lock that
    // close changes it under (ThreadSanitizer checks this).
    connect();
    NrQuarionMsgPort port(kEditorMode, 2, 0x03ED, 4000, 1000);
    ASSERT_EQ(port.open(), 0);
    std::atomic<bool> closed{false};
    std::thread reader([&] {
        while (!closed.load())
            port.read(nullptr, 0);
        EXPECT_EQ(port.read(nullptr, 0), -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(port.close(), 0);
    closed = true;
    reader.join();
}

TEST(NrTlpMsgPort, PortWithoutStreamDoesNotOpen)
{
    // No messaging router: the stream cannot be made.
    ASSERT_EQ(KvTlpMessaging_GetRouter(), nullptr);
    NrTlpMsgPort plain(kEditorMode, 2, 0x03ED, 4000, 1000);
    EXPECT_EQ(plain.getUnderlyingPort(), nullptr);
    EXPECT_LT(plain.open(), 0);
    EXPECT_FALSE(plain.isOpen());
    EXPECT_EQ(plain.read(nullptr, 4), -1);
    EXPECT_EQ(plain.write("x", 1), -1);
    NrQuarionMsgPort mode(kLibrarianMode, 0, 0x03EF, 4000, 1000);
    EXPECT_EQ(mode.open(), -9300);
}

} // namespace
