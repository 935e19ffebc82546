/*
 * Runs the bridge programmer against a simulated USB bridge and compares the control requests,
 * flash contents and step reports it leaves behind. BridgeRig plugs a bridge into the simulated
 * bus, makes the control and serial ports for it and hands both to the programmer; its update()
 * builds an image file and runs one update over them. TunnelRig puts an I2C tunnel behind that
 * bridge with a recorder in front, so that Z8TX frames can be checked byte for byte. A test that
 * needs a bridge in another starting state unplugs the present one before plugging in the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BridgeTestSupport.h"
#include "CYPRESS_BRIDGE.h"
#include "NrCySerialMsgPort.h"
#include "NrUsbControlEndpointMsgPort.h"
#include "SimBridgePlace.h"
#include "SimBus.h"
#include "SimCyBridge.h"
#include "SimI2cRegisters.h"
#include "SimMachXO2.h"
#include "SkyletTestSupport.h"
#include "Z8TX.h"

namespace {

constexpr uint32_t kLocation = 0x01200000;

// Lays a logged request out as the eight bytes of a USB setup packet. The 16-bit fields go low
// byte first, so a value of 0xA6BC appears as 0xBC, 0xA6.
std::vector<uint8_t> setupPacket(const SimControlRecord& r)
{
    return {r.requestType,
            r.request,
            static_cast<uint8_t>(r.value & 0xFF),
            static_cast<uint8_t>(r.value >> 8),
            static_cast<uint8_t>(r.index & 0xFF),
            static_cast<uint8_t>(r.index >> 8),
            static_cast<uint8_t>(r.length & 0xFF),
            static_cast<uint8_t>(r.length >> 8)};
}

// Copies the matching records in log order, so a test can index them as first, second and so on.
// The result is empty when the request was not sent; check the size before indexing.
std::vector<SimControlRecord> requests(SimCyBridge& bridge, uint8_t request)
{
    std::vector<SimControlRecord> out;
    for (const SimControlRecord& r : bridge.controlLog())
        if (r.request == request)
            out.push_back(r);
    return out;
}

// The context pointer given to Update is the Steps object itself; report() casts it back and keeps
// the step number and the total, dropping the last two arguments.
struct Steps {
    std::vector<std::pair<int, int>> seen;
    static void report(void* context, unsigned char step, unsigned char steps, unsigned, unsigned)
    {
        static_cast<Steps*>(context)->seen.emplace_back(step, steps);
    }
};

// Counts how often the programmer asks and gives the preset answer. Set answer before the update
// starts.
struct SafeToProceed {
    int calls = 0;
    bool answer = true;
    static bool callback(void* context)
    {
        SafeToProceed* self = static_cast<SafeToProceed*>(context);
        ++self->calls;
        return self->answer;
    }
};

// The bus, the platform and the usb identity come from SimBridgePlace; this class adds the bridge,
// its two ports and the programmer. GoogleTest makes a new rig for each test, so no simulated
// state carries over.
class BridgeRig : public ::testing::Test, protected SimBridgePlace {
protected:
    BridgeRig() : SimBridgePlace(kLocation) {}
    void SetUp() override
    {
        plugBridge(false, SimCyBridgeConfig());
    }
    void TearDown() override
    {
        // A restart may still be under way when a test ends; it has to finish before the rig is
        // taken down.
        if (bridge)
            bridge->waitSettled();
    }

    // Builds the bridge, both ports and the programmer anew. An earlier bridge must be off the bus
    // first, because the new one takes the same location. A failing ASSERT leaves only this
    // function, not the calling test body.
    void plugBridge(bool inBootloader, SimCyBridgeConfig config)
    {
        // Overrides the caller's value so that a simulated restart stays short.
        config.downMs = 5;
        bridge = std::make_shared<SimCyBridge>(kLocation, config, inBootloader);
        bridge->setBus(&bus);
        bus.addPresent(bridge);
        // The product id tells the two modes apart: 0x00FA in the bootloader, 0x0004 otherwise.
        usb.productId = inBootloader ? 0x00FA : 0x0004;
        control.reset(new NrUsbControlEndpointMsgPort(&platform, kCyApiMode, 0, 0));
        // The alternate is the id of the other mode. A restart changes the id, and the port has to
        // find the bridge under either one.
        control->setAlternateProductId(inBootloader ? 0x0004 : 0x00FA);
        serial.reset(new NrCySerialMsgPort(&platform, kCySerialMode, nullptr, 0x04B4, 0x0004));
        ASSERT_EQ(0, serial->initialize(0x80, 0x82));
        programmer.reset(new CYPRESS_BRIDGE);
        ASSERT_EQ(0, programmer->initialize(serial.get(), control.get(), 0x80, 0x82));
        NrCyBridgeTimes times;
        // The programmer's waits are cut down to suit the short simulated restart.
        times.bootloaderSettleMs = 0;
        times.reopenPauseMs = 5;
        programmer->setTimes(times);
    }

    // Returns false both when the control port does not open and when Update fails. A null safe or
    // steps passes a null callback as well. The default flags have all bits set; 0x2 alone selects
    // the configuration step.
    bool update(const BridgeImageLayout& layout, SafeToProceed* safe, Steps* steps, unsigned flags = 0xFFFFFFFF)
    {
        BridgeBytes file = buildBridgeFile(layout);
        MCU_FILE mcu;
        FillMcuFile(mcu, file.data());
        DEVICE_STRUCT status = {};
        if (control->open() != 0)
            return false;
        // The image data begin after the first 32 bytes of the file, so the pointer moves on by 32
        // and the size shrinks by the same amount.
        return programmer->Update(safe ? SafeToProceed::callback : nullptr, safe, steps ? Steps::report : nullptr,
                                  steps, flags, &status, &mcu, file.data() + 32,
                                  static_cast<unsigned>(file.size() - 32));
    }

    std::shared_ptr<SimCyBridge> bridge;
    std::unique_ptr<CYPRESS_BRIDGE> programmer;
    std::unique_ptr<NrCySerialMsgPort> serial;
    std::unique_ptr<NrUsbControlEndpointMsgPort> control;
};

// The program starts at 0xF000 and ends before 0x11710, so it crosses 0x10000 and the upper
// address half must change from 0 to 1 on the way. The two patterns use different seeds, so a
// mix-up of program and configuration block shows.
BridgeImageLayout tenThousandBytesAcrossTheHalf()
{
    BridgeImageLayout layout;
    layout.programAddress = 0x0000F000;
    layout.program = patternBytes(10000, 7);
    layout.configBlock = patternBytes(512, 99);
    return layout;
}

TEST_F(BridgeRig, UpdateRestartsIntoTheBootloaderProgramsAndComesBack)
{
    BridgeImageLayout layout = tenThousandBytesAcrossTheHalf();
    SafeToProceed safe;
    Steps steps;
    ASSERT_TRUE(update(layout, &safe, &steps));
    ASSERT_TRUE(bridge->waitSettled());

    std::vector<SimControlRecord> enter = requests(*bridge, 0xBE);
    ASSERT_EQ(1u, enter.size());
    EXPECT_EQ((std::vector<uint8_t>{0x40, 0xBE, 0xBC, 0xA6, 0xB2, 0xB9, 0x00, 0x00}), setupPacket(enter[0]));
    EXPECT_EQ(1, safe.calls);

    // Blocks of at most 4096 bytes; wValue carries the upper half of each
    // block's address, including the carry out of the lower half.
    std::vector<SimControlRecord> blocks = requests(*bridge, 0xB3);
    // 10000 bytes split into 4096 + 4096 + 1808, at 0xF000, 0x10000 and 0x11000.
    ASSERT_EQ(3u, blocks.size());
    EXPECT_EQ(0x0000, blocks[0].value);
    EXPECT_EQ(0xF000, blocks[0].index);
    EXPECT_EQ(4096, blocks[0].length);
    EXPECT_EQ(0x0001, blocks[1].value);
    EXPECT_EQ(0x0000, blocks[1].index);
    EXPECT_EQ(4096, blocks[1].length);
    EXPECT_EQ(0x0001, blocks[2].value);
    EXPECT_EQ(0x1000, blocks[2].index);
    EXPECT_EQ(1808, blocks[2].length);
    EXPECT_EQ(layout.program, bridge->flash(0xF000, 10000));

    // The configuration block is the one after the program, written twice
    // around the checksum.
    std::vector<SimControlRecord> config = requests(*bridge, 0xB6);
    ASSERT_EQ(2u, config.size());
    EXPECT_EQ(layout.configBlock, config[0].data);
    EXPECT_EQ(layout.configBlock, config[1].data);
    EXPECT_EQ(1u, requests(*bridge, 0xBA).size());
    EXPECT_EQ((std::vector<uint8_t>{0x40, 0xE2, 0xBC, 0xA6, 0xB0, 0xB1, 0x00, 0x00}),
              setupPacket(requests(*bridge, 0xE2)[0]));
    EXPECT_EQ((std::vector<uint8_t>{0x40, 0xE3, 0xBC, 0xA6, 0xBA, 0xAD, 0x00, 0x00}),
              setupPacket(requests(*bridge, 0xE3)[0]));
    EXPECT_EQ(layout.configBlock, bridge->configBlock());
    EXPECT_FALSE(bridge->inBootloader());
    // One restart leads into the bootloader and one back out of it.
    EXPECT_EQ(2u, bridge->restarts());

    // With all flags set there are seven steps, each reported once and in order: (1,7) up to
    // (7,7).
    std::vector<std::pair<int, int>> expected;
    for (int i = 1; i <= 7; ++i)
        expected.emplace_back(i, 7);
    EXPECT_EQ(expected, steps.seen);
}

TEST_F(BridgeRig, ABridgeAlreadyInItsBootloaderGoesStraightToProgramming)
{
    // SetUp has already plugged in a bridge that is not in its bootloader; it must make way for
    // this one.
    bus.unplug(kLocation);
    plugBridge(true, SimCyBridgeConfig());
    SafeToProceed safe;
    ASSERT_TRUE(update(tenThousandBytesAcrossTheHalf(), &safe, nullptr));
    // With no restart needed, neither the entry request nor the question whether it is safe to
    // proceed occurs.
    EXPECT_TRUE(requests(*bridge, 0xBE).empty());
    EXPECT_EQ(0, safe.calls);
    EXPECT_EQ(3u, requests(*bridge, 0xB3).size());
}

// The question comes after the entry request, so that request is in the log even though the answer
// is no. The programmer then closes the control port and sends no program block.
TEST_F(BridgeRig, NotSafeToProceedEndsAfterTheBootloaderEntry)
{
    SafeToProceed safe;
    safe.answer = false;
    EXPECT_FALSE(update(tenThousandBytesAcrossTheHalf(), &safe, nullptr));
    EXPECT_EQ(1u, requests(*bridge, 0xBE).size());
    EXPECT_EQ(1, safe.calls);
    EXPECT_FALSE(control->isOpen());
    EXPECT_TRUE(requests(*bridge, 0xB3).empty());
}

// The bridge can drop off the bus before it has answered the request that restarts it. Each of
// these results therefore has to count as success, and the update must run to its end.
TEST_F(BridgeRig, ARestartThatCutsTheRequestShortCountsAsDone)
{
    struct Case {
        const char* name;
        int restartResult;
    };
    const Case cases[] = {
        {"answers first", 0},
        {"no device", -4},
        {"I/O error", -1},
        {"pipe error", -9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bridge of the previous case, or of SetUp in the first round, must be gone and
        // settled before its successor takes the location.
        bus.unplug(kLocation);
        bridge->waitSettled();
        SimCyBridgeConfig config;
        config.restartResult = c.restartResult;
        plugBridge(false, config);
        EXPECT_TRUE(update(tenThousandBytesAcrossTheHalf(), nullptr, nullptr));
        EXPECT_TRUE(bridge->waitSettled());
        EXPECT_FALSE(bridge->inBootloader());
    }
}

TEST_F(BridgeRig, ABootloaderEntryThatOnlyTimesOutFails)
{
    // A timeout, -7, is not among the results that count as a restart. Ten are scripted so that
    // repeated attempts meet the same result.
    bridge->scriptControlResults(std::vector<int>(10, -7));
    EXPECT_FALSE(update(tenThousandBytesAcrossTheHalf(), nullptr, nullptr));
    EXPECT_EQ(0u, bridge->restarts());
    EXPECT_TRUE(requests(*bridge, 0xB3).empty());
}

TEST_F(BridgeRig, ABridgeThatNeverComesBackFailsAfterItsReopens)
{
    // The bridge is already plugged in, so its configuration is copied, changed and set again
    // instead of plugging in another.
    SimCyBridgeConfig config = bridge->config();
    config.neverReturns = true;
    bridge->setConfig(config);
    EXPECT_FALSE(update(tenThousandBytesAcrossTheHalf(), nullptr, nullptr));
    EXPECT_TRUE(requests(*bridge, 0xB3).empty());
}

TEST_F(BridgeRig, ABridgeThatVanishesWhileProgrammedFails)
{
    SimCyBridgeConfig config = bridge->config();
    // 4096 bytes is exactly the first program block, so the bridge is lost with two blocks still
    // to go and the configuration block must not be sent.
    config.vanishAfterFlashBytes = 4096;
    bridge->setConfig(config);
    EXPECT_FALSE(update(tenThousandBytesAcrossTheHalf(), nullptr, nullptr));
    EXPECT_TRUE(requests(*bridge, 0xB6).empty());
}

TEST_F(BridgeRig, AnImageWithoutRoomForItsConfigurationBlockIsRefusedBeforeAnyRequest)
{
    BridgeImageLayout layout = tenThousandBytesAcrossTheHalf();
    // One byte short of the 512 the block needs. The check comes before the bootloader entry, so
    // the bridge is left undisturbed.
    layout.configBlock.resize(511);
    EXPECT_FALSE(update(layout, nullptr, nullptr));
    EXPECT_TRUE(bridge->controlLog().empty());
}

TEST_F(BridgeRig, TheConfigurationStepAloneWritesTheBlockThatFollowsTheProgram)
{
    // Without the program step the block is still the image's own, never
    // the program's first 512 bytes.
    bus.unplug(kLocation);
    plugBridge(true, SimCyBridgeConfig());
    BridgeImageLayout layout = tenThousandBytesAcrossTheHalf();
    Steps steps;
    // Only bit 0x2 is set, which leaves out the program blocks but keeps the 0xE2 request.
    ASSERT_TRUE(update(layout, nullptr, &steps, 0x2));
    EXPECT_TRUE(requests(*bridge, 0xB3).empty());
    EXPECT_EQ(1u, requests(*bridge, 0xE2).size());
    std::vector<SimControlRecord> config = requests(*bridge, 0xB6);
    ASSERT_EQ(2u, config.size());
    EXPECT_EQ(layout.configBlock, config[0].data);
    EXPECT_EQ(layout.configBlock, config[1].data);
    EXPECT_EQ(1u, requests(*bridge, 0xBA).size());
    EXPECT_EQ(layout.configBlock, bridge->configBlock());
    // The total counts only the selected steps: 4 here against 7 for a full update.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}), steps.seen);
}

TEST_F(BridgeRig, UserFlashIsReadWhole)
{
    ASSERT_EQ(0, control->open());
    unsigned char flash[8] = {};
    ASSERT_TRUE(programmer->ReadUserFlash(flash, 8));
    EXPECT_EQ(6, flash[5]);
    std::vector<SimControlRecord> reads = requests(*bridge, 0xE1);
    ASSERT_EQ(1u, reads.size());
    // The last two bytes give a length of 0x0200: all 512 bytes are requested although the caller
    // wants 8, and its buffer has room for no more than those 8.
    EXPECT_EQ((std::vector<uint8_t>{0xC0, 0xE1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}), setupPacket(reads[0]));

    // More than 512 bytes, a negative count and a null buffer are refused before any request, so
    // the log still holds the one read from above.
    EXPECT_FALSE(programmer->ReadUserFlash(flash, 513));
    EXPECT_FALSE(programmer->ReadUserFlash(flash, -1));
    EXPECT_FALSE(programmer->ReadUserFlash(nullptr, 8));
    EXPECT_EQ(1u, requests(*bridge, 0xE1).size());
}

// A framed reply is two bytes longer than the data asked for. The marker 'Z' may be its first or
// second byte and the data start right after it; with neither byte a marker, as in the third case,
// the transfer fails.
TEST_F(BridgeRig, FramedRepliesCarryTheirDataAfterTheMarker)
{
    auto chip = std::make_shared<SimI2cRecorder>();
    bridge->i2c().attach(0x82, chip);
    ASSERT_EQ(0, serial->open());
    struct Case {
        std::vector<uint8_t> reply;
        bool ok;
    };
    const Case cases[] = {
        {{'Z', 0xD1, 0xD2, 0x00}, true},
        {{0x00, 'Z', 0xD1, 0xD2}, true},
        {{0x00, 0x01, 0xD1, 0xD2}, false},
    };
    for (const Case& c : cases) {
        chip->setReply(c.reply);
        const unsigned char command[] = {0x82, 0x20};
        unsigned char data[3] = {};
        EXPECT_EQ(c.ok, programmer->I2C_Engine(command, data, 2, 2, true));
        if (c.ok) {
            EXPECT_EQ(0xD1, data[0]);
            EXPECT_EQ(0xD2, data[1]);
        }
    }
    // Unframed reads take the reply as it is.
    chip->setReply({0x05, 0x01});
    const unsigned char command[] = {0x82, 0x21};
    unsigned char data[3] = {};
    EXPECT_TRUE(programmer->I2C_Engine(command, data, 2, 2, false));
    EXPECT_EQ(0x05, data[0]);
}

// ---------------------------------------------------------------- tunnel

class Recording : public SimI2cTarget {
public:
    // Stands in front of another target, shares its ownership and passes all traffic on.
    explicit Recording(std::shared_ptr<SimI2cTarget> inner) : fInner(inner) {}
    bool i2cWrite(const uint8_t* data, size_t length, bool stop) override
    {
        // Recorded before it is passed on, so a frame that the inner target refuses is kept too.
        // Reads are not recorded.
        frames.emplace_back(data, data + length);
        return fInner->i2cWrite(data, length, stop);
    }
    bool i2cRead(uint8_t* data, size_t length) override { return fInner->i2cRead(data, length); }
    std::vector<std::vector<uint8_t>> frames;

private:
    std::shared_ptr<SimI2cTarget> fInner;
};

// A transfer runs from z8 through the programmer and the serial port to the bridge's I2C bus, then
// through the recorder into the tunnel and on to the tunnel's internal bus, where the logic device
// sits.
class TunnelRig : public BridgeRig {
protected:
    void SetUp() override
    {
        // Must come first: it creates the bridge and the programmer used below.
        BridgeRig::SetUp();
        tunnel = std::make_shared<SimZ8Tunnel>();
        SimMachXO2Config config;
        config.userAddress = 0x82;
        chip = std::make_shared<SimMachXO2>(config);
        SimAttachMachXO2(tunnel->internalBus(), chip, 0x80, 0x82);
        tunnel->setIdentity(0x84);
        recording = std::make_shared<Recording>(tunnel);
        // Address 0x82 occurs on two separate buses: here it is the tunnel, on the internal bus it
        // belongs to the logic device.
        bridge->i2c().attach(0x82, recording);
        ASSERT_EQ(0, serial->open());
        ASSERT_EQ(0, z8.initialize(programmer.get(), 0x80, 0x82));
    }
    std::shared_ptr<SimZ8Tunnel> tunnel;
    std::shared_ptr<SimMachXO2> chip;
    std::shared_ptr<Recording> recording;
    Z8TX z8;
};

TEST_F(TunnelRig, ConnectFindsTheDockedTransmitterAndKeepsItsIdentity)
{
    DEVICE_STRUCT status = {};
    ASSERT_TRUE(z8.Connect(&status));
    EXPECT_EQ(0x84, status.appVersion[0]);
    EXPECT_EQ(0x80, z8.currentTarget());
    ASSERT_FALSE(recording->frames.empty());
    EXPECT_EQ((std::vector<uint8_t>{'`'}), recording->frames[0]);
    EXPECT_EQ((std::vector<uint8_t>{'b', 0x03, 0x00, 0x02, 0x80}), recording->frames[3]); // after status and g

    // The tunnel still answers on the bus, yet Connect must fail once no transmitter is docked.
    tunnel->setDocked(false);
    EXPECT_FALSE(z8.Connect(&status));
}

TEST_F(TunnelRig, TransferFramesCarryTheCountsAndTheCountByteIsChecked)
{
    DEVICE_STRUCT status = {};
    ASSERT_TRUE(z8.Connect(&status));
    auto plain = std::make_shared<SimI2cRecorder>();
    plain->setReply({0x12, 0x34});
    tunnel->internalBus().attach(0x90, plain);
    ASSERT_EQ(0x84, z8.Setup_I2C(0x90));
    // Drops the frames of Connect and Setup_I2C, so that the transfer is frame 0.
    recording->frames.clear();
    const unsigned char command[] = {0x90, 0xE0, 0x00};
    unsigned char reply[3] = {};
    ASSERT_TRUE(z8.I2C_Engine(command, reply, 3, 2));
    ASSERT_FALSE(recording->frames.empty());
    // After 'b' comes the number of bytes up to the closing 'k', here 4: the write count 2, the
    // read count 2 and two data bytes. The address 0x90 is not in the frame, because Setup_I2C has
    // already selected it.
    EXPECT_EQ((std::vector<uint8_t>{'b', 4, 2, 2, 0xE0, 0x00, 'k'}), recording->frames[0]);
    EXPECT_EQ(0x12, reply[0]);
    EXPECT_EQ(0x34, reply[1]);
    EXPECT_EQ(4, reply[2]); // the count byte: 2 written, 2 read
    EXPECT_EQ((std::vector<uint8_t>{0xE0, 0x00}), plain->writes().back());

    // A bad count is read again once, so one corruption passes and two in a row fail.
    tunnel->corruptCounts(1); // one bad read-back is read again
    EXPECT_TRUE(z8.I2C_Engine(command, reply, 3, 2));
    tunnel->corruptCounts(2);
    EXPECT_FALSE(z8.I2C_Engine(command, reply, 3, 2));
}

TEST_F(TunnelRig, CountsThatDoNotFitAFrameAreRefusedWithoutTraffic)
{
    // Both arrays are larger than any count tried here, so it is the counts that are refused: no
    // bytes at all, too many to write, too many to read.
    unsigned char bytes[64] = {0x80};
    unsigned char reply[256] = {};
    EXPECT_FALSE(z8.I2C_Engine(bytes, reply, 0, 0));
    EXPECT_FALSE(z8.I2C_Engine(bytes, reply, 60, 0));
    EXPECT_FALSE(z8.I2C_Engine(bytes, reply, 2, 255));
    EXPECT_TRUE(recording->frames.empty());
}

TEST_F(TunnelRig, TheTransmittersLogicDeviceAnswersThroughTheTunnel)
{
    DEVICE_STRUCT status = {};
    ASSERT_TRUE(z8.Connect(&status));
    const unsigned char id[] = {0x80, 0xE0, 0x00, 0x00, 0x00};
    // One byte more than the four requested, for the count byte that follows the data.
    unsigned char reply[5] = {};
    ASSERT_TRUE(z8.I2C_Engine(id, reply, 5, 4));
    // The id arrives high byte first. The first byte is widened before the shift, since a value of
    // 0x80 or more moved up by 24 would reach the sign bit of an int.
    uint32_t deviceId = static_cast<uint32_t>(reply[0]) << 24 | reply[1] << 16 | reply[2] << 8 | reply[3];
    EXPECT_EQ(SimMachXO2Config().deviceId, deviceId);
}

} // namespace
