// Writes a flash archive that a simulated unit accepts, for the demo:
//   make_demo_archive OUT FAMILY PRODUCT_ID [VERSION]
// FAMILY is a scenario family: "Calvex" (one image of 16-bit words), "Quarion"
// (32-bit words), "Trevo" or "QuarionControl" (the file-dump image),
// "SkyletRx" (microcontroller rows and logic image), "SkyletT3" (the
// receiver's logic image), "SkyletT3Tx" (the docked transmitter's) or
// "SkyletTX88" (bridge program and logic image). The layouts are those the
// device tests use. VERSION (such as "1.03.00") is written into the Calvex,
// Quarion and TX88 bridge images as the simulated units read it back; the
// other families' units report a version of their own after an update.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BridgeTestSupport.h"
#include "NrVersion.h"
#include "SimImageVersion.h"
#include "SkyletTestSupport.h"
#include "UpdateTestSupport.h"

namespace {

// The version integer the images carry (0: none).
uint32_t gVersion = 0;

// Puts the version tag at the start of the words, in the order the unit
// stores their bytes (each word little-endian).
template <typename Words>
void tagWords(Words& words, unsigned wordSize)
{
    if (gVersion == 0)
        return;
    unsigned char tag[simimage::kVersionTagSize];
    simimage::versionTag(gVersion, tag);
    for (size_t i = 0; i < sizeof(tag); ++i) {
        auto& word = words[i / wordSize];
        const unsigned shift = 8 * (i % wordSize);
        word = static_cast<typename Words::value_type>((word & ~(0xFFull << shift)) | static_cast<uint64_t>(tag[i]) << shift);
    }
}

Bytes calvexArchive(uint32_t productId)
{
    IaImage image;
    image.version = gVersion ? gVersion : 0x01000000;
    image.wordSize = 2;
    for (uint32_t i = 0; i < 8 * 1024; ++i)
        image.words.push_back(static_cast<uint16_t>(i * 7 + 3));
    tagWords(image.words, 2);
    Bytes ia = buildImageArchive({IaNode{0, 0, {image}}});
    FlashArchiveLayout layout;
    layout.productId = productId;
    layout.data = Bytes(16, 0xEE);
    layout.data.insert(layout.data.end(), ia.begin(), ia.end());
    layout.descriptors.push_back({1, 0x01000000, 16, static_cast<uint32_t>(ia.size())});
    return buildFlashArchive(layout);
}

Bytes quarionArchive(uint32_t productId)
{
    IaImage image;
    image.version = 1;
    image.wordSize = 4;
    uint32_t x = 7;
    for (int i = 0; i < 16 * 1024; ++i)
        image.words.push_back(x = x * 1103515245u + 12345u);
    tagWords(image.words, 4);
    FlashArchiveLayout layout;
    layout.productId = productId;
    layout.data = buildImageArchive({IaNode{0, 0, {image}}});
    layout.descriptors = {{1, 1, 0, static_cast<uint32_t>(layout.data.size())}};
    return buildFlashArchive(layout);
}

// One image, sent as it is by the file dump.
Bytes midiArchive(uint32_t productId)
{
    FlashArchiveLayout layout;
    layout.productId = productId;
    for (size_t i = 0; i < 4000; ++i)
        layout.data.push_back(static_cast<unsigned char>(i * 53 + 7));
    layout.descriptors.push_back({1, 0x01000000, 0, static_cast<uint32_t>(layout.data.size())});
    return buildFlashArchive(layout);
}

// The programmer checks the design version read after the refresh against
// the image's: 1.2.3a is what the demo's T5 is given, 1.0.0 what the
// simulated T3 and TX88 come back with.
const uint8_t kRxLogicVersion[4] = {1, 2, 3, 'a'};
const uint8_t kBridgeUnitLogicVersion[4] = {1, 0, 0, ' '};

LogicImageLayout logicLayout(uint8_t hardwareCode, const uint8_t version[4])
{
    LogicImageLayout layout;
    layout.hardwareCode = hardwareCode;
    std::copy(version, version + 4, layout.version);
    layout.cfg = patternBytes(40 * 16 + 8, hardwareCode);
    layout.ufm = patternBytes(32, hardwareCode + 1u);
    return layout;
}

Bytes skyletRxArchive(uint32_t productId)
{
    const std::string text = buildCyacd(0x2E123069, 0, 0, receiverRows(40, 0x8C20)); // app 2.06, no letter
    return buildReceiverArchive(productId, buildMcuFile(4, text), buildLogicFile(logicLayout(4, kRxLogicVersion)));
}

Bytes imagesArchive(uint32_t productId, const std::vector<Bytes>& images)
{
    FlashArchiveLayout layout;
    layout.productId = productId;
    for (const Bytes& image : images) {
        layout.descriptors.push_back({1, 0x01000000, static_cast<uint32_t>(layout.data.size()),
                                      static_cast<uint32_t>(image.size())});
        layout.data.insert(layout.data.end(), image.begin(), image.end());
    }
    return buildFlashArchive(layout);
}

Bytes skyletT3Archive(uint32_t productId)
{
    return imagesArchive(productId, {buildLogicFile(logicLayout(6, kBridgeUnitLogicVersion))});
}

// The docked transmitter's logic device (hardware code 0x84), through the T3.
Bytes skyletT3TxArchive(uint32_t productId)
{
    return imagesArchive(productId, {buildLogicFile(logicLayout(0x84, kBridgeUnitLogicVersion))});
}

Bytes skyletTx88Archive(uint32_t productId)
{
    BridgeImageLayout bridge;
    bridge.programAddress = 0x0000F000;
    bridge.program = patternBytes(10000, 3);
    if (gVersion != 0)
        simimage::versionTag(gVersion, bridge.program.data());
    bridge.configBlock = patternBytes(512, 4);
    return imagesArchive(productId, {buildBridgeFile(bridge), buildLogicFile(logicLayout(0x83, kBridgeUnitLogicVersion))});
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s OUT FAMILY PRODUCT_ID [VERSION]\n", argv[0]);
        return 2;
    }
    if (argc == 5 && (gVersion = StringToNrVersionInt(argv[4])) == 0) {
        std::fprintf(stderr, "%s: %s is not a version\n", argv[0], argv[4]);
        return 2;
    }
    char* end = nullptr;
    unsigned long id = std::strtoul(argv[3], &end, 0);
    if (!end || *end || id > 0xFFFFFFFFul) {
        std::fprintf(stderr, "%s: the product id must be a 32-bit number\n", argv[0]);
        return 2;
    }
    static const struct {
        const char* family;
        Bytes (*build)(uint32_t);
    } kFamilies[] = {
        {"Calvex", calvexArchive},       {"Quarion", quarionArchive},     {"Trevo", midiArchive},
        {"QuarionControl", midiArchive}, {"SkyletRx", skyletRxArchive},   {"SkyletT3", skyletT3Archive},
        {"SkyletT3Tx", skyletT3TxArchive},    {"SkyletTX88", skyletTx88Archive},
    };
    Bytes archive;
    for (const auto& f : kFamilies)
        if (std::strcmp(argv[2], f.family) == 0)
            archive = f.build(static_cast<uint32_t>(id));
    if (archive.empty()) {
        std::fprintf(stderr, "%s: unknown family %s\n", argv[0], argv[2]);
        return 2;
    }
    FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(archive.data(), 1, archive.size(), f) != archive.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
