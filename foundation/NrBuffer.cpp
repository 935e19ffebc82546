/*
 * Manages one heap block in which fSize bytes are in use out of fCapacity allocated; fData is null
 * exactly while the capacity is 0. setDataSize and append refuse a fixed buffer, then go through
 * reserve, where nextCapacity applies the grow mode and growTo gets the storage. Failed growth is
 * reported as false with block, size and capacity untouched, while the copying constructors and
 * assignment throw.
 */
#include "NrBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Largest block worth asking malloc for; beyond this it can only fail.
constexpr unsigned long long kMaxAlloc =
    static_cast<unsigned long long>(PTRDIFF_MAX) < static_cast<unsigned long long>(SIZE_MAX)
        ? static_cast<unsigned long long>(PTRDIFF_MAX)
        : static_cast<unsigned long long>(SIZE_MAX);

} // namespace

// Allocates nothing: the initial size only serves as the first step of doubling when storage is
// first needed.
NrBuffer::NrBuffer(unsigned long long initialSize, int growMode)
    : fFixed(false), fGrowMode(growMode), fInitialSize(initialSize), fData(nullptr),
      fCapacity(0), fSize(0)
{
}

NrBuffer::NrBuffer(const void* bytes, unsigned long long n)
    : fFixed(false), fGrowMode(kGrowDoubling), fInitialSize(1), fData(nullptr), fCapacity(0),
      fSize(0)
{
    if (!bytes || n == 0)
        return;
    if (n > kMaxAlloc)
        throw kNrExceptionOutOfMemory;
    fData = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
    if (!fData)
        throw kNrExceptionOutOfMemory;
    std::memcpy(fData, bytes, static_cast<size_t>(n));
    fCapacity = n;
    fSize = n;
}

NrBuffer::NrBuffer(const NrBuffer& other)
    : fFixed(false), fGrowMode(kGrowDoubling), fInitialSize(1), fData(nullptr), fCapacity(0),
      fSize(0)
{
    *this = other;
}

NrBuffer::~NrBuffer()
{
    std::free(fData);
}

NrBuffer& NrBuffer::operator=(const NrBuffer& other)
{
    if (this == &other)
        return *this;
    fGrowMode = other.fGrowMode;
    fInitialSize = other.fInitialSize;
    // The old block goes before the new one is requested, so the fields are reset at once; if the
    // allocation below fails, the destructor then finds a null pointer and not a freed one.
    std::free(fData);
    fData = nullptr;
    fCapacity = 0;
    fSize = 0;
    if (!other.fData)
        return *this;
    fData = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(other.fCapacity)));
    if (!fData)
        throw kNrExceptionOutOfMemory;
    std::memcpy(fData, other.fData, static_cast<size_t>(other.fCapacity));
    fCapacity = other.fCapacity;
    fSize = other.fSize;
    return *this;
}

// Doubling from initial size 1 to hold 5 bytes steps through 1, 2, 4, 8. The 1024 mode turns 1000
// into 1024, but 1024 into 2048, since the result is always above the needed size.
bool NrBuffer::nextCapacity(unsigned long long needed, unsigned long long& result) const
{
    unsigned long long c;
    if (fGrowMode == kGrowDoubling) {
        c = fCapacity ? fCapacity : (fInitialSize ? fInitialSize : 1);
        while (c < needed) {
            // Without this test the doubling could wrap to 0 and the loop would never end.
            if (c > ~0ULL / 2)
                return false;
            c *= 2;
        }
    } else if (fGrowMode == kGrowBy1024) {
        if (needed > ~0ULL - 1024)
            return false;
        c = (needed + 1024) & ~1023ULL;
    } else {
        c = needed;
    }
    if (c > kMaxAlloc)
        return false;
    result = c;
    return true;
}

// Makes room for needed bytes; storage beyond the old capacity reads as zero.
bool NrBuffer::reserve(unsigned long long needed)
{
    // The fixed flag is not looked at here; setDataSize and append have tested it before calling.
    if (needed <= fCapacity)
        return true;
    unsigned long long c = 0;
    if (!nextCapacity(needed, c))
        return false;
    return growTo(c);
}

bool NrBuffer::reserveExactly(unsigned long long n)
{
    // Room that already exists counts as success even for a fixed buffer.
    if (n <= fCapacity)
        return true;
    if (fFixed || n > kMaxAlloc)
        return false;
    return growTo(n);
}

bool NrBuffer::growTo(unsigned long long c)
{
    if (fData) {
        // A failed realloc leaves the old block valid, so fData is replaced only after the check.
        void* p = std::realloc(fData, static_cast<size_t>(c));
        if (!p)
            return false;
        fData = static_cast<unsigned char*>(p);
        std::memset(fData + fCapacity, 0, static_cast<size_t>(c - fCapacity));
    } else {
        // Fresh zeroed pages: nothing to clear by hand.
        fData = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(c), 1));
        if (!fData)
            return false;
    }
    fCapacity = c;
    return true;
}

bool NrBuffer::setDataSize(unsigned long long n)
{
    if (fFixed)
        return false;
    if (n <= fSize) {
        fSize = n;
        return true;
    }
    if (!reserve(n))
        return false;
    // Shrinking leaves old bytes in place: going from 10 to 4 and back to 10 would otherwise show
    // bytes 4 to 9 again.
    std::memset(fData + fSize, 0, static_cast<size_t>(n - fSize));
    fSize = n;
    return true;
}

bool NrBuffer::append(const void* bytes, unsigned long long count)
{
    if (count == 0)
        return true;
    if (fFixed || !bytes)
        return false;
    if (count > ~0ULL - fSize)
        return false;
    // Bytes from our own storage must survive a realloc.
    const unsigned char* src = static_cast<const unsigned char*>(bytes);
    // The std function objects order unrelated pointers too, which the built-in operators do not
    // guarantee.
    bool inside = fData && std::less_equal<const unsigned char*>()(fData, src) &&
                  std::less<const unsigned char*>()(src, fData + fCapacity);
    size_t offset = inside ? static_cast<size_t>(src - fData) : 0;
    if (!reserve(fSize + count))
        return false;
    if (inside)
        src = fData + offset;
    // A source inside the buffer can run into the destination, which memcpy does not allow.
    std::memmove(fData + fSize, src, static_cast<size_t>(count));
    fSize += count;
    return true;
}
