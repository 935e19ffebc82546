#pragma once

// Diagnostic line printer on standard error; always on. The text of one call
// (at most 16383 bytes, a longer one is cut) is written in one put, so texts
// of concurrent threads never mix. No newline is added.
void _NrTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a ready-made text through the same path; a '%' in it is printed as is.
void TraceBridge(const char* text);
