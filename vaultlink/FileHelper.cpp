/*
 * Does file and folder work on wide-string paths, which are turned into UTF-8 and passed to
 * Boost.Filesystem, system calls or platform helpers. Failures are turned from errno into a
 * Windows code and then into an ErrorNo, with most of them logged on the way. Calls without a root
 * take the path as named; calls with one treat it as a place below that root and do not work
 * through links there. For a guarded move, take stampOf first and hand the stamp to
 * replaceUnchanged or takeOutUnchanged, which compare it again around the move.
 */
#include "vaultlink/FileHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>

#include <boost/filesystem.hpp>

#include "common/LogTools.h"
#include "common/Tools.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file_lease.h"
#include "platform/folders.h"
#include "platform/fs_nofollow.h"
#include "platform/guid.h"
#include "platform/names.h"
#include "platform/module.h"
#include "platform/text.h"
#include "version.h"

namespace fs = boost::filesystem;

namespace FileHelper {
namespace {

// Numbers of the ErrorNo enum kept as int for the mapping below; for example 12 is
// Err_Local_FileNotExist and 9110 is Err_File_In_Use. Code turns them into the enum.
constexpr int kOk = 0;
constexpr int kFileSystem = 10;
constexpr int kFileMissing = 12;
constexpr int kFileInUse = 9110;
constexpr int kAccessDenied = 9111;
constexpr int kPathNotFound = 9112;

ErrorNo Code(int value) { return static_cast<ErrorNo>(value); }

std::string Narrow(const std::wstring& path) { return platform::WideToUtf8(path); }
fs::path ToPath(const std::wstring& path) { return fs::path(Narrow(path)); }

void Report(const std::string& text, const char* method, int line) {
    LogTools::WriteErrorReportA(text, "FileHelper", method, line);
}

// Uses only the number of the error, so it has to be an errno value, as Boost reports for system
// calls on this platform.
std::uint32_t WinCodeOf(const boost::system::error_code& ec) {
    return platform::WinErrorFromErrno(ec.value());
}

// A missing folder on the way and a name that is too long share 9112; a code not listed here
// becomes the general 10.
int MapWinCode(std::uint32_t code) {
    switch (code) {
        case platform::kErrorFileNotFound: return kFileMissing;
        case platform::kErrorPathNotFound:
        case platform::kErrorFilenameExcedRange: return kPathNotFound;
        case platform::kErrorAccessDenied: return kAccessDenied;
        case platform::kErrorSharingViolation: return kFileInUse;
        default: return kFileSystem;
    }
}

std::string ErrorText(const std::string& message, std::uint32_t code) {
    return message + "错误码:" + std::to_string(code);
}

// Looks at a link itself, not at what it points to, so a dangling link still counts as present.
bool LStat(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

// Only the owner's write bit decides: 0464 is read-only here although the group may write.
bool IsReadOnlyMode(mode_t mode) { return (mode & S_IWUSR) == 0; }

// "Normal" here: the owner may write (and enter folders); nothing is read-only.
bool SetNormal(const std::string& path, const struct stat& st) {
    // chmod follows links and would change the file behind it, so a link is left alone and counts
    // as done.
    if (S_ISLNK(st.st_mode)) return true;
    mode_t wanted = st.st_mode & 07777;
    // A file with 0444 becomes 0644 and a folder with 0555 becomes 0755; the other bits stay.
    wanted |= S_ISDIR(st.st_mode) ? S_IRWXU : S_IWUSR;
    // Without this, a file that is already writable but belongs to someone else would fail on a
    // needless chmod.
    if (wanted == (st.st_mode & 07777)) return true;
    return ::chmod(path.c_str(), wanted) == 0;
}

// Wraps an errno in the exception type Boost throws, so callers need one catch for both sources of
// failure.
[[noreturn]] void ThrowCopyError(const fs::path& from, const fs::path& to, int err) {
    throw fs::filesystem_error("FileHelper::copy_file", from, to,
                               boost::system::error_code(err, boost::system::system_category()));
}

// Copies the bytes of one file, replacing the target; a partial target is removed again.
void CopyContents(const fs::path& from, const fs::path& to) {
    if (int err = platform::CopyFileBytes(from.string(), to.string(), false)) ThrowCopyError(from, to, err);
}

// Copies one regular file and keeps its last-write time (moves between file systems).
void MoveByCopy(const fs::path& from, const fs::path& to) {
    // Read while the source still exists. The source is removed last, so a failed copy or a failed
    // time change leaves it in place.
    std::time_t mtime = fs::last_write_time(from);
    CopyContents(from, to);
    fs::last_write_time(to, mtime);
    fs::remove(from);
}

// Walks a folder that could not be removed at once: files are made writable and deleted,
// subfolders are emptied the same way and removed.
ErrorNo WalkAndRemove(const fs::path& folder) {
    struct stat st {};
    // Deleting an entry needs write and search rights on the folder that holds it, so the folder
    // is opened up before its entries are visited.
    if (LStat(folder.string(), &st)) SetNormal(folder.string(), st);
    try {
        for (fs::directory_iterator it(folder), end; it != end; ++it) {
            const fs::path entry = it->path();
            fs::file_status status = it->symlink_status();
            // The type is that of the entry itself, so a link to a folder is deleted as a link and
            // the folder behind it is not entered.
            if (status.type() != fs::directory_file) {
                struct stat est {};
                // The result is not needed: if the change fails and matters, the remove below
                // throws.
                if (LStat(entry.string(), &est)) SetNormal(entry.string(), est);
                fs::remove(entry);
            } else {
                // The first failure ends the whole walk and is passed up through each level; what
                // was deleted before stays deleted.
                ErrorNo inner = WalkAndRemove(entry);
                if (inner != Code(kOk)) return inner;
                fs::remove_all(entry);
            }
        }
    } catch (const fs::filesystem_error& e) {
        return PostFileSystemErr(e);
    }
    return Code(kOk);
}

}  // namespace

// Shared end of the catch blocks: logs Boost's text, which names the paths, together with the
// Windows code, and returns the mapped result.
ErrorNo PostFileSystemErr(const fs::filesystem_error& error) {
    const std::uint32_t code = WinCodeOf(error.code());
    Report(ErrorText(error.what(), code), "FileHelper::PostFileSystemErr", __LINE__);
    return Code(MapWinCode(code));
}

// Does not throw: a path that cannot be examined counts as missing. Links are followed, so a
// dangling link is missing too, unlike in LStat.
bool exists(const std::wstring& path) {
    boost::system::error_code ec;
    return fs::exists(ToPath(path), ec);
}

bool is_directory(const std::wstring& path) { return Tools::PathIsDirectoryW(path); }

ErrorNo getFileSize(const std::wstring& path, std::uint64_t& size) {
    // Set first, so a caller that ignores the result sees 0 after a failure.
    size = 0;
    try {
        size = fs::file_size(ToPath(path));
        return Code(kOk);
    } catch (const fs::filesystem_error& e) {
        return PostFileSystemErr(e);
    } catch (...) {
        return Code(kFileSystem);
    }
}

// On failure mtime keeps the caller's value, whereas the unsigned getFileTime sets it to 0 first.
ErrorNo getFileLastMTime(const std::wstring& path, std::int64_t& mtime) {
    try {
        mtime = static_cast<std::int64_t>(fs::last_write_time(ToPath(path)));
        return Code(kOk);
    } catch (const fs::filesystem_error& e) {
        return PostFileSystemErr(e);
    } catch (...) {
        return Code(kFileSystem);
    }
}

ErrorNo getFileTime(const std::wstring& path, std::uint64_t& mtime) {
    mtime = 0;
    try {
        mtime = static_cast<std::uint64_t>(fs::last_write_time(ToPath(path)));
        return Code(kOk);
    } catch (const fs::filesystem_error& e) {
        return PostFileSystemErr(e);
    } catch (...) {
        return Code(kFileSystem);
    }
}

ErrorNo getFileTime(const std::wstring& path, std::string& mtime) {
    try {
        std::time_t t = fs::last_write_time(ToPath(path));
        struct tm local {};
        // Converts to local time, so the text depends on the time zone of the machine. On failure
        // the caller's string is not touched.
        if (!::localtime_r(&t, &local)) return Code(kFileSystem);
        char text[64];
        // tm_year counts from 1900 and tm_mon from 0: 124 and 2 give "2024-03".
        std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        mtime = text;
        return Code(kOk);
    } catch (const fs::filesystem_error& e) {
        return PostFileSystemErr(e);
    } catch (...) {
        return Code(kFileSystem);
    }
}

ErrorNo modifyFileLastModTime(const std::wstring& path, std::int64_t mtime) {
    try {
        // Takes whole seconds, so a fraction in the earlier file time is not kept.
        fs::last_write_time(ToPath(path), static_cast<std::time_t>(mtime));
        return Code(kOk);
    } catch (const fs::filesystem_error& e) {
        return PostFileSystemErr(e);
    }
}

ErrorNo GetFileName(const std::wstring& fullPath, std::wstring& fileName) {
    // Same limits as the split into folder, name and extension: each part at most 255.
    constexpr std::size_t kMaxPart = 255;
    // "/data/report.tar.gz" splits into a folder of 6 characters, the stem "report.tar" of 10 and
    // the extension ".gz" of 3. Only the last dot counts, and the dot belongs to the extension.
    const std::size_t slash = fullPath.find_last_of(L'/');
    const std::size_t folderLen = slash == std::wstring::npos ? 0 : slash + 1;
    std::wstring name = fullPath.substr(folderLen);
    const std::size_t dot = name.find_last_of(L'.');
    const std::size_t stemLen = dot == std::wstring::npos ? name.size() : dot;
    const std::size_t extLen = name.size() - stemLen;
    // Lengths are in wide characters, not UTF-8 bytes. When a part is too long, fileName keeps its
    // old value.
    if (folderLen > kMaxPart || stemLen > kMaxPart || extLen > kMaxPart) return Code(kFileSystem);
    fileName = name;
    return Code(kOk);
}

std::wstring uniquePathAt(const std::wstring& folder) {
    std::wstring guid = Tools::CreateGuidW();
    // The name is appended as it is, so folder has to end with a slash: "/tmp/" gives a name
    // inside it, "/tmp" one beside it.
    return folder + (guid.empty() ? std::wstring(L"temp.tmp") : guid);
}

bool IsFileTakenUp(const std::wstring& path) { return platform::IsFileOpenElsewhere(Narrow(path)); }

bool fileIsReadable(const std::wstring& path) {
    // Really opens the file, so the system judges the rights. O_NONBLOCK keeps the open from
    // hanging on a pipe that has no writer.
    int fd = ::open(Narrow(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // Opening a folder for reading succeeds on Linux, so folders are ruled out here.
    bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    ::close(fd);
    return ok;
}

// Answers 0 both for a full drive and when nothing could be determined, so a caller cannot tell
// the two apart.
std::uint64_t getfile_diskAvailSpace(const std::wstring& path) {
    if (path.empty()) return 0;
    fs::path p = ToPath(path);
    boost::system::error_code ec;
    // The nearest existing folder on the way up stands for the drive of the path.
    while (!p.empty() && !fs::exists(p, ec)) p = p.parent_path();
    // A relative path of which no part exists runs out of parents and ends here.
    if (p.empty()) return 0;
    struct statvfs vfs {};
    if (::statvfs(p.string().c_str(), &vfs) != 0) return 0;
    // Counts the blocks open to ordinary users, without the reserve kept for root: 1000 blocks of
    // 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

// Makes one level only, so the parent must exist. A folder that is already there is no error for
// Boost and gives success.
ErrorNo createFolder(const std::wstring& path) {
    try {
        fs::create_directory(ToPath(path));
        return Code(kOk);
    } catch (const fs::filesystem_error& e) {
        return PostFileSystemErr(e);
    }
}

ErrorNo createFolders(const std::wstring& path) {
    if (exists(path)) return Code(kOk);
    boost::system::error_code ec;
    fs::create_directories(ToPath(path), ec);
    // Whatever the cause, the caller gets the general code 10; the mapped Windows code goes only
    // into the log.
    if (ec) {
        char text[64];
        std::snprintf(text, sizeof(text), "Create directory failed.Error code:%d, path=",
                      static_cast<int>(WinCodeOf(ec)));
        Report(text + Narrow(path), "FileHelper::createFolders", __LINE__);
        return Code(kFileSystem);
    }
    return Code(kOk);
}

ErrorNo remove(const std::wstring& path) {
    const std::string p = Narrow(path);
    struct stat st {};
    // Nothing to delete counts as success, so repeated calls do no harm.
    if (!LStat(p, &st)) return Code(kOk);
    // Only logged, not refused: an empty folder is still removed below, while one with contents
    // fails there.
    if (S_ISDIR(st.st_mode)) {
        Report(p + "不是文件，使用remove删除可能失败,请使用remove_all", "FileHelper::remove", __LINE__);
    } else if (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode)) {
        SetNormal(p, st);
    }
    try {
        fs::remove(fs::path(p));
        return Code(kOk);
    } catch (const fs::filesystem_error& e) {
        return PostFileSystemErr(e);
    }
}

// Tries the quick way first and takes the slower walk, which changes permissions, only when that
// fails. The first attempt may already have deleted part of the tree; the walk goes on with what
// is left, and a last remove_all takes the emptied folder.
ErrorNo removeFolder(const std::wstring& path) {
    const fs::path p = ToPath(path);
    try {
        fs::remove_all(p);
        return Code(kOk);
    } catch (const fs::filesystem_error&) {
    }
    ErrorNo walked = WalkAndRemove(p);
    if (walked != Code(kOk)) return walked;
    try {
        fs::remove_all(p);
        return Code(kOk);
    } catch (const fs::filesystem_error& e) {
        return PostFileSystemErr(e);
    }
}

// An existing target file is replaced. attempt counts the retries already made: from 0, denied
// access leads to waits of 200, 400 and 600 ms, and the fourth failure is returned.
ErrorNo rename(const std::wstring& from, const std::wstring& to, int attempt) {
    const fs::path src = ToPath(from);
    const fs::path dst = ToPath(to);
    try {
        try {
            fs::rename(src, dst);
        } catch (const fs::filesystem_error& e) {
            // A rename cannot cross file systems; a regular file is then copied and deleted
            // instead. Folders, links and other errors go on to the outer catch.
            if (e.code().value() != EXDEV || !fs::is_regular_file(fs::symlink_status(src))) throw;
            MoveByCopy(src, dst);
        }
        return Code(kOk);
    } catch (const fs::filesystem_error& e) {
        // Also catches failures of MoveByCopy, so a copy that is denied access is retried in the
        // same way.
        if (WinCodeOf(e.code()) == platform::kErrorAccessDenied && attempt < 3) {
            platform::SleepMs(static_cast<std::uint32_t>((attempt + 1) * 200));
            Report("重命名【" + Narrow(from) + "】到【" + Narrow(to) + "】失败，拒绝访问，重试一次",
                   "FileHelper::rename", __LINE__);
            return rename(from, to, attempt + 1);
        }
        return PostFileSystemErr(e);
    }
}

namespace {

// Does for a bare errno what PostFileSystemErr does for an exception: logs it with both paths and
// maps it.
ErrorNo RenameErrno(const std::string& from, const std::string& to, int err) {
    Report("重命名【" + from + "】到【" + to + "】失败:" + std::strerror(err), "FileHelper::renameNoReplace", __LINE__);
    return Code(MapWinCode(platform::WinErrorFromErrno(err)));
}

// The check for an existing target and the rename are one step in the kernel, so no file can slip
// in between them.
int RenameAt2NoReplace(const std::string& from, const std::string& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// Renames src to dst without replacing anything there; a change of letter case only goes through
// a temporary name in the same folder. rename answers 0 or an errno; failed maps a failure.
ErrorNo RenameKeepingTargets(const std::string& src, const std::string& dst,
                             const std::function<int(const std::string&, const std::string&)>& rename,
                             const std::function<ErrorNo(const std::string&, const std::string&, int)>& failed) {
    // Identical names need no work, and the missing-file case is not looked at here.
    if (src == dst) return Code(kOk);
    // Only ASCII letters are folded: a change from "É" to "é" counts as different names and goes
    // the direct way.
    if (platform::AsciiLower(src) != platform::AsciiLower(dst)) {
        const int err = rename(src, dst);
        return err == 0 ? Code(kOk) : failed(src, dst, err);
    }
    // Where letter case does not count, the new spelling is already taken by the file itself and a
    // rename that refuses existing targets would fail. So "/a/Foo" goes to "/a/.corvcase" plus a
    // fresh GUID and from there to "/a/foo".
    platform::Guid guid;
    if (!platform::NewGuid(&guid)) return Code(kFileSystem);
    const std::size_t slash = src.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : src.substr(0, slash + 1);
    const std::string temp = folder + ".corvcase" + platform::GuidToString(guid);
    if (int err = rename(src, temp)) return failed(src, temp, err);
    const int err = rename(temp, dst);
    if (err == 0) return Code(kOk);
    // The second step failed, so the file gets its old name back. Only if that fails too is the
    // temporary name logged, since the file then stays under it.
    if (rename(temp, src) != 0) Report("临时名称【" + temp + "】未能恢复", "FileHelper::renameNoReplace", __LINE__);
    return failed(temp, dst, err);
}

}  // namespace

ErrorNo renameNoReplace(const std::wstring& from, const std::wstring& to) {
    // Both paths are resolved as named, links on the way included; renameNoReplaceUnder is the
    // variant bound to a root.
    return RenameKeepingTargets(Narrow(from), Narrow(to), RenameAt2NoReplace, RenameErrno);
}

namespace {

std::int64_t Nanoseconds(const struct timespec& t) {
    // One number makes the times easy to compare: 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

// The folder that holds path, opened without following a link below root (an empty root: the
// folder as named), and the name of path in it; 0 or an errno value.
int OpenHolder(const std::string& root, const std::string& path, platform::UniqueFd* dir, std::string* name) {
    if (!root.empty()) return platform::OpenParentUnder(root, path, dir, name);
    const std::size_t slash = path.find_last_of('/');
    // "a.txt" is held by ".", "/a.txt" by "/" and "/d/a.txt" by "/d".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    // O_PATH needs no read permission on the folder and is enough for the later calls relative to
    // it. The open handle stays on this folder even if its path is renamed meanwhile.
    dir->reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir->valid() ? 0 : errno;
}

// A stamp that matches no other (present, no identity).
FileStamp UnknownStamp() {
    FileStamp stamp;
    stamp.present = true;
    return stamp;
}

FileStamp StampAt(int dir, const std::string& name) {
    FileStamp stamp;
    struct stat st {};
    // Only these two errors show that nothing is there. Any other gives the unknown stamp, so an
    // entry that cannot be read is not taken for a free place.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENOTDIR ? stamp : UnknownStamp();
    stamp.present = true;
    stamp.dev = static_cast<std::uint64_t>(st.st_dev);
    stamp.ino = static_cast<std::uint64_t>(st.st_ino);
    stamp.mode = static_cast<std::uint32_t>(st.st_mode);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.mtime_ns = Nanoseconds(st.st_mtim);
    stamp.ctime_ns = Nanoseconds(st.st_ctim);
    return stamp;
}

// The same file with the same content as far as its size and modification time tell. A move
// changes the change time, so that is compared only where nothing was moved in between.
bool SameFile(const FileStamp& a, const FileStamp& b, bool with_ctime) {
    // Inode 0 marks the unknown stamp. Checking a is enough, because b has to carry the same inode
    // below.
    if (!a.present || !b.present || a.ino == 0) return false;
    return a.dev == b.dev && a.ino == b.ino && a.mode == b.mode && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           (!with_ctime || a.ctime_ns == b.ctime_ns);
}

// One end of a move: the folder that holds it and its name there.
struct Place {
    platform::UniqueFd dir;
    std::string name;
    // Flags 0 replaces the target, RENAME_NOREPLACE refuses an existing one and RENAME_EXCHANGE
    // swaps both ends. On false, errno holds the reason and must be read before another call.
    bool Move(const Place& to, unsigned flags) const {
        return ::renameat2(dir.get(), name.c_str(), to.dir.get(), to.name.c_str(), flags) == 0;
    }
    FileStamp Stamp() const { return StampAt(dir.get(), name); }
};

}  // namespace

FileStamp stampOf(const std::wstring& path, const std::wstring& root) {
    Place place;
    const int err = OpenHolder(Narrow(root), Narrow(path), &place.dir, &place.name);
    // Without the holding folder there can be nothing at path, so the stamp says absent;
    // replaceUnchanged then expects a free place.
    if (err == ENOENT || err == ENOTDIR) return FileStamp();
    return err == 0 ? place.Stamp() : UnknownStamp();
}

// Puts from in place of to only if to still matches the stamp taken earlier; otherwise
// Err_File_Conflict. An absent stamp means that to must still be free.
ErrorNo replaceUnchanged(const std::wstring& from, const std::wstring& to, const FileStamp& expected,
                         const std::wstring& root) {
    const std::string src = Narrow(from);
    const std::string dst = Narrow(to);
    Place source;
    Place target;
    // Only the target is bound to root; from is taken as named. Both folders stay open, so all the
    // moves below work on the same two folders.
    int err = OpenHolder(std::string(), src, &source.dir, &source.name);
    if (err == 0) err = OpenHolder(Narrow(root), dst, &target.dir, &target.name);
    if (err != 0) return RenameErrno(src, dst, err);
    // With nothing expected at the target, the kernel's own refusal is the whole check.
    if (!expected.present) {
        if (source.Move(target, RENAME_NOREPLACE)) return Code(kOk);
        if (errno == EEXIST) return Err_File_Conflict;
        return RenameErrno(src, dst, errno);
    }
    if (!S_ISREG(static_cast<mode_t>(expected.mode))) {
        // Only a file is replaced: never a folder, a link or an entry that could not be read.
        Report("【" + dst + "】不是文件，未覆盖", "FileHelper::replaceUnchanged", __LINE__);
        return Code(kFileSystem);
    }
    // Nothing has been moved yet, so the change time is compared as well; after the exchange it
    // would differ even for an untouched file.
    if (!SameFile(target.Stamp(), expected, true)) return Err_File_Conflict;
    // Taken before the exchange, to recognise this file again if it has to be swapped back.
    const FileStamp mine = source.Stamp();
    // The exchange takes whatever is at the target in one step, and the check below looks at
    // exactly that file: a save replacing the target or writing into it before the exchange is
    // seen, never lost.
    if (!source.Move(target, RENAME_EXCHANGE)) {
        err = errno;
        // One of the two ends has vanished since the check, which counts as a change by someone
        // else.
        if (err == ENOENT) return Err_File_Conflict;
        if (err != EINVAL) return RenameErrno(src, dst, err);
        // A file system without exchanges: the plain move right after the check.
        if (source.Move(target, 0)) return Code(kOk);
        return RenameErrno(src, dst, errno);
    }
    // After the exchange the former target lies under the source's name. The move has touched its
    // change time, so that is left out.
    if (SameFile(source.Stamp(), expected, false)) {
        // The new content is already in place, so a leftover old file is only logged and the
        // result stays success.
        if (::unlinkat(source.dir.get(), source.name.c_str(), 0) != 0)
            Report("旧文件【" + src + "】未能删除", "FileHelper::replaceUnchanged", __LINE__);
        return Code(kOk);
    }
    // The target changed after the stamp: it goes back. A save landing between the two exchanges
    // comes back to the target too, and the one it replaced stays at from.
    if (!source.Move(target, RENAME_EXCHANGE)) {
        Report("文件【" + dst + "】未能换回", "FileHelper::replaceUnchanged", __LINE__);
        return Err_File_Conflict;
    }
    // Say the exchange brought out B instead of the expected file, and a save then put C over ours
    // at the target. Swapping back gives B at the target and C at from; C is not our file, so a
    // third exchange puts C at the target and leaves B at from.
    if (!SameFile(source.Stamp(), mine, false) && !source.Move(target, RENAME_EXCHANGE))
        Report("文件【" + dst + "】未能换回", "FileHelper::replaceUnchanged", __LINE__);
    return Err_File_Conflict;
}

// Moves the file or folder at path to aside if it still matches the stamp, so the caller can deal
// with it out of reach of its old name. Only path is bound to root; aside is taken as named.
ErrorNo takeOutUnchanged(const std::wstring& root, const std::wstring& path, const std::wstring& aside,
                         const FileStamp& expected) {
    const std::string place_path = Narrow(path);
    const std::string aside_path = Narrow(aside);
    const mode_t kind = static_cast<mode_t>(expected.mode) & S_IFMT;
    // An absent or unknown stamp has no file type to match, and links and special files are
    // refused as well.
    if (!expected.present || (kind != S_IFREG && kind != S_IFDIR)) {
        Report("【" + place_path + "】不是文件或目录，未移出", "FileHelper::takeOutUnchanged", __LINE__);
        return Code(kFileSystem);
    }
    Place place;
    Place out;
    int err = OpenHolder(Narrow(root), place_path, &place.dir, &place.name);
    if (err == 0) err = OpenHolder(std::string(), aside_path, &out.dir, &out.name);
    // Covers both ends: a missing folder for aside gives the same answer as a missing path.
    if (err == ENOENT) return Code(kFileMissing);
    if (err != 0) return RenameErrno(place_path, aside_path, err);
    // A move changes the change time, so that is compared before it: a write that put the old
    // size and time back is seen too.
    auto matches = [&](const FileStamp& stamp, bool with_ctime) {
        if (kind == S_IFREG) return SameFile(stamp, expected, with_ctime);
        // A folder is matched by identity and mode only, because its size and times change
        // whenever entries come or go inside it.
        return stamp.present && stamp.dev == expected.dev && stamp.ino == expected.ino && stamp.mode == expected.mode;
    };
    const FileStamp now = place.Stamp();
    if (!now.present) return Code(kFileMissing);
    if (!matches(now, true)) return Err_File_Conflict;
    // An entry already at aside is kept, and the failure is reported.
    if (!place.Move(out, RENAME_NOREPLACE)) {
        if (errno == ENOENT) return Code(kFileMissing);
        return RenameErrno(place_path, aside_path, errno);
    }
    // Checks what was really moved, since the entry may have changed after the first look. On a
    // conflict it stays at aside; putBackUnder can return it.
    return matches(out.Stamp(), false) ? Code(kOk) : Err_File_Conflict;
}

// Finds how the parts of path below base are really spelled on disk. With "docs/A.txt" under "/s",
// asking for "/s/Docs/a.TXT" gives "/s/docs/A.txt".
std::wstring existingCasePath(const std::wstring& base, const std::wstring& path) {
    std::string at = Narrow(base);
    const std::string whole = Narrow(path);
    // Compared as text: a path that does not begin with base is returned as it came.
    if (whole.compare(0, at.size(), at) != 0) return path;
    while (!at.empty() && at.back() == '/') at.pop_back();
    // Counts base with its trailing slashes, which were taken off at, so that the position fits
    // the whole path.
    std::size_t pos = Narrow(base).size();
    struct stat st;
    while (pos < whole.size()) {
        while (pos < whole.size() && whole[pos] == '/') ++pos;
        if (pos >= whole.size()) break;
        std::size_t end = whole.find('/', pos);
        if (end == std::string::npos) end = whole.size();
        const std::string name = whole.substr(pos, end - pos);
        std::string found;
        // The exact spelling wins, even if another entry differs from it only in case, and saves
        // reading the folder.
        if (LStat(at + "/" + name, &st)) {
            found = name;
        } else {
            const std::string key = platform::AsciiLower(name);
            int matches = 0;
            if (DIR* dir = ::opendir(at.empty() ? "/" : at.c_str())) {
                while (dirent* entry = ::readdir(dir)) {
                    if (platform::AsciiLower(entry->d_name) != key) continue;
                    found = entry->d_name;
                    ++matches;
                }
                ::closedir(dir);
            }
            // No match means the rest does not exist yet; several leave no way to choose. Either
            // way the rest is appended as it was asked for, after the parts already found.
            if (matches != 1) return platform::Utf8ToWide(at + "/" + whole.substr(pos));
        }
        at += "/" + found;
        pos = end;
    }
    // The loop drops trailing slashes; one is put back so that a folder path keeps its form.
    if (!whole.empty() && whole.back() == '/') at += "/";
    return platform::Utf8ToWide(at);
}

namespace {
// Declared ahead because it is defined below, next to the error mapping it uses.
ErrorNo CopyFileUnder(const std::string& from, const std::string& root, const std::string& to);
}  // namespace

ErrorNo copy_file(const std::wstring& from, const std::wstring& to, const std::wstring& root) {
    // With a root, a link at the source or on the way to the target is refused instead of
    // followed.
    if (!root.empty()) return CopyFileUnder(Narrow(from), Narrow(root), Narrow(to));
    try {
        CopyContents(ToPath(from), ToPath(to));
        return Code(kOk);
    } catch (const fs::filesystem_error& e) {
        const std::uint32_t code = WinCodeOf(e.code());
        Report(ErrorText(e.what(), code), "FileHelper::copy_file", __LINE__);
        return Code(MapWinCode(code));
    }
}

// Merges from into to: existing folders are used and files of the same name replaced. The first
// failure ends the copy, and what was copied up to then stays.
ErrorNo copy_dir(const std::wstring& from, const std::wstring& to, const std::wstring& root) {
    if (!exists(from)) return Code(kFileMissing);
    auto make_folder = [&root](const std::wstring& folder) {
        if (!root.empty()) return createFoldersUnder(root, folder);
        return exists(folder) ? Code(kOk) : createFolders(folder);
    };
    ErrorNo made = make_folder(to);
    if (made != Code(kOk)) return made;
    try {
        for (fs::directory_iterator it(ToPath(from)), end; it != end; ++it) {
            std::wstring source = platform::Utf8ToWide(it->path().string());
            std::wstring target = source;
            // The entry's path begins with from, so that part is swapped for to: copying "/a" to
            // "/b" turns "/a/x" into "/b/x".
            const std::size_t at = target.find(from);
            if (at != std::wstring::npos) target.replace(at, from.size(), to);
            const fs::file_type type = it->symlink_status().type();
            ErrorNo result = Code(kOk);
            if (type == fs::directory_file) {
                result = make_folder(target);
                if (result == Code(kOk)) result = copy_dir(source, target, root);
            } else if (type == fs::regular_file) {
                // The old target goes first, so the copy does not fail on a read-only file or
                // write through a link at that place.
                result = root.empty() ? remove(target) : removeUnder(root, target);
                if (result == Code(kOk)) result = copy_file(source, target, root);
            }
            // Links and special files are not followed or copied.
            if (result != Code(kOk)) return result;
        }
    } catch (const fs::filesystem_error& e) {
        return PostFileSystemErr(e);
    }
    return Code(kOk);
}

ErrorNo setAttribute(const std::wstring& path, FileAttribute_e attribute) {
    const std::string p = Narrow(path);
    struct stat st {};
    const bool known = LStat(p, &st);
    bool ok = true;
    std::uint32_t code = 0;
    if (attribute == FileAttribute_ReadOnly || attribute == FileAttribute_Hidden) {
        // An unreadable path reports every attribute as set.
        if (!known) return Code(kOk);
        if (attribute == FileAttribute_ReadOnly) {
            // chmod would act on the file behind a link, so a link is reported as done without a
            // change.
            if (S_ISLNK(st.st_mode) || IsReadOnlyMode(st.st_mode)) return Code(kOk);
            // Takes write permission from owner, group and others: 0664 becomes 0444.
            ok = ::chmod(p.c_str(), (st.st_mode & 07777) & ~(S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
            if (!ok) code = platform::WinErrorFromErrno(errno);
        } else {
            // Hidden means a name that begins with a dot; it cannot be given to another name.
            if (fs::path(p).filename().string().rfind('.', 0) == 0) return Code(kOk);
            ok = false;
            code = platform::kErrorNotSupported;
        }
    } else {
        // Every other attribute value means "normal": the owner can write again. Here, unlike
        // above, a path that cannot be examined is a failure.
        ok = known && SetNormal(p, st);
        if (!ok) code = platform::WinErrorFromErrno(errno);
    }
    if (!ok) {
        Report(std::string("设置文件(夹)属性失败。") + "错误码:" + std::to_string(code) + " " + p,
               "FileHelper::setAttribute", __LINE__);
        // The exact code is only in the log; the caller gets the general file error.
        return Code(kFileSystem);
    }
    return Code(kOk);
}

namespace {

ErrorNo UnderErrno(int err, const char* what, const std::string& path) {
    if (err == 0) return Code(kOk);
    // ELOOP tells of a link and ENXIO of an entry of another kind. Both become a name conflict,
    // because something that is neither a plain file nor a folder holds the name.
    if (err == ELOOP || err == ENXIO) {
        Report(std::string(what) + ": 符号链接或特殊文件，不经由它操作: " + path, "FileHelper::Under", __LINE__);
        return Err_Name_Conflict;
    }
    if (err == EINVAL) {
        Report(std::string(what) + ": 路径不在同步目录下: " + path, "FileHelper::Under", __LINE__);
        return Code(kFileSystem);
    }
    // A missing entry is an ordinary answer for callers, so it is mapped but not logged.
    if (err != ENOENT) Report(std::string(what) + ": " + std::strerror(err) + ": " + path, "FileHelper::Under", __LINE__);
    return Code(MapWinCode(platform::WinErrorFromErrno(err)));
}

// copy_file with a root: from opened without following a link, to as a place under root.
ErrorNo CopyFileUnder(const std::string& from, const std::string& root, const std::string& to) {
    // O_NOFOLLOW covers only the last part of the path; links in the folders above it are still
    // followed.
    platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    // The type is read from the opened file, so it belongs to exactly what is copied. Anything but
    // a regular file becomes ENXIO and ends as a name conflict.
    int err = !in.valid() ? errno : ::fstat(in.get(), &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ENXIO;
    platform::UniqueFd out;
    // The target is opened only after the source has passed its checks, so a bad source does not
    // empty an existing file.
    if (err == 0) err = platform::OpenFileUnder(root, to, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777, &out);
    if (err == 0) {
        err = platform::CopyOpenFileBytes(in.get(), out.get());
        // Some write errors show up only at close, so its result counts. release gives up
        // ownership first, or the descriptor would be closed twice.
        if (::close(out.release()) != 0 && err == 0) err = errno;
        // Removes a partial copy; the result is ignored so that the first error is the one
        // reported.
        if (err != 0) platform::RemoveUnder(root, to, false);
    }
    return UnderErrno(err, "copy_file", from + " -> " + to);
}

}  // namespace

LocalEntry entryUnder(const std::wstring& root, const std::wstring& path) {
    platform::EntryKind kind = platform::EntryKind::kNone;
    const int err = platform::EntryKindUnder(Narrow(root), Narrow(path), &kind);
    // A link in the way means that something is there which is not to be touched, which differs
    // from nothing being there. Other errors count as nothing.
    if (err == ELOOP) return LocalEntry_Unsynced;
    if (err != 0) return LocalEntry_None;
    switch (kind) {
        case platform::EntryKind::kFile: return LocalEntry_File;
        case platform::EntryKind::kFolder: return LocalEntry_Folder;
        case platform::EntryKind::kNone: return LocalEntry_None;
        default: return LocalEntry_Unsynced;
    }
}

ErrorNo statUnder(const std::wstring& root, const std::wstring& path, std::uint64_t& size, std::int64_t& mtime) {
    platform::EntryKind kind = platform::EntryKind::kNone;
    struct stat st {};
    const std::string p = Narrow(path);
    int err = platform::EntryKindUnder(Narrow(root), p, &kind, &st);
    // Unsuitable kinds are turned into errno values, so that they take the same mapping as real
    // failures.
    if (err == 0 && kind == platform::EntryKind::kNone) err = ENOENT;
    if (err == 0 && kind != platform::EntryKind::kFile && kind != platform::EntryKind::kFolder) err = ENXIO;
    if (err != 0) return UnderErrno(err, "statUnder", p);
    // A folder reports size 0. size and mtime are written only on success.
    size = kind == platform::EntryKind::kFile ? static_cast<std::uint64_t>(st.st_size) : 0;
    mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return Code(kOk);
}

ErrorNo createFoldersUnder(const std::wstring& root, const std::wstring& path) {
    const std::string base = Narrow(root);
    const std::string p = Narrow(path);
    std::string rel;
    // Refuses a path outside root before anything is made. If path is root itself, the rest is
    // empty and nothing is created.
    if (int err = platform::RelativeUnder(base, p, &rel)) return UnderErrno(err, "createFoldersUnder", p);
    std::string made;
    std::size_t start = 0;
    while (start < rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end > start) {
            // Grows by one folder per round and skips empty parts: "a//b" makes "a" and then
            // "a/b".
            made += (made.empty() ? "" : "/") + rel.substr(start, end - start);
            int err = platform::MakeFolderUnder(base, made);
            // Already there is fine only for a folder. A file in the way becomes ENOTDIR; anything
            // else becomes ELOOP and so a name conflict.
            if (err == EEXIST) {
                platform::EntryKind kind = platform::EntryKind::kNone;
                err = platform::EntryKindUnder(base, made, &kind);
                if (err == 0 && kind != platform::EntryKind::kFolder)
                    err = kind == platform::EntryKind::kFile ? ENOTDIR : ELOOP;
            }
            if (err != 0) return UnderErrno(err, "createFoldersUnder", p);
        }
        start = end + 1;
    }
    return Code(kOk);
}

ErrorNo removeUnder(const std::wstring& root, const std::wstring& path) {
    const std::string p = Narrow(path);
    int err = platform::RemoveUnder(Narrow(root), p, false);
    // The entry is gone either way, so deleting twice is no error.
    if (err == ENOENT) err = 0;
    return UnderErrno(err, "removeUnder", p);
}

ErrorNo removeFolderUnder(const std::wstring& root, const std::wstring& path, bool with_contents) {
    const std::string p = Narrow(path);
    int err = with_contents ? platform::RemoveTreeUnder(Narrow(root), p) : platform::RemoveUnder(Narrow(root), p, true);
    if (err == ENOENT) err = 0;
    // Without with_contents a filled folder is a normal refusal, so it is returned without a log
    // entry.
    if (err == ENOTEMPTY && !with_contents) return Code(kFileSystem);
    return UnderErrno(err, "removeFolderUnder", p);
}

ErrorNo renameNoReplaceUnder(const std::wstring& root, const std::wstring& from, const std::wstring& to) {
    const std::string base = Narrow(root);
    // Shares the case-change detour with renameNoReplace; only the rename step and the error
    // mapping are bound to root.
    return RenameKeepingTargets(
        Narrow(from), Narrow(to),
        [&base](const std::string& a, const std::string& b) { return platform::RenameUnder(base, a, b, true); },
        [](const std::string& a, const std::string& b, int err) {
            return UnderErrno(err, "renameNoReplaceUnder", a + " -> " + b);
        });
}

// Reverse of takeOutUnchanged. If something new has appeared at path it is kept, and the entry
// stays at aside.
ErrorNo putBackUnder(const std::wstring& aside, const std::wstring& root, const std::wstring& path) {
    const std::string from = Narrow(aside);
    const std::string to = Narrow(path);
    Place out;
    Place place;
    int err = OpenHolder(std::string(), from, &out.dir, &out.name);
    if (err == 0) err = OpenHolder(Narrow(root), to, &place.dir, &place.name);
    if (err == 0 && !out.Move(place, RENAME_NOREPLACE)) err = errno;
    return err == 0 ? Code(kOk) : UnderErrno(err, "putBackUnder", from + " -> " + to);
}

int openFileUnder(const std::wstring& root, const std::wstring& path, int flags, int mode, ErrorNo& error) {
    platform::UniqueFd fd;
    const std::string p = Narrow(path);
    error = UnderErrno(platform::OpenFileUnder(Narrow(root), p, flags, static_cast<mode_t>(mode), &fd),
                       "openFileUnder", p);
    if (error != Code(kOk)) return -1;
    // The caller now owns the descriptor and has to close it. On failure the answer is -1 and
    // error tells why.
    return fd.release();
}

// Leaves the buffer untouched for a foreign or unloaded module, so the caller should empty it
// first. A null or empty name means the running program.
void GetCurrentFileVersion(char* buffer, std::size_t size, const char* moduleName) {
    if (!buffer || size == 0) return;
    const std::string name = moduleName ? moduleName : "";
    const std::string file =
        name.empty() ? platform::ExecutableFileName() : name;
    // Only this product's own files carry its version.
    static const char* const kOwnFiles[] = {CORVANE_EXE_NAME, PEERHOP_EXE_NAME, VAULTLINK_MODULE_NAME,
                                            CORVEXT_MODULE_NAME};
    bool own = false;
    // The comparison is exact, including letter case, and takes a bare file name without a folder.
    for (const char* own_name : kOwnFiles) own = own || file == own_name;
    if (!own) return;
    if (!name.empty() && platform::LoadedModulePath(name).empty()) return;
    // strncpy writes no end mark when the text is cut, so the next line sets it: a size of 4 turns
    // "1.2.3" into "1.2".
    std::strncpy(buffer, CORVANE_VERSION_TEXT, size - 1);
    buffer[size - 1] = '\0';
}

}  // namespace FileHelper
