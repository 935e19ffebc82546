/*
 * Plays a HID receiver whose output reports carry either tunnelled I2C transfers for its logic
 * device or framed bootloader packets. onOutputReport logs a report, picks the handler from its
 * second byte and collects the answer while holding fLock; the input report and any departure from
 * the bus follow once the lock is free. Flash is a map of rows in fRows, filled through a pending
 * buffer that a program command completes. leave takes the unit off the bus and may start a thread
 * that plugs it back in, which cancelReturn must end before the object or its bus goes. Tests arm
 * faults against running counters, and fromScenario builds units from configuration entries.
 */
#include "SimSkyletReceiver.h"

#include <chrono>
#include <cstring>

#include "SimBus.h"

namespace {

// Statuses for byte 1 of a bootloader reply, where 0 means success. A reply with a status other
// than 0 carries no data.
constexpr uint8_t kErrLength = 0x03;
constexpr uint8_t kErrData = 0x04;
constexpr uint8_t kErrCommand = 0x05;
constexpr uint8_t kErrChecksum = 0x08;
constexpr uint8_t kErrArray = 0x09;
constexpr uint8_t kErrRow = 0x0A;
constexpr uint8_t kErrActive = 0x0D;

constexpr size_t kReport = 64;
// Bounds the memory of a long run: later reports are still handled but no longer logged.
constexpr size_t kMaxLoggedReports = 200000;

// Two's complement of the byte sum, so sum and checksum add up to 0 modulo 0x10000. For 01 38 00
// 00 the sum is 0x39 and the result 0xFFC7; a sum of 0 gives 0, because the cast drops the carry.
uint16_t sum16(const uint8_t* p, size_t n)
{
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i)
        s += p[i];
    return static_cast<uint16_t>(0x10000u - (s & 0xFFFFu));
}

// X.25: reflected 0x1021 (0x8408), start 0xFFFF, inverted at the end.
uint16_t x25(const uint8_t* p, size_t n)
{
    if (n == 0)
        return 0;
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(crc ^ 0xFFFF);
}

// Low byte first; bits above the 16th are dropped.
void le16(uint8_t* p, unsigned v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Lets fromScenario set the message and return null in one statement. The caller may pass no error
// string.
std::shared_ptr<SimUsbDevice> refuse(NrString* error, const char* text)
{
    if (error)
        *error = text;
    return nullptr;
}

// "2.5.0", "1.2.3a", "1.0.0 ": major, minor, build and an optional letter.
bool parseVersion(const NrVariant& v, SimMachXO2Version& out)
{
    if (v.getType() != kNrVariantString || !v.getString())
        return false;
    const char* t = v.getString()->getChars();
    unsigned parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (*t < '0' || *t > '9')
            return false;
        unsigned n = 0;
        // Stopping at 256 keeps a long run of digits from overflowing: "300" ends with n = 300 and
        // is refused below, while 255 passes.
        while (*t >= '0' && *t <= '9' && n < 256)
            n = n * 10 + static_cast<unsigned>(*t++ - '0');
        if (n > 255)
            return false;
        parts[i] = n;
        if (i < 2 && *t++ != '.')
            return false;
    }
    // Without a fourth part the letter is a blank, so "1.0.0" and "1.0.0 " give the same four
    // bytes. One character of any kind is taken here, a second one fails, and out is written only
    // on success.
    char letter = ' ';
    if (*t) {
        letter = *t++;
        if (*t)
            return false;
    }
    out = {{static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]), static_cast<uint8_t>(parts[2]),
            static_cast<uint8_t>(letter)}};
    return true;
}

} // namespace

SimSkyletReceiver::SimSkyletReceiver(uint16_t productId, uint32_t locationId, const SimSkyletRxConfig& config)
    : SimHidDevice(kVendorId, productId, locationId, productId == 0x5750 ? "SKYLET T6" : "SKYLET T5"),
      fCpld(config.cpld), fConfig(config)
{
    // Reads fConfig, so it has to run after the initialisers. It takes no lock, as no other thread
    // can know the object yet.
    writeMetadataRow();
}

// A std::thread that is still joinable when destroyed ends the process, so the re-plug thread has
// to be joined or detached here.
SimSkyletReceiver::~SimSkyletReceiver()
{
    stopService();
    cancelReturn();
}

// Ends a pending return to the bus. The thread handle is taken under fLock but joined outside it,
// because the thread needs that lock to wake up and finish. Nothing clears fCancelReturn
// afterwards, so a later leave finds it set and its thread gives up without plugging the unit in.
void SimSkyletReceiver::cancelReturn()
{
    std::thread replug;
    {
        std::lock_guard<std::mutex> hold(fLock);
        fCancelReturn = true;
        replug.swap(fReplug);
    }
    fChanged.notify_all();
    if (replug.joinable()) {
        // The re-plug thread may drop the last reference itself.
        if (replug.get_id() == std::this_thread::get_id())
            replug.detach();
        else
            replug.join();
    }
}

void SimSkyletReceiver::onBusClosing()
{
    // The caller holds a reference: the re-plug thread cannot free this.
    cancelReturn();
    // Comes after the join, since the re-plug thread works with its own copy of the bus pointer.
    // From here on leave only hangs up.
    setBus(nullptr);
}

// Gives a new unit the metadata row that an installed application would have. It is an ordinary
// entry of fRows: erasing or programming that row changes what command 0x3C and metadata() report.
void SimSkyletReceiver::writeMetadataRow()
{
    std::vector<uint8_t> row(kRowBytes, 0);
    uint8_t* m = row.data() + kMetadataOffset;
    m[0] = 0x5A;
    m[1] = 0x00;
    m[2] = 0x40; // application at 0x4000
    m[9] = 0x00;
    m[10] = 0xC0; // 0xC000 bytes
    // These three words are stored low byte first, whereas customWord below goes high byte first:
    // 0x01020304 becomes 01 02 03 04.
    le16(m + 18, fConfig.bootloaderVersionWord);
    le16(m + 20, fConfig.productWord);
    le16(m + 22, fConfig.appVersionWord);
    std::memcpy(m + 24, fConfig.tag, 4);
    m[28] = static_cast<uint8_t>(fConfig.customWord >> 24);
    m[29] = static_cast<uint8_t>(fConfig.customWord >> 16);
    m[30] = static_cast<uint8_t>(fConfig.customWord >> 8);
    m[31] = static_cast<uint8_t>(fConfig.customWord);
    fRows[RowKey(kMetadataArray, kMetadataRow)] = row;
}

void SimSkyletReceiver::setBus(SimBus* bus)
{
    std::lock_guard<std::mutex> hold(fLock);
    fBus = bus;
}

// Picks the algorithm only. The two kinds also differ in byte order on the wire, which
// bootloaderPacket and replyPacket handle themselves.
uint16_t SimSkyletReceiver::checksum(const uint8_t* bytes, size_t n) const
{
    return fConfig.checksumKind == 1 ? x25(bytes, n) : sum16(bytes, n);
}

// Handlers run under fLock and only fill reply and the local flags. Sending and leaving wait until
// the lock is released, as leave locks fLock itself and the mutex is not recursive.
void SimSkyletReceiver::onOutputReport(unsigned char, const uint8_t* report, size_t length)
{
    std::vector<uint8_t> reply;
    bool drop = false;
    int returnAfter = -1;
    bool reenumerate = false;
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (fReports.size() < kMaxLoggedReports)
            fReports.emplace_back(report, report + (length < kReport ? length : kReport));
        // Tested before any handler, so the report that reaches the limit is logged but neither
        // carried out nor answered. The trigger fires once and discards bootloader mode and
        // pending row data, as a loss of power would.
        if (fDropAfter != 0 && outputReports() >= fDropAfter) {
            fDropAfter = 0;
            drop = true;
            returnAfter = fReturnAfterMs;
            fEntered = false;
            fPending.clear();
        } else if (length >= 2 && report[0] == 0x01 && report[1] == 0x46 && length >= 7) {
            tunnel(report, reply);
        } else if (length >= 2 && report[0] == 0x01 && report[1] == 0x62) {
            // Echoing this report does not set fEntered; only bootloader command 0x38 does.
            ++fEnters;
            if (fConfig.reenumerateOnEnter) {
                reenumerate = true;
                fEntered = false;
            } else {
                reply.assign(report, report + (length < kReport ? length : kReport));
            }
        } else if (length >= 4 && report[0] == 0x01) {
            bootloaderPacket(report, length, reply);
            if (report[1] == 0x3B && fConfig.reenumerateOnExit)
                reenumerate = true;
        }
        // Clears the answer after the handler ran, so a silent unit still changes its rows,
        // counters and modes.
        if (fSilent)
            reply.clear();
    }
    // The answer goes out before the unit leaves the bus. It is padded with zeros to a full
    // report.
    if (!reply.empty()) {
        reply.resize(kReport, 0);
        sendInputReport(reply.data(), reply.size());
    }
    if (drop)
        leave(returnAfter);
    else if (reenumerate)
        leave(static_cast<int>(fConfig.reenumerateMs));
}

// Request: write count in byte 4, read count in byte 5, data to write from byte 7. The reply
// repeats the first two bytes and puts the data read at byte 4, with no checksum or status.
void SimSkyletReceiver::tunnel(const uint8_t* p, std::vector<uint8_t>& reply)
{
    ++fTunnel;
    const size_t n = p[4], r = p[5];
    reply.assign(kReport, 0);
    reply[0] = 0x01;
    reply[1] = 0x46;
    // Up to 57 bytes written and 60 read fit the 64-byte reports. Beyond that the transfer is not
    // run, and the reply is filled with 0xFF from byte 4 on.
    if (7 + n > kReport || 4 + r > kReport) {
        std::fill(reply.begin() + 4, reply.end(), 0xFF);
        return;
    }
    uint8_t in[kReport] = {};
    // An I2C read that nobody acknowledges reads as all ones.
    if (!fCpld.transfer(p[6], p + 7, n, in, r))
        std::memset(in, 0xFF, r);
    std::memcpy(reply.data() + 4, in, r);
}

// Frames an answer as 01, status, 16-bit length, data, checksum, 17. With the sum checksum,
// success without data is 01 00 00 00 FF FF 17. The largest data used here, 56 bytes of metadata,
// makes 63 bytes and still fits one report.
void SimSkyletReceiver::replyPacket(uint8_t status, const uint8_t* data, size_t n, std::vector<uint8_t>& reply)
{
    ++fReplies;
    // A scripted status replaces the real one after the command has done its work, so a row may be
    // stored although the host is told of an error. A scripted 0 over a real error gives a success
    // without data.
    if (!fScripted.empty()) {
        status = fScripted.front();
        fScripted.erase(fScripted.begin());
    }
    if (status != 0)
        n = 0;
    reply.assign(4 + n + 3, 0);
    reply[0] = 0x01;
    reply[1] = status;
    le16(&reply[2], static_cast<unsigned>(n));
    if (n)
        std::memcpy(&reply[4], data, n);
    const uint16_t c = checksum(reply.data(), 4 + n);
    if (fConfig.checksumKind == 1) { // the CRC goes out high byte first
        reply[4 + n] = static_cast<uint8_t>(c >> 8);
        reply[5 + n] = static_cast<uint8_t>(c);
    } else {
        le16(&reply[4 + n], c);
    }
    reply[6 + n] = 0x17;
    // Spoils the first checksum byte after it was computed, leaving the rest of the packet intact.
    if (fCorruptReplyAt != 0 && fReplies == fCorruptReplyAt)
        reply[4 + n] ^= 0x5A;
}

// Checks the frame, then runs the command. The caller guarantees the four header bytes and holds
// fLock. Commands are counted before the checks, so malformed packets count too.
void SimSkyletReceiver::bootloaderPacket(const uint8_t* p, size_t length, std::vector<uint8_t>& reply)
{
    const uint8_t command = p[1];
    ++fCommands[command];
    const size_t n = static_cast<size_t>(p[2]) | static_cast<size_t>(p[3]) << 8;
    // The frame needs 7 bytes around its data, so a 64-byte report carries at most 57. This test
    // must come first, because the checksum and end byte are located through n.
    if (7 + n > length) {
        replyPacket(kErrLength, nullptr, 0, reply);
        return;
    }
    const uint16_t sent = fConfig.checksumKind == 1 ? static_cast<uint16_t>(p[4 + n] << 8 | p[5 + n])
                                                    : static_cast<uint16_t>(p[4 + n] | p[5 + n] << 8);
    if (sent != checksum(p, 4 + n)) {
        replyPacket(kErrChecksum, nullptr, 0, reply);
        return;
    }
    if (p[6 + n] != 0x17) {
        replyPacket(kErrData, nullptr, 0, reply);
        return;
    }
    const uint8_t* d = p + 4;
    // Shared by erase, program and row checksum: bytes 0 to 2 of the data name the array and, low
    // byte first, the row. Both row limits are inclusive. It only sets status; the caller sends
    // the reply.
    auto rowCheck = [&](uint8_t& status) -> bool {
        if (n < 3) {
            status = kErrLength;
            return false;
        }
        if (d[0] > 3) {
            status = kErrArray;
            return false;
        }
        const uint16_t row = static_cast<uint16_t>(d[1] | d[2] << 8);
        if (row < fConfig.firstRow[d[0]] || row > fConfig.lastRow[d[0]]) {
            status = kErrRow;
            return false;
        }
        return true;
    };
    uint8_t status = 0;
    // These three commands are accepted before bootloader mode is entered; the others have to pass
    // the fEntered test below.
    switch (command) {
    case 0x38: {
        fEntered = true;
        fPending.clear();
        uint8_t out[8];
        // Low byte first: a silicon ID of 0x11223344 goes out as 44 33 22 11. The version after
        // the revision byte is sent the same way, with three bytes.
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<uint8_t>(fConfig.siliconId >> (8 * i));
        out[4] = fConfig.siliconRevision;
        for (int i = 0; i < 3; ++i)
            out[5 + i] = static_cast<uint8_t>(fConfig.bootloaderVersion >> (8 * i));
        replyPacket(0, out, sizeof out, reply);
        return;
    }
    case 0x3C: {
        if (fConfig.metadataNeedsBootloader && !fEntered) {
            replyPacket(kErrData, nullptr, 0, reply);
            return;
        }
        // Stays all zeros when the metadata row was erased or was programmed too short to hold the
        // 56 bytes.
        uint8_t out[56] = {};
        auto it = fRows.find(RowKey(kMetadataArray, kMetadataRow));
        if (it != fRows.end() && it->second.size() >= kMetadataOffset + 56)
            std::memcpy(out, it->second.data() + kMetadataOffset, 56);
        replyPacket(0, out, sizeof out, reply);
        return;
    }
    case 0x3B:
        fEntered = false;
        fPending.clear();
        return; // no reply
    default:
        break;
    }
    // Outside bootloader mode an unknown command also gets this status rather than kErrCommand.
    if (!fEntered) {
        replyPacket(kErrActive, nullptr, 0, reply);
        return;
    }
    switch (command) {
    case 0x32: {
        if (n < 1 || d[0] > 3) {
            replyPacket(kErrArray, nullptr, 0, reply);
            return;
        }
        uint8_t out[4];
        le16(out, fConfig.firstRow[d[0]]);
        le16(out + 2, fConfig.lastRow[d[0]]);
        replyPacket(0, out, sizeof out, reply);
        return;
    }
    case 0x34:
        if (!rowCheck(status)) {
            replyPacket(status, nullptr, 0, reply);
            return;
        }
        // An erased row is simply absent, just like one never written; erasing an absent row
        // succeeds too.
        fRows.erase(RowKey(d[0], static_cast<uint16_t>(d[1] | d[2] << 8)));
        replyPacket(0, nullptr, 0, reply);
        return;
    case 0x37:
        // Collects row data that is too long for one packet. On overflow everything collected is
        // dropped, so the host has to send the row again from its start.
        if (fPending.size() + n > fConfig.maxRowBytes) {
            fPending.clear();
            replyPacket(kErrLength, nullptr, 0, reply);
            return;
        }
        fPending.insert(fPending.end(), d, d + n);
        replyPacket(0, nullptr, 0, reply);
        return;
    case 0x39: {
        // Counts attempts, including those refused below, and is what failPacketChecksumAtRow
        // measures against. fStoredRows counts only rows that were accepted.
        ++fProgramRows;
        if (!rowCheck(status)) {
            fPending.clear();
            replyPacket(status, nullptr, 0, reply);
            return;
        }
        // Reports a packet checksum error although the packet was good, and leaves the stored row
        // as it was.
        if (fFailChecksumAt != 0 && fProgramRows == fFailChecksumAt) {
            fPending.clear();
            replyPacket(kErrChecksum, nullptr, 0, reply);
            return;
        }
        // The row is the pending data followed by what comes after the three address bytes: two
        // 0x37 packets of 57 bytes and 14 bytes here make 128. The buffer is emptied before the
        // size test, so a refused row cannot leak into the next.
        std::vector<uint8_t> data(fPending);
        fPending.clear();
        data.insert(data.end(), d + 3, d + n);
        if (data.size() > fConfig.maxRowBytes) {
            replyPacket(kErrLength, nullptr, 0, reply);
            return;
        }
        ++fStoredRows;
        // The host is still told of success. Inverting a byte b shifts the row sum by 255 - 2b,
        // which is odd, so the checksum from command 0x3A is sure to differ.
        if (fCorruptRowAt != 0 && fStoredRows == fCorruptRowAt && !data.empty())
            data[0] ^= 0xFF;
        // Replaces the whole row without needing an erase first; a shorter row is stored with its
        // shorter length.
        fRows[RowKey(d[0], static_cast<uint16_t>(d[1] | d[2] << 8))] = data;
        replyPacket(0, nullptr, 0, reply);
        return;
    }
    case 0x3A: {
        if (!rowCheck(status)) {
            replyPacket(status, nullptr, 0, reply);
            return;
        }
        unsigned sum = 0;
        auto it = fRows.find(RowKey(d[0], static_cast<uint16_t>(d[1] | d[2] << 8)));
        if (it != fRows.end())
            for (uint8_t b : it->second)
                sum += b;
        // 8-bit two's complement of the row sum: 0x1F0 gives 0x10. An absent row sums to 0 and
        // yields 0x00.
        const uint8_t out = static_cast<uint8_t>(0x100u - (sum & 0xFFu));
        replyPacket(0, &out, 1, reply);
        return;
    }
    case 0x31: {
        // Tests only whether the metadata row exists, not what it contains.
        const uint8_t valid = fRows.count(RowKey(kMetadataArray, kMetadataRow)) ? 1 : 0;
        replyPacket(0, &valid, 1, reply);
        return;
    }
    case 0x33: {
        const uint8_t out[2] = {1, 1};
        replyPacket(0, out, 2, reply);
        return;
    }
    case 0x35:
        fPending.clear();
        replyPacket(0, nullptr, 0, reply);
        return;
    // Acknowledged without any effect; pending row data stays.
    case 0x36:
        replyPacket(0, nullptr, 0, reply);
        return;
    default:
        replyPacket(kErrCommand, nullptr, 0, reply);
        return;
    }
}

// Takes the unit off the bus, for good when returnAfterMs is negative. Must be called without
// fLock, which it takes several times and which the re-plug thread needs as well.
void SimSkyletReceiver::leave(int returnAfterMs)
{
    SimBus* bus;
    {
        std::lock_guard<std::mutex> hold(fLock);
        bus = fBus;
    }
    hangUp();
    if (bus == nullptr)
        return;
    std::shared_ptr<SimUsbDevice> self = bus->find(vendorId(), productId(), locationId());
    std::thread previous;
    {
        std::lock_guard<std::mutex> hold(fLock);
        fAway = true;
        // Keeps the object alive until its return, since the bus may hold the last other reference
        // and drops it on unplugging.
        if (returnAfterMs >= 0)
            fSelfWhileAway = self;
        previous.swap(fReplug);
    }
    // An earlier re-plug thread has to finish first: assigning to a std::thread that is still
    // joinable would end the process.
    if (previous.joinable())
        previous.join();
    bus->unplug(locationId());
    if (returnAfterMs < 0 || !self)
        return;
    // Held while the handle is stored. The new thread needs this lock for its first step, so it
    // cannot get ahead of the assignment.
    std::lock_guard<std::mutex> hold(fLock);
    fReplug = std::thread([this, bus, returnAfterMs] {
        std::shared_ptr<SimUsbDevice> back;
        bool cancelled;
        {
            std::unique_lock<std::mutex> wait(fLock);
            // True when cancelled, false when the time ran out. Either way the reference moves out
            // of the member, so a cancelled return does not leave the object owning itself.
            cancelled = fChanged.wait_for(wait, std::chrono::milliseconds(returnAfterMs),
                                          [this] { return fCancelReturn; });
            back.swap(fSelfWhileAway);
        }
        if (!cancelled) {
            bus->plug(back);
            std::lock_guard<std::mutex> hold(fLock);
            // Cleared only after plugging in, so waitBack succeeds once the unit is really on the
            // bus. After a cancelled return it stays set.
            fAway = false;
        }
        fChanged.notify_all();
        back.reset(); // may be the last reference: nothing of this runs after it
    });
}

void SimSkyletReceiver::dropAfterReports(uint64_t n, int returnAfterMs)
{
    std::lock_guard<std::mutex> hold(fLock);
    // Turns a count from now into an absolute one: with 40 reports seen, n = 5 sets 45. Zero
    // disarms the trigger. The three methods below work the same way on their own counters.
    fDropAfter = n == 0 ? 0 : outputReports() + n;
    fReturnAfterMs = returnAfterMs;
}

void SimSkyletReceiver::failPacketChecksumAtRow(unsigned k)
{
    std::lock_guard<std::mutex> hold(fLock);
    fFailChecksumAt = k == 0 ? 0 : fProgramRows + k;
}

// k counts rows accepted for storing, so refused program commands do not use it up.
void SimSkyletReceiver::corruptRowAt(unsigned k)
{
    std::lock_guard<std::mutex> hold(fLock);
    fCorruptRowAt = k == 0 ? 0 : fStoredRows + k;
}

void SimSkyletReceiver::corruptReplyAt(unsigned k)
{
    std::lock_guard<std::mutex> hold(fLock);
    // Only bootloader replies count; tunnel replies and the echo of an enter report do not pass
    // through replyPacket.
    fCorruptReplyAt = k == 0 ? 0 : fReplies + k;
}

void SimSkyletReceiver::scriptStatuses(const std::vector<uint8_t>& statuses)
{
    std::lock_guard<std::mutex> hold(fLock);
    // Appended to what is still waiting. One status is used up for each bootloader reply, even one
    // that setSilent then suppresses.
    fScripted.insert(fScripted.end(), statuses.begin(), statuses.end());
}

void SimSkyletReceiver::setSilent(bool silent)
{
    std::lock_guard<std::mutex> hold(fLock);
    fSilent = silent;
}

bool SimSkyletReceiver::waitBack(unsigned ms)
{
    std::unique_lock<std::mutex> hold(fLock);
    // Returns true at once if the unit is not away, and false when ms pass first, as they must for
    // a unit that left for good.
    return fChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !fAway; });
}

std::vector<uint8_t> SimSkyletReceiver::row(uint8_t arrayId, uint16_t rowNumber) const
{
    std::lock_guard<std::mutex> hold(fLock);
    auto it = fRows.find(RowKey(arrayId, rowNumber));
    // A copy. An erased row and one stored without data both come back empty.
    return it == fRows.end() ? std::vector<uint8_t>() : it->second;
}

size_t SimSkyletReceiver::rowsHeld() const
{
    std::lock_guard<std::mutex> hold(fLock);
    // Includes the metadata row, so a new unit starts at 1.
    return fRows.size();
}

unsigned SimSkyletReceiver::rowsProgrammed() const
{
    std::lock_guard<std::mutex> hold(fLock);
    // Counts store operations: a row programmed twice counts twice, and corrupted rows count as
    // well.
    return fStoredRows;
}

std::vector<uint8_t> SimSkyletReceiver::metadata() const
{
    std::lock_guard<std::mutex> hold(fLock);
    auto it = fRows.find(RowKey(kMetadataArray, kMetadataRow));
    if (it == fRows.end() || it->second.size() < kMetadataOffset + 56)
        return std::vector<uint8_t>(56, 0);
    return std::vector<uint8_t>(it->second.begin() + kMetadataOffset, it->second.begin() + kMetadataOffset + 56);
}

bool SimSkyletReceiver::inBootloader() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fEntered;
}

unsigned SimSkyletReceiver::commandCount(uint8_t command) const
{
    std::lock_guard<std::mutex> hold(fLock);
    // Looks up without inserting, as operator[] would, which a const method could not do.
    auto it = fCommands.find(command);
    return it == fCommands.end() ? 0 : it->second;
}

unsigned SimSkyletReceiver::tunnelTransfers() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fTunnel;
}

unsigned SimSkyletReceiver::enterReports() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fEnters;
}

bool SimSkyletReceiver::away() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fAway;
}

std::vector<std::vector<uint8_t>> SimSkyletReceiver::reports() const
{
    std::lock_guard<std::mutex> hold(fLock);
    return fReports;
}

std::shared_ptr<SimUsbDevice> SimSkyletReceiver::fromScenario(const NrVariant& entry, NrString* error)
{
    uint64_t productId = 0;
    const NrVariant& model = entry["model"];
    // A text model takes precedence and productId is then not read; otherwise productId is
    // required.
    if (model.getType() == kNrVariantString) {
        if (*model.getString() == "T5")
            productId = 0x5749;
        else if (*model.getString() == "T6")
            productId = 0x5750;
        else
            return refuse(error, "model must be \"T5\" or \"T6\"");
    } else if (!SimBus::scenarioNumber(entry["productId"], 0xFFFF, productId)) {
        return refuse(error, "productId must be a 16-bit number (or give a model)");
    }
    uint32_t location = 0;
    if (!SimBus::scenarioLocation(entry["location"], location))
        return refuse(error, "location must be a number or a port text such as \"1-2.3\"");
    SimSkyletRxConfig config;
    config.productWord = static_cast<uint16_t>(productId);
    uint64_t n = 0;
    // Optional fields follow one pattern: an absent one keeps the default of SimSkyletRxConfig,
    // and a malformed one refuses the whole entry instead of being ignored.
    if (!entry["appVersion"].isEmpty()) {
        if (!SimBus::scenarioNumber(entry["appVersion"], 0xFFFF, n))
            return refuse(error, "appVersion must be a 16-bit version word");
        config.appVersionWord = static_cast<uint16_t>(n);
    }
    if (!entry["bootloaderVersion"].isEmpty()) {
        if (!SimBus::scenarioNumber(entry["bootloaderVersion"], 0xFFFF, n))
            return refuse(error, "bootloaderVersion must be a 16-bit version word");
        config.bootloaderVersionWord = static_cast<uint16_t>(n);
    }
    const NrVariant& kind = entry["checksum"];
    if (!kind.isEmpty()) {
        if (kind.getType() == kNrVariantString && *kind.getString() == "crc")
            config.checksumKind = 1;
        else if (!(kind.getType() == kNrVariantString && *kind.getString() == "sum"))
            return refuse(error, "checksum must be \"sum\" or \"crc\"");
    }
    if (!entry["logicVersion"].isEmpty() && !parseVersion(entry["logicVersion"], config.cpld.designVersion))
        return refuse(error, "logicVersion must be a text such as \"1.2.3a\"");
    if (!entry["logicVersionAfterUpdate"].isEmpty()
        && !parseVersion(entry["logicVersionAfterUpdate"], config.cpld.versionAfterRefresh))
        return refuse(error, "logicVersionAfterUpdate must be a text such as \"1.2.3a\"");
    // A receiver whose logic device holds no finished design needs an update.
    if (static_cast<bool>(entry["needsUpdate"]))
        config.cpld.done = false;
    config.reenumerateOnEnter = static_cast<bool>(entry["reenumerateOnEnter"]);
    config.reenumerateOnExit = static_cast<bool>(entry["reenumerateOnExit"]);
    uint64_t dropAfter = 0, returnAfter = 0;
    const bool drops = !entry["dropAfterReports"].isEmpty();
    if (drops && !SimBus::scenarioNumber(entry["dropAfterReports"], 0xFFFFFFFFull, dropAfter))
        return refuse(error, "dropAfterReports must be a 32-bit number");
    // Checked even when no drop is asked for, but used only together with one. The limit of 600000
    // also fits the int it is cast to.
    const bool returns = !entry["returnAfterMs"].isEmpty();
    if (returns && !SimBus::scenarioNumber(entry["returnAfterMs"], 600000, returnAfter))
        return refuse(error, "returnAfterMs must be a number of milliseconds up to 600000");
    auto device = std::make_shared<SimSkyletReceiver>(static_cast<uint16_t>(productId), location, config);
    // Without returnAfterMs the -1 makes the unit stay away after the drop. A dropAfterReports of
    // 0 leaves the trigger disarmed.
    if (drops)
        device->dropAfterReports(dropAfter, returns ? static_cast<int>(returnAfter) : -1);
    return device;
}

void SimSkyletReceiver::registerScenarioFamily()
{
    SimBus::registerFamily("SkyletRx", fromScenario);
}
