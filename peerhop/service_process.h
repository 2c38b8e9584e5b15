#pragma once
// Peerhop's process shell: the command-line word, the log, the exit signal, the periodic worker
// and the monitor of this user's Corvane.
#include <semaphore.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

// The single command-line word: the own device's friendly name and the peers' group.
std::string& friendly_name();

// Exit reasons.
constexpr std::int32_t kExitCorvaneGone = 0;
constexpr std::int32_t kExitNotified = 1;
constexpr std::int32_t kExitSignal = 2;

// Safe from any thread and from a signal handler.
void post_exit_signal(std::int32_t reason);
// Waits at most 2 s to take one post; at the deadline, whether any post was ever made.
bool wait_for_exit();
std::int32_t exit_reason();
std::wstring exit_reason_text();

// A counting semaphore with a timed wait.
class counting_semaphore {
public:
    counting_semaphore() { sem_init(&sem_, 0, 0); }
    ~counting_semaphore() { sem_destroy(&sem_); }
    counting_semaphore(const counting_semaphore&) = delete;
    counting_semaphore& operator=(const counting_semaphore&) = delete;
    void post() { sem_post(&sem_); }
    // True when one post was taken before ms elapsed.
    bool wait_ms(std::uint32_t ms);

private:
    sem_t sem_;
};

// A thread running a task once per period until stopped.
class regular_worker {
public:
    regular_worker() = default;
    ~regular_worker() { stop(); }
    regular_worker(const regular_worker&) = delete;
    regular_worker& operator=(const regular_worker&) = delete;

    void set_task(std::function<void()> task) { task_ = std::move(task); }
    void start(int period_s);
    void stop();
    bool running() const { return running_; }

private:
    void _worker_thread();

    std::thread thread_;
    counting_semaphore stop_;
    bool running_ = false;
    std::function<void()> task_;
    int period_ = 1;
};

// Watches this user's Corvane: a process whose program file is the watched path and whose owner
// is this user. When none runs, it posts the exit signal (reason 0).
class sync_disk_monitor : public regular_worker {
public:
    sync_disk_monitor();
    void set_watched(const std::string& exe_path, uid_t uid) {
        watched_path_ = exe_path;
        watched_uid_ = uid;
    }
    void start();
    void stop() { regular_worker::stop(); }
    // One scan; true when the watched program runs.
    bool check();

private:
    std::string watched_path_;
    uid_t watched_uid_;
};

// The program watched by default: "Corvane" beside this program, unless CORVANE_PEERHOP_WATCH
// names another file.
std::string watched_program_path();

// One word on the command line (argv[1]); otherwise error = "missing parameter!".
bool check_arguments(int argc, char** argv, std::wstring& error);
// <program folder>/LogZOzada/Peerhop.log
std::wstring log_file_path();
void init_logger(const std::wstring& path);
log4cplus::Logger get_logger();

#define PEERHOP_INFO(text) LOG4CPLUS_INFO(get_logger(), "info : " << text)
#define PEERHOP_ERROR(text) LOG4CPLUS_ERROR(get_logger(), "error : " << text)

// The entries of a folder (full paths, "/"-separated); false with error = path + " not a
// directory !" when it is not a folder.
bool list_directory(const std::wstring& folder, std::wstring& error, std::vector<std::wstring>& entries);
// "%d.%d.%d.%d" of this program; file_version of any other file is empty (no version resource).
std::wstring module_version();
std::wstring file_version(const std::wstring& path);
