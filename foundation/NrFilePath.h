#pragma once

#include "NrString.h"

// Taking paths apart and putting them together. Paths are UTF-8 with "/" as
// separator; a trailing separator is a "/" at the end of any path but the
// root "/". Nothing here touches the disk.
class NrFilePath {
public:
    // add: ends the path in "/" (an empty path becomes "/"); otherwise removes
    // a trailing separator. The root is never changed.
    static void verifyPathTerminator(NrString& path, bool add);
    // Appends the suffix when it is missing (add) or removes it when present.
    static void verifyStringSuffix(NrString& text, const NrString& suffix, bool add, bool ignoreCase);
    // A non-empty name without illegal characters, "/" or ".".
    static bool verifyName(const NrString& name);
    // A non-empty path without illegal characters.
    static bool verifyPath(const NrString& path);

    // path + "/" + name, without doubled or trailing separators.
    static NrString appendNameToPath(const NrString& path, const NrString& name);
    // The last component; empty for an empty path or the root.
    static NrString getFileNameFromPath(const NrString& path);
    // Splits the file name at its last "."; an extension longer than
    // longestExt characters counts as none.
    static void getFileNameAndExtFromPath(const NrString& path, NrString& name, NrString& ext,
                                          unsigned longestExt);
    // The folder part of the path; the removed name goes to name when given.
    static NrString removeFileNameFromPath(const NrString& path, bool keepTerminator, NrString* name);
    static NrString swapFilenameOntoPath(const NrString& path, const NrString& newName);
    static NrString swapFileDirectory(const NrString& path, const NrString& newFolder);
    // Replaces illegal characters, "/" and "." (unless allowed) by the
    // replacement, or drops them when it is 0; true when anything changed.
    static bool filterString(NrString& text, wchar_t replacement, bool allowSeparator, bool allowDot);
};
