#include "linux/NrFileErrors_Linux.h"

#include <cerrno>

int NrFileResultFromErrno(int error, NrFileErrnoUse use)
{
    switch (error) {
    case ENOENT:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
    case EISDIR:
    case ENXIO:
    case ENODEV:
        return -400; // no such file, invalid name or not the expected kind
    case ENOTDIR:
        // While a tree is made, a file where a folder should be is in the way.
        return use == NrFileErrnoUse::kCreateDirTree ? -402 : -400;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EBUSY:
        return -401; // locked, no permission, read-only volume
    case EBADF:
        // Writing through a descriptor that is open for reading only.
        return use == NrFileErrnoUse::kWrite ? -401 : -421;
    case EEXIST:
    case ENOTEMPTY:
        return -402;
    case ENOSPC:
    case EDQUOT:
        return -403;
    case EFBIG:
    case EOVERFLOW:
        return -404;
    case EIO:
    case EILSEQ:
        return use == NrFileErrnoUse::kRead ? -405 : -406;
    case EUCLEAN:
        return -418; // the file system reports corruption
    default:
        return -421;
    }
}
