/*
 * Lists processes through /proc and starts programs from an argument vector in two ways.
 * SpawnDetached resolves the program itself, forks twice and learns of a failed exec through a
 * pipe. SpawnProcess leaves a direct child whose id the caller passes to WaitProcess, which reaps
 * it. Failures of starting and waiting are reported through the thread's last error.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "platform/errors.h"

extern char** environ;

namespace platform {

int CurrentProcessId() { return static_cast<int>(getpid()); }

std::vector<int> ListProcessIds() {
    std::vector<int> ids;
    DIR* d = opendir("/proc");
    if (!d) return ids;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        // Only all-digit names are processes; entries such as "self" or "meminfo" are skipped.
        if (!*n || std::strspn(n, "0123456789") != std::strlen(n)) continue;
        ids.push_back(std::atoi(n));
    }
    closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string ProcessImagePath(int pid) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
    char buf[PATH_MAX + 1];
    ssize_t n = readlink(link, buf, PATH_MAX);
    if (n <= 0) return std::string();
    std::string path(buf, static_cast<std::size_t>(n));
    // The kernel adds this mark to the link text once the file is unlinked; it is cut only at the
    // end of the path.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

namespace {

// argv[0] resolved against PATH, as execvp would; empty when not found.
std::string ResolveProgram(const std::string& name) {
    if (name.empty()) return std::string();
    // A name with a slash bypasses the search and is not checked here; execve reports it if it
    // cannot run.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The "<=" lets an empty last element count: for "/bin:" (size 5) the second round starts at
    // 5, finds an empty folder and tries ".".
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

// The pointers borrow the strings of argv, which must stay alive and unchanged while they are
// used. The closing null is the end mark that exec needs.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
    std::vector<char*> ptrs;
    for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
    ptrs.push_back(nullptr);
    return ptrs;
}

}  // namespace

bool SpawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // The search and the argument array are finished before the fork, because they allocate
    // memory, which is not async-signal-safe.
    std::string program = ResolveProgram(argv[0]);
    if (program.empty()) {
        SetLastError(kErrorFileNotFound);
        return false;
    }
    std::vector<char*> args = ArgvPointers(argv);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // Fork twice so that the program is adopted by init; only async-signal-safe calls follow
    // the fork. The grandchild reports a failed exec through the pipe, which a successful exec
    // closes.
    pid_t child = fork();
    if (child < 0) {
        // errno is saved first, since close may overwrite it.
        int err = errno;
        close(pipefd[0]);
        close(pipefd[1]);
        SetLastErrorFromErrno(err);
        return false;
    }
    if (child == 0) {
        close(pipefd[0]);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            // A new session frees the program from this process's terminal and process group.
            setsid();
            // Descriptors from 3 up are marked close-on-exec instead of being closed, so the pipe
            // can still carry an exec error. Descriptors 0 to 2 are inherited.
            syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
            execve(program.c_str(), args.data(), environ);
            int err = errno;
            ssize_t ignored = write(pipefd[1], &err, sizeof err);
            (void)ignored;
            _exit(127);
        }
        if (grandchild < 0) {
            int err = errno;
            ssize_t ignored = write(pipefd[1], &err, sizeof err);
            (void)ignored;
        }
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(0);
    }
    // The parent must drop its own write end, or the read below would never see the end of the
    // pipe.
    close(pipefd[1]);
    int status = 0;
    // Reaps the middle process, which exits right after its fork, so no zombie of it remains.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    do {
        n = read(pipefd[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    // A whole int is the errno of a failed fork or exec; end of file (n is 0) means the exec
    // closed the last write end.
    if (n == static_cast<ssize_t>(sizeof err)) {
        SetLastErrorFromErrno(err);
        return false;
    }
    return true;
}

bool SpawnProcess(const std::vector<std::string>& argv, int* pid) {
    if (argv.empty()) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    std::vector<char*> args = ArgvPointers(argv);
    pid_t child = 0;
    int rc = posix_spawnp(&child, argv[0].c_str(), nullptr, nullptr, args.data(), environ);
    // posix_spawnp returns its error number, so rc is used here and not errno.
    if (rc != 0) {
        SetLastErrorFromErrno(rc);
        return false;
    }
    if (pid) *pid = static_cast<int>(child);
    return true;
}

bool WaitProcess(int pid, int* exit_code) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(static_cast<pid_t>(pid), &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // An exit with code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

}  // namespace platform
