// The USB-serial bridge's two paths on the simulated bridge: its firmware
// written in 4096-byte vendor requests by the bridge programmer, beside the
// same requests handed straight to the simulated bridge (the wire's own
// minimum here); and 16-byte logic-device pages through the I2C port and
// the nine-call layer, beside the same bytes handed straight to the chip.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "BridgeTestSupport.h"
#include "CYPRESS_BRIDGE.h"
#include "NrCySerialMsgPort.h"
#include "NrUsbControlEndpointMsgPort.h"
#include "SimBus.h"
#include "SimCyBridge.h"
#include "SimI2cRegisters.h"
#include "SkyletTestSupport.h"

namespace {

// The USB description given to the ports and the simulated bridge both carry this location, so the
// two refer to the same place on the bus.
constexpr uint32_t kLocation = 0x01200000;

// One simulated bridge with the ports and programmer that reach it. Raw pointers tie the members
// together: platform points at usb, and programmer is handed both ports. Members are destroyed in
// reverse order, so the programmer goes before the ports, and the ports before the USB data and
// the bus; keep the declarations in this order.
struct Rig {
    explicit Rig(bool inBootloader)
    {
        NrUsbControlRetryTimes retry;
        retry.pauseMs = 0;
        bus.setRetryTimes(retry);
        usb.vendorId = 0x04B4;
        usb.productId = inBootloader ? 0x00FA : 0x0004;
        usb.locationId = kLocation;
        platform.kind = NrPlatformObject::kKindUsb;
        platform.data = &usb;
        bridge = std::make_shared<SimCyBridge>(kLocation, SimCyBridgeConfig(), inBootloader);
        bus.addPresent(bridge);
        chip = std::make_shared<SimI2cRecorder>();
        // 0x80 is also the first byte of the page sent through the port below, which is how those
        // writes reach this recorder.
        bridge->i2c().attach(0x80, chip);
        control.reset(new NrUsbControlEndpointMsgPort(&platform, kCyApiMode, 0, 0));
        serial.reset(new NrCySerialMsgPort(&platform, kCySerialMode, nullptr, 0x04B4, 0x0004));
        serial->initialize(0x80, 0x82);
        programmer.initialize(serial.get(), control.get(), 0x80, 0x82);
    }
    SimBus bus;
    NrUSBINFO usb;
    NrPlatformObject platform;
    std::shared_ptr<SimCyBridge> bridge;
    std::shared_ptr<SimI2cRecorder> chip;
    std::unique_ptr<NrUsbControlEndpointMsgPort> control;
    std::unique_ptr<NrCySerialMsgPort> serial;
    CYPRESS_BRIDGE programmer;
};

// Seed 5 is also what the wire-minimum bench uses, so both send the same program bytes for a given
// size.
BridgeBytes firmware(size_t bytes)
{
    BridgeImageLayout layout;
    layout.program = patternBytes(bytes, 5);
    layout.configBlock = patternBytes(512, 6);
    return buildBridgeFile(layout);
}

void BM_BridgeFirmwareThroughTheProgrammer(benchmark::State& state)
{
    Rig rig(true);
    const BridgeBytes file = firmware(static_cast<size_t>(state.range(0)));
    // Opened before the loop, so the cost of opening stays out of the measured time.
    rig.control->open();
    for (auto _ : state) {
        MCU_FILE mcu;
        FillMcuFile(mcu, file.data());
        // FillMcuFile reads from the start of the file, while the update gets the bytes after the
        // first 32, with the length reduced to match.
        if (!rig.programmer.Update(nullptr, nullptr, nullptr, nullptr, CYPRESS_BRIDGE::CYBRIDGE_PROGRAM_FLAG,
                                   nullptr, &mcu, file.data() + 32, static_cast<unsigned>(file.size() - 32)))
            state.SkipWithError("the update failed");
    }
    // Counts program bytes only, not the 512-byte configuration block: 500 runs of 65536 give
    // 32,768,000 bytes. The wire bench counts the same way, so their rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BridgeFirmwareWireMinimum(benchmark::State& state)
{
    Rig rig(true);
    BridgeBytes program = patternBytes(static_cast<size_t>(state.range(0)), 5);
    for (auto _ : state) {
        // A 65536-byte program takes 16 requests, the last one starting at 61440.
        for (size_t done = 0; done < program.size(); done += 4096) {
            // The final block shrinks when the size is no multiple of 4096: 10000 bytes would go
            // as 4096, 4096 and 1808.
            uint16_t block = static_cast<uint16_t>(program.size() - done < 4096 ? program.size() - done : 4096);
            // The offset travels as two 16-bit halves, high half first: 61440 gives 0 and 0xF000,
            // and 65536 would give 1 and 0.
            rig.bridge->controlTransfer(0x40, 0xB3, static_cast<uint16_t>(done >> 16),
                                        static_cast<uint16_t>(done & 0xFFFF), program.data() + done, block);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_LogicPagesThroughTheI2cPort(benchmark::State& state)
{
    Rig rig(false);
    rig.serial->open();
    // The 21 bytes are the chip's 0x80, four leading bytes and 16 data bytes, which the
    // initializer leaves at zero.
    unsigned char page[21] = {0x80, 0x70, 0x00, 0x00, 0x01};
    for (auto _ : state) {
        for (int i = 0; i < 64; ++i)
            if (!rig.programmer.I2C_Engine(page, nullptr, sizeof(page), 0, false))
                state.SkipWithError("a page write failed");
    }
    // Only the 16 data bytes of a page count, so one iteration is 64 * 16 = 1024 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 16);
}

void BM_LogicPagesStraightToTheChip(benchmark::State& state)
{
    Rig rig(false);
    // The same page without the leading 0x80, since nothing has to select the chip here: 4 + 16 =
    // 20 bytes.
    const unsigned char page[20] = {0x70, 0x00, 0x00, 0x01};
    for (auto _ : state) {
        for (int i = 0; i < 64; ++i)
            rig.chip->i2cWrite(page, sizeof(page), true);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 16);
}

} // namespace

// Fixed counts: the simulated bridge keeps a record of every request.
BENCHMARK(BM_BridgeFirmwareThroughTheProgrammer)->Arg(65536)->Iterations(500);
BENCHMARK(BM_BridgeFirmwareWireMinimum)->Arg(65536)->Iterations(500);
BENCHMARK(BM_LogicPagesThroughTheI2cPort)->Iterations(2000);
BENCHMARK(BM_LogicPagesStraightToTheChip)->Iterations(2000);
