/*
 * Hands out fixed-size objects from a free list and takes them back, allocating a further block
 * from the heap when the list is empty. Each heap block starts with its own list link, followed by
 * the objects. The pool's lock guards both lists and the usage counts but is not held during heap
 * allocation. Destroying the pool frees the blocks and with them the objects still handed out.
 */
#include "ObjectPool.h"

#include "MemAlloc.h"

namespace {

const uint64_t kBlockHeader = 16; // the block's own link in the block list

// Strings the objects of one run of memory on a list in address order.
void CarveObjects(List* list, uint8_t* first, uint64_t count, uint64_t size)
{
    for (uint64_t i = 0; i < count; ++i)
        List_PushBack(list, (ListLink*)(first + i * size));
}

// Allocates a zeroed block and strings its objects on objects; null when the
// heap has no room.
ListLink* MakeBlock(ObjectPool* pool, List* objects)
{
    uint64_t count = (uint64_t)pool->objectsPerBlock;
    // Keeps the size computed below from wrapping. The count is at least 1 after initialization,
    // so the division is valid.
    if (pool->objectSize > (SIZE_MAX - kBlockHeader) / count)
        return nullptr;
    uint8_t* block = (uint8_t*)MemAlloc((size_t)(kBlockHeader + count * pool->objectSize));
    if (!block)
        return nullptr;
    List_Init(objects);
    CarveObjects(objects, block + kBlockHeader, count, pool->objectSize);
    return (ListLink*)block;
}

} // namespace

// Sets up a pool without objects, so the first allocation makes the first block.
int ObjectPool_InitBase(ObjectPool* pool, uint64_t objectSize, int32_t objectsPerBlock)
{
    if (!pool)
        return -1;
    List_Init(&pool->freeList);
    List_Init(&pool->blockList);
    if (objectSize < 16)
        objectSize = 16;
    // Objects hold list links, so keep them pointer-aligned.
    objectSize = (objectSize + 7) & ~(uint64_t)7;
    // The size is now at least 16 and a multiple of 8: a request for 20 bytes becomes 24.
    pool->objectSize = objectSize;
    pool->objectsPerBlock = objectsPerBlock < 1 ? 1 : objectsPerBlock;
    pool->inUse = 0;
    pool->mostInUse = 0;
    return CriticalSection_Init(&pool->lock);
}

int ObjectPool_Init(ObjectPool* pool, uint64_t objectSize, int32_t objectsPerBlock)
{
    int result = ObjectPool_InitBase(pool, objectSize, objectsPerBlock);
    if (result != 0)
        return result;
    List objects;
    ListLink* block = MakeBlock(pool, &objects);
    if (!block)
        return 0; // the first allocation will try again
    List_PushBack(&pool->blockList, block);
    List_TransferInit(&pool->freeList, &objects);
    return 0;
}

int ObjectPool_InitWithMem(ObjectPool* pool, uint64_t objectSize, int32_t objectsPerBlock,
                           void* memory, uint64_t length)
{
    int result = ObjectPool_InitBase(pool, objectSize, objectsPerBlock);
    if (result != 0 || !memory || length < kBlockHeader)
        return result;
    // The caller's memory never joins the block list, so destroying the pool does not free it. Its
    // first 16 bytes stay unused: 100 bytes with 24-byte objects leave 84, enough for 3. Once
    // these are taken the pool grows from the heap.
    CarveObjects(&pool->freeList, (uint8_t*)memory + kBlockHeader,
                 (length - kBlockHeader) / pool->objectSize, pool->objectSize);
    return 0;
}

void* ObjectPool_Allocate(ObjectPool* pool)
{
    CriticalSection_Enter(&pool->lock);
    if (++pool->inUse > pool->mostInUse)
        pool->mostInUse = pool->inUse;
    ListLink* object = List_PopFront(&pool->freeList);
    CriticalSection_Exit(&pool->lock);
    if (object)
        return object;

    // The new block is built without the lock, as it touches only local lists and sizes fixed at
    // initialization. Several threads can get here together and each add a block.
    List objects;
    ListLink* block = MakeBlock(pool, &objects);
    CriticalSection_Enter(&pool->lock);
    if (!block) {
        // Takes back the count made before the free list was tried.
        pool->inUse--;
        CriticalSection_Exit(&pool->lock);
        return nullptr;
    }
    List_PushBack(&pool->blockList, block);
    List_SpliceBefore(objects.next, &objects, &pool->freeList, true);
    object = List_PopFront(&pool->freeList);
    CriticalSection_Exit(&pool->lock);
    return object;
}

void ObjectPool_Free(ObjectPool* pool, void* object)
{
    if (!object)
        return;
    ListLink* link = (ListLink*)object;
    link->next = nullptr;
    link->prev = nullptr;
    CriticalSection_Enter(&pool->lock);
    pool->inUse--;
    // The object freed last is handed out first, and apart from its link its old contents remain.
    List_PushFront(&pool->freeList, link);
    CriticalSection_Exit(&pool->lock);
}

void ObjectPool_Destroy(ObjectPool* pool)
{
    if (!pool)
        return;
    CriticalSection_Enter(&pool->lock);
    while (ListLink* block = List_PopFront(&pool->blockList))
        MemFree(block);
    List_Init(&pool->freeList);
    pool->inUse = 0;
    CriticalSection_Exit(&pool->lock);
    CriticalSection_Destroy(&pool->lock);
}
