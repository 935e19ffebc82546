#pragma once

// Host side of the PSoC bootloader protocol: command packets through a
// message port, replies read back and checked, and the steps of a bootload
// operation. Also the parsers of the .cyacd image text.

#include <cstddef>
#include <cstdint>

class IDevicePort;

enum CyBtldr_ChecksumType { SUM_CHECKSUM = 0, CRC_CHECKSUM = 1 };

// Result codes (0 = success).
enum : int {
    kCyBtldrOk = 0,
    kCyBtldrErrFile = 1,
    kCyBtldrErrEof = 2,
    kCyBtldrErrLength = 3,
    kCyBtldrErrData = 4,
    kCyBtldrErrCommand = 5,
    kCyBtldrErrDevice = 6,
    kCyBtldrErrVersion = 7,
    kCyBtldrErrChecksum = 8,
    kCyBtldrErrArray = 9,
    kCyBtldrErrRow = 10,
    kCyBtldrErrNoPort = 11,
    kCyBtldrErrComm = 0x2000,
    kCyBtldrErrStatus = 0x4000, // | the bootloader's status byte
};

// Command codes.
enum : uint8_t {
    kCyCmdVerifyChecksum = 0x31,
    kCyCmdGetFlashSize = 0x32,
    kCyCmdGetAppStatus = 0x33,
    kCyCmdEraseRow = 0x34,
    kCyCmdSync = 0x35,
    kCyCmdSetActiveApp = 0x36,
    kCyCmdSendData = 0x37,
    kCyCmdEnterBootloader = 0x38,
    kCyCmdProgramRow = 0x39,
    kCyCmdVerifyRow = 0x3A,
    kCyCmdExitBootloader = 0x3B,
    kCyCmdGetMetadata = 0x3C,
};

class CyBtldr {
public:
    static constexpr size_t kMaxPacket = 1024; // the largest packet a builder makes
    static constexpr size_t kMetadataSize = 56;
    static constexpr size_t kOverhead = 7;     // start, command, length (2), checksum (2), end

    CyBtldr();
    virtual ~CyBtldr();

    CyBtldr(const CyBtldr&) = delete;
    CyBtldr& operator=(const CyBtldr&) = delete;

    // The port is borrowed; its owner deletes it.
    int initialize(IDevicePort* port);

    // The steps of a bootload operation.
    int StartBootloadOperation(unsigned long expectedSiliconId, unsigned char expectedSiliconRevision,
                               unsigned long* bootloaderVersion);
    int ValidateRow(unsigned char arrayId, unsigned short rowNumber);
    int EraseRow(unsigned char arrayId, unsigned short rowNumber);
    int ProgramRow(unsigned char arrayId, unsigned short rowNumber, const unsigned char* data, unsigned short size);
    int VerifyRow(unsigned char arrayId, unsigned short rowNumber, unsigned char checksum);
    int GetMetadata(unsigned char* metadata);
    int EndBootloadOperation();
    int GetApplicationStatus(unsigned char application, unsigned char* valid, unsigned char* active);
    int SetApplicationStatus(unsigned char application);
    int VerifyApplication();

    // One write of the packet and one read of exactly replyLength bytes.
    int TransferData(const unsigned char* packet, size_t packetLength, unsigned char* reply, size_t replyLength);

    // The checksum of this host's kind (kept per host, so two receivers'
    // operations never mix).
    uint16_t ComputeChecksum(const unsigned char* bytes, size_t count) const;
    void SetCheckSumType(CyBtldr_ChecksumType type) { fChecksum = type; }
    CyBtldr_ChecksumType checkSumType() const { return fChecksum; }
    static uint16_t SumChecksum(const unsigned char* bytes, size_t count);
    static uint16_t CrcChecksum(const unsigned char* bytes, size_t count);

    // Builders: fill packet (kMaxPacket bytes) and give the packet's length
    // and the reply's; kCyBtldrErrLength when the data do not fit.
    int CreateEnterBootLoaderCmd(unsigned char* packet, size_t* size, size_t* replySize) const;
    int CreateExitBootLoaderCmd(unsigned char application, unsigned char* packet, size_t* size,
                                size_t* replySize) const;
    int CreateProgramRowCmd(unsigned char arrayId, unsigned short rowNumber, const unsigned char* data,
                            unsigned short dataSize, unsigned char* packet, size_t* size, size_t* replySize) const;
    int CreateVerifyRowCmd(unsigned char arrayId, unsigned short rowNumber, unsigned char* packet, size_t* size,
                           size_t* replySize) const;
    int CreateEraseRowCmd(unsigned char arrayId, unsigned short rowNumber, unsigned char* packet, size_t* size,
                          size_t* replySize) const;
    int CreateVerifyChecksumCmd(unsigned char* packet, size_t* size, size_t* replySize) const;
    int CreateGetFlashSizeCmd(unsigned char arrayId, unsigned char* packet, size_t* size, size_t* replySize) const;
    int CreateSendDataCmd(const unsigned char* data, unsigned short dataSize, unsigned char* packet, size_t* size,
                          size_t* replySize) const;
    int CreateSyncBootLoaderCmd(unsigned char* packet, size_t* size, size_t* replySize) const;
    int CreateGetAppStatusCmd(unsigned char application, unsigned char* packet, size_t* size,
                              size_t* replySize) const;
    int CreateSetActiveAppCmd(unsigned char application, unsigned char* packet, size_t* size,
                              size_t* replySize) const;
    int CreateGetMetadataCmd(unsigned char application, unsigned char* packet, size_t* size,
                             size_t* replySize) const;

    // Parsers: a nonzero status gives kCyBtldrErrStatus | status; then the
    // start byte, the data length, the end byte and the checksum must be
    // right, else kCyBtldrErrData; a reply of another length gives
    // kCyBtldrErrLength.
    int ParseEnterBootLoaderCmdResult(const unsigned char* reply, size_t size, unsigned long* siliconId,
                                      unsigned char* siliconRevision, unsigned long* bootloaderVersion,
                                      unsigned char* status) const;
    int ParseProgramRowCmdResult(const unsigned char* reply, size_t size, unsigned char* status) const;
    int ParseVerifyRowCmdResult(const unsigned char* reply, size_t size, unsigned char* checksum,
                                unsigned char* status) const;
    int ParseEraseRowCmdResult(const unsigned char* reply, size_t size, unsigned char* status) const;
    int ParseVerifyChecksumCmdResult(const unsigned char* reply, size_t size, unsigned char* valid,
                                     unsigned char* status) const;
    int ParseGetFlashSizeCmdResult(const unsigned char* reply, size_t size, unsigned short* firstRow,
                                   unsigned short* lastRow, unsigned char* status) const;
    int ParseSendDataCmdResult(const unsigned char* reply, size_t size, unsigned char* status) const;
    int ParseGetAppStatusCmdResult(const unsigned char* reply, size_t size, unsigned char* valid,
                                   unsigned char* active, unsigned char* status) const;
    int ParseSetActiveAppCmdResult(const unsigned char* reply, size_t size, unsigned char* status) const;
    int ParseGetMetadataCmdResult(const unsigned char* reply, size_t size, unsigned char* metadata,
                                  unsigned char* status) const;
    int ParseMetadataCmdResult(const unsigned char* reply, size_t size, unsigned char* metadata,
                               unsigned char* status) const;
    int ParseDefaultCmdResult(const unsigned char* reply, size_t size, unsigned char* status) const;

private:
    int build(unsigned char command, const unsigned char* data, size_t dataSize, unsigned char* packet,
              size_t* size) const;
    int parse(const unsigned char* reply, size_t size, size_t dataSize, unsigned char* status) const;
    // Build, send and check one command; reply holds its reply.
    int command(const unsigned char* packet, size_t packetSize, unsigned char* reply, size_t replySize,
                size_t replyData);

    IDevicePort* fPort;
    CyBtldr_ChecksumType fChecksum;
    // Per flash array: 0 until known, else (first row << 16) | last row.
    uint64_t fValidRows[4];
};

// The .cyacd image text. Hexadecimal digits are 0-9, a-f, A-F; anything
// else counts as 0.
unsigned char CyBtldr_FromHex(char c);
// Pairs of digits to bytes; an odd length, or more bytes than capacity,
// gives kCyBtldrErrLength.
int CyBtldr_FromAscii(size_t length, const char* text, size_t* count, unsigned char* bytes, size_t capacity);
// Header line: silicon id (4 bytes), silicon revision, and, with 12 digits
// or more, the packets' checksum kind (else left as the caller set it); a
// kind other than 0 or 1 gives kCyBtldrErrLength.
int CyBtldr_ParseHeader(size_t length, const char* text, unsigned long* siliconId, unsigned char* siliconRevision,
                        unsigned char* checksumType);
// Row line ':' array id, row (2), size (2), data, checksum; the data go to
// rowData, which holds capacity bytes.
int CyBtldr_ParseRowData(size_t length, const char* text, unsigned char* arrayId, unsigned short* rowNumber,
                         unsigned char* rowData, size_t capacity, unsigned short* size, unsigned char* checksum);

// The same text read from a file, one line at a time. One file is open at a
// time for the whole process (opening another closes the first).
constexpr size_t kCyBtldrLineBuffer = 768; // a line of at most 767 characters and its end
// 0, or kCyBtldrErrFile when the file cannot be opened for reading.
int CyBtldr_OpenDataFile(const char* path);
// The next line into line (kCyBtldrLineBuffer bytes, ended by a zero byte),
// without its CR and LF: 0 with its length; kCyBtldrErrFile with length 0
// when no file is open or the file is at its end; kCyBtldrErrEof with length
// 0 when the read fails; kCyBtldrErrLength with length 0 for a line longer
// than 767 characters, which is passed over.
int CyBtldr_ReadLine(unsigned int* length, char* line);
// 0 (also when no file is open), or kCyBtldrErrFile when closing failed.
int CyBtldr_CloseDataFile();
