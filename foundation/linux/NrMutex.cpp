/*
 * Wraps a recursive pthread mutex in a heap record that the constructor sets up, the locking
 * methods share and the destructor tears down.
 */
#include "NrMutex.h"

#include <pthread.h>

struct NrMutexRecord {
    pthread_mutexattr_t attributes;
    pthread_mutex_t mutex;
};

NrMutex::NrMutex()
    : fRecord(new NrMutexRecord)
{
    pthread_mutexattr_init(&fRecord->attributes);
    pthread_mutexattr_settype(&fRecord->attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&fRecord->mutex, &fRecord->attributes);
}

NrMutex::~NrMutex()
{
    pthread_mutex_destroy(&fRecord->mutex);
    pthread_mutexattr_destroy(&fRecord->attributes);
    delete fRecord;
}

int NrMutex::lock() { return pthread_mutex_lock(&fRecord->mutex); }

int NrMutex::unlock() { return pthread_mutex_unlock(&fRecord->mutex); }

// Any non-zero pthread result gives false, not just a mutex held by another thread.
bool NrMutex::trylock() { return pthread_mutex_trylock(&fRecord->mutex) == 0; }

void* NrMutex::getPlatformObj() { return &fRecord->mutex; }
