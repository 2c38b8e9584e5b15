// Task dependencies: the links by parent path, the run rule of a failed prerequisite, and the
// pool never waiting for a prerequisite that will not run.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "corvane/TaskRunner/Runners/TaskDependencies.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "tests/corvane/TaskRunner/runner_doubles.h"

using namespace runner_test;

namespace {

// A result of 1 is success and 0 failure. The body does nothing else, so a test can tell from the
// run counter whether it was reached.
std::shared_ptr<FnRunner> Make(const CTaskDataPtr& task, int result = 1) {
    return std::make_shared<FnRunner>(task, [result](FnRunner&) { return result; });
}

// The flag alone would not say whom the runner waits for; comparing the semaphores ties the link
// to this one prerequisite.
bool Waits(const SyncTaskRunnerPtr& dependant, const SyncTaskRunnerPtr& prerequisite) {
    return dependant->m_bDepends && dependant->m_spWaitSemaphore == prerequisite->m_spRelierSemaphore;
}

}  // namespace

// The upload waits for /R/new/inner only, which in turn waits for /R/new, so the chain gives the
// full order without a link to each ancestor. Nothing in the list makes /R, so the top folder
// waits for nobody.
TEST(TaskDependencies, LinksToTheDirectParentOnly) {
    auto folder = Make(FolderTask(L"/R/new", true));
    auto inner = Make(FolderTask(L"/R/new/inner", true));
    auto upload = Make(FileTask(L"/R/new/inner/a.txt", true));
    auto download = Make(FileTask(L"/R/new/b.txt", false));
    auto del = std::make_shared<CDelFile>();
    del->SetPath(L"/R/new/c.txt", "7");
    auto remove = Make(del);
    BuildTaskDependencies({folder, inner, upload, download, remove}, true);
    EXPECT_TRUE(Waits(inner, folder));
    EXPECT_TRUE(Waits(upload, inner));
    EXPECT_FALSE(download->m_bDepends) << "a download does not wait for an upward folder";
    EXPECT_FALSE(remove->m_bDepends) << "deletes are never linked";
    EXPECT_FALSE(folder->m_bDepends);
}

TEST(TaskDependencies, BatchFolderIsNeverLinkedToItselfAndLaterLinkDecides) {
    auto batch_task = std::make_shared<CAddFolder>();
    batch_task->SetPath(L"/R/a", "7");
    batch_task->bSyncUp = true;
    batch_task->sub_tasks.push_back(FolderTask(L"/R/a/b", true));
    auto batch = Make(batch_task);
    // The member /R/a/b has /R/a as its parent, which this same runner makes. A link would have it
    // wait for its own end.
    BuildTaskDependencies({batch}, false);
    EXPECT_FALSE(batch->m_bDepends);

    auto rename = std::make_shared<CRenameDir>(L"/R/old", L"/R/D");
    rename->SetPath(L"/R/D", "7");
    auto renamer = Make(rename);
    auto create = Make(FolderTask(L"/R/d", false));
    auto download = Make(FileTask(L"/R/d/x.txt", false));
    // Both the rename to /R/D and the creation of /R/d match the parent of x.txt, as case is
    // ignored. The runner has one semaphore to wait for, so the later match replaces the earlier.
    BuildTaskDependencies({renamer, create, download}, false);
    EXPECT_TRUE(Waits(download, create)) << "the creation (a later link) decides";
    // The first link had already been counted, and the count stays when the creation takes over.
    EXPECT_EQ(1, renamer->m_nRelierCount);
}

// Only earlier entries can be prerequisites. With a single worker, an upload waiting for a folder
// queued behind it would block the thread that folder needs.
TEST(TaskDependencies, APrerequisiteQueuedAfterItsDependantIsNotLinked) {
    auto upload = Make(FileTask(L"/R/new/a.txt", true));
    auto folder = Make(FolderTask(L"/R/new", true));
    BuildTaskDependencies({upload, folder}, false);
    EXPECT_FALSE(upload->m_bDepends);
}

// Only the first task fails by itself. c is linked to b alone, so b must pass the failure on
// although its own body never ran.
TEST(TaskDependencies, AFailedPrerequisiteFailsTheWholeChainWith9108) {
    auto a = Make(FolderTask(L"/R/a", true), 0);
    auto b = Make(FolderTask(L"/R/a/b", true));
    auto c = Make(FileTask(L"/R/a/b/c.txt", true));
    BuildTaskDependencies({a, b, c}, false);
    CThreadPoolManager pool(2);
    pool.BatchAddTask({a, b, c});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // c is the end of the chain, so its result comes last; the limit of 10 seconds turns a hang
    // into a failed check.
    while (c->GetResultText().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pool.StopAll();
    EXPECT_EQ(1, a->runs.load());
    EXPECT_EQ(0, b->runs.load());
    EXPECT_EQ(0, c->runs.load());
    EXPECT_EQ(9108, b->GetResultCode());
    EXPECT_EQ(9108, c->GetResultCode());
    // The text says that the task it depends on failed and that it is no longer run.
    EXPECT_EQ(L"依赖任务失败，不再执行。", c->GetResultText());
}

TEST(TaskDependencies, ACancelledPrerequisiteIsNotASuccess) {
    auto a = Make(FolderTask(L"/R/a", true));
    auto b = Make(FolderTask(L"/R/a/b", true));
    BuildTaskDependencies({a, b}, false);
    a->Cancel();
    EXPECT_EQ(0, a->Run());
    EXPECT_EQ(8, a->GetResultCode());
    EXPECT_EQ(0, a->runs.load());
    // No pool is at work here, so the release is done by hand. It has to come before b runs on
    // this same thread, or b would wait for a signal nobody sends.
    a->ReleaseReliers(0);
    EXPECT_EQ(0, b->Run());
    EXPECT_EQ(9108, b->GetResultCode());
}

TEST(TaskDependencies, StopAllAndClearNeverHangOnAPrerequisiteThatWillNotRun) {
    // A prerequisite that blocks its worker, a dependant waiting for it and a second one
    // waiting for a prerequisite that is dropped from the queue.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto blocker = std::make_shared<FnRunner>(FolderTask(L"/R/a", true), [gate](FnRunner& self) {
        // The wait goes in steps of 10 ms so that the stop flag is noticed even though the gate
        // stays closed.
        while (gate.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && !self.m_nStop) {
        }
        return self.m_nStop ? 0 : 1;
    });
    auto child = Make(FolderTask(L"/R/a/b", true));
    BuildTaskDependencies({blocker, child}, false);

    CThreadPoolManager pool(2);
    pool.BatchAddTask({blocker, child});
    // The pause gives both workers time to take their task, so that StopAll meets one blocked and
    // one waiting runner.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // StopAll runs on another thread so that a hang shows as a timeout. The gate is opened
    // afterwards in any case, since the future of std::async waits for its thread when destroyed.
    auto stopped = std::async(std::launch::async, [&pool] { pool.StopAll(); });
    EXPECT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(10)));
    release.set_value();
    EXPECT_EQ(0, child->runs.load());

    auto never = Make(FolderTask(L"/R/x", true));
    auto waiting = Make(FolderTask(L"/R/x/y", true));
    BuildTaskDependencies({never, waiting}, false);
    CThreadPoolManager other(1);
    // The pool's only thread is kept busy, so that the prerequisite is still queued when it is
    // dropped (an idle thread took it at once and ran it beside the check below).
    std::promise<void> done;
    std::shared_future<void> busy = done.get_future().share();
    other.AddTask(false, std::make_shared<FnRunner>(FolderTask(L"/R/h", true), [busy](FnRunner& self) {
        while (busy.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && !self.m_nStop) {
        }
        return 1;
    }));
    other.AddTask(false, never);
    other.ClearAllTask();  // the prerequisite is dropped before it is handed out
    // The dependant runs on the test's own thread, so it returns only if dropping the prerequisite
    // released it as failed.
    EXPECT_EQ(0, waiting->Run());
    EXPECT_EQ(9108, waiting->GetResultCode());
    done.set_value();
    other.StopAll();
}
