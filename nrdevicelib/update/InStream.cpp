/*
 * Moves elements between memory and callers and reverses their bytes where the source is
 * big-endian. Reads and loans share one position, which advances by whole elements and never
 * passes the size, so the subtractions that give the bytes left cannot wrap.
 */
#include "InStream.h"

#include <algorithm>
#include <cstring>

namespace NrUUE {

void EndianSwap(void* elements, unsigned long elementSize, unsigned long count)
{
    if (elementSize < 2)
        return;
    unsigned char* p = static_cast<unsigned char*>(elements);
    for (unsigned long i = 0; i < count; ++i, p += elementSize)
        std::reverse(p, p + elementSize);
}

// Equal sizes go straight to Read; otherwise elements are moved singly. The first bytes are kept
// or zeros appended, which preserves small values on a little-endian host: wire 2 to host 4 turns
// 34 12 into 34 12 00 00. An error midway leaves the earlier elements stored.
long InStream::ReadAs(void* dst, unsigned long hostSize, unsigned long wireSize, unsigned long count)
{
    if (hostSize == wireSize)
        return Read(dst, hostSize, count);
    unsigned char* out = static_cast<unsigned char*>(dst);
    long total = 0;
    for (unsigned long i = 0; i < count; ++i, out += hostSize) {
        long r;
        if (wireSize > hostSize) {
            unsigned char wide[16];
            if (wireSize > sizeof(wide))
                return -1;
            if ((r = Read(wide, wireSize, 1)) < 0)
                return r;
            std::memcpy(out, wide, hostSize);
        } else {
            if ((r = Read(out, wireSize, 1)) < 0)
                return r;
            std::memset(out + wireSize, 0, hostSize - wireSize);
        }
        total += r;
    }
    return total;
}

long OutStream::WriteAs(const void* src, unsigned long hostSize, unsigned long wireSize,
                        unsigned long count)
{
    if (hostSize == wireSize)
        return Write(src, hostSize, count);
    const unsigned char* in = static_cast<const unsigned char*>(src);
    long total = 0;
    for (unsigned long i = 0; i < count; ++i, in += hostSize) {
        unsigned char wire[16] = {};
        if (wireSize > sizeof(wire))
            return -1;
        std::memcpy(wire, in, std::min(hostSize, wireSize));
        long r = Write(wire, wireSize, 1);
        if (r < 0)
            return r;
        total += r;
    }
    return total;
}

long MemoryInStream::copyElements(void* dst, unsigned long elementSize, unsigned long count)
{
    if (elementSize == 0 || count == 0)
        return 0;
    uint64_t left = fSize - fPosition;
    if (left < elementSize)
        return -1;
    // A short source gives fewer elements rather than an error: with 10 bytes left, a request for
    // 5 elements of 4 returns 2 and leaves 2 bytes.
    uint64_t n = std::min<uint64_t>(left / elementSize, count);
    std::memcpy(dst, fBase + fPosition, static_cast<size_t>(n * elementSize));
    fPosition += n * elementSize;
    return static_cast<long>(n);
}

const unsigned char* MemoryInStream::Lend(unsigned long elementSize, unsigned long count, bool& bigEndian)
{
    bigEndian = convertsElements();
    const uint64_t bytes = static_cast<uint64_t>(elementSize) * count;
    // A refusal leaves the position alone, so the caller can Read the same elements.
    if (!fLending || bytes > fSize - fPosition)
        return nullptr;
    const unsigned char* at = fBase + fPosition;
    fPosition += bytes;
    return at;
}

long MemoryInStream::Read(void* dst, unsigned long elementSize, unsigned long count)
{
    return copyElements(dst, elementSize, count);
}

long PlatformMemoryInStream::Read(void* dst, unsigned long elementSize, unsigned long count)
{
    long n = copyElements(dst, elementSize, count);
    // Swaps just the elements that arrived; the rest of the caller's buffer stays as it was.
    if (n > 0)
        EndianSwap(dst, elementSize, static_cast<unsigned long>(n));
    return n;
}

} // namespace NrUUE
