#pragma once

// The queue of input reports not yet read: entries of {report number (1
// byte), length N (4 bytes, host order), N bytes} written contiguously with
// wrap-around. Preallocated at construction; not locked (its owner locks).

#include <cstddef>
#include <cstdint>
#include <memory>

class NrHidInputRing {
public:
    // Room for 255 full-size reports of maxReport bytes.
    explicit NrHidInputRing(unsigned maxReport);

    size_t capacity() const { return fCapacity; }
    size_t bytes() const { return fCount; }
    bool empty() const { return fCount == 0; }

    // False (and nothing stored) when the entry would not leave a byte free.
    bool push(unsigned char reportId, const unsigned char* data, uint32_t length);
    // The oldest entry, taken whole. A report longer than capacity is cut
    // (it cannot happen for reports up to maxReport); false when empty.
    bool pop(unsigned char& reportId, unsigned char* buffer, unsigned long capacity, unsigned long& length);
    void clear() { fRead = fWrite = fCount = 0; }

private:
    void put(const unsigned char* data, size_t n);
    void take(unsigned char* data, size_t n);

    size_t fCapacity;
    std::unique_ptr<unsigned char[]> fStorage;
    size_t fRead = 0;
    size_t fWrite = 0;
    size_t fCount = 0;
};
