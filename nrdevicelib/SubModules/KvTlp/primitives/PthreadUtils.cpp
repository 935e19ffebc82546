/*
 * Fatal assertion exit, absolute deadlines for timed waits, and the wall-clock time in seconds.
 */
#include "PthreadUtils.h"

#include "PlatformThread.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

void PthreadUtils_AssertFailed(const char* check, const char* function, const char* file, int line)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, check);
    abort();
}

void PthreadUtils_MakeTimeoutFrom(struct timespec* deadline, const struct timespec* now, int32_t ms)
{
    // Both nanosecond parts stay below one second for a non-negative ms, so a single carry is
    // enough. With now at 10 s and 400000000 ns, 1700 ms gives 11 s and 1100000000 ns, which
    // becomes 12 s and 100000000 ns.
    int64_t seconds = (int64_t)now->tv_sec + ms / 1000;
    int64_t nanoseconds = (int64_t)(ms % 1000) * 1000000 + now->tv_nsec;
    if (nanoseconds > 999999999) {
        nanoseconds -= 1000000000;
        seconds += 1;
    }
    deadline->tv_sec = (time_t)seconds;
    deadline->tv_nsec = (long)nanoseconds;
}

void PthreadUtils_MakeTimeout(struct timespec* deadline, int32_t ms)
{
    struct timespec now;
    PlatformClock_Now(&now);
    PthreadUtils_MakeTimeoutFrom(deadline, &now, ms);
}

double GetSecondsSinceEpoch()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (double)now.tv_sec + (double)now.tv_usec / 1000000.0;
}
