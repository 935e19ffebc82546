// Every parser of the bootloader's replies, with both checksum kinds, on
// arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "CyBtldr.h"

// The lowest bit of the first byte picks the checksum kind and the rest is the reply, so 0x01 and
// ten more bytes make a ten-byte reply under CRC_CHECKSUM.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CyBtldr host;
    host.SetCheckSumType(data[0] & 1 ? CRC_CHECKSUM : SUM_CHECKSUM);
    const uint8_t* reply = data + 1;
    const size_t n = size - 1;
    unsigned char status = 0, a = 0, b = 0, metadata[CyBtldr::kMetadataSize];
    unsigned short first = 0, last = 0;
    unsigned long id = 0, version = 0;
    // The parsers all get the same bytes, whatever the earlier ones returned. A one-byte input
    // makes n 0, which tests them on an empty reply.
    host.ParseEnterBootLoaderCmdResult(reply, n, &id, &a, &version, &status);
    host.ParseProgramRowCmdResult(reply, n, &status);
    host.ParseVerifyRowCmdResult(reply, n, &a, &status);
    host.ParseEraseRowCmdResult(reply, n, &status);
    host.ParseVerifyChecksumCmdResult(reply, n, &a, &status);
    host.ParseGetFlashSizeCmdResult(reply, n, &first, &last, &status);
    host.ParseSendDataCmdResult(reply, n, &status);
    host.ParseGetAppStatusCmdResult(reply, n, &a, &b, &status);
    host.ParseSetActiveAppCmdResult(reply, n, &status);
    host.ParseGetMetadataCmdResult(reply, n, metadata, &status);
    host.ParseMetadataCmdResult(reply, n, metadata, &status);
    host.ParseDefaultCmdResult(reply, n, &status);
    return 0;
}
