#pragma once

#include <stddef.h>

// Zero-filled heap memory for the messaging stack; null for size 0 or when the
// heap is exhausted.
void* MemAlloc(size_t size);
void MemFree(void* block);
