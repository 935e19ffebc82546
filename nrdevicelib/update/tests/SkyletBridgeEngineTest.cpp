// The T3 and TX88 update engines against a simulated unit: what they refuse
// before they touch the bridge.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "BridgeTestSupport.h"
#include "CYPRESS_BRIDGE.h"
#include "MACHXO2_I2C.h"
#include "NrCySerialMsgPort.h"
#include "NrUsbControlEndpointMsgPort.h"
#include "NrWirelessSkyletT3UpdateEngine.h"
#include "NrWirelessSkyletTxUpdateEngine.h"
#include "SimBridgePlace.h"
#include "SimBus.h"
#include "SimCyBridge.h"
#include "SimMachXO2.h"
#include "SkyletTestSupport.h"
#include "UpdateTestSupport.h"

namespace {

// One place for the whole test: the fixture's SimBridgePlace, the simulated units and the unplug
// in run() have to name the same location.
constexpr uint32_t kLocation = 0x01200000;

// Keeps just the latest state. The engine reports from outside the test's own flow, so the value
// is atomic, and run() reads it once the engine has ended.
class Listener : public UpdateEngineListener {
public:
    void firmwareUpdateStateChange(UpdateEngineState state) override { last.store(state); }
    void firmwareUpdateProgress(float) override {}
    std::atomic<int> last{0};
};

class Counter : public INrSkyletRefreshCounter {
public:
    void setRefreshCount(uint32_t count) override { fCount.store(count); }
    uint32_t getRefreshCount() override { return fCount.load(); }

private:
    std::atomic<uint32_t> fCount{0};
};

// The code also seeds the patterns: 640 bytes of cfg from code and 32 bytes of ufm from code + 1,
// so the two parts differ from each other and between products.
Bytes logicImage(uint8_t code)
{
    LogicImageLayout layout;
    layout.hardwareCode = code;
    layout.cfg = patternBytes(40 * 16, code);
    layout.ufm = patternBytes(32, code + 1);
    return buildLogicFile(layout);
}

Bytes bridgeImage()
{
    BridgeImageLayout layout;
    layout.programAddress = 0x0000F000;
    layout.program = patternBytes(5000, 3);
    layout.configBlock = patternBytes(512, 4);
    return buildBridgeFile(layout);
}

// The images one after another; each descriptor {offset, length} as given,
// or, where a value is ~0u, the image's own.
Bytes archive(uint32_t productId, const std::vector<Bytes>& images,
              const std::vector<std::pair<uint32_t, uint32_t>>& places)
{
    FlashArchiveLayout layout;
    layout.productId = productId;
    for (size_t i = 0; i < images.size(); ++i) {
        // Taken before the insert below, so it is the current end of the data: 0 for the first
        // image and mcu.size() for the second. Offset and length are replaced independently, so a
        // case can spoil one and keep the other.
        uint32_t offset = static_cast<uint32_t>(layout.data.size());
        uint32_t length = static_cast<uint32_t>(images[i].size());
        if (places[i].first != ~0u)
            offset = places[i].first;
        if (places[i].second != ~0u)
            length = places[i].second;
        layout.descriptors.push_back({1, 0x01000000, offset, length});
        layout.data.insert(layout.data.end(), images[i].begin(), images[i].end());
    }
    return buildFlashArchive(layout);
}

// Owns what outlives one engine run: the waiting times, the listener, the counter and the status
// block. run() takes a fresh engine and unit, plugs the unit in, opens the ports on it and drives
// the engine to its final state.
class SkyletBridgeEngineTest : public ::testing::Test, protected SimBridgePlace {
protected:
    SkyletBridgeEngineTest() : SimBridgePlace(kLocation) {}
    void SetUp() override
    {
        // Cuts the engine's pauses to almost nothing, so that six cases do not wait on hardware
        // timings.
        times.reopenPauseMs = 1;
        times.settleMs = 0;
        times.betweenImagesMs = 0;
    }

    // Runs the engine of this unit on the archive to its end.
    int run(NrSkyletBridgeUpdateEngine& engine, SimSkyletUnit& unit, const Bytes& bytes)
    {
        // The unit has to be on the bus before the serial port is initialized, as the port finds
        // its bridge there.
        bus.addPresent(unit.bridge);
        NrCySerialMsgPort serial(&platform, kCySerialMode, nullptr, 0x04B4, 0x0004);
        EXPECT_EQ(0, serial.initialize(0x80, 0x82));
        NrUsbControlEndpointMsgPort control(&platform, kCyApiMode, 0, 0);
        control.setAlternateProductId(0x00FA);
        engine.setTimes(times);
        engine.setDelegate(&listener);
        EXPECT_EQ(0, engine.StartUpdate(&serial, &control, bytes.data(), bytes.size()));
        // The ports are locals of this method, so the engine must have finished with them before
        // it returns. A refused image still counts as a good start: StartUpdate gives 0 and the
        // failure shows only in the last state.
        EXPECT_TRUE(engine.waitForEnd(10000));
        // Frees the location for the next case, which plugs in a new unit at the same place.
        bus.unplug(kLocation);
        return listener.last.load();
    }

    NrSkyletEngineTimes times;
    Listener listener;
    Counter counter;
    DEVICE_STRUCT status = {};
};

TEST_F(SkyletBridgeEngineTest, ADescriptorOutsideTheImageIsRefusedBeforeAnyTraffic)
{
    const Bytes logic3 = logicImage(6);
    const Bytes logic88 = logicImage(0x83);
    const Bytes mcu = bridgeImage();
    // A length that is too great from any offset but 0: from mcu.size() it ends mcu.size() bytes
    // past the data, from 8 it ends 8 bytes past.
    const uint32_t whole = static_cast<uint32_t>(mcu.size() + logic88.size());
    constexpr uint32_t own = ~0u;
    struct Case {
        const char* name;
        bool tx88;
        std::vector<std::pair<uint32_t, uint32_t>> places;
    };
    // Lengths 15 and 31 stay within the data and so test the minimum size, while the others test
    // the range. 0x7FFFFFF0 + 16 is 0x80000000, which does not wrap in 32 bits, so that case is
    // about a far offset and not about overflow.
    const Case cases[] = {
        {"T3: logic past the end", false, {{own, static_cast<uint32_t>(logic3.size()) + 1}}},
        {"T3: logic starts past the end", false, {{0x7FFFFFF0u, 16}}},
        {"T3: logic shorter than its header", false, {{own, 15}}},
        {"TX88: logic past the end", true, {{own, own}, {static_cast<uint32_t>(mcu.size()), whole}}},
        // The logic image comes first in the normal order: it must not be
        // written when the bridge's image cannot be taken afterwards.
        {"TX88: bridge image past the end", true, {{8, whole}, {own, own}}},
        {"TX88: bridge image shorter than its header", true, {{own, 31}, {own, own}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The listener is shared by the cases; without the reset a kUpdateFailed left by the case
        // before could pass for this one's.
        listener.last.store(0);
        SimCyBridgeConfig config;
        config.downMs = 5;
        SimSkyletUnit unit = c.tx88 ? SimSkyletUnit::TX88(kLocation, config, SimMachXO2Config())
                                    : SimSkyletUnit::T3(kLocation, false, SimMachXO2Config(), SimMachXO2Config());
        CYPRESS_BRIDGE bridge;
        MACHXO2_I2C cpld;
        testing::internal::CaptureStderr();
        int end = 0;
        if (c.tx88) {
            NrWirelessSkyletTxUpdateEngine engine(0x190102);
            engine.initialize(&counter, 0x80, 0x82, &status, &cpld, &bridge, false);
            // The bridge image is stored first and the logic image second, so places[0] belongs to
            // the bridge and places[1] to the logic. The product id equals the engine's own, which
            // leaves the descriptor as the reason for refusal.
            end = run(engine, unit, archive(0x190102, {mcu, logic88}, c.places));
        } else {
            NrWirelessSkyletT3UpdateEngine engine(0x190104);
            engine.initialize(&counter, 0x80, 0x82, &status, &cpld, &bridge);
            end = run(engine, unit, archive(0x190104, {logic3}, c.places));
        }
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ(kUpdateFailed, end);
        // An empty control log shows that the refusal came before any control request, and the
        // missing "waiting for" trace that the engine had not begun to wait for the serial port
        // either.
        EXPECT_TRUE(unit.bridge->controlLog().empty());
        EXPECT_NE(std::string::npos, trace.find("does not hold an image")) << trace;
        EXPECT_EQ(std::string::npos, trace.find("waiting for pCySerialPort")) << trace;
        // Names the step that must fail. For the TX88 an untouched logic offset means that the
        // bridge image is the bad one. The T3 cases have a single place, so tx88 must be tested
        // first to keep places[1] from being read there.
        EXPECT_NE(std::string::npos, trace.find(c.tx88 && c.places[1].first == own ? "updateMcu() failed"
                                                                                   : "updateCpld() failed"));
    }
}

} // namespace
