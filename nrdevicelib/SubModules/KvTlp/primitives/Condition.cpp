/*
 * Wraps a heap-allocated pthread condition for use with the recursive Mutex. A pthread wait gives
 * up just one lock level, so both waits first unlock down to one level and afterwards lock back up
 * to the saved depth. Without that, a nested holder would sleep with the mutex still locked and
 * the signalling thread could not take it.
 */
#include "Condition.h"

#include "MemAlloc.h"
#include "PlatformThread.h"
#include "PthreadUtils.h"

#include <errno.h>

int Condition_Init(Condition* condition)
{
    if (!condition)
        return -1;
    condition->condition = nullptr;
    pthread_cond_t* platform = (pthread_cond_t*)MemAlloc(sizeof(pthread_cond_t));
    if (!platform)
        return -1;
    int result = PlatformCondition_Create(platform);
    if (result != 0) {
        MemFree(platform);
        return result;
    }
    condition->condition = platform;
    return 0;
}

int Condition_Destroy(Condition* condition)
{
    if (!condition)
        return -1;
    // A condition that was never created, or is already destroyed, counts as success.
    if (!condition->condition)
        return 0;
    int result = pthread_cond_destroy(condition->condition);
    MemFree(condition->condition);
    condition->condition = nullptr;
    return result;
}

namespace {

// Leaves exactly one level of the recursive mutex held, so the platform wait
// can release it; returns the depth to restore.
int32_t ReleaseToOneLevel(MutexRecord* mutex)
{
    // At depth 3 this unlocks twice and leaves the third level to the pthread wait.
    int32_t depth = mutex->depth;
    for (int32_t i = 1; i < depth; ++i) {
        int response2 = pthread_mutex_unlock(&mutex->mutex);
        KvAssert(0 == response2);
    }
    // Cleared while the mutex is still held, because other threads count their own levels from 0
    // during the wait.
    mutex->depth = 0;
    return depth;
}

void RetakeLevels(MutexRecord* mutex, int32_t depth)
{
    // The pthread wait has already retaken one level, so depth 3 needs two more locks.
    mutex->depth = depth;
    for (int32_t i = 1; i < depth; ++i) {
        int response2 = pthread_mutex_lock(&mutex->mutex);
        KvAssert(0 == response2);
    }
}

} // namespace

int Condition_Wait(Condition* condition, Mutex* mutex)
{
    if (!condition || !condition->condition || !mutex || !*mutex)
        return -1;
    MutexRecord* record = *mutex;
    int32_t depth = ReleaseToOneLevel(record);
    // Pthread waits can wake without a signal, so callers must test their condition again in a
    // loop.
    int response = pthread_cond_wait(condition->condition, &record->mutex);
    KvAssert(0 == response);
    RetakeLevels(record, depth);
    return 0;
}

int Condition_TryWait(Condition* condition, Mutex* mutex, int32_t ms)
{
    if (ms < 0)
        return Condition_Wait(condition, mutex);
    if (!condition || !condition->condition || !mutex || !*mutex)
        return -1;
    struct timespec deadline;
    // The timed wait takes an absolute deadline, not a duration.
    PthreadUtils_MakeTimeout(&deadline, ms);
    MutexRecord* record = *mutex;
    int32_t depth = ReleaseToOneLevel(record);
    int response = pthread_cond_timedwait(condition->condition, &record->mutex, &deadline);
    KvAssert((0 == response) || (ETIMEDOUT == response));
    RetakeLevels(record, depth);
    return response == ETIMEDOUT ? 1 : 0;
}

int Condition_Signal(Condition* condition)
{
    if (!condition || !condition->condition)
        return -1;
    return pthread_cond_signal(condition->condition);
}

int Condition_Broadcast(Condition* condition)
{
    if (!condition || !condition->condition)
        return -1;
    return pthread_cond_broadcast(condition->condition);
}
