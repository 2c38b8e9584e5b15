// The sync-root list against the stand-in service's share roots.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "corvane/scan/sync_roots.h"
#include "tests/user_db/account_db_support.h"
#include "tests/support/tree_service.h"

namespace corvane_test {
namespace {

using namespace tessary::filesystem;

// Runs the same preparation over the service's real page replies. SetUp opens the account database
// in the temporary directory and points the user info at the service's share home, both before a
// test calls prepare_sync_roots. perform_page is left unset here, unlike in the tests with a fake
// server.
class ShareRoots : public TreeServiceTest {
protected:
    void SetUp() override {
        TreeServiceTest::SetUp();
        std::string error;
        ASSERT_EQ(0, open_user_db(user_db_holder::instance(), dir.sub("Corvane_corvo_alice.db"), error)) << error;
        CUserContext::GetInstance().getUserInfo().share_home = tree->share_home;
        hooks.sync_dir_root = FromUtf8(dir.sub("sync"));
        hooks.sleeper = [](int) {};
    }
    // The database holder is shared by the process, so it is reset here rather than left open for
    // the next test.
    void TearDown() override { user_db_holder::instance().reset(); }

    std::vector<sync_path> Rows() {
        std::vector<sync_path> rows;
        TessaryError e;
        EXPECT_TRUE(load_sync_paths(e, rows));
        return rows;
    }

    TempDir dir{"shareroots"};
    sync_root_hooks hooks;
};

TEST_F(ShareRoots, EveryVisibleShareRootBecomesARootWithAFolder) {
    const std::string prefix = Unique("Team");
    std::uint64_t first = 0;
    for (int i = 0; i < 51; ++i) {
        // 51 roots are one more than fits on a page of 50, which forces a second request.
        const std::uint64_t xid = tree->Make(prefix + "_" + std::to_string(i), true, true)["xid"].asUInt64();
        if (i == 0) first = xid;
    }
    TessaryError e;
    ASSERT_TRUE(prepare_sync_roots(e, hooks)) << ToUtf8(e.message);
    int found = 0;
    for (const sync_path& row : Rows()) {
        // The list may hold share roots made elsewhere, so only names with this test's unique
        // prefix are counted.
        if (ToUtf8(row.name).compare(0, prefix.size(), prefix) != 0) continue;
        ++found;
        EXPECT_EQ(row.space_type, 1);
        EXPECT_EQ(row.role, 5);
        struct stat st;
        EXPECT_EQ(::stat(ToUtf8(root_local_folder(row)).c_str(), &st), 0) << ToUtf8(row.name);
    }
    EXPECT_EQ(found, 51);
    // Must be read before the second prepare_sync_roots below, which asks for the list again.
    EXPECT_EQ(tree->Requests("/v1/xfile/dir/share/root/list").size(), 2u);

    Json::Value body;
    body["name"] = prefix + "_renamed";
    // Renames the root made with index 0, so its folder must move from the _0 name to the _renamed
    // one.
    tree->Act("/items/rename", first, body);
    ASSERT_TRUE(prepare_sync_roots(e, hooks)) << ToUtf8(e.message);
    struct stat st;
    EXPECT_EQ(::stat(dir.sub("sync/public_box/" + prefix + "_renamed").c_str(), &st), 0);
    EXPECT_NE(::stat(dir.sub("sync/public_box/" + prefix + "_0").c_str(), &st), 0);
}

}  // namespace
}  // namespace corvane_test
