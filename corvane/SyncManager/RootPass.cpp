/*
 * Carries one sync root from request to queued work. Run calls Scan, which loads the snapshot and
 * sorts out its errors, then Plan, which turns local and remote differences into tasks, then
 * Dispatch, which makes runners of them and queues them. Each step runs only if the one before
 * succeeded, and all of them fill the same m_result. A raised stop flag unwinds the steps as an
 * Interrupted exception that Run catches. Back-off and the last scan error outlive the pass in
 * RootPassState, and the root counter shows which roots still have work.
 */
#include "corvane/SyncManager/RootPass.h"

#include <algorithm>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/NotifyCenter.h"
#include "corvane/OverLayIconMgr/OverLayIconMgr.h"
#include "corvane/SyncManager/EngineReport.h"
#include "corvane/SyncNotifyArgs.h"
#include "corvane/SyncResult.h"
#include "corvane/TaskRunner/Runners/SyncTaskManager.h"
#include "corvane/TaskRunner/Runners/SyncTaskRunners.h"
#include "corvane/TaskRunner/Runners/TaskDependencies.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "src/user_db/user_db_impl.h"
#include "vaultlink/GLobalData.h"

using tessary::filesystem::change_xfiles;
using tessary::filesystem::sync_repertory_manager;
using tessary::filesystem::sync_repertory_ptr;

namespace {

// Indexed by the ENUM_SYNC_RESON value, so the order must follow the enum; a new reason needs its
// text here and a higher bound in SyncReasonText.
const char* const kReasonTexts[] = {"全同步",   "本地发生变化", "远端发生变化", "校验同步结果",    "手动同步",
                                    "定时同步", "重试同步",     "断网3分钟后重试", "根无权限"};

sync_repertory_manager* Registry() { return sync_repertory_manager::instance(); }

}  // namespace

const char* SyncReasonText(int reason) {
    return reason >= 0 && reason <= 8 ? kReasonTexts[reason] : "";
}

// Local change, remote change and verify are the reasons that answer false.
bool IsListReason(int reason) {
    return reason == SYNC_REASON_FULL || reason == SYNC_REASON_MANUAL || reason == SYNC_REASON_TIMER ||
           reason == SYNC_REASON_RETRY || reason == SYNC_REASON_NET_RETRY || reason == SYNC_REASON_ROOT_NO_PERMISSION;
}

// ---- CSyncRootCounter ----

void CSyncRootCounter::Increase(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts[key];
}

void CSyncRootCounter::Decrease(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_counts.find(key);
    // A key that is not counted, for example after Clear, is ignored, so a late Decrease cannot
    // push a count below zero.
    if (it == m_counts.end()) return;
    // The entry goes when its count reaches zero, so the map holds only roots with work in
    // progress.
    if (--it->second <= 0) m_counts.erase(it);
}

int CSyncRootCounter::Contains(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_counts.find(key);
    return it == m_counts.end() ? 0 : it->second;
}

void CSyncRootCounter::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts.clear();
}

// ---- CRootBackoff ----

bool CRootBackoff::Record(const std::string& key, std::int64_t now) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Must be asked before the line below, because operator[] inserts the missing entry.
    const bool first = m_entries.find(key) == m_entries.end();
    Entry& e = m_entries[key];
    // With the limits of RootPassState, refusals in a row wait 60000, 120000, 240000, 480000,
    // 960000 and 1920000 ms; the seventh would double to 3840000 and is held at 3600000.
    e.wait = first ? m_first : std::min(e.wait * 2, m_max);
    e.until = now + e.wait;
    return first;
}

bool CRootBackoff::Waiting(const std::string& key, std::int64_t now) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_entries.find(key);
    // The wait is over at the very moment until is reached. The entry stays in the map after that,
    // so the next refusal doubles the wait; only Forget or Clear starts again from the first one.
    return it != m_entries.end() && now < it->second.until;
}

void CRootBackoff::Forget(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.erase(key);
}

void CRootBackoff::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
}

// ---- the pass ----

CRootPass::CRootPass(IRootPassHost& host, RootPassState& state, CSyncRootCounter& counter, const TaskStopFlag& stop,
                     RootPassOptions options)
    : m_host(host), m_state(state), m_counter(counter), m_stop(stop), m_options(std::move(options)) {}

// Called between steps, so a stop takes effect at the next such point and not in the middle of a
// step.
void CRootPass::InterruptionPoint() const {
    if (m_stop.load() != 0) throw Interrupted();
}

void CRootPass::Progress(const std::string& text) {
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    LogTools::WriteLogA("%s", text.c_str());
    m_host.Post(new CNotifySyncProgressArgs(text));
}

void CRootPass::PostEvent(const char* name) { m_host.Post(new CNotifyArgs(name)); }

RootPassResult CRootPass::Run(const sync_repertory_ptr& request) {
    // The result is a member that the previous Run moved out, so it has to start fresh here.
    m_result = RootPassResult();
    // A request without a root gives an empty sync_path; its xid is then empty and nothing is
    // counted for it.
    m_root = request->root ? *request->root : sync_path();
    m_reason = request->reason;
    LogTools::WriteLogA("SyncOneRoot进入，同步原因:【%d:%s】,同步根【%s】", m_reason, SyncReasonText(m_reason),
                        ToUtf8(m_root.name).c_str());
    // A local copy declared before onExit, which keeps a reference to it: locals are destroyed in
    // reverse order, so the string is still alive when the destructor reads it.
    const std::string xid = m_root.xid;
    if (!xid.empty()) m_counter.Increase(xid);
    // Gives the count back on every way out of Run, exceptions included; otherwise the root would
    // look busy for good.
    struct Exit {
        CSyncRootCounter& counter;
        const std::string& xid;
        ~Exit() {
            if (!xid.empty()) counter.Decrease(xid);
            LogTools::WriteZOzadaLogW(L"同步单根函数退出", LogTools::LEVEL_WARN, LOG_TYPE_COMMON);
        }
    } onExit{m_counter, xid};
    try {
        if (Scan(request)) {
            if (Plan() && m_options.dispatch) Dispatch();
        }
    } catch (const Interrupted&) {
        // Only the stop is caught here. What the steps had already put into the result, such as
        // planned tasks, is still returned.
        m_result.interrupted = true;
    }
    m_snapshot.reset();
    return std::move(m_result);
}

bool CRootPass::Scan(const sync_repertory_ptr& request) {
    const std::string& xid = m_root.xid;
    // Asked before the start event is posted, so a root in back-off causes no event and no scan.
    // The result stays ok, with waiting set.
    if (m_state.noPermission.Waiting(xid, m_host.Now())) {
        LogTools::WriteLogA("根【%s】无权限，暂停同步", xid.c_str());
        m_result.waiting = true;
        return false;
    }

    auto* start = new CNotifySyncStartArgs(m_reason);
    // The name has to be filled in before Post, since the object belongs to the host afterwards.
    start->m_strRootName = m_root.name;
    m_host.Post(start);
    OverLayIconMgr::GetInstance()->MovePausedToSyncing();

    m_snapshot = Registry()->create_root_snapshot(m_root, m_reason);
    // The scan reads the engine's stop flag and filter rules.
    IRootPassHost* host = &m_host;
    // The callbacks capture plain pointers to the host and the stop flag, so both must outlive the
    // snapshot, which Run releases at its end.
    const TaskStopFlag* stop = &m_stop;
    m_snapshot->filter_check = [host](const std::wstring& path) { return host->MatchFilterRule(path); };
    m_snapshot->stop_check = [stop] { return stop->load() != 0; };
    if (m_options.scanSleeper) m_snapshot->sleeper = m_options.scanSleeper;
    Progress("正在查找文件变化");
    TessaryError& scanError = m_result.scanError;
    const bool loaded = m_snapshot->load(scanError);
    // The two tree errors get one retry as a full pass. The stop flag is checked as well, so that
    // a load cut short by a stop is not taken for a broken tree.
    if (!loaded && m_stop.load() == 0 &&
        (scanError.code == kTessaryParentMissing || scanError.code == kTessaryTreeConflict)) {
        SM_REPORT_W(scanError.message);
        // The same code as the remembered one means the retry did not help, so the root fails now
        // instead of being requeued without end.
        if (m_state.lastScanError == scanError.code) {
            m_result.error = L"构建目录树发生path冲突，重试失败，error:" + scanError.message;
            m_result.ok = false;
            return false;
        }
        // The shared request object itself is changed and pushed back; m_reason keeps the reason
        // this pass was started with.
        request->reason = SYNC_REASON_FULL;
        Registry()->push_request(request);
        m_state.lastScanError = scanError.code;
        m_result.requeued = true;
        return false;
    }
    // Comes before the error handling below, so a load that failed because of a stop ends as
    // interrupted and not as a failed root.
    InterruptionPoint();
    Progress("完成查找，即将处理");
    if (!loaded) {
        m_result.ok = false;
        if (scanError.code == kTessaryFileSystem) {
            SM_REPORT_W(L"snapshotMgr.loadAllSnapshot失败,重试一次增量同步:" + scanError.message);
            m_result.error = L"snapshotMgr.loadAllSnapshot重试失败，error:" + scanError.message;
            // This replaces a remembered tree error, so a tree error in a later pass gets its own
            // retry again.
            m_state.lastScanError = kTessaryFileSystem;
            return false;
        }
        if (sync_result::NoRight(scanError.detail)) {
            SM_REPORT("API 无权限");
            // Takes back the false set above: a refused root is not a failed one. The first
            // refusal posts the event and ends the round; later ones only lengthen the wait and
            // let the round go on.
            m_result.ok = true;
            // Reported once; the root then waits out a growing back-off instead of asking for
            // a new round at once, which would refuse it again at once.
            if (m_state.noPermission.Record(xid, m_host.Now())) {
                PostEvent(NOTIFY_SYNC_RESYNC_ROOT_NOT_ALLOWED);
                m_result.error = L"没有同步根【" + m_root.name + L"】的访问权限";
                m_result.keepGoing = false;
            }
            return false;
        }
        SM_REPORT_W(L"snapshotMgr.loadAllSnapshot失败:" + scanError.message);
        m_result.error = L"查找文件变化失败:" + scanError.message;
        // A network failure ends the round through keepGoing, except in a manual sync, where the
        // error is returned and the round may go on.
        if (scanError.code == kTessaryNetwork && sync_result::Network(scanError.detail) && m_reason != SYNC_REASON_MANUAL) {
            SM_REPORT("非手动同步加载快照发生网络错误，发送通知3分钟后重试");
            PostEvent(NOTIFY_SYNC_RESYNC_NET_FAILED);
            m_result.keepGoing = false;
        }
        return false;
    }
    m_result.loaded = true;
    // A full load clears the memory, so the next tree conflict is again treated as a first one.
    m_state.lastScanError = 0;
    m_state.noPermission.Forget(xid);  // the root is readable again
    InterruptionPoint();
    return true;
}

// Takes both differences, filters them, turns them into upload and download task lists and lets
// the task handlers reduce these to the final tasks. Nothing is queued here, so a stop at any
// point leaves no work behind in the pool.
bool CRootPass::Plan() {
    std::shared_ptr<CTaskRunnerContext> context = m_host.RunnerContext();
    context->InitDB(user_db_holder::instance().get().get());
    InterruptionPoint();
    auto local = std::make_shared<change_xfiles>();
    auto remote = std::make_shared<change_xfiles>();
    TessaryError treeError;
    tessary::filesystem::directory_tree_ptr serverTree = m_snapshot->build_remote_path_tree(treeError);
    // Excluded folders leave the trees before either difference: a local change below one
    // (content the clean-up keeps on disk) must not go up.
    m_snapshot->deal_black_list();
    // A difference that could not be completed plans nothing and stores nothing: its changes
    // come back in the next pass.
    if (!m_snapshot->diff_local(local) || !m_snapshot->diff_remote(remote)) {
        InterruptionPoint();  // a stopped pass ends as stopped, not as failed
        SM_REPORT_W(L"查找文件变化失败:" + m_snapshot->diff_error().message);
        m_result.ok = false;
        m_result.error = L"查找文件变化失败:" + m_snapshot->diff_error().message;
        return false;
    }
    m_snapshot->filter_ignored_changes(true, local);
    InterruptionPoint();
    m_snapshot->filter_ignored_changes(false, remote);
    // Gathered after the remote filter has run, so the list reflects what that filter did to the
    // remote changes.
    m_result.leftAlone = ReportItemsLeftAlone(remote->left_alone, m_snapshot->root_path());
    InterruptionPoint();

    Progress("正在生成同步任务，请勿退出");
    TaskDataList up, down;
    BuildTasksFromChanges(m_root.xid, *local, true, up);
    InterruptionPoint();
    BuildTasksFromChanges(m_root.xid, *remote, false, down);
    InterruptionPoint();
    // The server tree is handed over before the handlers run, because they work with this same
    // context.
    context->SetCacheTree(m_snapshot->get_sync_path().xid, serverTree);

    LogTools::WriteLogA("SyncManager：CTaskFullSyncProcessor::Process开始调用");
    // The planning reads the engine's own stop flag.
    CTaskHandleContext handle(&m_stop, context, m_options.dump);
    // Without a server in the options, the one the handle was built with stays in place.
    if (m_options.server) handle.server = m_options.server;
    RunTaskHandlers(handle, up, down);
    // Stored before the last interruption point, so a pass stopped right here still returns its
    // planned tasks.
    handle.GetResultTasks(m_result.tasks);
    LogTools::WriteLogA("SyncManager：CTaskFullSyncProcessor::Process结束调用");
    InterruptionPoint();
    return true;
}

void CRootPass::Dispatch() {
    OverLayIconMgr::GetInstance()->DelAllOverlapIconPathes();
    const TaskDataList& tasks = m_result.tasks;
    LogTools::WriteLogA("SyncManager::SyncProThread ExecuteTasks执行,taskCount=%d", static_cast<int>(tasks.size()));
    std::wstring dispatchError;
    const DispatchOutcome outcome = ExecuteTasks(tasks, dispatchError);
    if (outcome == kDispatchFailed) {
        m_result.error = dispatchError;
        m_result.ok = false;
        return;
    }
    // A dispatch ended by the stop flag leaves here. One that was refused because there is no pool
    // goes on with queued false and returns below, since its task list is not empty.
    InterruptionPoint();
    m_result.queued = outcome == kQueued;
    Progress("生成任务完毕，即将同步");
    // The op version is stored only when the pass had nothing to apply: tasks that did not
    // run (or ran without a runner) leave it where it was, so the next pass sees them again.
    if (m_result.queued || !tasks.empty()) return;
    TessaryError saveError;
    m_result.savedOpver = m_snapshot->save_sync_path(saveError);
    if (!m_result.savedOpver) SM_REPORT_W(saveError.message);
    if (!m_host.IsSyncTaskRunning()) m_host.ClearRootExcludedItems(m_root.name, m_root.xid);
}

// Builds a runner for each task, counts it under its root, links the runners by dependency and
// queues them as one batch. The outcome tells Dispatch whether runners reached the pool; error is
// filled only for kDispatchFailed.
CRootPass::DispatchOutcome CRootPass::ExecuteTasks(const TaskDataList& tasks, std::wstring& error) {
    error.clear();
    if (tasks.empty()) return kNothingQueued;
    SyncTaskManager& list = SyncTaskManager::GetInstance();
    list.m_bStop = false;
    LogTools::WriteLogA("ExecuteTasks开始构建TaskRunner....");
    std::shared_ptr<CTaskRunnerContext> context = m_host.RunnerContext();
    std::vector<SyncTaskRunnerPtr> runners;
    std::vector<std::wstring> paths;
    std::vector<std::string> counted;
    // Gives back the counts taken so far. Runners that never reach the pool cannot report back, so
    // without this their roots would stay marked as busy.
    auto undoCounts = [&] {
        for (const std::string& key : counted) m_counter.Decrease(key);
    };
    for (const CTaskDataPtr& task : tasks) {
        SyncTaskRunnerPtr runner = CreateSyncTaskRunner(task, context);
        if (runner) {
            runners.push_back(runner);
            paths.push_back(runner->GetLocalFullPath());
            const std::string key = runner->GetTableName();
            // A runner without a table name is still queued, but it asks for no verification and
            // takes no count.
            if (!key.empty()) {
                TessaryError e;
                // Asks for a later pass that verifies this root. A refused request is only logged;
                // the runner is counted and queued all the same.
                if (!Registry()->request_sync(key, SYNC_REASON_VERIFY, e)) SM_REPORT_W(e.message);
                m_counter.Increase(key);
                // The key is noted once per runner, not once per root: three runners of one root
                // make three entries, and undoing takes three counts off.
                counted.push_back(key);
            }
        }
        if (m_stop.load() != 0) {
            undoCounts();
            return kDispatchStopped;
        }
    }
    // Tasks that gave no runner end here. Dispatch still sees a task list that is not empty and so
    // stores no op version.
    if (runners.empty()) return kNothingQueued;  // nothing will report back
    InterruptionPoint();
    LogTools::WriteLogA("ExecuteTasks构建TaskRunner完毕!");
    OverLayIconMgr::GetInstance()->AddSyncingPaths(paths);
    LogTools::WriteLogA("ExecuteTasks开始构建任务依赖关系...");
    BuildTaskDependencies(runners, m_options.dump);
    LogTools::WriteLogA("ExecuteTasks任务依赖关系构建完毕");
    // After linking, the first runner must be free to start. If it depends on another one, the
    // order is taken as broken and the whole batch is dropped.
    if (runners.front()->m_bDepends) {
        LogTools::WriteLogA("ExecuteTasks任务依赖关系构建错误!");
        error = L"同步任务依赖关系构建错误!";
        undoCounts();
        return kDispatchFailed;
    }
    if (m_stop.load() != 0) {
        undoCounts();
        return kDispatchStopped;
    }
    std::wstring queueLog = L"本次将执行任务队列：【\n";
    // Limits both the log text and the order check below: of 250 runners the first 100 are looked
    // at, or all 250 when the dependency log is switched on.
    const std::size_t limit = GLobalData::GetInstance().is_dependRelationLogOn() ? runners.size() : 100;
    bool sawAddFile = false;
    for (std::size_t i = 0; i < runners.size() && i < limit; ++i) {
        const SyncTaskRunnerPtr& r = runners[i];
        queueLog += r->GetLogPrefix() + r->GetTaskName() + L"\n";
        const std::wstring type = r->GetTaskTypeName();
        // An add-folder task that comes after an add-file task is reported as a possible ordering
        // mistake, but the batch is queued anyway.
        if (type == L"添加文件") sawAddFile = true;
        if (sawAddFile && type == L"添加目录") SM_REPORT_W(L"任务顺序可能不正确:" + r->GetLogPrefix() + r->GetTaskName());
    }
    queueLog += L"】";
    LogTools::WriteZOzadaLogW(queueLog, LogTools::LEVEL_TRACE, LOG_TYPE_TASK);

    LogTools::WriteLogA("批量增加任务数：%d,taskManagerCount:%d,iShengYuCount=%d,iFinishCount=%d,iFailedCount=%d",
                        static_cast<int>(runners.size()), list.m_nRunningCount.load(), list.m_nRunningCount.load(),
                        list.m_nDoneCount.load(), list.m_nFailedCount.load());
    // Copies the pointers into the base type the host takes; runners keeps its own share, which is
    // moved into the result after queueing.
    std::vector<std::shared_ptr<CTaskBase>> batch(runners.begin(), runners.end());
    if (!m_host.QueueRunners(batch)) {
        undoCounts();
        return kDispatchStopped;
    }
    LogTools::WriteLogA("ExecuteTasks BatchAddTask执行完毕");
    m_result.runners = std::move(runners);
    // Posted only once the batch is in the pool, so a refused batch announces no change of the
    // task count.
    PostEvent(NOTIFY_SYNC_TASK_COUNT_CHANGE);
    return kQueued;
}
