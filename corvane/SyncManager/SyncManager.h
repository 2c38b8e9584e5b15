#pragma once
// The sync orchestrator: starts and stops the change monitors, the push client, the task pool
// and the round thread; a round takes the queued sync requests root by root, scans, plans and
// dispatches each root, waits for its tasks, verifies it by scanning again and retries roots
// that failed once. Local changes and pushes come in as requests for single roots.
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

#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "corvane/DirectoryMonitor/FileAction.h"
#include "corvane/PushOperation/PushSyncOperator.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "corvane/planning/TaskData.h"
#include "corvane/scan/sync_repertory_manager.h"

class CDirectoryChangesMonitor;
class CTaskRunnerContext;
class CNotifyArgs;
namespace SioPush {
class CSioPushClient;
}

enum ENUM_SYNC_RESON {
    SYNC_REASON_FULL = 0,
    SYNC_REASON_LOCAL_CHANGE = 1,
    SYNC_REASON_REMOTE_CHANGE = 2,
    SYNC_REASON_VERIFY = 3,
    SYNC_REASON_MANUAL = 4,
    SYNC_REASON_TIMER = 5,
    SYNC_REASON_RETRY = 6,
    SYNC_REASON_NET_RETRY = 7,
    SYNC_REASON_ROOT_NO_PERMISSION = 8,
};

// The log text of a reason ("全同步", ...); "" outside 0..8.
const char* SyncReasonText(int reason);
// Reasons whose round rebuilds the whole root list.
bool IsListReason(int reason);

// Roots with work in progress: one count while a root's pass runs and one per queued runner.
class CSyncRootCounter {
public:
    void Increase(const std::string& key);
    void Decrease(const std::string& key);
    int Contains(const std::string& key);
    void Clear();

private:
    std::mutex m_mutex;
    std::map<std::string, int> m_counts;
};

// Sorts deepest first and appends "added" actions for the new parent folders a batch implies.
// spaceFolders: the space folders (lower case, "/" separators, closing "/"); knownFolder tells
// whether a folder is in its root's last synchronised tree.
void IntegrateChanges(FileActionList& actions, const std::vector<std::wstring>& spaceFolders,
                      const std::function<bool(const std::wstring& folder)>& knownFolder);
bool IsDeeperAction(const FileActionPtr& a, const FileActionPtr& b);

class SyncManager {
public:
    typedef std::function<std::int64_t()> Clock;  // milliseconds

    static SyncManager& GetInstance();

    void Start(int threadCount);
    void Stop(bool notify);
    void CancelCurrentSync(bool silent);
    // Starts a round, or, while one runs, has the round thread run one more for the reason
    // when it ends. Never waits for a round.
    void SyncOnce(int reason);
    void AdjustThreadCount(unsigned n);
    bool IsSyncTaskRunning();
    bool IsStopRequested() const { return m_bStopSync.load(); }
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
    // Completed rounds since Start (tests).
    int RoundCount() const { return m_nRounds.load(); }

    // Test seams: the clock of the no-permission back-off, the push client's address (empty:
    // the library's push server), and a replacement of the task pool's thread count.
    void SetClock(Clock clock);
    void SetPushAddress(const std::string& address);

    CSyncRootCounter& RootCounter() { return m_syncRootCounter; }

    std::atomic<bool> m_bDebugOn{false};

    // Back-off of a root refused with 1005: the first wait, doubled up to the last.
    static constexpr std::int64_t kNoPermissionFirstBackoffMs = 60000;
    static constexpr std::int64_t kNoPermissionMaxBackoffMs = 3600000;

private:
    SyncManager();
    ~SyncManager();
    struct Interrupted {};

    void InterruptionPoint() const;
    void StartMonitors();
    void StopMonitors();
    void StartRoundLocked(int reason);
    void RoundThread(int reason);
    void ProMutilTootSync(int reason);
    bool PrepareRootList(int reason);
    bool SyncNextProcess();
    bool EnableSync(tessary::filesystem::sync_repertory_ptr& request);
    int RetryFailed();
    void WaitTaskFinishCurRoot();
    bool SyncOneRoot(tessary::filesystem::sync_repertory_ptr request, std::wstring& error, bool& noTasks,
                     bool& keepGoing);
    bool ExecuteTasks(const std::shared_ptr<CTaskRunnerContext>& context, const TaskDataList& tasks,
                      std::wstring& error);
    void Post(CNotifyArgs* args);
    void PostEvent(const char* name);
    std::int64_t Now();
    // The no-permission back-off of a root: true while it is to be skipped.
    bool RootBackingOff(const std::string& key);
    // Records a refusal; true the first time (the user is told once).
    bool RecordNoPermission(const std::string& key);
    std::vector<std::wstring> SpaceFoldersLower();

    std::atomic<bool> m_bSyncThreadWorking{false};
    std::atomic<bool> m_bIsRuning{false};
    std::unique_ptr<CThreadPoolManager> m_pTaskThreadPool;
    std::mutex m_poolLock;
    std::thread m_pSyncThread;
    bool m_roundRunning = false;   // under m_roundLock
    int m_nextReason = -1;         // a round asked for while one ran; under m_roundLock
    std::mutex m_roundLock;
    std::condition_variable m_roundIdle;
    int m_nThreadCount = 6;
    int m_nRetryCount = 0;
    int m_nLastFailedCount = 0;
    std::atomic<bool> m_bStopSync{false};
    std::unique_ptr<CDirectoryChangesMonitor> m_pPrivateMonitor;
    std::unique_ptr<CDirectoryChangesMonitor> m_pPublicMonitor;
    int m_nLastScanError = 0;
    std::atomic<bool> m_isStopping{false};
    CThreadPoolManager m_asyncPool{2};
    std::atomic<int> m_asyncJobs{0};
    std::mutex m_pushClientMutex;
    std::shared_ptr<SioPush::CSioPushClient> m_pushClient;
    std::string m_pushAddress;
    std::unique_ptr<CPushSyncOperatorQueue> m_pushOpQueue;
    CSyncRootCounter m_syncRootCounter;
    std::vector<tessary::filesystem::sync_repertory_ptr> m_failedRequests;
    bool m_bRetryingFailed = false;
    // Posted by TellTaskFinish; waited for by the round thread.
    std::mutex m_tasksLock;
    std::condition_variable m_tasksCv;
    int m_tasksFinished = 0;
    std::atomic<int> m_nRounds{0};

    std::mutex m_backoffLock;
    struct Backoff {
        std::int64_t until = 0;
        std::int64_t wait = 0;
    };
    std::map<std::string, Backoff> m_noPermission;
    Clock m_clock;

    class Hooks;
    std::shared_ptr<Hooks> m_hooks;
    class TaskObserver;
    std::unique_ptr<TaskObserver> m_taskObserver;
    class IntakeHost;
    std::unique_ptr<IntakeHost> m_intakeHost;
    // Detached local-change batch threads still running.
    std::atomic<int> m_batchThreads{0};
};
