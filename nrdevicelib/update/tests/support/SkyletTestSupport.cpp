#include "SkyletTestSupport.h"

#include "MACHXO2_I2C.h"

namespace {
void be32(SkyletBytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}
} // namespace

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
    be32(out, static_cast<uint32_t>(layout.cfg.size()));
    be32(out, static_cast<uint32_t>(layout.ufm.size()));
    const SkyletBytes cfg = scrambleLogicBlock(layout.cfg, MACHXO2_I2C::kScrambleSeed, MACHXO2_I2C::kScrambleMask);
    out.insert(out.end(), cfg.begin(), cfg.end());
    be32(out, layout.cfgTrailer);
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
    uint32_t x = seed * 2654435761u + 1;
    for (unsigned char& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return out;
}
