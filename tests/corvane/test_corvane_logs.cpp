// Corvane's start-up logs: a copy of the program runs in a fresh folder, so that its six log
// files appear in a "LogZOzada" folder of their own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>

#include "corvane/app/SingleInstance.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "version.h"

namespace {

// Runs program without arguments, its output into out_path; its exit status, -1 when it did
// not exit normally.
int RunProgram(const std::string& program, const std::string& out_path) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(CorvaneLogs, StartUpWritesSixLogsWithTheirFirstLines) {
    const std::string os = platform::OsVersionText();
    const struct {
        const char* ending;
        std::string text;
    } logs[] = {
        {".log", std::string("同步盘启动,客户端版本号为：") + CORVANE_VERSION_TEXT + ",系统版本为：" + os},
        {"_db.log", "同步盘启动,DB日志初始化"},
        {"_task.log", "同步盘启动,TASK日志初始化"},
        {"_local_change.log", "同步盘启动,LOCAL_CHANGE日志初始化"},
        {"_filter_change.log", "同步盘启动,CAHNGE_FILTER日志初始化"},
        {"_push_status.log", "同步盘启动,Push Status日志初始化"},
    };
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}  - )");
    // This process holds the single-instance lock: the program opens its logs, finds an
    // instance without a window to hand over to, and ends.
    corvane_test::TempDir runtime("corvane-logs-run");
    corvane_test::ScopedEnv runtime_env(single_instance::kRuntimeFolderEnv, runtime.path().c_str());
    corvane_test::ScopedEnv pipes_env("CORVANE_PIPE_DIR", runtime.path().c_str());
    single_instance::Lock lock;
    ASSERT_TRUE(lock.TryAcquire());
    // The base name is the program's file name up to its first ".".
    for (const char* program_name : {"Corvane", "Corvane.bin.1"}) {
        corvane_test::TempDir dir("corvane-logs");
        const std::string program = dir.sub(program_name);
        ASSERT_EQ(0, platform::CopyFileBytes(CORVANE_PROGRAM_PATH, program, true));
        ASSERT_EQ(0, RunProgram(program, dir.sub("output"))) << corvane_test::ReadFile(dir.sub("output"));
        for (const auto& log : logs) {
            const std::string path = dir.sub(std::string("LogZOzada/Corvane") + log.ending);
            const std::string line = FirstLine(corvane_test::ReadFile(path));
            std::smatch m;
            ASSERT_TRUE(std::regex_search(line, m, stamp) && m.position(0) == 0) << path << ": " << line;
            EXPECT_EQ(log.text, m.suffix().str()) << path;
        }
    }
}

}  // namespace
