#pragma once
// One running Corvane per user: a lock file in the per-user runtime folder decides which
// process runs; the running one serves a control socket that carries the hand-over messages of
// a second start (2028, the command 2067) and answers the liveness probe (2063).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/local_pipe.h"
#include "platform/unique_fd.h"

namespace single_instance {

// Lock file in the runtime folder and the control pipe's name.
constexpr char kLockFileName[] = "Corvane.lock";
constexpr char kControlPipeName[] = "Corvane.control";
// Environment variable naming another runtime folder (tests).
constexpr char kRuntimeFolderEnv[] = "CORVANE_RUNTIME_DIR";
// The liveness probe's wait.
constexpr int kLiveProbeTimeoutMs = 500;
// The wait for a hung instance to end after it was killed.
constexpr int kHungExitWaitMs = 30000;

// Handles one request on the control thread: (message, wparam, lparam) -> result. `wait` is
// true for a request whose sender waits for the result (the liveness probe); false when it
// only posts.
using RequestHandler = std::function<std::intptr_t(std::uint32_t message, std::uintptr_t wparam,
                                                   std::intptr_t lparam, bool wait)>;

class Lock {
public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // True when this process now holds the lock (its pid is written into the file); false
    // when another process holds it (or the folder cannot be used: *error set).
    bool TryAcquire(int* error = nullptr);
    bool held() const { return held_; }
    // The pid that the holder wrote; 0 when unknown.
    static int HolderPid();
    static std::string LockPath();

private:
    platform::UniqueFd fd_;
    bool held_ = false;
};

// The running instance's side of the control socket.
class Server {
public:
    Server() = default;
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // errno value; 0 when serving.
    int Start(RequestHandler handler);
    // Ends the serving thread. Messages sent to the calling thread meanwhile are handled, so a
    // request whose handler waits for a window of this thread is answered.
    void Stop();

private:
    void Serve();
    platform::LocalPipeListener listener_;
    RequestHandler handler_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> served_{false};  // the serving thread has left its loop
};

// A second start's side. 0 with *result set; ENOENT/ECONNREFUSED when no instance serves;
// ETIMEDOUT when the instance did not answer within timeout_ms.
int SendToRunning(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam, int timeout_ms,
                  std::intptr_t* result);
// Queues a message with the running instance; errno value.
int PostToRunning(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

// True when pid runs this user's program `own_exe` (its executable through /proc and its
// owner): the only kind of process a second start may end.
bool IsOwnInstance(int pid, const std::string& own_exe);
// Kills an own instance (SIGKILL) and waits up to wait_ms for it to go; false when pid is not
// an own instance or it did not end.
bool EndHungInstance(int pid, const std::string& own_exe, int wait_ms);

}  // namespace single_instance
