/*
 * Tests a whole Snapshot pass, which loads the last state from the database, the local folder from
 * disk and the server listing from prepared pages, and then compares them. The fixture stores a
 * root row, may seed a last state, and builds passes whose page requests, pauses and black list
 * come from the test. A test calls load first and then diff_local, deal_black_list or diff_remote,
 * collecting the differences in change_xfiles. Other tests cover records shared between the three
 * trees, entries that cannot be read, the saved op version and the scan records.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "corvane/scan/Snapshot.h"
#include "corvane/scan/last_directory_loader.h"
#include "corvane/scan/sync_repertory_manager.h"
#include "tests/corvane/scan/scan_test_util.h"
#include "tests/user_db/account_db_support.h"
#include "vaultlink/JsonRequest.h"

namespace {

using namespace tessary::filesystem;
using account_db_test::HeldDbTest;
using corvane_test::WriteFile;

// A settings store without a provider, answering one value for the record switch.
class Settings : public CAppSettingBase {
public:
    explicit Settings(int record) : record_(record) {}
    int GetIntItem(const std::wstring& section, const std::wstring& key, int fallback) override {
        // Only the record switch, looked up with an empty section, gets the chosen value. Other
        // lookups return the caller's fallback, so the pass runs with its defaults.
        return section.empty() && key == L"EnableRecordSnapsht" ? record_ : fallback;
    }

private:
    int record_;
};

std::string PageOf(const std::vector<std::string>& items) {
    std::string text = "{\"code\":0,\"data\":[";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + items[i];
    return text + "]}";
}

// The name is put into the JSON as it is, so it must not hold quotes, backslashes or control
// characters. The role 286331153 is 0x11111111, and only files carry sha1, xsize and file_version.
std::string ItemJson(std::uint64_t xid, std::uint64_t pxid, const std::string& name, bool file, std::uint64_t op) {
    return "{\"xid\":" + std::to_string(xid) + ",\"parent_xid\":" + std::to_string(pxid) + ",\"name\":\"" + name +
           "\",\"op_version\":" + std::to_string(op) + ",\"role\":286331153" +
           (file ? ",\"sha1\":\"da39a3ee5e6b4b0d3255bfef95601890afd80709\",\"xsize\":1,\"file_version\":1" : "") + "}";
}

// The record at path in tree; empty when there is none.
xfile_ptr RecordAt(const directory_tree_ptr& tree, const std::wstring& path) {
    directory_node_ptr node = directory_tree::find_node(tree, path);
    return node ? node->record : xfile_ptr();
}

// Holds the root row /R with xid 100 and its folder box/R on disk. The black list, pauses and page
// versions are members, so they outlive a single pass and add up when a test runs several.
class SnapshotPass : public HeldDbTest {
protected:
    void SetUp() override {
        // The base class has to set up first, because dir_ and the database are used right below.
        HeldDbTest::SetUp();
        box = dir_.sub("box");
        row.xid = "100";
        row.local_path = FromUtf8(box + "/");
        row.name = L"R";
        row.space_type = 1;
        row.role = 5;
        row.opver = 5;
        TessaryError e;
        ASSERT_TRUE(add_sync_path(row, e));
        ::mkdir(box.c_str(), 0755);
        ::mkdir((box + "/R").c_str(), 0755);
    }

    // Last state: /R/d (xid 101) with /R/d/x.txt (102), and /R/y.txt (103).
    void SeedLastState(bool with_local_files) {
        // The arguments are path, xid, type (0 for a folder, 1 for a file) and parent xid.
        auto folder = account_db_test::Item(L"/R/d", 101, 0, 100);
        auto x = account_db_test::Item(L"/R/d/x.txt", 102, 1, 101);
        auto y = account_db_test::Item(L"/R/y.txt", 103, 1, 100);
        if (with_local_files) {
            WriteFile(box + "/R/d/x.txt", "x");
            WriteFile(box + "/R/y.txt", "y");
            for (auto& record : {x, y}) {
                struct stat st;
                ::stat((box + ToUtf8(record->path)).c_str(), &st);
                // Size and time are taken from the files just written, so the local listing finds
                // them unchanged. Without this step the rows keep made-up values, and a file
                // present on disk counts as updated.
                record->size = static_cast<std::uint64_t>(st.st_size);
                record->mtime = static_cast<std::uint64_t>(st.st_mtime);
            }
        }
        TessaryError e;
        ASSERT_TRUE(insert_rows_in_transaction("100", e, {boost::any(folder), boost::any(x), boost::any(y)}));
    }

    // Builds a pass without loading it, so a test can still replace hooks. start_opver 0 asks for
    // the full listing; a higher value asks only for changes after it. pages holds one JSON text
    // per page index, and record switches the scan records on.
    std::shared_ptr<Snapshot> Pass(std::int64_t start_opver, std::vector<std::string> pages, int record = 0) {
        snapshot_root root;
        root.local_path = row.local_path;
        root.log_folder = FromUtf8(dir_.sub("log/snapshot"));
        root.xid_text = row.xid;
        root.name = row.name;
        root.space_type = row.space_type;
        root.role = row.role;
        root.xid = 100;
        root.start_opver = start_opver;
        root.row = row;
        Settings settings(record);
        auto pass = std::make_shared<Snapshot>(root, settings);
        // Reads the fixture's list at the time of the call, so black_list may be set before or
        // after the pass is built.
        pass->root_black_list = [this](std::uint64_t) { return black_list; };
        pass->sleeper = [this](int ms) { pauses.push_back(ms); };
        pass->perform_page = [this, pages](const remote_api::snapshot_page& page, const std::function<bool()>&,
                                           const std::function<ErrorNo(const std::string&, ErrorNo)>& reader,
                                           std::string& text) {
            page_opvers.push_back(page.opVer);
            // at() throws when the pass asks for a page the test did not prepare, so a paging
            // mistake cannot go unnoticed.
            text = pages.at(static_cast<std::size_t>(page.pageIdx));
            return reader ? reader(text, Err_None) : Err_None;
        };
        return pass;
    }

    std::string box;
    sync_path row;
    std::vector<black_list_data> black_list;
    std::vector<int> pauses;
    std::vector<std::uint64_t> page_opvers;
};

TEST_F(SnapshotPass, IncrementalPassLaysPagesOverTheLastState) {
    SeedLastState(true);
    // Folder 101 is renamed from d to e at version 9. The page does not mention x.txt, which must
    // still turn up below e, taken from the last state.
    auto pass = Pass(5, {PageOf({ItemJson(101, 100, "e", false, 9)})});
    TessaryError e;
    ASSERT_TRUE(pass->load(e)) << ToUtf8(e.message);
    EXPECT_EQ(page_opvers, std::vector<std::uint64_t>{5});
    EXPECT_TRUE(directory_tree::find_node(pass->server_tree, L"/R/e/x.txt"));
    EXPECT_TRUE(directory_tree::find_node(pass->last_tree, L"/R/d/x.txt"));
    // The map of last items is emptied by the load; later steps work on the trees alone.
    EXPECT_TRUE(pass->last_items.empty());
    EXPECT_EQ(pass->end_opver, 9u);
    auto server = std::make_shared<change_xfiles>();
    pass->diff_remote(server);
    // A rename appears as one added and one deleted folder, because the comparison goes by path.
    EXPECT_EQ(scan_test::Paths(server->add_folders), std::vector<std::string>{"/R/e"});
    EXPECT_EQ(scan_test::Paths(server->delete_folders), std::vector<std::string>{"/R/d"});

    // In a full listing, absence means deletion. Item 102 is in the last state but not on the
    // page, so x.txt must not be carried over as it was in the incremental pass.
    auto full = Pass(0, {PageOf({ItemJson(101, 100, "d", false, 3), ItemJson(103, 100, "y.txt", true, 4)})});
    ASSERT_TRUE(full->load(e)) << ToUtf8(e.message);
    EXPECT_EQ(page_opvers.back(), 0u);
    EXPECT_FALSE(directory_tree::find_node(full->server_tree, L"/R/d/x.txt"));
}

// An item listed as the last state holds it is that row's record in the server tree; a record
// whose place changed is a copy, so the last tree keeps its paths; the differences are those of
// separate records.
TEST_F(SnapshotPass, FullListingSharesTheLastStatesRecordsOfUnchangedItems) {
    SeedLastState(false);
    // As the rows hold them: size xid x 10, version 3, op version 7, mtime 1700000000, level 5.
    auto row_item = [](std::uint64_t xid, std::uint64_t pxid, const std::string& name, bool file, int version) {
        return "{\"xid\":" + std::to_string(xid) + ",\"parent_xid\":" + std::to_string(pxid) + ",\"name\":\"" +
               name + "\",\"op_version\":7,\"role\":286331153,\"mtime\":1700000000" +
               (file ? ",\"sha1\":\"da39a3ee5e6b4b0d3255bfef95601890afd80709\",\"xsize\":" + std::to_string(xid * 10) +
                           ",\"file_version\":" + std::to_string(version)
                     : "") +
               "}";
    };
    // d renamed to e (x.txt unchanged below it), y.txt unchanged, z.txt new.
    auto pass = Pass(0, {PageOf({row_item(101, 100, "e", false, 0), row_item(102, 101, "x.txt", true, 3),
                                 row_item(103, 100, "y.txt", true, 3), row_item(104, 100, "z.txt", true, 3)})});
    TessaryError e;
    ASSERT_TRUE(pass->load(e)) << ToUtf8(e.message);
    ASSERT_TRUE(RecordAt(pass->server_tree, L"/R/y.txt"));
    // This compares pointers: the unchanged item is one object in both trees, not two equal ones.
    EXPECT_EQ(RecordAt(pass->server_tree, L"/R/y.txt"), RecordAt(pass->last_tree, L"/R/y.txt"));
    const xfile_ptr moved = RecordAt(pass->server_tree, L"/R/e/x.txt");
    ASSERT_TRUE(moved);
    // x.txt itself is unchanged, but its folder's new name changes its path. It needs a separate
    // record, or the last tree would show the new path as well and the move would vanish from the
    // differences.
    EXPECT_NE(moved, RecordAt(pass->last_tree, L"/R/d/x.txt"));
    EXPECT_EQ(RecordAt(pass->last_tree, L"/R/d/x.txt")->path, L"/R/d/x.txt");
    EXPECT_EQ(RecordAt(pass->last_tree, L"/R/d")->path, L"/R/d");
    EXPECT_TRUE(pass->last_items.empty());

    auto server = std::make_shared<change_xfiles>();
    pass->diff_remote(server);
    EXPECT_EQ(scan_test::Paths(server->add_folders), std::vector<std::string>{"/R/e"});
    // The order is compared too: z.txt comes before the file one level deeper.
    EXPECT_EQ(scan_test::Paths(server->add_files), (std::vector<std::string>{"/R/z.txt", "/R/e/x.txt"}));
    EXPECT_EQ(scan_test::Paths(server->delete_folders), std::vector<std::string>{"/R/d"});
    EXPECT_TRUE(server->update_files.empty());
}

// An unchanged local entry is the last state's record in the local tree, on either kind of pass;
// a changed or new one is its own. The differences and the recorded listing are as before.
TEST_F(SnapshotPass, LocalListingSharesTheLastStatesRecordsOfUnchangedEntries) {
    SeedLastState(true);
    // The seeded content was one byte and this is seven, so the file counts as changed even when
    // both writes fall within the same second of mtime.
    WriteFile(box + "/R/y.txt", "changed");
    WriteFile(box + "/R/z.txt", "z");
    // Runs once as an incremental pass from version 5 and once as a full pass from 0; sharing must
    // not depend on the kind.
    for (std::int64_t start_opver : {5, 0}) {
        SCOPED_TRACE(start_opver);
        auto pass = Pass(start_opver, {PageOf({})}, 1);
        TessaryError e;
        ASSERT_TRUE(pass->load(e)) << ToUtf8(e.message);
        ASSERT_TRUE(RecordAt(pass->local_tree, L"/R/d/x.txt"));
        EXPECT_EQ(RecordAt(pass->local_tree, L"/R/d/x.txt"), RecordAt(pass->last_tree, L"/R/d/x.txt"));
        ASSERT_TRUE(RecordAt(pass->local_tree, L"/R/y.txt"));
        EXPECT_NE(RecordAt(pass->local_tree, L"/R/y.txt"), RecordAt(pass->last_tree, L"/R/y.txt"));
        // A changed file gets a new record straight from the disk, which knows no xid, so it stays
        // 0.
        EXPECT_EQ(RecordAt(pass->local_tree, L"/R/y.txt")->xid, 0u);

        auto local = std::make_shared<change_xfiles>();
        ASSERT_TRUE(pass->diff_local(local));
        EXPECT_EQ(scan_test::Paths(local->update_files), std::vector<std::string>{"/R/y.txt"});
        EXPECT_EQ(scan_test::Paths(local->add_files), std::vector<std::string>{"/R/z.txt"});
        EXPECT_TRUE(local->add_folders.empty());
        EXPECT_TRUE(local->delete_files.empty());

        const std::string listed =
            corvane_test::ReadFile(ToUtf8(pass->recorder()->record_folder()) + "/localsnapshot.txt");
        // Picks out the single line about x.txt. Searching back for a newline gives npos on the
        // first line, and adding 1 wraps it to 0, the start of the text.
        const std::size_t x = listed.find("\"path\":\"/R/d/x.txt\"");
        ASSERT_NE(x, std::string::npos) << listed;
        const std::size_t begin = listed.rfind('\n', x) + 1;  // 0 on the first line
        const std::string line = listed.substr(begin, listed.find('\n', x) - begin);
        // The shared record carries the server's values, such as xid 102, but the recorded local
        // listing must still show what a plain disk entry has: no sha1, xid 0 and role -1.
        EXPECT_NE(line.find("\"sha1\":\"\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"xid\":0"), std::string::npos) << line;
        EXPECT_NE(line.find("\"role\":-1"), std::string::npos) << line;
    }
}

TEST_F(SnapshotPass, LastStateLoadKeepsEveryRowWhateverOrderTheTableGivesThem) {
    // SQLite orders U+E000 before U+1F600 (by UTF-8 bytes); the tree orders by UTF-16 units.
    const std::vector<std::pair<std::wstring, std::uint64_t>> rows = {
        {L"/R/\U0001F600", 204}, {L"/R/D\u00e9/\u00fc\U0001F600.txt", 202}, {L"/R/\uE000", 203},
        {L"/R/D\u00e9", 201},    {L"/R/a", 205}};
    std::vector<boost::any> any_rows;
    for (const auto& r : rows) any_rows.push_back(boost::any(account_db_test::Item(r.first, r.second, 1, 100)));
    boost::any_cast<snapshot_row_ptr>(any_rows[3])->type = 0;
    TessaryError e;
    ASSERT_TRUE(insert_rows_in_transaction("100", e, any_rows)) << ToUtf8(e.message);
    last_directory_loader loader(row, nullptr);
    directory_tree_ptr tree;
    xfile_map items;
    loader.load(tree, &items, e);
    ASSERT_TRUE(tree) << ToUtf8(e.message);
    for (const auto& r : rows) {
        directory_node_ptr node = directory_tree::find_node(tree, r.first);
        ASSERT_TRUE(node) << ToUtf8(r.first);
        EXPECT_EQ(node->record->xid, r.second);
        EXPECT_EQ(node->record->name, r.first.substr(r.first.rfind(L'/') + 1));
        EXPECT_EQ(items.count(r.second), 1u);
    }
    // Together with the lookups above, this shows that no row was lost and none was added to the
    // map twice.
    EXPECT_EQ(items.size(), rows.size());
    std::vector<std::wstring> order;
    for (const auto& child : (*tree->root->children.begin())->children)
        order.push_back(std::wstring(node_path_key::of(child)));
    EXPECT_EQ(order, (std::vector<std::wstring>{L"a", L"D\u00e9", L"\U0001F600", L"\uE000"}));
}

TEST_F(SnapshotPass, LocalLoadIsTriedThreeTimes) {
    ::rmdir((box + "/R").c_str());
    auto pass = Pass(0, {PageOf({})});
    TessaryError e;
    EXPECT_FALSE(pass->load(e));
    // A missing folder is tried again with growing pauses before the load gives up, since it may
    // only be away for a moment.
    EXPECT_EQ(pauses, (std::vector<int>{1000, 2000, 3000}));
    EXPECT_EQ(e.code, 70000);

    pauses.clear();
    auto again = Pass(0, {PageOf({})});
    again->sleeper = [this](int ms) {
        pauses.push_back(ms);
        // The folder comes back during the second pause, so the following attempt succeeds and the
        // pause of 3000 is never reached.
        if (pauses.size() == 2) ::mkdir((box + "/R").c_str(), 0755);
    };
    EXPECT_TRUE(again->load(e));
    EXPECT_EQ(pauses, (std::vector<int>{1000, 2000}));
}

// A black-listed root whose folder is empty gives an empty local tree, yet the load succeeds and
// the server tree is there. A lone Desktop.ini still counts as empty, while desktop.ini does not,
// so the spelling is compared exactly.
TEST_F(SnapshotPass, EmptyBlackListedRootIsNotLoaded) {
    black_list = {black_list_data{100, 100, L"/R", L"R"}};
    struct Case {
        const char* file;
        bool loaded;
    } cases[] = {{nullptr, false}, {"Desktop.ini", false}, {"desktop.ini", true}, {"a.txt", true}};
    for (const Case& c : cases) {
        if (c.file) WriteFile(box + "/R/" + c.file, "");
        auto pass = Pass(0, {PageOf({})});
        TessaryError e;
        EXPECT_TRUE(pass->load(e));
        EXPECT_EQ(pass->local_tree->root->children.empty(), !c.loaded) << (c.file ? c.file : "empty");
        EXPECT_TRUE(directory_tree::find_node(pass->server_tree, L"/R"));
        // Removes the file again, so the next case starts from an empty folder.
        if (c.file) ::unlink((box + "/R/" + c.file).c_str());
    }
}

TEST_F(SnapshotPass, ExcludedFolderIsNeverDeletedBecauseItIsMissingLocally) {
    // Nothing is written to disk, so d is missing locally while the last state has it. Without the
    // black list that would look like a deletion by the user and be passed on to the server.
    SeedLastState(false);
    WriteFile(box + "/R/y.txt", "y");
    black_list = {black_list_data{101, 100, L"/R/d", L"d"}};
    auto pass = Pass(5, {PageOf({})});
    TessaryError e;
    ASSERT_TRUE(pass->load(e)) << ToUtf8(e.message);
    auto local = std::make_shared<change_xfiles>();
    pass->diff_local(local);
    // The excluded folder has to be taken out before diff_remote, so that the server side does not
    // report it either.
    pass->deal_black_list();
    auto server = std::make_shared<change_xfiles>();
    pass->diff_remote(server);
    EXPECT_TRUE(local->delete_folders.empty());
    EXPECT_TRUE(local->delete_files.empty());
    // y.txt is one byte long but its seeded row says 1030, so it is the one real difference. It
    // shows that the comparison did run.
    EXPECT_EQ(scan_test::Paths(local->update_files), std::vector<std::string>{"/R/y.txt"});
    EXPECT_TRUE(server->delete_folders.empty());
}

TEST_F(SnapshotPass, HandedOverServerTreeKeepsExcludedFoldersAndOutlivesThePass) {
    SeedLastState(true);
    black_list = {black_list_data{101, 100, L"/R/d", L"d"}};
    directory_tree_ptr handed;
    {
        auto pass = Pass(0, {PageOf({ItemJson(101, 100, "d", false, 3), ItemJson(102, 101, "x.txt", true, 3),
                                     ItemJson(103, 100, "y.txt", true, 4)})});
        TessaryError e;
        ASSERT_TRUE(pass->load(e)) << ToUtf8(e.message);
        // The returned tree is the pass's own server tree, not a copy.
        handed = pass->build_remote_path_tree(e);
        EXPECT_EQ(handed, pass->server_tree);
        pass->deal_black_list();
        // The folder is gone from the pass's tree but is still found in the handed one below. So
        // deal_black_list has to give the pass another tree instead of cutting nodes out of the
        // shared one.
        EXPECT_FALSE(directory_tree::find_node(pass->server_tree, L"/R/d"));
        auto server = std::make_shared<change_xfiles>();
        pass->diff_remote(server);
        EXPECT_TRUE(server->delete_folders.empty() && server->add_folders.empty());
    }
    // The pass has been destroyed by now. Nodes refer to their parent weakly, so lock() succeeds
    // only if the handed tree keeps its whole chain of nodes alive.
    auto kept = directory_tree::find_node(handed, L"/R/d/x.txt");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->record->xid, 102u);
    EXPECT_EQ(kept->parent.lock(), directory_tree::find_node(handed, L"/R/d"));
    EXPECT_TRUE(directory_tree::find_node(handed, L"/R/y.txt"));
}

TEST_F(SnapshotPass, FailedLocalLoadLeavesTheServerSideEmpty) {
    SeedLastState(false);
    ::rmdir((box + "/R").c_str());
    for (std::int64_t start : {0, 5}) {
        // The page holds a valid item at version 120. Since the local side failed, none of it may
        // be kept: an end_opver of 120 would let the next pass skip changes that were never
        // applied.
        auto pass = Pass(start, {PageOf({ItemJson(150, 100, "n.txt", true, 120)})});
        TessaryError e;
        EXPECT_FALSE(pass->load(e));
        EXPECT_EQ(e.code, 70000) << start;
        EXPECT_TRUE(pass->server_tree->root->children.empty()) << start;
        EXPECT_TRUE(pass->last_tree->root->children.empty()) << start;
        EXPECT_TRUE(pass->last_items.empty()) << start;
        EXPECT_EQ(pass->end_opver, 0u) << start;
    }
}

TEST_F(SnapshotPass, UnreadableFolderKeepsItsLastState) {
    SeedLastState(true);
    auto pass = Pass(5, {PageOf({})});
    pass->local_folder_opener = [](const std::string& path) {
        // Fails only for paths ending in "/d", as if the folder had lost its read permission;
        // others are opened normally.
        if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/d") == 0) {
            errno = EACCES;
            return -1;
        }
        return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    };
    TessaryError e;
    ASSERT_TRUE(pass->load(e)) << ToUtf8(e.message);
    auto local = std::make_shared<change_xfiles>();
    pass->diff_local(local);
    // x.txt could not be listed, which is not the same as being deleted. A deletion reported here
    // would remove the file from the server.
    EXPECT_TRUE(local->delete_files.empty());
    EXPECT_TRUE(local->add_files.empty() && local->update_files.empty());
}

TEST_F(SnapshotPass, LinksAndFifosKeepTheirLastStateAndTheServerItemsThereAreNamedOnce) {
    SeedLastState(false);
    corvane_test::TempDir outside("outside");
    // A link now stands where folder d was, and pipes where y.txt was and where p would go. None
    // of these can be synchronised, but each one occupies its name.
    ASSERT_EQ(::symlink(outside.path().c_str(), (box + "/R/d").c_str()), 0);
    ASSERT_EQ(::mkfifo((box + "/R/y.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((box + "/R/p").c_str(), 0600), 0);
    // One server item belongs inside the linked folder and the other exactly where a pipe stands,
    // so neither can be put on disk.
    const std::string page = PageOf({ItemJson(150, 101, "n.txt", true, 8), ItemJson(160, 100, "p", true, 9)});
    std::vector<std::string> named;
    for (int round = 0; round < 3; ++round) {
        // With the pipe gone the place is free, so the third round reports p as an ordinary added
        // file. n.txt remains blocked by the link.
        if (round == 2) ::unlink((box + "/R/p").c_str());
        auto pass = Pass(5, {page});
        TessaryError e;
        ASSERT_TRUE(pass->load(e)) << ToUtf8(e.message);
        auto local = std::make_shared<change_xfiles>();
        pass->diff_local(local);
        auto server = std::make_shared<change_xfiles>();
        pass->diff_remote(server);
        EXPECT_TRUE(local->delete_files.empty() && local->delete_folders.empty()) << round;
        EXPECT_TRUE(server->add_folders.empty() && server->delete_files.empty()) << round;
        EXPECT_EQ(scan_test::Paths(server->add_files),
                  round == 2 ? std::vector<std::string>{"/R/p"} : std::vector<std::string>()) << round;
        // Each round uses a new Snapshot, yet a path may be named only once over all three, so
        // what has been named must be remembered beyond a single pass.
        for (const std::string& path : scan_test::Paths(server->left_alone)) named.push_back(path);
    }
    // The file below the link is named for the link's place; nothing is named twice.
    EXPECT_EQ(named, (std::vector<std::string>{"/R/d/n.txt", "/R/p"}));
}

TEST_F(SnapshotPass, FilterDropsChangesButNeverUpdatedFolders) {
    auto pass = Pass(0, {PageOf({})});
    std::vector<std::wstring> asked;
    // Returning true means that the path is to be ignored. The hook answers so for each path,
    // which leaves only the kinds of change that are never asked about.
    pass->filter_check = [&](const std::wstring& path) {
        asked.push_back(path);
        return true;
    };
    auto changes = std::make_shared<change_xfiles>();
    changes->add(scan_test::Rec("/R/a.tmp"));
    changes->update(scan_test::Folder("/R/d"));
    pass->filter_ignored_changes(true, changes);
    EXPECT_TRUE(changes->add_files.empty());
    EXPECT_EQ(changes->update_folders.size(), 1u);
    // The hook gets the full local path, joined without a doubled slash although local_path ends
    // in one. The updated folder is missing from the list, so it was kept without asking.
    EXPECT_EQ(asked, std::vector<std::wstring>{FromUtf8(box + "/R/a.tmp")});
}

TEST_F(SnapshotPass, SaveStoresTheReachedOpVersion) {
    sync_repertory_manager::create_instance(dir_.sub("log/snapshot"));
    TessaryError e;
    // The repertory list has to be loaded before saving, because the new version is checked there
    // as well as in the database row.
    ASSERT_TRUE(sync_repertory_manager::instance()->reload(1, e));
    auto pass = Pass(5, {PageOf({ItemJson(150, 100, "n.txt", true, 120)})});
    ASSERT_TRUE(pass->load(e)) << ToUtf8(e.message);
    ASSERT_TRUE(pass->save_sync_path(e));
    std::vector<sync_path> rows;
    ASSERT_TRUE(load_sync_paths(e, rows));
    EXPECT_EQ(rows.at(0).opver, 120u);
    EXPECT_EQ(sync_repertory_manager::instance()->find_repertory("100")->opver, 120u);
    EXPECT_EQ(pass->root().start_opver, 120);
    // The copy of the row held by the pass keeps the old version, 5. Code that needs the reached
    // version has to read start_opver or the stored row.
    EXPECT_EQ(pass->get_sync_path().opver, 5u);
}

TEST_F(SnapshotPass, ScanRecordsOnlyWhenSwitchedOnAndInTheXidFolder) {
    const std::string log = dir_.sub("log/snapshot");
    // Seven dated folders are laid out for each of two roots, enough for the clean-up to remove
    // the oldest one.
    for (int day = 1; day <= 7; ++day) WriteFile(log + "/other/2024-05-0" + std::to_string(day) + "/x.txt", "");
    for (int day = 1; day <= 7; ++day) WriteFile(log + "/100/2024-05-0" + std::to_string(day) + "/x.txt", "");
    auto off = Pass(0, {PageOf({})}, 0);
    TessaryError e;
    ASSERT_TRUE(off->load(e));
    EXPECT_EQ(corvane_test::ReadFile(log + "/100/2024-05-01/x.txt"), "");
    struct stat st;
    // With the switch off nothing may be cleaned up either, so the oldest folder is still there.
    EXPECT_EQ(::stat((log + "/100/2024-05-01").c_str(), &st), 0);

    auto on = Pass(0, {PageOf({})}, 1);
    ASSERT_TRUE(on->load(e));
    // With the switch on, the oldest folder of root 100 goes, while the same date under "other"
    // stays: the clean-up keeps to the folder named after the pass's own xid.
    EXPECT_NE(::stat((log + "/100/2024-05-01").c_str(), &st), 0);
    EXPECT_EQ(::stat((log + "/other/2024-05-01").c_str(), &st), 0);
    const std::string record = ToUtf8(on->recorder()->record_folder());
    // The 4 is the length of "/100", so this checks that the record folder lies below the root's
    // own log folder.
    EXPECT_EQ(record.compare(0, log.size() + 4, log + "/100"), 0);
    EXPECT_EQ(corvane_test::ReadFile(record + "/snapshot_info.txt"), "{\"start_opver\":0}\n");
    // The page is recorded as received, with one newline added.
    EXPECT_EQ(corvane_test::ReadFile(record + "/page_result.txt"), PageOf({}) + "\n");
}

}  // namespace
