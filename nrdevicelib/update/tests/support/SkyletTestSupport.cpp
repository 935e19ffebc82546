/*
 * Builds receiver firmware for tests from the inside out: pattern bytes fill rows, rows become
 * checksummed text lines, and the text gets a header. Logic blocks are scrambled and framed on
 * their own path, and both files end up in one flash archive. The content depends on the arguments
 * alone, so a test can build the same bytes again to compare.
 */
#include "SkyletTestSupport.h"

#include "MACHXO2_I2C.h"
#include "UpdateTestSupport.h"

#include <algorithm>

namespace {
void be32(SkyletBytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}
} // namespace

// The register steps before its low byte is used, so the seed itself is not the first key byte.
// With seed 3 and mask 0xB8 the state becomes 1 ^ 0xB8 = 0xB9, then 0x5C ^ 0xB8 = 0xE4, and those
// two values are XORed into the first two bytes. Being an XOR, a second call with the same seed
// and mask restores the plain bytes.
SkyletBytes scrambleLogicBlock(const SkyletBytes& plain, uint32_t seed, uint32_t mask)
{
    SkyletBytes out(plain);
    uint32_t state = seed;
    for (unsigned char& b : out) {
        const uint32_t lsb = state & 1u;
        state = (state >> 1) ^ (lsb ? mask : 0u);
        b = static_cast<unsigned char>(b ^ (state & 0xFFu));
    }
    return out;
}

SkyletBytes buildLogicImage(const LogicImageLayout& layout)
{
    SkyletBytes out;
    be32(out, layout.cfgAddress);
    be32(out, layout.ufmAddress);
    // The plain sizes serve here because scrambling keeps the length.
    be32(out, static_cast<uint32_t>(layout.cfg.size()));
    be32(out, static_cast<uint32_t>(layout.ufm.size()));
    const SkyletBytes cfg = scrambleLogicBlock(layout.cfg, MACHXO2_I2C::kScrambleSeed, MACHXO2_I2C::kScrambleMask);
    out.insert(out.end(), cfg.begin(), cfg.end());
    be32(out, layout.cfgTrailer);
    // The register starts from the seed again, so this block can be descrambled without the one
    // before it. The trailer words stay unscrambled.
    const SkyletBytes ufm = scrambleLogicBlock(layout.ufm, MACHXO2_I2C::kScrambleSeed, MACHXO2_I2C::kScrambleMask);
    out.insert(out.end(), ufm.begin(), ufm.end());
    be32(out, layout.ufmTrailer);
    return out;
}

SkyletBytes buildLogicFile(const LogicImageLayout& layout)
{
    SkyletBytes out = {0x4C, layout.hardwareCode, 0x00, 0x01};
    out.insert(out.end(), layout.version, layout.version + 4);
    be32(out, 0x00000010);
    out.insert(out.end(), {0, 0, 0, 0});
    const SkyletBytes image = buildLogicImage(layout);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

SkyletBytes patternBytes(size_t count, uint32_t seed)
{
    SkyletBytes out(count);
    // The multiplication spreads neighbouring seeds far apart, wrapping at 32 bits, and the + 1
    // gives seed 0 a nonzero start.
    uint32_t x = seed * 2654435761u + 1;
    for (unsigned char& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return out;
}

namespace {
void hex(std::string& out, unsigned byte)
{
    static const char digits[] = "0123456789ABCDEF";
    out.push_back(digits[(byte >> 4) & 0xF]);
    out.push_back(digits[byte & 0xF]);
}
} // namespace

std::string cyacdRowLine(const CyacdRow& row)
{
    SkyletBytes bytes = {row.arrayId, static_cast<unsigned char>(row.rowNumber >> 8),
                         static_cast<unsigned char>(row.rowNumber), static_cast<unsigned char>(row.data.size() >> 8),
                         static_cast<unsigned char>(row.data.size())};
    bytes.insert(bytes.end(), row.data.begin(), row.data.end());
    unsigned sum = 0;
    for (unsigned char b : bytes)
        sum += b;
    // Makes all bytes of the line, this one included, add up to 0 modulo 256. Row 0x20 of array 0
    // with data 01 02 sums to 0x25, so the byte is 0xDB and the line :00002000020102DB. A sum that
    // is already a multiple of 256 gives 0x100, which narrows to 0.
    bytes.push_back(static_cast<unsigned char>(0x100u - (sum & 0xFFu)));
    std::string line = ":";
    for (unsigned char b : bytes)
        hex(line, b);
    return line;
}

std::string buildCyacd(uint32_t siliconId, uint8_t siliconRevision, uint8_t checksumKind,
                       const std::vector<CyacdRow>& rows, const char* lineEnd)
{
    std::string text = "NORVANE SKYLET RECEIVER";
    text += lineEnd;
    for (int shift = 24; shift >= 0; shift -= 8)
        hex(text, (siliconId >> shift) & 0xFF);
    hex(text, siliconRevision);
    hex(text, checksumKind);
    text += lineEnd;
    for (const CyacdRow& row : rows)
        text += cyacdRowLine(row) + lineEnd;
    return text;
}

CyacdRow metadataRow(uint16_t appVersionWord, uint16_t bootloaderVersionWord, uint16_t productWord)
{
    CyacdRow row;
    row.arrayId = 3;
    row.rowNumber = 255;
    // The version is the seed, so rows of different versions differ outside the metadata as well.
    // The last 64 bytes are then cleared, which leaves the metadata bytes not set below at zero.
    row.data = patternBytes(256, appVersionWord);
    unsigned char* m = row.data.data() + 192;
    std::fill(m, m + 64, 0);
    m[0] = 0x77;
    // Words here are low byte first, unlike the row number and length in the text line: 0x8420 is
    // stored as 20 84.
    m[18] = static_cast<unsigned char>(bootloaderVersionWord);
    m[19] = static_cast<unsigned char>(bootloaderVersionWord >> 8);
    m[20] = static_cast<unsigned char>(productWord);
    m[21] = static_cast<unsigned char>(productWord >> 8);
    m[22] = static_cast<unsigned char>(appVersionWord);
    m[23] = static_cast<unsigned char>(appVersionWord >> 8);
    m[24] = 'U';
    m[25] = 'S';
    m[26] = 'B';
    return row;
}

std::vector<CyacdRow> receiverRows(unsigned count, uint16_t appVersionWord)
{
    std::vector<CyacdRow> rows;
    // Written as i + 1 < count because count - 1 would wrap for an unsigned 0. A count of 0 gives
    // no rows, and 1 gives the metadata row alone.
    for (unsigned i = 0; i + 1 < count; ++i) {
        CyacdRow row;
        const unsigned index = 0x20 + i;
        // Rows run over into the next array after 256: i = 224 gives index 256, which is row 0 of
        // array 1.
        row.arrayId = static_cast<uint8_t>(index / 256);
        row.rowNumber = static_cast<uint16_t>(index % 256);
        row.data = patternBytes(256, 100 + i);
        rows.push_back(row);
    }
    if (count > 0)
        rows.push_back(metadataRow(appVersionWord));
    return rows;
}

SkyletBytes buildMcuFile(uint8_t hardwareCode, const std::string& text)
{
    // The whole header starts as zeros, so the bytes not assigned below stay 0.
    SkyletBytes out(32 + text.size(), 0);
    out[0] = 0x4D;
    out[1] = hardwareCode;
    out[3] = 0x01;
    std::copy(text.begin(), text.end(), out.begin() + 32);
    return out;
}

SkyletBytes buildReceiverArchive(uint32_t productId, const SkyletBytes& mcuFile, const SkyletBytes& logicFile)
{
    FlashArchiveLayout layout;
    layout.productId = productId;
    layout.data = mcuFile;
    layout.data.insert(layout.data.end(), logicFile.begin(), logicFile.end());
    layout.descriptors.push_back({1, 0x02050000, 0, static_cast<uint32_t>(mcuFile.size())});
    // The logic file begins where the first one ends: with files of 1000 and 500 bytes the offset
    // is 1000 and the length 500. This holds only while data is joined in the same order.
    layout.descriptors.push_back(
        {2, 0x01020300, static_cast<uint32_t>(mcuFile.size()), static_cast<uint32_t>(logicFile.size())});
    return buildFlashArchive(layout);
}
