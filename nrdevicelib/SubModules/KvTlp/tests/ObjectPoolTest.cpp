/*
 * Exercises a pool of equal-sized objects through its calls and its counters: how small sizes are
 * raised, how it grows by blocks, which object is reused first, how caller memory is carved, and
 * what happens under several threads. Each test initialises its own pool, draws objects from it
 * and destroys it at the end. Several checks read the pool's fields directly, so the meaning of
 * those fields is part of what is tested.
 */
#include "ObjectPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

TEST(ObjectPoolTest, SizesAreRaisedToTheMinimum)
{
    ObjectPool pool;
    ASSERT_EQ(ObjectPool_Init(&pool, 8, 0), 0);
    EXPECT_EQ(pool.objectSize, 16u);
    EXPECT_EQ(pool.objectsPerBlock, 1);
    ObjectPool_Destroy(&pool);
}

TEST(ObjectPoolTest, AnEmptyFreeListGrowsByAWholeBlock)
{
    ObjectPool pool;
    ASSERT_EQ(ObjectPool_Init(&pool, 64, 4), 0);
    std::vector<char*> objects;
    for (int i = 0; i < 4; ++i)
        objects.push_back((char*)ObjectPool_Allocate(&pool));
    // The first block's objects lie back to back in address order.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(objects[i] - objects[i - 1], 64);
    char* fifth = (char*)ObjectPool_Allocate(&pool);
    ASSERT_NE(fifth, nullptr);
    char* sixth = (char*)ObjectPool_Allocate(&pool);
    EXPECT_EQ(sixth - fifth, 64); // the new block's next object serves the next request
    EXPECT_EQ(pool.inUse, 6);
    EXPECT_EQ(pool.mostInUse, 6);

    // The most recently freed object is reused first.
    ObjectPool_Free(&pool, objects[2]);
    EXPECT_EQ(ObjectPool_Allocate(&pool), objects[2]);
    ObjectPool_Free(&pool, fifth);
    ObjectPool_Free(&pool, sixth);
    // Six objects were out, one went back and came out again, then two were freed: 6 - 1 + 1 - 2 =
    // 4. The peak stays at 6.
    EXPECT_EQ(pool.inUse, 4);
    EXPECT_EQ(pool.mostInUse, 6);
    ObjectPool_Destroy(&pool);
}

TEST(ObjectPoolTest, CallerMemoryIsCarvedButNotOwned)
{
    // Of these 120 bytes the first 16 are not handed out. Three 32-byte objects follow at offsets
    // 16, 48 and 80, ending at 112, and the last 8 bytes are too few for a fourth.
    alignas(8) unsigned char memory[16 + 3 * 32 + 8];
    ObjectPool pool;
    ASSERT_EQ(ObjectPool_InitWithMem(&pool, 32, 2, memory, sizeof memory), 0);
    std::set<void*> carved;
    for (int i = 0; i < 3; ++i)
        carved.insert(ObjectPool_Allocate(&pool));
    EXPECT_TRUE(carved.count(memory + 16));
    EXPECT_TRUE(carved.count(memory + 48));
    EXPECT_TRUE(carved.count(memory + 80));
    void* fromHeap = ObjectPool_Allocate(&pool); // a block of 2 from the heap
    EXPECT_FALSE(carved.count(fromHeap));
    ObjectPool_Destroy(&pool); // frees only the heap block
}

TEST(ObjectPoolTest, ManyThreadsAllocateAndFree)
{
    ObjectPool pool;
    ASSERT_EQ(ObjectPool_Init(&pool, 64, 8), 0);
    std::thread threads[4];
    for (int t = 0; t < 4; ++t)
        threads[t] = std::thread([&, t] {
            std::vector<unsigned char*> mine;
            for (int round = 0; round < 200; ++round) {
                for (int i = 0; i < 10; ++i) {
                    unsigned char* object = (unsigned char*)ObjectPool_Allocate(&pool);
                    ASSERT_NE(object, nullptr);
                    memset(object, t, 64); // wholly the user's
                    mine.push_back(object);
                }
                for (unsigned char* object : mine) {
                    // Byte 63 is the object's last one. Had two threads been given the same
                    // object, the other's tag could show here.
                    ASSERT_EQ(object[63], t);
                    ObjectPool_Free(&pool, object);
                }
                mine.clear();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(pool.inUse, 0);
    // Four threads holding at most 10 objects each give 40.
    EXPECT_LE(pool.mostInUse, 40);
    ObjectPool_Destroy(&pool);
}
