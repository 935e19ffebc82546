#pragma once

struct NrMutexRecord;

// Recursive mutex: the owning thread may lock it again and must unlock it as
// many times.
class NrMutex {
public:
    NrMutex();
    virtual ~NrMutex();

    NrMutex(const NrMutex&) = delete;
    NrMutex& operator=(const NrMutex&) = delete;

    // The platform's result, 0 on success.
    int lock();
    int unlock();
    // True when taken, also when the caller already holds it (then unlock once more).
    bool trylock();

    // The pthread_mutex_t behind the lock, for a platform condition wait.
    void* getPlatformObj();

private:
    NrMutexRecord* fRecord;
};
