#include "NrSemaphore.h"

#include "linux/NrDeadline.h"

#include <cerrno>
#include <semaphore.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

struct NrSemaphoreRecord {
    sem_t semaphore;
    bool created = false; // the semaphore exists once init succeeded
    int initialCount = 0;
};

namespace {

void noteAcquired(sem_t* semaphore)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer knows sem_post but not sem_clockwait; pair them by hand.
    __tsan_acquire(semaphore);
#else
    (void)semaphore;
#endif
}

} // namespace

NrSemaphore::NrSemaphore()
    : fRecord(new NrSemaphoreRecord)
{
}

NrSemaphore::~NrSemaphore()
{
    // A POSIX semaphore may be destroyed at any value, so it is not topped up first.
    if (fRecord->created)
        sem_destroy(&fRecord->semaphore);
    delete fRecord;
}

bool NrSemaphore::init(int count)
{
    if (fRecord->created || count < 0)
        return false;
    if (sem_init(&fRecord->semaphore, 0, static_cast<unsigned int>(count)) != 0)
        return false;
    fRecord->created = true;
    fRecord->initialCount = count;
    return true;
}

bool NrSemaphore::post()
{
    return fRecord->created && sem_post(&fRecord->semaphore) == 0;
}

bool NrSemaphore::wait(unsigned int ms)
{
    if (!fRecord->created)
        return false;
    sem_t* semaphore = &fRecord->semaphore;
    if (ms == 0)
        return sem_trywait(semaphore) == 0;
    if (ms == NrDeadline::kForever) {
        int result;
        while ((result = sem_wait(semaphore)) != 0 && errno == EINTR) {
        }
        return result == 0;
    }
    // A signal handler interrupting the wait does not restart the time-out.
    const timespec deadline = NrDeadline::fromNow(ms);
    int result;
    while ((result = sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
    if (result != 0)
        return false;
    noteAcquired(semaphore);
    return true;
}
