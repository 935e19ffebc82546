#pragma once

#include <pthread.h>

// A recursive, priority-inheriting lock without a depth count.
struct CriticalSection {
    pthread_mutex_t* mutex; // null when not created
};

int CriticalSection_Init(CriticalSection* section);
int CriticalSection_Destroy(CriticalSection* section);
int CriticalSection_Enter(CriticalSection* section);
int CriticalSection_Exit(CriticalSection* section);
