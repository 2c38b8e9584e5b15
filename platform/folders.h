#pragma once
// Folder creation shared by the platform stores and the program.
#include <sys/types.h>

#include <string>

namespace platform {

// Creates dir and its missing parents with mode (before the umask); a trailing "/" is allowed.
// true when dir is a folder afterwards; an empty dir counts as there.
bool MakeDirs(const std::string& dir, mode_t mode);

}  // namespace platform
