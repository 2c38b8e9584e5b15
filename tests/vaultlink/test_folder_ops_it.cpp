// Folder creation, archive, batch move and rename against the stand-in service.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "platform/module.h"
#include "tests/support/temp_dir.h"
#include "tests/vaultlink/tree_service.h"
#include "vaultlink/Info/BatchMoveNetDiskItem.h"
#include "vaultlink/Info/CreateFolderItem.h"
#include "vaultlink/Info/DeleteNetDiskItem.h"
#include "vaultlink/Info/ReNameNetDiskItem.h"
#include "vaultlink/Info/SnapshotPage.h"

namespace corvane_test {
namespace {

class FolderOps : public TreeServiceTest {};

TEST_F(FolderOps, CreateFolderInBothSpaces) {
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
        CreateFolderItem call(L"报告 2019", c.parent, tree->token());
        EXPECT_EQ(call.GetNewXid(), 0u);
        ASSERT_EQ(call.Excute(c.share), Err_None) << call.GetStdResult();
        Json::Value made = tree->Item(call.GetNewXid());
        EXPECT_EQ(made["name"].asString(), "报告 2019");
        EXPECT_EQ(made["parent_xid"].asUInt64(), c.parent);
        EXPECT_EQ(call.GetMtime(), made["mtime"].asUInt64());
        EXPECT_EQ(call.GetParentId(), c.parent);
        Json::Value body = tree->LastBody(c.path);
        EXPECT_EQ(body["name"].asString(), "报告 2019");
        EXPECT_EQ(body["token"].asString(), tree->token());
        const Json::Value requests = tree->Requests(c.path);
        bool versionTwo = false;
        for (const Json::Value& h : requests[requests.size() - 1]["headers"]) {
            if (h[0].asString() == "v" && h[1].asString() == "2") versionTwo = true;
        }
        EXPECT_TRUE(versionTwo);
    }
}

TEST_F(FolderOps, CreateFolderRefusals) {
    const std::uint64_t viewerRoot = tree->MakeXid(Unique("ViewOnly"), true, true);
    tree->SetRole("alice", viewerRoot, kViewer);
    const std::string folder = Unique("Exists");
    const std::uint64_t existing = tree->MakeXid(folder);
    tree->Make(Unique("file") + ".txt", false);
    struct Case {
        const char* what;
        std::wstring name;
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
    for (char ch : folder) upper.push_back(static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(ch))));
    CreateFolderItem again(upper, tree->cage_home, tree->token());
    EXPECT_EQ(again.Excute(false), TELMOR_TARGET_EXISTS);
    EXPECT_EQ(again.GetNewXid(), existing);
    EXPECT_EQ(again.GetMtime(), 0u);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CreateFolderItem call(c.name, c.parent, c.token);
        EXPECT_EQ(call.Excute(c.share), c.expected) << call.GetStdResult();
        EXPECT_EQ(call.GetNewXid(), 0u);
    }
}

TEST_F(FolderOps, BatchCreateOfSixteenNames) {
    const std::uint64_t parent = tree->MakeXid(Unique("Batch"));
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) names.push_back("目录" + std::to_string(i));
    BatchCreateFolderItem call(names, parent, tree->token());
    ASSERT_EQ(call.Excute(false), Err_None) << call.GetStdResult();
    const auto& made = call.GetResult();
    ASSERT_EQ(made.size(), 16u);
    for (size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i].name, names[i]);
        EXPECT_EQ(made[i].parent_xid, parent);
        EXPECT_EQ(made[i].status, 0);
        EXPECT_GT(made[i].op_version, 0);
        EXPECT_EQ(tree->Item(made[i].xid)["name"].asString(), names[i]);
    }
    EXPECT_EQ(tree->AdminGet("/items/" + std::to_string(parent) + "/children").size(), 16u);

    // A second call on the same object appends; an existing name gives the existing folder.
    BatchCreateFolderItem shared({"目录3", "new"}, parent, tree->token());
    ASSERT_EQ(shared.Excute(false), Err_None);
    ASSERT_EQ(shared.GetResult().size(), 2u);
    EXPECT_EQ(shared.GetResult()[0].xid, made[3].xid);
    ASSERT_EQ(call.Excute(false), Err_None);
    EXPECT_EQ(call.GetResult().size(), 32u);

    // The log line of the request carries the names but never the token.
    const Json::Value sent = tree->LastBody("/v1/xfile/dir/cage/create/batch");
    EXPECT_EQ(sent["names"].size(), 16u);
    EXPECT_EQ(sent["xid"].asUInt64(), parent);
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
    EXPECT_EQ(tree->AdminGet("/items/" + std::to_string(parent) + "/children").size(), 0u);
}

TEST_F(FolderOps, ArchiveMarksTheSubtreeAndChecksTheOpVersion) {
    const std::string base = Unique("Plans");
    const std::uint64_t folder = tree->MakeXid(base);
    const std::uint64_t inner = tree->MakeXid(base + "/Q1");
    const Json::Value file = tree->Make(base + "/Q1/a.txt", false);
    const std::int64_t known = file["op_version"].asInt64();
    Json::Value edit;
    edit["content"] = "changed elsewhere";
    tree->Act("/items/edit", file["xid"].asUInt64(), edit);

    CDeleteNetDiskItem stale(folder, tree->token(), known);
    EXPECT_EQ(stale.Excute(false), Err_Concurrent_Modify) << stale.GetStdResult();
    EXPECT_EQ(tree->Item(folder)["status"].asInt(), 0);

    CDeleteNetDiskItem current(folder, tree->token(), tree->OpVersion());
    ASSERT_EQ(current.Excute(false), Err_None) << current.GetStdResult();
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CDeleteNetDiskItem call(c.xid, tree->token(), -1);
        EXPECT_EQ(call.Excute(c.share), c.expected) << call.GetStdResult();
    }
}

TEST_F(FolderOps, BatchArchive) {
    const std::string base = Unique("Many");
    tree->MakeXid(base);
    std::vector<std::uint64_t> xids;
    std::vector<std::int64_t> versions;
    for (int i = 0; i < 3; ++i) {
        Json::Value f = tree->Make(base + "/f" + std::to_string(i) + ".txt", false);
        xids.push_back(f["xid"].asUInt64());
        versions.push_back(f["op_version"].asInt64());
    }
    const size_t before = tree->Requests("/v1/xfile/cage/batch/archive").size();
    struct Case {
        const char* what;
        std::vector<std::uint64_t> xids;
        std::vector<std::int64_t> versions;
        ErrorNo expected;
        bool sent;
    } cases[] = {
        {"nothing to archive", {}, {}, Err_None, false},
        {"nothing to archive, stray versions", {}, {1}, Err_None, false},
        {"fewer versions than items", xids, {versions[0], versions[1]}, Err_BadParam, false},
        {"more versions than items", {xids[0]}, versions, Err_BadParam, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CBatchDeleteNetDiskItem call(tree->token(), c.xids, c.versions);
        EXPECT_EQ(call.Excute(false), c.expected);
    }
    EXPECT_EQ(tree->Requests("/v1/xfile/cage/batch/archive").size(), before);
    for (std::uint64_t xid : xids) EXPECT_EQ(tree->Item(xid)["status"].asInt(), 0);

    CBatchDeleteNetDiskItem stale(tree->token(), xids, {versions[0], versions[1] - 1, versions[2]});
    EXPECT_EQ(stale.Excute(false), Err_Concurrent_Modify);
    for (std::uint64_t xid : xids) EXPECT_EQ(tree->Item(xid)["status"].asInt(), 0);

    CBatchDeleteNetDiskItem call(tree->token(), xids, versions);
    ASSERT_EQ(call.Excute(false), Err_None) << call.GetStdResult();
    for (std::uint64_t xid : xids) EXPECT_EQ(tree->Item(xid)["status"].asInt(), 1);
    const Json::Value body = tree->LastBody("/v1/xfile/cage/batch/archive");
    ASSERT_EQ(body["xids"].size(), 3u);
    EXPECT_EQ(body["opVers"][2].asInt64(), versions[2]);
}

TEST_F(FolderOps, BatchMove) {
    const std::string base = Unique("Move");
    const std::uint64_t dst = tree->MakeXid(base + "/Dst");
    const std::uint64_t a = tree->Make(base + "/a.txt", false)["xid"].asUInt64();
    const std::uint64_t b = tree->MakeXid(base + "/B");
    BatchMoveNetDiskItem call({a, b}, dst, tree->token());
    ASSERT_EQ(call.Excute(false), Err_None) << call.GetStdResult();
    EXPECT_EQ(tree->Item(a)["parent_xid"].asUInt64(), dst);
    EXPECT_EQ(tree->Item(b)["parent_xid"].asUInt64(), dst);

    const std::uint64_t clash = tree->MakeXid(base + "/b");
    const std::uint64_t free = tree->MakeXid(base + "/c");
    struct Case {
        const char* what;
        std::list<std::uint64_t> xids;
        std::uint64_t dst;
        bool share;
        ErrorNo expected;
        const char* path;
    } cases[] = {
        {"name taken in the target: nothing moves", {free, clash}, dst, false, TELMOR_TARGET_EXISTS,
         "/v1/xfile/cage/batch/move"},
        {"into itself", {dst}, dst, false, Err_Operation_Not_Allowed, "/v1/xfile/cage/batch/move"},
        {"shared path for personal items", {free}, dst, true, Err_Item_Not_Matched, "/v1/xfile/share/batch/move"},
        {"no items: the key is absent", {}, dst, false, Err_Param_Missing, "/v1/xfile/cage/batch/move"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BatchMoveNetDiskItem move(c.xids, c.dst, tree->token());
        EXPECT_EQ(move.Excute(c.share), c.expected) << move.GetStdResult();
        EXPECT_FALSE(tree->Requests(c.path).empty());
    }
    EXPECT_FALSE(tree->LastBody("/v1/xfile/cage/batch/move").isMember("xids"));
    EXPECT_NE(tree->Item(free)["parent_xid"].asUInt64(), dst);
}

TEST_F(FolderOps, RenameBumpsTheOpVersionAndShowsInTheNextSnapshotPage) {
    const std::string base = Unique("Ren");
    const std::uint64_t root = tree->MakeXid(base);
    const std::uint64_t file = tree->Make(base + "/old.txt", false)["xid"].asUInt64();
    tree->Make(base + "/other.txt", false);
    const std::int64_t before = tree->OpVersion();

    CReNameNetDiskItem call("新.txt", file, tree->token());
    EXPECT_EQ(call.GetOpVer(), -1);
    ASSERT_EQ(call.Excute(false), Err_None) << call.GetStdResult();
    EXPECT_GT(call.GetOpVer(), before);
    EXPECT_EQ(tree->Item(file)["op_version"].asInt64(), call.GetOpVer());

    remote_api::snapshot_page page;
    page.xid = root;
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

    struct Case {
        const char* what;
        std::string name;
        bool share;
        ErrorNo expected;
    } cases[] = {
        {"name taken", "other.txt", false, Err_Invalid_FileName},
        {"bad name", "a\\b", false, Err_Invalid_FileName},
        {"wrong space", "x.txt", true, Err_Item_Not_Matched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CReNameNetDiskItem refused(c.name, file, tree->token());
        EXPECT_EQ(refused.Excute(c.share), c.expected);
        EXPECT_EQ(refused.GetOpVer(), -1);
    }
}

TEST_F(FolderOps, DebugLogsShowNamesButNeverTheToken) {
    GLobalData::GetInstance().SetEnableDebugLog(true);
    const std::uint64_t parent = tree->MakeXid(Unique("Logged"));
    BatchCreateFolderItem create({"记录甲", "记录乙"}, parent, tree->token());
    EXPECT_EQ(create.Excute(false), Err_None);
    CreateFolderItem single(L"记录丙", parent, tree->token());
    EXPECT_EQ(single.Excute(false), Err_None);
    CBatchDeleteNetDiskItem remove(tree->token(), {single.GetNewXid()}, {-1});
    EXPECT_EQ(remove.Excute(false), Err_None);
    GLobalData::GetInstance().SetEnableDebugLog(false);
    const std::string log = ReadFile(platform::ExecutableDir() + "/LogZOzada/Vaultlink.log");
    EXPECT_NE(log.find("post=【{\"names\":[\"记录甲\",\"记录乙\"],\"xid\":" + std::to_string(parent) + "}】,pid=" +
                       std::to_string(parent)),
              std::string::npos);
    EXPECT_NE(log.find("name=记录丙,pid="), std::string::npos);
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
        std::string reply;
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
        svc.InjectFault(c.route, 200, c.reply);
        EXPECT_EQ(c.call(), c.expected);
    }

    // A rename whose transfer fails keeps -1 (and a result list or xid keeps its value).
    svc.InjectFault("/v1/xfile/cage/rename", 502, "");
    CReNameNetDiskItem rename("n", file, tree->token());
    EXPECT_EQ(rename.Excute(false), Err_Transfer);
    EXPECT_EQ(rename.GetOpVer(), -1);
    svc.InjectFault("/v1/xfile/cage/rename", 200, R"({"code":0,"data":{"op_version":"7"}})");
    EXPECT_EQ(rename.Excute(false), Err_DataInvalid);
    EXPECT_EQ(rename.GetOpVer(), -1);

    GLobalData::GetInstance().SetApiAddress("//127.0.0.1:1/api");
    CReNameNetDiskItem unreachable("n", file, tree->token());
    EXPECT_EQ(unreachable.Excute(false), Err_Connect);
    EXPECT_EQ(unreachable.GetOpVer(), -1);
    CreateFolderItem create(L"n", parent, tree->token());
    EXPECT_EQ(create.Excute(false), Err_Connect);
    EXPECT_EQ(create.GetNewXid(), 0u);
}

}  // namespace
}  // namespace corvane_test
