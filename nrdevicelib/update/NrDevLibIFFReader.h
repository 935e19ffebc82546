#pragma once

// Walks the chunks of an IFF-style file ("FORM", "LIST", "RIFF" containers)
// through any INrFile, never reading past the end of the open container.
// Chunks follow one another with no pad byte after an odd size.

#include <cstdint>

#include "INrFile.h"
#include "NrStack.h"

class NrDevLibIFFReader {
public:
    static constexpr unsigned int kFORM = 0x464F524D;
    static constexpr unsigned int kLIST = 0x4C495354;
    static constexpr unsigned int kRIFF = 0x52494646;

    static constexpr int kErrNotContainer = -405;
    static constexpr int kErrNotFound = -10000;
    static constexpr int kErrPastEnd = -10001;
    static constexpr int kErrSize = -2;

    struct CONTINFO {
        long long start; // position of the container's chunk header
        long long end;   // first position after the container
    };

    NrDevLibIFFReader(INrFile* file, bool bigEndian) : fFile(file), fBigEndian(bigEndian) {}
    virtual ~NrDevLibIFFReader();

    int PeekChunk(unsigned int* id, unsigned long* size, unsigned int* formType);
    int CheckDescendChunk(unsigned int id, unsigned int formType);
    int Descend();
    int Ascend(bool skip);
    int SkipChunk();
    int ReadChunkHeader(unsigned int* id, unsigned long* size);
    int ReadFourCC(unsigned int* value);
    int ReadUINT32(unsigned int* value);
    int Read(void* buffer, unsigned long count);
    int SeekChunk(unsigned int id);
    int SeekContainer(unsigned int id, unsigned int formType);
    int ReadChunk(unsigned int* id, unsigned long* size, void* buffer, unsigned long capacity);
    int ReadChunkOfType(unsigned int id, void* buffer, unsigned long length);

    static bool IsContainer(unsigned int id) { return id == kFORM || id == kLIST || id == kRIFF; }

private:
    long long limit() const;
    int position(long long* pos);
    int moveTo(long long pos);
    int boundedRead(void* buffer, unsigned long count);
    int readWord(unsigned int* value, bool bigEndian);
    int seek(unsigned int id, bool matchForm, unsigned int formType);

    INrFile* fFile; // not owned
    const bool fBigEndian;
    NrStack<CONTINFO> fContainers;
};
