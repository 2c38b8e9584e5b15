/*
 * Passes whole messages between processes of one machine over Unix sequenced-packet sockets, each
 * a file in a private folder of the user. A listener binds the file and hands out one LocalPipe
 * per accepted client, and ConnectLocalPipe makes the other end; both sides compare the peer's
 * user id before the caller gets the pipe. Connected sockets are non-blocking, so Send and Receive
 * try first and then poll until a fixed deadline. Functions that can fail this way return 0 or an
 * errno value, and each descriptor has a single owner that closes it.
 */
#include "platform/local_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/folders.h"
#include "platform/user_dirs.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 255;

// The kernel doubles the value; one whole message and some headroom must fit.
constexpr int kSocketBuffer = static_cast<int>(kLocalPipeMaxMessage) + 32 * 1024;

// Resetting to -1 makes a second call harmless, which the destructors rely on after an explicit
// Close.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Closes a descriptor on scope exit unless released.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() { CloseFd(fd_); }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// A packet is queued whole or not at all, so a message larger than the send buffer would fail
// instead of going out in parts.
int SetBuffers(int fd) {
    int size = kSocketBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) return errno;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) return errno;
    return 0;
}

// The value -1 stands for the effective user of this process.
uid_t WantedUid(uid_t uid) { return uid == static_cast<uid_t>(-1) ? ::geteuid() : uid; }

// 0 when the peer of fd runs as uid, else EACCES (or the errno of the query).
int CheckPeerUid(int fd, uid_t uid) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the peer called connect or listen; the peer
    // cannot supply them in a message.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
    return cred.uid == uid ? 0 : EACCES;
}

// Full socket path of name in *addr. 0, or EINVAL / ENAMETOOLONG / the folder's error.
int SocketAddress(const std::string& name, struct sockaddr_un* addr, std::string* path) {
    if (!IsValidLocalPipeName(name)) return EINVAL;
    int err = 0;
    std::string folder = LocalPipeFolder(&err);
    if (folder.empty()) return err ? err : ENOENT;
    *path = folder + "/" + name;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // Equal size is refused too, since the terminating null needs a byte of its own.
    if (path->size() >= sizeof addr->sun_path) return ENAMETOOLONG;
    std::memcpy(addr->sun_path, path->c_str(), path->size() + 1);
    return 0;
}

// Waits until fd is ready for events or the deadline passes. 0, ETIMEDOUT or the poll error.
int WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each pass, so signals that interrupt poll do not lengthen the wait. A
        // passed deadline still gives one poll with time-out 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        long long ms = left.count();
        if (ms < 0) ms = 0;
        struct pollfd p = {fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(ms));
        // Errors and hang-ups count as ready as well; the caller's next send or receive then
        // reports the actual cause.
        if (r > 0) return 0;
        if (r == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

// Zero or a negative time-out gives a deadline of now, which means one attempt and one poll
// without waiting.
Clock::time_point DeadlineAfter(int timeout_ms) {
    return Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
}

}  // namespace

bool IsValidLocalPipeName(const std::string& name) {
    if (name.empty() || name.size() > kLocalPipeMaxName || name == ".") return false;
    // The name becomes a file name, so together with the "/" test this keeps the socket directly
    // in the pipe folder. "a..b" is refused as well.
    if (name.find("..") != std::string::npos) return false;
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the control
    // character test.
    for (unsigned char c : name) {
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string LocalPipeFolder(int* error) {
    int dummy = 0;
    int& err = error ? *error : dummy;
    const char* over = std::getenv(kLocalPipeFolderEnv);
    // A folder set through the environment is used as it is, without the "/pipes" part added
    // below.
    if (over && *over) return UserRuntimeFolder(kLocalPipeFolderEnv, &err);
    std::string runtime = UserRuntimeFolder(nullptr, &err);
    if (runtime.empty()) return runtime;
    std::string folder = runtime + "/pipes";
    err = MakePrivateFolder(folder);
    return err ? std::string() : folder;
}

// ---- LocalPipe ----

LocalPipe::~LocalPipe() { Close(); }

// The source is left with -1, so only the new object closes the descriptor.
LocalPipe::LocalPipe(LocalPipe&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LocalPipe& LocalPipe::operator=(LocalPipe&& other) noexcept {
    // Without this test, assigning a pipe to itself would close its descriptor.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void LocalPipe::Close() { CloseFd(fd_); }

int LocalPipe::Send(const void* data, std::size_t n, int timeout_ms) {
    if (fd_ < 0) return EBADF;
    if (n > kLocalPipeMaxMessage) return EMSGSIZE;
    // Set once before the loop, so all retries share one time-out.
    const auto deadline = DeadlineAfter(timeout_ms);
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE; without it SIGPIPE could end the process.
        ssize_t r = ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return static_cast<std::size_t>(r) == n ? 0 : EIO;
        if (errno == EINTR) continue;
        // A reset is reported like a close, giving callers one code for a peer that is gone;
        // Receive does the same.
        if (errno == ECONNRESET) return EPIPE;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (int err = WaitReady(fd_, POLLOUT, deadline)) return err;
    }
}

int LocalPipe::Receive(std::string* message, std::size_t max_size, int timeout_ms) {
    if (fd_ < 0) return EBADF;
    const auto deadline = DeadlineAfter(timeout_ms);
    message->assign(max_size, '\0');
    for (;;) {
        struct iovec iov = {message->empty() ? nullptr : &(*message)[0], max_size};
        struct msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t r = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        // A count of 0 with MSG_TRUNC is a message that met max_size 0, not a close.
        if (r > 0 || (r == 0 && (msg.msg_flags & MSG_TRUNC))) {
            // The part that did not fit is already discarded by the socket, so calling again with
            // a larger size gets the next message, not this one.
            if (msg.msg_flags & MSG_TRUNC) {
                message->clear();
                return EMSGSIZE;
            }
            message->resize(static_cast<std::size_t>(r));
            return 0;
        }
        if (r == 0) {
            // An orderly close (this protocol never sends empty messages).
            message->clear();
            return EPIPE;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            int err = errno == ECONNRESET ? EPIPE : errno;
            message->clear();
            return err;
        }
        if (int err = WaitReady(fd_, POLLIN, deadline)) {
            message->clear();
            return err;
        }
    }
}

// ---- LocalPipeListener ----

LocalPipeListener::~LocalPipeListener() { Close(); }

int LocalPipeListener::Listen(const std::string& name) {
    if (fd_ >= 0) return EISCONN;
    struct sockaddr_un addr;
    std::string path;
    if (int err = SocketAddress(name, &addr, &path)) return err;
    FdGuard fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return errno;
    const auto* sa = reinterpret_cast<const struct sockaddr*>(&addr);
    if (::bind(fd.get(), sa, sizeof addr) != 0) {
        if (errno != EADDRINUSE) return errno;
        // A file is in the way: replace it only when nobody answers on it.
        FdGuard probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (probe.get() < 0) return errno;
        // Only ECONNREFUSED shows that the file has no listener behind it. Any other failure, such
        // as a full queue, counts as in use and leaves the file alone.
        if (::connect(probe.get(), sa, sizeof addr) == 0 || errno != ECONNREFUSED) return EADDRINUSE;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
        if (::bind(fd.get(), sa, sizeof addr) != 0) return errno;
    }
    struct stat st;
    int err = 0;
    // Done before listen: until then connections are refused, so no client gets in under wider
    // permissions. The stat result lets Close recognise the file later.
    if (::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &st) != 0) err = errno;
    if (!err && ::listen(fd.get(), kBacklog) != 0) err = errno;
    if (!err) err = SetBuffers(fd.get());
    int wake = err ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!err && wake < 0) err = errno;
    // err was saved beforehand because unlink may change errno. The guard closes the socket, and
    // no member has been set yet, so Listen can be called again.
    if (err) {
        ::unlink(path.c_str());
        return err;
    }
    fd_ = fd.release();
    wake_fd_ = wake;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return 0;
}

int LocalPipeListener::Accept(LocalPipe* client) {
    if (fd_ < 0) return EBADF;
    for (;;) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Tested before the socket, so a stop wins over clients still waiting in the queue.
        if (p[1].revents) return ECANCELED;
        // The listening socket is non-blocking: when several threads wake for one client, the
        // losers get EAGAIN and poll again instead of hanging here, out of reach of StopAccepting.
        int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) {
            // Another thread took it, or the client gave up before it was accepted.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            return errno;
        }
        FdGuard guard(cfd);
        // A client of another user is closed by the guard and the caller gets EACCES; the listener
        // itself stays open.
        if (int err = CheckPeerUid(cfd, WantedUid(peer_uid_))) return err;
        if (int err = SetBuffers(cfd)) return err;
        *client = LocalPipe(guard.release());
        return 0;
    }
}

// Ends every Accept, running or later, with ECANCELED until Close and a new Listen. Before Listen
// it does nothing.
void LocalPipeListener::StopAccepting() {
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    // The counter stays non-zero, so every later poll sees it too; a full counter is as good.
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;
}

// Threads in Accept should be stopped and have returned first, as the descriptors are changed here
// without a lock.
void LocalPipeListener::Close() {
    CloseFd(fd_);
    CloseFd(wake_fd_);
    if (!path_.empty()) {
        struct stat st;
        // The file is removed only if it is still the one bound by Listen; another process may
        // have put its own socket at the same path.
        if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
            ::unlink(path_.c_str());
        }
        path_.clear();
    }
}

int ConnectLocalPipe(const std::string& name, int timeout_ms, LocalPipe* pipe, uid_t server_uid) {
    struct sockaddr_un addr;
    std::string path;
    if (int err = SocketAddress(name, &addr, &path)) return err;
    FdGuard fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return errno;
    // A blocking connect waits for room in the server's queue for at most the send time-out.
    if (timeout_ms <= 0) timeout_ms = 1;
    // A zero time-out would mean no limit, hence the minimum of 1 above. 2500 ms becomes 2 s and
    // 500000 microseconds.
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno;
    if (::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        // A blocking connect whose send time-out runs out reports EAGAIN; an interrupted one is
        // not retried and counts as timed out too.
        return err == EAGAIN || err == EINPROGRESS || err == EINTR ? ETIMEDOUT : err;
    }
    struct timeval none = {0, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) return errno;
    int flags = ::fcntl(fd.get(), F_GETFL);
    // Switched only now, because connect had to block while waiting for a place in the queue.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    // Refuses a server run by another user before *pipe is set, so the caller cannot send it
    // anything.
    if (int err = CheckPeerUid(fd.get(), WantedUid(server_uid))) return err;
    if (int err = SetBuffers(fd.get())) return err;
    *pipe = LocalPipe(fd.release());
    return 0;
}

}  // namespace platform
