/*
 * Keeps a recursive pthread mutex on the heap behind a pointer that stays null until creation
 * succeeds. Enter and Exit test that pointer and return -1 without it.
 */
#include "CriticalSection.h"

#include "MemAlloc.h"
#include "Mutex.h"

int CriticalSection_Init(CriticalSection* section)
{
    if (!section)
        return -1;
    section->mutex = nullptr;
    pthread_mutex_t* mutex = (pthread_mutex_t*)MemAlloc(sizeof(pthread_mutex_t));
    if (!mutex)
        return -1;
    int result = PthreadUtils_InitRecursiveMutex(mutex);
    if (result != 0) {
        MemFree(mutex);
        return result;
    }
    section->mutex = mutex;
    return 0;
}

int CriticalSection_Destroy(CriticalSection* section)
{
    // A section that was not created gives 0; a null argument gives -1.
    if (!section || !section->mutex)
        return section ? 0 : -1;
    int result = pthread_mutex_destroy(section->mutex);
    MemFree(section->mutex);
    section->mutex = nullptr;
    return result;
}

// The owner may enter again, and needs one Exit for each Enter.
int CriticalSection_Enter(CriticalSection* section)
{
    if (!section || !section->mutex)
        return -1;
    return pthread_mutex_lock(section->mutex);
}

int CriticalSection_Exit(CriticalSection* section)
{
    if (!section || !section->mutex)
        return -1;
    return pthread_mutex_unlock(section->mutex);
}
