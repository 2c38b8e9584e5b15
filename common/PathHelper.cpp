/*
 * Turns wide paths into UTF-8 text with "/" separators for Boost.Filesystem and the C library, and
 * builds path joins, folder changes, listings and file hashing on that. File-system calls get
 * their path through FsPath or ToUtf8GenericPath, and names read back pass through FromUtf8.
 * Library exceptions become a logged line, an error text or a TessaryError record in three small
 * wrappers that run the operation as a lambda, while a few functions such as PathExists and
 * ParentPathOf let them through. Folder listings feed a queue that ListLocalTree drains. No state
 * is kept between calls; results travel through the caller's out parameters.
 */
#include "common/PathHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/filesystem.hpp>

#include "common/LogTools.h"
#include "common/PathKey.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = boost::filesystem;
using tessary::filesystem::make_local_xfile;
using tessary::filesystem::xfile;

namespace {

// The library path of a wide path: generic form, UTF-8.
fs::path FsPath(const std::wstring& path) {
    // On a POSIX system a backslash is an ordinary file-name character, so it must become "/"
    // before the library splits the path into components.
    return fs::path(ToUtf8(GetGenericPath(path)));
}

std::wstring FromFsPath(const fs::path& path) {
    return FromUtf8(path.string());
}

// Gives every wrapped failure the one file-system code; the cause survives only in the message
// text.
void SetRecord(TessaryError& record, const std::exception& e) {
    record.code = kTessaryFileSystem;
    record.message = AnsiToUnicode(e.what());
}

void SetFsError(FsErrorInfo* error, const fs::filesystem_error& e) {
    if (!error) return;
    error->code = e.code().value();
    error->message = e.what();
}

bool IsSeparator(wchar_t c) {
    return c == L'/' || c == L'\\';
}

// op(), or `failed` with the library's message logged when it throws.
template <typename Result, typename Op>
Result OrLogged(Result failed, Op op) {
    // Result is deduced from `failed`, so callers pass a value of the exact return type, such as
    // std::wstring(). Only exceptions derived from std::exception are caught.
    try {
        return op();
    } catch (const std::exception& e) {
        // The message goes in as an argument because it can contain a path, and a "%" in that path
        // would otherwise be read as a format directive.
        LogTools::WriteLogA("%s", e.what());
        return failed;
    }
}

// op(), or `failed` with the library's message in text when it throws.
template <typename Result, typename Op>
Result OrText(std::string& text, Result failed, Op op) {
    try {
        return op();
    } catch (const std::exception& e) {
        // text is written only on a throw; after a success it still holds whatever the caller had
        // in it.
        text = e.what();
        return failed;
    }
}

// op(), or false with the error in record when it throws.
template <typename Op>
bool OrRecord(TessaryError& record, Op op) {
    try {
        return op();
    } catch (const std::exception& e) {
        SetRecord(record, e);
        return false;
    }
}

// Creates the folder and its missing parents; throws on failure.
bool MakeFolders(const std::wstring& path) {
    const fs::path p = FsPath(path);
    // create_directories returns false when it had nothing to create, so an existing folder has to
    // be answered with true before that call.
    if (fs::is_directory(p)) return true;
    return fs::create_directories(p);
}

}  // namespace

// ---------------------------------------------------------------- path parts

std::wstring GetPathFileName(const std::wstring& path) {
    return OrLogged(std::wstring(), [&] { return FromFsPath(FsPath(path).filename()); });
}

std::wstring GetPathExtension(const std::wstring& path) {
    return OrLogged(std::wstring(), [&] { return FromFsPath(FsPath(path).extension()); });
}

std::wstring GetPathStem(const std::wstring& path) {
    return OrLogged(std::wstring(), [&] { return FromFsPath(FsPath(path).stem()); });
}

std::wstring GetParentPath(const std::wstring& path) {
    return OrLogged(std::wstring(), [&] { return FromFsPath(FsPath(path).parent_path()); });
}

// Unlike GetParentPath this lets a library error through, so RenameInPlace can turn it into its
// error record instead of going on with an empty parent.
std::wstring ParentPathOf(const std::wstring& path) {
    return FromFsPath(FsPath(path).parent_path());
}

std::wstring GetNativePathString(const std::wstring& path) {
    return path;
}

std::wstring GetGenericPath(const std::wstring& path) {
    std::wstring out = path;
    std::replace(out.begin(), out.end(), L'\\', L'/');
    return out;
}

std::wstring GetSingleSlashPath(const std::wstring& path) {
    std::wstring out;
    out.reserve(path.size());
    for (wchar_t c : path) {
        if (!IsSeparator(c)) {
            out.push_back(c);
        } else if (out.empty() || out.back() != L'/') {
            // Only the first separator of a run is written: "a\\\\b//c/" becomes "a/b/c/". A
            // closing separator stays, and a leading "//" shrinks to "/".
            out.push_back(L'/');
        }
    }
    return out;
}

std::wstring GetGenericFileName(const std::wstring& path) {
    return FromFsPath(FsPath(path).filename());
}

std::string ToUtf8GenericPath(const std::wstring& path) {
    return ToUtf8(GetGenericPath(path));
}

std::wstring GetRelativePath(const std::wstring& base, const std::wstring& path) {
    const std::wstring generic_base = GetGenericPath(base);
    const std::wstring generic_path = GetGenericPath(path);
    // Only the lengths are compared, not the characters, so the caller must already know that base
    // is a prefix. The separator after base stays in the result: "/a/b" and "/a/b/c.txt" give
    // "/c.txt", while base "/a/b/" gives "c.txt".
    if (generic_base.size() > generic_path.size()) return std::wstring();
    return generic_path.substr(generic_base.size());
}

// ---------------------------------------------------------------- tests and joins

bool IsSubPathOf(const std::wstring& base, const std::wstring& path) { return PathKey::AtOrBelow(base, path); }

std::wstring CombinePath(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    std::wstring tail = name;
    // At most one leading separator is dropped from name: "/a" with "/b" gives "/a/b", but "/a"
    // with "//b" gives "/a//b".
    if (IsSeparator(tail.front())) tail.erase(0, 1);
    std::wstring head = folder;
    if (!IsSeparator(head.back())) head.push_back(L'/');
    return head + tail;
}

void AppendPath(fs::path& path, const std::wstring& name) {
    path /= fs::path(ToUtf8(GetGenericPath(name)));
}

void AppendPath(std::wstring& path, const std::wstring& name) {
    if (name.empty()) return;
    // Text is only ever added here, never removed, so "/a/" and "/b" join to "/a//b", where
    // CombinePath would give "/a/b". An empty path takes name as it is, without a separator in
    // front.
    if (path.empty() || IsSeparator(path.back()) || IsSeparator(name.front())) {
        path += name;
    } else {
        path += L'/';
        path += name;
    }
}

namespace {

template <typename S>
S ParentCloudPath(const S& path) {
    typedef typename S::value_type C;
    S p = path;
    // The leading "/" guarantees that the search below finds a separator, so pos is always a valid
    // index. "a/b" is handled as "/a/b" and gives "/a"; "/a" finds its separator at 0 and gives an
    // empty text, as does an empty path.
    if (p.empty() || p.front() != C('/')) p.insert(p.begin(), C('/'));
    // The braces build a set of two characters. With parentheses the same arguments would mean a
    // count and a character, that is 47 backslashes.
    const std::size_t pos = p.find_last_of(S{C('/'), C('\\')});
    return p.substr(0, pos);
}

}  // namespace

std::string GetParentCloudPathA(const std::string& path) {
    return ParentCloudPath(path);
}

std::wstring GetParentCloudPathW(const std::wstring& path) {
    return ParentCloudPath(path);
}

bool IsStemEndWith(const std::wstring& suffix, const std::wstring& path) {
    const std::wstring stem = GetPathStem(path);
    // The size test comes first because the unsigned subtraction would wrap for a stem shorter
    // than suffix. "/x/report_bak.txt" has the stem "report_bak" and matches "_bak"; an empty
    // suffix matches every stem.
    return stem.size() >= suffix.size() && stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool FindFilesByExtension(const std::vector<std::wstring>& endings, const std::wstring& folder,
                          std::vector<std::wstring>& found) {
    if (folder.empty()) return false;
    try {
        const fs::path dir = FsPath(folder);
        if (!fs::is_directory(dir)) return false;
        // found is cleared only once the folder has proved usable. After an earlier return it
        // still holds the caller's old entries, so the result must be checked before found is
        // read.
        found.clear();
        std::vector<std::string> wanted;
        for (const std::wstring& e : endings) wanted.push_back(platform::AsciiLower(UnicodeToAnsi(e)));
        for (fs::directory_iterator it(dir), end; it != end; ++it) {
            // symlink_status looks at the entry itself, so a link to a regular file is passed over
            // as well.
            if (it->symlink_status().type() != fs::regular_file) continue;
            const std::string full = it->path().string();
            if (!platform::IsValidUtf8(full)) continue;
            bool match = wanted.empty();
            if (!match) {
                const std::string name = platform::AsciiLower(it->path().filename().string());
                const std::string ext = platform::AsciiLower(it->path().extension().string());
                for (const std::string& e : wanted) {
                    // An ending may come with or without its dot: ".log" matches "x.log" only as a
                    // real extension, while "log" also matches a file named "catalog". An empty
                    // ending matches every name.
                    if (ext == e || (name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)) {
                        match = true;
                        break;
                    }
                }
            }
            if (match) found.push_back(FromUtf8(full));
        }
    } catch (const std::exception& e) {
        LogTools::WriteLogA("%s", e.what());
        return false;
    }
    return !found.empty();
}

// ---------------------------------------------------------------- file-system wrappers

bool PathExists(const std::wstring& path) {
    // symlink_status examines the link and not its target, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(FsPath(path)));
}

int IsPathExist(std::string& text, const std::wstring& path) {
    return OrText(text, -1, [&] { return PathExists(path) ? 1 : 0; });
}

bool CreateDirs(const std::wstring& path, std::string& text) {
    return OrText(text, false, [&] { return MakeFolders(path); });
}

bool CreateDirsEx(const std::wstring& path, TessaryError& record) {
    return OrRecord(record, [&] { return MakeFolders(path); });
}

bool RemoveAllPath(std::string& text, const std::wstring& path) {
    return OrText(text, false, [&] {
        // The count of removed entries is dropped on purpose: a path that is already gone removes
        // nothing and still counts as success.
        fs::remove_all(FsPath(path));
        return true;
    });
}

bool RemoveAllPathEx(TessaryError& record, const std::wstring& path) {
    return OrRecord(record, [&] {
        fs::remove_all(FsPath(path));
        return true;
    });
}

bool RenameInPlace(const std::wstring& path, const std::wstring& new_name, TessaryError& record) {
    return OrRecord(record, [&] {
        const fs::path from = FsPath(path);
        // The new name comes from outside (a server or the user): it must stay in the folder.
        if (new_name.empty() || new_name == L"." || new_name == L".." ||
            new_name.find_first_of(L"/\\") != std::wstring::npos || new_name.find(L'\0') != std::wstring::npos) {
            throw fs::filesystem_error("boost::filesystem::rename", from, fs::path(ToUtf8(new_name)),
                                       boost::system::error_code(EINVAL, boost::system::system_category()));
        }
        fs::path to = FsPath(ParentPathOf(path));
        AppendPath(to, new_name);
        fs::rename(from, to);
        return true;
    });
}

bool CopyFileFailIfExists(TessaryError& record, const std::wstring& destination, const std::wstring& source) {
    return OrRecord(record, [&] {
        const fs::path from = FsPath(source);
        const fs::path to = FsPath(destination);
        // The source is tested without following it, because opening a link would copy the
        // contents of its target. ELOOP is also the error open gives for a link under O_NOFOLLOW.
        if (fs::is_symlink(fs::symlink_status(from))) {
            throw fs::filesystem_error("boost::filesystem::copy_file", from, to,
                                       boost::system::error_code(ELOOP, boost::system::system_category()));
        }
        // Byte copy: boost's copy_file fails between file systems (EXDEV from copy_file_range).
        if (int err = platform::CopyFileBytes(from.string(), to.string(), true)) {
            throw fs::filesystem_error("boost::filesystem::copy_file", from, to,
                                       boost::system::error_code(err, boost::system::system_category()));
        }
        return true;
    });
}

FILE* OpenLocalFile(const std::wstring& path, const char* mode) {
    if (!mode) return nullptr;
    std::string m = mode;
    // The "e" mode flag sets close-on-exec at the moment of opening, which leaves no gap in which
    // a child process could inherit the descriptor.
    if (m.find('e') == std::string::npos) m += 'e';
    FILE* f = std::fopen(ToUtf8GenericPath(path).c_str(), m.c_str());
    if (!f) return nullptr;
    struct stat st;
    // fopen can open a folder for reading and fail only at the first read, so folders are turned
    // away here. errno is set after fclose, which may change it.
    if (::fstat(::fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

FILE* OpenLocalFileNoFollow(const std::wstring& path) {
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer. O_NOFOLLOW
    // covers the last component only; links in the parent folders are still followed.
    const int fd = ::open(ToUtf8GenericPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    // The type is checked on the open descriptor, so the file tested is the file that will be
    // read. O_NONBLOCK was needed only for the open and is cleared again before the stream is
    // handed out.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // st starts zeroed, so a failed fstat also reads as "not a regular file" and reports
        // ENXIO. The value is saved because close may overwrite errno.
        const int err = S_ISREG(st.st_mode) ? errno : ENXIO;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "rb");
    // Until fdopen succeeds the descriptor belongs to this function; afterwards fclose on the
    // stream closes it.
    if (!f) ::close(fd);
    return f;
}

bool RemoveFolderExcept(const std::wstring& path, FsErrorInfo* error) {
    if (error) {
        error->code = 0;
        error->message.clear();
    }
    const fs::path p = FsPath(path);
    try {
        // A missing folder makes remove_all succeed with nothing removed, so it returns true here
        // and does not reach the walk.
        fs::remove_all(p);
        return true;
    } catch (const std::exception&) {
    }
    // The walk repairs permissions on its way, which the plain removal does not. It empties the
    // folder but leaves it in place, hence the rmdir after it.
    if (!RemoveFolderExceptImpl(path, error, std::set<std::wstring>())) return false;
    if (::rmdir(p.c_str()) == 0) return true;
    if (error) {
        // errno is copied first, because building the message allocates and makes other calls that
        // may change it.
        const int err = errno;
        error->code = err;
        error->message = fs::filesystem_error("rmdir", p, boost::system::error_code(err, boost::system::system_category())).what();
    }
    return false;
}

bool RemoveFolderExceptImpl(const std::wstring& folder, FsErrorInfo* error, const std::set<std::wstring>& keep) {
    bool result = true;
    try {
        const fs::path dir = FsPath(folder);
        // Entries can be removed only from a writable folder: the counterpart of clearing the
        // read-only attribute.
        struct stat st;
        // Listing needs the read bit, removing entries needs write and search, so all three owner
        // bits are restored: mode 0500 becomes 0700. lstat keeps the chmod from reaching through a
        // link.
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU)
            ::chmod(dir.c_str(), st.st_mode | S_IRWXU);
        for (fs::directory_iterator it(dir), end; it != end; ++it) {
            const fs::path entry = it->path();
            if (!keep.empty()) {
                std::wstring keyed = FromFsPath(entry);
                // keep holds full paths with backslashes, compared exactly. For folder "/a/b" the
                // entry "c" is looked up as "\\a\\b\\c", so the caller must spell the folder part
                // the same way in both arguments.
                std::replace(keyed.begin(), keyed.end(), L'/', L'\\');
                if (keep.count(keyed)) continue;
            }
            const fs::file_type type = it->symlink_status().type();
            if (type == fs::directory_file) {
                // The recursion gets an empty keep set, so protection covers direct children of
                // the first folder only; everything inside an entry that is not kept goes. It
                // empties the subfolder, and remove_all then takes the folder itself.
                result = RemoveFolderExceptImpl(FromFsPath(entry), error, std::set<std::wstring>());
                fs::remove_all(entry);
            } else {
                // Only regular files get the write bit, since changing permissions on a link would
                // act on its target. A failure here is ignored because the remove that follows
                // decides the outcome.
                if (type == fs::regular_file) {
                    boost::system::error_code ignored;
                    fs::permissions(entry, fs::add_perms | fs::owner_write, ignored);
                }
                fs::remove(entry);
            }
        }
    } catch (const fs::filesystem_error& e) {
        SetFsError(error, e);
        return false;
    }
    return result;
}

// ---------------------------------------------------------------- listing

namespace {

const char kNotValidPath[] = "不是一个合法的路径";
const char kNotFolder[] = "不是一个目录";

bool ListFolder(const std::wstring& folder, std::deque<xfile_ptr>* to_visit, std::vector<xfile_ptr>& records,
                std::string& text, const std::function<bool(const xfile_ptr&)>* skip) {
    try {
        const fs::path dir = FsPath(folder);
        // exists and is_directory follow links, so a folder named directly through a link is
        // listed, although links found inside it are skipped.
        if (!fs::exists(dir)) {
            text = UnicodeToAnsi(folder) + kNotValidPath;
            return false;
        }
        if (!fs::is_directory(dir)) {
            text = UnicodeToAnsi(folder) + kNotFolder;
            return false;
        }
        for (fs::directory_iterator it(dir), end; it != end; ++it) {
            const std::string full = it->path().string();
            if (!platform::IsValidUtf8(full)) {
                LogTools::WriteLogA("跳过名称不是UTF-8的文件:%s", full.c_str());
                continue;
            }
            const fs::file_type type = it->symlink_status().type();
            if (type != fs::directory_file && type != fs::regular_file) {
                LogTools::WriteLogA("跳过符号链接或特殊文件:%s", full.c_str());
                continue;
            }
            // One entry without a record ends the whole listing with false. Records are appended
            // and never cleared, so those of earlier entries stay in the vector.
            xfile_ptr record = make_local_xfile(FromUtf8(full), text);
            if (!record) return false;
            // The skip test runs before both lists are filled, so a skipped folder is neither
            // reported nor queued. A null pointer and an empty function both mean that nothing is
            // skipped.
            if (skip && *skip && (*skip)(record)) continue;
            // Type 0 is a folder and type 1 a file. Without a queue the listing stays at one
            // level.
            if (to_visit && record->type == 0) to_visit->push_back(record);
            records.push_back(record);
        }
    } catch (const std::exception& e) {
        text = e.what();
        return false;
    }
    return true;
}

}  // namespace

bool ListLocalDirectory(std::deque<xfile_ptr>& to_visit, const std::wstring& folder, std::vector<xfile_ptr>& records,
                        std::string& text) {
    return ListFolder(folder, &to_visit, records, text, nullptr);
}

bool ListLocalDirectoryEx(const std::wstring& folder, std::vector<xfile_ptr>& records, std::string& text,
                          const std::function<bool(const xfile_ptr&)>& skip) {
    return ListFolder(folder, nullptr, records, text, &skip);
}

bool IsFileEntry(const xfile_ptr& record) {
    return record && record->type == 1;
}

bool ListLocalTree(std::vector<xfile_ptr>& records, const std::wstring& root, std::string& text,
                   const std::function<bool()>& stop) {
    std::deque<xfile_ptr> to_visit;
    if (!ListLocalDirectory(to_visit, root, records, text)) return false;
    while (!to_visit.empty()) {
        // The front record stays queued during the call because its path is passed by reference.
        // Subfolders found meanwhile join the back of the queue, which gives the breadth-first
        // order.
        if (!ListLocalDirectory(to_visit, to_visit.front()->path, records, text)) return false;
        // A stop returns false like an error but sets no text, and the records gathered so far
        // remain. The root listing itself is not followed by a stop check.
        if (stop && stop()) return false;
        to_visit.pop_front();
    }
    return true;
}

// ---------------------------------------------------------------- hashing

bool SameSha1Hex(const std::string& a, const std::string& b) {
    // Only length and letter case are handled; the characters are not checked to be hex digits.
    // Two empty texts compare equal, so a caller with a possibly missing digest must test for that
    // itself.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool CalcFileSha1(const std::wstring& path, std::string& hex, std::string& text) {
    xfile_ptr record = make_local_xfile(path, text);
    if (!record) return false;
    if (record->type != 1) {
        text = UnicodeToAnsi(path) + "不是一个文件";
        return false;
    }
    // An empty file is answered from the constant without being opened.
    if (record->size == 0) {
        hex = kEmptySha1Hex;
        return true;
    }
    LocalFilePtr file(OpenLocalFileNoFollow(path));
    if (!file) {
        text = fs::filesystem_error("fopen", FsPath(path), boost::system::error_code(errno, boost::system::system_category())).what();
        return false;
    }
    // The length hashed is the size recorded before the file was opened. The LocalFilePtr closes
    // the stream on return, whether or not hashing succeeds.
    return Tools::GetOpenFileSha1(file.get(), record->size, nullptr, hex);
}
