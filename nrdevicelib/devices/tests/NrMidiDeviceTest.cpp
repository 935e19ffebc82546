/*
 * Takes MIDI devices through identification, listing, firmware update and removal, with simulated
 * units on a simulated bus. A test usually puts a unit on the bus and calls start(), which builds
 * a library on that bus. Results are then read from the library, from the recorded notices and
 * from what the unit has stored. An update goes on after startUpdate() returns 1, so tests wait
 * for a notice before they check its outcome. The wait times are static state of NrMidiDevice:
 * tests that change them do so before start(), and TearDown restores the defaults.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NoticeRecorder.h"
#include "NrDeviceCenterBase.h"
#include "NrDeviceLib.h"
#include "NrJson.h"
#include "NrMidiDevice.h"
#include "NrQuarionControlDevice.h"
#include "NrTrevoViDEVDevice.h"
#include "NrUsbLocation.h"
#include "SimBus.h"
#include "SimMidiDevice.h"
#include "UpdateTestSupport.h"

namespace {

using Notice = RecordedNotice;
using Recorder = NoticeRecorder;

bool supportAll(NrVariant&)
{
    return true;
}

// Turns down any device it is asked about, to reach the refusal path of a device whose ids are
// right.
bool supportNone(NrVariant&)
{
    return false;
}

// Uses the library's own path conversion, with the first number fixed at 1 and the port passed as
// text, so that tests need not spell out location ids.
uint32_t loc(unsigned port)
{
    uint32_t location = 0;
    NrUsbLocationFromDevpath(1, std::to_string(port).c_str(), location);
    return location;
}

// Gives 7, 60, 113, 166, 219, 16 and so on, wrapping at 256. As 53 is odd, all 256 byte values
// come up before the pattern repeats, so a lost or swapped piece of the image shows in a
// comparison.
Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 53 + 7);
    return b;
}

// Builds an archive with one image under one descriptor. The descriptor's last field is taken from
// the image, so the two lengths cannot disagree. The tests pass the target's MIDI id as productId,
// such as 0x00110003 for the Trevo.
Bytes archiveOf(uint32_t productId, const Bytes& image)
{
    FlashArchiveLayout layout;
    layout.productId = productId;
    layout.data = image;
    layout.descriptors.push_back({1, 0x01000000, 0, static_cast<uint32_t>(image.size())});
    return buildFlashArchive(layout);
}

// Pauses and poll intervals are cut to between 0 and 5 ms to keep the tests fast. The reply waits
// stay at seconds because they are upper limits, spent only when no reply comes; short ones would
// make a busy machine look like a silent device. Tests that need a silent unit shorten them
// themselves.
NrMidiDeviceTimes quickTimes()
{
    NrMidiDeviceTimes t;
    t.endpointAttempts = 3;
    t.endpointRetryMs = 1;
    t.refreshPauseMs = 0;
    t.beforeRequestMs = 0;
    t.replyPollMs = 2;
    t.port.capturePauseMs = 0;
    t.port.sendTimeoutMs = 5000;
    t.engine.headerReplyMs = 3000;
    t.engine.packetReplyMs = 3000;
    t.engine.afterWaitMs = 3000;
    t.engine.resendReplyMs = 2000;
    t.engine.receivePollMs = 5;
    t.engine.receiveStartPollMs = 1;
    t.engine.cancelPollMs = 1;
    return t;
}

class MidiDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { NrMidiDevice::setTimes(quickTimes()); }
    void TearDown() override
    {
        // The library is stopped before the times change, so no running update sees the long
        // defaults.
        stop();
        NrMidiDevice::setTimes(NrMidiDeviceTimes());
    }

    void start(NrDeviceSupportCallback supported = supportAll)
    {
        lib = NrDeviceLib::CreateDeviceLibOnBackend(&bus);
        // Set before initialize(), so that notices sent while devices are being listed are
        // recorded too.
        lib->setNotificationDelegate(&recorder, nullptr);
        // A failed assertion here leaves only start(), not the test that called it.
        ASSERT_EQ(0, lib->initialize(false, supported));
    }
    // Also runs for tests that never called start(), where lib is still null, and again after a
    // test has stopped the library itself; stopLibrary() has to accept both.
    void stop() { stopLibrary(lib); }
    // Creates a unit but does not put it on the bus: the caller does that with addPresent() before
    // start(), or with plug() afterwards. The caller keeps its own pointer, to change the
    // configuration and read the stored image later.
    std::shared_ptr<SimMidiDevice> unit(SimMidiDevice::Model model, unsigned port,
                                        const SimMidiDeviceConfig& config = SimMidiDeviceConfig())
    {
        auto d = std::make_shared<SimMidiDevice>(model, loc(port), &midi, config);
        d->setBus(&bus);
        return d;
    }
    // A Trevo ViDEV that never answers the file dump, listed by a started library.
    DEVHANDLE listSilentUnit(std::shared_ptr<SimMidiDevice>& sim, unsigned packetReplyMs)
    {
        NrMidiDeviceTimes t = quickTimes();
        // No header reply will come, so waiting long for it is wasted. The packet wait is left to
        // the caller because it paces the update: a longer one keeps it running while the test
        // acts in the middle.
        t.engine.headerReplyMs = 10;
        t.engine.packetReplyMs = packetReplyMs;
        NrMidiDevice::setTimes(t);
        SimMidiDeviceConfig c;
        c.handshake = false;
        sim = unit(SimMidiDevice::kTrevoViDEV, 2, c);
        bus.addPresent(sim);
        start();
        auto handles = connected();
        // ASSERT macros work only in functions that return void, so an empty list is reported here
        // and then answered with handle 0 instead of being indexed.
        EXPECT_EQ(1u, handles.size());
        return handles.empty() ? 0 : handles[0];
    }
    std::vector<DEVHANDLE> connected() { return connectedHandles(lib); }
    // Runs one update to its end and hands back the notices it caused. Only a result of 1 means
    // that an update is running, so only then is there something to wait for. A test that expects
    // a failure must pass "DeviceUpdateFailed" as end, or the wait is for a notice that never
    // comes.
    int update(DEVHANDLE handle, const Bytes& archive, std::vector<Notice>& notices,
               const char* end = "DeviceUpdateFinished")
    {
        recorder.clear();
        NrBuffer image(archive.data(), archive.size());
        NrString text;
        const int r = lib->startUpdate(handle, image, text, nullptr, 0);
        if (r == 1) {
            EXPECT_TRUE(recorder.waitFor(end));
            // Checked for failed updates as well: once the closing notice is out, the device must
            // already be idle.
            EXPECT_TRUE(lib->getDeviceState(handle) == kDeviceStateIdle);
        }
        notices = recorder.notices();
        return r;
    }
    // Reads the flag from the device object behind the library interface. A handle that is no
    // longer listed counts as not updating.
    bool updating(DEVHANDLE h)
    {
        NrDevice* d = dynamic_cast<NrDeviceCenterBase*>(lib)->deviceFromHandle(h);
        return d && d->isUpdateInProgress();
    }
    // Returns a std::string because the characters belong to a temporary NrString that is gone
    // when the return statement ends.
    std::string info(DEVHANDLE h, const char* key)
    {
        NrVariant v;
        lib->getDeviceInfo(h, v);
        return NrString(v[key]).getChars();
    }

    // TearDown stops the library before these members are destroyed, which matters because the
    // library was given pointers to the bus and the recorder.
    SimMidiService midi;
    SimBus bus;
    Recorder recorder;
    INrDeviceLib* lib = nullptr;
};

int32_t stateOf(const Notice& n)
{
    return n.payload["DeviceState"].getInt32();
}

// The notices of a completed update, in their order.
void expectCompleteUpdate(const std::vector<Notice>& n)
{
    // Five is the least a completed update can give: state 3, the starting notice, one progress
    // value, state 0 and the finished notice.
    ASSERT_GE(n.size(), 5u);
    EXPECT_EQ("DeviceState", n[0].name);
    EXPECT_EQ(3, stateOf(n[0]));
    size_t i = 1;
    bool started = false;
    float last = 0.0f;
    // Progress values and the starting notice may come in any order between the two state notices.
    // The loop stops at the first other name, leaving i on what should be the closing state.
    for (; i < n.size() && (n[i].name == "DeviceUpdateStatus" || n[i].name == "DeviceUpdateStarting"); ++i) {
        if (n[i].name == "DeviceUpdateStarting") {
            started = true;
            continue;
        }
        // Progress may repeat a value but not go back, and after the loop the last value must be
        // exactly 1.
        EXPECT_GE(n[i].payload.getFloat(), last);
        last = n[i].payload.getFloat();
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(1.0f, last);
    // Exactly two notices may follow. With 8 in all, the loop must stop at 6, leaving 6 for the
    // state and 7 for the finish.
    ASSERT_EQ(i + 2, n.size());
    EXPECT_EQ("DeviceState", n[i].name);
    EXPECT_EQ(0, stateOf(n[i]));
    EXPECT_EQ("DeviceUpdateFinished", n[i + 1].name);
}

} // namespace

TEST_F(MidiDeviceTest, ListsBothModelsWithTheirIdentityAndVersions)
{
    auto trevo = unit(SimMidiDevice::kTrevoViDEV, 2);
    SimMidiDeviceConfig qc;
    qc.firstName = "M62 application";
    // Here the application is the first image and the bootloader the second, the reverse of the
    // Trevo unit, so both choices of version are covered.
    qc.firstVersion = "Version : 2.0.1.0.b";
    qc.secondName = "Norvane M62 bootloader";
    auto control = unit(SimMidiDevice::kQuarionControl, 3, qc);
    bus.addPresent(trevo);
    bus.addPresent(control);
    start();
    auto handles = connected();
    ASSERT_EQ(2u, handles.size());
    // The order of the handles is not relied on; the name decides which expectations apply.
    for (DEVHANDLE h : handles) {
        NrVariant v;
        lib->getDeviceInfo(h, v);
        const std::string name = NrString(v["DeviceName"]).getChars();
        EXPECT_FALSE(static_cast<bool>(v["DeviceSupportsComponentUpdates"]));
        EXPECT_EQ("Unknown", info(h, "DeviceSerialNo"));
        EXPECT_EQ(kDeviceStateIdle, lib->getDeviceState(h));
        if (name == "M63") {
            EXPECT_EQ("TREVO 3", info(h, "DeviceModel"));
            EXPECT_EQ("TREVO 3", info(h, "DeviceOfficialName"));
            EXPECT_EQ(0x00110003u, v["DeviceMidiId"].getUInt32());
            // The first image is the bootloader: the second one's version.
            EXPECT_EQ("1.23.4", info(h, "DeviceFirmwareVersionString"));
        } else {
            EXPECT_EQ("M62", name);
            EXPECT_EQ("ZOL_HD2", info(h, "DeviceModel"));
            EXPECT_EQ("Quarion Control", info(h, "DeviceOfficialName"));
            EXPECT_EQ(0x00210003u, v["DeviceMidiId"].getUInt32());
            // The fields 2, 0, 1, 0 and b become 2.01.0b: the second and third are joined, and so
            // are the last two.
            EXPECT_EQ("2.01.0b", info(h, "DeviceFirmwareVersionString"));
        }
    }
}

// Initializes a device directly, with no library or center, so that the exact result code can be
// seen. A version text that cannot be read is no failure: the result is 0 and the version reads
// "Unknown". A missing reply or one from the other model fails with -9402.
TEST_F(MidiDeviceTest, IdentificationFromTheStatusReply)
{
    struct Case {
        const char* what;
        void (*change)(SimMidiDeviceConfig&);
        int result;
        const char* version;
    } cases[] = {
        {"first image is the firmware",
         [](SimMidiDeviceConfig& c) {
             c.firstName = "M63 application";
             // Becomes 3.45.6: a closing field of 0 is not shown.
             c.firstVersion = "Version : 3.4.5.6.0";
         },
         0, "3.45.6"},
        {"version text shorter than its prefix", [](SimMidiDeviceConfig& c) { c.secondVersion = "1.2.3"; }, 0,
         "Unknown"},
        {"four-field version", [](SimMidiDeviceConfig& c) { c.secondVersion = "Version : 1.2.3.4"; }, 0, "Unknown"},
        {"status reply of the other model", [](SimMidiDeviceConfig& c) { c.statusOfOtherModel = true; }, -9402, ""},
        {"no status reply", [](SimMidiDeviceConfig& c) { c.answersStatus = false; }, -9402, ""},
        // The status reply comes at once and the identity wait takes it.
        {"no identity reply", [](SimMidiDeviceConfig& c) { c.answersIdentity = false; }, -9402, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimMidiDeviceConfig config;
        c.change(config);
        auto sim = unit(SimMidiDevice::kTrevoViDEV, 4, config);
        NrUSBINFO usb;
        usb.vendorId = 0x0E41;
        usb.productId = 0x5067;
        usb.locationId = sim->locationId();
        NrPlatformObject platform;
        platform.kind = NrPlatformObject::kKindUsb;
        platform.data = &usb;
        NrTrevoViDEVDevice d(nullptr);
        EXPECT_EQ(c.result, d.initializeForPlatform(&platform, supportAll));
        if (c.result == 0) {
            EXPECT_STREQ(c.version, d.getFirmwareVersionString().getChars());
        }
        // Holds after success and failure alike: identification leaves no update port behind.
        EXPECT_EQ(nullptr, d.getPortForMode(kUpdateMode));
    }
}

TEST_F(MidiDeviceTest, WrongProductOrRefusedDeviceIsNotListed)
{
    auto sim = unit(SimMidiDevice::kQuarionControl, 5);
    NrUSBINFO usb;
    usb.vendorId = 0x0E41;
    // This is the Trevo's product id, given to the Quarion Control class: it must be turned down
    // before anything is sent to the unit.
    usb.productId = 0x5067;
    NrPlatformObject platform;
    platform.kind = NrPlatformObject::kKindUsb;
    platform.data = &usb;
    {
        NrQuarionControlDevice d(nullptr);
        EXPECT_EQ(NRERR_DEVLIB_DEVICE_NOT_SUPPORTED, d.initializeForPlatform(&platform, supportAll));
        EXPECT_TRUE(sim->framesFromHost().empty()); // no port was made
    }
    // Now the id fits and the callback refuses instead. The result code is the same as for a wrong
    // product, so the log line is what tells the two cases apart.
    usb.productId = 0x4243;
    {
        testing::internal::CaptureStderr();
        NrQuarionControlDevice d(nullptr);
        EXPECT_EQ(NRERR_DEVLIB_DEVICE_NOT_SUPPORTED, d.initializeForPlatform(&platform, supportNone));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                         "NrQuarionControlDevice::initialize() - Unsupported product! M62\n"));
    }
    {
        NrQuarionControlDevice d(nullptr);
        // Having no platform object at all has an error code of its own.
        EXPECT_EQ(NRERR_DEVLIB_DEVICE_NO_PLATFORM_DATA, d.initialize(nullptr, supportAll));
    }
}

TEST_F(MidiDeviceTest, WholeUpdateOfEachModelThroughTheLibrary)
{
    struct Case {
        SimMidiDevice::Model model;
        uint32_t midiId;
        size_t size;
        const char* file;
    } cases[] = {
        {SimMidiDevice::kTrevoViDEV, 0x00110003, 3000, "Trevo3.bin"},
        {SimMidiDevice::kQuarionControl, 0x00210003, 5000, "QuarionControl.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto sim = unit(c.model, 2);
        bus.addPresent(sim);
        start();
        // at() throws on an empty list, so a unit that was not listed fails the test cleanly
        // instead of reading past the end.
        const DEVHANDLE h = connected().at(0);
        EXPECT_EQ("1.23.4", info(h, "DeviceFirmwareVersionString"));
        std::vector<Notice> n;
        const Bytes image = counting(c.size);
        ASSERT_EQ(1, update(h, archiveOf(c.midiId, image), n));
        expectCompleteUpdate(n);
        EXPECT_EQ(image, sim->flash());
        EXPECT_EQ(c.file, sim->fileName());
        // Read again after the update.
        EXPECT_EQ("1.30", info(h, "DeviceFirmwareVersionString"));
        EXPECT_EQ(nullptr, lib->getDevicePort(h, kUpdateMode));
        // Both rounds use port 2, so the first unit has to leave the bus before the next is added.
        // The library is stopped first and takes no part in that removal.
        stop();
        bus.unplug(sim->locationId());
    }
}

// Silence from the start is not an error: the packets are sent anyway and the whole image must
// arrive. A unit that answers the header and then falls silent does fail, as the next test shows.
TEST_F(MidiDeviceTest, SilentDeviceIsFedWithoutHandshake)
{
    std::shared_ptr<SimMidiDevice> sim;
    const DEVHANDLE h = listSilentUnit(sim, 5);
    std::vector<Notice> n;
    const Bytes image = counting(500);
    ASSERT_EQ(1, update(h, archiveOf(0x00110003, image), n));
    expectCompleteUpdate(n);
    EXPECT_EQ(image, sim->flash());
}

TEST_F(MidiDeviceTest, DeviceFaultsFailTheUpdateAndLeaveItIdle)
{
    struct Case {
        const char* what;
        void (*change)(SimMidiDeviceConfig&);
    } cases[] = {
        {"three naks", [](SimMidiDeviceConfig& c) { c.nakPacket = 2; c.nakCount = 3; }},
        {"wrong packet id", [](SimMidiDeviceConfig& c) { c.wrongIdPacket = 1; }},
        {"silent after the header", [](SimMidiDeviceConfig& c) { c.silentPacket = 1; }},
        {"device cancels", [](SimMidiDeviceConfig& c) { c.cancelPacket = 0; }},
    };
    NrMidiDeviceTimes t = quickTimes();
    // Cut from 3000 ms because the silent case has to use up this wait before it fails.
    t.engine.packetReplyMs = 300;
    NrMidiDevice::setTimes(t);
    auto sim = unit(SimMidiDevice::kTrevoViDEV, 2);
    bus.addPresent(sim);
    start();
    const DEVHANDLE h = connected().at(0);
    // The cases share one unit and one library, so each start after the first also shows that the
    // previous fault left nothing blocking a new update.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimMidiDeviceConfig config;
        c.change(config);
        sim->setConfig(config);
        std::vector<Notice> n;
        ASSERT_EQ(1, update(h, archiveOf(0x00110003, counting(400)), n, "DeviceUpdateFailed"));
        // The opening state notice and the closing pair make three. The return to idle is
        // announced before the failure, so a listener that hears of the failure can start again.
        ASSERT_GE(n.size(), 3u);
        EXPECT_EQ("DeviceState", n[n.size() - 2].name);
        EXPECT_EQ(0, stateOf(n[n.size() - 2]));
        EXPECT_EQ("DeviceUpdateFailed", n.back().name);
        EXPECT_FALSE(sim->updateComplete());
        EXPECT_FALSE(updating(h));
    }
    // The device is still listed and takes an update once it behaves.
    sim->setConfig(SimMidiDeviceConfig());
    std::vector<Notice> n;
    ASSERT_EQ(1, update(h, archiveOf(0x00110003, counting(400)), n));
    EXPECT_EQ(counting(400), sim->flash());
}

TEST_F(MidiDeviceTest, RemovalMidUpdateFailsAndTheReturningDeviceUpdates)
{
    NrMidiDeviceTimes t = quickTimes();
    t.engine.packetReplyMs = 300;
    NrMidiDevice::setTimes(t);
    SimMidiDeviceConfig c;
    // The image must be long enough to reach this packet, or the update would finish before the
    // unit disappears.
    c.vanishAtPacket = 5;
    auto sim = unit(SimMidiDevice::kTrevoViDEV, 2, c);
    bus.addPresent(sim);
    start();
    const DEVHANDLE h = connected().at(0);
    std::vector<Notice> n;
    const Bytes image = counting(2000);
    ASSERT_EQ(1, update(h, archiveOf(0x00110003, image), n, "DeviceUpdateFailed"));
    // The failure of the update and the removal from the list are separate events. The list is
    // checked only after the disconnect notice has come and the bus has settled.
    ASSERT_TRUE(recorder.waitFor("DeviceDisconnect"));
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_FALSE(sim->updateComplete());
    EXPECT_TRUE(connected().empty());

    // Back on the same port: listed again with the same handle, and updated.
    recorder.clear();
    sim->setConfig(SimMidiDeviceConfig());
    sim->comeBack();
    ASSERT_TRUE(recorder.waitFor("DeviceConnect"));
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_EQ((std::vector<DEVHANDLE>{h}), connected());
    ASSERT_EQ(1, update(h, archiveOf(0x00110003, image), n));
    expectCompleteUpdate(n);
    EXPECT_EQ(image, sim->flash());
}

TEST_F(MidiDeviceTest, SecondStartDuringAnUpdateIsRefusedAndTheFirstCompletes)
{
    std::shared_ptr<SimMidiDevice> sim;
    // The silent unit and the 20 ms packet wait keep the first update running while the second is
    // tried.
    const DEVHANDLE h = listSilentUnit(sim, 20);
    const Bytes image = counting(28 * 20);
    const Bytes archive = archiveOf(0x00110003, image);
    recorder.clear();
    NrBuffer first(archive.data(), archive.size());
    NrString text;
    ASSERT_EQ(1, lib->startUpdate(h, first, text, nullptr, 0));
    // Shows that the first update is really under way, so the refusal below is not a matter of
    // timing.
    ASSERT_TRUE(recorder.waitFor("DeviceUpdateStarting"));
    NrBuffer second(archive.data(), archive.size());
    EXPECT_EQ(NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS, lib->startUpdate(h, second, text, nullptr, 0));
    ASSERT_TRUE(recorder.waitFor("DeviceUpdateFinished"));
    // The refused call must not have disturbed the data of the first update.
    EXPECT_EQ(image, sim->flash());
}

TEST_F(MidiDeviceTest, StartWithEngineThreadsThatCannotStartLeavesTheDeviceIdle)
{
    auto sim = unit(SimMidiDevice::kTrevoViDEV, 2);
    bus.addPresent(sim);
    start();
    const DEVHANDLE h = connected().at(0);
    // The setting belongs to the class and not to one engine, so it is put back to 0 before the
    // start that has to succeed.
    NrMidiFileDumpUpdateEngine::failThreadStartForTesting(2);
    std::vector<Notice> n;
    EXPECT_EQ(-1, update(h, archiveOf(0x00110003, counting(400)), n));
    NrMidiFileDumpUpdateEngine::failThreadStartForTesting(0);
    // A failed start must undo everything it had begun: the state, the updating flag and the port.
    // The second update then proves that the device can still be used.
    EXPECT_EQ(kDeviceStateIdle, lib->getDeviceState(h));
    EXPECT_FALSE(updating(h));
    EXPECT_EQ(nullptr, lib->getDevicePort(h, kUpdateMode));
    ASSERT_EQ(1, update(h, archiveOf(0x00110003, counting(400)), n));
    EXPECT_EQ(counting(400), sim->flash());
}

TEST_F(MidiDeviceTest, SurpriseRemovalDuringAnUpdateWaitsForTheEngineBeforeThePortGoes)
{
    std::shared_ptr<SimMidiDevice> sim;
    const DEVHANDLE h = listSilentUnit(sim, 20);
    NrDevice* d = dynamic_cast<NrDeviceCenterBase*>(lib)->deviceFromHandle(h);
    // Twice the image size of the second-start test, to leave ample time for the removal to fall
    // inside the update.
    const Bytes archive = archiveOf(0x00110003, counting(28 * 40));
    recorder.clear();
    NrBuffer image(archive.data(), archive.size());
    NrString text;
    ASSERT_EQ(1, lib->startUpdate(h, image, text, nullptr, 0));
    ASSERT_TRUE(recorder.waitFor("DeviceUpdateStarting"));
    // What a centre that removes the device does: the port must outlive the engine.
    d->surpriseRemoval();
    d->disconnect();
    ASSERT_TRUE(recorder.waitFor("DeviceUpdateFailed"));
    EXPECT_FALSE(sim->updateComplete());
    EXPECT_EQ(nullptr, lib->getDevicePort(h, kUpdateMode));
    EXPECT_EQ(kDeviceStateIdle, lib->getDeviceState(h));
}

// A service that was missing when the unit came is looked for again when
// the next one comes: no restart is needed once it is there.
TEST_F(MidiDeviceTest, UnitThatComesAfterTheServiceAppearedIsListed)
{
    // Made unavailable before start(), so the unit arrives at a running library that has no
    // service to reach it with.
    midi.setAvailable(false);
    start();
    auto sim = unit(SimMidiDevice::kTrevoViDEV, 2);
    testing::internal::CaptureStderr();
    bus.plug(sim);
    ASSERT_TRUE(bus.waitIdle());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(connected().empty());
    // Given up at once, without the endpoint retries.
    EXPECT_EQ(std::string::npos, log.find("unable to initialize NrSystemMidiMsgPort"));

    midi.setAvailable(true);
    // The service coming back does not list the unit by itself: it has to leave and arrive again
    // to be tried once more.
    sim->vanish();
    ASSERT_TRUE(bus.waitIdle());
    recorder.clear();
    sim->comeBack();
    ASSERT_TRUE(recorder.waitFor("DeviceConnect"));
    ASSERT_TRUE(bus.waitIdle());
    ASSERT_EQ(1u, connected().size());
    EXPECT_EQ("M63", info(connected()[0], "DeviceName"));
}

TEST_F(MidiDeviceTest, ScenarioFilesListBothModels)
{
    // Must come before fromScenario(), which has to know the family names used in the texts below.
    SimMidiDevice::registerScenarioFamily();
    NrString error;
    NrVariant bad;
    // This is valid JSON, so reading it succeeds; it is the scenario that is refused, because
    // firstName is a number. The error must name that key.
    const char* badText = "{\"devices\": [{\"family\": \"Trevo\", \"location\": 1, \"firstName\": 5}]}";
    ASSERT_TRUE(NrJson::read(NrBuffer(reinterpret_cast<const unsigned char*>(badText), std::strlen(badText)), bad,
                             &error));
    std::unique_ptr<SimBus> refused(SimBus::fromScenario(bad, &error));
    EXPECT_EQ(nullptr, refused);
    EXPECT_NE(std::string::npos, std::string(error.getChars()).find("firstName"));

    // A location may be a text such as "1-4" or a plain number, and both forms are used here.
    const char* text = "{\"devices\": [{\"family\": \"Trevo\", \"location\": \"1-4\"},"
                       " {\"family\": \"QuarionControl\", \"location\": 2, \"firstName\": \"M62 app\","
                       " \"firstVersion\": \"Version : 2.1.0.0.0\"}]}";
    NrVariant scenario;
    ASSERT_TRUE(NrJson::read(NrBuffer(reinterpret_cast<const unsigned char*>(text), std::strlen(text)), scenario,
                             &error));
    std::unique_ptr<SimBus> scenarioBus(SimBus::fromScenario(scenario, &error));
    ASSERT_NE(nullptr, scenarioBus) << error.getChars();
    // Scenario units use a service of their own and not the fixture's, so it is installed before
    // the library looks for them.
    NrMidiService::install(SimMidiService::scenarioService());
    INrDeviceLib* scenarioLib = NrDeviceLib::CreateDeviceLibOnBackend(scenarioBus.get());
    ASSERT_EQ(0, scenarioLib->initialize(false, supportAll));
    NrArray<unsigned int> handles;
    scenarioLib->getConnectedDevices(handles);
    std::vector<std::string> versions;
    for (unsigned i = 0; i < handles.count(); ++i) {
        NrVariant v;
        scenarioLib->getDeviceInfo(handles.get(i), v);
        versions.push_back(std::string(NrString(v["DeviceName"]).getChars()) + " " +
                           NrString(v["DeviceFirmwareVersionString"]).getChars());
    }
    // Sorted because the order of the handles is not part of what is tested.
    std::sort(versions.begin(), versions.end());
    // The M62 text 2.1.0.0.0 becomes 2.10: the second and third fields are joined, and the last
    // two are left out because both are 0.
    EXPECT_EQ((std::vector<std::string>{"M62 2.10", "M63 1.23.4"}), versions);
    // TearDown knows only lib, so this library is ended by hand, while the bus it runs on still
    // exists.
    scenarioLib->terminate();
    NrDeviceLib::DestroyDeviceLib(scenarioLib);
    // The installed service is shared by the whole process, so the fixture's own is put back.
    NrMidiService::install(&midi);
}

TEST(MidiDeviceWithoutSequencer, LibraryFindsNoMidiDeviceAndSaysSoOnce)
{
    // Removes any simulated service. current() can still be called afterwards and tells whether
    // the machine has a sequencer, in which case the result would depend on the machine and the
    // test is skipped.
    NrMidiService::install(nullptr);
    if (NrMidiService::current()->available())
        GTEST_SKIP() << "a MIDI sequencer is present";
    // The Part's full waits: without the service they must not be spent.
    NrMidiDevice::setTimes(NrMidiDeviceTimes());
    SimBus bus;
    // Has the Trevo's ids but no MIDI side, so the library takes it for a supported model and goes
    // looking for its port.
    auto usb = std::make_shared<SimUsbDevice>(0x0E41, 0x5067, loc(2), "TREVO 3");
    bus.addPresent(usb);
    testing::internal::CaptureStderr();
    INrDeviceLib* lib = NrDeviceLib::CreateDeviceLibOnBackend(&bus);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(0, lib->initialize(false, supportAll));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    NrArray<unsigned int> handles;
    lib->getConnectedDevices(handles);
    EXPECT_EQ(0u, handles.count());
    lib->terminate();
    NrDeviceLib::DestroyDeviceLib(lib);
    const std::string log = testing::internal::GetCapturedStderr();
    size_t count = 0;
    // Each search resumes one character after the last hit, so the loop counts the occurrences and
    // ends when none is left.
    for (size_t at = log.find("no ALSA sequencer"); at != std::string::npos; at = log.find("no ALSA sequencer", at + 1))
        ++count;
    // Said once per process, whichever test came first.
    EXPECT_LE(count, 1u);
}
