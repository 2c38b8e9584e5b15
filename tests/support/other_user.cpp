/*
 * Forks a child that takes on the other account, makes one SEQPACKET exchange and reports the
 * outcome as its exit code, which the parent hands back as the result.
 */
#include "tests/support/other_user.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace corvane_test {

int ExchangeAsOtherUser(const std::string& socket_path, const std::vector<std::string>& messages) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // A path of exactly the buffer's size is refused too, since the terminating null has to fit.
    if (socket_path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Only system calls from here on: the parent may have other threads.
        if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(2);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
        for (const auto& m : messages) send(fd, m.data(), m.size(), MSG_NOSIGNAL);
        char buf[16];
        _exit(recv(fd, buf, sizeof buf, 0) > 0 ? 1 : 0);
    }
    int status = 0;
    // A child ended by a signal has no exit code and gives -1.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace corvane_test
