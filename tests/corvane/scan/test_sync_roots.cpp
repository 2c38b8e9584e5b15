/*
 * Runs prepare_sync_roots against a fake server list, a real account database and real folders in
 * a temporary directory. Each test sets up earlier rows and files, fills the server list, calls
 * Prepare, and then compares the rows, the folders and the error. The hooks stand in for the
 * network, the black list, the path filter and sleeping, and they share the fixture's fields with
 * the tests. Covered are new, removed, renamed and clashing roots, a changed role, a lost folder
 * and a failed request.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "common/PathHelper.h"
#include "corvane/scan/sync_roots.h"
#include "tests/user_db/account_db_support.h"
#include "vaultlink/JsonRequest.h"

namespace {

using namespace tessary::filesystem;
using corvane_test::ReadFile;
using corvane_test::WriteFile;

struct ShareRoot {
    std::uint64_t xid;
    std::string name;
    // This default role makes a root visible and usable; tests override it to get a hidden,
    // unknown or lesser role.
    std::uint64_t role = 0x11111111;
    int status = 0;
};

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class SyncRoots : public account_db_test::HeldDbTest {
protected:
    void SetUp() override {
        HeldDbTest::SetUp();
        sync_dir = dir_.sub("sync");
        public_box = sync_dir + "/public_box";
        ::mkdir(sync_dir.c_str(), 0755);
        ::mkdir(public_box.c_str(), 0755);
        hooks.sync_dir_root = FromUtf8(sync_dir);
        hooks.sleeper = [this](int ms) { pauses.push_back(ms); };
        hooks.add_filter = [this](const std::wstring& path) { filtered.insert(ToUtf8(path)); };
        hooks.remove_filter = [this](const std::wstring& path, bool) { released.insert(ToUtf8(path)); };
        // A root in the excluded set gets one black list entry that names the root itself; other
        // roots get an empty list.
        hooks.root_black_list = [this](std::uint64_t root) {
            std::vector<black_list_data> out;
            if (excluded.count(root)) out.push_back(black_list_data{root, root, L"", L""});
            return out;
        };
        // Plays the server. The page index is noted before the failure check, so failed requests
        // are counted too, and on failure the text is left unfilled.
        hooks.perform_page = [this](const remote_api::share_root_page& page, std::string& text) {
            pages.push_back(page.pageIdx);
            EXPECT_EQ(page.pageMax, 50);
            EXPECT_EQ(page.sortBy, 1);
            EXPECT_EQ(page.order, 1);
            if (fail) return Err_Connect;
            Json::Value reply;
            reply["code"] = 0;
            reply["data"] = Json::Value(Json::arrayValue);
            // Page n covers entries n*50 up to n*50+49. With 54 entries, page 0 returns 50 and
            // page 1 returns the last 4; a page beyond the end returns an empty array.
            for (std::size_t i = page.pageIdx * 50u; i < server.size() && i < page.pageIdx * 50u + 50; ++i) {
                Json::Value item;
                item["xid"] = Json::UInt64(server[i].xid);
                item["name"] = server[i].name;
                item["role"] = Json::UInt64(server[i].role);
                item["status"] = server[i].status;
                reply["data"].append(item);
            }
            text = JsonHlp::WriteCompact(reply);
            return Err_None;
        };
    }

    bool Prepare(TessaryError& e) { return prepare_sync_roots(e, hooks); }

    // Reads the rows back from the database, keyed by xid, so a test sees what was stored and not
    // what is held in memory.
    std::map<std::string, sync_path> Rows() {
        std::vector<sync_path> rows;
        TessaryError e;
        EXPECT_TRUE(load_sync_paths(e, rows));
        std::map<std::string, sync_path> out;
        for (const sync_path& r : rows) out[r.xid] = r;
        return out;
    }

    // Registers a root as an earlier round left it, with one synchronised file.
    void Registered(std::uint64_t xid, const std::string& name, bool with_file = true) {
        sync_path row;
        row.xid = std::to_string(xid);
        row.local_path = FromUtf8(public_box);
        row.name = FromUtf8(name);
        row.space_type = 1;
        row.role = 5;
        // A nonzero opver makes a reset to 0 visible in the tests that expect one.
        row.opver = 42;
        TessaryError e;
        ASSERT_TRUE(add_sync_path(row, e));
        ::mkdir((public_box + "/" + name).c_str(), 0755);
        // Without a file the root has just a row and an empty folder.
        if (!with_file) return;
        WriteFile(public_box + "/" + name + "/f.txt", "f");
        auto file = account_db_test::Item(L"/" + row.name + L"/f.txt", xid + 1, 1, xid);
        struct stat st;
        ::stat((public_box + "/" + name + "/f.txt").c_str(), &st);
        // Size and time are taken from the file on disk, so the stored row matches it and the file
        // counts as synchronised.
        file->size = static_cast<std::uint64_t>(st.st_size);
        file->mtime = static_cast<std::uint64_t>(st.st_mtime);
        ASSERT_TRUE(insert_rows_in_transaction(row.xid, e, {boost::any(file)}));
    }

    sync_root_hooks hooks;
    std::string sync_dir, public_box;
    std::vector<ShareRoot> server;
    std::set<std::uint64_t> excluded;
    std::vector<int> pages, pauses;
    std::set<std::string> filtered, released;
    bool fail = false;
};

TEST_F(SyncRoots, NewRootsAreRegisteredWithTheirFolders) {
    for (std::uint64_t i = 1; i <= 50; ++i) server.push_back({1000 + i, "S" + std::to_string(i)});
    // These four must not be registered: role 0 is hidden, 0x111111 is not a known role, status 1
    // is removed, and 2003 is on the black list.
    server.push_back({2000, "hidden", 0});
    server.push_back({2001, "unknown", 0x111111});
    server.push_back({2002, "removed", 0x11111111, 1});
    server.push_back({2003, "excluded"});
    excluded.insert(2003);
    TessaryError e;
    ASSERT_TRUE(Prepare(e)) << ToUtf8(e.message);
    // 54 entries fill page 0 and leave 4 for page 1; no third page is requested after that short
    // one.
    EXPECT_EQ(pages, (std::vector<int>{0, 1}));
    auto rows = Rows();
    EXPECT_EQ(rows.size(), 50u);
    EXPECT_EQ(rows["1001"].name, L"S1");
    EXPECT_EQ(rows["1001"].space_type, 1);
    EXPECT_EQ(rows["1001"].local_path, FromUtf8(public_box));
    EXPECT_TRUE(Exists(public_box + "/S50"));
    EXPECT_FALSE(Exists(public_box + "/excluded"));
    // The path is filtered while its folder is being made and must be released afterwards, so it
    // has to show up in both sets.
    EXPECT_TRUE(filtered.count(public_box + "/S1"));
    EXPECT_TRUE(released.count(public_box + "/S1"));
}

TEST_F(SyncRoots, RootGoneFromTheServerIsRemovedUnlessSomethingIsUnsynchronised) {
    Registered(10, "Clean");
    Registered(20, "Busy");
    // This file has no row in the database, which marks the folder as holding something that is
    // not synchronised.
    WriteFile(public_box + "/Busy/new.txt", "not on the server yet");
    TessaryError e;
    ASSERT_TRUE(Prepare(e)) << ToUtf8(e.message);
    // Both rows go, but only the folder without unsynchronised content is deleted; new.txt would
    // otherwise be lost with its folder.
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(Exists(public_box + "/Clean"));
    EXPECT_EQ(ReadFile(public_box + "/Busy/new.txt"), "not on the server yet");
}

TEST_F(SyncRoots, MissingFolderComesBackEmptyWithAFreshStart) {
    Registered(10, "Docs");
    std::string text;
    ASSERT_TRUE(RemoveAllPath(text, FromUtf8(public_box + "/Docs")));
    server.push_back({10, "Docs"});
    TessaryError e;
    ASSERT_TRUE(Prepare(e)) << ToUtf8(e.message);
    EXPECT_TRUE(Exists(public_box + "/Docs"));
    // The opver drops from 42 to 0 and the file rows are cleared, since they described files that
    // are no longer on disk.
    EXPECT_EQ(Rows()["10"].opver, 0u);
    EXPECT_TRUE(AllRows("10").empty());
}

TEST_F(SyncRoots, RenamedRootMovesRowsAndFolder) {
    Registered(10, "Old");
    // The same xid under another name is a rename; the role changes in the same round, and 0x111
    // is stored as 2.
    server.push_back({10, "New", 0x111});
    TessaryError e;
    ASSERT_TRUE(Prepare(e)) << ToUtf8(e.message);
    auto row = Rows()["10"];
    EXPECT_EQ(row.name, L"New");
    EXPECT_EQ(row.opver, 0u);
    EXPECT_EQ(row.role, 2);
    // The stored file path must follow the folder, from /Old/f.txt to /New/f.txt, or the row would
    // point at nothing.
    EXPECT_EQ(AllRows("10").at(0)->path, L"/New/f.txt");
    EXPECT_TRUE(Exists(public_box + "/New/f.txt"));
    EXPECT_FALSE(Exists(public_box + "/Old"));
}

TEST_F(SyncRoots, FailedRenameLeavesEverythingAsItWas) {
    Registered(10, "Old");
    // Occupies the target name with a folder that belongs to no root, so the rename cannot go
    // ahead.
    WriteFile(public_box + "/New/mine.txt", "someone else's folder");
    server.push_back({10, "New"});
    TessaryError e;
    EXPECT_FALSE(Prepare(e));
    auto row = Rows()["10"];
    EXPECT_EQ(row.name, L"Old");
    // Still 42: a failed rename must not reset the opver, nor leave the rows under one name and
    // the folder under the other.
    EXPECT_EQ(row.opver, 42u);
    EXPECT_EQ(AllRows("10").at(0)->path, L"/Old/f.txt");
    EXPECT_TRUE(Exists(public_box + "/Old/f.txt"));
    EXPECT_EQ(ReadFile(public_box + "/New/mine.txt"), "someone else's folder");
}

TEST_F(SyncRoots, RoleChangeRewritesTheRowOnly) {
    Registered(10, "Docs");
    server.push_back({10, "Docs", 0x11});
    TessaryError e;
    ASSERT_TRUE(Prepare(e));
    EXPECT_EQ(Rows()["10"].role, 1);
    // A changed role alone, here 5 to 1, also restarts the opver from 0, while the folder and its
    // file stay.
    EXPECT_EQ(Rows()["10"].opver, 0u);
    EXPECT_TRUE(Exists(public_box + "/Docs/f.txt"));
}

TEST_F(SyncRoots, NetworkFailureChangesNothing) {
    Registered(10, "Docs");
    fail = true;
    TessaryError e;
    EXPECT_FALSE(Prepare(e));
    // The general code is 80000, and the network layer's own code is carried in detail.
    EXPECT_EQ(e.code, 80000);
    EXPECT_EQ(e.detail, Err_Connect);
    EXPECT_EQ(ToUtf8(e.message), "网络错误");
    // An unanswered list must not be read as an empty one, which would remove the registered
    // roots.
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_TRUE(Exists(public_box + "/Docs/f.txt"));
}

TEST_F(SyncRoots, NamesThatCannotBeFoldersOrThatClashAreLeftAlone) {
    Registered(10, "Docs");
    // Names are compared without regard to case: "docs" clashes with the registered Docs, and TEAM
    // with Team, which comes first and wins. ".." and "a/b" cannot be single folder names. That
    // leaves 10 and 14.
    server = {{10, "Docs"}, {11, "docs"}, {12, ".."}, {13, "a/b"}, {14, "Team"}, {15, "TEAM"}};
    TessaryError e;
    ASSERT_TRUE(Prepare(e)) << ToUtf8(e.message);
    auto rows = Rows();
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows.count("10"));
    EXPECT_TRUE(rows.count("14"));
    EXPECT_TRUE(Exists(public_box + "/Docs/f.txt"));
    EXPECT_FALSE(Exists(public_box + "/docs"));
    EXPECT_FALSE(Exists(public_box + "/TEAM"));
    EXPECT_FALSE(Exists(sync_dir + "/a"));
}

}  // namespace
