/*
 * Checks a chunk reader for IFF and RIFF data, and the read-only memory file it runs on, down to
 * exact return codes and file positions. Each reader test builds a byte image, wraps it in an
 * NrMemoryFileStatic and gives that to an NrDevLibIFFReader, whose flag selects big-endian (true)
 * or little-endian (false) sizes. Reader and test share the file's one position, so
 * f.getPosition() shows where a call left off. A container has to be entered with Descend or
 * CheckDescendChunk before the chunks inside it can be read one by one.
 */
#include <gtest/gtest.h>

#include "NrDevLibIFFReader.h"
#include "NrMemoryFileStatic.h"
#include "UpdateTestSupport.h"

namespace {

// Puts the first character in the top byte, as a big-endian read of the file would: "FORM" becomes
// 0x464F524D. The string needs at least four characters.
constexpr unsigned int fourcc(const char* s)
{
    return unsigned(s[0]) << 24 | unsigned(s[1]) << 16 | unsigned(s[2]) << 8 | unsigned(s[3]);
}

// FORM "TEST" { "odd1" 3 bytes, "odd2" 1 byte, "tail" 2 bytes }, no pad bytes.
Bytes oddChunks()
{
    // With 8 header bytes per chunk the body comes to 4 + 11 + 9 + 10 = 34 bytes and the whole
    // file to 42.
    Bytes body;
    putFourCC(body, "TEST");
    putChunk(body, "odd1", {1, 2, 3});
    putChunk(body, "odd2", {4});
    putChunk(body, "tail", {5, 6});
    Bytes out;
    putChunk(out, "FORM", body);
    return out;
}

} // namespace

TEST(NrMemoryFileStatic, ClampsPositionsAndRefusesWriting)
{
    const unsigned char data[4] = {1, 2, 3, 4};
    NrMemoryFileStatic f(data, sizeof(data));
    // setPosition returns the position held before the call, here 0, and clamps the new one to the
    // size, 4.
    EXPECT_EQ(f.setPosition(10, kSeekFromStart), 0);
    EXPECT_EQ(f.getPosition(), 4);
    unsigned char b[4] = {};
    EXPECT_EQ(f.read(b, 4), 0u);
    EXPECT_EQ(f.setPosition(-10, kSeekFromCurrent), 4);
    EXPECT_EQ(f.getPosition(), 0);
    f.setPosition(3, kSeekFromStart);
    // A seek type outside the enum still returns the old position, 3, but lands at 0 whatever the
    // offset.
    EXPECT_EQ(f.setPosition(2, static_cast<eSeekType>(7)), 3);
    EXPECT_EQ(f.getPosition(), 0);
    f.setPosition(INT64_MAX, kSeekFromCurrent);
    // Starting from 4, this sum would overflow a signed 64-bit value, so the clamp must not depend
    // on forming it.
    f.setPosition(INT64_MAX, kSeekFromCurrent);
    EXPECT_EQ(f.getPosition(), 4);

    f.setPosition(1, kSeekFromStart);
    // Asks for 8 bytes but gets the 3 that remain after position 1, which is why the 4-byte array
    // is enough.
    EXPECT_EQ(f.read(b, 8), 3u);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(f.getLastError(), 0);

    EXPECT_EQ(f.write(b, 1), 0u);
    EXPECT_EQ(f.getLastError(), -401);
    EXPECT_FALSE(f.setEOF());
    EXPECT_EQ(f.open(false, true, false), -401);
    EXPECT_EQ(f.open(true, false, false), 0);
    // Opening for reading rewinds the file, which the read above had left at its end.
    EXPECT_EQ(f.getPosition(), 0);
    EXPECT_EQ(f.getSize(), 4);
}

TEST(NrDevLibIFFReader, OddSizedChunksHaveNoPadByte)
{
    Bytes file = oddChunks();
    NrMemoryFileStatic f(file.data(), file.size());
    NrDevLibIFFReader r(&f, true);
    ASSERT_EQ(r.CheckDescendChunk(NrDevLibIFFReader::kFORM, fourcc("TEST")), 0);
    // 8 bytes of FORM header plus the 4-byte form type.
    EXPECT_EQ(f.getPosition(), 12);

    unsigned char buf[8] = {};
    unsigned int id = 0;
    unsigned long size = 0;
    ASSERT_EQ(r.ReadChunk(&id, &size, buf, sizeof(buf)), 0);
    EXPECT_EQ(id, fourcc("odd1"));
    EXPECT_EQ(size, 3u);
    // The next chunk starts right after the three data bytes.
    EXPECT_EQ(f.getPosition(), 12 + 8 + 3);
    ASSERT_EQ(r.ReadChunkOfType(fourcc("odd2"), buf, 1), 0);
    EXPECT_EQ(buf[0], 4);
    ASSERT_EQ(r.ReadChunkOfType(fourcc("tail"), buf, 2), 0);
    EXPECT_EQ(buf[1], 6);
    // The end of the container is reached exactly.
    EXPECT_EQ(r.ReadChunk(&id, &size, buf, sizeof(buf)), -10001);
    // Leaves the container and moves to its end, byte 42. No container is open after that, so a
    // second Ascend gives -405.
    EXPECT_EQ(r.Ascend(true), 0);
    EXPECT_EQ(f.getPosition(), static_cast<long long>(file.size()));
    EXPECT_EQ(r.Ascend(false), -405);
}

TEST(NrDevLibIFFReader, SeekChunkStartsAfterTheCurrentChunk)
{
    Bytes body;
    putFourCC(body, "TEST");
    putChunk(body, "abcd", {1});
    putChunk(body, "abcd", {2});
    putChunk(body, "last", {});
    Bytes file;
    putChunk(file, "FORM", body);
    NrMemoryFileStatic f(file.data(), file.size());
    NrDevLibIFFReader r(&f, true);
    // The chunks start at 12, 21 and 30, and the reader now stands on the first.
    ASSERT_EQ(r.Descend(), 0);

    ASSERT_EQ(r.SeekChunk(fourcc("abcd")), 0);
    unsigned char b = 0;
    ASSERT_EQ(r.ReadChunkOfType(fourcc("abcd"), &b, 1), 0);
    EXPECT_EQ(b, 2);

    const long long atLast = f.getPosition();
    // The reader stands on "last" itself and the search begins behind it, so nothing is found and
    // the position is put back.
    EXPECT_EQ(r.SeekChunk(fourcc("last")), -10000);
    EXPECT_EQ(f.getPosition(), atLast);
    EXPECT_EQ(r.SeekContainer(fourcc("FORM"), fourcc("TEST")), -10000);
    EXPECT_EQ(f.getPosition(), atLast);
}

TEST(NrDevLibIFFReader, FormLargerThanTheBuffer)
{
    Bytes file = oddChunks();
    // Declare 1000 more bytes than the buffer holds.
    file[4] = 0;
    file[5] = 0;
    // Bytes 4 to 7 now give a big-endian size of 0x400, 1024, where 34 bytes follow.
    file[6] = 0x04;
    file[7] = 0x00;
    NrMemoryFileStatic f(file.data(), file.size());
    NrDevLibIFFReader r(&f, true);
    ASSERT_EQ(r.Descend(), 0);
    unsigned char buf[4];
    EXPECT_EQ(r.ReadChunkOfType(fourcc("odd1"), buf, 3), 0);
    // The failed search has to return to "odd2", or the two skips, over "odd2" and "tail", could
    // not both succeed.
    EXPECT_EQ(r.SeekChunk(fourcc("none")), -10000);
    EXPECT_EQ(r.SkipChunk(), 0);
    EXPECT_EQ(r.SkipChunk(), 0);
    EXPECT_EQ(r.Read(buf, 1), -10001);
}

TEST(NrDevLibIFFReader, LittleEndianSizesBigEndianIdentifiers)
{
    // The 14 bytes of RIFF are the form type (4), a chunk header (8) and its data (2).
    Bytes file = {'R', 'I', 'F', 'F', 14, 0, 0, 0, 'W', 'A', 'V', 'E',
                  'f', 'm', 't', ' ', 2, 0, 0, 0, 0xAA, 0xBB};
    NrMemoryFileStatic f(file.data(), file.size());
    NrDevLibIFFReader r(&f, false);
    unsigned int id = 0, form = 0;
    unsigned long size = 0;
    ASSERT_EQ(r.PeekChunk(&id, &size, &form), 0);
    EXPECT_EQ(id, NrDevLibIFFReader::kRIFF);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(form, fourcc("WAVE"));
    EXPECT_EQ(f.getPosition(), 0);
    ASSERT_EQ(r.CheckDescendChunk(NrDevLibIFFReader::kRIFF, fourcc("WAVE")), 0);
    unsigned char data[2];
    ASSERT_EQ(r.ReadChunkOfType(fourcc("fmt "), data, 2), 0);
    EXPECT_EQ(data[1], 0xBB);
}

TEST(NrDevLibIFFReader, PeekOfAPlainChunkReadsNoFormType)
{
    // A plain chunk of size 0 at the very end: a form-type read would fail.
    Bytes file;
    putChunk(file, "abcd", {});
    NrMemoryFileStatic f(file.data(), file.size());
    NrDevLibIFFReader r(&f, true);
    // form starts at 99 to show that the peek itself sets it to 0.
    unsigned int id = 0, form = 99;
    ASSERT_EQ(r.PeekChunk(&id, nullptr, &form), 0);
    EXPECT_EQ(id, fourcc("abcd"));
    EXPECT_EQ(form, 0u);
    EXPECT_EQ(r.Descend(), -405);
    EXPECT_EQ(r.CheckDescendChunk(NrDevLibIFFReader::kFORM, 0), -10000);
}

TEST(NrDevLibIFFReader, FailuresRestoreThePosition)
{
    Bytes file = oddChunks();
    NrMemoryFileStatic f(file.data(), file.size());
    NrDevLibIFFReader r(&f, true);
    ASSERT_EQ(r.Descend(), 0);
    unsigned char buf[8];
    // ReadChunk takes the length as a capacity, and 2 is too small for 3 bytes. ReadChunkOfType
    // below refuses 4 as well, because there the length must match the chunk.
    EXPECT_EQ(r.ReadChunk(nullptr, nullptr, buf, 2), -2);
    EXPECT_EQ(f.getPosition(), 12);
    EXPECT_EQ(r.ReadChunkOfType(fourcc("odd1"), buf, 4), -2);
    EXPECT_EQ(r.ReadChunkOfType(fourcc("odd2"), buf, 1), -10000);
    EXPECT_EQ(f.getPosition(), 12);

    // A truncated header: nothing is reported but -10001, the peek restores.
    Bytes cut(file.begin(), file.begin() + 14);
    NrMemoryFileStatic g(cut.data(), cut.size());
    NrDevLibIFFReader r2(&g, true);
    ASSERT_EQ(r2.Descend(), 0);
    unsigned int id = 7;
    EXPECT_EQ(r2.PeekChunk(&id, nullptr, nullptr), -10001);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(g.getPosition(), 12);
}

TEST(NrDevLibIFFReader, NestedContainerCannotReachPastItsParent)
{
    Bytes inner;
    putFourCC(inner, "INNR");
    putChunk(inner, "abcd", {1, 2});
    Bytes innerForm;
    putChunk(innerForm, "LIST", inner);
    // The inner LIST claims far more than the outer FORM holds.
    innerForm[7] = 0xFF;
    Bytes body;
    putFourCC(body, "OUTR");
    body.insert(body.end(), innerForm.begin(), innerForm.end());
    Bytes tail;
    putChunk(tail, "next", {9});
    Bytes file;
    putChunk(file, "FORM", body);
    file.insert(file.end(), tail.begin(), tail.end());

    NrMemoryFileStatic f(file.data(), file.size());
    NrDevLibIFFReader r(&f, true);
    ASSERT_EQ(r.Descend(), 0);
    // Uncapped, the LIST would end at 12 + 8 + 255 = 275. After "abcd" the reader is at 34, the
    // end of the outer FORM, although the bytes of "next" do follow there.
    ASSERT_EQ(r.Descend(), 0);
    unsigned char buf[2];
    ASSERT_EQ(r.ReadChunkOfType(fourcc("abcd"), buf, 2), 0);
    // The chunk after the outer FORM is out of reach from inside.
    EXPECT_EQ(r.ReadChunkOfType(fourcc("next"), buf, 1), -10001);
}
