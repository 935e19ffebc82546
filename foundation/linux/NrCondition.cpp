/*
 * Wraps a heap-allocated pthread condition variable whose timed waits run on the monotonic clock.
 */
#include "NrCondition.h"

#include "NrMutex.h"
#include "linux/NrDeadline.h"

#include <pthread.h>

struct NrConditionRecord {
    pthread_cond_t condition;
};

NrCondition::NrCondition()
    : fRecord(new NrConditionRecord)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Deadlines are absolute, so fromNow must read this same clock; on the default realtime clock,
    // setting the system time would stretch or cut a wait.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&fRecord->condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

NrCondition::~NrCondition()
{
    pthread_cond_destroy(&fRecord->condition);
    delete fRecord;
}

void NrCondition::signal() { pthread_cond_signal(&fRecord->condition); }

void NrCondition::broadcast() { pthread_cond_broadcast(&fRecord->condition); }

// The caller must hold the mutex and recheck its predicate: true can be a spurious wakeup, false a
// null mutex, a timeout or an error.
bool NrCondition::wait(NrMutex* mutex, unsigned int ms)
{
    if (mutex == nullptr)
        return false;
    pthread_mutex_t* platformMutex = static_cast<pthread_mutex_t*>(mutex->getPlatformObj());
    if (ms == NrDeadline::kForever)
        return pthread_cond_wait(&fRecord->condition, platformMutex) == 0;
    const timespec deadline = NrDeadline::fromNow(ms);
    return pthread_cond_timedwait(&fRecord->condition, platformMutex, &deadline) == 0;
}
