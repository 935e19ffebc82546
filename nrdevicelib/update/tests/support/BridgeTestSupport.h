#pragma once

// Builders of the USB-serial bridge's microcontroller image for tests,
// written from the format byte by byte: the 32-byte header, the program and
// the 512-byte configuration block after it.

#include <cstdint>
#include <vector>

using BridgeBytes = std::vector<unsigned char>;

struct BridgeImageLayout {
    uint8_t hardwareCode = 0x83;
    uint32_t programAddress = 0;
    BridgeBytes program;
    BridgeBytes configBlock; // 512 bytes
};

// The bytes after the header (what CYPRESS_BRIDGE::Update takes).
BridgeBytes buildBridgeImage(const BridgeImageLayout& layout);
// The header followed by that image (a microcontroller descriptor's bytes).
BridgeBytes buildBridgeFile(const BridgeImageLayout& layout);
