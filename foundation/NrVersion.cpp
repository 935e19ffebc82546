#include "NrVersion.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Upper-case letters are folded; only 'a' to 'z' reach the low byte.
unsigned letterBits(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        c = static_cast<unsigned char>(c + ('a' - 'A'));
    return (c >= 'a' && c <= 'z') ? c : 0;
}

// Fields are placed without masking; unsigned arithmetic lets out-of-range
// numbers spill into their neighbours instead of overflowing.
unsigned pack(int major, int tens, int units, int build, unsigned char letter)
{
    return static_cast<unsigned>(major) << 24 | static_cast<unsigned>(tens) << 20
        | static_cast<unsigned>(units) << 16 | static_cast<unsigned>(build) << 8
        | letterBits(letter);
}

bool isLetter(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

} // namespace

unsigned SetVersionNum(unsigned char major, unsigned char tens, unsigned char units,
                       unsigned char build, char letter)
{
    return pack(major, tens, units, build, static_cast<unsigned char>(letter));
}

unsigned NrStringToNrVersionInt(const NrString& text)
{
    int major = 0, minor = 0, build = 0;
    char letter = 0;
    std::sscanf(text.getChars(), "%d.%d.%d%c", &major, &minor, &build, &letter);
    const unsigned tens = static_cast<unsigned>(minor / 10);
    const unsigned units = static_cast<unsigned>(minor % 10);
    return static_cast<unsigned>(major) << 24 | ((tens << 20) & 0x0FF00000u)
        | ((units << 16) & 0x00FF0000u) | (static_cast<unsigned>(build) & 0xFFu) << 8
        | letterBits(static_cast<unsigned char>(letter));
}

NrString MidiStringToNrVersionString(const char* text)
{
    NrString result("Unknown");
    if (!text)
        return result;
    unsigned dots = 0;
    for (const char* p = text; *p; ++p)
        dots += (*p == '.');
    if (dots != 4)
        return result;

    int a = 0, b = 0, c = 0, d = 0;
    char e = 0;
    std::sscanf(text, "%d.%d.%d.%d.%c", &a, &b, &c, &d, &e);
    // At most 23 characters; a fifth field that was not read ends the text.
    char display[24];
    std::snprintf(display, sizeof display, "%d.%d%d.%d%c", a, b, c, d, e);
    size_t length = std::strlen(display);
    if (e == '0' && length > 0)
        display[--length] = 0;
    // A build of 0 is dropped with its dot only when nothing follows it: a
    // letter stays, as in 1.23.0b, and is not cut down to "1.23.".
    if (d == 0 && (e == '0' || e == 0)) {
        length = length >= 2 ? length - 2 : 0;
        display[length] = 0;
    }
    result = display;
    return result;
}

unsigned StringToNrVersionInt(const char* text)
{
    if (!text)
        return 0;
    int major, tens, units, build;
    char letter;
    auto reset = [&] {
        major = tens = units = build = 0;
        letter = 0;
    };

    // Four numbers: the fourth counts letters from 'a'.
    reset();
    int minor = 0, n = 0;
    if (std::sscanf(text, "%d.%d.%d.%d", &major, &minor, &build, &n) == 4) {
        unsigned char l = n ? static_cast<unsigned char>((static_cast<unsigned>(n) + 0x60u) & 0xFFu) : 0;
        return pack(major, minor / 10, minor % 10, build, l);
    }

    // major.t.u with an optional letter: 1.2.3 is 1.23.
    reset();
    if (std::sscanf(text, "%d.%1d.%1d%c", &major, &tens, &units, &letter) >= 3)
        return pack(major, tens, units, 0, static_cast<unsigned char>(letter));

    // major.t and a letter: 2.5a is 2.50.0a.
    reset();
    if (std::sscanf(text, "%d.%1d%c", &major, &tens, &letter) == 3 && isLetter(letter))
        return pack(major, tens, 0, 0, static_cast<unsigned char>(letter));

    // major.tu and a letter: 2.51b.
    reset();
    if (std::sscanf(text, "%d.%1d%1d%c", &major, &tens, &units, &letter) == 4 && isLetter(letter))
        return pack(major, tens, units, 0, static_cast<unsigned char>(letter));

    // major.tu.build with an optional letter, with whatever it reads.
    reset();
    std::sscanf(text, "%d.%1d%1d.%d%c", &major, &tens, &units, &build, &letter);
    return pack(major, tens, units, build, static_cast<unsigned char>(letter));
}

unsigned WinVerToNrVersionInt(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return a << 24 | ((b / 10) & 0xFu) << 20 | (b % 10) << 16 | (c & 0xFFu) << 8
        | (d ? (d + 0x60u) & 0xFFu : 0u);
}

int NrVersionIntToString(unsigned version, char* buffer)
{
    if (!buffer)
        return 0;
    buffer[0] = 0;
    const unsigned major = version >> 24;
    const unsigned tens = (version >> 20) & 0xFu;
    const unsigned units = (version >> 16) & 0xFu;
    const unsigned build = (version >> 8) & 0xFFu;
    const unsigned letter = version & 0xFFu;
    int written;
    if (build == 0 && letter == 0)
        written = std::snprintf(buffer, kNrVersionTextSize, "%u.%u%u", major, tens, units);
    else if (letter == 0)
        written = std::snprintf(buffer, kNrVersionTextSize, "%u.%u%u.%u", major, tens, units, build);
    else
        written = std::snprintf(buffer, kNrVersionTextSize, "%u.%u%u.%u%c", major, tens, units, build,
                                static_cast<char>(letter));
    return written < 0 ? 0 : written;
}
