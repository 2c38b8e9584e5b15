/*
 * Creates folders and reads, replaces and copies whole files with plain system calls, reporting
 * most failures as an errno value. Reads and writes interrupted by a signal are repeated, short
 * writes are continued, and an error is saved before cleanup can overwrite errno. Replacement and
 * copying remove their unfinished output when a step fails.
 */
#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // rename

namespace platform {

bool MakeDirs(const std::string& dir, mode_t mode) {
    if (dir.empty()) return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // Starting at size - 2 skips a trailing slash: for "/a/b/" the search starts at index 3 and
    // finds the slash at 2, so the parent is "/a".
    auto pos = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
    if (pos != std::string::npos && pos > 0 && !MakeDirs(dir.substr(0, pos), mode)) return false;
    // EEXIST counts as success because another process may create the folder after the stat above.
    return mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

int MakePrivateFolder(const std::string& dir) {
    // MakeDirs returns false without setting errno when dir exists but is no folder; the zero lets
    // that case become ENOTDIR.
    errno = 0;
    if (!MakeDirs(dir, 0700)) return errno ? errno : ENOTDIR;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return EACCES;
    // Runs after the owner check, so another user's folder is never changed. Mode 0755 & 077
    // leaves 055, which triggers the chmod.
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return errno;
    return 0;
}

int ReadFileBytes(const std::string& path, std::string* content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    // A failed open leaves *content as it was; a failed read leaves the bytes read so far.
    content->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            return err;
        }
        if (n == 0) break;
        content->append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return 0;
}

int ReplaceFileBytes(const std::string& path, const std::string& bytes, mode_t mode, bool sync) {
    auto slash = path.find_last_of('/');
    // The temporary file must share path's folder because rename cannot cross file systems. "/a/b"
    // gives "/a/.replace.XXXXXX", a bare "b" gives "./.replace.XXXXXX".
    std::string tmp = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/.replace.XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) return errno;
    fchmod(fd, mode);
    int err = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The sync comes before the rename, so that the new name does not reach the disk ahead of its
    // bytes.
    if (!err && sync && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) unlink(tmp.c_str());
    return err;
}

namespace {

// One write may take less than asked: if 40000 of 65536 bytes go out, the next round asks for
// 25536.
int WriteAll(int fd, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        ssize_t w = write(fd, data + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

}  // namespace

int CopyOpenFileBytes(int in, int out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (int err = WriteAll(out, buffer, static_cast<std::size_t>(n))) return err;
    }
}

int CopyFileBytes(const std::string& from, const std::string& to, bool fail_if_exists) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : (errno ? errno : EINVAL);
        close(in);
        return err;
    }
    struct stat target {};
    // Device and inode are compared, not paths, so a hard link or symbolic link to the source is
    // caught too.
    if (!fail_if_exists && stat(to.c_str(), &target) == 0 && target.st_dev == st.st_dev &&
        target.st_ino == st.st_ino) {
        close(in);  // truncating the target would destroy the source
        return EBUSY;
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC);
    int out = open(to.c_str(), flags, st.st_mode & 0777);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    int err = CopyOpenFileBytes(in, out);
    close(in);
    if (close(out) != 0 && !err) err = errno;
    // Without fail_if_exists an earlier target was already truncated, so after a failure neither
    // its old bytes nor its name remain.
    if (err) unlink(to.c_str());
    return err;
}

}  // namespace platform
