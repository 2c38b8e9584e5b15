// The task list: counts, failures and conflicts, the network-failure stop, cancellation, the
// end-of-round call, progress throttling and the failure tip.
#include <gtest/gtest.h>

#include "corvane/TaskRunner/Runners/SyncTaskManager.h"
#include "platform/clock.h"
#include "tests/corvane/TaskRunner/runner_doubles.h"

using namespace runner_test;

namespace {

class TaskListTest : public ::testing::Test {
protected:
    // The manager is handed a raw pointer, so the observer has to be taken off again in TearDown,
    // before hooks_ goes away.
    void SetUp() override {
        hooks_ = std::make_shared<FinishCounter>();
        manager_.AddObserver(hooks_.get());
    }
    void TearDown() override { manager_.RemoveObserver(hooks_.get()); }

    // Only TASK_ADD_FOLDER gets a folder task; other kinds start as a file task and have their
    // type overwritten. The tests then drive the returned item by calling its callbacks by hand.
    SyncTaskItemPtr Add(std::int32_t kind = TASK_ADD_FILE, const std::wstring& path = L"/R/a.txt") {
        CTaskDataPtr task = kind == TASK_ADD_FOLDER ? FolderTask(path, true) : FileTask(path, true);
        task->EnumTaskType = kind;
        auto runner = std::make_shared<FnRunner>(task, nullptr);
        return manager_.BuilderSyncTaskDelegeteItem(runner);
    }
    void Finish(const SyncTaskItemPtr& item, int code) {
        item->OnStarted();
        item->OnCompleted(code);
    }

    // Declared before manager_, so it is destroyed after it.
    std::shared_ptr<FinishCounter> hooks_;
    SyncTaskManager manager_;
};

// Plain int counters are enough here, since the tests call the item callbacks on their own thread.
// OnRunningListEmpty also checks that the list is already empty when the call arrives, not about
// to become so.
struct Counting : SyncTaskManager::Observer {
    void OnItemCompleted(SyncTaskManager*, const SyncTaskItemPtr&) override { ++completed; }
    void OnItemProgress(SyncTaskManager*, const SyncTaskItemPtr&) override { ++progress; }
    void OnRunningListEmpty(SyncTaskManager* list) override {
        ++emptied;
        EXPECT_TRUE(list->IsRunningListEmpty());
    }
    int completed = 0;
    int progress = 0;
    int emptied = 0;
};

}  // namespace

TEST_F(TaskListTest, CountsDoneFailedConflictsAndTellsTheRoundsEnd) {
    Counting observer;
    manager_.AddObserver(&observer);
    // All four are added before one finishes; otherwise the list would empty early and end the
    // round more than once.
    auto a = Add(), b = Add(), c = Add(), d = Add();
    Finish(a, 0);
    Finish(b, 8);
    // Codes 0 and 8 count as done, 9106 and 6 as failed, which gives 2 and 2. A conflict (9106) is
    // thus part of the failed count and is also listed on its own.
    Finish(c, 9106);
    // Three items are over, but d is still in the running list, so the round goes on.
    EXPECT_EQ(0, hooks_->finished.load());
    Finish(d, 6);
    EXPECT_EQ(2, manager_.m_nDoneCount.load());
    EXPECT_EQ(2, manager_.GetFailedCount());
    EXPECT_EQ(1, manager_.GetCancelledCount()) << "a cancelled item counts as done but is remembered";
    std::vector<SyncTaskItemPtr> conflicts;
    manager_.GetConflictItems(conflicts);
    ASSERT_EQ(1u, conflicts.size());
    EXPECT_EQ(c, conflicts[0]);
    EXPECT_EQ(SyncTaskItem::STATE_DONE, b->state.load());
    EXPECT_EQ(SyncTaskItem::STATE_FAILED, d->state.load());
    EXPECT_EQ(1, hooks_->finished.load()) << "the last running item ends the round";
    EXPECT_EQ(4, observer.completed);
    manager_.ResetStatistics();
    EXPECT_EQ(0, manager_.GetFailedCount());
    EXPECT_EQ(0, manager_.GetCancelledCount());
    manager_.RemoveObserver(&observer);
}

TEST_F(TaskListTest, TenNetworkFailuresInARowStop) {
    struct Case {
        std::vector<int> codes;
        bool stop;
    };
    // Nine network codes, then 9110, then a tenth do not stop the list, because the other failure
    // breaks the row. 4001 and 15 stop it with a single item, while a lone conflict does not.
    const Case cases[] = {
        {{6, 7, 28, 6, 7, 28, 6, 7, 28, 6}, true},
        {{6, 7, 28, 6, 7, 28, 6, 7, 28, 9110, 6}, false},
        {{4001}, true},
        {{15}, true},
        {{9106}, false},
    };
    for (const Case& c : cases) {
        SyncTaskManager manager;
        std::vector<SyncTaskItemPtr> items;
        // Builds one item more than there are codes, so the list does not empty with the last
        // code.
        for (std::size_t i = 0; i <= c.codes.size(); ++i) {
            auto runner = std::make_shared<FnRunner>(FileTask(L"/R/x" + std::to_wstring(i), true), nullptr);
            items.push_back(manager.BuilderSyncTaskDelegeteItem(runner));
        }
        for (std::size_t i = 0; i < c.codes.size(); ++i) items[i]->OnCompleted(c.codes[i]);
        EXPECT_EQ(c.stop, manager.m_bStop.load()) << c.codes.size();
        // Of the stopping cases only the first has ten codes, so only there is the stop put down
        // to the network.
        EXPECT_EQ(c.stop && c.codes.size() == 10, manager.IsNetworkError());
        // The builder must return null exactly when the list is stopping, and a usable item
        // otherwise.
        EXPECT_EQ(c.stop, !manager.BuilderSyncTaskDelegeteItem(std::make_shared<FnRunner>(FileTask(L"/R/y", true), nullptr)))
            << "no item is built while stopping";
    }
    EXPECT_EQ(0, hooks_->finished.load()) << "an item is left running in every case";
}

TEST_F(TaskListTest, CancelAllEmptiesTheListAndLaterCompletionsCountNothing) {
    auto a = Add(), b = Add();
    manager_.CancelAllTasks();
    EXPECT_TRUE(manager_.IsRunningListEmpty());
    EXPECT_TRUE(a->IsCancelled());
    EXPECT_FALSE(a->OnProgress(Progress_Upload, 10, 1, 0)) << "the transfer is asked to stop";
    // Code 8 would count as done on a live item. Here a has already left the list, so neither the
    // done count nor the cancelled count of 2 moves.
    Finish(a, 8);
    EXPECT_EQ(0, manager_.m_nDoneCount.load());
    EXPECT_EQ(0, hooks_->finished.load());
    EXPECT_EQ(2, manager_.GetCancelledCount()) << "a cancelled round is not a finished one";
}

// The round waits on this event: a list stopped by a full disk, or cleared by a cancel, ends
// its batch without an end-of-round call.
TEST_F(TaskListTest, TellsItsObserverWhenTheRunningListEmpties) {
    Counting observer;
    manager_.AddObserver(&observer);
    auto a = Add(), b = Add();
    Finish(a, 0);
    EXPECT_EQ(0, observer.emptied);
    Finish(b, 0);
    EXPECT_EQ(1, observer.emptied);
    EXPECT_EQ(1, hooks_->finished.load());

    auto full = Add(), other = Add();
    // Code 4001 stops the list, but other is still running, so the list empties only when that one
    // completes as well.
    Finish(full, 4001);
    ASSERT_TRUE(manager_.m_bStop.load());
    Finish(other, 0);
    EXPECT_EQ(2, observer.emptied) << "the stopped list's last item";
    EXPECT_EQ(1, hooks_->finished.load()) << "a stopped list ends no round";

    // Lifted by hand, because the builder gives no item while the stop flag is set.
    manager_.m_bStop = false;
    Add();
    manager_.CancelAllTasks();
    EXPECT_EQ(3, observer.emptied) << "cleared by a cancel";
    manager_.RemoveObserver(&observer);
}

TEST_F(TaskListTest, ThreadCountShrinkCancelsFileTransfersOnly) {
    // The order of adding matters. Going from 5 threads to 3 cancels two transfers, the earliest
    // file items x and y; the folder item f is older but passed over.
    auto f = Add(TASK_ADD_FOLDER, L"/R/d"), x = Add(), y = Add(), z = Add();
    manager_.OnThreadCountChanged(3, 5);
    EXPECT_FALSE(x->IsCancelled());
    manager_.OnThreadCountChanged(5, 3);
    EXPECT_FALSE(f->IsCancelled());
    EXPECT_TRUE(x->IsCancelled());
    EXPECT_TRUE(y->IsCancelled());
    EXPECT_FALSE(z->IsCancelled());
}

TEST_F(TaskListTest, ProgressIsThrottledButTheFinalReportPasses) {
    // The first report passes, and the one 100 ms later is dropped. The 100 of 100 report passes
    // without a further wait, and after another 800 ms an ordinary report passes again.
    platform::ManualClock clock(1000);
    platform::ScopedClock scoped(&clock);
    Counting observer;
    manager_.AddObserver(&observer);
    auto item = Add();
    item->OnProgress(Progress_Upload, 100, 10, 0);
    clock.Advance(100);
    item->OnProgress(Progress_Upload, 100, 20, 0);
    EXPECT_EQ(1, observer.progress);
    item->OnProgress(Progress_Upload, 100, 100, 0);
    EXPECT_EQ(2, observer.progress) << "first two amounts equal: finished";
    clock.Advance(800);
    item->OnProgress(Progress_Upload, 100, 30, 0);
    EXPECT_EQ(3, observer.progress);
    // The item keeps the amounts of the latest report, 30 being the second of them.
    EXPECT_EQ(30, item->amounts[1]);
    manager_.RemoveObserver(&observer);
}

TEST_F(TaskListTest, FailureTip) {
    // In both lists of this test the tip takes the code of the item that failed first. Position 0
    // means the text starts with that code's message.
    auto a = Add(TASK_ADD_FILE, L"/R/a"), b = Add(TASK_ADD_FILE, L"/R/b");
    Finish(a, 4058);
    Finish(b, 9110);
    std::wstring text;
    int code = 0;
    manager_.GetFailedTipMsg(text, code);
    EXPECT_EQ(4058, code);
    EXPECT_EQ(0u, text.find(L"文件被锁定:"));

    SyncTaskManager other;
    auto r1 = std::make_shared<FnRunner>(FileTask(L"/R/c", true), nullptr);
    auto r2 = std::make_shared<FnRunner>(FileTask(L"/R/d", true), nullptr);
    auto c = other.BuilderSyncTaskDelegeteItem(r1), d = other.BuilderSyncTaskDelegeteItem(r2);
    c->OnCompleted(2001);
    d->OnCompleted(6);
    other.GetFailedTipMsg(text, code);
    EXPECT_EQ(2001, code);
    EXPECT_EQ(0u, text.find(L"会话过期，需要重新登录:"));
}
