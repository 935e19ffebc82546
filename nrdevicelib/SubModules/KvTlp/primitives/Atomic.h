#pragma once

#include <stdint.h>

// Aligned 32-bit cells shared between threads. Set and Get are single loads
// and stores; Increment and Decrement are locked adds returning the new value.
void Atomic_Init();
void Atomic_Set(int32_t* cell, int32_t value);
int32_t Atomic_Get(const int32_t* cell);
int32_t Atomic_Increment(int32_t* cell);
int32_t Atomic_Decrement(int32_t* cell);
