#pragma once

// Intrusive doubly linked list with a sentinel head. An element is any record
// that begins with a ListLink; an element in no list has both pointers null.
// No locking: the caller holds whatever lock guards the list.
struct ListLink {
    ListLink* next;
    ListLink* prev;
};
typedef ListLink List;

// compare(user, a, b) > 0 puts a after b.
typedef int (*ListCompare)(void* user, ListLink* a, ListLink* b);

void List_Init(List* list);
bool List_IsEmpty(const List* list);
void List_Remove(ListLink* element);
void List_InsertAfter(ListLink* position, ListLink* element);
void List_InsertBefore(ListLink* position, ListLink* element);
void List_PushFront(List* list, ListLink* element);
void List_PushBack(List* list, ListLink* element);
ListLink* List_PopFront(List* list);
ListLink* List_PopBack(List* list);
// Moves the run [first, end) next to position. With detach the run's old
// neighbours are joined; without it the source list must be discarded.
void List_SpliceBefore(ListLink* first, ListLink* end, ListLink* position, bool detach);
void List_SpliceAfter(ListLink* first, ListLink* end, ListLink* position, bool detach);
void List_TransferInit(List* destination, List* source);
void List_Sort(List* list, ListCompare compare, void* user);
void List_Merge(List* list, List* other, ListCompare compare, void* user);
void List_SortedInsert(List* list, ListLink* element, ListCompare compare, void* user);
