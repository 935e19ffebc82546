#pragma once

class NrMutex;
struct NrConditionRecord;

// Condition variable used with an NrMutex that the waiter holds (locked once).
class NrCondition {
public:
    NrCondition();
    virtual ~NrCondition();

    NrCondition(const NrCondition&) = delete;
    NrCondition& operator=(const NrCondition&) = delete;

    void signal();
    void broadcast();
    // Releases the mutex while waiting and holds it again on return. True when
    // woken; false on time-out (after ms, 0xFFFFFFFF for ever) or failure.
    bool wait(NrMutex* mutex, unsigned int ms);

private:
    NrConditionRecord* fRecord;
};
