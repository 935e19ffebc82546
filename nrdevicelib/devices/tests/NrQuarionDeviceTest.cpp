// The Quarion floor and rack units end to end: the library on the
// simulated bus, the unit's bulk endpoints, the messaging stack, the mode
// ports, the interlock and the update.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvTlpMessaging.h"
#include "NrDeviceCenterBase.h"
#include "NrDeviceCenter_Linux.h"
#include "NrDeviceLib.h"
#include "NrQuarionDevice.h"
#include "NrJson.h"
#include "NrQuarionMsgPort.h"
#include "NoticeRecorder.h"
#include "NrUsbBulkItf.h"
#include "SimBus.h"
#include "SimImageVersion.h"
#include "SimQuarionUnit.h"
#include "UpdateTestSupport.h"

namespace {

// One notification as the Listener recorded it. The payload is the record's own, filled by copy(),
// so a test can read it long after the notifying call has returned.
struct Seen {
    DEVHANDLE handle;
    std::string name;
    NrVariant payload;
};

// Records notifications from whatever thread delivers them and lets the test thread wait for them.
// fLock guards the list, the hook and the count of running hook calls; fChanged is signalled after
// a notification is recorded and after a hook call ends, so the same condition serves waitFor,
// waitForEnd and setHook.
class Listener : public INrDeviceLibNotificationDelegate {
public:
    void handleNrDeviceLibNotification(DEVHANDLE device, const NrString& name, const NrVariant& payload,
                                       void*) override
    {
        // The hook is copied under the lock and called without it. A hook may therefore call
        // startUpdate, which can bring further notifications into this method, or use the
        // Listener's own methods; with fLock held either would deadlock.
        std::function<void(DEVHANDLE, const std::string&)> hook;
        {
            std::lock_guard<std::mutex> hold(fLock);
            Seen s{device, name.getChars(), NrVariant()};
            s.payload.copy(payload);
            // Recorded and signalled before the hook runs, so a test woken by waitFor may go on
            // while the hook for that same notification is still at work. setHook(nullptr) is the
            // way to wait for it.
            fSeen.push_back(s);
            fChanged.notify_all();
            hook = fHook;
            // Counted under the same lock that copied the hook. Were it counted later, setHook
            // could find zero calls running while this thread was about to enter the old hook.
            fHookCalls += hook ? 1 : 0;
        }
        // Runs on the notifying thread, as a client's handler would.
        if (hook) {
            // The depth is per thread and rises around the call, so a setHook made from inside the
            // hook can tell its own call from those on other threads.
            ++tHookDepth;
            hook(device, name.getChars());
            --tHookDepth;
            std::lock_guard<std::mutex> hold(fLock);
            --fHookCalls;
            fChanged.notify_all();
        }
    }
    // Once this returns no call of the last hook runs on another thread, so
    // a hook may use the test's locals.
    void setHook(std::function<void(DEVHANDLE, const std::string&)> hook)
    {
        // Declared before the lock, hence destroyed after it: whatever the old hook captured is
        // released with fLock free.
        std::function<void(DEVHANDLE, const std::string&)> last;
        std::unique_lock<std::mutex> hold(fLock);
        last.swap(fHook);
        fHook = std::move(hook);
        // From the test thread the depth is 0, so this waits until no hook call runs. From inside
        // a hook the depth is 1 and the count includes that call, so 1 == 1 lets it pass, while a
        // call on a second thread makes the count 2 and holds it.
        fChanged.wait(hold, [this] { return fHookCalls == tHookDepth; });
    }
    // A snapshot by value: notifications that arrive later do not change it or invalidate a loop
    // over it.
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> hold(fLock);
        return fSeen;
    }
    size_t count(const char* name)
    {
        std::lock_guard<std::mutex> hold(fLock);
        size_t n = 0;
        for (auto& s : fSeen)
            n += s.name == name;
        return n;
    }
    // Counts from the last clear(), not from this call, so a notification that came before the
    // wait still satisfies it. A time-out returns false; extra notifications beyond n do no harm.
    bool waitFor(const char* name, size_t n = 1, unsigned ms = 20000)
    {
        std::unique_lock<std::mutex> hold(fLock);
        return fChanged.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            size_t c = 0;
            for (auto& s : fSeen)
                c += s.name == name;
            return c >= n;
        });
    }
    // The first final notification of an update.
    std::string waitForEnd(unsigned ms = 30000)
    {
        // Scans from the oldest record each time it is woken, so the first end since clear() wins.
        // A test that runs a second update must clear() before starting it, or it gets the first
        // update's end at once. On a time-out the string stays empty, which matches none of the
        // three names and fails the caller's comparison.
        std::unique_lock<std::mutex> hold(fLock);
        std::string end;
        fChanged.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            for (auto& s : fSeen)
                if (s.name == "DeviceUpdateFinished" || s.name == "DeviceUpdateFailed" ||
                    s.name == "DeviceUpdateCancelled") {
                    end = s.name;
                    return true;
                }
            return false;
        });
        return end;
    }
    // Drops the records but leaves the hook in place. Tests call it just before startUpdate so
    // that what they read belongs to that update.
    void clear()
    {
        std::lock_guard<std::mutex> hold(fLock);
        fSeen.clear();
    }

private:
    std::mutex fLock;
    std::condition_variable fChanged;
    std::vector<Seen> fSeen;
    std::function<void(DEVHANDLE, const std::string&)> fHook;
    int fHookCalls = 0; // hook calls running, guarded by fLock
    // Hook calls on this thread: a hook that replaces the hook does not wait for itself.
    static inline thread_local int tHookDepth = 0;
};

// The filter handed to initialize and initializeForPlatform: it turns no device away, so a unit
// missing from the list was refused somewhere else.
bool supportAll(NrVariant&)
{
    return true;
}

// Adapts the messaging start to the hook's signature; the library calls it with its node number.
// SetUp installs the pair, and the tests that build a device without the library call
// KvTlpMessaging_Init and KvTlpMessaging_Destroy themselves.
int messagingInit(unsigned node)
{
    return KvTlpMessaging_Init(static_cast<int>(node));
}

void messagingDestroy()
{
    KvTlpMessaging_Destroy();
}

// A flash archive holding one image archive with one image of 32-bit words.
Bytes quarionArchive(uint32_t productId, const std::vector<uint32_t>& words, Bytes* flash)
{
    IaImage image;
    image.version = 1;
    image.wordSize = 4;
    image.words = words;
    FlashArchiveLayout layout;
    layout.productId = productId;
    // The single descriptor ends with the size of the whole image archive, so data has to be built
    // before descriptors.
    layout.data = buildImageArchive({IaNode{0, 0, {image}}});
    layout.descriptors = {{1, 1, 0, static_cast<uint32_t>(layout.data.size())}};
    // The bytes the unit should hold after the update, for comparison with
    // SimQuarionUnit::flash(): the word 0x01020304 becomes 04 03 02 01. Tests that don't look at
    // the flash pass nullptr.
    if (flash)
        *flash = littleEndianWords(words, 4);
    return buildFlashArchive(layout);
}

// Repeatable filler words from a multiply-and-add sequence that wraps at 32 bits: 7 gives
// 7724619060, less 4294967296 is 3429651764, the first word. The seed is fixed, so a shorter
// result is the beginning of a longer one, and equal lengths give equal images.
std::vector<uint32_t> someWords(size_t n)
{
    std::vector<uint32_t> w(n);
    uint32_t x = 7;
    for (auto& v : w)
        v = x = x * 1103515245u + 12345u;
    return w;
}

// Gives a test its own home folder, simulated bus and bulk layer. Tests put units on the bus
// first, then call startLibrary, and TearDown turns faults the simulation noted into test
// failures. Some tests leave fLib null and drive an NrQuarionDevice directly.
class QuarionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it must be a writable copy and not a
        // pointer to the literal.
        char templ[] = "/tmp/quarion-XXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        fHome = templ;
        // The data folder's parents do not exist yet: they are made.
        fData = fHome + "/deep/share";
        // Both variables must be set before a device is created, because the interlock file is
        // looked for under the data folder. A private folder also keeps a test from meeting a lock
        // held by another run on the same machine.
        setenv("HOME", fHome.c_str(), 1);
        setenv("XDG_DATA_HOME", fData.c_str(), 1);
        NrDeviceCenter_Linux::setMessagingHooks(messagingInit, messagingDestroy);
        // Shortened so that the tests don't sit through the normal pauses. The values are static
        // in NrQuarionDevice and outlive the test, which is why TearDown puts a default
        // NrQuarionWaits back.
        NrQuarionWaits w;
        w.infoSettleMs = 10;
        w.disconnectSettleMs = 10;
        w.updateModePauseMs = 20;
        w.versionPauseMs = 5;
        w.channelTimerPeriodMs = 20;
        w.channelStartPollMs = 5;
        w.channelPurgeSteps = 2;
        w.channelPurgeStepMs = 10;
        // With a heartbeat each 300 ms, 1500 ms leaves room for about five of them. This bounds
        // how long FaultsDuringTheUpdateEndItForTheClient waits for a unit that has gone silent.
        w.heartbeatTimeoutMs = 1500;
        w.heartbeatIntervalMs = 300;
        NrQuarionDevice::setWaits(w);
        fBus = std::make_unique<SimBus>();
        // Built on the bus, so it is made after it and TearDown releases it before it.
        fBulk = std::make_unique<SimQuarionBulk>(fBus.get());
    }

    void TearDown() override
    {
        // The library goes first: its threads use the bulk layer and the units, and the faults are
        // read once it has stopped. After a test that already stopped it, this does nothing.
        stopLibrary();
        // GoogleTest evaluates the streamed message just when the check fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(fBulk->faults().empty()) << fBulk->faults().front();
        for (auto& u : fUnits)
            for (auto& f : u->faults())
                ADD_FAILURE() << "unit fault: " << f;
        fUnits.clear();
        fBulk.reset();
        fBus.reset();
        NrQuarionDevice::setWaits(NrQuarionWaits());
        NrDeviceCenter_Linux::setMessagingHooks(nullptr, nullptr);
        std::string rm = "rm -rf '" + fHome + "'";
        (void)std::system(rm.c_str());
    }

    // Makes a unit but does not put it on the bus; the test does that with addPresent before the
    // library starts or with plug while it runs. fUnits shares ownership, so a unit taken off the
    // bus stays alive to be inspected, plugged again and checked for faults in TearDown.
    std::shared_ptr<SimQuarionUnit> unit(uint16_t product, uint32_t location, SimQuarionConfig c = {})
    {
        auto u = std::make_shared<SimQuarionUnit>(product, location, c);
        SimUpdateConfig& sc = u->updateServer().config();
        sc.sizeWidth = 4;
        // Sets how large an update must be to span several chunks: at 8192 words a chunk, 256 *
        // 1024 words take at least 32. Tests that act in the middle of an update rely on that
        // length.
        sc.maxChunkWords = 8192;
        // The image an archive from quarionArchive is written to. Its word size matches the 4
        // bytes used there; a test that adds another image gets it as the second one.
        SimUpdateImage image;
        image.wordSize = 4;
        u->updateServer().addImage(image);
        fUnits.push_back(u);
        return u;
    }

    void startLibrary()
    {
        fLib = NrDeviceLib::CreateDeviceLibOnBackend(fBus.get());
        // Set before initialize, which already announces the units present on the bus; set
        // afterwards, DeviceConnect and the interlock notifications of the start would be missed.
        fLib->setNotificationDelegate(&fListener, nullptr);
        ASSERT_EQ(fLib->initialize(false, supportAll), 0);
    }

    // Safe to call twice, since fLib is cleared at the end and tested at the start; a test may
    // also start the library again on the same bus afterwards.
    void stopLibrary()
    {
        if (!fLib)
            return;
        // The delegate is still set while terminate runs, so an update that ends during it is
        // reported to fListener. TerminateWaitsForTheRunningUpdate depends on this order.
        fLib->terminate();
        fLib->setNotificationDelegate(nullptr, nullptr);
        NrDeviceLib::DestroyDeviceLib(fLib);
        fLib = nullptr;
    }

    // Copies the handles to a vector, which tests compare as a whole to show that a returning unit
    // kept its handle.
    std::vector<unsigned> connected()
    {
        NrArray<unsigned> handles(8, 8);
        fLib->getConnectedDevices(handles);
        std::vector<unsigned> out;
        for (unsigned i = 0; i < handles.count(); ++i)
            out.push_back(handles.get(i));
        return out;
    }

    // Follows the XDG_DATA_HOME value given in SetUp. A test that changes the variable afterwards
    // does not move this path.
    std::string interlockPath() const { return fData + "/Norvane/QuarionInterlock"; }

    // fData lies two levels below fHome, so removing fHome in TearDown takes the data folder and
    // the interlock file with it.
    std::string fHome, fData;
    std::unique_ptr<SimBus> fBus;
    std::unique_ptr<SimQuarionBulk> fBulk;
    std::vector<std::shared_ptr<SimQuarionUnit>> fUnits;
    INrDeviceLib* fLib = nullptr;
    Listener fListener;
};

TEST_F(QuarionTest, IdentifiesAndListsTheFloorUnitWithItsPortsInOrder)
{
    // A floor unit with the default configuration; the values checked below, such as firmware
    // 0x02100161, are that default's.
    auto u = unit(0x4241, 0x01100000);
    fBus->addPresent(u);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(fListener.count("DeviceConnect"), 1u);

    NrVariant info;
    fLib->getDeviceInfo(handles[0], info);
    EXPECT_STREQ(info["DeviceName"].getString()->getChars(), "K40");
    EXPECT_STREQ(info["DeviceModel"].getString()->getChars(), "ZOL_HD2");
    EXPECT_STREQ(info["DeviceOfficialName"].getString()->getChars(), "Quarion");
    EXPECT_STREQ(info["DeviceSerialNo"].getString()->getChars(), "Unknown");
    // The same number that quarionArchive takes as productId for the floor unit.
    // EveryEndOfAnUpdateIsAFinalNotification shows that an archive with another number is refused.
    EXPECT_EQ(info["DeviceMidiId"].getUInt32(), 0x210001u);
    EXPECT_EQ(info["DeviceFirmwareVersion"].getUInt32(), 0x02100161u);
    EXPECT_STREQ(info["DeviceFirmwareVersionString"].getString()->getChars(), "2.10.1a \n(SHA: 1a2b3c4)");
    EXPECT_FALSE(info["DeviceSupportsComponentUpdates"].getBool());

    // Identification: the librarian stream in device-information mode only.
    auto requests = u->modeRequests();
    ASSERT_GE(requests.size(), 1u);
    // In the five requests checked in this file the third and the last byte carry the mode: 5
    // device information, 6 editor, 4 notification, 2 librarian, 3 update. The first byte is 1,
    // except in the update request, where it is 0.
    const std::array<uint8_t, 9> infoRequest = {0x01, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05};
    EXPECT_EQ(requests[0].endpoint, 0x03EF);
    EXPECT_EQ(requests[0].bytes, infoRequest);

    // The working connection: ports made, none opened yet.
    IDevicePort* editor = fLib->getDevicePort(handles[0], kEditorMode);
    IDevicePort* librarian = fLib->getDevicePort(handles[0], kLibrarianMode);
    IDevicePort* notification = fLib->getDevicePort(handles[0], kQuarionNotificationMode);
    ASSERT_TRUE(editor && librarian && notification);
    // Librarian, device information and update are modes of one port, not ports of their own, so
    // the pointers must be equal. The HID mode has no port on this device.
    EXPECT_EQ(fLib->getDevicePort(handles[0], kDeviceInfoMode), librarian);
    EXPECT_EQ(fLib->getDevicePort(handles[0], kUpdateMode), librarian);
    EXPECT_EQ(fLib->getDevicePort(handles[0], kHidMode), nullptr);
    // Still the one connection made for identification: asking for a port must not open it.
    EXPECT_EQ(u->connectOrder().size(), 1u);

    // Opening the device opens editor, notification, librarian, in that order.
    ASSERT_EQ(fLib->setActiveDevice(handles[0], false), 0);
    ASSERT_EQ(fLib->getActiveDevice(), handles[0]);
    auto* center = static_cast<NrDeviceCenterBase*>(fLib);
    ASSERT_EQ(center->openActiveDevice(), 0);
    // Entry 0 is the identification from before, so the three ports just opened are entries 1 to
    // 3; modeRequests below is offset in the same way.
    std::vector<uint16_t> order = u->connectOrder();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[1], 0x03ED);
    EXPECT_EQ(order[2], 0x03F0);
    EXPECT_EQ(order[3], 0x03EF);
    requests = u->modeRequests();
    ASSERT_EQ(requests.size(), 4u);
    const std::array<uint8_t, 9> editorRequest = {0x01, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06};
    const std::array<uint8_t, 9> notificationRequest = {0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04};
    const std::array<uint8_t, 9> librarianRequest = {0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(requests[1].bytes, editorRequest);
    EXPECT_EQ(requests[2].bytes, notificationRequest);
    EXPECT_EQ(requests[3].bytes, librarianRequest);
}

TEST_F(QuarionTest, RackUnitAndVersionTexts)
{
    SimQuarionConfig c;
    c.firmwareVersion = 0x02100120; // letter byte blank
    auto u = unit(0x4242, 0x01200000, c);
    fBus->addPresent(u);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    NrVariant info;
    fLib->getDeviceInfo(handles[0], info);
    EXPECT_STREQ(info["DeviceName"].getString()->getChars(), "K47");
    EXPECT_STREQ(info["DeviceOfficialName"].getString()->getChars(), "Quarion Rack");
    EXPECT_EQ(info["DeviceMidiId"].getUInt32(), 0x210002u);
    EXPECT_STREQ(info["DeviceFirmwareVersionString"].getString()->getChars(), "2.10.1");

    // From the top byte down: 0x02100161 is 02, 10, 01, 61, giving 2, then 10, then 1, then the
    // letter 'a'. The first byte is a plain number (0x0A is 10), while the second is read by its
    // hex digits (0x99 is 99). A zero third byte drops that part. A letter byte of 0x20 or 0x00
    // also drops the SHA line; the control and non-ASCII values in the table drop the letter but
    // keep it.
    struct {
        uint32_t version;
        const char* text;
    } cases[] = {
        {0x02100161, "2.10.1a \n(SHA: 1a2b3c4)"},
        {0x02100120, "2.10.1"},
        {0x02100020, "2.10"},
        {0x02100100, "2.10.1"},
        {0x0A990562, "10.99.5b \n(SHA: 1a2b3c4)"},
        // A letter byte that is no visible ASCII character is left out.
        {0x02100101, "2.10.1 \n(SHA: 1a2b3c4)"},
        {0x0210010A, "2.10.1 \n(SHA: 1a2b3c4)"},
        {0x0210011B, "2.10.1 \n(SHA: 1a2b3c4)"},
        {0x0210017F, "2.10.1 \n(SHA: 1a2b3c4)"},
        {0x021001C3, "2.10.1 \n(SHA: 1a2b3c4)"},
    };
    for (auto& k : cases)
        EXPECT_STREQ(NrQuarionDevice::formatFirmwareVersion(k.version, 0x1a2b3c4).getChars(), k.text) << k.version;
}

TEST_F(QuarionTest, ShortInformationReplyListsWithVersionZero)
{
    SimQuarionConfig c;
    // Long enough to be accepted as a reply but too short to yield the version. The unit must
    // still be listed, with 0 and "Unknown" in place of a version.
    c.infoPayloadLength = 16;
    auto u = unit(0x4241, 0x01100000, c);
    fBus->addPresent(u);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    NrVariant info;
    fLib->getDeviceInfo(handles[0], info);
    EXPECT_EQ(info["DeviceFirmwareVersion"].getUInt32(), 0u);
    EXPECT_STREQ(info["DeviceFirmwareVersionString"].getString()->getChars(), "Unknown");
}

// A unit that stays on the bus in update mode after its update, so the
// library is asked for the next one on the same connection.
SimQuarionConfig staysInUpdateMode()
{
    SimQuarionConfig c;
    // A negative value means no restart. With 50, as in
    // CompletedUpdateRestartsTheUnitIntoItsNewImage, the unit leaves the bus after its update and
    // a second start right away would meet a disconnect.
    c.restartOffBusMs = -1;
    return c;
}

TEST_F(QuarionTest, WholeUpdateWritesTheImage)
{
    auto u = unit(0x4241, 0x01100000, staysInUpdateMode());
    fBus->addPresent(u);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    Bytes flash;
    // 64 * 1024 words of 4 bytes make 256 KiB, eight chunks at the 8192 words set in unit(), so
    // there is progress to report.
    Bytes archive = quarionArchive(0x210001, someWords(64 * 1024), &flash);
    NrBuffer image(archive.data(), archive.size());
    NrString text;
    fListener.clear();
    // 1 means the update was started; how it went comes later as one of the final notifications.
    // Tests therefore check both.
    ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
    ASSERT_EQ(fListener.waitForEnd(), "DeviceUpdateFinished");
    EXPECT_EQ(u->flash(), flash);
    EXPECT_GE(fListener.count("DeviceUpdateStatus"), 1u);
    // Taken after the end was seen, so the checks on back() below also show that nothing was
    // announced after the final notification up to here.
    auto seen = fListener.seen();
    // The update-mode request, then the version exchange.
    const std::array<uint8_t, 9> updateRequest = {0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03};
    EXPECT_EQ(u->modeRequests().back().bytes, updateRequest);
    ASSERT_EQ(u->versionRequests().size(), 1u);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into further macro arguments.
    EXPECT_EQ(u->versionRequests()[0], (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
    // State 3 before the progress, the finish last with code 0.
    bool sawUpdateMode = false;
    for (auto& s : seen) {
        if (s.name == "DeviceState" && s.payload["DeviceState"].getInt32() == 3)
            sawUpdateMode = true;
        if (s.name == "DeviceUpdateStatus") {
            // The flag is set as the loop meets state 3, so a progress report recorded before the
            // unit entered update mode fails here.
            EXPECT_TRUE(sawUpdateMode);
            float f = s.payload.getFloat();
            EXPECT_GE(f, 0.0f);
            EXPECT_LE(f, 1.0f);
        }
    }
    EXPECT_EQ(seen.back().name, "DeviceUpdateFinished");
    EXPECT_EQ(seen.back().payload.getInt32(), 0);
    EXPECT_EQ(fListener.count("DeviceUpdateStarting"), 0u);

    // The device can be updated again.
    fListener.clear();
    ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
    EXPECT_EQ(fListener.waitForEnd(), "DeviceUpdateFinished");
}

TEST_F(QuarionTest, NextUpdateStartedFromTheFinalNotification)
{
    // A client that starts the next update from its handler of the last
    // one's end, on the update thread: the old engine goes from its own
    // thread without waiting for itself.
    auto u = unit(0x4241, 0x01100000, staysInUpdateMode());
    fBus->addPresent(u);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    Bytes flash;
    Bytes archive = quarionArchive(0x210001, someWords(4 * 1024), &flash);
    NrBuffer image(archive.data(), archive.size());
    // Atomic because the hook runs on the update thread while the test thread reads them.
    std::atomic<int> restarts{0};
    std::atomic<int> restartResult{0};
    fListener.setHook([&](DEVHANDLE h, const std::string& name) {
        // fetch_add returns the count before this finish: 0 on the first, which starts the second
        // update, and 1 on the second, which starts nothing. Without it the updates would go on
        // for ever.
        if (name == "DeviceUpdateFinished" && restarts.fetch_add(1) == 0) {
            // Lives just until the hook returns, while the update it starts runs on. The new
            // engine must therefore work from its own copy of the bytes.
            NrBuffer again(archive.data(), archive.size());
            NrString text;
            restartResult = fLib->startUpdate(h, again, text, nullptr, 0);
        }
    });
    NrString text;
    fListener.clear();
    ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
    EXPECT_TRUE(fListener.waitFor("DeviceUpdateFinished", 2));
    // The second finish wakes waitFor before its own hook call has run, and the first call may
    // still be returning from startUpdate. Waiting for them here settles restartResult before it
    // is read and keeps the hook from using locals that are gone.
    fListener.setHook(nullptr);
    EXPECT_EQ(restartResult.load(), 1);
    EXPECT_EQ(u->updateSessions(), 2);
    EXPECT_EQ(u->flash(), flash);
}

// Declared ahead of its definition further down, since the restart test below needs it first.
uint32_t listedVersion(INrDeviceLib* lib, unsigned handle);

// Words whose bytes (little-endian, as the unit keeps them) carry the tag
// of a firmware version, so the unit runs that version once written.
std::vector<uint32_t> taggedWords(size_t n, uint32_t version)
{
    std::vector<uint32_t> words = someWords(n);
    unsigned char tag[simimage::kVersionTagSize];
    simimage::versionTag(version, tag);
    for (size_t i = 0; i < sizeof(tag); ++i) {
        // The tag starts at word 4, byte 16 of the image. Tag byte 5 goes to word 4 + 5 / 4 = 5 at
        // bits 8 to 15, which is flash byte 21 once the words are written little-endian. The image
        // must be long enough for word 4 onward to hold the tag; the callers use 1024 words or
        // more.
        uint32_t& w = words[4 + i / 4];
        // Clears the target byte before setting it, as the filler word underneath is not zero.
        w = (w & ~(0xFFu << (8 * (i % 4)))) | uint32_t(tag[i]) << (8 * (i % 4));
    }
    return words;
}

TEST_F(QuarionTest, CompletedUpdateRestartsTheUnitIntoItsNewImage)
{
    SimQuarionConfig c;
    c.firmwareVersion = 0x03200161;
    // The unit stays away for 50 ms, long enough for the library to handle a real disconnect and
    // connect.
    c.restartOffBusMs = 50;
    auto u = unit(0x4241, 0x01100000, c);
    fBus->addPresent(u);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    NrString text;

    // A failed update leaves the unit on the bus, running what it had.
    u->updateServer().config().refuseHandshake = true;
    {
        Bytes archive = quarionArchive(0x210001, taggedWords(1024, 0x03210020), nullptr);
        NrBuffer image(archive.data(), archive.size());
        fListener.clear();
        ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
        ASSERT_EQ(fListener.waitForEnd(), "DeviceUpdateFailed");
        // A restart would show as bus traffic. Letting the bus settle first gives the two zero
        // counts below their meaning; checked at once, they could pass before a restart had begun.
        ASSERT_TRUE(fBus->waitIdle());
        EXPECT_EQ(u->restarts(), 0u);
        EXPECT_EQ(fListener.count("DeviceDisconnect"), 0u);
    }
    u->updateServer().config().refuseHandshake = false;

    // A completed one: the unit leaves the bus after the client heard of the
    // end, comes back under its handle and reports the version of the image.
    Bytes flash;
    Bytes archive = quarionArchive(0x210001, taggedWords(4 * 1024, 0x03210020), &flash);
    NrBuffer image(archive.data(), archive.size());
    fListener.clear();
    ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
    ASSERT_EQ(fListener.waitForEnd(), "DeviceUpdateFinished");
    // No clear() between the end and this wait: the reconnect may already have been recorded by
    // then.
    EXPECT_TRUE(fListener.waitFor("DeviceConnect"));
    ASSERT_TRUE(u->waitForReturn(10000));
    // DeviceConnect may be seen while the bus still has work in hand, so the unit's return and an
    // idle bus are awaited before the list and the version are read.
    ASSERT_TRUE(fBus->waitIdle(20000));
    EXPECT_EQ(u->restarts(), 1u);
    EXPECT_EQ(u->flash(), flash);
    EXPECT_EQ(connected(), handles);
    // 0x03210020 came from the tag inside the written words, so a match shows that the unit runs
    // the new image and that the library asked it again instead of keeping the old 0x03200161.
    EXPECT_EQ(listedVersion(fLib, handles[0]), 0x03210020u);
    NrVariant info;
    fLib->getDeviceInfo(handles[0], info);
    EXPECT_STREQ(info["DeviceFirmwareVersionString"].getString()->getChars(), "3.21");
    EXPECT_NE(fLib->getDeviceState(handles[0]), kDeviceStateUpdateMode);
    std::vector<std::string> order;
    // Reduced to three names, since state and progress notifications fall between them in numbers
    // that vary.
    for (auto& s : fListener.seen())
        if (s.name == "DeviceUpdateFinished" || s.name == "DeviceDisconnect" || s.name == "DeviceConnect")
            order.push_back(s.name);
    EXPECT_EQ(order, (std::vector<std::string>{"DeviceUpdateFinished", "DeviceDisconnect", "DeviceConnect"}));

    // Back from its restart, it takes the next update as a unit just plugged in.
    Bytes again = quarionArchive(0x210001, taggedWords(1024, 0x03220020), nullptr);
    NrBuffer second(again.data(), again.size());
    // Also removes the first DeviceConnect, which would otherwise satisfy the wait below before
    // the second restart.
    fListener.clear();
    ASSERT_EQ(fLib->startUpdate(handles[0], second, text, nullptr, 0), 1);
    ASSERT_EQ(fListener.waitForEnd(), "DeviceUpdateFinished");
    EXPECT_TRUE(fListener.waitFor("DeviceConnect"));
    ASSERT_TRUE(u->waitForReturn(10000));
    ASSERT_TRUE(fBus->waitIdle(20000));
    EXPECT_EQ(listedVersion(fLib, handles[0]), 0x03220020u);
}

TEST_F(QuarionTest, EveryEndOfAnUpdateIsAFinalNotification)
{
    auto u = unit(0x4241, 0x01100000);
    fBus->addPresent(u);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    NrString text;

    // An archive for another product fails the update (-3000).
    {
        // 0x210002 is the rack unit's number, and the unit here is a floor unit. The mismatch is
        // found after the start, so startUpdate still returns 1 and the refusal arrives as the
        // payload of the final notification.
        Bytes archive = quarionArchive(0x210002, someWords(16), nullptr);
        NrBuffer image(archive.data(), archive.size());
        fListener.clear();
        ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
        ASSERT_EQ(fListener.waitForEnd(), "DeviceUpdateFailed");
        EXPECT_EQ(fListener.seen().back().payload.getInt32(), -3000);
    }
    // A device that declines the handshake fails it too, not a cancellation.
    {
        u->updateServer().config().refuseHandshake = true;
        Bytes archive = quarionArchive(0x210001, someWords(16), nullptr);
        NrBuffer image(archive.data(), archive.size());
        fListener.clear();
        ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
        EXPECT_EQ(fListener.waitForEnd(), "DeviceUpdateFailed");
        EXPECT_EQ(fListener.count("DeviceUpdateCancelled"), 0u);
        u->updateServer().config().refuseHandshake = false;
    }
    // An empty image cannot start the engine: a failure, while startUpdate says 1.
    {
        NrBuffer empty(0ull);
        fListener.clear();
        ASSERT_EQ(fLib->startUpdate(handles[0], empty, text, nullptr, 0), 1);
        ASSERT_EQ(fListener.waitForEnd(1000), "DeviceUpdateFailed");
        EXPECT_EQ(fListener.seen().back().payload.getInt32(), -1);
    }
}

TEST_F(QuarionTest, BadVersionReplyFailsAfterUpdateMode)
{
    SimQuarionConfig c;
    // Too short to be a version reply. The exchange takes place inside startUpdate, so this
    // failure is its return value, -9302, unlike the failures in the test above, which follow a
    // return of 1.
    c.versionReplyLength = 3;
    auto u = unit(0x4241, 0x01100000, c);
    fBus->addPresent(u);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    Bytes archive = quarionArchive(0x210001, someWords(16), nullptr);
    NrBuffer image(archive.data(), archive.size());
    NrString text;
    fListener.clear();
    EXPECT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), -9302);
    // The unit is let out of update mode again.
    EXPECT_NE(fLib->getDeviceState(handles[0]), kDeviceStateUpdateMode);
}

TEST_F(QuarionTest, FailedUpdateLeavesUpdateModeAndTheUnitStaysUsable)
{
    auto u = unit(0x4241, 0x01100000);
    fBus->addPresent(u);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    NrString text;
    // The unit declines the handshake, then a good update follows.
    u->updateServer().config().refuseHandshake = true;
    Bytes flash;
    Bytes archive = quarionArchive(0x210001, someWords(1024), &flash);
    NrBuffer image(archive.data(), archive.size());
    fListener.clear();
    ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
    ASSERT_EQ(fListener.waitForEnd(), "DeviceUpdateFailed");
    EXPECT_NE(fLib->getDeviceState(handles[0]), kDeviceStateUpdateMode);
    auto seen = fListener.seen();
    ASSERT_GE(seen.size(), 2u);
    // Out of update mode before the client hears of the end.
    EXPECT_EQ(seen[seen.size() - 2].name, "DeviceState");
    EXPECT_NE(seen[seen.size() - 2].payload["DeviceState"].getInt32(), 3);

    u->updateServer().config().refuseHandshake = false;
    fListener.clear();
    ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
    EXPECT_EQ(fListener.waitForEnd(), "DeviceUpdateFinished");
    // The good update runs on the connection the failed one used, without a replug, and must leave
    // the whole image in the flash.
    EXPECT_EQ(u->flash(), flash);
}

TEST_F(QuarionTest, UpdateThatWritesNothingFailsAndSaysWhy)
{
    auto u = unit(0x4241, 0x01100000);
    SimUpdateImage locked;
    locked.status = 3;
    locked.wordSize = 4;
    // Becomes the second image on the unit, next to the one unit() added. The archive below names
    // identifier 1, which selects this one, so there is no other image the update could write.
    u->updateServer().addImage(locked);
    fBus->addPresent(u);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    // The archive's only image is the one in status 3.
    IaNode node;
    IaImage img;
    img.identifier = 1;
    img.wordSize = 4;
    img.words = someWords(64);
    node.images = {img};
    FlashArchiveLayout layout;
    layout.productId = 0x210001;
    layout.data = buildImageArchive({node});
    layout.descriptors = {{1, 1, 0, static_cast<uint32_t>(layout.data.size())}};
    Bytes archive = buildFlashArchive(layout);
    NrBuffer image(archive.data(), archive.size());
    NrString text;
    fListener.clear();
    // Capture begins after the library has started, so the trace holds the update's lines and not
    // those of the identification.
    testing::internal::CaptureStderr();
    ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
    // Awaited before the capture ends: the reason is traced on the update thread, and reading
    // sooner could miss it.
    std::string end = fListener.waitForEnd();
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(end, "DeviceUpdateFailed");
    EXPECT_NE(trace.find("update-- No image written: the device's image is in status 3\n"), std::string::npos);
    // Nothing written must not be traced as a success either, even though the session with the
    // unit ran to its regular exit, counted below.
    EXPECT_EQ(trace.find("update-- Update SUCCESS"), std::string::npos);
    EXPECT_EQ(u->updateServer().exitCount(), 1u);
}

TEST_F(QuarionTest, SecondStartOnTheDeviceIsRefusedBeforeTheImageIsReplaced)
{
    auto u = unit(0x4241, 0x01100000);
    fBus->addPresent(u);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    auto* center = dynamic_cast<NrDeviceCenterBase*>(fLib);
    ASSERT_NE(center, nullptr);
    // Goes from the handle to the device object, so the second start can reach the device's own
    // check without passing the one in the library.
    NrDevice* device = center->deviceFromHandle(handles[0]);
    ASSERT_NE(device, nullptr);
    Bytes flash;
    Bytes archive = quarionArchive(0x210001, someWords(128 * 1024), &flash);
    NrBuffer image(archive.data(), archive.size());
    NrString text;
    fListener.clear();
    ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
    // Progress shows that the engine is past its start and reading the image, the moment when
    // replacing the buffer would do harm.
    ASSERT_TRUE(fListener.waitFor("DeviceUpdateStatus"));
    // Straight to the device, past the library's own check: the running
    // update keeps the copy it reads.
    Bytes other = quarionArchive(0x210001, someWords(16), nullptr);
    NrBuffer second(other.data(), other.size());
    EXPECT_EQ(device->startUpdate(second, 0), NRERR_DEVLIB_DEVICE_UPDATE_IN_PROGRESS);
    EXPECT_EQ(fListener.waitForEnd(), "DeviceUpdateFinished");
    // The refused image has 16 words and the running one 128 * 1024, so a buffer swapped in the
    // middle would show in the flash.
    EXPECT_EQ(u->flash(), flash);
}

TEST_F(QuarionTest, FaultsDuringTheUpdateEndItForTheClient)
{
    struct Case {
        const char* name;
        // Returns void, as the ASSERT in the unplug case requires: the macro leaves its function
        // with a plain return.
        std::function<void(SimBus&, SimQuarionUnit&)> fault;
        bool unplugged;
    };
    const Case cases[] = {
        {"unit stops answering (heartbeat time-out)", [](SimBus&, SimQuarionUnit& u) { u.setAnswering(false); },
         false},
        {"unit resets its streams", [](SimBus&, SimQuarionUnit& u) { u.resetStreams(); }, false},
        {"unit unplugged", [](SimBus& bus, SimQuarionUnit&) { ASSERT_TRUE(bus.unplug(0x01100000)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = unit(0x4241, 0x01100000);
        fBus->addPresent(u);
        startLibrary();
        auto handles = connected();
        ASSERT_EQ(handles.size(), 1u);
        Bytes archive = quarionArchive(0x210001, someWords(256 * 1024), nullptr);
        NrBuffer image(archive.data(), archive.size());
        NrString text;
        fListener.clear();
        ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
        // The fault must strike a running update. Progress proves it has begun, and 256 * 1024
        // words leave many chunks still to come.
        ASSERT_TRUE(fListener.waitFor("DeviceUpdateStatus"));
        c.fault(*fBus, *u);
        EXPECT_EQ(fListener.waitForEnd(), "DeviceUpdateFailed");
        if (c.unplugged) {
            // The bus must have finished with the removal before the same unit is plugged in
            // again, so that the return is handled as a new arrival.
            ASSERT_TRUE(fBus->waitIdle());
            // Back on the same port: listed again under its handle.
            fListener.clear();
            fBus->plug(u);
            ASSERT_TRUE(fBus->waitIdle(20000));
            EXPECT_EQ(connected(), handles);
        }
        // A fresh bus, unit and data folder for the next case.
        TearDown();
        SetUp();
    }
}

TEST_F(QuarionTest, TerminateWaitsForTheRunningUpdate)
{
    auto u = unit(0x4241, 0x01100000);
    fBus->addPresent(u);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    Bytes flash;
    Bytes archive = quarionArchive(0x210001, someWords(256 * 1024), &flash);
    NrBuffer image(archive.data(), archive.size());
    NrString text;
    ASSERT_EQ(fLib->startUpdate(handles[0], image, text, nullptr, 0), 1);
    ASSERT_TRUE(fListener.waitFor("DeviceUpdateStatus"));
    // Called with most of the image still to be written. terminate must let the update finish, not
    // cancel it, so a single finish is counted and the flash is complete right after it returns.
    stopLibrary();
    EXPECT_EQ(fListener.count("DeviceUpdateFinished"), 1u);
    EXPECT_EQ(u->flash(), flash);
}

TEST_F(QuarionTest, InterlockThatCannotBeMadeIsAnnouncedWithItsCode)
{
    // The data folder's parent is a regular file: the folder cannot be made.
    const std::string blocker = fHome + "/blocker";
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Replaces the value from SetUp and has to come before startLibrary, when the interlock is
    // first needed. The next SetUp sets the variable again.
    setenv("XDG_DATA_HOME", (blocker + "/share").c_str(), 1);
    auto u = unit(0x4241, 0x01100000);
    fBus->addPresent(u);
    startLibrary();
    EXPECT_TRUE(connected().empty());
    ASSERT_EQ(fListener.count("DeviceInterlockFailed"), 1u);
    for (auto& s : fListener.seen())
        if (s.name == "DeviceInterlockFailed") {
            // Handle 0: the unit was never listed, so there is no device to name. The payload
            // carries the error code, and the separate name tells a lock that cannot be made from
            // one held elsewhere.
            EXPECT_EQ(s.handle, 0u);
            EXPECT_EQ(s.payload.getInt32(), NRERR_DEVLIB_INTERLOCK_FAILED);
        }
    EXPECT_EQ(fListener.count("DeviceInterlockHeld"), 0u);
}

TEST_F(QuarionTest, PersistentEventErrorIsRetriedWithPauses)
{
    // Starts from the current values, so the other short waits from SetUp stay in force.
    NrQuarionWaits w = NrQuarionDevice::waits();
    w.eventErrorBackoffMaxMs = 50;
    NrQuarionDevice::setWaits(w);
    auto u = unit(0x4241, 0x01100000);
    fBus->addPresent(u);
    startLibrary();
    ASSERT_EQ(connected().size(), 1u);
    // Read before the failure is switched on, so the measured time covers the pauses in full.
    const auto from = std::chrono::steady_clock::now();
    fBulk->setEventsFailure(kNrUsbErrorIo);
    const unsigned long before = fBulk->eventCalls();
    const bool retried = eventually([&] { return fBulk->eventCalls() - before >= 10; });
    const auto took = std::chrono::steady_clock::now() - from;
    fBulk->setEventsFailure(0);
    ASSERT_TRUE(retried);
    // Ten tries have nine pauses of 1, 2, 4 ... up to 50 ms between them (over
    // 200 ms), where a spin takes none.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    // Working again, the unit is still heard.
    ASSERT_EQ(connected().size(), 1u);
    EXPECT_EQ(fLib->setActiveDevice(connected()[0], false), 0);
    EXPECT_EQ(static_cast<NrDeviceCenterBase*>(fLib)->openActiveDevice(), 0);
}

TEST_F(QuarionTest, StuckEventThreadDoesNotHoldTheDisconnect)
{
    NrQuarionWaits w = NrQuarionDevice::waits();
    // The disconnect gives the event thread 100 ms to end, then goes on without it. The two poll
    // counts shorten the channel's own waiting, so the time measured is not spent there.
    w.eventThreadExitMs = 100;
    w.channelDestroyBlockPolls = 1;
    w.channelDestroyOutPolls = 0;
    NrQuarionDevice::setWaits(w);
    auto u = unit(0x4241, 0x01100000);
    fBus->addPresent(u);
    startLibrary();
    ASSERT_EQ(connected().size(), 1u);
    fBulk->setEventsStuck(true);
    // Run on another thread so that a disconnect that hangs can be noticed: the test waits at most
    // 10 seconds and then frees the event thread itself.
    auto stopping = std::async(std::launch::async, [this] { stopLibrary(); });
    bool returned = stopping.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The thread that was stuck ends, and gives up the connection it was left.
    fBulk->setEventsStuck(false);
    stopping.wait();
    EXPECT_TRUE(returned);
    // At most 400 times 5 ms, 2 seconds, for the freed thread to close the connection. Reaching
    // the limit is not an error here; the checks below report what is still open.
    for (int i = 0; i < 400 && fBulk->openContexts() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fBulk->openContexts(), 0u);
    EXPECT_EQ(fBulk->outstandingTransfers(), 0u);
    // The unit works again; its next connection joins the thread left behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    startLibrary();
    EXPECT_EQ(connected().size(), 1u);
}

TEST_F(QuarionTest, DeletingAnUpdatingDeviceStopsItsEngineFirst)
{
    auto u = unit(0x4241, 0x01100000);
    fBus->addPresent(u);
    // No library is made in this test, so messaging is started here before the device exists and
    // ended after it is deleted.
    ASSERT_EQ(KvTlpMessaging_Init(0x2000), 0);
    NrUSBINFO usb;
    usb.vendorId = 0x0E41;
    usb.productId = 0x4241;
    // The location picks the unit on the bus, so it must be the one given to unit(). usb and
    // platform live on the stack until the end of the test, past the device's deletion.
    usb.locationId = 0x01100000;
    NrPlatformObject platform;
    platform.kind = NrPlatformObject::kKindUsb;
    platform.data = &usb;
    auto* device = new NrQuarionDevice(nullptr);
    ASSERT_EQ(device->initializeForPlatform(&platform, supportAll), 0);
    EXPECT_TRUE(device->holdsInterlock());
    // 4 MiB, at least 128 chunks of 8192 words, so the update cannot be over by the time two
    // chunks have been counted.
    Bytes archive = quarionArchive(0x210001, someWords(1024 * 1024), nullptr);
    NrBuffer image(archive.data(), archive.size());
    ASSERT_EQ(device->startUpdate(image, 0), 1);
    // Some chunks are in.
    for (int i = 0; i < 500 && u->updateServer().chunkWords().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(device->isUpdateInProgress());
    // The engine's thread uses the device and the messaging below it. The destructor must stop it
    // before either goes, which is why the messaging is destroyed afterwards.
    delete device;
    KvTlpMessaging_Destroy();
    EXPECT_EQ(KvTlpMessaging_GetRouter(), nullptr);
}

uint32_t listedVersion(INrDeviceLib* lib, unsigned handle)
{
    NrVariant info;
    lib->getDeviceInfo(handle, info);
    return info["DeviceFirmwareVersion"].getUInt32();
}

TEST_F(QuarionTest, InterlockAllowsOneUnitAtATime)
{
    SimQuarionConfig c;
    // Differs from the default version of the first unit, so listedVersion can tell which of the
    // two is listed.
    c.firmwareVersion = 0x03200161;
    auto first = unit(0x4241, 0x01100000);
    auto second = unit(0x4241, 0x01200000, c);
    fBus->addPresent(first);
    startLibrary();
    auto handles = connected();
    ASSERT_EQ(handles.size(), 1u);
    // The folder was made with its parents.
    EXPECT_EQ(access(interlockPath().c_str(), F_OK), 0);

    // A second unit in the same process is refused.
    fBus->plug(second);
    // The refusal happens as the bus event is handled; without this wait the unchanged list would
    // prove nothing.
    ASSERT_TRUE(fBus->waitIdle(20000));
    EXPECT_EQ(connected(), handles);
    EXPECT_EQ(fListener.count("DeviceInterlockHeld"), 1u);

    // Removing the first lets the second be listed.
    ASSERT_TRUE(fBus->unplug(0x01100000));
    ASSERT_TRUE(fBus->waitIdle(20000));
    // The second unit was not plugged in again: the library has to try the refused one itself once
    // the lock is free.
    auto now = connected();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(listedVersion(fLib, now[0]), 0x03200161u);

    // The second leaves, the first returns and takes the lock again.
    ASSERT_TRUE(fBus->unplug(0x01200000));
    ASSERT_TRUE(fBus->waitIdle(20000));
    EXPECT_TRUE(connected().empty());
    fBus->plug(first);
    ASSERT_TRUE(fBus->waitIdle(20000));
    EXPECT_EQ(connected(), handles);
    // flock belongs to the open file, not to the process, so a fresh open conflicts with the
    // library's lock even from within the same process. LOCK_NB turns the conflict into an error
    // instead of a wait without end.
    int fd = open(interlockPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the returning unit holds the lock";
    close(fd);
}

TEST_F(QuarionTest, ReturnThatFailsReleasesTheLock)
{
    auto u = unit(0x4241, 0x01100000);
    fBus->addPresent(u);
    startLibrary();
    ASSERT_EQ(connected().size(), 1u);
    ASSERT_TRUE(fBus->unplug(0x01100000));
    ASSERT_TRUE(fBus->waitIdle(20000));
    // It comes back but cannot be identified (silent: the connect times out).
    u->setAnswering(false);
    fBus->plug(u);
    // A longer limit than elsewhere, as the attempt ends by timing out and the bus is busy until
    // then.
    ASSERT_TRUE(fBus->waitIdle(30000));
    EXPECT_EQ(connected().size(), 0u);
    int fd = open(interlockPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Here the lock must be obtained: a return that fails has to give up the lock it took, or no
    // further unit could be listed. close() then releases the test's own hold.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock leaked";
    close(fd);
}

TEST_F(QuarionTest, InterlockHeldByAnotherHolderRefusesRecognition)
{
    std::string folder = fData + "/Norvane";
    // Makes the folder by hand, as the library has not yet run to do it.
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    int fd = open(interlockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    // Taken before the library starts and kept until after the checks. The library opens the file
    // anew, so it meets this lock as it would one from another process.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    auto u = unit(0x4241, 0x01100000);
    fBus->addPresent(u);
    startLibrary();
    EXPECT_EQ(connected().size(), 0u);
    EXPECT_EQ(fListener.count("DeviceInterlockHeld"), 1u);
    close(fd);
}

TEST_F(QuarionTest, OpensTheUnitAtItsOwnLocation)
{
    // Two floor units: the device for the second port talks to the second
    // unit, not to the first one of that model on the bus.
    SimQuarionConfig c;
    c.firmwareVersion = 0x03200161;
    auto other = unit(0x4241, 0x01100000);
    auto mine = unit(0x4241, 0x01300000, c);
    // The other unit is put on the bus first, so a search by product number alone would find it
    // and the version check would fail.
    fBus->addPresent(other);
    fBus->addPresent(mine);
    ASSERT_EQ(KvTlpMessaging_Init(0x2000), 0);
    NrUSBINFO usb;
    usb.vendorId = 0x0E41;
    usb.productId = 0x4241;
    usb.locationId = 0x01300000;
    NrPlatformObject platform;
    platform.kind = NrPlatformObject::kKindUsb;
    platform.data = &usb;
    auto* device = new NrQuarionDevice(nullptr);
    ASSERT_EQ(device->initializeForPlatform(&platform, supportAll), 0);
    NrVariant info;
    device->getDeviceInfo(info);
    EXPECT_EQ(info["DeviceFirmwareVersion"].getUInt32(), 0x03200161u);
    // Shows more than the version does: the other unit was not even contacted, while the wanted
    // one got the single identification request.
    EXPECT_TRUE(other->modeRequests().empty());
    EXPECT_EQ(mine->modeRequests().size(), 1u);
    delete device;
    KvTlpMessaging_Destroy();
}

TEST_F(QuarionTest, InterruptEndpointFailsTheConnection)
{
    SimQuarionConfig c;
    c.interruptEndpoint = true;
    auto u = unit(0x4241, 0x01100000, c);
    fBus->addPresent(u);
    startLibrary();
    EXPECT_EQ(connected().size(), 0u);
    // The connection is given up before a mode request is sent, so the unit is turned away by its
    // endpoints and not by a reply.
    EXPECT_TRUE(u->modeRequests().empty());
}

// Units listed in a scenario file bring their own bulk layer: the library
// made from NORVANE_SIMULATION identifies, lists and updates them, and the
// layer goes with the bus.
TEST(QuarionScenarioTest, ScenarioUnitsWorkThroughCreateDeviceLib)
{
    char templ[] = "/tmp/quarion-scenario-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    std::string folder = templ;
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_DATA_HOME", (folder + "/share").c_str(), 1);
    // This test does without the fixture and repeats its short waits; the heartbeat values keep
    // their defaults. They are static, so the defaults are put back at the end.
    NrQuarionWaits w;
    w.infoSettleMs = 10;
    w.disconnectSettleMs = 10;
    w.updateModePauseMs = 20;
    w.versionPauseMs = 5;
    w.channelTimerPeriodMs = 20;
    w.channelStartPollMs = 5;
    w.channelPurgeSteps = 2;
    w.channelPurgeStepMs = 10;
    NrQuarionDevice::setWaits(w);
    std::string path = folder + "/scenario.json";
    // The rack unit comes second: the interlock refuses it in this process.
    const char* text = "{\"devices\": [{\"family\": \"Quarion\", \"model\": \"floor\", \"location\": \"1-2\","
                       " \"firmwareVersion\": \"0x03200161\", \"sha\": 3735928559},"
                       " {\"family\": \"Quarion\", \"productId\": \"0x4242\", \"location\": \"1-3\"}]}";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(text, f);
    fclose(f);
    setenv("NORVANE_SIMULATION", path.c_str(), 1);
    // Checked before the library is made: if an earlier test had left its bulk layer installed,
    // the comparisons further down would mean nothing.
    ASSERT_EQ(NrUsbBulkItf::instance(), NrPlatformUsbBulkItf());

    Listener listener;
    // Reads NORVANE_SIMULATION, so the variable and the file must be in place first. The library
    // owns the bus it makes from them, unlike the fixture's, where the test owns it.
    INrDeviceLib* lib = NrDeviceLib::CreateDeviceLib();
    lib->setNotificationDelegate(&listener, nullptr);
    ASSERT_EQ(lib->initialize(false, supportAll), 0);
    EXPECT_NE(NrUsbBulkItf::instance(), NrPlatformUsbBulkItf());
    NrArray<unsigned> handles(8, 8);
    lib->getConnectedDevices(handles);
    ASSERT_EQ(handles.count(), 1u);
    EXPECT_EQ(listener.count("DeviceInterlockHeld"), 1u);
    NrVariant info;
    lib->getDeviceInfo(handles.get(0), info);
    EXPECT_STREQ(info["DeviceName"].getString()->getChars(), "K40");
    EXPECT_EQ(info["DeviceFirmwareVersion"].getUInt32(), 0x03200161u);
    // The file gives sha as the decimal 3735928559, which is 0xdeadbeef, and 0x03200161 splits
    // into 3, 20, 1 and 'a'.
    EXPECT_STREQ(info["DeviceFirmwareVersionString"].getString()->getChars(), "3.20.1a \n(SHA: deadbeef)");

    Bytes archive = quarionArchive(0x210001, someWords(4 * 1024), nullptr);
    NrBuffer image(archive.data(), archive.size());
    NrString note;
    listener.clear();
    ASSERT_EQ(lib->startUpdate(handles.get(0), image, note, nullptr, 0), 1);
    EXPECT_EQ(listener.waitForEnd(), "DeviceUpdateFinished");

    lib->terminate();
    lib->setNotificationDelegate(nullptr, nullptr);
    NrDeviceLib::DestroyDeviceLib(lib);
    // The bus and its units are gone, and their bulk layer with them.
    EXPECT_EQ(NrUsbBulkItf::instance(), NrPlatformUsbBulkItf());
    // Unset so that a library created later in this process does not look for the scenario file,
    // which is removed below.
    unsetenv("NORVANE_SIMULATION");
    NrQuarionDevice::setWaits(NrQuarionWaits());
    (void)std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(QuarionScenarioTest, RefusesBadQuarionEntries)
{
    // No library is made in this test, so the family is made known by hand before fromScenario
    // meets entries that name it.
    SimQuarionUnit::registerScenarioFamily();
    // The reason is the field the error text must mention. An entry with neither model nor
    // productId is reported under productId. 0x100000000 is one more than 32 bits can hold, and -1
    // is refused as a sha because it is negative.
    const struct {
        const char* json;
        const char* reason;
    } cases[] = {
        {"{\"devices\": [{\"family\": \"Quarion\", \"model\": \"desk\", \"location\": 1}]}", "model"},
        {"{\"devices\": [{\"family\": \"Quarion\", \"productId\": \"0x4243\", \"location\": 1}]}", "productId"},
        {"{\"devices\": [{\"family\": \"Quarion\", \"location\": 1}]}", "productId"},
        {"{\"devices\": [{\"family\": \"Quarion\", \"model\": \"rack\", \"location\": \"x-1\"}]}", "location"},
        {"{\"devices\": [{\"family\": \"Quarion\", \"model\": \"rack\", \"location\": 1,"
         " \"firmwareVersion\": \"0x100000000\"}]}",
         "firmwareVersion"},
        // A good unit before a bad entry: nothing is left installed.
        {"{\"devices\": [{\"family\": \"Quarion\", \"model\": \"rack\", \"location\": 1},"
         " {\"family\": \"Quarion\", \"model\": \"rack\", \"location\": 2, \"sha\": -1}]}",
         "sha"},
    };
    for (const auto& c : cases) {
        NrBuffer json(c.json, strlen(c.json));
        NrVariant scenario;
        // The text itself must be valid JSON, so that a refusal comes from fromScenario and not
        // from the parser.
        ASSERT_TRUE(NrJson::read(json, scenario)) << c.json;
        NrString error;
        SimBus* bus = SimBus::fromScenario(scenario, &error);
        EXPECT_EQ(bus, nullptr) << c.json;
        // Does nothing for the null pointer expected here. Should a bus come back after all, it is
        // released so that the following cases are not affected.
        delete bus;
        EXPECT_NE(error.find(NrString(c.reason)), NrString::kNotFound) << c.json << " -> " << error.getChars();
        EXPECT_EQ(NrUsbBulkItf::instance(), NrPlatformUsbBulkItf()) << c.json;
    }
}

} // namespace
