// A whole file dump of the largest image (65535 bytes) to a simulated
// Trevo ViDEV that answers every frame at once, with the receive thread
// polling every 10 ms as the protocol has it, and woken by input instead.
// Beside the time: what the frames need on a classic MIDI wire (10 bits a
// byte at 31250 baud), the reply round trips, and how much of the time the
// host spent waiting for replies. A plain copy of the image is the same-run
// baseline of the machine's speed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "NrMidiFileDumpUpdateEngine.h"
#include "NrSystemMidiMsgPort.h"
#include "SimMidiDevice.h"
#include "UpdateTestSupport.h"

namespace {

constexpr uint32_t kTrevo = 0x00110003;
constexpr size_t kImage = 65535;

Bytes image()
{
    Bytes b(kImage);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(i * 131 + 17);
    return b;
}

class Done : public UpdateEngineListener {
public:
    void firmwareUpdateStateChange(UpdateEngineState) override {}
    void firmwareUpdateProgress(float) override {}
};

void runDump(benchmark::State& state, bool wakeOnInput)
{
    SimMidiService service;
    const Bytes data = image();
    FlashArchiveLayout layout;
    layout.productId = kTrevo;
    layout.data = data;
    layout.descriptors.push_back({1, 0x01000000, 0, static_cast<uint32_t>(data.size())});
    const Bytes archive = buildFlashArchive(layout);
    double wireBytes = 0, trips = 0, waited = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto device = std::make_shared<SimMidiDevice>(SimMidiDevice::kTrevoViDEV, 1, &service);
        NrSystemMidiMsgPort port(nullptr, kUpdateMode, "TREVO 3", "TREVO 3");
        NrMidiPortTimes pt;
        pt.capturePauseMs = 0;
        port.setTimes(pt);
        port.initializeForPlatform();
        port.open();
        NrMidiFileDumpUpdateEngine engine(kTrevo, 32, "Trevo3.bin");
        NrMidiFileDumpTimes t;
        t.wakeOnInput = wakeOnInput;
        engine.setTimes(t);
        engine.initialize();
        Done done;
        engine.setDelegate(&done);
        state.ResumeTiming();
        engine.StartUpdate(&port, archive.data(), archive.size());
        engine.waitForEnd(0xFFFFFFFFu);
        state.PauseTiming();
        if (engine.lastResult() != 0 || device->flash() != data)
            state.SkipWithError("the dump did not complete");
        wireBytes = 0;
        for (const Bytes& f : device->framesFromHost())
            wireBytes += static_cast<double>(f.size());
        trips = static_cast<double>(engine.replyWaits());
        waited = static_cast<double>(engine.waitedMicros()) / 1000.0;
        state.ResumeTiming();
    }
    state.counters["wire_ms_31250baud"] = wireBytes * 10.0 / 31250.0 * 1000.0;
    state.counters["reply_round_trips"] = trips;
    state.counters["host_waiting_ms"] = waited;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kImage));
}

void BM_FileDump_Poll10ms(benchmark::State& state)
{
    runDump(state, false);
}

void BM_FileDump_WakeOnInput(benchmark::State& state)
{
    runDump(state, true);
}

void BM_PlainCopy(benchmark::State& state)
{
    const Bytes data = image();
    Bytes out(data.size());
    for (auto _ : state) {
        std::memcpy(out.data(), data.data(), data.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kImage));
}

} // namespace

BENCHMARK(BM_PlainCopy);
BENCHMARK(BM_FileDump_WakeOnInput)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FileDump_Poll10ms)->Unit(benchmark::kMillisecond)->Iterations(1);
