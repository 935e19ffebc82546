#include "NrLock.h"

#include <atomic>
#include <cstdint>
#include <sched.h>

struct NrLockRecord {
    std::atomic<uint32_t> word{0}; // 0 when free
};

NrLock::NrLock()
    : fRecord(new NrLockRecord)
{
}

NrLock::~NrLock() { delete fRecord; }

void NrLock::lock()
{
    unsigned int spins = 0;
    while (fRecord->word.exchange(1, std::memory_order_acquire) != 0) {
        // Spin on a plain load so the cache line is not hammered with writes.
        while (fRecord->word.load(std::memory_order_relaxed) != 0) {
            if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else {
                // Give the holder a chance to run when the cores are busy.
                sched_yield();
            }
        }
    }
}

void NrLock::unlock() { fRecord->word.store(0, std::memory_order_release); }

bool NrLock::trylock()
{
    return fRecord->word.load(std::memory_order_relaxed) == 0
        && fRecord->word.exchange(1, std::memory_order_acquire) == 0;
}
