/*
 * Runs the sync engine's life cycle and its rounds on one dedicated round thread. SyncOnce hands a
 * reason to that thread, which prepares the root list if the reason calls for it, then pops root
 * requests one at a time, runs a pass for each and waits until the queued runners finish. Task
 * completions come back through an observer as a counter that wakes this wait, or start a verify
 * round when no round is working. Round state is guarded by m_roundLock, the runner pool by
 * m_poolLock and batch ends by m_tasksLock; m_poolLock is not to be taken while m_roundLock is
 * held. Start builds the parts in dependency order, and Stop signals everything that waits before
 * it joins and releases them.
 */
#include "corvane/SyncManager/SyncManager.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "corvane/AsyncTaskRunner.h"
#include "corvane/DirectoryMonitor/AccountDbIntakeTables.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/DirectoryMonitor/DirectoryChangesMonitor.h"
#include "corvane/DirectoryMonitor/IntakeHost.h"
#include "corvane/NotifyCenter.h"
#include "corvane/OverLayIconMgr/OverLayIconMgr.h"
#include "corvane/PushOperation/SioPushClient.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/SyncManager/EngineReport.h"
#include "corvane/SyncNotifyArgs.h"
#include "corvane/SyncResult.h"
#include "corvane/TaskRunner/Runners/SyncTaskBaseRunner.h"
#include "corvane/TaskRunner/Runners/SyncTaskManager.h"
#include "corvane/TaskRunner/Runners/SyncTaskRunners.h"
#include "corvane/TaskRunner/Runners/TaskDependencies.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "corvane/planning/TaskHandler.h"
#include "corvane/scan/sync_roots.h"
#include "src/user_db/db_functions.h"
#include "src/user_db/user_db_impl.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/UserContext.h"

using tessary::filesystem::change_xfiles;
using tessary::filesystem::snapshot_ptr;
using tessary::filesystem::sync_repertory_manager;
using tessary::filesystem::sync_repertory_ptr;
namespace fs = boost::filesystem;

namespace {

// Folds A-Z and turns "\" into "/".
std::wstring KeyOf(const std::wstring& path) {
    std::wstring key = ToLowerW(path);
    std::replace(key.begin(), key.end(), L'\\', L'/');
    return key;
}

// An empty path becomes "/", which is why the callers test for an empty folder before they call
// this.
std::wstring WithSlash(std::wstring path) {
    if (path.empty() || path.back() != L'/') path += L'/';
    return path;
}

// The instance is created in Start, once the log folder is known.
sync_repertory_manager* Registry() { return sync_repertory_manager::instance(); }

}  // namespace

// ---- verify-pass limit ----

VerifyVerdict DecideVerifyPass(int retryCount, int failed, int lastFailed, bool retryingFailed, bool requestsPending) {
    // In the retry pass the third verify of a root is the last, whatever the counts.
    if (retryingFailed && retryCount >= 3) return kVerifyGiveUp;
    // Without progress a root stops at its second pass; a third pass (after progress at the
    // second) goes on once more, and a later one without progress stops it.
    const bool noProgress = lastFailed > 0 && failed >= lastFailed;
    // With failures 5, 5 the root stops at pass 2. With 5, 3, 3, 3 pass 2 shows progress, pass 3
    // is let through although nothing improved, and pass 4 stops. A lastFailed of 0 never counts
    // as a lack of progress.
    if (!retryingFailed && noProgress && (retryCount == 2 || retryCount > 3)) {
        // While other roots wait, this one is only set aside for the later retry; with none
        // waiting there is nothing left to go on to.
        return requestsPending ? kVerifyNextRoot : kVerifyGiveUp;
    }
    // Reached by the first verify of a root in either mode, and by the second one in the retry
    // pass even without progress.
    return kVerifyGoOn;
}

// ---- the engine's parts handed down ----

// Overlay marks, the change filter's release of downloads, the per-root runner counts and the
// end of a batch.
class SyncManager::TaskObserver : public SyncTaskManager::Observer {
public:
    explicit TaskObserver(SyncManager* owner) : m_owner(owner) {}
    void OnItemCompleted(SyncTaskManager*, const SyncTaskItemPtr& item) override {
        if (item) {
            OverLayIconMgr::GetInstance()->OnItemFinished(item->up ? 1 : 0, item->state.load(), item->full_path);
            m_owner->m_filter->OnItemFinished(item->up ? 1 : 0, item->full_path);
            // Items without a table name are not tied to a root's runner count, so there is
            // nothing to lower for them.
            if (!item->table_name.empty()) m_owner->m_syncRootCounter.Decrease(item->table_name);
        }
    }
    // A list stopped by a full disk or the network, or emptied by a cancel, posts no end of
    // batch: the round's wait learns it here.
    void OnRunningListEmpty(SyncTaskManager*) override { m_owner->WakeRoundWait(); }
    void OnAllItemsFinished(SyncTaskManager*) override {
        // Moved to the async pool so that the thread reporting the end of the batch does not start
        // a round itself. The job counts in m_asyncJobs, so WaitIdle and Stop take it into
        // account.
        m_owner->RunAsync(L"SyncManager::TellTaskFinish", [] { SyncManager::TellTaskFinish(); });
    }

private:
    SyncManager* m_owner;
};

// What the change monitors, the change filter and the excluded folders ask of the engine.
class SyncManager::IntakeHost : public IChangeIntakeHost {
public:
    explicit IntakeHost(SyncManager* owner) : m_owner(owner) {}
    void NotifyLocalChange() override {
        m_owner->Post(new CNotifySyncStartArgs(SYNC_REASON_LOCAL_CHANGE));
    }
    void NotifyRootRenamed(const std::wstring& oldPath, const std::wstring& newPath) override {
        auto* args = new CNotifyRenameRootDirArgs();
        args->m_strOldPath = oldPath;
        args->m_strNewPath = newPath;
        m_owner->Post(args);
    }
    void AddSyncingPath(const std::wstring& path) override { OverLayIconMgr::GetInstance()->AddSyncingPath(path); }
    // Returns the folder as a comparison key, lower-cased and ending in "/". An unset folder stays
    // empty, because with a slash added it would look like the file system root.
    std::wstring SharedSpaceFolder() override {
        const std::wstring dir = RizoDaduCommonFunc::GetSyncDirs().public_dir;
        return dir.empty() ? dir : WithSlash(KeyOf(dir));
    }
    // The path is ignored: whatever folder asks, the request is for a full round.
    void RequestFullRound(const std::wstring&) override { m_owner->SyncOnce(SYNC_REASON_FULL); }
    bool IsInCacheFolder(const std::wstring& path) override { return OverLayIconMgr::IsInCacheFolder(path); }
    bool IsAesDownFile(const std::wstring& path) override { return OverLayIconMgr::IsAesDownFile(path); }
    bool IsAesUpFile(const std::wstring& path) override { return OverLayIconMgr::IsAesUpFile(path); }
    bool IsNoPermissionPath(const std::wstring& path) override { return OverLayIconMgr::IsNoPermissionPath(path); }
    void AsyncRun(std::function<void()> work, const std::string& description) override {
        m_owner->RunAsync(FromUtf8(description).c_str(), std::move(work));
    }
    void ResetSyncPathTableOpver() override { SyncManager::ResetSyncPathTableOpver(); }
    // Both halves are needed: a round can be preparing with no task in the list, and listed tasks
    // can still run when no round does.
    bool IsSyncBusy() override { return m_owner->IsRoundRunning() || m_owner->IsSyncTaskRunning(); }
    void CancelCurrentSync(bool silent) override { m_owner->CancelCurrentSync(silent); }
    void SyncOnce(int reason) override { m_owner->SyncOnce(reason); }

private:
    SyncManager* m_owner;
};

// What a root's pass asks of the manager.
class SyncManager::PassHost : public IRootPassHost {
public:
    explicit PassHost(SyncManager* owner) : m_owner(owner) {}
    void Post(CNotifyArgs* args) override { m_owner->Post(args); }
    // Returns false when there is no pool, either before Start or after Stop has taken it away.
    // The lock is held over the whole hand-over, so Stop cannot remove the pool halfway through a
    // batch.
    bool QueueRunners(const std::vector<std::shared_ptr<CTaskBase>>& batch) override {
        std::lock_guard<std::mutex> lock(m_owner->m_poolLock);
        if (!m_owner->m_pTaskThreadPool) return false;
        m_owner->m_pTaskThreadPool->BatchAddTask(batch);
        return true;
    }
    void ClearRootExcludedItems(const std::wstring& name, const std::string& xid) override {
        m_owner->ClearRootExcludedItems(name, xid);
    }
    bool IsSyncTaskRunning() override { return m_owner->IsSyncTaskRunning(); }
    std::int64_t Now() override { return m_owner->Now(); }
    bool MatchFilterRule(const std::wstring& path) override { return m_owner->m_filter->IsMatchFilterRule(path); }
    std::shared_ptr<CTaskRunnerContext> RunnerContext() override { return m_owner->m_runnerContext; }

private:
    SyncManager* m_owner;
};

// ---- life cycle ----

SyncManager& SyncManager::GetInstance() {
    static SyncManager instance;
    return instance;
}

// The pass host lives as long as the manager, unlike the task observer, which Start creates and
// Stop destroys.
SyncManager::SyncManager()
    : m_filter(ChangeFilterManager::GetInstance()),
      m_excludedFolders(ExcludeFoldersManager::GetInstance()),
      m_runnerContext(CTaskRunnerContext::GetInstance()),
      m_passHost(new PassHost(this)) {
    // A steady clock is the default, so a change of the system time cannot make measured intervals
    // jump or go negative.
    m_clock = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
}

// Stop returns at once if the engine is not running. The async pool is stopped separately because
// its jobs capture this manager and must not outlive it.
SyncManager::~SyncManager() {
    Stop(false);
    m_asyncPool.StopAll();
}

void SyncManager::SetClock(Clock clock) { m_clock = std::move(clock); }
void SyncManager::SetPushAddress(const std::string& address) { m_pushAddress = address; }
std::int64_t SyncManager::Now() { return m_clock(); }

void SyncManager::Post(CNotifyArgs* args) { CNotifyCenter::GetInstance().PostNotify(args); }

void SyncManager::PostEvent(const char* name) { Post(new CNotifyArgs(name)); }

// Lists the public folder before the private one, in the key form of lower case with a closing
// slash; folders that are not set are left out.
std::vector<std::wstring> SyncManager::SpaceFoldersLower() {
    const RizoDaduCommonFunc::SyncDirs dirs = RizoDaduCommonFunc::GetSyncDirs();
    std::vector<std::wstring> folders;
    for (const std::wstring& d : {dirs.public_dir, dirs.private_dir}) {
        if (!d.empty()) folders.push_back(WithSlash(KeyOf(d)));
    }
    return folders;
}

// A second call while the engine runs is ignored, including its new thread count and parts. The
// steps below depend on each other: hosts are attached before the monitors start, the pool exists
// before the first SyncOnce, and the root registry is created before the first round is asked for.
void SyncManager::Start(int threadCount, SyncEngineParts parts) {
    if (m_bIsRuning) return;
    LogTools::WriteLogA("SyncManager::Start调用");
    m_bIsRuning = true;
    // A previous Stop leaves this flag and the break-try flag set, so a restart has to clear them
    // or the first round would be interrupted at once.
    m_bStopSync = false;
    GLobalData::GetInstance().SetBreakTry(false);
    GLobalData::GetInstance().SetStopRequests(false);
    m_passState.noPermission.Clear();

    // The filter rules and excluded folders live in the account database opened before Start.
    InstallAccountDbIntakeTables();
    m_filter->LoadFilterFromDb();
    const RizoDaduCommonFunc::SyncDirs dirs = RizoDaduCommonFunc::GetSyncDirs();
    m_filter->SetSpaceFolders({dirs.private_dir, dirs.public_dir});

    m_parts = std::move(parts);
    // The intake host survives a Stop and is reused by the next Start; DetachParts only takes it
    // away from the filter and the excluded folders.
    if (!m_intakeHost) m_intakeHost.reset(new IntakeHost(this));
    AttachParts();
    if (!m_taskObserver) {
        m_taskObserver.reset(new TaskObserver(this));
        SyncTaskManager::GetInstance().AddObserver(m_taskObserver.get());
    }

    // Changes can arrive from here on, but SyncOnce refuses requests until the pool below exists.
    // The full round requested later in Start follows in any case.
    StartMonitors();

    {
        std::lock_guard<std::mutex> lock(m_poolLock);
        m_nThreadCount = threadCount;
        m_pTaskThreadPool.reset(new CThreadPoolManager(m_nThreadCount, LibraryPoolLogSwitches()));
    }
    {
        // Set before the thread exists. An exit flag left over from the last Stop would end the
        // new round thread immediately; -1 stands for "no request" in both reasons.
        std::lock_guard<std::mutex> lock(m_roundLock);
        m_roundThreadExit = false;
        m_startReason = -1;
        m_nextReason = -1;
    }
    m_pSyncThread = std::thread(&SyncManager::RoundThread, this);
    LogTools::WriteLogA("syncThread Idle signal finished!");

    // The cache path is joined without a separator, so it has to end in one: "/c/" gives
    // "/c/log/snapshot".
    const std::string logFolder = ToUtf8(dirs.cache) + "log/snapshot";
    boost::system::error_code ec;
    fs::create_directories(logFolder, ec);
    if (ec) SM_REPORT("创建日志根目录失败：" + ec.message());
    sync_repertory_manager::create_instance(logFolder);
    // Readers of the roots (hosts, the overlay, the file manager's dialogs) find them from the
    // start, not only after the first round has loaded them.
    {
        TessaryError loadError;
        // A failure is only reported, since the first round reloads the roots again after
        // preparing them.
        if (!Registry()->reload(SYNC_REASON_FULL, loadError)) SM_REPORT_W(L"加载同步节点是出错：" + loadError.message);
    }

    // No download runs yet: what a killed process left of one goes now.
    RemoveStaleDownloads();
    SyncTaskManager::GetInstance().m_nDoneCount = 0;
    SyncOnce(SYNC_REASON_FULL);

    m_pushOpQueue.reset(new CPushSyncOperatorQueue());
    // The handler answers true even while stopping, when the roots are dropped. Otherwise they are
    // copied into an async job, so the queue is not held up while they are processed.
    m_pushOpQueue->SetRootsHandler([this](const CPushSyncOperatorQueue::RootMap& roots) {
        if (m_isStopping) return true;
        RunAsync(L"push root process", [this, roots] { push_root_process_thread_func(roots); });
        return true;
    });
    // Connecting runs on the async pool so that Start does not wait for it.
    RunAsync(L"start push client", [this] { StartPushClient(); });
    m_pushOpQueue->Start();
}

// Connects the intake host, the runner context and the overlay icons to this engine. It must run
// before the monitors start, because their callbacks go through the filter and its host.
void SyncManager::AttachParts() {
    m_filter->AttachHost(m_intakeHost.get());
    m_excludedFolders->AttachHost(m_intakeHost.get());
    CRunnerSeams seams;
    seams.changeFilter = m_filter;
    seams.excludedFolders = m_excludedFolders;
    seams.peerhopSearch = m_parts.peerhopSearch;
    seams.sleeper = m_parts.runnerSleeper;
    m_runnerContext->SetSeams(seams);
    // The overlay states of synced items come from the engine's runner context.
    const std::shared_ptr<CTaskRunnerContext> context = m_runnerContext;
    OverlayHost overlay;
    // Each callback holds its own shared pointer to the context, so the context lives at least as
    // long as the overlay host that uses it.
    overlay.table_name_by_local_path = [context](const std::wstring& p) { return context->GetTableNameByLocalPath(p); };
    overlay.table_name = [context](const std::string& key) { return context->GetTableName(key); };
    overlay.root_relative_path = [context](const std::wstring& p) { return context->GetRootRelativePath(p); };
    OverLayIconMgr::GetInstance()->SetHost(overlay);
}

// Undoes AttachParts in reverse order, putting empty hosts and seams in place of the engine's.
// Stop calls it after the pool and the monitors have ended.
void SyncManager::DetachParts() {
    OverLayIconMgr::GetInstance()->SetHost(OverlayHost());
    m_runnerContext->SetSeams(CRunnerSeams());
    m_excludedFolders->AttachHost(nullptr);
    m_filter->AttachHost(nullptr);
}

void SyncManager::StartMonitors() {
    const RizoDaduCommonFunc::SyncDirs dirs = RizoDaduCommonFunc::GetSyncDirs();
    const struct {
        const std::wstring* folder;
        bool isPublic;
        std::unique_ptr<CDirectoryChangesMonitor>* slot;
    } monitors[] = {{&dirs.private_dir, false, &m_pPrivateMonitor}, {&dirs.public_dir, true, &m_pPublicMonitor}};
    for (const auto& m : monitors) {
        if (m.folder->empty()) continue;
        // Copied into a local so that the callback captures the value; the table entry it comes
        // from is gone when this method returns.
        const bool isPublic = m.isPublic;
        ChangeFilterManager* filter = m_filter;
        std::unique_ptr<CDirectoryChangesMonitor> monitor(new CDirectoryChangesMonitor(
            [this, isPublic](FileActionList& actions) { FileChangeNotifyHandle(actions, isPublic); }, *m_intakeHost,
            *filter, CDirectoryChangesMonitor::kReleaseTickMs, m_parts.settleClock));
        // Runs the change filter over a batch of actions, which lets it take out entries before
        // they are handled.
        monitor->AddActionFilter([filter](FileActionList& actions) { filter->FilterActions(actions); });
        // Watched with its real case; the lower-cased form is a comparison key only.
        std::wstring folder = *m.folder;
        while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
        monitor->StartMonitor(folder);
        // Taken after StartMonitor, so starting does not block the other users of the slots, and
        // they never find a monitor that has not been started.
        std::lock_guard<std::mutex> lock(m_monitorLock);
        *m.slot = std::move(monitor);
    }
}

void SyncManager::SettleClockAdvanced() {
    std::lock_guard<std::mutex> lock(m_monitorLock);
    for (auto* slot : {&m_pPrivateMonitor, &m_pPublicMonitor}) {
        if (*slot) (*slot)->ClockAdvanced();
    }
}

// Moves the monitors out under the lock and stops them without it, because SettleClockAdvanced and
// PendingLocalChanges take the same lock and would otherwise wait for the whole shutdown.
void SyncManager::StopMonitors() {
    std::unique_ptr<CDirectoryChangesMonitor> monitors[2];
    {
        std::lock_guard<std::mutex> lock(m_monitorLock);
        monitors[0] = std::move(m_pPrivateMonitor);
        monitors[1] = std::move(m_pPublicMonitor);
    }
    for (auto& monitor : monitors) {
        if (monitor) monitor->StopMonitor();
    }
}

// Ends the engine from the outside in: first the flags and cancels, then the sources of new work
// (push and monitors), then the round thread, the pool and the remaining jobs, and last the
// observers and hosts those used.
void SyncManager::Stop(bool notify) {
    LogTools::WriteLogA("SyncManager::Stop调用");
    if (!m_bIsRuning) {
        LogTools::WriteLogA("SyncManager::Stop调用结束,m_bIsRuning == false");
        return;
    }
    // Set first: from now on SyncOnce refuses requests, the push handler drops its roots and the
    // round thread does not take up a follow-up round.
    m_isStopping = true;
    // Everything that waits or retries is told first, so that what follows ends quickly.
    m_bStopSync = true;
    GLobalData::GetInstance().SetBreakTry(true);
    // Remote calls under way end now instead of when the server answers.
    GLobalData::GetInstance().SetStopRequests(true);
    SyncTaskManager::GetInstance().m_bStop = true;
    SyncTaskManager::GetInstance().CancelAllTasks();
    {
        std::lock_guard<std::mutex> lock(m_roundLock);
        m_nextReason = -1;
    }
    WakeRoundWait();

    LogTools::WriteLogA("SyncManager::Stop等待PUSH连接退出");
    if (m_pushOpQueue) m_pushOpQueue->Stop();
    StopPushClient();
    LogTools::WriteLogA("SyncManager::StopPUSH连接退出完毕");
    StopMonitors();

    LogTools::WriteLogA("SyncManager::Stop等待同步线程退出");
    LogTools::WriteLogA("Begin wait syncThread Idle ...");
    {
        std::lock_guard<std::mutex> lock(m_roundLock);
        // Set under the lock the round thread tests it with, so the thread cannot fall asleep
        // between its test and the notification below.
        m_roundThreadExit = true;
    }
    m_roundRequest.notify_all();
    // A running round leaves by exception at its next interruption point or in its wait for tasks,
    // which is why the stop flags and the wake-up come before this join.
    if (m_pSyncThread.joinable()) m_pSyncThread.join();
    LogTools::WriteLogA("End wait syncThread Idle!");
    LogTools::WriteLogA("SyncManager::Stop同步线程退出完毕");
    m_bIsRuning = false;

    // The pool ends its running runners before the objects they use go.
    std::unique_ptr<CThreadPoolManager> pool;
    {
        std::lock_guard<std::mutex> lock(m_poolLock);
        // Once the pool is moved out, SyncOnce, QueueRunners and AdjustThreadCount find none and
        // return. StopAll then runs without m_poolLock, so a thread that needs the lock is not
        // blocked by it.
        pool = std::move(m_pTaskThreadPool);
    }
    if (pool) pool->StopAll();
    pool.reset();
    // Jobs already on the async pool (push roots, clean-up) finish before the queue goes.
    {
        std::unique_lock<std::mutex> lock(m_roundLock);
        m_activityCv.wait_for(lock, std::chrono::seconds(6), [this] { return m_asyncJobs == 0; });
    }
    m_pushOpQueue.reset();
    // Batch threads past their first step run to their end; wait for them briefly.
    {
        std::unique_lock<std::mutex> lock(m_roundLock);
        // Bounded like the wait before it, so the two together add at most 11 seconds to a stop.
        m_activityCv.wait_for(lock, std::chrono::seconds(5), [this] { return m_batchThreads == 0; });
    }

    if (m_taskObserver) {
        // The task list holds a raw pointer to the observer, so it is removed before the observer
        // is destroyed, and after the pool has ended the runners whose completions it receives.
        SyncTaskManager::GetInstance().RemoveObserver(m_taskObserver.get());
        m_taskObserver.reset();
    }
    DetachParts();
    m_parts = SyncEngineParts();
    m_syncRootCounter.Clear();
    // The engine's calls have ended: the library serves the program's other calls again.
    GLobalData::GetInstance().SetStopRequests(false);
    // Posted after the teardown, so a listener learns of the stop when the threads and hosts are
    // already gone.
    if (notify) PostEvent(NOTIFY_SYNC_STOP);
    m_isStopping = false;
}

// Ends the current round and its tasks but keeps the engine running: the round thread, the pool
// and the monitors stay, and a later SyncOnce starts a new round.
void SyncManager::CancelCurrentSync(bool silent) {
    {
        std::lock_guard<std::mutex> lock(m_roundLock);
        // Without this the round thread would go straight from the cancelled round into the
        // follow-up round.
        m_nextReason = -1;
        // Set only for a running round. SyncOnce and the step to a follow-up round clear it again,
        // so a cancel does not reach into the next round.
        if (m_roundRunning) m_bStopSync = true;
    }
    WakeRoundWait();
    GLobalData::GetInstance().SetBreakTry(true);
    SyncTaskManager::GetInstance().m_bStop = true;
    SyncTaskManager::GetInstance().CancelAllTasks();
    {
        std::lock_guard<std::mutex> lock(m_poolLock);
        // Drops the runners that have not started. The overlay marks are moved under the same
        // lock, so QueueRunners cannot add a batch between the two steps.
        if (m_pTaskThreadPool) {
            m_pTaskThreadPool->ClearAllTask();
            OverLayIconMgr::GetInstance()->MoveSyncingToPaused();
        }
    }
    if (!silent) PostEvent(NOTIFY_SYNC_STOP);
    m_syncRootCounter.Clear();
}

void SyncManager::AdjustThreadCount(unsigned n) {
    std::lock_guard<std::mutex> lock(m_poolLock);
    if (!m_pTaskThreadPool) return;
    // The count is held between 1 and 8: 0 becomes 1 and 12 becomes 8. The comparison below uses
    // the limited value, so asking for 12 with 8 threads already running changes nothing.
    const int count = static_cast<int>(std::min(8u, std::max(1u, n)));
    if (count == m_nThreadCount) return;
    const int old = m_nThreadCount;
    m_nThreadCount = count;
    LogTools::WriteLogA("调整线程数目为：%d", count);
    m_pTaskThreadPool->AdjustThreadCount(static_cast<unsigned>(count));
    SyncTaskManager::GetInstance().OnThreadCountChanged(old, count);
}

bool SyncManager::IsSyncTaskRunning() { return !SyncTaskManager::GetInstance().IsRunningListEmpty(); }

bool SyncManager::IsRoundRunning() {
    std::lock_guard<std::mutex> lock(m_roundLock);
    return m_roundRunning;
}

// Returns false when the time runs out first. The three values are changed and signalled under
// m_roundLock, so the end of the last activity is not missed.
bool SyncManager::WaitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_roundLock);
    return m_activityCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return !m_roundRunning && m_asyncJobs == 0 && m_batchThreads == 0; });
}

// Raises the given counter and returns a token that lowers it when its last copy goes. The token
// must not be released while m_roundLock is held, because its deleter takes that lock.
std::shared_ptr<void> SyncManager::EnterActivity(int SyncManager::*counter) {
    {
        std::lock_guard<std::mutex> lock(m_roundLock);
        ++(this->*counter);
    }
    // The token holds no object, but a shared_ptr runs its custom deleter for a null pointer too,
    // and that is what lowers the counter.
    return std::shared_ptr<void>(nullptr, [this, counter](void*) {
        // Told under the lock: once a waiter sees the count drop, a detached thread no longer
        // touches the manager.
        std::lock_guard<std::mutex> lock(m_roundLock);
        --(this->*counter);
        m_activityCv.notify_all();
    });
}

void SyncManager::RunAsync(const wchar_t* description, std::function<void()> work) {
    // The job counts until it ran, or until the pool dropped it unrun.
    std::shared_ptr<void> job = EnterActivity(&SyncManager::m_asyncJobs);
    CAsynCaller::AsyncRun(description, &m_asyncPool, [job, work]() mutable {
        work();
        // Released right after the work, so the count does not depend on how long the pool keeps
        // the finished function object.
        job.reset();
    });
}

// Does nothing before the first Start, when there is no intake host yet.
void SyncManager::DiscardShellFolderActions() {
    if (m_intakeHost) m_intakeHost->DiscardShellFolderActions();
}

void SyncManager::WakeRoundWait() {
    // Taken so that a waiter between its test and its wait does not miss the call.
    { std::lock_guard<std::mutex> lock(m_tasksLock); }
    m_tasksCv.notify_all();
}

// Adds the batch threads still running to what both monitors hold: 1 thread with 2 and 3 pending
// changes gives 6. The two locks are taken one after the other, so the sum is not a snapshot of a
// single moment.
std::size_t SyncManager::PendingLocalChanges() {
    std::size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(m_roundLock);
        // A negative count would turn into a huge number when converted to size_t, hence the lower
        // bound of 0.
        n = static_cast<std::size_t>(std::max(0, m_batchThreads));
    }
    std::lock_guard<std::mutex> lock(m_monitorLock);
    for (auto* slot : {&m_pPrivateMonitor, &m_pPublicMonitor}) {
        if (*slot) n += (*slot)->PendingCount();
    }
    return n;
}

void SyncManager::ReportProgress(const std::string& text) {
    // The text is passed as an argument and not as the format, so a percent sign in a file name is
    // printed as it is.
    LogTools::WriteLogA("%s", text.c_str());
    Post(new CNotifySyncProgressArgs(text));
}

void SyncManager::PostSyncFinish() {
    PostEvent(NOTIFY_SYNC_FINISH);
    OverLayIconMgr::GetInstance()->DelAllOverlapIconPathes();
}

// The end of a batch goes one of two ways. During a round it wakes WaitTaskFinishCurRoot; outside
// one nobody waits for it, so a verify round is started to check the result.
void SyncManager::TellTaskFinish() {
    SyncManager& self = GetInstance();
    LogTools::WriteLogA("All task finished ，run check sync");
    if (self.m_bSyncThreadWorking) {
        LogTools::WriteLogA("SyncManager::TellTaskFinish 通知根任务完成");
        {
            std::lock_guard<std::mutex> lock(self.m_tasksLock);
            // A counter and not a bare notification, so a batch that ends before the round thread
            // has begun to wait is still seen.
            ++self.m_tasksFinished;
        }
        self.m_tasksCv.notify_all();
    } else {
        LogTools::WriteLogA("SyncManager::TellTaskFinish 通知检查执行CHECK");
        self.SyncOnce(SYNC_REASON_VERIFY);
    }
}

// ---- rounds ----

void SyncManager::SyncOnce(int reason) {
    LogTools::WriteLogA("SyncManager::SyncOnce进入,同步原因:【%d:%s】", reason, SyncReasonText(reason));
    {
        // Not under m_roundLock: the pool's lock is taken before it elsewhere (a cancel drops
        // queued runners under it, and their end counts an async job).
        std::lock_guard<std::mutex> poolLock(m_poolLock);
        if (!m_pTaskThreadPool || m_isStopping) {
            SM_REPORT("同步任务线程池未初始化，逻辑异常");
            return;
        }
    }
    std::lock_guard<std::mutex> lock(m_roundLock);
    if (m_roundRunning) {
        // The running round starts one more when it ends; a list-rebuilding reason covers the
        // requests of any other.
        SM_REPORT("同步任务正在进行,略过通知下一根的同步");
        // The first request takes the empty slot. After that only a list-rebuilding reason can
        // displace one that is not, so a waiting list round is never lost to a later local change,
        // and several requests end in a single follow-up round.
        if (m_nextReason < 0 || (IsListReason(reason) && !IsListReason(m_nextReason))) m_nextReason = reason;
        return;
    }
    // The round thread takes the request.
    m_bStopSync = false;
    // Set here and not by the round thread, so a second call that arrives before the thread wakes
    // is already recorded as a follow-up.
    m_roundRunning = true;
    m_startReason = reason;
    m_roundRequest.notify_all();
}

// Tells whether a change made now is certain to be covered by a list round already on its way: one
// requested but not taken, one waiting as follow-up, or the current one while no root's pass has
// begun.
bool SyncManager::RoundWillListEveryRootFromNow() {
    std::lock_guard<std::mutex> lock(m_roundLock);
    if (!m_roundRunning) return false;
    if (m_startReason >= 0) return IsListReason(m_startReason);  // asked for, not yet taken
    if (m_nextReason >= 0 && IsListReason(m_nextReason)) return true;
    // Once the first pass has begun, a root may have been listed before the change, so the current
    // round no longer counts.
    return IsListReason(m_currentReason) && !m_passBegun;
}

// Takes one request at a time and runs it together with any follow-up rounds. The lock is held
// while the state is read or changed and released during a round, because the passes and SyncOnce
// need it.
void SyncManager::RoundThread() {
    std::unique_lock<std::mutex> lock(m_roundLock);
    for (;;) {
        m_roundRequest.wait(lock, [this] { return m_roundThreadExit || m_startReason >= 0; });
        // The exit flag wins over a request that is waiting at the same time.
        if (m_roundThreadExit) break;
        int reason = m_startReason;
        m_startReason = -1;
        m_currentReason = reason;
        m_passBegun = false;
        lock.unlock();
        for (;;) {
            // The round state is this thread's: a round that rebuilds the root list starts afresh.
            if (IsListReason(reason) && reason != SYNC_REASON_RETRY) {
                m_bRetryingFailed = false;
                m_failedRequests.clear();
            }
            ProMutilTootSync(reason);
            // Runs after failed and interrupted rounds as well, since ProMutilTootSync catches the
            // interruption itself.
            if (m_parts.roundCompleted) m_parts.roundCompleted();
            ++m_nRounds;
            lock.lock();
            // Tested under the same lock that later clears m_roundRunning, so a request either
            // lands here as a follow-up or finds the engine idle and starts a round. The running
            // flag stays set in between, so WaitIdle does not return between two linked rounds.
            if (m_nextReason >= 0 && m_bIsRuning && !m_isStopping) {
                reason = m_nextReason;
                m_nextReason = -1;
                m_currentReason = reason;
                m_passBegun = false;
                m_bStopSync = false;
                lock.unlock();
                continue;
            }
            break;
        }
        m_roundRunning = false;
        LogTools::WriteLogA("syncThread Idle signal finished!");
        m_activityCv.notify_all();
    }
    // A request taken after the stop began never runs.
    m_startReason = -1;
    m_roundRunning = false;
    m_activityCv.notify_all();
}

// Leaves a round from any depth by exception. It is called on the round thread inside the try
// block of ProMutilTootSync, which catches it there.
void SyncManager::InterruptionPoint() const {
    if (m_bStopSync) throw Interrupted();
}

// Runs one round: prepares the list, then handles requests until the queue is empty. The queue can
// grow meanwhile, because RetryFailed puts failed roots back into it.
void SyncManager::ProMutilTootSync(int reason) {
    m_bSyncThreadWorking = true;
    LogTools::WriteLogA("多根同步线程启动...同步原因:【%d:%s】", reason, SyncReasonText(reason));
    try {
        if (!PrepareRootList(reason)) {
            SM_REPORT("PrepareRootList失败");
        } else {
            for (;;) {
                InterruptionPoint();
                if (!SyncNextProcess()) {
                    // The requests left over belong to a round that has been given up; they are
                    // dropped so that the next round does not pick them up.
                    Registry()->clear_requests();
                    LogTools::WriteLogA("SyncRootProcess失败");
                    break;
                }
                if (Registry()->request_count() == 0) {
                    LogTools::WriteLogA("根处理完毕，退出循环");
                    break;
                }
            }
        }
    } catch (const Interrupted&) {
        if (Registry()) Registry()->clear_requests();
        LogTools::WriteLogA("收到线程中断命令，中断同步线程");
    }
    // From here on TellTaskFinish starts a verify round instead of counting for a waiter that no
    // longer exists.
    m_bSyncThreadWorking = false;
    LogTools::WriteZOzadaLogW(L"多根同步线程退出", LogTools::LEVEL_WARN, LOG_TYPE_COMMON);
}

// Remote, local and verify rounds work on the requests already queued and return at once. Other
// reasons update the roots, reload the registry and reset the runner context; if one of these
// steps fails the round ends without syncing a root.
bool SyncManager::PrepareRootList(int reason) {
    if (reason == SYNC_REASON_REMOTE_CHANGE) {
        LogTools::WriteLogA("Remote change ,don't need to prepare sync root list");
        return true;
    }
    if (reason == SYNC_REASON_LOCAL_CHANGE) {
        LogTools::WriteLogA("Local change ,don't need to prepare sync root list");
        return true;
    }
    if (reason == SYNC_REASON_VERIFY) {
        LogTools::WriteLogA("local change process finish run check ,don't need to prepare sync root list");
        return true;
    }
    TessaryError error;
    tessary::filesystem::sync_root_hooks rootHooks = tessary::filesystem::default_sync_root_hooks();
    ChangeFilterManager* filter = m_filter;
    // These hooks let the root preparation register paths in the same change filter the monitors
    // use, and take them out again.
    rootHooks.add_filter = [filter](const std::wstring& path) { filter->pushBack_filter(path); };
    rootHooks.remove_filter = [filter](const std::wstring& path, bool early) { filter->remove_filter(path, early); };
    if (!tessary::filesystem::prepare_sync_roots(error, rootHooks)) {
        SM_REPORT_W(L"同步根目录发生错误：" + error.message);
        // Only a network error asks for a later retry through an event; other errors are just
        // reported.
        if (sync_result::Network(error.detail)) {
            SM_REPORT("同步根目录发生网络错误，发送通知3分钟后重试");
            PostEvent(NOTIFY_SYNC_RESYNC_NET_FAILED);
        }
        return false;
    }
    InterruptionPoint();
    if (!Registry()->reload(reason, error)) {
        SM_REPORT_W(L"加载同步节点是出错：" + error.message);
        return false;
    }
    if (reason == SYNC_REASON_FULL) {
        std::wstring message;
        if (!CheckAccountMatchesDatabase(message)) {
            SM_REPORT_W(message);
            // The reload above belongs to a database that does not match the account, so its
            // requests are dropped before the error is posted.
            Registry()->clear_requests();
            Post(new CNotifySyncErrorArgs(message));
            return false;
        }
    }
    std::list<std::wstring> paths;
    Registry()->get_root_paths(paths);
    std::vector<std::wstring> roots;
    for (const std::wstring& p : paths) roots.push_back(ToLowerW(p));
    OverLayIconMgr::GetInstance()->set_power_sync_lists(roots);

    const std::shared_ptr<CTaskRunnerContext>& context = m_runnerContext;
    // Runners work with the context, so it is reset only when the task list is empty; otherwise
    // the round is given up.
    if (IsSyncTaskRunning()) {
        SM_REPORT("SyncTask is runing ,can't not reset runnerContext");
        return false;
    }
    SM_REPORT("spContext->Reset()调用");
    context->Reset();
    return true;
}

// Handles one request. True lets the round go on with whatever is still queued, while false ends
// it and drops the rest; each false is preceded by an error notice or a request for a full resync.
bool SyncManager::SyncNextProcess() {
    sync_repertory_ptr request = Registry()->pop_request();
    if (!request) {
        SM_REPORT("同步根已经处理完");
        return true;
    }
    if (EnableSync(request)) {
        const RootPassResult pass = SyncOneRoot(request);
        const bool ok = pass.ok;
        const bool noTasks = !pass.queued;
        const std::wstring& error = pass.error;
        // The round ends if the pass says it must, or if a root fails again in the retry pass
        // without queuing a task. With tasks queued, a failure in the retry pass goes to the
        // branch below instead.
        if (!pass.keepGoing || (!ok && m_bRetryingFailed && noTasks)) {
            LogTools::WriteLogA("同步出错，发送错误通知");
            Post(new CNotifySyncErrorArgs(error));
            return false;
        }
        if (!ok) {
            // Failed verify requests and roots failing in the retry pass are not remembered, so a
            // root is not retried without end.
            if (request->reason != SYNC_REASON_VERIFY && !m_bRetryingFailed) {
                m_failedRequests.push_back(request);
                LogTools::WriteLogA("记录当前失败根，继续同步下一根");
                // After the last root the failed ones are queued again, which keeps the loop in
                // ProMutilTootSync going.
                if (Registry()->request_count() == 0) RetryFailed();
            }
            return true;
        }
        if (noTasks) {
            if (Registry()->request_count() != 0) {
                LogTools::WriteLogA("开始同步下一根");
            } else if (RetryFailed() == 0) {
                LogTools::WriteLogA("SyncManager::SyncRootProcess同步完成，发送完成通知");
                PostSyncFinish();
            }
            return true;
        }
        // Blocks until the batch has ended. A cancel leaves this call by exception, so the lines
        // after it run only for a finished batch.
        WaitTaskFinishCurRoot();
        LogTools::WriteLogA("开始校验当前根同步结果");
        return true;
    }

    // Giving up on the root.
    std::vector<SyncTaskItemPtr> conflicts;
    // The message is chosen in order: a single conflict is named, several get a general text, then
    // comes the first failure's tip, and last a text about too many verify passes.
    SyncTaskManager::GetInstance().GetConflictItems(conflicts);
    std::wstring message;
    if (conflicts.size() == 1) {
        message = L"文件【" + conflicts[0]->name + L"】发生冲突且被占用，无法处理";
    } else if (conflicts.size() > 1) {
        message = L"多个文件发生冲突且被占用，无法处理";
    } else {
        std::wstring tip;
        int code = 0;
        SyncTaskManager::GetInstance().GetFailedTipMsg(tip, code);
        // Missing rights lead to a full resync instead of an error notice.
        if (!tip.empty() && sync_result::NoRight(code)) {
            SM_REPORT("权限不足,任务失败,发起一次全同步");
            PostEvent(NOTIFY_SYNC_RESYNC_FULL);
            return false;
        }
        message = tip.empty() ? std::wstring(L"校验同步结果次数超过限制，同步失败") : tip;
    }
    LogTools::WriteZOzadaLogW(message, LogTools::LEVEL_WARN, LOG_TYPE_COMMON);
    Post(new CNotifySyncErrorArgs(message));
    return false;
}

// Decides whether a request is worked on. The parameter is a reference because the request may be
// exchanged for the next root; false means that the round gives up.
bool SyncManager::EnableSync(sync_repertory_ptr& request) {
    SyncTaskManager& list = SyncTaskManager::GetInstance();
    if (request->reason != SYNC_REASON_VERIFY) {
        // A request other than a verify starts a new root, so its verify passes are counted from
        // zero.
        m_nRetryCount = 0;
        list.ResetStatistics();
        return true;
    }
    ++m_nRetryCount;
    const int failed = list.GetFailedCount();
    list.LogFailedTasks();
    const VerifyVerdict verdict =
        DecideVerifyPass(m_nRetryCount, failed, m_nLastFailedCount, m_bRetryingFailed, Registry()->request_count() != 0);
    if (verdict == kVerifyNextRoot) {
        // The root is kept for RetryFailed and its place is taken by the next request, whose
        // verify count starts from zero.
        m_failedRequests.push_back(request);
        m_nRetryCount = 0;
        LogTools::WriteZOzadaLogW(L"同步根【" + (request->root ? request->root->name : std::wstring()) +
                                      L"】重试次数超过限制,加入重试对列，开始同步下一根",
                                  LogTools::LEVEL_WARN, LOG_TYPE_COMMON);
        request = Registry()->pop_request();
        if (!request) return false;
        if (request->reason != SYNC_REASON_VERIFY) list.ResetStatistics();
        return true;
    }
    if (verdict == kVerifyGiveUp) {
        if (m_bRetryingFailed) {
            LogTools::WriteLogA("重试失败根时,重试当前根次数达到【%d】次,超过限制，同步失败，最终失败任务数【%d】", 3, failed);
            return false;
        }
        SM_REPORT("Last root failed, post error");
        OverLayIconMgr::GetInstance()->RefreshAllSyncFolder(true);
        LogTools::WriteLogA("重试次数达到【%d】次,超过限制，同步失败，最终失败任务数【%d】", m_nRetryCount, failed);
        return false;
    }
    LogTools::WriteLogA("第【%d】次重试同步,上次失败任务数【%d】,上上次失败任务数【%d】", m_nRetryCount, failed,
                        m_nLastFailedCount);
    // The first verify of a root always gets this far, so a count left by an earlier root is
    // overwritten before DecideVerifyPass compares it at pass 2.
    m_nLastFailedCount = failed;
    list.ResetStatistics();
    return true;
}

// Puts the failed roots back into the queue and returns how many there were: with two failed roots
// the first call gives 2 and the next one 0.
int SyncManager::RetryFailed() {
    if (m_failedRequests.empty()) return 0;
    for (const sync_repertory_ptr& r : m_failedRequests) {
        Registry()->push_request(r);
        LogTools::WriteZOzadaLogW(
            L"SyncManager::RetryFailed重试失败根:" + (r->root ? r->root->name : std::wstring()), LogTools::LEVEL_WARN,
            LOG_TYPE_COMMON);
    }
    const int n = static_cast<int>(m_failedRequests.size());
    // Stays set until a list-rebuilding round clears it. While it is set, SyncNextProcess adds no
    // failed root to the list, which limits the retry to one pass.
    m_bRetryingFailed = true;
    m_failedRequests.clear();
    return n;
}

// Waits for the end of the current batch. A finished batch is tested before the stop flags, so one
// that ended just before a cancel still counts as finished.
void SyncManager::WaitTaskFinishCurRoot() {
    LogTools::WriteLogA("WaitTaskFinishCurRoot 开始调用...");
    // Woken by the end of the batch, a stop, and the task list's report that it is empty (a
    // list stopped by a full disk or the network posts no end of batch); the bound only
    // guards against a wake-up that never comes.
    constexpr std::chrono::seconds kSafetyBound{30};
    std::unique_lock<std::mutex> lock(m_tasksLock);
    for (;;) {
        if (m_tasksFinished > 0) {
            // Uses up one batch end; a further one stays counted for the next wait.
            --m_tasksFinished;
            break;
        }
        if (m_bStopSync) throw Interrupted();
        // The task list stopped by itself and has run empty, so no batch end will come. Setting
        // the stop flag makes the rest of the round see the interruption too.
        if (SyncTaskManager::GetInstance().m_bStop && SyncTaskManager::GetInstance().IsRunningListEmpty()) {
            m_bStopSync = true;
            throw Interrupted();
        }
        // Waking up proves nothing by itself, whether by a signal, by chance or after 30 seconds,
        // so the loop tests all conditions again.
        m_tasksCv.wait_for(lock, kSafetyBound);
    }
    LogTools::WriteLogA("WaitTaskFinishCurRoot 调用结束!");
}

// ---- one root ----

RootPassResult SyncManager::SyncOneRoot(const sync_repertory_ptr& request) {
    {
        std::lock_guard<std::mutex> lock(m_roundLock);
        // Set before the pass reads anything, so RoundWillListEveryRootFromNow does not promise
        // that this round will still pick up a change made from now on.
        m_passBegun = true;
    }
    RootPassOptions options;
    options.dump = m_bDebugOn;
    CRootPass pass(*m_passHost, m_passState, m_syncRootCounter, m_bStopSync, options);
    RootPassResult result = pass.Run(request);
    result.runners.clear();  // the pool holds them; the round waits for the task list
    // The pass reports an interruption as a result; it is turned into the exception here so that
    // the round ends the same way as at an interruption point.
    if (result.interrupted) throw Interrupted();
    return result;
}
