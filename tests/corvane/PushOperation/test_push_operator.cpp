// Push operators: ptype table, message keys, the ancestor index rule, merging into root sets;
// the queue worker: batching, handing on, waiting instead of spinning; own-echo recognition.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "corvane/PushOperation/PushSyncOperator.h"
#include "tests/corvane/PushOperation/raw_ws_peer.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/UserContext.h"

namespace corvane_test {
namespace {

using RootMap = CPushSyncOperatorQueue::RootMap;

// Ancestor lists served from a table: item -> the list from the item up to its space home.
class FakeAncestors : public ::testing::Test {
protected:
    // Builds the ancestor lookup that the tests hand to operators, to MergeRoots and to the queue.
    // It answers from replies_, and an item without an entry gets an error code together with an
    // error body, so callers meet both signs of failure.
    void SetUp() override {
        fetch_ = [this](std::uint64_t xid, ErrorNo& err) {
            // The queue calls this from its worker thread while a test may be adding replies or
            // reading the count.
            std::lock_guard<std::mutex> lock(mutex_);
            ++fetches_;
            err = Err_None;
            auto it = replies_.find(xid);
            if (it == replies_.end()) {
                err = Err_Item_Not_Matched;
                return std::string("{\"code\":4003}");
            }
            return it->second;
        };
    }

    // Chain of xids from the item (first) to the home folder (last).
    void Chain(const std::vector<std::uint64_t>& chain) {
        std::string data;
        // Chain({7, 1}) stores {"code":0,"data":[{"xid":7,"name":"n"},{"xid":1,"name":"n"}]} under
        // 7. Just the first xid becomes answerable, so a parent that is looked up itself needs its
        // own Chain call. The list must not be empty, because front() is used as the key.
        for (std::uint64_t x : chain) data += (data.empty() ? "" : ",") + std::string("{\"xid\":") + std::to_string(x) + ",\"name\":\"n\"}";
        Reply(chain.front(), "{\"code\":0,\"data\":[" + data + "]}");
    }
    // Takes the text as it is, so broken or incomplete replies can be served too; a second call
    // for the same xid replaces the first.
    void Reply(std::uint64_t xid, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[xid] = text;
    }
    int Fetches() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fetches_;
    }
    // The xid goes in unquoted, so a caller can pass a number, an array such as "[11,12]" or a
    // quoted string to produce each shape of message.
    static std::string Msg(int ptype, const std::string& xid) {
        return "{\"ptype\":" + std::to_string(ptype) + ",\"xid\":" + xid + ",\"user_xid\":1,\"device_id\":\"d\"}";
    }

    std::mutex mutex_;
    std::map<std::uint64_t, std::string> replies_;
    int fetches_ = 0;
    CPushSyncOperator::AncestorFetch fetch_;
};

// The typeid of the dereferenced pointer gives the class really created. Values just outside the
// table, such as 1006 and 2000, and negative ones still yield an operator, of the base class with
// category -1, so callers get no null for an unknown ptype.
TEST_F(FakeAncestors, PtypesGiveTheirCategoryAndClass) {
    struct Case {
        int ptype;
        int category;
        const std::type_info& cls;
    } cases[] = {
        {1001, 0, typeid(CPushSyncOperator)}, {1002, 1, typeid(CPushOpRename)}, {1003, 2, typeid(CPushOpDel)},
        {1004, 3, typeid(CPushSyncOperator)}, {1005, 4, typeid(CPushOpMove)},   {2001, 6, typeid(CPushSyncOperator)},
        {2002, 7, typeid(CPushOpRename)},     {2003, 8, typeid(CPushOpDel)},    {2004, 9, typeid(CPushSyncOperator)},
        {2005, 10, typeid(CPushOpMove)},      {2006, 11, typeid(CPushSyncOperator)},
        {2007, 12, typeid(CPushSyncOperator)}, {1006, -1, typeid(CPushSyncOperator)},
        {2000, -1, typeid(CPushSyncOperator)}, {0, -1, typeid(CPushSyncOperator)},
        {-1001, -1, typeid(CPushSyncOperator)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ptype);
        auto op = CreatePushSyncOperator(c.ptype, Msg(c.ptype, "[5,6]"));
        ASSERT_TRUE(op);
        EXPECT_EQ(typeid(*op), c.cls);
        EXPECT_EQ(op->category(), c.category);
    }
}

TEST_F(FakeAncestors, MessagesNameTheirItems) {
    // The xid needs more than 32 bits; cut to 32 it would read 1705032711, so this also checks the
    // width of the whole path.
    auto base = CreatePushSyncOperator(1001, Msg(1001, "6000000007"));
    EXPECT_EQ(base->node_xid(), 6000000007u);
    auto move = std::dynamic_pointer_cast<CPushOpMove>(CreatePushSyncOperator(1005, Msg(1005, "[11,12]")));
    ASSERT_TRUE(move);
    // In a move the array is positional: first the moved item, then its new parent. The
    // single-node field stays 0 because xid is not a plain number here.
    EXPECT_EQ(move->moved_xid(), 11u);
    EXPECT_EQ(move->new_parent_xid(), 12u);
    EXPECT_EQ(move->node_xid(), 0u);
    struct DelCase {
        const char* xid;
        std::set<std::uint64_t> nodes;
    } dels[] = {{"[3,1,2,3]", {1, 2, 3}}, {"9", {9}}, {"\"x\"", {}}, {"[1,\"x\",-2,4]", {1, 4}}};
    // Ids are collected into a set, so [3,1,2,3] gives three nodes. An unusable entry is skipped
    // without losing the rest: [1,"x",-2,4] keeps 1 and 4. A lone number counts as a list of one.
    for (const DelCase& c : dels) {
        SCOPED_TRACE(c.xid);
        auto del = std::dynamic_pointer_cast<CPushOpDel>(CreatePushSyncOperator(2003, Msg(2003, c.xid)));
        ASSERT_TRUE(del);
        EXPECT_EQ(del->nodes(), c.nodes);
    }
    auto absent = std::dynamic_pointer_cast<CPushOpDel>(CreatePushSyncOperator(1003, "{\"ptype\":1003}"));
    EXPECT_TRUE(absent->nodes().empty());
    // The category follows the message's own ptype; text that is not JSON leaves all unset.
    EXPECT_EQ(CreatePushSyncOperator(1001, Msg(2004, "1"))->category(), 9);
    for (const char* bad : {"not json", "[1,2]", "", "{\"ptype\":\"1001\",\"xid\":5}"}) {
        SCOPED_TRACE(bad);
        auto op = CreatePushSyncOperator(1001, bad);
        EXPECT_EQ(op->category(), -1);
        // The last text is valid JSON whose ptype is a string: the category stays unset, but its
        // xid 5 is still read. The other texts contain no "xid" and leave the node at 0.
        EXPECT_EQ(op->node_xid(), std::string(bad).find("xid") != std::string::npos ? 5u : 0u);
    }
}

// For the chain 100, 50, 40, 1 a ptype of 1001 gives the last entry, 1, while 2001 gives the one
// before it, 40. With a single entry both rules return that entry. A failed lookup, an empty list
// or unreadable text gives 0, meaning no root.
TEST_F(FakeAncestors, SharedSpaceTakesTheSecondToLastAncestor) {
    Chain({100, 50, 40, 1});  // item, folder, share root, share home
    Chain({200});             // a list of one entry
    Reply(300, "{\"code\":0,\"data\":[]}");
    Reply(400, "not json");
    // The second-to-last entry exists but has no xid, so the result for a shared ptype must be 0
    // and not the neighbouring 1.
    Reply(500, "{\"code\":0,\"data\":[{\"name\":\"no xid\"},{\"xid\":1}]}");
    struct Case {
        int ptype;
        std::uint64_t node;
        std::uint64_t root;
    } cases[] = {
        {1001, 100, 1}, {1004, 100, 1},  {-1, 100, 1},   {2001, 100, 40}, {2007, 100, 40}, {2002, 100, 40},
        {1001, 200, 200}, {2001, 200, 200}, {1001, 300, 0}, {2001, 400, 0}, {1001, 999, 0}, {2001, 500, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ptype) + " " + std::to_string(c.node));
        auto op = CreatePushSyncOperator(c.ptype, Msg(c.ptype, std::to_string(c.node)));
        EXPECT_EQ(op->get_root_xid(c.node, fetch_), c.root);
    }
    // The count is taken first because the cases above have already caused lookups; what matters
    // is that it does not move.
    const int before = Fetches();
    EXPECT_EQ(CreatePushSyncOperator(1001, Msg(1001, "0"))->get_root_xid(0, fetch_), 0u);
    EXPECT_EQ(Fetches(), before);  // node 0 is not asked for
}

// A root maps to true when the change hit the root itself and to false when it lay inside. For one
// root the later operator decides: 7 and then 10 ends at false, 10 and then 7 ends at true. A map
// that merely kept the first or any true value would fail one of these two cases.
TEST_F(FakeAncestors, RootSetsMergeOperatorsInTheirOrder) {
    Chain({10, 7, 1});   // inside share root 7
    Chain({11, 7, 1});   // inside share root 7
    // The roots need chains of their own: for node 7 the second-to-last entry is 7 itself, and
    // that equality is what marks a change to the root.
    Chain({7, 1});       // share root 7 itself
    Chain({12, 9, 1});   // inside share root 9
    Chain({9, 1});       // share root 9 itself
    typedef std::deque<std::shared_ptr<CPushSyncOperator>> Ops;
    auto op = [](int ptype, const std::string& xid) { return CreatePushSyncOperator(ptype, Msg(ptype, xid)); };
    struct Case {
        const char* what;
        Ops ops;
        RootMap expected;
    } cases[] = {
        {"two changes inside one root", {op(2002, "10"), op(2004, "11")}, {{7, false}}},
        {"the root itself", {op(2002, "7")}, {{7, true}}},
        {"the root, then inside it", {op(2002, "7"), op(2001, "10")}, {{7, false}}},
        {"inside, then the root", {op(2001, "10"), op(2002, "7")}, {{7, true}}},
        {"move across roots", {op(2005, "[12,11]")}, {{7, false}, {9, false}}},
        {"smaller root moved itself", {op(2005, "[7,12]")}, {{7, true}}},
        {"delete of three in one root", {op(2003, "[10,11,10]"), op(2003, "[12]")}, {{7, false}, {9, false}}},
        {"unknown items give nothing", {op(2001, "777"), op(2003, "[]"), op(2005, "5")}, {}},
    };
    // In "move across roots" item 12 leaves root 9 for a parent in root 7, so both roots are
    // listed. When root 7 itself is moved, it stands alone with true and the parent's root 9 is
    // not added. A move whose xid is no array gives nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CPushSyncOperatorQueue::MergeRoots(c.ops, fetch_), c.expected);
    }
    // Many messages for a few roots make one entry per root.
    Ops many;
    // Odd steps name item 10 in root 7 and even steps item 12 in root 9, so 500 messages for each
    // root must shrink to one entry.
    for (int i = 0; i < 1000; ++i) many.push_back(op(2001, i % 2 ? "10" : "12"));
    EXPECT_EQ(CPushSyncOperatorQueue::MergeRoots(many, fetch_), (RootMap{{7, false}, {9, false}}));
}

// Process CPU time.
std::chrono::microseconds CpuTime() {
    timespec ts{};
    // This clock adds up the CPU time of all threads in the process, so it includes the queue
    // worker; time spent asleep does not count.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

TEST_F(FakeAncestors, TheQueueHandsOnOneSetPerBurst) {
    Chain({10, 7, 1});
    Chain({12, 9, 1});
    CPushSyncOperatorQueue queue(std::chrono::milliseconds(50), fetch_);
    std::mutex m;
    std::vector<RootMap> sets;
    // The handler runs on the worker thread, hence the lock here and in each read of sets.
    queue.SetRootsHandler([&](const RootMap& roots) {
        std::lock_guard<std::mutex> lock(m);
        sets.push_back(roots);
        return true;
    });
    // The burst is queued before the worker starts, so a slow machine cannot split it.
    for (int i = 0; i < 200; ++i) queue.Push(CreatePushSyncOperator(2001, Msg(2001, i % 2 ? "10" : "12")));
    queue.Start();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return !sets.empty();
    }));
    // The pause is three times the queue's 50 ms, so a second set from the same burst would have
    // time to appear before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0], (RootMap{{7, false}, {9, false}}));
}

TEST_F(FakeAncestors, TheWorkerWaitsInsteadOfSpinning) {
    Chain({10, 7, 1});
    Chain({12, 9, 1});
    // The library's break-try flag ends its sleeps at once; the worker must not depend on them.
    GLobalData::GetInstance().SetBreakTry(true);
    CPushSyncOperatorQueue queue(std::chrono::milliseconds(40), fetch_);
    std::mutex m;
    std::vector<RootMap> offered;
    queue.SetRootsHandler([&](const RootMap& roots) {
        std::lock_guard<std::mutex> lock(m);
        offered.push_back(roots);
        // The new set is already in the list when its size is tested, so offers one to three
        // return false and the fourth returns true.
        return offered.size() >= 4;  // the first three offers are refused
    });
    queue.Start();
    const auto cpuBefore = CpuTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // idle
    queue.Push(CreatePushSyncOperator(2001, Msg(2001, "10")));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return offered.size() == 1;
    }));
    // Pushed while the set for root 7 is still being refused, so the worker has to merge the new
    // root into what it holds rather than replace it.
    queue.Push(CreatePushSyncOperator(2001, Msg(2001, "12")));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return offered.size() == 4;
    }));
    // Covers several of the queue's 40 ms periods, enough for a fifth offer to show up if the
    // worker did not forget a set once it was taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto cpuUsed = CpuTime() - cpuBefore;
    queue.Stop();
    // The flag is shared by the whole process, so it is put back for the tests that follow.
    GLobalData::GetInstance().SetBreakTry(false);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(offered.size(), 4u);  // nothing more once taken
    EXPECT_EQ(offered[0], (RootMap{{7, false}}));
    // A refused set is kept and offered again with what came meanwhile.
    EXPECT_EQ(offered[3], (RootMap{{7, false}, {9, false}}));
    // The measured stretch holds at least 400 ms of sleeping. A worker that polled without waiting
    // would burn CPU time for about that long, well over the 150 ms allowed.
    EXPECT_LT(cpuUsed, std::chrono::milliseconds(150));
}

TEST_F(FakeAncestors, StopEndsTheWorkerAndStartRunsANewOne) {
    Chain({10, 7, 1});
    CPushSyncOperatorQueue queue(std::chrono::milliseconds(20), fetch_);
    std::atomic<int> handed{0};
    queue.SetRootsHandler([&](const RootMap&) {
        ++handed;
        return true;
    });
    queue.Start();
    queue.Stop();
    // Pushing is allowed while no worker runs. The operator must survive until the second Start,
    // which delivers it without a further push to wake the new worker.
    queue.Push(CreatePushSyncOperator(2001, Msg(2001, "10")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(handed, 0);  // stays pending while stopped
    queue.Start();
    EXPECT_TRUE(WaitUntil([&] { return handed == 1; }));
}

TEST(PushMessage, ReadsTheSenderAndRecognisesOwnEchoes) {
    CUserContext::GetInstance().getUserInfo().xid = 6000000005ull;
    GLobalData::GetInstance().SetPushDeviceId("RizoDadu-{00:11:22:33:44:55}");
    // Missing fields are accepted and ptype then reads 0, but a field of the wrong type or out of
    // range rejects the whole message. An own echo needs both ids to match exactly: one other
    // digit or a trailing blank in the device id is enough to differ.
    struct Case {
        const char* text;
        bool parsed;
        bool self;
        int ptype;
    } cases[] = {
        {"{\"user_xid\":6000000005,\"device_id\":\"RizoDadu-{00:11:22:33:44:55}\",\"ptype\":1001}", true, true, 1001},
        {"{\"user_xid\":6000000005,\"device_id\":\"RizoDadu-{00:11:22:33:44:56}\",\"ptype\":1001}", true, false, 1001},
        {"{\"user_xid\":6000000005,\"device_id\":\"RizoDadu-{00:11:22:33:44:55} \",\"ptype\":1}", true, false, 1},
        {"{\"user_xid\":1705032709,\"device_id\":\"RizoDadu-{00:11:22:33:44:55}\",\"ptype\":2001}", true, false, 2001},
        {"{\"device_id\":\"RizoDadu-{00:11:22:33:44:55}\"}", true, false, 0},
        {"{}", true, false, 0},
        {"{\"user_xid\":-5,\"ptype\":1}", false, false, 0},
        {"{\"user_xid\":\"6000000005\"}", false, false, 0},
        {"{\"ptype\":4294967297}", false, false, 0},
        {"{\"device_id\":5}", false, false, 0},
        {"[1]", false, false, 0},
        {"not json", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PushMsgInfo sender;
        // Starts at a value no case expects, so the 0 wanted for a message without ptype has to be
        // written by the parser.
        int ptype = -7;
        ASSERT_EQ(ParsePushMessage(c.text, sender, ptype), c.parsed);
        if (!c.parsed) continue;
        EXPECT_EQ(ptype, c.ptype);
        // The sender 1705032709 is 6000000005 minus 4294967296, its low 32 bits. A comparison
        // narrowed to 32 bits would take that stranger for the signed-in user.
        EXPECT_EQ(IsSelfPushMsg(sender), c.self);
    }
    // User id and device id live in singletons, so they are cleared for later tests in the same
    // process.
    CUserContext::GetInstance().getUserInfo().xid = 0;
    GLobalData::GetInstance().SetPushDeviceId("");
}

}  // namespace
}  // namespace corvane_test
