// The bootloader host's packets, replies and row handling against a port
// that records what is written and answers from a script.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "CyBtldr.h"
#include "NrMsgPort.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two hex digits per byte and skips blanks, so "01 32" gives 0x01, 0x32. Digits must come in
// pairs; std::stoul throws on text that is not a number.
Bytes hexBytes(const char* text)
{
    Bytes out;
    for (const char* p = text; *p;) {
        while (*p == ' ')
            ++p;
        // Trailing blanks lead to the end of the text, where taking two more characters would run
        // past the terminator.
        if (!*p)
            break;
        out.push_back(static_cast<unsigned char>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Answers every read with the next scripted reply, or with a 7-byte
// success reply of the sum kind when nothing is scripted.
class FakePort : public NrMsgPort {
public:
    // maxTransfer is what the host splits its rows by; 64 is the default.
    explicit FakePort(unsigned maxTransfer = 64) : NrMsgPort(kHidMode, maxTransfer, 0, 0) {}
    int write(const void* bytes, unsigned long length) override
    {
        const unsigned char* b = static_cast<const unsigned char*>(bytes);
        // Recorded even when writeResult reports a failure, so tests can still see what was
        // attempted.
        written.emplace_back(b, b + length);
        return writeResult;
    }
    int read(void* buffer, unsigned long length) override
    {
        ++reads;
        // The first four bytes sum to 1, and 0x10000 - 1 is 0xFFFF, hence FF FF.
        Bytes reply = hexBytes("01 00 00 00 FF FF 17");
        if (!replies.empty()) {
            reply = replies.front();
            replies.pop_front();
        }
        // One byte less than asked for, with the buffer untouched. A scripted reply has already
        // been used up by then.
        if (shortRead)
            return static_cast<int>(length) - 1;
        // The reply is cut to the requested length or filled up with zeros, and the full length is
        // reported either way.
        std::memset(buffer, 0, length);
        std::memcpy(buffer, reply.data(), reply.size() < length ? reply.size() : length);
        return static_cast<int>(length);
    }
    std::vector<Bytes> written;
    std::deque<Bytes> replies;
    int writeResult = 0;
    int reads = 0;
    bool shortRead = false;
};

// A reply packet of the sum kind.
Bytes reply(unsigned char status, const Bytes& data)
{
    // Start byte 0x01, status, data length low byte first, data, checksum low byte first, end byte
    // 0x17: seven bytes around the data.
    const size_t n = data.size();
    Bytes r(n + 7, 0);
    r[0] = 0x01;
    r[1] = status;
    r[2] = static_cast<unsigned char>(n);
    r[3] = static_cast<unsigned char>(n >> 8);
    for (size_t i = 0; i < n; ++i)
        r[4 + i] = data[i];
    unsigned sum = 0;
    for (size_t i = 0; i < n + 4; ++i)
        sum += r[i];
    // The two's complement of the sum over everything before the checksum. For status 0 and the
    // single data byte 0x42 the sum is 0x44, the checksum 0xFFBC, and the packet carries BC FF.
    const unsigned c = (0x10000u - (sum & 0xFFFFu)) & 0xFFFFu;
    r[n + 4] = static_cast<unsigned char>(c);
    r[n + 5] = static_cast<unsigned char>(c >> 8);
    r[n + 6] = 0x17;
    return r;
}

// The reply to Get Flash Size: the first and last valid row, each low byte first. flashSize(0x20,
// 0xFF) carries 20 00 FF 00.
Bytes flashSize(unsigned first, unsigned last)
{
    return reply(0, {static_cast<unsigned char>(first), static_cast<unsigned char>(first >> 8),
                     static_cast<unsigned char>(last), static_cast<unsigned char>(last >> 8)});
}

} // namespace

TEST(CyBtldrPackets, ByteForByte)
{
    CyBtldr host;
    unsigned char packet[CyBtldr::kMaxPacket];
    size_t size = 0, replySize = 0;

    ASSERT_EQ(host.CreateGetFlashSizeCmd(0, packet, &size, &replySize), 0);
    // 01 + 32 + 01 gives 0x34, and 0x10000 - 0x34 is 0xFFCC, sent as CC FF.
    EXPECT_EQ(Bytes(packet, packet + size), hexBytes("01 32 01 00 00 CC FF 17"));
    // Seven framing bytes and four data bytes for the two row numbers.
    EXPECT_EQ(replySize, 11u);
    ASSERT_EQ(host.CreateExitBootLoaderCmd(0, packet, &size, &replySize), 0);
    EXPECT_EQ(Bytes(packet, packet + size), hexBytes("01 3B 01 00 00 C3 FF 17"));
    // Zero means that no reply is to be read after this command.
    EXPECT_EQ(replySize, 0u);
    ASSERT_EQ(host.CreateEnterBootLoaderCmd(packet, &size, &replySize), 0);
    EXPECT_EQ(Bytes(packet, packet + size), hexBytes("01 38 00 00 C7 FF 17"));
    EXPECT_EQ(replySize, 15u);

    // The row line's data, parsed, go out as one Program Row.
    const char* line = ":0000010004010203040A";
    // The line holds array 00, row 0001, size 0004, four data bytes and the checksum 0A. The array
    // id starts at 9 so that a parser leaving it unset would show.
    unsigned char arrayId = 9, checksum = 0, data[16];
    unsigned short row = 0, rowSize = 0;
    ASSERT_EQ(CyBtldr_ParseRowData(std::strlen(line), line, &arrayId, &row, data, sizeof data, &rowSize, &checksum),
              0);
    EXPECT_EQ(arrayId, 0);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(rowSize, 4);
    EXPECT_EQ(checksum, 0x0A);
    ASSERT_EQ(host.CreateProgramRowCmd(arrayId, row, data, rowSize, packet, &size, &replySize), 0);
    // The row is high byte first in the text but low byte first in the packet: 0001 becomes 01 00.
    // The length 7 covers the array, two row bytes and four data bytes; the line's own checksum 0A
    // is not sent.
    EXPECT_EQ(Bytes(packet, packet + size), hexBytes("01 39 07 00 00 01 00 01 02 03 04 B4 FF 17"));

    host.SetCheckSumType(CRC_CHECKSUM);
    ASSERT_EQ(host.CreateEnterBootLoaderCmd(packet, &size, &replySize), 0);
    EXPECT_EQ(Bytes(packet, packet + size), hexBytes("01 38 00 00 A0 09 17"));
    // CrcChecksum gives the plain CRC, while ComputeChecksum gives it with its bytes swapped,
    // which is the order in which the packet needs it.
    EXPECT_EQ(CyBtldr::CrcChecksum(reinterpret_cast<const unsigned char*>("123456789"), 9), 0x906E);
    EXPECT_EQ(host.ComputeChecksum(reinterpret_cast<const unsigned char*>("123456789"), 9), 0x6E90);
    EXPECT_EQ(host.ComputeChecksum(nullptr, 0), 0);
    host.SetCheckSumType(SUM_CHECKSUM);
    EXPECT_EQ(host.ComputeChecksum(nullptr, 0), 0);

    // The kind is the host's own.
    CyBtldr other;
    other.SetCheckSumType(CRC_CHECKSUM);
    ASSERT_EQ(host.CreateEnterBootLoaderCmd(packet, &size, &replySize), 0);
    // Byte 4 is the low checksum byte. 0xC7 belongs to the sum kind, so the setting made on the
    // other host has not reached this one.
    EXPECT_EQ(packet[4], 0xC7);
}

// The most data one packet may carry is the transfer size less 11: 53 bytes for 64, and 1 byte for
// 12. While more than that remains, Send Data packets of 7 + n bytes go out; the rest travels in a
// Program Row of 10 + n bytes. For 54 bytes that makes 60 and 11.
TEST(CyBtldrPackets, ProgramRowSplitsAtTheTransferSize)
{
    struct Case {
        unsigned maxTransfer;
        unsigned rowBytes;
        std::vector<size_t> packetSizes; // every packet written, in order (after Get Flash Size)
    } cases[] = {
        {64, 53, {63}},                 // fits one Program Row
        {64, 54, {60, 11}},             // one Send Data of 53 and a Program Row of 1
        {64, 288, {60, 60, 60, 60, 60, 33}}, // five Send Data of 53, Program Row of 23
        {64, 0, {10}},
        {12, 3, {8, 8, 11}},            // pieces of 1 byte
    };
    for (const Case& c : cases) {
        FakePort port(c.maxTransfer);
        // Only the flash size query needs a scripted reply; the port's standard success reply
        // answers the rest.
        port.replies.push_back(flashSize(0, 255));
        CyBtldr host;
        host.initialize(&port);
        Bytes data(c.rowBytes, 0x5A);
        EXPECT_EQ(host.ProgramRow(0, 7, data.data(), static_cast<unsigned short>(data.size())), 0) << c.rowBytes;
        // The extra packet is the Get Flash Size query that comes before the row, which is why the
        // sizes are compared from index 1.
        ASSERT_EQ(port.written.size(), c.packetSizes.size() + 1) << c.rowBytes;
        for (size_t i = 0; i < c.packetSizes.size(); ++i) {
            EXPECT_EQ(port.written[i + 1].size(), c.packetSizes[i]) << c.rowBytes << " packet " << i;
            // Only the last packet is a Program Row, 0x39; those before it are Send Data, 0x37.
            const unsigned char expected = i + 1 == c.packetSizes.size() ? 0x39 : 0x37;
            EXPECT_EQ(port.written[i + 1][1], expected);
        }
    }
    // A transfer size that cannot carry a byte of Send Data is refused.
    FakePort tiny(11);
    tiny.replies.push_back(flashSize(0, 255));
    CyBtldr host;
    host.initialize(&tiny);
    Bytes data(40, 1);
    EXPECT_EQ(host.ProgramRow(0, 7, data.data(), 40), kCyBtldrErrLength);
    EXPECT_EQ(tiny.written.size(), 1u); // the flash size only
}

TEST(CyBtldrPackets, RowsAreValidatedAgainstTheArrayOnce)
{
    FakePort port;
    CyBtldr host;
    host.initialize(&port);
    // The array number is checked before the flash size is asked for, so nothing goes out.
    EXPECT_EQ(host.EraseRow(4, 0), kCyBtldrErrArray);
    EXPECT_TRUE(port.written.empty());

    // One scripted reply serves three calls, because the host remembers the range. Both of its
    // ends are valid rows, and 0x1F, one below, is refused without any traffic.
    port.replies.push_back(flashSize(0x20, 0xFF));
    EXPECT_EQ(host.EraseRow(0, 0x20), 0);
    EXPECT_EQ(host.EraseRow(0, 0xFF), 0);
    EXPECT_EQ(host.EraseRow(0, 0x1F), kCyBtldrErrRow);
    ASSERT_EQ(port.written.size(), 3u); // flash size, two erases
    EXPECT_EQ(port.written[0][1], 0x32);
    // Three data bytes, the array and the row low byte first. They sum with the header to 0x58,
    // which gives the checksum 0xFFA8.
    EXPECT_EQ(port.written[1], hexBytes("01 34 03 00 00 20 00 A8 FF 17"));

    // Enter Bootloader clears the ranges learnt.
    port.replies.push_back(reply(0, {0x69, 0x30, 0x12, 0x2E, 0x00, 0x03, 0x02, 0x01}));
    unsigned long version = 0;
    EXPECT_EQ(host.StartBootloadOperation(0x2E123069, 0, &version), 0);
    EXPECT_EQ(version, 0x010203u);
    port.replies.push_back(flashSize(0x20, 0xFF));
    EXPECT_EQ(host.EraseRow(0, 0x30), 0);
    // The packet before the erase is a fresh Get Flash Size query, which shows that the old range
    // was dropped.
    EXPECT_EQ(port.written[port.written.size() - 2][1], 0x32);
}

TEST(CyBtldrPackets, StartChecksSiliconAndBootloaderVersion)
{
    // Each refused reply differs from the accepted one in a single point: the silicon id, the
    // revision, the highest version byte, or a status other than 0. The device's status is
    // returned in the low bits, combined with kCyBtldrErrStatus.
    struct Case {
        Bytes enter;
        int result;
    } cases[] = {
        {reply(0, {0x69, 0x30, 0x12, 0x2E, 0x00, 0x03, 0x02, 0x01}), 0},
        {reply(0, {0x69, 0x30, 0x12, 0x2F, 0x00, 0x03, 0x02, 0x01}), kCyBtldrErrDevice},
        {reply(0, {0x69, 0x30, 0x12, 0x2E, 0x01, 0x03, 0x02, 0x01}), kCyBtldrErrDevice},
        {reply(0, {0x69, 0x30, 0x12, 0x2E, 0x00, 0x03, 0x02, 0x02}), kCyBtldrErrVersion},
        {reply(5, {}), kCyBtldrErrStatus | 5},
    };
    for (const Case& c : cases) {
        // A new port and host for each case, so that nothing learnt from one reply affects the
        // next.
        FakePort port;
        port.replies.push_back(c.enter);
        CyBtldr host;
        host.initialize(&port);
        unsigned long version = 0;
        EXPECT_EQ(host.StartBootloadOperation(0x2E123069, 0, &version), c.result);
    }
}

TEST(CyBtldrReplies, ParsingChecksStatusFramingAndChecksum)
{
    CyBtldr host;
    unsigned char status = 0, valid = 0, checksum = 0;
    Bytes good = reply(0, {0x42});
    EXPECT_EQ(host.ParseVerifyRowCmdResult(good.data(), good.size(), &checksum, &status), 0);
    EXPECT_EQ(checksum, 0x42);

    // A nonzero status is reported before length and framing are looked at, so three bytes are
    // enough for it; a single byte has no status and counts as too short. The seven-byte packet is
    // well formed but lacks the one data byte this result needs. In the checksum case byte 5 is
    // the low checksum byte, right after the data.
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
    } cases[] = {
        {"status first, even when malformed", hexBytes("00 07 00"), kCyBtldrErrStatus | 7},
        {"wrong start byte", [] { Bytes b = reply(0, {1}); b[0] = 2; return b; }(), kCyBtldrErrData},
        {"wrong end byte", [] { Bytes b = reply(0, {1}); b.back() = 0x16; return b; }(), kCyBtldrErrData},
        {"wrong length field", [] { Bytes b = reply(0, {1}); b[2] = 2; return b; }(), kCyBtldrErrData},
        {"wrong checksum", [] { Bytes b = reply(0, {1}); b[5] ^= 1; return b; }(), kCyBtldrErrData},
        {"too short", reply(0, {}), kCyBtldrErrLength},
        {"one byte", hexBytes("01"), kCyBtldrErrLength},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host.ParseVerifyChecksumCmdResult(c.bytes.data(), c.bytes.size(), &valid, &status), c.result)
            << c.name;

    // A CRC host checks replies with its own kind.
    CyBtldr crc;
    crc.SetCheckSumType(CRC_CHECKSUM);
    // The same packet was accepted above by a host of the sum kind.
    EXPECT_EQ(crc.ParseVerifyRowCmdResult(good.data(), good.size(), &checksum, &status), kCyBtldrErrData);
}

TEST(CyBtldrReplies, TransferFailuresAndTheApplicationCommands)
{
    FakePort port;
    CyBtldr host;
    // No port has been given to the host yet, and that is reported as an error of its own.
    EXPECT_EQ(host.VerifyApplication(), kCyBtldrErrNoPort);
    EXPECT_EQ(host.EndBootloadOperation(), kCyBtldrErrNoPort);
    host.initialize(&port);

    port.shortRead = true;
    EXPECT_EQ(host.VerifyApplication(), kCyBtldrErrComm);
    port.shortRead = false;
    // VerifyApplication returns the port's own error unchanged, while EndBootloadOperation
    // combines it with kCyBtldrErrComm.
    port.writeResult = -1003;
    EXPECT_EQ(host.VerifyApplication(), -1003);
    EXPECT_EQ(host.EndBootloadOperation(), -1003 | kCyBtldrErrComm);
    port.writeResult = 0;

    const int readsBefore = port.reads;
    EXPECT_EQ(host.EndBootloadOperation(), 0);
    EXPECT_EQ(port.reads, readsBefore); // Exit Bootloader reads no reply

    // The transfer succeeds, but a data byte of 0 says the application is not valid, and that is
    // returned as a checksum error.
    port.replies.push_back(reply(0, {0}));
    EXPECT_EQ(host.VerifyApplication(), kCyBtldrErrChecksum);
    port.replies.push_back(reply(0, {1, 0}));
    unsigned char valid = 9, active = 9;
    EXPECT_EQ(host.GetApplicationStatus(0, &valid, &active), 0);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(host.SetApplicationStatus(1), 0);
    // 01 + 36 + 01 + 01 gives 0x39, hence the checksum 0xFFC7.
    EXPECT_EQ(port.written.back(), hexBytes("01 36 01 00 01 C7 FF 17"));

    // Every byte differs from the others, so a shifted or swapped copy would show.
    Bytes meta(56);
    for (size_t i = 0; i < meta.size(); ++i)
        meta[i] = static_cast<unsigned char>(i);
    port.replies.push_back(reply(0, meta));
    unsigned char out[56] = {};
    EXPECT_EQ(host.GetMetadata(out), 0);
    EXPECT_EQ(Bytes(out, out + 56), meta);

    // A row whose checksum differs.
    port.replies.push_back(flashSize(0, 255));
    port.replies.push_back(reply(0, {0x10}));
    EXPECT_EQ(host.VerifyRow(1, 3, 0x11), kCyBtldrErrChecksum);
}

TEST(CyacdText, HeaderAndRowParsing)
{
    unsigned long id = 0;
    unsigned char revision = 0, kind = 7;
    // The text has 13 characters but only 12 are passed, so the last field is the blank and the
    // first 0 after it.
    EXPECT_EQ(CyBtldr_ParseHeader(12, "2E12306900 01", &id, &revision, &kind), 0);
    EXPECT_EQ(kind, 0); // the blank counts as the digit 0
    EXPECT_EQ(CyBtldr_ParseHeader(12, "2E1230690101", &id, &revision, &kind), 0);
    EXPECT_EQ(id, 0x2E123069u);
    EXPECT_EQ(revision, 1);
    EXPECT_EQ(kind, 1);
    // A header of ten digits has no checksum kind. The caller's value stays as it is, so it must
    // be set beforehand.
    kind = 7;
    EXPECT_EQ(CyBtldr_ParseHeader(10, "2E12306900", &id, &revision, &kind), 0);
    EXPECT_EQ(kind, 7);
    // Only the sum and the CRC kinds exist.
    for (const char* header : {"2E1230690102", "2E12306901FF"}) {
        kind = 7;
        EXPECT_EQ(CyBtldr_ParseHeader(12, header, &id, &revision, &kind), kCyBtldrErrLength) << header;
        EXPECT_EQ(kind, 7) << header;
    }
    // Only 10 or 12 digits are accepted: 8 lack the revision and 11 end in half a byte.
    EXPECT_EQ(CyBtldr_ParseHeader(8, "2E123069", &id, &revision, &kind), kCyBtldrErrLength);
    EXPECT_EQ(CyBtldr_ParseHeader(11, "2E123069000", &id, &revision, &kind), kCyBtldrErrLength);
    // A character that is no hex digit counts as 0 and raises no error, which is how the blank
    // above passes.
    EXPECT_EQ(CyBtldr_FromHex('g'), 0);
    EXPECT_EQ(CyBtldr_FromHex('F'), 15);

    // The size field counts the data without the checksum byte that closes the line. In the second
    // case five bytes follow a size of 5, but the last is the checksum, which leaves four.
    struct Case {
        const char* line;
        size_t capacity;
        int result;
    } cases[] = {
        {":0000010004010203040A", 16, 0},
        {":00000100050102030400", 16, kCyBtldrErrData},  // size 5, four bytes
        {"00000100040102030400A", 16, 5},                // no colon
        {":00001", 16, kCyBtldrErrLength},               // shorter than 7
        {":0000010004010203040", 16, kCyBtldrErrLength}, // odd digits
        {":0000010004010203040A", 3, kCyBtldrErrLength}, // more data than the buffer holds
        {":000001", 16, kCyBtldrErrData},                // no size field
    };
    for (const Case& c : cases) {
        unsigned char arrayId = 0, checksum = 0, data[16];
        unsigned short row = 0, size = 0;
        EXPECT_EQ(CyBtldr_ParseRowData(std::strlen(c.line), c.line, &arrayId, &row, data, c.capacity, &size,
                                       &checksum),
                  c.result)
            << c.line;
    }
    // A line longer than the parser's buffer is refused, not overrun.
    std::string longLine = ":" + std::string(1000, '0');
    // The 500 bytes of the line would fit into these 512, so the refusal comes from the parser's
    // own limit and not from the capacity given.
    unsigned char arrayId = 0, checksum = 0, data[512];
    unsigned short row = 0, size = 0;
    EXPECT_EQ(CyBtldr_ParseRowData(longLine.size(), longLine.c_str(), &arrayId, &row, data, sizeof data, &size,
                                   &checksum),
              kCyBtldrErrLength);
}

TEST(CyacdText, FileIsReadLineByLine)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/cyacd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/image.cyacd";
    const std::string longest(767, 'A');
    {
        // The stream lives in a block of its own, so the file is flushed and closed before the
        // reader opens it.
        std::ofstream out(path, std::ios::binary);
        out << "2E1230690000\r\n"
            << ":0000010004010203040A\n"  // a bare LF
            << "\r\n"                     // an empty line
            << longest << "\r\n"          // the longest that fits, without its CR LF
            << std::string(768, 'B') << "\r\n" // one too many: refused and passed over
            << "last line";                 // no line end at the end of the file
    }
    // Starts at a wrong value to show that a failed read sets the length to 0.
    unsigned int length = 99;
    char line[kCyBtldrLineBuffer];
    EXPECT_EQ(CyBtldr_ReadLine(&length, line), kCyBtldrErrFile); // nothing open
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(CyBtldr_CloseDataFile(), kCyBtldrOk);

    ASSERT_EQ(CyBtldr_OpenDataFile(path.c_str()), kCyBtldrOk);
    // The overlong line is used up in full, so the read after it gives the last line and not the
    // remaining characters. At the end of the file every further read fails in the same way.
    struct Expected {
        int result;
        std::string text;
    } expected[] = {
        {kCyBtldrOk, "2E1230690000"}, {kCyBtldrOk, ":0000010004010203040A"}, {kCyBtldrOk, ""},
        {kCyBtldrOk, longest},        {kCyBtldrErrLength, ""},                {kCyBtldrOk, "last line"},
        {kCyBtldrErrFile, ""},        {kCyBtldrErrFile, ""},
    };
    for (const Expected& e : expected) {
        length = 99;
        // Filled with 'x' so that a missing terminator cannot pass unnoticed, not even for the
        // empty line or a failed read.
        std::memset(line, 'x', sizeof line);
        EXPECT_EQ(CyBtldr_ReadLine(&length, line), e.result) << e.text.substr(0, 20);
        EXPECT_EQ(length, e.text.size());
        EXPECT_EQ(std::string(line), e.text);
    }
    // The first line goes to the header parser as the programmer gives it.
    ASSERT_EQ(CyBtldr_OpenDataFile(path.c_str()), kCyBtldrOk); // a second open starts again
    ASSERT_EQ(CyBtldr_ReadLine(&length, line), kCyBtldrOk);
    unsigned long id = 0;
    unsigned char revision = 0, kind = 7;
    EXPECT_EQ(CyBtldr_ParseHeader(length, line, &id, &revision, &kind), kCyBtldrOk);
    EXPECT_EQ(id, 0x2E123069u);
    EXPECT_EQ(CyBtldr_CloseDataFile(), kCyBtldrOk);
    // Closing twice is allowed, and reading after the close fails as it did before the first open.
    EXPECT_EQ(CyBtldr_CloseDataFile(), kCyBtldrOk);
    EXPECT_EQ(CyBtldr_ReadLine(&length, line), kCyBtldrErrFile);

    // What cannot be opened for reading.
    for (const std::string& bad : {std::string(dir) + "/missing.cyacd", std::string(dir), std::string()})
        EXPECT_EQ(CyBtldr_OpenDataFile(bad.c_str()), kCyBtldrErrFile) << bad;
    EXPECT_EQ(CyBtldr_OpenDataFile(nullptr), kCyBtldrErrFile);
    // The failed opens have left no file open to read from.
    EXPECT_EQ(CyBtldr_ReadLine(&length, line), kCyBtldrErrFile);

    // The file goes first, since rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(dir);
}
