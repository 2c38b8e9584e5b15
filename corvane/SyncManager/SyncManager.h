#pragma once
// The sync orchestrator: starts and stops the change monitors, the push client, the task pool
// and the round thread; a round takes the queued sync requests root by root, runs one
// CRootPass (scan, plan, dispatch) for each, waits for its tasks, verifies it by another pass
// and retries roots that failed once. Local changes and pushes come in as requests for single
// roots. Events go up through the notification centre's queue.
//
// A host builds the engine like this (tests/support/headless_host.cpp does, on a thread of
// its own standing in for the UI thread):
//   1. sign in and open the account database (user_db_holder) and set the sync folder;
//   2. on the UI thread: CNotifyCenter::GetInstance().Init(window), AddObserver(observer);
//   3. SyncManager::GetInstance().Start(threads, parts): the first full round starts at once;
//      parts carry what the host's other services give the engine (the LAN client's search and
//      its publishing of the roots after each round);
//   4. answer "sync.resync.full" with SyncOnce(SYNC_REASON_FULL), "sync.resync.root.not.allowed"
//      with SyncOnce(SYNC_REASON_ROOT_NO_PERMISSION) and "sync.resync.net.failed" with
//      SyncOnce(SYNC_REASON_NET_RETRY) 180000 ms later;
//   5. Stop(true) ends every thread Start began, then the notification centre goes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/AsyncTaskRunner.h"
#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "corvane/DirectoryMonitor/FileAction.h"
#include "corvane/PushOperation/PushSyncOperator.h"
#include "corvane/SyncManager/RootPass.h"
#include "corvane/SyncManager/SyncEngineParts.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "corvane/planning/TaskData.h"
#include "corvane/scan/sync_repertory_manager.h"
#include "platform/process_workers.h"

class CDirectoryChangesMonitor;
class ChangeFilterManager;
class CTaskRunnerContext;
class CNotifyArgs;
namespace SioPush {
class CSioPushClient;
}

// Sorts deepest first and appends "added" actions for the new parent folders a batch implies.
// spaceFolders: the space folders (lower case, "/" separators, closing "/"); knownFolder tells
// whether a folder is in its root's last synchronised tree.
void IntegrateChanges(FileActionList& actions, const std::vector<std::wstring>& spaceFolders,
                      const std::function<bool(const std::wstring& folder)>& knownFolder);
bool IsDeeperAction(const FileActionPtr& a, const FileActionPtr& b);

// The verify-pass limit of a root: go on verifying, set the root aside for the retry pass and
// take the next pending request, or give up. retryCount counts this pass (1 for the first);
// failed is the task list's failed count now, lastFailed the one of the previous pass.
enum VerifyVerdict { kVerifyGoOn, kVerifyNextRoot, kVerifyGiveUp };
VerifyVerdict DecideVerifyPass(int retryCount, int failed, int lastFailed, bool retryingFailed, bool requestsPending);

// What a batch of push roots asks of the engine. roots: root xid -> true when the root
// itself changed (added, removed or shared anew), false for a change inside it.
enum PushRootsAction {
    kPushNothing,
    kPushRemoteRound,  // a round for the requests queued
    kPushFullRound,    // a round that rebuilds the root list (now or after the running one)
    kPushAskFullRound  // nothing runs: the controller is asked for a full round
};
struct PushRootsSeams {
    enum Queued { kQueued, kUnknownRoot, kFailed };
    std::function<bool(const std::string& key)> rootBusy;  // the root has work in progress
    std::function<Queued(const std::string& key)> requestSync;
    std::function<bool(std::uint64_t xid)> blackListed;
    std::function<bool()> engineBusy;  // a round or tasks run
};
PushRootsAction PlanPushRoots(const std::map<std::uint64_t, bool>& roots, const PushRootsSeams& seams);

class SyncManager {
public:
    typedef std::function<std::int64_t()> Clock;  // milliseconds

    static SyncManager& GetInstance();

    void Start(int threadCount, SyncEngineParts parts = SyncEngineParts());
    void Stop(bool notify);
    void CancelCurrentSync(bool silent);
    // Starts a round, or, while one runs, has the round thread run one more for the reason
    // when it ends. Never waits for a round.
    void SyncOnce(int reason);
    void AdjustThreadCount(unsigned n);
    bool IsSyncTaskRunning();
    bool IsStopRequested() const { return m_bStopSync.load() != 0; }
    bool IsRunning() const { return m_bIsRuning.load(); }
    // A round thread exists.
    bool IsRoundRunning();
    void ReportProgress(const std::string& text);
    void PostSyncFinish();
    static void TellTaskFinish();

    // Local-change intake.
    void FileChangeNotifyHandle(const FileActionList& actions, bool isSharedSpace);
    void FileChangeProThread(FileActionList actions, bool isSharedSpace);

    // Push intake.
    void StartPushClient();
    void StopPushClient();
    void Push_MsgHandler(const std::string& message);
    void push_root_process_thread_func(const std::map<std::uint64_t, bool>& roots);
    static std::wstring GetPushTransportLogPath();

    // Excluded folders.
    void ClearRootExcludedItems(const std::wstring& name, const std::string& xidText);
    void ClearExcludedFoldersAsync(const std::map<std::uint64_t, ExcludeFolderList>& folders);
    void ClearExcludedFoldersWorker(const std::map<std::uint64_t, ExcludeFolderList>& folders);
    static void ResetSyncPathTableOpver();

    bool CheckAccountMatchesDatabase(std::wstring& message);

    // Waits until no round runs and the async pool is idle (tests and the host's stop).
    bool WaitIdle(int timeoutMs);
    // Local changes the monitors hold that have not yet been handed on as a batch, plus the
    // batches still being taken in (0: the watchers are idle).
    std::size_t PendingLocalChanges();
    // Completed rounds since Start (tests).
    int RoundCount() const { return m_nRounds.load(); }

    // Test seams: the clock of the no-permission back-off, the push client's address (empty:
    // the library's push server), and a replacement of the task pool's thread count.
    void SetClock(Clock clock);
    void SetPushAddress(const std::string& address);
    // The settle clock handed in SyncEngineParts moved: the monitors look at it now.
    void SettleClockAdvanced();
    // A round asked for or running will list every root's server changes after this moment.
    bool RoundWillListEveryRootFromNow();

    CSyncRootCounter& RootCounter() { return m_syncRootCounter; }

    std::atomic<bool> m_bDebugOn{false};

    // Back-off of a root refused with 1005: the first wait, doubled up to the last.
    static constexpr std::int64_t kNoPermissionFirstBackoffMs = RootPassState::kNoPermissionFirstBackoffMs;
    static constexpr std::int64_t kNoPermissionMaxBackoffMs = RootPassState::kNoPermissionMaxBackoffMs;

private:
    SyncManager();
    ~SyncManager();
    struct Interrupted {};

    void InterruptionPoint() const;
    void StartMonitors();
    void StopMonitors();
    // Runs the rounds SyncOnce asks for, from Start to Stop.
    void RoundThread();
    void ProMutilTootSync(int reason);
    bool PrepareRootList(int reason);
    bool SyncNextProcess();
    bool EnableSync(tessary::filesystem::sync_repertory_ptr& request);
    int RetryFailed();
    void WaitTaskFinishCurRoot();
    RootPassResult SyncOneRoot(const tessary::filesystem::sync_repertory_ptr& request);
    void Post(CNotifyArgs* args);
    void PostEvent(const char* name);
    // Counts one activity (an async job, a batch thread) until the token's last copy goes.
    std::shared_ptr<void> EnterActivity(int SyncManager::*counter);
    // Runs work on the async pool, counted until it ran or was dropped.
    void RunAsync(const wchar_t* description, std::function<void()> work);
    // Wakes the round's wait for its tasks (a stop, the list stopped).
    void WakeRoundWait();
    // Asks the shell extension for its recorded folder actions and drops them.
    void DiscardShellFolderActions();
    std::int64_t Now();
    std::vector<std::wstring> SpaceFoldersLower();
    // Hands the engine's parts to the objects that outlive it (the change filter, the excluded
    // folders, the overlay state manager, the runner context), and takes them back.
    void AttachParts();
    void DetachParts();

    std::atomic<bool> m_bSyncThreadWorking{false};
    std::atomic<bool> m_bIsRuning{false};
    std::unique_ptr<CThreadPoolManager> m_pTaskThreadPool;
    std::mutex m_poolLock;
    std::thread m_pSyncThread;     // the round thread
    // Under m_roundLock: a round was asked for and has not ended; the reason of one asked for
    // while none ran (the thread takes it), or while one ran (it runs after); the thread's end.
    bool m_roundRunning = false;
    int m_startReason = -1;
    int m_nextReason = -1;
    // Under m_roundLock: the reason of the round the thread runs, and whether one of its root
    // passes has begun (its server listing may predate a push subscription).
    int m_currentReason = -1;
    bool m_passBegun = false;
    bool m_roundThreadExit = false;
    std::condition_variable m_roundRequest;
    std::mutex m_roundLock;
    // Told when a round, an async job or a batch thread ends (WaitIdle, Stop).
    std::condition_variable m_activityCv;
    int m_nThreadCount = 6;
    // Round state, touched only by the round thread (other threads post requests through
    // SyncOnce and the registry): verify passes, failed roots, the passes' shared state.
    int m_nRetryCount = 0;
    int m_nLastFailedCount = 0;
    // Read by the round, the pass and the planning; set by Stop and CancelCurrentSync.
    TaskStopFlag m_bStopSync{0};
    std::mutex m_monitorLock;  // the two slots below
    std::unique_ptr<CDirectoryChangesMonitor> m_pPrivateMonitor;
    std::unique_ptr<CDirectoryChangesMonitor> m_pPublicMonitor;
    std::atomic<bool> m_isStopping{false};
    CThreadPoolManager m_asyncPool{2, LibraryPoolLogSwitches()};
    int m_asyncJobs = 0;  // under m_roundLock
    std::mutex m_pushClientMutex;
    std::shared_ptr<SioPush::CSioPushClient> m_pushClient;
    std::string m_pushAddress;
    std::unique_ptr<CPushSyncOperatorQueue> m_pushOpQueue;
    CSyncRootCounter m_syncRootCounter;
    std::vector<tessary::filesystem::sync_repertory_ptr> m_failedRequests;  // round thread
    bool m_bRetryingFailed = false;                                         // round thread
    // Posted by TellTaskFinish; waited for by the round thread.
    std::mutex m_tasksLock;
    std::condition_variable m_tasksCv;
    int m_tasksFinished = 0;
    std::atomic<int> m_nRounds{0};

    RootPassState m_passState;  // round thread, from pass to pass
    Clock m_clock;

    // The process-wide objects the engine works with (they live before and after it).
    ChangeFilterManager* const m_filter;
    ExcludeFoldersManager* const m_excludedFolders;
    const std::shared_ptr<CTaskRunnerContext> m_runnerContext;
    // Set by Start before the round thread begins, cleared by Stop after it ended.
    SyncEngineParts m_parts;

    class PassHost;
    std::unique_ptr<PassHost> m_passHost;

    class TaskObserver;
    std::unique_ptr<TaskObserver> m_taskObserver;
    class IntakeHost;
    std::unique_ptr<IntakeHost> m_intakeHost;
    // Detached local-change batch threads still running; under m_roundLock.
    int m_batchThreads = 0;
    // A run and the async pool end before static objects go.
    platform::WorkerStop m_processStop{[this] {
        Stop(false);
        m_asyncPool.StopAll();
    }};
};
