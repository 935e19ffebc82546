/*
 * Tests the byte buffer: how each grow mode picks a capacity, which bytes read as zero after a
 * resize, and what is refused without any change. Storage appears only at the first growth, so a
 * new buffer has capacity 0 and a null data pointer. Tests fill bytes directly through the data
 * pointer, then resize and look for stale ones. Others append a buffer to itself, ask for sizes
 * that overflow, and check that copies share no storage.
 */
#include "NrBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Huge requests must come back as null rather than abort the sanitised run.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

// Checks from up to but not including to. The range must lie within the storage, as nothing here
// tests it.
bool allZero(const NrBuffer& b, unsigned long long from, unsigned long long to)
{
    for (unsigned long long i = from; i < to; ++i)
        if (b.data()[i] != 0)
            return false;
    return true;
}

std::string text(const NrBuffer& b)
{
    // Built from pointer and length, since the buffer puts no terminator behind its bytes that
    // this could rely on.
    return std::string(reinterpret_cast<const char*>(b.data()), size_t(b.size()));
}

TEST(NrBufferTest, CapacityFollowsGrowMode)
{
    struct Step {
        bool append; // else setDataSize
        unsigned long long n;
        unsigned long long wantCapacity;
    };
    struct Case {
        const char* name;
        unsigned long long initial;
        int mode;
        std::vector<Step> steps;
    };
    // Doubling starts at the initial size and goes on until the request fits: from 3, a size of 13
    // takes 3, 6, 12, 24. Mode 1 takes the next multiple of 1024 above the request, so 1024 gives
    // 2048. That applies only when storage must grow: 1000 bytes plus 24 fill the 1024 already
    // there. Other modes allocate exactly what is asked.
    const Case cases[] = {
        {"doubling from 1", 1, 0, {{false, 10, 16}, {true, 7, 32}, {true, 15, 32}, {true, 1, 64}}},
        {"doubling from 256", 256, 0, {{false, 10, 256}, {true, 246, 256}, {true, 1, 512}}},
        {"initial 0 counts as 1", 0, 0, {{false, 3, 4}}},
        {"doubling from 3", 3, 0, {{true, 1, 3}, {false, 13, 24}}},
        {"next 1024 for 1024", 1, 1, {{false, 1024, 2048}}},
        {"next 1024 for 1000", 1, 1, {{false, 1000, 1024}, {true, 24, 1024}, {true, 1, 2048}}},
        {"exact", 1, 2, {{false, 10, 10}, {true, 5, 15}}},
        {"exact for other modes", 1, -1, {{true, 7, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NrBuffer b(c.initial, c.mode);
        // The initial size is just the starting point for growth; nothing is allocated yet.
        EXPECT_EQ(b.capacity(), 0u);
        EXPECT_EQ(b.data(), nullptr);
        unsigned long long size = 0;
        for (const Step& s : c.steps) {
            if (s.append) {
                std::vector<unsigned char> bytes(size_t(s.n), 0xA5);
                ASSERT_TRUE(b.append(bytes.data(), s.n));
                size += s.n;
            } else {
                ASSERT_TRUE(b.setDataSize(s.n));
                size = s.n;
            }
            EXPECT_EQ(b.size(), size);
            EXPECT_EQ(b.capacity(), s.wantCapacity) << "at size " << size;
        }
    }
}

TEST(NrBufferTest, SetDataSizeZeroFillsAndShrinkKeepsStorage)
{
    NrBuffer b(1);
    ASSERT_TRUE(b.setDataSize(10));
    EXPECT_EQ(b.capacity(), 16u);
    EXPECT_TRUE(allZero(b, 0, 10));

    // Dirties the ten bytes in use, so after the shrink to 4, bytes 4 to 9 still hold 0x55 and
    // have to be cleared on regrowth.
    std::memset(b.data(), 0x55, 10);
    ASSERT_TRUE(b.setDataSize(4));
    EXPECT_EQ(b.data()[3], 0x55); // shrinking clears nothing
    ASSERT_TRUE(b.setDataSize(12)); // within capacity: regrown bytes read zero
    EXPECT_EQ(b.data()[3], 0x55);
    EXPECT_TRUE(allZero(b, 4, 12));

    // Writes all 16 bytes of capacity, past the size of 12. Growing to 40 doubles through 32 to
    // 64, and the stale bytes carried over must read zero too.
    std::memset(b.data(), 0x66, 16);
    ASSERT_TRUE(b.setDataSize(2));
    ASSERT_TRUE(b.setDataSize(40)); // realloc: old tail and new tail read zero
    EXPECT_EQ(b.capacity(), 64u);
    EXPECT_TRUE(allZero(b, 2, 40));

    const unsigned char* storage = b.data();
    ASSERT_TRUE(b.setDataSize(0));
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 64u);
    EXPECT_EQ(b.data(), storage);
}

TEST(NrBufferTest, ReserveExactlyKeepsSizeAndBytes)
{
    NrBuffer buffer(1, NrBuffer::kGrowDoubling);
    ASSERT_TRUE(buffer.append("abc", 3));
    ASSERT_TRUE(buffer.reserveExactly(1000));
    // Doubling would have given 1024; the reserve ignores the grow mode.
    EXPECT_EQ(buffer.capacity(), 1000u);
    EXPECT_EQ(buffer.size(), 3u);
    EXPECT_EQ(std::memcmp(buffer.data(), "abc", 3), 0);
    EXPECT_TRUE(buffer.reserveExactly(10)); // never shrinks
    EXPECT_EQ(buffer.capacity(), 1000u);
    ASSERT_TRUE(buffer.setDataSize(1000));
    EXPECT_EQ(buffer.data()[999], 0);

    NrBuffer empty;
    ASSERT_TRUE(empty.reserveExactly(4096));
    EXPECT_EQ(empty.capacity(), 4096u);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_FALSE(empty.reserveExactly(~0ULL));

    NrBuffer fixed;
    fixed.setFixed(true);
    EXPECT_FALSE(fixed.reserveExactly(16));
}

TEST(NrBufferTest, FixedBufferRefusesSizeChanges)
{
    NrBuffer b(1);
    ASSERT_TRUE(b.append("abc", 3));
    b.setFixed(true);
    EXPECT_FALSE(b.setDataSize(10));
    // Even a resize to 0, which needs no memory, is refused.
    EXPECT_FALSE(b.setDataSize(0));
    EXPECT_FALSE(b.append("d", 1));
    EXPECT_EQ(text(b), "abc");
    EXPECT_EQ(b.capacity(), 4u);
}

TEST(NrBufferTest, AppendIgnoresNullAndEmpty)
{
    NrBuffer b(256);
    // Zero bytes succeed without allocating, while a null source with a count fails.
    EXPECT_TRUE(b.append("x", 0));
    EXPECT_FALSE(b.append(nullptr, 5));
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.data(), nullptr);
}

TEST(NrBufferTest, AppendOfItsOwnBytesSurvivesGrowth)
{
    NrBuffer b(1);
    ASSERT_TRUE(b.append("abcd", 4));
    ASSERT_EQ(b.capacity(), 4u);
    // The buffer is full at 4 of 4, so this append must grow it while the source points into the
    // old storage. The next one repeats that at 8 of 8 with a source inside the block.
    ASSERT_TRUE(b.append(b.data(), b.size()));
    EXPECT_EQ(text(b), "abcdabcd");
    ASSERT_TRUE(b.append(b.data() + 2, 3));
    EXPECT_EQ(text(b), "abcdabcdcda");
}

TEST(NrBufferTest, OversizedRequestsFailWithoutChange)
{
    const unsigned long long kMax = ~0ULL;
    struct Case {
        const char* name;
        int mode;
        unsigned long long n;
    };
    // Doubling from 1 reaches 2^63, and one step more wraps to 0, so a loop without an overflow
    // check would never reach the second size. The 1024 step for 2^64 - 101 also lands on 2^64 and
    // wraps to 0. 2^62 can be computed, but malloc refuses it.
    const Case cases[] = {
        {"doubling past 2^64", 0, kMax},
        {"doubling just past 2^63", 0, (1ULL << 63) + 1},
        {"beyond malloc", 0, 1ULL << 62},
        {"1024 step past 2^64", 1, kMax - 100},
        {"exact beyond malloc", 2, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NrBuffer empty(1, c.mode);
        EXPECT_FALSE(empty.setDataSize(c.n));
        EXPECT_EQ(empty.capacity(), 0u);
        EXPECT_EQ(empty.data(), nullptr);

        // The same request on a filled buffer must leave the old bytes and capacity in place.
        NrBuffer b(1, c.mode);
        ASSERT_TRUE(b.append("hello", 5));
        unsigned long long capacity = b.capacity();
        EXPECT_FALSE(b.setDataSize(c.n));
        EXPECT_EQ(text(b), "hello");
        EXPECT_EQ(b.capacity(), capacity);
    }

    // size + count must not wrap around.
    NrBuffer b(1);
    ASSERT_TRUE(b.append("hello", 5));
    // In 64 bits 5 + (2^64 - 3) wraps to 2, which would seem to fit the capacity of 8. The source
    // has far fewer bytes than the count claims, so the refusal must come before any are read.
    EXPECT_FALSE(b.append("x", kMax - 2));
    EXPECT_FALSE(b.append("x", 1ULL << 62));
    EXPECT_EQ(text(b), "hello");
    EXPECT_EQ(b.capacity(), 8u);
}

TEST(NrBufferTest, ByteBlockConstructorHoldsACopy)
{
    char source[] = "firmware";
    NrBuffer b(source, 8);
    source[0] = 'X';
    EXPECT_EQ(text(b), "firmware");
    EXPECT_NE(static_cast<const void*>(b.data()), static_cast<const void*>(source));
    EXPECT_FALSE(b.isFixed());
    ASSERT_TRUE(b.append("!", 1));
    EXPECT_EQ(text(b), "firmware!");

    // A null source or a zero count gives an empty buffer without storage.
    NrBuffer none(nullptr, 8);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.data(), nullptr);
    NrBuffer zero(source, 0);
    EXPECT_EQ(zero.size(), 0u);
    EXPECT_EQ(zero.data(), nullptr);
}

TEST(NrBufferTest, AssignmentCopiesDeeply)
{
    NrBuffer src(256, 1);
    ASSERT_TRUE(src.append("payload", 7));
    NrBuffer dst(1);
    ASSERT_TRUE(dst.append("old", 3));
    dst.setFixed(true);
    // Being fixed does not stop an assignment, which also takes over grow mode and initial size.
    dst = src;
    EXPECT_EQ(text(dst), "payload");
    EXPECT_EQ(dst.capacity(), src.capacity());
    EXPECT_EQ(dst.growMode(), 1);
    EXPECT_EQ(dst.initialSize(), 256u);
    EXPECT_TRUE(dst.isFixed()); // the flag is the target's own
    EXPECT_NE(dst.data(), src.data());
    dst.data()[0] = 'P';
    EXPECT_EQ(text(src), "payload");

    NrBuffer& alias = dst;
    dst = alias;
    EXPECT_EQ(text(dst), "Payload");

    NrBuffer copy(src);
    EXPECT_EQ(text(copy), "payload");
    EXPECT_NE(copy.data(), src.data());

    NrBuffer empty(16);
    // Assigning an empty buffer drops the storage, unlike setDataSize(0), which keeps it.
    copy = empty;
    EXPECT_EQ(copy.data(), nullptr);
    EXPECT_EQ(copy.capacity(), 0u);
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(copy.initialSize(), 16u);
}

} // namespace
