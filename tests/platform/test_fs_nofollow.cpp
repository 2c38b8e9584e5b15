/*
 * Checks file operations that are confined to a root folder and refuse to pass through symbolic
 * links. The fixture builds a tree with links leading both inside and outside the root, and the
 * tests then query it, try forbidden operations and run permitted ones. Calls return 0 or an errno
 * value. After the operations, the tests look at the disk to see that nothing outside the root was
 * created, moved or removed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs_nofollow.h"
#include "tests/support/temp_dir.h"

using platform::EntryKind;

namespace {

// root/ holds: dir/file, file, out_link -> outside folder, dir/file_link -> dir/file,
// dir_link -> dir, fifo. "outside/" holds one file.
class NoFollowTree : public ::testing::Test {
protected:
    // The files come first because symlink and mkfifo do not create missing parent folders. A
    // failed ASSERT in SetUp keeps the test body from running on a half-built tree.
    void SetUp() override {
        root = dir.sub("root");
        outside = dir.sub("outside");
        corvane_test::WriteFile(root + "/dir/file", "in");
        corvane_test::WriteFile(root + "/file", "top");
        corvane_test::WriteFile(outside + "/secret", "out");
        ASSERT_EQ(::symlink(outside.c_str(), (root + "/out_link").c_str()), 0);
        // A relative target is resolved from the folder holding the link, so "file" here means
        // dir/file and not the file at the root.
        ASSERT_EQ(::symlink("file", (root + "/dir/file_link").c_str()), 0);
        ASSERT_EQ(::symlink("dir", (root + "/dir_link").c_str()), 0);
        ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    }
    // lstat looks at the entry itself, so a link counts as existing even if its target is gone.
    bool Exists(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    corvane_test::TempDir dir{"nofollow"};
    std::string root, outside;
};

TEST_F(NoFollowTree, EntryKindNeverFollowsAndRefusesLinksOnTheWay) {
    // A link as the last part is reported as kLink, while one earlier in the path gives ELOOP,
    // even if it stays inside the root. A missing entry is no error: the result is 0 with kNone.
    // Absolute paths must lie under the root by whole components, so root + "x/file" is refused
    // although its text starts with the root.
    struct Case {
        std::string path;
        int err;
        EntryKind kind;
    } cases[] = {
        {"", 0, EntryKind::kFolder},
        {"dir", 0, EntryKind::kFolder},
        {"dir/", 0, EntryKind::kFolder},
        {"dir/file", 0, EntryKind::kFile},
        {"dir/file_link", 0, EntryKind::kLink},
        {"out_link", 0, EntryKind::kLink},
        {"fifo", 0, EntryKind::kOther},
        {"missing", 0, EntryKind::kNone},
        {"missing/deeper", 0, EntryKind::kNone},
        {"out_link/secret", ELOOP, EntryKind::kNone},
        {"dir_link/file", ELOOP, EntryKind::kNone},
        {"file/x", ENOTDIR, EntryKind::kNone},
        {"dir/../file", EINVAL, EntryKind::kNone},
        {"./file", EINVAL, EntryKind::kNone},
        {root + "/dir/file", 0, EntryKind::kFile},
        {root + "/out_link/secret", ELOOP, EntryKind::kNone},
        {outside + "/secret", EINVAL, EntryKind::kNone},
        {root + "x/file", EINVAL, EntryKind::kNone},
    };
    for (const auto& c : cases) {
        // Starting from kFolder shows that kNone is really written, also when the call returns an
        // error.
        EntryKind kind = EntryKind::kFolder;
        EXPECT_EQ(platform::EntryKindUnder(root + "/", c.path, &kind), c.err) << c.path;
        EXPECT_EQ(kind, c.kind) << c.path;
    }
}

TEST_F(NoFollowTree, OperationsThroughALinkOrOnASkippedEntryAreRefused) {
    platform::UniqueFd fd;
    // The calls run while the table is being filled, in the order listed, and the loop below
    // compares the stored results. As all of them must be refused, each one meets the unchanged
    // tree. The FIFO has no writer, so a plain blocking open for reading would hang here instead
    // of returning ENXIO.
    struct Case {
        const char* what;
        int err;
        int got;
    } cases[] = {
        {"create through a folder link", ELOOP,
         platform::OpenFileUnder(root, "out_link/new", O_WRONLY | O_CREAT, 0600, &fd)},
        {"open a file link", ELOOP, platform::OpenFileUnder(root, "dir/file_link", O_RDONLY, 0, &fd)},
        {"open a FIFO", ENXIO, platform::OpenFileUnder(root, "fifo", O_RDONLY, 0, &fd)},
        {"open a folder as file", EISDIR, platform::OpenFileUnder(root, "dir", O_RDONLY, 0, &fd)},
        {"open folder link", ELOOP, platform::OpenFolderUnder(root, "out_link", &fd)},
        {"mkdir through link", ELOOP, platform::MakeFolderUnder(root, "out_link/made")},
        {"mkdir over link", EEXIST, platform::MakeFolderUnder(root, "out_link")},
        {"remove through link", ELOOP, platform::RemoveUnder(root, "out_link/secret", false)},
        {"rmdir a link", ENOTDIR, platform::RemoveUnder(root, "out_link", true)},
        {"rename out through link", ELOOP, platform::RenameUnder(root, "file", "out_link/file", false)},
        {"rename in through link", ELOOP, platform::RenameUnder(root, "out_link/secret", "stolen", false)},
        {"rename onto existing", EEXIST, platform::RenameUnder(root, "file", "dir/file", true)},
        {"rename the root", EINVAL, platform::RenameUnder(root, "", "x", false)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.err) << c.what;
    // These names are what the create, mkdir and rename cases would have left outside if a link
    // had been followed.
    EXPECT_FALSE(Exists(outside + "/new"));
    EXPECT_FALSE(Exists(outside + "/made"));
    EXPECT_TRUE(Exists(outside + "/secret"));
    EXPECT_FALSE(Exists(outside + "/file"));
    // "in" is the original content; "top" would mean that the rename had replaced the file.
    EXPECT_EQ(corvane_test::ReadFile(root + "/dir/file"), "in");
}

TEST_F(NoFollowTree, OperationsOnPlainEntriesWork) {
    platform::UniqueFd fd;
    ASSERT_EQ(platform::MakeFolderUnder(root, "dir/sub"), 0);
    // An absolute path is accepted here because it begins with the root itself.
    ASSERT_EQ(platform::OpenFileUnder(root, root + "/dir/sub/f", O_WRONLY | O_CREAT | O_EXCL, 0600, &fd), 0);
    ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
    // Blocking mode is restored for the caller.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    fd.reset();
    EXPECT_EQ(platform::RenameUnder(root, "dir/sub/f", "dir/sub/g", true), 0);
    EXPECT_EQ(corvane_test::ReadFile(root + "/dir/sub/g"), "abc");
    EXPECT_EQ(platform::OpenFolderUnder(root, "dir/sub", &fd), 0);
    EXPECT_TRUE(fd.valid());
    // Removing a link removes the link, never its target.
    EXPECT_EQ(platform::RemoveUnder(root, "out_link", false), 0);
    EXPECT_TRUE(Exists(outside + "/secret"));
    EXPECT_EQ(platform::RemoveUnder(root, "dir/sub/g", false), 0);
    // The true flag asks for a folder removal, which needs an empty folder, so "g" had to go
    // first.
    EXPECT_EQ(platform::RemoveUnder(root, "dir/sub", true), 0);
    EXPECT_FALSE(Exists(root + "/dir/sub"));
    // A tree goes with everything in it; what a link inside points to stays.
    ASSERT_EQ(platform::MakeFolderUnder(root, "dir/locked", 0500), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/dir/out").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/dir/fifo").c_str(), 0600), 0);
    // A link is refused as the start of a tree removal, so "dir" is still there for the next call
    // to delete.
    EXPECT_EQ(platform::RemoveTreeUnder(root, "dir_link"), ELOOP);
    EXPECT_EQ(platform::RemoveTreeUnder(root, "dir"), 0);
    EXPECT_FALSE(Exists(root + "/dir"));
    EXPECT_TRUE(Exists(outside + "/secret"));
    // The root itself may be reached through a link.
    const std::string root_link = dir.sub("root_link");
    ASSERT_EQ(::symlink(root.c_str(), root_link.c_str()), 0);
    EntryKind kind = EntryKind::kNone;
    // The path repeats the root as the caller spelled it, link included; links are refused just
    // for the part below the root.
    EXPECT_EQ(platform::EntryKindUnder(root_link, root_link + "/file", &kind), 0);
    EXPECT_EQ(kind, EntryKind::kFile);
}

}  // namespace
