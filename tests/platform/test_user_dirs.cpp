/*
 * Checks how per-user folders are chosen from the environment and how the runtime folder is
 * created and guarded. Each test sets the variables through scoped objects and then asks for the
 * folder, so the results depend on the values given here. The runtime test works in a temporary
 * folder and looks at real permission bits.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/user_dirs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

using corvane_test::ScopedEnv;

TEST(UserDirs, XdgFoldersHomeFallbackAndOverride) {
    using platform::UserFolder;
    using platform::UserFolderKind;
    ScopedEnv home("HOME", "/home/u");
    // A usable override is taken as it is, less its trailing slash and with no "Brellis" added:
    // "/over/" gives "/over". An empty override counts as none. A relative, null or empty XDG
    // value falls back to the default under HOME.
    struct Case {
        const char* xdg_config;
        const char* xdg_data;
        const char* override_value;
        UserFolderKind kind;
        std::string expected;
    } cases[] = {
        {"/x/cfg", "/x/data", nullptr, UserFolderKind::kConfig, "/x/cfg/Brellis"},
        {"/x/cfg/", "/x/data", nullptr, UserFolderKind::kData, "/x/data/Brellis"},
        {"relative", nullptr, nullptr, UserFolderKind::kConfig, "/home/u/.config/Brellis"},
        {nullptr, "", nullptr, UserFolderKind::kData, "/home/u/.local/share/Brellis"},
        {"/x/cfg", "/x/data", "/over/", UserFolderKind::kConfig, "/over"},
        {"/x/cfg", "/x/data", "", UserFolderKind::kConfig, "/x/cfg/Brellis"},
    };
    for (const auto& c : cases) {
        ScopedEnv cfg("XDG_CONFIG_HOME", c.xdg_config);
        ScopedEnv data("XDG_DATA_HOME", c.xdg_data);
        ScopedEnv over("CORVANE_TEST_FOLDER", c.override_value);
        EXPECT_EQ(UserFolder(c.kind, "CORVANE_TEST_FOLDER"), c.expected);
    }
}

TEST(UserDirs, RuntimeFolderIsPrivateToTheUser) {
    corvane_test::TempDir dir("runtime");
    ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path().c_str());
    // Starts at a value that is not success, so the later zero shows the call wrote it.
    int error = -1;
    std::string folder = platform::UserRuntimeFolder(nullptr, &error);
    EXPECT_EQ(folder, dir.path() + "/Brellis");
    EXPECT_EQ(error, 0);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder of this user opened to others is closed again.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(platform::UserRuntimeFolder(), folder);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link in place of the folder is refused, and so is a plain file.
    std::string target = dir.sub("elsewhere");
    // The target is itself a private folder of this user, so the link alone is the reason for the
    // refusal.
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), dir.sub("link").c_str()), 0);
    ScopedEnv over("CORVANE_TEST_RUNTIME", dir.sub("link").c_str());
    EXPECT_EQ(platform::UserRuntimeFolder("CORVANE_TEST_RUNTIME", &error), "");
    EXPECT_EQ(error, EACCES);
    corvane_test::WriteFile(dir.sub("file"), "x");
    ScopedEnv over_file("CORVANE_TEST_RUNTIME", dir.sub("file").c_str());
    EXPECT_EQ(platform::UserRuntimeFolder("CORVANE_TEST_RUNTIME", &error), "");
    EXPECT_NE(error, 0);
}
