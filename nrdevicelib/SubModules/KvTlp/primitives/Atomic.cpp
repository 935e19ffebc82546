/*
 * Gives sequentially consistent access to 32-bit cells through compiler builtins, so threads agree
 * on one order of these operations; Atomic_Init has nothing to prepare.
 */
#include "Atomic.h"

void Atomic_Init()
{
}

void Atomic_Set(int32_t* cell, int32_t value)
{
    __atomic_store_n(cell, value, __ATOMIC_SEQ_CST);
}

int32_t Atomic_Get(const int32_t* cell)
{
    return __atomic_load_n(cell, __ATOMIC_SEQ_CST);
}

int32_t Atomic_Increment(int32_t* cell)
{
    return __atomic_add_fetch(cell, 1, __ATOMIC_SEQ_CST);
}

int32_t Atomic_Decrement(int32_t* cell)
{
    return __atomic_sub_fetch(cell, 1, __ATOMIC_SEQ_CST);
}
