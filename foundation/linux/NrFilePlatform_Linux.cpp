/*
 * Runs single file-system operations on paths and finds the temporary, data and documents folders.
 * The operations return 0 or a negative file-layer code, mostly by passing errno through
 * NrFileResultFromErrno, while the queries answer with a kind or a bool. specialDir tries an
 * environment setting before its fallback, using helpers that expand "~" and skip relative
 * settings.
 */
#include "NrFilePlatform.h"

#include "NrFilePath.h"
#include "linux/NrFileErrors_Linux.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace NrFilePlatform {

// With followLinks a link to a folder is kDirectory and a dangling link kNoEntry; without it a
// link is itself examined and gives kNotDirectory. A stat failure of another sort, such as a
// parent folder that may not be searched, also reads as kNoEntry.
eEntryKind entryKind(const NrString& path, bool followLinks)
{
    struct stat st;
    const int rc = followLinks ? stat(path.getChars(), &st) : lstat(path.getChars(), &st);
    if (rc != 0)
        return kNoEntry;
    return S_ISDIR(st.st_mode) ? kDirectory : kNotDirectory;
}

bool isOwnerReadOnly(const NrString& path)
{
    struct stat st;
    if (stat(path.getChars(), &st) != 0)
        return false;
    // Compares the owner's three bits only, whoever is asking: 0444 and 0400 match, 0644 and 0555
    // do not.
    return (st.st_mode & S_IRWXU) == S_IRUSR;
}

int removeFile(const NrString& path)
{
    return unlink(path.getChars()) == 0 ? 0 : NrFileResultFromErrno(errno);
}

int removeDir(const NrString& path)
{
    if (rmdir(path.getChars()) == 0)
        return 0;
    // rmdir may report a folder that still has entries with either value. It gets a code of its
    // own here, as the shared mapping would return -402.
    if (errno == ENOTEMPTY || errno == EEXIST)
        return -419;
    return NrFileResultFromErrno(errno);
}

int renameNoReplace(const NrString& from, const NrString& to)
{
    if (renameat2(AT_FDCWD, from.getChars(), AT_FDCWD, to.getChars(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL also stands for moving a folder into itself; the plain rename below then fails the
    // same way and its errno is mapped.
    if (errno != EINVAL && errno != ENOSYS)
        return NrFileResultFromErrno(errno);
    // A file system that cannot refuse to replace: check, then rename.
    struct stat st;
    if (lstat(to.getChars(), &st) == 0)
        return -402;
    return rename(from.getChars(), to.getChars()) == 0 ? 0 : NrFileResultFromErrno(errno);
}

int makeDir(const NrString& path, bool inTree)
{
    if (mkdir(path.getChars(), 0777) == 0)
        return 0;
    return NrFileResultFromErrno(errno, inTree ? NrFileErrnoUse::kCreateDirTree : NrFileErrnoUse::kGeneral);
}

int createExclusive(const NrString& path)
{
    // O_EXCL makes the check and the creation one step: a name already taken, even by a dangling
    // link, fails with EEXIST and so returns -402.
    const int fd = open(path.getChars(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return NrFileResultFromErrno(errno);
    ::close(fd);
    return 0;
}

// Lists regular files and folders only; links, sockets and devices are left out. The vector is
// emptied first, so it stays empty when the folder cannot be opened.
int listDir(const NrString& path, bool followLink, std::vector<DirEntry>& entries)
{
    entries.clear();
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW);
    const int fd = open(path.getChars(), flags);
    if (fd < 0)
        return NrFileResultFromErrno(errno);
    // From here on dir owns fd, and closedir closes both. Only when fdopendir fails must fd be
    // closed by hand, with errno saved first because close may change it.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return NrFileResultFromErrno(error);
    }
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        unsigned char type = entry->d_type;
        // Some file systems do not fill in d_type. The lookup does not follow links, so a link is
        // skipped here just as DT_LNK is.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_REG || type == DT_DIR)
            entries.push_back(DirEntry{NrString(name), type == DT_DIR});
    }
    closedir(dir);
    return 0;
}

namespace {

bool homeDir(std::string& out)
{
    const char* home = std::getenv("HOME");
    if (home && *home) {
        out = home;
        return true;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir
        && *found->pw_dir) {
        out = found->pw_dir;
        return true;
    }
    return false;
}

// "~" and "~/..." become the home folder; false when there is none.
bool expandHome(std::string& path)
{
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/'))
        return true;
    std::string home;
    if (!homeDir(home))
        return false;
    path = home + path.substr(1);
    return true;
}

// An environment setting that names an absolute folder, as the XDG rules
// ask: unset, empty or relative values do not count.
bool folderFromEnvironment(const char* name, std::string& out)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return false;
    std::string path = value;
    if (!expandHome(path) || path.empty() || path[0] != '/')
        return false;
    out = path;
    return true;
}

bool underHome(const char* relative, std::string& out)
{
    std::string home;
    if (!homeDir(home))
        return false;
    out = home + "/" + relative;
    return true;
}

// Takes the first entry of a colon-separated list that is absolute once "~" is expanded:
// "share:/opt/a:/opt/b" gives "/opt/a".
bool firstOfList(const char* name, std::string& out)
{
    const char* value = std::getenv(name);
    if (!value)
        return false;
    std::string list = value;
    size_t begin = 0;
    while (begin <= list.size()) {
        // Without a further colon find returns npos, which min turns into the list size. begin
        // then becomes size + 1 and the loop ends.
        const size_t end = std::min(list.find(':', begin), list.size());
        std::string path = list.substr(begin, end - begin);
        if (expandHome(path) && !path.empty() && path[0] == '/') {
            out = path;
            return true;
        }
        begin = end + 1;
    }
    return false;
}

} // namespace

// Returns -422 for an unknown type or, except for type 0, which ignores the domain, an unknown
// domain; -400 means that no folder was found. out is empty after a failure. The folder is neither
// created nor checked for existence.
int specialDir(int type, int domain, NrString& out)
{
    out = "";
    if (type < 0 || type > 2 || (type != 0 && domain != 0 && domain != 1))
        return -422;
    const bool system = domain == 1;
    std::string path;
    bool found = false;
    switch (type) {
    case 0:
        found = folderFromEnvironment("TMPDIR", path);
        if (!found) {
            path = "/tmp";
            found = true;
        }
        break;
    case 1:
        if (system) {
            found = firstOfList("XDG_DATA_DIRS", path);
            if (!found) {
                path = "/usr/local/share";
                found = true;
            }
        } else {
            // With XDG_DATA_HOME unset and HOME set to /home/u this gives /home/u/.local/share.
            found = folderFromEnvironment("XDG_DATA_HOME", path) || underHome(".local/share", path);
        }
        break;
    case 2:
        // There is no shared public documents folder here.
        if (!system)
            found = folderFromEnvironment("XDG_DOCUMENTS_DIR", path) || underHome("Documents", path);
        break;
    }
    if (!found)
        return -400;
    out = path.c_str();
    NrFilePath::verifyPathTerminator(out, false);
    return 0;
}

} // namespace NrFilePlatform
