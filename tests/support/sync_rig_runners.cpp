/*
 * Runs a round's planned tasks on one process-wide pool and turns their result codes into report
 * entries. RigStartRunners must come before RigExecute, which needs the pool. RigExecute builds
 * the runners, links their dependencies, queues them as one batch and polls the shared task list
 * until it drains, while RigReportLeftAlone adds further failures to the same report.
 * RigStopRunners ends the pool and clears the process-wide pause hook and statistics.
 */
#include "tests/support/sync_rig_runners.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/StrHelper.h"
#include "corvane/TaskRunner/Runners/RunnerSeams.h"
#include "corvane/TaskRunner/Runners/SyncTaskBaseRunner.h"
#include "corvane/TaskRunner/Runners/SyncTaskManager.h"
#include "corvane/TaskRunner/Runners/TaskDependencies.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"

namespace corvane_test {

namespace {

std::unique_ptr<CThreadPoolManager> g_pool;
// A round whose runners have not drained after this long (or twice their hand-out spacing, when
// that is longer) is reported as hanging.
constexpr auto kDrainLimit = std::chrono::seconds(120);

// A runner without a task item counts as finished, since it has no state to wait for; a failed
// item ends the wait just as a done one does.
bool Finished(const SyncTaskRunnerPtr& runner) {
    SyncTaskItemPtr item = runner->GetSyncTaskItem();
    if (!item) return true;
    const int state = item->state.load();
    return state == SyncTaskItem::STATE_DONE || state == SyncTaskItem::STATE_FAILED;
}

}  // namespace

void RigStartRunners(int threads, bool short_pauses) {
    // Ends an earlier device's pool first, which also resets the runner pause, so a device without
    // short pauses does not inherit the no-wait hook.
    RigStopRunners();
    g_pool.reset(new CThreadPoolManager(threads));
    if (short_pauses) {
        CThreadPoolManager::Pacing none;
        none.hand_out_ms = 0;
        none.idle_wake_ms = 0;
        g_pool->SetPacing(none);
        SetRunnerSleeper([](std::uint32_t) {});
    }
}

void RigStopRunners() {
    if (!g_pool) return;
    g_pool->StopAll();
    g_pool.reset();
    SetRunnerSleeper(nullptr);
    SyncTaskManager::GetInstance().ResetStatistics();
}

void RigReportLeftAlone(const tessary::filesystem::change_xfiles& remote, const std::wstring& root_path,
                        RoundReport& report) {
    for (const SyncTaskItemPtr& item : ReportItemsLeftAlone(remote.left_alone, root_path)) {
        ++report.failed;
        report.failures.push_back(ToUtf8(item->full_path) + ": " + std::to_string(item->result_code));
    }
}

void RigExecute(const std::string& root_key, const TaskDataList& tasks, RoundReport& report) {
    (void)root_key;
    SyncTaskManager& list = SyncTaskManager::GetInstance();
    list.m_bStop = false;
    std::shared_ptr<CTaskRunnerContext> context = CTaskRunnerContext::GetInstance();
    std::vector<SyncTaskRunnerPtr> runners;
    for (const CTaskDataPtr& task : tasks) {
        SyncTaskRunnerPtr runner = CreateSyncTaskRunner(task, context);
        if (runner) runners.push_back(runner);
    }
    if (runners.empty()) return;
    BuildTaskDependencies(runners, false);
    // Nothing has been queued at this point, so the whole batch counts as failed under a single
    // message: with 3 runners, failed is 3, failures gains one line and executed stays false.
    if (runners.front()->m_bDepends) {
        report.failed = static_cast<int>(runners.size());
        report.failures.push_back("the first runner waits for another: nothing queued");
        return;
    }
    report.executed = true;
    std::vector<std::shared_ptr<CTaskBase>> batch(runners.begin(), runners.end());
    g_pool->BatchAddTask(batch);

    const auto spacing = std::chrono::milliseconds(2 * CThreadPoolManager::kHandOutPauseMs) * runners.size();
    const auto deadline = std::chrono::steady_clock::now() + std::max<std::chrono::steady_clock::duration>(kDrainLimit, spacing);
    for (;;) {
        // Both tests must hold: an empty running list alone could also mean that queued runners
        // have not started yet.
        bool all = list.IsRunningListEmpty();
        for (const SyncTaskRunnerPtr& r : runners) all = all && Finished(r);
        if (all) break;
        if (std::chrono::steady_clock::now() > deadline) {
            report.failures.push_back("runners still running at the drain limit (a dependency wait that never ends?)");
            ++report.failed;
            list.CancelAllTasks();
            g_pool->ClearAllTask();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const SyncTaskRunnerPtr& r : runners) {
        SyncTaskItemPtr item = r->GetSyncTaskItem();
        const int code = item ? item->result_code : r->GetResultCode();
        // Codes 0 and 8 are not reported as failures; any other code adds a line.
        if (code == 0 || code == 8) continue;
        ++report.failed;
        report.failures.push_back(ToUtf8(r->GetTaskName()) + ": " + std::to_string(code));
    }
}

}  // namespace corvane_test
