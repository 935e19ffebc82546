/*
 * Checks the conversions between version texts and a packed 32-bit integer. From the top, the
 * integer holds the major number in 8 bits, the tens and the units digit of the minor version in 4
 * bits each, the build in 8 bits and a lower case letter in the last 8, so 2.51.3c is 0x02510363.
 * The tables feed the two text parsers, the display text maker, the writer and the two functions
 * that pack separate numbers. One test sends written texts back through StringToNrVersionInt and
 * expects the same integer.
 */
#include "NrVersion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct TextCase {
    const char* text;
    unsigned expected;
};

TEST(NrVersionTest, StringToNrVersionIntParsesEveryAcceptedForm)
{
    // How the parts are read depends on the digits after the first dot. After two digits, as in
    // "2.51.3", the third number is the build; after one, as in "1.2.3", it is the units digit and
    // gives 1.23. A fourth number counts letters from 'a': 26 gives 0x60 + 26 = 0x7A, which is
    // 'z', and 27 gives no letter. A character that is not a letter is dropped.
    const TextCase cases[] = {
        // two digits after the dot
        {"2.51", 0x02510000},
        {"1.09", 0x01090000},
        {"1.10", 0x01100000},
        // with a build and a letter
        {"2.51.3", 0x02510300},
        {"2.51.3c", 0x02510363},
        {"2.51.3C", 0x02510363},
        {"2.51.3!", 0x02510300},
        {"2.51.255", 0x0251FF00},
        // letter straight after the units digit
        {"2.51b", 0x02510062},
        {"2.51B", 0x02510062},
        // single tens digit and a letter
        {"2.5a", 0x02500061},
        // dotted digits
        {"1.2.3", 0x01230000},
        {"1.2.3b", 0x01230062},
        {"1.0.2", 0x01020000},
        // four numbers, the fourth a letter count
        {"2.10.0.1", 0x02100061},
        {"2.10.0.2", 0x02100062},
        {"2.10.0.0", 0x02100000},
        {"1.23.4.26", 0x0123047A},
        {"1.23.4.27", 0x01230400},
        // nothing readable
        {"", 0},
        {"abc", 0},
        {".", 0},
        // a lone major number
        {"3", 0x03000000},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(StringToNrVersionInt(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(StringToNrVersionInt(nullptr), 0u);
}

TEST(NrVersionTest, StringToNrVersionIntOrdersTheWebServiceVersions)
{
    // Ascending: each text must compare greater than the one before.
    const char* ascending[] = {"1.0.2", "1.09", "1.10", "1.23", "1.23.0b", "1.23.4", "2.5a", "2.51", "2.51b", "2.51.3", "2.51.3c"};
    for (size_t i = 1; i < sizeof ascending / sizeof ascending[0]; ++i)
        EXPECT_LT(StringToNrVersionInt(ascending[i - 1]), StringToNrVersionInt(ascending[i]))
            << ascending[i - 1] << " < " << ascending[i];
}

TEST(NrVersionTest, StringToNrVersionIntSurvivesOutOfRangeNumbers)
{
    // Large or negative numbers spill into neighbouring fields; no failure.
    EXPECT_EQ(StringToNrVersionInt("300.51"), (300u << 24) | 0x00510000u);
    EXPECT_EQ(StringToNrVersionInt("-1.51"), 0xFF510000u);
    const char* extremes[] = {
        "1.99999999999.1.1",
        "99999999999999999999.9.9.9",
        "2147483647.2147483647.2147483647.2147483647",
        "-2147483648.-2147483648.-2147483648.-2147483648",
        "2147483647.99.2147483647z",
        "-2147483648.-2147483648.-2147483648",
    };
    for (const char* text : extremes) {
        (void)StringToNrVersionInt(text);
        (void)NrStringToNrVersionInt(NrString(text));
    }
}

TEST(NrVersionTest, NrStringToNrVersionIntSplitsTheMinorVersion)
{
    // This parser takes the minor version as one number and splits it into digits, so "2.5"
    // becomes 2.05 (0x02050000). In StringToNrVersionInt the 5 of "2.5a" is the tens digit.
    const TextCase cases[] = {
        {"1.23.4b", 0x01230462},
        {"1.23.4B", 0x01230462},
        {"1.23.4", 0x01230400},
        {"1.23", 0x01230000},
        {"1.5", 0x01050000},
        {"2.5", 0x02050000},
        {"1.23.260", 0x01230400}, // build keeps its low byte
        {"1.23.4!", 0x01230400},
        {"", 0},
        {"x", 0},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(NrStringToNrVersionInt(NrString(c.text)), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(NrStringToNrVersionInt(NrString()), 0u);
}

TEST(NrVersionTest, MidiStringToNrVersionStringMakesTheDisplayText)
{
    // The input must have exactly five fields: major, tens, units, build and letter. Another
    // number of fields gives "Unknown". A last field of "0" or nothing means no letter, and a
    // build of 0 is left out unless a letter follows it.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"1.2.3.4.0", "1.23.4"},
        {"1.2.3.0.0", "1.23"},
        {"1.2.3.4.b", "1.23.4b"},
        {"1.2.3.0.b", "1.23.0b"}, // the letter is kept with its build of 0
        {"1.2.3.0.", "1.23"},
        {"1.2.3.4.", "1.23.4"},
        {"1.2.3", "Unknown"},
        {"1.2.3.4.5.6", "Unknown"},
        {"", "Unknown"},
        // every number as long as it gets: the text is cut at 23 characters
        {"-2147483648.-2147483648.-2147483648.-2147483648.x", "-2147483648.-2147483648"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(MidiStringToNrVersionString(c.text).getChars(), c.expected) << '"' << c.text << '"';
    EXPECT_STREQ(MidiStringToNrVersionString(nullptr).getChars(), "Unknown");
}

TEST(NrVersionTest, NrVersionIntToStringWritesTheThreeTextForms)
{
    // A letter is written only behind a build, so 0x02500062 needs the ".0" in "2.50.0b". Each
    // 4-bit minor digit prints as a decimal number, which is why 0xFF becomes "1515" in the
    // longest text.
    const struct {
        unsigned version;
        const char* expected;
    } cases[] = {
        {0x02510000, "2.51"},
        {0x02510300, "2.51.3"},
        {0x02500062, "2.50.0b"},
        {0x01230062, "1.23.0b"},
        {0x01230400, "1.23.4"},
        {0x01230462, "1.23.4b"},
        {0x00000000, "0.00"},
        {0xFFFFFF7A, "255.1515.255z"}, // the longest text: 13 characters
    };
    for (const auto& c : cases) {
        char buffer[kNrVersionTextSize];
        // Without the filler a missing terminator could go unnoticed if the buffer happened to
        // hold zeros.
        std::memset(buffer, 'x', sizeof buffer);
        const int length = NrVersionIntToString(c.version, buffer);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(length, static_cast<int>(std::strlen(c.expected)));
    }
    EXPECT_EQ(NrVersionIntToString(0x02510000, nullptr), 0);
}

TEST(NrVersionTest, TextFormsParseBackToTheSameInteger)
{
    const unsigned versions[] = {0x02510000, 0x02510300, 0x02510363, 0x01230062, 0x01090000, 0x01100000};
    for (unsigned v : versions) {
        char buffer[kNrVersionTextSize];
        NrVersionIntToString(v, buffer);
        EXPECT_EQ(StringToNrVersionInt(buffer), v) << buffer;
    }
}

TEST(NrVersionTest, SetVersionNumAndWinVerToNrVersionIntPack)
{
    // Letters are stored in lower case, and a character outside the plain alphabet, such as '!' or
    // 0xE9, leaves the letter byte at 0.
    EXPECT_EQ(SetVersionNum(2, 5, 1, 0, 'B'), 0x02510062u);
    EXPECT_EQ(SetVersionNum(2, 5, 1, 0, 'b'), 0x02510062u);
    EXPECT_EQ(SetVersionNum(2, 5, 1, 0, '!'), 0x02510000u);
    EXPECT_EQ(SetVersionNum(2, 5, 1, 0, 0), 0x02510000u);
    EXPECT_EQ(SetVersionNum(255, 9, 9, 255, 'z'), 0xFF99FF7Au);
    EXPECT_EQ(SetVersionNum(1, 0, 0, 0, static_cast<char>(0xE9)), 0x01000000u);

    // Here the minor version is one number, 51 or 9, and the last argument counts letters from
    // 'a', so 2 is stored as 0x62. The build keeps its low byte: 0x104 becomes 4.
    EXPECT_EQ(WinVerToNrVersionInt(2, 51, 3, 2), 0x02510362u);
    EXPECT_EQ(WinVerToNrVersionInt(2, 51, 3, 0), 0x02510300u);
    EXPECT_EQ(WinVerToNrVersionInt(1, 9, 0x104, 1), 0x01090461u);
}

} // namespace
