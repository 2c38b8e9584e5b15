// Folder creation, archive, batch move and rename against the stand-in service.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "platform/module.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_service.h"
#include "vaultlink/Info/BatchMoveNetDiskItem.h"
#include "vaultlink/Info/CreateFolderItem.h"
#include "vaultlink/Info/DeleteNetDiskItem.h"
#include "vaultlink/Info/ReNameNetDiskItem.h"
#include "vaultlink/Info/SnapshotPage.h"

namespace corvane_test {
namespace {

// Each test builds its items through the shared tree object, runs a request object's Excute, then
// checks two sides: the getters of the request object, and the state or request log read back from
// the service. Base is static and uses tree, so tree is not per-test state; names go through
// Unique where a fixed name could meet one from another test.
class FolderOps : public TreeServiceTest {
protected:
    // A new folder to work in: in the shared space a share root on which alice is an editor,
    // the least role that allows changes.
    static std::uint64_t Base(const std::string& name, bool share) {
        // The role can only be set once the folder has its xid, so creation comes first. A
        // personal folder gets no role at all.
        const std::uint64_t xid = tree->MakeXid(name, true, share);
        if (share) tree->SetRole("alice", xid, kEditor);
        return xid;
    }
};

// The spaces of the success paths; word names the space in the request paths.
struct Space {
    const char* what;
    bool share;
    // With "share" the batch test reads back /v1/xfile/dir/share/create/batch; with "cage" it
    // reads the personal counterpart.
    std::string word;
};
// The two entries must differ in share, because later tests use that flag as an array index: false
// fills slot 0 and true fills slot 1.
const Space kSpaces[] = {{"personal", false, "cage"}, {"shared", true, "share"}};

TEST_F(FolderOps, CreateFolderInBothSpaces) {
    // A folder may be created inside a share root but not directly in the shared home, which the
    // refusals test covers, so the shared case needs a root of its own.
    const std::uint64_t shareRoot = tree->MakeXid(Unique("Team"), true, true);
    struct Case {
        const char* what;
        std::uint64_t parent;
        bool share;
        const char* path;
    } cases[] = {
        {"personal", tree->cage_home, false, "/v1/xfile/dir/cage/create"},
        {"shared", shareRoot, true, "/v1/xfile/dir/share/create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The name goes in as wide text and is compared below as narrow text, both in the stored
        // item and in the sent body, so the conversion is checked along the way.
        CreateFolderItem call(L"报告 2019", c.parent, tree->token());
        // 0 means that no folder is known yet; only the reply to Excute supplies an xid.
        EXPECT_EQ(call.GetNewXid(), 0u);
        // This has to be an ASSERT: the lookup that follows needs a valid new xid.
        ASSERT_EQ(call.Excute(c.share), Err_None) << call.GetStdResult();
        Json::Value made = tree->Item(call.GetNewXid());
        EXPECT_EQ(made["name"].asString(), "报告 2019");
        EXPECT_EQ(made["parent_xid"].asUInt64(), c.parent);
        EXPECT_EQ(call.GetMtime(), made["mtime"].asUInt64());
        EXPECT_EQ(call.GetParentId(), c.parent);
        Json::Value body = tree->LastBody(c.path);
        EXPECT_EQ(body["name"].asString(), "报告 2019");
        EXPECT_EQ(body["token"].asString(), tree->token());
        // The log holds earlier requests to the same path too, so only its last entry belongs to
        // this call. Headers are stored as name and value pairs, and the one wanted is "v" with
        // the value "2".
        const Json::Value requests = tree->Requests(c.path);
        bool versionTwo = false;
        for (const Json::Value& h : requests[requests.size() - 1]["headers"]) {
            if (h[0].asString() == "v" && h[1].asString() == "2") versionTwo = true;
        }
        EXPECT_TRUE(versionTwo);
    }
}

TEST_F(FolderOps, CreateFolderRefusals) {
    // This root serves two rows. Asked for through the personal path it gives
    // Err_Item_Not_Matched, and through the shared path Err_No_Right, so a wrong space is reported
    // as such even where the role would not suffice either.
    const std::uint64_t viewerRoot = tree->MakeXid(Unique("ViewOnly"), true, true);
    tree->SetRole("alice", viewerRoot, kViewer);
    const std::string folder = Unique("Exists");
    const std::uint64_t existing = tree->MakeXid(folder);
    tree->Make(Unique("file") + ".txt", false);
    struct Case {
        const char* what;
        // The control character name is written as two adjacent literals because a hex escape
        // swallows every hex digit after it: L"a\x01b" would be "a" and 0x1B, not "a", 0x01 and
        // "b".
        std::wstring name;
        // The value 42 in the unknown parent row works only as long as no item has that xid.
        std::uint64_t parent;
        bool share;
        std::string token;
        ErrorNo expected;
    } cases[] = {
        {"empty name", L"", tree->cage_home, false, tree->token(), Err_Invalid_FileName},
        {"dot dot", L"..", tree->cage_home, false, tree->token(), Err_Invalid_FileName},
        {"slash", L"a/b", tree->cage_home, false, tree->token(), Err_Invalid_FileName},
        {"backslash", L"a\\b", tree->cage_home, false, tree->token(), Err_Invalid_FileName},
        {"control character", L"a\x01" L"b", tree->cage_home, false, tree->token(), Err_Invalid_FileName},
        {"unknown parent", L"x", 42, false, tree->token(), Err_Item_Not_Matched},
        {"parent of the other space", L"x", viewerRoot, false, tree->token(), Err_Item_Not_Matched},
        {"viewer", L"x", viewerRoot, true, tree->token(), Err_No_Right},
        {"directly in the shared home", L"x", tree->share_home, true, tree->token(), Err_Operation_Not_Allowed},
        {"expired token", L"x", tree->cage_home, false, "no-such-token", LOGIN_REQUIRED},
    };
    // The existing-name case first: 11 with the folder's xid.
    std::wstring upper;
    // The cast to unsigned char keeps toupper defined for bytes above 127. Widening byte by byte
    // is correct only for ASCII names.
    for (char ch : folder) upper.push_back(static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(ch))));
    CreateFolderItem again(upper, tree->cage_home, tree->token());
    // The upper-case spelling still hits the existing folder, so names are compared without regard
    // to case. The call fails, yet hands over the xid of that folder so that a caller can go on
    // with it; the mtime stays 0.
    EXPECT_EQ(again.Excute(false), TELMOR_TARGET_EXISTS);
    EXPECT_EQ(again.GetNewXid(), existing);
    EXPECT_EQ(again.GetMtime(), 0u);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CreateFolderItem call(c.name, c.parent, c.token);
        EXPECT_EQ(call.Excute(c.share), c.expected) << call.GetStdResult();
        // Unlike the existing-name case, these refusals have no folder to point to, so the xid
        // must still be 0.
        EXPECT_EQ(call.GetNewXid(), 0u);
    }
}

TEST_F(FolderOps, BatchCreateOfSixteenNames) {
    std::vector<std::string> names;
    // The number in each name equals its index, which the checks below rely on: names[3] is "目录3".
    for (int i = 0; i < 16; ++i) names.push_back("目录" + std::to_string(i));
    for (const Space& space : kSpaces) {
        SCOPED_TRACE(space.what);
        // A new parent for each space makes the child count of 16 exact.
        const std::uint64_t parent = Base(Unique("Batch"), space.share);
        BatchCreateFolderItem call(names, parent, tree->token());
        ASSERT_EQ(call.Excute(space.share), Err_None) << call.GetStdResult();
        const auto& made = call.GetResult();
        ASSERT_EQ(made.size(), 16u);
        for (size_t i = 0; i < made.size(); ++i) {
            // Results come back in the order of the names sent, so a caller can match them by
            // index.
            EXPECT_EQ(made[i].name, names[i]);
            EXPECT_EQ(made[i].parent_xid, parent);
            EXPECT_EQ(made[i].status, 0);
            EXPECT_GT(made[i].op_version, 0);
            EXPECT_EQ(tree->Item(made[i].xid)["name"].asString(), names[i]);
        }
        // Counting the children on the service side shows that the batch made 16 folders and
        // nothing besides.
        EXPECT_EQ(tree->AdminGet("/items/" + std::to_string(parent) + "/children").size(), 16u);

        // A second call on the same object appends; an existing name gives the existing folder.
        BatchCreateFolderItem again({"目录3", "new"}, parent, tree->token());
        ASSERT_EQ(again.Excute(space.share), Err_None);
        ASSERT_EQ(again.GetResult().size(), 2u);
        // Of the two names only "new" is created. "目录3" was made by the first batch at index 3, so
        // its entry must carry the same xid.
        EXPECT_EQ(again.GetResult()[0].xid, made[3].xid);
        ASSERT_EQ(call.Excute(space.share), Err_None);
        // The first object sends its 16 names again. All of them exist by now, so 16 more entries
        // join the 16 from before.
        EXPECT_EQ(call.GetResult().size(), 32u);

        // This is the body of the repeated call, the latest on the path, hence 16 names; read
        // before that call, it would show the two names of the other object.
        const Json::Value sent = tree->LastBody("/v1/xfile/dir/" + space.word + "/create/batch");
        EXPECT_EQ(sent["names"].size(), 16u);
        EXPECT_EQ(sent["xid"].asUInt64(), parent);
    }
}

TEST_F(FolderOps, BatchCreateRefusalsLeaveTheListAlone) {
    const std::uint64_t parent = tree->MakeXid(Unique("BatchBad"));
    struct Case {
        const char* what;
        std::vector<std::string> names;
        ErrorNo expected;
    } cases[] = {
        {"bad name among good ones", {"ok", "a/b"}, Err_Invalid_FileName},
        {"no names: the key is absent", {}, Err_Param_Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BatchCreateFolderItem call(c.names, parent, tree->token());
        EXPECT_EQ(call.Excute(false), c.expected);
        EXPECT_TRUE(call.GetResult().empty());
    }
    // Both rows share this parent, so 0 children also proves that "ok" was not created next to the
    // refused "a/b": one bad name stops the whole batch.
    EXPECT_EQ(tree->AdminGet("/items/" + std::to_string(parent) + "/children").size(), 0u);
}

TEST_F(FolderOps, ArchiveMarksTheSubtreeAndChecksTheOpVersion) {
    const std::string base = Unique("Plans");
    const std::uint64_t folder = tree->MakeXid(base);
    const std::uint64_t inner = tree->MakeXid(base + "/Q1");
    const Json::Value file = tree->Make(base + "/Q1/a.txt", false);
    // This is the file's version before the edit below, so it is out of date by the time the
    // archive call uses it.
    const std::int64_t known = file["op_version"].asInt64();
    Json::Value edit;
    edit["content"] = "changed elsewhere";
    tree->Act("/items/edit", file["xid"].asUInt64(), edit);

    // The folder itself was not edited, only a file two levels down. The refusal therefore shows
    // that the version check covers the whole subtree and not just the item named in the call.
    CDeleteNetDiskItem stale(folder, tree->token(), known);
    EXPECT_EQ(stale.Excute(false), Err_Concurrent_Modify) << stale.GetStdResult();
    EXPECT_EQ(tree->Item(folder)["status"].asInt(), 0);

    // The tree's current version is at least as new as the edit, so nothing below the folder
    // counts as changed since.
    CDeleteNetDiskItem current(folder, tree->token(), tree->OpVersion());
    ASSERT_EQ(current.Excute(false), Err_None) << current.GetStdResult();
    // Only the folder's xid was sent; the inner folder and the file must be marked along with it.
    for (std::uint64_t xid : {folder, inner, file["xid"].asUInt64()}) {
        EXPECT_EQ(tree->Item(xid)["status"].asInt(), 1) << xid;
    }
    // -1 sends no "opVer"; an item already removed answers 4003.
    CDeleteNetDiskItem again(folder, tree->token(), -1);
    EXPECT_EQ(again.Excute(false), Err_Item_Not_Matched);
    const Json::Value body = tree->LastBody("/v1/xfile/cage/archive");
    EXPECT_FALSE(body.isMember("opVer"));
    EXPECT_TRUE(body.isMember("xid"));
}

TEST_F(FolderOps, ArchiveInTheSharedSpace) {
    const std::string root = Unique("Shared");
    const std::uint64_t rootXid = tree->MakeXid(root, true, true);
    const std::uint64_t file = tree->Make(root + "/f.txt", false, true)["xid"].asUInt64();
    const std::uint64_t locked = tree->Make(root + "/l.txt", false, true)["xid"].asUInt64();
    Json::Value lock;
    lock["status"] = 1;
    // The lock is taken in bob's name, so for the calls made with the test's own token it is
    // another user's lock.
    tree->Act("/items/lock", locked, lock, "bob");
    struct Case {
        const char* what;
        std::uint64_t xid;
        bool share;
        ErrorNo expected;
    } cases[] = {
        {"wrong space", file, false, Err_Item_Not_Matched},
        {"locked by another user", locked, true, Err_File_Locked},
        {"shared file", file, true, Err_None},
        {"share root", rootXid, true, Err_None},
    };
    // The order of the rows matters. The file is refused in the wrong space first and archived
    // later, and the share root comes last because archiving it marks everything below. The locked
    // file is still there at that point, so a lock further down does not stop the archiving of the
    // root.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CDeleteNetDiskItem call(c.xid, tree->token(), -1);
        EXPECT_EQ(call.Excute(c.share), c.expected) << call.GetStdResult();
    }
}

TEST_F(FolderOps, BatchArchive) {
    // Three files in a new folder of each space.
    std::vector<std::uint64_t> xids[2];
    // Both arrays are indexed by the share flag, and within a slot versions[i] belongs to xids[i].
    std::vector<std::int64_t> versions[2];
    for (const Space& space : kSpaces) {
        const std::string base = Unique("Many");
        Base(base, space.share);
        for (int i = 0; i < 3; ++i) {
            Json::Value f = tree->Make(base + "/f" + std::to_string(i) + ".txt", false, space.share);
            xids[space.share].push_back(f["xid"].asUInt64());
            versions[space.share].push_back(f["op_version"].asInt64());
        }
    }
    const std::vector<std::uint64_t>& mine = xids[false];
    const std::vector<std::int64_t>& known = versions[false];
    struct Case {
        const char* what;
        std::vector<std::uint64_t> xids;
        std::vector<std::int64_t> versions;
        bool share;
        ErrorNo expected;
        // Tells whether a request should reach the service. An empty item list succeeds without
        // one, even with a stray version, so emptiness is tested before the counts are compared;
        // differing counts give Err_BadParam, also without a request.
        bool sent;
    } cases[] = {
        {"nothing to archive", {}, {}, false, Err_None, false},
        {"nothing to archive, stray versions", {}, {1}, false, Err_None, false},
        {"fewer versions than items", mine, {known[0], known[1]}, false, Err_BadParam, false},
        {"more versions than items", {mine[0]}, known, false, Err_BadParam, false},
        {"one item changed since: none archived", mine, {known[0], known[1] - 1, known[2]}, false,
         Err_Concurrent_Modify, true},
        {"personal", mine, known, false, Err_None, true},
        {"shared", xids[true], versions[true], true, Err_None, true},
    };
    // The refused rows use the same three files as the personal row, so they must run before it:
    // after a success the status is 1, and their check for 0 would fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.share ? "/v1/xfile/share/batch/archive" : "/v1/xfile/cage/batch/archive";
        // The log grows over the whole test, so each row is judged by the difference and not by
        // the total.
        const size_t before = tree->Requests(path).size();
        CBatchDeleteNetDiskItem call(tree->token(), c.xids, c.versions);
        EXPECT_EQ(call.Excute(c.share), c.expected) << call.GetStdResult();
        EXPECT_EQ(tree->Requests(path).size(), before + (c.sent ? 1 : 0));
        for (std::uint64_t xid : c.xids) {
            // In the row with known[1] - 1, one version out of three is too old, and the status of
            // all three files must stay 0: the batch is done as a whole or not at all.
            EXPECT_EQ(tree->Item(xid)["status"].asInt(), c.expected == Err_None ? 1 : 0) << xid;
        }
    }
    // The shared row uses another path, so the last personal body is that of the personal row.
    // Index 2 holds known[2], which shows that the versions keep their order.
    const Json::Value body = tree->LastBody("/v1/xfile/cage/batch/archive");
    ASSERT_EQ(body["xids"].size(), 3u);
    EXPECT_EQ(body["opVers"][2].asInt64(), known[2]);
}

TEST_F(FolderOps, BatchMove) {
    // In each space: Dst holding a folder "taken", and beside it a file and a folder to move.
    struct Tree {
        std::string base;
        std::uint64_t dst, file, folder;
    } made[2];
    for (const Space& space : kSpaces) {
        const std::string base = Unique("Move");
        Base(base, space.share);
        // Values in braces are evaluated from left to right, so Dst exists first, and the folder
        // "taken" can be put into it afterwards.
        made[space.share] = {base, tree->MakeXid(base + "/Dst", true, space.share),
                             tree->Make(base + "/a.txt", false, space.share)["xid"].asUInt64(),
                             tree->MakeXid(base + "/B", true, space.share)};
        tree->MakeXid(base + "/Dst/taken", true, space.share);
    }
    const Tree& mine = made[false];
    const Tree& shared = made[true];
    // "Taken" differs from the "taken" in Dst only by case and must still clash. The folder "c"
    // has no clash, and staying where it is shows that one conflict holds back the whole batch.
    const std::uint64_t clash = tree->MakeXid(mine.base + "/Taken");
    const std::uint64_t free = tree->MakeXid(mine.base + "/c");
    struct Case {
        const char* what;
        std::list<std::uint64_t> xids;
        std::uint64_t dst;
        bool share;
        ErrorNo expected;
    } cases[] = {
        {"personal", {mine.file, mine.folder}, mine.dst, false, Err_None},
        {"shared", {shared.file, shared.folder}, shared.dst, true, Err_None},
        {"name taken in the target: nothing moves", {free, clash}, mine.dst, false, TELMOR_TARGET_EXISTS},
        {"into itself", {mine.dst}, mine.dst, false, Err_Operation_Not_Allowed},
        {"shared path for personal items", {free}, mine.dst, true, Err_Item_Not_Matched},
        {"no items: the key is absent", {}, mine.dst, false, Err_Param_Missing},
    };
    // The failing rows leave "c" in its old place, so it can be used again in the row with the
    // wrong space. The row without items must be the last one on the personal path, since the
    // check after the loop reads its body.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.share ? "/v1/xfile/share/batch/move" : "/v1/xfile/cage/batch/move";
        const size_t before = tree->Requests(path).size();
        BatchMoveNetDiskItem move(c.xids, c.dst, tree->token());
        EXPECT_EQ(move.Excute(c.share), c.expected) << move.GetStdResult();
        // Every row sends exactly one request, the empty list included, unlike the batch archive,
        // which answers an empty list by itself.
        EXPECT_EQ(tree->Requests(path).size(), before + 1);
        for (std::uint64_t xid : c.xids) {
            // Compares two truths: the parent is the target exactly when the call succeeded. For
            // "into itself" the parent of Dst is still the base folder, so both sides are false.
            EXPECT_EQ(tree->Item(xid)["parent_xid"].asUInt64() == c.dst, c.expected == Err_None) << xid;
        }
    }
    EXPECT_FALSE(tree->LastBody("/v1/xfile/cage/batch/move").isMember("xids"));
}

TEST_F(FolderOps, RenameBumpsTheOpVersionAndShowsInTheNextSnapshotPage) {
    const std::string base = Unique("Ren");
    const std::uint64_t root = tree->MakeXid(base);
    const std::uint64_t file = tree->Make(base + "/old.txt", false)["xid"].asUInt64();
    // This sibling has two uses: it must not appear in the snapshot page, having not changed
    // since, and it later holds the name for the "name taken" row.
    tree->Make(base + "/other.txt", false);
    // Taken after both files exist, so the rename is the only change newer than this version.
    const std::int64_t before = tree->OpVersion();

    CReNameNetDiskItem call("新.txt", file, tree->token());
    // -1 means that no version has been received; it stays so after any failed rename below.
    EXPECT_EQ(call.GetOpVer(), -1);
    ASSERT_EQ(call.Excute(false), Err_None) << call.GetStdResult();
    EXPECT_GT(call.GetOpVer(), before);
    EXPECT_EQ(tree->Item(file)["op_version"].asInt64(), call.GetOpVer());

    remote_api::snapshot_page page;
    page.xid = root;
    // Asks for what changed after this version. Both files were made earlier, so the page must
    // hold one entry, the renamed file.
    page.opVer = static_cast<std::uint64_t>(before);
    page.pageMax = 4096;
    page.pageIdx = 0;
    page.set_url(tree->service().base_url() + "/api/v1/xfile/snapshot/page/list");
    remote_api::snapshot_page_request request(page);
    ASSERT_EQ(request.perform(), Err_None);
    const Json::Value data = ParseReply(request.result())["data"];
    ASSERT_EQ(data.size(), 1u) << request.result();
    EXPECT_EQ(data[0]["xid"].asUInt64(), file);
    EXPECT_EQ(data[0]["name"].asString(), "新.txt");
    EXPECT_EQ(data[0]["op_version"].asInt64(), call.GetOpVer());

    const std::string sharedBase = Unique("RenShared");
    Base(sharedBase, true);
    const std::uint64_t sharedFile = tree->Make(sharedBase + "/old.txt", false, true)["xid"].asUInt64();
    struct Case {
        const char* what;
        // The first row renames the file to "again.txt", and the refused rows must leave it so. A
        // name already taken gives Err_Invalid_FileName here, whereas folder creation reports
        // TELMOR_TARGET_EXISTS.
        std::string name;
        std::uint64_t xid;
        bool share;
        ErrorNo expected;
    } cases[] = {
        {"personal", "again.txt", file, false, Err_None},
        {"shared", "共享.txt", sharedFile, true, Err_None},
        {"name taken", "other.txt", file, false, Err_Invalid_FileName},
        {"bad name", "a\\b", file, false, Err_Invalid_FileName},
        {"wrong space", "x.txt", file, true, Err_Item_Not_Matched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read anew for each row, so that a greater version afterwards can only come from this
        // row's rename and not from an earlier one.
        const std::int64_t last = tree->OpVersion();
        CReNameNetDiskItem rename(c.name, c.xid, tree->token());
        EXPECT_EQ(rename.Excute(c.share), c.expected) << rename.GetStdResult();
        const Json::Value item = tree->Item(c.xid);
        if (c.expected == Err_None) {
            EXPECT_GT(rename.GetOpVer(), last);
            EXPECT_EQ(item["op_version"].asInt64(), rename.GetOpVer());
            EXPECT_EQ(item["name"].asString(), c.name);
        } else {
            EXPECT_EQ(rename.GetOpVer(), -1);
            EXPECT_NE(item["name"].asString(), c.name);
        }
    }
}

TEST_F(FolderOps, DebugLogsShowNamesButNeverTheToken) {
    // The switch is global. The checks up to the point where it is turned off are EXPECTs, because
    // a failing ASSERT would leave the test with logging still on.
    GLobalData::GetInstance().SetEnableDebugLog(true);
    const std::uint64_t parent = tree->MakeXid(Unique("Logged"));
    BatchCreateFolderItem create({"记录甲", "记录乙"}, parent, tree->token());
    EXPECT_EQ(create.Excute(false), Err_None);
    CreateFolderItem single(L"记录丙", parent, tree->token());
    EXPECT_EQ(single.Excute(false), Err_None);
    // One version has to be given for the one xid, or the counts would differ and no request would
    // go out. With -1 the archive goes through without a known version.
    CBatchDeleteNetDiskItem remove(tree->token(), {single.GetNewXid()}, {-1});
    EXPECT_EQ(remove.Excute(false), Err_None);
    GLobalData::GetInstance().SetEnableDebugLog(false);
    const std::string log = ReadFile(platform::ExecutableDir() + "/LogZOzada/Vaultlink.log");
    // The expected text is the complete logged body, names and parent only, followed by the
    // parent's xid as pid.
    EXPECT_NE(log.find("post=【{\"names\":[\"记录甲\",\"记录乙\"],\"xid\":" + std::to_string(parent) + "}】,pid=" +
                       std::to_string(parent)),
              std::string::npos);
    EXPECT_NE(log.find("name=记录丙,pid="), std::string::npos);
    // Searches the whole log text, so it covers all three calls above and not just the lines
    // matched before.
    EXPECT_EQ(log.find(tree->token()), std::string::npos);
}

// Replies the calls cannot read, and transport failures.
TEST_F(FolderOps, BadRepliesGive14AndFailuresKeepTheResults) {
    const std::uint64_t parent = tree->MakeXid(Unique("Faults"));
    const std::uint64_t file = tree->Make(Unique("faulty") + ".txt", false)["xid"].asUInt64();
    StandInService& svc = tree->service();
    struct Case {
        const char* what;
        const char* route;
        // Each reply is valid JSON with a single flaw in type, range or name. For instance
        // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit number
        // can hold.
        std::string reply;
        // The call is wrapped so that it runs only after its faulty reply has been set up. The
        // lambdas capture the locals by reference, which works because they run within this test.
        std::function<ErrorNo()> call;
        ErrorNo expected;
    } cases[] = {
        {"create: xid as text", "/v1/xfile/dir/cage/create", R"({"code":0,"data":{"xid":"12","mtime":1}})",
         [&] { return CreateFolderItem(L"n", parent, tree->token()).Excute(false); }, Err_DataInvalid},
        {"create: negative mtime", "/v1/xfile/dir/cage/create", R"({"code":0,"data":{"xid":12,"mtime":-1}})",
         [&] { return CreateFolderItem(L"n", parent, tree->token()).Excute(false); }, Err_DataInvalid},
        {"create exists: fileId as text", "/v1/xfile/dir/cage/create", R"({"code":11,"data":{"fileId":"42"}})",
         [&] { return CreateFolderItem(L"n", parent, tree->token()).Excute(false); }, Err_DataInvalid},
        {"batch create: data an object", "/v1/xfile/dir/cage/create/batch", R"({"code":0,"data":{"xid":1}})",
         [&] { return BatchCreateFolderItem({"n"}, parent, tree->token()).Excute(false); }, Err_DataInvalid},
        {"batch create: status as text", "/v1/xfile/dir/cage/create/batch",
         R"({"code":0,"data":[{"xid":1,"name":"n","status":"0"}]})",
         [&] { return BatchCreateFolderItem({"n"}, parent, tree->token()).Excute(false); }, Err_DataInvalid},
        {"batch create: a name that cannot be local", "/v1/xfile/dir/cage/create/batch",
         R"({"code":0,"data":[{"xid":1,"name":".."}]})",
         [&] { return BatchCreateFolderItem({"n"}, parent, tree->token()).Excute(false); }, Err_DataInvalid},
        {"rename: op_version beyond 64 bits", "/v1/xfile/cage/rename",
         R"({"code":0,"data":{"op_version":18446744073709551616}})",
         [&] { return CReNameNetDiskItem("n", file, tree->token()).Excute(false); }, Err_DataInvalid},
        {"rename: op_version a real", "/v1/xfile/cage/rename", R"({"code":0,"data":{"op_version":1.5}})",
         [&] { return CReNameNetDiskItem("n", file, tree->token()).Excute(false); }, Err_DataInvalid},
        {"archive: code as text", "/v1/xfile/cage/archive", R"({"code":"0"})",
         [&] { return CDeleteNetDiskItem(file, tree->token(), -1).Excute(false); }, Err_DataInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The status is 200, so the transfer itself succeeds and Err_DataInvalid can only come
        // from reading the reply.
        svc.InjectFault(c.route, 200, c.reply);
        EXPECT_EQ(c.call(), c.expected);
    }

    // A rename whose transfer fails keeps -1 (and a result list or xid keeps its value).
    svc.InjectFault("/v1/xfile/cage/rename", 502, "");
    CReNameNetDiskItem rename("n", file, tree->token());
    EXPECT_EQ(rename.Excute(false), Err_Transfer);
    EXPECT_EQ(rename.GetOpVer(), -1);
    // The same object is used again after the failed transfer. The text "7" is not converted to a
    // number, and the version stays at -1 through both failures.
    svc.InjectFault("/v1/xfile/cage/rename", 200, R"({"code":0,"data":{"op_version":"7"}})");
    EXPECT_EQ(rename.Excute(false), Err_DataInvalid);
    EXPECT_EQ(rename.GetOpVer(), -1);

    // The address is global and sends all later calls to a port where a refused connection is
    // expected, so this part follows everything that needs the service.
    GLobalData::GetInstance().SetApiAddress("//127.0.0.1:1/api");
    CReNameNetDiskItem unreachable("n", file, tree->token());
    EXPECT_EQ(unreachable.Excute(false), Err_Connect);
    EXPECT_EQ(unreachable.GetOpVer(), -1);
    CreateFolderItem create(L"n", parent, tree->token());
    EXPECT_EQ(create.Excute(false), Err_Connect);
    // Without a connection there is no reply to take an xid from, so the initial 0 remains.
    EXPECT_EQ(create.GetNewXid(), 0u);
}

}  // namespace
}  // namespace corvane_test
