#pragma once

#include "Mutex.h"

#include <pthread.h>
#include <stdint.h>

struct Condition {
    pthread_cond_t* condition; // null when not created
};

int Condition_Init(Condition* condition);
int Condition_Destroy(Condition* condition);
// Both waits work with the mutex held at any depth and return holding it at
// the same depth.
int Condition_Wait(Condition* condition, Mutex* mutex);
// Negative ms waits for ever; 0 when signalled, 1 when the time ran out.
int Condition_TryWait(Condition* condition, Mutex* mutex, int32_t ms);
int Condition_Signal(Condition* condition);
int Condition_Broadcast(Condition* condition);
