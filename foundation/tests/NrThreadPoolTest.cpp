/*
 * Drives the pool through the life of a thread: create hands out an id, cancel, kill and isRunning
 * act on it, and waitForExit trades it once for the exit code, after which the id is unknown. Ids
 * come from one counter for the whole process, so tests on the shared pool compare them with each
 * other; only the death test, in its own process, expects fixed values. Thread bodies either
 * return a number packed into their argument or block on a gate until the test lets them go.
 * Objects passed to a body must outlive it, which the tests ensure by collecting or killing the
 * thread first, or by static storage.
 */
#include "NrEvent.h"
#include "NrThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned int kForever = NrThreadPool::kWaitForever;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls every millisecond for up to about 10 seconds. Callers wrap it in ASSERT_TRUE, so a state
// that never comes stops the test instead of letting later steps run on a false premise.
template <typename Predicate>
bool eventually(Predicate predicate)
{
    const auto start = Clock::now();
    while (!predicate()) {
        if (msSince(start) > 10000)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int returnArgument(void* argument) { return static_cast<int>(reinterpret_cast<intptr_t>(argument)); }

// Packs a small integer into the pointer itself, so there is no object to keep alive;
// returnArgument reverses it through the same intptr_t step.
void* asArgument(int value) { return reinterpret_cast<void*>(static_cast<intptr_t>(value)); }

// A thread body held until the test opens the gate.
struct Gate {
    // Stays set once signalled, so it does not matter whether the body reaches its wait before or
    // after the test opens the gate.
    NrEvent open;
    // Set it before the thread starts; the body reads it without a lock.
    int exitCode = 0;
    std::atomic<bool> bodyDone{false};
};

int waitAtGate(void* argument)
{
    Gate* gate = static_cast<Gate*>(argument);
    gate->open.wait(kForever);
    // Set only past the gate, so false proves that the body is still held, even after a cancel or
    // kill call.
    gate->bodyDone = true;
    return gate->exitCode;
}

// Uses EXPECT because ASSERT is allowed only in functions returning void. After a failed create it
// returns 0, which no pool knows, so later waits on it return at once.
unsigned int startThread(NrThreadPool* pool, int (*entry)(void*), void* argument)
{
    unsigned int id = 0;
    EXPECT_TRUE(pool->create(entry, argument, &id));
    EXPECT_NE(0u, id);
    return id;
}

TEST(NrThreadPoolDeathTest, FirstThreadOfTheProcessGetsIdOne)
{
    // A fresh process, so that no earlier test has drawn ids.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test binary again for this test instead of merely forking.
    // Failed expectations in that child would not count in the parent, so the whole outcome is
    // folded into its exit code.
    EXPECT_EXIT(
        {
            NrThreadPool* pool = NrThreadPool::sharedInstance();
            unsigned int first = 0;
            unsigned int second = 0;
            bool started = pool->create(returnArgument, asArgument(0), &first)
                && pool->create(returnArgument, asArgument(0), &second);
            bool joined = pool->waitForExit(first, kForever) == 0 && pool->waitForExit(second, kForever) == 0;
            _exit(started && joined && first == 1 && second == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NrThreadPoolTest, IdsAreNeverReusedAcrossPoolsAndTerminate)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    EXPECT_EQ(pool, NrThreadPool::sharedInstance());

    const unsigned int a = startThread(pool, returnArgument, asArgument(1));
    EXPECT_EQ(1, pool->waitForExit(a, kForever));
    const unsigned int b = startThread(pool, returnArgument, asArgument(2));
    // The id of a has been collected, yet the next one is a + 1: a finished id does not return to
    // circulation.
    EXPECT_EQ(a + 1, b);
    ASSERT_TRUE(eventually([&] { return !pool->isRunning(b); }));

    // b has ended but nobody waited for it; the pool reaps it on the way out.
    NrThreadPool::globalTerminate();
    // Fetched anew, since globalTerminate did away with the earlier pool's records. The id counter
    // outlives that: b is unknown now, but the next thread still gets b + 1.
    pool = NrThreadPool::sharedInstance();
    EXPECT_EQ(NrThreadPool::kUnknownThread, pool->waitForExit(b, 0));

    const unsigned int c = startThread(pool, returnArgument, asArgument(3));
    EXPECT_EQ(b + 1, c);

    NrThreadPool ownPool;
    const unsigned int d = startThread(&ownPool, returnArgument, asArgument(4));
    EXPECT_EQ(c + 1, d);
    // Both pools draw from the same counter, but each knows only the threads it created itself.
    EXPECT_EQ(NrThreadPool::kUnknownThread, pool->waitForExit(d, 0));
    EXPECT_EQ(NrThreadPool::kUnknownThread, ownPool.waitForExit(c, 0));

    EXPECT_EQ(3, pool->waitForExit(c, kForever));
    EXPECT_EQ(4, ownPool.waitForExit(d, kForever));
}

TEST(NrThreadPoolTest, WaitForExitReturnsTheExitCodeAndForgetsTheThread)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    const unsigned int id = startThread(pool, returnArgument, asArgument(7));
    EXPECT_EQ(7, pool->waitForExit(id, kForever));
    // The record is gone, so even an endless wait returns at once.
    EXPECT_EQ(NrThreadPool::kUnknownThread, pool->waitForExit(id, kForever));
    EXPECT_FALSE(pool->isRunning(id));
}

TEST(NrThreadPoolTest, UnknownIdsAreHarmless)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    // Zero is not handed out as an id, and the two large values lie far beyond what the tests
    // draw. The endless wait must also return at once, as there is nothing to wait for.
    for (unsigned int id : {0u, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        pool->cancel(id);
        pool->kill(id);
        EXPECT_FALSE(pool->isCancelled(id));
        EXPECT_FALSE(pool->isRunning(id));
        EXPECT_EQ(NrThreadPool::kUnknownThread, pool->waitForExit(id, 0));
        EXPECT_EQ(NrThreadPool::kUnknownThread, pool->waitForExit(id, kForever));
    }
}

TEST(NrThreadPoolTest, TimedOutWaitLeavesTheThreadForALaterWait)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    Gate gate;
    gate.exitCode = 3;
    const unsigned int id = startThread(pool, waitAtGate, &gate);

    const auto start = Clock::now();
    EXPECT_EQ(NrThreadPool::kWaitTimedOut, pool->waitForExit(id, 10));
    EXPECT_GE(msSince(start), 10);
    EXPECT_TRUE(pool->isRunning(id));
    // A timed-out wait must also give up its claim as the waiter; otherwise this call would report
    // kAlreadyWaiting.
    EXPECT_EQ(NrThreadPool::kWaitTimedOut, pool->waitForExit(id, 0));

    gate.open.signal();
    EXPECT_EQ(3, pool->waitForExit(id, kForever));
}

TEST(NrThreadPoolTest, ThreadThatEndedStaysKnownUntilWaitedFor)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    const unsigned int id = startThread(pool, returnArgument, asArgument(4));
    // Asking isRunning does not collect the thread: its record and exit code remain.
    ASSERT_TRUE(eventually([&] { return !pool->isRunning(id); }));
    // Ended already: even a zero time-out collects the code.
    EXPECT_EQ(4, pool->waitForExit(id, 0));
    EXPECT_EQ(NrThreadPool::kUnknownThread, pool->waitForExit(id, 0));
}

TEST(NrThreadPoolTest, SecondWaiterGetsAlreadyWaitingAndKillLeavesTheThread)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    Gate gate;
    gate.exitCode = 11;
    const unsigned int id = startThread(pool, waitAtGate, &gate);

    std::atomic<int> firstResult{0};
    std::thread firstWaiter([&] {
        int result;
        // Our own probes below may hold the flag for an instant.
        while ((result = pool->waitForExit(id, kForever)) == NrThreadPool::kAlreadyWaiting) {
        }
        firstResult = result;
    });

    int probe;
    // A time-out means that this probe was itself the waiter, so the other thread has not settled
    // in yet. The loop ends once the endless wait holds the claim.
    while ((probe = pool->waitForExit(id, 0)) == NrThreadPool::kWaitTimedOut)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(NrThreadPool::kAlreadyWaiting, probe);

    const auto start = Clock::now();
    // A second waiter is turned away at once and does not queue, so the 5000 ms are not used.
    EXPECT_EQ(NrThreadPool::kAlreadyWaiting, pool->waitForExit(id, 5000));
    EXPECT_LT(msSince(start), 1000);

    // Somebody waits for it, so kill does nothing.
    pool->kill(id);
    EXPECT_TRUE(pool->isRunning(id));
    EXPECT_FALSE(gate.bodyDone);

    gate.open.signal();
    firstWaiter.join();
    EXPECT_EQ(11, firstResult);
    EXPECT_EQ(NrThreadPool::kUnknownThread, pool->waitForExit(id, 0));
}

TEST(NrThreadPoolTest, CancelOnlySetsTheFlag)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    Gate gate;
    gate.exitCode = 6;
    const unsigned int id = startThread(pool, waitAtGate, &gate);
    EXPECT_FALSE(pool->isCancelled(id));
    pool->cancel(id);
    EXPECT_TRUE(pool->isCancelled(id));

    // The thread is not interrupted.
    EXPECT_EQ(NrThreadPool::kWaitTimedOut, pool->waitForExit(id, 30));
    EXPECT_TRUE(pool->isRunning(id));
    EXPECT_FALSE(gate.bodyDone);

    gate.open.signal();
    EXPECT_EQ(6, pool->waitForExit(id, kForever));
}

// The body has to learn its id from the pool, because its argument is fixed before the id exists.
// Zero in seenId means that it has not reported yet.
struct CancelWatcher {
    NrThreadPool* pool;
    std::atomic<unsigned int> seenId{0};
};

// Cancelling is cooperative: the body looks at its flag about every millisecond and leaves by
// itself, with 9 as proof that it returned normally.
int runUntilCancelled(void* argument)
{
    CancelWatcher* watcher = static_cast<CancelWatcher*>(argument);
    const unsigned int self = watcher->pool->getCurrentThread();
    watcher->seenId = self;
    while (!watcher->pool->isCancelled(self))
        NrThreadPool::sleep(1);
    return 9;
}

TEST(NrThreadPoolTest, ThreadBodyReadsItsOwnIdAndCancelFlag)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    // Threads that the pool did not start, the test's own and a plain std::thread alike, have id
    // 0.
    EXPECT_EQ(0u, pool->getCurrentThread());
    std::thread([&] { EXPECT_EQ(0u, pool->getCurrentThread()); }).join();

    CancelWatcher watcher{pool};
    const unsigned int id = startThread(pool, runUntilCancelled, &watcher);
    ASSERT_TRUE(eventually([&] { return watcher.seenId != 0; }));
    EXPECT_EQ(id, watcher.seenId);
    // Without a cancel the body keeps running, so the 9 collected below is the answer to the
    // cancel.
    EXPECT_EQ(NrThreadPool::kWaitTimedOut, pool->waitForExit(id, 20));

    pool->cancel(id);
    EXPECT_EQ(9, pool->waitForExit(id, kForever));
}

TEST(NrThreadPoolTest, WaitingForItsOwnEndFailsAtOnce)
{
    // A thread body that waits for itself gets an error, not a wait for ever;
    // its record stays for the real waiter.
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    struct Self {
        NrThreadPool* pool;
        std::atomic<int> result{0};
    } self{pool};
    // The main thread may already be waiting when the body asks about itself, and the answer must
    // still be kWaitOnSelf rather than kAlreadyWaiting. The lambda captures nothing, so it
    // converts to a plain function pointer.
    const unsigned int id = startThread(
        pool,
        [](void* data) {
            auto* s = static_cast<Self*>(data);
            s->result = s->pool->waitForExit(s->pool->getCurrentThread(), NrThreadPool::kWaitForever);
            return 4;
        },
        &self);
    // A finite wait, so that a body stuck waiting for itself fails the test rather than hanging
    // it.
    EXPECT_EQ(4, pool->waitForExit(id, 10000));
    EXPECT_EQ(NrThreadPool::kWaitOnSelf, self.result.load());
}

class ReturnsTwice : public IThreadEntry {
public:
    int threadEntry(void* userData) override { return 2 * returnArgument(userData); }
};

TEST(NrThreadPoolTest, EntryObjectAndMissingEntry)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    // Lives on the stack and is used by the thread, so the wait below must finish before this
    // scope ends.
    ReturnsTwice entry;
    unsigned int objectId = 0;
    ASSERT_TRUE(pool->create(&entry, asArgument(21), &objectId));
    EXPECT_EQ(42, pool->waitForExit(objectId, kForever));

    unsigned int emptyId = 0;
    // The cast picks the function overload, as a bare nullptr would fit the entry object too. The
    // thread still gets an id but has nothing to run, so it ends with 0 and not with its argument
    // 5.
    ASSERT_TRUE(pool->create(static_cast<int (*)(void*)>(nullptr), asArgument(5), &emptyId));
    EXPECT_EQ(objectId + 1, emptyId);
    EXPECT_EQ(0, pool->waitForExit(emptyId, kForever));

    // The out-id is optional; the pool of its own reaps the thread.
    NrThreadPool ownPool;
    ASSERT_TRUE(ownPool.create(returnArgument, asArgument(1)));
}

// Never returns by itself, so only kill can end it. The short sleeps give a thread cancellation a
// place to take effect.
int sleepUntilKilled(void* argument)
{
    std::atomic<bool>* started = static_cast<std::atomic<bool>*>(argument);
    *started = true;
    for (;;)
        NrThreadPool::sleep(2);
    return 0;
}

TEST(NrThreadPoolTest, KillEndsAndForgetsARunningThread)
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer misreads the stack of a cancelled thread when it ends
    // (google/sanitizers#1399); the plain and ThreadSanitizer builds run this.
    GTEST_SKIP() << "thread cancellation under AddressSanitizer";
#endif
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    std::atomic<bool> started{false};
    const unsigned int id = startThread(pool, sleepUntilKilled, &started);
    // Makes sure that kill meets a body already in its loop, not a thread still starting.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    pool->kill(id);
    // No polling here: the thread must be gone and forgotten when kill returns. That also lets the
    // local flag it points to go out of scope.
    EXPECT_FALSE(pool->isRunning(id));
    EXPECT_EQ(NrThreadPool::kUnknownThread, pool->waitForExit(id, 0));
}

TEST(NrThreadPoolTest, KillReapsAnEndedThread)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    const unsigned int id = startThread(pool, returnArgument, asArgument(1));
    ASSERT_TRUE(eventually([&] { return !pool->isRunning(id); }));
    // On a thread that has already ended, kill only drops the record, and the uncollected exit
    // code is lost with it.
    pool->kill(id);
    EXPECT_EQ(NrThreadPool::kUnknownThread, pool->waitForExit(id, 0));
}

TEST(NrThreadPoolTest, ConcurrentCreatorsGetDistinctConsecutiveIds)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    constexpr int kCreators = 8;
    constexpr int kPerCreator = 40;
    // Sized before the creators start, and each one appends only to its own inner list, so no lock
    // is needed. The later reads follow the joins.
    std::vector<std::vector<std::pair<unsigned int, int>>> started(kCreators);
    std::vector<std::thread> creators;
    for (int c = 0; c < kCreators; ++c) {
        creators.emplace_back([&, c] {
            for (int i = 0; i < kPerCreator; ++i) {
                // Unique for each thread, for example 3005 for creator 3 and round 5, so a code
                // delivered under the wrong id is noticed.
                const int code = c * 1000 + i;
                unsigned int id = 0;
                if (pool->create(returnArgument, asArgument(code), &id))
                    started[c].emplace_back(id, code);
            }
        });
    }
    for (auto& creator : creators)
        creator.join();

    std::set<unsigned int> ids;
    for (const auto& list : started) {
        ASSERT_EQ(static_cast<size_t>(kPerCreator), list.size());
        for (const auto& entry : list)
            ids.insert(entry.first);
    }
    ASSERT_EQ(static_cast<size_t>(kCreators * kPerCreator), ids.size());
    // 320 distinct ids whose highest and lowest differ by 319 leave no gap, whatever value the
    // first one had.
    EXPECT_EQ(static_cast<unsigned int>(kCreators * kPerCreator - 1), *ids.rbegin() - *ids.begin());

    // Joined from other threads than the creators, in parallel.
    std::vector<std::thread> joiners;
    std::atomic<int> wrong{0};
    for (int c = 0; c < kCreators; ++c) {
        joiners.emplace_back([&, c] {
            // The shift by one gives each list to exactly one joiner, and never to the one with
            // its creator's index; joiner 7 wraps round to list 0.
            for (const auto& entry : started[(c + 1) % kCreators])
                if (pool->waitForExit(entry.first, kForever) != entry.second)
                    ++wrong;
        });
    }
    for (auto& joiner : joiners)
        joiner.join();
    EXPECT_EQ(0, wrong);
}

TEST(NrThreadPoolTest, ThreadsEndingWhileBeingWaitedFor)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    constexpr int kWorkers = 4;
    constexpr int kRounds = 150;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                unsigned int id = 0;
                if (!pool->create(returnArgument, asArgument(i), &id)) {
                    ++wrong;
                    continue;
                }
                int result;
                // Neighbouring workers are out of step, so endless and polling waits run side by
                // side. The polls use 0, 1 or 2 ms: worker 0 in round 5 waits 2 ms at a time.
                if ((i + w) % 2 == 0) {
                    result = pool->waitForExit(id, kForever);
                } else {
                    // Polls with short time-outs while the thread ends.
                    while ((result = pool->waitForExit(id, i % 3)) == NrThreadPool::kWaitTimedOut) {
                    }
                }
                // Each worker waits only for threads it created, so no other waiter can interfere
                // and any result but its own code is an error.
                if (result != i)
                    ++wrong;
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(0, wrong);
}

TEST(NrThreadPoolTest, RacingWaitersCollectTheCodeOnce)
{
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    constexpr int kWaiters = 4;
    // Which waiter wins depends on timing, so the race is repeated with a new thread each round.
    for (int round = 0; round < 60; ++round) {
        const unsigned int id = startThread(pool, returnArgument, asArgument(5));
        std::atomic<int> collected{0};
        std::atomic<int> other{0};
        std::vector<std::thread> waiters;
        for (int w = 0; w < kWaiters; ++w) {
            waiters.emplace_back([&] {
                const int result = pool->waitForExit(id, kForever);
                // Exactly one waiter gets the 5. The others find it still waiting or come after
                // the record has gone, and both answers are valid.
                if (result == 5)
                    ++collected;
                else if (result != NrThreadPool::kAlreadyWaiting && result != NrThreadPool::kUnknownThread)
                    ++other;
            });
        }
        for (auto& waiter : waiters)
            waiter.join();
        ASSERT_EQ(1, collected) << "round " << round;
        ASSERT_EQ(0, other) << "round " << round;
    }
}

TEST(NrThreadPoolTest, DestroyedPoolLeavesRunningThreadsTheirRecords)
{
    // Outlives the test: the orphaned thread still reads it after the pool is gone.
    static Gate gate;
    gate.exitCode = 1;

    NrThreadPool* pool = new NrThreadPool;
    // One ended and one running thread, so the destructor meets both kinds of record.
    const unsigned int ended = startThread(pool, returnArgument, asArgument(0));
    const unsigned int running = startThread(pool, waitAtGate, &gate);
    ASSERT_TRUE(eventually([&] { return !pool->isRunning(ended); }));
    EXPECT_TRUE(pool->isRunning(running));
    // Must return while the gate is still closed; a destructor that waited for the running thread
    // would hang here.
    delete pool;

    gate.open.signal();
    ASSERT_TRUE(eventually([&] { return gate.bodyDone.load(); }));
    // Let the thread finish its epilogue and free its record.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(NrThreadPoolTest, SleepAndMainThread)
{
    auto start = Clock::now();
    NrThreadPool::sleep(30);
    EXPECT_GE(msSince(start), 30);
    start = Clock::now();
    // A zero sleep has no lower bound to check, only that it comes back promptly.
    NrThreadPool::sleep(0);
    EXPECT_LT(msSince(start), 1000);

    // Called on the thread that runs the tests, which isMainThread must then recognise. A pool
    // thread and a plain std::thread both have to get false.
    NrThreadPool::globalInit();
    EXPECT_TRUE(NrThreadPool::isMainThread());
    NrThreadPool* pool = NrThreadPool::sharedInstance();
    const unsigned int id = startThread(pool, [](void*) { return NrThreadPool::isMainThread() ? 1 : 0; }, nullptr);
    EXPECT_EQ(0, pool->waitForExit(id, kForever));
    std::thread([] { EXPECT_FALSE(NrThreadPool::isMainThread()); }).join();
}

} // namespace
