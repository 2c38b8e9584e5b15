#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/process_workers.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
    // Keep every per-user store of a test run inside a private folder.
    static corvane_test::TempDir home("home");
    setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 0);
    setenv("XDG_RUNTIME_DIR", (home.path() + "/run").c_str(), 0);
    setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 0);
    setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 0);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Threads of process-wide objects end before static objects go.
    platform::StopProcessWorkers();
    return result;
}
