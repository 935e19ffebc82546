#pragma once

#include "NrString.h"

#include <vector>

// The platform half of NrFileSystem: the few primitives it needs, each
// returning 0 or a file-layer code. Used only by the file layer.
namespace NrFilePlatform {

enum eEntryKind {
    kNoEntry,
    kDirectory,
    kNotDirectory, // a file or any other entry that is not a directory
};

// followLinks false looks at a symbolic link itself.
eEntryKind entryKind(const NrString& path, bool followLinks);
// The owner may read and neither write nor execute.
bool isOwnerReadOnly(const NrString& path);

int removeFile(const NrString& path);
// -419 when the directory has entries.
int removeDir(const NrString& path);
// -402 when to exists; never replaces it.
int renameNoReplace(const NrString& from, const NrString& to);
// inTree: one step of making a directory with its parents.
int makeDir(const NrString& path, bool inTree);
// Creates an empty file that only its owner may use; -402 when any entry of
// that name exists (a symbolic link is never followed).
int createExclusive(const NrString& path);

struct DirEntry {
    NrString name;
    bool isDir;
};
// The regular files and directories in a folder; other entries are left
// out. followLink false refuses a folder that is itself a symbolic link.
int listDir(const NrString& path, bool followLink, std::vector<DirEntry>& entries);

// The special folders of NrFileSystem::getSpecialDir, "~" expanded.
int specialDir(int type, int domain, NrString& out);

} // namespace NrFilePlatform
