#pragma once
// Folder creation and whole-file reads and replacements shared by the platform stores and the
// program.
#include <sys/types.h>

#include <string>

namespace platform {

// Creates dir and its missing parents with mode (before the umask); a trailing "/" is allowed.
// true when dir is a folder afterwards; an empty dir counts as there.
bool MakeDirs(const std::string& dir, mode_t mode);
// Makes dir (and its missing parents) with mode 0700 and checks that it is a real folder (not a
// link) of the effective user; one of that user that others may enter is closed first.
// 0, or the errno (EACCES for a folder of someone else or a link).
int MakePrivateFolder(const std::string& dir);

// Replaces *content with the bytes of the file. 0, or the errno of the failed open or read
// (ENOENT for a missing file).
int ReadFileBytes(const std::string& path, std::string* content);
// Replaces the file at path, in one step for readers: bytes go to a new temporary file in the
// same folder, which gets mode (and, with sync, reaches the disk) and is then renamed over
// path. 0, or the errno of the step that failed (the temporary file is removed then).
int ReplaceFileBytes(const std::string& path, const std::string& bytes, mode_t mode, bool sync);

// Copies the bytes of the regular file from to a file to (made with from's permission bits),
// reading and writing, so it works between file systems. With fail_if_exists an existing to is
// EEXIST, else it is replaced (EBUSY when it is from itself). A partial to is removed again.
// 0, or the errno of the step that failed (EISDIR when from is a folder).
int CopyFileBytes(const std::string& from, const std::string& to, bool fail_if_exists);
// Copies what is left to read of in to out; 0 or the errno of the step that failed.
int CopyOpenFileBytes(int in, int out);

}  // namespace platform
