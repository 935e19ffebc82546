// The HID port over its Linux implementation, against simulated HID devices
// on the simulated bus (socketpair nodes with hidraw's conventions).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NrHidInputRing.h"
#include "NrHidMsgPort.h"
#include "NrHidReportDescriptor.h"
#include "SimBus.h"
#include "SimHidDevice.h"

namespace {

constexpr uint16_t kVid = 0x0E41;
constexpr uint16_t kPid = 0x5749;

using Bytes = std::vector<uint8_t>;

// Records each output report and answers it with the scripted input
// reports (or an echo when nothing is scripted and echo is on).
class ScriptedHid : public SimHidDevice {
public:
    ScriptedHid(uint32_t location, uint16_t pid = kPid, unsigned inputSize = 64)
        : SimHidDevice(kVid, pid, location, "", inputSize)
    {
    }
    // The service has to stop here and not in the base destructor. By then the lock and the queues
    // of this class would be gone, and an onOutputReport still running would use them.
    ~ScriptedHid() override { stopService(); }

    // Adds replies behind those still waiting. One output report uses up one entry, so two entries
    // answer the next two writes.
    void script(std::vector<Bytes> replies)
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& r : replies)
            pending.push_back(r);
    }
    // Sends an input report on the device's own account, without an output report to answer.
    bool send(const Bytes& report) { return sendInputReport(report.data(), report.size()); }
    // Returns a copy made under the lock, so a test can look while further reports are still being
    // recorded.
    std::vector<Bytes> received()
    {
        std::lock_guard<std::mutex> hold(lock);
        return got;
    }
    std::vector<unsigned> numbers()
    {
        std::lock_guard<std::mutex> hold(lock);
        return reportNumbers;
    }
    // Applies when no scripted reply is left. Tests that expect no input switch it off before
    // their first write, so that no echo is queued.
    bool echo = true;

protected:
    // Records the report and chooses the reply under the lock, then sends it after the lock is
    // released. A send that takes long therefore does not hold up received() or script() on the
    // test's thread.
    void onOutputReport(unsigned char number, const uint8_t* report, size_t length) override
    {
        std::vector<Bytes> out;
        {
            std::lock_guard<std::mutex> hold(lock);
            got.emplace_back(report, report + length);
            reportNumbers.push_back(number);
            if (!pending.empty()) {
                out.push_back(pending.front());
                pending.pop_front();
            } else if (echo) {
                out.emplace_back(report, report + length);
            }
        }
        for (auto& r : out)
            sendInputReport(r.data(), r.size());
    }

private:
    std::mutex lock;
    std::deque<Bytes> pending;
    std::vector<Bytes> got;
    std::vector<unsigned> reportNumbers;
};

class Observer : public IDevicePortObserver {
public:
    void handlePortNotification(IDevicePort*, const NrString& name, const NrVariant&) override
    {
        names.push_back(name.getChars());
    }
    std::vector<std::string> names;
};

// platform.data points at the usb member of this same object, so the object has to stay where it
// is while a port may use it.
struct Identity {
    explicit Identity(uint32_t location, uint16_t pid = kPid)
    {
        usb.vendorId = kVid;
        usb.productId = pid;
        usb.locationId = location;
        platform.kind = NrPlatformObject::kKindUsb;
        platform.data = &usb;
    }
    NrUSBINFO usb;
    NrPlatformObject platform;
};

// Timing for tests: no pauses between lookups and retries, so failures show at once, but a read
// timeout of two seconds, so that a slow machine does not turn an expected report into a timeout.
NrHidTiming quick()
{
    NrHidTiming t;
    t.lookupPauseMs = 0;
    t.initRetryMs = 0;
    t.openRetryMs = 0;
    t.readTimeoutMs = 2000;
    return t;
}

class HidPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = std::make_shared<ScriptedHid>(0x01200000);
        bus.addPresent(device);
        port.reset(new NrHidMsgPort(&id.platform, kHidMode, 64, quick()));
        port->addObserver(&observer);
    }
    // The observer is declared after the port and would be destroyed before it. Dropping the port
    // here lets its last notifications reach a live observer.
    void TearDown() override { port.reset(); }

    SimBus bus;
    std::shared_ptr<ScriptedHid> device;
    Identity id{0x01200000};
    std::unique_ptr<NrHidMsgPort> port;
    Observer observer;
};

} // namespace

TEST(HidReportDescriptor, DeclaredSizes)
{
    // The sizes are in bytes and give the largest report per direction, not a sum. They are
    // compared just for accepted descriptors, so the zeros in the refused rows mean nothing. An
    // empty descriptor is accepted with both sizes 0.
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        unsigned in, out;
        bool numbered;
    } cases[] = {
        {"64 in, 64 out", {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x95, 0x40,
                           0x91, 0x02, 0xC0},
         true, 64, 64, false},
        {"numbered, largest wins", {0x85, 0x01, 0x75, 0x08, 0x95, 0x10, 0x81, 0x02, 0x85, 0x02, 0x95, 0x20, 0x81, 0x02,
                                    0x91, 0x02},
         true, 32, 32, true},
        {"bits round up", {0x75, 0x01, 0x95, 0x09, 0x81, 0x02}, true, 2, 0, false},
        {"push and pop", {0x75, 0x08, 0x95, 0x04, 0xA4, 0x95, 0x08, 0x81, 0x02, 0xB4, 0x91, 0x02}, true, 8, 4, false},
        {"empty", {}, true, 0, 0, false},
        {"cut inside an item", {0x75, 0x08, 0x96, 0x40}, false, 0, 0, false},
        {"cut long item", {0xFE, 0x10, 0x00, 0x01}, false, 0, 0, false},
        {"pop without push", {0xB4}, false, 0, 0, false},
        {"report id 0", {0x85, 0x00}, false, 0, 0, false},
        {"oversized report", {0x75, 0x20, 0x97, 0xFF, 0xFF, 0xFF, 0x00, 0x81, 0x02}, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        // A fresh object for each row, so sizes from an earlier descriptor cannot hide a field the
        // parser left unset.
        NrHidReportSizes sizes;
        EXPECT_EQ(NrParseHidReportDescriptor(c.bytes.data(), c.bytes.size(), sizes), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(sizes.maxInput, c.in) << c.name;
            EXPECT_EQ(sizes.maxOutput, c.out) << c.name;
            EXPECT_EQ(sizes.numbered, c.numbered) << c.name;
        }
    }
}

TEST(HidInputRing, HoldsTwoHundredFiftyFiveFullReports)
{
    NrHidInputRing ring(64);
    // 17664 is 256 * 69, and 69 is the report size of 64 plus 5. The ring takes 255 full reports,
    // and the next push is refused and not stored over an older report.
    EXPECT_EQ(ring.capacity(), 17664u);
    Bytes report(64);
    for (unsigned i = 0; i < 255; ++i) {
        // The first byte carries the index, which shows on the way out whether a report was lost
        // or changed its place.
        report[0] = static_cast<uint8_t>(i);
        ASSERT_TRUE(ring.push(0, report.data(), 64)) << i;
    }
    EXPECT_FALSE(ring.push(0, report.data(), 64));
    // Entries come back whole, in order, across the wrap.
    unsigned char number = 0xAA, buffer[64];
    unsigned long length = 0;
    for (unsigned i = 0; i < 100; ++i) {
        ASSERT_TRUE(ring.pop(number, buffer, sizeof buffer, length));
        EXPECT_EQ(buffer[0], i);
    }
    // The 100 entries just taken out made room. These short ones go in behind the 155 full reports
    // still queued, and their number 7 and length 3 set them apart.
    for (unsigned i = 0; i < 100; ++i)
        ASSERT_TRUE(ring.push(7, report.data(), 3));
    for (unsigned i = 100; i < 255; ++i) {
        ASSERT_TRUE(ring.pop(number, buffer, sizeof buffer, length));
        EXPECT_EQ(length, 64u);
        EXPECT_EQ(buffer[0], i);
    }
    // The full reports had to come out first, 100 to 254. This is the first short entry, and it
    // brings back its own number and length.
    ASSERT_TRUE(ring.pop(number, buffer, sizeof buffer, length));
    EXPECT_EQ(number, 7);
    EXPECT_EQ(length, 3u);
}

TEST_F(HidPortTest, WritesPaddedOutputReportsAndRefusesLongerOnes)
{
    ASSERT_EQ(port->open(), 0);
    const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Without an echo no input reports pile up, since this test reads none.
    device->echo = false;
    EXPECT_EQ(port->write(ten.data(), ten.size()), 0);
    // One byte more than the transfer size. The port refuses it instead of cutting it, and the
    // count of two below shows that nothing of it reached the device.
    Bytes big(65, 0);
    EXPECT_EQ(port->write(big.data(), big.size()), kNrHidBadBuffer);
    EXPECT_EQ(port->write(big.data(), 64), 0);
    // The device may record a report after write() has returned, so this polls for up to 200 * 5
    // ms = 1 s.
    for (int i = 0; i < 200 && device->received().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto got = device->received();
    ASSERT_EQ(got.size(), 2u);
    Bytes expected = ten;
    // The port fills the rest of a short report with 0xFF: ten data bytes are followed by 54 fill
    // bytes.
    expected.resize(64, 0xFF);
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(got[1], Bytes(64, 0));
    EXPECT_EQ(device->numbers(), (std::vector<unsigned>{0, 0}));
}

TEST_F(HidPortTest, ReadsHandOutOneReportPerCall)
{
    ASSERT_EQ(port->open(), 0);
    // The three reports use separate value ranges, from 0x00, 0x40 and 0x80 on, so any byte tells
    // which report it came from.
    Bytes a(64), b(64), c(64);
    for (unsigned i = 0; i < 64; ++i) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = static_cast<uint8_t>(0x40 + i);
        c[i] = static_cast<uint8_t>(0x80 + i);
    }
    ASSERT_TRUE(device->send(a));
    ASSERT_TRUE(device->send(b));
    ASSERT_TRUE(device->send(c));
    unsigned char buffer[100];
    EXPECT_EQ(port->read(buffer, 64), 64);
    EXPECT_EQ(Bytes(buffer, buffer + 64), a);
    // There is room for 100 bytes and a third report is waiting, but the read still stops at the
    // end of the second one.
    EXPECT_EQ(port->read(buffer, 100), 64);
    EXPECT_EQ(Bytes(buffer, buffer + 64), b);
    // Ten bytes of the third; its rest is gone.
    EXPECT_EQ(port->read(buffer, 10), 10);
    EXPECT_EQ(Bytes(buffer, buffer + 10), Bytes(c.begin(), c.begin() + 10));
    EXPECT_EQ(port->read(buffer, 0), -1);

    // A short report is delivered whole at once, 0xFF past its end.
    ASSERT_TRUE(device->send(Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x17}));
    // The result is 64 although the device sent 7 bytes, so a caller cannot learn the sent length
    // from it.
    EXPECT_EQ(port->read(buffer, 64), 64);
    EXPECT_EQ(Bytes(buffer, buffer + 7), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x17}));
    EXPECT_EQ(Bytes(buffer + 7, buffer + 64), Bytes(57, 0xFF));
}

TEST_F(HidPortTest, ReadWithNothingQueuedTimesOut)
{
    NrHidTiming t = quick();
    t.readTimeoutMs = 50;
    // The timing is handed over at construction, so the fixture's port is replaced. The new one
    // has no observer.
    port.reset(new NrHidMsgPort(&id.platform, kHidMode, 64, t));
    ASSERT_EQ(port->open(), 0);
    unsigned char buffer[64];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->read(buffer, sizeof buffer), kNrHidTimedOut);
    // Checks the lower bound alone, with 5 ms of slack below the 50 ms timeout. An upper bound
    // could fail on a busy machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST_F(HidPortTest, ClosedPortAndMissingImplementationFail)
{
    unsigned char buffer[64] = {};
    EXPECT_EQ(port->read(buffer, 64), -1);
    EXPECT_EQ(port->write(buffer, 64), -1);
    EXPECT_EQ(port->changeMode(kUpdateMode), -1);
    ASSERT_EQ(port->open(), 0);
    EXPECT_EQ(port->open(), 2);

    // A platform object without a USB identity gives the port nothing to work on: the underlying
    // port is null and open() reports that there is no device.
    NrPlatformObject none;
    NrHidMsgPort orphan(&none, kHidMode, 64, quick());
    EXPECT_EQ(orphan.getUnderlyingPort(), nullptr);
    EXPECT_EQ(orphan.open(), kNrHidNoDevice);
    EXPECT_FALSE(orphan.isOpen());
}

TEST_F(HidPortTest, OpenRetriesAndGivesUpAfterFiveRefusals)
{
    // Two refusals are within the five tries, so the third try succeeds. opens() is 1 afterwards,
    // so the refused tries are not counted.
    device->refuseOpens(2);
    EXPECT_EQ(port->open(), 0);
    EXPECT_EQ(device->opens(), 1u);
    port->close();

    device->refuseOpens(5);
    // The number of tries shows in the trace on stderr: it must reach 5 of 5 and must not name a
    // sixth.
    testing::internal::CaptureStderr();
    EXPECT_EQ(port->open(), kNrHidOpenRefused);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("pHidItf->open() failed (5 of 5)"), std::string::npos);
    EXPECT_EQ(trace.find("(6 of"), std::string::npos);
    EXPECT_FALSE(port->isOpen());
    // The retries post nothing of their own: the failed open adds a single WillOpen after the
    // first open and close.
    EXPECT_EQ(observer.names, (std::vector<std::string>{"WillOpen", "DidOpen", "WillClose", "DidClose", "WillOpen"}));
}

TEST_F(HidPortTest, ReBindsAfterReEnumerationWithItsNotificationsInOrder)
{
    ASSERT_EQ(port->open(), 0);
    observer.names.clear();
    // The receiver comes back on another port.
    bus.unplug(0x01200000);
    auto back = std::make_shared<ScriptedHid>(0x01300000);
    bus.addPresent(back);
    Identity moved(0x01300000);
    EXPECT_EQ(port->reinitializeForPlatform(&moved.platform), 0);
    // A re-bind looks to observers like a close followed by an open, even though the old device is
    // already gone.
    EXPECT_EQ(observer.names, (std::vector<std::string>{"WillClose", "DidClose", "WillOpen", "DidOpen"}));
    EXPECT_TRUE(port->isOpen());

    // The new device echoes by default, so getting the second byte back proves that both
    // directions run over the new binding.
    const Bytes ping = {0x01, 0x62};
    ASSERT_EQ(port->write(ping.data(), ping.size()), 0);
    unsigned char buffer[64];
    ASSERT_EQ(port->read(buffer, 64), 64);
    EXPECT_EQ(buffer[1], 0x62);
    EXPECT_EQ(back->received().size(), 1u);
}

TEST_F(HidPortTest, ReBindWithoutAUsbIdentityKeepsThePortAsItIs)
{
    ASSERT_EQ(port->open(), 0);
    observer.names.clear();
    // The same pointer afterwards shows that a refused re-bind did not replace the implementation
    // behind the port.
    void* before = port->getUnderlyingPort();
    NrPlatformObject none;
    EXPECT_EQ(port->reinitializeForPlatform(&none), -1);
    EXPECT_EQ(port->reinitializeForPlatform(nullptr), -1);
    EXPECT_TRUE(observer.names.empty());
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(port->getUnderlyingPort(), before);
    // A reader of a running update goes on.
    const Bytes ping = {0x01, 0x38};
    ASSERT_EQ(port->write(ping.data(), ping.size()), 0);
    unsigned char buffer[64];
    ASSERT_EQ(port->read(buffer, 64), 64);
    EXPECT_EQ(buffer[1], 0x38);
}

TEST_F(HidPortTest, InputReportsLongerThanSixtyFourBytesAreReadWhole)
{
    // The report descriptor declares 100-byte input reports.
    bus.unplug(0x01200000);
    auto wide = std::make_shared<ScriptedHid>(0x01200000, kPid, 100);
    bus.addPresent(wide);
    // The transfer size passed here is still 64. The read below returns 100 bytes, so this size
    // does not limit an input report.
    port.reset(new NrHidMsgPort(&id.platform, kHidMode, 64, quick()));
    ASSERT_EQ(port->open(), 0);
    Bytes a(100), b(100);
    for (unsigned i = 0; i < 100; ++i) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = static_cast<uint8_t>(0x80 + i);
    }
    ASSERT_TRUE(wide->send(a));
    ASSERT_TRUE(wide->send(b));
    unsigned char buffer[128];
    // Neither report begins with this fill value, so bytes that a read left untouched would show
    // up in the comparison.
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(port->read(buffer, sizeof buffer), 100);
    EXPECT_EQ(Bytes(buffer, buffer + 100), a);
    // A 64-byte read takes the start of the next one; its rest is gone.
    EXPECT_EQ(port->read(buffer, 64), 64);
    EXPECT_EQ(Bytes(buffer, buffer + 64), Bytes(b.begin(), b.begin() + 64));
}

TEST_F(HidPortTest, ReadersLeaveWhenTheDeviceHangsUpOrThePortCloses)
{
    ASSERT_EQ(port->open(), 0);
    unsigned char buffer[64];
    // Starts with 1, which is neither of the expected results, so the checks cannot pass on a
    // value that was never set.
    std::atomic<int> result{1};
    std::thread reader([&] { result = port->read(buffer, sizeof buffer); });
    // Gives the reader time to start waiting. 20 ms is far below the two-second timeout, so the
    // hang-up and not the timeout ends the read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    device->hangUp();
    reader.join();
    EXPECT_EQ(result.load(), kNrHidNoDevice);
    EXPECT_EQ(port->write(buffer, 8), kNrHidWriteRefused);

    // Re-opened, then closed under a waiting reader.
    port->close();
    // An open port would answer 2 here, hence the close before it.
    ASSERT_EQ(port->open(), 0);
    std::thread second([&] { result = port->read(buffer, sizeof buffer); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port->close();
    second.join();
    // A read ended by close() returns -1, unlike the kNrHidNoDevice after a hang-up, so a caller
    // can tell the two apart.
    EXPECT_EQ(result.load(), -1);
}

TEST_F(HidPortTest, ReBindUnderABusyReaderLeavesItSafe)
{
    ASSERT_EQ(port->open(), 0);
    std::atomic<bool> stop{false};
    // The results are ignored because a call may meet the port while it is closed for the re-bind.
    // What counts is that both threads come through and the port ends up open.
    std::thread io([&] {
        unsigned char buffer[64] = {0x01, 0x33};
        while (!stop.load()) {
            port->write(buffer, 8);
            port->read(buffer, sizeof buffer);
        }
    });
    Identity same(0x01200000);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(port->reinitializeForPlatform(&same.platform), 0);
    stop = true;
    // The loop looks at the flag between rounds, so a read without a report can delay this join by
    // its two-second timeout.
    io.join();
    EXPECT_TRUE(port->isOpen());
}
