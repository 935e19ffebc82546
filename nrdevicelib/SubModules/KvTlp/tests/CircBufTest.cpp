/*
 * Checks a ring buffer through its copying calls, its two-step read release and its zero-copy
 * views. Each test starts from a fresh small ring and moves the indices until data or space
 * crosses the end of the memory. The expected numbers follow from the steps before them, so a
 * changed or reordered call shifts the later expectations.
 */
#include "CircBuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Owns the memory that the ring works on. The vector is declared first, so it exists before the
// constructor body hands its address to the ring.
struct Ring {
    explicit Ring(uint64_t size) : memory(size, 0xEE) { CircBuf_Init(&ring, memory.data(), nullptr, size); }
    std::vector<uint8_t> memory;
    CircBuf ring;
};

// Consecutive values make each byte's origin visible after a wrap. The values wrap at 256.
std::vector<uint8_t> Bytes(uint8_t first, size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(first + i);
    return bytes;
}

} // namespace

TEST(CircBufTest, WriteWrapsAndReadReturnsBytesInOrder)
{
    Ring r(8);
    auto six = Bytes(0, 6);
    EXPECT_EQ(CircBuf_Write(&r.ring, six.data(), 6), 6u);
    uint8_t out[16];
    EXPECT_EQ(CircBuf_Read(&r.ring, out, 5), 5u);
    // 1 unread byte: 7 bytes fit, the last 5 at the start of the memory.
    auto ten = Bytes(100, 10);
    EXPECT_EQ(CircBuf_Write(&r.ring, ten.data(), 10), 7u);
    // The write index stood at 6, so 100 and 101 fill the last two places and 102 to 106 continue
    // from 0. Byte 5 still holds the unread value.
    EXPECT_EQ(r.memory[6], 100);
    EXPECT_EQ(r.memory[7], 101);
    EXPECT_EQ(r.memory[0], 102);
    EXPECT_EQ(r.memory[4], 106);
    EXPECT_EQ(CircBuf_WriteAvail(&r.ring), 0u);

    uint8_t* pointers[2];
    uint32_t lengths[2];
    // Reading starts at index 5: three bytes up to the end, then five from the start. The limit of
    // 100 exceeds the 8 bytes available and does not matter.
    ASSERT_EQ(CircBuf_GetReadBufSegments(&r.ring, pointers, lengths, 2, 100), 2);
    EXPECT_EQ(pointers[0], r.memory.data() + 5);
    EXPECT_EQ(lengths[0], 3u);
    EXPECT_EQ(pointers[1], r.memory.data());
    EXPECT_EQ(lengths[1], 5u);
    // One segment only: it ends at the end of the memory.
    ASSERT_EQ(CircBuf_GetReadBufSegments(&r.ring, pointers, lengths, 1, 100), 1);
    EXPECT_EQ(lengths[0], 3u);

    uint8_t peeked[8];
    // Peek must leave the bytes unread, which the unchanged count and the identical read below
    // prove.
    EXPECT_EQ(CircBuf_Peek(&r.ring, peeked, 8), 8u);
    EXPECT_EQ(CircBuf_ReadAvail(&r.ring), 8u);
    EXPECT_EQ(CircBuf_Read(&r.ring, out, 16), 8u);
    EXPECT_EQ(0, memcmp(peeked, out, 8));
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 100);
    EXPECT_EQ(out[7], 106);
    EXPECT_EQ(CircBuf_ReadAvail(&r.ring), 0u);
    EXPECT_EQ(CircBuf_WriteAvail(&r.ring), 8u);
}

TEST(CircBufTest, DeferredReleaseKeepsSpaceUntilCommitted)
{
    Ring r(16);
    auto data = Bytes(0, 12);
    CircBuf_Write(&r.ring, data.data(), 12);
    EXPECT_EQ(CircBuf_WriteAvail(&r.ring), 4u);
    // Reserving takes bytes from the reader's view, and committing gives their space to the
    // writer. Of 12 bytes 10 are reserved; committing 6 leaves 6 occupied, so 10 of 16 are free.
    EXPECT_EQ(CircBuf_ReserveRead(&r.ring, 10), 10u);
    EXPECT_EQ(CircBuf_ReadAvail(&r.ring), 2u); // not offered twice
    EXPECT_EQ(CircBuf_WriteAvail(&r.ring), 4u); // still occupied for the writer
    CircBuf_CommitRead(&r.ring, 6);
    EXPECT_EQ(CircBuf_WriteAvail(&r.ring), 10u);
    // Only 4 reserved bytes are left to commit, so free space rises from 10 to 14 and the 2 unread
    // bytes stay occupied.
    CircBuf_CommitRead(&r.ring, 100); // never more than was taken
    EXPECT_EQ(CircBuf_WriteAvail(&r.ring), 14u);
    EXPECT_EQ(r.ring.readCommitted, r.ring.readReserved);
}

TEST(CircBufTest, ZeroCopyViewsOnBothSides)
{
    Ring r(8);
    uint8_t* space = nullptr;
    EXPECT_EQ(CircBuf_GetWriteBuf(&r.ring, &space), 8u);
    memcpy(space, "abcdef", 6);
    EXPECT_EQ(CircBuf_ReleaseWriteBuf(&r.ring, 6), 6u);
    uint8_t* bytes = nullptr;
    EXPECT_EQ(CircBuf_GetReadBuf(&r.ring, &bytes), 6u);
    EXPECT_EQ(0, memcmp(bytes, "abcdef", 6));
    // Leaves 2 bytes at indices 4 and 5, with the write index at 6.
    EXPECT_EQ(CircBuf_ReleaseReadBuf(&r.ring, 4), 4u);
    // Writable space at the index runs to the end of the memory first.
    EXPECT_EQ(CircBuf_GetWriteBuf(&r.ring, &space), 2u);
    uint8_t* pointers[2];
    uint32_t lengths[2];
    ASSERT_EQ(CircBuf_GetWriteBufSegments(&r.ring, pointers, lengths, 2, 5), 2);
    // The 5 requested bytes split into 2 before the end of the memory and 3 from its start.
    EXPECT_EQ(lengths[0], 2u);
    EXPECT_EQ(lengths[1], 3u);
    EXPECT_EQ(CircBuf_ReleaseWriteBuf(&r.ring, 100), 6u); // bounded by the free space
    // The 2 old bytes and the 6 just released fill the ring, so 8 are discarded and no read
    // segment remains.
    EXPECT_EQ(CircBuf_DiscardRead(&r.ring, 100), 8u);
    EXPECT_EQ(CircBuf_GetReadBufSegments(&r.ring, pointers, lengths, 2, 100), 0);
    CircBuf_Reset(&r.ring);
    EXPECT_EQ(r.ring.readIndex, 0u);
    EXPECT_EQ(CircBuf_WriteAvail(&r.ring), 8u);
}
