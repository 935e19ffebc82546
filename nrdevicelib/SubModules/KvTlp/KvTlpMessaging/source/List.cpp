/*
 * Links elements into a circle that runs through the head, so inserting and removing need no
 * special case at the ends. An empty list is a head that points to itself. Nothing is allocated:
 * the functions only relink records their callers own. List_Sort opens the circle, works on chains
 * joined by next alone, and closes it again at the end.
 */
#include "List.h"

#include <stddef.h>

void List_Init(List* list)
{
    list->next = list;
    list->prev = list;
}

bool List_IsEmpty(const List* list)
{
    return list->next == list;
}

// The null tests make removing an unlinked element harmless, and the cleared pointers let callers
// such as MsgPort_Unregister tell whether an element is in a list.
void List_Remove(ListLink* element)
{
    if (element->next)
        element->next->prev = element->prev;
    if (element->prev)
        element->prev->next = element->next;
    element->next = nullptr;
    element->prev = nullptr;
}

void List_InsertAfter(ListLink* position, ListLink* element)
{
    element->prev = position;
    element->next = position->next;
    // The old neighbour is reached through position->next, so this must come before that pointer
    // is overwritten.
    position->next->prev = element;
    position->next = element;
}

void List_InsertBefore(ListLink* position, ListLink* element)
{
    element->next = position;
    element->prev = position->prev;
    position->prev->next = element;
    position->prev = element;
}

void List_PushFront(List* list, ListLink* element)
{
    List_InsertAfter(list, element);
}

void List_PushBack(List* list, ListLink* element)
{
    // In a circle, the place before the head is the end of the list.
    List_InsertBefore(list, element);
}

ListLink* List_PopFront(List* list)
{
    if (list->next == list)
        return nullptr;
    ListLink* element = list->next;
    List_Remove(element);
    return element;
}

ListLink* List_PopBack(List* list)
{
    if (list->prev == list)
        return nullptr;
    ListLink* element = list->prev;
    List_Remove(element);
    return element;
}

namespace {

// Cuts [first, end) out and returns its last element.
ListLink* TakeRun(ListLink* first, ListLink* end, bool detach)
{
    // Has to be read before the cut, which overwrites end->prev.
    ListLink* last = end->prev;
    if (detach) {
        first->prev->next = end;
        end->prev = first->prev;
    }
    return last;
}

void LinkRunBetween(ListLink* first, ListLink* last, ListLink* before, ListLink* after)
{
    before->next = first;
    first->prev = before;
    last->next = after;
    after->prev = last;
}

} // namespace

void List_SpliceBefore(ListLink* first, ListLink* end, ListLink* position, bool detach)
{
    if (first == end)
        return;
    ListLink* last = TakeRun(first, end, detach);
    // position->prev is read after the cut, so moving a detached run in front of its own end puts
    // it back where it was. position must not lie inside the run.
    LinkRunBetween(first, last, position->prev, position);
}

void List_SpliceAfter(ListLink* first, ListLink* end, ListLink* position, bool detach)
{
    if (first == end)
        return;
    ListLink* last = TakeRun(first, end, detach);
    LinkRunBetween(first, last, position, position->next);
}

void List_TransferInit(List* destination, List* source)
{
    // Copying the pointers of an empty head would leave destination pointing at source.
    if (source->next == source) {
        List_Init(destination);
        return;
    }
    destination->next = source->next;
    destination->prev = source->prev;
    // The outer elements still point at the old head and must be turned to the new one.
    destination->next->prev = destination;
    destination->prev->next = destination;
    List_Init(source);
}

namespace {

// Merges two null-terminated chains linked by next only; stable: on a tie
// the element of a (the earlier run) goes first.
ListLink* MergeChains(ListLink* a, ListLink* b, ListCompare compare, void* user)
{
    ListLink head = {nullptr, nullptr};
    ListLink* tail = &head;
    while (a && b) {
        if (compare(user, a, b) > 0) {
            tail->next = b;
            b = b->next;
        } else {
            tail->next = a;
            a = a->next;
        }
        tail = tail->next;
    }
    // At most one chain is left, already sorted, so it is attached whole.
    tail->next = a ? a : b;
    return head.next;
}

} // namespace

void List_Sort(List* list, ListCompare compare, void* user)
{
    if (!list || list->next == list || list->next->next == list)
        return;

    // Bottom-up: runs[i] holds a sorted chain of 2^i elements (or none).
    enum { kMaxRuns = 64 };
    ListLink* runs[kMaxRuns] = {};
    int used = 0;
    // Ends the chain with null so that the loop below can stop.
    list->prev->next = nullptr;
    ListLink* element = list->next;
    while (element) {
        ListLink* next = element->next;
        element->next = nullptr;
        ListLink* carry = element;
        int i = 0;
        // Works like a carry in binary counting. After three elements runs[0] holds one and
        // runs[1] two; the fourth merges with both and lands in runs[2]. The stored run goes first
        // because its elements came earlier, which keeps ties in order.
        for (; i < used && runs[i]; ++i) {
            carry = MergeChains(runs[i], carry, compare, user);
            runs[i] = nullptr;
        }
        if (i == used && used < kMaxRuns)
            ++used;
        runs[i] = carry;
        element = next;
    }
    ListLink* sorted = nullptr;
    // Higher runs hold earlier elements, so each is passed as the first chain.
    for (int i = 0; i < used; ++i) {
        if (runs[i])
            sorted = sorted ? MergeChains(runs[i], sorted, compare, user) : runs[i];
    }

    // Merging maintained only next; this walk rebuilds prev and closes the circle.
    ListLink* prev = list;
    for (ListLink* e = sorted; e; e = e->next) {
        e->prev = prev;
        prev->next = e;
        prev = e;
    }
    prev->next = list;
    list->prev = prev;
}

// Both lists must already be sorted, since the cursor never moves back. On a tie the element from
// other goes before the one in list, and other ends up empty.
void List_Merge(List* list, List* other, ListCompare compare, void* user)
{
    ListLink* cursor = list->next;
    while (other->next != other) {
        ListLink* element = List_PopFront(other);
        while (cursor != list && compare(user, cursor, element) < 0)
            cursor = cursor->next;
        List_InsertBefore(cursor, element);
    }
}

void List_SortedInsert(List* list, ListLink* element, ListCompare compare, void* user)
{
    ListLink* cursor = list->next;
    // Stops at the first element that is not smaller: inserting 20 into 10, 20, 20 puts it right
    // after 10.
    while (cursor != list && compare(user, cursor, element) < 0)
        cursor = cursor->next;
    List_InsertBefore(cursor, element);
}
