#pragma once

#include "NrString.h"

// Version integer, from the most significant bits: major (8), tens digit of
// the minor version (4), units digit (4), build (8), lower-case letter or 0
// (8). Comparing two of them as unsigned numbers orders the versions.

// Packs the fields as they are; the two digits must be 0 to 9.
unsigned SetVersionNum(unsigned char major, unsigned char tens, unsigned char units,
                       unsigned char build, char letter);

// "major.minor.build" with an optional letter; the minor version is split
// into its tens and units digits.
unsigned NrStringToNrVersionInt(const NrString& text);

// A device's five-field text "a.b.c.d.e" as the display text "a.bc.de",
// shortened when e is '0' and again when d is 0; "Unknown" for any text
// without exactly four dots.
NrString MidiStringToNrVersionString(const char* text);

// Parses the version texts of the devices and the web service: four
// numbers, or a major number followed by single tens and units digits, an
// optional build and an optional letter. 0 for a text that matches nothing.
unsigned StringToNrVersionInt(const char* text);

// Packs a four-number version; a non-zero fourth number becomes the letter
// 'a', 'b', ...
unsigned WinVerToNrVersionInt(unsigned a, unsigned b, unsigned c, unsigned d);

// Writes the text form of a version into buffer, which must hold at least
// kNrVersionTextSize bytes, and returns its length (0 for a null buffer).
constexpr unsigned kNrVersionTextSize = 14;
int NrVersionIntToString(unsigned version, char* buffer);
