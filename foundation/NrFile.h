#pragma once

#include "INrFile.h"
#include "NrBuffer.h"
#include "NrString.h"

// The platform's handle and the file section; defined by the platform half.
struct NrFilePlatformRecord;

// A disk file, or a section of one, behind INrFile. Positions and sizes are
// relative to the section start; a section length of -1 reaches to the end
// of the file. An NrFile belongs to one thread at a time.
class NrFile : public INrFile {
public:
    explicit NrFile(const NrString& path);
    // A negative start counts as 0, any negative length as -1 (to the end).
    NrFile(const NrString& path, long long sectionStart, long long sectionLength);
    ~NrFile() override;

    NrFile(const NrFile&) = delete;
    NrFile& operator=(const NrFile&) = delete;

    int open(bool readOnly, bool create, bool truncate) override;
    int close() override;
    unsigned long read(void* buffer, unsigned long count) override;
    unsigned long write(const void* data, unsigned long count) override;
    long long setPosition(long long offset, eSeekType origin) override;
    long long getPosition() override;
    long long getSize() override;
    bool setEOF() override;
    int getLastError() const override { return fLastError; }

    // A new, unopened file on the same path (owned by the caller) whose
    // section starts start bytes into this one's and has the given length.
    NrFile* acquireFileSection(long long start, long long length) const;

    // Reads the whole section into buffer, which is emptied first unless it
    // is fixed; the file's open state and position are left as they were.
    int contentsAsDataBuffer(NrBuffer& buffer);

    const NrString& getPath() const { return fPath; }

private:
    long long sectionStart() const;
    bool isOpen() const;
    unsigned long transferCount(const void* bytes, unsigned long count, int nullBufferError);

    NrString fPath;
    int fLastError;
    NrFilePlatformRecord* fPlatform; // owned
};
