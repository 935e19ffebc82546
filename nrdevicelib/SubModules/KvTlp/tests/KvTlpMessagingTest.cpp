/*
 * Tests the messaging stack from its reference-counted global start-up down to a router driven by
 * hand, a channel and the trace output. The global tests share one process-wide router, so each
 * test that takes references gives them all back; otherwise later tests would start with a live
 * router. Thread start-up and ticks are asynchronous and are waited for with a time limit. The
 * router tests build their own object and feed its timer group directly, which makes tick times
 * exact.
 */
#include "Debug.h"
#include "KvTlpMessaging.h"
#include "PlatformThread.h"
#include "TlpChannel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <dirent.h>
#include <errno.h>
#include <fstream>
#include <mutex>
#include <cstdio>
#include <chrono>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

// Reads the names of the process's live threads from procfs. As a set it shows presence but not
// how many threads share a name. An unreadable task directory gives an empty set.
std::set<std::string> ThreadNames()
{
    std::set<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return names;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        // A thread may end between the listing and this open; its name is then read as empty,
        // which matches none of the names tested.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(tasks);
    return names;
}

// A port that only counts the ticks it is given.
struct TickCounter {
    // Must stay the first member, because Handle casts the port pointer back to the counter.
    MsgPort port;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> ticks;

    static int Handle(MsgPort* port, int event, void* argument)
    {
        TickCounter* self = (TickCounter*)port;
        if (event == kMsgPortEventTick) {
            // Ticks arrive on the timer thread while the test thread reads the vector, so both
            // sides take this mutex.
            std::lock_guard<std::mutex> lock(self->mutex);
            // The tick's elapsed milliseconds travel in the pointer argument itself; it points to
            // nothing.
            self->ticks.push_back((uint32_t)(uintptr_t)argument);
            self->changed.notify_all();
        }
        return 0;
    }
};

// Accepts every call and moves no data, for tests that need just a pipe's address or its
// interface.
struct NullPipe : IMsgChannelPipe {
    int SetReceiveFunction(PipeReceiveFunction, void*) override { return 0; }
    int SendChunk(const uint8_t*, uint32_t) override { return 0; }
};

} // namespace

// Relies on no reference being held when it starts. Getters and factories must give null and the
// other calls -1, without creating a router as a side effect.
TEST(KvTlpMessagingTest, NothingWorksBeforeTheFirstReference)
{
    EXPECT_EQ(KvTlpMessaging_GetRouter(), nullptr);
    EXPECT_EQ(KvTlpMessaging_GetMsgRouter(), nullptr);
    EXPECT_EQ(KvTlpMessaging_CreateStreamPort(4096, 4096), nullptr);
    EXPECT_EQ(KvTlpMessaging_CreateDatagramPort(), nullptr);
    NullPipe pipe;
    EXPECT_EQ(KvTlpMessage_BindChannelPipeToAddr(&pipe, 0x0300, 0xFF, "pipe", 512), -1);
    EXPECT_EQ(KvTlpMessage_UnbindChannelPipeFromAddr(&pipe), -1);
    EXPECT_EQ(KvTlpMessaging_Destroy(), -1);
}

TEST(KvTlpMessagingTest, TheRouterLivesWhileReferencesRemain)
{
    ASSERT_EQ(KvTlpMessaging_Init(0x2000), 0);
    TlpRouter* router = KvTlpMessaging_GetRouter();
    ASSERT_NE(router, nullptr);
    // The second call adds a reference to the same router instead of building another.
    ASSERT_EQ(KvTlpMessaging_Init(0x3000), 0);
    EXPECT_EQ(KvTlpMessaging_GetRouter(), router);
    EXPECT_EQ(router->nodeAddress, 0x2000); // a later node is ignored
    EXPECT_EQ(KvTlpMessaging_GetMsgRouter(), &router->router);
    EXPECT_TRUE(router->routerThreadRunning);
    EXPECT_TRUE(router->timerThreadRunning);

    // Each thread names itself once it runs, which may be after Init returns.
    std::set<std::string> names = ThreadNames();
    // Polls every 10 ms for up to about 5 s, and stops as soon as both names are there.
    for (int i = 0; i < 500 && !(names.count("KvTlp Router th") && names.count("KvTlp Timer thr")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        names = ThreadNames();
    }
    // The expected names are 15 characters long, the most that the kernel keeps.
    EXPECT_TRUE(names.count("KvTlp Router th"));
    EXPECT_TRUE(names.count("KvTlp Timer thr"));

    // Two references were taken, so the first release keeps the router, the second removes it and
    // a third has nothing to release.
    EXPECT_EQ(KvTlpMessaging_Destroy(), 0);
    EXPECT_EQ(KvTlpMessaging_GetRouter(), router);
    EXPECT_EQ(KvTlpMessaging_Destroy(), 0);
    EXPECT_EQ(KvTlpMessaging_GetRouter(), nullptr);
    EXPECT_EQ(KvTlpMessaging_Destroy(), -1);
    names = ThreadNames();
    // The router thread must be gone when the last release returns, so there is no polling here.
    EXPECT_FALSE(names.count("KvTlp Router th"));
}

TEST(KvTlpMessagingTest, TheRouterStartsWhenRealtimeSchedulingIsRefused)
{
    // These are the two errors that PlatformThread_Create answers with default scheduling; another
    // error would make the start fail.
    for (int refusal : {EPERM, EINVAL}) {
        PlatformThread_SetRealtimeRefusalForTest(refusal);
        // The fallback count is never reset, so the test compares a difference.
        int32_t before = PlatformThread_RealtimeFallbacks();
        EXPECT_EQ(KvTlpMessaging_Init(0x2000), 0);
        // Cleared right after the start and before any fatal assertion, so an early exit cannot
        // leave the refusal active for later tests.
        PlatformThread_SetRealtimeRefusalForTest(0);
        EXPECT_EQ(PlatformThread_RealtimeFallbacks() - before, 2); // router and timer thread
        TlpRouter* router = KvTlpMessaging_GetRouter();
        ASSERT_NE(router, nullptr);
        int policy = -1;
        sched_param parameters;
        // Asks the system for the policy in force, which proves that the running thread really
        // fell back.
        pthread_getschedparam(router->routerThread->thread, &policy, &parameters);
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_EQ(KvTlpMessaging_Destroy(), 0);
    }
}

TEST(KvTlpMessagingTest, PortFactoriesWorkOnTheRouter)
{
    ASSERT_EQ(KvTlpMessaging_Init(0x2000), 0);
    MsgPort_Stream* stream = KvTlpMessaging_CreateStreamPort(4096, 2048);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->mode & kStreamModeAutoFlush);
    EXPECT_EQ(stream->receiveRing.size, 4096u);
    EXPECT_EQ(stream->transmitRing.size, 2048u);
    // Both rings share one block, with the transmit ring right behind the 4096 receive bytes.
    EXPECT_EQ(stream->transmitRing.data, stream->receiveRing.data + 4096);
    EXPECT_EQ(stream->stream.ops, &MsgPort_IOStream_vtable);
    uint16_t local = 0;
    EXPECT_EQ(MsgPort_Stream_Bind(stream, 0x2002, &local), 0);
    EXPECT_EQ(local, 0x2002);
    KvTlpMessaging_DestroyStreamPort(stream);

    MsgPort_Datagram* datagram = KvTlpMessaging_CreateDatagramPort();
    ASSERT_NE(datagram, nullptr);
    // The number 0x2002 was bound by the stream above, so opening it again works only if
    // destroying the stream released it.
    EXPECT_EQ(MsgPort_Datagram_Open(datagram, 0x2002, 0), 0); // the stream gave its number back
    KvTlpMessaging_DestroyDatagramPort(datagram);

    NullPipe pipe;
    // A given pipe yields -2 and a null one -1. Unbinding the pipe afterwards still returns 0.
    EXPECT_EQ(KvTlpMessage_BindChannelPipeToAddr(&pipe, 0x0300, 0xFF, "pipe", 512), -2);
    EXPECT_EQ(KvTlpMessage_BindChannelPipeToAddr(nullptr, 0x0300, 0xFF, "pipe", 512), -1);
    EXPECT_EQ(KvTlpMessage_UnbindChannelPipeFromAddr(&pipe), 0);
    EXPECT_EQ(KvTlpMessaging_Destroy(), 0);
}

TEST(KvTlpMessagingTest, TheTimerThreadDeliversRouterTicks)
{
    ASSERT_EQ(KvTlpMessaging_Init(0x2000), 0);
    TlpRouter* router = KvTlpMessaging_GetRouter();
    TickCounter counter;
    MsgPort_Init(&counter.port, &router->portManager, TickCounter::Handle);
    ASSERT_EQ(MsgPort_Register(&counter.port, 0x2010, 0, nullptr), 0);
    {
        // The block ends the lock before the port is destroyed, so a tick handler waiting for the
        // mutex can go on.
        std::unique_lock<std::mutex> lock(counter.mutex);
        // The wait releases the mutex while it sleeps, which lets the handler add ticks. The
        // predicate also covers ticks that arrived before the wait began.
        EXPECT_TRUE(counter.changed.wait_for(lock, std::chrono::seconds(5), [&] { return counter.ticks.size() >= 2; }));
        for (uint32_t ms : counter.ticks) {
            // A real thread may wake late but must not report less than 50 ms; the upper bound
            // leaves room for a loaded machine.
            EXPECT_GE(ms, 50u);
            EXPECT_LT(ms, 1000u);
        }
    }
    // The router holds a pointer to this local port, so the port has to go before the counter
    // leaves scope.
    MsgPort_Destroy(&counter.port);
    EXPECT_EQ(KvTlpMessaging_Destroy(), 0);
}

TEST(TlpRouterTest, TheFirstTickPassesNothingAndLaterOnesTheElapsedTime)
{
    TlpRouter router(0x2000, false);
    ASSERT_EQ(router.Init(), 0);
    TickCounter counter;
    MsgPort_Init(&counter.port, &router.portManager, TickCounter::Handle);
    ASSERT_EQ(MsgPort_Register(&counter.port, 0x2010, 0, nullptr), 0);
    // Two steps of 25 ms reach the 50 ms period. That first tick has no earlier one to measure
    // from, so the port hears nothing.
    for (uint32_t step : {25u, 25u}) // the first tick
        TimerGroup_UpdateRelative(&router.timerGroup, TimerClock_FromMilliseconds(step));
    EXPECT_TRUE(counter.ticks.empty());
    for (uint32_t step : {25u, 25u, 25u, 26u})
        TimerGroup_UpdateRelative(&router.timerGroup, TimerClock_FromMilliseconds(step));
    // The next four steps make two ticks: 25 + 25 gives 50 and 25 + 26 gives 51, so the port gets
    // measured time and not a fixed period.
    EXPECT_EQ(counter.ticks, (std::vector<uint32_t>{50, 51}));
    MsgPort_Destroy(&counter.port);
    router.Destroy();
    router.Destroy(); // twice is harmless
}

TEST(TlpRouterTest, HasTheHostRoutesAndTheDescriptorPool)
{
    TlpRouter router(0x2000, false);
    ASSERT_EQ(router.Init(), 0);
    MsgChannel* target = nullptr;
    // Initialising alone must already route this address to the router's own port manager.
    EXPECT_EQ(MsgRouter_GetRoutingInfo(&router.router, 0x20FE, &target), 0);
    EXPECT_EQ(target, &router.portManager.channel);
    EXPECT_EQ(router.pool.objectSize, 64u);
    EXPECT_EQ(router.pool.objectsPerBlock, 64);
    EXPECT_EQ(router.router.capacity, 64u);
    MsgChannel channel = {};
    EXPECT_EQ(router.AddRoutingEntry(0x0300, 0xFF, 0, &channel), 0);
    // The entry for 0x0300 with 0xFF also covers 0x0305, which differs from it in the low eight
    // bits.
    EXPECT_EQ(MsgRouter_GetRoutingInfo(&router.router, 0x0305, &target), 0);
    EXPECT_EQ(target, &channel);
}

// A 100-character name is cut to 63, and a size of 1 << 30 is limited to 0xFFFF, the largest
// 16-bit value.
TEST(TlpChannelTest, KeepsItsNameAndBoundsItsBuffers)
{
    NullPipe pipe;
    std::string longName(100, 'n');
    TlpChannel channel(&pipe, longName.c_str(), 1u << 30);
    EXPECT_TRUE(channel.IsValid());
    EXPECT_EQ(std::string(channel.Name()), std::string(63, 'n'));
    EXPECT_EQ(channel.Mtu(), 0xFFFFu);
}

TEST(DebugTraceTest, StampsEachLineAndEndsIt)
{
    // Both trace functions have to write to standard output, since the capture sees nothing else.
    testing::internal::CaptureStdout();
    Debug_Trace("router %d", 1);
    Error_Trace("channel %s", "gone");
    std::string out = testing::internal::GetCapturedStdout();
    int hours = -1, minutes = -1, seconds = -1, ms = -1, consumed = 0;
    // The %n stores how many characters were read and is not counted in the result of 4. If the
    // text after the numbers differs, %n is never reached and consumed stays 0, which the length
    // check below catches.
    ASSERT_EQ(sscanf(out.c_str(), "[%2d:%2d:%2d.%3d]router 1\n%n", &hours, &minutes, &seconds, &ms, &consumed), 4)
        << out;
    // The stamp takes 14 characters and the text with its newline 9, together 23.
    EXPECT_EQ(out.substr(0, consumed).size(), 23u) << out; // "[hh:mm:ss.mmm]router 1\n"
    long wall = 0;
    int micro = -1, rest = 0;
    ASSERT_EQ(sscanf(out.c_str() + consumed, "[%ld.%6d] channel gone\n%n", &wall, &micro, &rest), 2) << out;
    // The two lines must account for the whole output, so extra text after the second one fails
    // here.
    EXPECT_EQ((size_t)(consumed + rest), out.size()) << out;
    // A value this large shows wall-clock seconds since the epoch rather than time since boot.
    EXPECT_GT(wall, 1500000000L);
}
