/*
 * Reads "NrIA" image archives from memory streams and checks the resulting nodes, images and
 * words, mostly on one 64-byte archive and altered copies of it. The archive is big-endian; a
 * PlatformMemoryInStream converts each element to host order while a plain MemoryInStream delivers
 * bytes as they lie, and the expected values assume a little-endian host. Parse failures arrive as
 * exceptions, which parseError turns into text. Other tests write an archive back, borrow words
 * from the input instead of copying them, and pin how the streams treat short reads and differing
 * element widths.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ImageArchive.h"
#include "UUEResult.h"
#include "UpdateTestSupport.h"

using namespace NrUUE;

namespace {

// Version 2, one node {A 7, B 8} with one image: id 1, version 0x01020304,
// extra 5, word size 2, 2 words, handshake 0x11 and 0x22, flags 3, empty map,
// words 00 01 01 00.
const Bytes kArchive64 = {
    'N', 'r', 'I', 'A', 0, 0, 0, 2, 0, 0, 0, 1,
    0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 1,
    0, 0, 0, 1, 1, 2, 3, 4, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0x11, 0, 0, 0, 0x22,
    0, 0, 0, 3, 0, 0, 0, 0,
    0x00, 0x01, 0x01, 0x00,
};

// Parses b into a throwaway archive and returns the exception text, or an empty string if parsing
// succeeded. Bytes left over after the archive are not reported.
std::string parseError(const Bytes& b)
{
    ImageArchive a;
    PlatformMemoryInStream in(b.data(), b.size());
    try {
        a.ReadFromStream(in);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(ImageArchive, Version2ArchiveOf64Bytes)
{
    // The sum is 12 bytes of file header, 12 of node header, 36 for nine image fields and 4 for
    // the words. Other tests use offsets that depend on this layout.
    ASSERT_EQ(kArchive64.size(), 64u);
    ImageArchive a;
    PlatformMemoryInStream in(kArchive64.data(), kArchive64.size());
    a.ReadFromStream(in);
    EXPECT_EQ(a.version(), 2u);
    ASSERT_EQ(a.nodes.size(), 1u);
    EXPECT_EQ(a.nodes[0]->valueA, 7u);
    EXPECT_EQ(a.nodes[0]->valueB, 8u);
    ASSERT_EQ(a.nodes[0]->images.size(), 1u);
    const ImageArchive::Image& img = *a.nodes[0]->images[0];
    EXPECT_EQ(img.identifier, 1u);
    EXPECT_EQ(img.version, 0x01020304u);
    EXPECT_EQ(img.extra, 5u);
    EXPECT_EQ(img.wordSize, 2u);
    EXPECT_EQ(img.wordCount, 2u);
    EXPECT_EQ(img.handshake1, 0x11u);
    EXPECT_EQ(img.handshake2, 0x22u);
    EXPECT_EQ(img.flags, 3u);
    EXPECT_TRUE(img.map.empty());
    // words is a byte buffer, so two words of two bytes give size 4. They are copied out with
    // memcpy because the buffer is not an array of uint16_t; stored 00 01 and 01 00 become 1 and
    // 256.
    ASSERT_EQ(img.words.size(), 4u);
    uint16_t w[2];
    std::memcpy(w, img.words.data(), 4);
    EXPECT_EQ(w[0], 1u);
    EXPECT_EQ(w[1], 256u);
    EXPECT_EQ(in.Remaining(), 0u);

    // The glue stream converts the same way.
    ImageArchive b;
    InStreamGlue glue(kArchive64.data(), kArchive64.size());
    b.ReadFromStream(glue);
    EXPECT_EQ(b.nodes[0]->images[0]->words, img.words);
}

TEST(ImageArchive, Versions)
{
    Bytes empty = {'N', 'r', 'I', 'A', 0, 0, 0, 2, 0, 0, 0, 0};
    EXPECT_EQ(parseError(empty), "");
    Bytes v3 = empty;
    // Byte 7 is the low byte of the big-endian version field.
    v3[7] = 3;
    EXPECT_EQ(parseError(v3), "Invalid file format version!");
    // The tag with its letters reversed is refused as a wrong format, before the version matters;
    // there is no little-endian variant.
    Bytes le = {'A', 'I', 'r', 'N', 0, 0, 0, 2, 0, 0, 0, 0};
    EXPECT_EQ(parseError(le), "Invalid file format!");

    // Version 1: no flags and no map; the words follow handshake value 2.
    IaNode node;
    IaImage img;
    img.identifier = 4;
    img.wordSize = 4;
    img.words = {0xA1B2C3D4, 5};
    img.flags = 99; // not written in version 1
    node.images = {img};
    Bytes v1 = buildImageArchive({node}, 1);
    // In version 1 an image has seven fields, 28 bytes, and then its two 4-byte words, so the
    // whole is 60 bytes. Flags and map must come back as zero and empty, although the node was
    // given flags of 99.
    ASSERT_EQ(v1.size(), 12u + 12 + 28 + 8);
    ImageArchive a;
    PlatformMemoryInStream in(v1.data(), v1.size());
    a.ReadFromStream(in);
    const auto& got = *a.nodes[0]->images[0];
    EXPECT_EQ(got.flags, 0u);
    EXPECT_TRUE(got.map.empty());
    uint32_t w[2];
    std::memcpy(w, got.words.data(), 8);
    EXPECT_EQ(w[0], 0xA1B2C3D4u);
    EXPECT_EQ(w[1], 5u);
}

TEST(ImageArchive, RepeatedMapKeyKeepsTheLastValue)
{
    IaNode node;
    IaImage img;
    // Three pairs are stored but only two keys differ, so the map ends with two entries and key 7
    // holds the later value, 2.
    img.map = {{7, 1}, {7, 2}, {3, 9}};
    img.words = {1};
    node.images = {img};
    Bytes b = buildImageArchive({node});
    ImageArchive a;
    PlatformMemoryInStream in(b.data(), b.size());
    a.ReadFromStream(in);
    const auto& map = a.nodes[0]->images[0]->map;
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(7), 2u);
    EXPECT_EQ(map.at(3), 9u);
}

TEST(ImageArchive, RefusesBrokenArchives)
{
    // Overwrites one 32-bit field of the only image, big-endian. The image starts at byte 24, so
    // field 3, the word size, is at 36, field 4, the word count, at 40 and field 8, the map count,
    // at 56.
    auto withImageField = [](size_t field, uint32_t value) {
        Bytes b = kArchive64;
        const size_t at = 24 + field * 4;
        b[at] = static_cast<unsigned char>(value >> 24);
        b[at + 1] = static_cast<unsigned char>(value >> 16);
        b[at + 2] = static_cast<unsigned char>(value >> 8);
        b[at + 3] = static_cast<unsigned char>(value);
        return b;
    };
    // Does the same at an absolute byte offset: 8 is the node count and 20 the image count of the
    // first node.
    auto withWord = [](size_t at, uint32_t value) {
        Bytes b = kArchive64;
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Three words of size 2 need 6 bytes where 4 remain. A count of 0x80000001 times 2 is
    // 0x100000002, which cut to 32 bits is 2 and would seem to fit, so the product needs a wider
    // type or a division. The huge counts have to end in an exception once the input runs out.
    const Case cases[] = {
        {"word size 0", withImageField(3, 0)},
        {"words past the end", withImageField(4, 3)},
        {"word size x count overflows 32 bits", withImageField(3, 0x10000)},
        {"word count overflows with word size 2", withImageField(4, 0x80000001)},
        {"2^32-1 nodes", withWord(8, 0xFFFFFFFF)},
        {"2^32-1 images", withWord(20, 0xFFFFFFFF)},
        {"2^32-1 map pairs", withImageField(8, 0xFFFFFFFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(parseError(c.bytes), "");
    }
    // Prefixes of 0 to 63 bytes must each raise an exception; the archive has no optional tail.
    for (size_t n = 0; n < kArchive64.size(); ++n)
        EXPECT_NE(parseError(Bytes(kArchive64.begin(), kArchive64.begin() + n)), "") << n;
}

TEST(ImageArchive, WritesWhatItReads)
{
    struct VecOut : OutStream {
        Bytes bytes;
        long Write(const void* src, unsigned long size, unsigned long count) override
        {
            // Elements leave in big-endian order, the mirror of the converting input.
            const unsigned char* p = static_cast<const unsigned char*>(src);
            // Copies each element from its last byte to its first, so a host value 2 held as 02 00
            // 00 00 leaves as 00 00 00 02. Single bytes are unaffected. The result counts
            // elements, not bytes.
            for (unsigned long i = 0; i < count; ++i)
                for (unsigned long b = size; b-- > 0;)
                    bytes.push_back(p[i * size + b]);
            return static_cast<long>(count);
        }
    };
    ImageArchive a;
    PlatformMemoryInStream in(kArchive64.data(), kArchive64.size());
    a.ReadFromStream(in);
    VecOut out;
    a.WriteToStream(out);
    EXPECT_EQ(out.bytes, kArchive64);
}

// With lending on, the archive keeps a pointer into the input buffer and leaves words empty, so
// that buffer must outlive the archive. lentBigEndian records whether the borrowed bytes still
// need converting, and OpenWords applies it when they are read.
TEST(ImageArchive, LendingStreamLeavesTheWordsWhereTheyLie)
{
    for (bool converting : {true, false}) {
        SCOPED_TRACE(converting);
        ImageArchive a;
        std::unique_ptr<MemoryInStream> in(converting ? new PlatformMemoryInStream(kArchive64.data(), kArchive64.size())
                                                      : new MemoryInStream(kArchive64.data(), kArchive64.size()));
        // Lending has to be switched on before the read, since that is when words are either
        // copied or borrowed.
        in->setLending(true);
        if (converting) {
            a.ReadFromStream(*in);
        } else {
            // Without conversion only the words are read here, as they lie.
            ImageArchive::Image image;
            // A plain stream would misread the big-endian counts, so the image is not parsed; its
            // size and count are set by hand and the 60 bytes ahead of the words are skipped.
            image.wordSize = 2;
            image.wordCount = 2;
            StreamSerializer s(*in);
            Bytes skip(60);
            in->Read(skip.data(), 1, 60);
            s.Words(image.words, 2, 2, &image.lent, &image.lentBigEndian);
            EXPECT_TRUE(image.words.empty());
            EXPECT_EQ(image.lent, kArchive64.data() + 60);
            EXPECT_FALSE(image.lentBigEndian);
            unsigned char words[4] = {};
            EXPECT_EQ(image.OpenWords()->Read(words, 2, 2), 2);
            EXPECT_EQ(Bytes(words, words + 4), (Bytes{0x00, 0x01, 0x01, 0x00}));
            continue;
        }
        const ImageArchive::Image& image = *a.nodes[0]->images[0];
        EXPECT_TRUE(image.words.empty());
        EXPECT_EQ(image.lent, kArchive64.data() + 60);
        EXPECT_TRUE(image.lentBigEndian);
        // Read out, they are host-order words as a copying read gives them.
        unsigned char words[4] = {};
        EXPECT_EQ(image.OpenWords()->Read(words, 2, 2), 2);
        EXPECT_EQ(Bytes(words, words + 4), (Bytes{0x01, 0x00, 0x00, 0x01}));
    }
}

TEST(InStreams, EndianSwapAndPartialReads)
{
    unsigned char three[6] = {1, 2, 3, 4, 5, 6};
    // The arguments are element size, then count. Each 3-byte element is reversed on its own and
    // its middle byte stays in place.
    EndianSwap(three, 3, 2);
    EXPECT_EQ(Bytes(three, three + 6), (Bytes{3, 2, 1, 6, 5, 4}));
    unsigned char one[2] = {1, 2};
    EndianSwap(one, 1, 2);
    EXPECT_EQ(Bytes(one, one + 2), (Bytes{1, 2}));

    const unsigned char src[3] = {9, 9, 9};
    PlatformMemoryInStream conv(src, sizeof(src));
    unsigned char dst[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    // Three bytes do not make one 4-byte element, so the read fails with -1 and leaves the
    // destination alone. A zero element size is no failure and gives 0.
    EXPECT_EQ(conv.Read(dst, 4, 2), -1);
    EXPECT_EQ(Bytes(dst, dst + 8), Bytes(8, 7));
    EXPECT_EQ(conv.Read(dst, 0, 2), 0);

    const unsigned char five[5] = {0, 1, 0, 2, 0xFF};
    MemoryInStream plain(five, sizeof(five));
    uint16_t w[3] = {};
    // Five bytes hold two whole 2-byte elements. The read returns 2, fewer than asked, and the odd
    // byte stays unread in the stream.
    EXPECT_EQ(plain.Read(w, 2, 3), 2);
    EXPECT_EQ(plain.Remaining(), 1u);
    EXPECT_EQ(plain.Read(w, 2, 0), 0);

    // Wire element wider than the host: the first host-size bytes are kept.
    const unsigned char wide[4] = {0, 0, 0x12, 0x34};
    PlatformMemoryInStream ws(wide, sizeof(wide));
    uint16_t narrow = 0;
    // The arguments are host size, wire size and count. The wire bytes 00 00 12 34 are reversed to
    // 34 12 00 00 first, so keeping the first two retains the low half, 0x1234.
    EXPECT_EQ(ws.ReadAs(&narrow, 2, 4, 1), 1);
    EXPECT_EQ(narrow, 0x1234u);
    // Narrower wire: the rest of the value is cleared.
    const unsigned char small[2] = {0x12, 0x34};
    PlatformMemoryInStream ns(small, sizeof(small));
    // Starting with all bits set shows the clearing: if the upper two bytes were left alone, the
    // result would be 0xFFFF1234.
    uint32_t big = 0xFFFFFFFF;
    EXPECT_EQ(ns.ReadAs(&big, 4, 2, 1), 1);
    EXPECT_EQ(big, 0x1234u);
}
