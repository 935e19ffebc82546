/*
 * Implements a value that carries its type with it: a tag beside a union that holds a number, a
 * bool, a plain pointer, or an owned string, array, dictionary or buffer. Constructors and copy
 * allocate the owned kinds, swap moves them between variants, and release frees them. Indexing the
 * wrong kind of variant, or past an array's end, yields an empty variant: a per-thread one where
 * the caller may write, a shared constant one otherwise. Texts become numbers only in readNumber,
 * on which the truth test, the integer conversions and compare all build, so a change there
 * reaches each of them.
 */
#include "NrVariant.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>

// Returns what vsnprintf returns: the length the whole text needs, so a result of size or more
// means the text was cut, and a negative one that formatting failed.
int Nr_SAFE_SPRINTF(char* buffer, unsigned long size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

namespace {

// 2^63, the first unsigned value that int64_t cannot hold.
constexpr uint64_t kSignBit64 = 0x8000000000000000ull;

// A text read as a decimal number the way the C library reads it: signed
// (strtoll) when it begins with a minus, unsigned (strtoull) otherwise.
struct TextNumber {
    // Only with kOk is the number usable by value. kNone covers both a text without digits and one
    // with something after them, such as "12 " or "1.5".
    enum { kNone, kOk, kOverflow } status = kNone;
    bool negative = false;
    int64_t s = 0;  // when negative
    uint64_t u = 0; // otherwise
};

// Reads the whole text or nothing: "42" gives kOk with u = 42, "-5" gives kOk with s = -5, "42x"
// and "" give kNone. The negative flag is set from the first non-blank character alone, so "-x" is
// negative and kNone at once.
TextNumber readNumber(const char* text)
{
    TextNumber r;
    // Leading blanks are skipped first, so " -1" counts as beginning with a
    // minus; strtoull would otherwise wrap it into a huge positive value.
    const char* p = text;
    // The cast matters because isspace is undefined for negative values, which bytes of non-ASCII
    // UTF-8 become where char is signed.
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    r.negative = *p == '-';
    int savedErrno = errno;
    // The C library sets errno on a range error but does not clear it on success, so a stale
    // ERANGE would look like an overflow. The caller's value is put back after the call.
    errno = 0;
    char* end = nullptr;
    if (r.negative)
        r.s = std::strtoll(p, &end, 10);
    else
        r.u = std::strtoull(p, &end, 10);
    bool overflow = errno == ERANGE;
    errno = savedErrno;
    if (end == p || *end != '\0')
        return r; // nothing read, or something left over
    r.status = overflow ? TextNumber::kOverflow : TextNumber::kOk;
    return r;
}

// Relies on the integer kinds having the lowest tags, with kNrVariantUInt64 the last of them. A
// new non-integer kind must be numbered after it.
bool isInteger(uint32_t type)
{
    return type <= kNrVariantUInt64;
}

// Turns the null of a nothrow new into the library's own exception, so that callers do not meet
// std::bad_alloc for the object itself. An exception thrown inside the object's constructor passes
// through unchanged.
template <typename T>
T* checked(T* p)
{
    if (!p)
        throw kNrExceptionOutOfMemory;
    return p;
}

// Any eNrException from building the array, not just the one from checked, leaves here as out of
// memory.
NrVariantArray* newArray()
{
    try {
        return checked(new (std::nothrow) NrVariantArray(8, 8));
    } catch (eNrException) {
        throw kNrExceptionOutOfMemory;
    }
}

} // namespace

NrVariant::NrVariant(double v) : fType(kNrVariantFloat)
{
    fValue.u64 = 0;
    // Narrowed as IEEE rounding does, without the undefined cast of a value
    // beyond the float range: up to halfway past FLT_MAX rounds to FLT_MAX,
    // beyond that to infinity.
    const double kHalfwayPastMax = 3.4028235677973366e38; // 2^128 - 2^103
    // FLT_MAX is 2^128 - 2^104, so the halfway point to 2^128 is 2^128 - 2^103. A value exactly
    // there goes to infinity, hence the strict comparison below. 1e39 becomes infinity and -1e39
    // minus infinity; NaN and infinities fail isfinite and take the plain cast.
    double magnitude = std::fabs(v);
    if (std::isfinite(v) && magnitude > FLT_MAX)
        fValue.f = std::copysign(magnitude < kHalfwayPastMax ? FLT_MAX : HUGE_VALF, static_cast<float>(v > 0 ? 1 : -1));
    else
        fValue.f = static_cast<float>(v);
}

// A null text gives a string variant without a string, which isEmpty reports as empty; "" gives
// one that holds a string and is not empty.
NrVariant::NrVariant(const char* text) : fType(kNrVariantString)
{
    fValue.u64 = 0;
    if (text)
        fValue.str = checked(new (std::nothrow) NrString(text));
}

NrVariant::NrVariant(const NrString& text) : fType(kNrVariantString)
{
    fValue.u64 = 0;
    fValue.str = checked(new (std::nothrow) NrString(text));
}

NrVariant::NrVariant(const NrBuffer& buffer) : fType(kNrVariantBuffer)
{
    fValue.u64 = 0;
    NrBuffer* b = checked(new (std::nothrow) NrBuffer(1));
    try {
        *b = buffer;
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the half-filled
        // buffer has to be freed here.
        delete b;
        throw;
    }
    fValue.buffer = b;
}

// Starts as a null pointer variant because copy ends in a swap: what it swaps out must be a valid
// value that owns nothing.
NrVariant::NrVariant(const NrVariant& other) : fType(kNrVariantPointer)
{
    fValue.u64 = 0;
    copy(other);
}

NrVariant& NrVariant::operator=(const NrVariant& other)
{
    if (this != &other)
        copy(other);
    return *this;
}

// Everything that can throw works on built, and the swap comes last, so a failed copy leaves this
// variant as it was. The old content then goes away with built.
void NrVariant::copy(const NrVariant& other)
{
    if (this == &other)
        return;
    // Built aside first: other may be this variant's own element, which
    // releasing the old content would free.
    NrVariant built;
    built.fType = other.fType;
    switch (other.fType) {
    // Kinds of one size share a case, since only the bits are carried over and the tag tells how
    // to read them.
    case kNrVariantInt8:
    case kNrVariantUInt8:
    case kNrVariantBool:
        built.fValue.u8 = other.fValue.u8;
        break;
    case kNrVariantInt32:
    case kNrVariantUInt32:
    case kNrVariantFloat:
        built.fValue.u32 = other.fValue.u32;
        break;
    case kNrVariantString:
        // A string variant without a string stays without one, so that the
        // copy is empty exactly when the original is and compares equal to it.
        if (other.fValue.str)
            built.fValue.str = checked(new (std::nothrow) NrString(*other.fValue.str));
        break;
    // Unlike a string, a container variant without its container does not stay that way: the copy
    // gets a new one, so a copied array, dictionary or buffer variant always has a non-null
    // pointer.
    case kNrVariantArray:
        if (other.fValue.array)
            built.fValue.array = checked(new (std::nothrow) NrVariantArray(*other.fValue.array));
        else
            built.fValue.array = newArray();
        break;
    case kNrVariantDictionary:
        built.fValue.dict = checked(other.fValue.dict
                ? new (std::nothrow) NrVariantDictionary(*other.fValue.dict)
                : new (std::nothrow) NrVariantDictionary());
        break;
    case kNrVariantBuffer:
        if (other.fValue.buffer) {
            built.fValue.buffer = checked(new (std::nothrow) NrBuffer(1));
            *built.fValue.buffer = *other.fValue.buffer;
        } else {
            built.fValue.buffer = checked(new (std::nothrow) NrBuffer(256));
        }
        break;
    // The 64-bit integers and plain pointers. A pointer is copied as an address, and release does
    // not free it, so what it points to must outlive the variants by the caller's care.
    default:
        built.fValue.u64 = other.fValue.u64;
        break;
    }
    swap(built);
}

// Leaves the tag alone and clears the value, so a second call deletes null and does nothing.
void NrVariant::release()
{
    switch (fType) {
    case kNrVariantString: delete fValue.str; break;
    case kNrVariantArray: delete fValue.array; break;
    case kNrVariantDictionary: delete fValue.dict; break;
    case kNrVariantBuffer: delete fValue.buffer; break;
    default: break;
    }
    fValue.u64 = 0;
}

// Ownership moves with the raw pointers; nothing is allocated or freed.
void NrVariant::swap(NrVariant& other)
{
    uint32_t t = fType;
    Value v = fValue;
    fType = other.fType;
    fValue = other.fValue;
    other.fType = t;
    other.fValue = v;
}

// The tag is set before the allocation. If that throws, the variant is an array with a null
// pointer, a state that getCount, append and the index operators check for.
void NrVariant::initAsArray()
{
    release();
    fType = kNrVariantArray;
    fValue.array = newArray();
}

void NrVariant::initAsDictionary()
{
    release();
    fType = kNrVariantDictionary;
    fValue.dict = checked(new (std::nothrow) NrVariantDictionary());
}

// A UInt64 of 2^63 or more turns negative here. compare settles such values before it calls this.
int64_t NrVariant::widenedInteger() const
{
    switch (fType) {
    case kNrVariantInt8: return fValue.i8;
    case kNrVariantUInt8: return fValue.u8;
    case kNrVariantInt32: return fValue.i32;
    case kNrVariantUInt32: return fValue.u32;
    case kNrVariantInt64: return fValue.i64;
    case kNrVariantUInt64: return static_cast<int64_t>(fValue.u64);
    default: return 0;
    }
}

// Only a null pointer and a string variant without a string are empty; the number 0, "" and a
// container with no elements are not.
bool NrVariant::isEmpty() const
{
    return (fType == kNrVariantPointer && !fValue.p) || (fType == kNrVariantString && !fValue.str);
}

unsigned long long NrVariant::getCount() const
{
    switch (fType) {
    case kNrVariantArray: return fValue.array ? fValue.array->count() : 0;
    case kNrVariantDictionary: return fValue.dict ? fValue.dict->Count() : 0;
    case kNrVariantBuffer: return fValue.buffer ? fValue.buffer->size() : 0;
    default: return 0;
    }
}

bool NrVariant::append(const NrVariant& value)
{
    if (fType != kNrVariantArray || !fValue.array)
        return false;
    // An element of this very array moves when the array grows: copy it aside first.
    NrVariantArray& array = *fValue.array;
    if (array.hasStorage() && array.count() > 0) {
        const NrVariant* first = &array.get(0);
        // std::less gives a total order even for pointers into unrelated objects, where the
        // built-in < promises none.
        std::less<const NrVariant*> before;
        if (!before(&value, first) && before(&value, first + array.count())) {
            NrVariant held(value);
            return array.append(held);
        }
    }
    return array.append(value);
}

namespace {

// What a lookup that finds nothing hands out. Each miss on a thread gets
// this thread's slot reset to empty, so a write through one miss never
// shows up in a later read, and threads never share it.
NrVariant& missingSlot()
{
    // The reference stays valid, but the next miss on the same thread clears what was written
    // through it. Two misses in one expression name the same slot.
    thread_local NrVariant slot;
    slot = NrVariant();
    return slot;
}

const NrVariant& sharedEmpty()
{
    // One object can serve all threads because it is handed out only as const.
    static const NrVariant empty;
    return empty;
}

} // namespace

NrVariant& NrVariant::operator[](const char* key)
{
    if (fType != kNrVariantDictionary || !fValue.dict)
        return missingSlot();
    return (*fValue.dict)[NrVariant(key)];
}

NrVariant& NrVariant::operator[](const NrVariant& key)
{
    if (fType != kNrVariantDictionary || !fValue.dict)
        return missingSlot();
    return (*fValue.dict)[key];
}

NrVariant& NrVariant::operator[](unsigned index)
{
    if (fType != kNrVariantArray || !fValue.array || !fValue.array->hasStorage()
        || index >= fValue.array->count())
        return missingSlot();
    return fValue.array->get(index);
}

const NrVariant& NrVariant::operator[](const char* key) const
{
    if (fType != kNrVariantDictionary || !fValue.dict)
        return sharedEmpty();
    // The temporary key ends with this statement, but the result refers to a dictionary value or
    // the shared empty variant, never to the key.
    return (*this)[NrVariant(key)];
}

const NrVariant& NrVariant::operator[](const NrVariant& key) const
{
    if (fType != kNrVariantDictionary || !fValue.dict)
        return sharedEmpty();
    // Lookup gives null for an absent key, so this form reads without touching the dictionary.
    const NrVariantDictionary::Node* n = fValue.dict->Lookup(key);
    return n ? n->value : sharedEmpty();
}

const NrVariant& NrVariant::operator[](unsigned index) const
{
    if (fType != kNrVariantArray || !fValue.array || !fValue.array->hasStorage()
        || index >= fValue.array->count())
        return sharedEmpty();
    return fValue.array->get(index);
}

// A string is true for one of the listed spellings or a number other than 0. "2" is true; "0",
// "tRUE" and "1.5" are false.
NrVariant::operator bool() const
{
    switch (fType) {
    case kNrVariantInt8:
    case kNrVariantUInt8: return fValue.u8 != 0;
    case kNrVariantInt32:
    case kNrVariantUInt32: return fValue.u32 != 0;
    case kNrVariantInt64:
    case kNrVariantUInt64: return fValue.u64 != 0;
    case kNrVariantFloat: return fValue.f != 0.0f; // a NaN is true
    case kNrVariantBool: return fValue.b;
    case kNrVariantString: {
        if (!fValue.str)
            return false;
        static const char* const kTrueWords[] = { "true", "True", "TRUE", "yes", "Yes", "YES" };
        for (const char* word : kTrueWords)
            if (*fValue.str == word)
                return true;
        // A text with a minus is false whatever its number, while a positive one too large for 64
        // bits counts as true because it cannot be 0.
        TextNumber n = readNumber(fValue.str->getChars());
        if (n.negative || n.status == TextNumber::kNone)
            return false;
        return n.status == TextNumber::kOverflow || n.u != 0;
    }
    default: return false; // pointers and containers, also non-null ones
    }
}

// Does not convert: a number gives an empty string here, and toString is the one that formats it.
NrVariant::operator NrString() const
{
    if (fType == kNrVariantString && fValue.str)
        return *fValue.str;
    return NrString();
}

// The hex flag affects the integer kinds only. Pointers and containers give "".
NrString NrVariant::toString(bool hex) const
{
    char text[31];
    text[0] = 0;
    switch (fType) {
    case kNrVariantInt8:
        // The cast through int extends the sign, so 5 prints as 05 but -1 as ffffffff.
        if (hex)
            Nr_SAFE_SPRINTF(text, sizeof text, "%02x", static_cast<unsigned>(static_cast<int>(fValue.i8)));
        else
            Nr_SAFE_SPRINTF(text, sizeof text, "%d", fValue.i8);
        break;
    case kNrVariantUInt8:
        Nr_SAFE_SPRINTF(text, sizeof text, hex ? "%02x" : "%u", static_cast<unsigned>(fValue.u8));
        break;
    case kNrVariantInt32:
        if (hex)
            Nr_SAFE_SPRINTF(text, sizeof text, "%08x", static_cast<unsigned>(fValue.i32));
        else
            Nr_SAFE_SPRINTF(text, sizeof text, "%d", fValue.i32);
        break;
    case kNrVariantUInt32:
        Nr_SAFE_SPRINTF(text, sizeof text, hex ? "%08x" : "%u", fValue.u32);
        break;
    case kNrVariantInt64:
        if (hex)
            Nr_SAFE_SPRINTF(text, sizeof text, "%016llx", static_cast<unsigned long long>(fValue.i64));
        else
            Nr_SAFE_SPRINTF(text, sizeof text, "%lld", static_cast<long long>(fValue.i64));
        break;
    case kNrVariantUInt64:
        Nr_SAFE_SPRINTF(text, sizeof text, hex ? "%016llx" : "%llu", static_cast<unsigned long long>(fValue.u64));
        break;
    case kNrVariantFloat:
        Nr_SAFE_SPRINTF(text, sizeof text, "%f", static_cast<double>(fValue.f));
        break;
    case kNrVariantString:
        return fValue.str ? *fValue.str : NrString("");
    case kNrVariantBool:
        Nr_SAFE_SPRINTF(text, sizeof text, "%s", fValue.b ? "true" : "false");
        break;
    default:
        break;
    }
    return NrString(text);
}

// The rules are tried in order and the first that fits decides. In rules 3, 4 and 7 a result of -1
// means only "not equal": swapping the operands gives -1 again.
int NrVariant::compare(const NrVariant& other) const
{
    // 1. Empty values order first.
    if (isEmpty())
        return other.isEmpty() ? 0 : -1;
    if (other.isEmpty())
        return 1;

    const uint32_t a = fType;
    const uint32_t b = other.fType;

    // 2. Two integers.
    if (isInteger(a) && isInteger(b)) {
        if (a == kNrVariantUInt64 && b == kNrVariantUInt64) {
            if (fValue.u64 == other.fValue.u64)
                return 0;
            return fValue.u64 < other.fValue.u64 ? -1 : 1;
        }
        // Checked before widening, which would turn 2^63 into INT64_MIN and place it below -1. The
        // other side is at most 2^63 - 1 in value here, as two UInt64 were handled above.
        if (a == kNrVariantUInt64 && fValue.u64 >= kSignBit64)
            return 1;
        if (b == kNrVariantUInt64 && other.fValue.u64 >= kSignBit64)
            return -1;
        int64_t x = widenedInteger();
        int64_t y = other.widenedInteger();
        if (x == y)
            return 0;
        return x < y ? -1 : 1;
    }

    // 3. A bool with an integer or a bool: only equality of the truth values.
    if ((a == kNrVariantBool && (isInteger(b) || b == kNrVariantBool))
        || (b == kNrVariantBool && isInteger(a)))
        return static_cast<bool>(*this) == static_cast<bool>(other) ? 0 : -1;

    // 4. An integer with a string, in either order: equality with the number the text reads as.
    if ((isInteger(a) && b == kNrVariantString) || (a == kNrVariantString && isInteger(b))) {
        const NrVariant& number = isInteger(a) ? *this : other;
        const NrVariant& text = isInteger(a) ? other : *this;
        // The string pointer is not null, because rule 1 has already returned for a string variant
        // without one.
        TextNumber n = readNumber(text.fValue.str->getChars());
        bool read = n.status == TextNumber::kOk;
        // Compared as unsigned, since the signed path below cannot hold the upper half of the
        // range. An unreadable, negative or overflowing text counts as 0, so it equals the number
        // 0.
        if (number.fType == kNrVariantUInt64) {
            uint64_t value = (read && !n.negative) ? n.u : 0;
            return value == number.fValue.u64 ? 0 : -1;
        }
        int64_t value = 0;
        if (read)
            value = n.negative ? n.s : (n.u >= kSignBit64 ? 0 : static_cast<int64_t>(n.u));
        // Fitted to the integer's kind: out of its range becomes 0.
        int64_t low = INT64_MIN;
        int64_t high = INT64_MAX;
        switch (number.fType) {
        case kNrVariantInt8: low = INT8_MIN; high = INT8_MAX; break;
        case kNrVariantUInt8: low = 0; high = UINT8_MAX; break;
        case kNrVariantInt32: low = INT32_MIN; high = INT32_MAX; break;
        case kNrVariantUInt32: low = 0; high = UINT32_MAX; break;
        default: break;
        }
        // With an Int8, "300" becomes 0: it equals 0 and differs from 44, the value that wrapping
        // would give. An Int64 keeps the full range set above.
        if (value < low || value > high)
            value = 0;
        return value == number.widenedInteger() ? 0 : -1;
    }

    // 5. Two floats; a NaN on either side is equal.
    if (a == kNrVariantFloat && b == kNrVariantFloat) {
        if (fValue.f < other.fValue.f)
            return -1;
        if (fValue.f > other.fValue.f)
            return 1;
        return 0;
    }

    // 6. Two strings (both hold one: rule 1 took the empty ones).
    if (a == kNrVariantString && b == kNrVariantString)
        return fValue.str->compare(*other.fValue.str, 0, 0, false);

    // 7. Everything else.
    return -1;
}

// A value that does not fit becomes 0 instead of being wrapped or clamped: -1 gives 0,
// "4294967295" is kept and "4294967296" gives 0. Floats, pointers and containers reach the default
// and give 0 too.
uint32_t NrVariant::toUInt32() const
{
    switch (fType) {
    case kNrVariantInt8: return fValue.i8 < 0 ? 0 : static_cast<uint32_t>(fValue.i8);
    case kNrVariantUInt8: return fValue.u8;
    case kNrVariantInt32: return fValue.i32 < 0 ? 0 : static_cast<uint32_t>(fValue.i32);
    case kNrVariantUInt32: return fValue.u32;
    case kNrVariantInt64:
        return (fValue.i64 < 0 || fValue.i64 > int64_t(UINT32_MAX)) ? 0 : static_cast<uint32_t>(fValue.i64);
    case kNrVariantUInt64: return fValue.u64 > UINT32_MAX ? 0 : static_cast<uint32_t>(fValue.u64);
    case kNrVariantBool: return fValue.b ? 1 : 0;
    case kNrVariantString: {
        if (!fValue.str)
            return 0;
        TextNumber n = readNumber(fValue.str->getChars());
        if (n.status != TextNumber::kOk || n.negative || n.u > UINT32_MAX)
            return 0;
        return static_cast<uint32_t>(n.u);
    }
    default: return 0;
    }
}

// Same rule as toUInt32 for the signed range, so 0 may mean either zero or no fitting value.
int32_t NrVariant::toInt32() const
{
    switch (fType) {
    case kNrVariantInt8: return fValue.i8;
    case kNrVariantUInt8: return fValue.u8;
    case kNrVariantInt32: return fValue.i32;
    case kNrVariantUInt32: return fValue.u32 > uint32_t(INT32_MAX) ? 0 : static_cast<int32_t>(fValue.u32);
    case kNrVariantInt64:
        return (fValue.i64 < INT32_MIN || fValue.i64 > INT32_MAX) ? 0 : static_cast<int32_t>(fValue.i64);
    case kNrVariantUInt64: return fValue.u64 > uint64_t(INT32_MAX) ? 0 : static_cast<int32_t>(fValue.u64);
    case kNrVariantBool: return fValue.b ? 1 : 0;
    case kNrVariantString: {
        if (!fValue.str)
            return 0;
        TextNumber n = readNumber(fValue.str->getChars());
        if (n.status != TextNumber::kOk)
            return 0;
        // A text with a minus cannot read as more than 0, so only the lower bound is tested:
        // "-2147483648" is kept, "-2147483649" gives 0.
        if (n.negative)
            return n.s < INT32_MIN ? 0 : static_cast<int32_t>(n.s);
        return n.u > uint64_t(INT32_MAX) ? 0 : static_cast<int32_t>(n.u);
    }
    default: return 0;
    }
}

uint64_t NrVariant::toUInt64() const
{
    switch (fType) {
    case kNrVariantInt8: return fValue.i8 < 0 ? 0 : static_cast<uint64_t>(fValue.i8);
    case kNrVariantUInt8: return fValue.u8;
    case kNrVariantInt32: return fValue.i32 < 0 ? 0 : static_cast<uint64_t>(fValue.i32);
    case kNrVariantUInt32: return fValue.u32;
    case kNrVariantInt64: return fValue.i64 < 0 ? 0 : static_cast<uint64_t>(fValue.i64);
    case kNrVariantUInt64: return fValue.u64;
    case kNrVariantBool: return fValue.b ? 1 : 0;
    case kNrVariantString: {
        if (!fValue.str)
            return 0;
        TextNumber n = readNumber(fValue.str->getChars());
        // An overflowing text has to be refused by its status, because strtoull returns the
        // largest 64-bit value for it, the same as for the valid "18446744073709551615".
        if (n.status != TextNumber::kOk || n.negative)
            return 0;
        return n.u;
    }
    default: return 0;
    }
}
