/*
 * Updates a MachXO2 logic device over I2C from a scrambled image. Update parses and descrambles
 * the image into work buffers, then runs the steps chosen by its flags in a fixed order, from
 * connecting and erasing through programming to restart and version check. Each step sends opcode
 * frames through one transfer routine, and many then poll the status word until the device is
 * idle. The configuration address serves the programming commands, the user address the version
 * queries and the command that precedes connecting. initialize has to supply the carrier before
 * anything can be transferred.
 */
#include "MACHXO2_I2C.h"

#include <cstring>
#include <memory>
#include <new>

#include "NrThreadPool.h"
#include "NrTrace.h"

// The FEA bits the FEA step programs.
static const uint16_t gvFEAData = 0;

namespace {

// Most significant byte first, whatever the host order: 00 00 01 2C gives 300.
uint32_t be32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void putBE32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Ties a flag to the number of progress steps it accounts for. The number has to equal the calls
// of ended() in that flag's block of Update, or the reported total will not match the last step
// reached.
struct StepSpec {
    unsigned int flag;
    int steps;
};
const StepSpec kSteps[] = {
    {MACHXO2_I2C::MACHXO2_DISABLE_MICO_FLAG, 1},        {MACHXO2_I2C::MACHXO2_CONNECT_CPLD_FLAG, 1},
    {MACHXO2_I2C::MACHXO2_ERASE_FLAG, 1},               {MACHXO2_I2C::MACHXO2_PROGRAM_CFG_FLAG, 2},
    {MACHXO2_I2C::MACHXO2_PROGRAM_UFM_FLAG, 2},         {MACHXO2_I2C::MACHXO2_PROGRAM_FEATURE_ROW_FLAG, 2},
    {MACHXO2_I2C::MACHXO2_PROGRAM_FEA_FLAG, 2},         {MACHXO2_I2C::MACHXO2_SET_DONE_FLAG, 2},
    {MACHXO2_I2C::MACHXO2_DISCONNECT_CPLD_FLAG, 1},     {MACHXO2_I2C::MACHXO2_RESTART_FLAG, 1},
    {MACHXO2_I2C::MACHXO2_VERIFY_FLAG, 1},
};

} // namespace

MACHXO2_I2C::MACHXO2_I2C() : fDeviceCode(0), fConfigAddress(0), fUserAddress(0), fCarrier(nullptr) {}

MACHXO2_I2C::~MACHXO2_I2C() {}

// Only stores its arguments and sends nothing. The carrier is not owned and has to stay alive for
// as long as this object makes transfers.
int MACHXO2_I2C::initialize(unsigned char deviceCode, INrI2cCarrier* carrier, unsigned char configAddress,
                            unsigned char userAddress)
{
    fDeviceCode = deviceCode;
    fCarrier = carrier;
    fConfigAddress = configAddress;
    fUserAddress = userAddress;
    return 0;
}

// The single way to the carrier. It returns false without a transfer when there is no carrier,
// nothing to write, or a reply is expected without a place for it. The caller's reply buffer is
// filled only after a successful transfer, so on failure it keeps its old content.
bool MACHXO2_I2C::I2C_Engine(const unsigned char* bytes, unsigned char* reply, unsigned char writeCount,
                             unsigned char readCount)
{
    if (fCarrier == nullptr || bytes == nullptr || writeCount == 0 || (readCount != 0 && reply == nullptr))
        return false;
    // Carriers may use one byte beyond the reply (the docked transmitter's
    // count byte), so they get a buffer of their own.
    unsigned char in[256 + 1];
    std::memset(in, 0, sizeof in);
    // Framing applies only to device code 0x83, and there only to transfers that start with the
    // user address; configuration commands to the same device go unframed.
    const bool framed = fDeviceCode == 0x83 && bytes[0] == fUserAddress;
    if (!fCarrier->transferI2c(bytes, in, writeCount, readCount, framed))
        return false;
    if (readCount != 0)
        std::memcpy(reply, in, readCount);
    return true;
}

bool MACHXO2_I2C::command(const unsigned char* bytes, unsigned char writeCount, unsigned char* reply,
                          unsigned char readCount)
{
    return I2C_Engine(bytes, reply, writeCount, readCount);
}

uint32_t MACHXO2_I2C::MACHXO2_Status()
{
    const unsigned char cmd[] = {fConfigAddress, 0x3C, 0x00, 0x00, 0x00};
    unsigned char reply[4];
    // A failed transfer reads as busy, so the polling loops try again instead of taking it for an
    // answer.
    if (!command(cmd, sizeof cmd, reply, sizeof reply))
        return kStatusBusy;
    return be32(reply);
}

// Waits until the device is no longer busy, then demands that the fail bit is clear and all of
// needBits are set. With needBits 0, being idle without failure is enough. The fail bit ends the
// wait early even while busy is still set.
bool MACHXO2_I2C::statusWait(uint32_t needBits)
{
    uint32_t status = MACHXO2_Status();
    if ((status & kStatusBusy) && !(status & kStatusFail)) {
        // With statusPolls at 3, the first and second poll can end the wait with success; the
        // third returns false. The longest wait is statusPolls times pollWaitMs, plus the
        // transfers.
        for (unsigned poll = 1; poll <= fTiming.statusPolls; ++poll) {
            NrThreadPool::sleep(fTiming.pollWaitMs);
            status = MACHXO2_Status();
            // The last poll ends the wait as timed out, whatever it reads.
            if (poll == fTiming.statusPolls)
                return false;
            if (!(status & kStatusBusy) || (status & kStatusFail))
                break;
        }
        // With no polls allowed the loop never runs, and a busy first reading counts as a timeout.
        if (fTiming.statusPolls == 0)
            return false;
    }
    if (status & kStatusFail)
        return false;
    return (status & needBits) == needBits;
}

bool MACHXO2_I2C::Device_Info(DEVICE_STRUCT* status)
{
    if (status == nullptr)
        return false;
    const unsigned char cmd[] = {fConfigAddress, 0xE0, 0x00, 0x00, 0x00};
    unsigned char reply[4];
    if (!command(cmd, sizeof cmd, reply, sizeof reply))
        return false;
    status->cpldDeviceId = be32(reply);
    return true;
}

bool MACHXO2_I2C::Version_Info(DEVICE_STRUCT* status)
{
    if (status == nullptr)
        return false;
    // Cleared first, so a failed query leaves zeros rather than an older version. If only the
    // second query fails, letter and build are already filled in.
    std::memset(status->cpldVersion, 0, sizeof status->cpldVersion);
    const unsigned char low[] = {fUserAddress, 0x20};
    unsigned char reply[2];
    if (!command(low, sizeof low, reply, sizeof reply))
        return false;
    // Each reply holds its lower-ranking part first, while cpldVersion runs from major to letter.
    // Replies of 4, 12 and then 1, 2 make version 2.1.12.4.
    status->cpldVersion[3] = reply[0]; // letter
    status->cpldVersion[2] = reply[1]; // build
    const unsigned char high[] = {fUserAddress, 0x21};
    if (!command(high, sizeof high, reply, sizeof reply))
        return false;
    status->cpldVersion[1] = reply[0]; // minor
    status->cpldVersion[0] = reply[1]; // major
    return true;
}

// Polls at most statusPolls times while busy, then judges by the done bit alone. Unlike
// statusWait, it uses the last reading and does not stop for the fail bit.
bool MACHXO2_I2C::Program_Verified_Status(DEVICE_STRUCT*)
{
    uint32_t status = MACHXO2_Status();
    for (unsigned poll = 0; poll < fTiming.statusPolls && (status & kStatusBusy); ++poll) {
        NrThreadPool::sleep(fTiming.pollWaitMs);
        status = MACHXO2_Status();
    }
    return (status & kStatusDone) != 0;
}

bool MACHXO2_I2C::MACHXO2_Verify(const LOGIC_FILE* logic, const DEVICE_STRUCT* status)
{
    if (logic == nullptr || status == nullptr)
        return false;
    // All four bytes have to match, so a newer version on the device fails just as an older one
    // does.
    return std::memcmp(logic->expectedVersion, status->cpldVersion, 4) == 0;
}

// XORs the data with the low byte of a shift register that steps once per byte, before its use.
// With seed 5 and mask 0xB8, the 1 bit shifted out leaves 2, and 2 XOR 0xB8 gives 0xBA for the
// first byte; the next step shifts out a 0 and gives 0x5D. Running it twice with the same seed and
// mask restores the input.
void MACHXO2_I2C::Descramble(unsigned char* bytes, size_t count, uint32_t seed, uint32_t mask)
{
    uint32_t reg = seed;
    for (size_t i = 0; i < count; ++i) {
        const bool out = (reg & 1u) != 0;
        reg >>= 1;
        if (out)
            reg ^= mask;
        bytes[i] ^= static_cast<unsigned char>(reg);
    }
}

// Both blocks start again from the same seed, so neither depends on the other's length. It may run
// only once per parsed image, since a second pass would scramble the data again.
void MACHXO2_I2C::Decrypt_MACHXO2(MACHXO2_INFO* info)
{
    if (info == nullptr)
        return;
    if (info->cfgData)
        Descramble(info->cfgData, info->cfgLength, kScrambleSeed, kScrambleMask);
    if (info->ufmData)
        Descramble(info->ufmData, info->ufmLength, kScrambleSeed, kScrambleMask);
}

// The layout is two addresses, two lengths, then each block followed by its trailer word, all
// big-endian. The caller provides both buffers, each of at least kWorkBufferSize bytes. Lengths 32
// and 16 need 72 bytes: the first block at 16, its trailer at 48, the second block at 52, its
// trailer at 68.
bool MACHXO2_I2C::ParseImage(const unsigned char* image, unsigned int size, MACHXO2_INFO* info)
{
    if (image == nullptr || info == nullptr || info->cfgData == nullptr || info->ufmData == nullptr || size < 16)
        return false;
    const uint32_t cfgLength = be32(image + 8);
    const uint32_t ufmLength = be32(image + 12);
    if (cfgLength > kWorkBufferSize || ufmLength > kWorkBufferSize)
        return false;
    // Both blocks and both trailer words lie within the image.
    if (24ull + cfgLength + ufmLength > size)
        return false;
    // Nothing in info is written before this point, so a rejected image leaves it unchanged.
    info->cfgAddress = be32(image);
    info->ufmAddress = be32(image + 4);
    info->cfgLength = cfgLength;
    info->ufmLength = ufmLength;
    std::memcpy(info->cfgData, image + 16, cfgLength);
    info->cfgTrailer = be32(image + 16 + cfgLength);
    std::memcpy(info->ufmData, image + 20 + cfgLength, ufmLength);
    info->ufmTrailer = be32(image + 20 + cfgLength + ufmLength);
    return true;
}

// Gives the total that progress reports count towards. Connect, erase and program CFG together
// make 1 + 1 + 2 = 4. The erase scope and lenient flags have no entry in the table, as they only
// modify a step.
int MACHXO2_I2C::Flag_Steps(unsigned int flags)
{
    int steps = 0;
    for (const StepSpec& s : kSteps)
        if (flags & s.flag)
            steps += s.steps;
    return steps;
}

void MACHXO2_I2C::MACHXO2_Set_ESN(MACHXO2_INFO* info)
{
    if (info == nullptr)
        return;
    // Keeps the upper 24 bits, puts the device code into bits 32 to 39 and clears the lower 32.
    // With code 0x83, 0x1122334455667788 becomes 0x1122338300000000.
    info->featureRow = (info->featureRow & 0xFFFFFF0000000000ull) | static_cast<uint64_t>(fDeviceCode) << 32;
}

void MACHXO2_I2C::MACHXO2_Set_FEA(MACHXO2_INFO* info)
{
    if (info != nullptr)
        info->feaBits = gvFEAData;
}

bool MACHXO2_I2C::connect()
{
    const unsigned char cmd[] = {fConfigAddress, 0x74, 0x08, 0x00, 0x00};
    // Being idle is not enough here: the enabled bit must be set before later commands may follow.
    return command(cmd, sizeof cmd) && statusWait(kStatusEnabled);
}

bool MACHXO2_I2C::erase(unsigned int flags)
{
    // Exactly one operand is sent and the scope flags do not combine: the first match in this
    // order wins, and without a scope flag 0x04 stays.
    unsigned char operand = 0x04;
    if (flags & MACHXO2_ERASE_ALL_FLAG)
        operand = 0x0E;
    else if (flags & MACHXO2_ERASE_CFG_UFM_FLAG)
        operand = 0x0C;
    else if (flags & MACHXO2_ERASE_FEATURE_ROW_FLAG)
        operand = 0x02;
    const unsigned char cmd[] = {fConfigAddress, 0x0E, operand, 0x00, 0x00};
    return command(cmd, sizeof cmd) && statusWait(0);
}

bool MACHXO2_I2C::setAddress(uint32_t address)
{
    unsigned char cmd[] = {fConfigAddress, 0xB4, 0x00, 0x00, 0x00, 0, 0, 0, 0};
    putBE32(cmd + 5, address);
    return command(cmd, sizeof cmd) && statusWait(0);
}

// Sends the data page by page. No address travels with a page, so setAddress has to come first.
// The parameter step is the number of the step in progress, counted from 1. A length of 0 sends
// nothing and succeeds.
bool MACHXO2_I2C::programPages(unsigned char opcode, const unsigned char* data, uint32_t length, unsigned char step,
                               unsigned char steps, ChipProgressCallback callback, void* context)
{
    // Rounds up so that a partial last page is sent too. If pages were 16 bytes, 40 bytes would
    // make 3 pages, the last with 8 data bytes and 8 zeros.
    const uint32_t pages = (length + kPageSize - 1) / kPageSize;
    unsigned int counter = 1;
    unsigned char cmd[5 + kPageSize] = {fConfigAddress, opcode, 0x00, 0x00, 0x01};
    for (uint32_t page = 0; page < pages; ++page) {
        const uint32_t offset = page * kPageSize;
        const uint32_t take = length - offset < kPageSize ? length - offset : kPageSize;
        // Without this, a short last page would carry the tail of the page before it.
        std::memset(cmd + 5, 0, kPageSize);
        std::memcpy(cmd + 5, data + offset, take);
        bool written = false;
        // A failed transfer is repeated with the same page, up to three tries in all, before the
        // whole update is given up.
        for (int attempt = 0; attempt < 3 && !written; ++attempt)
            written = command(cmd, sizeof cmd);
        if (!written)
            return false;
        // Reports at every 50th page, passing step - 1 because that many steps are complete at
        // this point.
        if (callback && counter % 50 == 0)
            callback(context, static_cast<unsigned char>(step - 1), steps, counter, length / kPageSize);
        ++counter;
    }
    return true;
}

bool MACHXO2_I2C::readFeatureRow(uint64_t& row)
{
    const unsigned char cmd[] = {fConfigAddress, 0xE7, 0x00, 0x00, 0x00};
    unsigned char reply[8];
    if (!command(cmd, sizeof cmd, reply, sizeof reply))
        return false;
    // The first reply byte is the most significant, matching the order in which programFeatureRow
    // sends the row back.
    row = static_cast<uint64_t>(be32(reply)) << 32 | be32(reply + 4);
    return true;
}

bool MACHXO2_I2C::programFeatureRow(uint64_t row)
{
    unsigned char cmd[13] = {fConfigAddress, 0xE4, 0x00, 0x00, 0x00};
    putBE32(cmd + 5, static_cast<uint32_t>(row >> 32));
    putBE32(cmd + 9, static_cast<uint32_t>(row));
    return command(cmd, sizeof cmd);
}

bool MACHXO2_I2C::readFea(uint16_t& bits)
{
    const unsigned char cmd[] = {fConfigAddress, 0xFB, 0x00, 0x00, 0x00};
    unsigned char reply[2];
    if (!command(cmd, sizeof cmd, reply, sizeof reply))
        return false;
    bits = static_cast<uint16_t>(reply[0] << 8 | reply[1]);
    return true;
}

bool MACHXO2_I2C::programFea(uint16_t bits)
{
    const unsigned char cmd[] = {fConfigAddress, 0xF8, 0x00, 0x00, 0x00, static_cast<unsigned char>(bits >> 8),
                                 static_cast<unsigned char>(bits)};
    return command(cmd, sizeof cmd);
}

bool MACHXO2_I2C::setDone()
{
    const unsigned char cmd[] = {fConfigAddress, 0x5E, 0x08, 0x00, 0x00};
    // Succeeds only once the device itself shows the done bit, not merely when it accepts the
    // command.
    return command(cmd, sizeof cmd) && statusWait(kStatusDone);
}

bool MACHXO2_I2C::verifyCfg()
{
    const unsigned char cmd[] = {fConfigAddress, 0x7D, 0x08, 0x00};
    return command(cmd, sizeof cmd) && statusWait(0);
}

bool MACHXO2_I2C::disconnect()
{
    const unsigned char disable[] = {fConfigAddress, 0x26, 0x00, 0x00};
    const unsigned char bypass[] = {fConfigAddress, 0xFF};
    // The second command goes out only if the first was transferred. The status is not polled
    // after either.
    return command(disable, sizeof disable) && command(bypass, sizeof bypass);
}

// Returns as soon as the command is transferred; Update allows for the restart with its settle
// time.
bool MACHXO2_I2C::refresh()
{
    const unsigned char cmd[] = {fConfigAddress, 0x79, 0x00, 0x00};
    return command(cmd, sizeof cmd);
}

// Best effort: neither a device that stays busy nor a failed transfer is reported, and Update goes
// on regardless. The command is sent only when the last status reading shows the done bit.
void MACHXO2_I2C::disableMico()
{
    uint32_t status = MACHXO2_Status();
    for (unsigned poll = 0; poll < fTiming.statusPolls && (status & kStatusBusy); ++poll) {
        NrThreadPool::sleep(fTiming.pollWaitMs);
        status = MACHXO2_Status();
    }
    if (status & kStatusDone) {
        const unsigned char cmd[] = {fUserAddress, 0x1F};
        command(cmd, sizeof cmd);
    }
}

bool MACHXO2_I2C::Update(ChipProgressCallback callback, void* context, unsigned int flags, DEVICE_STRUCT* status,
                         LOGIC_FILE* logic, const unsigned char* image, unsigned int size)
{
    _NrTrace("---------- MACHXO2_I2C_Update()\n");
    std::unique_ptr<unsigned char[]> cfg(new (std::nothrow) unsigned char[kWorkBufferSize]);
    std::unique_ptr<unsigned char[]> ufm(new (std::nothrow) unsigned char[kWorkBufferSize]);
    if (!cfg || !ufm) {
        _NrTrace("---------- MACHXO2_I2C_Update() cannot allocate the working buffers\n");
        return false;
    }
    MACHXO2_INFO info;
    std::memset(&info, 0, sizeof info);
    info.cfgData = cfg.get();
    info.ufmData = ufm.get();
    // Parsing comes before the first transfer, so an image that does not hold its blocks is
    // refused while the device is still untouched.
    if (!ParseImage(image, size, &info)) {
        _NrTrace("---------- MACHXO2_I2C_Update() the logic image of %u bytes does not hold its blocks\n", size);
        return false;
    }
    Decrypt_MACHXO2(&info);

    const unsigned char steps = static_cast<unsigned char>(Flag_Steps(flags));
    unsigned char step = 0;
    ChipMarkStart();
    // Reports a completed step. The page numbers are 0 here, whereas reports from programPages
    // carry a page counter of 50 or more.
    auto ended = [&](unsigned char n) {
        ChipMarkStep(false, n, steps);
        if (callback)
            callback(context, n, steps, 0, 0);
    };

    if (flags & MACHXO2_DISABLE_MICO_FLAG) {
        _NrTrace("---------- MACHXO2_DISABLE_MICO_FLAG, step %d of %d\n", step + 1, steps);
        disableMico();
        ended(++step);
    }
    if (flags & MACHXO2_CONNECT_CPLD_FLAG) {
        _NrTrace("---------- MACHXO2_CONNECT_CPLD_FLAG, step %d of %d\n", step + 1, steps);
        // From here on a failed step returns at once, so the steps after it, disconnect and
        // restart included, are not run.
        if (!connect())
            return false;
        ended(++step);
    }
    if (flags & MACHXO2_ERASE_FLAG) {
        _NrTrace("---------- MACHXO2_ERASE_FLAG, step %d of %d\n", step + 1, steps);
        if (!erase(flags))
            return false;
        ended(++step);
    }
    if (flags & MACHXO2_PROGRAM_CFG_FLAG) {
        _NrTrace("---------- MACHXO2_PROGRAM_CFG_FLAG, set CFG address, step %d of %d\n", step + 1, steps);
        if (!setAddress(info.cfgAddress))
            return false;
        ended(++step);
        _NrTrace("---------- MACHXO2_PROGRAM_CFG_FLAG, program CFG, step %d of %d\n", step + 1, steps);
        // step counts completed steps, so the step now running is step + 1; programPages subtracts
        // the 1 again for its reports.
        if (!programPages(0x70, info.cfgData, info.cfgLength, static_cast<unsigned char>(step + 1), steps, callback,
                          context))
            return false;
        ended(++step);
    }
    if (flags & MACHXO2_PROGRAM_UFM_FLAG) {
        _NrTrace("---------- MACHXO2_PROGRAM_UFM_FLAG, step %d of %d\n", step + 1, steps);
        // An empty UFM block causes no transfers, yet both of its steps are still reported, to
        // keep in line with the total from Flag_Steps.
        if (info.ufmLength != 0 && !setAddress(info.ufmAddress))
            return false;
        ended(++step);
        if (info.ufmLength != 0 && !programPages(0xC9, info.ufmData, info.ufmLength,
                                                 static_cast<unsigned char>(step + 1), steps, callback, context))
            return false;
        ended(++step);
    }
    if (flags & MACHXO2_PROGRAM_FEATURE_ROW_FLAG) {
        _NrTrace("---------- MACHXO2_PROGRAM_FEATURE_ROW_FLAG, step %d of %d\n", step + 1, steps);
        // The row is read first because MACHXO2_Set_ESN keeps its upper 24 bits; programming
        // without the read would write zeros there.
        if (!readFeatureRow(info.featureRow))
            return false;
        ended(++step);
        MACHXO2_Set_ESN(&info);
        if (!programFeatureRow(info.featureRow))
            return false;
        ended(++step);
    }
    if (flags & MACHXO2_PROGRAM_FEA_FLAG) {
        _NrTrace("---------- MACHXO2_PROGRAM_FEA_FLAG, step %d of %d\n", step + 1, steps);
        if (!readFea(info.feaBits))
            return false;
        ended(++step);
        // Replaces the bits just read with gvFEAData, so the programmed value does not depend on
        // what the device held.
        MACHXO2_Set_FEA(&info);
        if (!programFea(info.feaBits))
            return false;
        ended(++step);
    }
    if (flags & MACHXO2_SET_DONE_FLAG) {
        _NrTrace("---------- MACHXO2_SET_DONE_FLAG, set done bit, step %d of %d\n", step + 1, steps);
        if (!setDone())
            return false;
        ended(++step);
        _NrTrace("---------- MACHXO2_SET_DONE_FLAG, verify CFG, step %d of %d\n", step + 1, steps);
        if (!verifyCfg())
            return false;
        ended(++step);
    }
    if (flags & MACHXO2_DISCONNECT_CPLD_FLAG) {
        _NrTrace("---------- MACHXO2_DISCONNECT_CPLD_FLAG, step %d of %d\n", step + 1, steps);
        if (!disconnect())
            return false;
        ended(++step);
    }
    if (flags & MACHXO2_RESTART_FLAG) {
        _NrTrace("---------- MACHXO2_RESTART_FLAG, step %d of %d\n", step + 1, steps);
        if (!refresh())
            return false;
        ended(++step);
    }
    // Runs whichever flags are set, and gives a restarted device time before its version is
    // queried.
    NrThreadPool::sleep(fTiming.settleMs);
    if (flags & MACHXO2_VERIFY_FLAG) {
        _NrTrace("---------- MACHXO2_VERIFY_FLAG, step %d of %d\n", step + 1, steps);
        DEVICE_STRUCT scratch;
        // The version goes into the caller's record when there is one; the local record lets the
        // check work without it.
        DEVICE_STRUCT* record = status ? status : &scratch;
        const bool read = Version_Info(record);
        // With the lenient flag, neither an unreadable nor a different version fails the update.
        // Without it, logic must not be null, as MACHXO2_Verify returns false for null.
        if (!(flags & MACHXO2_VERIFY_LENIENT_FLAG)) {
            if (!read) {
                _NrTrace("---------- MACHXO2_VERIFY_FLAG, the design version cannot be read\n");
                return false;
            }
            if (!MACHXO2_Verify(logic, record)) {
                _NrTrace("---------- MACHXO2_VERIFY_FLAG, design version %d.%d.%d.%d is not the image's\n",
                         record->cpldVersion[0], record->cpldVersion[1], record->cpldVersion[2],
                         record->cpldVersion[3]);
                return false;
            }
        }
        ended(++step);
    }
    ChipMarkDone();
    return true;
}
