/*
 * Queues variable-length reports in one circular byte buffer. Push and pop build on put and take,
 * which split a copy at the buffer's end and keep fCount in step with the two positions.
 */
#include "NrHidInputRing.h"

#include <cstring>

// Each full entry needs maxReport + 5 bytes, and 1280 is 256 times 5. For maxReport 64 that is
// 17664 bytes, or 256 entries of 69; the last is refused because push keeps a byte free.
NrHidInputRing::NrHidInputRing(unsigned maxReport)
    : fCapacity(static_cast<size_t>(maxReport) * 256 + 1280), fStorage(new unsigned char[fCapacity]())
{
}

void NrHidInputRing::put(const unsigned char* data, size_t n)
{
    const size_t first = n < fCapacity - fWrite ? n : fCapacity - fWrite;
    std::memcpy(fStorage.get() + fWrite, data, first);
    std::memcpy(fStorage.get(), data + first, n - first);
    fWrite = (fWrite + n) % fCapacity;
    fCount += n;
}

void NrHidInputRing::take(unsigned char* data, size_t n)
{
    const size_t first = n < fCapacity - fRead ? n : fCapacity - fRead;
    if (data) {
        std::memcpy(data, fStorage.get() + fRead, first);
        std::memcpy(data + first, fStorage.get(), n - first);
    }
    fRead = (fRead + n) % fCapacity;
    fCount -= n;
}

bool NrHidInputRing::push(unsigned char reportId, const unsigned char* data, uint32_t length)
{
    // Added in 64 bits, so a length near the 32-bit limit cannot wrap and pass.
    if ((length != 0 && data == nullptr) || static_cast<uint64_t>(length) + 5 >= fCapacity - fCount)
        return false;
    put(&reportId, 1);
    put(reinterpret_cast<const unsigned char*>(&length), 4);
    put(data, length);
    return true;
}

bool NrHidInputRing::pop(unsigned char& reportId, unsigned char* buffer, unsigned long capacity,
                         unsigned long& length)
{
    if (fCount < 5)
        return false;
    take(&reportId, 1);
    uint32_t n = 0;
    take(reinterpret_cast<unsigned char*>(&n), 4);
    const size_t keep = n < capacity ? n : capacity;
    take(buffer, keep);
    // Skips what did not fit, so the next pop starts at an entry's head.
    take(nullptr, n - keep);
    length = keep;
    return true;
}
