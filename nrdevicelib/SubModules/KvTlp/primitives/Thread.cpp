/*
 * Runs threads through an allocated record that holds the entry, the state and the join result.
 * Initialising makes the record, starting launches a trampoline that stores it under a
 * thread-local key, and the code inside finds its own record through that key. Stopping is
 * cooperative: a request only changes the state, and the entry has to poll for it and return.
 * Destroying joins a running thread before the record is freed, except when the thread destroys
 * its own handle.
 */
#include "Thread.h"

#include "MemAlloc.h"
#include "PlatformThread.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

pthread_key_t gThreadPtrKey;
bool gThreadsInitialized = false;

namespace {

// Lets concurrent first callers create the key exactly once.
pthread_once_t gKeyOnce = PTHREAD_ONCE_INIT;

void CreateKey()
{
    if (pthread_key_create(&gThreadPtrKey, nullptr) == 0)
        gThreadsInitialized = true;
}

int32_t LoadState(const ThreadRecord* record)
{
    return __atomic_load_n(&record->state, __ATOMIC_SEQ_CST);
}

void StoreState(ThreadRecord* record, int32_t state)
{
    __atomic_store_n(&record->state, state, __ATOMIC_SEQ_CST);
}

ThreadRecord* CurrentRecord()
{
    // Threads not started here have no value under the key and so get null, as does every caller
    // when the key could not be created.
    pthread_once(&gKeyOnce, CreateKey);
    if (!gThreadsInitialized)
        return nullptr;
    return (ThreadRecord*)pthread_getspecific(gThreadPtrKey);
}

void FreeRecord(ThreadRecord* record)
{
    pthread_mutex_destroy(&record->joinLock);
    MemFree(record);
}

// First code on the new thread. It publishes the record before the entry runs, so the entry can
// ask whether it was interrupted, and carries the entry's long result through the pointer that
// pthread_join delivers.
void* Thread_Entry(void* argument)
{
    ThreadRecord* record = (ThreadRecord*)argument;
    pthread_setspecific(gThreadPtrKey, record);
    record->id = 0;
    PlatformThread_SetCurrentName(record->name);
    long result = record->entry(record->argument);
    pthread_setspecific(gThreadPtrKey, nullptr);
    // Nobody will join a thread that destroyed its own handle: it owns its record.
    if (record->detached)
        FreeRecord(record);
    return (void*)(intptr_t)result;
}

} // namespace

int Thread_Init(Thread* handle, const ThreadParams* params)
{
    if (!handle)
        return -1;
    *handle = nullptr;
    pthread_once(&gKeyOnce, CreateKey);
    ThreadRecord* record = (ThreadRecord*)MemAlloc(sizeof(ThreadRecord));
    if (!record)
        return -1;
    if (pthread_mutex_init(&record->joinLock, nullptr) != 0) {
        MemFree(record);
        return -1;
    }
    // The default of 50 is not negative, so it selects default scheduling.
    record->priority = params ? params->priority : 50;
    if (params && params->name) {
        strncpy(record->nameStorage, params->name, sizeof record->nameStorage - 1);
        record->name = record->nameStorage;
    }
    record->state = kThreadStateInitialised;
    record->handle = handle;
    *handle = record;
    return 0;
}

int Thread_Init_Params(Thread* handle, int32_t priority, const char* name)
{
    ThreadParams params = {priority, name};
    return Thread_Init(handle, &params);
}

int Thread_Start(Thread* handle, ThreadEntry entry, void* argument)
{
    if (!handle || !*handle || !entry)
        return -1;
    ThreadRecord* record = *handle;
    // The sign bit is the real-time flag and the other 31 bits are the priority: 0x8000000A asks
    // for real-time priority 10, while 50 asks for default scheduling.
    bool realtime = record->priority < 0;
    int32_t priority = record->priority & 0x7FFFFFFF;
    record->entry = entry;
    record->argument = argument;
    record->joined = false;
    // Must come before creation: the new thread may run at once, and a later store here could
    // overwrite a stop request made in the meantime.
    StoreState(record, kThreadStateRunning);
    int result = PlatformThread_Create(&record->thread, realtime, priority, Thread_Entry, record, record->name);
    if (result != 0) {
        StoreState(record, kThreadStateStartFailed);
        return result;
    }
    return 0;
}

int Thread_Interrupt(Thread* handle)
{
    if (!handle || !*handle)
        return -1;
    int32_t running = kThreadStateRunning;
    // Only a running thread can move to stop requested, so an interrupt leaves an unstarted or
    // failed record as it was and still returns 0.
    __atomic_compare_exchange_n(&(*handle)->state, &running, kThreadStateStopRequested, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return 0;
}

int Thread_Join(Thread* handle, int32_t timeout, long* result)
{
    (void)timeout; // joins wait for ever
    if (!handle || !*handle)
        return -1;
    ThreadRecord* record = *handle;
    int32_t state = LoadState(record);
    // In the other states no thread was created, so there is no valid thread id to join.
    if (state != kThreadStateRunning && state != kThreadStateStopRequested)
        return -1;
    int response = 0;
    // Held across the join, because joining one pthread twice is undefined. A second caller waits
    // here, then finds joined set and takes the stored result. A failed join leaves joined false,
    // so it can be tried again.
    pthread_mutex_lock(&record->joinLock);
    if (!record->joined) {
        void* value = nullptr;
        response = pthread_join(record->thread, &value);
        if (response == 0) {
            record->joined = true;
            record->result = (long)(intptr_t)value;
        }
    }
    if (response == 0 && result)
        *result = record->result;
    pthread_mutex_unlock(&record->joinLock);
    return response;
}

int Thread_Stop(Thread* handle, int32_t timeout, long* result)
{
    if (!handle || !*handle)
        return -1;
    // A second stop gives -1 without waiting; after an interrupt, the caller has to use
    // Thread_Join.
    if (LoadState(*handle) != kThreadStateRunning)
        return -1;
    StoreState(*handle, kThreadStateStopRequested);
    return Thread_Join(handle, timeout, result);
}

int Thread_Destroy(Thread* handle)
{
    if (!handle || !*handle)
        return -1;
    ThreadRecord* record = *handle;
    int result = 0;
    int32_t state = LoadState(record);
    if (state == kThreadStateRunning || state == kThreadStateStopRequested) {
        if (pthread_equal(pthread_self(), record->thread)) {
            // A thread cannot join itself: detach it and let it free its
            // record when its entry returns.
            pthread_mutex_lock(&record->joinLock);
            // Detaching is possible only while nobody has joined the thread. Once detached is set,
            // Thread_Entry frees the record, so this branch must not free it.
            bool canDetach = !record->joined && pthread_detach(record->thread) == 0;
            if (canDetach) {
                StoreState(record, kThreadStateStopRequested);
                record->detached = true;
                record->handle = nullptr;
            }
            pthread_mutex_unlock(&record->joinLock);
            *handle = nullptr;
            return 0;
        }
        // A thread asked to stop but never joined still runs on its record.
        if (state == kThreadStateRunning)
            result = Thread_Stop(handle, -1, nullptr);
        else
            result = Thread_Join(handle, -1, nullptr);
    }
    // By now the thread was never started or the join has been attempted. Joining does not change
    // the state, so a thread joined earlier also passes through the branch above, where joined
    // makes the join return at once.
    FreeRecord(record);
    *handle = nullptr;
    return result;
}

bool Thread_IsInterrupted()
{
    ThreadRecord* record = CurrentRecord();
    return record && LoadState(record) == kThreadStateStopRequested;
}

Thread* Thread_GetCurrent()
{
    ThreadRecord* record = CurrentRecord();
    return record ? record->handle : nullptr;
}

int32_t Thread_GetCurrentID()
{
    ThreadRecord* record = CurrentRecord();
    return record ? record->id : 0;
}

void Thread_SetName()
{
    // Threads are named when they start.
}

void Thread_Sleep(int32_t ms)
{
    if (ms <= 0)
        return;
    struct timespec duration;
    duration.tv_sec = ms / 1000;
    duration.tv_nsec = (long)(ms % 1000) * 1000000;
    // A signal ends nanosleep early and leaves the remaining time in duration, so the loop sleeps
    // just the rest.
    while (nanosleep(&duration, &duration) != 0) {
    }
}

int Thread_USleep(uint32_t microseconds)
{
    struct timespec duration;
    // Split because tv_nsec must stay below one second: 2500000 microseconds become 2 s and
    // 500000000 ns.
    duration.tv_sec = microseconds / 1000000u;
    duration.tv_nsec = (long)(microseconds % 1000000u) * 1000;
    while (nanosleep(&duration, &duration) != 0) {
    }
    return 0;
}
