#pragma once
// File operations on places under a root folder that never follow a symbolic link below the
// root. The root itself is opened as given (the user may reach it through links); every
// component after it is opened with openat(O_NOFOLLOW), so a link anywhere on the way is
// refused instead of being walked through.
//
// A place is named by `path`: either relative to the root ("a/b/c.txt") or absolute and
// starting with the root. Paths are UTF-8, "/"-separated; empty components (a trailing "/")
// are ignored, "." and ".." are refused. Every call returns 0 or an errno value:
//   ELOOP    a component below the root (or the place itself, where it must be a file or
//            folder) is a symbolic link
//   ENOTDIR  a component on the way is neither a folder nor a link
//   ENXIO    the place is a FIFO, socket or device where a regular file is expected
//   EINVAL   the path is not under the root, is the root where an entry is needed, or holds
//            "." or ".."
// or what the underlying call reported (ENOENT, EEXIST, EACCES, ...).
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

namespace platform {

enum class EntryKind { kNone, kFile, kFolder, kLink, kOther };

// The path relative to the root ("" for the root itself); EINVAL when it lies outside.
int RelativeUnder(const std::string& root, const std::string& path, std::string* rel);

// The kind of the entry at the place, not following it (lstat). A missing entry, or a missing
// folder on the way, gives 0 and kNone; a link on the way gives ELOOP. `st` may be null.
int EntryKindUnder(const std::string& root, const std::string& path, EntryKind* kind,
                   struct stat* st = nullptr);

// Opens the folder at the place (the root itself for an empty relative path).
int OpenFolderUnder(const std::string& root, const std::string& path, UniqueFd* folder);

// Opens the folder that holds the place and gives the place's last name, for *at() calls.
int OpenParentUnder(const std::string& root, const std::string& path, UniqueFd* parent,
                    std::string* name);

// Opens or creates a regular file at the place; O_NOFOLLOW and O_CLOEXEC are always added.
// A FIFO, socket or device there is refused with ENXIO without being opened for real.
int OpenFileUnder(const std::string& root, const std::string& path, int flags, mode_t mode,
                  UniqueFd* file);

// Creates one folder (its parent must exist); EEXIST when any entry is there already.
int MakeFolderUnder(const std::string& root, const std::string& path, mode_t mode = 0777);

// Removes the entry at the place: a file, link or other entry, or an empty folder when
// `folder` is true. A link is removed itself, never what it points to.
int RemoveUnder(const std::string& root, const std::string& path, bool folder);

// Removes the folder at the place with everything below it; links below are removed as links,
// and folders without write or search permission for the owner are opened up first.
int RemoveTreeUnder(const std::string& root, const std::string& path);

// Renames one place to another under the same root; with `no_replace` an existing target
// gives EEXIST (renameat2 RENAME_NOREPLACE).
int RenameUnder(const std::string& root, const std::string& from, const std::string& to,
                bool no_replace);

}  // namespace platform
