#pragma once

// Doubly linked list used as a queue: append at the end, remove from the
// front. Values are copied in and are not released.

#include <new>

#include "NrException.h"

template <typename T>
class NrList {
public:
    struct Node {
        Node* prev;
        Node* next;
        T value;
    };

    NrList() : fFirst(nullptr), fLast(nullptr), fCount(0) {}
    NrList(const NrList&) = delete;
    NrList& operator=(const NrList&) = delete;

    virtual ~NrList()
    {
        Node* n = fFirst;
        while (n) {
            Node* next = n->next;
            delete n;
            n = next;
        }
    }

    // False when no node can be allocated.
    bool append(const T& value)
    {
        Node* n = new (std::nothrow) Node{fLast, nullptr, value};
        if (!n)
            return false;
        if (fLast)
            fLast->next = n;
        else
            fFirst = n;
        fLast = n;
        ++fCount;
        return true;
    }

    // Nothing on an empty list.
    void removeFirst()
    {
        Node* n = fFirst;
        if (!n)
            return;
        fFirst = n->next;
        if (fFirst)
            fFirst->prev = nullptr;
        else
            fLast = nullptr;
        --fCount;
        delete n;
    }

    // Throws kNrExceptionIndexOutOfRange on an empty list.
    T& front()
    {
        if (!fFirst)
            throw kNrExceptionIndexOutOfRange;
        return fFirst->value;
    }

    Node* first() const { return fFirst; }
    Node* last() const { return fLast; }
    unsigned count() const { return fCount; }
    bool isEmpty() const { return fCount == 0; }

private:
    Node* fFirst;
    Node* fLast;
    unsigned fCount;
};
