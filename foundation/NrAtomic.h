#pragma once

#include <atomic>
#include <cstdint>

// Full-barrier read-modify-writes on integers owned by the caller. On the hot
// path of every string copy, so each is one lock-free instruction.
class NrAtomic {
public:
    static int32_t increment(volatile int32_t* value) { return ref(value).fetch_add(1) + 1; }
    static int32_t decrement(volatile int32_t* value) { return ref(value).fetch_sub(1) - 1; }
    static int64_t increment64(volatile int64_t* value) { return ref(value).fetch_add(1) + 1; }
    static int64_t decrement64(volatile int64_t* value) { return ref(value).fetch_sub(1) - 1; }

    static bool compareAndSwap(int32_t oldValue, int32_t newValue, volatile int32_t* value)
    {
        return ref(value).compare_exchange_strong(oldValue, newValue);
    }
    static bool compareAndSwap64(int64_t oldValue, int64_t newValue, volatile int64_t* value)
    {
        return ref(value).compare_exchange_strong(oldValue, newValue);
    }

private:
    template <typename T>
    static std::atomic<T>& ref(volatile T* value)
    {
        static_assert(sizeof(std::atomic<T>) == sizeof(T) && std::atomic<T>::is_always_lock_free);
        return *reinterpret_cast<std::atomic<T>*>(const_cast<T*>(value));
    }
};
