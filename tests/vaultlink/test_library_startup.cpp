/*
 * Checks what loading the library leaves on disk: a log beside the host program and, for the main
 * program only, a hash cache under the data folder. The first test inspects its own process, where
 * the library is already loaded, and needs XDG_DATA_HOME to be set. The second runs a separate
 * host with fresh data and working folders and reads the log only after that process has ended,
 * since the line written on exit is among those it looks for.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>

#include "platform/module.h"
#include "tests/support/temp_dir.h"

extern "C" const char* VaultlinkVersion();

namespace {

// Cuts the program path at its last slash: "/a/b/host" gives "/a/b/LogZOzada/".
std::string LogFolderOf(const std::string& program) {
    return program.substr(0, program.find_last_of('/')) + "/LogZOzada/";
}

// Runs the host with its own data folder and working folder; returns its exit status.
int RunHost(const std::string& data_home, const std::string& cwd) {
    pid_t pid = fork();
    // The child leaves through _exit so that it does not run the test program's exit handlers or
    // flush its copied output buffers. A failed chdir gives 126 and a failed exec 127; a host
    // ended by a signal gives -1, so 0 means a normal run.
    if (pid == 0) {
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execl(STARTUP_HOST_PATH, STARTUP_HOST_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(LibraryStartup, OtherHostGetsOnlyTheLibraryLog) {
    // Using the library keeps the linker from dropping it from this program.
    ASSERT_NE(VaultlinkVersion(), nullptr);
    const std::string exe = platform::ExecutablePath();
    const std::string log = corvane_test::ReadFile(LogFolderOf(exe) + "Vaultlink.log");
    EXPECT_NE(log.find("【" + exe + "】加载Vaultlink"), std::string::npos);
    // No hash cache in a host that is not the main program.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data_home, nullptr);
    EXPECT_FALSE(boost::filesystem::exists(std::string(data_home) + "/Brellis/Corvane/hash.db"));
}

TEST(LibraryStartup, MainProgramInOtherCaseOpensTheHashCache) {
    corvane_test::TempDir data("data");
    corvane_test::TempDir elsewhere("cwd");
    ASSERT_EQ(RunHost(data.path(), elsewhere.path()), 0);
    EXPECT_TRUE(boost::filesystem::exists(data.sub("Brellis/Corvane/hash.db")));
    EXPECT_FALSE(boost::filesystem::exists(elsewhere.sub("hash.db")));

    const std::string folder = LogFolderOf(STARTUP_HOST_PATH);
    const std::string common = corvane_test::ReadFile(folder + "Vaultlink.log");
    EXPECT_NE(common.find("Hash dataBase load finished"), std::string::npos);
    EXPECT_NE(common.find("Vaultlink退出"), std::string::npos);
    EXPECT_NE(corvane_test::ReadFile(folder + "Hash_db.log").find("同步盘启动,HASH_DB日志初始化"),
              std::string::npos);
}
