#pragma once

struct NrSemaphoreRecord;

// Counting semaphore; unusable (every operation false) until init.
class NrSemaphore {
public:
    NrSemaphore();
    virtual ~NrSemaphore();

    NrSemaphore(const NrSemaphore&) = delete;
    NrSemaphore& operator=(const NrSemaphore&) = delete;

    // Creates the semaphore with count units; a second init does nothing and
    // returns false.
    bool init(int count);
    // Adds one unit.
    bool post();
    // Takes one unit: 0 only tries, 0xFFFFFFFF waits for ever.
    bool wait(unsigned int ms);

private:
    NrSemaphoreRecord* fRecord;
};
