/*
 * Runs the thread pool, its semaphore and its base task with real worker threads. Test tasks write
 * what they do to a shared Journal, whose gate can hold them inside Run, so a test can fix how
 * many workers are busy before it looks. Expected events are awaited by polling, while absent ones
 * are checked after a short real pause. The pool tests use a manual clock, so the pool's own
 * pauses cost no time and can be added up. Tasks keep a plain pointer to their Journal, so it has
 * to outlive every task still running in the pool.
 */
#include "corvane/ThreadPool/ThreadPoolManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/module.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures real time on the steady clock, since the platform clock is a manual one in most tests.
// The predicate is tried at once and then about every millisecond; false means it did not hold
// within the limit.
bool WaitUntil(const std::function<bool()>& pred, int ms = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Lines written so far to this program's common log.
int LogCount(const std::string& line) {
    // Reads the whole log, which may hold lines from earlier tests or runs, so callers take a
    // count beforehand and compare the difference.
    std::string text = corvane_test::ReadFile(platform::ExecutableDir() + "LogZOzada/LogZOzada_" +
                                              platform::ExecutableFileName() + ".log");
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Grace period for checking that something does NOT happen.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// Shared record of what the tasks did, and a gate that holds gated tasks.
class Journal {
public:
    void Add(const std::string& e) {
        std::lock_guard<std::mutex> l(mu_);
        events_.push_back(e);
        cv_.notify_all();
    }
    // Returns a copy, so callers can search it without holding the lock.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> l(mu_);
        return events_;
    }
    bool Has(const std::string& e) {
        auto ev = Events();
        return std::find(ev.begin(), ev.end(), e) != ev.end();
    }
    // Position of the first matching event, or -1 when there is none.
    int Index(const std::string& e) {
        auto ev = Events();
        auto it = std::find(ev.begin(), ev.end(), e);
        return it == ev.end() ? -1 : static_cast<int>(it - ev.begin());
    }
    // Cuts the six characters of the prefix, so "start:t1" is returned as "t1", in the order the
    // tasks began.
    std::vector<std::string> Starts() {
        std::vector<std::string> out;
        for (const auto& e : Events()) {
            if (e.rfind("start:", 0) == 0) out.push_back(e.substr(6));
        }
        return out;
    }
    int Running() {
        std::lock_guard<std::mutex> l(mu_);
        return running_;
    }
    int MaxRunning() {
        std::lock_guard<std::mutex> l(mu_);
        return max_running_;
    }
    // The count is raised before the comparison: with 2 running and a maximum of 2, both become 3.
    // The maximum never falls, so even a brief excess of workers leaves a trace.
    void Enter() {
        std::lock_guard<std::mutex> l(mu_);
        max_running_ = std::max(max_running_, ++running_);
    }
    void Leave() {
        std::lock_guard<std::mutex> l(mu_);
        --running_;
    }
    // The gate never closes again, so a test that needs to hold tasks a second time takes a new
    // Journal.
    void Open() {
        std::lock_guard<std::mutex> l(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits for the gate, or for the stop flag.
    void WaitGate(const std::atomic<int>& stop) {
        // Cancelling a task does not signal cv_, so the wait is cut into 1 ms slices to notice the
        // stop flag. The mutex is free during each slice, which lets other tasks write their
        // events.
        std::unique_lock<std::mutex> l(mu_);
        while (!open_ && !stop) cv_.wait_for(l, std::chrono::milliseconds(1));
    }

private:
    // Guards everything below. Has, Index and Starts go through Events instead of locking here,
    // because this mutex cannot be locked twice by one thread.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    bool open_ = false;
    int running_ = 0;
    int max_running_ = 0;
};

class TestTask : public CTaskBase {
public:
    TestTask(Journal* j, std::string name, bool gated = false, int result = 1)
        : j_(j), name_(std::move(name)), gated_(gated), result_(result) {}
    // Enter comes before the start event and Leave after the end event. Whoever sees "start:x" can
    // therefore rely on x having been counted, but "end:x" may show up while Running still
    // includes x.
    int Run() override {
        j_->Enter();
        j_->Add("start:" + name_);
        // The relied result is read while running, so the journal shows the value the dependency
        // had left by then.
        if (m_spReliedResult) j_->Add("relied:" + name_ + "=" + std::to_string(*m_spReliedResult));
        if (gated_) j_->WaitGate(m_nStop);
        if (m_nStop) j_->Add("cancelled:" + name_);
        j_->Add("end:" + name_);
        j_->Leave();
        return result_;
    }
    // Widens character by character, which is enough for the plain ASCII names used here.
    std::wstring GetTaskName() const override { return std::wstring(name_.begin(), name_.end()); }

private:
    Journal* j_;
    std::string name_;
    bool gated_;
    int result_;
};

std::shared_ptr<TestTask> Task(Journal& j, const std::string& name, bool gated = false,
                               int result = 1) {
    return std::make_shared<TestTask>(&j, name, gated, result);
}

// Every test runs on a test clock: the pool's pauses pass at once, and are counted.
class ThreadPoolTest : public ::testing::Test {
protected:
    // Declared before scoped_, which points to it and so must be destroyed first. The pools are
    // locals of the tests and are gone before these members.
    platform::ManualClock clock_;
    platform::ScopedClock scoped_{&clock_};
    Journal j_;

    // A pool made with `start` workers and moved to `target`, then handed `tasks` gated tasks:
    // exactly `target` of them run at once, before and after the gate opens.
    void ExpectAdjustedConcurrency(int start, int target, int tasks) {
        CThreadPoolManager pool(start);
        pool.AdjustThreadCount(target);
        // There are more tasks than target workers, 9 for 8 or 4 for 2, so a surplus worker would
        // find something to run and push the maximum up.
        for (int i = 0; i < tasks; ++i) pool.AddTask(false, Task(j_, std::to_string(i), true));
        EXPECT_TRUE(WaitUntil([&] { return j_.Running() == target; }));
        Settle();
        EXPECT_EQ(target, j_.MaxRunning());
        j_.Open();
        // The last task can begin only once the open gate has freed a worker, so its end shows
        // that workers went on to take queued tasks.
        ASSERT_TRUE(WaitUntil([&] { return j_.Has("end:" + std::to_string(tasks - 1)); }));
        EXPECT_EQ(target, j_.MaxRunning());
        pool.StopAll();
    }
};

}  // namespace

TEST_F(ThreadPoolTest, ThreadCountOutsideOneToTwentyGivesFive) {
    struct Case {
        int requested;
        int workers;
    };
    for (const Case& c : {Case{0, 5}, Case{-3, 5}, Case{21, 5}, Case{1, 1}, Case{20, 20}}) {
        SCOPED_TRACE(c.requested);
        // Each case needs its own journal, because the gate of the previous one stays open.
        Journal j;
        CThreadPoolManager pool(c.requested);
        // One task more than the expected workers: a request of 0 gives 5 workers, so six gated
        // tasks are added, five run, and the sixth waits until the gate opens.
        for (int i = 0; i <= c.workers; ++i) pool.AddTask(false, Task(j, std::to_string(i), true));
        EXPECT_TRUE(WaitUntil([&] { return j.Running() == c.workers; }));
        Settle();
        EXPECT_EQ(c.workers, j.Running());
        j.Open();
        EXPECT_TRUE(WaitUntil([&] { return j.Has("end:" + std::to_string(c.workers)); }));
        pool.StopAll();
    }
}

TEST_F(ThreadPoolTest, TasksRunInListOrderAndFrontFlagOvertakes) {
    CThreadPoolManager pool(1);
    // Keeps the only worker busy while the list is filled, so the order does not depend on how
    // fast the worker takes tasks.
    pool.AddTask(false, Task(j_, "gate", true));
    ASSERT_TRUE(WaitUntil([&] { return j_.Has("start:gate"); }));
    // With the gate task, the front one and the back one, these ten make the 13 hand-outs whose
    // pauses are added up below.
    for (int i = 1; i <= 10; ++i) pool.AddTask(false, Task(j_, "t" + std::to_string(i)));
    pool.AddTask(true, Task(j_, "front"));
    pool.AddTask(false, Task(j_, "back"));
    j_.Open();
    ASSERT_TRUE(WaitUntil([&] { return j_.Has("end:back"); }));
    EXPECT_EQ((std::vector<std::string>{"gate", "front", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
                                        "t8", "t9", "t10", "back"}),
              j_.Starts());
    // One pause per hand-out.
    EXPECT_GE(clock_.TotalSleptMs(), 13 * CThreadPoolManager::kHandOutPauseMs);
    pool.StopAll();
}

TEST_F(ThreadPoolTest, PacingCanBeShortened) {
    struct Case {
        std::uint32_t hand_out_ms;
        std::uint32_t idle_wake_ms;
    };
    for (const Case& c : {Case{7, CThreadPoolManager::kIdleWakePauseMs}, Case{0, 0}}) {
        // Both cases write to the same journal; without the tag the second could take "end:6" of
        // the first for its own.
        const std::string tag = std::to_string(c.hand_out_ms) + "/";
        CThreadPoolManager pool(1);
        CThreadPoolManager::Pacing pacing;
        pacing.hand_out_ms = c.hand_out_ms;
        pacing.idle_wake_ms = c.idle_wake_ms;
        pool.SetPacing(pacing);
        // The clock is shared by both cases too, so only the differences from here on count.
        const std::uint64_t before = clock_.TotalSleptMs();
        for (int i = 1; i <= 6; ++i) pool.AddTask(false, Task(j_, tag + std::to_string(i)));
        ASSERT_TRUE(WaitUntil([&] { return j_.Has("end:" + tag + "6"); }));
        Settle();  // the worker is idle again
        const std::uint64_t handing_out = clock_.TotalSleptMs() - before;
        // Stopping wakes the idle worker without a task: one idle pause.
        pool.StopAll();
        const std::uint64_t stopping = clock_.TotalSleptMs() - before - handing_out;
        // An exact sum is possible with a single worker: six hand-outs at 7 ms give 42 ms, and at
        // 0 ms nothing.
        EXPECT_EQ(6 * c.hand_out_ms, handing_out) << tag;
        EXPECT_EQ(c.idle_wake_ms, stopping) << tag;
    }
}

TEST_F(ThreadPoolTest, BatchSkipsNullTasks) {
    const std::string batch_line =
        "CThreadPoolManager::BatchAddTask调用，输入任务数【3】，实际增加任务数【2】";
    const std::string null_line =
        "PeekOutOneTask返回Task为空\n代码文件:ThreadPool\\ThreadPoolManager,"
        "方法名称:CThreadPoolManager::PeekOutOneTask,代码行85";
    const int batches = LogCount(batch_line);
    const int nulls = LogCount(null_line);
    std::atomic<bool> debug{false};
    PoolLogSwitches logs;
    // The worker calls this from its own thread, hence the atomic. The flag is declared before the
    // pool, so the reference stays valid until the pool is gone.
    logs.debug = [&debug] { return debug.load(); };
    CThreadPoolManager pool(1, logs);
    EXPECT_TRUE(pool.BatchAddTask({Task(j_, "a"), nullptr, Task(j_, "b")}));
    ASSERT_TRUE(WaitUntil([&] { return j_.Has("end:a") && j_.Has("end:b"); }));
    EXPECT_EQ(batches + 1, LogCount(batch_line));
    // A null entry queued on its own is skipped (and reported with the debug switch on).
    debug = true;
    pool.AddTask(false, nullptr);
    pool.AddTask(false, Task(j_, "c"));
    // One worker takes the list in order, so the end of c shows that the null entry before it has
    // been passed over. Only then may the switch go off.
    ASSERT_TRUE(WaitUntil([&] { return j_.Has("end:c"); }));
    debug = false;
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), j_.Starts());
    // The switch is on only around the single null entry, so exactly one line is added.
    EXPECT_EQ(nulls + 1, LogCount(null_line));
    pool.StopAll();
}

TEST_F(ThreadPoolTest, DependentTaskWaitsAndHoldsEverythingBehindIt) {
    struct Case {
        int a_result;
    };
    // The result of A is 1 in one case and 0 in the other: B is released when A ends, whatever A
    // returned.
    for (const Case& c : {Case{1}, Case{0}}) {
        SCOPED_TRACE(c.a_result);
        Journal j;
        CThreadPoolManager pool(3);
        auto a = Task(j, "A", true, c.a_result);
        auto b = Task(j, "B");
        auto d = Task(j, "C");
        // The link is made before either task is in the list, as a worker could otherwise take B
        // before it knows what to wait for.
        b->AddDependency(a);
        pool.AddTask(false, a);
        pool.AddTask(false, b);
        pool.AddTask(false, d);
        ASSERT_TRUE(WaitUntil([&] { return j.Has("start:A"); }));
        Settle();
        // Two workers are idle, yet neither B nor C (behind B) has been handed out.
        EXPECT_FALSE(j.Has("start:B"));
        EXPECT_FALSE(j.Has("start:C"));
        j.Open();
        ASSERT_TRUE(WaitUntil([&] { return j.Has("end:B") && j.Has("end:C"); }));
        EXPECT_LT(j.Index("end:A"), j.Index("start:B"));
        // C is handed out only after B was (B and C may then start in either order).
        EXPECT_LT(j.Index("end:A"), j.Index("start:C"));
        EXPECT_TRUE(j.Has("relied:B=" + std::to_string(c.a_result)));
        pool.StopAll();
    }
}

TEST_F(ThreadPoolTest, TwoTasksWaitingForOneAreBothReleased) {
    CThreadPoolManager pool(3);
    auto a = Task(j_, "A", true);
    auto b1 = Task(j_, "B1");
    auto b2 = Task(j_, "B2");
    b1->AddDependency(a);
    b2->AddDependency(a);
    // Both waiters count, so the end of A has to release two waits, not one.
    EXPECT_EQ(2, a->m_nRelierCount);
    pool.BatchAddTask({a, b1, b2});
    ASSERT_TRUE(WaitUntil([&] { return j_.Has("start:A"); }));
    j_.Open();
    ASSERT_TRUE(WaitUntil([&] { return j_.Has("end:B1") && j_.Has("end:B2"); }));
    EXPECT_TRUE(j_.Has("relied:B1=1"));
    EXPECT_TRUE(j_.Has("relied:B2=1"));
    pool.StopAll();
}

// No pool is needed, as AddDependency does its linking on the task objects themselves.
TEST_F(ThreadPoolTest, AddDependencyKeepsOnlyTheLastTask) {
    auto a = Task(j_, "A");
    auto b = Task(j_, "B");
    auto c = Task(j_, "C");
    // A null dependency leaves the task independent.
    c->AddDependency(nullptr);
    EXPECT_FALSE(c->m_bDepends);
    c->AddDependency(a);
    c->AddDependency(b);
    EXPECT_TRUE(c->m_bDepends);
    // C shares the semaphore and result objects of B, so what B later stores and posts reaches C
    // directly. The links to A have been replaced.
    EXPECT_EQ(b->m_spRelierSemaphore, c->m_spWaitSemaphore);
    EXPECT_EQ(b->m_spResult, c->m_spReliedResult);
    ASSERT_TRUE(b->m_spResult);
    // The result object exists before B has run and holds 0 until then.
    EXPECT_EQ(0, *b->m_spResult);
    // The first task still counts C among its reliers.
    EXPECT_EQ(1, a->m_nRelierCount);
    EXPECT_EQ(1, b->m_nRelierCount);
}

TEST_F(ThreadPoolTest, GrowingFromThreeToEightAddsWorkersAtOnce) { ExpectAdjustedConcurrency(3, 8, 9); }

TEST_F(ThreadPoolTest, ShrinkingFromFiveToTwoRetiresIdleWorkers) { ExpectAdjustedConcurrency(5, 2, 4); }

TEST_F(ThreadPoolTest, RaisingTheTargetBackBeforeTheSurplusLeftKeepsAllWorkers) {
    CThreadPoolManager pool(3);
    for (int i = 0; i < 3; ++i) pool.AddTask(false, Task(j_, "busy" + std::to_string(i), true));
    ASSERT_TRUE(WaitUntil([&] { return j_.Running() == 3; }));
    // All three are busy, so none has left yet when the old count is asked for again.
    pool.AdjustThreadCount(1);
    pool.AdjustThreadCount(3);
    j_.Open();
    // The end event is written before the task leaves the running count, so both are awaited.
    ASSERT_TRUE(WaitUntil([&] { return j_.Running() == 0 && j_.Has("end:busy2"); }));
    // The gate of j_ is open by now and could not hold the second set of tasks.
    Journal j2;
    for (int i = 0; i < 3; ++i) pool.AddTask(false, Task(j2, std::to_string(i), true));
    EXPECT_TRUE(WaitUntil([&] { return j2.Running() == 3; }));
    j2.Open();
    ASSERT_TRUE(WaitUntil([&] { return j2.Has("end:2"); }));
    // j2 is declared after the pool and is destroyed first, so the workers must be through with it
    // here.
    pool.StopAll();
}

TEST_F(ThreadPoolTest, StopCancelsTheRunningTaskWaitsForItAndDropsTheQueue) {
    CThreadPoolManager pool(1);
    pool.AddTask(false, Task(j_, "running", true));
    ASSERT_TRUE(WaitUntil([&] { return j_.Has("start:running"); }));
    for (int i = 0; i < 3; ++i) pool.AddTask(false, Task(j_, "queued" + std::to_string(i)));
    // The gate stays shut, so only the stop flag can free the running task. The three queued ones
    // are dropped.
    pool.StopAll();
    // StopAll returned after the running task saw the cancel and returned.
    EXPECT_TRUE(j_.Has("cancelled:running"));
    EXPECT_TRUE(j_.Has("end:running"));
    Settle();
    EXPECT_EQ((std::vector<std::string>{"running"}), j_.Starts());
    // Tasks added to a stopped pool never run.
    pool.AddTask(false, Task(j_, "late"));
    Settle();
    EXPECT_FALSE(j_.Has("start:late"));
}

// No step waits for the workers to come up, so a stop can reach them at any point of their start.
// The loop gives the timing 20 chances to vary, and in the even rounds the destructor follows an
// explicit StopAll.
TEST_F(ThreadPoolTest, StopRightAfterConstructionIsSafe) {
    for (int i = 0; i < 20; ++i) {
        auto pool = std::make_unique<CThreadPoolManager>(3);
        if (i % 2 == 0) pool->StopAll();
        pool.reset();  // without StopAll the destructor stops the pool itself
    }
}

TEST_F(ThreadPoolTest, ClearingTheListLeavesTheRunningTaskAlone) {
    CThreadPoolManager pool(1);
    pool.AddTask(false, Task(j_, "running", true));
    ASSERT_TRUE(WaitUntil([&] { return j_.Has("start:running"); }));
    pool.AddTask(false, Task(j_, "q1"));
    pool.AddTask(false, Task(j_, "q2"));
    pool.ClearAllTask();
    // The running task leaves through the gate and not through the stop flag, which is why no
    // cancelled event may appear.
    j_.Open();
    ASSERT_TRUE(WaitUntil([&] { return j_.Has("end:running"); }));
    EXPECT_FALSE(j_.Has("cancelled:running"));
    // The stale counts of the cleared tasks do not disturb later work.
    pool.AddTask(false, Task(j_, "later"));
    ASSERT_TRUE(WaitUntil([&] { return j_.Has("end:later"); }));
    EXPECT_EQ((std::vector<std::string>{"running", "later"}), j_.Starts());
    pool.StopAll();
}

TEST_F(ThreadPoolTest, SemaphorePostAfterSleepsOnTheClockFirst) {
    struct Case {
        std::uint32_t ms;
        bool force;
        std::uint64_t slept_calls;
        std::uint64_t slept_ms;
    };
    // A delay of 0 skips the sleep unless it is forced, and then there is one sleep call of 0 ms.
    // A delay of 300 or 20 is slept in a single call.
    for (const Case& c : {Case{300, false, 1, 300}, Case{0, false, 0, 0}, Case{0, true, 1, 0},
                          Case{20, true, 1, 20}}) {
        // A fresh clock for each case replaces the fixture's, so calls and milliseconds start from
        // 0.
        platform::ManualClock clock;
        platform::ScopedClock scoped(&clock);
        semaphore s;
        s.PostAfter(c.ms, c.force);
        s.Wait();  // the post happened
        EXPECT_EQ(c.slept_calls, clock.SleepCalls());
        EXPECT_EQ(c.slept_ms, clock.TotalSleptMs());
    }
}

TEST(Semaphore, CountsPostsAcrossThreads) {
    semaphore s;
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    // Four waiters meet two posts, so exactly two may pass. The pause before the second check
    // gives a wrongly woken third one time to show up.
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            s.Wait();
            ++taken;
        });
    }
    s.Post();
    s.Post();
    EXPECT_TRUE(WaitUntil([&] { return taken == 2; }));
    Settle();
    EXPECT_EQ(2, taken.load());
    // The other two waiters need these posts, or the joins below would never return.
    s.Post();
    s.Post();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(4, taken.load());
}

TEST(TaskBase, BaseTaskRunsAndCancels) {
    CTaskBase t;
    EXPECT_EQ(L"BaseTask", t.GetTaskName());
    EXPECT_EQ(1, t.Run());
    EXPECT_EQ(0, t.m_nStop.load());
    // Cancel sets the flag; a task already running ends early by looking at it, as TestTask does
    // in its gate.
    t.Cancel();
    EXPECT_EQ(1, t.m_nStop.load());
}
