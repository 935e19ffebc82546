// A whole update into a simulated floor unit over the messaging stack (bulk
// channel, stream, update engine), next to the same image over the
// in-memory stream of the update protocol; and the host's peak heap during
// an update of 16 and 64 MiB next to the image's own size.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>

#include "ImageArchive.h"
#include "KvTlpMessaging.h"
#include "NrQuarionDevice.h"
#include "SimBus.h"
#include "SimMemoryStream.h"
#include "SimQuarionUnit.h"
#include "SimUpdateServer.h"
#include "UpdateEngine.h"
#include "UpdateTestSupport.h"

// Live and peak heap of the process, counted by every allocation through
// glibc's own allocator (new and delete end there too).
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void* added(void* p)
{
    if (!p)
        return p;
    const long long size = static_cast<long long>(malloc_usable_size(p));
    const long long now = gLive.fetch_add(size) + size;
    long long peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void removed(void* p)
{
    if (p)
        gLive.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
} // namespace

extern "C" {
void* malloc(size_t size)
{
    return added(__libc_malloc(size));
}
void* calloc(size_t count, size_t size)
{
    return added(__libc_calloc(count, size));
}
void* realloc(void* p, size_t size)
{
    removed(p);
    void* q = __libc_realloc(p, size);
    if (!q && p && size)
        added(p); // the old block stays
    return added(q);
}
void free(void* p)
{
    removed(p);
    __libc_free(p);
}
void* memalign(size_t alignment, size_t size)
{
    return added(__libc_memalign(alignment, size));
}
void* aligned_alloc(size_t alignment, size_t size)
{
    return added(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    void* p = added(__libc_memalign(alignment, size));
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

constexpr size_t kImageBytes = 8u << 20;

Bytes imageArchive(size_t bytes)
{
    IaImage image;
    image.version = 1;
    image.wordSize = 4;
    image.words.resize(bytes / 4);
    uint32_t x = 12345;
    for (auto& v : image.words)
        v = x = x * 1103515245u + 12345u;
    return buildImageArchive({IaNode{0, 0, {image}}});
}

Bytes flashArchive(const Bytes& ia)
{
    FlashArchiveLayout layout;
    layout.productId = 0x210001;
    layout.data = ia;
    layout.descriptors = {{1, 1, 0, static_cast<uint32_t>(ia.size())}};
    return buildFlashArchive(layout);
}

void configure(SimUpdateServer& server, bool keepWords = true)
{
    server.config().sizeWidth = 4;
    server.config().maxChunkWords = 8192;
    server.config().keepWords = keepWords;
    server.config().flashCapacity = 128ull << 20;
    SimUpdateImage image;
    image.wordSize = 4;
    server.addImage(image);
}

bool supportAll(NrVariant&)
{
    return true;
}

// One unit on a bus, the messaging stack and short waits for a benchmark.
class QuarionRig {
public:
    QuarionRig()
    {
        char templ[] = "/tmp/quarion-bench-XXXXXX";
        fFolder = mkdtemp(templ) ? templ : "";
        setenv("XDG_DATA_HOME", fFolder.c_str(), 1);
        NrQuarionWaits w;
        w.infoSettleMs = 0;
        w.disconnectSettleMs = 10;
        w.updateModePauseMs = 20;
        w.channelTimerPeriodMs = 20;
        w.channelStartPollMs = 5;
        w.channelPurgeSteps = 1;
        w.channelPurgeStepMs = 10;
        NrQuarionDevice::setWaits(w);
        KvTlpMessaging_Init(0x2000);
    }
    ~QuarionRig()
    {
        KvTlpMessaging_Destroy();
        NrQuarionDevice::setWaits(NrQuarionWaits());
        std::string rm = "rm -rf '" + fFolder + "'";
        (void)std::system(rm.c_str());
    }
    bool ok() const { return !fFolder.empty(); }

    // The unit plugged in and identified; null when it was not.
    NrQuarionDevice* plugIn(bool keepWords)
    {
        // Updates back to back: the unit stays on the bus after each, rather
        // than restarting into the image as a real one does.
        SimQuarionConfig c;
        c.restartOffBusMs = -1;
        fUnit = std::make_shared<SimQuarionUnit>(0x4241, 0x01100000, c);
        configure(fUnit->updateServer(), keepWords);
        fBus.addPresent(fUnit);
        fUsb.vendorId = 0x0E41;
        fUsb.productId = 0x4241;
        fUsb.locationId = 0x01100000;
        fPlatform.kind = NrPlatformObject::kKindUsb;
        fPlatform.data = &fUsb;
        auto* device = new NrQuarionDevice(nullptr);
        if (device->initializeForPlatform(&fPlatform, supportAll) != 0) {
            delete device;
            return nullptr;
        }
        return device;
    }
    void unplug(NrQuarionDevice* device)
    {
        delete device;
        fBus.unplug(0x01100000);
    }
    SimQuarionUnit& unit() { return *fUnit; }

private:
    std::string fFolder;
    SimBus fBus;
    SimQuarionBulk fBulk{&fBus};
    std::shared_ptr<SimQuarionUnit> fUnit;
    NrUSBINFO fUsb;
    NrPlatformObject fPlatform;
};

void BM_QuarionUpdateOverMessagingStack(benchmark::State& state)
{
    QuarionRig rig;
    if (!rig.ok()) {
        state.SkipWithError("no folder");
        return;
    }
    const Bytes archive = flashArchive(imageArchive(kImageBytes));
    double dataSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        NrQuarionDevice* device = rig.plugIn(true);
        if (!device) {
            state.SkipWithError("not identified");
            break;
        }
        NrBuffer image(archive.data(), archive.size());
        state.ResumeTiming();
        if (device->startUpdate(image, 0) != 1)
            state.SkipWithError("update not started");
        device->waitForUpdateToFinish(0xFFFFFFFF);
        state.PauseTiming();
        if (rig.unit().flash().size() != kImageBytes)
            state.SkipWithError("image not written");
        dataSeconds += rig.unit().updateServer().dataPhaseSeconds();
        rig.unplug(device);
        state.ResumeTiming();
    }
    // The data phase (first chunk to end of update) against the payload
    // ceiling of a high-speed bulk link with 512-byte packets.
    if (dataSeconds > 0)
        state.counters["data MiB/s"] = static_cast<double>(state.iterations()) * kImageBytes / dataSeconds / (1 << 20);
    state.counters["link ceiling MiB/s"] = 49;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_QuarionUpdateOverMessagingStack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The heap the host adds from the start of an update to its end, beside the
// image itself: one copy of it is the least a host that keeps it can hold.
// The unit counts the words it receives without keeping them.
void BM_QuarionUpdatePeakHeap(benchmark::State& state)
{
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    QuarionRig rig;
    if (!rig.ok()) {
        state.SkipWithError("no folder");
        return;
    }
    const Bytes archive = flashArchive(imageArchive(bytes));
    long long added = 0;
    for (auto _ : state) {
        NrQuarionDevice* device = rig.plugIn(false);
        if (!device) {
            state.SkipWithError("not identified");
            break;
        }
        NrBuffer image(archive.data(), archive.size());
        const long long before = gLive.load();
        gPeak.store(before);
        if (device->startUpdate(image, 0) != 1)
            state.SkipWithError("update not started");
        device->waitForUpdateToFinish(0xFFFFFFFF);
        added = std::max(added, gPeak.load() - before);
        if (rig.unit().updateServer().image(0).updates == 0)
            state.SkipWithError("image not written");
        rig.unplug(device);
    }
    state.counters["peak MiB"] = static_cast<double>(added) / (1 << 20);
    state.counters["image MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["copies"] = static_cast<double>(added) / static_cast<double>(bytes);
}
BENCHMARK(BM_QuarionUpdatePeakHeap)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SameImageOverMemoryStream(benchmark::State& state)
{
    const Bytes ia = imageArchive(kImageBytes);
    NrUUE::InStreamGlue in(ia.data(), ia.size());
    NrUUE::ImageArchive archive;
    archive.ReadFromStream(in);
    NrUUE::UpdateEngine::UpdateOptions options;
    options.force = true;
    options.requestFlag = true;
    options.maxChunkBytes = 32768;
    double dataSeconds = 0;
    for (auto _ : state) {
        SimMemoryStream pipe;
        SimUpdateServer device;
        configure(device);
        device.start(pipe.deviceEnd());
        NrUUE::IOStreamUpdateEngine engine;
        auto r = engine.DoUpdates(archive, pipe.hostEnd(), options, nullptr);
        pipe.close();
        device.join();
        if (r.code != 0 || device.image(0).flash.size() != kImageBytes)
            state.SkipWithError("session failed");
        dataSeconds += device.dataPhaseSeconds();
    }
    if (dataSeconds > 0)
        state.counters["data MiB/s"] = static_cast<double>(state.iterations()) * kImageBytes / dataSeconds / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_SameImageOverMemoryStream)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
