/*
 * Runs the token thread of the process-wide CUserContext against a clock moved by hand, and checks
 * when the will-expire warning goes out, that it goes out once, and what Clear, a copy or a second
 * start leaves behind. Token time comes from the manual clock while the thread polls in real time,
 * so a test moves the clock and then sleeps or waits for the counter. The session outlives each
 * test, so the fixture resets it afterwards.
 */
#include "vaultlink/UserContext.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tests/vaultlink/user_context_access.h"
#include "tests/vaultlink/warning_counter.h"

namespace {

using namespace std::chrono_literals;

using corvane_test::WarningCounter;

class UserContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // At 1 ms per poll, the 30 ms sleep in LetItPoll leaves room for several polls; TearDown
        // sets 2000 ms again.
        CUserContext::SetTokenPollIntervalMs(1);
        ctx().SetProHandleTokenWillExpires(nullptr);
        ctx().SetTokenTokenExpireCallBack(nullptr);
    }
    void TearDown() override {
        // Clear comes first: it stops the thread before the handlers are taken away and before the
        // clock is destroyed.
        ctx().Clear();
        ctx().SetProHandleTokenWillExpires(nullptr);
        ctx().SetTokenTokenExpireCallBack(nullptr);
        CUserContext::SetTokenPollIntervalMs(2000);
    }
    static CUserContext& ctx() { return CUserContext::GetInstance(); }
    std::uint64_t NowSeconds() { return static_cast<std::uint64_t>(clock_.WallMs() / 1000); }
    // Lets the token thread poll a few times at the present clock time.
    static void LetItPoll() { std::this_thread::sleep_for(30ms); }

    // Declared before scoped_, so it is destroyed after the scope that points at it.
    platform::ManualClock clock_;
    platform::ScopedClock scoped_{&clock_};
};

TEST_F(UserContextTest, TokenExpiringIn305SecondsWarnsExactlyOnce) {
    WarningCounter warnings;
    ctx().SetProHandleTokenWillExpires(warnings.handler());
    CUserContextTestAccess::SetSession(ctx(), "t1", NowSeconds() + 305);
    ctx().StartTokenRefreshThread();

    LetItPoll();
    // 305 s less 4 s leaves 301 s, one second short of the warning.
    clock_.Advance(4000);
    LetItPoll();
    EXPECT_EQ(0, warnings.Count());

    clock_.Advance(1000);  // 300 s before the expiry
    ASSERT_TRUE(warnings.WaitFor(1));
    // Goes 300 s past the expiry; a warning already given must not come again.
    clock_.Advance(600000);
    LetItPoll();
    EXPECT_EQ(1, warnings.Count());
}

TEST_F(UserContextTest, WithoutHandlerKeepsPollingAndWarnsOnceInstalled) {
    CUserContextTestAccess::SetSession(ctx(), "t1", 0);  // warning time long past
    ctx().StartTokenRefreshThread();
    LetItPoll();
    // A thread that has returned but was not joined is joinable too, so the warning below is the
    // real proof of polling.
    EXPECT_TRUE(CUserContextTestAccess::HasThread(ctx()));

    WarningCounter warnings;
    ctx().SetProHandleTokenWillExpires(warnings.handler());
    ASSERT_TRUE(warnings.WaitFor(1));
    LetItPoll();
    EXPECT_EQ(1, warnings.Count());
}

TEST_F(UserContextTest, TwoQuickStartsLeaveOneThreadThatWarnsOnce) {
    WarningCounter warnings;
    ctx().SetProHandleTokenWillExpires(warnings.handler());
    CUserContextTestAccess::SetSession(ctx(), "t1", NowSeconds() + 600);
    ctx().StartTokenRefreshThread();
    ctx().StartTokenRefreshThread();
    EXPECT_TRUE(CUserContextTestAccess::HasThread(ctx()));
    LetItPoll();
    EXPECT_EQ(0, warnings.Count());

    // 600 s less 300 s lands on the warning time; two live threads would count 2.
    clock_.Advance(300000);
    ASSERT_TRUE(warnings.WaitFor(1));
    LetItPoll();
    EXPECT_EQ(1, warnings.Count());
}

TEST_F(UserContextTest, ClearStopsTheThreadAndEmptiesTheToken) {
    WarningCounter warnings;
    int expired = 0;
    ctx().SetProHandleTokenWillExpires(warnings.handler());
    ctx().SetTokenTokenExpireCallBack([&] { ++expired; });
    ctx().getUserInfo().user_name = "alice";
    CUserContextTestAccess::SetSession(ctx(), "secret-token", NowSeconds() + 400);
    ctx().StartTokenRefreshThread();

    ctx().Clear();
    EXPECT_FALSE(CUserContextTestAccess::HasThread(ctx()));
    EXPECT_EQ("", ctx().getToken());
    EXPECT_EQ("", ctx().getUserInfo().token);
    EXPECT_EQ("alice", ctx().getUsrName());
    EXPECT_EQ(NowSeconds() + 400, ctx().GetTokenexpires());

    // Leaves 200 s, well inside the warning window, so a thread still running would warn here.
    clock_.Advance(200000);
    LetItPoll();
    EXPECT_EQ(0, warnings.Count());

    ctx().PostNeedRelogin();
    EXPECT_EQ(1, expired);
    // Clear keeps the user name, so it is emptied by hand for the tests that follow.
    ctx().getUserInfo().user_name.clear();
}

TEST_F(UserContextTest, PostNeedReloginWithoutHandlerDoesNothing) {
    ctx().PostNeedRelogin();
    SUCCEED();
}

TEST_F(UserContextTest, HandlerMayRenewOnTheTokenThread) {
    // As a host that renews straight from the warning: the new thread replaces the running one.
    WarningCounter warnings;
    std::atomic<int> calls{0};
    ctx().SetProHandleTokenWillExpires([&] {
        if (++calls == 1) {
            CUserContextTestAccess::SetSession(ctx(), "t2", NowSeconds() + 10000);
            ctx().StartTokenRefreshThread();
        }
        // Counted after the renewal, so WaitFor(1) returns only once "t2" is in place.
        warnings.handler()();
    });
    CUserContextTestAccess::SetSession(ctx(), "t1", 0);
    ctx().StartTokenRefreshThread();
    ASSERT_TRUE(warnings.WaitFor(1));
    LetItPoll();
    EXPECT_EQ(1, warnings.Count());
    EXPECT_TRUE(CUserContextTestAccess::HasThread(ctx()));
    EXPECT_EQ("t2", ctx().getToken());
}

TEST_F(UserContextTest, CopyTakesTheDataButNoThread) {
    CUserContextTestAccess::SetSession(ctx(), "t1", 12345);
    ctx().getUserInfo().xid = 77;
    CUserContext copy(ctx());
    EXPECT_EQ("t1", copy.getToken());
    EXPECT_EQ(12345u, copy.GetTokenexpires());
    EXPECT_EQ(77u, copy.getUserInfo().xid);
    EXPECT_FALSE(CUserContextTestAccess::HasThread(copy));
    ctx().getUserInfo().xid = 0;
}

}  // namespace
