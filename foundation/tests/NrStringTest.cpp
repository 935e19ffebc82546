/*
 * Tests a string that keeps UTF-8 text in a reference-counted record. Copies share one record, and
 * a method that changes shared text first gives its string a record of its own, so the others keep
 * their content. Positions and lengths count characters, while getByteLength counts bytes; the two
 * differ for text beyond ASCII. A string without a record reads as empty. Probe opens up capacity
 * and reference count, so that sharing, detaching and growth can be checked directly.
 */
#include "NrString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exposes the record and the buffer management to the tests.
class Probe : public NrString {
public:
    Probe() = default;
    Probe(const char* text) : NrString(text) {}
    Probe(const NrString& other) : NrString(other) {}
    using NrString::operator=;
    using NrString::allocBuffer;
    using NrString::copyBuffer;
    using NrString::expandBuffer;

    // Tells a string that has no record from one whose record holds empty text; both read as ""
    // with length 0.
    bool hasRecord() const { return getBuffer() != nullptr; }
    uint32_t capacity() const { return getBuffer() ? getBuffer()->capacity : 0; }
    int32_t refCount() const { return getBuffer() ? getBuffer()->refCount : 0; }
};

std::string bytes(const NrString& s) { return std::string(s.getChars(), s.getByteLength()); }

// A heap block of exactly the given bytes, so reading past them is caught.
std::unique_ptr<char[]> exactText(const std::string& text)
{
    std::unique_ptr<char[]> block(new char[text.size() + 1]);
    std::memcpy(block.get(), text.c_str(), text.size() + 1);
    return block;
}

const char kHello[] = "h\xC3\xA9llo"; // 'héllo': 5 characters, 6 bytes

} // namespace

TEST(NrStringCodec, EncodesAndDecodesEverySequenceLength)
{
    // The codes include the edges of the sequence lengths: one byte up to 7F, two up to 7FF, three
    // up to FFFF, then four, five and six up to 7FFFFFFF, well past the Unicode range. As an
    // example, E2 82 AC decodes as 0x2000 + 0x80 + 0x2C = 0x20AC.
    struct Case {
        int32_t code;
        std::string utf8;
    } cases[] = {
        {0x41, "\x41"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10348, "\xF0\x90\x8D\x88"},
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        {0x200000, "\xF8\x88\x80\x80\x80"},
        {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
        {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
        {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        char out[8] = {};
        char* end = wchar_tToUtf8(c.code, out);
        EXPECT_EQ(std::string(out, end - out), c.utf8) << std::hex << c.code;

        unsigned length = 99;
        auto text = exactText(c.utf8);
        EXPECT_EQ(NrUtf8ToWChar(text.get(), &length), c.code) << std::hex << c.code;
        EXPECT_EQ(length, c.utf8.size()) << std::hex << c.code;
    }
}

TEST(NrStringCodec, RejectsBytesThatCannotLeadAndNullPointers)
{
    // 80 and BF are continuation bytes, and FE and FF start no sequence. The length comes back as
    // 0, so code that steps by it must stop there or it would loop forever.
    for (const char* lead : {"\x80", "\xBF", "\xFE", "\xFF"}) {
        unsigned length = 99;
        EXPECT_EQ(NrUtf8ToWChar(lead, &length), 0);
        EXPECT_EQ(length, 0u);
    }
    unsigned length = 99;
    EXPECT_EQ(NrUtf8ToWChar(nullptr, &length), 0);
    EXPECT_EQ(length, 99u);
    EXPECT_EQ(NrUtf8ToWChar("A", nullptr), 0x41);
    EXPECT_EQ(wchar_tToUtf8(0x41, nullptr), nullptr);
}

TEST(NrStringCodec, StopsAtTheTerminatorOfATruncatedSequence)
{
    // Lead bytes promising more than the text holds; the blocks end at the NUL.
    struct Case {
        // The bits of missing bytes stay zero, and length counts the bytes really present. E2 82
        // gives 0x2000 + 0x80 = 0x2080 with length 2; FD BF gives 0x40000000 + 0x3F000000 =
        // 0x7F000000.
        std::string text;
        int32_t code;
        unsigned length;
    } cases[] = {
        {"\xE2\x82", 0x2080, 2},
        {"\xE2", 0x2000, 1},
        {"\xFD\xBF", 0x7F000000, 2},
    };
    for (const Case& c : cases) {
        auto text = exactText(c.text);
        unsigned length = 0;
        EXPECT_EQ(NrUtf8ToWChar(text.get(), &length), c.code);
        EXPECT_EQ(length, c.length);
    }
}

TEST(NrString, EmptyForms)
{
    Probe none;
    EXPECT_FALSE(none.hasRecord());
    EXPECT_STREQ(none.getChars(), "");
    EXPECT_EQ(none.getLength(), 0u);
    EXPECT_EQ(none.getByteLength(), 0u);
    EXPECT_EQ(none.getWChar(0), 0);

    // Assigning null or "" leaves a record of capacity 32, while assigning a string without a
    // record, as further down, leaves the target without one too.
    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        Probe s("text");
        s = empty;
        EXPECT_TRUE(s.hasRecord());
        EXPECT_EQ(s.capacity(), 32u);
        EXPECT_EQ(s.getLength(), 0u);
        EXPECT_STREQ(s.getChars(), "");
        EXPECT_TRUE(s == none);
        EXPECT_TRUE(s == "");
        EXPECT_TRUE(s == nullptr);
    }

    Probe target("holds text");
    target = none;
    EXPECT_FALSE(target.hasRecord());
    EXPECT_STREQ(target.getChars(), "");
}

TEST(NrString, EqualityIsByteExact)
{
    EXPECT_TRUE(NrString("Update Required") == "Update Required");
    EXPECT_TRUE(NrString("Update Required") != "update required");
    EXPECT_TRUE(NrString("abc") == NrString("abc"));
    EXPECT_TRUE(NrString("abc") != NrString("abcd"));
    EXPECT_TRUE(NrString("abc") != NrString("ABC"));
}

TEST(NrString, CopiesShareAndWritersDetach)
{
    Probe a("hello");
    Probe b(a);
    Probe c;
    c = a;
    EXPECT_EQ(a.getChars(), b.getChars());
    EXPECT_EQ(a.getChars(), c.getChars());
    EXPECT_EQ(a.refCount(), 3);

    // The writer leaves the shared record: the count of a drops from 3 to 2 and b starts again at
    // 1.
    b += "!";
    EXPECT_EQ(bytes(a), "hello");
    EXPECT_EQ(bytes(b), "hello!");
    EXPECT_NE(a.getChars(), b.getChars());
    EXPECT_EQ(a.refCount(), 2);
    EXPECT_EQ(b.refCount(), 1);

    c.setWChar(0, 'j');
    EXPECT_EQ(bytes(a), "hello");
    EXPECT_EQ(bytes(c), "jello");
    EXPECT_EQ(a.refCount(), 1);

    Probe d(a);
    d.truncateToCharLength(2);
    EXPECT_EQ(bytes(a), "hello");
    EXPECT_EQ(bytes(d), "he");

    Probe e(a);
    e.setWChar(1, 0x20AC);
    EXPECT_EQ(bytes(a), "hello");
    EXPECT_EQ(bytes(e), "h\xE2\x82\xACllo");

    // Reading never copies, and left always gets a record of its own.
    Probe f(a);
    EXPECT_EQ(f.getWChar(1), 'e');
    EXPECT_EQ(f.find(NrString("l")), 2u);
    // b, c, d and e have all detached by now, so just a and f share the record.
    EXPECT_EQ(a.refCount(), 2);
    Probe whole(a.left(10));
    EXPECT_EQ(bytes(whole), "hello");
    EXPECT_NE(whole.getChars(), a.getChars());
}

TEST(NrString, AssignmentFromItselfAndFromItsOwnBuffer)
{
    Probe s("hello world");
    const char* before = s.getChars();
    NrString& alias = s;
    // The address stays the same, so self-assignment neither reallocates nor releases the text it
    // is about to copy. Giving the string its own getChars() has the same result.
    s = alias;
    EXPECT_EQ(s.getChars(), before);
    s = s.getChars();
    EXPECT_EQ(s.getChars(), before);
    EXPECT_EQ(s.refCount(), 1);

    // The exclusive buffer is replaced while its tail is being copied.
    s = s.getChars() + 6;
    EXPECT_EQ(bytes(s), "world");
    EXPECT_EQ(s.getLength(), 5u);

    s.setFromChars(s.getChars() + 1, 3);
    EXPECT_EQ(bytes(s), "orl");

    NrString shared(s);
    s = shared;
    EXPECT_EQ(bytes(s), "orl");
}

TEST(NrString, AppendingToItselfDoublesIt)
{
    // The 2-byte text fits the 32-byte buffer when doubled; 20 bytes become 40 and do not. In the
    // shared case the record must be left to other, which still has to read the old text.
    struct Case {
        std::string text;
        bool shared;
    } cases[] = {
        {"ab", false},                  // grows in place
        {"0123456789abcdefghij", false}, // needs a bigger buffer
        {"0123456789abcdefghij", true},
        {std::string(1000, 'x') + "\xE2\x82\xAC", false},
    };
    for (const Case& c : cases) {
        Probe s(c.text.c_str());
        Probe other;
        if (c.shared)
            other = s;
        // The append overwrites the NUL that ends its own source, so copying up to a NUL would
        // never find the end; the length has to be fixed beforehand.
        s += s;
        EXPECT_EQ(bytes(s), c.text + c.text);
        EXPECT_EQ(s.getLength(), 2 * Probe(c.text.c_str()).getLength());
        if (c.shared) {
            EXPECT_EQ(bytes(other), c.text);
        }

        Probe t(c.text.c_str());
        t += t.getChars();
        EXPECT_EQ(bytes(t), c.text + c.text);

        Probe u(c.text.c_str());
        u += u.getChars() + 1;
        EXPECT_EQ(bytes(u), c.text + c.text.substr(1));
    }
}

TEST(NrString, AppendsTextAndCodePoints)
{
    Probe none;
    Probe s("ab");
    // None of these four adds anything, and the null pointer is accepted like "".
    s += static_cast<const char*>(nullptr);
    s += "";
    s += none;
    s += NrString("");
    EXPECT_EQ(bytes(s), "ab");

    none += "x";
    EXPECT_EQ(bytes(none), "x");

    Probe t;
    // Code 0 is ignored and does not even create a record.
    t << 0;
    EXPECT_FALSE(t.hasRecord());
    t << 'a';
    t << 0x20AC;
    t << 0x7FFFFFFF;
    EXPECT_EQ(bytes(t), "a\xE2\x82\xAC\xFD\xBF\xBF\xBF\xBF\xBF");
    EXPECT_EQ(t.getLength(), 3u);
    EXPECT_EQ(t.getWChar(1), 0x20AC);
    EXPECT_EQ(t.getWChar(2), 0x7FFFFFFF);
}

TEST(NrString, BufferGrowthSteps)
{
    Probe source("ab");
    Probe shared(source);
    // Detaching on append builds a new record sized for the result, 16 here, whereas the exclusive
    // string below goes on using its 32.
    shared += "c";
    EXPECT_EQ(shared.capacity(), 16u);

    Probe exclusive("ab");
    exclusive += "c";
    EXPECT_EQ(exclusive.capacity(), 32u);

    // Construction asks for the byte length plus 1: 1023 becomes 1024, which the table below maps
    // to 1025, and 20000 becomes 20001 and then 20002. Growth from 1025 doubles to 2050, but 20002
    // grows by 10241 to 30243 instead of doubling.
    Probe kilo(std::string(1023, 'k').c_str());
    EXPECT_EQ(kilo.capacity(), 1025u);
    kilo += "k";
    EXPECT_EQ(kilo.capacity(), 2050u);

    Probe big(std::string(20000, 'b').c_str());
    EXPECT_EQ(big.capacity(), 20002u);
    big += "b";
    EXPECT_EQ(big.capacity(), 30243u);
    EXPECT_EQ(big.getByteLength(), 20001u);

    // The capacity is larger than the size asked for, which leaves room for the NUL. Small sizes
    // are rounded up, so 32 already needs 64 and 256 jumps to 1024; at 1024 the result is just the
    // size plus 1.
    struct Alloc {
        unsigned size;
        uint32_t capacity;
    } allocs[] = {{0, 32}, {31, 32}, {32, 64}, {255, 256}, {256, 1024}, {1023, 1024}, {1024, 1025}};
    for (const Alloc& a : allocs) {
        Probe s("old");
        s.allocBuffer(a.size);
        EXPECT_EQ(s.capacity(), a.capacity) << a.size;
        EXPECT_EQ(s.getByteLength(), 0u);
        EXPECT_EQ(s.refCount(), 1);
    }

    Probe fresh;
    fresh.expandBuffer(40);
    EXPECT_EQ(fresh.capacity(), 64u);

    Probe copied;
    copied.copyBuffer();
    EXPECT_EQ(copied.capacity(), 32u);
    Probe original("copy me");
    Probe sharer(original);
    // sharer gets a copy of the same capacity and gives up its reference, which brings original
    // back to 1.
    sharer.copyBuffer();
    EXPECT_EQ(sharer.capacity(), original.capacity());
    EXPECT_NE(sharer.getChars(), original.getChars());
    EXPECT_EQ(bytes(sharer), "copy me");
    EXPECT_EQ(original.refCount(), 1);
}

TEST(NrString, IndexesByCharacter)
{
    // Characters of one, two, three, four and one byte: 11 bytes, 5 characters. Indexes 5 and 6
    // lie at and behind the end and must read as 0.
    NrString s("a\xC3\xA9\xE2\x82\xAC\xF0\x90\x8D\x88z");
    EXPECT_EQ(s.getLength(), 5u);
    EXPECT_EQ(s.getByteLength(), 11u);
    const int32_t expected[] = {'a', 0xE9, 0x20AC, 0x10348, 'z', 0, 0};
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_EQ(s.getWChar(i), expected[i]) << i;
}

TEST(NrString, LeftRightAndTruncate)
{
    // left(n) keeps the first n characters, whereas right(n) skips n characters and keeps the
    // rest: right(2) of the five-character text is "llo". Counts beyond the length give the whole
    // text for left and empty text for right.
    struct Case {
        bool left;
        unsigned n;
        const char* result;
    } cases[] = {
        {true, 10, kHello},    {true, 5, kHello},           {true, 2, "h\xC3\xA9"},
        {true, 0, ""},         {false, 0, kHello},          {false, 1, "\xC3\xA9llo"},
        {false, 2, "llo"},     {false, 5, ""},              {false, 9, ""},
    };
    NrString s(kHello);
    for (const Case& c : cases) {
        NrString r = c.left ? s.left(c.n) : s.right(c.n);
        EXPECT_EQ(bytes(r), c.result) << (c.left ? "left " : "right ") << c.n;
    }
    EXPECT_EQ(bytes(NrString().left(3)), "");
    EXPECT_EQ(bytes(NrString().right(3)), "");

    NrString t(kHello);
    t.truncateToCharLength(9);
    EXPECT_EQ(bytes(t), kHello);
    t.truncateToCharLength(2);
    EXPECT_EQ(bytes(t), "h\xC3\xA9");
    EXPECT_EQ(t.getLength(), 2u);
    t.truncateToCharLength(0);
    EXPECT_EQ(bytes(t), "");
    EXPECT_EQ(t.getLength(), 0u);
}

TEST(NrString, Compare)
{
    // The result is -1, 0 or 1 by code point, with both sides folded first when ignoreCase is set.
    // A character without a folding entry is compared as it is: U+0130 stays 0x130, which is above
    // i at 0x69.
    struct Case {
        const char* a;
        const char* b;
        bool ignoreCase;
        int result;
    } cases[] = {
        {"", "", false, 0},
        {"", "a", false, -1},
        {"a", "", false, 1},
        {"ABC", "abc", false, -1},
        {"ABC", "abc", true, 0},
        {"abc", "ABC", false, 1},
        {"ab", "abc", false, -1},
        {"abc", "ab", false, 1},
        {"abc", "abd", true, -1},
        {"\xC3\x84", "\xC3\xA4", true, 0},          // Ä ä
        {"\xC3\x84", "\xC3\xA4", false, -1},
        {"\xC2\xB5", "\xCE\xBC", true, 0},          // micro sign, mu
        {"\xCF\x82", "\xCF\x83", true, 0},          // final sigma, sigma
        {"\xEF\xBC\xBA", "\xEF\xBD\x9A", true, 0},  // fullwidth Z z
        {"\xC4\xB0", "i", true, 1},                 // U+0130 has no common folding
        {"\xE1\x8E\xA0", "\xEA\xAD\xB0", true, -1}, // Cherokee: later than 5.1
        {"\xE2\x82\xAC", "z", false, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NrString(c.a).compare(NrString(c.b), 0, 0, c.ignoreCase), c.result) << c.a << " / " << c.b;

    EXPECT_EQ(NrString().compare(NrString("")), 0);
    EXPECT_EQ(NrString().compare(NrString("a")), -1);
    EXPECT_EQ(NrString("a").compare(NrString()), 1);

    NrString s("Device Name");
    // The arguments after the other string are the number of characters and the start in s. A
    // count of 0 runs to the end, so start 7 compares "Name"; a count of 6 limits both sides, so
    // the X is not seen. A negative count compares nothing and gives 0. A start past the end
    // leaves empty text, which sorts before "x".
    EXPECT_EQ(s.compare(NrString("Name"), 0, 7, false), 0);
    EXPECT_EQ(s.compare(NrString("DEVICE"), 6, 0, true), 0);
    EXPECT_EQ(s.compare(NrString("DEVICE X"), 6, 0, true), 0);
    EXPECT_EQ(s.compare(NrString("zzz"), -1, 0, false), 0);
    EXPECT_EQ(s.compare(NrString("x"), 0, 40, false), -1);
}

TEST(NrString, Searches)
{
    // kNotFound has two roles: it is the result of a failed search and, as a start, it means no
    // limit, which is the front for find and findOneOf and the last character for reverseFind.
    const unsigned kNone = NrString::kNotFound;
    EXPECT_EQ(kNone, 0xFFFFFFFFu);

    NrString hello("hello");
    EXPECT_EQ(hello.find(NrString("lo"), 0), 3u);
    EXPECT_EQ(hello.find(NrString("lo"), kNone), 3u);
    EXPECT_EQ(hello.find(NrString("l"), 3), 3u);
    EXPECT_EQ(hello.find(NrString("h"), 1), kNone);
    EXPECT_EQ(hello.find(NrString("hello!"), 0), kNone);
    EXPECT_EQ(hello.find(NrString(""), 0), kNone);
    EXPECT_EQ(hello.find(NrString(), 0), kNone);
    EXPECT_EQ(hello.find(NrString("o"), 5), kNone);
    EXPECT_EQ(hello.find(NrString("o"), 4), 4u);
    EXPECT_EQ(hello.find(NrString("lx"), 0), kNone);
    EXPECT_EQ(NrString().find(NrString("a"), 0), kNone);
    EXPECT_EQ(NrString(kHello).find(NrString("llo"), 0), 2u);
    EXPECT_EQ(NrString(kHello).find(NrString("\xC3\xA9"), 0), 1u);
    // At 0 the match fails on the third character; the search has to resume at 1 and not behind
    // the characters already matched.
    EXPECT_EQ(NrString("aaab").find(NrString("aab"), 0), 1u);

    EXPECT_EQ(NrString("a/b/c").reverseFind('/', kNone), 3u);
    EXPECT_EQ(NrString("a/b/c").reverseFind('/', 2), 1u);
    EXPECT_EQ(NrString("a/b/c").reverseFind('a', kNone), 0u);
    // A start equal to the length is past the last character and finds nothing, rather than being
    // pulled back to 4.
    EXPECT_EQ(NrString("a/b/c").reverseFind('/', 5), kNone);
    EXPECT_EQ(NrString("abc").reverseFind('/', kNone), kNone);
    EXPECT_EQ(NrString("").reverseFind('/', kNone), kNone);
    EXPECT_EQ(NrString().reverseFind('/', kNone), kNone);
    EXPECT_EQ(NrString("h\xC3\xA9\xE2\x82\xAC\xF0\x90\x8D\x88o").reverseFind(0xE9, kNone), 1u);

    EXPECT_EQ(NrString("name.ext").findOneOf(NrString("."), kNone), 4u);
    // The earliest place in the text wins, not the order of the set: the euro sign at 1 comes
    // before the slash at 2.
    EXPECT_EQ(NrString("a\xE2\x82\xAC/b").findOneOf(NrString("/\xE2\x82\xAC"), kNone), 1u);
    EXPECT_EQ(NrString("name.ext").findOneOf(NrString("."), 5), kNone);
    EXPECT_EQ(NrString("name.ext").findOneOf(NrString("."), 8), kNone);
    EXPECT_EQ(NrString("name").findOneOf(NrString("./"), kNone), kNone);
    EXPECT_EQ(NrString("name").findOneOf(NrString(""), kNone), kNone);
    EXPECT_EQ(NrString().findOneOf(NrString("."), kNone), kNone);
}

TEST(NrString, SetFromChars)
{
    NrString s;
    // The count is in characters: two of them take three bytes. A count beyond the text stops at
    // the NUL, and 0 or a null pointer gives empty text.
    s.setFromChars(kHello, 2);
    EXPECT_EQ(bytes(s), "h\xC3\xA9");
    s.setFromChars(kHello, 99);
    EXPECT_EQ(bytes(s), kHello);
    s.setFromChars(kHello, 0);
    EXPECT_EQ(bytes(s), "");
    s.setFromChars(static_cast<const char*>(nullptr), 3);
    EXPECT_EQ(bytes(s), "");

    const wchar_t wide[] = {'h', 0xE9, 0x20AC, 0, 'x'};
    s.setFromChars(wide, 99);
    EXPECT_EQ(bytes(s), "h\xC3\xA9\xE2\x82\xAC");
    s.setFromChars(wide, 2);
    EXPECT_EQ(bytes(s), "h\xC3\xA9");
    s.setFromChars(wide, 0);
    EXPECT_EQ(bytes(s), "");
    s.setFromChars(static_cast<const wchar_t*>(nullptr), 3);
    EXPECT_EQ(bytes(s), "");
}

TEST(NrString, SetWChar)
{
    struct Case {
        const char* text;
        unsigned index;
        wchar_t c;
        const char* result;
    } cases[] = {
        {kHello, 1, 'e', "hello"},                    // shorter: tail pulled forward
        {"hello", 0, 0xE9, "\xC3\xA9" "ello"},        // longer: tail pushed back
        {"hello", 4, 0x20AC, "hell\xE2\x82\xAC"},
        {"hello", 2, 'L', "heLlo"},                   // same length
        {"hello", 5, 'x', "hello"},                   // beyond the text
        {"", 0, 'x', ""},
    };
    for (const Case& c : cases) {
        NrString s(c.text);
        s.setWChar(c.index, c.c);
        EXPECT_EQ(bytes(s), c.result) << c.text << " " << c.index;
        EXPECT_EQ(s.getLength(), NrString(c.result).getLength());
    }

    // A longer character that has to grow the buffer.
    std::string full(62, 'a'); // capacity 64
    NrString s(full.c_str());
    // 61 bytes remain and the new character takes 4, so 65 bytes plus the NUL no longer fit into
    // 64.
    s.setWChar(61, 0x10348);
    EXPECT_EQ(bytes(s), std::string(61, 'a') + "\xF0\x90\x8D\x88");
    EXPECT_EQ(s.getLength(), 62u);
}

TEST(NrString, FormatString)
{
    NrString s;
    EXPECT_TRUE(s.formatString("%s-%d-%u", "name", -3, 7u));
    EXPECT_EQ(bytes(s), "name--3-7");

    // Around the first 4096-byte attempt, and far past it.
    for (size_t size : {4095u, 4096u, 10000u}) {
        // With the NUL, 4095 characters fill 4096 bytes exactly, and 4096 characters are the first
        // size to need more room.
        std::string arg(size, 'f');
        EXPECT_TRUE(s.formatString("%s", arg.c_str()));
        EXPECT_EQ(bytes(s), arg);
        EXPECT_EQ(s.getLength(), size);
    }

    s = "self";
    // Both arguments point into s itself, so formatting must be finished before the old buffer is
    // overwritten or freed.
    EXPECT_TRUE(s.formatString("%s+%s", s.getChars(), s.getChars()));
    EXPECT_EQ(bytes(s), "self+self");

    EXPECT_TRUE(s.formatString("%s", ""));
    EXPECT_EQ(bytes(s), "");

    // A wide character the C locale cannot convert makes vsnprintf fail.
    s = "kept";
    const wchar_t wide[] = {0x20AC, 0};
    EXPECT_FALSE(s.formatString("%ls", wide));
    EXPECT_EQ(bytes(s), "kept");
}

TEST(NrString, MalformedTextNeverWalksPastTheTerminator)
{
    // "a" and a lead byte whose sequence the NUL cuts short, with old bytes
    // still lying behind the NUL.
    NrString s("abcdefgh");
    s.truncateToCharLength(1);
    s += "\xE2";
    EXPECT_EQ(s.getByteLength(), 2u);
    EXPECT_EQ(s.getLength(), 2u);
    // E2 contributes 0x2000 and the two missing bytes nothing, yet it counts as one character.
    EXPECT_EQ(s.getWChar(1), 0x2000);
    EXPECT_EQ(s.getWChar(2), 0);
    EXPECT_EQ(s.find(NrString("e"), 0), NrString::kNotFound);
    EXPECT_EQ(s.findOneOf(NrString("d"), NrString::kNotFound), NrString::kNotFound);
    EXPECT_EQ(s.reverseFind('a', NrString::kNotFound), 0u);
    EXPECT_EQ(s.compare(NrString("a")), 1);
    EXPECT_EQ(bytes(s.right(1)), "\xE2");
    EXPECT_EQ(bytes(s.right(2)), "");
    s.setWChar(1, 'b');
    EXPECT_EQ(bytes(s), "ab");

    // Text handed in ends right after a truncated sequence.
    auto cut = exactText("\xF0\x90");
    NrString t;
    t.setFromChars(cut.get(), 5);
    EXPECT_EQ(t.getByteLength(), 2u);
    EXPECT_EQ(t.getLength(), 1u);
    t = cut.get();
    EXPECT_EQ(t.getLength(), 1u);
    t += cut.get();
    EXPECT_EQ(t.getByteLength(), 4u);
    EXPECT_EQ(t.getLength(), 1u); // F0 90 F0 90 reads as one sequence

    // A stray continuation byte ends the characters, not the bytes.
    NrString stray("ab\x80" "cd");
    EXPECT_EQ(stray.getByteLength(), 5u);
    EXPECT_EQ(stray.getLength(), 2u);
    EXPECT_EQ(stray.getWChar(2), 0);
    EXPECT_EQ(stray.find(NrString("cd"), 0), NrString::kNotFound);
    EXPECT_EQ(stray.reverseFind('a', NrString::kNotFound), 0u);
    // compare sees the two characters before the stray byte and reports equality, although the
    // byte lengths differ.
    EXPECT_EQ(stray.compare(NrString("ab")), 0);
    // The text already has just two characters, but the cut still removes the three bytes that no
    // character count reaches.
    stray.truncateToCharLength(2);
    EXPECT_EQ(bytes(stray), "ab");

    // Lead bytes that cannot start a sequence make every count 0.
    NrString junk("\xFF\xFE");
    EXPECT_EQ(junk.getLength(), 0u);
    EXPECT_EQ(junk.reverseFind(0xFF, NrString::kNotFound), NrString::kNotFound);
    EXPECT_EQ(junk.find(NrString("x"), 0), NrString::kNotFound);
}

TEST(NrCaseLetterTable, HoldsTheCommonFoldingsOfUnicode51)
{
    // 967 foldings and a closing entry of zeros. The last loop runs to kNrCaseLetterCount and
    // demands rising from values, so that count must leave the closing entry out.
    EXPECT_EQ(sizeof(kNrCaseLetterTable) / sizeof(kNrCaseLetterTable[0]), 968u);
    EXPECT_EQ(kNrCaseLetterTable[0].from, 0x41);
    EXPECT_EQ(kNrCaseLetterTable[0].to, 0x61);
    EXPECT_EQ(kNrCaseLetterTable[966].from, 0xFF3A);
    EXPECT_EQ(kNrCaseLetterTable[966].to, 0xFF5A);
    EXPECT_EQ(kNrCaseLetterTable[967].from, 0);
    EXPECT_EQ(kNrCaseLetterTable[967].to, 0);

    auto target = [](int32_t from) {
        for (unsigned i = 0; i < kNrCaseLetterCount; ++i) {
            if (kNrCaseLetterTable[i].from == from)
                return kNrCaseLetterTable[i].to;
        }
        return -1;
    };
    EXPECT_EQ(target(0xB5), 0x3BC);
    EXPECT_EQ(target(0x3C2), 0x3C3);
    EXPECT_EQ(target(0xC4), 0xE4);
    for (int32_t absent : {0x130, 0x1E9E, 0x1F88, 0x524, 0x2C70, 0xA78D, 0x13F8, 0xAB70})
        EXPECT_EQ(target(absent), -1) << std::hex << absent;
    for (unsigned i = 0; i < kNrCaseLetterCount; ++i) {
        int32_t from = kNrCaseLetterTable[i].from;
        EXPECT_FALSE(from >= 0x13A0 && from <= 0x13FF) << std::hex << from;
        EXPECT_FALSE(from >= 0xAB70 && from <= 0xABBF) << std::hex << from;
        EXPECT_LE(from, 0xFFFF);
        if (i > 0) {
            EXPECT_LT(kNrCaseLetterTable[i - 1].from, from) << i;
        }
    }
}

TEST(NrStringThreads, CopiesOfOneStringAcrossThreads)
{
    const std::string text = "shared \xE2\x82\xAC text";
    // Held by pointer so that it can be destroyed while both threads still own copies.
    auto original = std::make_unique<NrString>(text.c_str());
    std::atomic<bool> go{false};
    std::atomic<int> mismatches{0};

    // Takes its string by value, so each thread works on its own NrString, and just the record
    // behind it is shared.
    auto worker = [&](NrString mine) {
        // Holds the loops back until both threads exist and the original is gone, so that they can
        // overlap.
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 20000; ++i) {
            NrString copy(mine);
            NrString other;
            other = copy;
            if (bytes(other) != text)
                mismatches.fetch_add(1);
            // Runs for 1250 of the 20000 turns. mine is checked too, because a writer that changed
            // the shared record would alter it.
            if (i % 16 == 0) {
                copy += "!"; // detaches from the shared record
                if (bytes(copy) != text + "!" || bytes(mine) != text)
                    mismatches.fetch_add(1);
            }
        }
        // The thread's own copy goes last here; whichever thread ends
        // second frees the record.
    };
    // The copies are made in the main thread, before original.reset(), so the record never runs
    // out of owners.
    std::thread first(worker, NrString(*original));
    std::thread second(worker, NrString(*original));
    original.reset();
    go.store(true);
    first.join();
    second.join();
    EXPECT_EQ(mismatches.load(), 0);
}
