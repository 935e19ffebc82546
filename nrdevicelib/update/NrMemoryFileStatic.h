#pragma once

// A read-only INrFile over a caller's bytes, which must stay unchanged while
// it is in use. Needs no open.

#include <cstdint>

#include "INrFile.h"

class NrMemoryFileStatic : public INrFile {
public:
    NrMemoryFileStatic(const void* data, uint64_t size) : fData(static_cast<const unsigned char*>(data)), fSize(size) {}
    ~NrMemoryFileStatic() override {}

    int open(bool readOnly, bool create, bool truncate) override;
    int close() override;
    unsigned long read(void* buffer, unsigned long count) override;
    unsigned long write(const void* data, unsigned long count) override;
    long long setPosition(long long offset, eSeekType origin) override;
    long long getPosition() override;
    long long getSize() override;
    bool setEOF() override;
    int getLastError() const override;

private:
    const unsigned char* fData; // not owned
    uint64_t fSize;
    long long fPosition = 0;
    int fLastError = 0;
};
