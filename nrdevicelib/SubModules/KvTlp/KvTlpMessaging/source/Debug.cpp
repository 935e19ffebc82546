/*
 * Writes printf-style diagnostic lines with a time prefix to standard output. Each public function
 * builds its prefix on its own stack, then passes it with the arguments to Print, which holds the
 * shared lock while writing.
 */
#include "Debug.h"

#include "CriticalSection.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

namespace {

// Created once for the process, so a trace can never meet a destroyed lock.
CriticalSection traceLock = {nullptr};
// Concurrent first traces wait here until one of them has created the lock.
pthread_once_t traceLockOnce = PTHREAD_ONCE_INIT;

void CreateTraceLock()
{
    CriticalSection_Init(&traceLock);
}

void Print(const char* prefix, const char* format, va_list args)
{
    pthread_once(&traceLockOnce, CreateTraceLock);
    // The lock spans prefix, text, newline and flush, so lines of different threads do not mix.
    CriticalSection_Enter(&traceLock);
    fputs(prefix, stdout);
    vfprintf(stdout, format, args);
    fputc('\n', stdout);
    fflush(stdout);
    CriticalSection_Exit(&traceLock);
}

} // namespace

void Debug_Trace(const char* format, ...)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &local);
    char prefix[48];
    // Microseconds are cut to milliseconds: 45678 prints as 045.
    snprintf(prefix, sizeof prefix, "[%s.%03ld]", clock, (long)(now.tv_usec / 1000));
    va_list args;
    va_start(args, format);
    Print(prefix, format, args);
    va_end(args);
}

void Error_Trace(const char* format, ...)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    char prefix[48];
    // Seconds since the epoch with six digits of microseconds.
    snprintf(prefix, sizeof prefix, "[%ld.%06d] ", (long)now.tv_sec, (int)now.tv_usec);
    va_list args;
    va_start(args, format);
    Print(prefix, format, args);
    va_end(args);
}
