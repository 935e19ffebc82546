#pragma once

// Tagged value of the foundation: scalars, strings, arrays, dictionaries and
// byte buffers. Device information, notification payloads and web-service
// replies travel as variants, mostly as dictionaries keyed by strings.

#include <cstdint>
#include <type_traits>

#include "NrArray.h"
#include "NrBuffer.h"
#include "NrDictionary.h"
#include "NrException.h"
#include "NrString.h"

class NrVariant;

typedef NrArray<NrVariant> NrVariantArray;
typedef NrDictionary<NrVariant, NrVariant> NrVariantDictionary;

// Arrays and dictionaries of variants copy deeply and order keys with
// NrVariant::compare. Declared before any container of variants is used.
template <>
struct NrContainerTraits<NrVariant> {
    static void copy(NrVariant& dst, const NrVariant& src);
    static void release(NrVariant& v);
    static bool less(const NrVariant& a, const NrVariant& b);
    // A tag and a value field: moving the bytes moves the ownership.
    static constexpr bool kRelocatable = true;
};

// Kinds of a variant (the type tag).
enum eNrVariantType : uint32_t {
    kNrVariantInt8 = 0,
    kNrVariantUInt8 = 1,
    kNrVariantInt32 = 2,
    kNrVariantUInt32 = 3,
    kNrVariantInt64 = 4,
    kNrVariantUInt64 = 5,
    kNrVariantFloat = 6,   // 32-bit; there is no double kind
    kNrVariantPointer = 7, // not owned; null is the empty value
    kNrVariantString = 8,
    kNrVariantBool = 9,
    kNrVariantArray = 10,
    kNrVariantDictionary = 11,
    kNrVariantBuffer = 12,
};

// vsnprintf into a bounded buffer; returns its result.
int Nr_SAFE_SPRINTF(char* buffer, unsigned long size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

class NrVariant {
public:
    NrVariant() : fType(kNrVariantPointer) { fValue.u64 = 0; }
    NrVariant(int8_t v) : fType(kNrVariantInt8) { fValue.u64 = 0; fValue.i8 = v; }
    NrVariant(uint8_t v) : fType(kNrVariantUInt8) { fValue.u64 = 0; fValue.u8 = v; }
    NrVariant(int32_t v) : fType(kNrVariantInt32) { fValue.u64 = 0; fValue.i32 = v; }
    NrVariant(uint32_t v) : fType(kNrVariantUInt32) { fValue.u64 = 0; fValue.u32 = v; }
    NrVariant(long v) : fType(kNrVariantInt64) { fValue.i64 = v; }
    NrVariant(long long v) : fType(kNrVariantInt64) { fValue.i64 = v; }
    NrVariant(unsigned long v) : fType(kNrVariantUInt64) { fValue.u64 = v; }
    NrVariant(unsigned long long v) : fType(kNrVariantUInt64) { fValue.u64 = v; }
    NrVariant(float v) : fType(kNrVariantFloat) { fValue.u64 = 0; fValue.f = v; }
    // Stored as a 32-bit float: there is no double kind.
    NrVariant(double v);
    NrVariant(bool v) : fType(kNrVariantBool) { fValue.u64 = 0; fValue.b = v; }
    NrVariant(void* v) : fType(kNrVariantPointer) { fValue.u64 = 0; fValue.p = v; }
    // A string variant with its own string; a null pointer gives one
    // without a string, which is empty.
    NrVariant(const char* text);
    NrVariant(const NrString& text);
    NrVariant(const NrBuffer& buffer);
    NrVariant(const NrVariant& other);
    ~NrVariant() { release(); }

    // Releases the own value, then copies; assigning to itself changes nothing.
    NrVariant& operator=(const NrVariant& other);

    // Makes this variant a deep copy of other (arrays, dictionaries and
    // buffers duplicated, strings sharing their text), releasing the previous
    // content first. Safe when other is this variant or lives inside it.
    // Throws kNrExceptionOutOfMemory; this variant is then unchanged.
    void copy(const NrVariant& other);

    // Release the value, then an empty array (grow-by 8, capacity 8) or
    // dictionary. On allocation failure kNrExceptionOutOfMemory is thrown
    // and the variant keeps the new tag without a container.
    void initAsArray();
    void initAsDictionary();

    unsigned getType() const { return fType; }
    // Empty: a pointer variant holding null, or a string variant without a string.
    bool isEmpty() const;

    // The stored value when the variant is of that kind, else 0.
    int8_t getInt8() const { return fType == kNrVariantInt8 ? fValue.i8 : 0; }
    uint8_t getUInt8() const { return fType == kNrVariantUInt8 ? fValue.u8 : 0; }
    int32_t getInt32() const { return fType == kNrVariantInt32 ? fValue.i32 : 0; }
    uint32_t getUInt32() const { return fType == kNrVariantUInt32 ? fValue.u32 : 0; }
    int64_t getInt64() const { return fType == kNrVariantInt64 ? fValue.i64 : 0; }
    uint64_t getUInt64() const { return fType == kNrVariantUInt64 ? fValue.u64 : 0; }
    float getFloat() const { return fType == kNrVariantFloat ? fValue.f : 0.0f; }
    bool getBool() const { return fType == kNrVariantBool ? fValue.b : false; }
    void* getPointer() const { return fType == kNrVariantPointer ? fValue.p : nullptr; }

    // The owned object, or null when the variant is of another kind or holds none.
    const NrString* getString() const { return fType == kNrVariantString ? fValue.str : nullptr; }
    NrVariantArray* getArray() { return fType == kNrVariantArray ? fValue.array : nullptr; }
    const NrVariantArray* getArray() const { return fType == kNrVariantArray ? fValue.array : nullptr; }
    NrVariantDictionary* getDictionary() { return fType == kNrVariantDictionary ? fValue.dict : nullptr; }
    const NrVariantDictionary* getDictionary() const
    {
        return fType == kNrVariantDictionary ? fValue.dict : nullptr;
    }
    NrBuffer* getBuffer() { return fType == kNrVariantBuffer ? fValue.buffer : nullptr; }
    const NrBuffer* getBuffer() const { return fType == kNrVariantBuffer ? fValue.buffer : nullptr; }

    // Array: element count; dictionary: number of keys (a walk); buffer: its
    // size; every other kind 0.
    unsigned long long getCount() const;

    // Appends a copy at the end of an array variant; false for another kind
    // or when the array cannot grow.
    bool append(const NrVariant& value);

    // Member lookup. On a dictionary variant the slot of the key, inserted
    // empty when missing. On every other kind an empty value that nothing
    // else shares: it reads as empty and a write to it is lost; the
    // reference stays valid until the next such miss on the same thread.
    NrVariant& operator[](const char* key);
    NrVariant& operator[](const NrVariant& key);
    // Element of an array variant; an index at or beyond the count misses as above.
    NrVariant& operator[](unsigned index);
    // Any other integer index (so that v[0] and v[size] both resolve);
    // negative or wider than 32 bits misses.
    template <typename I, typename std::enable_if<std::is_integral<I>::value, int>::type = 0>
    NrVariant& operator[](I index) { return (*this)[toIndex(index)]; }

    // Read-only lookups never insert; a missing member is a process-wide
    // empty value that cannot be changed.
    const NrVariant& operator[](const char* key) const;
    const NrVariant& operator[](const NrVariant& key) const;
    const NrVariant& operator[](unsigned index) const;
    template <typename I, typename std::enable_if<std::is_integral<I>::value, int>::type = 0>
    const NrVariant& operator[](I index) const { return (*this)[toIndex(index)]; }

    // Truth value: non-zero numbers, "true"/"yes" texts and unsigned decimal
    // texts other than 0, the stored bool. Explicit, so that a variant never
    // silently reads as the integer 0 or 1; use toUInt32() and friends for numbers.
    explicit operator bool() const;

    // A string variant's string (shared); "" for every other kind.
    operator NrString() const;

    // Text form: decimal, or zero-padded lower-case hexadecimal for the
    // integers when hex is set; at most 30 characters.
    NrString toString(bool hex = false) const;

    // -1 when this orders first, 0 when equal, 1 otherwise; the key order
    // of variant dictionaries.
    int compare(const NrVariant& other) const;

    // Numeric readings: a value out of the target's range, a negative value
    // for an unsigned target, a string that is not wholly a decimal number,
    // floats, pointers and containers all give 0; bool gives 1 or 0.
    uint32_t toUInt32() const;
    int32_t toInt32() const;
    uint64_t toUInt64() const;

private:
    friend class NrJson;

    template <typename I>
    static unsigned toIndex(I index)
    {
        if (index < I(0) || static_cast<unsigned long long>(index) >= 0xFFFFFFFFull)
            return 0xFFFFFFFFu;
        return static_cast<unsigned>(index);
    }

    // Frees the owned object and clears the value field; the tag stays.
    void release();
    void swap(NrVariant& other);
    // An integer kind widened to signed 64 bits (tag 5 reinterpreted).
    int64_t widenedInteger() const;

    union Value {
        int8_t i8;
        uint8_t u8;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        float f;
        bool b;
        void* p;
        NrString* str;
        NrVariantArray* array;
        NrVariantDictionary* dict;
        NrBuffer* buffer;
    };

    uint32_t fType;
    Value fValue;
};

inline void NrContainerTraits<NrVariant>::copy(NrVariant& dst, const NrVariant& src)
{
    dst.copy(src);
}

inline void NrContainerTraits<NrVariant>::release(NrVariant& v)
{
    v = NrVariant();
}

inline bool NrContainerTraits<NrVariant>::less(const NrVariant& a, const NrVariant& b)
{
    return a.compare(b) < 0;
}
