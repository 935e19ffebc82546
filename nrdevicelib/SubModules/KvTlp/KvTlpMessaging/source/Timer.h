#pragma once

#include "List.h"
#include "Mutex.h"

#include <stdint.h>

// A 64-bit millisecond count kept as two words, the high word first. Passed
// by value it travels as one 64-bit argument with the high word in its low
// half.
struct TimerClock {
    uint32_t high;
    uint32_t low;
};

TimerClock TimerClock_FromMilliseconds(uint64_t ms);
uint64_t TimerClock_Milliseconds(TimerClock clock);
TimerClock TimerClock_Add(TimerClock a, TimerClock b);
int TimerClock_Compare(TimerClock a, TimerClock b); // -1, 0, 1

enum {
    kTimerGroupCallbacksEnabled = 1u << 0,
};

enum {
    kTimerCallbackEnabled = 1u << 0,
    kTimerPending = 1u << 1,
    kTimerPeriodic = 1u << 2,
};

struct TimerGroup {
    List pending; // running timers, in the order they were (re)armed
    List idle;    // stopped timers and fired one-shot timers
    TimerClock now;
    uint32_t flags;
    Mutex mutex;
};

struct _Timer;
typedef void (*TimerCallback)(_Timer* timer);

struct _Timer {
    ListLink link;
    TimerGroup* group;
    TimerClock expiry;
    TimerClock period; // for a one-shot delay timer, the delay
    uint32_t flags;
    int32_t id;
    TimerCallback callback;
    void* context;
};

int TimerGroup_Init(TimerGroup* group);
int TimerGroup_Destroy(TimerGroup* group);
int TimerGroup_SetCallbacksActive(TimerGroup* group, bool on);
int TimerGroup_UpdateRelative(TimerGroup* group, TimerClock delta);
int TimerGroup_UpdateAbsolute(TimerGroup* group, TimerClock time);
int TimerGroup_Process(TimerGroup* group); // with the group mutex held
TimerClock TimerGroup_Now(TimerGroup* group);

int Timer_Init(_Timer* timer, TimerGroup* group, TimerCallback callback, void* context, int32_t id);
int Timer_StartPeriodic(_Timer* timer, TimerClock period);
int Timer_StartOneShotDelay(_Timer* timer, TimerClock delay);
int Timer_StartOneShotAbsolute(_Timer* timer, TimerClock time); // -3 when already past
int Timer_Restart(_Timer* timer);
int Timer_Stop(_Timer* timer);
int Timer_Destroy(_Timer* timer);
int Timer_SetCallbackActive(_Timer* timer, bool on);
int Timer_SetPending(_Timer* timer, bool pending);
int Timer_SetTimeoutFromNow(_Timer* timer, TimerClock interval);
