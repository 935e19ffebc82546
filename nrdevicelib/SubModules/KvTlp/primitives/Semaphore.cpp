/*
 * Builds a counting semaphore from one mutex and one condition. Post raises the count and signals,
 * and Pend sleeps until the count is positive, then takes one unit. Both change the count under
 * the mutex, and the handle is published only after both primitives exist.
 */
#include "Semaphore.h"

#include "MemAlloc.h"

int Semaphore_Init(Semaphore* handle, int32_t initialCount, int32_t maximum)
{
    if (!handle)
        return -1;
    *handle = nullptr;
    SemaphoreRecord* record = (SemaphoreRecord*)MemAlloc(sizeof(SemaphoreRecord));
    if (!record)
        return -1;
    int result = Mutex_Init(&record->mutex);
    if (result != 0) {
        MemFree(record);
        return result;
    }
    result = Condition_Init(&record->condition);
    if (result != 0) {
        Mutex_Destroy(&record->mutex);
        MemFree(record);
        return result;
    }
    record->count = initialCount;
    record->maximum = maximum;
    *handle = record;
    return 0;
}

int Semaphore_Destroy(Semaphore* handle)
{
    if (!handle || !*handle)
        return -1;
    Condition_Destroy(&(*handle)->condition);
    Mutex_Destroy(&(*handle)->mutex);
    MemFree(*handle);
    *handle = nullptr;
    return 0;
}

int Semaphore_Pend(Semaphore* handle)
{
    if (!handle || !*handle)
        return -1;
    SemaphoreRecord* record = *handle;
    Mutex_Acquire(&record->mutex);
    int result = 0;
    // The count is tested again after each wake, because a wake may be spurious or another thread
    // may have taken the unit first.
    while (record->count <= 0)
        result = Condition_Wait(&record->condition, &record->mutex);
    record->count--;
    Mutex_Release(&record->mutex);
    return result;
}

int Semaphore_Post(Semaphore* handle)
{
    if (!handle || !*handle)
        return -1;
    SemaphoreRecord* record = *handle;
    Mutex_Acquire(&record->mutex);
    // A full semaphore stays at its maximum: with maximum 2 and count 2, a post leaves 2.
    if (record->maximum < 1 || record->count < record->maximum)
        record->count++;
    else
        record->count = record->maximum;
    Condition_Signal(&record->condition);
    Mutex_Release(&record->mutex);
    return 0;
}
