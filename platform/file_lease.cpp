#include "platform/file_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace platform {

namespace {

// lease F_WRLCK: refused while anyone else has the file open; F_RDLCK: while anyone has it
// open for writing.
bool LeaseRefused(const std::string& path, int lease) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // A lease held by another process makes a non-blocking open fail this way.
        return errno == EWOULDBLOCK;
    }
    if (::fcntl(fd.get(), F_SETLEASE, lease) == 0) {
        ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return false;
    }
    if (errno == EAGAIN || errno == EBUSY) return true;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd.get(), LOCK_UN);
    return false;
}

}  // namespace

bool IsFileOpenElsewhere(const std::string& path) { return LeaseRefused(path, F_WRLCK); }
bool IsFileOpenForWriting(const std::string& path) { return LeaseRefused(path, F_RDLCK); }

}  // namespace platform
