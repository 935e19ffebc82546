/*
 * Stores bytes in a fixed block of memory, tracked by two wrapping indices and four totals that
 * grow until a reset. Unread bytes are writeCommitted minus readReserved, and free space is size
 * plus readCommitted minus writeReserved, so a full ring and an empty one differ even though both
 * have equal indices. Data moves either through the copying calls or in place: get a pointer or
 * segments, touch the bytes, then release the count. CircBuf_Init has to run first.
 */
#include "CircBuf.h"

#include <string.h>

namespace {

// A single subtraction is enough because index is below size and n is at most size. With size 16,
// index 12 and n 6 the result is 2; with n 4 it is 0.
uint64_t Advance(const CircBuf* ring, uint64_t index, uint64_t n)
{
    index += n;
    if (index >= ring->size)
        index -= ring->size;
    return index;
}

// The narrowing loses nothing, since each caller passes at least one value that already fits in 32
// bits.
uint32_t Min(uint64_t a, uint64_t b)
{
    return (uint32_t)(a < b ? a : b);
}

// Describes up to two runs without moving the index. With size 16, index 12, 10 bytes available
// and maxBytes 8, it gives 4 bytes at offset 12 and 4 at offset 0. With maxSegments 1 only the
// first run is reported, so the lengths may add up to less than was asked for.
int Segments(const CircBuf* ring, uint64_t index, uint64_t available, uint8_t* pointers[],
             uint32_t lengths[], int maxSegments, uint32_t maxBytes)
{
    uint64_t total = available < maxBytes ? available : maxBytes;
    if (total == 0 || maxSegments < 1)
        return 0;
    uint32_t first = Min(total, ring->size - index);
    pointers[0] = ring->data + index;
    lengths[0] = first;
    if (first == total || maxSegments == 1)
        return 1;
    pointers[1] = ring->data;
    lengths[1] = (uint32_t)(total - first);
    return 2;
}

} // namespace

// One contiguous run of a read: bounded by the remaining request, the count
// available and the end of the memory; the index wraps to 0 at the end.
static uint32_t CircBuf_ReadPart(const CircBuf* ring, uint64_t* index, uint8_t* destination,
                                 uint32_t remaining)
{
    uint32_t run = Min(remaining, ring->size - *index);
    // A null destination skips the copy but still moves the index, which is how
    // CircBuf_DiscardRead drops bytes.
    if (destination)
        memcpy(destination, ring->data + *index, run);
    *index = Advance(ring, *index, run);
    return run;
}

// Moves writeIndex itself; the caller adds to the totals after the last run.
static uint32_t CircBuf_WritePart(CircBuf* ring, const uint8_t* source, uint32_t remaining)
{
    uint32_t run = Min(remaining, ring->size - ring->writeIndex);
    memcpy(ring->data + ring->writeIndex, source, run);
    ring->writeIndex = Advance(ring, ring->writeIndex, run);
    return run;
}

void CircBuf_Init(CircBuf* ring, void* memory, void* unused, uint64_t size)
{
    (void)unused;
    ring->data = (uint8_t*)memory;
    ring->size = size;
    CircBuf_Reset(ring);
}

void CircBuf_Reset(CircBuf* ring)
{
    ring->readIndex = 0;
    ring->writeIndex = 0;
    ring->readReserved = 0;
    ring->readCommitted = 0;
    ring->writeReserved = 0;
    ring->writeCommitted = 0;
}

uint32_t CircBuf_ReadAvail(const CircBuf* ring)
{
    return (uint32_t)(ring->writeCommitted - ring->readReserved);
}

uint32_t CircBuf_WriteAvail(const CircBuf* ring)
{
    // Adding before subtracting keeps the unsigned result from wrapping. With size 16, 10 bytes
    // written and 4 of them reserved by the reader, this stays at 6 until CircBuf_CommitRead.
    return (uint32_t)(ring->size + ring->readCommitted - ring->writeReserved);
}

// The index comes by pointer so that CircBuf_Read can advance the ring's own while CircBuf_Peek
// advances a copy.
static uint32_t CopyOut(const CircBuf* ring, uint64_t* index, uint8_t* destination, uint32_t n)
{
    uint32_t count = Min(n, CircBuf_ReadAvail(ring));
    uint32_t done = 0;
    // Runs at most twice: up to the end of the memory, then on from offset 0.
    while (done < count)
        done += CircBuf_ReadPart(ring, index, destination ? destination + done : nullptr, count - done);
    return count;
}

uint32_t CircBuf_Read(CircBuf* ring, void* destination, uint32_t n)
{
    uint32_t count = CopyOut(ring, &ring->readIndex, (uint8_t*)destination, n);
    ring->readReserved += count;
    ring->readCommitted += count;
    return count;
}

uint32_t CircBuf_DiscardRead(CircBuf* ring, uint32_t n)
{
    return CircBuf_Read(ring, nullptr, n);
}

uint32_t CircBuf_Peek(const CircBuf* ring, void* destination, uint32_t n)
{
    uint64_t index = ring->readIndex;
    return CopyOut(ring, &index, (uint8_t*)destination, n);
}

uint32_t CircBuf_Write(CircBuf* ring, const void* source, uint32_t n)
{
    uint32_t count = Min(n, CircBuf_WriteAvail(ring));
    uint32_t done = 0;
    while (done < count)
        done += CircBuf_WritePart(ring, (const uint8_t*)source + done, count - done);
    ring->writeReserved += count;
    ring->writeCommitted += count;
    return count;
}

uint32_t CircBuf_GetReadBuf(const CircBuf* ring, uint8_t** pointer)
{
    *pointer = ring->data + ring->readIndex;
    // Covers only the run up to the end of the memory; wrapped bytes show up in the next call
    // after a release.
    return Min(CircBuf_ReadAvail(ring), ring->size - ring->readIndex);
}

uint32_t CircBuf_GetWriteBuf(const CircBuf* ring, uint8_t** pointer)
{
    *pointer = ring->data + ring->writeIndex;
    return Min(CircBuf_WriteAvail(ring), ring->size - ring->writeIndex);
}

int CircBuf_GetReadBufSegments(const CircBuf* ring, uint8_t* pointers[], uint32_t lengths[],
                               int maxSegments, uint32_t maxBytes)
{
    return Segments(ring, ring->readIndex, CircBuf_ReadAvail(ring), pointers, lengths, maxSegments, maxBytes);
}

int CircBuf_GetWriteBufSegments(const CircBuf* ring, uint8_t* pointers[], uint32_t lengths[],
                                int maxSegments, uint32_t maxBytes)
{
    return Segments(ring, ring->writeIndex, CircBuf_WriteAvail(ring), pointers, lengths, maxSegments, maxBytes);
}

uint32_t CircBuf_ReleaseReadBuf(CircBuf* ring, uint32_t n)
{
    uint32_t count = Min(n, CircBuf_ReadAvail(ring));
    ring->readIndex = Advance(ring, ring->readIndex, count);
    ring->readReserved += count;
    ring->readCommitted += count;
    return count;
}

// Publishes bytes the caller has already stored through CircBuf_GetWriteBuf or its segment form.
uint32_t CircBuf_ReleaseWriteBuf(CircBuf* ring, uint32_t n)
{
    uint32_t count = Min(n, CircBuf_WriteAvail(ring));
    ring->writeIndex = Advance(ring, ring->writeIndex, count);
    ring->writeReserved += count;
    ring->writeCommitted += count;
    return count;
}

uint32_t CircBuf_ReserveRead(CircBuf* ring, uint32_t n)
{
    uint32_t count = Min(n, CircBuf_ReadAvail(ring));
    ring->readIndex = Advance(ring, ring->readIndex, count);
    // readCommitted stays behind on purpose: the bytes are gone for the reader, but the writer
    // still sees their space as occupied.
    ring->readReserved += count;
    return count;
}

void CircBuf_CommitRead(CircBuf* ring, uint32_t n)
{
    // Never give back more than was taken, so the writer cannot overrun.
    uint64_t outstanding = ring->readReserved - ring->readCommitted;
    // With 6 bytes taken and 2 given back, a commit of 9 adds only 4.
    ring->readCommitted += n < outstanding ? n : outstanding;
}
