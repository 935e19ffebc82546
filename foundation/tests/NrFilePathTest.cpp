/*
 * Checks the NrFilePath string helpers on text alone; no file is created or opened. The tests are
 * tables of inputs and expected results walked by a loop, except the name and path checks, which
 * are plain calls. Helpers that edit their argument get a fresh NrString per row, and separate
 * output strings start as "stale", so an output left unwritten fails. The row's input is streamed
 * into the failure message, which is how a failing row is found. Rows with é hold multi-byte
 * characters, so byte-wise handling would break them.
 */
#include "NrFilePath.h"

#include <gtest/gtest.h>

namespace {

// Row for helpers that take two strings and return one; a and b are passed in that order, and
// their meaning changes from table to table.
struct PairCase {
    const char* a;
    const char* b;
    const char* expected;
};

// The path is edited in place. With add false a single separator goes, so "//" becomes "/", but a
// lone "/" stays, because removing it would turn the root into an empty path.
TEST(NrFilePathTest, VerifyPathTerminatorAddsOrRemovesOneSeparator)
{
    const struct {
        const char* path;
        bool add;
        const char* expected;
    } cases[] = {
        {"", true, "/"},       {"/", true, "/"},       {"/a", true, "/a/"},   {"/a/", true, "/a/"},
        {"a", true, "a/"},     {"", false, ""},        {"/", false, "/"},     {"/a/", false, "/a"},
        {"/a", false, "/a"},   {"//", false, "/"},     {"é/", false, "é"},
    };
    for (const auto& c : cases) {
        NrString path(c.path);
        NrFilePath::verifyPathTerminator(path, c.add);
        EXPECT_STREQ(path.getChars(), c.expected) << '"' << c.path << "\" add " << c.add;
    }
}

// One match decides both directions: when adding, a suffix already there is not doubled; when
// removing, a text without it is left alone. Case matters unless ignoreCase is set, so adding
// ".nrff" to "archive.NRFF" gives "archive.NRFF.nrff" without it and no change with it. The "CAFÉ"
// row needs case folding beyond ASCII.
TEST(NrFilePathTest, VerifyStringSuffixAddsOrRemovesTheSuffix)
{
    const struct {
        const char* text;
        const char* suffix;
        bool add;
        bool ignoreCase;
        const char* expected;
    } cases[] = {
        {"archive", ".nrff", true, false, "archive.nrff"},
        {"archive.nrff", ".nrff", true, false, "archive.nrff"},
        {"archive.NRFF", ".nrff", true, false, "archive.NRFF.nrff"},
        {"archive.NRFF", ".nrff", true, true, "archive.NRFF"},
        {"archive.nrff", ".nrff", false, false, "archive"},
        {"archive.NRFF", ".nrff", false, false, "archive.NRFF"},
        {"archive.NRFF", ".nrff", false, true, "archive"},
        {"ff", ".nrff", false, false, "ff"},
        {"", ".x", true, false, ".x"},
        {"abc", "", true, false, "abc"},
        {"café", "é", false, false, "caf"},
        {"CAFÉ", "é", false, true, "CAF"},
    };
    for (const auto& c : cases) {
        NrString text(c.text);
        NrFilePath::verifyStringSuffix(text, NrString(c.suffix), c.add, c.ignoreCase);
        EXPECT_STREQ(text.getChars(), c.expected) << '"' << c.text << "\" / \"" << c.suffix << '"';
    }
}

// A dot or a separator makes a name invalid but not a path; empty text fails both checks.
TEST(NrFilePathTest, VerifyNameAndVerifyPath)
{
    EXPECT_TRUE(NrFilePath::verifyName(NrString("archive")));
    EXPECT_FALSE(NrFilePath::verifyName(NrString("a.b")));
    EXPECT_FALSE(NrFilePath::verifyName(NrString("a/b")));
    EXPECT_FALSE(NrFilePath::verifyName(NrString("")));
    EXPECT_TRUE(NrFilePath::verifyPath(NrString("a.b")));
    EXPECT_TRUE(NrFilePath::verifyPath(NrString("/x/a.b")));
    EXPECT_FALSE(NrFilePath::verifyPath(NrString("")));
}

// Separators are trimmed at the joint and at the end of the second part, so "/a/" and "/b" give
// "/a/b". An empty first part must not add a leading separator, or a relative "b" would become
// "/b".
TEST(NrFilePathTest, AppendNameToPathJoinsWithOneSeparator)
{
    const PairCase cases[] = {
        {"/a/", "/b", "/a/b"}, {"", "b/", "b"},   {"/a", "b", "/a/b"}, {"/", "b", "/b"},
        {"/", "", "/"},        {"", "", ""},      {"/a", "", "/a"},    {"a", "b/c/", "a/b/c"},
    };
    for (const PairCase& c : cases)
        EXPECT_STREQ(NrFilePath::appendNameToPath(NrString(c.a), NrString(c.b)).getChars(), c.expected)
            << '"' << c.a << "\" + \"" << c.b << '"';
}

// A trailing separator does not count as an empty last component: "/a/b/" gives "b". The root has
// no component and gives "".
TEST(NrFilePathTest, GetFileNameFromPathTakesTheLastComponent)
{
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/a/b.txt", "b.txt"}, {"/a/b/", "b"}, {"b", "b"}, {"/b", "b"}, {"", ""}, {"/", ""}, {"/x/é", "é"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(NrFilePath::getFileNameFromPath(NrString(c.path)).getChars(), c.expected) << c.path;
}

TEST(NrFilePathTest, GetFileNameAndExtFromPathSplitsAtTheLastDot)
{
    const struct {
        const char* path;
        // Longest extension accepted. A longer tail is not an extension and stays in the name with
        // its dot: "gz" splits off at 2, but at 1 the whole "archive.tar.gz" is the name.
        unsigned longest;
        const char* name;
        const char* ext;
    } cases[] = {
        {"/x/archive.tar.gz", 2, "archive.tar", "gz"},
        {"/x/archive.tar.gz", 1, "archive.tar.gz", ""},
        {"/x/archive", 8, "archive", ""},
        {"/x/archive.", 8, "archive.", ""},
        {"/x/.profile", 8, "", "profile"},
        {"/x/.profile", 3, ".profile", ""},
        {"/x/image.été", 3, "image", "été"}, // counted in characters, not bytes
        {"", 8, "", ""},
        {"/", 8, "", ""},
    };
    for (const auto& c : cases) {
        NrString name("stale"), ext("stale");
        NrFilePath::getFileNameAndExtFromPath(NrString(c.path), name, ext, c.longest);
        EXPECT_STREQ(name.getChars(), c.name) << c.path << " / " << c.longest;
        EXPECT_STREQ(ext.getChars(), c.ext) << c.path << " / " << c.longest;
    }
}

// The keep flag decides whether the folder retains its trailing separator: "/a/b" gives "/a" or
// "/a/". For "/file" both settings give "/", since the separator is the folder itself.
TEST(NrFilePathTest, RemoveFileNameFromPathKeepsTheFolder)
{
    const struct {
        const char* path;
        bool keep;
        const char* folder;
        const char* name;
    } cases[] = {
        {"/file", false, "/", "file"},
        {"/file", true, "/", "file"},
        {"file", false, "", "file"},
        {"/a/b", false, "/a", "b"},
        {"/a/b", true, "/a/", "b"},
        {"/a/b/", false, "/a", "b"},
        {"a/b", false, "a", "b"},
        {"", false, "", ""},
        {"/", false, "/", ""},
    };
    for (const auto& c : cases) {
        NrString name("stale");
        EXPECT_STREQ(NrFilePath::removeFileNameFromPath(NrString(c.path), c.keep, &name).getChars(), c.folder)
            << c.path << " keep " << c.keep;
        EXPECT_STREQ(name.getChars(), c.name) << c.path;
    }
    // The name output is optional, so null must be accepted.
    EXPECT_STREQ(NrFilePath::removeFileNameFromPath(NrString("/a/b"), false, nullptr).getChars(), "/a");
}

TEST(NrFilePathTest, SwapFilenameAndFolder)
{
    const PairCase names[] = {
        {"/a/b.txt", "c.bin", "/a/c.bin"}, {"b.txt", "c.bin", "c.bin"}, {"/b.txt", "c", "/c"}, {"/a/b/", "c", "/a/c"},
    };
    for (const PairCase& c : names)
        EXPECT_STREQ(NrFilePath::swapFilenameOntoPath(NrString(c.a), NrString(c.b)).getChars(), c.expected) << c.a;

    // Here b is the new folder, not the new name. An empty folder leaves the bare "b.txt", and "/"
    // must not produce a doubled separator.
    const PairCase folders[] = {
        {"/a/b.txt", "/z", "/z/b.txt"}, {"/a/b.txt", "/z/", "/z/b.txt"}, {"b.txt", "/", "/b.txt"}, {"/a/b.txt", "", "b.txt"},
    };
    for (const PairCase& c : folders)
        EXPECT_STREQ(NrFilePath::swapFileDirectory(NrString(c.a), NrString(c.b)).getChars(), c.expected) << c.a;
}

TEST(NrFilePathTest, FilterStringReplacesOrDropsSeparatorsAndDots)
{
    const struct {
        const char* text;
        // Zero drops the character instead of replacing it: "../x" loses two dots and a slash and
        // becomes "x". A replacement outside ASCII makes the text longer, as 0x20AC takes three
        // bytes in UTF-8.
        wchar_t replacement;
        bool allowSeparator;
        bool allowDot;
        const char* expected;
        // Expected return value: true when the text was altered, so a caller can tell a rejected
        // character from clean input without comparing strings.
        bool changed;
    } cases[] = {
        {"a/b.c", L'_', false, false, "a_b_c", true},
        {"a/b.c", L'_', true, false, "a/b_c", true},
        {"a/b.c", L'_', false, true, "a_b.c", true},
        {"a/b.c", L'_', true, true, "a/b.c", false},
        {"a/b.c", 0, false, false, "abc", true},
        {"../x", 0, false, false, "x", true},
        {"é/ü", 0x20AC, false, false, "é\xE2\x82\xACü", true},
        {"plain", L'_', false, false, "plain", false},
        {"", L'_', false, false, "", false},
    };
    for (const auto& c : cases) {
        NrString text(c.text);
        EXPECT_EQ(NrFilePath::filterString(text, c.replacement, c.allowSeparator, c.allowDot), c.changed) << c.text;
        EXPECT_STREQ(text.getChars(), c.expected) << c.text;
    }
}

} // namespace
