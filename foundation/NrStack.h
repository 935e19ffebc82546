#pragma once

// Singly linked stack. Values are copied in and are not released: a stack of
// pointers does not own what they point to.

#include <new>

#include "NrException.h"

template <typename T>
class NrStack {
public:
    struct Node {
        T value;
        Node* below;
    };

    NrStack() : fTop(nullptr), fCount(0) {}
    NrStack(const NrStack&) = delete;
    NrStack& operator=(const NrStack&) = delete;

    virtual ~NrStack()
    {
        while (fCount > 0)
            pop();
    }

    // False when no node can be allocated.
    bool push(const T& value)
    {
        Node* n = new (std::nothrow) Node{value, fTop};
        if (!n)
            return false;
        fTop = n;
        ++fCount;
        return true;
    }

    // Throws kNrExceptionIndexOutOfRange on an empty stack.
    T& top()
    {
        if (fCount == 0)
            throw kNrExceptionIndexOutOfRange;
        return fTop->value;
    }

    const T& top() const
    {
        if (fCount == 0)
            throw kNrExceptionIndexOutOfRange;
        return fTop->value;
    }

    // Nothing on an empty stack.
    void pop()
    {
        if (fCount == 0)
            return;
        Node* n = fTop;
        fTop = n->below;
        --fCount;
        delete n;
    }

    unsigned count() const { return fCount; }
    bool isEmpty() const { return fCount == 0; }

private:
    Node* fTop;
    unsigned fCount;
};
