/*
 * Declares a semaphore whose handle points to an allocated record, made by the init call and freed
 * by the destroy call.
 */
#pragma once

#include "Condition.h"
#include "Mutex.h"

#include <stdint.h>

// A counting semaphore; a maximum below 1 means unbounded.
struct SemaphoreRecord {
    Mutex mutex;
    Condition condition;
    // Units free to take, read and changed under the mutex after initialisation.
    int32_t count;
    int32_t maximum;
};
typedef SemaphoreRecord* Semaphore;

int Semaphore_Init(Semaphore* handle, int32_t initialCount, int32_t maximum);
int Semaphore_Destroy(Semaphore* handle);
int Semaphore_Pend(Semaphore* handle);
int Semaphore_Post(Semaphore* handle);
