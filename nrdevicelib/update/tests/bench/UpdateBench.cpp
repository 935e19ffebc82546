/*
 * Measures how fast a 16 MiB firmware image passes through the update code: a whole session
 * against a simulated device, and flash archives read compressed and uncompressed. A plain memcpy
 * and a bare zlib uncompress give the speeds to compare with. The input comes from one repeatable
 * generator and is built before the timed loops start. The rates count the uncompressed 16 MiB,
 * not the bytes of the archive, so they can be set side by side.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <zlib.h>

#include "ImageArchive.h"
#include "InStream.h"
#include "NrGenericUpdateEngine.h"
#include "SimMemoryStream.h"
#include "SimUpdateServer.h"
#include "UpdateEngine.h"
#include "UpdateTestSupport.h"

namespace {

constexpr size_t kImageBytes = 16u << 20;

// Firmware-like data: runs of repeated words between noisy stretches.
Bytes firmwareBytes(size_t n)
{
    // The switch comes every 64 bytes: bytes 0 to 63 are noise, 64 to 191 hold i / 256 = 0, 192 to
    // 255 are noise again, and 256 to 383 hold 1. The generator steps on the quiet bytes too, and
    // its top byte is taken because the low bits of such a generator repeat quickly.
    Bytes b(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = (i / 64) % 3 == 0 ? static_cast<unsigned char>(x >> 24) : static_cast<unsigned char>(i / 256);
    }
    return b;
}

NrUUE::ImageArchive sixteenMiBArchive()
{
    const Bytes raw = firmwareBytes(kImageBytes);
    auto image = std::make_unique<NrUUE::ImageArchive::Image>();
    image->identifier = 0;
    image->version = 1;
    image->wordSize = 4;
    // Counts words, not bytes: 16777216 / 4 = 4194304. It has to agree with wordSize and with the
    // length of words.
    image->wordCount = static_cast<uint32_t>(kImageBytes / 4);
    image->words = raw;
    auto node = std::make_unique<NrUUE::ImageArchive::Node>();
    node->images.push_back(std::move(image));
    NrUUE::ImageArchive archive;
    archive.nodes.push_back(std::move(node));
    return archive;
}

void BM_SessionToSimulatedDevice(benchmark::State& state)
{
    NrUUE::ImageArchive archive = sixteenMiBArchive();
    NrUUE::UpdateEngine::UpdateOptions options;
    options.force = true;
    options.maxChunkBytes = 32768;
    SimUpdateConfig cfg;
    // 8192 words of 4 bytes are 32768 bytes, the same chunk limit the host is given in
    // maxChunkBytes, so neither side asks for smaller chunks than the other.
    cfg.sizeWidth = 4;
    cfg.maxChunkWords = 8192;
    for (auto _ : state) {
        // Pipe, device and engine are new in each iteration, so no session meets the flash or
        // stream state of the one before; their setup and the device's join are part of the
        // measured time.
        SimMemoryStream pipe;
        SimUpdateServer device(cfg);
        SimUpdateImage img;
        img.wordSize = 4;
        device.addImage(img);
        device.start(pipe.deviceEnd());
        NrUUE::IOStreamUpdateEngine engine;
        auto r = engine.DoUpdates(archive, pipe.hostEnd(), options, nullptr);
        // The stream is closed before the join, so that a device still waiting for bytes does not
        // hold the join up.
        pipe.close();
        device.join();
        // A zero code alone is not enough: the flash size also catches a session that ended well
        // but stored too little.
        if (r.code != 0 || device.image(0).flash.size() != kImageBytes)
            state.SkipWithError("session failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
// The device is started and joined as a separate worker, so the CPU time of this thread would
// leave out its share and the waiting; wall time covers both.
BENCHMARK(BM_SessionToSimulatedDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCopy(benchmark::State& state)
{
    const Bytes src = firmwareBytes(kImageBytes);
    Bytes dst(kImageBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kImageBytes);
        // Nothing reads dst, so without these two barriers the compiler could drop the copy
        // altogether.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

// The same zlib stream bare and wrapped in a flash archive, so that the two benchmarks using it
// inflate identical data.
struct CompressedArchive {
    Bytes compressed;
    Bytes archive;
};

const CompressedArchive& compressedArchive()
{
    // Built once, on the first call, and shared by reference afterwards; the callers fetch it
    // ahead of their timed loops.
    static const CompressedArchive a = [] {
        CompressedArchive c;
        const Bytes raw = firmwareBytes(kImageBytes);
        // Goes in as the room available and comes out as the length used, hence the second resize,
        // which cuts the spare room off before the data enters the archive.
        uLongf size = compressBound(raw.size());
        c.compressed.resize(size);
        compress(c.compressed.data(), &size, raw.data(), raw.size());
        c.compressed.resize(size);
        FlashArchiveLayout layout;
        layout.productId = 0x1234;
        layout.compression = 1;
        // Has to be given here: left at 0, the builder would write the size of the compressed
        // data. The descriptor's length likewise counts uncompressed bytes.
        layout.imageSize = static_cast<uint32_t>(kImageBytes);
        layout.descriptors = {{1, 1, 0, static_cast<uint32_t>(kImageBytes)}};
        layout.data = c.compressed;
        c.archive = buildFlashArchive(layout);
        return c;
    }();
    return a;
}

void BM_ReadCompressedFlashArchive(benchmark::State& state)
{
    const CompressedArchive& a = compressedArchive();
    struct Engine : NrGenericUpdateEngine {
        Engine() : NrGenericUpdateEngine(0x1234) {}
    } engine;
    for (auto _ : state) {
        Header h;
        NrArray<DataInfo> chunks;
        // Starts as null so that the delete below does nothing if the read hands no buffer back.
        // SkipWithError does not leave the loop body, so a failed round reaches the delete too.
        unsigned char* image = nullptr;
        unsigned int length = 0;
        int r = engine.ReadFlashImage(a.archive.data(), a.archive.size(), h, chunks, image, length);
        if (r != 0 || length != kImageBytes)
            state.SkipWithError("archive not read");
        delete[] image;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_ReadCompressedFlashArchive)->Unit(benchmark::kMillisecond);

// An uncompressed 16 MiB archive read as the engines read it before an
// update: its image and the image archive's words, copied (Arg 0) or lent
// where they lie (Arg 1); the plain copy above is the copying read's floor.
void BM_ReadUncompressedArchiveForUpdate(benchmark::State& state)
{
    static const Bytes archive = [] {
        const Bytes raw = firmwareBytes(kImageBytes);
        IaImage image;
        image.version = 1;
        image.wordSize = 4;
        image.words.resize(kImageBytes / 4);
        // The raw bytes are taken as host words and the builder writes them out big-endian; the
        // benchmark depends on their amount, not their order.
        std::memcpy(image.words.data(), raw.data(), kImageBytes);
        FlashArchiveLayout layout;
        layout.productId = 0x1234;
        layout.data = buildImageArchive({IaNode{0, 0, {image}}});
        // Follows the line that fills data, because the length is taken from it: 12 bytes of
        // archive header, 12 of node and 36 of image fields precede the words, so it is 60 more
        // than kImageBytes.
        layout.descriptors = {{1, 1, 0, static_cast<uint32_t>(layout.data.size())}};
        return buildFlashArchive(layout);
    }();
    const bool lend = state.range(0) != 0;
    struct Engine : NrGenericUpdateEngine {
        Engine() : NrGenericUpdateEngine(0x1234) {}
    } engine;
    for (auto _ : state) {
        Header h;
        NrArray<DataInfo> chunks;
        unsigned int length = 0;
        unsigned char* copy = nullptr;
        const unsigned char* image = nullptr;
        int r = lend ? engine.LendFlashImage(archive.data(), archive.size(), h, chunks, image, length, copy)
                     : engine.ReadFlashImage(archive.data(), archive.size(), h, chunks, copy, length);
        if (!lend)
            image = copy;
        NrUUE::InStreamGlue in(image, length);
        in.setLending(lend);
        NrUUE::ImageArchive ia;
        ia.ReadFromStream(in);
        if (r != 0 || ia.nodes.size() != 1 || ia.nodes[0]->images[0]->wordCount != kImageBytes / 4)
            state.SkipWithError("archive not read");
        benchmark::DoNotOptimize(ia.nodes.data());
        // Freed only after the last look at ia, whose words may lie in the engine's buffer when
        // the stream lends.
        delete[] copy;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
    // A stated figure, not a measured one: the copying path copies once out of the flash archive
    // and once into the image archive's words.
    state.counters["image copies"] = lend ? 0 : 2;
}
BENCHMARK(BM_ReadUncompressedArchiveForUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ZlibUncompress(benchmark::State& state)
{
    const CompressedArchive& a = compressedArchive();
    for (auto _ : state) {
        // Allocated inside the loop because the archive read also yields a new buffer each time,
        // which keeps the two comparable.
        unsigned char* out = new unsigned char[kImageBytes];
        // Set anew in each round, since uncompress overwrites it with the length it produced.
        uLongf size = kImageBytes;
        if (uncompress(out, &size, a.compressed.data(), a.compressed.size()) != Z_OK)
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out);
        delete[] out;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);

} // namespace
