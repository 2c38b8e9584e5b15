/*
 * Exercises folder creation, whole-file read and replace, and file copying against real entries in
 * a fresh temporary folder per test. Results are judged from outside, through stat modes,
 * directory listings and the bytes found on disk. The file functions report 0 or an errno value,
 * while MakeDirs reports a bool. Later steps in a test build on the files that earlier ones left,
 * so their order matters.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Yields 0 when stat fails, which doubles as "nothing there": an existing entry has file type bits
// set, so its mode is not 0.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

TEST(Folders, MakeDirsCreatesMissingParentsWithTheMode) {
    corvane_test::TempDir dir("folders");
    // With a fixed mask the expected modes do not depend on the caller's: 0755 under 022 stays
    // 0755, but under 077 it would become 0700. The checks up to the restore are EXPECTs, so a
    // failure cannot return early and leave the mask changed.
    const mode_t old_mask = umask(022);
    for (const std::string rel : {"a/b/c", "t/u/"}) {
        SCOPED_TRACE(rel);
        EXPECT_TRUE(platform::MakeDirs(dir.sub(rel), 0700));
        EXPECT_TRUE(S_ISDIR(ModeOf(dir.sub(rel))));
        // The first letter is the topmost created parent, "a" or "t", so the mode must reach
        // parents as well as the last folder.
        EXPECT_EQ(0700u, ModeOf(dir.sub(rel.substr(0, 1))) & 0777);
        EXPECT_TRUE(platform::MakeDirs(dir.sub(rel), 0700));  // already there
    }
    EXPECT_TRUE(platform::MakeDirs(dir.sub("open"), 0755));
    EXPECT_EQ(0755u, ModeOf(dir.sub("open")) & 0777);
    umask(old_mask);

    EXPECT_TRUE(platform::MakeDirs("", 0700));
    corvane_test::WriteFile(dir.sub("file"), "x");
    EXPECT_FALSE(platform::MakeDirs(dir.sub("file"), 0700));
    EXPECT_FALSE(platform::MakeDirs(dir.sub("file/sub"), 0700));
}

TEST(Folders, WholeFileReadAndReplace) {
    corvane_test::TempDir dir("files");
    const std::string path = dir.sub("data");
    std::string content = "left over";
    EXPECT_EQ(ENOENT, platform::ReadFileBytes(path, &content));

    // The explicit length keeps the zero byte and what follows it; built from the literal alone,
    // the string would end after "a".
    const std::string bytes("a\0b\r\n", 5);
    ASSERT_EQ(0, platform::ReplaceFileBytes(path, bytes, 0600, true));
    EXPECT_EQ(0600u, ModeOf(path) & 0777);
    ASSERT_EQ(0, platform::ReadFileBytes(path, &content));
    EXPECT_EQ(bytes, content);

    const std::string big(200000, 'z');  // more than one read
    // The file has mode 0600 from the first write, so finding 0644 shows that replacing applies
    // the new mode too.
    ASSERT_EQ(0, platform::ReplaceFileBytes(path, big, 0644, false));
    EXPECT_EQ(0644u, ModeOf(path) & 0777);
    ASSERT_EQ(0, platform::ReadFileBytes(path, &content));
    EXPECT_EQ(big, content);
    EXPECT_EQ(big, corvane_test::ReadFile(path));

    // A failed replacement leaves no temporary file behind.
    ASSERT_TRUE(platform::MakeDirs(dir.sub("folder"), 0700));
    EXPECT_EQ(EISDIR, platform::ReplaceFileBytes(dir.sub("folder"), "x", 0600, false));
    EXPECT_EQ(ENOENT, platform::ReplaceFileBytes(dir.sub("missing/data"), "x", 0600, false));
    std::vector<std::string> names;
    DIR* d = opendir(dir.path().c_str());
    ASSERT_NE(nullptr, d);
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    // readdir promises no order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"data", "folder"}), names);
}

TEST(Folders, CopyFileBytes) {
    corvane_test::TempDir dir("copy");
    const std::string src = dir.sub("src");
    corvane_test::WriteFile(src, std::string(200000, 'z') + "end");
    chmod(src.c_str(), 0640);
    corvane_test::WriteFile(dir.sub("old"), "old");
    platform::MakeDirs(dir.sub("folder"), 0700);
    // The cases run in order on shared files: "old" must first survive the refused copy and is
    // then overwritten by the next case.
    struct Case {
        const char* name;
        std::string from, to;
        bool fail_if_exists;
        int err;
        std::string to_after;  // content of to afterwards ("" = must not exist)
    } cases[] = {
        {"new file", src, dir.sub("new"), true, 0, corvane_test::ReadFile(src)},
        {"existing kept", src, dir.sub("old"), true, EEXIST, "old"},
        {"existing replaced", src, dir.sub("old"), false, 0, corvane_test::ReadFile(src)},
        {"onto itself", src, src, false, EBUSY, corvane_test::ReadFile(src)},
        {"missing source", dir.sub("none"), dir.sub("n2"), true, ENOENT, ""},
        {"folder source", dir.sub("folder"), dir.sub("n3"), true, EISDIR, ""},
        {"missing folder", src, dir.sub("no/such"), true, ENOENT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.err, platform::CopyFileBytes(c.from, c.to, c.fail_if_exists));
        if (c.to_after.empty()) {
            EXPECT_EQ(0u, ModeOf(c.to));
        } else {
            EXPECT_EQ(c.to_after, corvane_test::ReadFile(c.to));
        }
    }
    EXPECT_EQ(0640u, ModeOf(dir.sub("new")) & 0777);

    // Between file systems (rename and copy_file_range give EXDEV there).
    struct stat here {}, shm {};
    // The skip returns from the test, so it stands after the checks that need only one file
    // system.
    if (stat("/dev/shm", &shm) != 0 || stat(dir.path().c_str(), &here) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // This file lies outside the temporary folder, hence the process id against clashes and the
    // unlink by hand.
    const std::string other = "/dev/shm/corvane-copy-" + std::to_string(getpid());
    EXPECT_EQ(0, platform::CopyFileBytes(src, other, true));
    EXPECT_EQ(corvane_test::ReadFile(src), corvane_test::ReadFile(other));
    unlink(other.c_str());
}
