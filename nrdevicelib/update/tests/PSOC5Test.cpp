// The PSoC 5 programmer and the logic-device programmer behind its tunnel,
// through the real HID port, against the simulated receiver.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CyBtldr.h"
#include "MACHXO2_I2C.h"
#include "NrHidMsgPort.h"
#include "PSOC5.h"
#include "SimBus.h"
#include "SimSkyletReceiver.h"
#include "SkyletTestSupport.h"

namespace {

// The receiver, the lookup record and the unplugging all use this value, so that the port finds
// exactly the receiver last plugged in.
constexpr uint32_t kLocation = 0x01400000;

struct Report {
    unsigned step, steps, done, total;
};

// The progress callback handed to Update. context must point to the vector of Report that collects
// the calls.
void record(void* context, unsigned char step, unsigned char steps, unsigned int done, unsigned int total)
{
    static_cast<std::vector<Report>*>(context)->push_back({step, steps, done, total});
}

// Removes the pauses between retries, which the simulated bus does not need, but keeps a read
// limit of one second so that a silent receiver ends in an error.
NrHidTiming quickHid()
{
    NrHidTiming t;
    t.lookupPauseMs = 0;
    t.initRetryMs = 0;
    t.openRetryMs = 0;
    t.readTimeoutMs = 1000;
    return t;
}

// Stacks the layers as they work together: the HID port carries the packets of host, psoc drives
// host, and cpld sends its I2C transfers through psoc. They refer to each other by pointer, so all
// live in the fixture.
class Psoc5Test : public ::testing::Test {
protected:
    void SetUp() override { plug(SimSkyletRxConfig()); }
    void TearDown() override
    {
        port.reset();
        receiver.reset();
    }
    // Attaches a fresh receiver, also in the middle of a test, and connects the layers to it anew.
    // The port goes before the old receiver is unplugged, since it is still open on it. status and
    // file are zeroed, so a test must set status.mode after this call; reports keeps its entries.
    void plug(const SimSkyletRxConfig& config)
    {
        port.reset();
        if (receiver)
            bus.unplug(kLocation);
        receiver = std::make_shared<SimSkyletReceiver>(0x5749, kLocation, config);
        receiver->setBus(&bus);
        bus.addPresent(receiver);
        usb.vendorId = SimSkyletReceiver::kVendorId;
        usb.productId = 0x5749;
        usb.locationId = kLocation;
        platform.kind = NrPlatformObject::kKindUsb;
        // The platform object points at usb, which is why usb is a fixture member and not a local.
        platform.data = &usb;
        port.reset(new NrHidMsgPort(&platform, kHidMode, 64, quickHid()));
        ASSERT_EQ(port->open(), 0);
        host.initialize(port.get());
        psoc.initialize(&host, port.get());
        PSOC5::Timing t;
        t.enterPauseMs = 0;
        t.startPauseMs = 0;
        t.startRetryMs = 0;
        psoc.setTiming(t);
        // Gives the logic programmer psoc as its transport, so its commands leave as tunnel
        // reports of the HID port.
        cpld.initialize(4, &psoc, 0x80, 0x84);
        MACHXO2_I2C::Timing c;
        c.pollWaitMs = 0;
        c.settleMs = 0;
        cpld.setTiming(c);
        std::memset(&status, 0, sizeof status);
        std::memset(&file, 0, sizeof file);
    }
    // Runs one update on a copy of text and returns Update's result. The progress marks are
    // printed to standard output, so they are captured there and given out through out when the
    // caller wants them.
    bool update(const std::string& text, unsigned flags = 0xFFFFFFFF, std::string* out = nullptr)
    {
        image.assign(text.begin(), text.end());
        testing::internal::CaptureStdout();
        const bool ok = psoc.Update(record, &reports, flags, &status, &file, image.data(),
                                    static_cast<unsigned>(image.size()));
        const std::string marks = testing::internal::GetCapturedStdout();
        if (out)
            *out = marks;
        // Exit Bootloader has no reply: one round trip makes sure the
        // receiver has taken it.
        unsigned char metadata[CyBtldr::kMetadataSize];
        host.GetMetadata(metadata);
        return ok;
    }
    std::string text(unsigned rows, const char* lineEnd = "\r\n")
    {
        // Also stores the rows in cyacdRows, where tests find the data they expect and the rows
        // for further images.
        cyacdRows = receiverRows(rows, 0x8BE1);
        return buildCyacd(0x2E123069, 0, 0, cyacdRows, lineEnd);
    }

    SimBus bus;
    std::shared_ptr<SimSkyletReceiver> receiver;
    NrUSBINFO usb;
    NrPlatformObject platform;
    std::unique_ptr<NrHidMsgPort> port;
    CyBtldr host;
    PSOC5 psoc;
    MACHXO2_I2C cpld;
    DEVICE_STRUCT status;
    MCU_FILE file;
    SkyletBytes image;
    std::vector<CyacdRow> cyacdRows;
    std::vector<Report> reports;
};

} // namespace

TEST_F(Psoc5Test, WritesEveryRowAndReportsProgress)
{
    std::string marks;
    ASSERT_TRUE(update(text(300), 0xFFFFFFFF, &marks));
    EXPECT_EQ(marks, "s\nu  1 of 6\nu  2 of 6\nu  3 of 6\nu  4 of 6\nu  5 of 6\nu  6 of 6\nd\n");
    for (const CyacdRow& row : cyacdRows)
        ASSERT_EQ(receiver->row(row.arrayId, row.rowNumber), row.data) << row.rowNumber;
    EXPECT_EQ(receiver->rowsProgrammed(), 300u);
    EXPECT_EQ(receiver->enterReports(), 1u);
    EXPECT_EQ(receiver->commandCount(kCyCmdExitBootloader), 1u);
    EXPECT_EQ(receiver->commandCount(kCyCmdGetFlashSize), 3u); // arrays 3 (row 255's erase), 0 and 1
    EXPECT_EQ(file.size, image.size());

    std::vector<unsigned> counters;
    for (const Report& r : reports)
        if (r.total != 0) {
            // Steps count from 0 here, so 5 is the one printed as "6 of 6".
            EXPECT_EQ(r.step, 5u);
            EXPECT_EQ(r.steps, 6u);
            EXPECT_EQ(r.total, 300u);
            counters.push_back(r.done);
        }
    // The count is reported once per 50 rows, six times for 300.
    EXPECT_EQ(counters, (std::vector<unsigned>{50, 100, 150, 200, 250, 300}));
}

TEST_F(Psoc5Test, StatusDecodesTheMetadata)
{
    ASSERT_TRUE(psoc.Status(&status, false));
    // The literal is split before the "a" because "\x03a" would be read as one hexadecimal escape,
    // 0x3A.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(status.appVersion), 4), std::string("\x02\x05\x03" "a", 4));
    EXPECT_EQ(status.bootloaderVersion[0], 2);
    EXPECT_EQ(status.bootloaderVersion[1], 2);
    EXPECT_EQ(status.bootloaderVersion[3], ' ');
    EXPECT_EQ(status.mode, 2); // "USB"
    EXPECT_EQ(status.customFlag, 0);
    EXPECT_EQ(status.appAddress, 0x4000u);
    EXPECT_EQ(status.appLength, 0xC000u);
    EXPECT_EQ(status.productInfo[0], '5');
    EXPECT_EQ(status.productInfo[1], 0x74);
    EXPECT_EQ(status.productInfo[2], 0x9);

    unsigned char v[4];
    // Two version bytes, the high one first, become four: 0x8A20 gives 2, 5, 0 and a space. The
    // same word is set in the configuration below, hence the 5 expected there.
    PSOC5::Convert_PSOC_Version(0x8A, 0x20, v);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v), 4), std::string("\x02\x05\x00 ", 4));

    // An application that refuses its metadata: the bootloader is asked.
    SimSkyletRxConfig c;
    c.metadataNeedsBootloader = true;
    c.appVersionWord = 0x8A20;
    plug(c);
    ASSERT_TRUE(psoc.Status(&status, false));
    EXPECT_EQ(status.appVersion[1], 5);
    // The refusal made Status enter the bootloader once to get the metadata.
    EXPECT_EQ(receiver->commandCount(kCyCmdEnterBootloader), 1u);

    // ... also when the bootloader reports another device; a silent receiver
    // leaves the record untouched.
    plug(c);
    receiver->scriptStatuses({0}); // the metadata refusal comes from the receiver itself
    // plug() has just zeroed status, so the comparison below fails if a failed Status writes even
    // a part of the record.
    DEVICE_STRUCT before = status;
    receiver->setSilent(true);
    EXPECT_FALSE(psoc.Status(&status, false));
    EXPECT_EQ(std::memcmp(&before, &status, sizeof status), 0);
}

TEST_F(Psoc5Test, TunnelReportsAndTheirLimits)
{
    EXPECT_NE(cpld.MACHXO2_Status() & MACHXO2_I2C::kStatusDone, 0u);
    auto sent = receiver->reports();
    ASSERT_EQ(sent.size(), 1u);
    // The fifth byte is the request length minus one: 0x80, 0x3C and three zeros are 5 bytes, so
    // 4. The report is then filled with zeros to 64 bytes.
    std::vector<uint8_t> expected = {0x01, 0x46, 0x00, 0x00, 0x04, 0x04, 0x80, 0x3C, 0x00, 0x00, 0x00};
    expected.resize(64, 0);
    EXPECT_EQ(sent[0], expected);

    unsigned char bytes[64] = {0x80}, reply[64];
    // An empty request, one of 58 bytes and a reply of 61 are all refused before anything is sent,
    // which the unchanged report count shows. 57 is the longest request that passes.
    EXPECT_FALSE(psoc.I2C_Engine(bytes, reply, 0, 0));
    EXPECT_FALSE(psoc.I2C_Engine(bytes, reply, 58, 0));
    EXPECT_FALSE(psoc.I2C_Engine(bytes, reply, 5, 61));
    EXPECT_EQ(receiver->reports().size(), 1u);
    EXPECT_TRUE(psoc.I2C_Engine(bytes, reply, 57, 0)); // the sim NAKs it, the tunnel carries it
    EXPECT_EQ(receiver->reports().back()[4], 56);
}

TEST_F(Psoc5Test, LogicImageReachesTheChipThroughTheTunnel)
{
    LogicImageLayout layout;
    layout.cfg = patternBytes(900, 4);
    layout.ufm = patternBytes(40, 5);
    receiver->cpld().setVersionAfterRefresh({{1, 2, 3, 'a'}});
    const SkyletBytes img = buildLogicImage(layout);
    LOGIC_FILE logic = {};
    std::memcpy(logic.expectedVersion, layout.version, 4);
    // Captured and dropped, to keep the progress marks out of the test's output.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cpld.Update(nullptr, nullptr, 0x479E, &status, &logic, img.data(), static_cast<unsigned>(img.size())));
    testing::internal::GetCapturedStdout();
    SkyletBytes cfg = layout.cfg;
    // The chip is filled in pages of 16 bytes and the last one is padded with zeros: 900 bytes
    // take 57 pages, 912 bytes. In the same way 40 bytes become 3 pages, 48 bytes.
    cfg.resize(912, 0);
    EXPECT_EQ(receiver->cpld().cfgFlash(0, 57), cfg);
    SkyletBytes ufm = layout.ufm;
    ufm.resize(48, 0);
    EXPECT_EQ(receiver->cpld().ufmFlash(0, 3), ufm);
    EXPECT_TRUE(cpld.Program_Verified_Status(&status));
}

TEST_F(Psoc5Test, StepsAndModes)
{
    // No flags: marks, Exit Bootloader, success.
    std::string marks;
    EXPECT_TRUE(update(text(3), 0, &marks));
    EXPECT_EQ(marks, "s\nd\n");
    EXPECT_EQ(receiver->commandCount(kCyCmdExitBootloader), 1u);
    EXPECT_EQ(receiver->rowsProgrammed(), 0u);

    // A text that is only the header: row 255 of array 3 erased, no rows.
    EXPECT_TRUE(update("2E1230690000\r\n"));
    EXPECT_TRUE(receiver->row(3, 255).empty());
    EXPECT_EQ(receiver->rowsProgrammed(), 0u);

    // Mode 1 (PROG): no enter report, no Enter Bootloader, rows written.
    plug(SimSkyletRxConfig());
    // Sends the enter command directly, so the count taken next is the baseline and the update
    // must not add to it.
    host.StartBootloadOperation(0x2E123069, 0, nullptr); // the receiver already runs its bootloader
    const unsigned enters = receiver->commandCount(kCyCmdEnterBootloader);
    // Set after plug(), which clears it.
    status.mode = 1;
    EXPECT_TRUE(update(text(4)));
    EXPECT_EQ(receiver->enterReports(), 0u);
    EXPECT_EQ(receiver->commandCount(kCyCmdEnterBootloader), enters);
    EXPECT_EQ(receiver->rowsProgrammed(), 4u);
}

TEST_F(Psoc5Test, CrcReceiverTakesACrcImage)
{
    SimSkyletRxConfig c;
    // The image's kind has to agree with this: the fourth value before the rows in the text, 1,
    // selects CRC and 0 the sum.
    c.checksumKind = 1;
    plug(c);
    cyacdRows = receiverRows(5, 0x8BE1);
    ASSERT_TRUE(update(buildCyacd(0x2E123069, 0, 1, cyacdRows)));
    EXPECT_EQ(receiver->row(cyacdRows[0].arrayId, cyacdRows[0].rowNumber), cyacdRows[0].data);
    // The same receiver refuses packets of the sum kind.
    EXPECT_FALSE(update(buildCyacd(0x2E123069, 0, 0, cyacdRows)));
    // A kind that is neither is refused with the header, not run as CRC.
    plug(c);
    std::string marks;
    EXPECT_FALSE(update(buildCyacd(0x2E123069, 0, 2, cyacdRows), 0xFFFFFFFF, &marks));
    // The marks stop at step 4, where the header is read. The counts below confirm that the
    // bootloader was not entered and no row was written.
    EXPECT_EQ(marks, "s\nu  1 of 6\nu  2 of 6\nu  3 of 6\nu  4 of 6\n");
    EXPECT_EQ(receiver->commandCount(kCyCmdEnterBootloader), 0u);
    EXPECT_EQ(receiver->rowsProgrammed(), 0u);

    // Mode 1: the bootloader already runs and is not entered again, yet the
    // rows still go out in the image's kind.
    plug(c);
    host.SetCheckSumType(CRC_CHECKSUM);
    ASSERT_EQ(0, host.StartBootloadOperation(0x2E123069, 0, nullptr));
    // The host is turned back to the sum on purpose: the update has to choose CRC from the image
    // by itself, or the receiver would refuse its packets.
    host.SetCheckSumType(SUM_CHECKSUM);
    const unsigned enters = receiver->commandCount(kCyCmdEnterBootloader);
    status.mode = 1;
    cyacdRows = receiverRows(5, 0x1234);
    ASSERT_TRUE(update(buildCyacd(0x2E123069, 0, 1, cyacdRows)));
    EXPECT_EQ(receiver->commandCount(kCyCmdEnterBootloader), enters);
    EXPECT_EQ(receiver->rowsProgrammed(), 5u);
    for (const CyacdRow& row : cyacdRows)
        EXPECT_EQ(receiver->row(row.arrayId, row.rowNumber), row.data) << row.rowNumber;
}

TEST_F(Psoc5Test, BadImagesAndFailingReceiversFail)
{
    // A broken image or an injected receiver error, with the last progress mark printed before the
    // update gives up. An empty inject leaves the receiver well behaved.
    struct Case {
        const char* name;
        std::string image;
        std::function<void(SimSkyletReceiver&)> inject;
        const char* lastMark;
    };
    // Comes first because text() fills cyacdRows, from which some of the images below are built.
    const std::string good = text(6);
    // Takes 40 characters off the end, so the last row breaks off in the middle.
    std::string cut = good.substr(0, good.size() - 40);
    std::string lfOnlyHeader = "first\r\n2E1230690000\n" + cyacdRowLine(cyacdRows[0]) + "\r\n";
    std::string shortLine = "first\r\n2E1230690000\r\n\n";
    std::string tooLong = "first\r\n2E1230690000\r\n:" + std::string(900, '0') + "\r\n";
    std::string otherChip = buildCyacd(0x2E123000, 0, 0, cyacdRows);
    std::vector<Case> cases = {
        {"cut inside a row", cut, nullptr, "u  6 of 6\n"},
        {"header ended by a bare LF", lfOnlyHeader, nullptr, "u  4 of 6\n"},
        {"line shorter than its trailer", shortLine, nullptr, "u  6 of 6\n"},
        {"line longer than the buffers", tooLong, nullptr, "u  6 of 6\n"},
        {"no line end at all", "2E1230690000", nullptr, "u  2 of 6\n"},
        {"another silicon", otherChip, nullptr, "u  4 of 6\n"},
        {"packet checksum error", good, [](SimSkyletReceiver& r) { r.failPacketChecksumAtRow(3); }, "u  6 of 6\n"},
        {"row stored wrong", good, [](SimSkyletReceiver& r) { r.corruptRowAt(2); }, "u  6 of 6\n"},
        {"corrupted reply", good, [](SimSkyletReceiver& r) { r.corruptReplyAt(9); }, "u  6 of 6\n"},
        {"bootloader error status", good, [](SimSkyletReceiver& r) { r.scriptStatuses({0, 0, 0, 0x0F}); },
         "u  6 of 6\n"},
    };
    for (const Case& c : cases) {
        // A new receiver for each case lets its counters start from 0 and drops the error injected
        // before.
        plug(SimSkyletRxConfig());
        if (c.inject)
            c.inject(*receiver);
        std::string marks;
        EXPECT_FALSE(update(c.image, 0xFFFFFFFF, &marks)) << c.name;
        const std::string tail = c.lastMark;
        // Without this check the subtraction below would wrap around for a shorter output.
        ASSERT_GE(marks.size(), tail.size()) << c.name;
        // As the output must end with this step mark, it also shows that the closing "d" was not
        // printed.
        EXPECT_EQ(marks.substr(marks.size() - tail.size()), tail) << c.name << ": " << marks;
        // Exit Bootloader goes out once on failure too, even where the image was refused before
        // the bootloader was entered.
        EXPECT_EQ(receiver->commandCount(kCyCmdExitBootloader), 1u) << c.name;
    }
}
