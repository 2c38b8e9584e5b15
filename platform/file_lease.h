#pragma once
// Who else holds a file open, asked through file leases (a lease is refused while a
// conflicting descriptor exists). Where leases are not available (not the file's owner, a
// file system without them) an exclusive advisory lock of another holder still tells.
#include <string>

namespace platform {

// True when the path is a regular file that any other descriptor holds open.
bool IsFileOpenElsewhere(const std::string& path);
// True when the path is a regular file that some descriptor holds open for writing.
bool IsFileOpenForWriting(const std::string& path);

}  // namespace platform
