#pragma once

#include "MsgPortManager.h"
#include "MsgRouter.h"
#include "Mutex.h"
#include "ObjectPool.h"
#include "Semaphore.h"
#include "TaskManager.h"
#include "Thread.h"
#include "Timer.h"

#include <stdint.h>

class IMsgChannelPipe;

extern const char* const RouterThreadName; // "KvTlp Router thread"
extern const char* const TimerThreadName;  // "KvTlp Timer thread"

// The process-wide router: routing core, the host node's port manager, the
// task queue run by the router thread and the timer group driven by the
// timer thread, with the 50 ms router tick.
class TlpRouter {
public:
    enum {
        kRoutingTableSize = 64,
        kDescriptorSize = 64,
        kDescriptorsPerBlock = 64,
        kTickPeriodMs = 50,
        kTimerStepMs = 25,
    };

    // Without runTimerThread nothing advances the timer group: tests drive
    // it themselves.
    explicit TlpRouter(uint16_t nodeAddress, bool runTimerThread = true);
    virtual ~TlpRouter();

    int Init();
    void Destroy();
    int AddRoutingEntry(uint16_t address, uint16_t mask, int unused, MsgChannel* channel);
    int BindChannelPipeToAddr(IMsgChannelPipe* pipe, uint16_t address, uint16_t mask, const char* name, uint32_t mtu);
    int UnbindChannelPipeFromAddr(IMsgChannelPipe* pipe);

    void RouterTask();
    void RouterTimerTask();
    void RouterTimerCallback(_Timer* timer);
    void TestTimerTask();

    uint16_t nodeAddress;
    MsgRouter router;
    TaskManager tasks;
    MsgPortManager portManager;
    ObjectPool pool;
    TimerGroup timerGroup;
    _Timer routerTimer;
    MsgRoutingEntry table[kRoutingTableSize];
    Thread routerThread;
    ThreadParams routerThreadParams;
    Semaphore started;
    bool routerThreadRunning;
    Thread timerThread;
    ThreadParams timerThreadParams;
    bool timerThreadRunning;
    uint32_t previousClockHigh;
    uint32_t previousClockLow;
    bool firstTick;
    Mutex mutex;

private:
    bool runTimerThread;
    uint32_t built; // which parts Init made, so Destroy undoes only those
};

long RouterThread(void* router);
long RouterTimerThread(void* router);
void RouterTimer(_Timer* timer);
