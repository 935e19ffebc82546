#pragma once

// One trace line of the messaging stack to standard error, formatted into a
// buffer of its own and written in one call so lines of threads never mix.
void KvTrace_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
