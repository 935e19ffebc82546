/*
 * Tests NrFile on real files, opened whole or as a section given by a start and a length. Test
 * files hold a computed byte pattern, so what is read at any offset can be compared with the same
 * slice of that pattern, and changes are checked by rereading the file with a standard stream.
 * Sizes and positions count from the section's start. The calls that return a count, a position or
 * a flag leave their result code in getLastError, which is therefore checked right after them.
 */
#include "NrFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The value is i * 7 + 3 modulo 256, so byte 100 is 703 - 512 = 191. As 7 is odd, 256 neighbouring
// bytes all differ, and a read that is off by a few bytes shows up.
std::vector<unsigned char> pattern(size_t n)
{
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    return bytes;
}

class NrFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nrfile-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        fDir = templ;
    }
    void TearDown() override { std::system(("rm -rf '" + fDir + "'").c_str()); }

    std::string path(const char* name) const { return fDir + "/" + name; }

    // Replaces an existing file of that name, which lets a loop use one name for different sizes.
    // The stream closes within the statement, before the path is returned.
    std::string makeFile(const char* name, size_t size) const
    {
        const std::string p = path(name);
        const std::vector<unsigned char> bytes = pattern(size);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return p;
    }

    // Reads through a stream buffer iterator, which does not skip whitespace bytes as formatted
    // input would.
    static std::vector<unsigned char> contents(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }

    std::string fDir;
};

TEST_F(NrFileTest, SectionReportsPositionsAndSizeFromItsStart)
{
    const std::string p = makeFile("a.bin", 1000);
    const std::vector<unsigned char> all = pattern(1000);
    NrFile file(p.c_str(), 100, 50);
    ASSERT_EQ(file.open(true, false, false), 0);
    EXPECT_EQ(file.getSize(), 50);
    EXPECT_EQ(file.getPosition(), 0);

    unsigned char buffer[80];
    // 80 bytes are asked for and 50 delivered: a read is cut at the section's end although the
    // file goes on, and the short count is not an error.
    EXPECT_EQ(file.read(buffer, sizeof buffer), 50u);
    EXPECT_EQ(file.getLastError(), 0);
    EXPECT_TRUE(std::equal(buffer, buffer + 50, all.begin() + 100));
    EXPECT_EQ(file.getPosition(), 50);
    // Past the section's end: nothing more, and no error.
    EXPECT_EQ(file.read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(file.getLastError(), 0);

    EXPECT_EQ(file.setPosition(10, kSeekFromStart), 50);
    EXPECT_EQ(file.read(buffer, 1), 1u);
    EXPECT_EQ(buffer[0], all[110]);
    // The call returns the position before the move: 10 from the seek plus the 1 byte read makes
    // 11.
    EXPECT_EQ(file.setPosition(70, kSeekFromStart), 11);
    EXPECT_EQ(file.getPosition(), 50); // kept at the section end
}

// The size is the smaller of the length and what the file has after the start, and not below 0: a
// start of 100 and a length of 50 in a 120-byte file give 20. A negative length means up to the
// end of the file, and a negative start counts as 0.
TEST_F(NrFileTest, SectionSizeTable)
{
    const struct {
        size_t fileSize;
        long long start;
        long long length;
        long long size;
    } cases[] = {
        {1000, 100, 50, 50}, {120, 100, 50, 20}, {1000, 100, -1, 900}, {1000, 0, -1, 1000},
        {50, 100, 50, 0},    {50, 100, -1, 0},   {1000, 0, 0, 0},      {1000, -5, -7, 1000},
    };
    for (const auto& c : cases) {
        const std::string p = makeFile("s.bin", c.fileSize);
        NrFile file(p.c_str(), c.start, c.length);
        ASSERT_EQ(file.open(true, false, false), 0);
        EXPECT_EQ(file.getSize(), c.size) << c.fileSize << " " << c.start << " " << c.length;
        unsigned char buffer[2000];
        // The buffer is larger than any size in the table, so the read must stop by itself at
        // exactly the reported size.
        EXPECT_EQ(file.read(buffer, sizeof buffer), static_cast<unsigned long>(c.size));
    }
}

TEST_F(NrFileTest, SetPositionClampsAndReturnsThePreviousPosition)
{
    const std::string p = makeFile("a.bin", 1000);
    NrFile file(p.c_str(), 100, 50);
    ASSERT_EQ(file.open(true, false, false), 0);
    const struct {
        long long offset;
        // The rows show 1 counting from the start and 0 from the current position. The result is
        // held between 0 and the section size: 49 plus 2 gives 50, not 51. The LLONG_MAX and
        // LLONG_MIN rows need this limit to work without the sum overflowing.
        int origin;
        long long position;
    } steps[] = {
        {20, 1, 20},  {5, 0, 25},          {-10, 0, 15},       {-100, 0, 0},       {-1, 1, 0},
        {49, 1, 49},  {2, 0, 50},          {LLONG_MAX, 0, 50}, {LLONG_MIN, 0, 0},  {LLONG_MAX, 1, 50},
        {LLONG_MIN, 1, 0}, {30, 1, 30},    {7, 2, 0},          {30, 1, 30},        {-3, 99, 0},
    };
    // Each step starts where the one before ended, so the rows cannot be reordered without
    // changing the expected values.
    long long previous = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(file.setPosition(s.offset, static_cast<eSeekType>(s.origin)), previous)
            << s.offset << " from " << s.origin;
        EXPECT_EQ(file.getLastError(), 0);
        EXPECT_EQ(file.getPosition(), s.position);
        previous = s.position;
    }
}

TEST_F(NrFileTest, AnyOtherOriginMovesToTheStart)
{
    const std::string p = makeFile("a.bin", 1000);
    const std::vector<unsigned char> all = pattern(1000);
    NrFile whole(p.c_str());
    ASSERT_EQ(whole.open(true, false, false), 0);
    whole.setPosition(500, kSeekFromStart);
    // 2 is the value of SEEK_END on Linux, but here it does not seek from the end: the position
    // becomes 0 and the offset of 123 is ignored.
    whole.setPosition(123, static_cast<eSeekType>(2));
    EXPECT_EQ(whole.getPosition(), 0);

    // For a section, position 0 is the section start.
    NrFile section(p.c_str(), 300, -1);
    ASSERT_EQ(section.open(true, false, false), 0);
    section.setPosition(40, kSeekFromStart);
    section.setPosition(-8, static_cast<eSeekType>(2));
    // all[300] is 2103 modulo 256, which is 55, so the starting value 0 cannot pass for the byte
    // read.
    unsigned char b = 0;
    EXPECT_EQ(section.read(&b, 1), 1u);
    EXPECT_EQ(b, all[300]);
}

TEST_F(NrFileTest, OpenModes)
{
    const std::string p = makeFile("a.bin", 1000);

    // The arguments of open are read-only, create and truncate, in that order. Opening for writing
    // without truncation starts at the end, so a caller who wants to overwrite must set the
    // position first.
    NrFile appendWhole(p.c_str());
    ASSERT_EQ(appendWhole.open(false, true, false), 0);
    EXPECT_EQ(appendWhole.getPosition(), 1000); // at the end
    appendWhole.close();

    NrFile appendSection(p.c_str(), 100, 50);
    ASSERT_EQ(appendSection.open(false, false, false), 0);
    EXPECT_EQ(appendSection.getPosition(), 50); // at the section's end

    // The section would reach from 900 to 1400, but the file has just 100 bytes after its start.
    NrFile shortSection(p.c_str(), 900, 500);
    ASSERT_EQ(shortSection.open(false, false, false), 0);
    EXPECT_EQ(shortSection.getPosition(), 100); // the file ends first

    NrFile readOnly(p.c_str(), 100, 50);
    ASSERT_EQ(readOnly.open(true, false, false), 0);
    EXPECT_EQ(readOnly.getPosition(), 0);

    // Truncation affects the whole file, not just the section: the bytes before offset 100 are
    // lost too.
    NrFile truncating(p.c_str(), 100, 50);
    ASSERT_EQ(truncating.open(false, true, true), 0);
    EXPECT_EQ(truncating.getPosition(), 0);
    EXPECT_EQ(truncating.getSize(), 0);
    EXPECT_EQ(contents(p).size(), 0u);
}

TEST_F(NrFileTest, OpenFailures)
{
    const std::string missing = path("missing.bin");
    NrFile file(missing.c_str());
    EXPECT_EQ(file.open(true, false, false), -400);
    EXPECT_EQ(file.getLastError(), -400);
    EXPECT_EQ(file.open(false, false, false), -400);
    EXPECT_EQ(access(missing.c_str(), F_OK), -1); // nothing made without create

    // create makes the missing file, empty.
    EXPECT_EQ(file.open(false, true, false), 0);
    EXPECT_EQ(file.getSize(), 0);
    file.close();
    EXPECT_EQ(contents(missing).size(), 0u);

    // With create set, a missing parent folder gives -401, whereas a missing file opened without
    // create gives -400.
    NrFile inMissingFolder(path("no/such/folder.bin").c_str());
    EXPECT_EQ(inMissingFolder.open(false, true, false), -401);

    NrFile folder(fDir.c_str());
    EXPECT_EQ(folder.open(true, false, false), -400);
    EXPECT_EQ(folder.open(false, true, false), -400);

    NrFile empty("");
    EXPECT_EQ(empty.open(true, false, false), -400);

    // A FIFO would block a reader until a writer comes: refused at once.
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    NrFile pipe(fifo.c_str());
    EXPECT_EQ(pipe.open(true, false, false), -400);
    // Opening a FIFO for writing may also wait, in that case for a reader, so both directions are
    // tried.
    EXPECT_EQ(pipe.open(false, false, false), -400);
}

TEST_F(NrFileTest, ClosedFileGivesNotOpen)
{
    const std::string p = makeFile("a.bin", 10);
    NrFile file(p.c_str());
    unsigned char buffer[4] = {};
    EXPECT_EQ(file.read(buffer, 4), 0u);
    EXPECT_EQ(file.getLastError(), -413);
    // Closing a file that is not open sets the last error back to 0, so the -413 after the next
    // call comes from that call.
    file.close();
    EXPECT_EQ(file.getLastError(), 0);
    EXPECT_EQ(file.write(buffer, 4), 0u);
    EXPECT_EQ(file.getLastError(), -413);
    // Real positions and sizes are never negative, so -1 cannot be confused with one.
    EXPECT_EQ(file.setPosition(1, kSeekFromStart), -1);
    EXPECT_EQ(file.getLastError(), -413);
    EXPECT_EQ(file.getPosition(), -1);
    EXPECT_EQ(file.getLastError(), -413);
    EXPECT_EQ(file.getSize(), -1);
    EXPECT_EQ(file.getLastError(), -413);
    EXPECT_FALSE(file.setEOF());
    EXPECT_EQ(file.getLastError(), -413);

    // Opened and closed again: the same.
    ASSERT_EQ(file.open(true, false, false), 0);
    EXPECT_EQ(file.close(), 0);
    EXPECT_EQ(file.read(buffer, 4), 0u);
    EXPECT_EQ(file.getLastError(), -413);
}

// A null buffer with a count gives -405 for reading and -406 for writing. A count of 0 is a
// success even with a null buffer, and it clears the earlier error.
TEST_F(NrFileTest, NullBuffersAndEmptyCounts)
{
    const std::string p = makeFile("a.bin", 10);
    NrFile file(p.c_str());
    ASSERT_EQ(file.open(false, false, false), 0);
    // Opened for writing, the file stands at its end, where a read would have nothing to deliver;
    // at 0 the null buffer is the one reason to fail.
    file.setPosition(0, kSeekFromStart);
    EXPECT_EQ(file.read(nullptr, 4), 0u);
    EXPECT_EQ(file.getLastError(), -405);
    EXPECT_EQ(file.write(nullptr, 4), 0u);
    EXPECT_EQ(file.getLastError(), -406);
    EXPECT_EQ(file.read(nullptr, 0), 0u);
    EXPECT_EQ(file.getLastError(), 0);
    EXPECT_EQ(file.getPosition(), 0);
    EXPECT_EQ(pattern(10), contents(p));
}

// Of the 8 bytes offered, 5 fit into the section. They replace bytes 10 to 14, byte 15 and the
// rest stay as they were, and the caller learns of the cut from the count, not from an error.
TEST_F(NrFileTest, WriteIsCutAtTheSectionEnd)
{
    const std::string p = makeFile("a.bin", 30);
    std::vector<unsigned char> expected = pattern(30);
    {
        NrFile file(p.c_str(), 10, 5);
        ASSERT_EQ(file.open(false, false, false), 0);
        file.setPosition(0, kSeekFromStart);
        const unsigned char data[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
        EXPECT_EQ(file.write(data, sizeof data), 5u);
        EXPECT_EQ(file.getLastError(), 0);
        EXPECT_EQ(file.write(data, sizeof data), 0u); // at the end already
        for (int i = 0; i < 5; ++i)
            expected[10 + i] = data[i];
    }
    EXPECT_EQ(contents(p), expected);

    // Without a section length the file grows.
    {
        NrFile file(p.c_str(), 20, -1);
        ASSERT_EQ(file.open(false, false, false), 0);
        // The file has 30 bytes and the section starts at 20, so the end is position 10. Three
        // more bytes give a size of 13 and a file of 33.
        EXPECT_EQ(file.getPosition(), 10);
        const unsigned char tail[3] = {1, 2, 3};
        EXPECT_EQ(file.write(tail, 3), 3u);
        EXPECT_EQ(file.getSize(), 13);
    }
    EXPECT_EQ(contents(p).size(), 33u);
}

TEST_F(NrFileTest, WriteToAReadOnlyFileIsRefused)
{
    const std::string p = makeFile("a.bin", 10);
    NrFile file(p.c_str());
    ASSERT_EQ(file.open(true, false, false), 0);
    const unsigned char data[2] = {9, 9};
    EXPECT_EQ(file.write(data, 2), 0u);
    EXPECT_EQ(file.getLastError(), -401);
    // Cutting a file counts as writing, so it is refused with the same -401.
    EXPECT_FALSE(file.setEOF());
    EXPECT_EQ(file.getLastError(), -401);
    EXPECT_EQ(contents(p), pattern(10));
}

// The position counts from the section's start but the cut applies to the file: 20 + 10 leaves 30
// bytes, and the 30 bytes that lay behind the section are lost as well.
TEST_F(NrFileTest, SetEOFCutsTheWholeFileAtThePosition)
{
    const std::string p = makeFile("a.bin", 100);
    NrFile file(p.c_str(), 20, 50);
    ASSERT_EQ(file.open(false, false, false), 0);
    file.setPosition(10, kSeekFromStart);
    EXPECT_TRUE(file.setEOF());
    EXPECT_EQ(file.getLastError(), 0);
    EXPECT_EQ(file.getSize(), 10);
    const std::vector<unsigned char> all = pattern(100);
    EXPECT_EQ(contents(p), std::vector<unsigned char>(all.begin(), all.begin() + 30));
}

TEST_F(NrFileTest, AcquireFileSectionNestsInThisSection)
{
    const std::string p = makeFile("a.bin", 1000);
    const std::vector<unsigned char> all = pattern(1000);
    NrFile outer(p.c_str(), 100, 50);
    // The caller owns the new object and opens it separately; outer itself is never opened. The
    // offsets add up, so the inner section starts at 100 + 10 = 110.
    std::unique_ptr<NrFile> inner(outer.acquireFileSection(10, 20));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->getPosition(), -1); // not opened
    ASSERT_EQ(inner->open(true, false, false), 0);
    EXPECT_EQ(inner->getSize(), 20);
    unsigned char buffer[40];
    EXPECT_EQ(inner->read(buffer, sizeof buffer), 20u);
    EXPECT_TRUE(std::equal(buffer, buffer + 20, all.begin() + 110));

    // An offset before the outer section is raised to its start, so bytes in front of offset 100
    // stay out of reach.
    std::unique_ptr<NrFile> clamped(outer.acquireFileSection(-30, 5));
    ASSERT_EQ(clamped->open(true, false, false), 0);
    EXPECT_EQ(clamped->read(buffer, sizeof buffer), 5u);
    EXPECT_EQ(buffer[0], all[100]);

    // An offset behind the outer section gives an empty section that still opens, not an error.
    std::unique_ptr<NrFile> beyond(outer.acquireFileSection(2000, -1));
    ASSERT_EQ(beyond->open(true, false, false), 0);
    EXPECT_EQ(beyond->getSize(), 0);
    EXPECT_EQ(beyond->read(buffer, sizeof buffer), 0u);

    // Further than any file can reach: refused, not wrapped around.
    std::unique_ptr<NrFile> far(outer.acquireFileSection(LLONG_MAX, -1));
    // Adding LLONG_MAX to the start of 100 would overflow. The refusal comes from open, and as the
    // object stays closed, the read after it reports -413.
    EXPECT_EQ(far->open(true, false, false), -400);
    EXPECT_EQ(far->read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(far->getLastError(), -413);
}

TEST_F(NrFileTest, ContentsAsDataBufferReadsTheSection)
{
    const std::string p = makeFile("a.bin", 10000);
    const std::vector<unsigned char> all = pattern(10000);

    NrBuffer buffer(1);
    // Old content that must be replaced, not added to: the size expected below is 10000, not
    // 10003.
    const unsigned char stale[3] = {1, 2, 3};
    buffer.append(stale, sizeof stale);

    NrFile whole(p.c_str());
    EXPECT_EQ(whole.contentsAsDataBuffer(buffer), 0);
    ASSERT_EQ(buffer.size(), 10000u);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), buffer.data()));
    EXPECT_EQ(whole.getPosition(), -1); // closed again

    NrFile section(p.c_str(), 4000, 5000);
    ASSERT_EQ(section.open(true, false, false), 0);
    // A position in the middle shows two things: the read starts at the section's beginning
    // regardless, and the position is put back afterwards. A file that was closed before the call
    // is closed again instead.
    section.setPosition(123, kSeekFromStart);
    EXPECT_EQ(section.contentsAsDataBuffer(buffer), 0);
    ASSERT_EQ(buffer.size(), 5000u);
    EXPECT_TRUE(std::equal(all.begin() + 4000, all.begin() + 9000, buffer.data()));
    EXPECT_EQ(section.getPosition(), 123); // left where it was

    NrFile missing(path("missing").c_str());
    EXPECT_EQ(missing.contentsAsDataBuffer(buffer), -400);

    const std::string empty = makeFile("empty.bin", 0);
    NrFile emptyFile(empty.c_str());
    EXPECT_EQ(emptyFile.contentsAsDataBuffer(buffer), 0);
    EXPECT_EQ(buffer.size(), 0u);
}

// A buffer set to fixed cannot take the 100 bytes, so the call fails with -404. It must leave the
// two old bytes alone and close the file it opened for the purpose.
TEST_F(NrFileTest, ContentsAsDataBufferRefusesAFixedBuffer)
{
    const std::string p = makeFile("a.bin", 100);
    NrBuffer buffer(1);
    const unsigned char kept[2] = {7, 8};
    buffer.append(kept, sizeof kept);
    buffer.setFixed(true);
    NrFile file(p.c_str());
    EXPECT_EQ(file.contentsAsDataBuffer(buffer), -404);
    EXPECT_EQ(file.getLastError(), -404);
    ASSERT_EQ(buffer.size(), 2u);
    EXPECT_EQ(buffer.data()[0], 7);
    EXPECT_EQ(file.getPosition(), -1);
}

TEST_F(NrFileTest, WorksThroughTheInterface)
{
    const std::string p = makeFile("a.bin", 64);
    // The object is used and deleted through INrFile, which relies on that interface having a
    // virtual destructor.
    std::unique_ptr<INrFile> file(new NrFile(p.c_str(), 16, 16));
    ASSERT_EQ(file->open(true, false, false), 0);
    unsigned char buffer[64];
    EXPECT_EQ(file->read(buffer, sizeof buffer), 16u);
    EXPECT_EQ(file->getSize(), 16);
    EXPECT_EQ(file->close(), 0);
}

} // namespace
