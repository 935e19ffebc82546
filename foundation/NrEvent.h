#pragma once

struct NrEventRecord;

// Manual-reset event: signal() wakes every waiter and the event stays set
// until reset(); a wait never clears it.
class NrEvent {
public:
    NrEvent();
    virtual ~NrEvent();

    NrEvent(const NrEvent&) = delete;
    NrEvent& operator=(const NrEvent&) = delete;

    void signal();
    void reset();
    // True when set (at once or within ms); false on time-out or platform
    // failure. 0 only tests, 0xFFFFFFFF waits for ever.
    bool wait(unsigned int ms);

private:
    NrEventRecord* fRecord;
};
