// Auto-start entries in a temporary XDG config folder: the Exec line, the atomic write, removal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <cerrno>

#include "platform/autostart.h"
#include "platform/folders.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using namespace platform;

// Gives the rest of the first line that starts with "Exec=". A text without such a line yields "",
// which is how a refused argv matches its empty exec below.
std::string ExecLine(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    return "";
}

TEST(Autostart, ExecLineQuotesAndEscapes) {
    // Quoting and escaping add up: inside the quotes a double quote, $ or backtick ends up behind
    // two backslashes, and one backslash becomes four. A percent sign is doubled without needing
    // quotes. A line break refuses the whole entry, as the rest would start a line of its own in
    // the file.
    struct Case {
        std::vector<std::string> argv;
        std::string exec;  // empty: refused
    } cases[] = {
        {{"/opt/brellis/Corvane", "-AutoRun"}, "/opt/brellis/Corvane -AutoRun"},
        {{"/opt/My Apps/Corvane", "-AutoRun"}, "\"/opt/My Apps/Corvane\" -AutoRun"},
        {{"/opt/a\"b$c`d\\e/Corvane"}, "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/Corvane\""},
        {{"/opt/100%/Corvane"}, "/opt/100%%/Corvane"},
        {{"/opt/x\n[Desktop Entry]"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        const std::string text = autostart::EntryText("Corvane", c.argv);
        // The last case has no argv[0] to print, hence the check in the message.
        EXPECT_EQ(ExecLine(text), c.exec) << (c.argv.empty() ? "" : c.argv[0]);
        if (!c.exec.empty()) {
            EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
        }
    }
}

TEST(Autostart, WrittenReplacedAndRemovedUnderXdgConfigHome) {
    corvane_test::TempDir tmp;
    // The test never makes cfg, so the first Write has to create it and the autostart folder below
    // it.
    corvane_test::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() + "/cfg").c_str());
    const std::string path = tmp.path() + "/cfg/autostart/Corvane.desktop";
    EXPECT_EQ(autostart::EntryPath("Corvane"), path);
    EXPECT_FALSE(autostart::Exists("Corvane"));
    EXPECT_EQ(autostart::Remove("Corvane"), 0);  // nothing to remove
    // This older entry has to be in place so that the next Write replaces a file instead of making
    // one.
    ASSERT_EQ(autostart::Write("Corvane", {"/opt/old/Corvane", "-AutoRun"}), 0);
    ASSERT_EQ(autostart::Write("Corvane", {"/opt/brellis/Corvane", "-AutoRun"}), 0);
    EXPECT_TRUE(autostart::Exists("Corvane"));
    std::string text;
    ASSERT_EQ(ReadFileBytes(path, &text), 0);
    EXPECT_EQ(ExecLine(text), "/opt/brellis/Corvane -AutoRun");
    struct stat st {};
    // Must hold before the loop below, since directory_iterator throws on a missing folder.
    ASSERT_EQ(stat((tmp.path() + "/cfg/autostart").c_str(), &st), 0);
    // Nothing but the entry: the temporary file went with the rename.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() + "/cfg/autostart")) ++files, (void)e;
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(autostart::Remove("Corvane"), 0);
    EXPECT_FALSE(autostart::Exists("Corvane"));
}

TEST(Autostart, HomeConfigWithoutXdgAndBadNamesRefused) {
    corvane_test::TempDir tmp;
    corvane_test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    corvane_test::ScopedEnv home("HOME", tmp.path().c_str());
    EXPECT_EQ(autostart::EntryPath("Corvane"), tmp.path() + "/.config/autostart/Corvane.desktop");
    ASSERT_EQ(autostart::Write("Corvane", {"/opt/brellis/Corvane", "-AutoRun"}), 0);
    EXPECT_TRUE(autostart::Exists("Corvane"));
    // The argv is a usable one, so the name alone causes the refusal.
    for (const char* bad : {"", "..", "a/b"}) EXPECT_EQ(autostart::Write(bad, {"/x"}), EINVAL) << bad;
    // A folder where the entry should be is not an entry, and the write fails.
    ASSERT_EQ(autostart::Remove("Corvane"), 0);
    // The entry had to be removed first, because a folder cannot be made where a file already has
    // the name.
    ASSERT_TRUE(MakeDirs(tmp.path() + "/.config/autostart/Corvane.desktop", 0700));
    EXPECT_FALSE(autostart::Exists("Corvane"));
    EXPECT_NE(autostart::Write("Corvane", {"/opt/brellis/Corvane", "-AutoRun"}), 0);
}

}  // namespace
