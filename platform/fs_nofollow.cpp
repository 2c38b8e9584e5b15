/*
 * Looks up, opens, creates, removes and renames entries below a root folder without following
 * symbolic links beneath it. A path is first made relative to the root and split into names, then
 * each folder is opened from the descriptor of the one before, and the final call acts on a single
 * name in its open parent. Renaming a folder or swapping it for a link during the walk therefore
 * cannot redirect the steps that follow. Links in the root path itself are followed. Functions
 * return 0 or an errno value.
 */
#include "platform/fs_nofollow.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace platform {

namespace {

// Splits a relative path into names; EINVAL for "." or "..".
int SplitNames(const std::string& rel, std::vector<std::string>* names) {
    // Empty names are dropped, so "a//b/" gives "a" and "b", and an empty path gives no names,
    // which stands for the root itself.
    names->clear();
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string name = rel.substr(start, end - start);
        if (name == "." || name == "..") return EINVAL;
        if (!name.empty()) names->push_back(std::move(name));
        start = end + 1;
    }
    return 0;
}

// Tells why openat refused `name` in `dir` as a folder: a link, or something else.
int WhyNotFolder(int dir, const std::string& name, int err) {
    // With O_DIRECTORY and O_NOFOLLOW a link can be reported as ENOTDIR, just like a file, so the
    // entry is looked at again. If it is a folder after all, or cannot be examined, the first
    // error stands, for example EACCES.
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return err;
}

// There is no O_NOFOLLOW here, so a root that is reached through a link works.
int OpenRoot(const std::string& root, UniqueFd* fd) {
    if (root.empty()) return EINVAL;
    fd->reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd->valid() ? 0 : errno;
}

// Opens the folder reached through names[0, count) below the root, one name at a time.
int WalkFolders(const std::string& root, const std::vector<std::string>& names, std::size_t count,
                bool last_readable, UniqueFd* out) {
    UniqueFd dir;
    if (int err = OpenRoot(root, &dir)) return err;
    for (std::size_t i = 0; i < count; ++i) {
        // O_PATH needs no read permission on the folder and is enough as a base for the *at calls.
        // Listing needs O_RDONLY, so with last_readable and names "a", "b" the walk opens a with
        // O_PATH and b for reading. With count 0 the root's own descriptor is returned.
        const int access = (i + 1 == count && last_readable) ? O_RDONLY : O_PATH;
        UniqueFd next(::openat(dir.get(), names[i].c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return WhyNotFolder(dir.get(), names[i], errno);
        dir = std::move(next);
    }
    *out = std::move(dir);
    return 0;
}

// Leaves names empty when path is the root; callers treat that case separately or refuse it.
int Names(const std::string& root, const std::string& path, std::vector<std::string>* names) {
    std::string rel;
    if (int err = RelativeUnder(root, path, &rel)) return err;
    return SplitNames(rel, names);
}

EntryKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::kFile;
    if (S_ISDIR(mode)) return EntryKind::kFolder;
    if (S_ISLNK(mode)) return EntryKind::kLink;
    return EntryKind::kOther;
}

// closedir also closes the descriptor that fdopendir took over.
struct DirCloser {
    void operator()(DIR* d) const {
        if (d) ::closedir(d);
    }
};

// Lets the owner list, enter and change the folder.
void OpenUp(int folder) {
    struct stat st;
    // Mode 0555 becomes 0755; the set-id and sticky bits are kept by the 07777 mask. A failure is
    // not reported here, since the calls that need the permission report their own.
    if (::fstat(folder, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(folder, (st.st_mode & 07777) | S_IRWXU);
}

// Removes everything inside the open folder, never leaving it through a link.
int RemoveContents(int folder, int depth) {
    // Every level of nesting keeps descriptors open and uses stack, so the recursion has a limit.
    if (depth > 4096) return ELOOP;
    OpenUp(folder);
    // fdopendir takes ownership of its descriptor, so it gets a duplicate; folder itself is still
    // needed for the *at calls below and belongs to the caller.
    const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return errno;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir) {
        const int err = errno;
        ::close(listing);
        return err;
    }
    // All names are collected before anything is removed, because deleting entries during readdir
    // may change what it returns.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Someone else removed the entry first, which is the wanted result.
            if (errno == ENOENT) continue;
            return errno;
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A subfolder its owner may not read, such as one with mode 0300, refuses the open. It
            // gets the owner bits and one more try.
            if (!sub.valid() && errno == EACCES && ::fchmodat(folder, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) == 0)
                sub.reset(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) return WhyNotFolder(folder, name, errno);
            // The content goes first, as AT_REMOVEDIR accepts only an empty folder.
            if (int err = RemoveContents(sub.get(), depth + 1)) return err;
        }
        // A link is not S_ISDIR under AT_SYMLINK_NOFOLLOW, so the link itself is unlinked and its
        // target stays.
        if (::unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
            return errno;
    }
    return 0;
}

}  // namespace

// Compares text only and does not touch the disk; "." and ".." are refused later by SplitNames. A
// path without a leading slash is taken as already relative to the root.
int RelativeUnder(const std::string& root, const std::string& path, std::string* rel) {
    if (path.empty() || path[0] != '/') {
        *rel = path;
        return 0;
    }
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Trailing slashes of the root are gone by now, so root "/srv/data/" and path "/srv/data/x"
    // share the prefix "/srv/data" and leave "/x", whose leading slash SplitNames ignores.
    if (path.compare(0, base.size(), base) != 0) return EINVAL;
    if (path.size() == base.size()) {
        rel->clear();
        return 0;
    }
    // The prefix must end at a name boundary, or "/srv/database" would pass as lying below
    // "/srv/data". For base "/" the slash is part of the prefix, so "/etc" leaves "etc".
    if (base != "/" && path[base.size()] != '/') return EINVAL;
    *rel = path.substr(base.size());
    return 0;
}

// A missing entry, parent or root is no error: the result is 0 with kNone, so callers must check
// kind as well. A link is reported as kLink, not as what it points to. *st describes the entry
// only when kind is not kNone.
int EntryKindUnder(const std::string& root, const std::string& path, EntryKind* kind, struct stat* st) {
    *kind = EntryKind::kNone;
    struct stat local;
    if (!st) st = &local;
    std::vector<std::string> names;
    if (int err = Names(root, path, &names)) return err;
    if (names.empty()) {
        UniqueFd dir;
        if (int err = OpenRoot(root, &dir)) return err == ENOENT ? 0 : err;
        if (::fstat(dir.get(), st) != 0) return errno;
        *kind = EntryKind::kFolder;
        return 0;
    }
    UniqueFd parent;
    // Only ENOENT means absent; a file or link in the place of a parent folder still gives ENOTDIR
    // or ELOOP.
    if (int err = WalkFolders(root, names, names.size() - 1, false, &parent)) return err == ENOENT ? 0 : err;
    if (::fstatat(parent.get(), names.back().c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    *kind = KindOf(st->st_mode);
    return 0;
}

// Opens the last folder for reading, so that its entries can be listed from the descriptor.
int OpenFolderUnder(const std::string& root, const std::string& path, UniqueFd* folder) {
    std::vector<std::string> names;
    if (int err = Names(root, path, &names)) return err;
    return WalkFolders(root, names, names.size(), true, folder);
}

int OpenParentUnder(const std::string& root, const std::string& path, UniqueFd* parent, std::string* name) {
    std::vector<std::string> names;
    if (int err = Names(root, path, &names)) return err;
    // The root has no parent below itself. This also keeps the removing and renaming functions
    // from acting on the root.
    if (names.empty()) return EINVAL;
    if (int err = WalkFolders(root, names, names.size() - 1, false, parent)) return err;
    *name = names.back();
    return 0;
}

int OpenFileUnder(const std::string& root, const std::string& path, int flags, mode_t mode, UniqueFd* file) {
    UniqueFd parent;
    std::string name;
    if (int err = OpenParentUnder(root, path, &parent, &name)) return err;
    // Look first, so that a FIFO or device is never opened (opening one can block or act).
    struct stat st;
    // A failed look is not final: a missing entry goes on to the open, which creates it with
    // O_CREAT or returns ENOENT.
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return ELOOP;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) return ENXIO;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO that took the file's place after the look,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd fd(::openat(parent.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
    if (!fd.valid()) return errno;
    // The entry may have been swapped between the look and the open.
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    // The flag was needed just for the open, so it is taken off again unless the caller asked for
    // it.
    if (!(flags & O_NONBLOCK)) {
        const int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
    }
    *file = std::move(fd);
    return 0;
}

// Creates one level: a missing parent gives ENOENT and an existing entry EEXIST. The umask applies
// to mode.
int MakeFolderUnder(const std::string& root, const std::string& path, mode_t mode) {
    UniqueFd parent;
    std::string name;
    if (int err = OpenParentUnder(root, path, &parent, &name)) return err;
    return ::mkdirat(parent.get(), name.c_str(), mode) == 0 ? 0 : errno;
}

// The flag must match the entry: folder on a file gives ENOTDIR, and a folder that still has
// content is refused.
int RemoveUnder(const std::string& root, const std::string& path, bool folder) {
    UniqueFd parent;
    std::string name;
    if (int err = OpenParentUnder(root, path, &parent, &name)) return err;
    return ::unlinkat(parent.get(), name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

// Works entry by entry, so an error midway leaves the tree partly removed. A link given as path is
// refused with ELOOP rather than removed.
int RemoveTreeUnder(const std::string& root, const std::string& path) {
    UniqueFd parent;
    std::string name;
    if (int err = OpenParentUnder(root, path, &parent, &name)) return err;
    UniqueFd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return WhyNotFolder(parent.get(), name, errno);
    if (int err = RemoveContents(folder.get(), 0)) return err;
    return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Both parents are open before anything changes, so a bad target path leaves the source in place.
// With no_replace the kernel checks and renames in one step and returns EEXIST for a taken name;
// testing beforehand would leave a gap.
int RenameUnder(const std::string& root, const std::string& from, const std::string& to, bool no_replace) {
    UniqueFd from_parent, to_parent;
    std::string from_name, to_name;
    if (int err = OpenParentUnder(root, from, &from_parent, &from_name)) return err;
    if (int err = OpenParentUnder(root, to, &to_parent, &to_name)) return err;
    const int rc = ::renameat2(from_parent.get(), from_name.c_str(), to_parent.get(), to_name.c_str(),
                               no_replace ? RENAME_NOREPLACE : 0);
    return rc == 0 ? 0 : errno;
}

}  // namespace platform
