/*
 * Thin layer over calloc and free that settles size 0 itself.
 */
#include "MemAlloc.h"

#include <stdlib.h>

void* MemAlloc(size_t size)
{
    if (size == 0)
        return nullptr;
    return calloc(1, size);
}

void MemFree(void* block)
{
    free(block);
}
