/*
 * Formats into a stack buffer and writes directly, bypassing stdio buffering.
 */
#include "KvTrace.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

void KvTrace_Print(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0)
        return;
    // vsnprintf returns the uncut length: 2000 becomes the 1023 characters stored.
    if (length >= (int)sizeof line)
        length = (int)sizeof line - 1;
    ssize_t written = write(STDERR_FILENO, line, (size_t)length);
    (void)written;
}
