#pragma once

// Element streams of the image archive: memory input streams, the converting
// ones turning each big-endian element into host order in place.

#include <cstdint>

namespace NrUUE {

// Reverses the bytes of each of count elements of elementSize bytes.
void EndianSwap(void* elements, unsigned long elementSize, unsigned long count);

class InStream {
public:
    virtual ~InStream() = default;
    // Number of whole elements read, or -1.
    virtual long Read(void* dst, unsigned long elementSize, unsigned long count) = 0;
    virtual long ReadAs(void* dst, unsigned long hostSize, unsigned long wireSize,
                        unsigned long count);
    // Bytes still to be read, so that sizes from the data are checked against
    // what remains before anything is allocated.
    virtual uint64_t Remaining() const = 0;
    // The next count elements where they lie, read without a copy, by a
    // stream told to lend them (whose memory outlives what it lends); null
    // otherwise. bigEndian says they still need the conversion to host order.
    virtual const unsigned char* Lend(unsigned long elementSize, unsigned long count, bool& bigEndian)
    {
        (void)elementSize;
        (void)count;
        bigEndian = false;
        return nullptr;
    }
};

class OutStream {
public:
    virtual ~OutStream() = default;
    virtual long Write(const void* src, unsigned long elementSize, unsigned long count) = 0;
    virtual long WriteAs(const void* src, unsigned long hostSize, unsigned long wireSize,
                         unsigned long count);
};

// No conversion: elements are copied as they lie.
class MemoryInStream : public InStream {
public:
    MemoryInStream(const void* base, uint64_t size) : fBase(static_cast<const unsigned char*>(base)), fSize(size) {}
    long Read(void* dst, unsigned long elementSize, unsigned long count) override;
    uint64_t Remaining() const override { return fSize - fPosition; }
    uint64_t position() const { return fPosition; }
    const unsigned char* Lend(unsigned long elementSize, unsigned long count, bool& bigEndian) override;
    // Large runs (an image's words) are lent instead of copied.
    void setLending(bool on) { fLending = on; }

protected:
    long copyElements(void* dst, unsigned long elementSize, unsigned long count);
    virtual bool convertsElements() const { return false; }

    const unsigned char* fBase; // not owned
    uint64_t fSize;
    uint64_t fPosition = 0;
    bool fLending = false;
};

// Big-endian elements in, host-order elements out.
class PlatformMemoryInStream : public MemoryInStream {
public:
    using MemoryInStream::MemoryInStream;
    long Read(void* dst, unsigned long elementSize, unsigned long count) override;

protected:
    bool convertsElements() const override { return true; }
};

// The same conversion, as the messaging-stack engine names it.
class InStreamGlue : public PlatformMemoryInStream {
public:
    using PlatformMemoryInStream::PlatformMemoryInStream;
};

} // namespace NrUUE
