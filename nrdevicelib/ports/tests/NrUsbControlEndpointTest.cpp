/*
 * Exercises the control-transfer path bottom up: location codes and request-type bits, the retry
 * policy, the 64-byte stream, then the port that opens a device by its identity. The fixture puts
 * one simulated device on a SimBus; a test hands an Identity to an interface or port, opens it,
 * and compares return codes with the transfers the device logged. Scripted results are used up one
 * per transfer, after which the device answers in full. The bus has to exist before a port is
 * built, because its constructor installs the factory that replaces libusb; the plain TEST cases
 * run without one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "NrControlRequestIoStream.h"
#include "NrUsbControlEndpointMsgPort.h"
#include "NrUsbLocation.h"
#include "SimBus.h"
#include "SimUsbControlEndpoint.h"
#include "linux/NrLibUsbControlEndpointItf.h"

namespace {

constexpr uint16_t kVid = 0x0E41;
constexpr uint16_t kPid = 0x5061;

// Keeps the notification names in arrival order, so a test can compare the whole sequence and
// notice extra or missing ones.
class Observer : public IDevicePortObserver {
public:
    void handlePortNotification(IDevicePort*, const NrString& name, const NrVariant&) override
    {
        names.push_back(name.getChars());
    }
    std::vector<std::string> names;
};

// platform.data points at this object's own usb member, so the object must stay in place while it
// is used; a copy would still point into the original.
struct Identity {
    explicit Identity(uint32_t location, uint16_t vid = kVid, uint16_t pid = kPid)
    {
        usb.vendorId = vid;
        usb.productId = pid;
        usb.locationId = location;
        platform.kind = NrPlatformObject::kKindUsb;
        platform.data = &usb;
    }
    NrUSBINFO usb;
    NrPlatformObject platform;
};

class ControlEndpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A zero pause keeps the retry cases fast: thousands of retries are allowed, and none of
        // them should sleep here.
        NrUsbControlRetryTimes times;
        times.pauseMs = 0;
        bus.setRetryTimes(times);
        device = std::make_shared<SimUsbDevice>(kVid, kPid, 0x01200000);
        bus.addPresent(device);
    }

    // Declared first and so destroyed last: the bus outlives the test's own reference to the
    // device.
    SimBus bus;
    std::shared_ptr<SimUsbDevice> device;
    Identity identity{0x01200000};
};

TEST(UsbLocationTest, BusAndPortChain)
{
    // The bus number fills the top byte and each port takes the next four bits downwards: bus 1
    // with ports 2, 3, 1 gives 0x01, 2, 3, 1 and three unused zero digits, 0x01231000.
    const uint8_t ports[] = {2, 3, 1};
    EXPECT_EQ(0x01231000u, NrUsbLocationFromPorts(1, ports, 3));
    uint32_t location = 0;
    ASSERT_TRUE(NrUsbLocationFromDevpath(1, "2.3.1", location));
    EXPECT_EQ(0x01231000u, location);
    // An empty port chain is valid and leaves just the bus byte.
    ASSERT_TRUE(NrUsbLocationFromDevpath(3, "", location));
    EXPECT_EQ(0x03000000u, location);
    // Empty parts, characters other than digits and dots, and a port too large for four bits are
    // all refused.
    for (const char* bad : {"2..3", "a", "2.", ".2", "2-3", "300"})
        EXPECT_FALSE(NrUsbLocationFromDevpath(1, bad, location)) << bad;
    EXPECT_FALSE(NrUsbLocationFromDevpath(1, nullptr, location));
}

TEST(UsbControlTranslateTest, RequestTypeBits)
{
    // The type sits in bits 5 and 6, the direction in bit 7 and the recipient in the low bits, so
    // the three results can be combined into one request-type byte. Values outside the enums fall
    // back to 0.
    EXPECT_EQ(0x00, TranslateTransferType(kNrUsbRequestTypeStandard));
    EXPECT_EQ(0x20, TranslateTransferType(kNrUsbRequestTypeClass));
    EXPECT_EQ(0x40, TranslateTransferType(kNrUsbRequestTypeVendor));
    EXPECT_EQ(0x00, TranslateTransferType(static_cast<NrUsbControlTransferRequestType>(7)));
    EXPECT_EQ(0x80, TranslateTransferDirection(kNrUsbDirectionDeviceToHost));
    EXPECT_EQ(0x00, TranslateTransferDirection(static_cast<NrUsbControlTransferDirection>(5)));
    EXPECT_EQ(3, TranslateTransferRecipient(kNrUsbRecipientOther));
    EXPECT_EQ(0, TranslateTransferRecipient(static_cast<NrUsbControlTransferRecipient>(4)));
}

TEST_F(ControlEndpointTest, RetryPolicy)
{
    // script holds the raw results of the first transfers: a byte count, or a negative error.
    // transfers is how many attempts must reach the device, which shows whether the policy retried
    // or gave up.
    struct Case {
        const char* what;
        std::vector<int> script;
        unsigned long length;
        int result;
        size_t transfers;
        const char* trace; // a line that must appear, or ""
        const char* absent; // a line that must not appear, or ""
    };
    // Eleven empty replies plus the full one that ends the retrying make the 12 transfers expected
    // below; ten time-outs use up that allowance exactly, so no eleventh transfer follows.
    std::vector<int> elevenEmpty(11, 0);
    std::vector<int> tenTimeouts(10, kNrUsbTransferTimeout);
    // Empty replies and time-outs are retried; a partial answer or any other error here ends the
    // request at once. A request for zero bytes is complete with a result of 0 and must not count
    // as an empty reply. A single time-out leaves no trace, the second is the first one reported.
    const Case cases[] = {
        {"full answer", {}, 8, 0, 1, "", "retries"},
        {"zero-length request", {}, 0, 0, 1, "", ""},
        {"11 empty replies then full", elevenEmpty, 8, 0, 12, "no data retries 11 of 3000", ""},
        {"one time-out then full", {kNrUsbTransferTimeout}, 8, 0, 2, "", "LIBUSB_ERROR_TIMEOUT"},
        {"two time-outs then full", {kNrUsbTransferTimeout, kNrUsbTransferTimeout}, 8, 0, 3,
         "LIBUSB_ERROR_TIMEOUT, retry 2", "retry 3"},
        {"ten time-outs", tenTimeouts, 8, -9108, 10, "LIBUSB_ERROR_TIMEOUT, retry 10", ""},
        {"partial transfer", {3}, 8, -9108, 1, "partial transfer, breaking", ""},
        {"catch-all error", {kNrUsbTransferOther}, 8, -9118, 1, "failed -99, breaking", ""},
        {"device gone", {-4}, 8, -9108, 1, "failed -4, breaking", ""},
    };
    for (const Case& c : cases) {
        // A new device for each case starts with an empty log and no leftover script.
        auto d = std::make_shared<SimUsbDevice>(kVid, kPid, 0x01300000);
        bus.addPresent(d);
        Identity id(0x01300000);
        SimUsbControlEndpointItf itf(&bus);
        itf.initialize(&id.platform);
        ASSERT_EQ(0, itf.open());
        d->scriptControlResults(c.script);
        unsigned char data[16] = {};
        // ControlRequest takes the length by reference. The check below pins that it comes back
        // unchanged, even when 3 of 8 bytes arrived.
        unsigned long length = c.length;
        // The retry trace goes to stderr, so it is captured around the one call under test.
        testing::internal::CaptureStderr();
        int r = itf.ControlRequest(0x01, kNrUsbRequestTypeVendor, kNrUsbDirectionDeviceToHost, kNrUsbRecipientDevice,
                                   0, 0, data, length);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.result, r) << c.what;
        EXPECT_EQ(c.transfers, d->controlLog().size()) << c.what;
        EXPECT_EQ(c.length, length) << c.what;
        if (*c.trace) {
            EXPECT_NE(std::string::npos, err.find(c.trace)) << c.what << ": " << err;
        }
        if (*c.absent) {
            EXPECT_EQ(std::string::npos, err.find(c.absent)) << c.what << ": " << err;
        }
        // The next case uses the same identifiers and location, and a lookup returns the first
        // match, so this device has to leave the bus first.
        bus.unplug(0x01300000);
    }
}

TEST_F(ControlEndpointTest, EmptyReplyBudgetEnds)
{
    NrUsbControlRetryTimes times;
    times.pauseMs = 0;
    times.emptyReplyBudget = 5;
    bus.setRetryTimes(times);
    SimUsbControlEndpointItf itf(&bus);
    itf.initialize(&identity.platform);
    ASSERT_EQ(0, itf.open());
    // Five empty replies meet a budget of five: the fifth ends the request, and the full answer a
    // sixth transfer would get is never asked for.
    device->scriptControlResults(std::vector<int>(5, 0));
    unsigned char data[4];
    unsigned long length = 4;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-9108, itf.ControlRequest(1, kNrUsbRequestTypeVendor, kNrUsbDirectionDeviceToHost,
                                        kNrUsbRecipientDevice, 0, 0, data, length));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(5u, device->controlLog().size());
    EXPECT_NE(std::string::npos, err.find("no data transferred, time out"));
}

TEST_F(ControlEndpointTest, StreamMovesSixtyFourBytePiecesAndReturnsZero)
{
    SimUsbControlEndpointItf itf(&bus);
    itf.initialize(&identity.platform);
    ASSERT_EQ(0, itf.open());
    NrControlRequestIoStream stream;
    ASSERT_EQ(0, stream.initialize(&itf));
    IOStream* io = stream.ioStream();

    unsigned char bytes[100];
    for (unsigned i = 0; i < sizeof(bytes); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7);
    // 100 bytes go out as 64 and 36, and success is reported as 0, not as a byte count.
    EXPECT_EQ(0, io->ops->write(io, bytes, sizeof(bytes)));
    // This is a copy of the log, so it has to be fetched again after later transfers.
    std::vector<SimControlRecord> log = device->controlLog();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(64, log[0].length);
    EXPECT_EQ(36, log[1].length);
    for (const SimControlRecord& r : log) {
        EXPECT_EQ(0x68, r.request);
        EXPECT_EQ(0x40, r.requestType);
        EXPECT_EQ(0, r.value);
        EXPECT_EQ(0, r.index);
    }
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof(bytes)), device->writtenWith(0x68));

    // 70 bytes are read as 64 and 6. The direction bit turns request type 0x40 into 0xC0.
    unsigned char in[70];
    EXPECT_EQ(0, io->ops->read(io, in, sizeof(in)));
    log = device->controlLog();
    ASSERT_EQ(4u, log.size());
    EXPECT_EQ(0xC0, log[2].requestType);
    EXPECT_EQ(64, log[2].length);
    EXPECT_EQ(6, log[3].length);

    // Empty writes and reads succeed without a transfer, so the log stays at four entries.
    EXPECT_EQ(0, io->ops->write(io, bytes, 0));
    EXPECT_EQ(0, io->ops->read(io, in, 0));
    EXPECT_EQ(4u, device->controlLog().size());
    EXPECT_EQ(-3, io->ops->seek(io, 0, 0));
    EXPECT_EQ(0, io->ops->flush(io, true));

    // Short writes are gathered into full pieces; the rest goes before a
    // read, the same bytes in fewer requests.
    device->clearControlLog();
    EXPECT_EQ(0, io->ops->write(io, bytes, 4));
    EXPECT_EQ(0, io->ops->write(io, bytes + 4, 12));
    // 4 + 12 + 60 is 76 bytes: one piece of 64 leaves and 12 stay gathered. The next 4 make 16,
    // which the read pushes out before its own request.
    EXPECT_EQ(0, io->ops->write(io, bytes + 16, 60));
    EXPECT_EQ(1u, device->controlLog().size());
    EXPECT_EQ(0, io->ops->write(io, bytes + 76, 4));
    EXPECT_EQ(0, io->ops->read(io, in, 8));
    log = device->controlLog();
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ(64, log[0].length);
    EXPECT_EQ(16, log[1].length);
    EXPECT_EQ(0x40, log[1].requestType);
    EXPECT_EQ(8, log[2].length);
    EXPECT_EQ(0xC0, log[2].requestType);
    // What a write of a piece or more leaves goes out with it; flush and
    // close send what was gathered.
    EXPECT_EQ(0, io->ops->write(io, bytes, 10));
    // The 10 gathered bytes and these 70 make 80, sent at once as 64 and 16, so the 3 bytes that
    // follow start a new piece.
    EXPECT_EQ(0, io->ops->write(io, bytes, 70));
    EXPECT_EQ(0, io->ops->write(io, bytes, 3));
    EXPECT_EQ(0, io->ops->flush(io, false));
    EXPECT_EQ(0, io->ops->write(io, bytes, 2));
    EXPECT_EQ(0, stream.close());
    log = device->controlLog();
    ASSERT_EQ(7u, log.size());
    EXPECT_EQ(64, log[3].length);
    EXPECT_EQ(16, log[4].length);
    EXPECT_EQ(3, log[5].length);
    EXPECT_EQ(2, log[6].length);
    device->clearControlLog();

    // A failing piece ends the transfer with its code.
    device->scriptControlResults({kNrUsbTransferOther});
    testing::internal::CaptureStderr();
    // The first piece fails with the catch-all error, and the 36 bytes behind it are never tried,
    // hence one log entry.
    EXPECT_EQ(-9118, io->ops->write(io, bytes, sizeof(bytes)));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, device->controlLog().size());
}

TEST_F(ControlEndpointTest, PortOpensTheDeviceAtItsLocation)
{
    // Two units of one model: the port opens the one its identity names.
    auto second = std::make_shared<SimUsbDevice>(kVid, kPid, 0x01400000);
    bus.addPresent(second);
    Identity secondId(0x01400000);
    // Declared outside the block so that it outlives the port, whose destruction sends the last
    // notification.
    Observer observer;
    {
        NrUsbControlEndpointMsgPort port(&secondId.platform, kUpdateMode, 4000, 1000);
        port.addObserver(&observer);
        EXPECT_EQ(kNrUsbControlNoDevice, port.ControlRequest(1, kNrUsbRequestTypeVendor, kNrUsbDirectionHostToDevice,
                                                             kNrUsbRecipientDevice, 0, 0, nullptr, 0));
        EXPECT_EQ(0, port.open());
        // Opening an open port returns 2 and notifies nobody; the sequence at the end holds one
        // WillOpen and one DidOpen.
        EXPECT_EQ(2, port.open());
        EXPECT_EQ(kVid, port.vendorId());
        EXPECT_EQ(kPid, port.productId());
        EXPECT_NE(nullptr, port.getUnderlyingPort());
        EXPECT_EQ(-1, port.read(nullptr, 0));
        EXPECT_EQ(0, port.ControlRequest(9, kNrUsbRequestTypeVendor, kNrUsbDirectionHostToDevice,
                                         kNrUsbRecipientDevice, 1, 2, nullptr, 0));
        // Exactly one entry also proves that the request made before the open never reached the
        // device.
        EXPECT_EQ(1u, second->controlLog().size());
        EXPECT_TRUE(device->controlLog().empty());
        EXPECT_EQ(0, port.close());
    }
    EXPECT_EQ((std::vector<std::string>{"WillOpen", "DidOpen", "WillClose", "DidClose", "WillDestroy"}),
              observer.names);
}

TEST_F(ControlEndpointTest, OpeningAGoneDeviceFailsAndStaysClosed)
{
    Identity gone(0x01500000);
    Observer observer;
    NrUsbControlEndpointMsgPort port(&gone.platform, kUsbControlEndpointMode, 4000, 1000);
    port.addObserver(&observer);
    // WillOpen is sent before the attempt, so a failed open leaves it without a DidOpen, and
    // closing afterwards succeeds silently.
    EXPECT_EQ(-9108, port.open());
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ((std::vector<std::string>{"WillOpen"}), observer.names);
    EXPECT_EQ(0, port.close());
    EXPECT_EQ((std::vector<std::string>{"WillOpen"}), observer.names);
}

// No fixture here: without a SimBus no factory is installed, and the real libusb interface is
// used.
TEST(LibUsbControlEndpointTest, NoDevicePath)
{
    Identity nowhere(0x0F000000, 0xFFFE, 0xFFFE);
    NrLibUsbControlEndpointItf itf;
    itf.initialize(&nowhere.platform);
    // The identifiers come from the identity and can be read before any open.
    EXPECT_EQ(0xFFFE, itf.vendorId());
    unsigned long length = 0;
    EXPECT_EQ(-9108, itf.ControlRequest(1, kNrUsbRequestTypeVendor, kNrUsbDirectionHostToDevice,
                                        kNrUsbRecipientDevice, 0, 0, nullptr, length));
    int r = itf.open();
    // Without a USB device (or without a USB subsystem) the open fails and
    // leaves nothing open.
    EXPECT_LT(r, 0);
    EXPECT_EQ(-9108, itf.ControlRequest(1, kNrUsbRequestTypeVendor, kNrUsbDirectionHostToDevice,
                                        kNrUsbRecipientDevice, 0, 0, nullptr, length));
    EXPECT_EQ(0, itf.close());

    // The port built without the simulated bus uses libusb.
    NrUsbControlEndpointMsgPort port(&nowhere.platform, kUpdateMode, 4000, 1000);
    // The static_cast gets back to the interface type, then the dynamic_cast checks which
    // implementation the port created.
    EXPECT_NE(nullptr, dynamic_cast<NrLibUsbControlEndpointItf*>(
                           static_cast<NrUsbControlEndpointItf*>(port.getUnderlyingPort())));
    EXPECT_EQ(-9108, port.open());
}

} // namespace

TEST_F(ControlEndpointTest, RequestsAndCloseOnOneInterfaceAreSerialised)
{
    // One thread sends requests while another closes and opens the same
    // interface: a request sees the device open or closed, never half.
    SimUsbControlEndpointItf itf(&bus);
    itf.initialize(&identity.platform);
    ASSERT_EQ(0, itf.open());
    std::atomic<bool> stop{false};
    std::thread requests([&] {
        unsigned char data[8] = {};
        while (!stop.load()) {
            unsigned long length = sizeof(data);
            int r = itf.ControlRequest(1, kNrUsbRequestTypeVendor, kNrUsbDirectionHostToDevice, kNrUsbRecipientDevice,
                                       0, 0, data, length);
            // Both outcomes are legitimate, depending on whether the request fell before or after
            // a close; any other code fails the test.
            EXPECT_TRUE(r == 0 || r == kNrUsbControlNoDevice) << r;
        }
    });
    for (int i = 0; i < 300; ++i) {
        itf.close();
        // A check that goes on after failing is needed here: leaving the function before the join
        // would destroy a running thread and end the process.
        EXPECT_EQ(0, itf.open());
    }
    // Must precede the join, since the request loop ends on nothing else.
    stop = true;
    requests.join();
}
