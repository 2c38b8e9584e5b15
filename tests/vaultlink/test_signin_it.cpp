// Sign-in, renewal, resumption and sign-out against the stand-in service.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/stand_in_hosts.h"
#include "tests/vaultlink/user_context_access.h"
#include "tests/vaultlink/warning_counter.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/Info/UserInfoFetch.h"
#include "vaultlink/UserContext.h"

namespace {

using namespace std::chrono_literals;
using corvane_test::AllLogs;
using corvane_test::StandInOptions;
using corvane_test::StandInService;
using corvane_test::WarningCounter;

// Reads the system clock directly rather than the fixture's manual clock, because its value is
// what that clock starts from.
std::int64_t RealWallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The session and settings are process-wide singletons, so each test starts and ends by clearing
// them. Time comes from clock_, which moves only on Advance, while the session's token thread
// still polls in real time.
class SignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A 1 ms poll lets the token thread notice a clock step almost at once. With the 2000 ms
        // that TearDown sets, the 20 and 30 ms sleeps below would end before the thread had
        // looked, and their "no warning" checks would prove nothing.
        CUserContext::SetTokenPollIntervalMs(1);
        ctx().Clear();
        ctx().SetProHandleTokenWillExpires(nullptr);
        ctx().SetTokenTokenExpireCallBack(nullptr);
        ctx().getUserInfo() = UserInfo();
    }
    void TearDown() override {
        // Clearing comes first because it ends the token thread. TearDown runs before the
        // fixture's members are destroyed, so that thread is gone before clock_ is.
        ctx().Clear();
        ctx().SetProHandleTokenWillExpires(nullptr);
        ctx().SetTokenTokenExpireCallBack(nullptr);
        CUserContext::SetTokenPollIntervalMs(2000);
        GLobalData::GetInstance().SetEnableDebugLog(false);
    }
    static CUserContext& ctx() { return CUserContext::GetInstance(); }
    static void UseService(const StandInService& service) { corvane_test::UseApiHost(service); }
    // Whole seconds, rounded down. The manual clock stands still between Advance calls, so
    // expiries can be compared for equality instead of within a tolerance.
    std::uint64_t NowSeconds() { return static_cast<std::uint64_t>(clock_.WallMs() / 1000); }

    platform::ManualClock clock_{1000, RealWallMs()};
    // Declared after clock_, whose address it holds, so it is destroyed first.
    platform::ScopedClock scoped_{&clock_};
};

TEST_F(SignInTest, LoginInfoRefreshLogoutEndToEnd) {
    StandInOptions options;
    // The warning comes 300 s before expiry, so a lifetime of 305 s puts it 5 s after login.
    // Advancing 4000 ms leaves 301 s and no warning; another 1000 ms leaves 300 s and triggers it.
    options.token_lifetime = 305;
    StandInService service(options);
    UseService(service);
    GLobalData::GetInstance().SetEnableDebugLog(true);  // bodies reach the log: secrets must not

    WarningCounter warnings;
    ctx().SetProHandleTokenWillExpires(warnings.handler());
    ctx().setLoginInfo("corvo", "alice", "alice-pw", 0);
    std::string message = "unchanged";
    ASSERT_EQ(Err_None, ctx().Login(service.api_host(), false, message));
    EXPECT_EQ("unchanged", message);
    const std::string first = ctx().getToken();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(NowSeconds() + 305, ctx().GetTokenexpires());
    EXPECT_EQ(0, ctx().GetLoginType());

    UserInfoFetch fetch;
    ASSERT_EQ(Err_None, fetch.GetUserInfo(ctx().getUserInfo(), first, "ignored"));
    const UserInfo& info = ctx().getUserInfo();
    EXPECT_EQ("alice", ctx().getUsrName());
    EXPECT_EQ("alice@example.com", info.email);
    EXPECT_EQ(first, info.token);
    EXPECT_NE(0u, info.xid);
    EXPECT_NE(0u, info.cage_home);
    EXPECT_NE(0u, info.share_home);
    EXPECT_EQ("corvo", info.domain_ident);

    // The start values are ones the checks reject, so both outputs must be written. A used space
    // of 0 is valid, hence the 99.
    std::uint64_t quota = 0, used = 99;
    ctx().getUserSpace(quota, used);
    EXPECT_GT(quota, 0u);
    EXPECT_NE(99u, used);

    // 300 s before the expiry the session warns, once.
    clock_.Advance(4000);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(0, warnings.Count());
    clock_.Advance(1000);
    ASSERT_TRUE(warnings.WaitFor(1, 5s));

    // The host renews on the warning; the new token gets its own warning.
    ASSERT_EQ(Err_None, ctx().RefresToken());
    const std::string second = ctx().getToken();
    EXPECT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(NowSeconds() + 305, ctx().GetTokenexpires());
    // Gives the thread real time for many polls. The count must stay at 1, because renewal moved
    // the expiry to 305 s from now and the next warning is again 5 s away.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(1, warnings.Count());
    clock_.Advance(5000);
    ASSERT_TRUE(warnings.WaitFor(2, 5s));

    ctx().Clear();
    EXPECT_EQ("", ctx().getToken());
    EXPECT_FALSE(CUserContextTestAccess::HasThread(ctx()));

    // The copies in first and second are needed here, as Clear has already emptied the session's
    // token.
    const std::string logs = AllLogs();
    EXPECT_EQ(std::string::npos, logs.find("alice-pw"));
    EXPECT_EQ(std::string::npos, logs.find(first));
    EXPECT_EQ(std::string::npos, logs.find(second));
}

TEST_F(SignInTest, RefusedAndUninterpretableLogins) {
    StandInService service;
    UseService(service);
    // The replies fall into two groups. Without a usable token the login fails and leaves no
    // token. With a token but an unusable expires_in it succeeds and keeps the token, yet starts
    // no thread.
    struct Case {
        const char* what;
        const char* fault;  // reply body injected for the login route; null: none
        const char* password;
        int expected;
        const char* token;  // token afterwards
        bool thread;
    } cases[] = {
        {"wrong password", nullptr, "nope", 2003, "", false},
        {"reply without token", "{\"code\":0,\"data\":{\"expires_in\":600}}", "alice-pw", 14, "", false},
        {"reply without data", "{\"code\":0}", "alice-pw", 14, "", false},
        {"token of the wrong kind", "{\"code\":0,\"data\":{\"token\":17,\"expires_in\":600}}", "alice-pw", 14, "",
         false},
        {"no expires_in", "{\"code\":0,\"data\":{\"token\":\"tok-a\"}}", "alice-pw", 0, "tok-a", false},
        {"expires_in as text", "{\"code\":0,\"data\":{\"token\":\"tok-b\",\"expires_in\":\"600\"}}", "alice-pw", 0,
         "tok-b", false},
        {"expires_in out of range", "{\"code\":0,\"data\":{\"token\":\"tok-c\",\"expires_in\":1e30}}", "alice-pw", 0,
         "tok-c", false},
        {"service code", "{\"code\":2009}", "alice-pw", 2009, "", false},
        {"not JSON", "<html>bad gateway</html>", "alice-pw", 13, "", false},
        {"accepted", nullptr, "alice-pw", 0, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case left: "tok-c" would otherwise still be there when the
        // "service code" case expects an empty token.
        ctx().Clear();
        WarningCounter warnings;
        ctx().SetProHandleTokenWillExpires(warnings.handler());
        // The injected reply has status 200, so the body alone decides the outcome. Each fault
        // must be used up by its own login, since the final "accepted" case follows one and
        // expects the real reply.
        if (c.fault) service.InjectFault("/v1/account/login", 200, c.fault);
        ctx().setLoginInfo("corvo", "alice", c.password, 0);
        std::string message;
        EXPECT_EQ(c.expected, ctx().Login(service.api_host(), false, message));
        // Null means the service makes up the token, so there is no fixed value to compare.
        if (c.token) {
            EXPECT_EQ(c.token, ctx().getToken());
        }
        EXPECT_EQ(c.thread, CUserContextTestAccess::HasThread(ctx()));
        // A token without a known lifetime is never warned about, so it is not renewed in a loop.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(0, warnings.Count());
    }
}

TEST_F(SignInTest, ResumeStoredSession) {
    StandInService service;
    UseService(service);
    int expiredCalls = 0;
    ctx().SetTokenTokenExpireCallBack([&] { ++expiredCalls; });

    // A stored token close to its expiry is renewed: the new expiry applies.
    const std::string stored = service.IssueToken("alice");
    // With 100 s left the token is already inside the 300 s warning window, so resuming swaps it
    // for a new one. The expiry then becomes 7200 s from now, not the stored 100. The last
    // argument comes back as the login type.
    ASSERT_EQ(Err_None, ctx().LoginByLastToken(stored, NowSeconds() + 100, 1));
    EXPECT_NE(stored, ctx().getToken());
    EXPECT_EQ(NowSeconds() + 7200, ctx().GetTokenexpires());
    EXPECT_EQ(1, ctx().GetLoginType());
    EXPECT_TRUE(CUserContextTestAccess::HasThread(ctx()));

    // A stored token the service no longer knows: the failure is returned, no thread starts.
    ctx().Clear();
    const std::string old = service.IssueToken("bob");
    service.SetTokenExpiry(old, 0);
    EXPECT_EQ(LOGIN_REQUIRED, ctx().LoginByLastToken(old, NowSeconds() + 100, 0));
    // The count is over the whole test so far: the successful resumption above added nothing, and
    // the rejected token added exactly one.
    EXPECT_EQ(1, expiredCalls);
    EXPECT_FALSE(CUserContextTestAccess::HasThread(ctx()));

    // A refresh whose reply has no token changes nothing.
    ASSERT_EQ(Err_None, ctx().LoginByLastToken(service.IssueToken("alice"), NowSeconds() + 100, 0));
    const std::string live = ctx().getToken();
    const std::uint64_t expiry = ctx().GetTokenexpires();
    // Code 0 with empty data looks like success, so the refresh must check for the token before it
    // replaces the current one. Otherwise a working session would lose its token and expiry.
    service.InjectFault("/v1/account/auth/refresh_token", 200, "{\"code\":0,\"data\":{}}");
    EXPECT_EQ(Err_DataInvalid, ctx().RefresToken());
    EXPECT_EQ(live, ctx().getToken());
    EXPECT_EQ(expiry, ctx().GetTokenexpires());
}

TEST_F(SignInTest, SpaceQueryFailureLeavesZeros) {
    StandInService service;
    UseService(service);
    ctx().getUserInfo().xid = 12345;
    // Both start at 5, so the zeros must have been written by the failed query rather than left
    // over.
    std::uint64_t quota = 5, used = 5;
    ctx().getUserSpace(quota, used);  // no valid token
    EXPECT_EQ(0u, quota);
    EXPECT_EQ(0u, used);
}

}  // namespace
