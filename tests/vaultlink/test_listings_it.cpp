// Folder listings, snapshot pages and share-root pages against the stand-in service.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/tree_service.h"
#include "vaultlink/Info/DirListFetch.h"
#include "vaultlink/Info/SnapshotPage.h"

namespace corvane_test {
namespace {

// Checks the library's listing calls: paged snapshots of a folder tree, paged share roots and the
// listing of sub-folders. A test builds items through the shared tree, keeps their ids, sends a
// library request and compares the reply with those ids. Snapshot tests mostly go through
// AllPages(), where version 0 asks for the whole tree and a version noted with OpVersion() asks
// for what changed since. Failure cases queue a delay or a canned reply before the call, and call
// ClearFaults() where a cancelled call may have left a delay behind for the next test.
class Listings : public TreeServiceTest {
protected:
    static std::string Url(const char* path) { return tree->service().base_url() + "/api" + path; }

    // Pages through a root the way the scan does; requests counts the page requests.
    static Json::Value AllPages(std::uint64_t root, std::uint64_t opVer, int pageMax, int* requests) {
        Json::Value all(Json::arrayValue);
        remote_api::snapshot_page page;
        // This text must not reach the service: the request is expected to carry the session token
        // instead, which the body test below checks.
        page.set_token("not-sent");
        page.set_url(Url(server_api::snapshot_page_list));
        page.xid = root;
        page.opVer = opVer;
        page.pageMax = pageMax;
        // The header has no end condition; the loop ends at the first page that comes back short.
        for (page.pageIdx = 0;; ++page.pageIdx) {
            remote_api::snapshot_page_request request(page);
            // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not
            // compile in a function that returns Json::Value.
            EXPECT_EQ(request.perform(), Err_None);
            // Added to, never reset, so the caller has to start its counter at 0.
            ++*requests;
            const Json::Value data = ParseReply(request.result())["data"];
            for (const Json::Value& item : data) all.append(item);
            // A full page says nothing about whether more follows, so a root whose item count is a
            // multiple of pageMax costs one more request, answered with an empty page.
            if (static_cast<int>(data.size()) < pageMax) break;
        }
        return all;
    }
};

TEST_F(Listings, SnapshotPagesListEveryItemOnceAtPageSize4096) {
    // Counts around the page size: 4095 items fit one short page, 4096 fill a page and need an
    // empty second one, 4097 leave one item for the second page.
    struct Case {
        int items;
        int requests;
    } cases[] = {{4095, 1}, {4096, 2}, {4097, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items);
        const std::uint64_t root = tree->MakeXid(Unique("Root"));
        // One folder, the rest files inside it.
        const std::uint64_t folder = tree->Bulk(root, 1, true, "dir")[0];
        // The folder counts as an item too: for 4095 it holds 4094 files, and adding its own id
        // makes 4095. The root is not part of its own listing.
        std::vector<std::uint64_t> made = tree->Bulk(folder, c.items - 1);
        made.push_back(folder);
        int requests = 0;
        const Json::Value all = AllPages(root, 0, 4096, &requests);
        EXPECT_EQ(requests, c.requests);
        // A multiset keeps repeats, so an item listed on two pages shows up as a count of 2. The
        // size check finds strangers, the count per id finds missing items.
        std::multiset<std::uint64_t> seen;
        for (const Json::Value& item : all) seen.insert(item["xid"].asUInt64());
        EXPECT_EQ(seen.size(), made.size());
        for (std::uint64_t xid : made) EXPECT_EQ(seen.count(xid), 1u) << xid;
    }
}

// Checks first what went over the wire, from the service's record of the request, and then the
// exact text the page object produces.
TEST_F(Listings, SnapshotPageRequestSendsTheSessionTokenAndVersionFour) {
    const std::uint64_t root = tree->MakeXid(Unique("Body"));
    remote_api::snapshot_page page;
    page.set_token("ignored");
    page.xid = root;
    page.opVer = 0;
    page.pageMax = 4096;
    // The root is empty, so page 2 lies past its end: that is a success with no data, not an
    // error. A value other than 0 also shows that the index is really sent.
    page.pageIdx = 2;
    page.set_url(Url(server_api::snapshot_page_list));
    remote_api::snapshot_page_request request(page);
    ASSERT_EQ(request.perform(), Err_None);
    EXPECT_EQ(ParseReply(request.result())["data"].size(), 0u);
    const Json::Value requests = tree->Requests(server_api::snapshot_page_list);
    // The newest record belongs to the perform() call just above.
    const Json::Value last = requests[requests.size() - 1];
    const Json::Value body = ParseReply(last["body"].asString());
    EXPECT_EQ(body["token"].asString(), tree->token());
    EXPECT_EQ(body["xid"].asUInt64(), root);
    EXPECT_EQ(body["pageIdx"].asInt(), 2);
    EXPECT_EQ(body["pageMax"].asInt(), 4096);
    // Collected in a flag so that a missing header fails the test as well as a wrong one. A header
    // is recorded as a pair of name and value.
    bool versionFour = false;
    for (const Json::Value& h : last["headers"]) {
        if (h[0].asString() == "v") versionFour = h[1].asString() == "4";
    }
    EXPECT_TRUE(versionFour);

    page.xid = 9;
    page.opVer = 3;
    page.pageMax = 10;
    page.pageIdx = 0;
    // Compared as exact text: keys in alphabetical order, no spaces, a newline at the end, and the
    // session token although set_token() was given another one.
    EXPECT_EQ(page.to_json_string(),
              "{\"opVer\":3,\"pageIdx\":0,\"pageMax\":10,\"token\":\"" + tree->token() + "\",\"xid\":9}\n");
}

// Makes one change of each kind after a noted version and expects those items and no others.
// Status 0 stands for an item that is still below the root, 1 for a deleted one and 2 for one
// moved out of the root.
TEST_F(Listings, IncrementalPageListsExactlyTheChangesOfAnotherDevice) {
    const std::string base = Unique("Inc");
    const std::uint64_t root = tree->MakeXid(base);
    const std::uint64_t docs = tree->MakeXid(base + "/Docs");
    const std::uint64_t edited = tree->Make(base + "/Docs/edit.txt", false)["xid"].asUInt64();
    const std::uint64_t renamed = tree->Make(base + "/Docs/old.txt", false)["xid"].asUInt64();
    const std::uint64_t moved = tree->Make(base + "/move.txt", false)["xid"].asUInt64();
    const std::uint64_t trash = tree->MakeXid(base + "/Trash");
    const std::uint64_t trashed = tree->Make(base + "/Trash/t.txt", false)["xid"].asUInt64();
    tree->Make(base + "/Docs/untouched.txt", false);
    const std::uint64_t away = tree->MakeXid(base + "/Away");
    const std::uint64_t awayChild = tree->Make(base + "/Away/in.txt", false)["xid"].asUInt64();
    const std::uint64_t elsewhere = tree->MakeXid(Unique("Elsewhere"));
    // Fifty files that never change: a listing that ignored the version would return them all.
    tree->Bulk(docs, 50, false, "steady");
    // Has to be read after the last item is built and before the first change, or the items built
    // above would count as changes.
    const std::int64_t mark = tree->OpVersion();

    Json::Value content;
    content["content"] = "new content";
    tree->Act("/items/edit", edited, content);
    Json::Value name;
    name["name"] = "new.txt";
    tree->Act("/items/rename", renamed, name);
    Json::Value dst;
    // From the root into Docs: the file stays below the root, so it is listed as live with its new
    // parent.
    dst["dst_xid"] = Json::UInt64(docs);
    tree->Act("/items/move", moved, dst);
    // Only the folder is deleted by name, yet the file inside it must be reported as deleted too.
    tree->Act("/items/delete", trash);
    // The target lies outside the root, so for this root the folder and its child are gone, with
    // status 2, although both still exist.
    dst["dst_xid"] = Json::UInt64(elsewhere);
    tree->Act("/items/move", away, dst);
    const std::uint64_t added = tree->Make(base + "/Docs/added.txt", false)["xid"].asUInt64();

    int requests = 0;
    const Json::Value changed = AllPages(root, static_cast<std::uint64_t>(mark), 4096, &requests);
    std::map<std::uint64_t, int> got;
    for (const Json::Value& item : changed) got[item["xid"].asUInt64()] = item["status"].asInt();
    const std::map<std::uint64_t, int> expected = {
        {edited, 0}, {renamed, 0}, {moved, 0}, {trash, 1}, {trashed, 1}, {added, 0}, {away, 2}, {awayChild, 2},
    };
    // Equality also rules out extras: Docs itself must not appear, although items inside it
    // changed.
    EXPECT_EQ(got, expected);
    // The map folds repeated ids into one entry; comparing the raw count catches an item listed
    // twice.
    EXPECT_EQ(static_cast<int>(changed.size()), static_cast<int>(expected.size()));
    for (const Json::Value& item : changed) {
        const std::uint64_t xid = item["xid"].asUInt64();
        if (xid == renamed) {
            EXPECT_EQ(item["name"].asString(), "new.txt");
        } else if (xid == moved) {
            EXPECT_EQ(item["parent_xid"].asUInt64(), docs);
        } else if (xid == edited) {
            // Creation gives version 1 and the single edit makes it 2.
            EXPECT_EQ(item["file_version"].asInt(), 2);
        }
        // Holds for the children of the deleted and the moved folder too, though no action named
        // them.
        EXPECT_GT(item["op_version"].asInt64(), mark);
    }
}

// A folder that enters the root must bring its content along, because the file inside was not
// touched itself. In the second case the folder ends where it began, and both items must still be
// listed as live.
TEST_F(Listings, IncrementalPageListsAFolderMovedInWithItsContent) {
    const std::string rootName = Unique("Dest");
    const std::string outsideName = Unique("Outside");
    const std::uint64_t root = tree->MakeXid(rootName);
    const std::uint64_t outside = tree->MakeXid(outsideName);
    struct Case {
        const char* what;
        std::string start;
        std::vector<std::uint64_t> trips;  // destinations of the moves, one after another
    } cases[] = {
        {"moved in", outsideName, {root}},
        {"moved out and back in", rootName, {outside, root}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.start + "/" + Unique("Folder");
        const std::uint64_t folder = tree->MakeXid(path);
        const std::uint64_t file = tree->Make(path + "/in.txt", false)["xid"].asUInt64();
        // Read anew for each case: the folder of the first case stays under the root, and its
        // lower versions keep it out of the second listing.
        const std::int64_t mark = tree->OpVersion();
        Json::Value dst;
        for (std::uint64_t to : c.trips) {
            dst["dst_xid"] = Json::UInt64(to);
            tree->Act("/items/move", folder, dst);
        }
        int requests = 0;
        const Json::Value changed = AllPages(root, static_cast<std::uint64_t>(mark), 4096, &requests);
        std::map<std::uint64_t, std::uint64_t> got;  // xid: parent of the live items listed
        for (const Json::Value& item : changed) {
            EXPECT_EQ(item["status"].asInt(), 0);
            got[item["xid"].asUInt64()] = item["parent_xid"].asUInt64();
        }
        // After the last trip the folder hangs under the root in both cases, while the file keeps
        // the folder as its parent.
        EXPECT_EQ(got, (std::map<std::uint64_t, std::uint64_t>{{folder, root}, {file, folder}}));
        EXPECT_EQ(changed.size(), 2u);
    }
}

// A request object keeps its last good result when a later perform() is cancelled or gets a
// useless reply; a new object that fails has an empty one.
TEST_F(Listings, SnapshotPageCancelAndFailures) {
    const std::uint64_t root = tree->MakeXid(Unique("Cancel"));
    remote_api::snapshot_page page;
    page.xid = root;
    page.pageMax = 10;
    page.set_url(Url(server_api::snapshot_page_list));
    remote_api::snapshot_page_request request(page);
    ASSERT_EQ(request.perform(), Err_None);
    const std::string first = request.result();

    // The delay keeps the reply away long enough for the cancel check to win.
    tree->DelayNext(server_api::snapshot_page_list, 3000);
    request.set_cancle_checker([] { return true; });
    EXPECT_EQ(request.perform(), Err_UserCancel);
    EXPECT_EQ(request.result(), first);
    tree->ClearFaults();  // a transfer stopped before it was sent leaves the delay unused

    // With the checker still in place the next call would end as cancelled before the injected
    // reply mattered.
    request.set_cancle_checker(nullptr);
    // The error expected is that of the unreadable body, not one for status 502.
    tree->service().InjectFault(server_api::snapshot_page_list, 502, "<html>bad gateway</html>", 1);
    EXPECT_EQ(request.perform(), Err_JsonInvalid);
    EXPECT_EQ(request.result(), first);

    remote_api::snapshot_page unknown = page;
    unknown.xid = 77;
    remote_api::snapshot_page_request missing(unknown);
    EXPECT_EQ(missing.perform(), Err_Item_Not_Matched);
    EXPECT_TRUE(missing.result().empty());
}

// The roots are looked up by name and not counted, so other share roots in the listing do no harm.
// The non-ASCII names must come back byte for byte.
TEST_F(Listings, ShareRootPages) {
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) names.push_back(Unique("共享根"));
    for (const std::string& n : names) tree->MakeXid(n, true, true);
    const std::uint64_t hidden = tree->MakeXid(Unique("Hidden"), true, true);
    tree->SetRole("alice", hidden, 0);

    remote_api::share_root_page page;
    page.xid = tree->share_home;
    page.sortBy = 1;
    page.order = 1;
    page.pageMax = 50;
    page.set_url(Url(server_api::info_xfile_share_root_list_api));
    std::set<std::string> listed;
    // Same stopping rule as AllPages(). ASSERT can be used here since a test body returns void,
    // and it leaves the test at the first failed page.
    for (page.pageIdx = 0;; ++page.pageIdx) {
        remote_api::share_root_page_request request(page);
        ASSERT_EQ(request.perform(), Err_None);
        const Json::Value data = ParseReply(request.result())["data"];
        for (const Json::Value& item : data) {
            listed.insert(item["name"].asString());
            EXPECT_EQ(item["status"].asInt(), 0);
            EXPECT_NE(item["role"].asUInt64(), 0u);
        }
        if (data.size() < 50u) break;
    }
    for (const std::string& n : names) EXPECT_EQ(listed.count(n), 1u) << n;
    EXPECT_EQ(listed.count("Hidden"), 0u);
    // No token was ever set on this page object, so the one in the body comes from the session.
    const Json::Value body = tree->LastBody(server_api::info_xfile_share_root_list_api);
    EXPECT_EQ(body["sortBy"].asInt(), 1);
    EXPECT_EQ(body["token"].asString(), tree->token());

    // Here the checker is a member of the page and is set before the request is built; the
    // snapshot request takes it through a setter.
    page.cancle_checker = [] { return true; };
    tree->DelayNext(server_api::info_xfile_share_root_list_api, 3000);
    remote_api::share_root_page_request cancelled(page);
    EXPECT_EQ(cancelled.perform(), Err_UserCancel);
    EXPECT_TRUE(cancelled.result().empty());
    tree->ClearFaults();

    // Cleared first, so that the refusal of the wrong home is not hidden behind a cancel.
    page.cancle_checker = nullptr;
    page.xid = tree->cage_home;
    remote_api::share_root_page_request wrongHome(page);
    EXPECT_EQ(wrongHome.perform(), Err_Item_Not_Matched);
}

// Of the three children one is a file and one has role 0 for alice, which leaves a single folder
// to list.
TEST_F(Listings, FolderListingGivesVisibleSubFolders) {
    const std::string root = Unique("Team");
    const std::uint64_t rootXid = tree->MakeXid(root, true, true);
    tree->MakeXid(root + "/Open", true, true);
    const std::uint64_t secret = tree->MakeXid(root + "/Secret", true, true);
    tree->Make(root + "/file.txt", false, true);
    tree->SetRole("alice", secret, 0);

    // One object serves the three listings, which shows that a new call replaces the old result.
    DirListFetch fetch;
    ASSERT_EQ(fetch.GetDirList(rootXid, true), Err_None);
    ASSERT_EQ(fetch.GetResult().size(), 1u);
    const DIR_ITEM& item = fetch.GetResult()[0];
    EXPECT_EQ(item.name, "Open");
    EXPECT_EQ(item.parent_xid, rootXid);
    EXPECT_EQ(item.is_share, 1);
    EXPECT_EQ(item.type, 0);
    EXPECT_EQ(item.user_xid, tree->alice_xid);
    EXPECT_GT(item.op_version, 0);

    // Personal space; a second listing replaces the first.
    const std::string mine = Unique("Mine");
    const std::uint64_t mineXid = tree->MakeXid(mine);
    tree->MakeXid(mine + "/A");
    tree->MakeXid(mine + "/B");
    ASSERT_EQ(fetch.GetDirList(mineXid, false), Err_None);
    EXPECT_EQ(fetch.GetResult().size(), 2u);
    // A shared folder asked for with the flag for personal space is refused, and the two folders
    // found before must not linger in the result.
    EXPECT_EQ(fetch.GetDirList(rootXid, false), Err_Item_Not_Matched);
    EXPECT_TRUE(fetch.GetResult().empty());
}

// Tells two kinds of bad reply apart: an item that is merely unusable is dropped and the call
// succeeds, while a member of the wrong kind or range fails the whole call and leaves no items.
TEST_F(Listings, FolderListingRepliesItCannotUse) {
    const std::uint64_t folder = tree->MakeXid(Unique("Bad"));
    const char* route = server_api::xfile_dir_cage_dir_list_api;
    struct Case {
        const char* what;
        std::string reply;
        ErrorNo expected;
        std::vector<std::string> names;
    } cases[] = {
        {"role 0 skipped, no role kept",
         R"({"code":0,"data":[{"xid":1,"name":"a","role":0},{"xid":2,"name":"b"},{"xid":3,"name":"c","role":17}]})",
         Err_None, {"b", "c"}},
        {"names that cannot be local are left out",
         R"({"code":0,"data":[{"xid":1,"name":".."},{"xid":2,"name":"a/b"},{"xid":3,"name":""},{"xid":4,"name":"ok"}]})",
         Err_None, {"ok"}},
        {"data not an array", R"({"code":0,"data":{"xid":1}})", Err_DataInvalid, {}},
        {"xid as text", R"({"code":0,"data":[{"xid":"1","name":"a"}]})", Err_DataInvalid, {}},
        {"size negative", R"({"code":0,"data":[{"xid":1,"name":"a","size":-5}]})", Err_DataInvalid, {}},
        {"role as text", R"({"code":0,"data":[{"xid":1,"name":"a","role":"0"}]})", Err_DataInvalid, {}},
        {"status beyond int", R"({"code":0,"data":[{"xid":1,"name":"a","status":4294967296}]})", Err_DataInvalid,
         {}},
    };
    // In the first row a is dropped for role 0, b has no role and stays, and c stays with 17. The
    // status 4294967296 is 2 to the power of 32: cut to 32 bits it would pass as 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree->service().InjectFault(route, 200, c.reply);
        // A new object for each row, so that names cannot come from the row before.
        DirListFetch fetch;
        EXPECT_EQ(fetch.GetDirList(folder, false), c.expected);
        std::vector<std::string> names;
        for (const DIR_ITEM& d : fetch.GetResult()) names.push_back(d.name);
        EXPECT_EQ(names, c.names);
    }

    DirListFetch cancelled;
    cancelled.setCancelHandle([] { return true; });
    tree->DelayNext(route, 3000);
    EXPECT_EQ(cancelled.GetDirList(folder, false), Err_UserCancel);
    tree->ClearFaults();
}

}  // namespace
}  // namespace corvane_test
