#pragma once

// Origin of INrFile::setPosition. Any value other than these two moves to
// position 0 of the file (for a file section, its start). The fixed
// underlying type keeps such values well defined.
enum eSeekType : int {
    kSeekFromCurrent = 0,
    kSeekFromStart = 1,
};

// Abstract file: a disk file, a section of one, or bytes in memory.
// Every operation but getLastError sets the last error (0 or a negative
// file-layer code).
class INrFile {
public:
    virtual ~INrFile() {}

    // Closes first. readOnly: opened for reading at the start. Otherwise
    // create makes a missing file, truncate empties it; the position is then
    // at the start (truncate) or at the end.
    virtual int open(bool readOnly, bool create, bool truncate) = 0;
    virtual int close() = 0;
    // Counts of bytes done; 0 at the end or on failure (see getLastError).
    virtual unsigned long read(void* buffer, unsigned long count) = 0;
    virtual unsigned long write(const void* data, unsigned long count) = 0;
    // Returns the previous position, -1 on failure.
    virtual long long setPosition(long long offset, eSeekType origin) = 0;
    virtual long long getPosition() = 0;
    virtual long long getSize() = 0;
    // Cuts the file at the current position.
    virtual bool setEOF() = 0;
    virtual int getLastError() const = 0;
};
