#pragma once

#include <pthread.h>
#include <stdint.h>

// A recursive, priority-inheriting mutex that counts how deep its owner holds
// it, so a condition wait can release every level at once.
struct MutexRecord {
    pthread_mutex_t mutex;
    int32_t depth; // touched only by the owner
};
typedef MutexRecord* Mutex;

int Mutex_Init(Mutex* handle);
int Mutex_Destroy(Mutex* handle);
int Mutex_Acquire(Mutex* handle);
int Mutex_TryAcquire(Mutex* handle); // 0 taken, 1 busy, else the error
int Mutex_Release(Mutex* handle);

// Shared with the critical section: a recursive mutex with priority inheritance.
int PthreadUtils_InitRecursiveMutex(pthread_mutex_t* mutex);
