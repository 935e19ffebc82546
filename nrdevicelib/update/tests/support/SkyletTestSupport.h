#pragma once

// Builders of the Skylet chip images for tests, written from the formats
// byte by byte: logic images (16-byte header, addresses, lengths, scrambled
// blocks, trailer words) and, later, microcontroller images.

#include <cstddef>
#include <cstdint>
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
