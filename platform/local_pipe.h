#pragma once
// Local message pipes between processes of one user: Unix SOCK_SEQPACKET sockets, which keep
// message boundaries, one socket file per pipe name in a private per-user folder. Each end
// checks that the other runs as the same user. Errors are errno values (0 on success).
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// Largest message one transfer carries.
constexpr std::size_t kLocalPipeMaxMessage = 256 * 1024;
// Longest pipe name, in bytes.
constexpr std::size_t kLocalPipeMaxName = 64;
// Environment variable that, when set, names the folder of the pipe sockets (tests, or two
// peers on one host).
constexpr char kLocalPipeFolderEnv[] = "CORVANE_PIPE_DIR";

// 1 to kLocalPipeMaxName bytes, no "/", no "..", no NUL or other control character.
bool IsValidLocalPipeName(const std::string& name);
// The folder of the pipe sockets: $CORVANE_PIPE_DIR, else "pipes" in the user's runtime folder
// (platform/user_dirs.h). Made with mode 0700 when missing; empty, with *error set, when it is
// not a private folder of this user.
std::string LocalPipeFolder(int* error = nullptr);

// One connected end of a pipe. Move-only; closes its socket on destruction.
class LocalPipe {
public:
    LocalPipe() = default;
    explicit LocalPipe(int fd) : fd_(fd) {}
    ~LocalPipe();
    LocalPipe(LocalPipe&& other) noexcept;
    LocalPipe& operator=(LocalPipe&& other) noexcept;
    LocalPipe(const LocalPipe&) = delete;
    LocalPipe& operator=(const LocalPipe&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Close();

    // Sends n bytes as one message, waiting at most timeout_ms for room. ETIMEDOUT, EPIPE when
    // the peer has gone, EMSGSIZE above kLocalPipeMaxMessage.
    int Send(const void* data, std::size_t n, int timeout_ms);
    // Receives one message into *message, waiting at most timeout_ms. A message longer than
    // max_size is consumed and answers EMSGSIZE; a peer that closed its end answers EPIPE;
    // ETIMEDOUT when nothing came.
    int Receive(std::string* message, std::size_t max_size, int timeout_ms);

private:
    int fd_ = -1;
};

// The serving end: the socket file of one pipe name, accepting clients of the same user.
class LocalPipeListener {
public:
    LocalPipeListener() = default;
    ~LocalPipeListener();
    LocalPipeListener(const LocalPipeListener&) = delete;
    LocalPipeListener& operator=(const LocalPipeListener&) = delete;

    // Creates the socket file of name (a stale file, whose server is gone, is replaced).
    // EINVAL for a bad name, EADDRINUSE when a server already listens on it.
    int Listen(const std::string& name);
    // Waits without a limit for the next client. 0 with *client connected; ECANCELED once
    // StopAccepting was called; EACCES when a client of another user connected (it is closed
    // without a byte read); other errno values when accepting failed.
    int Accept(LocalPipe* client);
    // Wakes every Accept, now and later, with ECANCELED. Safe from any thread.
    void StopAccepting();
    // Closes the socket and removes its file (when it is still this listener's).
    void Close();

    const std::string& path() const { return path_; }
    // Clients of this user are accepted (default: the process's effective user).
    void set_peer_uid(uid_t uid) { peer_uid_ = uid; }

private:
    int fd_ = -1;
    int wake_fd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uid_t peer_uid_ = static_cast<uid_t>(-1);
};

// Connects to the pipe name, waiting at most timeout_ms for the server to take the connection.
// ENOENT or ECONNREFUSED when no server listens, ETIMEDOUT when it is busy, EACCES when the
// server runs as another user than server_uid (default: the process's effective user).
int ConnectLocalPipe(const std::string& name, int timeout_ms, LocalPipe* pipe,
                     uid_t server_uid = static_cast<uid_t>(-1));

}  // namespace platform
