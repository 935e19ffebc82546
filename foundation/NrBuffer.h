#pragma once

// Growable byte buffer: the unit of firmware images, HTTP bodies and JSON text.
// Grow modes: 0 doubles from the initial size, 1 takes the next multiple of
// 1024 above the needed size, any other value grows to exactly what is needed.
// A fixed buffer never changes its size.

#include "NrException.h"

class NrBuffer {
public:
    enum { kGrowDoubling = 0, kGrowBy1024 = 1, kGrowExact = 2 };

    explicit NrBuffer(unsigned long long initialSize = 1, int growMode = kGrowDoubling);

    // Holds a copy of n bytes; throws kNrExceptionOutOfMemory when it cannot.
    NrBuffer(const void* bytes, unsigned long long n);

    // Deep copy, as operator=.
    NrBuffer(const NrBuffer& other);

    virtual ~NrBuffer();

    // Deep copy of storage, size, grow mode and initial size; the fixed flag
    // stays. Throws kNrExceptionOutOfMemory and leaves the buffer empty.
    NrBuffer& operator=(const NrBuffer& other);

    unsigned char* data() { return fData; }
    const unsigned char* data() const { return fData; }
    unsigned long long size() const { return fSize; }
    unsigned long long capacity() const { return fCapacity; }
    unsigned long long initialSize() const { return fInitialSize; }
    int growMode() const { return fGrowMode; }
    void setGrowMode(int mode) { fGrowMode = mode; }
    bool isFixed() const { return fFixed; }
    void setFixed(bool fixed) { fFixed = fixed; }

    // Sets the bytes in use; new bytes read as zero. False for a fixed buffer
    // or when the storage cannot grow, the buffer then unchanged.
    bool setDataSize(unsigned long long n);

    // Room for n bytes in all, taken in one step whatever the grow mode;
    // the size stays. False for a fixed buffer or when memory runs out.
    bool reserveExactly(unsigned long long n);

    // Adds count bytes at the end. False when nothing could be appended
    // (fixed buffer, null bytes, no memory); count 0 succeeds with no change.
    bool append(const void* bytes, unsigned long long count);

private:
    bool nextCapacity(unsigned long long needed, unsigned long long& result) const;
    bool reserve(unsigned long long needed);
    // Capacity c, above the current one.
    bool growTo(unsigned long long c);

    bool fFixed;
    int fGrowMode;
    unsigned long long fInitialSize;
    unsigned char* fData;
    unsigned long long fCapacity;
    unsigned long long fSize;
};
