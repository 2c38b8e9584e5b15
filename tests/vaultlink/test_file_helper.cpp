/*
 * Runs FileHelper's calls on real files in temporary folders and checks both the returned number
 * and what is left on disk. Error cases sit in tables whose rows pair an operation with its
 * expected code, and a loop walks them. Checks that need an unprivileged user or private mounts
 * run in a forked child, which sends plain numbers back through a pipe for the parent to compare.
 * Retry behaviour is measured with a manual clock installed for a scope, so waits cost no real
 * time and can be counted.
 */
#include "tests/support/wide_text.h"
#include "vaultlink/FileHelper.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/text.h"
#include "tests/support/temp_dir.h"
#include "version.h"

namespace fs = boost::filesystem;
using corvane_test::ReadFile;
using corvane_test::TempDir;
using corvane_test::WriteFile;

namespace {

using corvane_test::W;

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any lstat
// failure, a denied one included, reads as absent.
bool Exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Returns the permission bits with the file type masked off, looking at a link itself and not at
// its target.
mode_t ModeOf(const std::string& p) {
    // Zeroed first, so a path that cannot be examined yields mode 0 and not stack garbage.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Used as both the user and the group number of the unprivileged child, and as the owner of
// folders handed to it.
constexpr uid_t kNobody = 65534;

// Runs fn in a forked child and returns the numbers it produced. as_nobody drops to an
// unprivileged user first (permission checks do not apply to root); ns gives the child its
// own mount namespace. An empty result means the child could not be set up.
std::vector<long long> InChild(const std::function<std::vector<long long>()>& fn, bool as_nobody, bool ns = false) {
    // The child keeps the write end and the parent the read end; each closes the other one.
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    // Test assertions made in the child would be lost with its copy of memory, so fn returns
    // numbers and the parent does the asserting. The child leaves through _exit, which skips the
    // exit handlers and stream flushing it inherited from the test runner.
    if (pid == 0) {
        ::close(fds[0]);
        bool ok = true;
        // This comes before the user is dropped, because unshare and mount need privilege. Marking
        // the whole tree private and recursive keeps the child's later mounts from spreading to
        // the parent's namespace.
        if (ns) {
            ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        }
        if (ok && as_nobody) {
            // The order matters: once setuid has given up root, the process may no longer clear
            // its supplementary groups or change its group. A leftover root group could still
            // grant access and spoil the permission checks.
            ok = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
        }
        std::vector<long long> out;
        // When a setup step failed, fn is skipped and nothing is written, so the parent meets end
        // of file at once and returns an empty vector.
        if (ok) out = fn();
        // Each number crosses as the raw bytes of one long long. Both ends are the same program,
        // so size and byte order agree.
        for (long long v : out) {
            if (::write(fds[1], &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v))) break;
        }
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now. Without that the read loop would never see
    // end of file, since a pipe ends only when its last writer is gone.
    std::vector<long long> out;
    long long v = 0;
    while (::read(fds[0], &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v))) out.push_back(v);
    ::close(fds[0]);
    // The child is reaped after the pipe is drained; waiting first could hang both sides if the
    // child filled the pipe. The status is not examined, so a child that dies early shows up as a
    // short or empty result.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// A clock whose sleeps run at once and can act on a given sleep (the cause of a failure goes
// away while the caller waits).
class HookClock : public platform::ManualClock {
public:
    // The base clock records the sleep before the hook runs, so the total includes the sleep on
    // which the cause is removed. With fix_on_call = 3, the first two sleeps change nothing and
    // the third calls fix before returning to the waiting code.
    void SleepMs(std::uint32_t ms) override {
        platform::ManualClock::SleepMs(ms);
        ++calls;
        if (calls == fix_on_call && fix) fix();
    }
    int calls = 0;
    // Calls are counted from 1, so -1 matches no sleep and leaves the hook off.
    int fix_on_call = -1;
    std::function<void()> fix;
};

}  // namespace

// Several errno values share one result: EACCES and EPERM both become 9111, while ENOSPC, EEXIST
// and ENOTEMPTY all end in 10. ENOENT keeps its own number, 12, apart from the 9112 of a malformed
// path.
TEST(FileHelperErrors, WindowsCodesMapToResults) {
    struct Case {
        int err;
        int expected;
    } cases[] = {
        {ENOENT, 12}, {ENOTDIR, 9112}, {ENAMETOOLONG, 9112}, {EACCES, 9111}, {EPERM, 9111},
        {EBUSY, 9110}, {ETXTBSY, 9110}, {ENOSPC, 10},  {EEXIST, 10},       {ENOTEMPTY, 10},
    };
    for (const Case& c : cases) {
        // Only the error code varies between rows. The system category is what makes the number
        // count as an errno value on Linux.
        fs::filesystem_error e("op", fs::path("/x"), boost::system::error_code(c.err, boost::system::system_category()));
        EXPECT_EQ(c.expected, FileHelper::PostFileSystemErr(e)) << std::strerror(c.err);
    }
}

// The rows share one folder and run in order, so some depend on earlier ones: "folders that exist"
// needs the n1/n2/n3 chain made by the row just above it. Keep such rows together when adding
// cases.
TEST(FileHelperErrors, OperationsOnRealFiles) {
    TempDir dir("fh");
    const std::string root = dir.path();
    WriteFile(root + "/file.txt", "hello");
    WriteFile(root + "/full/inner.txt", "x");
    fs::create_directories(root + "/empty");
    // Linux file systems commonly limit one path component to 255 bytes, so 300 characters provoke
    // the name-too-long error.
    const std::string longName(300, 'n');
    // Here the folder component is the oversized one, while the last name, a.txt, is short.
    const std::string longFolder = root + "/" + std::string(300, 'd') + "/a.txt";
    struct Case {
        const char* what;
        std::function<ErrorNo()> op;
        int expected;
    };
    std::uint64_t size = 0;
    // Starts at a value no failing call should leave, so the later check for 0 proves that a
    // failed size query clears its output.
    std::uint64_t missingSize = 7;
    std::int64_t mtime = 0;
    std::uint64_t utime = 0;
    std::wstring name;
    // The lambdas capture by reference and run later, in the loop. Some pairs look alike but
    // differ on purpose: asking the size of something below a file gives 9112, yet making folders
    // there gives 10. On a missing path, Hidden and ReadOnly succeed while Normal gives 10.
    const std::vector<Case> cases = {
        {"size of a file", [&] { return FileHelper::getFileSize(W(root + "/file.txt"), size); }, 0},
        {"size of a missing file", [&] { return FileHelper::getFileSize(W(root + "/none"), missingSize); }, 12},
        {"size below a file", [&] { return FileHelper::getFileSize(W(root + "/file.txt/x"), missingSize); }, 9112},
        {"size of a too long name",
         [&] { return FileHelper::getFileSize(W(root + "/" + longName), missingSize); }, 9112},
        {"mtime of a missing file", [&] { return FileHelper::getFileLastMTime(W(root + "/none"), mtime); }, 12},
        {"time of a missing file", [&] { return FileHelper::getFileTime(W(root + "/none"), utime); }, 12},
        {"set time of a missing file", [&] { return FileHelper::modifyFileLastModTime(W(root + "/none"), 5); }, 12},
        {"folder without parent", [&] { return FileHelper::createFolder(W(root + "/no/such")); }, 12},
        {"folders below a file", [&] { return FileHelper::createFolders(W(root + "/file.txt/a/b")); }, 10},
        {"nested folders", [&] { return FileHelper::createFolders(W(root + "/n1/n2/n3")); }, 0},
        {"folders that exist", [&] { return FileHelper::createFolders(W(root + "/n1/n2")); }, 0},
        {"remove a missing path", [&] { return FileHelper::remove(W(root + "/none")); }, 0},
        {"remove a full folder", [&] { return FileHelper::remove(W(root + "/full")); }, 10},
        {"remove an empty folder", [&] { return FileHelper::remove(W(root + "/empty")); }, 0},
        {"rename a missing file", [&] { return FileHelper::rename(W(root + "/none"), W(root + "/b")); }, 12},
        {"copy a missing file", [&] { return FileHelper::copy_file(W(root + "/none"), W(root + "/b")); }, 12},
        {"copy a missing folder", [&] { return FileHelper::copy_dir(W(root + "/none"), W(root + "/b")); }, 12},
        {"hidden on a missing path",
         [&] { return FileHelper::setAttribute(W(root + "/none"), FileHelper::FileAttribute_Hidden); }, 0},
        {"read-only on a missing path",
         [&] { return FileHelper::setAttribute(W(root + "/none"), FileHelper::FileAttribute_ReadOnly); }, 0},
        {"normal on a missing path",
         [&] { return FileHelper::setAttribute(W(root + "/none"), FileHelper::FileAttribute_Normal); }, 10},
        {"hidden on a plain name",
         [&] { return FileHelper::setAttribute(W(root + "/file.txt"), FileHelper::FileAttribute_Hidden); }, 10},
        {"folder part of 300 characters", [&] { return FileHelper::GetFileName(W(longFolder), name); }, 10},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.op()) << c.what;
    // "hello" has 5 bytes.
    EXPECT_EQ(5u, size);
    EXPECT_EQ(0u, missingSize);
    EXPECT_FALSE(Exists(root + "/empty"));
    // The refused removal of the non-empty folder must not have emptied it first.
    EXPECT_TRUE(Exists(root + "/full/inner.txt"));
    EXPECT_TRUE(fs::is_directory(root + "/n1/n2/n3"));
}

TEST(FileHelperFiles, TimesSizeAndNames) {
    TempDir dir("fh");
    const std::string f = dir.sub("t.bin");
    WriteFile(f, std::string(1234, 'a'));
    const std::int64_t when = 1600000000;  // 2020-09-13 12:26:40 UTC
    // Fatal on failure, because the time checks below all compare with this value.
    ASSERT_EQ(0, FileHelper::modifyFileLastModTime(W(f), when));
    std::int64_t mtime = 0;
    std::uint64_t umtime = 0;
    std::string text;
    EXPECT_EQ(0, FileHelper::getFileLastMTime(W(f), mtime));
    EXPECT_EQ(0, FileHelper::getFileTime(W(f), umtime));
    EXPECT_EQ(0, FileHelper::getFileTime(W(f), text));
    EXPECT_EQ(when, mtime);
    EXPECT_EQ(static_cast<std::uint64_t>(when), umtime);
    // The text form is in local time, so the expectation is built through localtime_r and holds in
    // any time zone. In UTC it would read 2020-09-13 12:26:40.
    std::time_t t = when;
    struct tm local {};
    localtime_r(&t, &local);
    // The formatted text takes 19 characters and a terminator, well within 32.
    char expected[32];
    std::strftime(expected, sizeof(expected), "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(expected, text);

    std::wstring name;
    // A name outside ASCII must survive intact, and a path without a slash is returned whole.
    EXPECT_EQ(0, FileHelper::GetFileName(L"/a/b/文件.txt", name));
    EXPECT_EQ(L"文件.txt", name);
    EXPECT_EQ(0, FileHelper::GetFileName(L"plain", name));
    EXPECT_EQ(L"plain", name);

    // The unique part is 36 characters long and is appended as it is, so "/x/y/" gives 5 + 36 = 41
    // characters. No separator is inserted: with "/x/y" the unique part follows the y directly,
    // and a caller who wants an entry inside the folder must pass the trailing slash.
    const std::wstring withSep = FileHelper::uniquePathAt(L"/x/y/");
    const std::wstring noSep = FileHelper::uniquePathAt(L"/x/y");
    EXPECT_EQ(L"/x/y/", withSep.substr(0, 5));
    EXPECT_EQ(5u + 36u, withSep.size());
    EXPECT_EQ(L"/x/y", noSep.substr(0, 4));
    EXPECT_NE(L'/', noSep[4]);
    // Offsets 5 and 4 skip the two prefixes, so this compares just the generated parts, which must
    // differ between calls.
    EXPECT_NE(withSep.substr(5), noSep.substr(4));

    EXPECT_TRUE(FileHelper::exists(W(f)));
    EXPECT_TRUE(FileHelper::exists(W(dir.path())));
    EXPECT_FALSE(FileHelper::exists(W(dir.sub("none"))));
    EXPECT_TRUE(FileHelper::is_directory(W(dir.path())));
    EXPECT_FALSE(FileHelper::is_directory(W(f)));
    EXPECT_GT(FileHelper::getfile_diskAvailSpace(W(dir.path())), 0u);
    // Space can be asked for a destination whose folders have not been made yet; an empty path
    // gives 0.
    EXPECT_GT(FileHelper::getfile_diskAvailSpace(W(dir.sub("not/yet/there"))), 0u);
    EXPECT_EQ(0u, FileHelper::getfile_diskAvailSpace(L""));
}

TEST(FileHelperFiles, AttributesRemoveCopyAndRename) {
    TempDir dir("fh");
    const std::string ro = dir.sub("ro.txt");
    WriteFile(ro, "ro");
    ASSERT_EQ(0, FileHelper::setAttribute(W(ro), FileHelper::FileAttribute_ReadOnly));
    // Read-only clears the write bit for owner, group and others alike.
    EXPECT_EQ(0, ModeOf(ro) & 0222);
    // Repeating the attribute is no error.
    EXPECT_EQ(0, FileHelper::setAttribute(W(ro), FileHelper::FileAttribute_ReadOnly));
    EXPECT_EQ(0, FileHelper::setAttribute(W(ro), FileHelper::FileAttribute_Normal));
    // Normal has to restore at least the owner's write bit; the other two are not checked.
    EXPECT_NE(0, ModeOf(ro) & S_IWUSR);
    EXPECT_EQ(0, FileHelper::setAttribute(W(ro), FileHelper::FileAttribute_ReadOnly));
    // Deleting a file on Linux needs write permission on its folder, not on the file, and the
    // helper must not refuse read-only files either.
    EXPECT_EQ(0, FileHelper::remove(W(ro)));
    EXPECT_FALSE(Exists(ro));

    // Hidden succeeds here because the name already starts with a dot; the same call on the plain
    // name file.txt gives 10 in the table above.
    fs::create_directories(dir.sub(".cache"));
    EXPECT_EQ(0, FileHelper::setAttribute(W(dir.sub(".cache")), FileHelper::FileAttribute_Hidden));

    // copy_file replaces; copy_dir copies a tree and replaces files already there.
    WriteFile(dir.sub("src/a.txt"), "A");
    WriteFile(dir.sub("src/sub/b.txt"), "B");
    WriteFile(dir.sub("src/sub/deeper/c.txt"), "C");
    // Placed in advance so that the copy has something to replace.
    WriteFile(dir.sub("dst/a.txt"), "old");
    // Links in the source are left out of the copy without making it fail. Because Exists looks at
    // the link itself, even a copied link with no target would be noticed.
    fs::create_symlink("/etc/hostname", dir.sub("src/link"));
    EXPECT_EQ(0, FileHelper::copy_dir(W(dir.sub("src")), W(dir.sub("dst"))));
    EXPECT_EQ("A", ReadFile(dir.sub("dst/a.txt")));
    EXPECT_EQ("B", ReadFile(dir.sub("dst/sub/b.txt")));
    EXPECT_EQ("C", ReadFile(dir.sub("dst/sub/deeper/c.txt")));
    EXPECT_FALSE(Exists(dir.sub("dst/link")));
    WriteFile(dir.sub("one.txt"), "1");
    WriteFile(dir.sub("two.txt"), "2");
    EXPECT_EQ(0, FileHelper::copy_file(W(dir.sub("one.txt")), W(dir.sub("two.txt"))));
    EXPECT_EQ("1", ReadFile(dir.sub("two.txt")));
    // The extra "/./" names the same file in different words, so comparing path strings would miss
    // it. A copy that opened the target for writing first would empty its own source; the call
    // returns 9110 and the content stays.
    EXPECT_EQ(9110, FileHelper::copy_file(W(dir.sub("two.txt")), W(dir.path() + "/./two.txt")));
    EXPECT_EQ("1", ReadFile(dir.sub("two.txt")));

    // rename replaces an existing file.
    EXPECT_EQ(0, FileHelper::rename(W(dir.sub("one.txt")), W(dir.sub("two.txt"))));
    EXPECT_FALSE(Exists(dir.sub("one.txt")));
    EXPECT_EQ("1", ReadFile(dir.sub("two.txt")));

    // removeFolder of a whole tree with a read-only file.
    ASSERT_EQ(0, FileHelper::setAttribute(W(dir.sub("dst/sub/b.txt")), FileHelper::FileAttribute_ReadOnly));
    // Covers a nested tree in which sub/b.txt is read-only.
    EXPECT_EQ(0, FileHelper::removeFolder(W(dir.sub("dst"))));
    EXPECT_FALSE(Exists(dir.sub("dst")));
}

TEST(FileHelperFiles, RenameNoReplaceAndCaseOnlyRenames) {
    TempDir dir("fh");
    WriteFile(dir.sub("a.txt"), "a");
    WriteFile(dir.sub("b.txt"), "b");
    // Both files must survive a refused rename, so their contents are read back as well.
    EXPECT_NE(0, FileHelper::renameNoReplace(W(dir.sub("a.txt")), W(dir.sub("b.txt"))));
    EXPECT_EQ("a", ReadFile(dir.sub("a.txt")));
    EXPECT_EQ("b", ReadFile(dir.sub("b.txt")));
    // A case-only rename leaves no temporary name; onto another file of that name it refuses.
    EXPECT_EQ(0, FileHelper::renameNoReplace(W(dir.sub("a.txt")), W(dir.sub("A.txt"))));
    EXPECT_EQ("a", ReadFile(dir.sub("A.txt")));
    EXPECT_FALSE(Exists(dir.sub("a.txt")));
    // This test relies on a case-sensitive file system, where b.txt and B.txt are two separate
    // files. The case-only route must therefore still check whether the new name is taken by
    // another file.
    WriteFile(dir.sub("B.txt"), "other B");
    EXPECT_NE(0, FileHelper::renameNoReplace(W(dir.sub("b.txt")), W(dir.sub("B.txt"))));
    EXPECT_EQ("b", ReadFile(dir.sub("b.txt")));
    EXPECT_EQ("other B", ReadFile(dir.sub("B.txt")));
    // The three entries are A.txt, b.txt and B.txt; a fourth would be an intermediate name left
    // behind.
    EXPECT_EQ(3, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())) << "no temporary left";
}

// A file moves over a target only while the target is what its stamp says; every change made
// after the stamp keeps the target and reports the conflict.
TEST(FileHelperFiles, ReplaceUnchangedKeepsATargetChangedSinceItsStamp) {
    TempDir dir("replace");
    struct Case {
        const char* what;
        bool existed;
        std::function<void(const std::string& target)> change;  // null: no change
        ErrorNo result;
        const char* after;  // the target's content afterwards, null when there is none
    };
    // Each change plays another program acting between the stamp and the replacement. A target
    // that disappears is a conflict just like one that appears or is rewritten, so a deletion made
    // meanwhile is respected.
    const Case cases[] = {
        {"unchanged", true, nullptr, Err_None, "new"},
        {"nothing there before or after", false, nullptr, Err_None, "new"},
        {"written in place", true, [](const std::string& t) { WriteFile(t, "saved"); }, Err_File_Conflict, "saved"},
        {"same size and time written back", true,
         [](const std::string& t) {
             // "OLD" has the same three bytes of length as "old", and both times are put back
             // afterwards, so size and modification time match the stamp. The inode change time
             // still moves, since utimensat cannot set it, and the change must be noticed all the
             // same.
             struct stat st {};
             ::stat(t.c_str(), &st);
             WriteFile(t, "OLD");
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, t.c_str(), times, 0);
         },
         Err_File_Conflict, "OLD"},
        {"replaced by a rename", true,
         [](const std::string& t) {
             // Saving through a temporary file and a rename puts a different inode at the same
             // path, as many editors do.
             WriteFile(t + ".tmp", "saved");
             fs::rename(t + ".tmp", t);
         },
         Err_File_Conflict, "saved"},
        {"made after the stamp", false, [](const std::string& t) { WriteFile(t, "made"); }, Err_File_Conflict, "made"},
        {"removed after the stamp", true, [](const std::string& t) { fs::remove(t); }, Err_File_Conflict, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets its own numbered folder, "1", "2" and so on, so leftovers cannot leak
        // into the next one.
        const std::string folder = dir.sub(std::to_string(++n));
        const std::string target = folder + "/space/t.txt";
        // The source lies beside the root folder and not in it; only the target has to be below
        // the root.
        const std::string source = folder + "/cache/m.aesdown";
        fs::create_directories(folder + "/space");
        WriteFile(source, "new");
        if (c.existed) WriteFile(target, "old");
        // Must be taken before the change runs, since the change is what the stamp has to reveal.
        const FileHelper::FileStamp stamp = FileHelper::stampOf(W(target), W(folder + "/space"));
        EXPECT_EQ(c.existed, stamp.present);
        if (c.change) c.change(target);
        EXPECT_EQ(c.result, FileHelper::replaceUnchanged(W(source), W(target), stamp, W(folder + "/space")));
        // A null "after" means the target must be absent, so a conflict may not bring a deleted
        // file back.
        EXPECT_EQ(c.after != nullptr, Exists(target));
        if (c.after) {
            EXPECT_EQ(c.after, ReadFile(target));
        }
        EXPECT_EQ(c.result != Err_None, Exists(source)) << "the moved file stays only when nothing was replaced";
        // Lists the target's folder to catch temporary names. The count is 1 when the target
        // exists and 0 in the case where it was removed.
        std::vector<std::string> names;
        for (fs::directory_iterator it(folder + "/space"), end; it != end; ++it)
            names.push_back(it->path().filename().string());
        EXPECT_LE(names.size(), 1u) << "nothing else is left beside the target";
    }

    // Never through a link below the root, and never over a folder or a link.
    const std::string outside = dir.sub("outside");
    fs::create_directories(outside);
    fs::create_directories(dir.sub("root"));
    fs::create_symlink(outside, dir.sub("root/out_link"));
    WriteFile(dir.sub("m1"), "new");
    // The stamp is taken for this very path and nothing changes after it, so the refusal must come
    // from the link on the way and not from a stale stamp.
    const FileHelper::FileStamp through = FileHelper::stampOf(W(dir.sub("root/out_link/t.txt")), W(dir.sub("root")));
    EXPECT_NE(Err_None,
              FileHelper::replaceUnchanged(W(dir.sub("m1")), W(dir.sub("root/out_link/t.txt")), through, W(dir.sub("root"))));
    EXPECT_FALSE(Exists(outside + "/t.txt"));
    fs::create_directories(dir.sub("root/folder"));
    // Here the stamp is taken without a root. A folder or a link at the target is refused though
    // neither has changed since its stamp.
    EXPECT_NE(Err_None, FileHelper::replaceUnchanged(W(dir.sub("m1")), W(dir.sub("root/folder")),
                                                     FileHelper::stampOf(W(dir.sub("root/folder"))), W(dir.sub("root"))));
    EXPECT_NE(Err_None, FileHelper::replaceUnchanged(W(dir.sub("m1")), W(dir.sub("root/out_link")),
                                                     FileHelper::stampOf(W(dir.sub("root/out_link"))), W(dir.sub("root"))));
    EXPECT_TRUE(fs::is_directory(dir.sub("root/folder")));
    EXPECT_TRUE(fs::is_symlink(dir.sub("root/out_link")));
    // The same source serves all three refused calls, so its content shows that none of them
    // consumed it.
    EXPECT_EQ("new", ReadFile(dir.sub("m1")));
}

// An entry leaves its place only as what its stamp says (a folder: the same folder); what
// changed after the stamp stays or comes back, never lost.
TEST(FileHelperFiles, TakeOutUnchangedMovesOnlyWhatWasChecked) {
    TempDir dir("takeout");
    struct Case {
        const char* what;
        bool folder;
        std::function<void(const std::string& place)> change;  // after the stamp; null: none
        ErrorNo result;
        bool at_aside;  // the entry is at aside afterwards (else still at its place, if any)
    };
    // A folder is matched by identity and not by content: a file saved inside after the stamp
    // travels with it, but another folder under the same name is a conflict. A removed entry gives
    // Err_Local_FileNotExist here, whereas replaceUnchanged reports a conflict for the same event.
    const Case cases[] = {
        {"unchanged file", false, nullptr, Err_None, true},
        {"written in place", false, [](const std::string& p) { WriteFile(p, "saved"); }, Err_File_Conflict, false},
        {"same size and time written back", false,
         [](const std::string& p) {
             // The same disguise as for replaceUnchanged: equal length and restored times, leaving
             // the inode change time to give the write away.
             struct stat st {};
             ::stat(p.c_str(), &st);
             WriteFile(p, "OLD");
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, p.c_str(), times, 0);
         },
         Err_File_Conflict, false},
        {"replaced by a rename", false,
         [](const std::string& p) {
             WriteFile(p + ".tmp", "saved");
             fs::rename(p + ".tmp", p);
         },
         Err_File_Conflict, false},
        {"removed after the stamp", false, [](const std::string& p) { fs::remove(p); }, Err_Local_FileNotExist, false},
        {"folder with a file saved inside", true, [](const std::string& p) { WriteFile(p + "/new.txt", "n"); },
         Err_None, true},
        {"folder replaced by another", true,
         [](const std::string& p) {
             // Both folders are empty and share a name, so nothing but their identity tells them
             // apart.
             fs::rename(p, p + ".old");
             fs::create_directories(p);
         },
         Err_File_Conflict, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.sub(std::to_string(++n));
        const std::string place = folder + "/space/t";
        const std::string aside = folder + "/cache/t";
        // Only the cache side is made here. The space folder comes into being with the entry
        // below, as WriteFile also creates missing parent folders.
        fs::create_directories(folder + "/cache");
        if (c.folder) {
            fs::create_directories(place);
        } else {
            WriteFile(place, "old");
        }
        const FileHelper::FileStamp stamp = FileHelper::stampOf(W(place), W(folder + "/space"));
        if (c.change) c.change(place);
        // The argument order is root, place, aside, stamp; putBackUnder takes aside first, then
        // root and place. All are wide strings, so the compiler will not catch a mix-up.
        EXPECT_EQ(c.result, FileHelper::takeOutUnchanged(W(folder + "/space"), W(place), W(aside), stamp));
        EXPECT_EQ(c.at_aside, Exists(aside));
        if (c.at_aside) {
            EXPECT_FALSE(Exists(place));
            // The round trip shows that what was set aside can return to its free place.
            EXPECT_EQ(Err_None, FileHelper::putBackUnder(W(aside), W(folder + "/space"), W(place)));
            EXPECT_TRUE(Exists(place));
        }
    }

    // A link is never moved or moved through, and nothing is put back over a taken place.
    const std::string root = dir.sub("root");
    fs::create_directories(dir.sub("outside"));
    WriteFile(dir.sub("outside/own.txt"), "outside");
    fs::create_directories(root);
    fs::create_symlink(dir.sub("outside"), root + "/out_link");
    // Tries the link itself and then a file reached through it. The first must not be moved as an
    // entry, and the second lies outside the root in truth.
    for (const std::string& p : {root + "/out_link", root + "/out_link/own.txt"}) {
        EXPECT_NE(Err_None, FileHelper::takeOutUnchanged(W(root), W(p), W(dir.sub("aside")),
                                                         FileHelper::stampOf(W(p), W(root))))
            << p;
        EXPECT_FALSE(Exists(dir.sub("aside"))) << p;
    }
    EXPECT_EQ("outside", ReadFile(dir.sub("outside/own.txt")));
    // From here aside holds a real file for two refused returns: one to a place already occupied,
    // one through the link. The checks below show that both the occupant and the waiting file keep
    // their content.
    WriteFile(dir.sub("aside"), "taken");
    WriteFile(root + "/f.txt", "new save");
    EXPECT_NE(Err_None, FileHelper::putBackUnder(W(dir.sub("aside")), W(root), W(root + "/f.txt")));
    EXPECT_NE(Err_None, FileHelper::putBackUnder(W(dir.sub("aside")), W(root), W(root + "/out_link/f.txt")));
    EXPECT_EQ("new save", ReadFile(root + "/f.txt"));
    EXPECT_EQ("taken", ReadFile(dir.sub("aside")));
    EXPECT_FALSE(Exists(dir.sub("outside/f.txt")));
}

// Copies into a place under a root never write through a link there.
TEST(FileHelperFiles, CopiesUnderARootNeverWriteThroughALink) {
    TempDir dir("copyunder");
    const std::string root = dir.sub("root");
    WriteFile(dir.sub("outside/own.txt"), "outside");
    WriteFile(dir.sub("src/a.txt"), "A");
    WriteFile(dir.sub("src/sub/b.txt"), "B");
    // Three traps follow: a link to a folder on the way, a link to a file at the final name, and a
    // link inside the destination tree where the copy needs the folder sub.
    fs::create_directories(root + "/backup");
    fs::create_symlink(dir.sub("outside"), root + "/out_link");
    fs::create_symlink(dir.sub("outside/own.txt"), root + "/own_link.txt");
    fs::create_symlink(dir.sub("outside"), root + "/backup/sub");
    const std::wstring r = W(root);
    // The third argument is the root that confines the copy. Each of these four calls would write
    // into the outside folder if links were followed.
    EXPECT_EQ(Err_Name_Conflict, FileHelper::copy_file(W(dir.sub("src/a.txt")), W(root + "/out_link/a.txt"), r));
    EXPECT_EQ(Err_Name_Conflict, FileHelper::copy_file(W(dir.sub("src/a.txt")), W(root + "/own_link.txt"), r));
    EXPECT_EQ(Err_Name_Conflict, FileHelper::copy_dir(W(dir.sub("src")), W(root + "/backup"), r));
    EXPECT_EQ(Err_Name_Conflict, FileHelper::copy_dir(W(dir.sub("src")), W(root + "/out_link/tree"), r));
    // Counting the entries catches new files, and reading own.txt catches an overwrite; together
    // they show the outside folder untouched.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.sub("outside")), fs::directory_iterator()));
    EXPECT_EQ("outside", ReadFile(dir.sub("outside/own.txt")));
    // With no link in the way the same call works and makes the missing copy folder itself.
    EXPECT_EQ(0, FileHelper::copy_dir(W(dir.sub("src")), W(root + "/copy"), r));
    EXPECT_EQ("A", ReadFile(root + "/copy/a.txt"));
    EXPECT_EQ("B", ReadFile(root + "/copy/sub/b.txt"));
}

// Places under a root: a link or FIFO on the way or in the place is never acted through and
// gives 9109; plain places work as the path-only calls do.
TEST(FileHelperFiles, PlacesUnderARootNeverFollowALink) {
    TempDir dir("fh");
    const std::string root = dir.sub("root");
    WriteFile(root + "/f.txt", "file");
    WriteFile(dir.sub("outside/own.txt"), "outside");
    ASSERT_EQ(0, ::symlink(dir.sub("outside").c_str(), (root + "/out").c_str()));
    // Opening a FIFO for reading normally blocks until a writer appears, so a helper that opened
    // it carelessly would hang the test instead of failing it.
    ASSERT_EQ(0, ::mkfifo((root + "/pipe").c_str(), 0600));
    const std::wstring r = W(root);
    auto at = [&](const char* rel) { return W(root + "/" + rel); };
    struct Case {
        const char* what;
        FileHelper::LocalEntry entry;
        // The calls run while the array is being filled, before any refusal below is tried. A
        // link, anything behind it and a FIFO count as Unsynced, not as None, so a caller can tell
        // a blocked place from a free one.
        FileHelper::LocalEntry expected;
    } kinds[] = {
        {"file", FileHelper::entryUnder(r, at("f.txt")), FileHelper::LocalEntry_File},
        {"root", FileHelper::entryUnder(r, r), FileHelper::LocalEntry_Folder},
        {"link", FileHelper::entryUnder(r, at("out")), FileHelper::LocalEntry_Unsynced},
        {"through link", FileHelper::entryUnder(r, at("out/own.txt")), FileHelper::LocalEntry_Unsynced},
        {"fifo", FileHelper::entryUnder(r, at("pipe")), FileHelper::LocalEntry_Unsynced},
        {"missing", FileHelper::entryUnder(r, at("none/x")), FileHelper::LocalEntry_None},
        {"outside the root", FileHelper::entryUnder(r, W(dir.sub("outside/own.txt"))), FileHelper::LocalEntry_None},
    };
    for (const Case& c : kinds) EXPECT_EQ(c.expected, c.entry) << c.what;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    ErrorNo opened = Err_None;
    // These calls also run during initialization, from top to bottom. The refused rename must
    // leave f.txt where it is, because the case-only rename further down starts from it.
    struct Refusal {
        const char* what;
        ErrorNo got;
    } refusals[] = {
        {"make through link", FileHelper::createFoldersUnder(r, at("out/made/deep"))},
        {"remove through link", FileHelper::removeUnder(r, at("out/own.txt"))},
        {"remove tree of link", FileHelper::removeFolderUnder(r, at("out"), true)},
        {"rename out through link", FileHelper::renameNoReplaceUnder(r, at("f.txt"), at("out/f.txt"))},
        {"stat through link", FileHelper::statUnder(r, at("out/own.txt"), size, mtime)},
        {"stat of a fifo", FileHelper::statUnder(r, at("pipe"), size, mtime)},
        {"open a fifo", (FileHelper::openFileUnder(r, at("pipe"), O_RDONLY, 0, opened), opened)},
    };
    for (const Refusal& c : refusals) EXPECT_EQ(Err_Name_Conflict, c.got) << c.what;
    // One entry means that neither the folder "made" nor f.txt arrived outside; own.txt is the one
    // that was there.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.sub("outside")), fs::directory_iterator()));
    EXPECT_EQ("outside", ReadFile(dir.sub("outside/own.txt")));
    // Plain places: folders on the way are made, a case-only rename works, a link goes as a link.
    EXPECT_EQ(0, FileHelper::createFoldersUnder(r, at("a/b/c")));
    // Making folders that already exist succeeds.
    EXPECT_EQ(0, FileHelper::createFoldersUnder(r, at("a/b/c")));
    EXPECT_EQ(0, FileHelper::renameNoReplaceUnder(r, at("f.txt"), at("F.txt")));
    EXPECT_EQ(0, FileHelper::statUnder(r, at("F.txt"), size, mtime));
    // "file" has 4 bytes.
    EXPECT_EQ(4u, size);
    EXPECT_NE(0, FileHelper::removeFolderUnder(r, at("out"), false));  // a link is no folder
    // Removes the link and not what it points to, which the next check confirms.
    EXPECT_EQ(0, FileHelper::removeUnder(r, at("out")));
    EXPECT_TRUE(Exists(dir.sub("outside/own.txt")));
    // Passing true lets a go together with the b/c chain inside it.
    EXPECT_EQ(0, FileHelper::removeFolderUnder(r, at("a"), true));
    EXPECT_FALSE(Exists(root + "/a"));
}

TEST(FileHelperFiles, ExistingCasePathFindsTheRealNames) {
    TempDir dir("fh");
    WriteFile(dir.sub("Docs/Report.txt"), "r");
    // Two folders differing only in case need a case-sensitive file system. Their purpose is to
    // make a request for "Two" ambiguous.
    WriteFile(dir.sub("two/x.txt"), "1");
    WriteFile(dir.sub("TWO/x.txt"), "2");
    const std::string base = dir.path() + "/";
    // Components are resolved one at a time, and an exact match wins over other spellings:
    // "two/X.txt" stays in two although TWO exists, then X.txt becomes x.txt. "Two" matches both
    // folders and neither exactly, so it is kept as asked.
    struct Case {
        const char* asked;
        const char* found;
    } cases[] = {
        {"docs/REPORT.txt", "Docs/Report.txt"},  // each component in its real case
        {"Docs/Report.txt", "Docs/Report.txt"},  // exact names stay
        {"docs/new.txt", "Docs/new.txt"},        // the rest stays from the first missing name
        {"Two/x.txt", "Two/x.txt"},              // two candidates: not resolved
        {"two/X.txt", "two/x.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(W(base + c.found), FileHelper::existingCasePath(W(base), W(base + c.asked))) << c.asked;
}

TEST(FileHelperFiles, RenameAcrossFileSystemsCopies) {
    TempDir dir("fh");
    struct stat a {}, b {};
    // Different device numbers mean different file systems, where a plain rename fails and the
    // data has to be copied. Without a second one this path cannot be exercised.
    if (::stat(dir.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system at hand";
    }
    const std::string src = dir.sub("moving.txt");
    // The process number keeps parallel runs apart. The file lies outside the temporary folder, so
    // it is unlinked by hand at the end.
    const std::string dst = "/dev/shm/corvane-fh-" + std::to_string(::getpid());
    WriteFile(src, "payload");
    // An old time is set on purpose: a copy that failed to carry the time over would show the
    // present and be caught.
    ASSERT_EQ(0, FileHelper::modifyFileLastModTime(W(src), 1500000000));
    EXPECT_EQ(0, FileHelper::rename(W(src), W(dst)));
    EXPECT_FALSE(Exists(src));
    EXPECT_EQ("payload", ReadFile(dst));
    std::int64_t mtime = 0;
    EXPECT_EQ(0, FileHelper::getFileLastMTime(W(dst), mtime));
    EXPECT_EQ(1500000000, mtime);
    ::unlink(dst.c_str());
}

TEST(FileHelperFiles, TakenUpAndReadable) {
    TempDir dir("fh");
    const std::string f = dir.sub("held.txt");
    WriteFile(f, "data");
    fs::create_directories(dir.sub("folder"));
    // A file nobody holds, a folder and a missing path all count as not taken up.
    EXPECT_FALSE(FileHelper::IsFileTakenUp(W(f)));
    EXPECT_FALSE(FileHelper::IsFileTakenUp(W(dir.sub("folder"))));
    EXPECT_FALSE(FileHelper::IsFileTakenUp(W(dir.sub("none"))));
    EXPECT_TRUE(FileHelper::fileIsReadable(W(f)));
    EXPECT_FALSE(FileHelper::fileIsReadable(W(dir.sub("folder"))));
    EXPECT_FALSE(FileHelper::fileIsReadable(W(dir.sub("none"))));

    // Another process holds the file open.
    int ready[2], release[2];
    // Two pipes keep the processes in step: ready tells the parent that the file is open, and
    // release keeps the child alive until the parent has looked.
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(release));
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(f.c_str(), O_RDWR);
        char c = fd >= 0 ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        // Blocks with the file still open. The child holds a copy of the write end too, so closing
        // it in the parent would not wake the child; a byte must be sent.
        if (::read(release[0], &c, 1) < 0) ::_exit(1);
        ::_exit(0);
    }
    char c = 0;
    // Waits for the child's report, so the check below cannot run before the file is open. An 'n'
    // means the open failed.
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ASSERT_EQ('y', c);
    EXPECT_TRUE(FileHelper::IsFileTakenUp(W(f)));
    // Being held open by another process does not stop others from reading on Linux, so the two
    // answers are independent.
    EXPECT_TRUE(FileHelper::fileIsReadable(W(f)));
    ASSERT_EQ(1, ::write(release[1], "x", 1));
    // The child's descriptor is closed by its exit, so the final check has to wait for that.
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    EXPECT_FALSE(FileHelper::IsFileTakenUp(W(f)));
}

TEST(FileHelperFiles, VersionOfOwnModules) {
    char buffer[32];
    // The seeded text reveals whether the buffer was written; for a module that is not one of its
    // own the call must leave it alone.
    std::strcpy(buffer, "unchanged");
    FileHelper::GetCurrentFileVersion(buffer, sizeof(buffer), "libc.so.6");
    EXPECT_STREQ("unchanged", buffer);
    FileHelper::GetCurrentFileVersion(buffer, sizeof(buffer), "libVaultlink.so");
    EXPECT_STREQ(CORVANE_VERSION_TEXT, buffer);
    // Filled without a terminator, so building a string from it is valid only if the call writes
    // one. Three bytes leave room for two characters of the version and the ending zero.
    char tiny[3] = {'z', 'z', 'z'};
    FileHelper::GetCurrentFileVersion(tiny, sizeof(tiny), "libVaultlink.so");
    EXPECT_EQ(std::string(CORVANE_VERSION_TEXT).substr(0, 2), std::string(tiny));
    // A null buffer must be tolerated even with a nonzero size; returning at all is the check.
    FileHelper::GetCurrentFileVersion(nullptr, 10, "libVaultlink.so");
}

// Permission failures need a user to whom permissions apply.
class FileHelperAsUser : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as an unprivileged user";
        // Hands the folder to the unprivileged user, who could otherwise create nothing in it.
        ASSERT_EQ(0, ::chown(dir_.path().c_str(), kNobody, kNobody));
    }
    TempDir dir_{"fhu"};
};

TEST_F(FileHelperAsUser, AccessDeniedTable) {
    const std::string root = dir_.path();
    std::vector<long long> got = InChild(
        [&]() -> std::vector<long long> {
            // The files are made inside the child so that the unprivileged user owns them. They
            // must exist before the modes are tightened, after which nothing could be added to
            // either folder.
            WriteFile(root + "/closed/f.txt", "x");
            WriteFile(root + "/ro/f.txt", "x");
            WriteFile(root + "/src.txt", "x");
            ::chmod((root + "/closed").c_str(), 0);
            ::chmod((root + "/ro").c_str(), 0555);
            std::uint64_t size = 0;
            return {
                FileHelper::getFileSize(W(root + "/closed/f.txt"), size),
                FileHelper::remove(W(root + "/ro/f.txt")),
                FileHelper::createFolder(W(root + "/ro/new")),
                FileHelper::createFolders(W(root + "/ro/new/deeper")),
                FileHelper::copy_file(W(root + "/src.txt"), W(root + "/ro/copy.txt")),
                FileHelper::fileIsReadable(W(root + "/closed/f.txt")) ? 1 : 0,
                FileHelper::is_directory(W(root + "/closed")) ? 1 : 0,
            };
        },
        true);
    // The values follow the order of the calls. The same denial gives 9111 from createFolder but
    // 10 from createFolders. The last 1 holds despite mode 0, since asking what a folder is needs
    // search permission on its parent, not on the folder itself.
    const std::vector<long long> expected = {9111, 9111, 9111, 10, 9111, 0, 1};
    EXPECT_EQ(expected, got);
}

TEST_F(FileHelperAsUser, RemoveFolderWalksReadOnlyFolders) {
    const std::string root = dir_.path();
    std::vector<long long> got = InChild(
        [&]() -> std::vector<long long> {
            // The files come first, as a folder of mode 0555 accepts no new entries from its
            // owner.
            WriteFile(root + "/tree/a/b/f.txt", "x");
            WriteFile(root + "/tree/a/g.txt", "y");
            ::chmod((root + "/tree/a/g.txt").c_str(), 0444);
            ::chmod((root + "/tree/a/b").c_str(), 0555);
            ::chmod((root + "/tree/a").c_str(), 0555);
            // Mode 0555 on a and b forbids deleting what they contain, so success requires making
            // them writable on the way. That is possible because this user owns them.
            return {FileHelper::removeFolder(W(root + "/tree")), Exists(root + "/tree") ? 1 : 0};
        },
        true);
    EXPECT_EQ((std::vector<long long>{0, 0}), got);
}

TEST_F(FileHelperAsUser, RemoveFolderGivesUpAfterOneWalk) {
    const std::string root = dir_.path();
    // A folder of another user inside the tree: neither its mode nor its files can be changed.
    WriteFile(root + "/tree/theirs/f.txt", "x");
    // Root writes all of this and then hands over just the tree folder and mine.txt. The folder
    // theirs stays root's, so the child may neither change its mode nor delete from it.
    WriteFile(root + "/tree/mine.txt", "x");
    ASSERT_EQ(0, ::chown((root + "/tree").c_str(), kNobody, kNobody));
    ASSERT_EQ(0, ::chown((root + "/tree/mine.txt").c_str(), kNobody, kNobody));
    std::vector<long long> got = InChild(
        [&]() -> std::vector<long long> {
            return {FileHelper::removeFolder(W(root + "/tree")), Exists(root + "/tree/theirs/f.txt") ? 1 : 0};
        },
        true);
    // Access denied is reported and the foreign file remains. Whether mine.txt was removed is not
    // checked, so a failed removal may leave part of the tree.
    EXPECT_EQ((std::vector<long long>{9111, 1}), got);
}

TEST_F(FileHelperAsUser, RenameRetriesAccessDenied) {
    const std::string root = dir_.path();
    // Both rounds use the same path, so each child has to clean up after itself.
    for (bool heals : {true, false}) {
        std::vector<long long> got = InChild(
            [&]() -> std::vector<long long> {
                // A rename needs write permission on the folder, so mode 0555 denies it although
                // the user owns the file.
                WriteFile(root + "/box/a.txt", "x");
                ::chmod((root + "/box").c_str(), 0555);
                HookClock clock;
                if (heals) {
                    // Tries one to three are denied, each followed by a sleep. The third sleep
                    // restores the mode, so the fourth try succeeds.
                    clock.fix_on_call = 3;
                    clock.fix = [&] { ::chmod((root + "/box").c_str(), 0755); };
                }
                // The helper uses this clock while the scope lasts, so its waits are recorded and
                // pass at once.
                platform::ScopedClock scoped(&clock);
                long long r = FileHelper::rename(W(root + "/box/a.txt"), W(root + "/box/b.txt"));
                long long slept = static_cast<long long>(clock.TotalSleptMs());
                ::chmod((root + "/box").c_str(), 0755);
                ::unlink((root + "/box/a.txt").c_str());
                ::unlink((root + "/box/b.txt").c_str());
                return {r, slept, clock.calls};
            },
            true);
        // Both rounds sleep 3 times for 1200 ms in total. When nothing heals, the fourth denial is
        // returned straight away, with no further sleep after it.
        const std::vector<long long> expected = {heals ? 0 : 9111, 1200, 3};
        EXPECT_EQ(expected, got) << (heals ? "fourth try succeeds" : "four denials");
    }
}

// A mount point cannot be renamed or removed: the sharing-violation case here.
TEST(FileHelperBusy, MountPointIsInUse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
    TempDir dir("fhb");
    const std::string root = dir.path();
    fs::create_directories(root + "/mnt");
    WriteFile(root + "/tree/file.txt", "x");
    fs::create_directories(root + "/tree/mnt");
    std::vector<long long> got = InChild(
        [&]() -> std::vector<long long> {
            // The mounts belong to the child's own namespace and vanish with it, so no unmount is
            // needed. A refused mount returns an empty result, which the parent treats as a reason
            // to skip.
            if (::mount("tmpfs", (root + "/mnt").c_str(), "tmpfs", 0, nullptr) != 0 ||
                ::mount("tmpfs", (root + "/tree/mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
                return {};
            }
            platform::ManualClock clock;
            platform::ScopedClock scoped(&clock);
            long long renamed = FileHelper::rename(W(root + "/mnt"), W(root + "/moved"));
            long long removed = FileHelper::removeFolder(W(root + "/tree"));
            // The sleep count is read after both calls, so 0 covers the rename and the removal: a
            // busy path is reported at once, unlike a denied rename, which is retried.
            return {renamed, static_cast<long long>(clock.SleepCalls()), removed};
        },
        false, true);
    // Distinguishes a system that does not allow private mounts from a wrong result, which would
    // have three numbers.
    if (got.empty()) GTEST_SKIP() << "private mounts are not available here";
    EXPECT_EQ((std::vector<long long>{9110, 0, 9110}), got);
}
