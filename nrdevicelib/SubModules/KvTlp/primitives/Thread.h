#pragma once

#include <pthread.h>
#include <stdint.h>

typedef long (*ThreadEntry)(void* argument);

struct ThreadParams {
    int32_t priority; // negative: first-in-first-out with the low 31 bits as priority
    const char* name;
};

enum {
    kThreadStateInitialised = 1,
    kThreadStateRunning = 2,
    kThreadStateStopRequested = 3,
    kThreadStateStartFailed = 4,
};

struct ThreadRecord;
typedef ThreadRecord* Thread;

struct ThreadRecord {
    int32_t priority;
    const char* name; // points into nameStorage, or null
    ThreadEntry entry;
    void* argument;
    pthread_t thread;
    int32_t state; // atomic access: the stop request crosses threads
    int32_t id;
    Thread* handle; // the caller's handle variable

    // Joining happens once; a later join only reports the stored result.
    pthread_mutex_t joinLock;
    bool joined;
    bool detached; // set by the thread itself when it destroyed its own handle
    long result;
    char nameStorage[64];
};

int Thread_Init(Thread* handle, const ThreadParams* params);
int Thread_Init_Params(Thread* handle, int32_t priority, const char* name);
int Thread_Start(Thread* handle, ThreadEntry entry, void* argument);
int Thread_Interrupt(Thread* handle);
int Thread_Join(Thread* handle, int32_t timeout, long* result);
int Thread_Stop(Thread* handle, int32_t timeout, long* result);
int Thread_Destroy(Thread* handle);
bool Thread_IsInterrupted();
Thread* Thread_GetCurrent();
int32_t Thread_GetCurrentID();
void Thread_SetName();
void Thread_Sleep(int32_t ms);
int Thread_USleep(uint32_t microseconds);
