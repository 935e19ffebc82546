/*
 * Tests the growable array: how it reuses front room or grows, which side shifts on removal, deep
 * copying, and its state after a failed copy. Most cases run over two element types that own an
 * int on the heap, one that may be moved bytewise and one that checks its own address. Their
 * traits count live contents in a global, which the fixture zeroes before a test and expects back
 * at zero afterwards. The remaining cases use plain integers, pointers and a huge element to check
 * limits, errors and searching.
 */
#include "NrArray.h"

#include <gtest/gtest.h>

#include <vector>

// Huge requests must come back as null rather than abort the sanitised run.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

// Element that owns heap content, so leaks, double releases and shallow
// copies show up in the live count (and under ASan).
int gLive = 0;
// While true, a traits copy throws out of memory. It is switched on only around the one assignment
// that has to fail.
bool gFailCopy = false;

struct Owned {
    int* content = nullptr;
    int value() const { return content ? *content : -1; }
};

// Same, but it refuses to be moved bytewise: its self pointer must stay true.
struct Pinned {
    // Holds the address the element was constructed at. A bytewise move carries the old address
    // along, so self and this then differ.
    Pinned* self;
    int* content = nullptr;
    Pinned() : self(this) {}
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    // Checking here as well catches a moved element whose value is never read.
    ~Pinned() { EXPECT_EQ(self, this) << "element moved bytewise"; }
    int value() const
    {
        EXPECT_EQ(self, this) << "element moved bytewise";
        return content ? *content : -1;
    }
};

// Copy and release for both element types. The live count changes only where content is allocated
// or deleted, so it equals the number of contents in existence.
template <typename T>
struct OwningTraits {
    static void copy(T& dst, const T& src)
    {
        // dst must be a constructed element, since its content is deleted first, and must not be
        // src, whose content would be gone before it is read. Because this comes before the throw,
        // a failed copy leaves dst empty.
        release(dst);
        if (gFailCopy)
            throw kNrExceptionOutOfMemory;
        if (src.content) {
            dst.content = new int(*src.content);
            ++gLive;
        }
    }
    static void release(T& v)
    {
        if (v.content) {
            delete v.content;
            // Nulling the pointer makes a second release of the same element do nothing.
            v.content = nullptr;
            --gLive;
        }
    }
};

} // namespace

// A specialisation has to stand in a namespace enclosing its template, so the unnamed namespace is
// closed here and reopened below.
template <>
struct NrContainerTraits<Owned> : OwningTraits<Owned> {
    // Holds for Owned because it stores no address of its own: the content pointer stays right
    // wherever the bytes end up.
    static constexpr bool kRelocatable = true;
};

// No kRelocatable: must take the element-by-element path.
template <>
struct NrContainerTraits<Pinned> : OwningTraits<Pinned> {};

namespace {

template <typename T>
class NrArrayOwningTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLive = 0;
        gFailCopy = false;
    }
    // Runs after the test body has returned and its arrays are destroyed, so content still counted
    // here has no owner left.
    void TearDown() override
    {
        gFailCopy = false;
        EXPECT_EQ(gLive, 0) << "content leaked or released twice";
    }

    static void appendValue(NrArray<T>& a, int v)
    {
        T tmp;
        tmp.content = new int(v);
        ++gLive;
        ASSERT_TRUE(a.append(tmp));
        // The array holds its own copy, so the temporary's content goes here. The live count rises
        // to two and falls back to one per appended value.
        NrContainerTraits<T>::release(tmp);
    }

    static std::vector<int> values(const NrArray<T>& a)
    {
        std::vector<int> out;
        for (unsigned i = 0; i < a.count(); ++i)
            out.push_back(a.get(i).value());
        return out;
    }

    static void fill(NrArray<T>& a, int n)
    {
        for (int i = 0; i < n; ++i)
            appendValue(a, i);
    }
};

using OwningTypes = ::testing::Types<Owned, Pinned>;
// Each typed test runs once with Owned and once with Pinned, so the bytewise and the
// element-by-element path must give the same results.
TYPED_TEST_SUITE(NrArrayOwningTest, OwningTypes);

TYPED_TEST(NrArrayOwningTest, GrowsByStepWhenFullWithoutFrontRoom)
{
    NrArray<TypeParam> a;
    // The fixture is a template base here, so its helpers are found only through this->.
    this->fill(a, 8);
    EXPECT_EQ(a.capacity(), 8u);
    this->appendValue(a, 8);
    EXPECT_EQ(a.capacity(), 16u);
    EXPECT_EQ(this->values(a), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TYPED_TEST(NrArrayOwningTest, FullArrayWithFrontRoomMovesDownInsteadOfGrowing)
{
    NrArray<TypeParam> a;
    this->fill(a, 8);
    ASSERT_TRUE(a.remove(0));
    // Removing index 0 moves no element; the first slot just goes from 0 to 1. The next append
    // finds the end at slot 8 of 8, shifts the seven elements down by one and stores the new one
    // in slot 7.
    EXPECT_EQ(a.firstSlot(), 1u);
    this->appendValue(a, 8);
    EXPECT_EQ(a.capacity(), 8u);
    EXPECT_EQ(a.firstSlot(), 0u);
    EXPECT_EQ(a.endSlot(), 8u);
    EXPECT_EQ(this->values(a), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Only one slot is reclaimed per append; the next one grows.
    ASSERT_TRUE(a.remove(0));
    // First slot is now 2. The appends of 9 and 10 bring it to 1 and then 0, and with no front
    // room left the append of 11 grows the array by 8.
    ASSERT_TRUE(a.remove(0));
    this->appendValue(a, 9);
    EXPECT_EQ(a.capacity(), 8u);
    EXPECT_EQ(a.firstSlot(), 1u);
    this->appendValue(a, 10);
    EXPECT_EQ(a.capacity(), 8u);
    EXPECT_EQ(a.firstSlot(), 0u);
    this->appendValue(a, 11);
    EXPECT_EQ(a.capacity(), 16u);
    EXPECT_EQ(this->values(a), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TYPED_TEST(NrArrayOwningTest, AppendingOwnElementToFullArrayCopiesItFirst)
{
    // Growing moves the storage, and front-room reuse shifts the elements:
    // either must not pull the source element away mid-copy.
    NrArray<TypeParam> grown;
    this->fill(grown, 8);
    ASSERT_TRUE(grown.append(grown.get(3)));
    EXPECT_EQ(this->values(grown), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 3}));

    NrArray<TypeParam> shifted;
    this->fill(shifted, 8);
    ASSERT_TRUE(shifted.remove(0));
    // The source is in slot 1 and shifting down puts value 2 there. A copy made after the shift
    // would append 2 instead of 1.
    ASSERT_TRUE(shifted.append(shifted.get(0)));
    EXPECT_EQ(shifted.capacity(), 8u);
    EXPECT_EQ(this->values(shifted), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1}));
}

TYPED_TEST(NrArrayOwningTest, RemoveMovesTheShorterSide)
{
    struct Case {
        int count;
        unsigned index;
        unsigned first, end;
    };
    // On a tie the front side moves. The last row shows that an array left empty goes back to slot
    // 0, not to first 1 and end 1.
    const Case cases[] = {
        {6, 0, 1, 6}, // first element: first moves
        {6, 5, 0, 5}, // last element: end moves
        {6, 2, 1, 6}, // two before it move up
        {6, 3, 0, 5}, // three before, two after: the two after move down
        {5, 2, 1, 5}, // two on each side: the front moves
        {5, 1, 1, 5},
        {5, 3, 0, 4},
        {1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "count " << c.count << " index " << c.index);
        NrArray<TypeParam> a;
        this->fill(a, c.count);
        std::vector<int> expected;
        for (int i = 0; i < c.count; ++i)
            if (unsigned(i) != c.index)
                expected.push_back(i);
        ASSERT_TRUE(a.remove(c.index));
        EXPECT_EQ(a.firstSlot(), c.first);
        EXPECT_EQ(a.endSlot(), c.end);
        EXPECT_EQ(this->values(a), expected);
    }
}

TYPED_TEST(NrArrayOwningTest, ClearAndDestroyReleaseElements)
{
    {
        // Step 4 and capacity 4: ten elements take the capacity through 8 to 12, which clear must
        // keep.
        NrArray<TypeParam> a(4, 4);
        this->fill(a, 10);
        EXPECT_EQ(gLive, 10);
        unsigned capacity = a.capacity();
        a.clear();
        EXPECT_EQ(gLive, 0);
        EXPECT_EQ(a.count(), 0u);
        EXPECT_EQ(a.capacity(), capacity);
        EXPECT_EQ(a.firstSlot(), 0u);
        // Filled again so that the destructor, and not clear, has elements to release at the end
        // of the block.
        this->fill(a, 3);
    }
    EXPECT_EQ(gLive, 0);
}

TYPED_TEST(NrArrayOwningTest, AssignmentIsDeepAndKeepsLayout)
{
    NrArray<TypeParam> a(3, 5);
    this->fill(a, 7);
    ASSERT_TRUE(a.remove(0));
    NrArray<TypeParam> b;
    this->fill(b, 2);
    b = a;
    // Six elements in a and six copies in b; the two that b held before are released.
    EXPECT_EQ(gLive, 12);
    EXPECT_EQ(b.growBy(), 3u);
    EXPECT_EQ(b.capacity(), a.capacity());
    EXPECT_EQ(b.firstSlot(), a.firstSlot());
    EXPECT_EQ(b.endSlot(), a.endSlot());
    EXPECT_EQ(this->values(b), this->values(a));
    EXPECT_NE(b.get(0).content, a.get(0).content);

    NrArray<TypeParam> c(b);
    EXPECT_EQ(this->values(c), this->values(a));
    EXPECT_NE(c.get(0).content, b.get(0).content);
}

TYPED_TEST(NrArrayOwningTest, SelfAssignmentChangesNothing)
{
    NrArray<TypeParam> a;
    this->fill(a, 5);
    ASSERT_TRUE(a.remove(0));
    // The same pointer afterwards proves that nothing was released and copied again.
    int* content = a.get(0).content;
    NrArray<TypeParam>& alias = a;
    a = alias;
    EXPECT_EQ(this->values(a), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(a.get(0).content, content);
    EXPECT_EQ(a.firstSlot(), 1u);
    EXPECT_EQ(gLive, 4);
}

TYPED_TEST(NrArrayOwningTest, FailedAssignmentLeavesNoStorage)
{
    NrArray<TypeParam> src;
    this->fill(src, 4);
    NrArray<TypeParam> a;
    this->fill(a, 2);
    gFailCopy = true;
    try {
        a = src;
        FAIL() << "no exception";
    } catch (eNrException e) {
        EXPECT_EQ(e, kNrExceptionOutOfMemory);
    }
    gFailCopy = false;
    EXPECT_FALSE(a.hasStorage());
    EXPECT_EQ(a.count(), 0u);
    // Only the four elements of src are left: the two old ones in a are gone, as is anything built
    // before the throw.
    EXPECT_EQ(gLive, 4);

    // Without storage: get throws 1 at any index, append and remove refuse.
    try {
        a.get(0);
        FAIL() << "no exception";
    } catch (eNrException e) {
        EXPECT_EQ(e, kNrExceptionOutOfMemory);
    }
    TypeParam v;
    EXPECT_FALSE(a.append(v));
    EXPECT_FALSE(a.remove(0));

    // Assigning from a storage-less array gives one too, without throwing.
    NrArray<TypeParam> b;
    this->fill(b, 1);
    b = a;
    EXPECT_FALSE(b.hasStorage());
    EXPECT_EQ(gLive, 4);

    // A good assignment brings it back.
    a = src;
    EXPECT_EQ(this->values(a), (std::vector<int>{0, 1, 2, 3}));
}

TEST(NrArrayTest, ZeroGrowByAndCapacityCountAsOne)
{
    struct Case {
        unsigned growBy, capacity, wantGrowBy, wantCapacity;
    };
    const Case cases[] = {{0, 0, 1, 1}, {0, 5, 1, 5}, {3, 0, 3, 1}, {8, 8, 8, 8}};
    for (const Case& c : cases) {
        NrArray<unsigned> a(c.growBy, c.capacity);
        EXPECT_EQ(a.growBy(), c.wantGrowBy);
        EXPECT_EQ(a.capacity(), c.wantCapacity);
        EXPECT_EQ(a.count(), 0u);
    }
    NrArray<unsigned> d;
    EXPECT_EQ(d.growBy(), 8u);
    EXPECT_EQ(d.capacity(), 8u);

    NrArray<unsigned> one(0, 0);
    // Step and capacity both became 1, so the second and third append each grow by one slot.
    for (unsigned i = 0; i < 3; ++i)
        ASSERT_TRUE(one.append(i));
    EXPECT_EQ(one.capacity(), 3u);
}

TEST(NrArrayTest, GetOutsideTheElementsThrowsIndexOutOfRange)
{
    NrArray<unsigned> a;
    for (unsigned i = 0; i < 3; ++i)
        a.append(i * 10);
    a.remove(0);
    // After the removal two elements remain, starting at slot 1. Index 2 is just past them, and
    // 0xFFFFFFFF plus first slot 1 wraps to 0, so adding before checking would accept it.
    const unsigned bad[] = {2, 3, 0xFFFFFFFFu};
    for (unsigned index : bad) {
        try {
            a.get(index);
            FAIL() << "no exception at " << index;
        } catch (eNrException e) {
            EXPECT_EQ(e, kNrExceptionIndexOutOfRange);
        }
        EXPECT_FALSE(a.remove(index));
    }
    EXPECT_EQ(a.get(1), 20u);
    a.clear();
    EXPECT_THROW(a.get(0), eNrException);
}

TEST(NrArrayTest, ConstructionThatCannotAllocateThrowsOutOfMemory)
{
    struct Big {
        char bytes[1 << 20];
    };
    try {
        // 2^31 elements of 2^20 bytes come to 2^51 bytes, more than the allocator can supply.
        NrArray<Big> a(8, 0x80000000u);
        FAIL() << "no exception";
    } catch (eNrException e) {
        EXPECT_EQ(e, kNrExceptionOutOfMemory);
    }
}

TEST(NrArrayTest, IndexOfFindsFirstMatch)
{
    int x = 0, y = 0, z = 0;
    NrArray<int*> observers;
    observers.append(&x);
    observers.append(&y);
    observers.append(&x);
    EXPECT_EQ(observers.indexOf(&x), 0u);
    EXPECT_EQ(observers.indexOf(&y), 1u);
    EXPECT_EQ(observers.indexOf(&z), NrArray<int*>::kNotFound);
    observers.remove(0);
    // Indexes count from the first element, not from the first slot: y is now at 0 and the second
    // x at 1.
    EXPECT_EQ(observers.indexOf(&x), 1u);
}

} // namespace
