#pragma once

// Diagnostic lines of the stack on standard output, serialised by one lock:
// Debug_Trace stamps the local time of day, Error_Trace the wall clock.
void Debug_Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Error_Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
