/*
 * Exercises the locking and waiting primitives with real threads and measures waits on the steady
 * clock. Deadline arithmetic is checked first on plain numbers; later tests check that real waits
 * honour such deadlines. A wait that must time out gets an exact lower bound and a loose upper
 * bound, so a busy machine does not fail it. Threads capture test locals by reference, so every
 * test joins its threads before those locals go away, and plain variables are read only after a
 * join, under the mutex or after a semaphore hand-over.
 */
#include "NrCondition.h"
#include "NrEvent.h"
#include "NrLock.h"
#include "NrMutex.h"
#include "NrSemaphore.h"
#include "linux/NrDeadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Time-out value for a wait without a deadline. The largest finite time-out is therefore one less,
// 0xFFFFFFFE, which the deadline table below uses as its extreme.
constexpr unsigned int kForever = 0xFFFFFFFFu;

// The cast drops the fraction, so 39.9 ms reads as 39. A lower-bound check such as "at least 40"
// can therefore not pass through rounding up.
long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// --- deadlines

TEST(NrDeadlineTest, CarriesNanosecondsIntoSeconds)
{
    struct Case {
        long nowSec, nowNsec;
        unsigned int ms;
        long sec, nsec;
    };
    // Fourth row: 999999999 ns plus 1 ms is 1000999999 ns, which carries to second 11 and leaves
    // 999999. The last row is 4294967 s and 294 ms; its nanoseconds add up to 1293999999, so one
    // more second is carried. That product in nanoseconds does not fit 32 bits.
    const Case cases[] = {
        {10, 0, 0, 10, 0},
        {10, 0, 50, 10, 50000000},
        {10, 960000000, 50, 11, 10000000},
        {10, 999999999, 1, 11, 999999},
        {10, 0, 1000, 11, 0},
        {10, 999000000, 1000, 11, 999000000},
        {10, 500000000, 2500, 13, 0},
        {10, 999999999, 999, 11, 998999999},
        {0, 999999999, 0xFFFFFFFEu, 4294968, 293999999},
    };
    for (const Case& c : cases) {
        timespec now{};
        now.tv_sec = c.nowSec;
        now.tv_nsec = c.nowNsec;
        const timespec deadline = NrDeadline::after(now, c.ms);
        // Names the time-out of the failing row in the test output.
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(c.sec, deadline.tv_sec);
        EXPECT_EQ(c.nsec, deadline.tv_nsec);
        // POSIX timed waits reject a nanosecond field of a whole second or more, so a missed carry
        // would make the wait fail instead of sleep.
        EXPECT_LT(deadline.tv_nsec, NrDeadline::kNanosPerSecond);
    }
}

// --- mutex

TEST(NrMutexTest, RecursiveLockIsFreeForOthersOnlyAfterAsManyUnlocks)
{
    NrMutex mutex;
    // The question has to come from another thread, because trylock succeeds for the owner of a
    // recursive mutex. A successful attempt is undone at once, and the join makes the plain bool
    // readable here.
    auto otherThreadTakes = [&] {
        bool taken = false;
        std::thread([&] {
            taken = mutex.trylock();
            if (taken)
                mutex.unlock();
        }).join();
        return taken;
    };

    EXPECT_EQ(0, mutex.lock());
    EXPECT_EQ(0, mutex.lock());
    EXPECT_TRUE(mutex.trylock()); // the owner takes it once more
    EXPECT_FALSE(otherThreadTakes());
    EXPECT_EQ(0, mutex.unlock());
    EXPECT_EQ(0, mutex.unlock());
    // Three locks, counting the trylock, against two unlocks: one level is still held.
    EXPECT_FALSE(otherThreadTakes());
    EXPECT_EQ(0, mutex.unlock());
    EXPECT_TRUE(otherThreadTakes());
    EXPECT_NE(nullptr, mutex.getPlatformObj());
}

// Runs body in kThreads threads kRounds times and checks that no increment was lost.
template <typename Lock>
void expectMutualExclusion(Lock& lock)
{
    // 8 threads times 5000 rounds must give exactly 40000. Two threads inside the lock at once
    // could both read the same value and lose an increment.
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    long counter = 0; // deliberately not atomic: the lock guards it
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                lock.lock();
                ++counter;
                lock.unlock();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(static_cast<long>(kThreads) * kRounds, counter);
}

TEST(NrMutexTest, ExcludesOtherThreads)
{
    NrMutex mutex;
    expectMutualExclusion(mutex);
}

// --- spin lock

TEST(NrLockTest, TrylockAndExclusion)
{
    NrLock lock;
    EXPECT_TRUE(lock.trylock());
    EXPECT_FALSE(lock.trylock()); // not recursive
    // Starts as true so that only a trylock that really ran and failed can satisfy the check
    // below.
    bool otherTook = true;
    std::thread([&] { otherTook = lock.trylock(); }).join();
    EXPECT_FALSE(otherTook);
    lock.unlock();
    EXPECT_TRUE(lock.trylock());
    lock.unlock();
    // The lock must be free at this point, or the threads started here would never get it.
    expectMutualExclusion(lock);
}

// --- event

TEST(NrEventTest, ZeroWaitOnlyTests)
{
    NrEvent event;
    auto start = Clock::now();
    EXPECT_FALSE(event.wait(0));
    EXPECT_LT(msSince(start), 1000);
    event.signal();
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.wait(0)); // a wait does not clear it
    // Returns at once because the flag is still set; had one of the waits above cleared it, the
    // test would hang here.
    EXPECT_TRUE(event.wait(kForever));
    event.reset();
    EXPECT_FALSE(event.wait(0));
}

TEST(NrEventTest, TimedWaitTimesOutAfterTheTime)
{
    NrEvent event;
    const auto start = Clock::now();
    EXPECT_FALSE(event.wait(40));
    const long long elapsed = msSince(start);
    EXPECT_GE(elapsed, 40);
    EXPECT_LT(elapsed, 2000);
}

TEST(NrEventTest, WaitJustBeforeAWholeSecondStillWaitsItsTime)
{
    // Start when the clock's next whole second is less than 50 ms away.
    for (;;) {
        // From 955 to 975 ms past the second, adding 50 ms lands at 1005 to 1025 ms, so the
        // deadline needs a carry. The upper end leaves 25 ms to reach the wait before the second
        // turns over. A missed window only means looping until the next second.
        const timespec now = NrDeadline::now();
        if (now.tv_nsec > 955000000L && now.tv_nsec < 975000000L)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    NrEvent event;
    const auto start = Clock::now();
    EXPECT_FALSE(event.wait(50));
    EXPECT_GE(msSince(start), 50);
}

TEST(NrEventTest, SignalWakesEveryWaiterAndStaysSet)
{
    NrEvent event;
    constexpr int kWaiters = 6;
    std::atomic<int> waiting{0};
    std::atomic<int> wokenInTime{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            // Counted before the wait begins, so a full count does not prove that all are asleep.
            // The 20 ms pause below makes it likely, and a late waiter still succeeds because the
            // event stays set.
            ++waiting;
            const auto start = Clock::now();
            // Long enough that a waiter left asleep shows as late.
            if (event.wait(8000) && msSince(start) < 4000)
                ++wokenInTime;
        });
    }
    while (waiting < kWaiters)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.signal();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(kWaiters, wokenInTime);
    EXPECT_TRUE(event.wait(0));
}

TEST(NrEventTest, TimedWaitKeepsItsDeadlineAcrossWakeUps)
{
    // A pinger sets and clears the event over and over; a waiter that wakes
    // to a cleared flag goes back to sleep, but only until its first deadline.
    NrEvent event;
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
        const auto start = Clock::now();
        // The 3000 ms limit ends the pings even if a wait never returns while they go on, so a
        // failure shows as a long wait rather than a hang.
        while (!stop && msSince(start) < 3000) {
            event.signal();
            event.reset();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // With a ping about every 200 microseconds, a wait that started its 60 ms afresh at each
    // wake-up would last until the pinger gives up, far over the 1000 ms limit. Finding the flag
    // set is a valid result too, so the lower bound applies only to time-outs.
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        const bool set = event.wait(60);
        const long long elapsed = msSince(start);
        if (!set) {
            EXPECT_GE(elapsed, 60);
        }
        EXPECT_LT(elapsed, 1000);
    }
    stop = true;
    pinger.join();
}

// --- condition

TEST(NrConditionTest, WaitReleasesTheMutexAndWakesOnSignal)
{
    NrMutex mutex;
    NrCondition condition;
    bool ready = false; // guarded by mutex
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // While the main thread holds the mutex, this lock succeeds only once wait has released
        // it. If the producer gets here first, ready is already true and the loop below never
        // waits.
        mutex.lock();
        ready = true;
        condition.signal();
        mutex.unlock();
    });
    mutex.lock();
    bool woken = true;
    // The flag decides, not the wake-up, since a condition may wake without a signal. A failed
    // wait ends the loop and shows up as ready being false.
    while (!ready && woken)
        woken = condition.wait(&mutex, kForever);
    EXPECT_TRUE(ready);
    mutex.unlock();
    producer.join();
}

TEST(NrConditionTest, TimedWaitAndBroadcast)
{
    NrMutex mutex;
    NrCondition condition;
    mutex.lock();
    auto start = Clock::now();
    EXPECT_FALSE(condition.wait(&mutex, 30));
    EXPECT_GE(msSince(start), 30);
    mutex.unlock();
    // Without a mutex the wait fails instead of blocking.
    EXPECT_FALSE(condition.wait(nullptr, 0));

    constexpr int kWaiters = 4;
    int generation = 0; // guarded by mutex
    int inside = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            mutex.lock();
            ++inside;
            while (generation == 0)
                condition.wait(&mutex, 60000);
            ++woken;
            mutex.unlock();
        });
    }
    for (;;) {
        mutex.lock();
        // A waiter raises inside while holding the mutex and gives it up only within wait. Seeing
        // all four counted under the same mutex thus proves that all are waiting, and the
        // broadcast cannot come too early for one of them.
        const bool all = inside == kWaiters;
        if (all) {
            generation = 1;
            condition.broadcast();
        }
        mutex.unlock();
        if (all)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(kWaiters, woken);
}

// --- semaphore

TEST(NrSemaphoreTest, CountsUnitsAndInitsOnce)
{
    NrSemaphore semaphore;
    // Until init succeeds there is no count, so post and both kinds of wait report failure.
    EXPECT_FALSE(semaphore.post());
    EXPECT_FALSE(semaphore.wait(0));
    EXPECT_FALSE(semaphore.wait(10));

    ASSERT_TRUE(semaphore.init(1));
    EXPECT_TRUE(semaphore.wait(0));
    EXPECT_FALSE(semaphore.wait(0));
    EXPECT_TRUE(semaphore.post());
    EXPECT_FALSE(semaphore.init(5)); // does nothing
    // The refused init(5) left the single posted unit alone: one wait succeeds and the next finds
    // nothing.
    EXPECT_TRUE(semaphore.wait(0));
    EXPECT_FALSE(semaphore.wait(0));

    NrSemaphore refused;
    EXPECT_FALSE(refused.init(-1));
    EXPECT_FALSE(refused.post());
    // A rejected negative count does not use up the one init, so a valid call still works
    // afterwards.
    EXPECT_TRUE(refused.init(0));
    EXPECT_FALSE(refused.wait(0));
}

TEST(NrSemaphoreTest, TimedAndEndlessWaits)
{
    NrSemaphore semaphore;
    ASSERT_TRUE(semaphore.init(0));
    auto start = Clock::now();
    EXPECT_FALSE(semaphore.wait(30));
    EXPECT_GE(msSince(start), 30);

    // A plain int is enough, because a post makes earlier writes visible to the thread whose wait
    // takes that unit.
    int handedOver = 0; // published by post, read after wait
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        handedOver = 42;
        semaphore.post();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        semaphore.post();
    });
    EXPECT_TRUE(semaphore.wait(60000));
    EXPECT_EQ(42, handedOver);
    EXPECT_TRUE(semaphore.wait(kForever));
    poster.join();
}

// A real handler is needed: an ignored signal would not interrupt the wait, and the default action
// of SIGUSR1 ends the process.
void ignoreSignal(int) {}

TEST(NrSemaphoreTest, SignalsDoNotRestartTheTimeOut)
{
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the wait returns EINTR
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

    NrSemaphore semaphore;
    ASSERT_TRUE(semaphore.init(0));
    std::atomic<bool> done{false};
    std::atomic<long long> elapsed{0};
    std::atomic<bool> result{true};
    std::thread waiter([&] {
        const auto start = Clock::now();
        result = semaphore.wait(150);
        elapsed = msSince(start);
        done = true;
    });
    const pthread_t handle = waiter.native_handle();
    const auto start = Clock::now();
    // Signals arrive about every 5 ms, so a wait that began its 150 ms again after each EINTR
    // would not finish while they last. The loop then stops at 2000 ms and the elapsed time breaks
    // the upper bound.
    while (!done && msSince(start) < 2000) {
        pthread_kill(handle, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joined only after the last pthread_kill, since the handle is valid until the join. The old
    // signal action comes back after that, when no more signals are sent.
    waiter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_FALSE(result);
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 1000);
}

} // namespace
