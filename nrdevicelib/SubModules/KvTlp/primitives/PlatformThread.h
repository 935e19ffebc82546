#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

// The platform half of the primitives: thread creation with the scheduling the
// messaging threads ask for, thread names, and the monotonic clock that every
// timed wait and tick delta is measured on.

// Creates a joinable thread. With realtime, asks for first-in-first-out
// scheduling at priority (raised into the valid range, so 0 means the lowest
// valid one); when the system refuses, starts the thread with default
// scheduling instead and traces that once per process.
int PlatformThread_Create(pthread_t* thread, bool realtime, int32_t priority,
                          void* (*entry)(void*), void* argument, const char* name);

// Names the calling thread; the system keeps at most 15 characters.
void PlatformThread_SetCurrentName(const char* name);

// A condition variable whose timed waits run on the monotonic clock.
int PlatformCondition_Create(pthread_cond_t* condition);

// Monotonic time, unaffected by steps of the wall clock.
void PlatformClock_Now(struct timespec* now);
uint64_t PlatformClock_Milliseconds();

// Test hooks: make the next real-time requests fail with error (0 restores
// the system's answer), count the fallbacks taken, re-arm the one trace.
void PlatformThread_SetRealtimeRefusalForTest(int error);
int32_t PlatformThread_RealtimeFallbacks();
void PlatformThread_ResetFallbackTraceForTest();
