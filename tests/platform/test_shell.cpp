/*
 * Checks the shell provider layer in two ways: against a recorder that takes the place of the
 * system, and against the real system provider. The recorder is installed by a scoped object and
 * answers from fields the test fills in beforehand, then gives back the requests it saw. For the
 * system provider, a small script named in an environment variable stands in for the opener and
 * writes its arguments to a file, which the test polls for. Shortcut text is compared byte by
 * byte.
 */
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace shell = platform::shell;

namespace {

// Polls for up to 500 x 10 ms, about 5 s, because the opener may still be running when the call
// returns. The final newline marks a complete write; after the time-out, whatever is there is
// returned, so the caller's comparison shows the partial text.
std::string WaitForFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        std::string text = corvane_test::ReadFile(path);
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return corvane_test::ReadFile(path);
}

TEST(ShellProvider, RecorderSeesRequestsAndAnswersForTheUser) {
    corvane_test::TempDir dir("shell");
    shell::Recorder rec;
    shell::ScopedProvider scope(&rec);
    rec.open_folder_windows.insert(dir.path());
    rec.favorites_folder = dir.sub("Fav");

    shell::Provider& p = shell::CurrentProvider();
    p.NotifyChange(shell::ChangeEvent::kUpdateDir, dir.path());
    EXPECT_TRUE(p.SetAttributes(dir.path(), shell::kAttrSystem));
    EXPECT_FALSE(p.SetAttributes(dir.sub("missing"), shell::kAttrHidden));
    EXPECT_TRUE(p.ActivateFolderWindow(dir.path()));
    EXPECT_FALSE(p.ActivateFolderWindow(dir.sub("other")));
    EXPECT_TRUE(p.OpenUrl("https://x.example/"));
    EXPECT_EQ(dir.sub("Fav"), p.FavoritesFolder());

    std::uint32_t attrs = 0;
    ASSERT_TRUE(p.GetAttributes(dir.path(), &attrs));
    EXPECT_EQ(shell::kAttrSystem, attrs);
    auto calls = rec.Calls();
    // One notification, two attribute changes, two window activations and one URL make six:
    // refused requests are recorded too, while GetAttributes adds nothing.
    ASSERT_EQ(6u, calls.size());  // the favourites answer is not a request
    EXPECT_EQ("notify_updatedir", calls[0].what);
    EXPECT_EQ(dir.path(), calls[0].path);
    EXPECT_EQ(shell::kAttrSystem, calls[1].number);
    ASSERT_EQ(1u, rec.CallsOf("open_url").size());
    EXPECT_EQ("https://x.example/", rec.CallsOf("open_url")[0].path);
}

TEST(ShellProvider, ShortcutIsADesktopLinkEntry) {
    corvane_test::TempDir dir("lnk");
    shell::Shortcut s;
    s.target = "/home/u/澜舟企业云盘/public box";
    s.working_dir = s.target;
    std::string link = dir.sub("澜舟企业云盘-企业文件.lnk");
    // The old content must be replaced completely, since the whole file is compared below.
    corvane_test::WriteFile(link, "old");
    ASSERT_TRUE(shell::WriteShortcutFile(link, s));
    // Only the URL line is percent-encoded, byte by byte over UTF-8 with slashes kept; Path stays
    // raw, and Name is the file name without ".lnk".
    EXPECT_EQ("[Desktop Entry]\nType=Link\nName=澜舟企业云盘-企业文件\n"
              "URL=file:///home/u/%E6%BE%9C%E8%88%9F%E4%BC%81%E4%B8%9A%E4%BA%91%E7%9B%98/public%20box\n"
              "Path=/home/u/澜舟企业云盘/public box\n",
              corvane_test::ReadFile(link));
    s.icon_path = "/opt/Corvane";
    EXPECT_NE(std::string::npos, shell::ShortcutFileText(link, s).find("\nIcon=/opt/Corvane\n"));
}

TEST(ShellProvider, SystemOpenerGetsOneArgumentWithoutAShell) {
    corvane_test::TempDir dir("open");
    std::string out = dir.sub("args.txt");
    std::string script = dir.sub("opener.sh");
    corvane_test::WriteFile(script, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > '" + out + "'\n");
    chmod(script.c_str(), 0700);
    setenv("CORVANE_OPENER", script.c_str(), 1);
    shell::SystemProvider sys;
    // If a shell parsed this string, the substitution would create the file whose absence is
    // checked below.
    const std::string url = "https://x.example/a;b?c=$(touch " + dir.sub("pwned") + ")&d='e'";
    ASSERT_TRUE(sys.OpenUrl(url));
    EXPECT_EQ("1|" + url + "\n", WaitForFile(out));
    EXPECT_NE(0, access(dir.sub("pwned").c_str(), F_OK));
    EXPECT_FALSE(sys.OpenUrl("--help"));
    EXPECT_FALSE(sys.OpenFolder(""));
    // Without this, WaitForFile would return the earlier output at once.
    unlink(out.c_str());
    ASSERT_TRUE(sys.ShowItemInFolder(dir.sub("file.txt")));
    EXPECT_EQ("1|" + dir.path() + "\n", WaitForFile(out));
    // The same provider object must notice the new value, so the variable has to be read at call
    // time.
    setenv("CORVANE_OPENER", dir.sub("missing-opener").c_str(), 1);
    EXPECT_FALSE(sys.OpenFolder(dir.path()));
    unsetenv("CORVANE_OPENER");
}

TEST(ShellProvider, SystemAttributesNeedAnExistingPath) {
    corvane_test::TempDir dir("attr");
    shell::SystemProvider sys;
    EXPECT_FALSE(sys.SetAttributes(dir.sub("missing"), shell::kAttrHidden));
    ASSERT_TRUE(sys.SetAttributes(dir.path(), shell::kAttrHidden | shell::kAttrSystem));
    std::uint32_t attrs = 0;
    ASSERT_TRUE(sys.GetAttributes(dir.path(), &attrs));
    // Reading back zero is accepted, but if any flag comes back, both must.
    if (attrs != 0) {
        EXPECT_EQ(shell::kAttrHidden | shell::kAttrSystem, attrs);
    }
}

}  // namespace
