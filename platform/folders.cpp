#include "platform/folders.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

bool MakeDirs(const std::string& dir, mode_t mode) {
    if (dir.empty()) return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto pos = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
    if (pos != std::string::npos && pos > 0 && !MakeDirs(dir.substr(0, pos), mode)) return false;
    return mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace platform
