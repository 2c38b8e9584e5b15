// The server loader against the stand-in service.
#include <gtest/gtest.h>

#include <set>

#include "corvane/scan/remote_directory_loader.h"
#include "tests/corvane/scan/scan_test_util.h"
#include "tests/support/tree_service.h"

namespace corvane_test {
namespace {

using namespace tessary::filesystem;

// Runs real requests through remote_directory_loader. Only the sleep function is replaced, so
// retries are recorded in pauses without waiting. The tree member comes from the base class and
// changes the service's state, while Load returns the tree seen by the loader.
class ServerLoader : public TreeServiceTest {
protected:
    // Loads the tree of a personal-space root, laying the pages over items.
    directory_tree_ptr Load(std::uint64_t root_xid, const std::string& name, std::uint64_t start_opver, xfile_map& items,
                            TessaryError& e, std::uint64_t* reached = nullptr, int* requests = nullptr) {
        sync_path root;
        root.xid = std::to_string(root_xid);
        root.name = FromUtf8(name);
        root.local_path = L"/unused";
        root.space_type = 0;
        root.role = 5;
        root.opver = start_opver;
        auto record = std::make_shared<xfile>();
        record->xid = root_xid;
        record->name = root.name;
        record->role = 5;
        // emplace keeps a root record that is already there. A map made by LastItems therefore
        // goes into the incremental pass with its own root, and a new map gets this one.
        items.emplace(root_xid, record);
        remote_directory_loader loader(root, nullptr, start_opver);
        loader.sleeper = [this](int ms) { pauses.push_back(ms); };
        directory_tree_ptr tree;
        loader.load(&items, tree, e);
        // The highest op version seen is what the next pass has to start from. Both outputs are
        // filled in even when the load failed.
        if (reached) *reached = loader.max_opver;
        if (requests) *requests = loader.requests;
        return tree;
    }

    // The tree's records as copies keyed by xid: the last state of the next pass.
    static xfile_map LastItems(const directory_tree_ptr& tree) {
        xfile_map items;
        directory_tree::walk(tree, [&](const directory_node_ptr& n) {
            // Each record is copied, so the next pass can change its items without touching the
            // tree they came from.
            items.emplace(n->record->xid, std::make_shared<xfile>(*n->record));
            return true;
        });
        return items;
    }

    static std::set<std::string> Paths(const directory_tree_ptr& tree) {
        std::set<std::string> out;
        directory_tree::walk(tree, [&](const directory_node_ptr& n) {
            out.insert(ToUtf8(n->record->path));
            return true;
        });
        return out;
    }

    std::vector<int> pauses;
};

// The first pass loads everything from version 0. The service is then changed in three ways, and
// the second pass starts from the version the first one reached, laying the changes over copies of
// its records.
TEST_F(ServerLoader, FullThenIncrementalWithRenameMoveInAndDelete) {
    const std::string name = Unique("Root");
    const std::uint64_t root = tree->MakeXid(name);
    const std::uint64_t docs = tree->Make(name + "/docs")["xid"].asUInt64();
    tree->Make(name + "/docs/a.txt", false);
    const std::uint64_t gone = tree->Make(name + "/gone.txt", false)["xid"].asUInt64();
    // This folder lies outside the root, so moved0 and its three files must be absent from the
    // full listing and appear only after the move.
    const std::uint64_t outside = tree->MakeXid(Unique("Outside"));
    const std::uint64_t moved = tree->Bulk(outside, 1, true, "moved")[0];
    tree->Bulk(moved, 3);

    xfile_map items;
    TessaryError e;
    std::uint64_t reached = 0;
    auto full = Load(root, name, 0, items, e, &reached);
    ASSERT_TRUE(full) << ToUtf8(e.message);
    EXPECT_EQ(Paths(full), (std::set<std::string>{"/" + name, "/" + name + "/docs", "/" + name + "/docs/a.txt",
                                                   "/" + name + "/gone.txt"}));
    EXPECT_GT(reached, 0u);

    Json::Value rename;
    rename["name"] = "papers";
    tree->Act("/items/rename", docs, rename);
    Json::Value move;
    move["dst_xid"] = Json::UInt64(root);
    tree->Act("/items/move", moved, move);
    // Only the rename, the move and the deletion are requested. Still, a.txt has to follow its
    // folder to papers, and the files of moved0 have to arrive with it.
    tree->Act("/items/delete", gone);

    xfile_map last = LastItems(full);
    TessaryError e2;
    std::uint64_t after = 0;
    auto incremental = Load(root, name, reached, last, e2, &after);
    ASSERT_TRUE(incremental) << ToUtf8(e2.message);
    EXPECT_EQ(Paths(incremental),
              (std::set<std::string>{"/" + name, "/" + name + "/papers", "/" + name + "/papers/a.txt",
                                     "/" + name + "/moved0", "/" + name + "/moved0/f0", "/" + name + "/moved0/f1",
                                     "/" + name + "/moved0/f2"}));
    // The version must go up, or a later pass would fetch the same changes again.
    EXPECT_GT(after, reached);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(ServerLoader, PagesOf4096) {
    const std::string name = Unique("Big");
    const std::uint64_t root = tree->MakeXid(name);
    const std::uint64_t folder = tree->Bulk(root, 1, true, "d")[0];
    // The 4095 files and the folder d0 make 4096 items, which fills the first page, so a second
    // request is needed to learn that the listing has ended.
    tree->Bulk(folder, 4095);
    xfile_map items;
    TessaryError e;
    int requests = 0;
    auto full = Load(root, name, 0, items, e, nullptr, &requests);
    ASSERT_TRUE(full) << ToUtf8(e.message);
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(directory_tree::find_node(full, FromUtf8("/" + name + "/d0"))->children.size(), 4095u);
}

TEST_F(ServerLoader, RetriesAfterABadGateway) {
    const std::string name = Unique("Flaky");
    const std::uint64_t root = tree->MakeXid(name);
    tree->Make(name + "/x.txt", false);
    // The fault answers the page request with a 502 and an HTML body, as a gateway would. The
    // loader must retry instead of taking the body for a listing: one pause of 1000, two requests.
    Json::Value fault;
    fault["path"] = "/v1/xfile/snapshot/page/list";
    fault["status"] = 502;
    fault["body"] = "<html>Bad Gateway</html>";
    fault["content_type"] = "text/html";
    tree->Admin("/faults", fault);
    xfile_map items;
    TessaryError e;
    int requests = 0;
    auto full = Load(root, name, 0, items, e, nullptr, &requests);
    // Cleared before the assertions, because a failed ASSERT leaves the test at once and the fault
    // would then stay set in the service.
    tree->ClearFaults();
    ASSERT_TRUE(full) << ToUtf8(e.message);
    EXPECT_EQ(pauses, std::vector<int>{1000});
    EXPECT_EQ(requests, 2);
    EXPECT_TRUE(directory_tree::find_node(full, FromUtf8("/" + name + "/x.txt")));
}

}  // namespace
}  // namespace corvane_test
