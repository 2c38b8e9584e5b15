#pragma once
// Waiting on a condition and on a child process of a test.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace corvane_test {

// Polls every 50 ms until `pred` holds or `timeout_ms` has passed; its last answer.
inline bool WaitFor(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// The child's exit code (128 + signal when a signal ended it), or -1 when it had to be killed.
inline int WaitExit(int pid, int timeout_ms) {
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills and reaps the children still running when it goes (a failed assertion returns before
// a test's own clean-up; a child left behind would hold the test's output open).
class ChildReaper {
public:
    void Add(int pid) { pids_.push_back(pid); }
    ~ChildReaper() {
        for (int pid : pids_) {
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }

private:
    std::vector<int> pids_;
};

}  // namespace corvane_test
