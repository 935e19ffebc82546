/*
 * Checks NrVariant, a tagged value that holds a number, bool, string, pointer, buffer, array or
 * dictionary. Tables of inputs and expected results pin down comparison, truth value, text form
 * and integer conversion. The later tests build nested containers with dictionaryOf and arrayOf,
 * change a copy or a looked-up member, and then check what the other variants still hold. Lookup
 * through operator[] acts differently by target: a dictionary that is not const gains the missing
 * key, while other targets give back an empty value and stay unchanged.
 */
#include "NrVariant.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A string variant without a string object: empty.
NrVariant emptyString()
{
    // The cast selects the string constructor, so the result carries the string tag and still
    // counts as empty.
    return NrVariant(static_cast<const char*>(nullptr));
}

std::string text(const NrString& s)
{
    return s.getChars();
}

NrVariant dictionaryOf(std::initializer_list<std::pair<const char*, NrVariant>> members)
{
    NrVariant d;
    d.initAsDictionary();
    // operator[] inserts the key and the assignment then stores a deep copy. A key listed twice
    // would keep its last value.
    for (const auto& m : members)
        d[m.first] = m.second;
    return d;
}

NrVariant arrayOf(std::initializer_list<NrVariant> elements)
{
    NrVariant a;
    a.initAsArray();
    for (const auto& e : elements)
        EXPECT_TRUE(a.append(e));
    return a;
}

} // namespace

TEST(NrVariantTest, ConstructsEachKindWithItsTag)
{
    int marker = 0;
    // The literals test overload choice as much as tags: a plain 5 must become Int32, and long
    // long must work beside int64_t, which can be a different type of the same width. A double has
    // no tag of its own and is stored as a float.
    struct Case {
        NrVariant v;
        unsigned tag;
    } cases[] = {
        { NrVariant(), kNrVariantPointer },
        { NrVariant(int8_t(-3)), kNrVariantInt8 },
        { NrVariant(uint8_t(200)), kNrVariantUInt8 },
        { NrVariant(int32_t(-5)), kNrVariantInt32 },
        { NrVariant(5), kNrVariantInt32 },
        { NrVariant(5u), kNrVariantUInt32 },
        { NrVariant(int64_t(-7)), kNrVariantInt64 },
        { NrVariant(-7LL), kNrVariantInt64 },
        { NrVariant(uint64_t(7)), kNrVariantUInt64 },
        { NrVariant(7ULL), kNrVariantUInt64 },
        { NrVariant(1.5f), kNrVariantFloat },
        { NrVariant(2.5), kNrVariantFloat },
        { NrVariant(static_cast<void*>(&marker)), kNrVariantPointer },
        { NrVariant("text"), kNrVariantString },
        { NrVariant(NrString("text")), kNrVariantString },
        { NrVariant(true), kNrVariantBool },
        { NrVariant(NrBuffer(1)), kNrVariantBuffer },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.v.getType(), c.tag);

    // Emptiness depends on tag and content: a default variant is a pointer variant that is empty,
    // one holding a real address is not, and neither is a string of length 0.
    EXPECT_TRUE(NrVariant().isEmpty());
    EXPECT_FALSE(NrVariant(static_cast<void*>(&marker)).isEmpty());
    EXPECT_FALSE(NrVariant("").isEmpty());
    EXPECT_EQ(NrVariant(2.5).getFloat(), 2.5f);
    // A scalar of another kind reads as 0.
    EXPECT_EQ(NrVariant(5).getUInt32(), 0u);
    EXPECT_EQ(NrVariant(5).getFloat(), 0.0f);
}

TEST(NrVariantTest, CompareFollowsTheOrderingRules)
{
    int a = 0;
    NrVariant big63(uint64_t(0x8000000000000000ull));
    // A result of -1 means either "less" or "different without an order". Bool true against false
    // gives -1 in both directions, and so do two arrays or the same pointer twice, so -1 must not
    // be read as proof of order between such kinds. 0 is not strict equality either: NaN against
    // 1.0 gives 0, because neither is less than the other.
    struct Case {
        const char* what;
        NrVariant left;
        NrVariant right;
        int expected;
    } cases[] = {
        { "empty with empty", NrVariant(), NrVariant(), 0 },
        { "empty with number", NrVariant(), NrVariant(1), -1 },
        { "number with empty", NrVariant(1), NrVariant(), 1 },
        { "empty with empty string", NrVariant(), NrVariant(""), -1 },
        { "2^63 with int64 -1", big63, NrVariant(int64_t(-1)), 1 },
        { "int64 -1 with 2^63", NrVariant(int64_t(-1)), big63, -1 },
        { "int8 -1 with uint32 max", NrVariant(int8_t(-1)), NrVariant(4294967295u), -1 },
        { "uint64 with uint64 smaller", NrVariant(uint64_t(1)), NrVariant(UINT64_MAX), -1 },
        { "uint64 max with itself", NrVariant(UINT64_MAX), NrVariant(UINT64_MAX), 0 },
        { "uint8 7 with int64 7", NrVariant(uint8_t(7)), NrVariant(int64_t(7)), 0 },
        { "int32 3 with uint32 2", NrVariant(3), NrVariant(2u), 1 },
        { "bool true with int 5", NrVariant(true), NrVariant(5), 0 },
        { "int 0 with bool false", NrVariant(0), NrVariant(false), 0 },
        { "bool true with bool false", NrVariant(true), NrVariant(false), -1 },
        { "bool false with bool true", NrVariant(false), NrVariant(true), -1 },
        { "bool true with int 0", NrVariant(true), NrVariant(0), -1 },
        { "int32 42 with '42'", NrVariant(42), NrVariant("42"), 0 },
        { "'42' with int32 42", NrVariant("42"), NrVariant(42), 0 },
        { "int32 42 with '43'", NrVariant(42), NrVariant("43"), -1 },
        { "int32 42 with 'x'", NrVariant(42), NrVariant("x"), -1 },
        { "uint8 0 with '300'", NrVariant(uint8_t(0)), NrVariant("300"), 0 },
        { "int32 -5 with '-5'", NrVariant(-5), NrVariant("-5"), 0 },
        { "uint64 max with its text", NrVariant(UINT64_MAX), NrVariant("18446744073709551615"), 0 },
        { "int64 0 with a text of 2^63", NrVariant(int64_t(0)), NrVariant("9223372036854775808"), 0 },
        { "uint64 0 with '-1'", NrVariant(uint64_t(0)), NrVariant("-1"), 0 },
        { "float 1.5 with float 1.5", NrVariant(1.5f), NrVariant(1.5f), 0 },
        { "float 1 with float 2", NrVariant(1.0f), NrVariant(2.0f), -1 },
        { "float 2 with float 1", NrVariant(2.0f), NrVariant(1.0f), 1 },
        { "NaN with float 1", NrVariant(NAN), NrVariant(1.0f), 0 },
        { "float 1.0 with int32 1", NrVariant(1.0f), NrVariant(1), -1 },
        { "'abc' with 'abd'", NrVariant("abc"), NrVariant("abd"), -1 },
        { "'b' with 'a'", NrVariant("b"), NrVariant("a"), 1 },
        { "'ABC' with 'abc' (case counts)", NrVariant("ABC"), NrVariant("abc"), -1 },
        { "'a' with 'a'", NrVariant("a"), NrVariant("a"), 0 },
        { "same pointer twice", NrVariant(static_cast<void*>(&a)), NrVariant(static_cast<void*>(&a)), -1 },
        { "bool with string", NrVariant(true), NrVariant("true"), -1 },
        { "two arrays", arrayOf({}), arrayOf({}), -1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.left.compare(c.right), c.expected) << c.what;

    // A string variant without a string is empty, too.
    NrVariant none = emptyString();
    EXPECT_EQ(none.getType(), kNrVariantString);
    // Two empty variants are equal even when one has the string tag and the other the pointer tag,
    // and either sorts before a number.
    EXPECT_EQ(none.compare(NrVariant()), 0);
    EXPECT_EQ(NrVariant().compare(none), 0);
    EXPECT_EQ(none.compare(NrVariant(3)), -1);
    EXPECT_EQ(NrVariant(3).compare(none), 1);
}

TEST(NrVariantTest, TruthValueTable)
{
    int a = 0;
    // Numbers are true when they differ from 0, NaN included. Strings follow their own rule: they
    // must be one of the listed words or, as a whole, an integer above 0, so the number -1 is true
    // but the text "-1" is false. Leading blanks and a plus sign are accepted, trailing characters
    // are not, and digits too long for 64 bits still count as true. Pointers, arrays, dictionaries
    // and buffers are false even when they hold something.
    struct Case {
        NrVariant v;
        bool expected;
    } cases[] = {
        { NrVariant(), false },
        { NrVariant(int8_t(0)), false },
        { NrVariant(int8_t(-1)), true },
        { NrVariant(uint8_t(1)), true },
        { NrVariant(0), false },
        { NrVariant(0x100), true },
        { NrVariant(0u), false },
        { NrVariant(int64_t(0x100000000ll)), true },
        { NrVariant(uint64_t(0)), false },
        { NrVariant(0.0f), false },
        { NrVariant(0.25f), true },
        { NrVariant(NAN), true },
        { NrVariant(true), true },
        { NrVariant(false), false },
        { NrVariant(static_cast<void*>(&a)), false },
        { arrayOf({ NrVariant(1) }), false },
        { dictionaryOf({ { "k", NrVariant(1) } }), false },
        { NrVariant(NrBuffer(1)), false },
        { NrVariant("1"), true },
        { NrVariant(" 7"), true },
        { NrVariant("+3"), true },
        { NrVariant("99999999999999999999999"), true },
        { NrVariant("0"), false },
        { NrVariant("-1"), false },
        { NrVariant(" -1"), false },
        { NrVariant("12abc"), false },
        { NrVariant("true "), false },
        { NrVariant(""), false },
        { NrVariant("+"), false },
        { NrVariant("true"), true },
        { NrVariant("True"), true },
        { NrVariant("TRUE"), true },
        { NrVariant("yes"), true },
        { NrVariant("Yes"), true },
        { NrVariant("YES"), true },
        { NrVariant("yes!"), false },
        { NrVariant("tRUE"), false },
        { emptyString(), false },
    };
    // Containers and empty variants have no text, so the index is what identifies a failing row.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(static_cast<bool>(cases[i].v), cases[i].expected) << "case " << i << " " << text(cases[i].v.toString());
}

TEST(NrVariantTest, ToStringTable)
{
    // The hex form pads to the width of the type: 2 digits for 8 bits, 8 for 32 bits and 16 for 64
    // bits. A negative int8 is widened to 32 bits first, so -1 becomes "ffffffff" while 10 stays
    // "0a". Floats, strings and bools ignore the hex flag, and containers give an empty text in
    // both forms.
    struct Case {
        NrVariant v;
        const char* decimal;
        const char* hex;
    } cases[] = {
        { NrVariant(int8_t(-1)), "-1", "ffffffff" },
        { NrVariant(int8_t(10)), "10", "0a" },
        { NrVariant(uint8_t(255)), "255", "ff" },
        { NrVariant(-2), "-2", "fffffffe" },
        { NrVariant(0xABu), "171", "000000ab" },
        { NrVariant(int64_t(-1)), "-1", "ffffffffffffffff" },
        { NrVariant(INT64_MIN), "-9223372036854775808", "8000000000000000" },
        { NrVariant(UINT64_MAX), "18446744073709551615", "ffffffffffffffff" },
        { NrVariant(uint64_t(0x1F)), "31", "000000000000001f" },
        { NrVariant(1.5f), "1.500000", "1.500000" },
        { NrVariant(FLT_MAX), "340282346638528859811704183484", "340282346638528859811704183484" },
        { NrVariant("héllo"), "héllo", "héllo" },
        { NrVariant(true), "true", "true" },
        { NrVariant(false), "false", "false" },
        { NrVariant(), "", "" },
        { emptyString(), "", "" },
        { arrayOf({ NrVariant(1) }), "", "" },
        { dictionaryOf({ { "a", NrVariant(1) } }), "", "" },
        { NrVariant(NrBuffer(1)), "", "" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(c.v.toString(false)), c.decimal);
        EXPECT_EQ(text(c.v.toString(true)), c.hex);
    }
    // The largest float has 46 characters in full; only 30 are kept.
    EXPECT_EQ(NrVariant(FLT_MAX).toString().getByteLength(), 30u);
}

TEST(NrVariantTest, StringReadingOnlyForStrings)
{
    // Building an NrString from a variant reads and does not convert: 42 gives an empty text here,
    // whereas toString() gives "42".
    EXPECT_EQ(text(NrString(NrVariant("abc"))), "abc");
    EXPECT_EQ(text(NrString(NrVariant(42))), "");
    EXPECT_EQ(text(NrString(NrVariant())), "");
    EXPECT_EQ(text(NrString(emptyString())), "");
}

TEST(NrVariantTest, UnsignedThirtyTwoBitConversionTable)
{
    // Values outside 0 to 4294967295 become 0 and are not wrapped, so int64 -1 does not turn into
    // 4294967295. A caller cannot tell such a 0 from a real one. Text may start with a blank but
    // must end with its last digit, and hex notation is refused. Floats are not converted at all:
    // 3.9 gives 0.
    struct Case {
        NrVariant v;
        uint32_t expected;
    } cases[] = {
        { NrVariant(int8_t(5)), 5 },
        { NrVariant(int8_t(-5)), 0 },
        { NrVariant(-1), 0 },
        { NrVariant(2147483647), 2147483647u },
        { NrVariant(uint8_t(255)), 255 },
        { NrVariant(4294967295u), 4294967295u },
        { NrVariant(int64_t(4294967295ll)), 4294967295u },
        { NrVariant(int64_t(4294967296ll)), 0 },
        { NrVariant(int64_t(-1)), 0 },
        { NrVariant(uint64_t(4294967296ull)), 0 },
        { NrVariant(uint64_t(12)), 12 },
        { NrVariant("4294967295"), 4294967295u },
        { NrVariant("4294967296"), 0 },
        { NrVariant("-3"), 0 },
        { NrVariant(" 12"), 12 },
        { NrVariant("12 "), 0 },
        { NrVariant("0x10"), 0 },
        { NrVariant(""), 0 },
        { NrVariant(true), 1 },
        { NrVariant(false), 0 },
        { NrVariant(3.9f), 0 },
        { NrVariant(), 0 },
        { arrayOf({ NrVariant(1) }), 0 },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].v.toUInt32(), cases[i].expected) << "case " << i;
}

TEST(NrVariantTest, SignedThirtyTwoBitConversionTable)
{
    // The rows sit on both sides of each limit: -2147483648 and 2147483647 pass from wider types
    // and from text, and the next value outward gives 0.
    struct Case {
        NrVariant v;
        int32_t expected;
    } cases[] = {
        { NrVariant(int8_t(-5)), -5 },
        { NrVariant(uint8_t(200)), 200 },
        { NrVariant(INT32_MIN), INT32_MIN },
        { NrVariant(2147483647u), 2147483647 },
        { NrVariant(2147483648u), 0 },
        { NrVariant(int64_t(-2147483648ll)), INT32_MIN },
        { NrVariant(int64_t(-2147483649ll)), 0 },
        { NrVariant(int64_t(2147483648ll)), 0 },
        { NrVariant(uint64_t(2147483647ull)), 2147483647 },
        { NrVariant(uint64_t(2147483648ull)), 0 },
        { NrVariant(true), 1 },
        { NrVariant(false), 0 },
        { NrVariant("-2147483648"), INT32_MIN },
        { NrVariant("-2147483649"), 0 },
        { NrVariant("2147483647"), 2147483647 },
        { NrVariant("2147483648"), 0 },
        { NrVariant("+17"), 17 },
        { NrVariant("17x"), 0 },
        { NrVariant("-99999999999999999999"), 0 },
        { NrVariant(1.0f), 0 },
        { NrVariant(), 0 },
        { dictionaryOf({}), 0 },
        { NrVariant(NrBuffer(1)), 0 },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].v.toInt32(), cases[i].expected) << "case " << i;
}

TEST(NrVariantTest, UnsignedSixtyFourBitConversionTable)
{
    // "18446744073709551616" is 2^64, one more than fits, and gives 0. A text with a minus sign
    // also gives 0, also after a blank, where plain strtoull would turn "-1" into UINT64_MAX.
    struct Case {
        NrVariant v;
        uint64_t expected;
    } cases[] = {
        { NrVariant(int8_t(7)), 7 },
        { NrVariant(int8_t(-7)), 0 },
        { NrVariant(-1), 0 },
        { NrVariant(int64_t(INT64_MAX)), uint64_t(INT64_MAX) },
        { NrVariant(int64_t(-1)), 0 },
        { NrVariant(uint8_t(9)), 9 },
        { NrVariant(4294967295u), 4294967295ull },
        { NrVariant(UINT64_MAX), UINT64_MAX },
        { NrVariant(true), 1 },
        { NrVariant("18446744073709551615"), UINT64_MAX },
        { NrVariant("18446744073709551616"), 0 },
        { NrVariant("-1"), 0 },
        { NrVariant(" -1"), 0 },
        { NrVariant("123456789012"), 123456789012ull },
        { NrVariant("12.5"), 0 },
        { NrVariant(2.0f), 0 },
        { NrVariant(), 0 },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].v.toUInt64(), cases[i].expected) << "case " << i;
}

// The source nests a dictionary in an array in a dictionary and adds a buffer, so a copy that
// shared storage at one of these levels would let a change show through.
TEST(NrVariantTest, CopyIsDeep)
{
    NrBuffer bytes(1);
    const unsigned char raw[] = { 1, 2, 3 };
    ASSERT_TRUE(bytes.append(raw, sizeof raw));

    NrVariant original = dictionaryOf({
        { "name", NrVariant("unit") },
        { "list", arrayOf({ NrVariant(1), dictionaryOf({ { "inner", NrVariant(2) } }) }) },
        { "blob", NrVariant(bytes) },
    });

    NrVariant copy;
    copy.copy(original);
    ASSERT_EQ(copy.getType(), kNrVariantDictionary);
    // Different addresses show that the copy owns its own dictionary object. The writes below then
    // test the levels underneath.
    EXPECT_NE(copy.getDictionary(), original.getDictionary());

    // These writes change a string, an array element, a nested member, the array length, a raw
    // buffer byte and the set of keys, and each has a matching check on the original.
    copy["name"] = "changed";
    copy["list"][0] = 99;
    copy["list"][1]["inner"] = "deep change";
    ASSERT_TRUE(copy["list"].append(NrVariant(3)));
    copy["blob"].getBuffer()->data()[0] = 0xFF;
    copy["added"] = true;

    EXPECT_EQ(text(original["name"].toString()), "unit");
    EXPECT_EQ(original["list"].getCount(), 2u);
    EXPECT_EQ(original["list"][0].getInt32(), 1);
    EXPECT_EQ(original["list"][1]["inner"].getInt32(), 2);
    EXPECT_EQ(original["blob"].getBuffer()->data()[0], 1);
    // Lookups on a dictionary that is not const insert missing keys, so a count of 3 also shows
    // that the reads above found existing members.
    EXPECT_EQ(original.getCount(), 3u);
    EXPECT_EQ(copy.getCount(), 4u);

    // Assignment and copy construction are deep too.
    NrVariant assigned;
    assigned = original;
    NrVariant constructed(original);
    assigned["list"][1]["inner"] = 5;
    constructed["list"][1]["inner"] = 6;
    EXPECT_EQ(original["list"][1]["inner"].getInt32(), 2);
}

TEST(NrVariantTest, CopyReleasesOldContentAndSurvivesAliasing)
{
    // Under the address sanitiser a missing release shows as a leak and a
    // release before copying from inside as a use after free.
    NrVariant v = dictionaryOf({ { "child", arrayOf({ NrVariant("a"), NrVariant("b") }) } });
    // Source and target are the same object here, so releasing the old content first would destroy
    // what is about to be copied.
    v.copy(v);
    EXPECT_EQ(v["child"].getCount(), 2u);
    v = v;
    EXPECT_EQ(v["child"].getCount(), 2u);

    // Copy from a member of itself: the member outlives the old content.
    v.copy(v["child"]);
    // v was a dictionary and is now the array that used to be its member, so its old content had
    // to stay alive until the copy was complete.
    ASSERT_EQ(v.getType(), kNrVariantArray);
    EXPECT_EQ(text(v[1].toString()), "b");
    // Assignment meets the same problem one level down: the source is an element of the array that
    // it replaces.
    v = v[0];
    EXPECT_EQ(text(v.toString()), "a");

    // Copying over an existing array replaces it.
    NrVariant target = arrayOf({ NrVariant("x"), NrVariant("y") });
    target.copy(NrVariant(7));
    EXPECT_EQ(target.getType(), kNrVariantInt32);
    EXPECT_EQ(target.getInt32(), 7);
}

TEST(NrVariantTest, CopyOfEmptyStringVariantStaysEmpty)
{
    // The string pointer inside is null, so the copy must carry over "no string" and not try to
    // duplicate characters.
    NrVariant none = emptyString();
    NrVariant copy(none);
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_EQ(copy.compare(none), 0);
}

TEST(NrVariantTest, AppendStoresACopyEvenOfItsOwnElement)
{
    NrVariant a;
    a.initAsArray();
    // The test depends on these sizes: eight appends fill the storage exactly, and the ninth has
    // to enlarge it.
    EXPECT_EQ(a.getArray()->capacity(), 8u);
    EXPECT_EQ(a.getArray()->growBy(), 8u);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(a.append(NrVariant(NrString("element"))));
    // Full: this append grows the storage while reading from it.
    ASSERT_TRUE(a.append(a[0]));
    EXPECT_EQ(a.getCount(), 9u);
    EXPECT_EQ(text(a[8].toString()), "element");

    NrVariant d = dictionaryOf({ { "k", NrVariant(1) } });
    ASSERT_TRUE(a.append(d));
    // The array took its own copy when d was appended, so a[9]["k"] still reads 1 after this
    // change.
    d["k"] = 2;
    EXPECT_EQ(a[9]["k"].getInt32(), 1);

    NrVariant notArray(5);
    // A variant that is not an array refuses the append and reports it through the return value.
    EXPECT_FALSE(notArray.append(NrVariant(1)));

    // Every integer type indexes; negative and over-wide indexes miss.
    EXPECT_EQ(text(a[size_t(1)].toString()), "element");
    EXPECT_EQ(text(a[int64_t(1)].toString()), "element");
    EXPECT_EQ(text(a[uint8_t(1)].toString()), "element");
    EXPECT_TRUE(a[-1].isEmpty());
    // Cut down to 32 bits this index would be 0 and hit the first element, so it has to be checked
    // at full width.
    EXPECT_TRUE(a[0x100000000ull].isEmpty());
    // Nine elements and the dictionary make 10. The two misses above added nothing, since only
    // dictionaries grow on lookup.
    EXPECT_EQ(a.getCount(), 10u);
}

TEST(NrVariantTest, InitReleasesPreviousContent)
{
    NrVariant v = dictionaryOf({ { "a", NrVariant("text") } });
    v.initAsArray();
    EXPECT_EQ(v.getType(), kNrVariantArray);
    EXPECT_EQ(v.getCount(), 0u);
    // Putting an element in first makes the next init release an array with content, as the one
    // above released a filled dictionary.
    v.append(NrVariant("x"));
    v.initAsDictionary();
    EXPECT_EQ(v.getType(), kNrVariantDictionary);
    EXPECT_EQ(v.getCount(), 0u);
}

TEST(NrVariantTest, CountByKind)
{
    NrBuffer b(1);
    ASSERT_TRUE(b.setDataSize(5));
    // For a buffer the count is its data size. A string gives 0 and not its length, and a
    // dictionary also counts a member whose value is empty.
    EXPECT_EQ(NrVariant(b).getCount(), 5u);
    EXPECT_EQ(arrayOf({ NrVariant(1), NrVariant(2) }).getCount(), 2u);
    EXPECT_EQ(dictionaryOf({ { "a", NrVariant(1) }, { "b", NrVariant(2) }, { "c", NrVariant() } }).getCount(), 3u);
    EXPECT_EQ(NrVariant("abc").getCount(), 0u);
}

TEST(NrVariantTest, MemberLookupOnDictionaryInsertsMissingKeys)
{
    NrVariant d;
    d.initAsDictionary();
    // Looking up a missing key is enough to insert it with an empty value. The reference points
    // into the dictionary, so the assignment through slot below is what d["x"] returns afterwards.
    NrVariant& slot = d["x"];
    EXPECT_TRUE(slot.isEmpty());
    EXPECT_EQ(d.getCount(), 1u);
    slot = 12;
    EXPECT_EQ(d["x"].getInt32(), 12);
    // Any key variant reaches the same slot as its string.
    EXPECT_EQ(d[NrVariant("x")].getInt32(), 12);
    EXPECT_EQ(d.getCount(), 1u);
}

TEST(NrVariantTest, MissingMemberCannotBeChangedForLaterReaders)
{
    NrVariant array = arrayOf({ NrVariant(1) });
    NrVariant number(5);

    // A text key finds nothing in an array. The caller still gets a reference that may be written
    // to, but it belongs to no container.
    NrVariant& miss = array["x"];
    EXPECT_TRUE(miss.isEmpty());
    EXPECT_EQ(array.getCount(), 1u);
    EXPECT_EQ(array[0].getInt32(), 1);

    // A careless write through a miss...
    miss = "poison";
    number["y"].initAsDictionary();
    array[7] = 42;
    // ...is never seen by the next reader of a missing member.
    EXPECT_TRUE(number["anything"].isEmpty());
    EXPECT_TRUE(array[5].isEmpty());
    EXPECT_TRUE(array["x"].isEmpty());
    EXPECT_EQ(array.getCount(), 1u);
    // Chained reads through misses stay empty.
    EXPECT_TRUE(number["a"]["b"][3]["c"].isEmpty());
    EXPECT_EQ(text(number["a"].toString()), "");

    // Read-only lookups never insert and hand out a value that cannot change.
    const NrVariant dict = dictionaryOf({ { "k", NrVariant("v") } });
    EXPECT_EQ(text(dict["k"].toString()), "v");
    EXPECT_TRUE(dict["missing"].isEmpty());
    EXPECT_EQ(dict.getCount(), 1u);
    const NrVariant& constNumber = number;
    EXPECT_TRUE(constNumber["z"].isEmpty());
    // Misses on const variants share one object, whether the variant is a number or a dictionary.
    // This works only because nobody can write through a const reference.
    EXPECT_EQ(&constNumber["z"], &dict["missing"]);
    const NrVariant constArray = arrayOf({ NrVariant(1) });
    EXPECT_EQ(constArray[0].getInt32(), 1);
    EXPECT_TRUE(constArray[1].isEmpty());
}

TEST(NrVariantTest, MissesOnOtherThreadsDoNotInterfere)
{
    NrVariant number(5);
    // This reference stays in use while the other thread writes through its own misses. If both
    // threads got the same spare value, the two would interfere.
    NrVariant& mine = number["x"];
    std::thread other([] {
        NrVariant n(1);
        for (int i = 0; i < 1000; ++i) {
            n["x"] = "other thread";
            EXPECT_TRUE(n["y"].isEmpty());
        }
    });
    // The join comes before the last look at mine, so all 1000 rounds of the other thread lie
    // behind it.
    other.join();
    EXPECT_TRUE(mine.isEmpty());
}

TEST(NrVariantTest, DictionaryWalksKeysInCompareOrder)
{
    NrVariant d;
    d.initAsDictionary();
    // The keys go in unsorted, so the walk can only match if the dictionary itself orders them.
    const char* keys[] = { "beta", "Alpha", "alpha", "Beta", "a", "" };
    for (const char* k : keys)
        d[k] = NrVariant(k);
    // Code point order, case significant: "" < "Alpha" < "Beta" < "a" < "alpha" < "beta".
    const char* expected[] = { "", "Alpha", "Beta", "a", "alpha", "beta" };
    unsigned i = 0;
    NrVariantDictionary* dict = d.getDictionary();
    for (const NrVariantDictionary::Node* n = dict->First(); n; n = NrVariantDictionary::Next(n), ++i) {
        // A walk that returned too many nodes would read past expected, so this one has to stop
        // the test. A walk that ends early is caught by the count after the loop.
        ASSERT_LT(i, 6u);
        EXPECT_EQ(text(n->key.toString()), expected[i]);
    }
    EXPECT_EQ(i, 6u);
    EXPECT_TRUE(dict->Remove(NrVariant("Beta")));
    EXPECT_TRUE(d["Beta"].isEmpty()); // inserted again, empty
}

TEST(NrVariantTest, SafeSprintfStopsAtTheLimit)
{
    char buffer[8];
    // The filler makes a write past the limit visible.
    std::memset(buffer, 'z', sizeof buffer);
    // The limit of 4 includes the terminator, so three characters are stored. The return value is
    // the full length of 6, so a result not below the limit means that the text was cut.
    int n = Nr_SAFE_SPRINTF(buffer, 4, "%s", "abcdef");
    EXPECT_EQ(n, 6);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'z');
}
