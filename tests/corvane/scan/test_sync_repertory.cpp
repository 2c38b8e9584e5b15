/*
 * Exercises the registry of sync roots: how it queues requests, copies stored rows into them and
 * builds snapshot passes. The fixture stores three roots in an account database, creates the
 * single registry instance and reloads it with reason 5, so a test starts with three requests
 * already queued. Tests then pop requests and compare root and reason, or change a row and look at
 * what later requests carry.
 */
#include <gtest/gtest.h>

#include "corvane/scan/sync_repertory_manager.h"
#include "tests/user_db/account_db_support.h"

namespace {

using namespace tessary::filesystem;

class Repertory : public account_db_test::HeldDbTest {
protected:
    void SetUp() override {
        HeldDbTest::SetUp();
        TessaryError e;
        for (const char* xid : {"11", "22", "33"}) ASSERT_TRUE(add_sync_path(account_db_test::Root(xid), e));
        sync_repertory_manager::create_instance(dir_.sub("log"));
        registry = sync_repertory_manager::instance();
        ASSERT_TRUE(registry->reload(5, e));
    }

    // Empties the queue as a side effect; the loop ends when pop_request returns a null pointer. A
    // request for root 11 with reason 5 becomes "11:5".
    std::vector<std::string> Drain() {
        std::vector<std::string> order;
        while (sync_repertory_ptr r = registry->pop_request()) order.push_back(r->root->xid + ":" + std::to_string(r->reason));
        return order;
    }

    sync_repertory_manager* registry = nullptr;
};

TEST_F(Repertory, ReloadQueuesEveryRootWithTheReason) {
    EXPECT_EQ(registry->request_count(), 3u);
    EXPECT_EQ(Drain(), (std::vector<std::string>{"11:5", "22:5", "33:5"}));
    EXPECT_FALSE(registry->pop_request());
}

TEST_F(Repertory, RequestsComeNewestFirstAndOnePerRoot) {
    registry->clear_requests();
    TessaryError e;
    EXPECT_TRUE(registry->request_sync("11", 1, e));
    EXPECT_TRUE(registry->request_sync("22", 2, e));
    EXPECT_TRUE(registry->request_sync("11", 2, e));
    EXPECT_TRUE(registry->request_sync("33", 3, e));
    // A pushed request goes behind the others and skips the one-per-root rule, so 22 appears twice
    // below. Its reason was not set and reads 0. The second request for 11 succeeds but adds no
    // entry and leaves reason 1 in place.
    auto pushed = std::make_shared<sync_repertory>();
    pushed->root = registry->find_repertory("22");
    registry->push_request(pushed);
    EXPECT_EQ(Drain(), (std::vector<std::string>{"33:3", "22:2", "11:1", "22:0"}));
    EXPECT_FALSE(registry->request_sync("99", 1, e));
    EXPECT_EQ(e.code, 61000);
    EXPECT_EQ(ToUtf8(e.message), "没有找到对应的仓库，无法通过ID进行仓库构建：99");
}

TEST_F(Repertory, StoredOpVersionReachesLaterRequestsOnly) {
    // This is a copy, so changing opver here does not touch the registry until update_sync_path is
    // called.
    sync_path row = *registry->find_repertory("22");
    row.opver = 77;
    TessaryError e;
    ASSERT_TRUE(registry->update_sync_path(row, e));
    sync_repertory_ptr queued;
    while (sync_repertory_ptr r = registry->pop_request())
        if (r->root->xid == "22") queued = r;
    // The request queued by SetUp still holds the opver it was created with, 42, although 77 is
    // now stored.
    EXPECT_EQ(queued->root->opver, 42u);
    ASSERT_TRUE(registry->request_sync("22", 1, e));
    sync_repertory_ptr fresh = registry->pop_request();
    EXPECT_EQ(fresh->root->opver, 77u);
    // Passing 1 starts the pass from the stored opver, 77; passing 0 starts it from 0.
    EXPECT_EQ(registry->create_root_snapshot(*fresh->root, 1)->root().start_opver, 77);
    EXPECT_EQ(registry->create_root_snapshot(*fresh->root, 0)->root().start_opver, 0);
    row.xid = "99";
    EXPECT_FALSE(registry->update_sync_path(row, e));
    EXPECT_EQ(e.code, 61000);
    EXPECT_TRUE(registry->request_sync("22", 1, e));  // the registry's lock was given back
}

TEST_F(Repertory, PassesTakeTheChecksAndRootPathsAreFolded) {
    registry->set_stop_callback([] { return true; });
    registry->set_filter_callback([](const std::wstring&) { return true; });
    auto pass = registry->create_snapshot(*registry->find_repertory("11"), 3);
    EXPECT_TRUE(pass->is_stopped());
    EXPECT_TRUE(pass->filter_check(L"x"));
    EXPECT_EQ(pass->root().xid, 11u);
    EXPECT_EQ(pass->root().log_folder, FromUtf8(dir_.sub("log")));

    sync_path personal = account_db_test::Root("44", L"/Box/private", L"Docs");
    personal.space_type = 0;
    TessaryError e;
    ASSERT_TRUE(add_sync_path(personal, e));
    ASSERT_TRUE(registry->reload(1, e));
    std::list<std::wstring> paths;
    registry->get_root_paths(paths);
    // The three roots from SetUp plus 44 make four; the last path comes back in lower case.
    EXPECT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths.back(), L"/box/privatedocs");
}

}  // namespace
