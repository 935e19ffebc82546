#pragma once

#include "NrString.h"

// File and directory operations on paths. Results are 0 (or true) for
// success and the negative codes of the file layer:
//   -400 not found, not the expected kind, cannot be opened
//   -401 no permission, cannot be created     -402 target exists, no free name
//   -403 out of space   -404 too large   -405 read error   -406 write error
//   -410 size or state unreadable   -413 file not open
//   -417 empty path argument, relative path for createDirTree
//   -418 corrupt file   -419 directory not empty   -421 other platform failure
//   -422 unknown special-folder kind   -423 directory walk stopped by its callback
// Every path argument must be non-empty. Nothing is traced; nothing throws.
class NrFileSystem {
public:
    static constexpr const char* kPathSeparator = "/";
    static constexpr wchar_t kWidePathSeparator = L'/';
    // Characters that may not occur in a path here: none.
    static constexpr const char* kIllegalPathChars = "";
    static constexpr unsigned kMaxPathLen = 1024;

    enum eSpecialDirType : int {
        kTemporaryDir = 0,
        kApplicationSupportDir = 1,
        kDocumentsDir = 2,
    };
    enum eSpecialDirDomain : int {
        kUserDomain = 0,
        kSystemDomain = 1,
    };

    // Called for every file and directory of a walk with the entry's folder
    // (no trailing separator), its name and whether it is a directory;
    // returning false stops the walk.
    typedef bool (*EnumDirCallback)(const NrString& folder, const NrString& name, bool isDir,
                                    void* context);

    static bool isRootDir(const NrString& path);
    static int getSpecialDir(eSpecialDirType type, eSpecialDirDomain domain, NrString& out);

    static bool fileExists(const NrString& path);
    static bool dirExists(const NrString& path);
    static bool isReadOnly(const NrString& path);

    static int deleteFile(const NrString& path);
    static int moveFile(const NrString& path, const NrString& destFolder);
    static int renameFile(const NrString& path, const NrString& newName);

    static int createDir(const NrString& parent, const NrString& name);
    static int deleteDir(const NrString& path);
    static int moveDir(const NrString& path, const NrString& destFolder);
    static int renameDir(const NrString& path, const NrString& newName);
    static int createDirTree(const NrString& path);

    // Symbolic links and other special entries are skipped, never followed.
    static int enumDir(const NrString& path, bool recursive, EnumDirCallback callback, void* context);

    // Reserves a new file "<folder>/<prefix>NNNN" (prefix "TEMP" when empty,
    // the temporary folder when folder is empty) by creating it exclusively,
    // empty and readable only by its owner, and returns its path in out.
    static int generateTempFilename(const NrString& folder, const NrString& prefix, NrString& out);
};
