/*
 * Runs a PSoC bootload over a borrowed port and decodes the .cyacd text that describes the rows. A
 * step such as EraseRow has a Create builder make the packet and name the reply length. It then
 * calls command, which does one write and one read through TransferData and has parse check the
 * frame; reply data begin at offset 4. StartBootloadOperation belongs first, because it clears the
 * row ranges that ValidateRow caches for the later row steps. Checksum kind, port and ranges are
 * kept per object, while the image file functions share one open file behind a lock.
 */
#include "CyBtldr.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "NrFile.h"
#include "NrMsgPort.h"

namespace {

// Reply data lengths of the commands.
constexpr size_t kFlashSizeData = 4;
// Silicon id (4), silicon revision (1) and bootloader version (3).
constexpr size_t kEnterData = 8;
// One byte for valid, one for active.
constexpr size_t kAppStatusData = 2;

} // namespace

// Until SetCheckSumType is called, packets use the sum; zeroed ranges mean that no flash array has
// been asked about yet.
CyBtldr::CyBtldr() : fPort(nullptr), fChecksum(SUM_CHECKSUM), fValidRows{0, 0, 0, 0} {}

CyBtldr::~CyBtldr() {}

// Only the pointer is stored, so the port must outlive its use here. Cached row ranges are left
// alone; StartBootloadOperation resets them.
int CyBtldr::initialize(IDevicePort* port)
{
    fPort = port;
    return 0;
}

// Two's complement of the 16-bit byte sum, so sum and checksum add up to 0 modulo 65536. The four
// bytes 01 38 00 00 sum to 0x39 and give 0xFFC7; no bytes give 0.
uint16_t CyBtldr::SumChecksum(const unsigned char* bytes, size_t count)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum = static_cast<uint16_t>(sum + bytes[i]);
    return static_cast<uint16_t>(1 + ~sum);
}

// Bitwise CRC-16 taken lowest bit first: 0x8408 is the polynomial 0x1021 with its bits reversed,
// the start value is 0xFFFF and the result is inverted.
uint16_t CyBtldr::CrcChecksum(const unsigned char* bytes, size_t count)
{
    if (count == 0)
        return 0;
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        unsigned data = bytes[i];
        // data shifts right in step with crc, so bit 0 of both is the pair to compare in each
        // round.
        for (int bit = 0; bit < 8; ++bit, data >>= 1) {
            if ((crc ^ data) & 1u)
                crc = static_cast<uint16_t>((crc >> 1) ^ 0x8408);
            else
                crc = static_cast<uint16_t>(crc >> 1);
        }
    }
    return static_cast<uint16_t>(~crc);
}

// Both build and parse come through here, so a change of kind affects what is sent and what is
// accepted alike. Set the kind before the first packet goes out.
uint16_t CyBtldr::ComputeChecksum(const unsigned char* bytes, size_t count) const
{
    if (fChecksum == CRC_CHECKSUM) {
        // Written low byte first, so the packet carries the CRC's high byte first.
        const uint16_t crc = CrcChecksum(bytes, count);
        // A CRC of 0x1234 becomes 0x3412, which build then writes as 0x12, 0x34.
        return static_cast<uint16_t>(crc << 8 | crc >> 8);
    }
    return SumChecksum(bytes, count);
}

// Frame layout: 0x01, command, data length low byte first, data, checksum low byte first, 0x17.
// Enter Bootloader without data becomes 01 38 00 00 C7 FF 17 with the sum checksum. At most 1017
// data bytes fit, and on failure neither packet nor size is written.
int CyBtldr::build(unsigned char cmd, const unsigned char* data, size_t dataSize, unsigned char* packet,
                   size_t* size) const
{
    if (packet == nullptr || size == nullptr || dataSize + kOverhead > kMaxPacket || (dataSize && data == nullptr))
        return kCyBtldrErrLength;
    packet[0] = 0x01;
    packet[1] = cmd;
    packet[2] = static_cast<unsigned char>(dataSize);
    packet[3] = static_cast<unsigned char>(dataSize >> 8);
    if (dataSize)
        std::memcpy(packet + 4, data, dataSize);
    // The checksum covers everything before it, start byte and length included, so it has to be
    // computed after those are in place.
    const uint16_t checksum = ComputeChecksum(packet, dataSize + 4);
    packet[dataSize + 4] = static_cast<unsigned char>(checksum);
    packet[dataSize + 5] = static_cast<unsigned char>(checksum >> 8);
    packet[dataSize + 6] = 0x17;
    *size = dataSize + kOverhead;
    return kCyBtldrOk;
}

// Checks one reply against the number of data bytes its command should return. The caller's status
// is filled in as soon as two bytes are present, even if a later check fails.
int CyBtldr::parse(const unsigned char* reply, size_t size, size_t dataSize, unsigned char* status) const
{
    if (reply == nullptr || size < 2)
        return kCyBtldrErrLength;
    if (status)
        *status = reply[1];
    // The status is examined before the length, so a refusal whose reply differs in size from a
    // successful one is still reported as the refusal. Status 4 gives 0x4004.
    if (reply[1] != 0)
        return kCyBtldrErrStatus | reply[1];
    // From here size is at least kOverhead, which keeps the indexes counted back from the end
    // inside the reply.
    if (size != dataSize + kOverhead)
        return kCyBtldrErrLength;
    const size_t length = static_cast<size_t>(reply[2]) | static_cast<size_t>(reply[3]) << 8;
    if (reply[0] != 0x01 || length != dataSize || reply[size - 1] != 0x17)
        return kCyBtldrErrData;
    const uint16_t checksum = static_cast<uint16_t>(reply[size - 3] | reply[size - 2] << 8);
    // size - 3 leaves out the two checksum bytes and the end byte, the same span that build sums.
    if (checksum != ComputeChecksum(reply, size - 3))
        return kCyBtldrErrData;
    return kCyBtldrOk;
}

// Like the other builders, this sets replySize even if build fails; the result code decides
// whether packet and size may be used.
int CyBtldr::CreateEnterBootLoaderCmd(unsigned char* packet, size_t* size, size_t* replySize) const
{
    *replySize = kOverhead + kEnterData;
    return build(kCyCmdEnterBootloader, nullptr, 0, packet, size);
}

// A reply size of 0 means no answer is to be read; EndBootloadOperation only writes this packet.
int CyBtldr::CreateExitBootLoaderCmd(unsigned char application, unsigned char* packet, size_t* size,
                                     size_t* replySize) const
{
    *replySize = 0;
    return build(kCyCmdExitBootloader, &application, 1, packet, size);
}

// Prefixes the data with the array id and the row number, low byte first. Those three bytes lower
// the data limit to 1014; longer rows have to be split beforehand, as ProgramRow does with Send
// Data.
int CyBtldr::CreateProgramRowCmd(unsigned char arrayId, unsigned short rowNumber, const unsigned char* data,
                                 unsigned short dataSize, unsigned char* packet, size_t* size,
                                 size_t* replySize) const
{
    *replySize = kOverhead;
    // build has its own limit, but it would come too late: the copy into body happens first.
    if (static_cast<size_t>(dataSize) + 3 + kOverhead > kMaxPacket || (dataSize && data == nullptr))
        return kCyBtldrErrLength;
    unsigned char body[kMaxPacket];
    body[0] = arrayId;
    body[1] = static_cast<unsigned char>(rowNumber);
    body[2] = static_cast<unsigned char>(rowNumber >> 8);
    if (dataSize)
        std::memcpy(body + 3, data, dataSize);
    return build(kCyCmdProgramRow, body, static_cast<size_t>(dataSize) + 3, packet, size);
}

// The one data byte expected back is the row's checksum as the bootloader computed it. Row 0x0123
// travels as 0x23, 0x01.
int CyBtldr::CreateVerifyRowCmd(unsigned char arrayId, unsigned short rowNumber, unsigned char* packet, size_t* size,
                                size_t* replySize) const
{
    *replySize = kOverhead + 1;
    const unsigned char body[] = {arrayId, static_cast<unsigned char>(rowNumber),
                                  static_cast<unsigned char>(rowNumber >> 8)};
    return build(kCyCmdVerifyRow, body, sizeof body, packet, size);
}

int CyBtldr::CreateEraseRowCmd(unsigned char arrayId, unsigned short rowNumber, unsigned char* packet, size_t* size,
                               size_t* replySize) const
{
    *replySize = kOverhead;
    const unsigned char body[] = {arrayId, static_cast<unsigned char>(rowNumber),
                                  static_cast<unsigned char>(rowNumber >> 8)};
    return build(kCyCmdEraseRow, body, sizeof body, packet, size);
}

int CyBtldr::CreateVerifyChecksumCmd(unsigned char* packet, size_t* size, size_t* replySize) const
{
    *replySize = kOverhead + 1;
    return build(kCyCmdVerifyChecksum, nullptr, 0, packet, size);
}

int CyBtldr::CreateGetFlashSizeCmd(unsigned char arrayId, unsigned char* packet, size_t* size,
                                   size_t* replySize) const
{
    *replySize = kOverhead + kFlashSizeData;
    return build(kCyCmdGetFlashSize, &arrayId, 1, packet, size);
}

// Carries bare row bytes with no array or row number; the Program Row packet that follows names
// the destination.
int CyBtldr::CreateSendDataCmd(const unsigned char* data, unsigned short dataSize, unsigned char* packet,
                               size_t* size, size_t* replySize) const
{
    *replySize = kOverhead;
    return build(kCyCmdSendData, data, dataSize, packet, size);
}

int CyBtldr::CreateSyncBootLoaderCmd(unsigned char* packet, size_t* size, size_t* replySize) const
{
    *replySize = kOverhead;
    return build(kCyCmdSync, nullptr, 0, packet, size);
}

int CyBtldr::CreateGetAppStatusCmd(unsigned char application, unsigned char* packet, size_t* size,
                                   size_t* replySize) const
{
    *replySize = kOverhead + kAppStatusData;
    return build(kCyCmdGetAppStatus, &application, 1, packet, size);
}

int CyBtldr::CreateSetActiveAppCmd(unsigned char application, unsigned char* packet, size_t* size,
                                   size_t* replySize) const
{
    *replySize = kOverhead;
    return build(kCyCmdSetActiveApp, &application, 1, packet, size);
}

int CyBtldr::CreateGetMetadataCmd(unsigned char application, unsigned char* packet, size_t* size,
                                  size_t* replySize) const
{
    *replySize = kOverhead + kMetadataSize;
    return build(kCyCmdGetMetadata, &application, 1, packet, size);
}

// Multi-byte values arrive low byte first: version bytes 1E 01 01 at offsets 9 to 11 give
// 0x01011E. Outputs other than status are written only when the whole reply passed parse, and must
// not be null.
int CyBtldr::ParseEnterBootLoaderCmdResult(const unsigned char* reply, size_t size, unsigned long* siliconId,
                                           unsigned char* siliconRevision, unsigned long* bootloaderVersion,
                                           unsigned char* status) const
{
    const int r = parse(reply, size, kEnterData, status);
    if (r != kCyBtldrOk)
        return r;
    *siliconId = static_cast<unsigned long>(reply[4]) | static_cast<unsigned long>(reply[5]) << 8
                 | static_cast<unsigned long>(reply[6]) << 16 | static_cast<unsigned long>(reply[7]) << 24;
    *siliconRevision = reply[8];
    *bootloaderVersion = static_cast<unsigned long>(reply[9]) | static_cast<unsigned long>(reply[10]) << 8
                         | static_cast<unsigned long>(reply[11]) << 16;
    return kCyBtldrOk;
}

int CyBtldr::ParseProgramRowCmdResult(const unsigned char* reply, size_t size, unsigned char* status) const
{
    return parse(reply, size, 0, status);
}

// checksum is left untouched unless the reply passed, so check the result code before using it.
int CyBtldr::ParseVerifyRowCmdResult(const unsigned char* reply, size_t size, unsigned char* checksum,
                                     unsigned char* status) const
{
    const int r = parse(reply, size, 1, status);
    if (r == kCyBtldrOk)
        *checksum = reply[4];
    return r;
}

int CyBtldr::ParseEraseRowCmdResult(const unsigned char* reply, size_t size, unsigned char* status) const
{
    return parse(reply, size, 0, status);
}

int CyBtldr::ParseVerifyChecksumCmdResult(const unsigned char* reply, size_t size, unsigned char* valid,
                                          unsigned char* status) const
{
    const int r = parse(reply, size, 1, status);
    if (r == kCyBtldrOk)
        *valid = reply[4];
    return r;
}

// Both row numbers arrive low byte first, the first row before the last; ValidateRow treats the
// pair as inclusive.
int CyBtldr::ParseGetFlashSizeCmdResult(const unsigned char* reply, size_t size, unsigned short* firstRow,
                                        unsigned short* lastRow, unsigned char* status) const
{
    const int r = parse(reply, size, kFlashSizeData, status);
    if (r == kCyBtldrOk) {
        *firstRow = static_cast<unsigned short>(reply[4] | reply[5] << 8);
        *lastRow = static_cast<unsigned short>(reply[6] | reply[7] << 8);
    }
    return r;
}

int CyBtldr::ParseSendDataCmdResult(const unsigned char* reply, size_t size, unsigned char* status) const
{
    return parse(reply, size, 0, status);
}

int CyBtldr::ParseGetAppStatusCmdResult(const unsigned char* reply, size_t size, unsigned char* valid,
                                        unsigned char* active, unsigned char* status) const
{
    const int r = parse(reply, size, kAppStatusData, status);
    if (r == kCyBtldrOk) {
        *valid = reply[4];
        *active = reply[5];
    }
    return r;
}

int CyBtldr::ParseSetActiveAppCmdResult(const unsigned char* reply, size_t size, unsigned char* status) const
{
    return parse(reply, size, 0, status);
}

int CyBtldr::ParseGetMetadataCmdResult(const unsigned char* reply, size_t size, unsigned char* metadata,
                                       unsigned char* status) const
{
    const int r = parse(reply, size, kMetadataSize, status);
    if (r == kCyBtldrOk)
        std::memcpy(metadata, reply + 4, kMetadataSize);
    return r;
}

int CyBtldr::ParseMetadataCmdResult(const unsigned char* reply, size_t size, unsigned char* metadata,
                                    unsigned char* status) const
{
    return ParseGetMetadataCmdResult(reply, size, metadata, status);
}

int CyBtldr::ParseDefaultCmdResult(const unsigned char* reply, size_t size, unsigned char* status) const
{
    return parse(reply, size, 0, status);
}

// A nonzero write result is returned unchanged, whereas every read that does not give exactly
// replyLength bytes becomes kCyBtldrErrComm. reply must have room for replyLength bytes.
int CyBtldr::TransferData(const unsigned char* packet, size_t packetLength, unsigned char* reply,
                          size_t replyLength)
{
    if (fPort == nullptr)
        return kCyBtldrErrNoPort;
    const int w = fPort->write(packet, packetLength);
    if (w != 0)
        return w;
    const int r = fPort->read(reply, replyLength);
    return r == static_cast<int>(replyLength) ? kCyBtldrOk : kCyBtldrErrComm;
}

// replySize has to equal kOverhead + replyData, or parse rejects the reply with kCyBtldrErrLength.
// A bootloader status is not lost: it comes back in the low byte of the result.
int CyBtldr::command(const unsigned char* packet, size_t packetSize, unsigned char* reply, size_t replySize,
                     size_t replyData)
{
    const int r = TransferData(packet, packetSize, reply, replySize);
    if (r != kCyBtldrOk)
        return r;
    unsigned char status = 0;
    return parse(reply, replySize, replyData, &status);
}

// Enters the bootloader and confirms that it is the expected chip before any row is touched. The
// version is handed out ahead of the device check, so a caller can see it even when the result is
// kCyBtldrErrDevice or kCyBtldrErrVersion.
int CyBtldr::StartBootloadOperation(unsigned long expectedSiliconId, unsigned char expectedSiliconRevision,
                                    unsigned long* bootloaderVersion)
{
    // Ranges from an earlier operation may belong to another device, so they are forgotten before
    // anything is sent.
    std::memset(fValidRows, 0, sizeof fValidRows);
    unsigned char packet[kMaxPacket], reply[kMaxPacket];
    size_t size = 0, replySize = 0;
    int r = CreateEnterBootLoaderCmd(packet, &size, &replySize);
    if (r == kCyBtldrOk)
        r = command(packet, size, reply, replySize, kEnterData);
    if (r != kCyBtldrOk)
        return r;
    unsigned long siliconId = 0, version = 0;
    unsigned char revision = 0, status = 0;
    // The result can be ignored, since command has just run the same checks on this reply.
    ParseEnterBootLoaderCmdResult(reply, replySize, &siliconId, &revision, &version, &status);
    if (bootloaderVersion)
        *bootloaderVersion = version;
    // unsigned long is 64 bits wide on some platforms; the masks limit the comparison to the four
    // id bytes that the reply carries.
    if ((siliconId & 0xFFFFFFFFul) != (expectedSiliconId & 0xFFFFFFFFul) || revision != expectedSiliconRevision)
        return kCyBtldrErrDevice;
    // Offset 11 is the highest byte of the three-byte version, so versions 0x010000 to 0x01FFFF
    // are accepted.
    if (reply[11] != 1)
        return kCyBtldrErrVersion;
    return kCyBtldrOk;
}

// Asks the bootloader for an array's row range on first use and answers from the cache afterwards.
// The row steps call it first, so an out-of-range row fails before its own command is sent.
int CyBtldr::ValidateRow(unsigned char arrayId, unsigned short rowNumber)
{
    // Besides being the protocol check here, this keeps the index within the four entries of
    // fValidRows.
    if (arrayId > 3)
        return kCyBtldrErrArray;
    if (fValidRows[arrayId] == 0) {
        unsigned char packet[kMaxPacket], reply[kMaxPacket];
        size_t size = 0, replySize = 0;
        int r = CreateGetFlashSizeCmd(arrayId, packet, &size, &replySize);
        if (r == kCyBtldrOk)
            r = command(packet, size, reply, replySize, kFlashSizeData);
        if (r != kCyBtldrOk)
            return r;
        unsigned short first = 0, last = 0;
        unsigned char status = 0;
        ParseGetFlashSizeCmdResult(reply, replySize, &first, &last, &status);
        // First row 16 and last row 255 are stored as 0x1000FF. A range of only row 0 packs to 0,
        // the mark for unknown, so it is simply asked for again on the next call.
        fValidRows[arrayId] = static_cast<uint64_t>(first) << 16 | last;
    }
    const unsigned first = static_cast<unsigned>(fValidRows[arrayId] >> 16) & 0xFFFF;
    const unsigned last = static_cast<unsigned>(fValidRows[arrayId]) & 0xFFFF;
    return rowNumber < first || rowNumber > last ? kCyBtldrErrRow : kCyBtldrOk;
}

int CyBtldr::EraseRow(unsigned char arrayId, unsigned short rowNumber)
{
    int r = ValidateRow(arrayId, rowNumber);
    if (r != kCyBtldrOk)
        return r;
    unsigned char packet[kMaxPacket], reply[kMaxPacket];
    size_t size = 0, replySize = 0;
    r = CreateEraseRowCmd(arrayId, rowNumber, packet, &size, &replySize);
    return r != kCyBtldrOk ? r : command(packet, size, reply, replySize, 0);
}

// Sends a row in as many Send Data packets as the port's transfer size requires, then a Program
// Row packet with the rest, which also names the row. The first failing packet ends the sequence,
// and its code is returned.
int CyBtldr::ProgramRow(unsigned char arrayId, unsigned short rowNumber, const unsigned char* data,
                        unsigned short dataSize)
{
    int r = ValidateRow(arrayId, rowNumber);
    if (r != kCyBtldrOk)
        return r;
    // MaxTransferSize is called directly below, and a cached range lets ValidateRow succeed
    // without ever touching the port.
    if (fPort == nullptr)
        return kCyBtldrErrNoPort;
    if (dataSize != 0 && data == nullptr)
        return kCyBtldrErrLength;
    // A Send Data packet must carry at least one byte, or the split never ends.
    const unsigned maxTransfer = fPort->MaxTransferSize();
    if (maxTransfer < kOverhead + 5)
        return kCyBtldrErrLength;
    // The smaller of what the port takes and the 1017 data bytes that build accepts. With a
    // transfer size of 64 a piece is 53 bytes, which makes a 60-byte packet.
    const size_t piece = maxTransfer - (kOverhead + 4) < kMaxPacket - kOverhead ? maxTransfer - (kOverhead + 4)
                                                                               : kMaxPacket - kOverhead;
    unsigned char packet[kMaxPacket], reply[kMaxPacket];
    size_t size = 0, replySize = 0;
    size_t offset = 0, remaining = dataSize;
    // For 128 bytes and a transfer size of 64, two pieces of 53 go out and 22 bytes stay for
    // Program Row. Inside the loop remaining is greater than maxTransfer - 11 and piece is not, so
    // the subtraction cannot wrap and at least one byte is left over.
    while (remaining + kOverhead + 4 > maxTransfer) {
        r = CreateSendDataCmd(data + offset, static_cast<unsigned short>(piece), packet, &size, &replySize);
        if (r == kCyBtldrOk)
            r = command(packet, size, reply, replySize, 0);
        if (r != kCyBtldrOk)
            return r;
        offset += piece;
        remaining -= piece;
    }
    // With no data the loop never runs, and a null pointer is passed on without arithmetic on it.
    r = CreateProgramRowCmd(arrayId, rowNumber, data ? data + offset : nullptr, static_cast<unsigned short>(remaining),
                            packet, &size, &replySize);
    return r != kCyBtldrOk ? r : command(packet, size, reply, replySize, 0);
}

// Compares the bootloader's checksum of the row with the caller's value as given; nothing is
// computed on this side. A mismatch gives kCyBtldrErrChecksum, distinct from a failed exchange.
int CyBtldr::VerifyRow(unsigned char arrayId, unsigned short rowNumber, unsigned char checksum)
{
    int r = ValidateRow(arrayId, rowNumber);
    if (r != kCyBtldrOk)
        return r;
    unsigned char packet[kMaxPacket], reply[kMaxPacket];
    size_t size = 0, replySize = 0;
    r = CreateVerifyRowCmd(arrayId, rowNumber, packet, &size, &replySize);
    if (r == kCyBtldrOk)
        r = command(packet, size, reply, replySize, 1);
    if (r != kCyBtldrOk)
        return r;
    return reply[4] == checksum ? kCyBtldrOk : kCyBtldrErrChecksum;
}

// Asks for application 0. metadata needs room for kMetadataSize bytes, or may be null to run the
// exchange without keeping the data.
int CyBtldr::GetMetadata(unsigned char* metadata)
{
    unsigned char packet[kMaxPacket], reply[kMaxPacket];
    size_t size = 0, replySize = 0;
    int r = CreateGetMetadataCmd(0, packet, &size, &replySize);
    if (r == kCyBtldrOk)
        r = command(packet, size, reply, replySize, kMetadataSize);
    if (r == kCyBtldrOk && metadata)
        std::memcpy(metadata, reply + 4, kMetadataSize);
    return r;
}

// Writes Exit Bootloader for application 0 and does not wait for a reply, so success means only
// that the packet was written.
int CyBtldr::EndBootloadOperation()
{
    if (fPort == nullptr)
        return kCyBtldrErrNoPort;
    unsigned char packet[kMaxPacket];
    size_t size = 0, replySize = 0;
    int r = CreateExitBootLoaderCmd(0, packet, &size, &replySize);
    if (r != kCyBtldrOk)
        return r;
    const int w = fPort->write(packet, size);
    // The port's own code stays visible under the kCyBtldrErrComm bit: a write result of 5 gives
    // 0x2005.
    return w == 0 ? kCyBtldrOk : (w | kCyBtldrErrComm);
}

// Either output may be null if the caller does not need it; both keep their values when the
// exchange fails.
int CyBtldr::GetApplicationStatus(unsigned char application, unsigned char* valid, unsigned char* active)
{
    unsigned char packet[kMaxPacket], reply[kMaxPacket];
    size_t size = 0, replySize = 0;
    int r = CreateGetAppStatusCmd(application, packet, &size, &replySize);
    if (r == kCyBtldrOk)
        r = command(packet, size, reply, replySize, kAppStatusData);
    if (r == kCyBtldrOk) {
        if (valid)
            *valid = reply[4];
        if (active)
            *active = reply[5];
    }
    return r;
}

int CyBtldr::SetApplicationStatus(unsigned char application)
{
    unsigned char packet[kMaxPacket], reply[kMaxPacket];
    size_t size = 0, replySize = 0;
    int r = CreateSetActiveAppCmd(application, packet, &size, &replySize);
    return r != kCyBtldrOk ? r : command(packet, size, reply, replySize, 0);
}

// The exchange and the verdict are separate: a good reply whose data byte is 0 means the
// application did not verify and gives kCyBtldrErrChecksum.
int CyBtldr::VerifyApplication()
{
    unsigned char packet[kMaxPacket], reply[kMaxPacket];
    size_t size = 0, replySize = 0;
    int r = CreateVerifyChecksumCmd(packet, &size, &replySize);
    if (r == kCyBtldrOk)
        r = command(packet, size, reply, replySize, 1);
    if (r != kCyBtldrOk)
        return r;
    return reply[4] != 0 ? kCyBtldrOk : kCyBtldrErrChecksum;
}

unsigned char CyBtldr_FromHex(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned char>(c - 'A' + 10);
    return 0;
}

// The capacity is checked before the first byte is written, and count is set only on success. "3F"
// gives 3 << 4 | 15 = 0x3F; a character that is no digit does not cause an error but decodes as 0.
int CyBtldr_FromAscii(size_t length, const char* text, size_t* count, unsigned char* bytes, size_t capacity)
{
    if (length % 2 != 0 || (length && text == nullptr) || length / 2 > capacity)
        return kCyBtldrErrLength;
    for (size_t i = 0; i < length / 2; ++i)
        bytes[i] = static_cast<unsigned char>(CyBtldr_FromHex(text[2 * i]) << 4 | CyBtldr_FromHex(text[2 * i + 1]));
    *count = length / 2;
    return kCyBtldrOk;
}

// The silicon id is written high byte first here, the reverse of the bootloader's reply.
// "012345670100" gives id 0x01234567, revision 1 and checksum kind 0. Outputs are written only
// after all checks have passed.
int CyBtldr_ParseHeader(size_t length, const char* text, unsigned long* siliconId, unsigned char* siliconRevision,
                        unsigned char* checksumType)
{
    if (length % 2 != 0 || length < 2 || text == nullptr)
        return kCyBtldrErrLength;
    // Enough for the longest line that CyBtldr_ReadLine returns: 767 characters hold at most 383
    // pairs.
    unsigned char bytes[384];
    size_t m = 0;
    if (CyBtldr_FromAscii(length, text, &m, bytes, sizeof bytes) != kCyBtldrOk)
        return kCyBtldrErrLength;
    // Ten digits are the least that hold an id and a revision.
    if (m < 5)
        return kCyBtldrErrLength;
    // Only the two kinds exist; any other would run the image as CRC.
    if (m >= 6 && bytes[5] > CRC_CHECKSUM)
        return kCyBtldrErrLength;
    if (m >= 6 && checksumType)
        *checksumType = bytes[5];
    *siliconId = static_cast<unsigned long>(bytes[0]) << 24 | static_cast<unsigned long>(bytes[1]) << 16
                 | static_cast<unsigned long>(bytes[2]) << 8 | bytes[3];
    *siliconRevision = bytes[4];
    return kCyBtldrOk;
}

// Numbers are high byte first: ":0000100002AA55" plus two checksum digits is array 0, row 16, two
// data bytes AA 55. The checksum byte is handed on without being compared with the data. Outputs
// are untouched on failure.
int CyBtldr_ParseRowData(size_t length, const char* text, unsigned char* arrayId, unsigned short* rowNumber,
                         unsigned char* rowData, size_t capacity, unsigned short* size, unsigned char* checksum)
{
    if (length < 7 || text == nullptr)
        return kCyBtldrErrLength;
    // The value 5 equals kCyBtldrErrCommand and marks a line that does not start as a row.
    if (text[0] != ':')
        return 5;
    if ((length - 1) % 2 != 0)
        return kCyBtldrErrLength;
    unsigned char bytes[384];
    size_t m = 0;
    if (CyBtldr_FromAscii(length - 1, text + 1, &m, bytes, sizeof bytes) != kCyBtldrOk)
        return kCyBtldrErrLength;
    if (m < 6)
        return kCyBtldrErrData;
    const unsigned short dataSize = static_cast<unsigned short>(bytes[3] << 8 | bytes[4]);
    // Array, row, size and checksum take six bytes, so the declared size must account for the line
    // exactly; this keeps the copy below within the decoded bytes.
    if (m != static_cast<size_t>(dataSize) + 6)
        return kCyBtldrErrData;
    if (dataSize > capacity || (dataSize && rowData == nullptr))
        return kCyBtldrErrLength;
    *arrayId = bytes[0];
    *rowNumber = static_cast<unsigned short>(bytes[1] << 8 | bytes[2]);
    *size = dataSize;
    *checksum = bytes[m - 1];
    if (dataSize)
        std::memcpy(rowData, bytes + 5, dataSize);
    return kCyBtldrOk;
}

// ---------------------------------------------------------------- image file

namespace {

// The open image file, read through a buffer of its own.
struct DataFile {
    // Equal position and filled mean an empty buffer, so the first nextByte call reads from the
    // file.
    explicit DataFile(const char* path) : file(NrString(path)) {}
    NrFile file;
    unsigned char buffer[4096];
    unsigned long position = 0;
    unsigned long filled = 0;
};

// Held for one call at a time, not for a whole image: two threads reading lines would each get
// part of the same file.
std::mutex gDataFileLock;
std::unique_ptr<DataFile> gDataFile; // guarded by gDataFileLock

// The next byte: 1, 0 at the end, -1 when the read failed.
int nextByte(DataFile& d, unsigned char& byte)
{
    if (d.position == d.filled) {
        d.position = 0;
        d.filled = d.file.read(d.buffer, sizeof d.buffer);
        // A read of 0 bytes is ambiguous by itself; the file's last error tells the end from a
        // failure.
        if (d.filled == 0)
            return d.file.getLastError() == 0 ? 0 : -1;
    }
    byte = d.buffer[d.position++];
    return 1;
}

} // namespace

// The previous file is let go before the path is looked at, so a failed open leaves no file open
// at all.
int CyBtldr_OpenDataFile(const char* path)
{
    std::lock_guard<std::mutex> hold(gDataFileLock);
    gDataFile.reset();
    if (path == nullptr || *path == '\0')
        return kCyBtldrErrFile;
    std::unique_ptr<DataFile> d(new DataFile(path));
    if (d->file.open(true, false, false) != 0)
        return kCyBtldrErrFile;
    // Stored only once opened, so a non-null gDataFile is a file whose open succeeded.
    gDataFile = std::move(d);
    return kCyBtldrOk;
}

// An empty line is a success with length 0, so the end must be recognised by the result code and
// not by the length. Length and line are cleared up front, which leaves them empty on the later
// error returns.
int CyBtldr_ReadLine(unsigned int* length, char* line)
{
    if (length == nullptr || line == nullptr)
        return kCyBtldrErrFile;
    *length = 0;
    line[0] = '\0';
    std::lock_guard<std::mutex> hold(gDataFileLock);
    if (!gDataFile)
        return kCyBtldrErrFile;
    DataFile& d = *gDataFile;
    size_t count = 0;
    size_t carriageReturns = 0;
    bool tooLong = false;
    bool any = false;
    auto store = [&](char c) {
        // One place is kept for the closing zero byte, so 767 characters fit and the next one
        // marks the line as too long.
        if (count < kCyBtldrLineBuffer - 1)
            line[count++] = c;
        else
            tooLong = true; // read on to the line's end, so the next line starts clean
    };
    for (;;) {
        unsigned char byte = 0;
        const int r = nextByte(d, byte);
        if (r < 0) {
            line[0] = '\0';
            return kCyBtldrErrEof;
        }
        if (r == 0) {
            // Without any, a file whose last line ends in LF would seem to have one more empty
            // line.
            if (!any)
                return kCyBtldrErrFile;
            break; // a last line without its end
        }
        any = true;
        if (byte == '\n')
            break;
        // Whether a CR belongs to the line end is known only from what follows: "AB\r\r\n" gives
        // "AB", while "A\rB\n" keeps its CR and has length 3.
        if (byte == '\r') {
            ++carriageReturns; // kept only when more of the line follows
            continue;
        }
        for (; carriageReturns > 0; --carriageReturns)
            store('\r');
        store(static_cast<char>(byte));
    }
    // The whole line has been consumed by now, so a caller may carry on with the next one after
    // this error.
    if (tooLong) {
        line[0] = '\0';
        return kCyBtldrErrLength;
    }
    line[count] = '\0';
    *length = static_cast<unsigned int>(count);
    return kCyBtldrOk;
}

// The file is dropped even when closing it fails, so a second call returns kCyBtldrOk.
int CyBtldr_CloseDataFile()
{
    std::lock_guard<std::mutex> hold(gDataFileLock);
    if (!gDataFile)
        return kCyBtldrOk;
    const int r = gDataFile->file.close();
    gDataFile.reset();
    return r == 0 ? kCyBtldrOk : kCyBtldrErrFile;
}
