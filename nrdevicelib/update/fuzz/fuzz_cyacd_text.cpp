// The .cyacd header and row parsers on arbitrary lines, and the line
// readers of the PSoC 5 programmer and of the image file on arbitrary
// image text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "CyBtldr.h"
#include "PSOC5.h"

namespace {

// One file per run, written anew for each input and removed at exit.
struct Scratch {
    Scratch()
    {
        char name[] = "/tmp/fuzz-cyacd-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            path = name;
        }
    }
    ~Scratch()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
    std::string path;
};

const std::string& scratchPath()
{
    static const Scratch scratch;
    return scratch.path;
}

void readFile(const uint8_t* data, size_t size)
{
    const std::string& path = scratchPath();
    if (path.empty())
        return;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return;
    const bool written = std::fwrite(data, 1, size, out) == size;
    if (std::fclose(out) != 0 || !written || CyBtldr_OpenDataFile(path.c_str()) != 0)
        return;
    char line[kCyBtldrLineBuffer];
    unsigned int length = 0;
    unsigned long siliconId = 0;
    unsigned char revision = 0, kind = 0, arrayId = 0, checksum = 0, row[kCyBtldrLineBuffer / 2];
    unsigned short rowNumber = 0, rowSize = 0;
    for (size_t lines = 0; lines <= size; ++lines) {
        const int r = CyBtldr_ReadLine(&length, line);
        if (r == 1 || r == 2)
            break;
        if (length >= kCyBtldrLineBuffer || line[length] != '\0')
            std::abort(); // the reader promised a terminated line inside its buffer
        CyBtldr_ParseHeader(length, line, &siliconId, &revision, &kind);
        CyBtldr_ParseRowData(length, line, &arrayId, &rowNumber, row, sizeof row, &rowSize, &checksum);
    }
    CyBtldr_CloseDataFile();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readFile(data, size);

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
