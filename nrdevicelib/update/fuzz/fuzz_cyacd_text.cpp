// The .cyacd header and row parsers on arbitrary lines, and the PSoC 5
// programmer's line reader on arbitrary image text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CyBtldr.h"
#include "PSOC5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    unsigned long siliconId = 0;
    unsigned char revision = 0, kind = 0;
    CyBtldr_ParseHeader(size, text, &siliconId, &revision, &kind);

    unsigned char arrayId = 0, checksum = 0, row[PSOC5::kMaxLine / 2];
    unsigned short rowNumber = 0, rowSize = 0;
    // Half the buffer too, so the capacity bound is reached with short lines.
    CyBtldr_ParseRowData(size, text, &arrayId, &rowNumber, row, sizeof row, &rowSize, &checksum);
    CyBtldr_ParseRowData(size, text, &arrayId, &rowNumber, row, 16, &rowSize, &checksum);

    MCU_FILE file;
    std::memset(&file, 0, sizeof file);
    file.data = data;
    file.size = static_cast<uint32_t>(size);
    char line[PSOC5::kMaxLine];
    unsigned int length = 0;
    for (unsigned int offset = 0; offset < size;) {
        if (!PSOC5::cyacd_ReadLine(&file, offset, &length, line))
            break;
        const void* lf = std::memchr(data + offset, '\n', size - offset);
        offset = static_cast<unsigned int>(static_cast<const uint8_t*>(lf) - data) + 1;
    }
    return 0;
}
