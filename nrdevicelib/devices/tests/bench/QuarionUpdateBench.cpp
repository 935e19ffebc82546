// A whole update of an 8 MiB image into a simulated floor unit over the
// messaging stack (bulk channel, stream, update engine), next to the same
// image over the in-memory stream of the update protocol.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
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

namespace {

constexpr size_t kImageBytes = 8u << 20;
constexpr uint32_t kWords = kImageBytes / 4;

std::vector<uint32_t> words()
{
    std::vector<uint32_t> w(kWords);
    uint32_t x = 12345;
    for (auto& v : w)
        v = x = x * 1103515245u + 12345u;
    return w;
}

Bytes imageArchive()
{
    IaImage image;
    image.version = 1;
    image.wordSize = 4;
    image.words = words();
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

void configure(SimUpdateServer& server)
{
    server.config().sizeWidth = 4;
    server.config().maxChunkWords = 8192;
    SimUpdateImage image;
    image.wordSize = 4;
    server.addImage(image);
}

bool supportAll(NrVariant&)
{
    return true;
}

void BM_QuarionUpdateOverMessagingStack(benchmark::State& state)
{
    char templ[] = "/tmp/quarion-bench-XXXXXX";
    if (!mkdtemp(templ)) {
        state.SkipWithError("no folder");
        return;
    }
    setenv("XDG_DATA_HOME", templ, 1);
    NrQuarionWaits w;
    w.infoSettleMs = 0;
    w.disconnectSettleMs = 10;
    w.updateModePauseMs = 20;
    w.channelTimerPeriodMs = 20;
    w.channelStartPollMs = 5;
    w.channelPurgeSteps = 1;
    w.channelPurgeStepMs = 10;
    NrQuarionDevice::setWaits(w);
    const Bytes archive = flashArchive(imageArchive());
    SimBus bus;
    SimQuarionBulk bulk(&bus);
    KvTlpMessaging_Init(0x2000);
    double dataSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto unit = std::make_shared<SimQuarionUnit>(0x4241, 0x01100000);
        configure(unit->updateServer());
        bus.addPresent(unit);
        NrUSBINFO usb;
        usb.vendorId = 0x0E41;
        usb.productId = 0x4241;
        usb.locationId = 0x01100000;
        NrPlatformObject platform;
        platform.kind = NrPlatformObject::kKindUsb;
        platform.data = &usb;
        auto* device = new NrQuarionDevice(nullptr);
        if (device->initializeForPlatform(&platform, supportAll) != 0) {
            state.SkipWithError("not identified");
            delete device;
            break;
        }
        NrBuffer image(archive.data(), archive.size());
        state.ResumeTiming();
        if (device->startUpdate(image, 0) != 1)
            state.SkipWithError("update not started");
        device->waitForUpdateToFinish(0xFFFFFFFF);
        state.PauseTiming();
        if (unit->flash().size() != kImageBytes)
            state.SkipWithError("image not written");
        dataSeconds += unit->updateServer().dataPhaseSeconds();
        delete device;
        bus.unplug(0x01100000);
        state.ResumeTiming();
    }
    KvTlpMessaging_Destroy();
    NrQuarionDevice::setWaits(NrQuarionWaits());
    // The data phase (first chunk to end of update) against the payload
    // ceiling of a high-speed bulk link with 512-byte packets.
    if (dataSeconds > 0)
        state.counters["data MiB/s"] = static_cast<double>(state.iterations()) * kImageBytes / dataSeconds / (1 << 20);
    state.counters["link ceiling MiB/s"] = 49;
    std::string rm = std::string("rm -rf '") + templ + "'";
    (void)std::system(rm.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_QuarionUpdateOverMessagingStack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_SameImageOverMemoryStream(benchmark::State& state)
{
    const Bytes ia = imageArchive();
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
