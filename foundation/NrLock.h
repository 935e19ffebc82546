#pragma once

struct NrLockRecord;

// Busy-waiting lock for short critical sections (device state fields).
class NrLock {
public:
    NrLock();
    virtual ~NrLock();

    NrLock(const NrLock&) = delete;
    NrLock& operator=(const NrLock&) = delete;

    void lock();
    void unlock();
    bool trylock();

private:
    NrLockRecord* fRecord;
};
