/*
 * Runs the I2C port that sits on a USB bridge against a simulated bus, with no hardware. The
 * fixture plugs in one bridge with a recording chip behind it and hands the tests a port that is
 * initialized but not yet open. A test then calls open, setup and WriteRead in that order and
 * checks the return codes against what the chip recorded and which control requests the bridge
 * logged. Both logs accumulate during a test, so expected counts build on the steps before them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "NrCySerialMsgPort.h"
#include "NrCyUsbSerial.h"
#include "SimBus.h"
#include "SimCyBridge.h"
#include "SimI2cRegisters.h"

namespace {

constexpr uint32_t kLocation = 0x01200000;
constexpr uint32_t kOtherLocation = 0x01300000;

// Keeps the notification names in the order they arrive, so that a test can compare the whole
// sequence at once. The sender and the value are ignored.
class Observer : public IDevicePortObserver {
public:
    void handlePortNotification(IDevicePort*, const NrString& name, const NrVariant&) override
    {
        names.push_back(name.getChars());
    }
    std::vector<std::string> names;
};

// Holds the USB description together with the platform object that points at it. A copy of this
// object would still point at the usb member of the original, so build it in place and keep it
// there for as long as a port may use it.
struct Identity {
    explicit Identity(uint32_t location)
    {
        usb.vendorId = 0x04B4;
        usb.productId = 0x0004;
        usb.locationId = location;
        platform.kind = NrPlatformObject::kKindUsb;
        platform.data = &usb;
    }
    NrUSBINFO usb;
    NrPlatformObject platform;
};

// Picks the records with one request code out of the bridge's log and keeps their order, so index
// 1 means the second transfer of that kind. The result is a snapshot: fetch it again after further
// traffic.
std::vector<SimControlRecord> requests(SimCyBridge& bridge, uint8_t request)
{
    std::vector<SimControlRecord> out;
    for (const SimControlRecord& r : bridge.controlLog())
        if (r.request == request)
            out.push_back(r);
    return out;
}

class CySerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bridge = std::make_shared<SimCyBridge>(kLocation);
        bridge->setBus(&bus);
        bus.addPresent(bridge);
        chip = std::make_shared<SimI2cRecorder>();
        // The chip is attached under the 8-bit address 0x80. The requests checked further down
        // carry the same address shifted right by one, 0x80 >> 1 = 0x40.
        bridge->i2c().attach(0x80, chip);
        port.reset(new NrCySerialMsgPort(&identity.platform, kCySerialMode, nullptr, 0x04B4, 0x0004));
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on an
        // initialized port.
        ASSERT_EQ(0, port->initialize(0x80, 0x82));
    }

    // Members are destroyed in reverse order: the port goes first, while the chip, the bridge, the
    // identity and the bus are still there.
    SimBus bus;
    Identity identity{kLocation};
    std::shared_ptr<SimCyBridge> bridge;
    std::shared_ptr<SimI2cRecorder> chip;
    std::unique_ptr<NrCySerialMsgPort> port;
};

TEST_F(CySerialPortTest, OpensTheBridgeAtItsOwnLocationNotTheLastListed)
{
    // A second unit listed after ours must not be the one opened.
    auto other = std::make_shared<SimCyBridge>(kOtherLocation);
    // The second unit has a chip at the same I2C address, so the location is what tells the two
    // apart.
    auto otherChip = std::make_shared<SimI2cRecorder>();
    other->i2c().attach(0x80, otherChip);
    bus.addPresent(other);

    ASSERT_EQ(0, port->open());
    // Opening an open port answers 2 and disturbs nothing: the setup and the write below still
    // succeed.
    EXPECT_EQ(2, port->open());
    const unsigned char bytes[] = {0x3C, 0, 0, 0};
    EXPECT_EQ(0, port->setup(0x80));
    EXPECT_EQ(0, port->WriteRead(bytes, nullptr, 4, 0));
    EXPECT_EQ(1u, chip->writes().size());
    EXPECT_TRUE(otherChip->writes().empty());
    EXPECT_TRUE(other->controlLog().empty());
}

TEST_F(CySerialPortTest, NoBridgeAtTheLocationFailsAfterWillOpen)
{
    Identity elsewhere(0x01400000);
    NrCySerialMsgPort lost(&elsewhere.platform, kCySerialMode, nullptr, 0x04B4, 0x0004);
    ASSERT_EQ(0, lost.initialize(0x80, 0x82));
    Observer observer;
    lost.addObserver(&observer);
    EXPECT_EQ(-9107, lost.open());
    // WillOpen goes out before the lookup has succeeded, so a failed open leaves it without a
    // DidOpen.
    EXPECT_EQ(std::vector<std::string>{"WillOpen"}, observer.names);
    EXPECT_EQ(255, lost.FindDeviceAtSCB0(0x04B4, 0x1234));
    // The observer was declared after the port and is destroyed before it. It has to leave the
    // list first, or the port could still call it while being destroyed.
    lost.removeObserver(&observer);
}

TEST_F(CySerialPortTest, BridgeInItsBootloaderHasNoSerialPort)
{
    bus.unplug(kLocation);
    // Same location as the unplugged bridge, so the identity still matches. What differs is the
    // last argument, which starts the bridge in its bootloader.
    auto boot = std::make_shared<SimCyBridge>(kLocation, SimCyBridgeConfig(), true);
    bus.addPresent(boot);
    EXPECT_EQ(-9107, port->open());
}

TEST_F(CySerialPortTest, SetupConfiguresOnlyForANewTarget)
{
    ASSERT_EQ(0, port->open());
    EXPECT_EQ(0, port->setup(0)); // 0 is "no target yet": nothing to configure
    EXPECT_EQ(0u, bridge->configureCount());

    EXPECT_EQ(0, port->setup(0x80));
    ASSERT_EQ(1u, bridge->configureCount());
    std::vector<SimControlRecord> set = requests(*bridge, 0xC5);
    ASSERT_EQ(1u, set.size());
    EXPECT_EQ(0x40, set[0].requestType);
    EXPECT_EQ(16, set[0].length);
    // The first four bytes are the clock rate, low byte first: 0xA0 + 0x86 * 256 + 0x01 * 65536 =
    // 160 + 34304 + 65536 = 100000.
    const std::vector<uint8_t> config = {0xA0, 0x86, 0x01, 0x00, 0x60, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(config, set[0].data); // 100 kHz, own address 0x60, MSB first, master, no stretching
    EXPECT_EQ(1u, requests(*bridge, 0xC4).size());

    // The port remembers the target it configured last. The same address again sends nothing, so
    // the count stays at 1, and 0x82 raises it to 2.
    EXPECT_EQ(0, port->setup(0x80));
    EXPECT_EQ(1u, bridge->configureCount());
    EXPECT_EQ(0, port->setup(0x82));
    EXPECT_EQ(2u, bridge->configureCount());

    port->close();
    ASSERT_EQ(0, port->open());
    // Closing forgets the remembered target: 0x82 was the last one configured, yet it is
    // configured again after the port re-opens.
    EXPECT_EQ(0, port->setup(0x82));
    EXPECT_EQ(3u, bridge->configureCount());
}

TEST_F(CySerialPortTest, WriteAloneEndsWithAStopAndAReadFollowsARepeatedStart)
{
    ASSERT_EQ(0, port->open());
    ASSERT_EQ(0, port->setup(0x80));
    const unsigned char command[] = {0x3C, 0x00, 0x00, 0x00};
    // The last two arguments are the byte counts to write and to read. A write alone returns 0,
    // while a transaction with a read returns the number of bytes read, 4 in the next call.
    EXPECT_EQ(0, port->WriteRead(command, nullptr, 4, 0));
    chip->setReply({0x11, 0x22, 0x33, 0x44});
    unsigned char reply[4] = {};
    EXPECT_EQ(4, port->WriteRead(command, reply, 4, 4));
    EXPECT_EQ(0x11, reply[0]);
    EXPECT_EQ(0x44, reply[3]);

    std::vector<SimControlRecord> writes = requests(*bridge, 0xC6);
    std::vector<SimControlRecord> reads = requests(*bridge, 0xC7);
    ASSERT_EQ(2u, writes.size());
    ASSERT_EQ(1u, reads.size());
    // The value carries the 7-bit address in its high byte and flags in its low byte: 0x40 << 8 |
    // 1 = 0x4001. The index carries the byte count.
    EXPECT_EQ(0x4001, writes[0].value); // target 0x40, stop
    EXPECT_EQ(4, writes[0].index);
    EXPECT_EQ(0x4000, writes[1].value); // no stop: the read follows with a repeated start
    EXPECT_EQ(0x4001, reads[0].value);  // stop, no NAK bit
    EXPECT_EQ(4, reads[0].index);
    // Each transfer checks the status of its direction first.
    std::vector<SimControlRecord> status = requests(*bridge, 0xC8);
    ASSERT_EQ(3u, status.size());
    // Three transfers ran: a write, a write and a read. Value 1 asks for the write direction and
    // value 0 for the read direction.
    EXPECT_EQ(1, status[0].value);
    EXPECT_EQ(0, status[2].value);
}

TEST_F(CySerialPortTest, RefusesTransactionsWithoutABridge)
{
    const unsigned char command[] = {0x3C};
    unsigned char reply[2];
    // The port is initialized but was never opened. The empty log at the end shows that the
    // refusal comes before any request reaches the bridge.
    EXPECT_EQ(-9107, port->setup(0x80));
    EXPECT_EQ(-1, port->WriteRead(command, reply, 1, 2));
    EXPECT_TRUE(bridge->controlLog().empty());
}

TEST_F(CySerialPortTest, AChipThatDoesNotAnswerFailsTheTransactionAndTheBridgeRecovers)
{
    ASSERT_EQ(0, port->open());
    ASSERT_EQ(0, port->setup(0x80));
    const unsigned char command[] = {0x20};
    unsigned char reply[2] = {};

    chip->setNak(false, true); // the read stalls the bulk endpoint
    EXPECT_EQ(-1, port->WriteRead(command, reply, 1, 2));
    EXPECT_EQ(1u, requests(*bridge, 0xC9).size()); // the read direction was reset
    EXPECT_EQ(0, requests(*bridge, 0xC9)[0].value);

    chip->setNak(true, false); // the write's notification reports the NAK
    EXPECT_EQ(-1, port->WriteRead(command, nullptr, 1, 0));
    // The log still holds the reset from the failed read, so the record of this failure is the
    // second one. Its value 1 is the write direction.
    EXPECT_EQ(2u, requests(*bridge, 0xC9).size());
    EXPECT_EQ(1, requests(*bridge, 0xC9)[1].value);

    chip->setNak(false, false); // and the port goes on
    chip->setReply({0x05, 0x01});
    EXPECT_EQ(2, port->WriteRead(command, reply, 1, 2));
    EXPECT_EQ(0x05, reply[0]);
}

TEST_F(CySerialPortTest, ATransferLeftWithoutItsNotificationIsResetAndALateOneIsNeverTakenForAnother)
{
    ASSERT_EQ(0, port->open());
    ASSERT_EQ(0, port->setup(0x80));
    // WriteRead answers -1 for different failures. Going through the handle directly lets the test
    // tell a failed request from a NAK.
    NrCyHandle handle = static_cast<NrCyHandle>(port->getUnderlyingPort());
    ASSERT_NE(nullptr, handle);
    // Runs one four-byte transfer with a stop to the chip at 0x40 and returns the raw status. For
    // a read the same array receives the reply, which is thrown away.
    auto transfer = [&](bool read) {
        NrCyI2cDataConfig config;
        config.slaveAddress = 0x40;
        config.isStopBit = true;
        unsigned char bytes[4] = {0x3C, 0, 0, 0};
        NrCyDataBuffer data;
        data.buffer = bytes;
        data.length = sizeof bytes;
        return read ? NrCyI2cRead(handle, &config, &data, 1500) : NrCyI2cWrite(handle, &config, &data, 1500);
    };
    // lateAfterRequests sets how long a delayed notification stays away: with 1 it turns up on the
    // next request, with 3 it outlasts the cleanup and meets the following transfer.
    struct Case {
        const char* name;
        unsigned lateWrites, lateReads, lateAfterRequests, shortBulks;
        bool read;
    };
    const Case cases[] = {
        // Comes in with the status request after the wait: the drain takes it.
        {"a write's notification comes after the wait", 1, 0, 1, 0, false},
        // Comes in only with the next transfer: dropped for its direction.
        {"a read's notification comes after the drain", 0, 1, 3, 0, true},
        {"a write's data move short", 0, 0, 1, 1, false},
        {"a read's data move short", 0, 0, 1, 1, true},
    };
    chip->setReply({0x11, 0x22, 0x33, 0x44});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the current settings and sets the four fault counters in each round, so no
        // fault carries over from the row before.
        SimCyBridgeConfig config = bridge->config();
        config.lateWriteNotes = c.lateWrites;
        config.lateReadNotes = c.lateReads;
        config.lateNoteRequests = c.lateAfterRequests;
        config.shortBulks = c.shortBulks;
        bridge->setConfig(config);
        // The log runs on across the rows, so the test compares with the count before the transfer
        // and expects exactly one more reset.
        const size_t resets = requests(*bridge, 0xC9).size();
        EXPECT_EQ(kNrCyRequestFailed, transfer(c.read));
        // That direction was reset, as after a stall.
        std::vector<SimControlRecord> after = requests(*bridge, 0xC9);
        ASSERT_EQ(resets + 1, after.size());
        EXPECT_EQ(c.read ? 0 : 1, after.back().value);

        // The next write meets a chip that does not answer: its own
        // notification must say so, not the late one.
        chip->setNak(true, false);
        EXPECT_EQ(kNrCyI2cNakError, transfer(false));
        chip->setNak(false, false);
        EXPECT_EQ(kNrCySuccess, transfer(false));
        EXPECT_EQ(kNrCySuccess, transfer(true));
        // Nothing may stay queued, or the next row would begin with a stale notification.
        EXPECT_EQ(0u, bridge->pendingNotes());
    }
    unsigned char reply[4] = {};
    const unsigned char command[] = {0x3C};
    EXPECT_EQ(4, port->WriteRead(command, reply, 1, 4));
    EXPECT_EQ(0x44, reply[3]);
}

TEST_F(CySerialPortTest, TheLayerStaysUpWhileAnotherPortUsesIt)
{
    ASSERT_EQ(0, port->open());
    {
        // This port is never opened. It goes away at the end of the block, and the first port must
        // still be able to transfer afterwards.
        NrCySerialMsgPort second(&identity.platform, kCySerialMode, nullptr, 0x04B4, 0x0004);
        ASSERT_EQ(0, second.initialize(0x80, 0x82));
        ASSERT_EQ(0, second.initialize(0x80, 0x82)); // counted once per port
    }
    ASSERT_EQ(0, port->setup(0x80));
    const unsigned char command[] = {0x3C};
    EXPECT_EQ(0, port->WriteRead(command, nullptr, 1, 0));
}

TEST_F(CySerialPortTest, ASetupAndItsTransfersAreNotRetargetedByAnotherThread)
{
    auto second = std::make_shared<SimI2cRecorder>();
    bridge->i2c().attach(0x82, second);
    ASSERT_EQ(0, port->open());
    std::atomic<bool> wrong{false};
    auto run = [&](unsigned char address, unsigned char marker) {
        for (int i = 0; i < 200; ++i) {
            // setup chooses the target and WriteRead uses it, in two separate calls, so the lock
            // has to span both. Without it the other thread's setup could fall in between and send
            // 0xAA to the chip at 0x82.
            port->lockTransactions();
            if (port->setup(address) != 0)
                wrong = true;
            const unsigned char bytes[] = {marker};
            if (port->WriteRead(bytes, nullptr, 1, 0) != 0)
                wrong = true;
            port->unlockTransactions();
        }
    };
    std::thread a(run, 0x80, 0xAA);
    std::thread b(run, 0x82, 0xBB);
    a.join();
    b.join();
    EXPECT_FALSE(wrong.load());
    for (const auto& w : chip->writes())
        EXPECT_EQ(0xAA, w[0]);
    for (const auto& w : second->writes())
        EXPECT_EQ(0xBB, w[0]);
    // The marker checks above find misdirected writes, and the counts find lost ones: 200 rounds
    // per thread make 200 writes per chip.
    EXPECT_EQ(200u, chip->writes().size());
    EXPECT_EQ(200u, second->writes().size());
}

} // namespace
