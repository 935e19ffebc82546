#pragma once

// Containers of the foundation: NrArray here, NrDictionary, NrStack and NrList
// in their own headers. None of them locks; the user holds its own lock.
//
// Element handling goes through NrContainerTraits<T>. The default copies with
// assignment, owns nothing and orders keys with operator<. A type that owns
// content (NrVariant) specialises it, usually by deriving from
// NrDefaultContainerTraits<T> and replacing what differs:
//
//   static void copy(T& dst, const T& src);       dst becomes a copy of src
//                                                 (deep for owning types);
//                                                 dst is a live object
//   static void release(T& v);                    frees what v owns; v is
//                                                 destroyed right after
//   static bool less(const T& a, const T& b);     key order of NrDictionary
//   static constexpr bool kRelocatable = ...;     true when a T may be moved
//                                                 bytewise (memmove, realloc);
//                                                 optional, defaults to
//                                                 std::is_trivially_copyable
//
// The containers keep a slot alive as: placement-new T(), then copy(); and end
// it as: release(), then ~T(). T must therefore be default-constructible.
// Without kRelocatable, moving an element costs a copy and a release.
//
// The specialisation has to be visible before the first container of T is
// used (declare it in the element type's own header).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>

#include "NrException.h"

template <typename T>
struct NrDefaultContainerTraits {
    static void copy(T& dst, const T& src) { dst = src; }
    static void release(T&) {}
    static bool less(const T& a, const T& b) { return a < b; }
    static constexpr bool kRelocatable = std::is_trivially_copyable<T>::value;
};

template <typename T>
struct NrContainerTraits : NrDefaultContainerTraits<T> {};

namespace nr_detail {

// kRelocatable is optional in a specialisation.
template <typename Traits, typename T, typename = void>
struct Relocatable : std::integral_constant<bool, std::is_trivially_copyable<T>::value> {};

template <typename Traits, typename T>
struct Relocatable<Traits, T, std::void_t<decltype(Traits::kRelocatable)>>
    : std::integral_constant<bool, Traits::kRelocatable> {};

// Start a slot holding a copy of src. On a throwing copy the slot is ended again.
template <typename T>
void constructCopy(T* slot, const T& src)
{
    T* p = new (static_cast<void*>(slot)) T();
    try {
        NrContainerTraits<T>::copy(*p, src);
    } catch (...) {
        NrContainerTraits<T>::release(*p);
        p->~T();
        throw;
    }
}

template <typename T>
void destroySlot(T* slot)
{
    NrContainerTraits<T>::release(*slot);
    slot->~T();
}

// Move n live elements from src to the raw or overlapping slots at dst.
template <typename T>
void relocate(T* dst, T* src, size_t n)
{
    if (n == 0 || dst == src)
        return;
    if (Relocatable<NrContainerTraits<T>, T>::value) {
        std::memmove(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(T));
        return;
    }
    // Element by element in the order that never overwrites a live source.
    if (dst < src) {
        for (size_t i = 0; i < n; ++i) {
            constructCopy(dst + i, src[i]);
            destroySlot(src + i);
        }
    } else {
        for (size_t i = n; i-- > 0;) {
            constructCopy(dst + i, src[i]);
            destroySlot(src + i);
        }
    }
}

} // namespace nr_detail

// Growable array with a movable front: removing at either end is O(1).
// Storage comes from malloc/realloc; slots [first, end) hold the elements.
template <typename T>
class NrArray {
public:
    static constexpr unsigned kNotFound = 0xFFFFFFFFu;

    explicit NrArray(unsigned growBy = 8, unsigned initialCapacity = 8)
        : fGrowBy(growBy ? growBy : 1), fData(nullptr),
          fCapacity(initialCapacity ? initialCapacity : 1), fFirst(0), fEnd(0)
    {
        if (fCapacity > SIZE_MAX / sizeof(T))
            throw kNrExceptionOutOfMemory;
        fData = static_cast<T*>(std::malloc(size_t(fCapacity) * sizeof(T)));
        if (!fData)
            throw kNrExceptionOutOfMemory;
    }

    NrArray(const NrArray& other)
        : fGrowBy(other.fGrowBy), fData(nullptr), fCapacity(0), fFirst(0), fEnd(0)
    {
        copyFrom(other);
    }

    virtual ~NrArray()
    {
        releaseAll();
        std::free(fData);
    }

    NrArray& operator=(const NrArray& other)
    {
        if (this == &other)
            return *this;
        releaseAll();
        std::free(fData);
        fData = nullptr;
        fCapacity = 0;
        fFirst = fEnd = 0;
        fGrowBy = other.fGrowBy;
        copyFrom(other);
        return *this;
    }

    unsigned count() const { return fEnd - fFirst; }

    T& get(unsigned index)
    {
        check(index);
        return fData[fFirst + index];
    }

    const T& get(unsigned index) const
    {
        check(index);
        return fData[fFirst + index];
    }

    bool append(const T& value)
    {
        if (!fData)
            return false;
        if (fEnd == fCapacity) {
            // The value may be one of our own elements, which growing or
            // shifting would move away under it: copy it out first.
            if (!std::less<const T*>()(&value, fData + fFirst) && std::less<const T*>()(&value, fData + fEnd)) {
                T copy;
                NrContainerTraits<T>::copy(copy, value);
                bool ok = append(copy);
                NrContainerTraits<T>::release(copy);
                return ok;
            }
            if (fFirst > 0) {
                // Reclaim one slot of front room instead of growing.
                nr_detail::relocate(fData + fFirst - 1, fData + fFirst, count());
                --fFirst;
                --fEnd;
            } else if (!grow()) {
                return false;
            }
        }
        nr_detail::constructCopy(fData + fEnd, value);
        ++fEnd;
        return true;
    }

    bool remove(unsigned index)
    {
        if (!fData || index >= count())
            return false;
        unsigned s = fFirst + index;
        nr_detail::destroySlot(fData + s);
        if (s == fEnd - 1) {
            --fEnd;
        } else if (s == fFirst) {
            ++fFirst;
        } else if (s - fFirst < fEnd - s) {
            nr_detail::relocate(fData + fFirst + 1, fData + fFirst, s - fFirst);
            ++fFirst;
        } else {
            nr_detail::relocate(fData + s, fData + s + 1, fEnd - s - 1);
            --fEnd;
        }
        return true;
    }

    void clear()
    {
        releaseAll();
        fFirst = fEnd = 0;
    }

    // Linear search with operator==; kNotFound when absent.
    unsigned indexOf(const T& value) const
    {
        for (unsigned i = fFirst; i < fEnd; ++i)
            if (fData[i] == value)
                return i - fFirst;
        return kNotFound;
    }

    unsigned growBy() const { return fGrowBy; }
    unsigned capacity() const { return fCapacity; }
    unsigned firstSlot() const { return fFirst; }
    unsigned endSlot() const { return fEnd; }
    bool hasStorage() const { return fData != nullptr; }

private:
    void check(unsigned index) const
    {
        if (!fData)
            throw kNrExceptionOutOfMemory;
        if (index >= count())
            throw kNrExceptionIndexOutOfRange;
    }

    void releaseAll()
    {
        if (!fData)
            return;
        for (unsigned i = fFirst; i < fEnd; ++i)
            nr_detail::destroySlot(fData + i);
    }

    bool grow()
    {
        if (fGrowBy > UINT32_MAX - fCapacity)
            return false;
        unsigned newCapacity = fCapacity + fGrowBy;
        if (newCapacity > SIZE_MAX / sizeof(T))
            return false;
        size_t bytes = size_t(newCapacity) * sizeof(T);
        if (nr_detail::Relocatable<NrContainerTraits<T>, T>::value) {
            void* p = std::realloc(static_cast<void*>(fData), bytes);
            if (!p)
                return false;
            fData = static_cast<T*>(p);
        } else {
            T* p = static_cast<T*>(std::malloc(bytes));
            if (!p)
                return false;
            nr_detail::relocate(p + fFirst, fData + fFirst, count());
            std::free(fData);
            fData = p;
        }
        fCapacity = newCapacity;
        return true;
    }

    // Target is empty and without storage. A source without storage gives the same.
    void copyFrom(const NrArray& other)
    {
        if (!other.fData)
            return;
        if (other.fCapacity > SIZE_MAX / sizeof(T))
            throw kNrExceptionOutOfMemory;
        T* p = static_cast<T*>(std::malloc(size_t(other.fCapacity) * sizeof(T)));
        if (!p)
            throw kNrExceptionOutOfMemory;
        fData = p;
        fCapacity = other.fCapacity;
        fFirst = fEnd = other.fFirst;
        try {
            for (unsigned i = other.fFirst; i < other.fEnd; ++i) {
                nr_detail::constructCopy(fData + i, other.fData[i]);
                ++fEnd;
            }
        } catch (...) {
            // A failed copy leaves no storage and no elements behind.
            releaseAll();
            std::free(fData);
            fData = nullptr;
            fCapacity = 0;
            fFirst = fEnd = 0;
            throw;
        }
    }

    unsigned fGrowBy;
    T* fData;
    unsigned fCapacity;
    unsigned fFirst;
    unsigned fEnd;
};
