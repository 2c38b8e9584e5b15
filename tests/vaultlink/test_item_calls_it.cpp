// Item lookup, lock, user information, space, move and search calls against the stand-in.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/service_fixture.h"
#include "tests/support/stand_in_hosts.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/Info/FileLock.h"
#include "vaultlink/Info/FindItem.h"
#include "vaultlink/Info/MoveNetDiskItem.h"
#include "vaultlink/Info/SearchFile.h"
#include "vaultlink/Info/UserInfoFetch.h"
#include "vaultlink/UserContext.h"

namespace {

using corvane_test::JsonIntMember;
using corvane_test::JsonQuote;
using corvane_test::JsonStringMember;
using corvane_test::StandInService;

// One service for the whole suite: alice's personal tree and a file that bob holds locked.
class ItemCallsTest : public ::testing::Test {
protected:
    // The order matters here: Login and Create work through service_, docs exists before the items
    // placed under it, and alice_ must hold a token before the account call can return aliceXid_.
    // The items are shared by the whole suite, so a lock or move made in one test is still there
    // for the next.
    static void SetUpTestSuite() {
        service_ = new StandInService();
        alice_ = service_->Login("alice", "alice-pw");
        bob_ = service_->Login("bob", "bob-pw");
        // The token to expire is issued separately from the login, so setting its expiry to 0
        // leaves alice_ usable. Both belong to the same user, which means an expired-token row
        // differs from a good one by the token alone.
        const std::string dead = service_->IssueToken("alice");
        service_->SetTokenExpiry(dead, 0);
        expired_ = dead;
        docs_ = Create("alice", "docs", "folder", "personal");
        file_ = Create("alice", "docs/a.txt", "file", "personal", "hello");
        dest_ = Create("alice", "dest", "folder", "personal");
        proj_ = Create("alice", "docs/项目", "folder", "personal");
        // This file and the folder below it are near misses for the name 项目. SearchFolder expects
        // proj_ and must not be given either of them.
        Create("alice", "docs/项目.txt", "file", "personal", "x");
        Create("alice", "docs/项目-old", "folder", "personal");
        shared_ = Create("bob", "team/plan.txt", "file", "shared", "plan");
        service_->Admin("/items/lock", "{\"as\":\"bob\",\"xid\":" + std::to_string(shared_) + ",\"status\":1}");
        aliceXid_ = static_cast<std::uint64_t>(
            JsonIntMember(service_->Post("/api/v1/account/info", "{\"token\":" + JsonQuote(alice_) + "}").body, "xid"));
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    // FindItem ends with the client pointed at kClosedApiHost, so the host has to be set again
    // before each test. The user context is a singleton too; clearing its callback lets the
    // expired-token rows run without a handler set elsewhere.
    void SetUp() override {
        corvane_test::UseApiHost(*service_);
        CUserContext::GetInstance().SetTokenTokenExpireCallBack(nullptr);
    }

    static std::uint64_t Create(const std::string& as, const std::string& path, const std::string& type,
                                const std::string& space, const std::string& content = std::string()) {
        std::string body = "{\"as\":" + JsonQuote(as) + ",\"path\":" + JsonQuote(path) + ",\"type\":" +
                           JsonQuote(type) + ",\"space\":" + JsonQuote(space);
        // Content is sent for files only; a folder request has no such member, even if the caller
        // passes a text.
        if (type == "file") body += ",\"content\":" + JsonQuote(content);
        body += "}";
        return static_cast<std::uint64_t>(JsonIntMember(service_->Admin("/items/create", body), "xid"));
    }
    static std::uint64_t ParentOf(std::uint64_t xid) {
        return static_cast<std::uint64_t>(JsonIntMember(service_->Get("/_admin/items/" + std::to_string(xid)).body,
                                                        "parent_xid"));
    }

    // These are static because the suite hooks that fill them are static. The service is a raw
    // pointer owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite.
    static StandInService* service_;
    static std::string alice_, bob_, expired_;
    static std::uint64_t docs_, file_, dest_, proj_, shared_, aliceXid_;
};

StandInService* ItemCallsTest::service_ = nullptr;
std::string ItemCallsTest::alice_, ItemCallsTest::bob_, ItemCallsTest::expired_;
std::uint64_t ItemCallsTest::docs_, ItemCallsTest::file_, ItemCallsTest::dest_, ItemCallsTest::proj_,
    ItemCallsTest::shared_, ItemCallsTest::aliceXid_;

const char* const kClosedApiHost = "//127.0.0.1:1/api";  // nothing listens there

TEST_F(ItemCallsTest, FindItem) {
    struct Case {
        const char* what;
        std::function<std::string()> token;
        std::string name;
        int xtype;
        const char* fault;
        int expected;
    };
    const std::vector<Case> cases = {
        {"file found", [] { return alice_; }, "A.TXT", 1, nullptr, 0},
        {"no such name", [] { return alice_; }, "none.txt", 1, nullptr, 4003},
        {"a file asked as folder", [] { return alice_; }, "a.txt", 0, nullptr, 4003},
        {"expired token", [] { return expired_; }, "a.txt", 1, nullptr, 2001},
        {"another user's folder", [] { return bob_; }, "a.txt", 1, nullptr, 4003},
        {"numbers of the wrong kind", [] { return alice_; }, "a.txt", 1,
         "{\"code\":0,\"data\":{\"xid\":\"12\",\"file_version\":1}}", 14},
        {"negative size", [] { return alice_; }, "a.txt", 1, "{\"code\":0,\"data\":{\"xsize\":-5}}", 14},
        {"reply not JSON", [] { return alice_; }, "a.txt", 1, "oops", 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault) service_->InjectFault("/v1/xfile/level/match", 200, c.fault);
        CFindItem find(c.token(), docs_, c.name, c.xtype, false);
        CFindItem::ItemInfo_st out;
        EXPECT_EQ(c.expected, find.Excute(out));
        // The found row asks for A.TXT and gets a.txt back: the match ignores case and the reply
        // carries the stored name. The hash and the size of 5 belong to the content "hello" given
        // in SetUpTestSuite.
        if (c.expected == 0) {
            EXPECT_EQ(file_, out.xid);
            EXPECT_EQ(docs_, out.parent_xid);
            EXPECT_EQ("a.txt", out.name);
            EXPECT_EQ("aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d", out.sha1);
            EXPECT_EQ(5u, out.xsize);
            EXPECT_GE(out.file_version, 1);
            EXPECT_GE(out.op_version, 1);
            EXPECT_GT(out.mtime, 0u);
            EXPECT_EQ(0, out.is_share);
        } else {
            // A failed lookup must leave the result at its starting values, with nothing half
            // filled. The reply with xid as the text "12" also holds a valid file_version of 1,
            // yet -1 is expected here.
            EXPECT_EQ(0u, out.xid);
            EXPECT_EQ(-1, out.file_version);
            EXPECT_EQ(-1, out.op_version);
        }
    }
    // This check stands last because the address is global, and later lookups in this test would
    // fail to connect as well.
    GLobalData::GetInstance().SetApiAddress(kClosedApiHost);
    CFindItem::ItemInfo_st out;
    EXPECT_EQ(Err_Connect, CFindItem(alice_, docs_, "a.txt", 1, false).Excute(out));
}

TEST_F(ItemCallsTest, FileLock) {
    // Fresh file: readable, not locked.
    CFileLock lock(file_, alice_);
    // The value 1 is a marker: if GetLockInfo wrote to its outputs while returning false, owner
    // would no longer be 1 at the check below.
    std::uint64_t owner = 1, when = 1;
    EXPECT_FALSE(lock.GetLockInfo(owner, when));
    // IsFileLocked returns whether the status call succeeded, not whether the file is locked. On
    // this unlocked file it is true, and GetLockInfo, which reports what that call read, then
    // returns false. Callers need both, in this order.
    ASSERT_TRUE(lock.IsFileLocked());
    EXPECT_FALSE(lock.GetLockInfo(owner, when));
    EXPECT_EQ(1u, owner);

    ASSERT_TRUE(lock.ExcuteLock(CFileLock::LOCK_TYPE_LOCK));
    // The status is read again after locking, so the owner and time checked next come from a fresh
    // status reply.
    ASSERT_TRUE(lock.IsFileLocked());
    ASSERT_TRUE(lock.GetLockInfo(owner, when));
    EXPECT_EQ(aliceXid_, owner);
    EXPECT_GT(when, 0u);
    EXPECT_NE(std::string::npos, lock.GetStdResult().find("\"code\":0"));

    // bob's lock, read and refused.
    CFileLock theirs(shared_, alice_);
    ASSERT_TRUE(theirs.IsFileLocked());
    ASSERT_TRUE(theirs.GetLockInfo(owner, when));
    EXPECT_EQ(L"鲍勃", theirs.GetLockUsrName());
    // Another user's lock gives two different codes: trying to take it is 4058, trying to release
    // it is 4004.
    EXPECT_FALSE(theirs.ExcuteLock(CFileLock::LOCK_TYPE_LOCK));
    EXPECT_EQ(4058, theirs.GetLastResult());
    EXPECT_FALSE(theirs.ExcuteLock(CFileLock::LOCK_TYPE_UNLOCK));
    EXPECT_EQ(4004, theirs.GetLastResult());

    // Failures of the status call are told apart from "not locked".
    struct Case {
        const char* what;
        std::uint64_t xid;
        std::string token;
        const char* fault;
        int expected;
    } cases[] = {
        {"expired token", file_, expired_, nullptr, 2001},
        {"unknown item", 999999, alice_, nullptr, 4003},
        {"data of the wrong kind", file_, alice_, "{\"code\":0,\"data\":{\"ctime\":\"yesterday\"}}", 14},
        {"data not an object", file_, alice_, "{\"code\":0,\"data\":[1]}", 14},
        {"owner out of range", file_, alice_, "{\"code\":0,\"data\":{\"ctime\":5,\"user_xid\":-1}}", 14},
        {"operation not allowed", file_, alice_, "{\"code\":4004}", 4004},
    };
    // Alice still holds the lock on file_ during this loop, so a false result for that file cannot
    // mean "not locked". GetLastResult is what tells the reason. A new object per row keeps one
    // row's reading out of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault) service_->InjectFault("/v1/xfile/lock/status", 200, c.fault);
        CFileLock probe(c.xid, c.token);
        EXPECT_FALSE(probe.IsFileLocked());
        EXPECT_EQ(c.expected, probe.GetLastResult());
    }
    // A failed status call keeps what was read before.
    service_->InjectFault("/v1/xfile/lock/status", 200, "{\"code\":4004}");
    EXPECT_FALSE(lock.IsFileLocked());
    EXPECT_TRUE(lock.GetLockInfo(owner, when));

    // Lock failures.
    EXPECT_FALSE(CFileLock(docs_, alice_).ExcuteLock(CFileLock::LOCK_TYPE_LOCK));  // a folder
    // The object is built while the service can still be reached and used after the address
    // changes. Err_Connect therefore shows that the address is taken at the call, not at
    // construction.
    CFileLock offline(file_, alice_);
    GLobalData::GetInstance().SetApiAddress(kClosedApiHost);
    EXPECT_FALSE(offline.ExcuteLock(CFileLock::LOCK_TYPE_LOCK));
    EXPECT_EQ(Err_Connect, offline.GetLastResult());
    EXPECT_FALSE(offline.IsFileLocked());
    EXPECT_EQ(Err_Connect, offline.GetLastResult());
    // The host must be put back before the unlock below, which has to reach the service.
    GLobalData::GetInstance().SetApiAddress(service_->api_host());

    ASSERT_TRUE(lock.ExcuteLock(CFileLock::LOCK_TYPE_UNLOCK));
    // A new object is used because lock still carries its earlier reading; this one can only
    // report what its own status call found.
    CFileLock after(file_, alice_);
    ASSERT_TRUE(after.IsFileLocked());
    EXPECT_FALSE(after.GetLockInfo(owner, when));
}

TEST_F(ItemCallsTest, UserInfoAndSpace) {
    UserInfo info;
    // GetUserInfo fills the caller's object and leaves login_name as it was. The token in the
    // result is the one passed in.
    info.login_name = "kept";
    ASSERT_EQ(0, UserInfoFetch().GetUserInfo(info, alice_, "unused"));
    EXPECT_EQ("alice", info.user_name);
    EXPECT_EQ("alice@example.com", info.email);
    EXPECT_EQ(aliceXid_, info.xid);
    EXPECT_EQ(alice_, info.token);
    EXPECT_EQ("kept", info.login_name);
    EXPECT_NE(0u, info.cage_home);

    struct Case {
        const char* what;
        std::string token;
        const char* fault;
        int expected;
    } infoCases[] = {
        {"expired token", expired_, nullptr, 2001},
        {"xid out of range", alice_, "{\"code\":0,\"data\":{\"xid\":-3}}", 14},
        {"user_id too large", alice_, "{\"code\":0,\"data\":{\"user_id\":99999999999}}", 14},
        {"name of the wrong kind", alice_, "{\"code\":0,\"data\":{\"user_name\":[]}}", 14},
        {"status 500 without body", alice_, "", 3},
    };
    for (const auto& c : infoCases) {
        SCOPED_TRACE(c.what);
        if (c.fault) service_->InjectFault("/v1/account/info", *c.fault ? 200 : 500, c.fault);
        UserInfo out;
        // A refused reply must not touch the caller's object. The user_id of 99999999999 would fit
        // in 64 bits but not in 32, so code 14 shows that the field is held to a narrower range.
        out.user_name = "untouched";
        EXPECT_EQ(c.expected, UserInfoFetch().GetUserInfo(out, c.token, ""));
        EXPECT_EQ("untouched", out.user_name);
        EXPECT_EQ(0u, out.xid);
    }

    std::uint64_t quota = 0, used = 0;
    ASSERT_EQ(0, CUsrSpcaeInfo(aliceXid_, alice_).GetSpaceInfo(quota, used));
    // The quota is exactly 10 GiB, 10737418240 bytes. The used figure is only checked to be above
    // zero, since MoveItem adds a file and the amount depends on which tests ran before.
    EXPECT_EQ(10ull * 1024 * 1024 * 1024, quota);
    EXPECT_GT(used, 0u);
    struct SpaceCase {
        const char* what;
        std::uint64_t xid;
        std::string token;
        const char* fault;
        int expected;
    } spaceCases[] = {
        {"another user's space", aliceXid_ + 1000, alice_, nullptr, 1005},
        {"expired token", aliceXid_, expired_, nullptr, 2001},
        {"quota as text", aliceXid_, alice_, "{\"code\":0,\"data\":{\"quota\":\"lots\",\"used\":1}}", 14},
        {"used too large", aliceXid_, alice_, "{\"code\":0,\"data\":{\"quota\":1,\"used\":18446744073709551615}}", 14},
        {"reply not JSON", aliceXid_, alice_, "[1,", 13},
    };
    for (const auto& c : spaceCases) {
        SCOPED_TRACE(c.what);
        if (c.fault) service_->InjectFault("/v1/org/staff/space/info", 200, c.fault);
        // The sevens reveal any write on failure. In the "used too large" row the quota of 1 is
        // valid, yet q must stay 7, so neither output may be set until both numbers have been
        // accepted.
        std::uint64_t q = 7, u = 7;
        EXPECT_EQ(c.expected, CUsrSpcaeInfo(c.xid, c.token).GetSpaceInfo(q, u));
        EXPECT_EQ(7u, q);
        EXPECT_EQ(7u, u);
    }
}

TEST_F(ItemCallsTest, MoveItem) {
    const std::uint64_t item = Create("alice", "docs/move-me.txt", "file", "personal", "m");
    const std::uint64_t team2 = Create("bob", "team2", "folder", "shared");
    // The rows run in order on the same item. The first puts it in dest_, the second shows that
    // moving it to the folder it is already in succeeds, and the later ones must fail. The share
    // flag has to fit the item and the target: a personal item moved as shared gives 4003.
    struct Case {
        const char* what;
        std::uint64_t xid, dst;
        bool share;
        std::string token;
        int expected;
    } cases[] = {
        {"personal move", item, dest_, false, alice_, 0},
        {"same move again", item, dest_, false, alice_, 0},
        {"as if shared", item, docs_, true, alice_, 4003},
        {"into a file", item, file_, false, alice_, 4003},
        {"unknown item", 999999, dest_, false, alice_, 4003},
        {"expired token", item, docs_, false, expired_, 2001},
        {"file locked by another user", shared_, team2, true, alice_, 4058},
        {"shared move to a personal folder", shared_, dest_, true, alice_, 4003},
    };
    // In the last row shared_ is still locked by bob, but the answer is 4003 and not 4058, so the
    // unsuitable target is reported ahead of the lock.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MoveNetDiskItem move(c.xid, c.dst, c.token);
        EXPECT_EQ(c.expected, move.Excute(c.share));
        EXPECT_FALSE(move.GetStdResult().empty());
    }
    // The item must still be in dest_, which proves that the refused moves to docs_ and file_
    // changed nothing.
    EXPECT_EQ(dest_, ParentOf(item));
}

TEST_F(ItemCallsTest, SearchFolder) {
    std::uint64_t xid = 1, version = 1;
    ASSERT_EQ(0, CSearchFile(alice_, docs_, "项目").Excute(xid, version));
    EXPECT_EQ(proj_, xid);

    // A result of 0 with xid 0 means the search worked but found no folder, so callers must look
    // at xid as well. In the row with two folders, entry 5 is skipped as a file (xtype 1) and 6 is
    // taken with version 2 because it comes before 7.
    struct Case {
        const char* what;
        std::string name;
        std::string token;
        const char* fault;
        int expected;
        std::uint64_t xid;
        std::uint64_t version;
    } cases[] = {
        {"only a file of that name", "a.txt", alice_, nullptr, 0, 0, 0},
        {"nothing of that name", "zzz", alice_, nullptr, 0, 0, 0},
        {"first of two folders", "twin", alice_,
         "{\"code\":0,\"data\":[{\"name\":\"twin\",\"xtype\":1,\"xid\":5,\"file_version\":1},"
         "{\"name\":\"twin\",\"xtype\":0,\"xid\":6,\"file_version\":2},"
         "{\"name\":\"twin\",\"xtype\":0,\"xid\":7,\"file_version\":3}]}",
         0, 6, 2},
        {"no data", "twin", alice_, "{\"code\":0}", 0, 0, 0},
        {"data not an array", "twin", alice_, "{\"code\":0,\"data\":{\"name\":\"twin\"}}", 14, 0, 0},
        {"entry of the wrong kind", "twin", alice_, "{\"code\":0,\"data\":[{\"name\":\"twin\",\"xtype\":0,\"xid\":-6}]}",
         14, 0, 0},
        {"expired token", "项目", expired_, nullptr, 2001, 0, 0},
        {"refused", "项目", alice_, "{\"code\":4004}", 4004, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault) service_->InjectFault("/xfile/level/search", 200, c.fault);
        // The outputs are reused from row to row on purpose of the check: the first row starts
        // with proj_ in xid and must end with 0, and "no data" follows 6 and 2 and must also
        // return to 0. Excute therefore clears them when it finds nothing. The expired-token row
        // relies on the fault before it having been used up.
        EXPECT_EQ(c.expected, CSearchFile(c.token, docs_, c.name).Excute(xid, version));
        EXPECT_EQ(c.xid, xid);
        EXPECT_EQ(c.version, version);
    }
}

}  // namespace
