#include "NrTrace.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int kTraceBufferSize = 16384;

void writeTrace(const char* text)
{
    // One put: the stream lock keeps the texts of concurrent callers whole.
    fputs(text, stderr);
}

} // namespace

void _NrTrace(const char* format, ...)
{
    if (format == nullptr)
        return;
    // A buffer per call, never one shared by concurrent callers.
    char buffer[kTraceBufferSize];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0)
        return; // the format failed; its partial text is not trustworthy
    writeTrace(buffer);
}

void TraceBridge(const char* text)
{
    if (text == nullptr)
        return;
    _NrTrace("%s", text);
}
