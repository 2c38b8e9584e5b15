// Ancestors, item information, version history and remarks, share members and link publishing
// against the stand-in service.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/tree_service.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/Info/FileHistoryInfoFetch.h"
#include "vaultlink/Info/FileInfoFetch.h"
#include "vaultlink/Info/PublishFileLink.h"
#include "vaultlink/Info/ShareMemberFetch.h"

namespace corvane_test {
namespace {

// The tests reach the service through the inherited tree, which makes items, performs admin
// actions and gives back recorded requests. Names made with Unique keep the items of one test
// apart from those of another.
class ItemInfo : public TreeServiceTest {
protected:
    // Headers are recorded as pairs of name and value. The first exact match wins, and a missing
    // header gives a marker text, so it can be told apart from one sent with an empty value.
    static std::string HeaderOf(const Json::Value& request, const std::string& name) {
        for (const Json::Value& h : request["headers"]) {
            if (h[0].asString() == name) return h[1].asString();
        }
        return "<none>";
    }
};

TEST_F(ItemInfo, AncestorsRunFromTheItemToTheSpaceHome) {
    const std::string root = Unique("Proj");
    struct Case {
        const char* what;
        bool shared;
        std::uint64_t home;
        // The same path is made once in the shared space and once in the personal one; the chain
        // must end at the home of the right space.
        int isShare;
    } cases[] = {{"shared", true, tree->share_home, 1}, {"personal", false, tree->cage_home, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t file = tree->Make(root + "/规格/a.txt", false, c.shared)["xid"].asUInt64();
        CFileAncestorInfoFetch fetch(file, tree->token());
        // Starting from an error value means that Err_None below can only have been written by
        // GetInfo.
        ErrorNo err = Err_Failded;
        const std::string text = fetch.GetInfo(err);
        ASSERT_EQ(err, Err_None) << text;
        const Json::Value data = ParseReply(text)["data"];
        // The four entries are the file, 规格, the root folder and the space home, from the item
        // upwards. The home counts as an entry, and is_share must agree on all four.
        ASSERT_EQ(data.size(), 4u) << text;
        EXPECT_EQ(data[0]["xid"].asUInt64(), file);
        EXPECT_EQ(data[0]["name"].asString(), "a.txt");
        EXPECT_EQ(data[1]["name"].asString(), "规格");
        EXPECT_EQ(data[2]["name"].asString(), root);
        EXPECT_EQ(data[3]["xid"].asUInt64(), c.home);
        for (const Json::Value& e : data) EXPECT_EQ(e["is_share"].asInt(), c.isShare);
    }
    // A removed item keeps its chain; an unknown one is 4003; a transport failure gives an
    // empty text.
    const std::uint64_t gone = tree->Make(Unique("gone") + ".txt", false)["xid"].asUInt64();
    tree->Act("/items/delete", gone);
    ErrorNo err = Err_Failded;
    CFileAncestorInfoFetch removed(gone, tree->token());
    EXPECT_FALSE(removed.GetInfo(err).empty());
    EXPECT_EQ(err, Err_None);
    CFileAncestorInfoFetch unknown(5, tree->token());
    unknown.GetInfo(err);
    EXPECT_EQ(err, Err_Item_Not_Matched);
    // The address is global, so this step comes last: client calls made after it would go to the
    // same dead host.
    GLobalData::GetInstance().SetApiAddress("//127.0.0.1:1/api");
    CFileAncestorInfoFetch unreachable(gone, tree->token());
    EXPECT_TRUE(unreachable.GetInfo(err).empty());
    EXPECT_EQ(err, Err_Connect);
}

TEST_F(ItemInfo, ItemInformationUsesTheIdentifiedHeaders) {
    const std::string root = Unique("Info");
    // The parent folder is made first and shared, so the file below it is expected to come back
    // with is_share 1 and the owner role.
    tree->MakeXid(root, true, true);
    const Json::Value made = tree->Make(root + "/r.txt", false, true);
    CFileInfoFetch fetch(made["xid"].asUInt64(), tree->token());
    ErrorNo err = Err_Failded;
    const Json::Value data = ParseReply(fetch.GetInfo(err))["data"];
    ASSERT_EQ(err, Err_None);
    EXPECT_EQ(data["name"].asString(), "r.txt");
    EXPECT_EQ(data["parent_xid"].asUInt64(), made["parent_xid"].asUInt64());
    EXPECT_EQ(data["op_version"].asInt64(), made["op_version"].asInt64());
    EXPECT_EQ(data["is_share"].asInt(), 1);
    EXPECT_EQ(data["role"].asUInt64(), kOwner);
    EXPECT_EQ(data["sha1"].asString().size(), 40u);
    EXPECT_EQ(data["file_version"].asInt(), 1);

    const Json::Value requests = tree->Requests(server_api::info_xfile_info_api);
    // The route may have been called before, so only the newest request, at the end of the list,
    // is examined.
    const Json::Value last = requests[requests.size() - 1];
    EXPECT_EQ(HeaderOf(last, "mv-uid"), std::to_string(CUserContext::GetInstance().getUserInfo().xid));
    EXPECT_EQ(HeaderOf(last, "v"), "2");
    const std::string device = ClientContext::GetInstance().deviceId();
    // The device header is left out when there is no device id, not sent empty, so the expected
    // value depends on the machine's state.
    EXPECT_EQ(HeaderOf(last, "mv-did"), device.empty() ? "<none>" : device);
}

TEST_F(ItemInfo, HistoryListAndRemarks) {
    const Json::Value made = tree->Make(Unique("hist") + ".txt", false);
    std::uint64_t xid = made["xid"].asUInt64();
    Json::Value content;
    content["content"] = "second version";
    // The edit adds a version instead of replacing the first, which gives the two entries expected
    // below, oldest first. The size of 14 is the length of "second version".
    tree->Act("/items/edit", xid, content, "alice");

    CFileHistoryInfoFetch fetch;
    ASSERT_EQ(fetch.GetFileHistoryListInfo(tree->token(), "", xid), Err_None);
    ASSERT_EQ(fetch.m_vecHistoryInfo.size(), 2u);
    EXPECT_EQ(fetch.m_vecHistoryInfo[0].file_version, 1u);
    EXPECT_EQ(fetch.m_vecHistoryInfo[1].file_version, 2u);
    EXPECT_EQ(fetch.m_vecHistoryInfo[1].size, 14u);
    EXPECT_EQ(fetch.m_vecHistoryInfo[1].who, "alice");
    EXPECT_GT(fetch.m_vecHistoryInfo[1].ctime, 1600000000);

    ASSERT_EQ(fetch.SetRemarkToFileHistory(tree->token(), xid, 1, "初稿"), Err_None);
    // The list is fetched again to see the stored remark. The count must still be 2, because a
    // fetch replaces the previous entries and does not append to them.
    ASSERT_EQ(fetch.GetFileHistoryListInfo(tree->token(), "", xid), Err_None);
    EXPECT_EQ(fetch.m_vecHistoryInfo.size(), 2u);
    EXPECT_EQ(fetch.m_vecHistoryInfo[0].remark, "初稿");
    const Json::Value sent = tree->LastBody(server_api::xfile_history_comment_api);
    EXPECT_EQ(sent["fileVer"].asInt64(), 1);

    // The file has versions 1 and 2 only, so a remark for version 9 matches nothing.
    EXPECT_EQ(fetch.SetRemarkToFileHistory(tree->token(), xid, 9, "x"), Err_Item_Not_Matched);
    std::uint64_t folder = tree->MakeXid(Unique("NoHistory"));
    EXPECT_EQ(fetch.GetFileHistoryListInfo(tree->token(), "", folder), Err_Operation_Not_Allowed);
    EXPECT_EQ(fetch.m_vecHistoryInfo.size(), 2u);  // a failed request keeps the list
}

TEST_F(ItemInfo, HistoryRepliesItCannotUse) {
    std::uint64_t xid = tree->Make(Unique("odd") + ".txt", false)["xid"].asUInt64();
    const char* route = server_api::info_xfile_history_list_api;
    // These replies have code 0 but differ in their data. An empty list counts as a failure, since
    // a file is expected to have at least one version, while a missing remark is accepted and read
    // as empty. The ctime 4294967296 is one more than the largest unsigned 32-bit number and is
    // refused.
    struct Case {
        const char* what;
        std::string reply;
        ErrorNo expected;
        size_t count;
        std::string remark;
        std::int64_t ctime;
    } cases[] = {
        {"no version", R"({"code":0,"data":[]})", Err_Transfer, 0, "", 0},
        {"data not an array", R"({"code":0,"data":{}})", Err_Transfer, 0, "", 0},
        {"no remark", R"({"code":0,"data":[{"file_version":1,"ctime":1400000000,"size":3,"who":"w"}]})", Err_None,
         1, "", 1400000000},
        {"ctime beyond 32 bits", R"({"code":0,"data":[{"file_version":1,"ctime":4294967296}]})", Err_DataInvalid, 0,
         "", 0},
        {"size as text", R"({"code":0,"data":[{"file_version":1,"size":"3"}]})", Err_DataInvalid, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree->service().InjectFault(route, 200, c.reply);
        CFileHistoryInfoFetch fetch;
        // Three dummy entries are put in first to show that they go away. A request the service
        // refuses keeps the list, as the previous test checks, but a reply with unusable data
        // leaves it empty.
        fetch.m_vecHistoryInfo.resize(3);
        EXPECT_EQ(fetch.GetFileHistoryListInfo(tree->token(), "", xid), c.expected);
        ASSERT_EQ(fetch.m_vecHistoryInfo.size(), c.count);
        if (c.count) {
            EXPECT_EQ(fetch.m_vecHistoryInfo[0].remark, c.remark);
            EXPECT_EQ(fetch.m_vecHistoryInfo[0].ctime, c.ctime);
        }
    }
    // Two entries that differ only in the remark must compare unequal, so the comparison has to
    // include that field.
    FileHistoryItemInfo a, b;
    b.remark = "x";
    EXPECT_NE(a, b);
    b.remark.clear();
    EXPECT_EQ(a, b);
}

TEST_F(ItemInfo, ShareMembers) {
    const std::string root = Unique("Members");
    const std::uint64_t rootXid = tree->MakeXid(root, true, true);
    // Bob needs a role on the folder before the list is fetched, or the loop below would not find
    // him with kEditor.
    tree->SetRole("bob", rootXid, kEditor);
    ShareMemberFetch fetch;
    ASSERT_EQ(fetch.GetDirShareRoleListInfo(rootXid, tree->token()), Err_None);
    const Json::Value members = ParseReply(fetch.m_strRoleListInfo);
    ASSERT_TRUE(members.isArray());
    // Members are searched by xid, so their order does not matter. The flag is needed because the
    // checks inside the loop would be skipped without notice if bob were absent.
    bool bob = false;
    for (const Json::Value& m : members) {
        if (m["xid"].asUInt64() == tree->bob_xid) {
            bob = true;
            EXPECT_EQ(m["name"].asString(), "鲍勃");
            EXPECT_EQ(m["role"].asUInt64(), kEditor);
        }
    }
    EXPECT_TRUE(bob);
    EXPECT_NE(fetch.m_strRoleListInfo.find("\n   "), std::string::npos);  // indented

    tree->service().InjectFault(server_api::info_xfile_dir_share_role_list_api, 200, R"({"code":0,"data":[]})");
    ASSERT_EQ(fetch.GetDirShareRoleListInfo(rootXid, tree->token()), Err_None);
    // The member text is the data array alone, written out again in indented form. An empty list
    // is therefore two brackets and a line end, which differs from the empty text left by a
    // failure.
    EXPECT_EQ(fetch.m_strRoleListInfo, "[]\n");

    const std::uint64_t personal = tree->MakeXid(Unique("Private"));
    // A failed fetch clears the earlier member text, unlike the history list, which survives a
    // refused request.
    EXPECT_EQ(fetch.GetDirShareRoleListInfo(personal, tree->token()), Err_Item_Not_Matched);
    EXPECT_TRUE(fetch.m_strRoleListInfo.empty());
}

TEST_F(ItemInfo, PublishLink) {
    const std::uint64_t file = tree->Make(Unique("pub") + ".txt", false)["xid"].asUInt64();
    // Days are sent to the service as an age in seconds: 7 * 86400 = 604800. Zero days is sent as
    // age 0.
    struct Case {
        const char* what;
        std::string password;
        std::uint64_t days;
        std::uint64_t age;
    } cases[] = {{"seven days", "s3cret!", 7, 604800}, {"no password, no days", "", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPublishFileLink link;
        ASSERT_EQ(link.MakeFileOutLink(tree->token(), file, c.password, c.days), Err_None);
        EXPECT_FALSE(link.GetLink().empty());
        const Json::Value body = tree->LastBody(server_api::make_file_outLink);
        EXPECT_EQ(body["age"].asUInt64(), c.age);
        EXPECT_EQ(body["password"].asString(), c.password);
        const Json::Value links = tree->AdminGet("/links");
        // The newest link is the last in the admin list, and its code must equal what GetLink
        // returns.
        EXPECT_EQ(links[links.size() - 1]["code"].asString(), link.GetLink());
    }

    CPublishFileLink link;
    ASSERT_EQ(link.MakeFileOutLink(tree->token(), file, "", 1), Err_None);
    const std::string first = link.GetLink();
    struct Failure {
        const char* what;
        // Each row's arrangement runs just before its own call, so an injected reply meets that
        // call and not an earlier row's.
        std::function<void()> arrange;
        std::uint64_t xid;
        std::uint64_t days;
        ErrorNo expected;
    } failures[] = {
        {"unknown item", [] {}, 3, 1, Err_Item_Not_Matched},
        {"link as a number", [] {
             tree->service().InjectFault(server_api::make_file_outLink, 200, R"({"code":0,"data":{"link":5}})");
         }, file, 1, Err_DataInvalid},
        {"days beyond the seconds range", [] {}, file, 213503982334601ull + 1, Err_BadParam},
    };
    // The largest number of days whose seconds fit in 64 bits is 213503982334601; one more, times
    // 86400, would wrap round to a small age, so it must give Err_BadParam. After each failure
    // GetLink still returns the link made before the loop.
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        f.arrange();
        EXPECT_EQ(link.MakeFileOutLink(tree->token(), f.xid, "", f.days), f.expected);
        EXPECT_EQ(link.GetLink(), first);
    }
}

}  // namespace
}  // namespace corvane_test
