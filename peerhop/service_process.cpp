/*
 * Carries the process from its command line to its exit. Exit requests from other threads and
 * signal handlers meet in one semaphore, with the reason and a posted flag in atomics beside it. A
 * worker thread sleeps on a second semaphore, so stopping it cuts the sleep short; the monitor
 * scans processes on that thread and posts an exit when it finds no match. friendly_name() stays
 * empty until check_arguments accepts the command line.
 */
#include "peerhop/service_process.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include <boost/filesystem.hpp>
#include <log4cplus/fileappender.h>
#include <log4cplus/configurator.h>
#include <log4cplus/layout.h>

#include "common/StrHelper.h"
#include "platform/module.h"
#include "platform/names.h"
#include "platform/process.h"
#include "version.h"

namespace {

// Made before main, so that the signal handlers that post it never construct it; never
// destroyed, so that a late signal finds it.
counting_semaphore* const g_exit_count = new counting_semaphore();

counting_semaphore& exit_count() { return *g_exit_count; }
std::atomic<bool> g_posted{false};
std::atomic<std::int32_t> g_reason{0};

}  // namespace

std::string& friendly_name() {
    static std::string name;
    return name;
}

void post_exit_signal(std::int32_t reason) {
    // Reason and flag are stored before the post, so a thread woken by it reads the new reason.
    g_reason.store(reason);
    g_posted.store(true);
    exit_count().post();
}

bool wait_for_exit() {
    if (exit_count().wait_ms(2000)) return true;
    // Each post can be taken once; a later caller waits the full 2 s and still gets true from the
    // flag.
    return g_posted.load();
}

std::int32_t exit_reason() { return g_reason.load(); }

std::wstring exit_reason_text() {
    switch (g_reason.load()) {
        case kExitCorvaneGone: return L"sync disk not run";
        case kExitNotified: return L"recive exit notify";
        case kExitSignal: return L"terminated by signal";
        default: return L"unknown";
    }
}

bool counting_semaphore::wait_ms(std::uint32_t ms) {
    // sem_timedwait needs an absolute CLOCK_REALTIME time with nanoseconds below one billion. For
    // 2500 ms from 10 s and 700000000 ns, the sum 12 s and 1200000000 ns carries to 13 s and
    // 200000000 ns.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_timedwait(&sem_, &deadline) == 0) return true;
        // An interrupted wait resumes with the same deadline, so signals do not lengthen it.
        if (errno != EINTR) return false;
    }
}

// Set the task before this call, because the new thread reads it without a lock.
void regular_worker::start(int period_s) {
    period_ = period_s;
    running_ = true;
    thread_ = std::thread(&regular_worker::_worker_thread, this);
}

void regular_worker::stop() {
    if (!running_) return;
    stop_.post();
    running_ = false;
    // Waits for a running task to finish, so the task itself must not call stop().
    if (thread_.joinable()) thread_.join();
}

void regular_worker::_worker_thread() {
    for (;;) {
        // Pause and stop check in one: the first run comes a full period after start, and a task's
        // own duration adds to the interval.
        if (stop_.wait_ms(static_cast<std::uint32_t>(period_) * 1000u)) return;
        if (task_) task_();
    }
}

std::string watched_program_path() {
    const char* env = std::getenv("CORVANE_PEERHOP_WATCH");
    if (env && *env) return env;
    return platform::ExecutableDir() + "/" + CORVANE_EXE_NAME;
}

sync_disk_monitor::sync_disk_monitor() : watched_path_(watched_program_path()), watched_uid_(getuid()) {}

void sync_disk_monitor::start() {
    set_task([this] { check(); });
    regular_worker::start(1);
}

bool sync_disk_monitor::check() {
    const std::vector<int> pids = platform::ListProcessIds();
    if (pids.empty()) return true;  // no list this time: try again a second later
    for (int pid : pids) {
        struct stat st {};
        // A process that ended after the listing fails stat and is skipped.
        if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != watched_uid_) continue;
        if (platform::ProcessImagePath(pid) == watched_path_) return true;
    }
    // The worker keeps its schedule after this, so later scans without a match post again until
    // stop().
    post_exit_signal(kExitCorvaneGone);
    return false;
}

bool check_arguments(int argc, char** argv, std::wstring& error) {
    if (argc != 2) {
        error = L"missing parameter!";
        return false;
    }
    friendly_name() = argv[1];
    return true;
}

std::wstring log_file_path() { return Utf8ToUnicode(platform::ExecutableDir() + "/LogZOzada/" PEERHOP_EXE_NAME ".log"); }

void init_logger(const std::wstring& path) {
    log4cplus::initialize();
    const std::string file = UnicodeToUtf8(path);
    boost::system::error_code ec;
    boost::filesystem::create_directories(boost::filesystem::path(file).parent_path(), ec);
    // Rolls over at 20480000 bytes, keeps up to 3 older files and flushes after each event. A
    // second init_logger call would add another appender and double the lines.
    log4cplus::SharedAppenderPtr appender(new log4cplus::RollingFileAppender(file, 20480000, 3, true, true));
    appender->setName(PEERHOP_EXE_NAME);
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(
        new log4cplus::PatternLayout("%D{%m/%d/%y %H:%M:%S}    %m[%l]%n")));
    get_logger().addAppender(appender);
}

log4cplus::Logger get_logger() { return log4cplus::Logger::getInstance(PEERHOP_EXE_NAME); }

bool list_directory(const std::wstring& folder, std::wstring& error, std::vector<std::wstring>& entries) {
    const boost::filesystem::path p(UnicodeToUtf8(folder));
    boost::system::error_code ec;
    if (!boost::filesystem::is_directory(p, ec)) {
        error = folder + L" not a directory !";
        return false;
    }
    // Entries are appended to what the caller's vector already holds, in no particular order.
    for (boost::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(Utf8ToUnicode(it->path().generic_string()));
    }
    return true;
}

std::wstring file_version(const std::wstring& path) {
    if (UnicodeToUtf8(path) != platform::ExecutablePath()) return std::wstring();
    // Four ints of at most 11 characters, three dots and the terminator need 48 places, so 64
    // suffice.
    wchar_t text[64];
    std::swprintf(text, 64, L"%d.%d.%d.%d", CORVANE_VERSION_MAJOR, CORVANE_VERSION_MINOR, CORVANE_VERSION_PATCH, 0);
    return text;
}

std::wstring module_version() { return file_version(Utf8ToUnicode(platform::ExecutablePath())); }
