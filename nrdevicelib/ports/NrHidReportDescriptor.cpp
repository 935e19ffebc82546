/*
 * Walks a HID report descriptor item by item and works out the largest input and output report in
 * bytes. Report size, count and number are running state; an Input or Output item adds size times
 * count to the bit total of the current report number, and the totals become bytes at the end. A
 * truncated item, a bad report number, a stack overflow or underflow, or an oversized report ends
 * the walk with false.
 */
#include "NrHidReportDescriptor.h"

#include <cstring>

namespace {

struct Globals {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

} // namespace

bool NrParseHidReportDescriptor(const uint8_t* bytes, size_t length, NrHidReportSizes& sizes)
{
    sizes = NrHidReportSizes();
    if (bytes == nullptr && length != 0)
        return false;
    // Bits per report number, for input and output.
    static constexpr unsigned kIds = 256;
    uint64_t inputBits[kIds];
    uint64_t outputBits[kIds];
    std::memset(inputBits, 0, sizeof inputBits);
    std::memset(outputBits, 0, sizeof outputBits);
    static constexpr unsigned kStackDepth = 16;
    Globals stack[kStackDepth];
    unsigned depth = 0;
    Globals g;
    const uint64_t limitBits = static_cast<uint64_t>(kNrHidMaxReportBytes) * 8;

    size_t i = 0;
    while (i < length) {
        const uint8_t prefix = bytes[i];
        if (prefix == 0xFE) { // long item: size, tag, data
            if (i + 3 > length || i + 3 + bytes[i + 1] > length)
                return false;
            i += 3 + bytes[i + 1];
            continue;
        }
        // The low two bits give the data size, with 3 meaning 4 bytes. The bytes 75 08 give one
        // data byte, type 1 and tag 7, so the report size becomes 8 bits.
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > length)
            return false;
        uint32_t value = 0;
        for (size_t k = 0; k < size; ++k)
            value |= static_cast<uint32_t>(bytes[i + 1 + k]) << (8 * k);
        const unsigned type = (prefix >> 2) & 3;
        const unsigned tag = prefix >> 4;
        i += 1 + size;

        if (type == 1) { // global
            switch (tag) {
            case 7: g.reportSize = value; break;
            case 8:
                // Total 0 collects the fields of descriptors without report numbers, and the upper
                // bound keeps the index inside the 256 totals.
                if (value == 0 || value >= kIds)
                    return false;
                g.reportId = value;
                sizes.numbered = true;
                break;
            case 9: g.reportCount = value; break;
            case 10:
                if (depth == kStackDepth)
                    return false;
                stack[depth++] = g;
                break;
            case 11:
                if (depth == 0)
                    return false;
                g = stack[--depth];
                break;
            default: break;
            }
        } else if (type == 0 && (tag == 8 || tag == 9)) { // main: Input, Output
            uint64_t* bits = tag == 8 ? inputBits : outputBits;
            const uint64_t add = static_cast<uint64_t>(g.reportSize) * g.reportCount;
            // The product is tested alone first, so the sum in the second test cannot wrap.
            if (add > limitBits || bits[g.reportId] + add > limitBits)
                return false;
            bits[g.reportId] += add;
        }
    }
    for (unsigned id = 0; id < kIds; ++id) {
        // Rounds up to whole bytes, so 12 bits count as 2; the report number's own byte is not
        // included.
        const unsigned in = static_cast<unsigned>((inputBits[id] + 7) / 8);
        const unsigned out = static_cast<unsigned>((outputBits[id] + 7) / 8);
        if (in > sizes.maxInput)
            sizes.maxInput = in;
        if (out > sizes.maxOutput)
            sizes.maxOutput = out;
    }
    return true;
}
