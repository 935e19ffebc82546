// A whole update of an 8 MiB image to a simulated Calvex unit through the
// library: throughput, and the control requests per KiB of image beside the
// least that 64-byte pieces allow.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "NrCalvexDevice.h"
#include "NrDeviceLib.h"
#include "NrUsbLocation.h"
#include "SimBus.h"
#include "SimCalvexDevice.h"

namespace {

using Bytes = std::vector<unsigned char>;

void be32(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

void chunk(Bytes& out, const char* id, const Bytes& data)
{
    out.insert(out.end(), id, id + 4);
    be32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// One node, one image of 2-byte words, inside a flash archive for productId.
Bytes archiveOf(uint32_t productId, size_t words)
{
    Bytes ia{'N', 'r', 'I', 'A'};
    for (uint32_t v : {2u, 1u, 0u, 0u, 1u, 0u, 0x01000000u, 0u, 2u, static_cast<uint32_t>(words), 0u, 0u, 0u, 0u})
        be32(ia, v);
    for (size_t i = 0; i < words; ++i) {
        ia.push_back(static_cast<unsigned char>(i >> 3));
        ia.push_back(static_cast<unsigned char>(i * 13));
    }
    Bytes body{'N', 'r', 'F', 'F'};
    Bytes head;
    for (uint32_t w : {0u, 0u, productId, 0u, static_cast<uint32_t>(ia.size()), 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u})
        be32(head, w);
    chunk(body, "HEAD", head);
    Bytes dinf;
    for (uint32_t w : {1u, 0x01000000u, 0u, static_cast<uint32_t>(ia.size())})
        be32(dinf, w);
    chunk(body, "dinf", dinf);
    chunk(body, "data", ia);
    Bytes out;
    chunk(out, "FORM", body);
    return out;
}

class EndWaiter : public INrDeviceLibNotificationDelegate {
public:
    void handleNrDeviceLibNotification(DEVHANDLE, const NrString& name, const NrVariant&, void*) override
    {
        if (name == "DeviceUpdateFinished" || name == "DeviceUpdateFailed") {
            std::lock_guard<std::mutex> hold(fLock);
            fEnded = true;
            fFailed = name == "DeviceUpdateFailed";
            fChanged.notify_all();
        }
    }
    bool wait()
    {
        std::unique_lock<std::mutex> hold(fLock);
        fChanged.wait(hold, [this] { return fEnded; });
        fEnded = false;
        return !fFailed;
    }

private:
    std::mutex fLock;
    std::condition_variable fChanged;
    bool fEnded = false;
    bool fFailed = false;
};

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

    lib->setNotificationDelegate(nullptr, nullptr);
    lib->terminate();
    NrDeviceLib::DestroyDeviceLib(lib);
}

} // namespace

BENCHMARK(WholeUpdate8MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
