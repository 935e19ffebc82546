#pragma once

#include <stdint.h>
#include <time.h>

// A fatal internal error: a platform lock or wait failed where it cannot.
[[noreturn]] void PthreadUtils_AssertFailed(const char* check, const char* function, const char* file, int line);
#define KvAssert(check) \
    ((check) ? (void)0 : PthreadUtils_AssertFailed(#check, __func__, __FILE__, __LINE__))

// Absolute deadline ms milliseconds from now, on the clock that the stack's
// conditions wait on (monotonic, so a wall-clock step neither fires nor
// stalls a time-out).
void PthreadUtils_MakeTimeout(struct timespec* deadline, int32_t ms);
// The same from a given now; the nanoseconds stay below one second.
void PthreadUtils_MakeTimeoutFrom(struct timespec* deadline, const struct timespec* now, int32_t ms);

// Wall-clock seconds since the epoch with a microsecond fraction.
double GetSecondsSinceEpoch();
