#pragma once

// What the failing call was doing: the same errno can mean a read error, a
// write error or, while a directory tree is made, a file in the way.
enum class NrFileErrnoUse {
    kGeneral,       // moving, renaming, creating, removing
    kCreateDirTree, // making a directory with its parents
    kRead,
    kWrite,
};

// The file-layer code (-400 to -421) for an errno value.
int NrFileResultFromErrno(int error, NrFileErrnoUse use = NrFileErrnoUse::kGeneral);
