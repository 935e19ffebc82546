/*
 * Exercises the deferred task queue through plain function-pointer callbacks, first on the test's
 * own thread and then with a worker thread draining it. Each callback gets back to its test data
 * by casting the task pointer to the struct that starts with it. The single-threaded tests queue
 * tasks, run one pass and look at counts or order. The threaded tests start a worker on RunTasks()
 * and end it with an interrupt, a wake-up and a join, in that order.
 */
#include "TaskManager.h"

#include "Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The task has to stay the first member: CountRun() casts the DeferredTask pointer straight to
// Counted.
struct Counted {
    DeferredTask task;
    int runs = 0;
    int reschedules = 0;
};

// Counts the run, then queues the same task again while reschedules is above zero. The counter
// goes down before the new request, so a start value of 2 gives three runs and then stops.
void CountRun(DeferredTask* task)
{
    Counted* c = (Counted*)task;
    c->runs++;
    if (c->reschedules > 0) {
        c->reschedules--;
        DeferredTask_Schedule(task);
    }
}

struct Manager : testing::Test {
    void SetUp() override { ASSERT_EQ(TaskManager_Init(&manager), 0); }
    void TearDown() override { TaskManager_Destroy(&manager); }
    TaskManager manager;
};

} // namespace

TEST_F(Manager, ManySchedulesBeforeARunGiveOneRun)
{
    Counted c;
    DeferredTask_Init(&c.task, &manager, CountRun);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(DeferredTask_Schedule(&c.task), 0);
    EXPECT_EQ(manager.wakeUp->count, 1); // one wake-up per queueing
    TaskManager_WaitAndExecuteTasks(&manager);
    EXPECT_EQ(c.runs, 1);
    // A null link means the task has left the queue, so a later schedule can queue it again.
    EXPECT_EQ(c.task.link.next, nullptr);
}

TEST_F(Manager, ATaskThatSchedulesItselfRunsAgainInTheSamePass)
{
    Counted c;
    c.reschedules = 2;
    DeferredTask_Init(&c.task, &manager, CountRun);
    DeferredTask_Schedule(&c.task);
    TaskManager_ExecuteTasks(&manager);
    EXPECT_EQ(c.runs, 3);
}

TEST_F(Manager, TasksRunInRequestOrder)
{
    // Static because the callback is a plain function pointer: its lambda cannot capture a local
    // vector. Cleared first so that a repeated run of the test starts empty.
    static std::vector<int> order;
    order.clear();
    struct Tagged {
        DeferredTask task;
        int tag;
    } tasks[3];
    for (int i = 0; i < 3; ++i) {
        tasks[i].tag = i;
        DeferredTask_Init(&tasks[i].task, &manager, [](DeferredTask* t) { order.push_back(((Tagged*)t)->tag); });
    }
    DeferredTask_Schedule(&tasks[2].task);
    DeferredTask_Schedule(&tasks[0].task);
    DeferredTask_Schedule(&tasks[1].task);
    TaskManager_ExecuteTasks(&manager);
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
}

TEST_F(Manager, DestroyUnqueuesAndUnbinds)
{
    Counted c;
    DeferredTask_Init(&c.task, &manager, CountRun);
    DeferredTask_Schedule(&c.task);
    EXPECT_EQ(DeferredTask_Destroy(&c.task), 0);
    TaskManager_ExecuteTasks(&manager);
    EXPECT_EQ(c.runs, 0);
    EXPECT_EQ(DeferredTask_Schedule(&c.task), -7);
    EXPECT_EQ(DeferredTask_Destroy(&c.task), 0); // no manager: nothing to do
    Counted unbound;
    DeferredTask_Init(&unbound.task, nullptr, CountRun);
    EXPECT_EQ(DeferredTask_Schedule(&unbound.task), -7);
}

namespace {

struct Blocking {
    DeferredTask task;
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};

void BlockUntilReleased(DeferredTask* task)
{
    Blocking* b = (Blocking*)task;
    b->running = true;
    while (!b->release)
        std::this_thread::yield();
    b->finished = true;
}

// The interrupt flag is tested between passes, so a worker waiting for tasks needs a wake-up
// before it can see the flag.
long RunTasks(void* manager)
{
    while (!Thread_IsInterrupted())
        TaskManager_WaitAndExecuteTasks((TaskManager*)manager);
    return 0;
}

} // namespace

TEST_F(Manager, DestroyWaitsForARunningTask)
{
    Thread worker;
    ASSERT_EQ(Thread_Init(&worker, nullptr), 0);
    ASSERT_EQ(Thread_Start(&worker, RunTasks, &manager), 0);
    Blocking b;
    DeferredTask_Init(&b.task, &manager, BlockUntilReleased);
    DeferredTask_Schedule(&b.task);
    // Destroying earlier could simply unqueue the task, and the wait for a running callback would
    // not be exercised.
    while (!b.running)
        std::this_thread::yield();
    std::thread destroyer([&] {
        DeferredTask_Destroy(&b.task);
        // Only after the running task is done.
        EXPECT_TRUE(b.finished.load());
    });
    b.release = true;
    destroyer.join();
    // Interrupt before wake-up: the other way round the worker could wake, find no interrupt and
    // go back to waiting, and the join would hang.
    Thread_Interrupt(&worker);
    TaskManager_WakeUp(&manager);
    Thread_Join(&worker, -1, nullptr);
    Thread_Destroy(&worker);
}

TEST_F(Manager, SchedulesFromManyThreadsAllRun)
{
    Thread worker;
    ASSERT_EQ(Thread_Init(&worker, nullptr), 0);
    ASSERT_EQ(Thread_Start(&worker, RunTasks, &manager), 0);
    static std::atomic<int> runs;
    runs = 0;
    DeferredTask tasks[8];
    for (DeferredTask& t : tasks)
        DeferredTask_Init(&t, &manager, [](DeferredTask*) { runs++; });
    std::thread schedulers[4];
    for (int s = 0; s < 4; ++s)
        schedulers[s] = std::thread([&, s] {
            DeferredTask_Schedule(&tasks[s * 2]);
            DeferredTask_Schedule(&tasks[s * 2 + 1]);
        });
    for (auto& t : schedulers)
        t.join();
    // Destroying a task unqueues it, so all eight runs must be counted before the loop below.
    while (runs.load() < 8)
        std::this_thread::yield();
    for (DeferredTask& t : tasks)
        DeferredTask_Destroy(&t);
    Thread_Interrupt(&worker);
    TaskManager_WakeUp(&manager);
    Thread_Join(&worker, -1, nullptr);
    Thread_Destroy(&worker);
    EXPECT_EQ(runs.load(), 8);
}
