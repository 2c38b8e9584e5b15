// The runner context over a real account database: root look-ups, path translations,
// snapshot rows, the tree cache, backups and black lists.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "tests/support/temp_dir.h"
#include "tests/user_db/account_db_support.h"

using namespace account_db_test;
using tessary::filesystem::directory_tree;
using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

namespace {

// HeldDbTest supplies the database through db(). The roots 1001 and 1002 lie under different
// boxes, so a path can be tried against a root it does not belong to. In these tests the root id
// serves as the table name as well.
class RunnerContextTest : public HeldDbTest {
protected:
    void SetUp() override {
        HeldDbTest::SetUp();
        TessaryError err;
        // Both roots must be in the database before InitDB runs, because the context builds its
        // root table from what it finds there.
        ASSERT_TRUE(add_sync_path(Root("1001", L"d:/sync/co/public_box", L"Projects"), err));
        ASSERT_TRUE(add_sync_path(Root("1002", L"d:/sync/co/private_box", L"Mine"), err));
        context_.InitDB(db().get());
    }
    void TearDown() override {
        // The context works on the raw pointer given to InitDB, so it lets go of the database
        // before the base class tears it down.
        context_.Reset();
        HeldDbTest::TearDown();
    }

    // The last locator field is the xid. It stays 0 here, so the row is found by its path alone;
    // an unknown path gives an empty pointer.
    xfile_ptr Row(const std::string& table, const std::wstring& path) {
        CItemLocator at{table, path, 0};
        return context_.QueryDBItem(&at);
    }

    // The black lists come from the process-wide excluded folders.
    CTaskRunnerContext context_{[] {
        CRunnerSeams seams;
        seams.excludedFolders = ExcludeFoldersManager::GetInstance();
        return seams;
    }()};
};

}  // namespace

TEST_F(RunnerContextTest, RootLookups) {
    EXPECT_EQ("1001", context_.GetTableName("1001"));
    EXPECT_EQ(L"d:/sync/co/public_box", context_.GetRootLocalPath("1001"));
    EXPECT_EQ("", context_.GetTableName("9"));
    // A root's local path is its sync path plus its folder name, here
    // d:/sync/co/public_box/Projects, and it is matched without regard to case. The next look-up
    // shows that lying under the box alone is not enough.
    EXPECT_EQ("1001", context_.GetTableNameByLocalPath(L"D:/Sync/Co/public_box/PROJECTS/specs/a.txt"));
    EXPECT_EQ("", context_.GetTableNameByLocalPath(L"d:/sync/co/public_box/Other/a.txt"));
    // The relative path keeps the root's own folder name and drops only the sync path before it.
    // Rows and cache entries are keyed by paths of this form.
    EXPECT_EQ(L"/Projects/a.txt", context_.GetRootRelativePath(L"D:/Sync/Co/public_box/Projects/a.txt"));
    EXPECT_EQ("1001", context_.GetTableNameByServerPath(L"/public_box/Projects/specs"));
    // The leading box name is cut off: /public_box/Projects/specs/a.txt becomes
    // /Projects/specs/a.txt. A path outside the root comes back as it was, but an unknown root
    // gives an empty string.
    EXPECT_EQ(L"/Projects/specs/a.txt", context_.GetLocalPathByServerPath("1001", L"/public_box/Projects/specs/a.txt"));
    EXPECT_EQ(L"/x/y", context_.GetLocalPathByServerPath("1001", L"/x/y")) << "no match: unchanged";
    EXPECT_EQ(L"", context_.GetLocalPathByServerPath("9", L"/public_box/Projects"));
}

TEST_F(RunnerContextTest, ResetEmptiesAndTheNextInitRebuilds) {
    // An empty tree is enough, since HasCacheTree asks whether a tree is set, not whether it holds
    // items.
    context_.SetCacheTree("1001", std::make_shared<directory_tree>());
    context_.Reset();
    EXPECT_EQ("", context_.GetTableName("1001"));
    EXPECT_FALSE(context_.HasCacheTree("1001"));
    EXPECT_FALSE(context_.AddDBItem("1001", Item(L"/Projects/a", 5)));
    // The roots are not added again, so finding 1001 after this call shows that they are read from
    // the database.
    context_.InitDB(db().get());
    EXPECT_EQ("1001", context_.GetTableName("1001"));
}

TEST_F(RunnerContextTest, SnapshotRows) {
    // The arguments after the path are the xid, the kind (0 folder, 1 file) and the parent's xid.
    // So b.txt is file 5 inside sub, which is folder 4 inside docs, folder 2.
    ASSERT_TRUE(context_.AddDBItem("1001", Item(L"/Projects/docs", 2, 0)));
    ASSERT_TRUE(context_.AddDBItem("1001", Item(L"/Projects/docs/a.txt", 3, 1, 2)));
    ASSERT_TRUE(context_.AddDBItem("1001", Item(L"/Projects/docs/sub", 4, 0, 2)));
    ASSERT_TRUE(context_.AddDBItem("1001", Item(L"/Projects/docs/sub/b.txt", 5, 1, 4)));
    // This name begins with the whole of /Projects/docs but is no child of it. It catches subtree
    // operations that compare prefixes without the following slash.
    ASSERT_TRUE(context_.AddDBItem("1001", Item(L"/Projects/docsx", 6, 0)));

    // A folder whose stored name differs only in case: the whole subtree takes the new name.
    ASSERT_TRUE(context_.AddDBItem("1001", Item(L"/Projects/Docs", 2, 0)));
    // The look-up ignores case, while the path it returns shows the stored spelling. That is how
    // the new name is seen to have reached a row two levels down.
    EXPECT_EQ(L"/Projects/Docs/sub/b.txt", Row("1001", L"/projects/docs/sub/b.txt")->path);
    EXPECT_EQ(L"Docs", Row("1001", L"/projects/docs")->name);
    // A file: the single row is updated.
    auto changed = Item(L"/Projects/Docs/a.txt", 3, 1, 2);
    changed->size = 999;
    ASSERT_TRUE(context_.AddDBItem("1001", changed));
    EXPECT_EQ(999u, Row("1001", L"/Projects/Docs/a.txt")->size);

    // With an empty path and xid 5, the row can be found by its id only.
    CItemLocator by_xid{"1001", L"", 5};
    ASSERT_TRUE(context_.QueryDBItemByXid(&by_xid));
    EXPECT_EQ(L"/Projects/Docs/sub/b.txt", context_.QueryDBItemByXid(&by_xid)->path);
    EXPECT_FALSE(context_.QueryDBItem(nullptr));

    ASSERT_TRUE(context_.DelDBFolderTree("1001", Item(L"/Projects/Docs", 2, 0)));
    EXPECT_FALSE(Row("1001", L"/Projects/Docs"));
    EXPECT_FALSE(Row("1001", L"/Projects/Docs/sub/b.txt"));
    EXPECT_TRUE(Row("1001", L"/Projects/docsx")) << "a sibling with a longer name stays";

    // An empty list counts as failure, not as a success with nothing to do.
    EXPECT_FALSE(context_.AddDBItems("1001", {}));
    EXPECT_TRUE(context_.AddDBItems("1001", {Item(L"/Projects/n1", 10), Item(L"/Projects/n2", 11)}));
    EXPECT_TRUE(Row("1001", L"/Projects/n2"));
    EXPECT_FALSE(context_.AddDBItem("9", Item(L"/X/a", 12))) << "unknown root";

    // The new row comes first and the old one last. Both carry xid 6: the item stays the same and
    // only its path changes.
    auto moved = Item(L"/Projects/Moved", 6, 0);
    ASSERT_TRUE(context_.RenameDBFolderTree(moved, "1001", Item(L"/Projects/docsx", 6, 0)));
    EXPECT_TRUE(Row("1001", L"/Projects/Moved"));
    EXPECT_FALSE(Row("1001", L"/Projects/docsx"));
}

TEST_F(RunnerContextTest, TreeCache) {
    EXPECT_FALSE(context_.DelCacheItem("1001", Item(L"/Projects", 1, 0))) << "no tree cached";
    EXPECT_FALSE(context_.AddCacheItem("1001", Item(L"/Projects", 1, 0)));
    auto tree = std::make_shared<directory_tree>();
    context_.SetCacheTree("1001", tree);
    auto root = Item(L"/Projects", 1, 0);
    root->role = 3;
    // Parents stand before their children because an item is refused when its parent is not in the
    // tree. The folder b is added before a on purpose, so that the sorted listing below cannot
    // come from insertion order.
    ASSERT_TRUE(context_.AddCacheItems("1001", {root, Item(L"/Projects/b", 2, 0), Item(L"/Projects/b/x", 3),
                                                Item(L"/Projects/a", 4)}));
    EXPECT_FALSE(context_.AddCacheItem("1001", Item(L"/Projects/none/y", 9))) << "parent missing";
    CItemLocator at{"1001", L"/projects/B/X", 0};
    ASSERT_TRUE(context_.GetCacheItem(&at));
    EXPECT_EQ(3u, context_.GetCacheItem(&at)->xid);
    EXPECT_EQ(2u, context_.GetCacheItemXid("1001", L"/Projects/b"));
    EXPECT_EQ(3, context_.GetCacheItemRole("1001", L"/Projects"));
    // A path that is not in the tree gives -1, which keeps it apart from a real role value.
    EXPECT_EQ(-1, context_.GetCacheItemRole("1001", L"/Projects/none"));
    CItemLocator top{"1001", L"/Projects", 0};
    std::vector<std::wstring> below;
    for (const xfile_ptr& r : context_.GetCacheSubItems(&top)) below.push_back(r->path);
    // The listing leaves out the starting folder, goes down through every level and is sorted by
    // path.
    EXPECT_EQ((std::vector<std::wstring>{L"/Projects/a", L"/Projects/b", L"/Projects/b/x"}), below);
    // Removing b takes its child x along, which the look-up through the earlier locator confirms.
    EXPECT_TRUE(context_.DelCacheItem("1001", Item(L"/Projects/b", 2, 0)));
    EXPECT_FALSE(context_.GetCacheItem(&at));
    context_.SetCacheTree("1001", std::make_shared<directory_tree>());
    EXPECT_FALSE(context_.GetCacheItem(&top)) << "a new tree replaces the old one";
}

TEST_F(RunnerContextTest, BackupFolderAndBlackList) {
    corvane_test::TempDir sync("syncdir");
    // The sync directory is static, so it outlives this context and has to be emptied again below.
    // The trailing slash checks that the backup path does not get a double one.
    CTaskRunnerContext::SetSyncDirectory(FromUtf8(sync.path()) + L"/");
    // The first argument picks the space (1 Public, 2 Private), the second the reason folder.
    // Reason 1 is locked, and a value such as 7 falls back to others. The call also creates the
    // folder.
    const std::wstring folder = context_.GetBackupFolder(2, 1);
    EXPECT_EQ(FromUtf8(sync.path()) + L"/backup_files/Private/locked", folder);
    EXPECT_TRUE(boost::filesystem::is_directory(ToUtf8(folder)));
    EXPECT_EQ(FromUtf8(sync.path()) + L"/backup_files/Public/others", context_.GetBackupFolder(1, 7));
    CTaskRunnerContext::SetSyncDirectory(L"");
    EXPECT_EQ(L"", context_.GetBackupFolder(1, 0));

    // Both entries name 1001 as their root, but only the first lies under that root's server path.
    // It is turned into a root-relative path, while the second is listed unchanged.
    std::vector<ExcludeFolderEntry> entries = {{L"/public_box/Projects/old", L"77", 1001},
                                               {L"/private_box/Mine/x", L"78", 1001}};
    ExcludeFoldersManager::GetInstance()->SetExcludeFolders(&entries, true);
    const auto list = context_.GetRootBlackList(1001);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(L"/Projects/old", list[0]->path);
    EXPECT_EQ(L"/private_box/Mine/x", list[1]->path);
    EXPECT_EQ(1001u, list[0]->root_xid);
    EXPECT_FALSE(context_.IsRootInBlackList(1001));
    // Excluded folders inside a root do not exclude the root. It takes an entry for the root
    // folder itself.
    entries.push_back({L"/public_box/Projects", L"1001", 1001});
    ExcludeFoldersManager::GetInstance()->SetExcludeFolders(&entries, true);
    EXPECT_TRUE(context_.IsRootInBlackList(1001));
    // The manager is shared by the whole process, so its list is emptied for the tests that
    // follow.
    entries.clear();
    ExcludeFoldersManager::GetInstance()->SetExcludeFolders(&entries, true);
}

TEST(RunnerContext, AncestorReply) {
    std::vector<std::wstring> names;
    int share = 0;
    // The reply runs from the item upwards and the names come out from the top down, without home.
    // The shared flag is returned separately.
    ASSERT_TRUE(ReadAncestorReply(
        R"({"code":0,"data":[{"name":"a.txt","is_share":1},{"name":"specs","is_share":1},{"name":"home","is_share":0}]})",
        names, share));
    EXPECT_EQ((std::vector<std::wstring>{L"specs", L"a.txt"}), names);
    EXPECT_EQ(1, share);
    // The names still hold the first reply's values here, so an empty list shows that a reply
    // without data clears them.
    ASSERT_TRUE(ReadAncestorReply(R"({"code":0})", names, share));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(ReadAncestorReply("not json", names, share));
}
