/*
 * Checks a last-in, first-out stack and a doubly linked queue. Both throw eNrException when an
 * empty container is asked for its next element, while removing from an empty one does nothing.
 * Between steps the list test runs linksMatch, which walks the chain from both ends, so a stale
 * prev, next or last link shows up close to the step that caused it.
 */
#include "NrList.h"
#include "NrStack.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(NrStackTest, PopsInReverseOrderOfPush)
{
    struct Info {
        int pos;
        unsigned size;
    };
    NrStack<Info> s;
    EXPECT_THROW(s.top(), eNrException);
    s.pop(); // nothing to pop
    EXPECT_EQ(s.count(), 0u);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(s.push({i, unsigned(i) * 2}));
    EXPECT_EQ(s.count(), 5u);
    // top() gives a reference into the stack, so this changes the stored entry; pos and the order
    // stay as they were.
    s.top().size = 99;
    std::vector<int> order;
    while (!s.isEmpty()) {
        order.push_back(s.top().pos);
        s.pop();
    }
    EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1, 0}));
    try {
        s.top();
        FAIL() << "no exception";
    } catch (eNrException e) {
        EXPECT_EQ(e, kNrExceptionIndexOutOfRange);
    }

    // Nodes left on the stack go with it.
    NrStack<int> left;
    left.push(1);
    left.push(2);
}

// Walks both directions and checks every link against the expected values.
::testing::AssertionResult linksMatch(const NrList<int*>& l, const std::vector<int*>& want)
{
    if (l.count() != want.size())
        return ::testing::AssertionFailure() << "count " << l.count();
    std::vector<int*> forward, backward;
    const NrList<int*>::Node* prev = nullptr;
    for (auto* n = l.first(); n; n = n->next) {
        if (n->prev != prev)
            return ::testing::AssertionFailure() << "prev link";
        forward.push_back(n->value);
        prev = n;
    }
    // After the walk prev is the final node, or null for an empty list, and last() must agree in
    // both cases.
    if (prev != l.last())
        return ::testing::AssertionFailure() << "last";
    for (auto* n = l.last(); n; n = n->prev)
        backward.insert(backward.begin(), n->value);
    if (forward != want || backward != want)
        return ::testing::AssertionFailure() << "order";
    return ::testing::AssertionSuccess();
}

TEST(NrListTest, QueuesAtTheEndAndTakesFromTheFront)
{
    int a = 1, b = 2, c = 3;
    NrList<int*> l;
    EXPECT_TRUE(linksMatch(l, {}));
    EXPECT_THROW(l.front(), eNrException);
    l.removeFirst(); // nothing to remove
    ASSERT_TRUE(l.append(&a));
    EXPECT_TRUE(linksMatch(l, {&a}));
    ASSERT_TRUE(l.append(&b));
    ASSERT_TRUE(l.append(&c));
    EXPECT_TRUE(linksMatch(l, {&a, &b, &c}));
    EXPECT_EQ(l.front(), &a);
    l.removeFirst();
    EXPECT_TRUE(linksMatch(l, {&b, &c}));
    l.removeFirst();
    l.removeFirst();
    EXPECT_TRUE(linksMatch(l, {}));
    EXPECT_EQ(l.first(), nullptr);
    EXPECT_EQ(l.last(), nullptr);
    // Emptying must have cleared the last link too, or this append would hang the node on a
    // removed one.
    ASSERT_TRUE(l.append(&c));
    EXPECT_TRUE(linksMatch(l, {&c}));
    EXPECT_EQ(a + b + c, 6); // values are not owned
}

} // namespace
