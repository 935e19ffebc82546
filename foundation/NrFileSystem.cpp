/*
 * Checks arguments and entry kinds, then leaves the disk work to the NrFilePlatform primitives and
 * passes their codes on. The operations that move, rename or delete share one order: -417 for an
 * empty argument, -400 for a wrong kind or name, -402 for a taken target, then a single primitive.
 * The source is examined without following a link, a destination folder with following. No state
 * is kept between calls, so the disk can change after a check and the primitive's own result
 * decides.
 */
#include "NrFileSystem.h"

#include "NrFilePath.h"
#include "NrFilePlatform.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using NrFilePlatform::entryKind;

bool isEmpty(const NrString& s)
{
    return s.getByteLength() == 0;
}

NrString withoutTerminator(const NrString& path)
{
    NrString result = path;
    NrFilePath::verifyPathTerminator(result, false);
    return result;
}

bool isDirectory(const NrString& path)
{
    return entryKind(withoutTerminator(path), true) == NrFilePlatform::kDirectory;
}

// A new name must stay in its folder.
bool isPlainName(const NrString& name)
{
    // Only the exact names "." and ".." are refused; "..a" or "a.b" pass.
    return !isEmpty(name) && name.find(NrString("/")) == NrString::kNotFound && !(name == ".")
        && !(name == "..");
}

// Walks depth first and reports a directory before its contents. Each folder is listed completely
// before its first callback, so a callback that deletes entries doesn't disturb the loop; a
// subfolder it removed merely fails to list and is passed over.
int walk(const NrString& folder, bool top, bool recursive, NrFileSystem::EnumDirCallback callback,
         void* context)
{
    std::vector<NrFilePlatform::DirEntry> entries;
    // Below the top, a folder that turned into a link is refused, not followed.
    const int listed = NrFilePlatform::listDir(folder, top, entries);
    if (listed < 0)
        return top ? listed : 0; // unreadable subfolders are passed over
    for (const NrFilePlatform::DirEntry& entry : entries) {
        if (!callback(folder, entry.name, entry.isDir, context))
            return -423;
        if (entry.isDir && recursive) {
            const int result = walk(NrFilePath::appendNameToPath(folder, entry.name), false, true,
                                    callback, context);
            // From below the top, walk returns only 0 or -423, so a stop by the callback is the
            // one result that has to travel up.
            if (result == -423)
                return result;
        }
    }
    return 0;
}

} // namespace

bool NrFileSystem::isRootDir(const NrString& path)
{
    return path == kPathSeparator;
}

int NrFileSystem::getSpecialDir(eSpecialDirType type, eSpecialDirDomain domain, NrString& out)
{
    return NrFilePlatform::specialDir(type, domain, out);
}

bool NrFileSystem::fileExists(const NrString& path)
{
    // A link is judged by its target here, and anything that exists without being a directory
    // counts as a file.
    return !isEmpty(path) && entryKind(path, true) == NrFilePlatform::kNotDirectory;
}

bool NrFileSystem::dirExists(const NrString& path)
{
    return !isEmpty(path) && isDirectory(path);
}

bool NrFileSystem::isReadOnly(const NrString& path)
{
    return !isEmpty(path) && NrFilePlatform::isOwnerReadOnly(path);
}

int NrFileSystem::deleteFile(const NrString& path)
{
    if (isEmpty(path))
        return -417;
    // A link is removed itself, never what it points to.
    if (entryKind(path, false) != NrFilePlatform::kNotDirectory)
        return -400;
    return NrFilePlatform::removeFile(path);
}

int NrFileSystem::moveFile(const NrString& path, const NrString& destFolder)
{
    if (isEmpty(path) || isEmpty(destFolder))
        return -417;
    if (entryKind(path, false) != NrFilePlatform::kNotDirectory || !isDirectory(destFolder))
        return -400;
    const NrString target = NrFilePath::appendNameToPath(destFolder, NrFilePath::getFileNameFromPath(path));
    // Not following links makes a link with a missing target count as taken too. An entry that
    // appears after this test is still refused by renameNoReplace.
    if (entryKind(target, false) != NrFilePlatform::kNoEntry)
        return -402;
    return NrFilePlatform::renameNoReplace(path, target);
}

int NrFileSystem::renameFile(const NrString& path, const NrString& newName)
{
    if (isEmpty(path) || isEmpty(newName))
        return -417;
    if (entryKind(path, false) != NrFilePlatform::kNotDirectory || !isPlainName(newName))
        return -400;
    // The file stays in its folder: "/a/f" with the new name "g" gives "/a/g".
    const NrString target = NrFilePath::swapFilenameOntoPath(path, newName);
    if (entryKind(target, false) != NrFilePlatform::kNoEntry)
        return -402;
    return NrFilePlatform::renameNoReplace(path, target);
}

int NrFileSystem::createDir(const NrString& parent, const NrString& name)
{
    if (isEmpty(parent) || isEmpty(name))
        return -417;
    if (!isDirectory(parent) || !isPlainName(name))
        return -400;
    return NrFilePlatform::makeDir(NrFilePath::appendNameToPath(parent, name), false);
}

int NrFileSystem::deleteDir(const NrString& path)
{
    if (isEmpty(path))
        return -417;
    // The separator has to go before the check: POSIX lookup of "link/" goes on to the link's
    // target, so a link to a directory would pass as a directory.
    const NrString dir = withoutTerminator(path);
    if (entryKind(dir, false) != NrFilePlatform::kDirectory)
        return -400;
    return NrFilePlatform::removeDir(dir);
}

int NrFileSystem::moveDir(const NrString& path, const NrString& destFolder)
{
    if (isEmpty(path) || isEmpty(destFolder))
        return -417;
    const NrString dir = withoutTerminator(path);
    if (entryKind(dir, false) != NrFilePlatform::kDirectory || !isDirectory(destFolder))
        return -400;
    // The root has an empty name, so its target is destFolder itself, which exists and ends the
    // move with -402.
    const NrString target = NrFilePath::appendNameToPath(destFolder, NrFilePath::getFileNameFromPath(dir));
    if (entryKind(target, false) != NrFilePlatform::kNoEntry)
        return -402;
    return NrFilePlatform::renameNoReplace(dir, target);
}

int NrFileSystem::renameDir(const NrString& path, const NrString& newName)
{
    if (isEmpty(path) || isEmpty(newName))
        return -417;
    const NrString dir = withoutTerminator(path);
    if (entryKind(dir, false) != NrFilePlatform::kDirectory || !isPlainName(newName))
        return -400;
    const NrString target = NrFilePath::swapFilenameOntoPath(dir, newName);
    if (entryKind(target, false) != NrFilePlatform::kNoEntry)
        return -402;
    return NrFilePlatform::renameNoReplace(dir, target);
}

int NrFileSystem::createDirTree(const NrString& path)
{
    if (isEmpty(path))
        return -417;
    const NrString dir = withoutTerminator(path);
    // This comes before the test for an absolute path, so a relative path to an existing directory
    // also gives 0.
    if (isDirectory(dir))
        return 0;
    const char* text = dir.getChars();
    if (text[0] != '/')
        return -417;

    // Make each missing folder from the root down.
    const unsigned length = dir.getByteLength();
    // The prefix length runs up to and including the full length, so the last component is made
    // too. For "/a//b" the prefixes are "/a" at 2 and "/a//b" at 5; at 3 the preceding byte is a
    // separator, so nothing is made.
    for (unsigned end = 1; end <= length; ++end) {
        if (end < length && text[end] != '/')
            continue;
        if (text[end - 1] == '/')
            continue; // the root, or a doubled separator
        const NrString prefix(std::string(text, end).c_str());
        if (isDirectory(prefix))
            continue;
        const int made = NrFilePlatform::makeDir(prefix, true);
        if (made == -402 && isDirectory(prefix))
            continue; // made by someone else meanwhile
        // Folders made before the failure stay on disk.
        if (made < 0)
            return made;
    }
    return 0;
}

int NrFileSystem::enumDir(const NrString& path, bool recursive, EnumDirCallback callback, void* context)
{
    if (isEmpty(path) || !callback)
        return -417;
    const NrString folder = withoutTerminator(path);
    // The top folder may be a link to a directory, since both this test and the first listing
    // follow links.
    if (!isDirectory(folder))
        return -400;
    return walk(folder, true, recursive, callback, context);
}

int NrFileSystem::generateTempFilename(const NrString& folder, const NrString& prefix, NrString& out)
{
    // Cleared first, so out stays empty on every failure.
    out = "";
    NrString dir = folder;
    if (isEmpty(dir)) {
        const int found = getSpecialDir(kTemporaryDir, kUserDomain, dir);
        if (found < 0)
            return found;
    }
    const NrString stem = isEmpty(prefix) ? NrString("TEMP") : prefix;
    if (!isDirectory(dir))
        return -400;

    // The separator is added before the stem, so "/tmp" and "TEMP" give "/tmp/TEMP" and the first
    // candidate is "/tmp/TEMP0000".
    NrString base = dir;
    NrFilePath::verifyPathTerminator(base, true);
    base += stem;
    // The name is reserved by creating the file exclusively, so nobody can
    // slip a file or link in between choosing the name and using it.
    for (int i = 0; i <= 9999; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%04d", i);
        NrString candidate = base;
        candidate += number;
        const int created = NrFilePlatform::createExclusive(candidate);
        if (created == 0) {
            out = candidate;
            return 0;
        }
        // Only a taken name is worth another number; other failures, such as missing permission,
        // end the search at once.
        if (created != -402)
            return created;
    }
    // Reached when all 10000 numbers, 0000 to 9999, are taken.
    return -402;
}
