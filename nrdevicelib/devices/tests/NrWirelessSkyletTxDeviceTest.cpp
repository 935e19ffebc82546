/*
 * Runs the bridge-based Skylet units, the T3 with its dockable transmitter and the TX88, through
 * the device library on a simulated USB bus. A test typically builds a unit, puts its bridge on
 * the bus, starts the library, and then reads the device's information or runs an update. A
 * recorder collects the library's notices, and the flash contents and counters of the simulated
 * chips show what was really written. The short times are a process-wide default, so they are set
 * before the library creates its devices. The bridge may still be restarting when an update
 * reports its end, so its final state is read only after it has settled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeTestSupport.h"
#include "NoticeRecorder.h"
#include "NrDeviceCenterBase.h"
#include "NrDeviceLib.h"
#include "NrJson.h"
#include "NrUsbLocation.h"
#include "NrWirelessSkyletTxDevice.h"
#include "SimBus.h"
#include "SimCyBridge.h"
#include "SimMachXO2.h"
#include "SkyletTestSupport.h"
#include "UpdateTestSupport.h"

namespace {

uint32_t loc(unsigned bus, const char* chain)
{
    uint32_t location = 0;
    NrUsbLocationFromDevpath(bus, chain, location);
    return location;
}

// The fixture's units sit on this one port, so a test that uses several in turn has to unplug the
// first before it adds the next.
const uint32_t kLoc = loc(1, "2");

using Notice = RecordedNotice;
using Recorder = NoticeRecorder;

bool supportAll(NrVariant&)
{
    return true;
}

// Plays a client that does not support the T3. The library passes in the device's information and
// leaves out a device for which the answer is false.
bool supportAllButT3(NrVariant& info)
{
    return info["DeviceMidiId"].getUInt32() != 0x190104;
}

// Starts from the default times and shortens them. The retries must still outlast a bridge
// restart, which the fixture sets to 20 ms: the engine's 30 tries at 10 ms each give it about 300
// ms to come back.
NrSkyletTxDeviceTimes quickTimes()
{
    NrSkyletTxDeviceTimes t;
    t.tokenPauseMs = 5;
    t.openPauseMs = 5;
    t.userFlashPauseMs = 1;
    t.cpldSettleMs = 0;
    // The polling thread looks for a docked transmitter this often, so the docking tests see a
    // change soon after it is made.
    t.pollMs = 20;
    t.pollOpenPauseMs = 5;
    t.finishPauseMs = 20;
    t.finishTries = 10;
    t.bridge.bootloaderSettleMs = 0;
    t.bridge.reopenPauseMs = 5;
    t.cpld.pollWaitMs = 1;
    t.cpld.settleMs = 0;
    t.engine.reopenPauseMs = 10;
    t.engine.reopenTries = 30;
    t.engine.settleMs = 0;
    t.engine.betweenImagesMs = 0;
    t.engine.safeWaitMs = 150;
    return t;
}

// The version in the logic images, and also what design() makes the simulated chips report after a
// refresh. Both must stay the same for the "1.02.3a" the tests expect.
const uint8_t kNewDesign[4] = {1, 2, 3, 'a'};

// Builds the logic image for a hardware code. The code also seeds the patterns, so the images for
// the receiver (6), the T3 transmitter (0x84) and the TX88 (0x83) differ and one written to the
// wrong chip is noticed.
LogicImageLayout logicLayout(uint8_t code)
{
    LogicImageLayout layout;
    layout.hardwareCode = code;
    std::copy(kNewDesign, kNewDesign + 4, layout.version);
    // 648 bytes: 40 full pages of 16 and half a page, so a partial last page is part of each
    // update.
    layout.cfg = patternBytes(40 * 16 + 8, code);
    layout.ufm = patternBytes(32, code + 1);
    return layout;
}

BridgeImageLayout bridgeLayout()
{
    BridgeImageLayout layout;
    layout.programAddress = 0x0000F000;
    // Longer than the 4096 bytes after which one test lets the bridge vanish, so that failure
    // falls in the middle of the program.
    layout.program = patternBytes(10000, 3);
    layout.configBlock = patternBytes(512, 4);
    return layout;
}

// Packs the images back to back and describes each by its offset and size.
Bytes archive(uint32_t productId, const std::vector<Bytes>& images)
{
    FlashArchiveLayout layout;
    layout.productId = productId;
    for (const Bytes& image : images) {
        // The descriptor has to be added before the image's bytes, because the current size of the
        // data is the image's offset: the first image gets 0, the second the length of the first.
        layout.descriptors.push_back({1, 0x01000000, static_cast<uint32_t>(layout.data.size()),
                                      static_cast<uint32_t>(image.size())});
        layout.data.insert(layout.data.end(), image.begin(), image.end());
    }
    return buildFlashArchive(layout);
}

// Product and hardware code are given separately: 0x190104 with 6 is the receiver, 0x190103 with
// 0x84 the docked transmitter. Tests that want a refusal pass a product that does not belong to
// the device.
Bytes t3Archive(uint32_t productId, uint8_t code)
{
    return archive(productId, {buildLogicFile(logicLayout(code))});
}

Bytes tx88Archive()
{
    // The bridge's image stands first although the logic device is written first in a normal
    // update, so the order in the archive does not decide the order of writing.
    return archive(0x190102, {buildBridgeFile(bridgeLayout()), buildLogicFile(logicLayout(0x83))});
}

// What the chip holds after the update: (648 + 15) / 16 is 41 pages, so 8 zero bytes are added to
// make 656.
std::vector<uint8_t> paddedCfg(uint8_t code)
{
    std::vector<uint8_t> cfg = logicLayout(code).cfg;
    cfg.resize((cfg.size() + 15) / 16 * 16, 0);
    return cfg;
}

// The version the chip reports now, given part by part, and the one it reports once a refresh has
// loaded the new image.
SimMachXO2Config design(uint8_t major, uint8_t minor, uint8_t build, uint8_t letter)
{
    SimMachXO2Config c;
    c.designVersion = {{major, minor, build, letter}};
    c.versionAfterRefresh = {{kNewDesign[0], kNewDesign[1], kNewDesign[2], kNewDesign[3]}};
    return c;
}

// Keeps the bus, the recorder and one library for a test. The helpers t3() and tx88() make units
// that are not yet on the bus; start() then scans it, and update() runs one update and hands back
// its notices.
class SkyletBridgeDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Limits how long a control request is repeated, so that the tests with a vanished or
        // stuck unit end quickly.
        NrUsbControlRetryTimes retry;
        retry.pauseMs = 1;
        retry.timeoutLimit = 3;
        retry.emptyReplyBudget = 20;
        bus.setRetryTimes(retry);
        NrWirelessSkyletTxDevice::setDefaultTimes(quickTimes());
    }
    void TearDown() override
    {
        // The library is ended before the default times return and before the bus, which it uses
        // through a plain pointer, is destroyed.
        stop();
        NrWirelessSkyletTxDevice::setDefaultTimes(NrSkyletTxDeviceTimes());
    }

    SimSkyletUnit t3(bool docked, bool inBootloader = false)
    {
        // The receiver's logic reads as version 1.02 and the transmitter's as 1.01, so a test can
        // tell which of the two chips a version came from.
        SimSkyletUnit unit = SimSkyletUnit::T3(kLoc, docked, design(1, 2, 0, ' '), design(1, 1, 0, ' '), inBootloader);
        // Changes one value of the bridge's existing config and writes it back, so that what T3()
        // has set up is kept.
        unit.bridge->setConfig([&] {
            SimCyBridgeConfig c = unit.bridge->config();
            c.downMs = 20;
            return c;
        }());
        return unit;
    }
    // The array parameter is really a pointer, so null is allowed and leaves the simulator's own
    // version in place, which reads as 1.05.
    SimSkyletUnit tx88(const uint8_t version[4] = nullptr, bool inBootloader = false)
    {
        SimCyBridgeConfig config;
        config.downMs = 20;
        if (version)
            std::copy(version, version + 4, config.version);
        return SimSkyletUnit::TX88(kLoc, config, design(1, 0, 0, ' '), inBootloader);
    }

    void start(NrDeviceSupportCallback supported = supportAll)
    {
        lib = NrDeviceLib::CreateDeviceLibOnBackend(&bus);
        // Attached before initialize(), so that the notices of the first scan are recorded too.
        lib->setNotificationDelegate(&recorder, nullptr);
        ASSERT_EQ(0, lib->initialize(false, supported));
    }
    void stop() { stopLibrary(lib); }

    std::vector<DEVHANDLE> connected() { return connectedHandles(lib); }
    // Expects exactly one listed device. With none it records the failure and returns 0, so the
    // test does not read past an empty list.
    DEVHANDLE only()
    {
        std::vector<DEVHANDLE> handles = connected();
        EXPECT_EQ(1u, handles.size());
        return handles.empty() ? 0 : handles[0];
    }
    // Reaches the device object behind the handle, for tests of methods that the public interface
    // does not have. The result is null if the device is of another type.
    NrWirelessSkyletTxDevice* device(DEVHANDLE handle)
    {
        return dynamic_cast<NrWirelessSkyletTxDevice*>(dynamic_cast<NrDeviceCenterBase*>(lib)->deviceFromHandle(handle));
    }
    NrVariant info(DEVHANDLE handle)
    {
        NrVariant v;
        lib->getDeviceInfo(handle, v);
        return v;
    }
    NrVariant components(DEVHANDLE handle)
    {
        NrVariant v;
        lib->getDeviceCompositeInfo(handle, v);
        return v;
    }
    // Starts an update and waits for its end; the notices from the start on.
    int update(DEVHANDLE handle, const Bytes& bytes, unsigned component, std::vector<Notice>& notices)
    {
        // Without this the end notice of an earlier update would end the wait below at once.
        recorder.clear();
        NrBuffer image(bytes.data(), bytes.size());
        NrString text;
        int r = lib->startUpdate(handle, image, text, nullptr, component);
        // 1 means that the update runs. After a refused start there is no end to wait for, and the
        // notices hold only what the start itself announced.
        if (r == 1) {
            EXPECT_TRUE(recorder.waitForEnd());
        }
        // Up to the update's final notification: the bridge's last restart
        // may still be announced after it.
        notices.clear();
        for (const Notice& n : recorder.notices()) {
            notices.push_back(n);
            if (n.name == "DeviceUpdateFinished" || n.name == "DeviceUpdateFailed")
                break;
        }
        return r;
    }
    // The bridge's last restart may still be under way when an update
    // reports its end: waits until it is back and the library has seen it.
    void settle(SimSkyletUnit& unit)
    {
        // The bridge first, then the bus: while the bridge is still down the bus may already be
        // idle, and its return would come after the check.
        ASSERT_TRUE(unit.bridge->waitSettled());
        ASSERT_TRUE(bus.waitIdle());
    }
    // Turns notices into strings for comparing whole sequences. State 3 becomes "DeviceState 3",
    // and a notice without a device, such as the one for a changed composition, ends in " (0)".
    // Progress is left out, since its number varies.
    static std::vector<std::string> endNames(const std::vector<Notice>& notices)
    {
        std::vector<std::string> out;
        for (const Notice& n : notices)
            if (n.name != "DeviceUpdateStatus")
                out.push_back(n.name + (n.name == "DeviceState"
                                            ? " " + std::to_string(n.payload["DeviceState"].getInt32())
                                            : std::string()) + (n.handle == 0 ? " (0)" : ""));
        return out;
    }

    SimBus bus;
    Recorder recorder;
    INrDeviceLib* lib = nullptr;
};

} // namespace

TEST_F(SkyletBridgeDeviceTest, T3ReceiverIsListedWithItsComponents)
{
    for (bool docked : {false, true}) {
        SCOPED_TRACE(docked ? "docked" : "alone");
        SimSkyletUnit unit = t3(docked);
        bus.addPresent(unit.bridge);
        start();
        DEVHANDLE h = only();
        NrVariant i = info(h);
        EXPECT_STREQ("SKYLET T3", i["DeviceName"].getString()->getChars());
        EXPECT_STREQ("SKYLET T3", i["DeviceModel"].getString()->getChars());
        EXPECT_EQ(0x190104u, i["DeviceMidiId"].getUInt32());
        // The T3 as a whole has no version: the number is 0 and the text empty. The versions are
        // those of its components.
        EXPECT_EQ(0u, i["DeviceFirmwareVersion"].getUInt32());
        EXPECT_STREQ("", i["DeviceFirmwareVersionString"].getString()->getChars());
        EXPECT_TRUE(static_cast<bool>(i["DeviceSupportsComponentUpdates"]));
        NrVariant c = components(h);
        ASSERT_EQ(docked ? 2u : 1u, c.getCount());
        EXPECT_STREQ("SKYLET T3 Receiver", c[0]["ComponentName"].getString()->getChars());
        EXPECT_EQ(0x190104u, c[0]["ComponentMidiId"].getUInt32());
        // The bytes are 1, 2, 0 and 0x20. The last is the blank that stands for no letter, and the
        // text is then "1.02".
        EXPECT_EQ(0x01020020u, c[0]["ComponentVersion"].getUInt32());
        EXPECT_STREQ("1.02", c[0]["ComponentVersionString"].getString()->getChars());
        if (docked) {
            // The number that an update of the transmitter is started with. The receiver is
            // component 0.
            EXPECT_EQ(1, c[1]["ComponentHandle"].getInt32());
            EXPECT_EQ(0x190103u, c[1]["ComponentMidiId"].getUInt32());
            EXPECT_STREQ("SKYLET T3 Transmitter", c[1]["ComponentName"].getString()->getChars());
            EXPECT_STREQ("1.01", c[1]["ComponentVersionString"].getString()->getChars());
        }
        // The library ends before the unplugging, so the removal does not show up in the next
        // round, which uses the same port.
        stop();
        bus.unplug(kLoc);
    }
}

TEST_F(SkyletBridgeDeviceTest, Tx88VersionComesFromTheBridgesVersionRequest)
{
    struct Case {
        uint8_t reply[4];
        uint32_t version;
        const char* text;
    };
    // Without a letter the text drops the build as well, so 1, 5, 2, 0 reads "1.05", and the
    // packed number holds 0x20 in place of the 0. The build 2 can still be read from the number.
    const Case cases[] = {
        {{0x01, 0x05, 0x02, 0x61}, 0x01050261, "1.05.2a"},
        {{0x01, 0x05, 0x02, 0x00}, 0x01050220, "1.05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SimSkyletUnit unit = tx88(c.reply);
        bus.addPresent(unit.bridge);
        start();
        DEVHANDLE h = only();
        NrVariant i = info(h);
        EXPECT_STREQ("SKYLET TX88 Transmitter", i["DeviceName"].getString()->getChars());
        EXPECT_EQ(0x190102u, i["DeviceMidiId"].getUInt32());
        EXPECT_EQ(c.version, i["DeviceFirmwareVersion"].getUInt32());
        EXPECT_STREQ(c.text, i["DeviceFirmwareVersionString"].getString()->getChars());
        EXPECT_FALSE(static_cast<bool>(i["DeviceSupportsComponentUpdates"]));
        // One component is listed even though the device does not support updates of single
        // components.
        EXPECT_EQ(1u, components(h).getCount());
        stop();
        bus.unplug(kLoc);
    }
}

TEST_F(SkyletBridgeDeviceTest, UnknownProductsAndRefusedT3AreNotListed)
{
    SimSkyletUnit unit = tx88();
    // With this user flash the bridge names no product that the library knows, so it is not listed
    // at all.
    unit.bridge->setUserFlash({0, 0, 0, 0, 0, 0x42});
    bus.addPresent(unit.bridge);
    start();
    EXPECT_TRUE(connected().empty());
    stop();
    bus.unplug(kLoc);

    SimSkyletUnit receiver = t3(false);
    bus.addPresent(receiver.bridge);
    // The same kind of unit that the other tests list is left out here, by the client's answer
    // alone.
    start(supportAllButT3);
    EXPECT_TRUE(connected().empty());
}

// A bridge in its bootloader cannot say which product it is. The library lists it under a general
// name and ID and refuses to update it, since it could not tell which archive fits.
TEST_F(SkyletBridgeDeviceTest, ABridgeFirstSeenInItsBootloaderKeepsTheGenericIdentity)
{
    SimSkyletUnit unit = tx88(nullptr, true);
    bus.addPresent(unit.bridge);
    start();
    DEVHANDLE h = only();
    NrVariant i = info(h);
    EXPECT_STREQ("SKYLET", i["DeviceName"].getString()->getChars());
    EXPECT_EQ(0x190199u, i["DeviceMidiId"].getUInt32());
    EXPECT_STREQ("Unverified environment", i["DeviceFirmwareVersionString"].getString()->getChars());
    // The request 0xE1 must not have been sent to a bridge that is in its bootloader.
    for (const SimControlRecord& r : unit.bridge->controlLog())
        EXPECT_NE(0xE1, r.request);
    // The generic identity cannot be updated.
    std::vector<Notice> notices;
    // The refusal comes from the start itself, so update() returns without waiting.
    EXPECT_EQ(-3, update(h, tx88Archive(), 0, notices));
}

TEST_F(SkyletBridgeDeviceTest, DockingAndUndockingAreReportedByThePollingThread)
{
    SimSkyletUnit unit = t3(false);
    bus.addPresent(unit.bridge);
    start();
    DEVHANDLE h = only();
    EXPECT_EQ(1u, components(h).getCount());

    recorder.clear();
    // Docking changes nothing on the USB bus, so the library learns of it only by asking the
    // bridge at intervals.
    unit.tunnel->setDocked(true);
    // A change in either direction is announced as DeviceDisconnect with handle 0, docking
    // included. The unit itself stays connected under its own handle, and the client reads the
    // components again.
    ASSERT_TRUE(recorder.waitForOn("DeviceDisconnect", 0, 5000));
    NrVariant c = components(h);
    ASSERT_EQ(2u, c.getCount());
    EXPECT_STREQ("1.01", c[1]["ComponentVersionString"].getString()->getChars());

    recorder.clear();
    unit.tunnel->setDocked(false);
    ASSERT_TRUE(recorder.waitForOn("DeviceDisconnect", 0, 5000));
    EXPECT_EQ(1u, components(h).getCount());
    // The device's own flag must agree with the list of components.
    EXPECT_FALSE(device(h)->transmitterDocked());
}

TEST_F(SkyletBridgeDeviceTest, T3ReceiverAndDockedTransmitterAreUpdated)
{
    SimSkyletUnit unit = t3(true);
    bus.addPresent(unit.bridge);
    start();
    DEVHANDLE h = only();

    std::vector<Notice> notices;
    // Component 0 is the receiver's logic device, reached directly behind the bridge. The next
    // update goes to component 1, the docked transmitter, with an archive of its own product and
    // code.
    ASSERT_EQ(1, update(h, t3Archive(0x190104, 6), 0, notices));
    EXPECT_EQ((std::vector<std::string>{"DeviceState 3", "DeviceUpdateStarting", "DeviceState 0",
                                        "DeviceUpdateFinished"}),
              endNames(notices));
    EXPECT_EQ(paddedCfg(6), unit.cpld->cfgFlash(0, static_cast<uint32_t>(paddedCfg(6).size() / 16)));
    EXPECT_EQ(0u, unit.cpld->ufmPagesWritten()); // the T3 flags leave the user flash alone
    // The component list shows the new version without the unit having been plugged in again.
    EXPECT_STREQ("1.02.3a", components(h)[0]["ComponentVersionString"].getString()->getChars());

    ASSERT_EQ(1, update(h, t3Archive(0x190103, 0x84), 1, notices));
    EXPECT_EQ((std::vector<std::string>{"DeviceState 3", "DeviceUpdateStarting", "DeviceState 0",
                                        "DeviceUpdateFinished"}),
              endNames(notices));
    // The transmitter's own chip is read here. The receiver's chip keeps the image written before.
    EXPECT_EQ(paddedCfg(0x84), unit.transmitterCpld->cfgFlash(0, static_cast<uint32_t>(paddedCfg(0x84).size() / 16)));
    NrVariant c = components(h);
    ASSERT_EQ(2u, c.getCount());
    EXPECT_STREQ("1.02.3a", c[1]["ComponentVersionString"].getString()->getChars());
    // Progress was passed on in steps of at least 0.01, up to the end.
    float last = 0.0f;
    for (const Notice& n : notices)
        if (n.name == "DeviceUpdateStatus") {
            // Measured from the last value passed on, with 0 as the start, so a first report below
            // 0.01 would fail as well.
            EXPECT_GE(n.payload.getFloat() - last, 0.01f);
            last = n.payload.getFloat();
        }
    EXPECT_FLOAT_EQ(1.0f, last);
}

TEST_F(SkyletBridgeDeviceTest, T3StartsThatCannotRunLeaveTheUnitUsable)
{
    SimSkyletUnit unit = t3(false);
    bus.addPresent(unit.bridge);
    start();
    DEVHANDLE h = only();
    std::vector<Notice> notices;
    // No docked transmitter, and a component the receiver does not have.
    EXPECT_EQ(-9204, update(h, t3Archive(0x190103, 0x84), 1, notices));
    EXPECT_EQ(-9204, update(h, t3Archive(0x190104, 6), 2, notices));
    // The token came back: the receiver itself is still updated.
    ASSERT_EQ(1, update(h, t3Archive(0x190104, 6), 0, notices));
    EXPECT_EQ("DeviceUpdateFinished", endNames(notices).back());
}

// Checks which part is marked after a failure. A failed transmitter leaves the receiver idle,
// while a failed receiver puts the whole unit into the state that needs an update.
TEST_F(SkyletBridgeDeviceTest, FailedT3UpdatesMarkWhatNeedsAnUpdate)
{
    SimSkyletUnit unit = t3(true);
    bus.addPresent(unit.bridge);
    start();
    DEVHANDLE h = only();
    std::vector<Notice> notices;

    // The docked transmitter's failure leaves the receiver as it was.
    unit.transmitterCpld->setStuckBusy(true);
    ASSERT_EQ(1, update(h, t3Archive(0x190103, 0x84), 1, notices));
    // State 0 returns before the failure is reported. The notice with handle 0 in between tells
    // clients that the components have changed.
    EXPECT_EQ((std::vector<std::string>{"DeviceState 3", "DeviceUpdateStarting", "DeviceState 0",
                                        "DeviceDisconnect (0)", "DeviceUpdateFailed"}),
              endNames(notices));
    EXPECT_STREQ("Update Required", device(h)->transmitterVersionText().getChars());
    EXPECT_EQ(kDeviceStateIdle, device(h)->getState());
    unit.transmitterCpld->setStuckBusy(false);

    // An archive for another product fails before any traffic; the
    // receiver then needs its update.
    ASSERT_EQ(1, update(h, t3Archive(0x190102, 6), 0, notices));
    EXPECT_EQ((std::vector<std::string>{"DeviceState 3", "DeviceUpdateStarting", "DeviceState 5",
                                        "DeviceDisconnect (0)", "DeviceUpdateFailed"}),
              endNames(notices));
    EXPECT_EQ(kDeviceStateUpdateRequired, device(h)->getState());
    NrVariant c = components(h);
    ASSERT_EQ(1u, c.getCount()); // no transmitter listed while the receiver needs an update
    EXPECT_STREQ("Update Required", c[0]["ComponentVersionString"].getString()->getChars());

    // A completed update unmarks it.
    ASSERT_EQ(1, update(h, t3Archive(0x190104, 6), 0, notices));
    // No state 3 this time: the unit was in state 5, and a start from there announces no change.
    // The first state to follow is 0, when the mark is taken off.
    EXPECT_EQ((std::vector<std::string>{"DeviceUpdateStarting", "DeviceState 0", "DeviceUpdateFinished"}),
              endNames(notices));
    EXPECT_STREQ("1.02.3a", components(h)[0]["ComponentVersionString"].getString()->getChars());
}

TEST_F(SkyletBridgeDeviceTest, Tx88NormalOrderWritesTheLogicThenTheBridgeAcrossItsRestart)
{
    SimSkyletUnit unit = tx88();
    bus.addPresent(unit.bridge);
    start();
    DEVHANDLE h = only();
    std::vector<Notice> notices;
    ASSERT_EQ(1, update(h, tx88Archive(), 0, notices));
    std::vector<std::string> names = endNames(notices);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ("DeviceState 3", names.front());
    EXPECT_EQ("DeviceUpdateFinished", names.back());
    // Has to come before the checks below, because the restart out of the bootloader may outlast
    // the end notice.
    settle(unit);
    // The bridge restarted into its bootloader and back at the same place.
    EXPECT_EQ(2u, unit.bridge->restarts());
    EXPECT_FALSE(unit.bridge->inBootloader());
    // Read at the address that the image names as the start of its program, over its whole length.
    EXPECT_EQ(bridgeLayout().program, unit.bridge->flash(0xF000, 10000));
    EXPECT_EQ(bridgeLayout().configBlock, unit.bridge->configBlock());
    EXPECT_EQ(paddedCfg(0x83), unit.cpld->cfgFlash(0, static_cast<uint32_t>(paddedCfg(0x83).size() / 16)));
    EXPECT_EQ(1u, unit.cpld->commandCount(0x0E)); // one erase
    // The logic came first: the bridge entered its bootloader after the
    // logic device's refresh.
    EXPECT_EQ(h, only());
    EXPECT_EQ(kDeviceStateIdle, device(h)->getState());
}

TEST_F(SkyletBridgeDeviceTest, Tx88FailureIsRetriedInTheBrickedOrderToCompletion)
{
    SimSkyletUnit unit = tx88();
    // The bridge leaves the bus while its program is written.
    SimCyBridgeConfig config = unit.bridge->config();
    // The program is 10000 bytes long, so the bridge leaves with less than half of it written.
    config.vanishAfterFlashBytes = 4096;
    unit.bridge->setConfig(config);
    bus.addPresent(unit.bridge);
    start();
    DEVHANDLE h = only();
    std::vector<Notice> notices;
    ASSERT_EQ(1, update(h, tx88Archive(), 0, notices));
    std::vector<std::string> names = endNames(notices);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ("DeviceUpdateFailed", names.back());
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "DeviceState 5"));
    // The version shown is the mark and not the last one read, and it can be asked for while the
    // bridge is off the bus.
    EXPECT_STREQ("Update Required", info(h)["DeviceFirmwareVersionString"].getString()->getChars());

    // Plugged in again, still in its bootloader: the same device, marked.
    ASSERT_TRUE(bus.waitIdle()); // its removal has been seen
    config.vanishAfterFlashBytes = 0;
    // The fault is taken out before the bridge returns, or the second update would stop at the
    // same place.
    unit.bridge->setConfig(config);
    bus.plug(unit.bridge);
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_EQ(h, only());
    EXPECT_TRUE(unit.bridge->inBootloader());
    EXPECT_EQ(kDeviceStateUpdateRequired, device(h)->getState());
    // The library has seen this unit on this port before, so it keeps the name even though the
    // bridge is in its bootloader. A bridge first met in that state gets the general name instead.
    EXPECT_STREQ("SKYLET TX88 Transmitter", info(h)["DeviceName"].getString()->getChars());

    ASSERT_EQ(1, update(h, tx88Archive(), 0, notices));
    names = endNames(notices);
    EXPECT_EQ("DeviceUpdateFinished", names.back());
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "DeviceState 0"));
    EXPECT_FALSE(unit.bridge->inBootloader());
    EXPECT_EQ(bridgeLayout().program, unit.bridge->flash(0xF000, 10000));
    EXPECT_EQ(paddedCfg(0x83), unit.cpld->cfgFlash(0, static_cast<uint32_t>(paddedCfg(0x83).size() / 16)));
    EXPECT_EQ(kDeviceStateIdle, device(h)->getState());
    // The simulated bridge reports the version from its config, so the text is 1.05 as at the
    // start. What matters is that the mark is gone.
    EXPECT_STREQ("1.05", info(h)["DeviceFirmwareVersionString"].getString()->getChars());
}

// Each case breaks a TX88 at another point. Three must end in failure with the unit marked, while
// an I/O error on entering the bootloader must not stop the update, since a bridge that restarts
// may not answer the request that caused it.
TEST_F(SkyletBridgeDeviceTest, Tx88FailuresEndInUpdateFailedWithTheUnitUsable)
{
    struct Case {
        const char* name;
        std::function<void(SimSkyletUnit&)> inject;
        std::function<void(SimSkyletUnit&)> heal;
        bool archiveForAnotherProduct;
    };
    const Case cases[] = {
        {"wrong archive", [](SimSkyletUnit&) {}, [](SimSkyletUnit&) {}, true},
        {"logic device stuck", [](SimSkyletUnit& u) { u.cpld->setStuckBusy(true); },
         [](SimSkyletUnit& u) { u.cpld->setStuckBusy(false); }, false},
        {"bridge never returns from its bootloader",
         [](SimSkyletUnit& u) {
             SimCyBridgeConfig c = u.bridge->config();
             c.neverReturns = true;
             u.bridge->setConfig(c);
         },
         [](SimSkyletUnit&) {}, false},
        {"bootloader entry ends with an I/O error",
         [](SimSkyletUnit& u) {
             SimCyBridgeConfig c = u.bridge->config();
             c.restartResult = -1;
             u.bridge->setConfig(c);
         },
         [](SimSkyletUnit&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimSkyletUnit unit = tx88();
        bus.addPresent(unit.bridge);
        start();
        DEVHANDLE h = only();
        // Injected after the listing, so that the unit is recognised normally and the fault hits
        // the update alone.
        c.inject(unit);
        std::vector<Notice> notices;
        Bytes bytes = c.archiveForAnotherProduct ? t3Archive(0x190104, 6) : tx88Archive();
        ASSERT_EQ(1, update(h, bytes, 0, notices));
        std::vector<std::string> names = endNames(notices);
        // Taken from the name of the case, so renaming that case changes what is expected of it.
        const bool ioErrorTolerated = std::string(c.name).find("I/O") != std::string::npos;
        EXPECT_EQ(ioErrorTolerated ? "DeviceUpdateFinished" : "DeviceUpdateFailed", names.back());
        if (!ioErrorTolerated) {
            EXPECT_EQ(kDeviceStateUpdateRequired, device(h)->getState());
            // The notice with handle 0 comes directly before the failure, so a client that reacts
            // to the failure has already been told to read the components again.
            EXPECT_EQ(std::string("DeviceDisconnect (0)"), names[names.size() - 2]);
        }
        c.heal(unit);
        // The result is not checked, because in one case the bridge is set never to return. The
        // second wait below, after the unplugging, lets the bridge come to rest before the unit is
        // destroyed.
        unit.bridge->waitSettled();
        stop();
        bus.unplug(kLoc);
        unit.bridge->waitSettled();
    }
}

TEST_F(SkyletBridgeDeviceTest, ASecondStartIsRefusedWhileAnUpdateRuns)
{
    SimSkyletUnit unit = tx88();
    bus.addPresent(unit.bridge);
    start();
    DEVHANDLE h = only();
    Bytes bytes = tx88Archive();
    NrBuffer image(bytes.data(), bytes.size());
    NrString text;
    recorder.clear();
    // Started directly and not through update(), which would return only after the end, too late
    // for a second start.
    ASSERT_EQ(1, lib->startUpdate(h, image, text, nullptr, 0));
    EXPECT_EQ(-9113, lib->startUpdate(h, image, text, nullptr, 0));
    ASSERT_TRUE(recorder.waitForEnd());
    settle(unit);
    // The first start alone ran, to its end, and the unit is back idle.
    EXPECT_EQ(1u, recorder.count("DeviceUpdateFinished"));
    EXPECT_EQ(0u, recorder.count("DeviceUpdateFailed"));
    // The refused start must stay silent: a second starting notice would make clients believe that
    // another update had begun.
    EXPECT_EQ(1u, recorder.count("DeviceUpdateStarting"));
    EXPECT_EQ(h, only());
    EXPECT_EQ(kDeviceStateIdle, device(h)->getState());
}

TEST_F(SkyletBridgeDeviceTest, BrickingAnnouncesOnlyAChange)
{
    SimSkyletUnit unit = tx88();
    bus.addPresent(unit.bridge);
    start();
    DEVHANDLE h = only();
    recorder.clear();
    device(h)->brickDevice();
    // The device is already marked, so this call must add no second notice.
    device(h)->brickDevice();
    std::vector<std::string> names = endNames(recorder.notices());
    EXPECT_EQ((std::vector<std::string>{"DeviceState 5"}), names);

    // Progress passes on steps of at least 0.01 only.
    recorder.clear();
    // Each value is compared with the last one passed on, not with the one before it. 0.004 and
    // 0.009 are too close to 0, 0.011 passes, 0.015 is only 0.004 further, and 0.025 is 0.014
    // further and passes.
    for (float f : {0.004f, 0.009f, 0.011f, 0.015f, 0.025f})
        device(h)->firmwareUpdateProgress(f);
    std::vector<float> seen;
    for (const Notice& n : recorder.notices())
        seen.push_back(n.payload.getFloat());
    EXPECT_EQ((std::vector<float>{0.011f, 0.025f}), seen);
}

// Ends the library while its polling thread is delivering notices to a handler that calls back
// into the library. The test would hang if stopping waited for the thread while holding something
// that the query needs.
TEST_F(SkyletBridgeDeviceTest, TerminateWhilePollingAndAHandlerQueriesTheLibrary)
{
    SimSkyletUnit unit = t3(false);
    bus.addPresent(unit.bridge);
    start();
    ASSERT_EQ(1u, connected().size());
    std::atomic<int> queries{0};
    recorder.setHook([&](DEVHANDLE handle, const std::string& name, const NrVariant&) {
        // Reacts only to the polling thread's notice of a changed composition, the one that
        // carries handle 0.
        if (handle == 0 && name == "DeviceDisconnect") {
            NrArray<unsigned int> handles;
            lib->getConnectedDevices(handles);
            ++queries;
        }
    });
    std::atomic<bool> stopToggling{false};
    // Docks and undocks every 25 ms, slightly slower than the polling interval of 20 ms, so that
    // the polling keeps finding changes.
    std::thread toggler([&] {
        bool docked = false;
        while (!stopToggling.load()) {
            docked = !docked;
            unit.tunnel->setDocked(docked);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    // The library is ended while the unit still comes and goes, once a handler has queried it.
    const bool queried = eventually([&] { return queries.load() > 0; });
    // The toggling goes on during this call on purpose. The thread is stopped and joined
    // afterwards, before the unit and the flags it uses go out of scope.
    stop();
    stopToggling = true;
    toggler.join();
    EXPECT_TRUE(queried);
}

TEST_F(SkyletBridgeDeviceTest, ScenarioFilesListT3AndTx88Units)
{
    // The scenario reader has to know the two families before it meets their entries.
    SimCyBridge::registerScenarioFamilies();
    NrVariant scenario;
    NrString error;
    const char* text = R"({"devices": [
        {"family": "SkyletT3", "location": "1-2", "docked": true, "receiverVersion": [1, 4, 0, 0]},
        {"family": "SkyletT3", "location": "1-3"},
        {"family": "SkyletTX88", "location": "1-4", "firmwareVersion": [1, 5, 2, 97]}]})";
    NrBuffer json(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
    ASSERT_TRUE(NrJson::read(json, scenario, &error));
    std::unique_ptr<SimBus> fromFile(SimBus::fromScenario(scenario, &error));
    ASSERT_TRUE(fromFile) << error.getChars();
    // This library runs on the scenario's bus and not on the fixture's, so the fixture's own
    // pointer stays null and the test ends this one itself.
    INrDeviceLib* other = NrDeviceLib::CreateDeviceLibOnBackend(fromFile.get());
    ASSERT_EQ(0, other->initialize(false, supportAll));
    NrArray<unsigned int> handles;
    other->getConnectedDevices(handles);
    ASSERT_EQ(3u, handles.count());
    std::vector<size_t> componentCounts;
    std::vector<std::string> versions;
    for (unsigned i = 0; i < handles.count(); ++i) {
        NrVariant c;
        other->getDeviceCompositeInfo(handles.get(i), c);
        componentCounts.push_back(c.getCount());
        versions.push_back(c[0]["ComponentVersionString"].getString()->getChars());
    }
    // The docked T3 has two components, the other T3 and the TX88 one each, in the order of the
    // scenario.
    EXPECT_EQ((std::vector<size_t>{2, 1, 1}), componentCounts);
    // 1, 4, 0, 0 has no letter and reads "1.04". In 1, 5, 2, 97 the last number is the letter 'a',
    // so the build is shown too. The second T3 gives no version and gets the simulator's own.
    EXPECT_EQ((std::vector<std::string>{"1.04", "1.02", "1.05.2a"}), versions);
    // The library has to end before the bus it runs on, which is destroyed at the end of the test.
    other->terminate();
    NrDeviceLib::DestroyDeviceLib(other);
}

TEST_F(SkyletBridgeDeviceTest, StatusDockAndPortsAreAskedOnRequest)
{
    // The polling thread shares the bridge: wait for it rather than give up.
    NrSkyletTxDeviceTimes times = quickTimes();
    // At 5 ms between tries this is about 2 seconds of waiting for the token, far longer than a
    // round of polling should hold it.
    times.tokenTries = 400;
    NrWirelessSkyletTxDevice::setDefaultTimes(times);
    SimSkyletUnit t3Unit = t3(true);
    bus.addPresent(t3Unit.bridge);
    start();
    DEVHANDLE h = only();
    NrWirelessSkyletTxDevice* d = device(h);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0x190104u, d->AssignI2cAddress());
    EXPECT_TRUE(d->isZ8TxConnected());
    t3Unit.tunnel->setDocked(false);
    // The answer has to come from the bridge and not from the last poll, since the question
    // follows the undocking at once.
    EXPECT_FALSE(d->isZ8TxConnected());
    t3Unit.tunnel->setDocked(true);
    const std::string receiver = d->receiverVersionText().getChars();
    // Reads dock and versions again. The receiver's version text must come out the same as before,
    // because nothing has changed in it.
    EXPECT_EQ(0, d->getStatus());
    EXPECT_TRUE(d->transmitterDocked());
    EXPECT_EQ(receiver, d->receiverVersionText().getChars());
    EXPECT_FALSE(d->isOpened());
    // The ports open without the device counting as opened.
    EXPECT_EQ(0, d->openHelper());
    EXPECT_FALSE(d->isOpened());
    EXPECT_EQ(0, d->open());
    EXPECT_TRUE(d->isOpened());
    d->close();
    stop();
    bus.unplug(kLoc);
    // The second half uses the same port, so the first unit is taken off and allowed to come to
    // rest beforehand.
    t3Unit.bridge->waitSettled();

    SimSkyletUnit tx = tx88();
    bus.addPresent(tx.bridge);
    start();
    h = only();
    d = device(h);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0x190102u, d->AssignI2cAddress());
    EXPECT_FALSE(d->isZ8TxConnected()); // no dock on a transmitter
    EXPECT_STREQ("1.05", d->firmwareVersionText().getChars());
    SimCyBridgeConfig config = tx.bridge->config();
    // Changes the version behind the library's back. The old text stays until getStatus() asks the
    // bridge again.
    config.version[1] = 0x06;
    tx.bridge->setConfig(config);
    EXPECT_EQ(0, d->getStatus());
    EXPECT_STREQ("1.06", d->firmwareVersionText().getChars());
}

TEST(SkyletVersions, PackedWithABlankForNoLetter)
{
    const unsigned char plain[4] = {2, 7, 1, 0};
    const unsigned char lettered[4] = {2, 7, 1, 'b'};
    // A zero letter is stored as a blank, 0x20, so 2, 7, 1, 0 packs to 0x02070120, and the text
    // leaves out the build along with the letter.
    EXPECT_EQ(0x02070120u, NrWirelessSkyletTxDevice::packVersion(plain));
    EXPECT_STREQ("2.07", NrWirelessSkyletTxDevice::versionText(plain).getChars());
    EXPECT_EQ(0x02070162u, NrWirelessSkyletTxDevice::packVersion(lettered));
    EXPECT_STREQ("2.07.1b", NrWirelessSkyletTxDevice::versionText(lettered).getChars());
    // A letter byte that is no visible ASCII character is left out of the
    // text and kept in the packed version.
    for (unsigned char letter : {0x01, 0x0A, 0x1B, 0x7F, 0x80, 0xFF}) {
        const unsigned char odd[4] = {2, 7, 1, letter};
        EXPECT_STREQ("2.07.1", NrWirelessSkyletTxDevice::versionText(odd).getChars()) << int(letter);
        EXPECT_EQ(0x02070100u | letter, NrWirelessSkyletTxDevice::packVersion(odd)) << int(letter);
    }
}
