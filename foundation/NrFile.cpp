/*
 * Builds section objects and whole-section reads from the class's own open, read and seek calls,
 * without touching the platform record. A read ends with the file back at its old position, or
 * closed if it was closed.
 */
#include "NrFile.h"

#include <limits>

namespace {

constexpr unsigned long kReadChunk = 4096;

} // namespace

NrFile* NrFile::acquireFileSection(long long start, long long length) const
{
    if (start < 0)
        start = 0;
    long long absolute;
    // A sum too large for long long is clamped, as a wrapped one would be negative and select the
    // start of the file.
    if (__builtin_add_overflow(sectionStart(), start, &absolute))
        absolute = std::numeric_limits<long long>::max();
    return new NrFile(fPath, absolute, length);
}

int NrFile::contentsAsDataBuffer(NrBuffer& buffer)
{
    if (!buffer.isFixed()) {
        NrBuffer fresh(buffer.initialSize(), buffer.growMode());
        buffer = fresh;
    }

    const bool wasOpen = isOpen();
    long long savedPosition = 0;
    if (wasOpen) {
        savedPosition = getPosition();
        if (savedPosition < 0)
            return fLastError;
    } else {
        const int opened = open(true, false, false);
        if (opened < 0)
            return opened;
    }

    int result = 0;
    if (setPosition(0, kSeekFromStart) < 0) {
        result = fLastError;
    } else {
        unsigned char chunk[kReadChunk];
        for (;;) {
            const unsigned long got = read(chunk, sizeof chunk);
            // A fixed buffer takes no bytes, so the first byte read ends with -404, like a failed
            // append.
            if (got > 0 && (buffer.isFixed() || !buffer.append(chunk, got))) {
                result = -404;
                break;
            }
            if (fLastError < 0) {
                result = fLastError;
                break;
            }
            if (got == 0)
                break;
        }
    }

    if (wasOpen)
        setPosition(savedPosition, kSeekFromStart);
    else
        close();
    // Set last, so the result of the read is what getLastError reports, not that of the restoring
    // seek or close.
    fLastError = result;
    return result;
}
