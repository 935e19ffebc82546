/*
 * Tests a circular, doubly linked list whose links sit inside the elements and whose head is
 * itself a link. The helpers walk from the head until they meet it again and return plain vectors
 * for comparison. The elements belong to the tests, so list calls only relink them, and their
 * addresses must not change while they are linked.
 */
#include "List.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Item {
    // First member, so a link pointer can be cast back to its item.
    ListLink link;
    int key;
    int order; // position before sorting, to see stability
};

std::vector<int> Keys(List* list)
{
    std::vector<int> keys;
    for (ListLink* l = list->next; l != list; l = l->next) {
        // Checks the backward link at every step, so each use of this helper also tests that both
        // directions agree.
        EXPECT_EQ(l->next->prev, l);
        keys.push_back(((Item*)l)->key);
    }
    return keys;
}

std::vector<int> Orders(List* list)
{
    std::vector<int> orders;
    for (ListLink* l = list->next; l != list; l = l->next)
        orders.push_back(((Item*)l)->order);
    return orders;
}

int CompareKeys(void*, ListLink* a, ListLink* b)
{
    // Negative, zero or positive as a sorts before, equal to or after b. The small test keys
    // cannot overflow the subtraction.
    return ((Item*)a)->key - ((Item*)b)->key;
}

struct Fixture {
    // The vector gets its full size before any element is linked; growing it later would move the
    // items and leave the links dangling.
    explicit Fixture(std::vector<int> keys) : items(keys.size())
    {
        List_Init(&list);
        for (size_t i = 0; i < keys.size(); ++i) {
            // The index goes into order, which later tells equal keys apart.
            items[i] = Item{{nullptr, nullptr}, keys[i], (int)i};
            List_PushBack(&list, &items[i].link);
        }
    }
    List list;
    std::vector<Item> items;
};

} // namespace

TEST(ListTest, EmptyListAndUnlinkedElementsStayUnchanged)
{
    List list;
    List_Init(&list);
    EXPECT_TRUE(List_IsEmpty(&list));
    EXPECT_EQ(List_PopFront(&list), nullptr);
    EXPECT_EQ(List_PopBack(&list), nullptr);
    // An empty list is a head that points to itself both ways, and popping from it must leave it
    // so.
    EXPECT_EQ(list.next, &list);
    EXPECT_EQ(list.prev, &list);
    Item loose{{nullptr, nullptr}, 1, 0};
    // Null links mark an element that is in no list, and removing such an element does nothing.
    List_Remove(&loose.link);
    EXPECT_EQ(loose.link.next, nullptr);
    EXPECT_EQ(loose.link.prev, nullptr);
}

TEST(ListTest, PushPopAndRemoveKeepTheLinksConsistent)
{
    Fixture f({1, 2, 3});
    Item front{{nullptr, nullptr}, 0, 0};
    List_PushFront(&f.list, &front.link);
    EXPECT_EQ(Keys(&f.list), (std::vector<int>{0, 1, 2, 3}));
    List_Remove(&f.items[1].link);
    // Removal resets the links to null, which makes the item ready for the insertion below.
    EXPECT_EQ(f.items[1].link.next, nullptr);
    EXPECT_EQ(Keys(&f.list), (std::vector<int>{0, 1, 3}));
    List_InsertAfter(&f.items[0].link, &f.items[1].link);
    EXPECT_EQ(Keys(&f.list), (std::vector<int>{0, 1, 2, 3}));
    ListLink* last = List_PopBack(&f.list);
    EXPECT_EQ(((Item*)last)->key, 3);
    // Popped elements are reset in the same way as removed ones.
    EXPECT_EQ(last->next, nullptr);
    ListLink* first = List_PopFront(&f.list);
    EXPECT_EQ(((Item*)first)->key, 0);
    EXPECT_EQ(Keys(&f.list), (std::vector<int>{1, 2}));
}

TEST(ListTest, SpliceMovesARunBetweenLists)
{
    Fixture source({1, 2, 3, 4});
    Fixture target({10, 20});
    // [2, 4) before 20
    List_SpliceBefore(&source.items[1].link, &source.items[3].link, &target.items[1].link, true);
    // The end of a run is exclusive: it starts at 2 and stops before 4, so 2 and 3 move and the
    // source closes up to 1 and 4.
    EXPECT_EQ(Keys(&source.list), (std::vector<int>{1, 4}));
    EXPECT_EQ(Keys(&target.list), (std::vector<int>{10, 2, 3, 20}));
    // The rest of source after 20.
    List_SpliceAfter(source.list.next, &source.list, &target.items[1].link, true);
    // Giving the head as the end takes everything up to the last element.
    EXPECT_TRUE(List_IsEmpty(&source.list));
    EXPECT_EQ(Keys(&target.list), (std::vector<int>{10, 2, 3, 20, 1, 4}));
    // An empty run does nothing.
    List_SpliceBefore(&target.items[0].link, &target.items[0].link, &target.list, true);
    // A run whose start equals its end is empty, so 10 stays in place although the target position
    // is the end of the list.
    EXPECT_EQ(Keys(&target.list), (std::vector<int>{10, 2, 3, 20, 1, 4}));
}

TEST(ListTest, TransferTakesEverythingAndEmptiesTheSource)
{
    Fixture source({5, 6});
    List destination;
    // The destination has not been initialised; the transfer sets up its head itself.
    List_TransferInit(&destination, &source.list);
    EXPECT_TRUE(List_IsEmpty(&source.list));
    EXPECT_EQ(Keys(&destination), (std::vector<int>{5, 6}));
    List other;
    List_Init(&other);
    List_TransferInit(&destination, &other);
    // The earlier contents are replaced and not appended to: 5 and 6 drop out of the destination
    // when the empty list is transferred.
    EXPECT_TRUE(List_IsEmpty(&destination));
}

TEST(ListTest, SortIsStable)
{
    // The lengths 0, 1, 2, 8 and 13 cover the trivial lists, a power of two and an uneven split,
    // and the last two cases hold duplicates.
    struct Case {
        std::vector<int> keys;
        std::vector<int> sorted;
    } cases[] = {
        {{}, {}},
        {{1}, {1}},
        {{2, 1}, {1, 2}},
        {{5, 3, 5, 1, 3, 9, 0, 5}, {0, 1, 3, 3, 5, 5, 5, 9}},
        {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3}, {0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        Fixture f(c.keys);
        List_Sort(&f.list, CompareKeys, nullptr);
        EXPECT_EQ(Keys(&f.list), c.sorted);
        // The last element must lead back to the head, or a later walk would not end.
        EXPECT_EQ(f.list.prev->next, &f.list);
        // Equal keys keep their first order.
        std::vector<int> orders = Orders(&f.list);
        std::vector<int> keys = Keys(&f.list);
        for (size_t i = 1; i < keys.size(); ++i) {
            // In the fourth case the three fives stood at 0, 2 and 7, and must come out in that
            // order.
            if (keys[i] == keys[i - 1]) {
                EXPECT_LT(orders[i - 1], orders[i]);
            }
        }
    }
    // A null list is accepted and ignored.
    List_Sort(nullptr, CompareKeys, nullptr);
}

TEST(ListTest, MergeAndSortedInsertPlaceBeforeTheFirstNotSmaller)
{
    Fixture a({1, 3, 5});
    Fixture b({2, 3, 6});
    // Relinks the elements of b into a and leaves b empty. Both lists must already be sorted.
    List_Merge(&a.list, &b.list, CompareKeys, nullptr);
    EXPECT_TRUE(List_IsEmpty(&b.list));
    EXPECT_EQ(Keys(&a.list), (std::vector<int>{1, 2, 3, 3, 5, 6}));
    // The element of other goes before an equal one of list.
    ListLink* third = a.list.next->next->next;
    EXPECT_EQ(((Item*)third)->key, 3);
    // Identity decides here, since the keys are equal: the third element is the 3 that came from
    // b, and the 3 of a follows it.
    EXPECT_EQ(third, &b.items[1].link);

    Item four{{nullptr, nullptr}, 4, 0};
    Item big{{nullptr, nullptr}, 99, 0};
    List_SortedInsert(&a.list, &four.link, CompareKeys, nullptr);
    List_SortedInsert(&a.list, &big.link, CompareKeys, nullptr);
    // 4 lands before 5, the first key that is not smaller; 99 finds no such key and goes to the
    // end.
    EXPECT_EQ(Keys(&a.list), (std::vector<int>{1, 2, 3, 3, 4, 5, 6, 99}));
}
