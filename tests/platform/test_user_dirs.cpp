#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/user_dirs.h"

namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(UserDirs, XdgFoldersHomeFallbackAndOverride) {
    using platform::UserFolder;
    using platform::UserFolderKind;
    ScopedEnv home("HOME", "/home/u");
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
