// Writes a flash archive that a simulated unit accepts, for the demo:
//   make_demo_archive OUT FAMILY PRODUCT_ID
// FAMILY is "Calvex" (one image of 16-bit words) or "Quarion" (32-bit words).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UpdateTestSupport.h"

namespace {

Bytes calvexArchive(uint32_t productId)
{
    IaImage image;
    image.version = 0x01000000;
    image.wordSize = 2;
    for (uint32_t i = 0; i < 8 * 1024; ++i)
        image.words.push_back(static_cast<uint16_t>(i * 7 + 3));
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
    FlashArchiveLayout layout;
    layout.productId = productId;
    layout.data = buildImageArchive({IaNode{0, 0, {image}}});
    layout.descriptors = {{1, 1, 0, static_cast<uint32_t>(layout.data.size())}};
    return buildFlashArchive(layout);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUT Calvex|Quarion PRODUCT_ID\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    unsigned long id = std::strtoul(argv[3], &end, 0);
    if (!end || *end || id > 0xFFFFFFFFul) {
        std::fprintf(stderr, "%s: the product id must be a 32-bit number\n", argv[0]);
        return 2;
    }
    Bytes archive;
    if (std::strcmp(argv[2], "Calvex") == 0) {
        archive = calvexArchive(static_cast<uint32_t>(id));
    } else if (std::strcmp(argv[2], "Quarion") == 0) {
        archive = quarionArchive(static_cast<uint32_t>(id));
    } else {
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
