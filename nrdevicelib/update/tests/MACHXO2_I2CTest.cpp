// The logic-device programmer against the simulated MachXO2 on a plain test
// carrier that hands each transfer to the chip and records it.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MACHXO2_I2C.h"
#include "SimMachXO2.h"
#include "SkyletTestSupport.h"

namespace {

// One call of transferI2c as the programmer made it. bytes starts with the device address, then
// the opcode or register, and readCount is the number the caller asked for, without the marker
// bytes a framed read adds.
struct Transfer {
    std::vector<unsigned char> bytes;
    unsigned readCount;
    bool framed;
};

// Stands between programmer and simulated chip. A call is logged, then offered to refuse, then
// passed to the chip, so a test can both inspect the traffic and break it at a chosen transfer.
// The chip is borrowed and has to outlive the carrier; with a null chip the calls are logged and
// fail.
class TestCarrier : public INrI2cCarrier {
public:
    explicit TestCarrier(SimMachXO2* chip) : fChip(chip) {}
    bool transferI2c(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                     unsigned char readCount, bool framed) override
    {
        // Logged before a refusal can end the call, so the log counts attempts and not just
        // successes. refuse is also given this stored entry.
        log.push_back({std::vector<unsigned char>(bytes, bytes + writeCount), readCount, framed});
        if (refuse && refuse(log.back()))
            return false;
        if (fChip == nullptr)
            return false;
        // A framed read takes the marker and one more byte, as the bridge does.
        unsigned char in[64] = {};
        // A framed request for 4 bytes reads 6: the marker may sit in byte 0 or byte 1, and the
        // payload must fit behind it in both cases. With in at 64 bytes, a framed request may ask
        // for at most 62.
        const unsigned count = framed && readCount ? readCount + 2u : readCount;
        // The address goes to the chip as its own argument, hence the pointer one further on and
        // the count one less. Callers must therefore write at least the address byte.
        if (!fChip->transfer(bytes[0], bytes + 1, writeCount - 1u, in, count))
            return false;
        if (framed && readCount) {
            // at is the index of the first payload byte: 1 when the marker comes first, 2 when it
            // comes second. 0 cannot be a payload position here, so it serves as the sign for a
            // missing marker, which fails the transfer.
            const unsigned at = in[0] == 'Z' ? 1 : in[1] == 'Z' ? 2 : 0;
            if (at == 0)
                return false;
            std::memcpy(reply, in + at, readCount);
        } else {
            std::memcpy(reply, in, readCount);
        }
        return true;
    }
    std::vector<Transfer> log;
    // Empty by default, which refuses nothing. Returning true makes that one transfer fail before
    // the chip sees it.
    std::function<bool(const Transfer&)> refuse;

private:
    SimMachXO2* fChip;
};

struct Report {
    unsigned step, steps, done, total;
    bool operator==(const Report& o) const
    {
        return step == o.step && steps == o.steps && done == o.done && total == o.total;
    }
};

// The progress callback handed to Update. context must be the vector of reports; tests that are
// not interested in progress pass null for both callback and context.
void record(void* context, unsigned char step, unsigned char steps, unsigned int done, unsigned int total)
{
    static_cast<std::vector<Report>*>(context)->push_back({step, steps, done, total});
}

// Removes the waiting but leaves the number of polls as it is, so the time-out tests still run
// through the full count without taking real time.
MACHXO2_I2C::Timing quick()
{
    MACHXO2_I2C::Timing t;
    t.pollWaitMs = 0;
    t.settleMs = 0;
    return t;
}

// Holds one chip, its carrier and a programmer wired together, plus the layout from which update()
// builds an image. chip is declared before carrier because the carrier's constructor takes its
// address.
class LogicProgrammerTest : public ::testing::Test {
protected:
    // Sets up a receiver (device code 4) with the configuration port at 0x80 and the design at
    // 0x84. The block sizes are chosen so as not to fill their last page: 1000 bytes are 62 pages
    // of 16 and 8 bytes more, 100 bytes are 6 pages and 4 bytes more.
    LogicProgrammerTest() : chip(chipConfig()), carrier(&chip)
    {
        cpld.initialize(4, &carrier, 0x80, 0x84);
        cpld.setTiming(quick());
        std::memset(&status, 0, sizeof status);
        layout.cfg = patternBytes(1000, 1);
        layout.ufm = patternBytes(100, 2);
        setVersion(layout.version);
    }
    static SimMachXO2::Config chipConfig()
    {
        SimMachXO2::Config c;
        c.busyReads = 2;
        return c;
    }
    // Sets what the design will report once the chip has been refreshed. The verify step compares
    // that with the expected version, so both must agree for a strict update to succeed.
    void setVersion(const uint8_t* v)
    {
        chip.setVersionAfterRefresh({{v[0], v[1], v[2], v[3]}});
    }
    // Builds the image from the layout as it stands now, so a test changes layout first. The
    // output capture is closed before the result is returned, whether or not the update succeeded.
    // reports is not cleared, so a second call in one test appends to the first one's entries.
    bool update(unsigned flags, std::string* out = nullptr)
    {
        image = buildLogicImage(layout);
        std::memset(&logic, 0, sizeof logic);
        std::memcpy(logic.expectedVersion, layout.version, 4);
        logic.logicHead[1] = layout.hardwareCode;
        testing::internal::CaptureStdout();
        const bool ok = cpld.Update(record, &reports, flags, &status, &logic, image.data(),
                                    static_cast<unsigned>(image.size()));
        const std::string text = testing::internal::GetCapturedStdout();
        if (out)
            *out = text;
        return ok;
    }
    // Rounds up to whole pages with zeros, as the flash is expected to hold them: 1000 bytes
    // become 63 * 16 = 1008, 100 bytes become 112, and a multiple of 16 stays as it is.
    static SkyletBytes padded(const SkyletBytes& b)
    {
        SkyletBytes out(b);
        out.resize((b.size() + 15) / 16 * 16, 0);
        return out;
    }
    unsigned count(unsigned char opcode) const { return chip.commandCount(opcode); }

    SimMachXO2 chip;
    TestCarrier carrier;
    MACHXO2_I2C cpld;
    DEVICE_STRUCT status;
    LOGIC_FILE logic;
    LogicImageLayout layout;
    SkyletBytes image;
    std::vector<Report> reports;
};

} // namespace

TEST(LogicDescrambler, IsAGaloisRegisterSteppedBeforeEachByte)
{
    // Seed 1, mask 0x80000001: the register walks 0x80000001, 0xC0000001, ...
    // so the keystream starts 01 01 01; check against a bitwise reference.
    const uint32_t seed = 0x00000001u, mask = 0x80000001u;
    // Descrambling is an exclusive-or with the keystream, so zero bytes come out as the keystream
    // itself and can be compared directly with the register.
    unsigned char bytes[6] = {};
    MACHXO2_I2C::Descramble(bytes, sizeof bytes, seed, mask);
    uint32_t reg = seed;
    for (unsigned char b : bytes) {
        reg = (reg & 1u) ? (reg >> 1) ^ mask : reg >> 1;
        EXPECT_EQ(b, reg & 0xFFu);
    }
    EXPECT_EQ(bytes[0], 0x01);

    // A second pass restores the bytes; seed and mask both matter.
    const SkyletBytes plain = patternBytes(300, 9);
    SkyletBytes work = plain;
    MACHXO2_I2C::Descramble(work.data(), work.size(), 0x12345678u, 0xA3000000u);
    EXPECT_EQ(work, scrambleLogicBlock(plain, 0x12345678u, 0xA3000000u));
    MACHXO2_I2C::Descramble(work.data(), work.size(), 0x12345678u, 0xA3000000u);
    EXPECT_EQ(work, plain);
    // Same seed, other mask: the result must differ from the correctly scrambled block, which
    // proves that the mask argument is used and not a built-in one.
    MACHXO2_I2C::Descramble(work.data(), work.size(), 0x12345678u, 0x0000C000u);
    EXPECT_NE(work, scrambleLogicBlock(plain, 0x12345678u, 0xA3000000u));
}

// Both blocks hold the same 32 bytes, so they can only come out equal if the register goes back to
// the seed in between. If it ran on, the user flash would meet the keystream from its 33rd byte.
TEST(LogicDescrambler, RestartsFromTheSeedForTheUserFlash)
{
    unsigned char cfg[32], ufm[32];
    std::memset(cfg, 0x5A, sizeof cfg);
    std::memset(ufm, 0x5A, sizeof ufm);
    MACHXO2_INFO info = {};
    info.cfgData = cfg;
    info.cfgLength = sizeof cfg;
    info.ufmData = ufm;
    info.ufmLength = sizeof ufm;
    MACHXO2_I2C::Decrypt_MACHXO2(&info);
    EXPECT_EQ(0, std::memcmp(cfg, ufm, sizeof cfg));
    EXPECT_EQ(SkyletBytes(cfg, cfg + 32),
              scrambleLogicBlock(SkyletBytes(32, 0x5A), MACHXO2_I2C::kScrambleSeed, MACHXO2_I2C::kScrambleMask));
}

// A flag bit is not the same as a step: 0x7FF has eleven bits set but gives 16 steps. 0x478F and
// 0x479E differ only in bits 0x01 and 0x10, and the latter gives one step more. The total has to
// match the marks Update writes, since it is the "of 11" in them.
TEST(LogicProgrammer, CountsStepsPerFlag)
{
    EXPECT_EQ(MACHXO2_I2C::Flag_Steps(0), 0);
    EXPECT_EQ(MACHXO2_I2C::Flag_Steps(0x478F), 10);
    EXPECT_EQ(MACHXO2_I2C::Flag_Steps(0x479E), 11);
    EXPECT_EQ(MACHXO2_I2C::Flag_Steps(0x7FF), 16);
    EXPECT_EQ(MACHXO2_I2C::MACHXO2_Page_Size(), 16u);
}

TEST_F(LogicProgrammerTest, ReceiverFlagsLeaveTheChipHoldingTheImage)
{
    std::string out;
    ASSERT_TRUE(update(0x479E, &out));

    std::string marks = "s\n";
    for (int i = 1; i <= 11; ++i)
        marks += "u " + std::to_string(i) + " of 11\n";
    EXPECT_EQ(out, marks + "d\n");

    EXPECT_EQ(chip.cfgFlash(0, 63), padded(layout.cfg));
    EXPECT_EQ(chip.ufmFlash(0, 7), padded(layout.ufm));
    // 62 full pages and the short one make 63; in the same way 100 bytes of user flash take 7.
    EXPECT_EQ(chip.cfgPagesWritten(), 63u);
    EXPECT_EQ(chip.ufmPagesWritten(), 7u);
    EXPECT_TRUE(chip.doneBit());
    EXPECT_FALSE(chip.enabled());
    // 0x479E contains the modifier 0x4000, which selects this operand;
    // EraseOperandFollowsTheModifiers covers the other choices.
    EXPECT_EQ(chip.lastEraseOperand(), 0x0C);
    EXPECT_EQ(chip.refreshCount(), 1u);
    EXPECT_EQ(0, std::memcmp(status.cpldVersion, layout.version, 4));

    // Step reports 1..11, and one in-step report of the CFG pages (page
    // step 4, so step 3 and a total of 1000 / 16 pages).
    std::vector<Report> expected;
    for (unsigned i = 1; i <= 3; ++i)
        expected.push_back({i, 11, 0, 0});
    // The total is 1000 / 16 = 62 in whole numbers, so the short last page is written but not
    // counted. The 7 pages of user flash give no in-step report.
    expected.push_back({3, 11, 50, 62});
    for (unsigned i = 4; i <= 11; ++i)
        expected.push_back({i, 11, 0, 0});
    EXPECT_EQ(reports, expected);

    // The configuration port is never asked for framed replies, nor is the
    // design of a receiver.
    for (const Transfer& t : carrier.log)
        EXPECT_FALSE(t.framed);
}

// The device code given to initialize decides the framing, so the fixture's receiver code 4 is
// replaced before the update. Putting the marker second makes the carrier take the payload from
// byte 2.
TEST_F(LogicProgrammerTest, TransmitterDeviceCodeAsksForFramedDesignReplies)
{
    cpld.initialize(0x83, &carrier, 0x80, 0x84);
    chip.setFraming(SimMachXO2::Framing::kMarkerSecond);
    ASSERT_TRUE(update(0x479E | 0x20));
    bool sawUser = false;
    for (const Transfer& t : carrier.log) {
        // Checks both directions at once: transfers to the design are framed, and those to the
        // configuration port are not. sawUser then makes sure that the first half was tested at
        // all.
        EXPECT_EQ(t.framed, t.bytes[0] == 0x84);
        sawUser = sawUser || t.bytes[0] == 0x84;
    }
    EXPECT_TRUE(sawUser);
    // The feature row keeps bits 40-63, takes the device code in 32-39.
    EXPECT_EQ(chip.featureRow(), 0x1122338300000000ull);
}

// Pins the bytes on the wire. The first two transfers are checked by position, because nothing may
// precede the connect; the others may come anywhere in the log.
TEST_F(LogicProgrammerTest, TransferCountsAndBytesOfTheCommands)
{
    ASSERT_TRUE(update(0x479E));
    ASSERT_GE(carrier.log.size(), 3u);
    // Connect, then its status read: five bytes out, four back.
    EXPECT_EQ(carrier.log[0].bytes, (std::vector<unsigned char>{0x80, 0x74, 0x08, 0, 0}));
    EXPECT_EQ(carrier.log[0].readCount, 0u);
    EXPECT_EQ(carrier.log[1].bytes, (std::vector<unsigned char>{0x80, 0x3C, 0, 0, 0}));
    EXPECT_EQ(carrier.log[1].readCount, 4u);
    bool sawConnect = false, sawAddress = false, sawVersion = false;
    for (const Transfer& t : carrier.log) {
        if (t.bytes == std::vector<unsigned char>{0x80, 0x74, 0x08, 0, 0})
            sawConnect = true;
        if (t.bytes == std::vector<unsigned char>{0x80, 0xB4, 0, 0, 0, 0x40, 0, 0, 0})
            sawAddress = true;
        if (t.bytes == std::vector<unsigned char>{0x84, 0x21} && t.readCount == 2)
            sawVersion = true;
        // A page write is the address, the opcode, three operand bytes and 16 data bytes, 21 in
        // all. The short last pages are held to it too, so padding must happen before sending. The
        // size test protects the index.
        if (t.bytes.size() > 1 && (t.bytes[1] == 0x70 || t.bytes[1] == 0xC9)) {
            EXPECT_EQ(t.bytes.size(), 21u);
        }
    }
    EXPECT_TRUE(sawConnect);
    EXPECT_TRUE(sawAddress);
    EXPECT_TRUE(sawVersion);
}

// 0x478F carries bit 0x01 where the receiver flags have 0x10. The image still contains 100 bytes
// of user flash, so their absence from the chip comes from the flags and not from missing data.
TEST_F(LogicProgrammerTest, T3FlagsDisableTheDesignAndNeverWriteTheUserFlash)
{
    std::string out;
    ASSERT_TRUE(update(0x478F, &out));
    EXPECT_NE(out.find("u 10 of 10\n"), std::string::npos);
    EXPECT_EQ(out.find("of 11"), std::string::npos);
    EXPECT_EQ(count(0xC9), 0u);
    EXPECT_EQ(chip.ufmPagesWritten(), 0u);
    EXPECT_EQ(chip.cfgFlash(0, 63), padded(layout.cfg));
    bool disabled = false;
    for (const Transfer& t : carrier.log)
        disabled = disabled || t.bytes == std::vector<unsigned char>{0x84, 0x1F};
    EXPECT_TRUE(disabled);
}

// The step total comes from the flags and not from the image, so an empty block must still write
// its marks; otherwise the count would stop short of 11.
TEST_F(LogicProgrammerTest, EmptyUserFlashMarksBothStepsWithoutCommands)
{
    layout.ufm.clear();
    std::string out;
    ASSERT_TRUE(update(0x479E, &out));
    EXPECT_NE(out.find("u 6 of 11\nu 7 of 11\n"), std::string::npos);
    EXPECT_EQ(count(0xC9), 0u);
    EXPECT_EQ(count(0xB4), 1u); // the CFG address only
}

// 40 bytes are two full pages and 8 bytes, so three pages hold 48 bytes and the last 8 must be
// zero.
TEST_F(LogicProgrammerTest, PadsTheLastPageWithZeros)
{
    layout.cfg = patternBytes(40, 3);
    ASSERT_TRUE(update(0x479E));
    EXPECT_EQ(chip.cfgPagesWritten(), 3u);
    SkyletBytes held = chip.cfgFlash(0, 3);
    EXPECT_EQ(SkyletBytes(held.begin(), held.begin() + 40), layout.cfg);
    EXPECT_EQ(SkyletBytes(held.begin() + 40, held.end()), SkyletBytes(8, 0));
}

// With no flag set the update succeeds without touching the bus, not even to connect. The start
// and end marks do not depend on the steps.
TEST_F(LogicProgrammerTest, NoFlagsWritesOnlyTheMarks)
{
    std::string out;
    ASSERT_TRUE(update(0, &out));
    EXPECT_EQ(out, "s\nd\n");
    EXPECT_TRUE(carrier.log.empty());
    EXPECT_TRUE(reports.empty());
}

TEST_F(LogicProgrammerTest, StatusWaitTimesOutAtTheLastPollWhateverItReads)
{
    // The first read and 59 polls busy, the 60th idle: timed out.
    struct Case {
        unsigned busyReads;
        bool connects;
    } cases[] = {{60, false}, {59, true}, {1, true}};
    for (const Case& c : cases) {
        SimMachXO2::Config cfg;
        cfg.busyReads = c.busyReads;
        SimMachXO2 slow(cfg);
        TestCarrier via(&slow);
        MACHXO2_I2C p;
        p.initialize(4, &via, 0x80, 0x84);
        p.setTiming(quick());
        const SkyletBytes img = buildLogicImage(layout);
        testing::internal::CaptureStdout();
        // Flag 0x2 alone asks just for the connect, so the 0x3C reads counted below belong to a
        // single wait. Further steps would wait again and blur the limit.
        EXPECT_EQ(p.Update(nullptr, nullptr, 0x2, nullptr, &logic, img.data(), static_cast<unsigned>(img.size())),
                  c.connects)
            << c.busyReads;
        testing::internal::GetCapturedStdout();
        // One read more than the busy ones: 59 busy reads end with an idle 60th and connect, 1
        // needs two reads. With 60 busy the 61st read is idle, but it is the last poll and counts
        // as timed out.
        EXPECT_EQ(slow.commandCount(0x3C), std::min(c.busyReads, 60u) + 1u) << c.busyReads;
    }
}

// Modifier 0x800 lets the update succeed when the version cannot be read or does not match. It
// adds no step, as the last mark still reads 11 of 11.
TEST_F(LogicProgrammerTest, VerifyStepAndItsLenientModifier)
{
    // Unreadable registers: strict fails, lenient succeeds with the mark.
    chip.setRegistersReadable(false);
    EXPECT_FALSE(update(0x479E));
    std::string out;
    chip.setRegistersReadable(false);
    EXPECT_TRUE(update(0x479E | 0x800, &out));
    EXPECT_NE(out.find("u 11 of 11\nd\n"), std::string::npos);

    // A design that reports another version: fails unless lenient; the new
    // design stays in the chip.
    chip.setRegistersReadable(true);
    chip.setVersionAfterRefresh({{9, 9, 9, 'z'}});
    EXPECT_FALSE(update(0x479E));
    EXPECT_EQ(chip.cfgFlash(0, 63), padded(layout.cfg));
    EXPECT_TRUE(update(0x479E | 0x800));
}

// A step's mark is written after the step has succeeded, so the last mark names the step before
// the failing one. A refused erase leaves "u 1 of 11", for example. Two refused page writes are
// made good by repeating, a third ends the update.
TEST_F(LogicProgrammerTest, FailuresEndTheUpdateAtTheirStep)
{
    struct Case {
        const char* name;
        std::function<void(SimMachXO2&, TestCarrier&)> inject;
        bool ok;
        const char* lastMark; // the last step line written, or "" for none
    } cases[] = {
        {"stuck busy", [](SimMachXO2& c, TestCarrier&) { c.setStuckBusy(true); }, false, ""},
        {"gone", [](SimMachXO2& c, TestCarrier&) { c.setUnresponsive(true); }, false, ""},
        {"erase fails", [](SimMachXO2& c, TestCarrier&) { c.failNext(0x0E); }, false, "u 1 of 11\n"},
        {"done refused", [](SimMachXO2& c, TestCarrier&) { c.failNext(0x5E); }, false, "u 6 of 11\n"},
        {"two page writes refused", [](SimMachXO2& c, TestCarrier&) { c.refusePageWrites(2); }, true, "u 11 of 11\n"},
        {"three page writes refused", [](SimMachXO2& c, TestCarrier&) { c.refusePageWrites(3); }, false,
         "u 3 of 11\n"},
        {"no carrier", [](SimMachXO2&, TestCarrier&) {}, false, ""},
    };
    for (const Case& c : cases) {
        // A fresh chip, carrier and programmer for each case, so that a fault injected in one
        // cannot reach the next.
        SimMachXO2 fresh(chipConfig());
        TestCarrier via(&fresh);
        MACHXO2_I2C p;
        p.initialize(4, std::string(c.name) == "no carrier" ? nullptr : &via, 0x80, 0x84);
        p.setTiming(quick());
        fresh.setVersionAfterRefresh({{layout.version[0], layout.version[1], layout.version[2], layout.version[3]}});
        c.inject(fresh, via);
        const SkyletBytes img = buildLogicImage(layout);
        std::memcpy(logic.expectedVersion, layout.version, 4);
        testing::internal::CaptureStdout();
        EXPECT_EQ(p.Update(nullptr, nullptr, 0x479E, &status, &logic, img.data(), static_cast<unsigned>(img.size())),
                  c.ok)
            << c.name;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string mark = c.lastMark;
        if (mark.empty()) {
            EXPECT_EQ(out, "s\n") << c.name;
        } else {
            // A success must end with the last mark and then "d"; a failure must end with the mark
            // itself, so the end mark may not follow it.
            const std::string tail = c.ok ? mark + "d\n" : mark;
            ASSERT_GE(out.size(), tail.size()) << c.name;
            EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << c.name;
        }
    }
}

TEST_F(LogicProgrammerTest, RefusesImagesThatDoNotHoldTheirBlocksBeforeAnyStep)
{
    const SkyletBytes good = buildLogicImage(layout);
    // Changes just the two lengths of a valid image. They are stored high byte first, the
    // configuration's at bytes 8 to 11 and the user flash's at 12 to 15.
    auto withLengths = [&](uint32_t cfg, uint32_t ufm) {
        SkyletBytes b = good;
        for (int i = 0; i < 4; ++i) {
            b[8 + i] = static_cast<unsigned char>(cfg >> (24 - 8 * i));
            b[12 + i] = static_cast<unsigned char>(ufm >> (24 - 8 * i));
        }
        return b;
    };
    // The wrapping case is the subtle one: 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, so a check of the
    // plain sum would pass it. In the last case the first block fits and just the second runs past
    // the end.
    struct Case {
        const char* name;
        SkyletBytes bytes;
    } cases[] = {
        {"shorter than the lengths", SkyletBytes(good.begin(), good.end() - 1)},
        {"header only", SkyletBytes(good.begin(), good.begin() + 15)},
        {"cfg beyond the buffer", withLengths(MACHXO2_I2C::kWorkBufferSize + 1, 0)},
        {"ufm beyond the buffer", withLengths(0, MACHXO2_I2C::kWorkBufferSize + 1)},
        {"lengths that wrap", withLengths(0xFFFFFFF0u, 0x20)},
        {"ufm past the end", withLengths(1000, 1000)},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(cpld.Update(nullptr, nullptr, 0x479E, &status, &logic, c.bytes.data(),
                                 static_cast<unsigned>(c.bytes.size())))
            << c.name;
        // Not even the start mark may appear, which shows that the image is checked before Update
        // announces itself.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    }
    EXPECT_FALSE(cpld.Update(nullptr, nullptr, 0x479E, &status, &logic, nullptr, 100));
    EXPECT_TRUE(carrier.log.empty());
}

TEST_F(LogicProgrammerTest, ReadsIdentityVersionAndDoneBit)
{
    ASSERT_TRUE(cpld.Device_Info(&status));
    EXPECT_EQ(status.cpldDeviceId, 0x012BA043u);
    ASSERT_TRUE(cpld.Version_Info(&status));
    EXPECT_EQ(status.cpldVersion[0], 1);
    EXPECT_EQ(status.cpldVersion[3], ' ');
    EXPECT_TRUE(cpld.Program_Verified_Status(&status));
    EXPECT_FALSE(cpld.Product_Info(&status));

    // A failed second register read leaves major and minor zero; a failed
    // first one all four.
    SimMachXO2::Config cfg;
    cfg.designVersion = {{2, 5, 3, 'a'}};
    SimMachXO2 other(cfg);
    TestCarrier via(&other);
    MACHXO2_I2C p;
    p.initialize(4, &via, 0x80, 0x84);
    // Matches the two-byte transfer that selects register 0x21, the one holding major and minor.
    // Register 0x20 is read first and holds the other two, so 3 and 'a' are already stored when
    // this one fails.
    via.refuse = [](const Transfer& t) { return t.bytes.size() == 2 && t.bytes[1] == 0x21; };
    EXPECT_FALSE(p.Version_Info(&status));
    EXPECT_EQ(SkyletBytes(status.cpldVersion, status.cpldVersion + 4), (SkyletBytes{0, 0, 3, 'a'}));
    via.refuse = [](const Transfer& t) { return t.bytes.size() == 2 && t.bytes[1] == 0x20; };
    EXPECT_FALSE(p.Version_Info(&status));
    EXPECT_EQ(SkyletBytes(status.cpldVersion, status.cpldVersion + 4), (SkyletBytes{0, 0, 0, 0}));

    // A stuck chip reads as busy; the done bit of an erased chip is clear.
    other.setStuckBusy(true);
    p.setTiming(quick());
    EXPECT_EQ(p.MACHXO2_Status() & MACHXO2_I2C::kStatusBusy, MACHXO2_I2C::kStatusBusy);
    // A refused status read gives exactly the busy bit. A wait therefore treats a dead bus like a
    // busy chip and runs to its time-out instead of taking the failure for idle.
    via.refuse = [](const Transfer&) { return true; };
    EXPECT_EQ(p.MACHXO2_Status(), MACHXO2_I2C::kStatusBusy);
    EXPECT_FALSE(p.Program_Verified_Status(&status));
}

// The modifiers are ranked, not combined: 0x2000 wins over 0x4000, and that over 0x8000. 0xC006
// shows it, giving 0x0C where an or of 0x0C and 0x02 would give 0x0E. Without a modifier the
// operand is 0x04.
TEST(LogicProgrammer, EraseOperandFollowsTheModifiers)
{
    struct Case {
        unsigned flags;
        uint8_t operand;
    } cases[] = {{0x0006, 0x04}, {0x2006, 0x0E}, {0x4006, 0x0C}, {0x8006, 0x02}, {0xE006, 0x0E}, {0xC006, 0x0C}};
    for (const Case& c : cases) {
        SimMachXO2 chip;
        TestCarrier via(&chip);
        MACHXO2_I2C p;
        p.initialize(4, &via, 0x80, 0x84);
        p.setTiming(quick());
        LogicImageLayout layout;
        layout.cfg = patternBytes(32, 1);
        const SkyletBytes img = buildLogicImage(layout);
        LOGIC_FILE logic = {};
        testing::internal::CaptureStdout();
        EXPECT_TRUE(p.Update(nullptr, nullptr, c.flags, nullptr, &logic, img.data(), static_cast<unsigned>(img.size())));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(chip.lastEraseOperand(), c.operand) << std::hex << c.flags;
    }
}
