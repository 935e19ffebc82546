#pragma once

#include <cstdint>
#include <cstring>

// Shared text record of NrString. Copies of a string point at one record;
// a string writes into it only while it is the record's sole owner.
struct NrStringBuffer {
    volatile int32_t refCount; // changed only through NrAtomic
    uint32_t byteLength;       // bytes before the terminating NUL
    uint32_t charCount;        // characters, as the recount walk finds them
    uint32_t capacity;         // size of text in bytes
    char* text;                // NUL-terminated UTF-8, owned by the record
};

// One row of the case-folding table: a code point and the one it folds to.
struct NrCaseLetter {
    int32_t from;
    int32_t to;
};

// Common case foldings of Unicode 5.1.0 in the Basic Multilingual Plane,
// ascending by source, closed by the row {0, 0}.
constexpr unsigned kNrCaseLetterCount = 967;
extern const NrCaseLetter kNrCaseLetterTable[kNrCaseLetterCount + 1];

// Decodes the UTF-8 sequence at text. The sequence length is stored through
// length when it is not null: 0 for a byte that cannot start a sequence.
// Bytes past a terminating NUL are never read; a sequence that the NUL cuts
// short reports the bytes it actually has.
int32_t NrUtf8ToWChar(const char* text, unsigned* length);

// Writes the UTF-8 form of c (up to six bytes, no terminator) and returns
// the position just past it; null when out is null.
char* wchar_tToUtf8(wchar_t c, char* out);

// UTF-8 text in a reference-counted buffer that copies share; a string that
// is about to change takes a buffer of its own first. Indexes and counts are
// in characters.
class NrString {
public:
    static constexpr unsigned kNotFound = 0xFFFFFFFF;

    NrString() : fBuffer(nullptr) {}
    NrString(const char* text) : fBuffer(nullptr) { *this = text; }
    NrString(const NrString& other) : fBuffer(nullptr) { *this = other; }
    virtual ~NrString() { release(); }

    const char* getChars() const { return fBuffer ? fBuffer->text : ""; }
    unsigned getLength() const { return fBuffer ? fBuffer->charCount : 0; }
    unsigned getByteLength() const { return fBuffer ? fBuffer->byteLength : 0; }

    // The code point at a character index; 0 past the end.
    wchar_t getWChar(unsigned index) const
    {
        if (!fBuffer || index >= fBuffer->charCount)
            return 0;
        return NrUtf8ToWChar(charAt(fBuffer->text, index), nullptr);
    }

    // Byte-exact and case-sensitive; a string without a record equals "".
    bool operator==(const NrString& other) const
    {
        return getByteLength() == other.getByteLength()
            && std::memcmp(getChars(), other.getChars(), getByteLength()) == 0;
    }
    bool operator!=(const NrString& other) const { return !(*this == other); }
    bool operator==(const char* text) const { return std::strcmp(getChars(), text ? text : "") == 0; }
    bool operator!=(const char* text) const { return !(*this == text); }

    NrString& operator=(const char* text);
    NrString& operator=(const NrString& other);
    NrString& operator+=(const char* text);
    NrString& operator+=(const NrString& other);
    NrString& operator<<(wchar_t c);

    bool setFromChars(const char* text, unsigned count);
    bool setFromChars(const wchar_t* codePoints, unsigned count);
    bool formatString(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void setWChar(unsigned index, wchar_t c);
    void truncateToCharLength(unsigned count);
    NrString left(unsigned count) const;
    NrString right(unsigned index) const;

    // -1, 0 or 1 by code point, over count characters (0: all) from the
    // character start of this string.
    int compare(const NrString& other, int count = 0, unsigned start = 0, bool ignoreCase = false) const;
    unsigned find(const NrString& needle, unsigned start = 0) const;
    unsigned findOneOf(const NrString& set, unsigned start = kNotFound) const;
    unsigned reverseFind(wchar_t c, unsigned start = kNotFound) const;

protected:
    bool allocBuffer(unsigned size);
    bool expandBuffer(unsigned size);
    bool copyBuffer();
    const NrStringBuffer* getBuffer() const { return fBuffer; }

private:
    // Start of character index in text, which must have more than index characters.
    static const char* charAt(const char* text, unsigned index);
    void release();
    void adopt(NrStringBuffer* buffer);
    void detach();
    void recount();

    NrStringBuffer* fBuffer;
};
