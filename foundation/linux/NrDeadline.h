#pragma once

#include <time.h>

// Absolute deadlines for the timed waits. They run on CLOCK_MONOTONIC, so a
// step of the wall clock neither fires nor stalls a time-out.
namespace NrDeadline {

constexpr unsigned int kForever = 0xFFFFFFFFu;
constexpr long kNanosPerSecond = 1000000000L;

// now + ms, with the nanoseconds carried so that they stay below one second.
inline timespec after(const timespec& now, unsigned int ms)
{
    timespec deadline;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000u);
    deadline.tv_nsec = now.tv_nsec + static_cast<long>(ms % 1000u) * 1000000L;
    if (deadline.tv_nsec >= kNanosPerSecond) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= kNanosPerSecond;
    }
    return deadline;
}

inline timespec now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

inline timespec fromNow(unsigned int ms) { return after(now(), ms); }

} // namespace NrDeadline
