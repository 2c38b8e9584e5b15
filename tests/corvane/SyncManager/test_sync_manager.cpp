// The sync manager's pieces that need no service: reason texts, the root counter, the
// completion of a local-change batch, and a stopped manager.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/LogTools.h"
#include "corvane/SyncManager/SyncManager.h"
#include "platform/module.h"
#include "tests/support/temp_dir.h"

namespace {

// The list reasons are 0 and 4 to 8; the three reasons in between, 1 to 3, are not. A number
// outside the table, such as 9, gives an empty text, not a null pointer, and is no list reason.
TEST(SyncReason, TextsAndListReasons) {
    const struct {
        int reason;
        const char* text;
        bool list;
    } cases[] = {{0, "全同步", true},        {1, "本地发生变化", false}, {2, "远端发生变化", false},
                 {3, "校验同步结果", false}, {4, "手动同步", true},      {5, "定时同步", true},
                 {6, "重试同步", true},      {7, "断网3分钟后重试", true}, {8, "根无权限", true},
                 {9, "", false}};
    for (const auto& c : cases) {
        EXPECT_STREQ(c.text, SyncReasonText(c.reason)) << c.reason;
        EXPECT_EQ(c.list, IsListReason(c.reason)) << c.reason;
    }
}

TEST(SyncRootCounter, CountsPerRootAndForgetsAtZero) {
    CSyncRootCounter counter;
    counter.Increase("7");
    counter.Increase("7");
    counter.Increase("9");
    // Contains gives the count itself, not just yes or no.
    EXPECT_EQ(2, counter.Contains("7"));
    counter.Decrease("7");
    counter.Decrease("7");
    // Were the count to drop to -1 here, the next Increase would bring it to 0 and a root in use
    // would look idle.
    counter.Decrease("7");  // below zero is ignored
    counter.Decrease("11");
    EXPECT_EQ(0, counter.Contains("7"));
    EXPECT_EQ(1, counter.Contains("9"));
    // Root 9 still has a count of 1 at this point, so the 0 below comes from clearing.
    counter.Clear();
    EXPECT_EQ(0, counter.Contains("9"));
}

FileActionList Actions(std::initializer_list<std::pair<FILE_ACTION_TYPE, const wchar_t*>> list) {
    FileActionList out;
    for (const auto& a : list) out.push_back(std::make_shared<CFileAction>(a.first, a.second));
    return out;
}

std::vector<std::wstring> Paths(const FileActionList& actions) {
    std::vector<std::wstring> out;
    for (const auto& a : actions) out.push_back(a->m_Path);
    return out;
}

// A new item whose parent folder is neither known nor in the batch gets that parent added as well,
// level by level from the top, behind the given items. For r/a/b/f.txt these are r/a and r/a/b.
// The root r is not added even though the lookup does not know it, because completion stops below
// the item that lies directly in a space folder. A folder needed by two files is added once.
TEST(IntegrateChanges, CompletesNewParentsBelowTheRootOnly) {
    const std::vector<std::wstring> spaces{L"/s/public_box/", L"/s/private_box/"};
    const std::set<std::wstring> known{L"/s/public_box/r/known"};
    auto knownFolder = [&](const std::wstring& f) { return known.count(f) > 0; };
    const struct {
        const char* name;
        FileActionList in;
        std::vector<std::wstring> expected;
    } cases[] = {
        {"two new levels", Actions({{ACTION_ADD, L"/s/public_box/r/a/b/f.txt"}}),
         {L"/s/public_box/r/a/b/f.txt", L"/s/public_box/r/a", L"/s/public_box/r/a/b"}},
        {"added folder in the batch", Actions({{ACTION_ADD, L"/s/public_box/r/a/b/f.txt"}, {ACTION_ADD, L"/s/public_box/r/a"}}),
         {L"/s/public_box/r/a/b/f.txt", L"/s/public_box/r/a", L"/s/public_box/r/a/b"}},
        {"two files, one folder", Actions({{ACTION_ADD, L"/s/public_box/r/n/x"}, {ACTION_ADD, L"/s/public_box/r/n/y"}}),
         {L"/s/public_box/r/n/y", L"/s/public_box/r/n/x", L"/s/public_box/r/n"}},
        {"known parent", Actions({{ACTION_ADD, L"/s/public_box/r/known/x"}}), {L"/s/public_box/r/known/x"}},
        {"item in a space folder", Actions({{ACTION_ADD, L"/s/public_box/r"}}), {L"/s/public_box/r"}},
        {"removals are not completed", Actions({{ACTION_REMOVE, L"/s/public_box/r/a/b"}}), {L"/s/public_box/r/a/b"}},
    };
    for (const auto& c : cases) {
        // The batch is changed in place, so each case works on its own copy of the list.
        FileActionList actions = c.in;
        IntegrateChanges(actions, spaces, knownFolder);
        EXPECT_EQ(c.expected, Paths(actions)) << c.name;
    }
}

// /a/c/d has the most levels and comes first, so something inside a folder is handled before the
// folder. The other two are equally deep and swap their order: /a/z was given last and comes out
// ahead of /a/b. The lookup knows every folder, which keeps completion out of this test.
TEST(IntegrateChanges, DeepestFirstThenReverseOrder) {
    FileActionList actions = Actions({{ACTION_REMOVE, L"/a/b"}, {ACTION_REMOVE, L"/a/c/d"}, {ACTION_REMOVE, L"/a/z"}});
    IntegrateChanges(actions, {}, [](const std::wstring&) { return true; });
    EXPECT_EQ((std::vector<std::wstring>{L"/a/c/d", L"/a/z", L"/a/b"}), Paths(actions));
}

// A standstill means that no fewer items failed than in the pass before, and that some had failed
// then. In the table it ends a root at the second and fourth pass but not at the first or third.
// The waiting roots decide between going to the next root and giving up. A retry run ignores the
// second pass and gives up at the third, even with no failure left and more roots waiting.
TEST(VerifyPass, Verdicts) {
    const struct {
        const char* name;
        int pass;
        int failed;
        int lastFailed;
        bool retrying;
        bool pending;
        VerifyVerdict verdict;
    } cases[] = {
        {"first pass never gives up", 1, 5, 5, false, false, kVerifyGoOn},
        {"second pass with progress", 2, 3, 5, false, false, kVerifyGoOn},
        {"second pass without progress, last root", 2, 5, 5, false, false, kVerifyGiveUp},
        {"second pass without progress, more roots", 2, 6, 5, false, true, kVerifyNextRoot},
        {"nothing failed before is no standstill", 2, 4, 0, false, false, kVerifyGoOn},
        {"third pass goes on without progress", 3, 3, 3, false, false, kVerifyGoOn},
        {"fourth pass without progress", 4, 3, 3, false, true, kVerifyNextRoot},
        {"fourth pass with progress", 4, 2, 3, false, false, kVerifyGoOn},
        {"retry pass: second pass without progress goes on", 2, 5, 5, true, false, kVerifyGoOn},
        {"retry pass: third pass ends whatever the counts", 3, 0, 4, true, true, kVerifyGiveUp},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.verdict, DecideVerifyPass(c.pass, c.failed, c.lastFailed, c.retrying, c.pending)) << c.name;
    }
}

// The number of verify passes a root gets for a series of failed counts, one per pass.
int VerifyPassesUntilGiveUp(const std::vector<int>& failedPerPass, bool retrying) {
    // Zero stands for "no pass before", which the verdict does not take as a standstill.
    int last = 0;
    for (std::size_t i = 0; i < failedPerPass.size(); ++i) {
        const int pass = static_cast<int>(i) + 1;
        // No root is waiting in this helper, so a verdict other than going on means the end for
        // this root.
        if (DecideVerifyPass(pass, failedPerPass[i], last, retrying, false) != kVerifyGoOn) return pass;
        last = failedPerPass[i];
    }
    return -1;  // never gave up
}

TEST(VerifyPass, HowManyPassesARootGets) {
    EXPECT_EQ(2, VerifyPassesUntilGiveUp({3, 3, 3, 3, 3}, false)) << "standstill";
    // Pass 2 improves from 3 to 2. Pass 3 stays at 2 but is not held against the root, and pass 4
    // with 2 again ends it.
    EXPECT_EQ(4, VerifyPassesUntilGiveUp({3, 2, 2, 2, 2}, false)) << "progress at the second pass";
    // Each pass fails less than the one before, 0 after 1 at the fourth, so the list runs out
    // first and the helper returns -1.
    EXPECT_EQ(-1, VerifyPassesUntilGiveUp({3, 2, 1, 0}, false)) << "steady progress";
    EXPECT_EQ(3, VerifyPassesUntilGiveUp({3, 2, 1, 0}, true)) << "retry pass";
}

TEST(RootBackoff, DoublesUpToTheLimitOnTheClock) {
    // The time is handed in with each call, so an hour of waiting is tested without sleeping.
    CRootBackoff backoff(SyncManager::kNoPermissionFirstBackoffMs, SyncManager::kNoPermissionMaxBackoffMs);
    std::int64_t now = 1000;
    EXPECT_TRUE(backoff.Record("5", now)) << "the first refusal is reported";
    const struct {
        std::int64_t wait;
    } waits[] = {{60000}, {120000}, {240000}, {480000}, {960000}, {1920000}, {3600000}, {3600000}};
    // The wait doubles from one minute: the sixth is 1920000 ms, and the seventh would be 3840000
    // but is cut to the limit of 3600000.
    for (std::size_t i = 0; i < sizeof(waits) / sizeof(waits[0]); ++i) {
        // The last millisecond of the wait still holds the root, and the exact end releases it.
        EXPECT_TRUE(backoff.Waiting("5", now + waits[i].wait - 1)) << i;
        EXPECT_FALSE(backoff.Waiting("5", now + waits[i].wait)) << i;
        EXPECT_FALSE(backoff.Waiting("6", now)) << "other roots are not held";
        // The clock moves to the end of the wait, where the next refusal starts a longer one.
        now += waits[i].wait;
        EXPECT_FALSE(backoff.Record("5", now)) << "later refusals are not reported again";
    }
    backoff.Forget("5");  // readable again
    EXPECT_FALSE(backoff.Waiting("5", now));
    // Forgetting clears both the step and the report mark: this refusal is reported again, and the
    // wait is back at 60000 ms, still running at 59999.
    EXPECT_TRUE(backoff.Record("5", now));
    EXPECT_TRUE(backoff.Waiting("5", now + 59999));
}

// The flag of each root tells a new root (true) from a change inside one (false). The requested
// list holds the keys passed to requestSync, in call order.
struct PushCase {
    const char* name;
    std::map<std::uint64_t, bool> roots;
    PushRootsAction action;
    std::vector<std::string> requested;
};

TEST(PushRoots, RootCases) {
    // Known roots 10 and 11; 11 is being synced; 20 black-listed; 30 unknown.
    const std::set<std::string> known{"10", "11"};
    const PushCase cases[] = {
        {"change in a known root", {{10, false}}, kPushRemoteRound, {"10"}},
        {"change in an unknown root", {{30, false}}, kPushFullRound, {"30"}},
        {"change in an unknown black-listed root", {{20, false}}, kPushNothing, {"20"}},
        {"change in a root being synced", {{11, false}}, kPushRemoteRound, {"11"}},
        {"new root while idle", {{30, true}}, kPushAskFullRound, {}},
        {"black-listed new root", {{20, true}}, kPushNothing, {}},
        {"known and unknown", {{10, false}, {30, false}}, kPushFullRound, {"30", "10"}},
    };
    for (const PushCase& c : cases) {
        std::vector<std::string> requested;
        PushRootsSeams seams;
        seams.rootBusy = [](const std::string& key) { return key == "11"; };
        // This both records the request and plays the engine: a key outside the known set is
        // answered as unknown. That answer leads to a full round for 30, but to nothing for 20,
        // which is black-listed.
        seams.requestSync = [&](const std::string& key) {
            requested.push_back(key);
            return known.count(key) ? PushRootsSeams::kQueued : PushRootsSeams::kUnknownRoot;
        };
        seams.blackListed = [](std::uint64_t xid) { return xid == 20; };
        seams.engineBusy = [] { return false; };
        EXPECT_EQ(c.action, PlanPushRoots(c.roots, seams)) << c.name;
        // New roots are never requested. For a change, the request is made even when the root is
        // black-listed or busy, and with 10 and 30 together it is 30 that comes first, against the
        // ascending order of the map.
        EXPECT_EQ(c.requested, requested) << c.name;
    }
}

TEST(PushRoots, NewRootWhileARoundRunsIsKeptForAfterIt) {
    PushRootsSeams seams;
    seams.rootBusy = [](const std::string&) { return false; };
    seams.requestSync = [](const std::string&) { return PushRootsSeams::kQueued; };
    seams.blackListed = [](std::uint64_t) { return false; };
    seams.engineBusy = [] { return true; };
    // The same root while idle gives kPushAskFullRound in the table above; the busy engine alone
    // changes the plan to a full round.
    EXPECT_EQ(kPushFullRound, PlanPushRoots({{30, true}}, seams));
}

TEST(SyncManagerStopped, SyncOnceReturnsAtOnceWithoutARound) {
    SyncManager& manager = SyncManager::GetInstance();
    // The manager is a singleton shared by the tests of this process, so the state this test
    // relies on is checked first.
    ASSERT_FALSE(manager.IsRunning());
    const auto begin = std::chrono::steady_clock::now();
    manager.SyncOnce(SYNC_REASON_MANUAL);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    EXPECT_FALSE(manager.IsRoundRunning());
    manager.Stop(true);  // not running: nothing happens
    manager.AdjustThreadCount(3);  // no pool: nothing happens
    EXPECT_FALSE(manager.IsRunning());
}

// A push message of 1 MiB, unreadable or read, leaves log lines of a few KiB that note its size.
TEST(PushIntake, HugeMessageMakesBoundedLogLines) {
    // The process id tells the lines of this run from others in the same log file.
    const std::string marker = "huge-push-" + std::to_string(::getpid());
    const std::string unreadable = "{" + marker + std::string(1 << 20, 'x');
    // The marker stands at the start of the long field, close to the front of the message, so it
    // is still there when the logged text is cut short.
    const std::string read = "{\"user_xid\":7,\"device_id\":\"other\",\"ptype\":1001,\"xid\":5,\"pad\":\"" + marker +
                             std::string(1 << 20, 'y') + "\"}";
    SyncManager::GetInstance().Push_MsgHandler(unreadable);
    SyncManager::GetInstance().Push_MsgHandler(read);

    const std::string log = corvane_test::ReadFile(platform::ExecutableDir() + "/LogZOzada/LogZOzada_" +
                                                   platform::ExecutableFileName() + ".log");
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(marker) != std::string::npos) lines.push_back(line);
    // One line per message, in the order of the two calls; the indexes below rely on that.
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("(" + std::to_string(unreadable.size()) + " bytes)"));
    EXPECT_NE(std::string::npos, lines[1].find("(" + std::to_string(read.size()) + " bytes)"));
    // The extra 256 bytes leave room for what a log line holds besides the shortened message, such
    // as the size note.
    for (const std::string& line : lines) EXPECT_LT(line.size(), LogTools::kLogInputMaxBytes + 256);
}

}  // namespace
