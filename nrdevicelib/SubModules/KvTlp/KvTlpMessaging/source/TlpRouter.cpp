/*
 * Runs a message router on up to two threads: one executes queued tasks, the other advances the
 * timer group by measured elapsed time. A periodic timer in that group calls back into the router,
 * which passes the milliseconds since the last tick to the port manager. Init builds the parts so
 * that each comes after those it uses, and Destroy stops the threads before it takes those parts
 * away. Init must succeed before the router is used.
 */
#include "TlpRouter.h"

#include "PlatformThread.h"
#include "TlpChannel.h"

#include <stdio.h>
#include <string.h>

const char* const RouterThreadName = "KvTlp Router thread";
const char* const TimerThreadName = "KvTlp Timer thread";

namespace {

// A bit is set only after its part's init call succeeded, so a step that fails is not undone.
enum {
    kBuiltPool = 1u << 0,
    kBuiltTasks = 1u << 1,
    kBuiltTimers = 1u << 2,
    kBuiltMutex = 1u << 3,
    kBuiltRouter = 1u << 4,
    kBuiltPortManager = 1u << 5,
    kBuiltStarted = 1u << 6,
    kBuiltRouterThread = 1u << 7,
    kBuiltTimerThread = 1u << 8,
};

// First-in-first-out at the lowest priority.
const int32_t kRealtimePriority = (int32_t)0x80000000u;

} // namespace

TlpRouter::TlpRouter(uint16_t nodeAddress, bool runTimerThread)
    : nodeAddress(nodeAddress), routerThread(nullptr), routerThreadParams{kRealtimePriority, RouterThreadName},
      started(nullptr), routerThreadRunning(false), timerThread(nullptr),
      timerThreadParams{kRealtimePriority, TimerThreadName}, timerThreadRunning(false), previousClockHigh(0),
      previousClockLow(0), firstTick(true), mutex(nullptr), runTimerThread(runTimerThread), built(0)
{
    memset(&router, 0, sizeof router);
    memset(table, 0, sizeof table);
}

TlpRouter::~TlpRouter()
{
    Destroy();
}

// Each step runs only while result is still 0, so the first error skips the rest, and the partial
// build is undone at the end. A pool failure returns at once because nothing has been built by
// then.
int TlpRouter::Init()
{
    memset(&router, 0, sizeof router);
    previousClockHigh = 0;
    previousClockLow = 0;
    firstTick = true;
    int result = ObjectPool_Init(&pool, kDescriptorSize, kDescriptorsPerBlock);
    if (result != 0)
        return result;
    built |= kBuiltPool;
    result = TaskManager_Init(&tasks);
    if (result == 0) {
        built |= kBuiltTasks;
        result = TimerGroup_Init(&timerGroup);
    }
    if (result == 0) {
        built |= kBuiltTimers;
        // The router itself is the timer's context; RouterTimer casts it back to reach the member
        // callback.
        Timer_Init(&routerTimer, &timerGroup, RouterTimer, this, 0);
        result = Mutex_Init(&mutex);
    }
    if (result == 0) {
        built |= kBuiltMutex;
        result = MsgRouter_Init(&router, &tasks, &pool, table, kRoutingTableSize);
    }
    if (result == 0) {
        built |= kBuiltRouter;
        result = MsgPortManager_Init(&portManager, &router, nodeAddress);
        if (result == 0)
            built |= kBuiltPortManager;
    }
    if (result == 0) {
        result = Semaphore_Init(&started, 0, 1);
        if (result == 0)
            built |= kBuiltStarted;
    }
    if (result == 0)
        result = Thread_Init(&routerThread, &routerThreadParams);
    if (result == 0) {
        built |= kBuiltRouterThread;
        result = Thread_Start(&routerThread, RouterThread, this);
    }
    if (result == 0) {
        routerThreadRunning = true;
        // Blocks until the router thread has made its call to start the tick timer and entered its
        // loop. The timer thread is therefore created only after that.
        Semaphore_Pend(&started);
        if (runTimerThread) {
            result = Thread_Init(&timerThread, &timerThreadParams);
            if (result == 0) {
                built |= kBuiltTimerThread;
                result = Thread_Start(&timerThread, RouterTimerThread, this);
            }
            if (result == 0)
                timerThreadRunning = true;
        }
    }
    if (result != 0) {
        Destroy();
        return result;
    }
    return 0;
}

// Both threads are joined before the timers, tasks and pool go, since their loops use them.
// Clearing the running flags and built makes a second call, such as the destructor's after an
// explicit Destroy, do nothing.
void TlpRouter::Destroy()
{
    if (routerThreadRunning) {
        Thread_Interrupt(&routerThread);
        // The thread may be waiting for tasks, and it tests for the interrupt only between waits.
        TaskManager_WakeUp(&tasks);
        Thread_Join(&routerThread, -1, nullptr);
        routerThreadRunning = false;
    }
    if (built & kBuiltRouterThread)
        Thread_Destroy(&routerThread);
    if (timerThreadRunning) {
        Thread_Interrupt(&timerThread);
        Thread_Join(&timerThread, -1, nullptr);
        timerThreadRunning = false;
    }
    if (built & kBuiltTimerThread)
        Thread_Destroy(&timerThread);
    // No thread of this router advances the group any more, so no tick can reach the port manager
    // while it is being destroyed below.
    if (built & kBuiltTimers) {
        Timer_Stop(&routerTimer);
        Timer_Destroy(&routerTimer);
        TimerGroup_Destroy(&timerGroup);
    }
    if (built & kBuiltStarted)
        Semaphore_Destroy(&started);
    if (built & kBuiltPortManager)
        MsgPortManager_Destroy(&portManager);
    if (built & kBuiltRouter)
        MsgRouter_Destroy(&router);
    if (built & kBuiltTasks)
        TaskManager_Destroy(&tasks);
    if (built & kBuiltPool)
        ObjectPool_Destroy(&pool);
    if (built & kBuiltMutex)
        Mutex_Destroy(&mutex);
    built = 0;
}

int TlpRouter::AddRoutingEntry(uint16_t address, uint16_t mask, int unused, MsgChannel* channel)
{
    return MsgRouter_AddRoutingEntry(&router, address, mask, unused, channel);
}

// No call leaves a binding behind: a null pipe gives -1, any other a temporary channel and -2. The
// channel's destructor does not touch the pipe, so it stays with the caller.
int TlpRouter::BindChannelPipeToAddr(IMsgChannelPipe* pipe, uint16_t address, uint16_t mask, const char* name,
                                     uint32_t mtu)
{
    (void)address;
    (void)mask;
    if (!pipe)
        return -1;
    TlpChannel* channel = new TlpChannel(pipe, name, mtu);
    Mutex_Acquire(&mutex);
    Mutex_Release(&mutex);
    delete channel;
    return -2; // byte pipes are not bound on this platform
}

int TlpRouter::UnbindChannelPipeFromAddr(IMsgChannelPipe* pipe)
{
    (void)pipe;
    return 0;
}

// Body of the router thread, which runs tasks until interrupted. The tick timer is started here,
// before Init is released from its wait.
void TlpRouter::RouterTask()
{
    Timer_StartPeriodic(&routerTimer, TimerClock_FromMilliseconds(kTickPeriodMs));
    Thread_SetName();
    bool first = true;
    while (!Thread_IsInterrupted()) {
        if (first) {
            first = false;
            // Posted on the first pass only, to match the single pend in Init.
            Semaphore_Post(&started);
        }
        TaskManager_WaitAndExecuteTasks(&tasks);
    }
}

void TlpRouter::RouterTimerTask()
{
    Thread_SetName();
    // Monotonic, so a step of the wall clock neither fires every time-out
    // nor stops the ticks.
    uint64_t previous = PlatformClock_Milliseconds();
    while (!Thread_IsInterrupted()) {
        Thread_Sleep(kTimerStepMs);
        uint64_t now = PlatformClock_Milliseconds();
        // Time is measured, not assumed to be the 25 ms step: if a sleep takes 40 ms, the group
        // advances by 40, so late wake-ups do not add up to a slow clock.
        uint64_t delta = now - previous;
        previous = now;
        TimerGroup_UpdateRelative(&timerGroup, TimerClock_FromMilliseconds(delta));
    }
}

// Does the work of RouterTimerTask, but paces itself with a timed wait. The condition is local and
// is signalled by nobody, so the wait normally ends by time-out.
void TlpRouter::TestTimerTask()
{
    Condition condition;
    Condition_Init(&condition);
    Mutex waitMutex = nullptr;
    Mutex_Init(&waitMutex);
    uint64_t previous = PlatformClock_Milliseconds();
    // Condition_TryWait needs the mutex held on entry and returns with it held, so one acquire
    // serves the whole loop.
    Mutex_Acquire(&waitMutex);
    while (!Thread_IsInterrupted()) {
        Condition_TryWait(&condition, &waitMutex, kTimerStepMs);
        uint64_t now = PlatformClock_Milliseconds();
        uint64_t delta = now - previous;
        if (delta > 100)
            printf("TestTimerTask-- updating currentTime delta = %.2f\n", (double)delta);
        previous = now;
        TimerGroup_UpdateRelative(&timerGroup, TimerClock_FromMilliseconds(delta));
    }
    Mutex_Release(&waitMutex);
    Mutex_Destroy(&waitMutex);
    Condition_Destroy(&condition);
}

void TlpRouter::RouterTimerCallback(_Timer* timer)
{
    (void)timer;
    TimerClock now = timerGroup.now; // the group mutex is held
    // The first tick has no earlier reading to subtract, so it only records the clock. If it comes
    // at 50 and the next at 100, the port manager first hears of 50 ms.
    if (firstTick) {
        firstTick = false;
    } else {
        // Unsigned subtraction stays right when the low word wraps: from 0xFFFFFFF0 to 0x22 is 50.
        MsgPortManager_Tick(&portManager, now.low - previousClockLow);
    }
    previousClockHigh = now.high;
    previousClockLow = now.low;
}

long RouterThread(void* router)
{
    if (router)
        ((TlpRouter*)router)->RouterTask();
    return 0;
}

long RouterTimerThread(void* router)
{
    if (router)
        ((TlpRouter*)router)->RouterTimerTask();
    return 0;
}

void RouterTimer(_Timer* timer)
{
    if (timer && timer->context)
        ((TlpRouter*)timer->context)->RouterTimerCallback(timer);
}
