/*
 * Implements thread creation, thread naming and monotonic time on pthreads. A real-time request
 * first tries an explicit first-in-first-out start, and a refusal counts a fallback and starts the
 * same entry with default attributes. The clock used for conditions and for reading the time is
 * the same one, so a deadline computed from one is valid for the other. The test hooks and
 * counters are process-wide atomics, since threads may be created from several threads at once.
 */
#include "PlatformThread.h"

#include "KvTrace.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

namespace {

int gForcedRefusal = 0;      // test hook, atomic access
int32_t gFallbacks = 0;      // atomic access
int32_t gFallbackTraced = 0; // atomic access

int StartThread(pthread_t* thread, pthread_attr_t* attributes, void* (*entry)(void*), void* argument)
{
    return pthread_create(thread, attributes, entry, argument);
}

int StartRealtime(pthread_t* thread, int32_t priority, void* (*entry)(void*), void* argument)
{
    // A forced refusal returns before anything is allocated, and takes the same path in the caller
    // as a refusal by the system.
    int forced = __atomic_load_n(&gForcedRefusal, __ATOMIC_SEQ_CST);
    if (forced != 0)
        return forced;

    pthread_attr_t attributes;
    int result = pthread_attr_init(&attributes);
    if (result != 0)
        return result;
    // Without explicit scheduling the new thread would inherit its creator's policy and the two
    // settings below would be ignored.
    result = pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    if (result == 0)
        result = pthread_attr_setschedpolicy(&attributes, SCHED_FIFO);
    if (result == 0) {
        // Linux has no first-in-first-out priority 0; take the lowest valid one.
        int lowest = sched_get_priority_min(SCHED_FIFO);
        int highest = sched_get_priority_max(SCHED_FIFO);
        sched_param parameters;
        memset(&parameters, 0, sizeof parameters);
        // Clamped into the system's range: with Linux's 1 to 99, a request for 0 becomes 1 and one
        // for 200 becomes 99.
        parameters.sched_priority = priority < lowest ? lowest : (priority > highest ? highest : priority);
        result = pthread_attr_setschedparam(&attributes, &parameters);
    }
    if (result == 0)
        result = StartThread(thread, &attributes, entry, argument);
    pthread_attr_destroy(&attributes);
    return result;
}

} // namespace

int PlatformThread_Create(pthread_t* thread, bool realtime, int32_t priority,
                          void* (*entry)(void*), void* argument, const char* name)
{
    if (realtime) {
        int result = StartRealtime(thread, priority, entry, argument);
        // Success also leaves here. Other errors, such as EAGAIN for exhausted resources, go back
        // to the caller, because default scheduling would not cure them.
        if (result != EPERM && result != EINVAL)
            return result;
        // An ordinary user may not have real-time scheduling; the stack still
        // has to run, only with ordinary latency.
        __atomic_add_fetch(&gFallbacks, 1, __ATOMIC_SEQ_CST);
        // The exchange returns 0 to just one thread, so concurrent fallbacks print a single trace
        // while each is still counted.
        if (__atomic_exchange_n(&gFallbackTraced, 1, __ATOMIC_SEQ_CST) == 0)
            KvTrace_Print("Thread_Start() - real-time scheduling refused (error %d), thread %s runs with default scheduling\n",
                          result, name ? name : "(unnamed)");
    }
    return StartThread(thread, nullptr, entry, argument);
}

void PlatformThread_SetCurrentName(const char* name)
{
    if (!name)
        return;
    // Linux allows 16 bytes with the terminator and rejects a longer name outright, so the name is
    // cut here rather than lost.
    char shortName[16];
    strncpy(shortName, name, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

int PlatformCondition_Create(pthread_cond_t* condition)
{
    pthread_condattr_t attributes;
    int result = pthread_condattr_init(&attributes);
    if (result != 0)
        return result;
    // The default would be the wall clock, on which a monotonic deadline would lie far in the past
    // and time out at once.
    result = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (result == 0)
        result = pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
    return result;
}

void PlatformClock_Now(struct timespec* now)
{
    clock_gettime(CLOCK_MONOTONIC, now);
}

uint64_t PlatformClock_Milliseconds()
{
    struct timespec now;
    PlatformClock_Now(&now);
    // Rounds down: 3 s and 250999999 ns give 3250.
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

void PlatformThread_SetRealtimeRefusalForTest(int error)
{
    __atomic_store_n(&gForcedRefusal, error, __ATOMIC_SEQ_CST);
}

int32_t PlatformThread_RealtimeFallbacks()
{
    return __atomic_load_n(&gFallbacks, __ATOMIC_SEQ_CST);
}

void PlatformThread_ResetFallbackTraceForTest()
{
    __atomic_store_n(&gFallbackTraced, 0, __ATOMIC_SEQ_CST);
}
