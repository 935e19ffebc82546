/*
 * Tests the threading primitives from the bottom up: zeroed allocation, a recursive mutex,
 * conditions, deadline arithmetic, semaphores, atomics, and threads with interruption, naming and
 * scheduling. Blocking behaviour is checked by running a second thread against the object and
 * reading its outcome after a join or through an atomic flag. The small thread functions in the
 * unnamed namespaces are the bodies the thread tests start, and they report through their argument
 * or their return value. Many checks also read the records behind the handles, such as depth,
 * count and state.
 */
#include "Atomic.h"
#include "Condition.h"
#include "CriticalSection.h"
#include "MemAlloc.h"
#include "Mutex.h"
#include "PlatformThread.h"
#include "PthreadUtils.h"
#include "Semaphore.h"
#include "Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <errno.h>
#include <sched.h>
#include <string>
#include <thread>

TEST(MemAllocTest, ZeroSizeIsNullAndMemoryReadsAsZeros)
{
    EXPECT_EQ(MemAlloc(0), nullptr);
    unsigned char* block = (unsigned char*)MemAlloc(256);
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(block[i], 0);
    MemFree(block);
    MemFree(nullptr);
}

TEST(MutexTest, NullHandlesAreRefused)
{
    EXPECT_EQ(Mutex_Init(nullptr), -1);
    Mutex none = nullptr;
    EXPECT_EQ(Mutex_Acquire(&none), -1);
    EXPECT_EQ(Mutex_Release(&none), -1);
    EXPECT_EQ(Mutex_Destroy(&none), -1);
    CriticalSection section = {nullptr};
    EXPECT_EQ(CriticalSection_Enter(&section), -1);
}

TEST(MutexTest, TryAcquireReportsBusyFromAnotherThread)
{
    Mutex mutex;
    ASSERT_EQ(Mutex_Init(&mutex), 0);
    ASSERT_EQ(Mutex_Acquire(&mutex), 0);
    ASSERT_EQ(Mutex_TryAcquire(&mutex), 0); // recursive for the owner
    EXPECT_EQ(mutex->depth, 2);
    int other = -1;
    // The probe has to run in another thread, because the owner would simply get in a third time.
    // The join also makes the write to other visible before it is read.
    std::thread([&] { other = Mutex_TryAcquire(&mutex); }).join();
    EXPECT_EQ(other, 1);
    Mutex_Release(&mutex);
    Mutex_Release(&mutex);
    // Two releases undo the two acquisitions, so a stranger can now get in. It must release the
    // mutex itself, since the lock belongs to the thread that took it and the mutex is destroyed
    // next.
    std::thread([&] {
        other = Mutex_TryAcquire(&mutex);
        if (other == 0)
            Mutex_Release(&mutex);
    }).join();
    EXPECT_EQ(other, 0);
    Mutex_Destroy(&mutex);
    EXPECT_EQ(mutex, nullptr);
}

TEST(ConditionTest, WaitReleasesEveryLevelAndRestoresThem)
{
    Mutex mutex;
    Condition condition;
    ASSERT_EQ(Mutex_Init(&mutex), 0);
    ASSERT_EQ(Condition_Init(&condition), 0);
    // This flag is read without the mutex, so it is atomic; signalled is only touched with the
    // mutex held and can be a plain bool.
    std::atomic<bool> waiting{false};
    bool signalled = false;

    Mutex_Acquire(&mutex);
    Mutex_Acquire(&mutex);
    Mutex_Acquire(&mutex);
    std::thread signaller([&] {
        while (!waiting)
            std::this_thread::yield();
        // Can only get in when the waiter released all three levels.
        Mutex_Acquire(&mutex);
        signalled = true;
        Condition_Signal(&condition);
        Mutex_Release(&mutex);
    });
    // Set while the mutex is still held three deep. The signaller may leave its loop now, but it
    // blocks on the mutex until the wait lets go, so its signal cannot come before the wait has
    // begun.
    waiting = true;
    // The loop covers wake-ups that arrive without a signal.
    while (!signalled)
        EXPECT_EQ(Condition_Wait(&condition, &mutex), 0);
    EXPECT_EQ(mutex->depth, 3);
    signaller.join();
    Mutex_Release(&mutex);
    Mutex_Release(&mutex);
    Mutex_Release(&mutex);
    // Tells whether the restored depth was real: after three releases no level may be left, so
    // another thread must get the mutex at once.
    int free = -1;
    std::thread([&] {
        free = Mutex_TryAcquire(&mutex);
        if (free == 0)
            Mutex_Release(&mutex);
    }).join();
    EXPECT_EQ(free, 0);
    Condition_Destroy(&condition);
    Mutex_Destroy(&mutex);
}

TEST(ConditionTest, TryWaitWithZeroTimesOutAtOnce)
{
    Mutex mutex;
    Condition condition;
    ASSERT_EQ(Mutex_Init(&mutex), 0);
    ASSERT_EQ(Condition_Init(&condition), 0);
    Mutex_Acquire(&mutex);
    Mutex_Acquire(&mutex);
    // A timeout is reported as 1, a wake-up as 0. Both levels of the mutex are held again in
    // either case, which the depth check confirms for the timeout.
    EXPECT_EQ(Condition_TryWait(&condition, &mutex, 0), 1);
    EXPECT_EQ(mutex->depth, 2);
    Mutex_Release(&mutex);
    Mutex_Release(&mutex);
    Condition_Destroy(&condition);
    Mutex_Destroy(&mutex);
}

TEST(ConditionTest, NegativeTimeWaitsUntilSignalled)
{
    Mutex mutex;
    Condition condition;
    ASSERT_EQ(Mutex_Init(&mutex), 0);
    ASSERT_EQ(Condition_Init(&condition), 0);
    bool ready = false;
    std::thread signaller([&] {
        Mutex_Acquire(&mutex);
        ready = true;
        Condition_Broadcast(&condition);
        Mutex_Release(&mutex);
    });
    // If the signaller ran first, ready is already true and the wait is skipped. Without that
    // check a broadcast sent before the wait would be lost and the test would hang.
    Mutex_Acquire(&mutex);
    while (!ready)
        EXPECT_EQ(Condition_TryWait(&condition, &mutex, -1), 0);
    Mutex_Release(&mutex);
    signaller.join();
    Condition_Destroy(&condition);
    Mutex_Destroy(&mutex);
}

TEST(DeadlineTest, NanosecondsCarryIntoTheNextSecond)
{
    // Each row gives a start time, a delay and the expected deadline. In the first, 999999000 +
    // 1000000 = 1000999000 ns, which becomes one more second and 999000 ns. The third lands
    // exactly on 1000000000 and must carry to 0, while the fourth stops at 999999999 and must not
    // carry.
    struct Case {
        time_t seconds;
        long nanoseconds;
        int32_t ms;
        time_t wantSeconds;
        long wantNanoseconds;
    } cases[] = {
        {100, 999999000, 1, 101, 999000},
        {100, 0, 1500, 101, 500000000},
        {100, 500000000, 500, 101, 0},
        {100, 499999999, 500, 100, 999999999},
        {7, 1000, 0, 7, 1000},
    };
    for (const Case& c : cases) {
        struct timespec now = {c.seconds, c.nanoseconds};
        struct timespec deadline;
        PthreadUtils_MakeTimeoutFrom(&deadline, &now, c.ms);
        EXPECT_EQ(deadline.tv_sec, c.wantSeconds) << c.ms;
        EXPECT_EQ(deadline.tv_nsec, c.wantNanoseconds) << c.ms;
        EXPECT_LT(deadline.tv_nsec, 1000000000L);
    }
}

TEST(DeadlineTest, TimedWaitsRunOnTheMonotonicClock)
{
    struct timespec monotonic, deadline;
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    PthreadUtils_MakeTimeout(&deadline, 1000);
    // A wall-clock deadline would be decades away from the monotonic now.
    EXPECT_GE(deadline.tv_sec, monotonic.tv_sec);
    // The delay adds one second, and the clock may tick over into the next second between the two
    // readings, hence 2.
    EXPECT_LE(deadline.tv_sec, monotonic.tv_sec + 2);
    EXPECT_GT(GetSecondsSinceEpoch(), 1.5e9);
}

TEST(SemaphoreTest, PostRespectsTheMaximum)
{
    Semaphore bounded, counter;
    // The second argument is the starting count and the third the maximum. A post at the maximum
    // still returns 0 but leaves the count at 1, while a maximum of 0 sets no limit, as the 1000
    // posts show.
    ASSERT_EQ(Semaphore_Init(&bounded, 1, 1), 0);
    ASSERT_EQ(Semaphore_Init(&counter, 0, 0), 0);
    EXPECT_EQ(Semaphore_Post(&bounded), 0);
    EXPECT_EQ(bounded->count, 1);
    for (int i = 0; i < 1000; ++i)
        Semaphore_Post(&counter);
    EXPECT_EQ(counter->count, 1000);
    EXPECT_EQ(Semaphore_Pend(&counter), 0);
    EXPECT_EQ(counter->count, 999);
    Semaphore_Destroy(&bounded);
    Semaphore_Destroy(&counter);
    EXPECT_EQ(bounded, nullptr);
}

TEST(SemaphoreTest, PendWaitsForAPostFromAnotherThread)
{
    Semaphore signal;
    ASSERT_EQ(Semaphore_Init(&signal, 0, 1), 0);
    // Either order works: a post that comes first leaves a count of 1 for the pend to take.
    std::thread poster([&] { Semaphore_Post(&signal); });
    EXPECT_EQ(Semaphore_Pend(&signal), 0);
    poster.join();
    Semaphore_Destroy(&signal);
}

TEST(AtomicTest, IncrementAndDecrementFromManyThreads)
{
    int32_t cell = 0;
    Atomic_Init();
    Atomic_Set(&cell, 5);
    std::thread threads[4];
    for (auto& t : threads)
        t = std::thread([&] {
            // Each pair cancels out, so 40000 pairs must leave the 5 that was set. A single lost
            // update would shift the result.
            for (int i = 0; i < 10000; ++i) {
                Atomic_Increment(&cell);
                Atomic_Decrement(&cell);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(Atomic_Get(&cell), 5);
    // Both calls return the new value, not the one before the change.
    EXPECT_EQ(Atomic_Increment(&cell), 6);
    EXPECT_EQ(Atomic_Decrement(&cell), 5);
}

namespace {

// Runs until it is interrupted, counting its passes so that a test can tell when it is really
// running. The 42 shows that the result travels back through a join.
long PollUntilInterrupted(void* argument)
{
    std::atomic<int>* passes = (std::atomic<int>*)argument;
    while (!Thread_IsInterrupted()) {
        passes->fetch_add(1);
        Thread_USleep(100);
    }
    return 42;
}

long ReturnSeven(void*)
{
    return 7;
}

// Shared between a test and the thread that destroys its own handle. The two atomics order the
// exchange: the plain bools are written before done is set and read after it is seen.
struct SelfDestroy {
    Thread handle = nullptr;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    bool handleClearedInside = false;
    bool stillReadsItsRecord = false;
};

// Waits for started because the test thread may still be inside Thread_Start, which uses the same
// handle. Setting done must stay the last access to self: nobody joins this thread, and the record
// lives on the test's stack, which may be gone right after.
long DestroyOwnHandle(void* argument)
{
    SelfDestroy* self = (SelfDestroy*)argument;
    while (!self->started)
        std::this_thread::yield();
    Thread_Destroy(&self->handle);
    self->handleClearedInside = self->handle == nullptr;
    // The record must still be alive for the thread's own calls.
    self->stillReadsItsRecord = Thread_IsInterrupted();
    Thread_GetCurrentID();
    self->done = true;
    return 0;
}

std::string ThreadName(pthread_t thread)
{
    // Linux needs room for at least 16 bytes here. The zero fill makes a failed call yield an
    // empty name.
    char name[32] = {};
    pthread_getname_np(thread, name, sizeof name);
    return name;
}

// Hands back two values: the policy through the argument and the priority as the thread's result.
long ReportSchedule(void* argument)
{
    int* policy = (int*)argument;
    sched_param parameters;
    pthread_getschedparam(pthread_self(), policy, &parameters);
    return parameters.sched_priority;
}

} // namespace

TEST(ThreadTest, StopJoinsAndHandsBackTheResult)
{
    std::atomic<int> passes{0};
    Thread thread;
    ASSERT_EQ(Thread_Init_Params(&thread, 50, "poller"), 0);
    EXPECT_EQ(thread->state, kThreadStateInitialised);
    ASSERT_EQ(Thread_Start(&thread, PollUntilInterrupted, &passes), 0);
    // Waits for the first pass, so that the stop meets a loop already running.
    while (passes.load() == 0)
        std::this_thread::yield();
    long result = 0;
    EXPECT_EQ(Thread_Stop(&thread, 0, &result), 0);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(thread->state, kThreadStateStopRequested);
    // A second join is harmless and reports the same result.
    result = 0;
    EXPECT_EQ(Thread_Join(&thread, 0, &result), 0);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(Thread_Stop(&thread, 0, &result), -1); // not running any more
    EXPECT_EQ(Thread_Destroy(&thread), 0);
    EXPECT_EQ(thread, nullptr);
}

TEST(ThreadTest, JoinAndStopNeedAStartedThread)
{
    Thread thread;
    ASSERT_EQ(Thread_Init(&thread, nullptr), 0);
    // With no parameters given, the priority is 50 and there is no name.
    EXPECT_EQ(thread->priority, 50);
    EXPECT_EQ(thread->name, nullptr);
    long result = 0;
    EXPECT_EQ(Thread_Join(&thread, 0, &result), -1);
    EXPECT_EQ(Thread_Stop(&thread, 0, &result), -1);
    EXPECT_EQ(Thread_Start(&thread, nullptr, nullptr), -1);
    EXPECT_EQ(Thread_Destroy(&thread), 0);
    EXPECT_EQ(Thread_Start(nullptr, ReturnSeven, nullptr), -1);
}

TEST(ThreadTest, DestroyOfARunningThreadStopsAndJoinsIt)
{
    std::atomic<int> passes{0};
    Thread thread;
    ASSERT_EQ(Thread_Init_Params(&thread, 50, "destroyed"), 0);
    ASSERT_EQ(Thread_Start(&thread, PollUntilInterrupted, &passes), 0);
    EXPECT_EQ(Thread_Destroy(&thread), 0);
    EXPECT_EQ(thread, nullptr);
    long result = 0;
    EXPECT_EQ(Thread_Join(&thread, 0, &result), -1); // nothing left to join
}

TEST(ThreadTest, DestroyAfterAnInterruptStillJoins)
{
    std::atomic<int> passes{0};
    Thread thread;
    ASSERT_EQ(Thread_Init(&thread, nullptr), 0);
    ASSERT_EQ(Thread_Start(&thread, PollUntilInterrupted, &passes), 0);
    // An interrupt changes the state but does not join, so Destroy must still wait in the
    // stop-requested state. Otherwise the thread could go on using passes after the test has
    // returned.
    EXPECT_EQ(Thread_Interrupt(&thread), 0);
    EXPECT_EQ(thread->state, kThreadStateStopRequested);
    // The thread may still poll its record: Destroy must wait for it.
    EXPECT_EQ(Thread_Destroy(&thread), 0);
}

TEST(ThreadTest, AThreadThatDestroysItsOwnHandleIsDetached)
{
    SelfDestroy self;
    ASSERT_EQ(Thread_Init_Params(&self.handle, 50, "self"), 0);
    ASSERT_EQ(Thread_Start(&self.handle, DestroyOwnHandle, &self), 0);
    // Released only after Thread_Start has returned, since the thread clears the handle that call
    // works on.
    self.started = true;
    while (!self.done)
        std::this_thread::yield();
    EXPECT_TRUE(self.handleClearedInside);
    EXPECT_TRUE(self.stillReadsItsRecord);
}

TEST(ThreadTest, CallsFromAForeignThreadSeeNoRecord)
{
    bool interrupted = true;
    // The starting values differ from the expected ones, so a call that reported nothing would
    // fail the test. The odd pointer is compared, never followed.
    Thread* current = (Thread*)1;
    int32_t id = -1;
    std::thread([&] {
        interrupted = Thread_IsInterrupted();
        current = Thread_GetCurrent();
        id = Thread_GetCurrentID();
    }).join();
    EXPECT_FALSE(interrupted);
    EXPECT_EQ(current, nullptr);
    EXPECT_EQ(id, 0);
}

namespace {

struct Identity {
    Thread* handle = nullptr;
    int32_t id = -1;
};

long ReportIdentity(void* argument)
{
    Identity* identity = (Identity*)argument;
    identity->handle = Thread_GetCurrent();
    identity->id = Thread_GetCurrentID();
    return 0;
}

} // namespace

TEST(ThreadTest, AStartedThreadFindsItsOwnHandle)
{
    Identity identity;
    Thread thread;
    ASSERT_EQ(Thread_Init(&thread, nullptr), 0);
    ASSERT_EQ(Thread_Start(&thread, ReportIdentity, &identity), 0);
    EXPECT_EQ(Thread_Join(&thread, 0, nullptr), 0);
    // The thread sees the address of the caller's own variable, not a copy, so that variable must
    // stay in place while the thread runs.
    EXPECT_EQ(identity.handle, &thread);
    EXPECT_EQ(identity.id, 0);
    Thread_Destroy(&thread);
}

TEST(ThreadTest, NamesAreCutToWhatLinuxKeeps)
{
    std::atomic<int> passes{0};
    Thread thread;
    ASSERT_EQ(Thread_Init_Params(&thread, 50, "KvTlp Router thread"), 0);
    ASSERT_EQ(Thread_Start(&thread, PollUntilInterrupted, &passes), 0);
    while (passes.load() == 0)
        std::this_thread::yield();
    // Linux keeps 15 characters and a terminator. The 19-character name is cut for the system,
    // while the record holds it in full.
    EXPECT_EQ(ThreadName(thread->thread), "KvTlp Router th");
    EXPECT_STREQ(thread->name, "KvTlp Router thread");
    Thread_Destroy(&thread);
}

TEST(ThreadTest, RealtimeRequestFallsBackToDefaultSchedulingWhenRefused)
{
    for (int refusal : {EPERM, EINVAL}) {
        // Clears the memory of an earlier trace, so that each of the two refusal codes has to
        // produce its own message.
        PlatformThread_ResetFallbackTraceForTest();
        PlatformThread_SetRealtimeRefusalForTest(refusal);
        // The counter runs on across tests, so only the difference counts: two threads, two
        // fallbacks.
        int32_t before = PlatformThread_RealtimeFallbacks();
        testing::internal::CaptureStderr();
        int policies[2] = {-1, -1};
        for (int& policy : policies) {
            Thread thread;
            ASSERT_EQ(Thread_Init_Params(&thread, (int32_t)0x80000000u, "KvTlp Router thread"), 0);
            ASSERT_EQ(Thread_Start(&thread, ReportSchedule, &policy), 0);
            EXPECT_EQ(Thread_Join(&thread, 0, nullptr), 0);
            Thread_Destroy(&thread);
        }
        std::string trace = testing::internal::GetCapturedStderr();
        // Ends the simulated refusal before the checks, so that a failing one cannot leave it
        // switched on for later tests.
        PlatformThread_SetRealtimeRefusalForTest(0);
        EXPECT_EQ(policies[0], SCHED_OTHER);
        EXPECT_EQ(policies[1], SCHED_OTHER);
        EXPECT_EQ(PlatformThread_RealtimeFallbacks() - before, 2);
        // Traced once, not per thread.
        size_t first = trace.find("real-time scheduling refused");
        ASSERT_NE(first, std::string::npos) << trace;
        EXPECT_EQ(trace.find("real-time scheduling refused", first + 1), std::string::npos) << trace;
    }
}

// The outcome depends on the rights of the machine running it, so the fallback counter picks which
// result to expect. When the request is granted, the priority is compared with the system's own
// minimum rather than a fixed number.
TEST(ThreadTest, RealtimeRequestUsesTheLowestValidPriority)
{
    int policy = -1;
    int32_t before = PlatformThread_RealtimeFallbacks();
    Thread thread;
    ASSERT_EQ(Thread_Init_Params(&thread, (int32_t)0x80000000u, "rt"), 0);
    ASSERT_EQ(Thread_Start(&thread, ReportSchedule, &policy), 0);
    long priority = -1;
    EXPECT_EQ(Thread_Join(&thread, 0, &priority), 0);
    Thread_Destroy(&thread);
    if (PlatformThread_RealtimeFallbacks() != before) {
        // Not allowed here (an ordinary user, or a container without the
        // right): the thread still ran, with default scheduling.
        EXPECT_EQ(policy, SCHED_OTHER);
    } else {
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(priority, sched_get_priority_min(SCHED_FIFO));
    }
}
