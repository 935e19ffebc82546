/*
 * Decodes the headers of archive images into records and prints the progress marks. Each mark is
 * flushed at once, so a reader of a pipe sees it without delay.
 */
#include "SkyletChips.h"

#include <cstdio>
#include <cstring>

namespace {
// Works on any host byte order: 00 01 02 03 gives 0x00010203.
uint32_t be32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
} // namespace

void FillMcuFile(MCU_FILE& file, const unsigned char* header)
{
    std::memcpy(file.header, header, 8);
    file.headerWord8 = be32(header + 8);
    file.headerWord12 = be32(header + 12);
    file.headerWord16 = be32(header + 16);
    // Copied without swapping, unlike its neighbours, so its value depends on the host byte order.
    std::memcpy(&file.headerWord20, header + 20, 4);
    file.programLength = be32(header + 24);
    file.programAddress = be32(header + 28);
    // Drops any image left from an earlier use.
    file.size = 0;
    file.data = nullptr;
}

void FillLogicFile(LOGIC_FILE& file, const unsigned char* header)
{
    std::memcpy(file.logicHead, header, 4);
    std::memcpy(file.expectedVersion, header + 4, 4);
    file.logicWord8 = be32(header + 8);
    std::memcpy(file.logicWord12, header + 12, 4);
}

void ChipMarkStart()
{
    std::fputs("s\n", stdout);
    std::fflush(stdout);
}

void ChipMarkStep(bool twoBlanks, unsigned step, unsigned steps)
{
    std::printf(twoBlanks ? "u  %u of %u\n" : "u %u of %u\n", step, steps);
    std::fflush(stdout);
}

void ChipMarkDone()
{
    std::fputs("d\n", stdout);
    std::fflush(stdout);
}
