#pragma once

// Builders of the Skylet chip images for tests, written from the formats
// byte by byte: logic images (16-byte header, addresses, lengths, scrambled
// blocks, trailer words) and, later, microcontroller images.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using SkyletBytes = std::vector<unsigned char>;

// The keystream scrambler of the logic images, written apart from the
// programmer's: a 32-bit Galois register stepped right once per byte.
SkyletBytes scrambleLogicBlock(const SkyletBytes& plain, uint32_t seed, uint32_t mask);

struct LogicImageLayout {
    uint8_t hardwareCode = 4;
    uint8_t version[4] = {1, 2, 3, 'a'}; // the design version the image holds
    uint32_t cfgAddress = 0x00000000;
    uint32_t ufmAddress = 0x40000000; // bit 30: user flash
    SkyletBytes cfg;                  // plain (descrambled) bytes
    SkyletBytes ufm;
    uint32_t cfgTrailer = 0xC0FFEE01;
    uint32_t ufmTrailer = 0xC0FFEE02;
};

// The logic image after its header (what MACHXO2_I2C::Update takes),
// scrambled with the programmer's constants.
SkyletBytes buildLogicImage(const LogicImageLayout& layout);
// The 16-byte header followed by that image (a logic descriptor's bytes).
SkyletBytes buildLogicFile(const LogicImageLayout& layout);

// count bytes of a repeatable pattern.
SkyletBytes patternBytes(size_t count, uint32_t seed);

// Microcontroller images: the .cyacd text (a first line, the header line and
// one line per row, each ended by CR LF unless told otherwise).
struct CyacdRow {
    uint8_t arrayId = 0;
    uint16_t rowNumber = 0;
    SkyletBytes data;
};
std::string cyacdRowLine(const CyacdRow& row);
std::string buildCyacd(uint32_t siliconId, uint8_t siliconRevision, uint8_t checksumKind,
                       const std::vector<CyacdRow>& rows, const char* lineEnd = "\r\n");
// A 256-byte metadata row (array 3, row 255) with the metadata at offset 192.
CyacdRow metadataRow(uint16_t appVersionWord, uint16_t bootloaderVersionWord = 0x8420,
                     uint16_t productWord = 0x5749);
// count rows: count - 1 pattern rows of 256 bytes from row 0x20 of array 0
// on, then the metadata row.
std::vector<CyacdRow> receiverRows(unsigned count, uint16_t appVersionWord);
// The 32-byte header (byte 1 the hardware code) followed by the text.
SkyletBytes buildMcuFile(uint8_t hardwareCode, const std::string& text);

// A receiver's flash archive: descriptor 0 the microcontroller file,
// descriptor 1 the logic file, one after the other in the image data.
SkyletBytes buildReceiverArchive(uint32_t productId, const SkyletBytes& mcuFile, const SkyletBytes& logicFile);
