/*
 * Exercises the NrFileSystem calls against real files, folders, links and processes, and checks
 * the table that turns errno values into result codes. Each fixture test works in its own
 * temporary folder, fDir, and the saved environment is put back afterwards, so tests that change
 * HOME or TMPDIR do not affect later ones. Results are checked twice where it matters: by the
 * returned code, 0 or a negative number, and by looking at the disk with plain system calls. The
 * folder walks report through the record callback into a Seen object passed as the context
 * pointer.
 */
#include "NrFileSystem.h"

#include "linux/NrFileErrors_Linux.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Uses lstat so that a link counts as an entry of its own, even when its target is missing. With
// stat, a deleted link and a dangling one would look the same.
bool exists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// A link to a folder gives false here, because lstat describes the link itself.
bool isDir(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class NrFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR is treated like an unset one; otherwise the template would start at the
        // root.
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nrfs-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs the writable buffer, and
        // fDir may be copied from it only after the call.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        fDir = templ;
        for (const char* name : kEnvironment) {
            const char* value = std::getenv(name);
            // An unset variable gets no entry in the map, and TearDown reads that absence as
            // "unset it again". The value is copied into a string because a later setenv may
            // invalidate the pointer from getenv.
            if (value)
                fSavedEnvironment[name] = value;
        }
    }

    void TearDown() override
    {
        for (const char* name : kEnvironment) {
            auto it = fSavedEnvironment.find(name);
            if (it == fSavedEnvironment.end())
                unsetenv(name);
            else
                setenv(name, it->second.c_str(), 1);
        }
        // The whole tree goes at once, so tests need not remove what they made. The quotes keep a
        // folder name with blanks together as one argument.
        std::system(("rm -rf '" + fDir + "'").c_str());
    }

    std::string path(const std::string& name) const { return fDir + "/" + name; }

    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the path is returned. An existing file of that name is overwritten.
    std::string makeFile(const std::string& name, const char* text = "x") const
    {
        const std::string p = path(name);
        std::ofstream(p) << text;
        return p;
    }

    // Makes one level only: a parent such as "top" has to be made before "top/sub".
    std::string makeDir(const std::string& name) const
    {
        const std::string p = path(name);
        EXPECT_EQ(mkdir(p.c_str(), 0755), 0) << p;
        return p;
    }

    // A test that sets or unsets a variable needs its name in this list, or the change leaks into
    // the tests that run after it.
    static constexpr const char* kEnvironment[] = {"HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_DATA_DIRS",
                                                   "XDG_DOCUMENTS_DIR"};
    std::string fDir;
    std::map<std::string, std::string> fSavedEnvironment;
};

NrString S(const std::string& s)
{
    return NrString(s.c_str());
}

// The same errno can give different codes depending on what was being done: EIO is -405 for a read
// but -406 for a write or in general, and ENOTDIR is -400 except while building a directory tree,
// where it is -402. ENOMEM, EXDEV and even 0 end in -421.
TEST(NrFileErrorsTest, ErrnoMapsToTheFileLayerCodes)
{
    const struct {
        int error;
        NrFileErrnoUse use;
        int result;
    } cases[] = {
        {ENOENT, NrFileErrnoUse::kGeneral, -400},       {ENAMETOOLONG, NrFileErrnoUse::kGeneral, -400},
        {ELOOP, NrFileErrnoUse::kGeneral, -400},        {EINVAL, NrFileErrnoUse::kGeneral, -400},
        {EISDIR, NrFileErrnoUse::kGeneral, -400},       {ENOTDIR, NrFileErrnoUse::kGeneral, -400},
        {ENOTDIR, NrFileErrnoUse::kCreateDirTree, -402}, {ENOENT, NrFileErrnoUse::kCreateDirTree, -400},
        {EACCES, NrFileErrnoUse::kGeneral, -401},       {EPERM, NrFileErrnoUse::kGeneral, -401},
        {EROFS, NrFileErrnoUse::kGeneral, -401},        {EBUSY, NrFileErrnoUse::kGeneral, -401},
        {ETXTBSY, NrFileErrnoUse::kGeneral, -401},      {EBADF, NrFileErrnoUse::kWrite, -401},
        {EBADF, NrFileErrnoUse::kRead, -421},           {EEXIST, NrFileErrnoUse::kGeneral, -402},
        {ENOTEMPTY, NrFileErrnoUse::kGeneral, -402},    {EEXIST, NrFileErrnoUse::kCreateDirTree, -402},
        {ENOSPC, NrFileErrnoUse::kGeneral, -403},       {EDQUOT, NrFileErrnoUse::kWrite, -403},
        {EFBIG, NrFileErrnoUse::kWrite, -404},          {EOVERFLOW, NrFileErrnoUse::kRead, -404},
        {EIO, NrFileErrnoUse::kRead, -405},             {EILSEQ, NrFileErrnoUse::kRead, -405},
        {EIO, NrFileErrnoUse::kWrite, -406},            {EIO, NrFileErrnoUse::kGeneral, -406},
        {EUCLEAN, NrFileErrnoUse::kRead, -418},         {EXDEV, NrFileErrnoUse::kGeneral, -421},
        {ENOMEM, NrFileErrnoUse::kGeneral, -421},       {0, NrFileErrnoUse::kGeneral, -421},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NrFileResultFromErrno(c.error, c.use), c.result)
            << "errno " << c.error << " use " << static_cast<int>(c.use);
}

TEST_F(NrFileSystemTest, EveryPathArgumentMustBeNonEmpty)
{
    // x names a folder that exists, so in the calls with two arguments the empty e is what causes
    // the refusal.
    const NrString e, x(fDir.c_str());
    EXPECT_EQ(NrFileSystem::deleteFile(e), -417);
    EXPECT_EQ(NrFileSystem::moveFile(e, x), -417);
    EXPECT_EQ(NrFileSystem::moveFile(x, e), -417);
    EXPECT_EQ(NrFileSystem::renameFile(e, x), -417);
    EXPECT_EQ(NrFileSystem::renameFile(x, e), -417);
    EXPECT_EQ(NrFileSystem::createDir(e, x), -417);
    EXPECT_EQ(NrFileSystem::createDir(x, e), -417);
    EXPECT_EQ(NrFileSystem::deleteDir(e), -417);
    EXPECT_EQ(NrFileSystem::moveDir(e, x), -417);
    EXPECT_EQ(NrFileSystem::moveDir(x, e), -417);
    EXPECT_EQ(NrFileSystem::renameDir(e, x), -417);
    EXPECT_EQ(NrFileSystem::renameDir(x, e), -417);
    EXPECT_EQ(NrFileSystem::createDirTree(e), -417);
    // The callback is a real one because a null callback also gives -417, which would hide whether
    // the empty path was noticed.
    EXPECT_EQ(NrFileSystem::enumDir(e, true, [](const NrString&, const NrString&, bool, void*) { return true; },
                                    nullptr),
              -417);
    EXPECT_FALSE(NrFileSystem::fileExists(e));
    EXPECT_FALSE(NrFileSystem::dirExists(e));
    EXPECT_FALSE(NrFileSystem::isReadOnly(e));
    EXPECT_FALSE(NrFileSystem::isRootDir(e));
}

// Existence is judged through links: a link to a file counts as a file, while a dangling link does
// not exist. Being there is not enough either, since fileExists is false for a folder and
// dirExists is false for a file.
TEST_F(NrFileSystemTest, ExistenceAndPermissionQueries)
{
    const std::string file = makeFile("f");
    const std::string dir = makeDir("d");
    const std::string linkToFile = path("lf");
    ASSERT_EQ(symlink(file.c_str(), linkToFile.c_str()), 0);
    const std::string dangling = path("dangling");
    ASSERT_EQ(symlink(path("nowhere").c_str(), dangling.c_str()), 0);

    EXPECT_TRUE(NrFileSystem::fileExists(S(file)));
    EXPECT_FALSE(NrFileSystem::fileExists(S(dir)));
    EXPECT_TRUE(NrFileSystem::fileExists(S(linkToFile)));
    EXPECT_FALSE(NrFileSystem::fileExists(S(dangling)));
    EXPECT_FALSE(NrFileSystem::fileExists(S(path("missing"))));

    EXPECT_TRUE(NrFileSystem::dirExists(S(dir)));
    EXPECT_TRUE(NrFileSystem::dirExists(S(dir + "/")));
    EXPECT_FALSE(NrFileSystem::dirExists(S(file)));
    EXPECT_TRUE(NrFileSystem::dirExists(NrString("/")));

    EXPECT_TRUE(NrFileSystem::isRootDir(NrString("/")));
    // On Linux "//" resolves to the root as well, but this check is expected to accept just the
    // single separator.
    EXPECT_FALSE(NrFileSystem::isRootDir(NrString("//")));
    EXPECT_FALSE(NrFileSystem::isRootDir(S(dir)));

    // The answer depends on the owner's three bits being exactly "read". 0500 is not read-only
    // because execute is set too, 0000 is not because reading is missing, and 0477 is, although
    // group and others may write.
    const struct {
        mode_t mode;
        bool readOnly;
    } modes[] = {{0400, true}, {0444, true}, {0600, false}, {0500, false}, {0200, false}, {0000, false}, {0477, true}};
    for (const auto& m : modes) {
        ASSERT_EQ(chmod(file.c_str(), m.mode), 0);
        EXPECT_EQ(NrFileSystem::isReadOnly(S(file)), m.readOnly) << std::oct << m.mode;
    }
    EXPECT_FALSE(NrFileSystem::isReadOnly(S(path("missing"))));
}

TEST_F(NrFileSystemTest, DeleteFile)
{
    const std::string file = makeFile("f");
    const std::string dir = makeDir("d");
    const std::string link = path("link");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    // A folder is refused with the same -400 as a missing file, so the code alone does not tell
    // the two apart.
    EXPECT_EQ(NrFileSystem::deleteFile(S(dir)), -400);
    EXPECT_TRUE(isDir(dir));
    EXPECT_EQ(NrFileSystem::deleteFile(S(path("missing"))), -400);
    // The link goes, the file it points to stays.
    EXPECT_EQ(NrFileSystem::deleteFile(S(link)), 0);
    EXPECT_FALSE(exists(link));
    EXPECT_TRUE(exists(file));
    EXPECT_EQ(NrFileSystem::deleteFile(S(file)), 0);
    EXPECT_FALSE(exists(file));
}

// The refused calls come first and must leave their files in place, because the successful rename
// and move further down work on the same "f".
TEST_F(NrFileSystemTest, MoveAndRenameFile)
{
    const std::string file = makeFile("f", "payload");
    const std::string dest = makeDir("dest");
    makeFile("taken");
    makeDir("dest/busy");
    // Shares its name with the folder dest/busy, so moving it into dest collides with a directory
    // rather than with a file.
    const std::string busy = makeFile("busy");

    EXPECT_EQ(NrFileSystem::moveFile(S(path("missing")), S(dest)), -400);
    EXPECT_EQ(NrFileSystem::moveFile(S(dest), S(dest)), -400);             // a directory
    EXPECT_EQ(NrFileSystem::moveFile(S(file), S(path("missing"))), -400);  // no such folder
    EXPECT_EQ(NrFileSystem::moveFile(S(file), S(path("taken"))), -400);    // not a folder
    EXPECT_EQ(NrFileSystem::moveFile(S(busy), S(dest)), -402);             // a directory is in the way
    EXPECT_TRUE(exists(busy));

    // An existing target is not overwritten, although the plain rename system call would replace a
    // file silently.
    EXPECT_EQ(NrFileSystem::renameFile(S(file), NrString("taken")), -402);
    EXPECT_EQ(NrFileSystem::renameFile(S(path("missing")), NrString("x")), -400);
    EXPECT_EQ(NrFileSystem::renameFile(S(dest), NrString("x")), -400);
    // A new name stays in the file's folder.
    EXPECT_EQ(NrFileSystem::renameFile(S(file), NrString("../escaped")), -400);
    // ".." contains no separator, so looking for separators alone would let it through.
    EXPECT_EQ(NrFileSystem::renameFile(S(file), NrString("..")), -400);
    EXPECT_TRUE(exists(file));

    EXPECT_EQ(NrFileSystem::renameFile(S(file), NrString("g")), 0);
    EXPECT_FALSE(exists(file));
    EXPECT_TRUE(exists(path("g")));
    // A trailing separator on the destination folder is accepted.
    EXPECT_EQ(NrFileSystem::moveFile(S(path("g")), S(dest + "/")), 0);
    EXPECT_TRUE(exists(dest + "/g"));
    // "g" is free again after the move, so makeFile creates a second file of that name. Its
    // different text shows below which of the two survived in dest.
    EXPECT_EQ(NrFileSystem::moveFile(S(makeFile("g", "second")), S(dest)), -402);
    std::string text;
    std::ifstream(dest + "/g") >> text;
    EXPECT_EQ(text, "payload"); // the first one was not replaced
}

// The steps build on one another: "a" is created and filled, renamed to "b", moved into "c",
// emptied and finally deleted. The refused calls in between must change nothing, or the later
// steps find another tree than they expect.
TEST_F(NrFileSystemTest, DirectoryOperations)
{
    EXPECT_EQ(NrFileSystem::createDir(S(path("missing")), NrString("x")), -400);
    EXPECT_EQ(NrFileSystem::createDir(S(fDir), NrString("a")), 0);
    EXPECT_TRUE(isDir(path("a")));
    // An existing folder is an error for createDir, whereas createDirTree returns 0 for it.
    EXPECT_EQ(NrFileSystem::createDir(S(fDir), NrString("a")), -402);
    EXPECT_EQ(NrFileSystem::createDir(S(fDir), NrString("b/c")), -400);

    makeFile("a/inside");
    // A folder with contents has its own code here, -419, while the general errno table gives -402
    // for ENOTEMPTY.
    EXPECT_EQ(NrFileSystem::deleteDir(S(path("a"))), -419);
    EXPECT_EQ(NrFileSystem::deleteDir(S(path("a/inside"))), -400);
    EXPECT_EQ(NrFileSystem::deleteDir(S(path("missing"))), -400);
    // deleteDir refuses a link even if it leads to a folder; neither the link nor its target may
    // be taken for the directory to remove.
    const std::string linkToDir = path("la");
    ASSERT_EQ(symlink(path("a").c_str(), linkToDir.c_str()), 0);
    EXPECT_EQ(NrFileSystem::deleteDir(S(linkToDir)), -400);

    makeDir("dest");
    // Occupies the name "a" inside dest, so the move below meets an existing folder.
    makeDir("dest/a");
    EXPECT_EQ(NrFileSystem::moveDir(S(path("a")), S(path("dest"))), -402);
    EXPECT_EQ(NrFileSystem::moveDir(S(path("a/inside")), S(path("dest"))), -400);
    EXPECT_EQ(NrFileSystem::moveDir(S(path("a")), S(path("a/inside"))), -400);
    EXPECT_EQ(NrFileSystem::renameDir(S(path("a")), NrString("dest")), -402);
    EXPECT_EQ(NrFileSystem::renameDir(S(path("a/inside")), NrString("z")), -400);
    EXPECT_EQ(NrFileSystem::renameDir(S(path("a")), NrString("x/y")), -400);

    // The trailing separator must be ignored when the parent is worked out: "a/" becomes "b"
    // beside it, not an entry inside it.
    EXPECT_EQ(NrFileSystem::renameDir(S(path("a/")), NrString("b")), 0);
    EXPECT_TRUE(isDir(path("b")));
    EXPECT_TRUE(exists(path("b/inside")));
    makeDir("c");
    EXPECT_EQ(NrFileSystem::moveDir(S(path("b")), S(path("c"))), 0);
    EXPECT_TRUE(exists(path("c/b/inside")));
    // Into itself: refused by the system, reported as an invalid name.
    EXPECT_EQ(NrFileSystem::moveDir(S(path("c")), S(path("c/b"))), -400);

    // The folder has to be emptied first, since deleteDir does not remove contents and would give
    // -419.
    EXPECT_EQ(unlink(path("c/b/inside").c_str()), 0);
    EXPECT_EQ(NrFileSystem::deleteDir(S(path("c/b/"))), 0);
    EXPECT_FALSE(exists(path("c/b")));
}

TEST_F(NrFileSystemTest, CreateDirTree)
{
    // A tree that is already there is a success, so a caller may ask for it each time without
    // checking first.
    EXPECT_EQ(NrFileSystem::createDirTree(S(fDir)), 0);
    // Relative paths are refused with the code for an empty path, so nothing is created under the
    // current directory.
    EXPECT_EQ(NrFileSystem::createDirTree(NrString("relative/path")), -417);
    // Doubled and trailing separators are tolerated: "x/y//z/" makes x, then x/y, then x/y/z.
    EXPECT_EQ(NrFileSystem::createDirTree(S(path("x/y//z/"))), 0);
    EXPECT_TRUE(isDir(path("x/y/z")));
    EXPECT_EQ(NrFileSystem::createDirTree(S(path("x/y/z"))), 0);

    makeFile("file");
    EXPECT_EQ(NrFileSystem::createDirTree(S(path("file"))), -402);
    // The obstacle is a file in the middle of the path, not at its end, and the code is still
    // -402. It agrees with the kCreateDirTree rows of the errno table.
    EXPECT_EQ(NrFileSystem::createDirTree(S(path("file/below/deeper"))), -402);

    // The maker's folder under a fresh support folder, with its parents.
    setenv("XDG_DATA_HOME", path("home/.local/share").c_str(), 1);
    // getSpecialDir succeeds although the folder is not there yet. createDirTree then has four
    // levels to make: home, .local, share and the last one.
    NrString support;
    ASSERT_EQ(NrFileSystem::getSpecialDir(NrFileSystem::kApplicationSupportDir, NrFileSystem::kUserDomain, support), 0);
    support += "/Norvane";
    EXPECT_EQ(NrFileSystem::createDirTree(support), 0);
    EXPECT_TRUE(isDir(path("home/.local/share/Norvane")));
}

TEST_F(NrFileSystemTest, GetSpecialDirFollowsTheEnvironment)
{
    const std::string home = makeDir("home");
    // HOME points into the test folder and the other variables are cleared, so the first row for
    // each folder type meets the defaults and not the settings of the machine.
    setenv("HOME", home.c_str(), 1);
    unsetenv("TMPDIR");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_DATA_DIRS");
    unsetenv("XDG_DOCUMENTS_DIR");

    using FS = NrFileSystem;
    struct Case {
        const char* variable; // set to value first, unless null
        const char* value;
        // Type and domain are plain integers so that rows can hold values outside the enums, such
        // as 3 or 5, which must give -422.
        int type;
        int domain;
        int result;
        // A string object because several expected paths are built from home at run time. It is
        // empty in the failing rows, where the old "stale" must have been cleared.
        std::string expected;
    };
    // The order of rows matters, since a variable set by one row stays set for the following ones;
    // the rows that test a default stand before those that set its variable. In XDG_DATA_DIRS the
    // first absolute entry wins: ":relative:/opt/share:/usr/share" skips the empty and the
    // relative entry and gives "/opt/share". A relative XDG_DATA_HOME is ignored, a leading "~"
    // becomes the home folder, and an empty TMPDIR counts as unset.
    const Case cases[] = {
        {nullptr, nullptr, FS::kTemporaryDir, FS::kUserDomain, 0, "/tmp"},
        {"TMPDIR", "/var/tmp/", FS::kTemporaryDir, FS::kSystemDomain, 0, "/var/tmp"},
        {"TMPDIR", "~/tmp", FS::kTemporaryDir, FS::kUserDomain, 0, home + "/tmp"},
        {"TMPDIR", "", FS::kTemporaryDir, FS::kUserDomain, 0, "/tmp"},
        {nullptr, nullptr, FS::kApplicationSupportDir, FS::kUserDomain, 0, home + "/.local/share"},
        {"XDG_DATA_HOME", "/data/share", FS::kApplicationSupportDir, FS::kUserDomain, 0, "/data/share"},
        {"XDG_DATA_HOME", "relative/share", FS::kApplicationSupportDir, FS::kUserDomain, 0, home + "/.local/share"},
        {"XDG_DATA_HOME", "~", FS::kApplicationSupportDir, FS::kUserDomain, 0, home},
        {nullptr, nullptr, FS::kApplicationSupportDir, FS::kSystemDomain, 0, "/usr/local/share"},
        {"XDG_DATA_DIRS", ":relative:/opt/share:/usr/share", FS::kApplicationSupportDir, FS::kSystemDomain, 0,
         "/opt/share"},
        {nullptr, nullptr, FS::kDocumentsDir, FS::kUserDomain, 0, home + "/Documents"},
        {"XDG_DOCUMENTS_DIR", "~/Docs", FS::kDocumentsDir, FS::kUserDomain, 0, home + "/Docs"},
        {nullptr, nullptr, FS::kDocumentsDir, FS::kSystemDomain, -400, ""},
        {nullptr, nullptr, 3, FS::kUserDomain, -422, ""},
        {nullptr, nullptr, -1, FS::kUserDomain, -422, ""},
        {nullptr, nullptr, FS::kDocumentsDir, 5, -422, ""},
    };
    for (const Case& c : cases) {
        if (c.variable)
            setenv(c.variable, c.value, 1);
        NrString out("stale");
        EXPECT_EQ(NrFileSystem::getSpecialDir(static_cast<FS::eSpecialDirType>(c.type),
                                              static_cast<FS::eSpecialDirDomain>(c.domain), out),
                  c.result)
            << c.type << "/" << c.domain << " " << (c.value ? c.value : "");
        EXPECT_EQ(std::string(out.getChars()), c.expected);
    }
}

// Collects what a walk reports. A set is used because the order of directory entries is not
// defined, but a set hides duplicates, so the calls are counted separately.
struct Seen {
    std::set<std::string> entries; // "folder|name|d" or "...|f"
    int calls = 0;
    // Number of the call at which record asks to stop; a negative value lets the walk run to its
    // end.
    int stopAfter = -1;
};

// Callback for enumDir; context must point to a Seen. True means go on. The call is counted before
// the comparison, so with stopAfter 1 the first entry is still recorded and false comes back at
// once.
bool record(const NrString& folder, const NrString& name, bool isDir, void* context)
{
    Seen* seen = static_cast<Seen*>(context);
    seen->entries.insert(std::string(folder.getChars()) + "|" + name.getChars() + (isDir ? "|d" : "|f"));
    ++seen->calls;
    return seen->stopAfter < 0 || seen->calls < seen->stopAfter;
}

// Of the entries made here, two files and two folders are reported. The links are left out even
// where they lead to a regular file, as link.txt does.
TEST_F(NrFileSystemTest, EnumDirWalksFilesAndFoldersWithoutFollowingLinks)
{
    makeDir("top");
    makeFile("top/a.txt");
    makeDir("top/sub");
    makeFile("top/sub/b.txt");
    makeDir("top/sub/deep");
    // A link back up would loop for ever if it were followed.
    ASSERT_EQ(symlink("..", path("top/sub/loop").c_str()), 0);
    ASSERT_EQ(symlink(path("top").c_str(), path("top/sub/deep/again").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", path("top/link.txt").c_str()), 0);
    // Neither a file nor a folder, so the walk must pass over it.
    ASSERT_EQ(mkfifo(path("top/fifo").c_str(), 0600), 0);

    const std::string top = path("top");
    Seen all;
    // The trailing separator must not show up in the reported folder, which is compared with top
    // as it stands.
    EXPECT_EQ(NrFileSystem::enumDir(S(top + "/"), true, record, &all), 0);
    const std::set<std::string> expected = {
        top + "|a.txt|f",
        top + "|sub|d",
        top + "/sub|b.txt|f",
        top + "/sub|deep|d",
    };
    EXPECT_EQ(all.entries, expected);
    EXPECT_EQ(all.calls, 4);

    // Without recursion the subfolder itself is still reported, but not what it contains.
    Seen flat;
    EXPECT_EQ(NrFileSystem::enumDir(S(top), false, record, &flat), 0);
    EXPECT_EQ(flat.entries, (std::set<std::string>{top + "|a.txt|f", top + "|sub|d"}));

    // The top folder itself may be reached through a link.
    const std::string viaLink = path("via");
    ASSERT_EQ(symlink(top.c_str(), viaLink.c_str()), 0);
    Seen linked;
    EXPECT_EQ(NrFileSystem::enumDir(S(viaLink), false, record, &linked), 0);
    // The two entries are a.txt and sub: a link is followed when it is the starting point, though
    // not when it is met inside.
    EXPECT_EQ(linked.calls, 2);
}

// A callback that returns false ends the walk with -423, which lets the caller tell an ended walk
// from a complete one.
TEST_F(NrFileSystemTest, EnumDirStopsWhenTheCallbackSaysSo)
{
    makeDir("top");
    makeFile("top/a");
    makeFile("top/b");
    makeDir("top/c");
    makeFile("top/c/d");

    Seen first;
    first.stopAfter = 1;
    EXPECT_EQ(NrFileSystem::enumDir(S(path("top")), true, record, &first), -423);
    EXPECT_EQ(first.calls, 1);

    // Stopped inside a subfolder: the whole walk ends.
    for (int stop = 1; stop <= 4; ++stop) {
        // The walk has four entries, and the place of top/c/d among them depends on the directory
        // order. Trying each count from 1 to 4 makes one round stop on it whatever its place.
        // Stopping at the last entry also gives -423. A fresh Seen starts the count at zero again.
        Seen seen;
        seen.stopAfter = stop;
        EXPECT_EQ(NrFileSystem::enumDir(S(path("top")), true, record, &seen), -423) << stop;
        EXPECT_EQ(seen.calls, stop);
    }

    // Shared by the remaining calls, so its count shows that neither a refused call nor an empty
    // folder reaches the callback.
    Seen none;
    EXPECT_EQ(NrFileSystem::enumDir(S(path("top/a")), true, record, &none), -400);
    EXPECT_EQ(NrFileSystem::enumDir(S(path("missing")), true, record, &none), -400);
    EXPECT_EQ(NrFileSystem::enumDir(S(path("top")), true, nullptr, &none), -417);
    EXPECT_EQ(none.calls, 0);

    makeDir("empty");
    EXPECT_EQ(NrFileSystem::enumDir(S(path("empty")), true, record, &none), 0);
    EXPECT_EQ(none.calls, 0);
}

// The names are a prefix and a four-digit number counted up from 0000; an empty prefix becomes
// TEMP. With 0000 and 0001 taken, 0002 is next.
TEST_F(NrFileSystemTest, GenerateTempFilenameReservesTheFirstFreeName)
{
    makeFile("TEMP0000");
    makeFile("TEMP0001");
    NrString out("stale");
    ASSERT_EQ(NrFileSystem::generateTempFilename(S(fDir), NrString(), out), 0);
    EXPECT_EQ(std::string(out.getChars()), path("TEMP0002"));

    // The name is taken at once: an empty file only its owner may use.
    struct stat st;
    ASSERT_EQ(lstat(out.getChars(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Every call gives a new name.
    NrString next;
    ASSERT_EQ(NrFileSystem::generateTempFilename(S(fDir + "/"), NrString(), next), 0);
    EXPECT_EQ(std::string(next.getChars()), path("TEMP0003"));

    // Numbers are counted for each prefix, so "upd-" starts at 0000 although TEMP names are taken.
    ASSERT_EQ(NrFileSystem::generateTempFilename(S(fDir), NrString("upd-"), next), 0);
    EXPECT_EQ(std::string(next.getChars()), path("upd-0000"));
}

TEST_F(NrFileSystemTest, GenerateTempFilenameNeverUsesAPlantedEntry)
{
    // A folder or a link of the next name is passed over, and the file a
    // planted link points at is left untouched.
    makeDir("TEMP0000");
    const std::string victim = makeFile("victim", "keep");
    ASSERT_EQ(symlink(victim.c_str(), path("TEMP0001").c_str()), 0);
    // The target does not exist, so a plain create through this link would make the file
    // "nowhere". The check further down proves that did not happen.
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("TEMP0002").c_str()), 0);

    NrString out;
    ASSERT_EQ(NrFileSystem::generateTempFilename(S(fDir), NrString(), out), 0);
    EXPECT_EQ(std::string(out.getChars()), path("TEMP0003"));
    EXPECT_FALSE(exists(path("nowhere")));
    std::string text;
    std::ifstream(victim) >> text;
    EXPECT_EQ(text, "keep");
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0777, 0600u);
}

// Four processes ask for fifty names each in the same folder at the same time and send them to the
// parent through one pipe. Looking for a free name and creating it in two separate steps would let
// two processes get the same one.
TEST_F(NrFileSystemTest, GenerateTempFilenameIsUniqueAcrossProcesses)
{
    constexpr int kProcesses = 4;
    constexpr int kNamesEach = 50;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            for (int n = 0; n < kNamesEach; ++n) {
                NrString out;
                char line[512];
                const int rc = NrFileSystem::generateTempFilename(NrString(fDir.c_str()), NrString("race"), out);
                const int len = snprintf(line, sizeof line, "%d %s\n", rc, out.getChars());
                // Each line goes out in a single write. With at most 512 bytes it stays below the
                // size up to which Linux keeps pipe writes whole, so lines from different children
                // do not mix.
                if (write(fds[1], line, len) != len)
                    _exit(2);
            }
            // _exit leaves without running TearDown or the test framework's own ending in the
            // child; TearDown would delete the folder the others are still using.
            _exit(0);
        }
        children.push_back(pid);
    }
    // The parent's copy of the write end has to be closed, or the read loop below would never see
    // the end of the data.
    close(fds[1]);
    std::string all;
    char chunk[4096];
    ssize_t n;
    // Reading comes before waitpid: a child blocked on a full pipe could not exit, and the parent
    // would wait for it for ever.
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
        all.append(chunk, n);
    close(fds[0]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::set<std::string> names;
    size_t lines = 0;
    // A line is the result code, a space and the path, so "0 " at its start means success and the
    // name begins at index 2.
    for (size_t begin = 0; begin < all.size();) {
        const size_t end = all.find('\n', begin);
        const std::string line = all.substr(begin, end - begin);
        ASSERT_EQ(line.compare(0, 2, "0 "), 0) << line;
        names.insert(line.substr(2));
        ++lines;
        begin = end + 1;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kProcesses * kNamesEach));
    // The set drops duplicates, so equal counts mean that all 200 names differ.
    EXPECT_EQ(names.size(), lines);
}

TEST_F(NrFileSystemTest, GenerateTempFilenameFailures)
{
    NrString out("stale");
    EXPECT_EQ(NrFileSystem::generateTempFilename(S(path("missing")), NrString(), out), -400);
    // A failed call clears the output, so an old name cannot be mistaken for a new one.
    EXPECT_EQ(std::string(out.getChars()), "");
    EXPECT_EQ(NrFileSystem::generateTempFilename(S(makeFile("plain")), NrString(), out), -400);

    // No folder given: the temporary folder.
    setenv("TMPDIR", fDir.c_str(), 1);
    // The number is 0000 because the failed calls above left no file behind in this folder.
    ASSERT_EQ(NrFileSystem::generateTempFilename(NrString(), NrString(), out), 0);
    EXPECT_EQ(std::string(out.getChars()), path("TEMP0000"));

    // Every name taken.
    const std::string full = makeDir("full");
    // Takes X0000 to X9999, the complete range of four digits. Each descriptor is closed at once,
    // since ten thousand open ones could exceed the limit of the process.
    for (int i = 0; i <= 9999; ++i) {
        char name[16];
        snprintf(name, sizeof name, "/X%04d", i);
        const int fd = open((full + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Filled again because the successful call above left a valid path in it.
    out = "stale";
    EXPECT_EQ(NrFileSystem::generateTempFilename(S(full), NrString("X"), out), -402);
    EXPECT_EQ(std::string(out.getChars()), "");
}

} // namespace
