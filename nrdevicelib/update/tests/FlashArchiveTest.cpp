/*
 * Drives the flash archive readers of NrGenericUpdateEngine over byte buffers, either one written
 * out by hand or ones built from a FlashArchiveLayout and then damaged. The separate readers fetch
 * the header, the chunk descriptors and the image, while ReadFlashImage does all three in one call
 * and LendFlashImage does so without copying raw data. The checks pin exact status codes where the
 * kind of failure matters, and what the output arguments hold after a failure. Image arrays come
 * back allocated with new[] and belong to the caller, so the tests wrap them or delete them. The
 * last test covers state names, progress delivery and the return codes of the engine's base
 * methods.
 */
#include <gtest/gtest.h>

#include <memory>
#include <zlib.h>

#include "NrGenericUpdateEngine.h"
#include "UpdateTestSupport.h"

namespace {

// FORM "NrFF" { HEAD (52), dinf {1, 0x102, 0, 4}, data DE AD BE EF }.
const Bytes kMinimalArchive = {
    'F', 'O', 'R', 'M', 0x00, 0x00, 0x00, 0x64, 'N', 'r', 'F', 'F',
    'H', 'E', 'A', 'D', 0x00, 0x00, 0x00, 0x34,
    0x00, 0x00, 0x00, 0x01, // word 0
    0x00, 0x00, 0x00, 0x02, // word 1
    0x00, 0x00, 0xAB, 0xCD, // product id
    0x00, 0x00, 0x00, 0x00, // no compression
    0x00, 0x00, 0x00, 0x04, // image size
    0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x09, // word 9
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    'd', 'i', 'n', 'f', 0x00, 0x00, 0x00, 0x10,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,
    'd', 'a', 't', 'a', 0x00, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF,
};

// Its id, 0xABCD, equals the product id stored in kMinimalArchive.
class Engine : public NrGenericUpdateEngine {
public:
    Engine() : NrGenericUpdateEngine(0xABCD) {}
};

// Takes ownership of the array a reader hands back and frees it with delete[], also when a check
// fails or the reader reports an error. Use a fresh Image for a second successful read: the reader
// stores a new pointer in bytes, and the earlier array would no longer be freed. An untouched
// Image gives an empty vec().
struct Image {
    unsigned char* bytes = nullptr;
    unsigned int length = 0;
    ~Image() { delete[] bytes; }
    Bytes vec() const { return Bytes(bytes, bytes + length); }
};

// Deflates plain into a zlib stream. The buffer starts at compressBound, the worst case, and
// compress overwrites size with the length really used, so the resize afterwards drops the unused
// tail. EXPECT is used because ASSERT cannot appear in a function that returns a value.
Bytes compressed(const Bytes& plain)
{
    uLongf size = compressBound(plain.size());
    Bytes out(size);
    EXPECT_EQ(compress(out.data(), &size, plain.data(), plain.size()), Z_OK);
    out.resize(size);
    return out;
}

} // namespace

TEST(FlashArchive, MinimalArchiveReadsWithEveryReader)
{
    // The FORM size 0x64 counts the 100 bytes after the first 8, giving 108: 12 for the form
    // start, 60 for HEAD, 24 for dinf and 12 for data, each chunk with its own 8-byte head.
    ASSERT_EQ(kMinimalArchive.size(), 108u);
    Engine e;
    Header h{};
    ASSERT_EQ(e.getArchiveHeader(kMinimalArchive.data(), kMinimalArchive.size(), h), 0);
    EXPECT_EQ(h.productId, 0xABCDu);
    EXPECT_EQ(h.word0, 1u);
    EXPECT_EQ(h.word9, 9u);
    EXPECT_EQ(h.imageSize, 4u);
    // Words 5 to 8 stay as stored.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(h.stored5)[0], 0x01);

    NrArray<DataInfo> chunks;
    ASSERT_EQ(e.getChunkHeaders(kMinimalArchive.data(), kMinimalArchive.size(), chunks), 0);
    ASSERT_EQ(chunks.count(), 1u);
    EXPECT_EQ(chunks.get(0).type, 1u);
    EXPECT_EQ(chunks.get(0).version, 0x102u);
    EXPECT_EQ(chunks.get(0).offset, 0u);
    EXPECT_EQ(chunks.get(0).length, 4u);

    // ListChunkHeaders prints to standard output, so the capture has to start before the call. The
    // version is expected in hexadecimal, 0x102 as stored.
    testing::internal::CaptureStdout();
    NrGenericUpdateEngine::ListChunkHeaders(chunks);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "chunk[0] : type 1, version 0x102, offset 0, length 4\n");

    Image img;
    ASSERT_EQ(e.getArchiveImage(kMinimalArchive.data(), kMinimalArchive.size(), h, img.bytes, img.length), 0);
    EXPECT_EQ(img.vec(), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));

    // ReadFlashImage gets new outputs and must reach the same results in one call that the three
    // separate readers reached above.
    Header h2;
    NrArray<DataInfo> chunks2;
    Image img2;
    ASSERT_EQ(e.ReadFlashImage(kMinimalArchive.data(), kMinimalArchive.size(), h2, chunks2, img2.bytes,
                               img2.length),
              0);
    EXPECT_EQ(h2.productId, 0xABCDu);
    EXPECT_EQ(chunks2.count(), 1u);
    EXPECT_EQ(img2.vec(), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}

// Byte 11 is the last letter of the form type, so the first variant reads "NrFX"; the second keeps
// the type but replaces the outer FORM tag. The four readers must each refuse both with -10000 and
// leave the image pointer null, which is why one Image can serve two calls here.
TEST(FlashArchive, RefusesWhatIsNotAnNrFFForm)
{
    Engine e;
    Bytes otherForm = kMinimalArchive;
    otherForm[11] = 'X';
    Bytes riff = kMinimalArchive;
    riff[0] = 'R';
    riff[1] = 'I';
    riff[2] = 'F';
    riff[3] = 'F';
    for (const Bytes* b : {&otherForm, &riff}) {
        Header h{};
        NrArray<DataInfo> chunks;
        Image img;
        EXPECT_EQ(e.getArchiveHeader(b->data(), b->size(), h), -10000);
        EXPECT_EQ(e.getChunkHeaders(b->data(), b->size(), chunks), -10000);
        EXPECT_EQ(e.getArchiveImage(b->data(), b->size(), h, img.bytes, img.length), -10000);
        EXPECT_EQ(e.ReadFlashImage(b->data(), b->size(), h, chunks, img.bytes, img.length), -10000);
        EXPECT_EQ(img.bytes, nullptr);
    }
}

// Runs one damaged layout at a time through four readers and compares each status with its own
// expected value. The readers look only at what they need: a HEAD of 51 bytes stops the header
// reader and ReadFlashImage with -2, yet descriptors and image can still be fetched. Likewise,
// missing descriptors fail getChunkHeaders but not ReadFlashImage.
TEST(FlashArchive, MalformedArchives)
{
    struct Case {
        const char* name;
        FlashArchiveLayout layout;
        int header, chunks, image, flash;
    };
    // Starts each case from a valid layout, one descriptor for four raw bytes, so that the edit is
    // the only thing that can cause a failure. With the compression flag set, those bytes 1 2 3 4
    // do not form a zlib stream, hence the -2.
    auto layout = [](auto edit) {
        FlashArchiveLayout s;
        s.descriptors = {{1, 2, 0, 4}};
        s.data = {1, 2, 3, 4};
        edit(s);
        return s;
    };
    const Case cases[] = {
        {"HEAD of 51 bytes", layout([](FlashArchiveLayout& s) { s.headSize = 51; }), -2, 0, 0, -2},
        {"HEAD of 53 bytes", layout([](FlashArchiveLayout& s) { s.headSize = 53; }), -2, 0, 0, -2},
        {"no descriptors", layout([](FlashArchiveLayout& s) { s.descriptors.clear(); }), 0, -10000, 0, 0},
        {"descriptors up to the end, no data", layout([](FlashArchiveLayout& s) { s.withData = false; }), 0,
         -10001, -10000, -10001},
        // Both readers agree: a compression word other than 0 or 1 is refused.
        {"compression word 2", layout([](FlashArchiveLayout& s) { s.compression = 2; }), 0, 0, -2, -2},
        {"compression flag on raw data", layout([](FlashArchiveLayout& s) { s.compression = 1; }), 0, 0, -2, -2},
    };
    Engine e;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = buildFlashArchive(c.layout);
        Header h{};
        NrArray<DataInfo> chunks;
        EXPECT_EQ(e.getArchiveHeader(b.data(), b.size(), h), c.header);
        EXPECT_EQ(e.getChunkHeaders(b.data(), b.size(), chunks), c.chunks);
        // getArchiveImage takes compression and image size from the header passed in. Building
        // that header by hand lets the image reader be tested even in the cases where
        // getArchiveHeader refuses HEAD and h cannot be relied on.
        Header given{};
        given.compression = c.layout.compression;
        given.imageSize = static_cast<uint32_t>(c.layout.data.size());
        Image img;
        EXPECT_EQ(e.getArchiveImage(b.data(), b.size(), given, img.bytes, img.length), c.image);
        // A second Image is needed because the first may already own an array. The chunks array,
        // in contrast, is passed again with whatever getChunkHeaders put into it.
        Image img2;
        EXPECT_EQ(e.ReadFlashImage(b.data(), b.size(), h, chunks, img2.bytes, img2.length), c.flash);
    }
}

TEST(FlashArchive, MissingDataChunkIsAnError)
{
    // Descriptors followed by a chunk other than "data".
    FlashArchiveLayout s;
    s.descriptors = {{1, 2, 0, 4}};
    s.withData = false;
    Bytes b = buildFlashArchive(s);
    Bytes other;
    putChunk(other, "junk", {1, 2});
    b.insert(b.end(), other.begin(), other.end());
    // The appended chunk must lie inside the FORM, so its length is added to the low byte of the
    // big-endian FORM size. Nothing carries into b[6], so this holds only while the sum stays
    // below 256; a longer chunk would need the whole field rewritten.
    b[7] = static_cast<unsigned char>(b[7] + other.size());

    Engine e;
    Header h;
    NrArray<DataInfo> chunks;
    Image img;
    // The chunk is present and complete but has the wrong tag, so the result is -10000 and not the
    // -10001 given when descriptors run to the end of the archive. The descriptors read before the
    // failure stay in chunks.
    EXPECT_EQ(e.ReadFlashImage(b.data(), b.size(), h, chunks, img.bytes, img.length), -10000);
    EXPECT_EQ(img.bytes, nullptr);
    EXPECT_EQ(chunks.count(), 1u);
}

// Announces 10000, 9999 and 10001 bytes for a stream that inflates to 10000. Only the exact size
// is accepted; one byte too few or too many gives -2 from both readers. The slowly rising pattern
// compresses well and wraps to 0 when the quotient reaches 256, at i = 476.
TEST(FlashArchive, InflatesToExactlyTheAnnouncedSize)
{
    Bytes plain(10000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i * 7 / 13);
    Engine e;
    for (int delta : {0, -1, +1}) {
        SCOPED_TRACE(delta);
        FlashArchiveLayout s;
        s.descriptors = {{1, 2, 0, 10000}};
        s.compression = 1;
        s.data = compressed(plain);
        s.imageSize = static_cast<uint32_t>(plain.size() + delta);
        Bytes b = buildFlashArchive(s);
        Header h;
        NrArray<DataInfo> chunks;
        Image img;
        int r = e.ReadFlashImage(b.data(), b.size(), h, chunks, img.bytes, img.length);
        Image img2;
        // This call relies on h as ReadFlashImage filled it, with the compression word and the
        // announced size, so it must come second. That holds for the refused sizes too.
        int r2 = e.getArchiveImage(b.data(), b.size(), h, img2.bytes, img2.length);
        if (delta == 0) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(r2, 0);
            EXPECT_EQ(img.vec(), plain);
            EXPECT_EQ(img2.vec(), plain);
        } else {
            EXPECT_EQ(r, -2);
            EXPECT_EQ(r2, -2);
            // The compressed data is still described, for the caller to free.
            EXPECT_EQ(img.length, s.data.size());
        }
    }
}

// Checks who owns the image after a lending read. For raw data, image points into b and owned
// stays null, so b must outlive image; for inflated data, owned holds the array that the caller
// must delete[].
TEST(FlashArchive, LentImagePointsIntoTheArchiveUnlessInflated)
{
    Bytes plain(3000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i * 11 / 7);
    Engine e;
    for (uint32_t compression : {0u, 1u}) {
        SCOPED_TRACE(compression);
        FlashArchiveLayout s;
        s.descriptors = {{1, 2, 0, 3000}};
        s.compression = compression;
        s.data = compression ? compressed(plain) : plain;
        s.imageSize = static_cast<uint32_t>(plain.size());
        Bytes b = buildFlashArchive(s);
        Header h;
        NrArray<DataInfo> chunks;
        const unsigned char* image = nullptr;
        unsigned int length = 0;
        unsigned char* owned = nullptr;
        ASSERT_EQ(e.LendFlashImage(b.data(), b.size(), h, chunks, image, length, owned), 0);
        ASSERT_EQ(Bytes(image, image + length), plain);
        EXPECT_EQ(chunks.count(), 1u);
        // Raw data is not copied; only inflating makes a copy.
        EXPECT_EQ(owned == nullptr, compression == 0);
        // The first comparison is strict because the form start and chunk heads come before the
        // image, so it cannot begin at the first byte of b.
        if (compression == 0) {
            EXPECT_TRUE(image > b.data() && image + length <= b.data() + b.size());
        }
        // Deleting a null pointer does nothing, so this suits both cases. Clearing owned makes the
        // later check reflect LendArchiveImage alone, and image must not be read again until that
        // call has set it.
        delete[] owned;
        owned = nullptr;
        ASSERT_EQ(e.LendArchiveImage(b.data(), b.size(), h, image, length, owned), 0);
        EXPECT_EQ(Bytes(image, image + length), plain);
        EXPECT_EQ(owned == nullptr, compression == 0);
        delete[] owned;
    }
    // Broken archives fail as with the copying readers, owning nothing.
    Bytes truncated = buildFlashArchive(FlashArchiveLayout());
    truncated.resize(truncated.size() - 3);
    Header h;
    NrArray<DataInfo> chunks;
    const unsigned char* image = nullptr;
    unsigned int length = 0;
    unsigned char* owned = nullptr;
    EXPECT_LT(e.LendFlashImage(truncated.data(), truncated.size(), h, chunks, image, length, owned), 0);
    EXPECT_EQ(owned, nullptr);
}

TEST(FlashArchive, SizesAreCheckedBeforeAllocation)
{
    Engine e;
    // A data chunk that claims 4 GiB - 1 in a 100-byte buffer.
    {
        FlashArchiveLayout s;
        s.descriptors = {{1, 2, 0, 4}};
        s.data = {1, 2, 3, 4};
        Bytes b = buildFlashArchive(s);
        // The four data bytes end the archive and the chunk's size field sits just before them, so
        // the field starts 8 bytes from the end.
        const size_t sizeAt = b.size() - 4 - 4;
        // The size must be compared with the bytes that remain, not added to an offset in 32 bits:
        // 0xFFFFFFFF + 8 wraps to 7 and would seem to fit. Raising the FORM size as well keeps the
        // outer chunk from being the smaller limit.
        b[sizeAt] = b[sizeAt + 1] = b[sizeAt + 2] = b[sizeAt + 3] = 0xFF;
        b[4] = b[5] = b[6] = b[7] = 0xFF; // and a FORM that claims as much
        Header h{};
        NrArray<DataInfo> chunks;
        Image img;
        EXPECT_EQ(e.ReadFlashImage(b.data(), b.size(), h, chunks, img.bytes, img.length), -10001);
        EXPECT_EQ(img.bytes, nullptr);
        EXPECT_EQ(e.getArchiveImage(b.data(), b.size(), h, img.bytes, img.length), -10001);
        EXPECT_EQ(img.bytes, nullptr);
    }
    // A compressed image announced far larger than deflate can produce.
    {
        FlashArchiveLayout s;
        s.descriptors = {{1, 2, 0, 4}};
        s.compression = 1;
        s.data = compressed({1, 2, 3, 4});
        // Deflate expands at most about 1000 to 1, so a stream of a dozen or so bytes can give
        // some kilobytes, never nearly 4 GiB. The announced size can thus be refused before a
        // buffer is allocated for it.
        s.imageSize = 0xFFFFFFF0u;
        Bytes b = buildFlashArchive(s);
        Header h{};
        NrArray<DataInfo> chunks;
        Image img;
        EXPECT_EQ(e.ReadFlashImage(b.data(), b.size(), h, chunks, img.bytes, img.length), -2);
    }
    // Every truncation of the minimal archive fails cleanly.
    for (size_t n = 0; n < kMinimalArchive.size(); ++n) {
        Header h{};
        NrArray<DataInfo> chunks;
        Image img;
        // Lengths 0 to 107 break the archive at different points, so only a negative status is
        // required, not one code. The length is printed to tell which cut failed.
        EXPECT_LT(e.ReadFlashImage(kMinimalArchive.data(), n, h, chunks, img.bytes, img.length), 0) << n;
    }
}

namespace {
struct Listener : UpdateEngineListener {
    void firmwareUpdateStateChange(UpdateEngineState) override {}
    void firmwareUpdateProgress(float f) override { last = f; }
    // Starts at a value outside the progress range used here, so a missing callback cannot pass
    // for a delivered 0.25.
    float last = -1;
};
// Overrides the worker method with a recognisable result, so the test can tell that the static
// UpdateProcess reached the derived class.
struct Counting : NrGenericUpdateEngine {
    Counting() : NrGenericUpdateEngine(1) {}
    int handleUpdateProcess() override { return 42; }
};
} // namespace

TEST(GenericUpdateEngine, BaseBehaviour)
{
    EXPECT_STREQ(UpdateEngineStateName(kUpdateStarted), "kUpdateStarted");
    EXPECT_STREQ(UpdateEngineStateName(kUpdateCancelled), "kUpdateCancelled");
    EXPECT_STREQ(UpdateEngineStateName(kUpdateFailed), "kUpdateFailed");
    EXPECT_STREQ(UpdateEngineStateName(kUpdateComplete), "kUpdateComplete");
    // Values 2 and 0 have no name of their own and must fall back to the unknown text.
    EXPECT_STREQ(UpdateEngineStateName(static_cast<UpdateEngineState>(2)), "kUpdateUnknown");
    EXPECT_STREQ(UpdateEngineStateName(static_cast<UpdateEngineState>(0)), "kUpdateUnknown");

    Engine e;
    e.UpdateProgress(0.5f); // no delegate: nothing happens
    Listener l;
    e.setDelegate(&l);
    e.UpdateProgress(0.25f);
    EXPECT_FLOAT_EQ(l.last, 0.25f);

    EXPECT_EQ(e.initialize(), 0);
    // The base engine initializes with 0 but answers -3 to each of the four update steps, which
    // derived engines have to supply.
    EXPECT_EQ(e.StartUpdate(nullptr, nullptr, 0), -3);
    EXPECT_EQ(e.CancelUpdate(), -3);
    EXPECT_EQ(e.FinishUpdate(), -3);
    EXPECT_EQ(e.CleanupUpdate(), -3);
    // UpdateProcess is static and gets its engine as a pointer. Null gives -1; otherwise the
    // result of handleUpdateProcess is passed through unchanged, here 42.
    EXPECT_EQ(NrGenericUpdateEngine::UpdateProcess(nullptr), -1);
    Counting c;
    EXPECT_EQ(NrGenericUpdateEngine::UpdateProcess(&c), 42);
}
