#pragma once
// One root's pass: scan (load the trees, take the differences), plan (the task handlers) and
// dispatch (one runner per task, linked, queued on the task pool). The round thread runs one
// pass per request it takes; the sync rig runs the same pass. A pass reads the engine through
// IRootPassHost and the round's state through RootPassState, and tells what it did in one
// RootPassResult.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/TessaryError.h"
#include "corvane/TaskRunner/Runners/SyncTaskBaseRunner.h"
#include "corvane/planning/PlanningServer.h"
#include "corvane/planning/TaskData.h"
#include "corvane/planning/TaskHandler.h"
#include "corvane/scan/sync_repertory_manager.h"

class CNotifyArgs;
class CTaskBase;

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

// Roots refused with 1005 wait out a back-off that doubles from first up to max.
class CRootBackoff {
public:
    CRootBackoff(std::int64_t firstMs, std::int64_t maxMs) : m_first(firstMs), m_max(maxMs) {}
    // Records a refusal at now; true the first time since the root was last readable.
    bool Record(const std::string& key, std::int64_t now);
    bool Waiting(const std::string& key, std::int64_t now);
    void Forget(const std::string& key);
    void Clear();

private:
    struct Entry {
        std::int64_t until = 0;
        std::int64_t wait = 0;
    };
    std::mutex m_lock;
    std::map<std::string, Entry> m_entries;
    std::int64_t m_first;
    std::int64_t m_max;
};

// What the passes of one engine share: kept by the round thread from pass to pass.
struct RootPassState {
    // Back-off of a root refused with 1005: the first wait, doubled up to the last.
    static constexpr std::int64_t kNoPermissionFirstBackoffMs = 60000;
    static constexpr std::int64_t kNoPermissionMaxBackoffMs = 3600000;

    CRootBackoff noPermission{kNoPermissionFirstBackoffMs, kNoPermissionMaxBackoffMs};
    int lastScanError = 0;  // the tree-building error of the pass before, retried once as a full pass
};

// What a pass needs of the engine that runs it.
class IRootPassHost {
public:
    virtual ~IRootPassHost() = default;
    // Upward events (the pass hands the object over).
    virtual void Post(CNotifyArgs* args) = 0;
    // Queues linked runners on the task pool; false when there is no pool.
    virtual bool QueueRunners(const std::vector<std::shared_ptr<CTaskBase>>& batch) = 0;
    // No task runs for the root and its op version was stored: its excluded folders go.
    virtual void ClearRootExcludedItems(const std::wstring& name, const std::string& xid) = 0;
    virtual bool IsSyncTaskRunning() = 0;
    virtual std::int64_t Now() = 0;
    // The change filter's rules, asked by the scan for local paths.
    virtual bool MatchFilterRule(const std::wstring& path) = 0;
    // The runner context that the planning and the runners of the pass use.
    virtual std::shared_ptr<CTaskRunnerContext> RunnerContext() = 0;
};

struct RootPassOptions {
    bool dump = false;       // the "DebugOn" setting: the planning's dump files
    bool dispatch = true;    // false: scan and plan only (no runner, no op version stored)
    std::shared_ptr<CPlanningServer> server;   // null: the service
    std::function<void(int ms)> scanSleeper;   // null: the scan's own waits
};

struct RootPassResult {
    bool ok = true;           // false: the root failed (error tells why)
    bool keepGoing = true;    // false: the round ends with error posted
    bool queued = false;      // runners were queued: the round waits for them, then verifies the root
    bool requeued = false;    // the request went back to the registry as a full pass
    bool waiting = false;     // the root waits out its no-permission back-off
    std::wstring error;
    bool loaded = false;      // the scan loaded its trees
    TessaryError scanError;   // the scan's error when it did not
    TaskDataList tasks;       // the planned tasks
    std::vector<SyncTaskRunnerPtr> runners;       // the runners queued
    std::vector<SyncTaskItemPtr> leftAlone;       // server items the pass left alone (reported)
    bool savedOpver = false;  // nothing to apply: the op version reached was stored
    bool interrupted = false; // the stop flag ended the pass
};

class CRootPass {
public:
    // stop: the engine's stop flag, read by every step and by the planning.
    CRootPass(IRootPassHost& host, RootPassState& state, CSyncRootCounter& counter, const TaskStopFlag& stop,
              RootPassOptions options);

    RootPassResult Run(const tessary::filesystem::sync_repertory_ptr& request);

private:
    struct Interrupted {};
    void InterruptionPoint() const;
    void Progress(const std::string& text);
    void PostEvent(const char* name);
    // Scan: false when the pass ends here (result filled).
    bool Scan(const tessary::filesystem::sync_repertory_ptr& request);
    // False when a difference could not be completed (nothing planned).
    bool Plan();
    void Dispatch();

    enum DispatchOutcome { kNothingQueued, kQueued, kDispatchStopped, kDispatchFailed };
    DispatchOutcome ExecuteTasks(const TaskDataList& tasks, std::wstring& error);

    IRootPassHost& m_host;
    RootPassState& m_state;
    CSyncRootCounter& m_counter;
    const TaskStopFlag& m_stop;
    RootPassOptions m_options;

    RootPassResult m_result;
    sync_path m_root;
    int m_reason = 0;
    tessary::filesystem::snapshot_ptr m_snapshot;
};
