// The image archive reader on arbitrary bytes, through both converting streams.
#include <cstddef>
#include <cstdint>

#include "ImageArchive.h"
#include "UUEResult.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        NrUUE::ImageArchive archive;
        NrUUE::PlatformMemoryInStream in(data, size);
        archive.ReadFromStream(in);
        // What was accepted must be self-consistent.
        for (const auto& node : archive.nodes)
            for (const auto& image : node->images)
                if (image->words.size() != static_cast<uint64_t>(image->wordSize) * image->wordCount)
                    __builtin_trap();
    } catch (const NrUUE::Exception&) {
    }
    try {
        NrUUE::ImageArchive archive;
        NrUUE::MemoryInStream in(data, size);
        archive.ReadFromStream(in);
    } catch (const NrUUE::Exception&) {
    }
    return 0;
}
