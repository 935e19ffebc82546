// A whole update of a T5 receiver (a 300-row microcontroller image and a
// 16 KiB logic image) to a simulated receiver that answers at once, through
// the library: the host time per row, and the bootloader reports sent per
// row beside the least the packet sizes allow. The baseline of the same
// run is the bare HID round trip of that many reports per row.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "CyBtldr.h"
#include "NoticeRecorder.h"
#include "NrDeviceLib.h"
#include "NrHidMsgPort.h"
#include "NrUsbLocation.h"
#include "NrWirelessSkyletDevice.h"
#include "SimBus.h"
#include "SimHidDevice.h"
#include "SimSkyletReceiver.h"
#include "SkyletTestSupport.h"

namespace {

constexpr unsigned kRows = 300;
constexpr unsigned kRowBytes = 256;
constexpr unsigned kReport = 64;

// Per row: Erase Row, the data in the fewest packets (Send Data carries at
// most kReport - 7 bytes, Program Row kReport - 10), Verify Row.
unsigned leastReportsPerRow()
{
    unsigned packets = 1, left = kRowBytes > kReport - 10 ? kRowBytes - (kReport - 10) : 0;
    packets += (left + (kReport - 7) - 1) / (kReport - 7);
    return packets + 2;
}

using EndWaiter = UpdateEndWaiter;

bool supportAll(NrVariant&)
{
    return true;
}

NrWirelessSkyletDevice::Timing atOnce()
{
    NrWirelessSkyletDevice::Timing t;
    t.hid.lookupPauseMs = 0;
    t.hid.initRetryMs = 0;
    t.hid.openRetryMs = 0;
    t.psoc.enterPauseMs = 0;
    t.psoc.startPauseMs = 0;
    t.psoc.startRetryMs = 0;
    t.cpld.pollWaitMs = 0;
    t.cpld.settleMs = 0;
    t.statusRetryMs = 0;
    t.chipPauseMs = 0;
    return t;
}

unsigned bootloaderRowReports(const SimSkyletReceiver& r)
{
    return r.commandCount(kCyCmdEraseRow) + r.commandCount(kCyCmdSendData) + r.commandCount(kCyCmdProgramRow)
           + r.commandCount(kCyCmdVerifyRow);
}

void BM_ReceiverUpdate(benchmark::State& state)
{
    NrWirelessSkyletDevice::setDefaultTiming(atOnce());
    SimBus bus;
    uint32_t location = 0;
    NrUsbLocationFromDevpath(1, "1", location);
    SimSkyletRxConfig config;
    config.cpld.versionAfterRefresh = {{1, 2, 3, 'a'}};
    auto rx = std::make_shared<SimSkyletReceiver>(0x5749, location, config);
    rx->setBus(&bus);
    bus.addPresent(rx);

    LogicImageLayout logic;
    logic.cfg = patternBytes(16384, 1);
    const std::vector<CyacdRow> rows = receiverRows(kRows, 0x8C01);
    const SkyletBytes archive = buildReceiverArchive(
        0x190100, buildMcuFile(4, buildCyacd(0x2E123069, 0, 0, rows)), buildLogicFile(logic));

    EndWaiter waiter;
    INrDeviceLib* lib = NrDeviceLib::CreateDeviceLibOnBackend(&bus);
    lib->setNotificationDelegate(&waiter, nullptr);
    lib->initialize(false, supportAll);
    NrArray<unsigned int> handles;
    lib->getConnectedDevices(handles);
    if (handles.count() != 1) {
        state.SkipWithError("the receiver was not listed");
        return;
    }
    const unsigned before = bootloaderRowReports(*rx);
    unsigned updates = 0;
    for (auto _ : state) {
        NrBuffer image(archive.data(), archive.size());
        NrString text;
        if (lib->startUpdate(handles.get(0), image, text, nullptr, 0) != 1 || !waiter.wait()) {
            state.SkipWithError("the update failed");
            break;
        }
        ++updates;
    }
    const double rowsDone = static_cast<double>(kRows) * updates;
    if (updates) {
        state.counters["reports_per_row"] = (bootloaderRowReports(*rx) - before) / rowsDone;
        state.counters["least_reports_per_row"] = leastReportsPerRow();
        state.counters["us_per_row"] =
            benchmark::Counter(rowsDone, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    lib->setNotificationDelegate(nullptr, nullptr);
    lib->terminate();
    NrDeviceLib::DestroyDeviceLib(lib);
    NrWirelessSkyletDevice::setDefaultTiming(NrWirelessSkyletDevice::Timing());
}
BENCHMARK(BM_ReceiverUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

// A HID device that answers every output report with one input report.
class EchoHid : public SimHidDevice {
public:
    EchoHid(uint32_t location) : SimHidDevice(0x0E41, 0x5749, location) {}
    ~EchoHid() override { stopService(); }

protected:
    void onOutputReport(unsigned char, const uint8_t* report, size_t length) override
    {
        sendInputReport(report, length);
    }
};

// The same number of report round trips per row over the same port, with
// nothing decoded on either side.
void BM_HidRoundTripBaseline(benchmark::State& state)
{
    SimBus bus;
    auto echo = std::make_shared<EchoHid>(0x01100000);
    bus.addPresent(echo);
    NrUSBINFO usb;
    usb.vendorId = 0x0E41;
    usb.productId = 0x5749;
    usb.locationId = 0x01100000;
    NrPlatformObject platform;
    platform.kind = NrPlatformObject::kKindUsb;
    platform.data = &usb;
    NrHidTiming t;
    t.lookupPauseMs = 0;
    NrHidMsgPort port(&platform, kHidMode, 64, t);
    if (port.open() != 0) {
        state.SkipWithError("the port did not open");
        return;
    }
    const unsigned perRow = leastReportsPerRow();
    unsigned char report[kReport] = {0x01, 0x39};
    unsigned updates = 0;
    for (auto _ : state) {
        for (unsigned i = 0; i < kRows * perRow; ++i) {
            port.write(report, sizeof report);
            port.read(report, sizeof report);
        }
        ++updates;
    }
    state.counters["us_per_row"] = benchmark::Counter(static_cast<double>(kRows) * updates,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HidRoundTripBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
