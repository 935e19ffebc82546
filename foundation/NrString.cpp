/*
 * Implements a reference-counted, copy-on-write UTF-8 string. Strings share a record holding the
 * text, its capacity and its byte and character counts; a string may also have no record at all,
 * which the methods treat apart from an empty one. Code that edits text in place first calls
 * detach or expandBuffer to get a record of its own, while the other setters fill a new record and
 * hand it to adopt. After bytes change, recount must run, because the range checks trust the
 * stored counts. Indexes are in characters, so finding a position means walking the sequences.
 */
#include "NrString.h"

#include "NrAtomic.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Sequence length announced by a lead byte; 0 for a byte that cannot lead.
unsigned leadLength(unsigned char b)
{
    if (b < 0x80)
        return 1;
    // Continuation bytes, 0x80 to 0xBF, belong inside a sequence.
    if (b < 0xC0)
        return 0;
    if (b < 0xE0)
        return 2;
    if (b < 0xF0)
        return 3;
    if (b < 0xF8)
        return 4;
    // The five- and six-byte forms are accepted too, so values of up to 31 bits survive encoding
    // and decoding.
    if (b < 0xFC)
        return 5;
    if (b < 0xFE)
        return 6;
    return 0;
}

// Bytes of the sequence at p, cut at a NUL inside it so that no walk steps
// over the terminator of a truncated sequence.
unsigned sequenceLength(const char* p)
{
    // A NUL counts as a sequence of 1, so callers must test for the terminator before stepping.
    // For E2 82 followed by NUL the lead byte announces 3 and the result is 2. Whether the
    // following bytes are continuation bytes is not checked.
    unsigned n = leadLength(static_cast<unsigned char>(*p));
    for (unsigned i = 1; i < n; ++i) {
        if (p[i] == 0)
            return i;
    }
    return n;
}

// Must agree with the number of bytes wchar_tToUtf8 writes, as setFromChars and setWChar size
// their buffers by it. 0x20AC lies above 0x7FF and not above 0xFFFF, so it takes 3.
unsigned encodedLength(wchar_t c)
{
    int32_t v = static_cast<int32_t>(c);
    if (v <= 0x7F)
        return 1;
    if (v <= 0x7FF)
        return 2;
    if (v <= 0xFFFF)
        return 3;
    if (v <= 0x1FFFFF)
        return 4;
    if (v <= 0x3FFFFFF)
        return 5;
    return 6;
}

// Ends the process, so the callers of createRecord need no check for null.
[[noreturn]] void outOfMemory()
{
    std::fputs("NrString: out of memory\n", stderr);
    std::abort();
}

// Callers add lengths in 64 bits and narrow them here, so an oversized sum ends the process
// instead of wrapping to a small allocation.
uint32_t checkedSize(uint64_t size)
{
    if (size > 0xFFFFFFFFu)
        outOfMemory();
    return static_cast<uint32_t>(size);
}

// The caller gets the record with one reference already counted. The text is zero-filled, so
// copying fewer bytes than the capacity leaves it terminated.
NrStringBuffer* createRecord(uint64_t capacity)
{
    NrStringBuffer* record = static_cast<NrStringBuffer*>(std::malloc(sizeof(NrStringBuffer)));
    if (!record)
        outOfMemory();
    record->capacity = checkedSize(capacity);
    record->text = static_cast<char*>(std::calloc(record->capacity, 1));
    if (!record->text)
        outOfMemory();
    record->refCount = 1;
    record->byteLength = 0;
    record->charCount = 0;
    return record;
}

// A fresh buffer for size bytes.
uint64_t allocCapacity(uint64_t size)
{
    // The result is larger than size in each case: 31 bytes of text plus a terminator ask for 32
    // and get 64.
    if (size < 32)
        return 32;
    if (size < 64)
        return 64;
    if (size < 128)
        return 128;
    if (size < 256)
        return 256;
    if (size < 1024)
        return 1024;
    return size + 1;
}

// A grown buffer: powers of two up to 1024, then steps of 1024 and 10240.
uint64_t growCapacity(uint64_t need)
{
    // The spare room lets repeated appends reuse the buffer. A need of 100 gives 128, 2000 gives
    // 3024, and 20000 gives 30240.
    if (need < 16)
        return 16;
    if (need < 32)
        return 32;
    if (need < 64)
        return 64;
    if (need < 128)
        return 128;
    if (need < 256)
        return 256;
    if (need < 1024)
        return 1024;
    if (need <= 10239)
        return need + 1024;
    return need + 10240;
}

int32_t refCountOf(const NrStringBuffer* record)
{
    // Another owner may drop its reference concurrently.
    return __atomic_load_n(&record->refCount, __ATOMIC_ACQUIRE);
}

// ASCII capitals become small letters by setting one bit, 0x41 to 0x61. Other values are looked up
// by binary search, which needs the table sorted by its from field; a value not listed comes back
// unchanged.
int32_t fold(int32_t c)
{
    if (c >= 0x41 && c <= 0x5A)
        return c | 0x20;
    unsigned low = 0;
    unsigned high = kNrCaseLetterCount;
    while (low < high) {
        unsigned mid = (low + high) / 2;
        if (kNrCaseLetterTable[mid].from < c)
            low = mid + 1;
        else
            high = mid;
    }
    // The search ends at the first entry not below c, which may be one past the table, hence the
    // bound test.
    if (low < kNrCaseLetterCount && kNrCaseLetterTable[low].from == c)
        return kNrCaseLetterTable[low].to;
    return c;
}

} // namespace

// The result 0 stands for null text, the terminator and a byte that cannot lead. The length tells
// the last two apart: 1 for the terminator, 0 for the bad byte. With null text the length is not
// written.
int32_t NrUtf8ToWChar(const char* text, unsigned* length)
{
    if (!text)
        return 0;
    unsigned char lead = static_cast<unsigned char>(text[0]);
    unsigned n = leadLength(lead);
    if (n == 0) {
        if (length)
            *length = 0;
        return 0;
    }
    static const unsigned char kLeadMask[7] = {0, 0xFF, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    // The mask keeps the lead byte's payload bits. E2 82 AC gives 2, then 0x82, then 0x20AC, as
    // each further byte adds six bits.
    uint32_t c = lead & kLeadMask[n];
    unsigned used = 1;
    bool cut = false;
    for (unsigned i = 1; i < n; ++i) {
        unsigned char b = cut ? 0 : static_cast<unsigned char>(text[i]);
        // A sequence cut short by the terminator: the missing bytes carry no bits.
        if (b == 0)
            cut = true;
        else
            ++used;
        c = (c << 6) | (b & 0x3F);
    }
    if (length)
        *length = used;
    return static_cast<int32_t>(c);
}

// Returns the position after the last byte written and adds no terminator. The caller provides
// room for encodedLength(c) bytes, at most 6.
char* wchar_tToUtf8(wchar_t c, char* out)
{
    if (!out)
        return nullptr;
    uint32_t v = static_cast<uint32_t>(c);
    unsigned n = encodedLength(c);
    static const unsigned char kLeadMark[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    if (n == 1) {
        *out++ = static_cast<char>(v);
        return out;
    }
    // The lead byte takes the highest bits and each later byte the next six. For 0x20AC the shift
    // starts at 12, giving E2, then 82 and AC.
    unsigned shift = 6 * (n - 1);
    *out++ = static_cast<char>(kLeadMark[n] | ((v >> shift) & (0x7F >> n)));
    while (shift > 0) {
        shift -= 6;
        *out++ = static_cast<char>(0x80 | ((v >> shift) & 0x3F));
    }
    return out;
}

// Stops early at the terminator or at a byte that cannot lead, the same places where recount
// stops, so an index up to charCount is reached in full.
const char* NrString::charAt(const char* text, unsigned index)
{
    while (index > 0 && *text) {
        unsigned n = sequenceLength(text);
        if (n == 0)
            break;
        text += n;
        --index;
    }
    return text;
}

// Whoever drops the last reference frees both the text and the record.
void NrString::release()
{
    if (!fBuffer)
        return;
    if (NrAtomic::decrement(&fBuffer->refCount) <= 0) {
        std::free(fBuffer->text);
        std::free(fBuffer);
    }
    fBuffer = nullptr;
}

// Takes over a reference that is already counted and adds none. The old record may be freed here,
// so anything needed from it must be copied beforehand.
void NrString::adopt(NrStringBuffer* buffer)
{
    release();
    fBuffer = buffer;
}

// The byte length runs to the terminator, but the character count stops at the first byte that
// cannot lead: 61 80 62 has 3 bytes and 1 character.
void NrString::recount()
{
    if (!fBuffer)
        return;
    const char* text = fBuffer->text;
    fBuffer->byteLength = static_cast<uint32_t>(std::strlen(text));
    uint32_t count = 0;
    const char* p = text;
    while (*p) {
        unsigned n = sequenceLength(p);
        if (n == 0)
            break;
        p += n;
        ++count;
    }
    fBuffer->charCount = count;
}

bool NrString::allocBuffer(unsigned size)
{
    adopt(createRecord(allocCapacity(size)));
    return true;
}

// Afterwards the record is unshared and has room for size bytes and one more, with the old text
// kept. A record that is shared is replaced even when it is large enough. Pointers into the old
// text may be invalid after the call.
bool NrString::expandBuffer(unsigned size)
{
    if (!fBuffer)
        return allocBuffer(size);
    uint64_t need = static_cast<uint64_t>(fBuffer->byteLength > size ? fBuffer->byteLength : size) + 1;
    if (refCountOf(fBuffer) == 1 && fBuffer->capacity >= need)
        return true;
    NrStringBuffer* grown = createRecord(growCapacity(need));
    grown->byteLength = fBuffer->byteLength;
    grown->charCount = fBuffer->charCount;
    // The terminator is not copied; the zero-filled new record supplies it.
    std::memcpy(grown->text, fBuffer->text, fBuffer->byteLength);
    adopt(grown);
    return true;
}

bool NrString::copyBuffer()
{
    // A string without a record gets an empty one, so fBuffer is never null after this call.
    if (!fBuffer) {
        fBuffer = createRecord(32);
        return true;
    }
    NrStringBuffer* copy = createRecord(fBuffer->capacity);
    copy->byteLength = fBuffer->byteLength;
    copy->charCount = fBuffer->charCount;
    std::memcpy(copy->text, fBuffer->text, fBuffer->capacity);
    adopt(copy);
    return true;
}

// Call before writing in place; otherwise the change would show in every string sharing the
// record.
void NrString::detach()
{
    if (!fBuffer || refCountOf(fBuffer) > 1)
        copyBuffer();
}

NrString& NrString::operator=(const char* text)
{
    // Null and empty text both give an empty record, not the state without one.
    if (!text || !*text) {
        adopt(createRecord(32));
        return *this;
    }
    if (fBuffer && text == fBuffer->text)
        return *this;
    size_t length = std::strlen(text);
    // The new record is filled before the old one goes, so text may lie in it.
    NrStringBuffer* record = createRecord(allocCapacity(static_cast<uint64_t>(length) + 1));
    std::memcpy(record->text, text, length + 1);
    adopt(record);
    recount();
    return *this;
}

NrString& NrString::operator=(const NrString& other)
{
    if (&other == this)
        return *this;
    if (!other.fBuffer) {
        release();
        return *this;
    }
    if (other.fBuffer == fBuffer)
        return *this;
    // Counted first because adopt adds no reference of its own.
    NrAtomic::increment(&other.fBuffer->refCount);
    adopt(other.fBuffer);
    return *this;
}

NrString& NrString::operator+=(const char* text)
{
    if (!text || !*text)
        return *this;
    // Text from our own buffer would go with it if the buffer has to grow.
    if (fBuffer && text >= fBuffer->text && text < fBuffer->text + fBuffer->capacity) {
        // The copy has its own record, so growing ours cannot free the source.
        NrString copy(text);
        return *this += copy;
    }
    size_t length = std::strlen(text);
    uint32_t oldLength = getByteLength();
    uint32_t joined = checkedSize(static_cast<uint64_t>(oldLength) + length);
    expandBuffer(checkedSize(static_cast<uint64_t>(joined) + 1));
    std::memcpy(fBuffer->text + oldLength, text, length);
    fBuffer->text[joined] = 0;
    // The counts cannot simply be added: a sequence cut at the end of the old text may be
    // completed by the new bytes, so E2 followed by 82 AC becomes one character.
    recount();
    return *this;
}

NrString& NrString::operator+=(const NrString& other)
{
    if (!other.fBuffer || other.fBuffer->byteLength == 0)
        return *this;
    // Decided before expandBuffer, which may replace fBuffer and so hide that both strings shared
    // a record.
    bool self = other.fBuffer == fBuffer;
    uint32_t length = other.fBuffer->byteLength;
    uint32_t oldLength = getByteLength();
    uint32_t joined = checkedSize(static_cast<uint64_t>(oldLength) + length);
    expandBuffer(checkedSize(static_cast<uint64_t>(joined) + 1));
    // Appending our own text: a grown buffer took the old bytes with it.
    const char* source = self ? fBuffer->text : other.fBuffer->text;
    std::memmove(fBuffer->text + oldLength, source, length);
    fBuffer->text[joined] = 0;
    recount();
    return *this;
}

NrString& NrString::operator<<(wchar_t c)
{
    // A NUL would end the text, so it adds nothing.
    if (c == 0)
        return *this;
    NrString one;
    one.setFromChars(&c, 1);
    return *this += one;
}

bool NrString::setFromChars(const char* text, unsigned count)
{
    if (!text || !*text) {
        *this = "";
        return true;
    }
    // count is in characters, so the byte length has to be found by walking: two characters C3 A9
    // 62 take 3 bytes. The walk ends early at the terminator or at a byte that cannot lead.
    size_t length = 0;
    for (unsigned i = 0; i < count && text[length]; ++i) {
        unsigned n = sequenceLength(text + length);
        if (n == 0)
            break;
        length += n;
    }
    NrStringBuffer* record = createRecord(allocCapacity(static_cast<uint64_t>(length) + 1));
    std::memcpy(record->text, text, length);
    adopt(record);
    recount();
    return true;
}

bool NrString::setFromChars(const wchar_t* codePoints, unsigned count)
{
    if (!codePoints || count == 0) {
        *this = "";
        return true;
    }
    // The first pass measures up to count or a zero code point, and the second encodes into a
    // record of exactly sufficient size class.
    uint64_t length = 0;
    unsigned taken = 0;
    while (taken < count && codePoints[taken] != 0) {
        length += encodedLength(codePoints[taken]);
        ++taken;
    }
    NrStringBuffer* record = createRecord(allocCapacity(length + 1));
    char* out = record->text;
    for (unsigned i = 0; i < taken; ++i)
        out = wchar_tToUtf8(codePoints[i], out);
    *out = 0;
    adopt(record);
    recount();
    return true;
}

bool NrString::formatString(const char* format, ...)
{
    if (!format)
        return false;
    // Output goes to a scratch block first, so arguments may point into this string's own text,
    // and a failure leaves the string as it was. A result of 5000 bytes does not fit in 4096 and
    // is formatted again into 5001.
    size_t size = 4096;
    char* block = static_cast<char*>(std::malloc(size));
    if (!block)
        return false;
    va_list args;
    va_start(args, format);
    va_list attempt;
    // vsnprintf uses up its argument list, so each pass works on a copy.
    va_copy(attempt, args);
    int needed = std::vsnprintf(block, size, format, attempt);
    va_end(attempt);
    if (needed >= 0 && static_cast<size_t>(needed) >= size) {
        std::free(block);
        size = static_cast<size_t>(needed) + 1;
        block = static_cast<char*>(std::malloc(size));
        if (block) {
            va_copy(attempt, args);
            needed = std::vsnprintf(block, size, format, attempt);
            va_end(attempt);
        }
    }
    va_end(args);
    if (!block)
        return false;
    if (needed < 0 || static_cast<size_t>(needed) >= size) {
        std::free(block);
        return false;
    }
    *this = block;
    std::free(block);
    return true;
}

void NrString::setWChar(unsigned index, wchar_t c)
{
    if (!fBuffer || index >= fBuffer->charCount)
        return;
    // Kept as an offset, since making the record private or larger can move the text. Putting
    // 0x20AC over the e of "hey" gives offset 1, old size 1, new size 3, tail 1 and new length 5.
    uint32_t offset = static_cast<uint32_t>(charAt(fBuffer->text, index) - fBuffer->text);
    uint32_t oldSize = sequenceLength(fBuffer->text + offset);
    uint32_t newSize = encodedLength(c);
    uint32_t tail = fBuffer->byteLength - offset - oldSize;
    uint32_t newLength = fBuffer->byteLength - oldSize + newSize;
    if (newSize <= oldSize)
        detach();
    else
        expandBuffer(checkedSize(static_cast<uint64_t>(newLength) + 1));
    char* text = fBuffer->text;
    if (newSize != oldSize) {
        // The tail moves before the character is written, or a longer character would overwrite
        // it; the ranges can overlap.
        std::memmove(text + offset + newSize, text + offset + oldSize, tail);
        text[newLength] = 0;
    }
    wchar_tToUtf8(c, text + offset);
    recount();
}

void NrString::truncateToCharLength(unsigned count)
{
    // Also gives a string without a record an empty one, which the lines below rely on.
    detach();
    if (count == 0) {
        fBuffer->text[0] = 0;
    } else if (fBuffer->charCount >= count) {
        char* text = fBuffer->text;
        text[charAt(text, count) - text] = 0;
    }
    recount();
}

NrString NrString::left(unsigned count) const
{
    // The copy shares our record until truncateToCharLength detaches it, so this string stays
    // unchanged.
    NrString result(*this);
    unsigned length = getLength();
    result.truncateToCharLength(count < length ? count : length);
    return result;
}

NrString NrString::right(unsigned index) const
{
    // The argument is a starting index, not a count: right(2) of "abcde" is "cde".
    if (index == 0)
        return *this;
    NrString result;
    if (index >= getLength())
        result = "";
    else
        result = charAt(fBuffer->text, index);
    return result;
}

int NrString::compare(const NrString& other, int count, unsigned start, bool ignoreCase) const
{
    if (getByteLength() == 0)
        return other.getByteLength() == 0 ? 0 : -1;
    if (other.getByteLength() == 0)
        return 1;
    // A count of 0 means no limit, and a negative one makes two non-empty strings equal.
    if (count < 0)
        return 0;
    // start applies to this string only. "Hello" from 2 against "ll" is 0 with count 2, but 1 with
    // count 0, because "o" is left over.
    const char* mine = start < getLength() ? charAt(fBuffer->text, start) : "";
    const char* theirs = other.fBuffer->text;
    for (int compared = 0; count == 0 || compared < count; ++compared) {
        unsigned mineSize = 0;
        unsigned theirSize = 0;
        int32_t a = NrUtf8ToWChar(mine, &mineSize);
        int32_t b = NrUtf8ToWChar(theirs, &theirSize);
        if (ignoreCase) {
            a = fold(a);
            b = fold(b);
        }
        // A byte that cannot lead also decodes to 0, so it ends the comparison like a terminator,
        // and the loop cannot stall on a size of 0.
        if (a == 0 && b == 0)
            return 0;
        if (a == 0)
            return -1;
        if (b == 0)
            return 1;
        if (a < b)
            return -1;
        if (a > b)
            return 1;
        mine += mineSize;
        theirs += theirSize;
    }
    return 0;
}

unsigned NrString::find(const NrString& needle, unsigned start) const
{
    if (start == kNotFound)
        start = 0;
    if (getByteLength() == 0 || !needle.fBuffer || start >= getLength())
        return kNotFound;
    unsigned needleLength = needle.getLength();
    // The subtraction cannot wrap, as start was checked against the length above.
    if (needleLength == 0 || getLength() - start < needleLength)
        return kNotFound;
    const char* candidate = charAt(fBuffer->text, start);
    for (unsigned index = start; *candidate; ++index) {
        const char* p = candidate;
        const char* q = needle.fBuffer->text;
        unsigned matched = 0;
        while (matched < needleLength) {
            unsigned pSize = 0;
            unsigned qSize = 0;
            int32_t a = NrUtf8ToWChar(p, &pSize);
            int32_t b = NrUtf8ToWChar(q, &qSize);
            // A terminator or undecodable byte in this string never counts as a match.
            if (pSize == 0 || *p == 0 || a != b)
                break;
            p += pSize;
            q += qSize;
            ++matched;
        }
        if (matched == needleLength)
            return index;
        unsigned step = sequenceLength(candidate);
        if (step == 0)
            break;
        // Moves on by one character only, so overlapping starts are tried: "aab" is found in
        // "aaab" at 1.
        candidate += step;
    }
    return kNotFound;
}

unsigned NrString::findOneOf(const NrString& set, unsigned start) const
{
    if (start == kNotFound)
        start = 0;
    if (getByteLength() == 0 || !set.fBuffer || start >= getLength() || set.getLength() == 0)
        return kNotFound;
    // The set is decoded once, not again for each character of the text.
    std::vector<int32_t> members;
    members.reserve(set.getLength());
    const char* q = set.fBuffer->text;
    for (unsigned i = 0; i < set.getLength(); ++i) {
        unsigned size = 0;
        members.push_back(NrUtf8ToWChar(q, &size));
        q += size;
    }
    const char* p = charAt(fBuffer->text, start);
    for (unsigned index = start; index < getLength(); ++index) {
        unsigned size = 0;
        int32_t c = NrUtf8ToWChar(p, &size);
        for (int32_t member : members) {
            if (member == c)
                return index;
        }
        p += size;
    }
    return kNotFound;
}

unsigned NrString::reverseFind(wchar_t c, unsigned start) const
{
    if (getByteLength() == 0)
        return kNotFound;
    // If the text has bytes but no countable character, this wraps to a huge value, which the next
    // test turns into kNotFound.
    if (start == kNotFound)
        start = getLength() - 1;
    if (start >= getLength())
        return kNotFound;
    const char* text = fBuffer->text;
    const char* p = charAt(text, start);
    for (unsigned index = start;; --index) {
        if (NrUtf8ToWChar(p, nullptr) == static_cast<int32_t>(c))
            return index;
        if (index == 0 || p == text)
            return kNotFound;
        // Walks back over continuation bytes to the lead byte, checking for the start of the text
        // before each step.
        const char* b = p - 1;
        while (static_cast<unsigned char>(*b) >= 0x80 && static_cast<unsigned char>(*b) <= 0xBF) {
            if (b == text)
                return kNotFound;
            --b;
        }
        // The lead byte must announce exactly the distance walked, 3 for E2 82 AC; otherwise the
        // search gives up.
        if (leadLength(static_cast<unsigned char>(*b)) != static_cast<unsigned>(p - b))
            return kNotFound;
        p = b;
    }
}
