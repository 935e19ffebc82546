/*
 * Presents a regular file, or one section of it, as a seekable stream. The constructors only
 * record the path and the section; open obtains the descriptor, whose kernel file offset is the
 * one position that reading, writing and seeking share. Callers see positions relative to the
 * section start while the descriptor works with absolute ones, so the methods convert between
 * them. Outcomes are left in fLastError, and transferring, seeking or asking for the size on a
 * closed file sets it to -413.
 */
#include "NrFile.h"

#include "linux/NrFileErrors_Linux.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct NrFilePlatformRecord {
    int fd = -1; // -1 while closed
    long long sectionStart = 0;
    long long sectionLength = -1; // -1: to the end of the file
};

namespace {

constexpr long long kNoLimit = LLONG_MAX;
// One system call moves at most this much; larger counts loop.
constexpr size_t kMaxTransfer = 1u << 30;

// Stops at the limits of long long, since signed overflow is undefined. A sum overflows only when
// both operands have the same sign, so the sign of b tells which limit was passed.
long long addSaturated(long long a, long long b)
{
    long long sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b < 0 ? LLONG_MIN : LLONG_MAX;
    return sum;
}

// Absolute offset at which the section ends (exclusive), or kNoLimit.
long long sectionEnd(const NrFilePlatformRecord& r)
{
    return r.sectionLength < 0 ? kNoLimit : addSaturated(r.sectionStart, r.sectionLength);
}

bool readFileSize(int fd, long long& size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    size = st.st_size;
    return true;
}

// Size of the section in a file of the given size, never negative.
long long sectionSize(const NrFilePlatformRecord& r, long long fileSize)
{
    // In a file of 100 bytes, a section at 80 with length 50 has size 20, and one that starts at
    // 120 has size 0.
    long long size = fileSize - r.sectionStart;
    if (r.sectionLength >= 0)
        size = std::min(size, r.sectionLength);
    return std::max(size, 0LL);
}

// Opens a regular file only: a FIFO or device would block or misbehave, and
// the non-blocking open keeps a FIFO from hanging us before we can refuse it.
int openRegular(const char* path, int flags, mode_t mode = 0)
{
    const int fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after close, which may change errno; a file refused for its kind has no errno of its
        // own.
        errno = EISDIR;
        return -1;
    }
    // The flag was needed for the open alone, so later transfers run in blocking mode.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

} // namespace

NrFile::NrFile(const NrString& path) : NrFile(path, 0, -1) {}

NrFile::NrFile(const NrString& path, long long start, long long length)
    : fPath(path), fLastError(0), fPlatform(new NrFilePlatformRecord)
{
    // Negative input is reduced to one form, start 0 and length -1, which the section helpers rely
    // on.
    fPlatform->sectionStart = start < 0 ? 0 : start;
    fPlatform->sectionLength = length < 0 ? -1 : length;
}

NrFile::~NrFile()
{
    close();
    delete fPlatform;
}

long long NrFile::sectionStart() const
{
    return fPlatform->sectionStart;
}

bool NrFile::isOpen() const
{
    return fPlatform->fd >= 0;
}

// Drops an earlier descriptor first, so a failed call leaves the file closed. A read-only open
// ignores create and truncate and begins at the section start; a writable one begins after the
// data already in the section, so that writes append.
int NrFile::open(bool readOnly, bool create, bool truncate)
{
    close();
    const char* path = fPath.getChars();
    if (!*path)
        return fLastError = -400;

    int fd;
    if (readOnly) {
        fd = openRegular(path, O_RDONLY);
        if (fd < 0)
            return fLastError = -400;
    } else {
        fd = -1;
        if (create) {
            fd = openRegular(path, O_RDWR | O_CREAT | O_EXCL, 0666);
            // EEXIST only means that the file is already there, and the plain open below takes
            // over. Any other failure to create returns -401, while a failure to open returns
            // -400.
            if (fd < 0 && errno != EEXIST)
                return fLastError = -401;
        }
        if (fd < 0) {
            fd = openRegular(path, O_RDWR);
            if (fd < 0)
                return fLastError = -400;
        }
    }

    long long target = fPlatform->sectionStart;
    if (!readOnly) {
        long long size = 0;
        if (truncate) {
            // Empties the whole file, not just the section; the position then stays at the section
            // start.
            if (ftruncate(fd, 0) != 0) {
                const int error = NrFileResultFromErrno(errno, NrFileErrnoUse::kWrite);
                ::close(fd);
                return fLastError = error;
            }
        } else if (!readFileSize(fd, size)) {
            ::close(fd);
            return fLastError = -410;
        } else {
            // For a section at 100 with length 50, a file of 120 bytes starts at 120, one of 300
            // at 150 and one of 40 at 100.
            target = std::max(fPlatform->sectionStart, std::min(size, sectionEnd(*fPlatform)));
        }
    }
    // A section that starts beyond what the system can seek to cannot be opened.
    if (lseek(fd, target, SEEK_SET) < 0) {
        ::close(fd);
        return fLastError = -400;
    }
    fPlatform->fd = fd;
    return fLastError = 0;
}

// Also clears the last error, so a caller that needs it must fetch it before closing.
int NrFile::close()
{
    if (fPlatform->fd >= 0) {
        // Linux releases the descriptor even when close reports an error.
        ::close(fPlatform->fd);
        fPlatform->fd = -1;
    }
    return fLastError = 0;
}

// Checks a read or write and cuts its count at the section end; 0 with the
// last error set when nothing may move.
unsigned long NrFile::transferCount(const void* bytes, unsigned long count, int nullBufferError)
{
    if (!isOpen()) {
        fLastError = -413;
        return 0;
    }
    // From here a count of 0, or a position at the section end, moves nothing and is not an error.
    fLastError = 0;
    if (count == 0)
        return 0;
    if (!bytes) {
        fLastError = nullBufferError;
        return 0;
    }
    const long long position = lseek(fPlatform->fd, 0, SEEK_CUR);
    if (position < 0) {
        fLastError = -410;
        return 0;
    }
    const long long end = sectionEnd(*fPlatform);
    if (position >= end)
        return 0;
    // Positive, since position is below end. With end at 150 and position at 140, a count of 25 is
    // cut to 10.
    const unsigned long long room = static_cast<unsigned long long>(end - position);
    return count > room ? static_cast<unsigned long>(room) : count;
}

unsigned long NrFile::read(void* buffer, unsigned long count)
{
    // A failed check makes count 0, so the loop never touches the descriptor or a null buffer.
    count = transferCount(buffer, count, -405);

    unsigned char* out = static_cast<unsigned char*>(buffer);
    unsigned long done = 0;
    while (done < count) {
        const ssize_t n = ::read(fPlatform->fd, out + done, std::min<unsigned long>(count - done, kMaxTransfer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fLastError = NrFileResultFromErrno(errno, NrFileErrnoUse::kRead);
            break;
        }
        // End of file: the caller gets a short count with no error set.
        if (n == 0)
            break;
        done += static_cast<unsigned long>(n);
    }
    return done;
}

// Returns the bytes written, which may be fewer than asked. At the section end that is no error,
// so fLastError has to be checked to tell it from a failure; bytes written before a failure are
// still counted.
unsigned long NrFile::write(const void* data, unsigned long count)
{
    count = transferCount(data, count, -406);

    const unsigned char* in = static_cast<const unsigned char*>(data);
    unsigned long done = 0;
    while (done < count) {
        const ssize_t n = ::write(fPlatform->fd, in + done, std::min<unsigned long>(count - done, kMaxTransfer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fLastError = NrFileResultFromErrno(errno, NrFileErrnoUse::kWrite);
            break;
        }
        // No progress and no errno: treated as a write error, since trying again could loop
        // forever.
        if (n == 0) {
            fLastError = -406;
            break;
        }
        done += static_cast<unsigned long>(n);
    }
    return done;
}

// Returns the position before the move, not the new one, or -1 on failure. An origin other than
// the two handled by name goes to the section start and ignores offset.
long long NrFile::setPosition(long long offset, eSeekType origin)
{
    if (!isOpen()) {
        fLastError = -413;
        return -1;
    }
    long long fileSize = 0;
    const long long absolute = lseek(fPlatform->fd, 0, SEEK_CUR);
    if (absolute < 0 || !readFileSize(fPlatform->fd, fileSize)) {
        fLastError = -410;
        return -1;
    }
    const long long previous = std::max(absolute - fPlatform->sectionStart, 0LL);
    long long target;
    switch (origin) {
    case kSeekFromCurrent:
        target = addSaturated(previous, offset);
        break;
    case kSeekFromStart:
        target = offset;
        break;
    default:
        target = 0;
        break;
    }
    // Keeps the position within existing data. For a section at 100 with length 50 in a file of
    // 120 bytes, offset 35 from the start becomes 20, which is absolute 120.
    target = std::clamp(target, 0LL, sectionSize(*fPlatform, fileSize));
    if (lseek(fPlatform->fd, fPlatform->sectionStart + target, SEEK_SET) < 0) {
        fLastError = -410;
        return -1;
    }
    fLastError = 0;
    return previous;
}

long long NrFile::getPosition()
{
    if (!isOpen()) {
        fLastError = -413;
        return -1;
    }
    const long long absolute = lseek(fPlatform->fd, 0, SEEK_CUR);
    if (absolute < 0) {
        fLastError = -410;
        return -1;
    }
    fLastError = 0;
    return std::max(absolute - fPlatform->sectionStart, 0LL);
}

long long NrFile::getSize()
{
    if (!isOpen()) {
        fLastError = -413;
        return -1;
    }
    long long fileSize = 0;
    if (!readFileSize(fPlatform->fd, fileSize)) {
        fLastError = -410;
        return -1;
    }
    fLastError = 0;
    // The file size is read afresh on each call, so growth through write shows up at once.
    return sectionSize(*fPlatform, fileSize);
}

bool NrFile::setEOF()
{
    if (!isOpen()) {
        fLastError = -413;
        return false;
    }
    const long long absolute = lseek(fPlatform->fd, 0, SEEK_CUR);
    if (absolute < 0) {
        fLastError = -410;
        return false;
    }
    // Cuts or extends the file itself at the current absolute position, so data behind the section
    // end is lost too. The position does not move.
    if (ftruncate(fPlatform->fd, absolute) != 0) {
        // A descriptor open for reading only refuses with EBADF or EINVAL.
        fLastError = (errno == EBADF || errno == EINVAL) ? -401
                                                          : NrFileResultFromErrno(errno, NrFileErrnoUse::kWrite);
        return false;
    }
    fLastError = 0;
    return true;
}
