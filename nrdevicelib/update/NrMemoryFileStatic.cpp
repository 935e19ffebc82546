/*
 * Serves reads from a fixed block of memory through a position that setPosition keeps between 0
 * and the block's size. Reading moves it only by the bytes copied, so it cannot pass the end.
 * Refused writes leave an error code that the next read, seek or size query clears.
 */
#include "NrMemoryFileStatic.h"

#include <cstring>

namespace {
constexpr int kErrReadOnly = -401;
}

int NrMemoryFileStatic::open(bool readOnly, bool, bool)
{
    if (!readOnly)
        return kErrReadOnly;
    fPosition = 0;
    fLastError = 0;
    return 0;
}

int NrMemoryFileStatic::close()
{
    return 0;
}

unsigned long NrMemoryFileStatic::read(void* buffer, unsigned long count)
{
    // Cannot wrap, since the position never exceeds the size. With size 100 and position 90, a
    // request for 20 bytes copies 10, and at the end the result is 0 without an error.
    uint64_t left = fSize - static_cast<uint64_t>(fPosition);
    unsigned long n = count < left ? count : static_cast<unsigned long>(left);
    if (n)
        std::memcpy(buffer, fData + fPosition, n);
    fPosition += static_cast<long long>(n);
    fLastError = 0;
    return n;
}

unsigned long NrMemoryFileStatic::write(const void*, unsigned long)
{
    fLastError = kErrReadOnly;
    return 0;
}

long long NrMemoryFileStatic::setPosition(long long offset, eSeekType origin)
{
    const long long previous = fPosition;
    const long long size = fSize > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<long long>(fSize);
    long long target;
    if (origin == kSeekFromStart) {
        target = offset;
    } else if (origin == kSeekFromCurrent) {
        // Saturate instead of overflowing; the result is clamped below anyway.
        if (offset > 0 && fPosition > INT64_MAX - offset)
            target = INT64_MAX;
        else
            target = fPosition + offset;
    } else {
        target = 0;
    }
    if (target < 0)
        target = 0;
    if (target > size)
        target = size;
    fPosition = target;
    fLastError = 0;
    // Returns where the position was before the move, not where it is now.
    return previous;
}

long long NrMemoryFileStatic::getPosition()
{
    fLastError = 0;
    return fPosition;
}

long long NrMemoryFileStatic::getSize()
{
    fLastError = 0;
    return static_cast<long long>(fSize);
}

bool NrMemoryFileStatic::setEOF()
{
    fLastError = kErrReadOnly;
    return false;
}

int NrMemoryFileStatic::getLastError() const
{
    return fLastError;
}
