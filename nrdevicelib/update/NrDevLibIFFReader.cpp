/*
 * Walks a chunked file with the file's own position as cursor and a stack holding the bounds of
 * the open containers. Descend pushes a container and Ascend pops the innermost, so the calls must
 * nest. Peeking reads a header and moves back, and the skip, seek and descend steps build on it to
 * compute their targets. Reads of headers and data alike go through boundedRead, which checks them
 * against the innermost container. Failures come back as negative codes.
 */
#include "NrDevLibIFFReader.h"

#include <cstdint>

NrDevLibIFFReader::~NrDevLibIFFReader()
{
    while (!fContainers.isEmpty())
        fContainers.pop();
}

// With no container open there is no bound here, and only the file's own end stops a read.
long long NrDevLibIFFReader::limit() const
{
    return fContainers.isEmpty() ? INT64_MAX : fContainers.top().end;
}

int NrDevLibIFFReader::position(long long* pos)
{
    *pos = fFile->getPosition();
    // A negative position is a failure even if the file reports no error, so a negative code is
    // returned in either case.
    if (*pos < 0) {
        int err = fFile->getLastError();
        return err < 0 ? err : kErrPastEnd;
    }
    return 0;
}

// The target is not checked against the open container; a read from beyond its end is refused
// later by boundedRead.
int NrDevLibIFFReader::moveTo(long long pos)
{
    fFile->setPosition(pos, kSeekFromStart);
    return fFile->getLastError();
}

int NrDevLibIFFReader::boundedRead(void* buffer, unsigned long count)
{
    long long p;
    int err = position(&p);
    if (err < 0)
        return err;
    const long long end = limit();
    // The first test must come first: with p past end the difference is negative and would convert
    // to a huge unsigned number. With end 100 and p 96, a count of 8 exceeds the 4 bytes left and
    // nothing is read.
    if (p > end || count > static_cast<unsigned long long>(end - p))
        return kErrPastEnd;
    unsigned long got = fFile->read(buffer, count);
    if (got < count) {
        err = fFile->getLastError();
        return err < 0 ? err : kErrPastEnd;
    }
    return 0;
}

// Building the value from bytes makes it independent of the host's byte order: 00 00 01 00 is 256
// big-endian and 65536 little-endian.
int NrDevLibIFFReader::readWord(unsigned int* value, bool bigEndian)
{
    unsigned char b[4];
    int err = boundedRead(b, sizeof(b));
    if (err < 0)
        return err;
    *value = bigEndian ? (unsigned(b[0]) << 24 | unsigned(b[1]) << 16 | unsigned(b[2]) << 8 | b[3])
                       : (unsigned(b[3]) << 24 | unsigned(b[2]) << 16 | unsigned(b[1]) << 8 | b[0]);
    return 0;
}

int NrDevLibIFFReader::ReadChunkHeader(unsigned int* id, unsigned long* size)
{
    unsigned int i = 0, s = 0;
    // The id is read big-endian in either kind of file, to match constants such as kRIFF; only the
    // size follows fBigEndian. The outputs are written once both reads have succeeded.
    int err = readWord(&i, true);
    if (err < 0)
        return err;
    if ((err = readWord(&s, fBigEndian)) < 0)
        return err;
    if (id)
        *id = i;
    if (size)
        *size = s;
    return 0;
}

int NrDevLibIFFReader::ReadFourCC(unsigned int* value)
{
    return readWord(value, true);
}

int NrDevLibIFFReader::ReadUINT32(unsigned int* value)
{
    return readWord(value, fBigEndian);
}

int NrDevLibIFFReader::Read(void* buffer, unsigned long count)
{
    return boundedRead(buffer, count);
}

int NrDevLibIFFReader::PeekChunk(unsigned int* id, unsigned long* size, unsigned int* formType)
{
    long long p0;
    int err = position(&p0);
    if (err < 0)
        return err;
    unsigned int i = 0, form = 0;
    unsigned long s = 0;
    err = ReadChunkHeader(&i, &s);
    // Only containers carry a form type after the size; for other chunks form stays 0.
    if (err == 0 && IsContainer(i))
        err = readWord(&form, true);
    if (err < 0) {
        i = 0;
        s = 0;
        form = 0;
    }
    if (id)
        *id = i;
    if (size)
        *size = s;
    if (formType)
        *formType = form;
    // The position is restored even after a failed read, and the read's error takes precedence
    // over one from the move.
    int moved = moveTo(p0);
    return err < 0 ? err : moved;
}

int NrDevLibIFFReader::CheckDescendChunk(unsigned int id, unsigned int formType)
{
    unsigned int i = 0, form = 0;
    int err = PeekChunk(&i, nullptr, &form);
    if (err < 0)
        return err;
    if (i != id || form != formType)
        return kErrNotFound;
    return Descend();
}

int NrDevLibIFFReader::Descend()
{
    unsigned int id = 0;
    unsigned long size = 0;
    int err = PeekChunk(&id, &size, nullptr);
    if (err < 0)
        return err;
    if (!IsContainer(id))
        return kErrNotContainer;
    long long start;
    if ((err = position(&start)) < 0)
        return err;
    // A container never reaches past the one around it.
    long long end = start + 8 + static_cast<long long>(size);
    if (end > limit())
        end = limit();
    if (!fContainers.push(CONTINFO{start, end}))
        throw kNrExceptionOutOfMemory;
    return moveTo(start + 12);
}

int NrDevLibIFFReader::Ascend(bool skip)
{
    if (fContainers.isEmpty())
        return kErrNotContainer;
    // The container is popped before its header is read again, so that read is bounded by the
    // parent. Without skip the position stays on the header, ready for another Descend.
    const CONTINFO info = fContainers.top();
    fContainers.pop();
    int err = moveTo(info.start);
    if (err < 0 || !skip)
        return err;
    unsigned long size = 0;
    if ((err = PeekChunk(nullptr, &size, nullptr)) < 0)
        return err;
    return moveTo(info.start + 8 + static_cast<long long>(size));
}

int NrDevLibIFFReader::SkipChunk()
{
    long long p;
    int err = position(&p);
    if (err < 0)
        return err;
    unsigned long size = 0;
    if ((err = PeekChunk(nullptr, &size, nullptr)) < 0)
        return err;
    return moveTo(p + 8 + static_cast<long long>(size));
}

// Searches the chunks after the current one at the same level; the current chunk itself is not
// tested and containers are stepped over whole. Success leaves the position on the match's header.
// Even a chunk of size 0 advances by 8, so the loop cannot stand still.
int NrDevLibIFFReader::seek(unsigned int id, bool matchForm, unsigned int formType)
{
    long long p0;
    int err = position(&p0);
    if (err < 0)
        return err;
    for (;;) {
        long long p;
        unsigned long size = 0;
        if ((err = position(&p)) < 0)
            break;
        if ((err = PeekChunk(nullptr, &size, nullptr)) < 0)
            break;
        const long long next = p + 8 + static_cast<long long>(size);
        if ((err = moveTo(next)) < 0)
            break;
        // A file shorter than the chunk's size clamps the move: nothing follows.
        long long now;
        if ((err = position(&now)) < 0)
            break;
        if (now != next) {
            err = kErrPastEnd;
            break;
        }
        unsigned int found = 0, form = 0;
        if ((err = PeekChunk(&found, nullptr, &form)) < 0)
            break;
        if (found == id && (!matchForm || form == formType))
            return 0;
    }
    // A failed search returns to where it began, and running off the end counts as not found,
    // while other errors pass through.
    moveTo(p0);
    return err == kErrPastEnd ? kErrNotFound : err;
}

int NrDevLibIFFReader::SeekChunk(unsigned int id)
{
    return seek(id, false, 0);
}

int NrDevLibIFFReader::SeekContainer(unsigned int id, unsigned int formType)
{
    return seek(id, true, formType);
}

int NrDevLibIFFReader::ReadChunk(unsigned int* id, unsigned long* size, void* buffer,
                                 unsigned long capacity)
{
    long long p0;
    int err = position(&p0);
    if (err < 0)
        return err;
    unsigned int i = 0;
    unsigned long s = 0;
    err = ReadChunkHeader(&i, &s);
    if (err == 0) {
        // Id and size are handed out before the capacity check, so after kErrSize the caller knows
        // how large a buffer to bring, and the position is back on the header.
        if (id)
            *id = i;
        if (size)
            *size = s;
        err = s > capacity ? kErrSize : boundedRead(buffer, s);
    }
    if (err < 0)
        moveTo(p0);
    return err;
}

int NrDevLibIFFReader::ReadChunkOfType(unsigned int id, void* buffer, unsigned long length)
{
    long long p0;
    int err = position(&p0);
    if (err < 0)
        return err;
    unsigned int i = 0;
    unsigned long s = 0;
    err = ReadChunkHeader(&i, &s);
    if (err == 0) {
        // The length must match exactly, not merely fit. On a mismatch the position returns to the
        // header, so another type can be tried.
        if (i != id)
            err = kErrNotFound;
        else if (s != length)
            err = kErrSize;
        else
            err = boundedRead(buffer, s);
    }
    if (err < 0)
        moveTo(p0);
    return err;
}
