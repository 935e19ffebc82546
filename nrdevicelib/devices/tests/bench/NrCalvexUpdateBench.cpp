// A whole update of an 8 MiB image to a simulated Calvex unit through the
// library: throughput, and the control requests per KiB of image beside the
// least that 64-byte pieces allow, for the image's bytes alone and for the
// protocol's chunks (each with its header and its reply).

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "NoticeRecorder.h"
#include "NrCalvexDevice.h"
#include "NrDeviceLib.h"
#include "NrUsbLocation.h"
#include "SimBus.h"
#include "SimCalvexDevice.h"
#include "UpdateTestSupport.h"

namespace {

// One node, one image of 2-byte words, inside a flash archive for productId.
Bytes archiveOf(uint32_t productId, size_t words)
{
    IaImage image;
    image.version = 0x01000000;
    image.wordSize = 2;
    image.words.resize(words);
    for (size_t i = 0; i < words; ++i)
        image.words[i] = static_cast<uint32_t>(((i >> 3) & 0xFF) << 8 | ((i * 13) & 0xFF));
    FlashArchiveLayout layout;
    layout.productId = productId;
    layout.data = buildImageArchive({IaNode{0, 0, {image}}});
    layout.descriptors = {{1, 0x01000000, 0, static_cast<uint32_t>(layout.data.size())}};
    return buildFlashArchive(layout);
}

using EndWaiter = UpdateEndWaiter;

bool supportAll(NrVariant&)
{
    return true;
}

void WholeUpdate8MiB(benchmark::State& state)
{
    constexpr size_t kImageBytes = 8u << 20;
    const Bytes archive = archiveOf(0x200001, kImageBytes / 2);

    SimBus bus;
    uint32_t location = 0;
    NrUsbLocationFromDevpath(1, "1", location);
    auto unit = std::make_shared<SimCalvexDevice>(0x5061, location);
    // Chunks as large as the engine sends (512 bytes of 2-byte words).
    unit->updateServer().config().maxChunkWords = 256;
    // Word counts of an 8 MiB image need 4-byte sizes.
    unit->updateServer().config().sizeWidth = 4;
    bus.addPresent(unit);
    EndWaiter waiter;
    INrDeviceLib* lib = NrDeviceLib::CreateDeviceLibOnBackend(&bus);
    lib->setNotificationDelegate(&waiter, nullptr);
    lib->initialize(false, supportAll);
    NrArray<unsigned int> handles;
    lib->getConnectedDevices(handles);

    uint64_t requests = 0;
    double seconds = 0;
    bool ok = handles.count() == 1;
    for (auto _ : state) {
        if (!ok)
            break;
        NrBuffer image(archive.data(), archive.size());
        NrString text;
        const uint64_t before = unit->streamRequests();
        const auto t0 = std::chrono::steady_clock::now();
        ok = lib->startUpdate(handles.get(0), image, text, nullptr, 0) == 1 && waiter.wait();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        requests += unit->streamRequests() - before;
    }
    if (!ok || unit->flash().size() != kImageBytes)
        state.SkipWithError("the update did not complete");
    const double iterations = static_cast<double>(state.iterations());
    state.counters["MiB/s"] = iterations * 8.0 / seconds;
    state.counters["requests/KiB"] = static_cast<double>(requests) / (iterations * (kImageBytes / 1024.0));
    state.counters["least requests/KiB"] = 1024.0 / 64.0;
    // A chunk of 512 bytes: command header (4), index, two sums and the word
    // count (4 bytes each here) and the words, in 64-byte pieces, then its
    // 8-byte reply in one request.
    const double chunkPieces = static_cast<double>((4 + 4 * 4 + 512 + 63) / 64 + 1);
    state.counters["protocol least requests/KiB"] = chunkPieces * 1024.0 / 512.0;

    lib->setNotificationDelegate(nullptr, nullptr);
    lib->terminate();
    NrDeviceLib::DestroyDeviceLib(lib);
}

} // namespace

BENCHMARK(WholeUpdate8MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
