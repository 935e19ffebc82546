/*
 * Joins the bridge's test bytes exactly as given: neither the program nor the configuration block
 * is padded or checked for length.
 */
#include "BridgeTestSupport.h"

namespace {
void be32(BridgeBytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}
} // namespace

BridgeBytes buildBridgeImage(const BridgeImageLayout& layout)
{
    BridgeBytes out = layout.program;
    out.insert(out.end(), layout.configBlock.begin(), layout.configBlock.end());
    return out;
}

BridgeBytes buildBridgeFile(const BridgeImageLayout& layout)
{
    BridgeBytes out = {0x01, layout.hardwareCode, 0, 0, 0, 0, 0, 0};
    be32(out, 0); // words 8, 12, 16, 20: not used by the bridge
    be32(out, 0);
    be32(out, 0);
    be32(out, 0);
    // Counts the program alone: with 1000 program bytes and a 512-byte block this is 1000, though
    // 1512 bytes follow the header.
    be32(out, static_cast<uint32_t>(layout.program.size()));
    be32(out, layout.programAddress);
    BridgeBytes image = buildBridgeImage(layout);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}
