/*
 * Lists processes and starts real programs, both with a process id to wait for and detached.
 * Success is judged from outside the call, by an exit code or by a file the program leaves behind.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/module.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Process, ListsItselfWithItsProgramPath) {
    auto ids = platform::ListProcessIds();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), platform::CurrentProcessId()));
    EXPECT_EQ(platform::ExecutablePath(), platform::ProcessImagePath(platform::CurrentProcessId()));
    EXPECT_EQ("", platform::ProcessImagePath(-5));
}

TEST(Process, SpawnPassesTheArgumentVectorAsIs) {
    int pid = 0, code = -1;
    // After sh -c, the argument that follows the script becomes $0. The script exits with 7 only
    // if that text arrived unsplit and unexpanded.
    ASSERT_TRUE(platform::SpawnProcess({"sh", "-c", "test \"$0\" = 'a b;$(x)' && exit 7", "a b;$(x)"}, &pid));
    ASSERT_TRUE(platform::WaitProcess(pid, &code));
    EXPECT_EQ(7, code);
    EXPECT_FALSE(platform::SpawnProcess({}, &pid));
}

TEST(Process, DetachedProgramRunsAndMissingProgramFails) {
    corvane_test::TempDir dir("spawn");
    std::string marker = dir.sub("made by touch");
    ASSERT_TRUE(platform::SpawnDetached({"touch", marker}));
    bool seen = false;
    // A detached program gives no id to wait for, so its file is polled for about five seconds.
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = access(marker.c_str(), F_OK) == 0;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    // A failed start is reported by the call itself, even for a detached program.
    EXPECT_FALSE(platform::SpawnDetached({dir.sub("no-such-program")}));
    EXPECT_FALSE(platform::SpawnDetached({"no-such-program-on-path-xyz"}));
    corvane_test::WriteFile(dir.sub("not-executable"), "#!/bin/sh\n");
    EXPECT_FALSE(platform::SpawnDetached({dir.sub("not-executable")}));
}

}  // namespace
