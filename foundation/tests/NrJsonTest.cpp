/*
 * Exercises JSON reading and writing through an NrVariant tree. The reading tests put text into an
 * NrBuffer, hand it to NrJson::read and inspect the types and values that come out; the writer
 * tests build a tree by hand, write it and check the output, partly by reading it back. A failed
 * read must leave an empty dictionary and a non-empty reason, whatever the outputs held before.
 * Null has no place in the tree, so it disappears from arrays and dictionaries. kMaxDepth bounds
 * the nesting in both directions.
 */
#include "NrJson.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// Copies exactly s.size() bytes and no terminating NUL. An empty string skips append, so the
// reader gets a buffer of size 0.
NrBuffer bufferOf(const std::string& s)
{
    NrBuffer b(256);
    if (!s.empty()) {
        EXPECT_TRUE(b.append(s.data(), s.size()));
    }
    return b;
}

std::string textOf(const NrBuffer& b)
{
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string text(const NrString& s)
{
    return s.getChars();
}

// Reads text that must parse.
NrVariant parse(const std::string& json)
{
    NrVariant v;
    NrString error;
    // EXPECT instead of ASSERT, since ASSERT can only leave a function that returns void. After a
    // failure the caller still gets v as read left it.
    EXPECT_TRUE(NrJson::read(bufferOf(json), v, &error)) << json << ": " << error.getChars();
    return v;
}

bool isEmptyDictionary(const NrVariant& v)
{
    return v.getType() == kNrVariantDictionary && v.getDictionary() && v.getCount() == 0;
}

} // namespace

TEST(NrJsonTest, MapsEachJsonValueToItsKind)
{
    // The integers sit on the type boundaries: INT64_MAX is the last Int64, one more gives UInt64,
    // and one past UINT64_MAX falls back to Float. A fraction or an exponent makes a Float even
    // when the value is whole, as with 1.0 and 1e3. Float text has six decimals; 2^64 is a power
    // of two, so a float holds it exactly and the digits match.
    struct Case {
        const char* element;
        unsigned tag;
        const char* asText;
    } cases[] = {
        { "0", kNrVariantInt64, "0" },
        { "-1", kNrVariantInt64, "-1" },
        { "9223372036854775807", kNrVariantInt64, "9223372036854775807" },
        { "-9223372036854775808", kNrVariantInt64, "-9223372036854775808" },
        { "9223372036854775808", kNrVariantUInt64, "9223372036854775808" },
        { "18446744073709551615", kNrVariantUInt64, "18446744073709551615" },
        { "2.5", kNrVariantFloat, "2.500000" },
        { "-0.25", kNrVariantFloat, "-0.250000" },
        { "1e3", kNrVariantFloat, "1000.000000" },
        { "1.0", kNrVariantFloat, "1.000000" },
        { "18446744073709551616", kNrVariantFloat, "18446744073709551616.000000" },
        { "true", kNrVariantBool, "true" },
        { "false", kNrVariantBool, "false" },
        { "\"text\"", kNrVariantString, "text" },
        { "\"\"", kNrVariantString, "" },
        { "\"caf\\u00e9 \\\"q\\\"\"", kNrVariantString, "café \"q\"" },
        { "\"\\ud83c\\udfb8\"", kNrVariantString, "\xF0\x9F\x8E\xB8" },
        { "[]", kNrVariantArray, "" },
        { "{}", kNrVariantDictionary, "" },
    };
    // Wrapping in brackets is needed because read refuses a scalar at the top level: 2.5 becomes
    // [2.5] and is then checked as v[0].
    for (const Case& c : cases) {
        NrVariant v = parse(std::string("[") + c.element + "]");
        ASSERT_EQ(v.getType(), kNrVariantArray) << c.element;
        ASSERT_EQ(v.getCount(), 1u) << c.element;
        EXPECT_EQ(v[0].getType(), c.tag) << c.element;
        EXPECT_EQ(text(v[0].toString()), c.asText) << c.element;
    }
    EXPECT_EQ(parse("[2.5]")[0].getFloat(), 2.5f);
    // Doubles narrow to the nearest float; beyond the float range, infinity.
    EXPECT_EQ(parse("[3.4028235e38]")[0].getFloat(), FLT_MAX);
    EXPECT_EQ(parse("[-1e39]")[0].getFloat(), -INFINITY);
    // The smallest positive float is about 1.4e-45, so 1e-50 rounds down to zero.
    EXPECT_EQ(parse("[1e-50]")[0].getFloat(), 0.0f);
}

TEST(NrJsonTest, ReadsTheDocumentedObject)
{
    NrVariant v = parse(R"({"a": 1, "b": 2.5, "c": true, "d": null, "e": [1, null, "x"]})");
    ASSERT_EQ(v.getType(), kNrVariantDictionary);
    EXPECT_EQ(v.getCount(), 4u);
    EXPECT_EQ(v["a"].getType(), kNrVariantInt64);
    EXPECT_EQ(v["a"].getInt64(), 1);
    EXPECT_EQ(v["b"].getType(), kNrVariantFloat);
    EXPECT_EQ(v["b"].getFloat(), 2.5f);
    EXPECT_EQ(v["c"].getType(), kNrVariantBool);
    EXPECT_TRUE(v["c"].getBool());
    // The non-const operator[] can add a missing key, as the writer test below relies on. Looking
    // up d through a const reference keeps the count at 4.
    const NrVariant& constV = v;
    EXPECT_TRUE(constV["d"].isEmpty());
    EXPECT_EQ(v.getCount(), 4u); // no d
    ASSERT_EQ(v["e"].getType(), kNrVariantArray);
    // The null leaves no gap: "x" was the third element in the text and is now at index 1.
    ASSERT_EQ(v["e"].getCount(), 2u);
    EXPECT_EQ(v["e"][0].getType(), kNrVariantInt64);
    EXPECT_EQ(v["e"][1].getType(), kNrVariantString);
    EXPECT_EQ(text(v["e"][1].toString()), "x");
}

TEST(NrJsonTest, NestedContainersAndMemberRules)
{
    NrVariant v = parse(R"([{"k": [[], {"deep": {"x": -3}}]}, [null], {"n": null}, "tail"])");
    ASSERT_EQ(v.getCount(), 4u);
    EXPECT_EQ(v[0]["k"][1]["deep"]["x"].getInt64(), -3);
    EXPECT_EQ(v[0]["k"][0].getType(), kNrVariantArray);
    EXPECT_EQ(v[1].getCount(), 0u);
    EXPECT_EQ(v[2].getCount(), 0u);
    EXPECT_EQ(text(v[3].toString()), "tail");

    // A repeated member: the last value holds, and a last null drops it.
    NrVariant dup = parse(R"({"a": 1, "a": "two", "b": 1, "b": null})");
    EXPECT_EQ(text(dup["a"].toString()), "two");
    const NrVariant& constDup = dup;
    EXPECT_TRUE(constDup["b"].isEmpty());
    EXPECT_EQ(dup.getCount(), 1u);
}

TEST(NrJsonTest, RefusesBadTextWithAReason)
{
    // Apart from broken syntax, the list holds 1e400, which is too large for a double; C3 followed
    // by 28, which is not UTF-8 because 28 is no continuation byte; and complete scalars at the
    // top level.
    const char* cases[] = {
        "",
        "   ",
        "{",
        "[1,]",
        "{\"a\":}",
        "{\"a\" 1}",
        "{a: 1}",
        "[nul]",
        "[01]",
        "[1e400]",
        "[\"unterminated]",
        "{} trailing",
        "[1] [2]",
        "[\"\xC3\x28\"]",
        "1",
        "\"text\"",
        "null",
        "true",
        "[\"a\" // comment\n]",
    };
    for (const char* c : cases) {
        // Both outputs start with old content, so a reader that fails without touching them is
        // caught.
        NrVariant v("previous content");
        NrString error("stale");
        EXPECT_FALSE(NrJson::read(bufferOf(c), v, &error)) << c;
        EXPECT_TRUE(isEmptyDictionary(v)) << c;
        EXPECT_GT(error.getLength(), 0u) << c;
        EXPECT_NE(text(error), "stale") << c;
    }
    // The error text is optional.
    NrVariant v;
    // Breaks off after one good element; the partly built array must not reach the caller.
    EXPECT_FALSE(NrJson::read(bufferOf("[1,"), v, nullptr));
    EXPECT_TRUE(isEmptyDictionary(v));
    // A success clears it.
    NrString error("stale");
    EXPECT_TRUE(NrJson::read(bufferOf("[]"), v, &error));
    EXPECT_EQ(text(error), "");
}

TEST(NrJsonTest, ReasonIsShortAndPrintable)
{
    // The parser quotes what it read last; a long or binary token must not
    // come back whole.
    std::string text = "[\"" + std::string(100000, 'a') + "\x01\xFF";
    NrVariant v;
    NrString error;
    EXPECT_FALSE(NrJson::read(bufferOf(text), v, &error));
    EXPECT_GT(error.getByteLength(), 0u);
    EXPECT_LE(error.getByteLength(), 210u);
    // Bytes from 0x80 up fail on either kind of char: as negative values they are below 0x20, as
    // positive ones above 0x7E.
    for (const char* p = error.getChars(); *p; ++p)
        EXPECT_TRUE(*p >= 0x20 && *p < 0x7F) << int(*p);
}

TEST(NrJsonTest, EmptyBufferWithoutStorage)
{
    // Nothing was ever appended, so there is no text to parse; this must fail as "" does, and the
    // 5 in v must go.
    NrBuffer none(1);
    NrVariant v(5);
    NrString error;
    EXPECT_FALSE(NrJson::read(none, v, &error));
    EXPECT_TRUE(isEmptyDictionary(v));
    EXPECT_GT(error.getLength(), 0u);
}

TEST(NrJsonTest, ReadsOnlyTheUsedBytes)
{
    NrBuffer b(256);
    ASSERT_TRUE(b.append("[7]garbage", 10));
    // The text is ten bytes, and cutting the used size to 3 leaves [7]. A reader that went on into
    // the garbage would fail on trailing text.
    ASSERT_TRUE(b.setDataSize(3));
    NrVariant v;
    ASSERT_TRUE(NrJson::read(b, v));
    EXPECT_EQ(v[0].getInt64(), 7);
}

TEST(NrJsonTest, BoundsTheNestingDepth)
{
    auto nested = [](unsigned depth, const char* open, const char* close) {
        std::string s;
        for (unsigned i = 0; i < depth; ++i)
            s += open;
        for (unsigned i = 0; i < depth; ++i)
            s += close;
        return s;
    };
    NrVariant v;
    NrString error;
    EXPECT_TRUE(NrJson::read(bufferOf(nested(NrJson::kMaxDepth, "[", "]")), v, &error)) << error.getChars();
    // The object counts as one level, so one array fewer fits inside it.
    EXPECT_TRUE(NrJson::read(bufferOf("{\"a\":" + nested(NrJson::kMaxDepth - 1, "[", "]") + "}"), v, &error));

    EXPECT_FALSE(NrJson::read(bufferOf(nested(NrJson::kMaxDepth + 1, "[", "]")), v, &error));
    EXPECT_TRUE(isEmptyDictionary(v));
    EXPECT_GT(error.getLength(), 0u);

    // Far deeper than any stack would take, complete and cut off.
    EXPECT_FALSE(NrJson::read(bufferOf(nested(100000, "[", "]")), v, &error));
    // The limit has to act while the text is being read; a recursive parser that checked the depth
    // afterwards would have used up the stack first.
    EXPECT_FALSE(NrJson::read(bufferOf(std::string(100000, '[')), v, &error));
    EXPECT_FALSE(NrJson::read(bufferOf(nested(100000, "{\"k\":", "}")), v, &error));
    EXPECT_TRUE(isEmptyDictionary(v));
}

TEST(NrJsonTest, WritesIndentedJsonThatReadsBack)
{
    NrVariant v;
    v.initAsDictionary();
    v["name"] = "unit \"A\"";
    v["int8"] = int8_t(-8);
    v["uint8"] = uint8_t(200);
    v["int32"] = -32;
    v["uint32"] = 4294967295u;
    v["int64"] = INT64_MIN;
    v["uint64"] = UINT64_MAX;
    v["float"] = 0.1f;
    v["on"] = true;
    v["list"].initAsArray();
    v["list"].append(NrVariant(1));
    v["list"].append(NrVariant("two"));
    v["inner"].initAsDictionary();
    v["inner"]["x"] = 1.5f;

    NrBuffer out(256);
    ASSERT_TRUE(out.append("old", 3));
    ASSERT_TRUE(NrJson::write(v, out));
    std::string json = textOf(out);
    EXPECT_EQ(json.find("old"), std::string::npos); // replaced, not appended
    EXPECT_NE(json.find('\n'), std::string::npos);
    // Matches just the start of the number. The exact value is settled below, where the text has
    // to carry enough digits to narrow back to 0.1f.
    EXPECT_NE(json.find("  \"float\": 0.1"), std::string::npos) << json;
    EXPECT_NE(json.find("\"uint64\": 18446744073709551615"), std::string::npos);
    EXPECT_EQ(json.back(), '}');

    NrVariant back;
    ASSERT_TRUE(NrJson::read(out, back));
    EXPECT_EQ(text(back["name"].toString()), "unit \"A\"");
    EXPECT_EQ(back["int8"].getInt64(), -8);
    EXPECT_EQ(back["uint8"].getInt64(), 200);
    EXPECT_EQ(back["int32"].getInt64(), -32);
    EXPECT_EQ(back["uint32"].getInt64(), 4294967295ll);
    EXPECT_EQ(back["int64"].getInt64(), INT64_MIN);
    EXPECT_EQ(back["uint64"].getUInt64(), UINT64_MAX);
    EXPECT_EQ(back["float"].getFloat(), 0.1f);
    EXPECT_TRUE(back["on"].getBool());
    EXPECT_EQ(text(back["list"][1].toString()), "two");
    EXPECT_EQ(back["inner"]["x"].getFloat(), 1.5f);
}

TEST(NrJsonTest, WriterLeavesOutValuesWithoutJsonForm)
{
    NrVariant v;
    v.initAsArray();
    v.append(NrVariant());                                   // empty: left out
    v.append(NrVariant(static_cast<const char*>(nullptr))); // string without a string
    v.append(NrVariant("bad \xC3\x28 utf-8"));              // not UTF-8
    v.append(NrVariant(NrBuffer(1)));                       // buffer
    v.append(NrVariant("kept"));
    NrVariant d;
    d.initAsDictionary();
    d[NrVariant(7)] = "number key";
    d["empty"] = NrVariant();
    v.append(d);

    NrBuffer out(1);
    ASSERT_TRUE(NrJson::write(v, out));
    NrVariant back;
    ASSERT_TRUE(NrJson::read(out, back)) << textOf(out);
    // Six elements went in and two come out; the survivors close up, so "kept" is at 0 and d at 1.
    ASSERT_EQ(back.getCount(), 2u) << textOf(out);
    EXPECT_EQ(text(back[0].toString()), "kept");
    // A non-string key is written as its decimal text.
    EXPECT_EQ(text(back[1]["7"].toString()), "number key");
    EXPECT_EQ(back[1].getCount(), 1u);
}

TEST(NrJsonTest, WriterRefusesWhatItCannotWrite)
{
    int target = 0;
    // Puts the element one level down, so that a refusal is due to the element itself and not to a
    // scalar at the top.
    auto arrayWith = [](const NrVariant& element) {
        NrVariant a;
        a.initAsArray();
        a.append(element);
        return a;
    };
    struct Case {
        const char* what;
        NrVariant value;
    } cases[] = {
        { "top-level number", NrVariant(1) },
        { "top-level string", NrVariant("x") },
        { "top-level empty", NrVariant() },
        { "a real pointer", arrayWith(NrVariant(static_cast<void*>(&target))) },
        { "NaN", arrayWith(NrVariant(NAN)) },
        { "infinity", arrayWith(NrVariant(INFINITY)) },
    };
    for (const Case& c : cases) {
        NrBuffer out(256);
        EXPECT_FALSE(NrJson::write(c.value, out)) << c.what;
        // Unlike the values that are left out, one of these spoils the whole document, and nothing
        // half-written stays in the buffer.
        EXPECT_EQ(out.size(), 0u) << c.what;
    }

    // Too deep to write.
    NrVariant deep;
    // Starts at one level and gains one per turn, so deep ends with kMaxDepth + 1 levels and
    // deep[0] with kMaxDepth.
    deep.initAsArray();
    for (unsigned i = 0; i < NrJson::kMaxDepth; ++i) {
        NrVariant outer;
        outer.initAsArray();
        outer.append(deep);
        deep = outer;
    }
    NrBuffer out(256);
    EXPECT_FALSE(NrJson::write(deep, out));
    EXPECT_TRUE(NrJson::write(deep[0], out)); // exactly the limit

    // A fixed buffer cannot take the text: no success is claimed.
    NrBuffer fixed(256);
    fixed.setFixed(true);
    NrVariant empty;
    empty.initAsDictionary();
    EXPECT_FALSE(NrJson::write(empty, fixed));
}
