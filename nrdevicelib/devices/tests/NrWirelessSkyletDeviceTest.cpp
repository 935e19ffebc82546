// The Skylet T5 and T6 receivers through the device library's public
// interface, against simulated receivers on the simulated bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <chrono>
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
#include "NrUsbLocation.h"
#include "NrWirelessSkyletDevice.h"
#include "ScenarioLibrary.h"
#include "SimBus.h"
#include "SimSkyletReceiver.h"
#include "SkyletTestSupport.h"
#include "UpdateTestSupport.h"

namespace {

// Turns a bus number and a port chain into the library's location number, so that tests can name
// ports the way USB does: bus 2 with "1.4" is port 4 of the hub on port 1. The same arguments give
// the same number again, which lets a test unplug a receiver by calling this a second time.
uint32_t loc(unsigned bus, const char* chain)
{
    uint32_t location = 0;
    NrUsbLocationFromDevpath(bus, chain, location);
    return location;
}

using Event = RecordedNotice;

// Reduces recorded notices to short strings that a test can compare as one list. A DeviceState
// notice gets its state appended, so state 3 becomes "State3". Progress notices are left out
// unless asked for, because their number depends on the size of the update and would make exact
// lists brittle.
class Events : public NoticeRecorder {
public:
    // Returns a copy, so a test can walk the notices while library threads go on recording new
    // ones.
    std::vector<Event> all() { return notices(); }
    std::vector<std::string> names(bool withStatus = false)
    {
        std::vector<std::string> out;
        for (const Event& e : all())
            if (withStatus || e.name != "DeviceUpdateStatus")
                out.push_back(e.name == "DeviceState" ? "State" + std::to_string(e.payload["DeviceState"].getInt32())
                                                      : e.name);
        return out;
    }
};

NrBuffer json(const char* text)
{
    // The length leaves out the terminating zero, so the parser gets the JSON text alone.
    return NrBuffer(text, std::strlen(text));
}

bool supportAll(NrVariant&)
{
    return true;
}

// Starts from the default timing and shortens pauses and retries, so fields not named here keep
// their defaults. The pauses after which something is tried again stay above zero. The
// re-enumeration test sets its reenumerateMs to 10, well below the enterPauseMs of 100 here.
NrWirelessSkyletDevice::Timing quickTiming()
{
    NrWirelessSkyletDevice::Timing t;
    t.hid.lookupPauseMs = 0;
    t.hid.initRetryMs = 10;
    t.hid.openRetryMs = 10;
    t.hid.readTimeoutMs = 1000;
    t.psoc.enterPauseMs = 100;
    t.psoc.startPauseMs = 0;
    t.psoc.startRetryMs = 50;
    t.cpld.pollWaitMs = 1;
    t.cpld.settleMs = 0;
    t.statusRetryMs = 10;
    t.chipPauseMs = 0;
    return t;
}

constexpr uint16_t kNewVersionWord = 0x8C01; // 2.06.0 and letter 0x01
// Used twice on purpose: archive() puts it into the logic image, and receiver() makes the
// simulated chip report it after a refresh. The two must agree, as the simulator takes its new
// version from its config.
const uint8_t kLogicVersion[4] = {1, 2, 3, 'a'};

// Holds one bus, one notice recorder and at most one running library. A test puts receivers on the
// bus, calls start(), and then works with the handles the library gives out. The members are
// public because the lambdas of the failure table and the scenario test at the end use archive()
// from outside.
class SkyletDeviceTest : public ::testing::Test {
public:
    void SetUp() override { NrWirelessSkyletDevice::setDefaultTiming(quickTiming()); }
    void TearDown() override
    {
        // The library goes first, since it holds plain pointers to the bus and the recorder. The
        // timing is a process-wide default, so it is put back for whatever test runs next.
        stop();
        NrWirelessSkyletDevice::setDefaultTiming(NrWirelessSkyletDevice::Timing());
    }
    void start()
    {
        lib = NrDeviceLib::CreateDeviceLibOnBackend(&bus);
        // The recorder is attached before initialize(), because the first scan already sends
        // notices and the test of a receiver that needs an update checks them.
        lib->setNotificationDelegate(&events, nullptr);
        // ASSERT leaves this helper only, not the test that called it.
        ASSERT_EQ(0, lib->initialize(false, supportAll));
    }
    void stop() { stopLibrary(lib); }
    // Makes a receiver that is not yet on the bus. The config is taken by value, so setting the
    // version after refresh here does not change the caller's copy.
    std::shared_ptr<SimSkyletReceiver> receiver(uint16_t product, uint32_t location,
                                                SimSkyletRxConfig config = SimSkyletRxConfig())
    {
        config.cpld.versionAfterRefresh = {{kLogicVersion[0], kLogicVersion[1], kLogicVersion[2], kLogicVersion[3]}};
        auto r = std::make_shared<SimSkyletReceiver>(product, location, config);
        r->setBus(&bus);
        return r;
    }
    std::vector<DEVHANDLE> connected() { return connectedHandles(lib); }
    // The call's result is not looked at: if nothing is filled in, the caller gets an empty
    // variant and its comparisons fail.
    NrVariant info(DEVHANDLE h)
    {
        NrVariant i;
        lib->getDeviceInfo(h, i);
        return i;
    }

    // The receiver's archive: a logic image and a .cyacd of rows (the last
    // the metadata row with the new version).
    struct Archive {
        // What is handed to startUpdate(). The two fields below keep the same content in its
        // unpacked form, for expectHolds() to compare with the chips.
        SkyletBytes bytes;
        LogicImageLayout logic;
        std::vector<CyacdRow> rows;
    };
    // The product ID and the hardware code are separate arguments so that a test can make them
    // disagree. The matching pairs are 0x190100 with 4 for the T5 and 0x190101 with 5 for the T6.
    // It is static, so a test without the fixture can call it too.
    static Archive archive(uint32_t productId = 0x190100, uint8_t code = 4, unsigned rows = 40)
    {
        Archive a;
        a.logic.hardwareCode = code;
        std::copy(kLogicVersion, kLogicVersion + 4, a.logic.version);
        // 3000 bytes are 187 pages of 16 and 8 bytes more, so the last page is only half filled
        // and the padding of a partial page is exercised as well.
        a.logic.cfg = patternBytes(3000, 11);
        a.logic.ufm = patternBytes(200, 12);
        a.rows = receiverRows(rows, kNewVersionWord);
        const std::string text = buildCyacd(0x2E123069, 0, 0, a.rows);
        a.bytes = buildReceiverArchive(productId, buildMcuFile(code, text), buildLogicFile(a.logic));
        return a;
    }
    // Starts an update and waits for its end.
    int update(DEVHANDLE h, const SkyletBytes& bytes, const char* end = "DeviceUpdateFinished")
    {
        // Must come before the start, or the end notice of an earlier update would satisfy the
        // wait below at once.
        events.clear();
        NrBuffer image(bytes.data(), bytes.size());
        NrString text;
        const int r = lib->startUpdate(h, image, text, nullptr, 0);
        // 1 means that the update was started. With another result no end notice will follow, so
        // waiting would only run into the timeout.
        if (r == 1) {
            // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a
            // value.
            EXPECT_TRUE(events.waitFor(end)) << end;
            EXPECT_TRUE(bus.waitIdle());
        }
        return r;
    }
    // Compares the chips' contents with the archive: the rows of the microcontroller, the metadata
    // row included, then the logic device's configuration pages and its done bit.
    static void expectHolds(const SimSkyletReceiver& r, const Archive& a)
    {
        for (const CyacdRow& row : a.rows)
            ASSERT_EQ(r.row(row.arrayId, row.rowNumber), row.data) << row.rowNumber;
        SkyletBytes cfg = a.logic.cfg;
        // Rounds up to whole pages of 16 and fills with zeros: (3000 + 15) / 16 is 188, so 3000
        // bytes become 3008, which is what the chip holds after the last page is written.
        cfg.resize((cfg.size() + 15) / 16 * 16, 0);
        // The receivers of these tests are created non-const, so the cast is well defined, and the
        // calls below only read.
        SimSkyletReceiver& chip = const_cast<SimSkyletReceiver&>(r);
        EXPECT_EQ(chip.cpld().cfgFlash(0, static_cast<uint32_t>(cfg.size() / 16)), cfg);
        EXPECT_TRUE(chip.cpld().doneBit());
    }

    // Must outlive the library, which works on it through a plain pointer. TearDown() ends the
    // library before the members are destroyed.
    SimBus bus;
    Events events;
    INrDeviceLib* lib = nullptr;
};

} // namespace

TEST_F(SkyletDeviceTest, ListsBothReceiversWithTheirVersions)
{
    SimSkyletRxConfig t6;
    // With this version word the receiver reads as "2.05": the build is 0 and the letter is a
    // blank, and the text leaves both out.
    t6.appVersionWord = 0x8A20;
    bus.addPresent(receiver(0x5749, loc(1, "1")));
    bus.addPresent(receiver(0x5750, loc(1, "2"), t6));
    start();
    const std::vector<DEVHANDLE> h = connected();
    ASSERT_EQ(h.size(), 2u);
    NrVariant a = info(h[0]), b = info(h[1]);
    EXPECT_EQ(NrString(a["DeviceModel"]), NrString("SKYLET T5 Receiver"));
    EXPECT_EQ(a["DeviceMidiId"].getUInt32(), 0x190100u);
    EXPECT_EQ(NrString(a["DeviceFirmwareVersionString"]), NrString("2.05.3a"));
    // One byte for each part: 02, 05, 03 and 0x61, the letter 'a'.
    EXPECT_EQ(a["DeviceFirmwareVersion"].getUInt32(), 0x02050361u);
    EXPECT_EQ(a["DeviceState"].getInt32(), kDeviceStateConnected);
    EXPECT_EQ(NrString(b["DeviceModel"]), NrString("SKYLET T6 Receiver"));
    EXPECT_EQ(b["DeviceMidiId"].getUInt32(), 0x190101u);
    EXPECT_EQ(NrString(b["DeviceFirmwareVersionString"]), NrString("2.05"));

    // The public interface does not offer the device object, so the test goes through the
    // library's base class to reach it.
    auto* device = static_cast<NrWirelessSkyletDevice*>(dynamic_cast<NrDeviceCenterBase*>(lib)->deviceFromHandle(h[0]));
    EXPECT_TRUE(device->isDeviceWireless());
    EXPECT_TRUE(device->isDeviceSkyletT5());
    EXPECT_EQ(device->chipStatus().cpldVersion[0], 1);
    EXPECT_NE(lib->getDevicePort(h[0], kHidMode), nullptr);
    // In normal operation the receiver has its HID port but no port for update mode.
    EXPECT_EQ(lib->getDevicePort(h[0], kUpdateMode), nullptr);
}

TEST(SkyletReceiverVersionText, ALetterThatIsNoVisibleCharacterIsLeftOut)
{
    struct Case {
        unsigned char version[4];
        const char* text;
    };
    // The build is dropped only when it is 0 and the letter is a blank, as in "2.05". With build 0
    // and letter 0x01 the text stays "2.06.0", and '~', the last visible ASCII character, is still
    // appended.
    const Case cases[] = {
        {{2, 5, 3, 'a'}, "2.05.3a"}, {{2, 5, 0, 0x20}, "2.05"},  {{2, 6, 0, 0x01}, "2.06.0"},
        {{2, 6, 1, 0x0A}, "2.06.1"}, {{2, 6, 2, 0x1B}, "2.06.2"}, {{2, 6, 3, 0x7F}, "2.06.3"},
        {{2, 6, 4, 0xC3}, "2.06.4"}, {{2, 6, 5, 0x00}, "2.06.5"}, {{2, 6, 6, '~'}, "2.06.6~"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.text, NrWirelessSkyletDevice::formatFirmwareVersion(c.version).getChars()) << c.text;
}

// A receiver's return first marks its version unknown, then writes its
// names and version again, while a client reads it from its own thread.
TEST_F(SkyletDeviceTest, AClientReadingWhileTheReceiverLeavesAndReturnsSeesAWholeIdentity)
{
    const uint32_t at = loc(1, "1");
    auto rx = receiver(0x5749, at);
    bus.addPresent(rx);
    start();
    // The handle belongs to the port, so it stays valid over the twenty rounds below and the
    // reader can keep using it.
    const DEVHANDLE h = connected().at(0);
    // Nothing while a refresh holds it in transit; otherwise a whole identity.
    InfoReader reader(lib, h, [](const NrVariant& info, const NrVariant& parts) {
        const NrString name("SKYLET T5 Receiver");
        const NrString text(info["DeviceFirmwareVersionString"]);
        // Accepts an empty answer, or one whose three names and ID all belong to the T5 with the
        // version either known or "Unknown". A half-written name or a mixture fails.
        return (info.getCount() == 0
                || (NrString(info["DeviceModel"]) == name && NrString(info["DeviceName"]) == name
                    && NrString(info["DeviceOfficialName"]) == name && info["DeviceMidiId"].getUInt32() == 0x190100u
                    && (text == NrString("2.05.3a") || text == NrString("Unknown"))))
            && (parts.getCount() == 0 || NrString(parts[0]["ComponentName"]) == name);
    });
    ASSERT_TRUE(reader.started());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        bus.unplug(at);
        // Lets the library finish the removal before the return is played. Without the wait the
        // two could overlap and the round would test something else.
        ASSERT_TRUE(bus.waitIdle());
        bus.plug(rx);
        ASSERT_TRUE(bus.waitIdle());
        ASSERT_EQ(std::vector<DEVHANDLE>{h}, connected());
    }
    // The reader is stopped before its counters are read and before TearDown() ends the library it
    // calls into.
    reader.stop();
    EXPECT_EQ(0, reader.failed()) << reader.firstFailure();
    EXPECT_EQ(NrString(info(h)["DeviceFirmwareVersionString"]), NrString("2.05.3a"));
}

TEST_F(SkyletDeviceTest, ReceiverWithoutItsHidNodeIsNotListed)
{
    // A USB device of the receiver's identity that offers no HID node.
    bus.addPresent(std::make_shared<SimUsbDevice>(SimSkyletReceiver::kVendorId, 0x5749, loc(1, "6")));
    start();
    EXPECT_TRUE(connected().empty());
    // The receiver must not be announced and then taken back either: no connect notice may have
    // gone out during the scan.
    for (const Event& e : events.all())
        EXPECT_NE(e.name, "DeviceConnect");
}

TEST_F(SkyletDeviceTest, ReceiverThatNeedsAnUpdateIsListedAsSuchAndCanBeUpdated)
{
    SimSkyletRxConfig c;
    c.cpld.done = false; // an interrupted logic update
    auto rx = receiver(0x5749, loc(1, "3"), c);
    bus.addPresent(rx);
    start();
    const std::vector<DEVHANDLE> h = connected();
    ASSERT_EQ(h.size(), 1u);
    NrVariant i = info(h[0]);
    EXPECT_EQ(NrString(i["DeviceFirmwareVersionString"]), NrString("Update Required"));
    EXPECT_EQ(i["DeviceState"].getInt32(), kDeviceStateUpdateRequired);
    // While it was recognised (handle 0): connected, needs update, closed, connected, needs update.
    std::vector<std::string> states;
    // Only the state notices count here, and they must carry handle 0, since the receiver has no
    // handle of its own until it is listed.
    for (const Event& e : events.all())
        if (e.name == "DeviceState") {
            EXPECT_EQ(e.handle, 0u);
            states.push_back(std::to_string(e.payload["DeviceState"].getInt32()));
        }
    EXPECT_EQ(states, (std::vector<std::string>{"1", "5", "0", "1", "5"}));

    const Archive a = archive();
    // Being marked as needing an update must not block the update, as that is the way out of this
    // state.
    ASSERT_EQ(update(h[0], a.bytes), 1);
    expectHolds(*rx, a);
}

TEST_F(SkyletDeviceTest, WholeUpdateWritesBothChipsWithWeightedProgress)
{
    auto rx = receiver(0x5749, loc(1, "1"));
    bus.addPresent(rx);
    start();
    const DEVHANDLE h = connected().at(0);
    const Archive a = archive(0x190100, 4, 120);
    // The step counts are printed to standard output, so it is captured for the length of the
    // update and read back right after it.
    testing::internal::CaptureStdout();
    ASSERT_EQ(update(h, a.bytes), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    expectHolds(*rx, a);
    EXPECT_NE(out.find("cpld image size"), std::string::npos);
    // The logic device's eleven steps must be printed before the run of six, which fixes the order
    // in which the two chips are written.
    EXPECT_LT(out.find("u 11 of 11\n"), out.find("u  6 of 6\n"));

    // Starting, state 3 was announced by the start itself; then progress,
    // the disconnect (state 0) and the end, in that order.
    const std::vector<std::string> n = events.names();
    ASSERT_GE(n.size(), 3u);
    EXPECT_EQ(n.front(), "State3");
    EXPECT_EQ(std::vector<std::string>(n.end() - 2, n.end()),
              (std::vector<std::string>{"State0", "DeviceUpdateFinished"}));
    std::vector<float> progress;
    for (const Event& e : events.all())
        if (e.name == "DeviceUpdateStatus") {
            EXPECT_EQ(e.handle, h);
            progress.push_back(e.payload.getFloat());
        }
    ASSERT_FALSE(progress.empty());
    // Each value is compared with the one before it: progress may repeat but never go back, not
    // even where the work passes from one chip to the other.
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i], progress[i - 1]);
    EXPECT_NEAR(progress.back(), 1.0f, 1e-5);
    bool half = false;
    // Compared with a tolerance, since the value is a float that may have been summed up from
    // steps.
    for (float p : progress)
        half = half || std::abs(p - 0.5f) < 1e-5;
    EXPECT_TRUE(half); // the logic device's eleven steps are half the update

    // The receiver reports the new firmware when it is read again.
    bus.unplug(loc(1, "1"));
    ASSERT_TRUE(bus.waitIdle());
    bus.plug(rx);
    ASSERT_TRUE(bus.waitIdle());
    NrVariant i = info(h);
    // Its letter byte 0x01 is no letter: the text leaves it out, the number keeps it.
    EXPECT_EQ(NrString(i["DeviceFirmwareVersionString"]), NrString("2.06.0"));
    // The bytes are 2, 6, 0 and 1, the content of the version word in the archive's metadata row.
    EXPECT_EQ(i["DeviceFirmwareVersion"].getUInt32(), 0x02060001u);
    EXPECT_EQ(i["DeviceState"].getInt32(), kDeviceStateConnected);
}

// Runs each kind of failure on a fresh receiver and library, then proves with a good archive that
// the same receiver can still be updated.
TEST_F(SkyletDeviceTest, FailedUpdatesEndInFailureAndLeaveTheReceiverUsable)
{
    struct Case {
        const char* name;
        // Builds the archive when its case runs. The fixture is passed in because these lambdas
        // have no access to the test's own object.
        std::function<SkyletBytes(SkyletDeviceTest&)> archive;
        std::function<void(SimSkyletReceiver&)> inject;
        // False for archives that must be turned down by looking at them, so that not a single
        // report reaches the receiver.
        bool touchesDevice;
    };
    auto descriptorOutside = [](SkyletDeviceTest& t) {
        Archive a = t.archive();
        FlashArchiveLayout layout;
        layout.productId = 0x190100;
        layout.data = SkyletBytes(100, 0);
        // The second image starts at 60 and is 41 bytes long, so it ends at 101 in an area of 100
        // bytes. The first, 0 to 50, fits.
        layout.descriptors = {{1, 0, 0, 50}, {2, 0, 60, 41}};
        return buildFlashArchive(layout);
    };
    auto truncatedRow = [](SkyletDeviceTest& t) {
        Archive a = t.archive();
        std::string text = buildCyacd(0x2E123069, 0, 0, a.rows);
        text.resize(text.size() - 100); // cut inside the last row
        return buildReceiverArchive(0x190100, buildMcuFile(4, text), buildLogicFile(a.logic));
    };
    auto oneImage = [](SkyletDeviceTest& t) {
        Archive a = t.archive();
        FlashArchiveLayout layout;
        layout.productId = 0x190100;
        layout.data = buildLogicFile(a.logic);
        // One descriptor covering the whole area: the logic image is intact, but the
        // microcontroller's image is absent.
        layout.descriptors = {{2, 0, 0, static_cast<uint32_t>(layout.data.size())}};
        return buildFlashArchive(layout);
    };
    const std::vector<Case> cases = {
        {"archive of the T6", [](SkyletDeviceTest& t) { return t.archive(0x190101, 5).bytes; }, nullptr, false},
        {"T5 archive with T6 images", [](SkyletDeviceTest& t) { return t.archive(0x190100, 5).bytes; }, nullptr,
         false},
        {"descriptor outside the image", descriptorOutside, nullptr, false},
        {"one image only", oneImage, nullptr, false},
        {"image cut inside a row", truncatedRow, nullptr, true},
        {"bootloader checksum error", [](SkyletDeviceTest& t) { return t.archive().bytes; },
         [](SimSkyletReceiver& r) { r.failPacketChecksumAtRow(5); }, true},
        {"logic device stuck busy", [](SkyletDeviceTest& t) { return t.archive().bytes; },
         [](SimSkyletReceiver& r) { r.cpld().setStuckBusy(true); }, true},
    };
    for (const Case& c : cases) {
        auto rx = receiver(0x5749, loc(1, "1"));
        bus.addPresent(rx);
        start();
        const DEVHANDLE h = connected().at(0);
        // Taken after the receiver has been recognised, so that the reports of that exchange do
        // not count as traffic of the update.
        const unsigned reportsBefore = static_cast<unsigned>(rx->reports().size());
        if (c.inject)
            c.inject(*rx);
        // Even an unusable archive starts with result 1. The failure arrives later, as a notice.
        ASSERT_EQ(update(h, c.archive(*this), "DeviceUpdateFailed"), 1) << c.name;
        const std::vector<std::string> n = events.names();
        EXPECT_EQ(n.back(), "DeviceUpdateFailed") << c.name;
        // A wait of 0 only looks at what has been recorded so far.
        EXPECT_EQ(events.waitFor("DeviceUpdateFinished", 0), false) << c.name;
        EXPECT_EQ(lib->getDeviceState(h), kDeviceStateIdle) << c.name;
        if (!c.touchesDevice) {
            EXPECT_EQ(rx->reports().size(), reportsBefore) << c.name;
        }

        // Usable: a good archive goes in afterwards.
        rx->cpld().setStuckBusy(false);
        const Archive good = archive();
        ASSERT_EQ(update(h, good.bytes), 1) << c.name;
        expectHolds(*rx, good);
        // The next case puts its own receiver on the same port, so the library is ended and the
        // port emptied first.
        stop();
        bus.unplug(loc(1, "1"));
    }
}

TEST_F(SkyletDeviceTest, UnplugMidUpdateFailsAndTheUpdateCanBeRetriedOnceItIsBack)
{
    auto rx = receiver(0x5749, loc(1, "2"));
    bus.addPresent(rx);
    start();
    const DEVHANDLE h = connected().at(0);
    rx->dropAfterReports(400); // inside the microcontroller's rows
    const Archive a = archive(0x190100, 4, 60);
    ASSERT_EQ(update(h, a.bytes, "DeviceUpdateFailed"), 1);
    // Waited for separately, as the removal is a notice of its own beside the failed update.
    ASSERT_TRUE(events.waitFor("DeviceDisconnect"));
    EXPECT_TRUE(connected().empty());
    EXPECT_EQ(lib->getDeviceState(h), kDeviceStateIdle);

    // Back on the same port: the same handle, listed again, updated again.
    auto back = receiver(0x5749, loc(1, "2"));
    // Drops the connect notice from the first start, which the wait below would otherwise accept.
    events.clear();
    bus.plug(back);
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_TRUE(events.waitFor("DeviceConnect"));
    ASSERT_EQ(connected(), std::vector<DEVHANDLE>{h});
    ASSERT_EQ(update(h, a.bytes), 1);
    expectHolds(*back, a);
}

TEST_F(SkyletDeviceTest, ReEnumerationIntoTheBootloaderReBindsThePort)
{
    SimSkyletRxConfig c;
    c.reenumerateOnEnter = true;
    c.reenumerateMs = 10;
    auto rx = receiver(0x5750, loc(2, "1.4"), c);
    bus.addPresent(rx);
    start();
    const DEVHANDLE h = connected().at(0);
    const Archive a = archive(0x190101, 5, 30);
    ASSERT_EQ(update(h, a.bytes), 1);
    expectHolds(*rx, a);
    // One entry request is enough: after it has come back on its port, the receiver must not be
    // sent into the bootloader again.
    EXPECT_EQ(rx->enterReports(), 1u);
    const std::vector<std::string> n = events.names();
    const auto gone = std::find(n.begin(), n.end(), "DeviceDisconnect");
    const auto back = std::find(n.begin(), n.end(), "DeviceConnect");
    ASSERT_NE(gone, n.end());
    ASSERT_NE(back, n.end());
    EXPECT_LT(gone, back);
    // The bootloader that appears on the port belongs to the same device, so no notice may carry
    // another handle.
    for (const Event& e : events.all())
        EXPECT_EQ(e.handle, h) << e.name;
}

TEST_F(SkyletDeviceTest, SecondStartIsRefusedAndAFailedStartLeavesTheDeviceIdle)
{
    auto rx = receiver(0x5749, loc(1, "1"));
    bus.addPresent(rx);
    const Archive a = archive();
    // Atomic because the notice handler may run on another thread than the test.
    std::atomic<int> second{0};
    events.setHook([&](DEVHANDLE handle, const std::string& name, const NrVariant&) {
        if (name != "DeviceUpdateStarting")
            return;
        NrBuffer image(a.bytes.data(), a.bytes.size());
        NrString text;
        // Called from inside the notice handler, while the first update is certain to be running.
        second = lib->startUpdate(handle, image, text, nullptr, 0);
    });
    start();
    const DEVHANDLE h = connected().at(0);
    ASSERT_EQ(update(h, a.bytes), 1);
    EXPECT_EQ(second.load(), NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS);
    // The hook refers to locals of this test, and the library outlives them until TearDown(). It
    // would also start a second update during the last one below.
    events.setHook(nullptr);

    events.clear();
    NrBuffer empty;
    NrString text;
    // An empty image is refused by the call itself, but only after state 3 has been announced, so
    // the device must be brought back to state 0.
    EXPECT_EQ(lib->startUpdate(h, empty, text, nullptr, 0), -4);
    EXPECT_EQ(lib->getDeviceState(h), kDeviceStateIdle);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"State1", "State3", "State0"}));
    ASSERT_EQ(update(h, a.bytes), 1);
}

TEST(SkyletScenario, FamilyEntriesMakeSimulatedReceivers)
{
    // Makes the family known to the scenario reader. It has to happen before fromScenario() meets
    // an entry of that family.
    SimSkyletReceiver::registerScenarioFamily();
    NrVariant scenario;
    NrString error;
    ASSERT_TRUE(NrJson::read(json(R"({"devices": [
        {"family": "SkyletRx", "model": "T5", "location": "1-2"},
        {"family": "SkyletRx", "model": "T6", "location": "1-3", "needsUpdate": true, "appVersion": "0x8A20",
         "checksum": "crc", "logicVersionAfterUpdate": "1.2.3a"}]})"), scenario, &error));
    std::unique_ptr<SimBus> bus(SimBus::fromScenario(scenario, &error));
    ASSERT_TRUE(bus) << error.getChars();
    NrArray<NrUsbDeviceDescription> devices;
    ASSERT_EQ(bus->enumerate(devices), 0);
    ASSERT_EQ(devices.count(), 2u);
    EXPECT_EQ(devices.get(1).productId, 0x5750);
    auto t6 = std::dynamic_pointer_cast<SimSkyletReceiver>(bus->find(0x0E41, 0x5750, devices.get(1).locationId));
    ASSERT_TRUE(t6);
    // needsUpdate shows as a cleared done bit in the logic device, the same condition as an
    // interrupted update.
    EXPECT_FALSE(t6->cpld().doneBit());
    // The low byte of 0x8A20, which shows that a version given as hexadecimal text reaches the
    // metadata.
    EXPECT_EQ(t6->metadata()[22], 0x20);

    // One wrong field in each entry: an unknown model, an unknown checksum name, a version that is
    // no number, and 70000, which does not fit in 16 bits.
    const char* bad[] = {
        R"({"devices": [{"family": "SkyletRx", "model": "T9", "location": 1}]})",
        R"({"devices": [{"family": "SkyletRx", "model": "T5", "location": 1, "checksum": "md5"}]})",
        R"({"devices": [{"family": "SkyletRx", "model": "T5", "location": 1, "logicVersion": "1.x"}]})",
        R"({"devices": [{"family": "SkyletRx", "model": "T5", "location": 1, "appVersion": 70000}]})",
    };
    for (const char* text : bad) {
        // The texts are valid JSON, so the refusal has to come from building the bus.
        ASSERT_TRUE(NrJson::read(json(text), scenario, &error));
        std::unique_ptr<SimBus> refused(SimBus::fromScenario(scenario, &error));
        EXPECT_FALSE(refused) << text;
    }
}

// A scenario receiver that drops off mid-update and returns is a removal
// and then an arrival on its bus: the library ends the update, stops
// listing it, lists it again under its handle once it is back, and updates it.
TEST(SkyletScenario, AReceiverThatDropsOffAndReturnsIsRemovedAndArrivesAgain)
{
    // No fixture here, so the test sets the short timing and puts the default back itself.
    NrWirelessSkyletDevice::setDefaultTiming(quickTiming());
    {
        // The inner block ends the library before the default timing is restored. The receiver
        // leaves after 400 reports, which the 60 rows of the archive are enough to reach, and
        // returns 50 ms later.
        ScenarioLibrary sim(R"({"devices": [{"family": "SkyletRx", "model": "T5", "location": "1-2",
            "logicVersionAfterUpdate": "1.2.3a", "dropAfterReports": 400, "returnAfterMs": 50}]})");
        ASSERT_EQ(0, sim.lib->initialize(false, supportAll));
        const std::vector<DEVHANDLE> handles = sim.connected();
        ASSERT_EQ(1u, handles.size());
        const DEVHANDLE h = handles[0];
        const SkyletDeviceTest::Archive a = SkyletDeviceTest::archive(0x190100, 4, 60);
        NrBuffer image(a.bytes.data(), a.bytes.size());
        NrString text;
        sim.recorder.clear();
        ASSERT_EQ(1, sim.lib->startUpdate(h, image, text, nullptr, 0));
        ASSERT_TRUE(sim.recorder.waitForEnd());
        EXPECT_EQ(1u, sim.recorder.count("DeviceUpdateFailed"));
        // Both notices are awaited before the order is read, because the receiver comes back some
        // time after the update has ended.
        ASSERT_TRUE(sim.recorder.waitForOn("DeviceDisconnect", h));
        ASSERT_TRUE(sim.recorder.waitForOn("DeviceConnect", h));
        std::vector<std::string> order;
        for (const RecordedNotice& n : sim.recorder.notices())
            if (n.name == "DeviceDisconnect" || n.name == "DeviceConnect")
                order.push_back(n.name);
        EXPECT_EQ((std::vector<std::string>{"DeviceDisconnect", "DeviceConnect"}), order);
        EXPECT_EQ(handles, sim.connected());

        // Back for good: the update goes through now.
        sim.recorder.clear();
        ASSERT_EQ(1, sim.lib->startUpdate(h, image, text, nullptr, 0));
        ASSERT_TRUE(sim.recorder.waitForEnd());
        EXPECT_EQ(1u, sim.recorder.count("DeviceUpdateFinished"));
    }
    NrWirelessSkyletDevice::setDefaultTiming(NrWirelessSkyletDevice::Timing());
}
