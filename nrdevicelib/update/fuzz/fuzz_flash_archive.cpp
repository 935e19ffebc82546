// Every reader of the flash archive on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "NrGenericUpdateEngine.h"

namespace {
struct Engine : NrGenericUpdateEngine {
    Engine() : NrGenericUpdateEngine(0) {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Engine e;
    Header header{};
    NrArray<DataInfo> chunks;
    unsigned char* image = nullptr;
    unsigned int length = 0;
    e.ReadFlashImage(data, size, header, chunks, image, length);
    // ReadFlashImage hands back an array that the caller must free; the pointer starts null, which
    // delete[] accepts.
    delete[] image;

    Header h{};
    // No result is looked at, so getArchiveImage also runs with whatever header getArchiveHeader
    // left in h.
    e.getArchiveHeader(data, size, h);
    e.getChunkHeaders(data, size, chunks);
    image = nullptr;
    e.getArchiveImage(data, size, h, image, length);
    delete[] image;
    return 0;
}
