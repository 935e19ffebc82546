#pragma once

// A simulated unit's firmware knows its own version, as real firmware does:
// an image that holds the marker "NRSIMVER" followed by a version integer
// (four bytes, most significant first) runs as that version once written.
// Images without the marker leave the unit's version as it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace simimage {

constexpr char kVersionMarker[8] = {'N', 'R', 'S', 'I', 'M', 'V', 'E', 'R'};
constexpr size_t kVersionTagSize = sizeof(kVersionMarker) + 4;

// The tag for a version integer, to be placed in an image's bytes.
inline void versionTag(uint32_t version, unsigned char out[kVersionTagSize])
{
    std::memcpy(out, kVersionMarker, sizeof(kVersionMarker));
    for (int i = 0; i < 4; ++i)
        out[sizeof(kVersionMarker) + i] = static_cast<unsigned char>(version >> (24 - 8 * i));
}

// The version the image's first tag names; false when it has none.
inline bool versionOf(const unsigned char* bytes, size_t n, uint32_t& version)
{
    const unsigned char* end = bytes + n;
    const unsigned char* marker = reinterpret_cast<const unsigned char*>(kVersionMarker);
    const unsigned char* at = std::search(bytes, end, marker, marker + sizeof(kVersionMarker));
    if (at == end || static_cast<size_t>(end - at) < kVersionTagSize)
        return false;
    at += sizeof(kVersionMarker);
    version = static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
              static_cast<uint32_t>(at[2]) << 8 | at[3];
    return true;
}

} // namespace simimage
