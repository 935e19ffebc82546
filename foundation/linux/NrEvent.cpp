/*
 * Implements a manual-reset event on a pthread mutex and condition variable: waiters block until
 * the flag is set, and it stays set until it is reset. signal, reset and wait share one heap
 * record that lives as long as the event, so no thread may still be inside them when the event is
 * destroyed.
 */
#include "NrEvent.h"

#include "linux/NrDeadline.h"

#include <cerrno>
#include <pthread.h>

struct NrEventRecord {
    bool flag = false; // read and written only under mutex
    pthread_cond_t condition;
    pthread_mutex_t mutex;
};

NrEvent::NrEvent()
    : fRecord(new NrEventRecord)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // A timed wait measures its deadline on the condition's own clock, CLOCK_REALTIME by default.
    // It has to match the clock of NrDeadline, or time-outs would be far off.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&fRecord->condition, &attributes);
    pthread_condattr_destroy(&attributes);
    pthread_mutex_init(&fRecord->mutex, nullptr);
}

NrEvent::~NrEvent()
{
    pthread_cond_destroy(&fRecord->condition);
    pthread_mutex_destroy(&fRecord->mutex);
    delete fRecord;
}

void NrEvent::signal()
{
    if (pthread_mutex_lock(&fRecord->mutex) != 0)
        return;
    fRecord->flag = true;
    // Manual reset: every waiter sees the set flag, not just one.
    pthread_cond_broadcast(&fRecord->condition);
    pthread_mutex_unlock(&fRecord->mutex);
}

void NrEvent::reset()
{
    if (pthread_mutex_lock(&fRecord->mutex) != 0)
        return;
    fRecord->flag = false;
    pthread_mutex_unlock(&fRecord->mutex);
}

bool NrEvent::wait(unsigned int ms)
{
    if (pthread_mutex_lock(&fRecord->mutex) != 0)
        return false;
    // With ms at 0 the call only polls the flag.
    if (!fRecord->flag && ms != 0) {
        if (ms == NrDeadline::kForever) {
            while (!fRecord->flag) {
                if (pthread_cond_wait(&fRecord->condition, &fRecord->mutex) != 0)
                    break;
            }
        } else {
            // One deadline for the whole call, kept across spurious wake-ups.
            const timespec deadline = NrDeadline::fromNow(ms);
            while (!fRecord->flag) {
                int result = pthread_cond_timedwait(&fRecord->condition, &fRecord->mutex, &deadline);
                if (result != 0 && result != EINTR)
                    break;
            }
        }
    }
    // Read after the loops and still under the mutex, so a signal that arrives just as the
    // deadline passes counts as success.
    const bool set = fRecord->flag;
    pthread_mutex_unlock(&fRecord->mutex);
    return set;
}
