/*
 * Decides by a file lock which process is the running instance and carries short text requests
 * from later starts to it. A process that gets the lock can start the server, whose thread accepts
 * one client at a time, decodes the request, calls the handler and replies if the sender waits.
 * Other processes use the send and post functions, which share one client routine. If the holder
 * does not respond, its pid from the lock file can be checked against user and executable and the
 * process killed.
 */
#include "corvane/app/SingleInstance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/message_loop.h"
#include "platform/process.h"
#include "platform/user_dirs.h"

namespace single_instance {
namespace {

// Request: "<P|S> message wparam lparam"; a waited request is answered "R result".
std::string Encode(char kind, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    // The longest text is 54 characters (1 + 10 + 20 + 20 and three spaces), so it fits with its
    // terminator. Kind S with message 2063 and zero parameters gives "S 2063 0 0".
    char buf[96];
    std::snprintf(buf, sizeof(buf), "%c %u %ju %jd", kind, message, static_cast<std::uintmax_t>(wparam),
                  static_cast<std::intmax_t>(lparam));
    return buf;
}

bool Decode(const std::string& text, char* kind, std::uint32_t* message, std::uintptr_t* wparam,
            std::intptr_t* lparam) {
    std::uintmax_t w = 0;
    std::intmax_t l = 0;
    unsigned m = 0;
    char k = 0;
    // All four fields must parse. The outputs are written only after both checks, so a rejected
    // request leaves them unchanged.
    if (std::sscanf(text.c_str(), "%c %u %ju %jd", &k, &m, &w, &l) != 4) return false;
    if (k != 'P' && k != 'S') return false;
    *kind = k;
    *message = m;
    *wparam = static_cast<std::uintptr_t>(w);
    *lparam = static_cast<std::intptr_t>(l);
    return true;
}

int Request(char kind, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam, int timeout_ms,
            std::intptr_t* result) {
    platform::LocalPipe pipe;
    // Connecting, sending and receiving each get the full timeout, so with 500 ms a waited request
    // can take close to 1500 ms in total.
    if (int rc = platform::ConnectLocalPipe(kControlPipeName, timeout_ms, &pipe)) return rc;
    const std::string text = Encode(kind, message, wparam, lparam);
    if (int rc = pipe.Send(text.data(), text.size(), timeout_ms)) return rc;
    // A posted request succeeds once it is sent; this does not show that the handler has run.
    if (kind == 'P') return 0;
    std::string reply;
    if (int rc = pipe.Receive(&reply, 64, timeout_ms)) return rc;
    long long value = 0;
    if (std::sscanf(reply.c_str(), "R %lld", &value) != 1) return EPROTO;
    if (result) *result = static_cast<std::intptr_t>(value);
    return 0;
}

}  // namespace

std::string Lock::LockPath() {
    const std::string folder = platform::UserRuntimeFolder(kRuntimeFolderEnv);
    return folder.empty() ? std::string() : folder + "/" + kLockFileName;
}

bool Lock::TryAcquire(int* error) {
    if (held_) return true;
    const std::string path = LockPath();
    if (path.empty()) {
        // Never reports 0 here, because *error 0 together with a false return means that another
        // process holds the lock.
        if (error) *error = errno ? errno : ENOENT;
        return false;
    }
    // There is no O_TRUNC, since opening must not wipe the pid of a current holder. O_CLOEXEC
    // keeps started programs from inheriting the descriptor and with it the lock.
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        if (error) *error = errno;
        return false;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (error) *error = errno == EWOULDBLOCK ? 0 : errno;
        return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The file is emptied only under the lock, so a shorter pid leaves no digits of a longer one
    // behind. On failure the local descriptor closes and gives the lock up.
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        if (error) *error = errno;
        return false;
    }
    // The lock lasts as long as this descriptor is open, so it must move into the member before
    // the function returns.
    fd_ = std::move(fd);
    held_ = true;
    return true;
}

int Lock::HolderPid() {
    const std::string path = LockPath();
    if (path.empty()) return 0;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return 0;
    // Zero filling and reading one byte less keep the text terminated: "4711\n" yields 4711, and
    // text without a number yields 0.
    char buf[32] = {};
    const ssize_t n = ::pread(fd.get(), buf, sizeof(buf) - 1, 0);
    if (n <= 0) return 0;
    return std::atoi(buf);
}

Server::~Server() { Stop(); }

int Server::Start(RequestHandler handler) {
    // A second Start while running reports success but keeps the first handler.
    if (running_) return 0;
    handler_ = std::move(handler);
    if (int rc = listener_.Listen(kControlPipeName)) return rc;
    running_ = true;
    // Must be reset before the thread starts; a value left from an earlier run would let Stop skip
    // its message handling.
    served_ = false;
    thread_ = std::thread(&Server::Serve, this);
    return 0;
}

void Server::Stop() {
    // The exchange lets only one call do the shutdown; later calls, including the destructor's,
    // return at once.
    if (!running_.exchange(false)) return;
    listener_.StopAccepting();
    // A plain join could deadlock: the handler may be waiting for a window of this very thread.
    // Messages are therefore handled until the serving loop has ended.
    while (!served_) {
        platform::Message ignored;
        platform::PeekMessage(&ignored, false);  // handles what was sent to this thread
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (thread_.joinable()) thread_.join();
    listener_.Close();
}

void Server::Serve() {
    // The destructor sets the flag on every way out of the function, which Stop's loop depends on.
    struct Served {
        std::atomic<bool>& flag;
        ~Served() { flag = true; }
    } served{served_};
    while (running_) {
        platform::LocalPipe client;
        const int rc = listener_.Accept(&client);
        if (rc == ECANCELED) break;
        if (rc != 0) continue;
        std::string text;
        // Clients are served in turn, so the time limit keeps a silent one from blocking the
        // others for more than about a second.
        if (client.Receive(&text, 128, 1000) != 0) continue;
        char kind = 0;
        std::uint32_t message = 0;
        std::uintptr_t wparam = 0;
        std::intptr_t lparam = 0;
        if (!Decode(text, &kind, &message, &wparam, &lparam)) continue;
        const std::intptr_t result = handler_(message, wparam, lparam, kind == 'S');
        if (kind == 'S') {
            const std::string reply = "R " + std::to_string(static_cast<long long>(result));
            client.Send(reply.data(), reply.size(), 1000);  // a sender that gave up is no error
        }
    }
}

int SendToRunning(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam, int timeout_ms,
                  std::intptr_t* result) {
    return Request('S', message, wparam, lparam, timeout_ms, result);
}

int PostToRunning(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    return Request('P', message, wparam, lparam, 1000, nullptr);
}

bool IsOwnInstance(int pid, const std::string& own_exe) {
    // Zero and negative pids address process groups in kill, and the own pid would end the caller,
    // so these are refused first.
    if (pid <= 0 || pid == ::getpid() || own_exe.empty()) return false;
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
    if (st.st_uid != ::geteuid()) return false;
    return platform::ProcessImagePath(pid) == own_exe;
}

bool EndHungInstance(int pid, const std::string& own_exe, int wait_ms) {
    // Checked again right before the kill, because the pid comes from a file and may since belong
    // to another program.
    if (!IsOwnInstance(pid, own_exe)) return false;
    if (::kill(pid, SIGKILL) != 0) return false;
    // The steady clock keeps the wait independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
        // Gone once /proc no longer shows it running (a zombie of another parent counts as gone).
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_text, name;
        char state = 0;
        if (!(stat >> pid_text >> name >> state) || state == 'Z' || state == 'X') return true;
        ::usleep(20000);
    }
    return false;
}

}  // namespace single_instance
