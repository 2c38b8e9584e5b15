/*
 * Checks how two path trees are compared to give six lists of added, updated and deleted files and
 * folders. The local differ sets a fresh scan against the last known tree, and the remote one sets
 * the server's tree against it; they differ in what counts as the same object and what counts as a
 * change. Each table row builds both trees from records, runs one diff and compares the lists
 * flattened to text. Parents must come first in the record lists, because Tree throws when a
 * record is refused.
 */
#include <gtest/gtest.h>

#include "corvane/scan/files_diff.h"
#include "tests/corvane/scan/scan_test_util.h"

namespace {

using namespace tessary::filesystem;
using namespace scan_test;

// The six lists as "kind:path" entries.
std::vector<std::string> Flat(const change_xfiles& c) {
    // Kinds are written in a fixed order: additions, updates, deletions. Within a kind the
    // differ's own order is kept, so the tables also pin that order.
    std::vector<std::string> out;
    auto add = [&](const char* kind, const std::vector<xfile_ptr>& list) {
        for (const std::string& p : Paths(list)) out.push_back(std::string(kind) + ":" + p);
    };
    add("add_file", c.add_files);
    add("add_folder", c.add_folders);
    add("update_file", c.update_files);
    add("update_folder", c.update_folders);
    add("delete_file", c.delete_files);
    add("delete_folder", c.delete_folders);
    return out;
}

template <class Differ>
std::vector<std::string> Diff(const std::vector<xfile_ptr>& current, const std::vector<xfile_ptr>& base) {
    auto result = std::make_shared<change_xfiles>();
    TessaryError e;
    Differ differ(Tree(current), Tree(base));
    EXPECT_TRUE(differ.diff(result, e));
    return Flat(*result);
}

xfile_ptr File(const std::string& path, std::uint64_t size, std::uint64_t mtime) { return Rec(path, 1, size, mtime); }

// Local files are compared by size and mtime, and the mtime of a folder is ignored. Names match
// regardless of case, so a case-only rename is no change, and if the file was edited too the
// update carries the new spelling. A rename, a move or a change of type appears as a deletion and
// an addition.
TEST(LocalDiff, Table) {
    struct Case {
        const char* what;
        std::vector<xfile_ptr> local, last;
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing", {Folder("/R")}, {Folder("/R")}, {}},
        {"added file and folder", {Folder("/R"), File("/R/a", 1, 1), Folder("/R/d")}, {Folder("/R")},
         {"add_file:/R/a", "add_folder:/R/d"}},
        {"deleted file and folder", {Folder("/R")}, {Folder("/R"), File("/R/a", 1, 1), Folder("/R/d"), File("/R/d/x", 1, 1)},
         {"delete_file:/R/a", "delete_file:/R/d/x", "delete_folder:/R/d"}},
        {"mtime changed", {Folder("/R"), File("/R/a", 1, 2)}, {Folder("/R"), File("/R/a", 1, 1)}, {"update_file:/R/a"}},
        {"size changed", {Folder("/R"), File("/R/a", 2, 1)}, {Folder("/R"), File("/R/a", 1, 1)}, {"update_file:/R/a"}},
        {"content only", {Folder("/R"), File("/R/a", 1, 1)}, {Folder("/R"), File("/R/a", 1, 1)}, {}},
        {"folder mtime", {Folder("/R"), Rec("/R/d", 0, 0, 5)}, {Folder("/R"), Rec("/R/d", 0, 0, 1)}, {}},
        {"case-only rename", {Folder("/R"), File("/R/A.txt", 1, 1)}, {Folder("/R"), File("/R/a.txt", 1, 1)}, {}},
        {"case-only rename and edit", {Folder("/R"), File("/R/A.txt", 2, 1)}, {Folder("/R"), File("/R/a.txt", 1, 1)},
         {"update_file:/R/A.txt"}},
        {"folder became file", {Folder("/R"), File("/R/x", 1, 1)}, {Folder("/R"), Folder("/R/x")},
         {"add_file:/R/x", "delete_folder:/R/x"}},
        {"file became folder", {Folder("/R"), Folder("/R/x")}, {Folder("/R"), File("/R/x", 1, 1)},
         {"add_folder:/R/x", "delete_file:/R/x"}},
        {"rename", {Folder("/R"), File("/R/new", 1, 1)}, {Folder("/R"), File("/R/old", 1, 1)},
         {"add_file:/R/new", "delete_file:/R/old"}},
        {"move", {Folder("/R"), Folder("/R/d"), File("/R/d/a", 1, 1)}, {Folder("/R"), Folder("/R/d"), File("/R/a", 1, 1)},
         {"add_file:/R/d/a", "delete_file:/R/a"}},
        {"namesakes in sibling folders",
         {Folder("/R"), Folder("/R/a"), Folder("/R/B"), Folder("/R/c"), File("/R/a/x", 1, 1), File("/R/B/x", 2, 1),
          File("/R/c/x", 1, 1), File("/R/c/y", 1, 1)},
         {Folder("/R"), Folder("/R/a"), Folder("/R/b"), File("/R/a/x", 1, 1), File("/R/b/x", 1, 1), File("/R/a/y", 1, 1)},
         {"add_file:/R/c/x", "add_file:/R/c/y", "add_folder:/R/c", "update_file:/R/B/x", "delete_file:/R/a/y"}},
    };
    // In the namesakes row /R/B is matched with /R/b, so its x, with size 2 against 1, is an
    // update. The x in the new folder /R/c is an addition, although files of that name exist next
    // door.
    for (const Case& c : cases) EXPECT_EQ(Diff<local_files_diff>(c.local, c.last), c.expected) << c.what;

    // One differ, asked again after the last tree changed, sees the change.
    const directory_tree_ptr base = Tree({Folder("/R"), Folder("/R/d"), File("/R/d/x", 1, 1)});
    // The differ shares base with the test and must not carry over what it learned in the first
    // diff. Putting /R/d back without x leaves a folder of the same path but no file in it, so x
    // turns from unchanged into added.
    local_files_diff differ(Tree({Folder("/R"), Folder("/R/d"), File("/R/d/x", 1, 1)}), base);
    auto first = std::make_shared<change_xfiles>();
    auto second = std::make_shared<change_xfiles>();
    TessaryError e;
    ASSERT_TRUE(differ.diff(first, e));
    EXPECT_TRUE(Flat(*first).empty());
    directory_tree::remove_node(base, *Folder("/R/d"));
    TessaryError added;
    ASSERT_TRUE(directory_tree::add_node(added, base, Folder("/R/d")));
    ASSERT_TRUE(differ.diff(second, e));
    EXPECT_EQ(Flat(*second), (std::vector<std::string>{"add_file:/R/d/x"}));
}

// The scanned record starts with locked at 0, and the diff copies the 1 from the last record into
// it. It writes to the very object in the local tree, so running a diff changes its input.
TEST(LocalDiff, UpdatedRecordTakesTheLastLockedValue) {
    auto last = File("/R/a", 1, 1);
    last->locked = 1;
    auto local = File("/R/a", 1, 2);
    auto result = std::make_shared<change_xfiles>();
    TessaryError e;
    local_files_diff(Tree({Folder("/R"), local}), Tree({Folder("/R"), last})).diff(result, e);
    ASSERT_EQ(result->update_files.size(), 1u);
    EXPECT_EQ(result->update_files[0], local);
    EXPECT_EQ(local->locked, 1);
}

xfile_ptr Server(const std::string& path, int type, std::uint64_t xid, std::uint64_t opver = 1, std::int64_t version = 1,
                 const std::string& sha1 = "aa", int role = 5, int locked = 0) {
    auto r = Rec(path, type);
    r->xid = xid;
    r->opver = opver;
    // Folders get version 0 and no digest whatever the caller passes, so these two fields cannot
    // make folders differ.
    r->version = type == 1 ? version : 0;
    r->sha1 = type == 1 ? sha1 : "";
    r->role = role;
    r->locked = locked;
    return r;
}

// A server object is the same only if its xid also agrees: a file at the same path with xid 9
// instead of 2 is a deletion and an addition. Version, lock, opver and digest decide about files,
// the digest without regard to case. Unlike the local diff, a case-only folder rename is reported.
// A moved file is still deleted and added, even though it keeps its xid.
TEST(RemoteDiff, Table) {
    auto root = [] { return Server("/R", 0, 1); };
    struct Case {
        const char* what;
        std::vector<xfile_ptr> server, last;
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing", {root(), Server("/R/a", 1, 2)}, {root(), Server("/R/a", 1, 2)}, {}},
        {"added", {root(), Server("/R/a", 1, 2), Server("/R/d", 0, 3)}, {root()}, {"add_file:/R/a", "add_folder:/R/d"}},
        {"deleted", {root()}, {root(), Server("/R/a", 1, 2), Server("/R/d", 0, 3)}, {"delete_file:/R/a", "delete_folder:/R/d"}},
        {"new version", {root(), Server("/R/a", 1, 2, 1, 2)}, {root(), Server("/R/a", 1, 2)}, {"update_file:/R/a"}},
        {"lock", {root(), Server("/R/a", 1, 2, 1, 1, "aa", 5, 1)}, {root(), Server("/R/a", 1, 2)}, {"update_file:/R/a"}},
        {"digest", {root(), Server("/R/a", 1, 2, 1, 1, "bb")}, {root(), Server("/R/a", 1, 2)}, {"update_file:/R/a"}},
        {"digest case", {root(), Server("/R/a", 1, 2, 1, 1, "AA")}, {root(), Server("/R/a", 1, 2)}, {}},
        {"opver only", {root(), Server("/R/a", 1, 2, 7)}, {root(), Server("/R/a", 1, 2)}, {"update_file:/R/a"}},
        {"folder role", {root(), Server("/R/d", 0, 3, 1, 0, "", 2)}, {root(), Server("/R/d", 0, 3)}, {"update_folder:/R/d"}},
        {"folder case-only rename", {root(), Server("/R/D", 0, 3)}, {root(), Server("/R/d", 0, 3)},
         {"add_folder:/R/D", "delete_folder:/R/d"}},
        {"replaced by new object", {root(), Server("/R/a", 1, 9)}, {root(), Server("/R/a", 1, 2)},
         {"add_file:/R/a", "delete_file:/R/a"}},
        {"file became folder", {root(), Server("/R/a", 0, 9)}, {root(), Server("/R/a", 1, 2)},
         {"add_folder:/R/a", "delete_file:/R/a"}},
        {"move", {root(), Server("/R/d", 0, 3), Server("/R/d/a", 1, 2, 4)}, {root(), Server("/R/d", 0, 3), Server("/R/a", 1, 2)},
         {"add_file:/R/d/a", "delete_file:/R/a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Diff<remote_files_diff>(c.server, c.last), c.expected) << c.what;
    // Size and mtime differ here, yet the remote diff reports nothing.
    auto mtime = Server("/R/a", 1, 2);
    mtime->mtime = 50;
    mtime->size = 7;
    EXPECT_EQ(Diff<remote_files_diff>({root(), mtime}, {root(), Server("/R/a", 1, 2)}), std::vector<std::string>{});
}

TEST(FilesDiff, StopMissingTreeAndEmptyTrees) {
    auto result = std::make_shared<change_xfiles>();
    TessaryError e;
    EXPECT_TRUE(local_files_diff(std::make_shared<directory_tree>(), std::make_shared<directory_tree>()).diff(result, e));
    EXPECT_TRUE(Flat(*result).empty());
    // A missing tree is not treated as an empty one with /R newly added: the diff succeeds, lists
    // nothing and sets no error.
    EXPECT_TRUE(local_files_diff(Tree({Folder("/R")}), nullptr).diff(result, e));
    EXPECT_TRUE(Flat(*result).empty());
    EXPECT_EQ(e.code, 0);

    int visits = 0;
    local_files_diff differ(Tree({Folder("/R"), File("/R/a", 1, 1), File("/R/b", 1, 1)}), Tree({Folder("/R")}));
    // The check answers false twice and true on the third call, so the diff is stopped while it is
    // under way.
    differ.set_stop_check([&] { return ++visits > 2; });
    // A stop is reported as a failure with its own code, so the lists must not be used as a
    // complete result.
    EXPECT_FALSE(differ.diff(result, e));
    EXPECT_EQ(e.code, 90000);
    EXPECT_EQ(ToUtf8(e.message), "用户退出");
    EXPECT_EQ(result->delete_files.size(), 0u);
}

}  // namespace
