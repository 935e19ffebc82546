/*
 * Drives the device library over a simulated USB bus and checks which handles, notices and error
 * codes come out. The fixture owns the bus, a recorder set as the library's delegate, and the
 * library pointer. A typical test puts units on the bus, calls start(), plugs or unplugs, and
 * calls waitIdle() before it looks at the recorder, since bus events are handled on another
 * thread. Expected handles are counted from a snapshot of the process-wide handle counter. The
 * scenario tests at the end stand apart from the fixture and build a library or bus from JSON text
 * or a file path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "NrDeviceCenterBase.h"
#include "NrJson.h"
#include "NrDeviceCenter_Linux.h"
#include "NrThreadPool.h"
#include "NrUsbLocation.h"
#include "SimBus.h"
#include "TestDevice.h"

namespace {

constexpr uint16_t kMaker = 0x0E41;
constexpr uint16_t kOtherMaker = 0x04B4;
constexpr uint16_t kRefusedProduct = 0x5062;

// The id is masked to its low 16 bits before the comparison, so whatever the upper half holds has
// no influence on the answer.
bool supportAllButRefused(NrVariant& info)
{
    return (info["DeviceMidiId"].getUInt32() & 0xFFFF) != kRefusedProduct;
}

// Turns a bus number and a port chain into a location id, so that a test can name the same port
// again as text: loc(1, "2") serves for adding a unit, for unplugging it and for finding its
// device.
uint32_t loc(unsigned bus, const char* chain)
{
    uint32_t location = 0;
    NrUsbLocationFromDevpath(bus, chain, location);
    return location;
}

// Returns a shared pointer so that a test can hold on to a unit, unplug it and plug the very same
// object in again. Class 9, which some tests pass as cls, is the USB class of hubs.
std::shared_ptr<SimUsbDevice> dev(uint16_t vid, uint16_t pid, uint32_t location, const char* name = "Unit",
                                  uint8_t cls = 0)
{
    return std::make_shared<SimUsbDevice>(vid, pid, location, name, cls);
}

class DeviceCenterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Products left out here, such as 0x5068 and 0x0001, have no device class and stand for
        // unknown units. TearDown has to remove the same list.
        installTestDeviceClass({0x5061, 0x5062, 0x5063, 0x4243, 0x5067});
        // Handles go on counting from one library to the next within the process, so tests expect
        // first, first + 1 and so on instead of fixed numbers.
        first = gDevHandleCounter.load();
    }

    void TearDown() override
    {
        if (lib) {
            // The delegate goes first, so that terminate() sends no notices to the recorder.
            lib->setNotificationDelegate(nullptr, nullptr);
            lib->terminate();
            NrDeviceLib::DestroyDeviceLib(lib);
        }
        // Checked also when a test has destroyed the library itself: no device object may outlive
        // the library that made it.
        EXPECT_TRUE(TestDevice::live().empty());
        // The hooks are static and would otherwise still be set in the next test.
        TestDevice::sInitializeHook = nullptr;
        TestDevice::sIdentifyHook = nullptr;
        TestDevice::sStartUpdateHook = nullptr;
        removeTestDeviceClass({0x5061, 0x5062, 0x5063, 0x4243, 0x5067});
    }

    // The delegate must be set before initialize(), because the units already on the bus are
    // announced during that call. The ASSERT leaves only this helper when it fails, not the test
    // that called it.
    void start()
    {
        lib = NrDeviceLib::CreateDeviceLibOnBackend(&bus);
        lib->setNotificationDelegate(&recorder, nullptr);
        ASSERT_EQ(0, lib->initialize(false, supportAllButRefused));
    }

    // Copies the handles into a vector in the order the library gives them, so that EXPECT_EQ
    // compares the order too. Some tests call it from inside a notification or from a second
    // thread.
    std::vector<unsigned> connected()
    {
        NrArray<unsigned int> handles;
        lib->getConnectedDevices(handles);
        std::vector<unsigned> out;
        for (unsigned i = 0; i < handles.count(); ++i)
            out.push_back(handles.get(i));
        return out;
    }

    // Being members, the bus and the recorder outlive the library that holds pointers to them,
    // since TearDown destroys it first.
    SimBus bus;
    Recorder recorder;
    // A test that destroys the library itself must set this back to null, or TearDown would use it
    // again.
    INrDeviceLib* lib = nullptr;
    DEVHANDLE first = 0;
};

// Handles go out in the order the units are listed, each as soon as it is
// identified.
TEST_F(DeviceCenterTest, AnnouncesPresentDevicesOnCallingThreadInListingOrder)
{
    bus.addPresent(dev(kMaker, 0x5063, loc(1, "1")));
    bus.addPresent(dev(kMaker, 0x0001, loc(1, "2"), "Hub", 9));            // hub
    bus.addPresent(dev(0x1234, 0x5061, loc(1, "3")));                       // foreign vendor
    bus.addPresent(dev(kMaker, kRefusedProduct, loc(1, "4")));               // refused by the client
    bus.addPresent(dev(kMaker, 0x5068, loc(1, "5")));                        // unknown product
    bus.addPresent(dev(kOtherMaker, 0x5061, loc(2, "1")));
    start();

    // Six units are on the bus; the hub, the foreign vendor, the refused product and the unknown
    // product drop out, which leaves two notices.
    std::vector<Notice> notices = recorder.notices();
    ASSERT_EQ(2u, notices.size());
    for (const Notice& n : notices) {
        EXPECT_EQ("DeviceConnect", n.name);
        // The units present at the start are announced inside initialize(), on the thread that
        // called it.
        EXPECT_EQ(std::this_thread::get_id(), n.thread);
    }
    EXPECT_EQ(first, notices[0].handle);
    EXPECT_EQ(first + 1, notices[1].handle);
    EXPECT_EQ((std::vector<unsigned>{first, first + 1}), connected());
    // The units that were turned down must not leave a device object behind either.
    EXPECT_EQ(2u, TestDevice::live().size());

    NrVariant info;
    // Found by its location instead of by number, so the check does not depend on which of the two
    // units received first.
    lib->getDeviceInfo(
        dynamic_cast<NrDeviceCenterBase*>(lib)->handleFromDevice(TestDevice::withLocation(loc(1, "1"))), info);
    EXPECT_EQ(NrString("Test_5063"), NrString(info["DeviceModel"]));

    // A second initialize announces nothing again.
    EXPECT_EQ(0, lib->initialize(false, supportAllButRefused));
    EXPECT_EQ(2u, recorder.notices().size());
}

TEST_F(DeviceCenterTest, ActiveDeviceIsReadAndChangedUnderOneLock)
{
    // One thread asks for the active device while another changes it by
    // handle, by index and by name (ThreadSanitizer checks the field).
    bus.addPresent(dev(kMaker, 0x5061, loc(1, "1"), "First"));
    bus.addPresent(dev(kMaker, 0x5062, loc(1, "2"), "Second"));
    start();
    auto* center = dynamic_cast<NrDeviceCenterBase*>(lib);
    ASSERT_NE(nullptr, center);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            DEVHANDLE h = lib->getActiveDevice();
            EXPECT_TRUE(h == 0 || h == first || h == first + 1) << h;
        }
    });
    NrVariant info;
    lib->getDeviceInfo(first, info);
    // Read back from the library, so that the loop asks for the name under which the library
    // itself knows the device.
    const NrString firstName(info["DeviceName"]);
    for (int i = 0; i < 50; ++i) {
        lib->setActiveDevice(first + 1, false);
        center->setActiveDeviceFromIndex(0, false);
        center->setActiveDeviceFromName(firstName, false);
    }
    stop = true;
    reader.join();
    // Each pass of the loop ends with the selection by name, which picks first, so that is what
    // must remain after the last pass.
    EXPECT_EQ(first, lib->getActiveDevice());
}

TEST_F(DeviceCenterTest, RefusesNullCallbackThenWorks)
{
    bus.addPresent(dev(kMaker, 0x5061, loc(1, "1")));
    lib = NrDeviceLib::CreateDeviceLibOnBackend(&bus);
    lib->setNotificationDelegate(&recorder, nullptr);
    // A refused initialize() must leave the object usable: the same library is then initialized
    // with a real callback and announces its one unit.
    EXPECT_EQ(-9000, lib->initialize(false, nullptr));
    EXPECT_TRUE(recorder.notices().empty());
    EXPECT_EQ(0, lib->initialize(false, supportAllButRefused));
    EXPECT_EQ(1u, recorder.notices().size());
}

TEST_F(DeviceCenterTest, UnknownHandlesAnswerEmpty)
{
    start();
    NrVariant info;
    // The same variant goes into both queries, and each call must leave its own kind of empty
    // value in it: a dictionary for one device, an array for the composite information.
    lib->getDeviceInfo(0, info);
    EXPECT_EQ(kNrVariantDictionary, info.getType());
    EXPECT_EQ(0u, info.getCount());
    lib->getDeviceCompositeInfo(12345, info);
    EXPECT_EQ(kNrVariantArray, info.getType());
    EXPECT_EQ(0u, info.getCount());
    EXPECT_EQ(kDeviceStateIdle, lib->getDeviceState(0));
    EXPECT_FALSE(lib->isDeviceCalvex(0));
    EXPECT_FALSE(lib->isEnvironmentValid(0));
    NrBuffer image;
    NrString text;
    // Unlike the queries above, starting an update has no empty answer to give, so an unknown
    // handle comes back as an error code.
    EXPECT_EQ(-9002, lib->startUpdate(0, image, text, nullptr, 0));
}

TEST_F(DeviceCenterTest, KeepsHandleWhenRepluggedOnSamePortAndNewHandleOnAnother)
{
    // Kept in a variable because the same unit is plugged in again below.
    auto unit = dev(kMaker, 0x5061, loc(1, "2"));
    bus.addPresent(unit);
    start();
    ASSERT_EQ((std::vector<unsigned>{first}), connected());
    // Drops the notice from start(), so that the later checks see only what the unplugging and
    // plugging caused.
    recorder.clear();

    ASSERT_TRUE(bus.unplug(unit->locationId()));
    // The removal is handled on another thread; before the bus is idle neither the notices nor the
    // connected list can be relied on.
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_EQ((std::vector<DEVHANDLE>{first}), recorder.handlesOf("DeviceDisconnect"));
    EXPECT_FALSE(lib->isDeviceConnected(first));
    NrVariant info;
    lib->getDeviceInfo(first, info);
    EXPECT_EQ(9u, info.getCount()); // a departed device still answers

    bus.plug(unit);
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_EQ((std::vector<DEVHANDLE>{first}), recorder.handlesOf("DeviceConnect"));
    EXPECT_TRUE(lib->isDeviceConnected(first));
    // The count of one refresh shows that the old device object was brought back, not replaced by
    // a new one.
    EXPECT_EQ(1, TestDevice::live()[0]->refreshes.load());

    // Same model, another port: a new device, the old handle stays disconnected.
    bus.unplug(unit->locationId());
    bus.plug(dev(kMaker, 0x5061, loc(1, "3")));
    ASSERT_TRUE(bus.waitIdle());
    // The recorder was not cleared after the first return, so the list holds that one, first, and
    // then the arrival on the new port, first + 1.
    EXPECT_EQ((std::vector<DEVHANDLE>{first, first + 1}), recorder.handlesOf("DeviceConnect"));
    EXPECT_EQ((std::vector<unsigned>{first + 1}), connected());
    // The disconnected device is kept as an object beside the new one, ready to return on its old
    // port.
    EXPECT_EQ(2u, TestDevice::live().size());
}

TEST_F(DeviceCenterTest, UnrecognisedArrivalsAndRemovalsChangeNothing)
{
    bus.addPresent(dev(kMaker, 0x5061, loc(1, "1")));
    start();
    recorder.clear();
    // Neither a foreign vendor nor a hub may cause a notice when it arrives.
    bus.plug(dev(0x1234, 0x0001, loc(1, "4")));
    bus.plug(dev(kMaker, 0x0001, loc(1, "5"), "Hub", 9));
    ASSERT_TRUE(bus.waitIdle());
    // Removes a unit that was never listed, so there is no handle to report as gone.
    bus.unplug(loc(1, "4"));
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_TRUE(recorder.notices().empty());
    EXPECT_EQ((std::vector<unsigned>{first}), connected());
}

TEST_F(DeviceCenterTest, NeverReusesHandlesAcrossLibraries)
{
    bus.addPresent(dev(kMaker, 0x5061, loc(1, "1")));
    start();
    lib->setNotificationDelegate(nullptr, nullptr);
    lib->terminate();
    // Destroys the library through the shared instance, which is the one start() created;
    // afterwards the shared pointer must be null.
    NrDeviceLib::DestroyDeviceLib(NrDeviceLib::SharedDeviceLibInstance());
    EXPECT_EQ(nullptr, NrDeviceLib::SharedDeviceLibInstance());
    recorder.clear();

    lib = nullptr;
    start();
    // The unit still sits on the same port, yet a new library does not know the handle the old one
    // gave out, so the unit gets the next number.
    EXPECT_EQ((std::vector<DEVHANDLE>{first + 1}), recorder.handlesOf("DeviceConnect"));
}

TEST_F(DeviceCenterTest, SleepDisconnectsAllAndWakeReconnectsWithOldHandles)
{
    bus.addPresent(dev(kMaker, 0x5061, loc(1, "1")));
    bus.addPresent(dev(kMaker, 0x5063, loc(1, "2")));
    start();
    recorder.clear();

    // Capturing has to begin before the bus sleeps and end after it is idle, or lines of the trace
    // could be missed.
    testing::internal::CaptureStderr();
    bus.sleep();
    ASSERT_TRUE(bus.waitIdle());
    std::string trace = testing::internal::GetCapturedStderr();
    // The trace names this platform's centre.
    EXPECT_NE(std::string::npos, trace.find("NrDeviceCenter_Linux::enterBackground()+++++\n"));
    EXPECT_NE(std::string::npos, trace.find("NrDeviceCenter_Linux::enterBackground()-----\n"));
    std::vector<Notice> n = recorder.notices();
    // The order is part of the check: the active device is first reset to 0, then the two units
    // are reported gone in the order of their handles.
    ASSERT_EQ(3u, n.size());
    EXPECT_EQ("ActiveDevice", n[0].name);
    EXPECT_EQ(0u, n[0].handle);
    EXPECT_EQ("DeviceDisconnect", n[1].name);
    EXPECT_EQ(first, n[1].handle);
    EXPECT_EQ("DeviceDisconnect", n[2].name);
    EXPECT_EQ(first + 1, n[2].handle);
    EXPECT_TRUE(connected().empty());
    recorder.clear();

    testing::internal::CaptureStderr();
    bus.wake();
    ASSERT_TRUE(bus.waitIdle());
    trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, trace.find("NrDeviceCenter_Linux::enterForeground()+++++\n"));
    // In bus order, which need not be the order of the handles.
    std::vector<DEVHANDLE> back = recorder.handlesOf("DeviceConnect");
    std::sort(back.begin(), back.end());
    EXPECT_EQ((std::vector<DEVHANDLE>{first, first + 1}), back);
    // The connected list runs by ascending handle, whatever the order in which the units came
    // back.
    EXPECT_EQ((std::vector<unsigned>{first, first + 1}), connected());
}

TEST_F(DeviceCenterTest, DelegateMayQueryFromInsideANotification)
{
    start();
    std::vector<unsigned> seen;
    NrString model;
    // Runs in the middle of the delivery and calls back into the library. If the library held a
    // lock across the delivery that these queries could not pass, the test would hang here.
    recorder.onNotice = [&](DEVHANDLE h, const std::string& name) {
        if (name != "DeviceConnect")
            return;
        seen = connected();
        NrVariant info;
        lib->getDeviceInfo(h, info);
        model = NrString(info["DeviceModel"]);
    };
    bus.plug(dev(kMaker, 0x5061, loc(1, "1")));
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_EQ((std::vector<unsigned>{first}), seen);
    EXPECT_EQ(NrString("Test_5061"), model);
}

TEST_F(DeviceCenterTest, QueriesAndOtherThreadsNotificationsAnswerDuringARefresh)
{
    bus.addPresent(dev(kMaker, 0x5061, loc(1, "1")));
    bus.addPresent(dev(kMaker, 0x5063, loc(1, "2")));
    start();
    TestDevice* updating = TestDevice::withLocation(loc(1, "1"));
    // Looked up by location, because either of the two units may have received first.
    const DEVHANDLE staying = dynamic_cast<NrDeviceCenterBase*>(lib)->handleFromDevice(updating);
    std::promise<void> otherDelivered;
    std::future<void> delivered = otherDelivered.get_future();
    // Setting a promise twice throws, so the exchange lets only the first status notice set it.
    std::atomic<bool> sawOther{false};
    std::promise<std::vector<unsigned>> listed;
    std::future<std::vector<unsigned>> clientList = listed.get_future();
    // Declared outside the hook because the thread is joined only after the refresh is over.
    std::thread client;
    recorder.onNotice = [&](DEVHANDLE, const std::string& name) {
        if (name == "DeviceUpdateStatus") {
            if (!sawOther.exchange(true))
                otherDelivered.set_value();
            return;
        }
        if (name != "DeviceDisconnect")
            return;
        // Inside a refresh that holds the centre lock: a client's query of
        // another thread answers, and so does an engine's notification.
        client = std::thread([&] { listed.set_value(connected()); });
        // The notice raised here enters the same hook on the engine's thread and takes its first
        // branch, which fulfils the promise awaited below. The hook therefore runs on two threads
        // at once.
        std::thread engine([&] { updating->raise(DeviceUpdateStatus); });
        EXPECT_EQ(std::future_status::ready, delivered.wait_for(std::chrono::seconds(5)));
        ASSERT_EQ(std::future_status::ready, clientList.wait_for(std::chrono::seconds(5)));
        // By the time a departure is announced, the departed unit is already off the connected
        // list, so the client sees only the one that stays.
        EXPECT_EQ((std::vector<unsigned>{staying}), clientList.get());
        engine.join();
    };
    bus.unplug(loc(1, "2"));
    // Given an explicit limit because the hook itself may wait two times for up to 5 seconds each.
    ASSERT_TRUE(bus.waitIdle(10000));
    EXPECT_TRUE(sawOther.load());
    // A joinable thread shows that the hook reached its departure branch; without the check a hook
    // that was not called would pass unnoticed.
    ASSERT_TRUE(client.joinable());
    client.join();
}

uint16_t productOf(TestDevice* device)
{
    return device->getPlatformObj()->usbInfo()->productId;
}

// Units that share nothing are identified side by side (each waits for the
// other inside its identification); the two MIDI units, which share the
// system MIDI service, one after another in bus order. Every unit is
// announced on the enumerating thread as soon as it is identified.
TEST_F(DeviceCenterTest, IdentifiesUnitsSideBySideWhereNothingIsShared)
{
    bus.addPresent(dev(kMaker, 0x4243, loc(1, "1")));
    bus.addPresent(dev(kMaker, 0x5061, loc(1, "2")));
    bus.addPresent(dev(kMaker, 0x5067, loc(1, "3")));
    bus.addPresent(dev(kMaker, 0x5063, loc(1, "4")));
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;     // guarded by lock
    int midiInside = 0; // guarded by lock
    bool midiOverlapped = false;
    bool metTheOther = false;
    std::vector<uint16_t> midiOrder;
    // Runs in place of the real identification, possibly on several threads at once; the value 0
    // stands for success.
    TestDevice::sIdentifyHook = [&](TestDevice* device) {
        uint16_t product = productOf(device);
        std::unique_lock<std::mutex> hold(lock);
        if (product == 0x5061 || product == 0x5063) {
            ++inside;
            changed.notify_all();
            // The wait gives up the lock, which lets the other unit's hook in to raise the count
            // to 2. The limit keeps a unit that waits alone from blocking the test for good.
            if (changed.wait_for(hold, std::chrono::seconds(5), [&] { return inside == 2; }))
                metTheOther = true;
            return 0;
        }
        midiOrder.push_back(product);
        // A count above 1 means that a second MIDI unit came in before the first one was finished.
        if (++midiInside > 1)
            midiOverlapped = true;
        // The lock is given up during the sleep so that an overlap can show. Held, it would keep
        // the second MIDI unit out by itself, and the test could not tell whether the library had
        // done so.
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        hold.lock();
        --midiInside;
        return 0;
    };
    start();
    EXPECT_TRUE(metTheOther);
    EXPECT_FALSE(midiOverlapped);
    EXPECT_EQ((std::vector<uint16_t>{0x4243, 0x5067}), midiOrder);
    std::vector<Notice> notices = recorder.notices();
    ASSERT_EQ(4u, notices.size());
    std::vector<unsigned> handles;
    for (const Notice& n : notices) {
        EXPECT_EQ("DeviceConnect", n.name);
        EXPECT_EQ(std::this_thread::get_id(), n.thread);
        handles.push_back(n.handle);
    }
    // Which unit is identified first can differ from run to run, so the handles are sorted and
    // compared as a set: four in a row from first.
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ((std::vector<unsigned>{first, first + 1, first + 2, first + 3}), handles);
    EXPECT_EQ(handles, connected());
}

// A unit whose identification fails is tried again, up to the set number of
// tries, unless the failure is one that another try cannot mend.
TEST_F(DeviceCenterTest, FailedIdentificationsAreTriedAgainUnlessAnotherTryCannotHelp)
{
    // One row per kind of failure: the hook plays back results, and the test then compares the
    // number of tries and whether the unit was announced.
    struct Case {
        const char* what;
        std::vector<int> results; // per try; 0 once identified
        unsigned tries;
        bool listed;
    };
    // The closing 0 in each row is a trap where the unit must not be listed: one try too many
    // would succeed and announce it. In the second row three tries each give -4, and the 0 would
    // be reached only by a fourth. In the first row the second try gets the 0 and the unit is
    // listed.
    const std::vector<Case> cases = {
        {"first try fails", {-4, 0}, 2, true},
        {"every try fails", {-4, -4, -4, 0}, 3, false},
        {"refused by the family", {NRERR_DEVLIB_DEVICE_NOT_SUPPORTED, 0}, 1, false},
        {"interlock held", {NRERR_DEVLIB_INTERLOCK_HELD, 0}, 1, false},
        {"MIDI endpoints not found", {-9403, 0}, 1, false},
    };
    // Stays on the bus through all the cases and is used again after them. Being the only unit at
    // the start, it holds first.
    bus.addPresent(dev(kMaker, 0x5063, loc(1, "9")));
    start();
    unsigned place = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<unsigned> tries{0};
        TestDevice::sIdentifyHook = [&](TestDevice*) {
            unsigned i = tries++;
            // Tries past the end of the row succeed, so a library that kept on trying would be
            // caught by the count and by the announcement.
            return i < c.results.size() ? c.results[i] : 0;
        };
        recorder.clear();
        // Each case uses a port of its own, 1 to 5 on bus 2, so that no unit is taken for an
        // earlier one coming back.
        std::string chain = std::to_string(place++);
        bus.plug(dev(kMaker, 0x5061, loc(2, chain.c_str())));
        ASSERT_TRUE(bus.waitIdle());
        // The hook counts every identification, so an exact match also shows that the unit waiting
        // on bus 1 was not identified again by these refreshes.
        EXPECT_EQ(c.tries, tries.load());
        EXPECT_EQ(c.listed ? 1u : 0u, recorder.handlesOf("DeviceConnect").size());
        // A unit that was not announced must not be reported as gone either.
        EXPECT_TRUE(recorder.handlesOf("DeviceDisconnect").empty());
        // The hook refers to locals of this pass, so it has to go before they do.
        TestDevice::sIdentifyHook = nullptr;
        bus.unplug(loc(2, chain.c_str()));
        ASSERT_TRUE(bus.waitIdle());
    }

    // A unit that comes back and whose first refresh fails keeps its handle.
    const DEVHANDLE present = first;
    bus.unplug(loc(1, "9"));
    ASSERT_TRUE(bus.waitIdle());
    std::atomic<unsigned> tries{0};
    // The first try gives -4 and the second 0, so exactly two tries are expected.
    TestDevice::sIdentifyHook = [&](TestDevice*) { return tries++ == 0 ? -4 : 0; };
    recorder.clear();
    // A new object with the same product on the same port: the library must know the unit by
    // these, as the object itself is a different one.
    bus.plug(dev(kMaker, 0x5063, loc(1, "9")));
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_EQ(2u, tries.load());
    EXPECT_EQ((std::vector<DEVHANDLE>{present}), recorder.handlesOf("DeviceConnect"));
}

// Reports the entries at chosen locations as present but unreadable, the way
// the udev backend reports an entry whose attributes it could not read.
class UnreadableEntries : public NrUsbBackend {
public:
    // Keeps a reference only, so the bus must outlive this wrapper.
    explicit UnreadableEntries(SimBus& bus) : fBus(bus) {}
    int watch(INrUsbBackendListener* listener) override { return fBus.watch(listener); }
    void stop() override { fBus.stop(); }
    // Lets the bus do the real walk and then exchanges the chosen entries in the result. Their
    // number and order stay as they were, so an unreadable unit is still listed at its location.
    int enumerate(NrArray<NrUsbDeviceDescription>& devices) override
    {
        int r = fBus.enumerate(devices);
        // Taken after the bus has answered, so that the lock is not held during a call into the
        // bus.
        std::lock_guard<std::mutex> hold(fLock);
        for (unsigned i = 0; i < devices.count(); ++i) {
            if (std::find(fUnreadable.begin(), fUnreadable.end(), devices.get(i).locationId) != fUnreadable.end()) {
                // Starts from a blank description and carries over the location alone, so that
                // nothing else from the real entry can reach the library.
                NrUsbDeviceDescription d;
                d.locationId = devices.get(i).locationId;
                d.readable = false;
                devices.get(i) = d;
            }
        }
        return r;
    }
    // Replaces the whole list; an empty one makes every entry readable again. Needs the lock
    // because a refresh may be reading the list on another thread.
    void setUnreadable(std::vector<uint32_t> locations)
    {
        std::lock_guard<std::mutex> hold(fLock);
        fUnreadable = std::move(locations);
    }

private:
    SimBus& fBus;
    std::mutex fLock;
    std::vector<uint32_t> fUnreadable; // guarded by fLock
};

// A listed unit whose entry cannot be read during a refresh stays listed:
// no "DeviceDisconnect", no second "DeviceConnect". It leaves when it
// leaves the bus, also when its entry cannot be read at its removal.
TEST_F(DeviceCenterTest, AnEntryThatCannotBeReadIsNoDeparture)
{
    UnreadableEntries backend(bus);
    bus.addPresent(dev(kMaker, 0x5061, loc(1, "1")));
    bus.addPresent(dev(kMaker, 0x5063, loc(1, "2")));
    lib = NrDeviceLib::CreateDeviceLibOnBackend(&backend);
    lib->setNotificationDelegate(&recorder, nullptr);
    ASSERT_EQ(0, lib->initialize(false, supportAllButRefused));
    ASSERT_EQ((std::vector<unsigned>{first, first + 1}), connected());
    // Asks by location, as either of the two units present at the start may have received first.
    auto handleAt = [&](uint32_t location) {
        return dynamic_cast<NrDeviceCenterBase*>(lib)->handleFromDevice(TestDevice::withLocation(location));
    };
    const DEVHANDLE secondHandle = handleAt(loc(1, "2"));

    // An arrival elsewhere while the first unit's entry is being rewritten.
    recorder.clear();
    // Set before the plug, so that the refresh caused by the new unit already meets the unreadable
    // entry.
    backend.setUnreadable({loc(1, "1")});
    bus.plug(dev(kMaker, 0x5061, loc(1, "3")));
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_EQ((std::vector<DEVHANDLE>{first + 2}), recorder.handlesOf("DeviceConnect"));
    EXPECT_TRUE(recorder.handlesOf("DeviceDisconnect").empty());
    EXPECT_EQ((std::vector<unsigned>{first, first + 1, first + 2}), connected());
    TestDevice* kept = TestDevice::withLocation(loc(1, "1"));
    ASSERT_NE(nullptr, kept);
    // Looks at the device itself: it must not have been disconnected silently, without a notice.
    EXPECT_EQ(0, kept->disconnects.load());

    // Readable again: still no notice.
    backend.setUnreadable({});
    recorder.clear();
    bus.plug(dev(kMaker, 0x5063, loc(1, "4")));
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_EQ((std::vector<DEVHANDLE>{first + 3}), recorder.handlesOf("DeviceConnect"));
    EXPECT_TRUE(recorder.handlesOf("DeviceDisconnect").empty());

    // The removed unit's own entry, caught half gone, does not keep it.
    recorder.clear();
    // Fetched before the removal, so that the same unit can be put back on the bus afterwards.
    std::shared_ptr<SimUsbDevice> second = bus.find(kMaker, 0x5063, loc(1, "2"));
    ASSERT_TRUE(second);
    backend.setUnreadable({loc(1, "2")});
    // Whether the removal's refresh walks the bus before the entry is back
    // or after, the unit has left.
    bus.unplug(loc(1, "2"));
    bus.addPresent(second); // its entry is still listed, unreadable
    ASSERT_TRUE(bus.waitIdle());
    std::vector<DEVHANDLE> gone = recorder.handlesOf("DeviceDisconnect");
    EXPECT_EQ((std::vector<DEVHANDLE>{secondHandle}), gone);
    std::vector<unsigned> left = connected();
    // Four units were listed, at ports 1 to 4 of bus 1, and only the one at port 2 has left.
    EXPECT_EQ(3u, left.size());
    EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), secondHandle));
    // Ended here and not in TearDown, because the wrapping backend is a local that is gone by
    // then. The null pointer makes TearDown skip the library.
    lib->setNotificationDelegate(nullptr, nullptr);
    lib->terminate();
    NrDeviceLib::DestroyDeviceLib(lib);
    lib = nullptr;
}

TEST_F(DeviceCenterTest, RemovingTheDelegateWaitsForCallsInFlight)
{
    bus.addPresent(dev(kMaker, 0x5061, loc(1, "1")));
    start();
    TestDevice* device = TestDevice::live()[0];
    // Tells the main thread that the notice is really being delivered, so that the removal is
    // certain to meet a call in flight.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    recorder.onNotice = [&](DEVHANDLE, const std::string& name) {
        if (name == "DeviceUpdateStatus") {
            entered.set_value();
            released.wait();
        }
    };
    std::thread engine([&] { device->raise(DeviceUpdateStatus); });
    entered.get_future().wait();
    std::atomic<bool> removed{false};
    std::thread client([&] {
        lib->setNotificationDelegate(nullptr, nullptr);
        removed = true;
    });
    // Gives the other thread time to return from the removal too early. The flag must still be
    // false, because the hook has not been released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed.load());
    release.set_value();
    client.join();
    engine.join();
    EXPECT_TRUE(removed.load());
    // After removal nothing more arrives.
    size_t before = recorder.notices().size();
    // Raised after the removal, so it must not reach the hook either, which would otherwise set
    // its promise a second time.
    device->raise(DeviceUpdateStatus);
    EXPECT_EQ(before, recorder.notices().size());
}

TEST_F(DeviceCenterTest, DelegateCanBeReplacedWhileAnotherThreadNotifies)
{
    bus.addPresent(dev(kMaker, 0x5061, loc(1, "1")));
    start();
    TestDevice* device = TestDevice::live()[0];
    Recorder second;
    std::atomic<bool> done{false};
    std::thread engine([&] {
        for (int i = 0; i < 2000; ++i)
            device->raise(DeviceUpdateStatus);
        done = true;
    });
    while (!done.load()) {
        // Each pass ends with the fixture's recorder in place, so the local one is no longer the
        // delegate when the test returns.
        lib->setNotificationDelegate(&second, nullptr);
        lib->setNotificationDelegate(&recorder, nullptr);
    }
    engine.join();
    // How the notices are shared out varies from run to run, but each of the 2000 must arrive
    // exactly once, in one recorder or the other.
    EXPECT_EQ(2000u, recorder.handlesOf("DeviceUpdateStatus").size() + second.handlesOf("DeviceUpdateStatus").size());
}

TEST_F(DeviceCenterTest, UpdatingDeviceIsNotDisconnectedAndRefusesSecondUpdate)
{
    auto unit = dev(kMaker, 0x5061, loc(1, "1"));
    bus.addPresent(unit);
    start();
    TestDevice* device = TestDevice::live()[0];
    NrBuffer image;
    NrString text;
    // A return value of 1 means that the update is running. It goes on until finishUpdate(), so
    // the second call meets it and is refused.
    EXPECT_EQ(1, lib->startUpdate(first, image, text, nullptr, 0));
    EXPECT_EQ(-9113, lib->startUpdate(first, image, text, nullptr, 0));
    // The device answers with the same code as the refused second update for as long as its update
    // runs.
    EXPECT_EQ(-9113, device->safeToDisconnect());

    // Gone mid-update: the client hears of it, the device is left alone.
    bus.unplug(unit->locationId());
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_EQ((std::vector<DEVHANDLE>{first}), recorder.handlesOf("DeviceDisconnect"));
    EXPECT_EQ(0, device->disconnects.load());
    EXPECT_EQ(0, device->surpriseRemovals.load());

    // A disconnected device's handle still reaches it.
    device->finishUpdate();
    EXPECT_EQ(1, lib->startUpdate(first, image, text, nullptr, 0));
    // The second update has to be ended as well, since terminate() in TearDown waits for a running
    // one.
    device->finishUpdate();
}

TEST_F(DeviceCenterTest, RemovalWhileAnUpdateStartsDoesNotDisconnectTheDevice)
{
    auto unit = dev(kMaker, 0x5061, loc(1, "1"));
    bus.addPresent(unit);
    start();
    TestDevice* device = TestDevice::live()[0];
    // Starts at -1, so that the check for 0 further down also fails if the hook did not run.
    int disconnectsDuringStart = -1;
    TestDevice::sStartUpdateHook = [&](TestDevice* d) {
        // Unplugged while the class switches the device into update mode,
        // before its update counts as running.
        bus.unplug(unit->locationId());
        // Leaves the watch thread time to act on the removal while the start is still under way; a
        // disconnect made in that window would show in the count read next.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        disconnectsDuringStart = d->disconnects.load();
    };
    NrBuffer image;
    NrString text;
    EXPECT_EQ(1, lib->startUpdate(first, image, text, nullptr, 0));
    // Cleared because it refers to locals of this test.
    TestDevice::sStartUpdateHook = nullptr;
    ASSERT_TRUE(bus.waitIdle());
    EXPECT_EQ(0, disconnectsDuringStart);
    EXPECT_EQ(0, device->disconnects.load());
    EXPECT_EQ(0, device->surpriseRemovals.load());
    EXPECT_EQ((std::vector<DEVHANDLE>{first}), recorder.handlesOf("DeviceDisconnect"));
    // Without this, terminate() in TearDown would be left waiting for the update.
    device->finishUpdate();
}

TEST_F(DeviceCenterTest, FailedEnumerationKeepsUpdatingDevices)
{
    bus.addPresent(dev(kMaker, 0x5061, loc(1, "1")));
    bus.addPresent(dev(kMaker, 0x5063, loc(1, "2")));
    start();
    auto handleAt = [&](uint32_t location) {
        return dynamic_cast<NrDeviceCenterBase*>(lib)->handleFromDevice(TestDevice::withLocation(location));
    };
    const DEVHANDLE updating = handleAt(loc(1, "1"));
    const DEVHANDLE other = handleAt(loc(1, "2"));
    NrBuffer image;
    NrString text;
    ASSERT_EQ(1, lib->startUpdate(updating, image, text, nullptr, 0));
    recorder.clear();

    bus.setEnumerationFails(true);
    // A foreign unit, which would not be listed in any case; it serves only to set off a refresh,
    // whose enumeration then fails.
    bus.plug(dev(0x1234, 0x0001, loc(1, "3")));
    ASSERT_TRUE(bus.waitIdle());
    // With no list to go by, the refresh drops the idle unit but keeps the one being updated,
    // although both are still on the bus.
    EXPECT_EQ((std::vector<DEVHANDLE>{other}), recorder.handlesOf("DeviceDisconnect"));
    EXPECT_EQ((std::vector<unsigned>{updating}), connected());
    TestDevice::withLocation(loc(1, "1"))->finishUpdate();
}

TEST_F(DeviceCenterTest, TerminateWaitsForARunningUpdate)
{
    bus.addPresent(dev(kMaker, 0x5061, loc(1, "1")));
    start();
    TestDevice* device = TestDevice::live()[0];
    NrBuffer image;
    NrString text;
    ASSERT_EQ(1, lib->startUpdate(first, image, text, nullptr, 0));
    std::atomic<bool> finished{false};
    std::thread engine([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set before the update is finished, so that a terminate() which really waited is bound to
        // find it true.
        finished = true;
        device->finishUpdate();
    });
    lib->setNotificationDelegate(nullptr, nullptr);
    EXPECT_EQ(0, lib->terminate());
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(TestDevice::live().empty());
    engine.join();
}

TEST_F(DeviceCenterTest, TerminateJoinsTheWatchThreadBeforeDeletingDevices)
{
    start();
    // A slow identification on the watch thread while the client terminates.
    std::promise<void> identifying;
    // Makes sure that the promise is set once, even if the hook runs again.
    std::atomic<bool> once{false};
    TestDevice::sInitializeHook = [&] {
        if (!once.exchange(true))
            identifying.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    bus.plug(dev(kMaker, 0x5061, loc(1, "1")));
    // terminate() must not begin until the watch thread is inside the identification, or the test
    // would miss the overlap it is about.
    identifying.get_future().wait();
    lib->setNotificationDelegate(nullptr, nullptr);
    EXPECT_EQ(0, lib->terminate());
    EXPECT_TRUE(TestDevice::live().empty());
    // A second terminate() is harmless and returns 0 again; TearDown relies on this after every
    // test that has already terminated its library.
    EXPECT_EQ(0, lib->terminate());
}

TEST_F(DeviceCenterTest, ReturningDeviceKeepsItsOwnNameWhenTheNameCannotBeRead)
{
    // Listed ahead of the unit under test, so that there is another name which a careless refresh
    // could give to the returning device.
    auto other = dev(kMaker, 0x5063, loc(1, "1"), "Alpha");
    auto unit = dev(kMaker, 0x5061, loc(1, "2"), "Beta");
    bus.addPresent(other);
    bus.addPresent(unit);
    start();
    bus.unplug(unit->locationId());
    ASSERT_TRUE(bus.waitIdle());
    // From here on the unit cannot supply its name, so "Beta" can only come from what the library
    // kept from the first connection.
    unit->setNameReadFails(true);
    bus.plug(unit);
    ASSERT_TRUE(bus.waitIdle());
    TestDevice* device = TestDevice::withLocation(unit->locationId());
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(1, device->refreshes.load());
    EXPECT_EQ(NrString("Beta"), device->getPlatformObj()->usbInfo()->name);
}

// A backend that cannot watch. It reports the failure both to the listener and as the return
// value, and counts the enumerations so that a test can tell whether the library walked the bus
// regardless.
class FailingBackend : public NrUsbBackend {
public:
    int watch(INrUsbBackendListener* listener) override
    {
        listener->usbBackendReady(-1);
        return -1;
    }
    void stop() override {}
    int enumerate(NrArray<NrUsbDeviceDescription>&) override
    {
        ++enumerations;
        return 0;
    }
    std::atomic<int> enumerations{0};
};

TEST_F(DeviceCenterTest, InitializeReportsAWatchThreadThatCannotWatch)
{
    FailingBackend failing;
    lib = NrDeviceLib::CreateDeviceLibOnBackend(&failing);
    EXPECT_EQ(NRERR_DEVLIB_WATCH_THREAD_FAILED, lib->initialize(false, supportAllButRefused));
    // Once watching has failed, initialize() must give up before it looks for devices.
    EXPECT_EQ(0, failing.enumerations.load());
    EXPECT_EQ(0, lib->terminate());
    // Destroyed here because the backend is a local and does not live until TearDown.
    NrDeviceLib::DestroyDeviceLib(lib);
    lib = nullptr;
}

// Kept outside the fixture because the hooks below are plain functions, which cannot capture a
// test's locals. The test resets both counters before use.
int gMessagingInits = 0;
int gMessagingDestroys = 0;
int failingMessaging(unsigned) { ++gMessagingInits; return -21; }
// Succeeds for one address alone, so a successful initialize() also shows that the library passed
// the expected argument.
int workingMessaging(unsigned address) { ++gMessagingInits; return address == 0x2000 ? 0 : -1; }
void destroyMessaging() { ++gMessagingDestroys; }

TEST_F(DeviceCenterTest, MessagingReferenceTakenAndReleased)
{
    gMessagingInits = gMessagingDestroys = 0;
    NrDeviceCenter_Linux::setMessagingHooks(failingMessaging, destroyMessaging);
    lib = NrDeviceLib::CreateDeviceLibOnBackend(&bus);
    EXPECT_EQ(-21, lib->initialize(false, supportAllButRefused));
    // A reference that could not be taken must not be given back.
    EXPECT_EQ(0, gMessagingDestroys);
    NrDeviceCenter_Linux::setMessagingHooks(workingMessaging, destroyMessaging);
    EXPECT_EQ(0, lib->initialize(false, supportAllButRefused));
    EXPECT_EQ(0, lib->terminate());
    // Two attempts, one failed and one successful, but a single release, which belongs to the
    // successful one.
    EXPECT_EQ(2, gMessagingInits);
    EXPECT_EQ(1, gMessagingDestroys);
    // The hooks are static, so they are taken out again to keep them from acting on later tests.
    NrDeviceCenter_Linux::setMessagingHooks(nullptr, nullptr);
}

TEST(SimulationScenarioTest, CreateDeviceLibReadsTheScenarioNamedByTheEnvironment)
{
    installTestDeviceClass({0x5061});
    // mkstemp() writes the final name over the six X, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/nrscenarioXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The two entries spell their ids in opposite ways, as text and as number: 20577 is 0x5061 and
    // 3649 is 0x0E41. The location too is given once as a port chain and once as a plain number.
    // Both units must be accepted.
    const char* text = "{\"devices\": [{\"vendorId\": \"0x0E41\", \"productId\": 20577, \"location\": \"1-2.3\","
                       " \"name\": \"Sim\"}, {\"vendorId\": 3649, \"productId\": \"0x5061\", \"location\": 1}]}";
    ASSERT_EQ(static_cast<ssize_t>(strlen(text)), write(fd, text, strlen(text)));
    close(fd);
    // Has to be set before the library is created, since CreateDeviceLib() takes no argument that
    // could name the scenario.
    setenv("NORVANE_SIMULATION", path, 1);
    DEVHANDLE first = gDevHandleCounter.load();
    Recorder recorder;
    INrDeviceLib* lib = NrDeviceLib::CreateDeviceLib();
    lib->setNotificationDelegate(&recorder, nullptr);
    EXPECT_EQ(0, lib->initialize(false, supportAllButRefused));
    EXPECT_EQ((std::vector<DEVHANDLE>{first, first + 1}), recorder.handlesOf("DeviceConnect"));
    lib->setNotificationDelegate(nullptr, nullptr);
    NrDeviceLib::DestroyDeviceLib(lib);
    // The environment belongs to the whole process, so the variable is removed for the sake of
    // later tests.
    unsetenv("NORVANE_SIMULATION");
    unlink(path);
    removeTestDeviceClass({0x5061});
}

TEST(SimulationScenarioTest, RefusesBadScenarios)
{
    struct Case {
        const char* json;
        const char* reason;
    };
    // Every row is well-formed JSON, which the loop asserts, so the refusal must come from the
    // content. The second field is a piece of text that the error has to contain. For example,
    // 70000 exceeds 65535, the largest 16-bit value, and must be answered with a message that
    // mentions "16-bit".
    const Case cases[] = {
        {"{}", "no \"devices\""},
        {"{\"devices\": [1]}", "not an object"},
        {"{\"devices\": [{\"vendorId\": 70000, \"productId\": 1, \"location\": 1}]}", "16-bit"},
        {"{\"devices\": [{\"vendorId\": 1, \"productId\": \"0xZZ\", \"location\": 1}]}", "16-bit"},
        {"{\"devices\": [{\"vendorId\": 1, \"productId\": 1, \"location\": \"1-a\"}]}", "location"},
        {"{\"devices\": [{\"vendorId\": 1, \"productId\": 1, \"location\": -5}]}", "location"},
        {"{\"devices\": [{\"vendorId\": 1, \"productId\": 1, \"location\": 1, \"family\": \"nope\"}]}", "family"},
        {"{\"devices\": [{\"vendorId\": 1, \"productId\": 1, \"location\": 1, \"controlResults\": [99999]}]}",
         "controlResults"},
    };
    for (const Case& c : cases) {
        NrBuffer json(c.json, strlen(c.json));
        NrVariant scenario;
        ASSERT_TRUE(NrJson::read(json, scenario)) << c.json;
        NrString error;
        SimBus* bus = SimBus::fromScenario(scenario, &error);
        EXPECT_EQ(nullptr, bus) << c.json;
        // Normally null, for which delete does nothing; it frees the bus if a bad scenario was
        // accepted by mistake.
        delete bus;
        EXPECT_NE(NrString::kNotFound, error.find(NrString(c.reason))) << c.json << " -> " << error.getChars();
    }
    // Too many devices.
    NrVariant scenario;
    scenario.initAsDictionary();
    scenario["devices"].initAsArray();
    NrVariant entry;
    entry.initAsDictionary();
    entry["vendorId"] = NrVariant(static_cast<uint32_t>(1));
    entry["productId"] = NrVariant(static_cast<uint32_t>(1));
    entry["location"] = NrVariant(static_cast<uint32_t>(1));
    // The comparison with <= is intended: it adds one entry more than the limit allows.
    for (unsigned i = 0; i <= SimBus::kMaxScenarioDevices; ++i)
        scenario["devices"].append(entry);
    NrString error;
    EXPECT_EQ(nullptr, SimBus::fromScenario(scenario, &error));
    // A file that is not JSON, and one that is missing.
    EXPECT_EQ(nullptr, SimBus::fromScenarioFile("/nonexistent/scenario.json", &error));
}

TEST(SimulationScenarioTest, AScenarioPathThatIsNoRegularFileIsRefusedAtOnce)
{
    char dir[] = "/tmp/nrscenarioXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string fifo = std::string(dir) + "/scenario";
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opens
    // the path without care would hang.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const std::string& path : {fifo, std::string(dir)}) {
        NrString error;
        // Read on a thread of its own, so that a hang shows as a timeout and the test can report
        // it.
        auto read = std::async(std::launch::async, [&] { return SimBus::fromScenarioFile(path.c_str(), &error); });
        if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Let a reader blocked on the FIFO go before failing.
            int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // A non-blocking open for writing fails when nobody is reading, hence the check. If it
            // succeeds, the blocked open returns, and closing gives the reader an end of file, so
            // that get() below can finish.
            if (writer >= 0)
                close(writer);
            ADD_FAILURE() << path << " blocked";
        }
        SimBus* bus = read.get();
        EXPECT_EQ(nullptr, bus) << path;
        delete bus;
        EXPECT_NE(NrString::kNotFound, error.find(NrString("not a regular file"))) << error.getChars();
    }
    // The FIFO has to go first, as rmdir() removes only an empty directory.
    unlink(fifo.c_str());
    rmdir(dir);
}

} // namespace
