/*
 * Creates recursive, priority-inheriting pthread mutexes and pairs each with a count of the
 * holder's lock levels, which the condition waits need. The count changes only after a lock
 * succeeds or before an unlock, so the mutex itself guards it.
 */
#include "Mutex.h"

#include "MemAlloc.h"

#include <errno.h>

int PthreadUtils_InitRecursiveMutex(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attributes;
    int result = pthread_mutexattr_init(&attributes);
    if (result != 0)
        return result;
    result = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (result == 0)
        result = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    if (result == 0)
        result = pthread_mutex_init(mutex, &attributes);
    // An initialised mutex no longer depends on its attributes, so they go on success and failure
    // alike.
    pthread_mutexattr_destroy(&attributes);
    return result;
}

int Mutex_Init(Mutex* handle)
{
    if (!handle)
        return -1;
    *handle = nullptr;
    MutexRecord* record = (MutexRecord*)MemAlloc(sizeof(MutexRecord));
    if (!record)
        return -1;
    int result = PthreadUtils_InitRecursiveMutex(&record->mutex);
    if (result != 0) {
        MemFree(record);
        return result;
    }
    record->depth = 0;
    *handle = record;
    return 0;
}

int Mutex_Destroy(Mutex* handle)
{
    if (!handle || !*handle)
        return -1;
    int result = pthread_mutex_destroy(&(*handle)->mutex);
    MemFree(*handle);
    *handle = nullptr;
    return result;
}

int Mutex_Acquire(Mutex* handle)
{
    if (!handle || !*handle)
        return -1;
    int result = pthread_mutex_lock(&(*handle)->mutex);
    if (result == 0)
        (*handle)->depth++;
    return result;
}

int Mutex_TryAcquire(Mutex* handle)
{
    if (!handle || !*handle)
        return -1;
    int result = pthread_mutex_trylock(&(*handle)->mutex);
    if (result == 0) {
        (*handle)->depth++;
        return 0;
    }
    // 1 means another thread holds it; the holder itself would get in again.
    return result == EBUSY ? 1 : result;
}

// The caller must hold the mutex, since depth is lowered before the unlock; afterwards another
// thread may already be changing it.
int Mutex_Release(Mutex* handle)
{
    if (!handle || !*handle)
        return -1;
    (*handle)->depth--;
    return pthread_mutex_unlock(&(*handle)->mutex);
}
