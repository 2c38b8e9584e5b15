/*
 * Checks how a folder on disk becomes a directory_tree and what is reported when it cannot. The
 * tests build real files in a TempDir, describe the root with a sync_path and load it through
 * local_directory_loader, which either fills the tree or leaves it null with the TessaryError set.
 * The tree is then flattened into a set of paths, so comparisons do not depend on the order in
 * which the disk lists entries. The folder_opener and stop_check hooks must be set before loading,
 * since they act during the listing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "corvane/scan/directory_loader.h"
#include "tests/corvane/scan/scan_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tessary::filesystem;
using corvane_test::TempDir;
using corvane_test::WriteFile;

// local_path is the folder that holds the root and name is its last part, so "Box" with "R" loads
// Box/R, and the record paths start at /R.
sync_path Root(const std::string& local_path, const std::string& name) {
    sync_path r;
    r.xid = "42";
    r.local_path = FromUtf8(local_path);
    r.name = FromUtf8(name);
    r.space_type = 1;
    return r;
}

std::set<std::string> TreePaths(const directory_tree_ptr& tree) {
    std::set<std::string> out;
    directory_tree::walk(tree, [&](const directory_node_ptr& n) {
        out.insert(ToUtf8(n->record->path));
        return true;
    });
    return out;
}

directory_tree_ptr Load(local_directory_loader& loader, TessaryError& e) {
    directory_tree_ptr tree;
    loader.load(tree, e);
    return tree;
}

TEST(LocalLoader, ListsFilesAndFoldersWithRootRelativePaths) {
    TempDir dir;
    WriteFile(dir.sub("Box/R/a.txt"), "abc");
    WriteFile(dir.sub("Box/R/d/.hidden"), "");
    ::mkdir(dir.sub("Box/R/e").c_str(), 0755);
    // The parent path must give the same tree with and without a trailing slash.
    for (const char* local_path : {"Box", "Box/"}) {
        local_directory_loader loader(Root(dir.sub(local_path), "R"), nullptr);
        TessaryError e;
        auto tree = Load(loader, e);
        ASSERT_TRUE(tree) << ToUtf8(e.message);
        EXPECT_EQ(TreePaths(tree), (std::set<std::string>{"/R", "/R/a.txt", "/R/d", "/R/d/.hidden", "/R/e"}));
        auto a = directory_tree::find_node(tree, L"/R/a.txt")->record;
        EXPECT_EQ(a->size, 3u);
        EXPECT_EQ(a->type, 1);
        EXPECT_EQ(a->space_type, 1);
        EXPECT_EQ(a->xid, 0u);
        EXPECT_EQ(a->role, -1);
        EXPECT_GT(a->mtime, 0u);
    }
}

TEST(LocalLoader, EmptyRootHoldsOnlyTheRootRecord) {
    TempDir dir;
    ::mkdir(dir.sub("R").c_str(), 0755);
    local_directory_loader loader(Root(dir.path(), "R"), nullptr);
    TessaryError e;
    auto tree = Load(loader, e);
    ASSERT_TRUE(tree);
    EXPECT_EQ(TreePaths(tree), std::set<std::string>{"/R"});
}

TEST(LocalLoader, MissingRootFails) {
    TempDir dir;
    local_directory_loader loader(Root(dir.path(), "none"), nullptr);
    TessaryError e;
    EXPECT_FALSE(Load(loader, e));
    EXPECT_EQ(e.code, 70000);
    EXPECT_NE(ToUtf8(e.message).find("不是一个合法的路径"), std::string::npos);
}

TEST(LocalLoader, OddEntriesAreSkippedAndThePassGoesOn) {
    TempDir dir;
    const std::string r = dir.sub("R");
    WriteFile(r + "/keep.txt", "x");
    WriteFile(r + "/sub/inner.txt", "y");
    WriteFile(r + "/Readme.txt", "1");
    // Differs from Readme.txt only in case. Both exist on a case-sensitive disk, but the tree
    // takes one: README.TXT stays and Readme.txt is reported as skipped.
    WriteFile(r + "/README.TXT", "2");
    WriteFile(r + "/bad\xff.txt", "z");
    WriteFile(r + "/q?.txt", "z");
    WriteFile(r + "/locked/secret.txt", "s");
    ASSERT_EQ(::symlink("/etc", (r + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("keep.txt", (r + "/filelink").c_str()), 0);
    ASSERT_EQ(::mkfifo((r + "/fifo").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = r + "/sock";
    // sun_path is a short fixed array, and a cut-off path would bind the socket somewhere else.
    // With a long temporary folder the socket is left out, which the assertions tolerate because
    // they expect no sock entry in the tree either way.
    if (sock_path.size() < sizeof(addr.sun_path)) {
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock_path.c_str());
        ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    local_directory_loader loader(Root(dir.path(), "R"), nullptr);
    // A folder that cannot be opened (permissions do not stop every user).
    loader.folder_opener = [](const std::string& path) {
        // The last seven characters are "/locked". Returning -1 with errno set imitates a failed
        // ::open, so the case also works for a user whom permissions do not stop.
        if (path.size() >= 7 && path.compare(path.size() - 7, 7, "/locked") == 0) {
            errno = EACCES;
            return -1;
        }
        return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    };
    TessaryError e;
    auto tree = Load(loader, e);
    ::close(sock);
    ASSERT_TRUE(tree) << ToUtf8(e.message);
    // The locked folder itself stays in the tree, but secret.txt does not. It is reported through
    // unreadable_folders, so a caller can tell it from an empty folder.
    std::set<std::string> expected{"/R", "/R/keep.txt", "/R/sub", "/R/sub/inner.txt", "/R/README.TXT", "/R/locked"};
    EXPECT_EQ(TreePaths(tree), expected);
    std::string skipped;
    for (const std::string& s : loader.skipped()) skipped += s + "\n";
    for (const char* name : {"link", "filelink", "fifo", "Readme.txt", "bad\xff.txt", "q?.txt"})
        EXPECT_NE(skipped.find(std::string("/R/") + name + ":"), std::string::npos) << name;
    EXPECT_EQ(loader.unreadable_folders(), std::vector<std::wstring>{L"/R/locked"});
}

TEST(LocalLoader, StopDuringTheListing) {
    TempDir dir;
    WriteFile(dir.sub("R/a/x"), "");
    local_directory_loader loader(Root(dir.path(), "R"), nullptr);
    loader.stop_check = [] { return true; };
    TessaryError e;
    EXPECT_FALSE(Load(loader, e));
    // A stop shares code 70000 with a missing root; the empty message is what tells the two apart.
    EXPECT_EQ(e.code, 70000);
    EXPECT_TRUE(e.message.empty());
}

}  // namespace
