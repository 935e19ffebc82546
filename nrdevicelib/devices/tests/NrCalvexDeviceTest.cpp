/*
 * Tests the Calvex and Embrix device class through the whole library, with simulated units on a
 * simulated bus in place of hardware. A typical test builds units, adds them to the bus, starts
 * the library, and sends a hand-built flash archive through startUpdate; it then compares the
 * recorded notices and the unit's flash with what was expected. Updates run on an engine thread,
 * so tests wait for a closing notice before they judge, and some use the recorder's hook to act in
 * the middle of an update.
 */
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NoticeRecorder.h"
#include "NrCalvexDevice.h"
#include "NrDeviceCenterBase.h"
#include "NrDeviceLib.h"
#include "NrUsbControlEndpointItf.h"
#include "NrUsbLocation.h"
#include "ScenarioLibrary.h"
#include "SimBus.h"
#include "SimCalvexDevice.h"
#include "UpdateTestSupport.h"

namespace {

// Turns a bus number and port chain into a location id; loc(1, "4.2") is port 2 of the hub on port
// 4 of bus 1. A chain that cannot be parsed is not reported here, so pass valid ones.
uint32_t loc(unsigned bus, const char* chain)
{
    uint32_t location = 0;
    NrUsbLocationFromDevpath(bus, chain, location);
    return location;
}

// ---- flash archives, written byte by byte from the formats

// An image archive of one node with one image of 2-byte words.
Bytes imageArchive(const std::vector<uint16_t>& words)
{
    // The word size of 2 must agree with flashOf(), which lays out the expected flash at two bytes
    // a word.
    IaImage image;
    image.version = 0x01000000;
    image.wordSize = 2;
    image.words.assign(words.begin(), words.end());
    return buildImageArchive({IaNode{0, 0, {image}}});
}

// A byte range within the archive's data. It is passed on unchecked, so that tests can also
// describe ranges that are repeated or run past the end.
struct Descriptor {
    uint32_t offset, length;
};

Bytes flashArchive(uint32_t productId, const Bytes& data, const std::vector<Descriptor>& descriptors)
{
    FlashArchiveLayout layout;
    layout.productId = productId;
    layout.data = data;
    for (const Descriptor& d : descriptors)
        layout.descriptors.push_back({1, 0x01000000, d.offset, d.length});
    return buildFlashArchive(layout);
}

// The usual archive: 16 leading bytes, then the image archive.
Bytes goodArchive(uint32_t productId, const std::vector<uint16_t>& words)
{
    // The filler moves the image to offset 16, so a reader that ignored the descriptor's offset
    // would meet 0xEE bytes instead of the image archive.
    Bytes data(16, 0xEE);
    Bytes ia = imageArchive(words);
    data.insert(data.end(), ia.begin(), ia.end());
    return flashArchive(productId, data, {{16, static_cast<uint32_t>(ia.size())}});
}

// Gives 3, 10, 17 and so on, cut to 16 bits: word 9362 would be 65537 and becomes 1. As 7 is odd,
// no value repeats within 65536 words, so a lost, doubled or shifted block shows up in the
// comparison.
std::vector<uint16_t> counting(size_t n)
{
    std::vector<uint16_t> w(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = static_cast<uint16_t>(i * 7 + 3);
    return w;
}

// The flash contents expected after an update, low byte first: the words 3 and 10 become 03 00 0A
// 00.
Bytes flashOf(const std::vector<uint16_t>& words)
{
    return littleEndianWords(std::vector<uint32_t>(words.begin(), words.end()), 2);
}

// ---- notifications with their payloads and threads

using Notice = RecordedNotice;
using Recorder = NoticeRecorder;

// The client's answer to whether a product may be used; this one admits each product, so only the
// library's own checks can refuse a unit.
bool supportAll(NrVariant&)
{
    return true;
}

bool supportNone(NrVariant&)
{
    return false;
}

// Short waits of the control-request policy, so a failing device fails fast.
NrUsbControlRetryTimes quickRetries()
{
    NrUsbControlRetryTimes t;
    t.transferTimeoutMs = 100;
    t.pauseMs = 1;
    t.emptyReplyBudget = 20;
    t.timeoutLimit = 3;
    return t;
}

// Holds one simulated bus, one recorder and at most one running library. The library is given
// pointers to the bus and the recorder, so TearDown ends it before those members are destroyed.
class CalvexDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before start() creates the library, so that the first identification already uses
        // the short waits.
        bus.setRetryTimes(quickRetries());
    }

    void TearDown() override
    {
        stop();
    }

    // The delegate is set before initialize() so that connect notices of units already on the bus
    // are recorded. Tests read the handles straight after this call. A failed ASSERT in here
    // leaves only this helper, not the test that called it.
    void start(NrDeviceSupportCallback supported = supportAll)
    {
        lib = NrDeviceLib::CreateDeviceLibOnBackend(&bus);
        lib->setNotificationDelegate(&recorder, nullptr);
        ASSERT_EQ(0, lib->initialize(false, supported));
    }

    // Some tests stop the library themselves and TearDown calls this again, so it has to cope with
    // a library that has already been ended.
    void stop() { stopLibrary(lib); }

    // Only builds the unit. It appears to the library after addPresent() before start(), or plug()
    // while the library runs. The shared pointer lets a test read the unit's flash and counters
    // after the library has gone.
    std::shared_ptr<SimCalvexDevice> unit(uint16_t productId, uint32_t firmware, uint32_t location)
    {
        SimCalvexConfig config;
        config.firmwareVersion = firmware;
        auto d = std::make_shared<SimCalvexDevice>(productId, location, config);
        d->setBus(&bus);
        return d;
    }

    std::vector<DEVHANDLE> connected() { return connectedHandles(lib); }

    NrCalvexDevice* device(DEVHANDLE handle)
    {
        // The static_cast relies on this fixture putting nothing but units of the Calvex family on
        // its bus.
        return static_cast<NrCalvexDevice*>(dynamic_cast<NrDeviceCenterBase*>(lib)->deviceFromHandle(handle));
    }

    // The listed handles by the units' places on the bus (units present at
    // start are identified side by side and get their handles as each is
    // ready, so handle order follows the bus only by chance).
    std::vector<DEVHANDLE> connectedInBusOrder()
    {
        // Tests that index handles by table row depend on this order and therefore place their
        // units on rising port numbers.
        std::vector<DEVHANDLE> handles = connected();
        std::sort(handles.begin(), handles.end(), [this](DEVHANDLE a, DEVHANDLE b) {
            return device(a)->getPlatformObj()->usbInfo()->locationId
                < device(b)->getPlatformObj()->usbInfo()->locationId;
        });
        return handles;
    }

    // Starts an update and waits for its end; the notices from the start on.
    int update(DEVHANDLE handle, const Bytes& archive, std::vector<Notice>& notices,
               const char* end = "DeviceUpdateFinished")
    {
        // Cleared first so that the returned notices begin with this update and a closing notice
        // of an earlier one cannot end the wait.
        recorder.clear();
        NrBuffer image(archive.data(), archive.size());
        NrString text;
        int r = lib->startUpdate(handle, image, text, nullptr, 0);
        // Only a result of 1 means that an engine is running and will send a closing notice; after
        // any other result the wait could only time out. EXPECT is used because a gtest ASSERT
        // cannot stand in a function that returns a value.
        if (r == 1) {
            EXPECT_TRUE(recorder.waitFor(end));
        }
        notices = recorder.notices();
        return r;
    }

    SimBus bus;
    Recorder recorder;
    // Null until start(), so TearDown also meets this value when a test never got that far.
    INrDeviceLib* lib = nullptr;
};

int32_t stateOf(const Notice& n)
{
    return n.payload["DeviceState"].getInt32();
}

} // namespace

// Puts one unit of each product on the bus and checks the identity, the version text, the family
// queries and the ports that the library gives for it. The same firmware 0x01021200 reads
// "1.02.18" on Calvex models and "1.02.12" on Embrix models, because the byte 0x12 is written in
// decimal by one family and in hex by the other.
TEST_F(CalvexDeviceTest, IdentifiesEveryProductWithItsVersionText)
{
    struct Case {
        uint16_t productId;
        const char* model;
        uint32_t midiId;
        const NrString& official;
        const char* version; // of reply 00 12 02 01
    };
    const Case cases[] = {
        {0x5061, "Calvex_75", 0x200001, Calvex75_150_UsbOfficialName, "1.02.18"},
        {0x5062, "Calvex_RM90", 0x200003, CalvexRM90_OfficialName, "1.02.18"},
        {0x5063, "Embrix_FX", 0x200004, EmbrixFX_OfficialName, "1.02.12"},
        {0x5064, "Calvex_Vesk", 0x200005, CalvexVesk_OfficialName, "1.02.18"},
        {0x5065, "Embrix_1500", 0x200006, EmbrixAmp_OfficialName, "1.02.12"},
        {0x5066, "Calvex_30", 0x200007, Calvex30_OfficialName, "1.02.18"},
    };
    // Row i goes to port i + 1, so after sorting by place handles[i] belongs to cases[i].
    for (unsigned i = 0; i < 6; ++i)
        bus.addPresent(unit(cases[i].productId, 0x01021200, loc(1, std::to_string(i + 1).c_str())));
    start();

    const std::vector<DEVHANDLE> handles = connectedInBusOrder();
    EXPECT_EQ(6u, recorder.count("DeviceConnect"));
    ASSERT_EQ(6u, handles.size());
    for (unsigned i = 0; i < 6; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.model);
        NrVariant info;
        lib->getDeviceInfo(handles[i], info);
        EXPECT_EQ(NrString(c.model), NrString(info["DeviceName"]));
        EXPECT_EQ(NrString(c.model), NrString(info["DeviceModel"]));
        EXPECT_EQ(c.official, NrString(info["DeviceOfficialName"]));
        EXPECT_EQ(NrString("Unknown"), NrString(info["DeviceSerialNo"]));
        EXPECT_EQ(c.midiId, info["DeviceMidiId"].getUInt32());
        EXPECT_EQ(0x01021200u, info["DeviceFirmwareVersion"].getUInt32());
        EXPECT_EQ(NrString(c.version), NrString(info["DeviceFirmwareVersionString"]));
        EXPECT_EQ(0, info["DeviceState"].getInt32());
        EXPECT_FALSE(info["DeviceSupportsComponentUpdates"].getBool());
        // The model name's prefix decides the expected family, so for each row exactly one of
        // these two queries must answer true.
        EXPECT_EQ(std::string(c.model).find("Calvex") == 0, lib->isDeviceCalvex(handles[i]));
        EXPECT_EQ(std::string(c.model).find("Embrix") == 0, lib->isDeviceOryn(handles[i]));

        // The connection port exists, unopened, for the control modes only.
        IDevicePort* port = lib->getDevicePort(handles[i], kInterposerControlEndpointMode);
        // Three control modes share one port object, hence the pointer comparisons; the editor
        // mode has none.
        ASSERT_NE(nullptr, port);
        EXPECT_EQ(kInterposerControlEndpointMode, port->getMode());
        EXPECT_EQ(port, lib->getDevicePort(handles[i], kUpdateMode));
        EXPECT_EQ(port, lib->getDevicePort(handles[i], kUsbControlEndpointMode));
        EXPECT_EQ(nullptr, lib->getDevicePort(handles[i], kEditorMode));
    }
    // Indexes 1, 2 and 5 are the rows Calvex_RM90, Embrix_FX and Calvex_30 of the table.
    EXPECT_TRUE(lib->isDeviceCalvexRM90(handles[1]));
    EXPECT_TRUE(lib->isDeviceOrynFX(handles[2]));
    EXPECT_TRUE(lib->isDeviceCalvex30(handles[5]));
}

// A unit below its model's minimum version is still listed, so that it can be updated, but opening
// it returns the force-update error. The versions probe the edges: the floor itself passes, and
// 0x0101FFFF is the last value before 0x01020000.
TEST_F(CalvexDeviceTest, FirmwareFloorRefusesOpenButListsTheUnit)
{
    bus.addPresent(unit(0x5062, 0x01000300, loc(1, "1"))); // RM90 below its floor
    bus.addPresent(unit(0x5062, 0x01000400, loc(1, "2"))); // RM90 at its floor
    bus.addPresent(unit(0x5065, 0, loc(1, "3")));          // Embrix_1500: no floor
    bus.addPresent(unit(0x5063, 0x0101FFFF, loc(1, "4"))); // Embrix_FX below 1.02
    start();
    const std::vector<DEVHANDLE> h = connectedInBusOrder();
    ASSERT_EQ(4u, h.size());

    NrVariant info;
    lib->getDeviceInfo(h[0], info);
    EXPECT_EQ(NrString("1.00.3"), NrString(info["DeviceFirmwareVersionString"]));
    // The error does not undo the open, so the unit has to be closed before setActiveDevice()
    // below tries it afresh.
    EXPECT_EQ(NRERR_DEVLIB_DEVICE_FORCE_UPDATE, device(h[0])->open());
    EXPECT_TRUE(device(h[0])->isOpened()); // stays open in both cases
    EXPECT_EQ(0, device(h[0])->close());

    EXPECT_EQ(NRERR_DEVLIB_DEVICE_FORCE_UPDATE, lib->setActiveDevice(h[0], false));
    EXPECT_EQ(0, lib->setActiveDevice(h[1], false));
    EXPECT_EQ(0, device(h[1])->open()); // a second open touches nothing
    EXPECT_EQ(0, lib->setActiveDevice(h[2], false));
    EXPECT_EQ(NRERR_DEVLIB_DEVICE_FORCE_UPDATE, lib->setActiveDevice(h[3], false));
}

// Checks the MTU and heartbeat times chosen for each model and firmware. The two rows of 0x5066
// differ by one version step, 0x0000FFFF and 0x00010000, which pins where that model switches from
// 256 and 4000 to 240 and 16000. The rows 0x021000FF and 0x02100100 also lie one step apart, but
// on two products. Product 0x5063 gets the second set even at version 0.
TEST_F(CalvexDeviceTest, ChannelParametersFollowModelAndFirmware)
{
    struct Case {
        uint16_t productId;
        uint32_t firmware;
        uint32_t mtu, timeout, interval;
    };
    const Case cases[] = {
        {0x5066, 0x0000FFFF, 256, 4000, 1000}, {0x5066, 0x00010000, 240, 16000, 1000},
        {0x5061, 0x00010000, 256, 4000, 1000}, {0x5061, 0x021000FF, 256, 4000, 1000},
        {0x5064, 0x02100100, 240, 16000, 1000}, {0x5062, 0xFF000000, 240, 16000, 1000},
        {0x5063, 0x00000000, 240, 16000, 1000}, {0x5065, 0x02100100, 240, 16000, 1000},
    };
    // Units take ports 1 to 8 of bus 2 in table order, so h[i] matches cases[i] below.
    unsigned port = 1;
    for (const Case& c : cases)
        bus.addPresent(unit(c.productId, c.firmware, loc(2, std::to_string(port++).c_str())));
    start();
    const std::vector<DEVHANDLE> h = connectedInBusOrder();
    ASSERT_EQ(8u, h.size());
    for (unsigned i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        NrCalvexDevice* d = device(h[i]);
        EXPECT_EQ(cases[i].mtu, d->getMtu());
        EXPECT_EQ(cases[i].timeout, d->getHeartbeatTimeout());
        EXPECT_EQ(cases[i].interval, d->getHeartbeatInterval());
    }
}

// Covers the version text without any device. The version's four bytes are major, minor, a third
// number and a letter: 0x2100161 splits into 02, 10, 01 and 0x61, giving "2.10.1a" for Calvex and
// "2.10.01a" for Embrix, which writes the third number as two hex digits.
TEST(CalvexVersionText, FamilyForms)
{
    struct Case {
        const char* name;
        uint32_t version;
        const char* text;
    };
    // With the last two bytes zero the text stops after the minor number, as in "1.02". A nonzero
    // letter byte that cannot be shown still brings in the third number, so 0x1020080 gives
    // "1.02.0". The space 0x20 is dropped, while 0x7E, the last visible character, is kept.
    const Case cases[] = {
        {"Calvex_75", 0x2100161, "2.10.1a"},  {"Embrix_FX", 0x2100161, "2.10.01a"},
        {"Calvex_30", 0x1020300, "1.02.3"},   {"Embrix_1500", 0x1020300, "1.02.03"},
        {"Calvex_RM90", 0x1020000, "1.02"},   {"Embrix_FX", 0x1020000, "1.02"},
        {"Calvex_Vesk", 0x1021200, "1.02.18"}, {"Embrix_FX", 0x1021200, "1.02.12"},
        // A letter byte that is no visible ASCII character is left out.
        {"Calvex_75", 0x2100101, "2.10.1"},   {"Embrix_FX", 0x210010A, "2.10.01"},
        {"Calvex_RM90", 0x100031B, "1.00.3"}, {"Embrix_1500", 0x102037F, "1.02.03"},
        {"Calvex_30", 0x1020080, "1.02.0"},   {"Calvex_Vesk", 0x10203FF, "1.02.3"},
        {"Calvex_75", 0x2100120, "2.10.1"},   {"Calvex_75", 0x210017E, "2.10.1~"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NrString(c.text), NrCalvexDevice::formatFirmwareVersion(NrString(c.name), c.version)) << c.name;
}

// Checks refusal at two levels: the library with a client that says no, then the device class by
// itself with a platform object filled in by hand. In the class cases that ask for a port, none
// may exist after a failed initialize().
TEST_F(CalvexDeviceTest, RefusedOrUnknownProductsAreNotListed)
{
    auto refused = unit(0x5061, 0x01021200, loc(1, "1"));
    bus.addPresent(refused);
    start(supportNone);
    EXPECT_TRUE(connected().empty());
    EXPECT_EQ(0u, recorder.count("DeviceConnect"));

    // The class itself: the client's refusal, and a product outside the family.
    NrUSBINFO usb;
    usb.vendorId = 0x0E41;
    usb.productId = 0x5061;
    usb.locationId = loc(1, "1");
    // The platform object only points to usb, so later changes of productId reach the next
    // initialize() without building it again.
    NrPlatformObject platform;
    platform.kind = NrPlatformObject::kKindUsb;
    platform.data = &usb;
    {
        // Captured output has to be fetched before the next capture starts, which the find() check
        // below does.
        testing::internal::CaptureStderr();
        NrCalvexDevice d(nullptr);
        EXPECT_EQ(NRERR_DEVLIB_DEVICE_NOT_SUPPORTED, d.initialize(&platform, supportNone));
        EXPECT_NE(std::string::npos,
                  testing::internal::GetCapturedStderr().find("NrCalvexDevice::initialize() - Unsupported product! "
                                                              "Calvex_75\n"));
        EXPECT_EQ(nullptr, d.getPortForMode(kUpdateMode));
    }
    // Counts the unit's control requests so far. The check after the next block shows that a
    // product outside the family is turned away without one request being sent.
    const size_t requests = refused->controlLog().size();
    usb.productId = 0x5067;
    {
        NrCalvexDevice d(nullptr);
        EXPECT_EQ(NRERR_DEVLIB_DEVICE_NOT_SUPPORTED, d.initialize(&platform, supportAll));
        EXPECT_EQ(nullptr, d.getPortForMode(kUpdateMode));
    }
    EXPECT_EQ(requests, refused->controlLog().size());
    {
        NrCalvexDevice d(nullptr);
        EXPECT_EQ(NRERR_DEVLIB_DEVICE_NO_PLATFORM_DATA, d.initialize(nullptr, supportAll));
    }
    // A unit whose status request stalls is not identified.
    SimCalvexConfig stall;
    // Here the product is accepted again and the unit is on the bus, so the failure can only come
    // from its stalled status request.
    stall.stallStatus = true;
    refused->setConfig(stall);
    usb.productId = 0x5061;
    {
        NrCalvexDevice d(nullptr);
        EXPECT_EQ(kNrUsbControlNoDevice, d.initialize(&platform, supportAll));
        EXPECT_EQ(nullptr, d.getPortForMode(kUpdateMode));
    }
}

// Follows a successful update from start to end and checks the flash, the exact order of the
// notices and the thread that each arrives on.
TEST_F(CalvexDeviceTest, WholeUpdateFlashesTheImageWithNotificationsInOrder)
{
    auto rm90 = unit(0x5062, 0x01000300, loc(1, "2"));
    bus.addPresent(rm90);
    start();
    const DEVHANDLE h = connected().at(0);
    const auto words = counting(3000);

    std::vector<Notice> n;
    ASSERT_EQ(1, update(h, goodArchive(0x200003, words), n));
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_EQ(flashOf(words), rm90->flash());

    // DeviceState 3 on the caller's thread, the rest on the engine's.
    ASSERT_GE(n.size(), 6u);
    const std::thread::id caller = std::this_thread::get_id();
    EXPECT_EQ("DeviceState", n[0].name);
    EXPECT_EQ(3, stateOf(n[0]));
    // startUpdate() enters update mode before it hands over to the engine, so this one notice
    // comes on the calling thread.
    EXPECT_EQ(caller, n[0].thread);
    const std::thread::id engine = n[1].thread;
    EXPECT_NE(caller, engine);
    EXPECT_EQ("DeviceUpdateStatus", n[1].name);
    EXPECT_EQ(0.0f, n[1].payload.getFloat());
    EXPECT_EQ("DeviceUpdateStarting", n[2].name);
    float last = 0.0f;
    size_t i = 3;
    // Walks over the progress notices, which may repeat a value but never fall; i stops at the
    // first notice of another kind.
    for (; i < n.size() && n[i].name == "DeviceUpdateStatus"; ++i) {
        EXPECT_GE(n[i].payload.getFloat(), last);
        last = n[i].payload.getFloat();
    }
    EXPECT_EQ(1.0f, last);
    // Counting starts at index 3, so an i above 4 means at least two progress notices.
    EXPECT_GT(i, 4u);
    // Exactly two notices may follow the progress: the return to idle and then the end. A client
    // told of the end therefore already finds the device idle.
    ASSERT_EQ(i + 2, n.size());
    EXPECT_EQ("DeviceState", n[i].name);
    EXPECT_EQ(0, stateOf(n[i]));
    EXPECT_EQ("DeviceUpdateFinished", n[i + 1].name);
    // Starts at 1 because notice 0 belongs to the calling thread.
    for (size_t k = 1; k < n.size(); ++k) {
        EXPECT_EQ(engine, n[k].thread) << n[k].name;
        EXPECT_EQ(h, n[k].handle);
    }
    EXPECT_EQ(kDeviceStateIdle, lib->getDeviceState(h));
    EXPECT_EQ(nullptr, lib->getDevicePort(h, kUpdateMode)); // finishUpdate let the port go

    // A second update on the same device runs as well.
    const auto again = counting(100);
    ASSERT_EQ(1, update(h, goodArchive(0x200003, again), n));
    EXPECT_EQ(flashOf(again), rm90->flash());
}

// The client reads the unit's identity from its own thread while the engine's
// thread reads the new version at the update's end (ThreadSanitizer watches).
TEST_F(CalvexDeviceTest, AClientReadingDuringTheUpdateSeesAWholeVersion)
{
    auto rm90 = unit(0x5062, 0x01000300, loc(1, "2"));
    bus.addPresent(rm90);
    start();
    const DEVHANDLE h = connected().at(0);
    NrVariant before;
    lib->getDeviceInfo(h, before);
    // Both are shared with the reader thread and so are atomic: one ends its loop, the other shows
    // that it has read at least once.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            NrVariant info;
            lib->getDeviceInfo(h, info);
            NrVariant parts;
            lib->getDeviceCompositeInfo(h, parts);
            ++reads;
        }
    });
    // The reader is running before the update starts, not first scheduled after it.
    const bool reading = eventually([&] { return reads.load() > 0; });
    std::vector<Notice> n;
    if (reading) {
        EXPECT_EQ(1, update(h, goodArchive(0x200003, counting(3000)), n));
    }
    stop = true;
    // Joined before the ASSERT, because leaving the test with a joinable std::thread would
    // terminate the process.
    reader.join();
    ASSERT_TRUE(reading);
    NrVariant info;
    lib->getDeviceInfo(h, info);
    // An image without a version of its own leaves the unit's version as it was.
    EXPECT_STREQ(before["DeviceFirmwareVersionString"].getString()->getChars(),
                 info["DeviceFirmwareVersionString"].getString()->getChars());
}

// The window reads a unit's names in its disconnect handler while the unit
// may be coming back: each return rewrites the identity under such a reader.
TEST_F(CalvexDeviceTest, AClientReadingWhileTheUnitLeavesAndReturnsSeesAWholeIdentity)
{
    const uint32_t at = loc(1, "2");
    bus.addPresent(unit(0x5062, 0x01000300, at));
    start();
    const DEVHANDLE h = connected().at(0);
    // A unit that a refresh holds in transit answers nothing; otherwise its
    // whole identity.
    InfoReader reader(lib, h, [](const NrVariant& info, const NrVariant& parts) {
        const NrString model("Calvex_RM90");
        return (info.getCount() == 0
                || (NrString(info["DeviceModel"]) == model && NrString(info["DeviceName"]) == model
                    && NrString(info["DeviceOfficialName"]) == CalvexRM90_OfficialName
                    && info["DeviceMidiId"].getUInt32() == 0x200003u
                    && NrString(info["DeviceFirmwareVersionString"]) == NrString("1.00.3")))
            && (parts.getCount() == 0 || NrString(parts[0]["ComponentName"]) == CalvexRM90_OfficialName);
    });
    ASSERT_TRUE(reader.started());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        bus.unplug(at);
        ASSERT_TRUE(bus.waitIdle());
        // A new unit object with the same product, version and location stands for the same unit
        // coming back, so the library must match it to the old handle.
        bus.plug(unit(0x5062, 0x01000300, at));
        ASSERT_TRUE(bus.waitIdle());
        ASSERT_EQ(std::vector<DEVHANDLE>{h}, connected());
    }
    // The reader is stopped before its results are read, so the count can no longer change.
    reader.stop();
    EXPECT_EQ(0, reader.failed()) << reader.firstFailure();
}

// Runs eight faulty updates, four with bad archives and four with misbehaving units. In each one
// startUpdate() still returns 1 and the failure arrives later as a notice. The trace must name the
// cause, the flash must stay empty and the device must end idle.
TEST_F(CalvexDeviceTest, FailedUpdatesEndIdleWithAClearTrace)
{
    const auto words = counting(500);
    const Bytes ia = imageArchive(words);
    const uint32_t n = static_cast<uint32_t>(ia.size());
    Bytes truncated = goodArchive(0x200001, words);
    // Half the archive is missing, so reading it fails before a unit is involved.
    truncated.resize(truncated.size() / 2);

    struct Case {
        const char* name;
        Bytes archive;
        std::function<void(SimCalvexDevice&)> misbehave;
        const char* trace;
    };
    // A null misbehave means that the archive is at fault and the unit works normally. In the
    // two-descriptor row both ranges are valid, leaving their number as the only fault. In the row
    // after it, offset 4 plus n bytes ends 4 bytes past the n bytes of data.
    const Case cases[] = {
        {"archive for another product", goodArchive(0x200003, words), nullptr,
         "update-- supplied flash archive id 0x200003 is not for this product 0x200001\n"},
        {"two descriptors", flashArchive(0x200001, ia, {{0, n}, {0, n}}), nullptr,
         "update-- incorrect number of flash images (2) in this archive\n"},
        {"descriptor outside the image", flashArchive(0x200001, ia, {{4, n}}), nullptr, "lies outside the image"},
        {"truncated archive", truncated, nullptr, "update-- Update FAILED, NrErr -1\n"},
        {"device refuses", goodArchive(0x200001, words),
         [](SimCalvexDevice& d) { d.updateServer().config().refuseHandshake = true; },
         "update-- Update FAILED, NrUUE::Exception Update cancelled\n"},
        {"checksum failure", goodArchive(0x200001, words),
         [](SimCalvexDevice& d) {
             // Command 7 is also what the scenario key "checksumFailure" sets, as
             // FamilyEntriesMakeSimulatedUnits checks.
             d.updateServer().config().failCommand = 7;
             d.updateServer().config().failResult = -4;
             d.updateServer().config().failChunk = 1;
         },
         "update-- Update FAILED, NrUUE::Exception The device reported a failure\n"},
        {"stalling device", goodArchive(0x200001, words),
         [](SimCalvexDevice& d) {
             SimCalvexConfig c = d.config();
             c.stallStream = true;
             d.setConfig(c);
         },
         "update-- Update FAILED, NrUUE::UUEResultEx -2147483640\n"},
        {"device that stops answering", goodArchive(0x200001, words),
         [](SimCalvexDevice& d) { d.updateServer().config().stopAfterCommands = 3; },
         "update-- Update FAILED, NrUUE::Exception Stream failure\n"},
    };
    unsigned port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto amp = unit(0x5061, 0x01021200, loc(3, std::to_string(port++).c_str()));
        // Each case gets its own port and a fresh library, so nothing carries over from the
        // failure before it.
        if (c.misbehave)
            c.misbehave(*amp);
        bus.addPresent(amp);
        start();
        const DEVHANDLE h = connected().at(0);
        // Capturing begins after start(), so the trace holds no output from identification.
        testing::internal::CaptureStderr();
        std::vector<Notice> notices;
        EXPECT_EQ(1, update(h, c.archive, notices, "DeviceUpdateFailed"));
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, trace.find(c.trace)) << trace;
        // Only the last two notices are checked, since how much progress comes before them depends
        // on where the update failed.
        ASSERT_GE(notices.size(), 2u);
        EXPECT_EQ("DeviceState", notices[notices.size() - 2].name);
        EXPECT_EQ(0, stateOf(notices[notices.size() - 2]));
        EXPECT_EQ("DeviceUpdateFailed", notices.back().name);
        EXPECT_EQ(0u, recorder.count("DeviceUpdateFinished"));
        EXPECT_EQ(kDeviceStateIdle, lib->getDeviceState(h));
        EXPECT_TRUE(amp->flash().empty());
        stop();
        // Removed after the library has stopped; if it stayed, the next start would list two units
        // and at(0) could pick the wrong one.
        bus.unplug(amp->locationId());
    }
}

// The unit drops off the bus after 15000 bytes, well inside the 40000 bytes of image words. The
// update must fail, the handle must go offline but stay idle, and a unit returning to the same
// port must take the handle up again and accept a new update.
TEST_F(CalvexDeviceTest, UnplugDuringUpdateFailsCleanlyAndTheUnitComesBack)
{
    const auto words = counting(20000); // 40000 bytes of words
    auto amp = unit(0x5064, 0x01000000, loc(1, "3"));
    SimCalvexConfig c = amp->config();
    c.dropAfterBytes = 15000;
    amp->setConfig(c);
    bus.addPresent(amp);
    start();
    const DEVHANDLE h = connected().at(0);

    std::vector<Notice> n;
    ASSERT_EQ(1, update(h, goodArchive(0x200005, words), n, "DeviceUpdateFailed"));
    // The update's end and the disconnect are separate notices, so both are awaited before the
    // state is checked.
    ASSERT_TRUE(recorder.waitFor("DeviceDisconnect"));
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_TRUE(amp->dropped());
    EXPECT_FALSE(lib->isDeviceConnected(h));
    EXPECT_TRUE(connected().empty());
    EXPECT_EQ(kDeviceStateIdle, lib->getDeviceState(h));
    EXPECT_FALSE(amp->flash().size() == words.size() * 2);

    // Back on the same port with newer firmware: same handle, version read again.
    auto back = unit(0x5064, 0x01000100, loc(1, "3"));
    // Cleared so that the single DeviceConnect counted below is the one for the return.
    recorder.clear();
    bus.plug(back);
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_EQ(1u, recorder.count("DeviceConnect"));
    EXPECT_EQ((std::vector<DEVHANDLE>{h}), connected());
    NrVariant info;
    lib->getDeviceInfo(h, info);
    // The version 0x01000100 reads "1.00.1", whereas the unit that left had 0x01000000, so a
    // remembered old version would be noticed.
    EXPECT_EQ(NrString("1.00.1"), NrString(info["DeviceFirmwareVersionString"]));
    EXPECT_EQ(nullptr, lib->getDevicePort(h, kUpdateMode)); // no working port after a return

    ASSERT_EQ(1, update(h, goodArchive(0x200005, words), n));
    EXPECT_EQ(flashOf(words), back->flash());
}

// A unit whose first identification fails (its first control request meets
// a unit that is not answering yet) is identified again and listed, whether
// it arrives new or comes back; one that keeps failing is given up.
TEST_F(CalvexDeviceTest, AFailedIdentificationOnArrivalIsTriedAgain)
{
    struct Case {
        const char* what;
        bool returning;
        std::vector<int> firstResults;
        bool listed;
    };
    // The numbers are results for the unit's first control requests; once they are used up it
    // answers normally. One failure is overcome by the next try, while three in a row exhaust the
    // tries and the unit stays unlisted.
    const std::vector<Case> cases = {
        {"new unit, first request fails", false, {-4}, true},
        {"returning unit, first request fails", true, {-4}, true},
        {"new unit, every try fails", false, std::vector<int>(3, -4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t at = loc(1, "5");
        DEVHANDLE old = 0;
        start();
        // For a returning unit the place must already have a handle, so an earlier unit is listed
        // and unplugged first.
        if (c.returning) {
            auto before = unit(0x5061, 0x01000000, at);
            bus.plug(before);
            ASSERT_TRUE(bus.waitIdle());
            ASSERT_EQ(1u, connected().size());
            old = connected()[0];
            bus.unplug(at);
            ASSERT_TRUE(bus.waitIdle());
            ASSERT_TRUE(connected().empty());
        }
        // Drops the notices of that preparation, so the count below sees only the arrival under
        // test.
        recorder.clear();
        auto amp = unit(0x5061, 0x01000100, at);
        // Scripted before plug(), because identification may begin as soon as the unit is on the
        // bus.
        amp->scriptControlResults(c.firstResults);
        bus.plug(amp);
        ASSERT_TRUE(bus.waitIdle(20000));
        EXPECT_EQ(c.listed ? 1u : 0u, recorder.count("DeviceConnect"));
        EXPECT_EQ(c.listed ? 1u : 0u, connected().size());
        if (c.listed && c.returning) {
            // A retry must not give the returning unit a second handle.
            EXPECT_EQ((std::vector<DEVHANDLE>{old}), connected());
        }
        if (c.listed) {
            NrVariant info;
            lib->getDeviceInfo(connected().at(0), info);
            EXPECT_EQ(NrString("1.00.1"), NrString(info["DeviceFirmwareVersionString"]));
        }
        // Leaves the bus and the recorder empty, as the next case uses the same port with a new
        // library.
        bus.unplug(at);
        ASSERT_TRUE(bus.waitIdle());
        stop();
        recorder.clear();
    }
}

// Tries to start a second update from within the first one's DeviceUpdateStarting notice, when an
// update is certain to be running. Both ways in, the library and the device object, must refuse,
// and the first update must finish unharmed.
TEST_F(CalvexDeviceTest, SecondStartWhileOneRunsIsRefused)
{
    auto amp = unit(0x5066, 0x01000000, loc(1, "1"));
    bus.addPresent(amp);
    // Written by the hook on the engine's thread and read by the test's thread, hence atomic.
    std::atomic<int> fromLibrary{0}, fromDevice{0};
    const Bytes archive = goodArchive(0x200007, counting(2000));
    recorder.setHook([&](DEVHANDLE handle, const std::string& name, const NrVariant&) {
        if (name != "DeviceUpdateStarting")
            return;
        NrBuffer image(archive.data(), archive.size());
        NrString text;
        fromLibrary = lib->startUpdate(handle, image, text, nullptr, 0);
        fromDevice = device(handle)->startUpdate(image, 0);
    });
    start();
    const DEVHANDLE h = connected().at(0);
    std::vector<Notice> n;
    ASSERT_EQ(1, update(h, archive, n));
    EXPECT_EQ(NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS, fromLibrary.load());
    EXPECT_EQ(NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS, fromDevice.load());
    // A second Starting notice would mean that one of the refused calls had launched an engine
    // after all.
    EXPECT_EQ(1u, recorder.count("DeviceUpdateStarting"));
    EXPECT_EQ(flashOf(counting(2000)), amp->flash());
}

// Two units of the same product and version differ only in their place, one on port 1 and one
// behind a hub at "4.2". Updating the second must not send the first a single stream request.
TEST_F(CalvexDeviceTest, FlashesTheUnitWhoseHandleWasGiven)
{
    auto first = unit(0x5061, 0x01021200, loc(1, "1"));
    auto second = unit(0x5061, 0x01021200, loc(1, "4.2"));
    bus.addPresent(first);
    bus.addPresent(second);
    start();
    const std::vector<DEVHANDLE> h = connectedInBusOrder();
    ASSERT_EQ(2u, h.size());
    // Taken after start(), so requests made during identification do not count against the first
    // unit.
    const uint64_t firstRequests = first->streamRequests();

    const auto words = counting(700);
    std::vector<Notice> n;
    ASSERT_EQ(1, update(h[1], goodArchive(0x200001, words), n));
    EXPECT_EQ(flashOf(words), second->flash());
    EXPECT_TRUE(first->flash().empty());
    EXPECT_EQ(firstRequests, first->streamRequests());
    for (const Notice& notice : n)
        EXPECT_EQ(h[1], notice.handle) << notice.name;
}

// An empty image makes the start itself fail with -4, so no engine runs. The device must leave
// update mode within the same call and be ready for another update.
TEST_F(CalvexDeviceTest, EngineThatCannotStartLeavesTheDeviceIdle)
{
    auto amp = unit(0x5063, 0x01020000, loc(1, "1"));
    bus.addPresent(amp);
    start();
    const DEVHANDLE h = connected().at(0);

    recorder.clear();
    NrBuffer empty;
    NrString text;
    EXPECT_EQ(-4, lib->startUpdate(h, empty, text, nullptr, 0));
    EXPECT_EQ(kDeviceStateIdle, lib->getDeviceState(h));
    EXPECT_FALSE(device(h)->isUpdateInProgress());
    // Read without waiting, since both state notices are sent before startUpdate() returns.
    const std::vector<Notice> n = recorder.notices();
    ASSERT_EQ(2u, n.size()); // into update mode and out again, both on this thread
    EXPECT_EQ(3, stateOf(n[0]));
    EXPECT_EQ(0, stateOf(n[1]));
    EXPECT_EQ(0u, recorder.count("DeviceUpdateStarting"));

    // The device is free for a real update afterwards.
    const auto words = counting(300);
    std::vector<Notice> done;
    ASSERT_EQ(1, update(h, goodArchive(0x200004, words), done));
    EXPECT_EQ(flashOf(words), amp->flash());
}

// Plugs in another unit during an update, which makes the library refresh its lists. The updating
// unit must keep the port that its engine is using and must not be identified again meanwhile.
TEST_F(CalvexDeviceTest, RefreshDuringUpdateLeavesTheEnginesPortAlone)
{
    auto amp = unit(0x5061, 0x01021200, loc(1, "1"));
    bus.addPresent(amp);
    std::atomic<bool> plugged{false};
    std::atomic<IDevicePort*> portAtStart{nullptr};
    std::atomic<bool> samePort{false};
    auto other = unit(0x5065, 0x01000000, loc(1, "2"));
    recorder.setHook([&](DEVHANDLE handle, const std::string& name, const NrVariant& payload) {
        if (name == "DeviceUpdateStarting")
            portAtStart = lib->getDevicePort(handle, kUpdateMode);
        // The order of these tests matters: exchange() is reached only by a progress notice above
        // 0.2, so earlier notices do not use up the one chance to plug in the other unit.
        if (name != "DeviceUpdateStatus" || payload.getFloat() <= 0.2f || plugged.exchange(true))
            return;
        // Another arrival refreshes the lists while the engine is held here.
        bus.plug(other);
        bus.waitIdle();
        IDevicePort* now = lib->getDevicePort(handle, kUpdateMode);
        // The null check is needed because two missing ports would also compare equal.
        samePort = now != nullptr && now == portAtStart.load();
    });
    start();
    const DEVHANDLE h = connected().at(0);
    // Taken after start(), so the status read of the first identification is already included.
    const uint64_t statusBefore = amp->statusRequests();

    recorder.clear();
    const auto words = counting(4000);
    const Bytes archive = goodArchive(0x200001, words);
    NrBuffer image(archive.data(), archive.size());
    NrString text;
    ASSERT_EQ(1, lib->startUpdate(h, image, text, nullptr, 0));
    ASSERT_TRUE(recorder.waitFor("DeviceUpdateFinished"));
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_TRUE(plugged.load());
    EXPECT_TRUE(samePort.load());
    // Not identified under the engine: the one status read is the new
    // version's, once the engine is done.
    EXPECT_EQ(statusBefore + 1, amp->statusRequests());
    EXPECT_EQ(flashOf(words), amp->flash());
    EXPECT_EQ(2u, connected().size());
    EXPECT_EQ(0u, recorder.count("DeviceUpdateFailed"));
}

// Activates and opens a unit from within its own update. Both calls must return the in-progress
// error and leave the engine's port alone, so that the update still completes.
TEST_F(CalvexDeviceTest, OpeningDuringUpdateLeavesTheEnginesPortAlone)
{
    auto amp = unit(0x5061, 0x01021200, loc(1, "1"));
    bus.addPresent(amp);
    std::atomic<bool> tried{false};
    std::atomic<int> activated{0}, opened{0};
    recorder.setHook([&](DEVHANDLE handle, const std::string& name, const NrVariant& payload) {
        if (name != "DeviceUpdateStatus" || payload.getFloat() <= 0.2f || tried.exchange(true))
            return;
        // The client picks the updating unit while the engine is held here.
        activated = lib->setActiveDevice(handle, false);
        opened = device(handle)->open();
    });
    start();
    const DEVHANDLE h = connected().at(0);

    const auto words = counting(4000);
    std::vector<Notice> n;
    ASSERT_EQ(1, update(h, goodArchive(0x200001, words), n));
    // Shows that the hook did run; otherwise the results below would merely be the initial zeros.
    EXPECT_TRUE(tried.load());
    EXPECT_EQ(NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS, activated.load());
    EXPECT_EQ(NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS, opened.load());
    EXPECT_EQ(0u, recorder.count("DeviceUpdateFailed"));
    EXPECT_EQ(flashOf(words), amp->flash());

    // Afterwards the unit opens as before.
    EXPECT_EQ(0, lib->setActiveDevice(h, false));
}

// Stops the library just after an update has begun. The image of 60000 words, 120000 bytes, is
// large so that much of it is still to be sent at that moment; a complete flash afterwards shows
// that stopping waited for the engine.
TEST_F(CalvexDeviceTest, TerminateDuringUpdateWaitsForTheEngine)
{
    auto amp = unit(0x5061, 0x01021200, loc(1, "1"));
    bus.addPresent(amp);
    start();
    const DEVHANDLE h = connected().at(0);
    const auto words = counting(60000);
    const Bytes archive = goodArchive(0x200001, words);
    NrBuffer image(archive.data(), archive.size());
    NrString text;
    ASSERT_EQ(1, lib->startUpdate(h, image, text, nullptr, 0));
    ASSERT_TRUE(recorder.waitFor("DeviceUpdateStarting"));
    stop(); // the device and its engine go only after the update's end
    EXPECT_EQ(flashOf(words), amp->flash());
}

// Builds a bus from a scenario dictionary and checks that the entry's keys reach the simulated
// unit: "1-2.3" becomes bus 1 with chain 2.3, and the version text is read as hex. An unknown
// model must yield no bus and an error text.
TEST(CalvexScenario, FamilyEntriesMakeSimulatedUnits)
{
    // The family has to be registered before fromScenario(), which could not otherwise make a unit
    // from the "Calvex" entry.
    SimCalvexDevice::registerScenarioFamily();
    NrVariant scenario;
    scenario.initAsDictionary();
    NrVariant devices;
    devices.initAsArray();
    NrVariant entry;
    entry.initAsDictionary();
    entry["family"] = NrVariant("Calvex");
    entry["model"] = NrVariant("Calvex_RM90");
    entry["location"] = NrVariant("1-2.3");
    entry["firmwareVersion"] = NrVariant("0x1000300");
    entry["checksumFailure"] = NrVariant(true);
    devices.append(entry);
    scenario["devices"] = devices;
    NrString error;
    std::unique_ptr<SimBus> bus(SimBus::fromScenario(scenario, &error));
    ASSERT_TRUE(bus) << error.getChars();
    auto d = std::dynamic_pointer_cast<SimCalvexDevice>(bus->find(0x0E41, 0x5062, loc(1, "2.3")));
    ASSERT_TRUE(d);
    EXPECT_EQ(0x1000300u, d->config().firmwareVersion);
    EXPECT_EQ(7u, d->updateServer().config().failCommand);
    bus.reset();

    // A fresh array is needed, as the old one still holds the valid entry; of the entry itself
    // only the model is changed, so nothing else can cause the error.
    devices = NrVariant();
    devices.initAsArray();
    entry["model"] = NrVariant("Calvex_999");
    devices.append(entry);
    scenario["devices"] = devices;
    EXPECT_EQ(nullptr, SimBus::fromScenario(scenario, &error));
    EXPECT_NE(std::string::npos, std::string(error.getChars()).find("model is not one of the family"));
    // The registration belongs to SimBus as a whole and not to this bus, so it is taken back
    // before other tests run.
    SimBus::registerFamily("Calvex", nullptr);
}

// A scenario unit sits on its bus: dropping off mid-update is an unplug the
// library sees, so it ends the update and the unit is no longer listed.
TEST(CalvexScenario, AUnitThatDropsOffIsRemovedFromTheLibrary)
{
    ScenarioLibrary sim(R"({"devices": [
        {"family": "Calvex", "model": "Calvex_Vesk", "location": "1-3", "dropAfterBytes": 15000},
        {"family": "Calvex", "model": "Calvex_30", "location": "1-4"}]})");
    ASSERT_EQ(0, sim.lib->initialize(false, supportAll));
    const std::vector<DEVHANDLE> handles = sim.connected();
    ASSERT_EQ(2u, handles.size());
    // Handle order is not tied to the scenario's order, so the two units are told apart by model
    // name.
    DEVHANDLE h = 0, other = 0;
    for (DEVHANDLE handle : handles) {
        NrVariant info;
        sim.lib->getDeviceInfo(handle, info);
        (NrString(info["DeviceModel"]) == NrString("Calvex_Vesk") ? h : other) = handle;
    }
    ASSERT_NE(0u, h);
    ASSERT_NE(0u, other);

    const Bytes archive = goodArchive(0x200005, counting(20000));
    NrBuffer image(archive.data(), archive.size());
    NrString text;
    ASSERT_EQ(1, sim.lib->startUpdate(h, image, text, nullptr, 0));
    // Both waits name the handle, so a notice about the other unit cannot satisfy them.
    ASSERT_TRUE(sim.recorder.waitForOn("DeviceUpdateFailed", h));
    ASSERT_TRUE(sim.recorder.waitForOn("DeviceDisconnect", h));
    EXPECT_FALSE(sim.lib->isDeviceConnected(h));
    EXPECT_EQ((std::vector<DEVHANDLE>{other}), sim.connected());
    EXPECT_EQ(kDeviceStateIdle, sim.lib->getDeviceState(h));
}
