#pragma once

#include "CriticalSection.h"
#include "List.h"

#include <stddef.h>
#include <stdint.h>

// Thread-safe pool of fixed-size objects that grows by whole blocks and never
// shrinks. A free object's first 16 bytes are its link in the free list.
struct ObjectPool {
    List freeList;
    List blockList;
    uint64_t objectSize;
    int32_t objectsPerBlock;
    CriticalSection lock;
    int32_t inUse;
    int32_t mostInUse;
};

int ObjectPool_Init(ObjectPool* pool, uint64_t objectSize, int32_t objectsPerBlock);
int ObjectPool_InitBase(ObjectPool* pool, uint64_t objectSize, int32_t objectsPerBlock);
int ObjectPool_InitWithMem(ObjectPool* pool, uint64_t objectSize, int32_t objectsPerBlock,
                           void* memory, uint64_t length);
void* ObjectPool_Allocate(ObjectPool* pool);
void ObjectPool_Free(ObjectPool* pool, void* object);
void ObjectPool_Destroy(ObjectPool* pool);
