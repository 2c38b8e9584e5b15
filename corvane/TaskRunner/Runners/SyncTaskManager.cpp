/*
 * Tracks each sync task from creation to its end, keeps the counts and failure lists, and passes
 * changes on to observers. A runner drives its item, the item reports to its delegate, and the
 * manager updates its lists before it calls the observers. One lock guards the lists and another
 * the observers; the list lock is released before observers are called, so a callback may query
 * the manager. A full disk or a run of network failures sets the stop flag, after which no new
 * items are built.
 */
#include "corvane/TaskRunner/Runners/SyncTaskManager.h"

#include <algorithm>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/NetTaskBase.h"
#include "corvane/SyncResult.h"
#include "corvane/TaskRunner/Runners/SyncTaskBaseRunner.h"
#include "corvane/planning/TaskData.h"
#include "platform/clock.h"

namespace {
const char kSource[] = "Transfer\\SyncTaskManager";

// A cancel counts as done, which keeps cancelled tasks out of the failed list and out of the
// search for network failures.
bool IsDoneCode(int code) { return code == Err_None || code == Err_UserCancel; }
}  // namespace

// ---- SyncTaskItem ----

void SyncTaskItem::OnStarted() {
    state = STATE_RUNNING;
    // shared_from_this needs an item owned by a shared_ptr, so items must be created with
    // make_shared and not on the stack.
    if (m_delegate) m_delegate->SyncItemStarted(shared_from_this());
}

// Without a runner the item ends as failed with 5, the code a runner starts with.
void SyncTaskItem::OnCompleted(CSyncTaskBaseRunner* runner) { OnCompleted(runner ? runner->GetResultCode() : 5); }

void SyncTaskItem::OnCompleted(int code) {
    // The code and state are set before the delegate is told, because SyncItemCompleted sorts the
    // item by its result_code.
    result_code = code;
    state = IsDoneCode(code) ? STATE_DONE : STATE_FAILED;
    if (m_delegate) m_delegate->SyncItemCompleted(shared_from_this());
}

// The amounts are stored on each call, but the delegate hears of them at most once per
// kProgressIntervalMs, apart from the first report and calls where the amounts are complete. The
// return value turns false once the item is cancelled, which tells the caller to stop.
bool SyncTaskItem::OnProgress(ProgressType type, double a, double b, double c) {
    progress_kind = type;
    amounts[0] = a;
    amounts[1] = b;
    amounts[2] = c;
    const std::uint64_t now = platform::TickCountMs();
    // 100 of 100 is finished and is reported at once; 0 of 0 is not, so an empty start does not
    // get past the interval.
    const bool finished = a == b && a > 0;
    if (last_report == 0 || now - last_report >= kProgressIntervalMs || finished) {
        // In last_report 0 means that nothing was reported yet, so a tick count of 0 is stored as
        // 1.
        last_report = now == 0 ? 1 : now;
        if (m_delegate) m_delegate->SyncItemProgress(shared_from_this());
    }
    return !IsCancelled();
}

void SyncTaskItem::SetTransferMode(int mode, const boost::any& value) {
    {
        // The lock ends with this block, before the delegate is called, so a receiver can call
        // GetExtraValue from the notification without blocking on it.
        std::lock_guard<std::mutex> lock(m_extraLock);
        m_extra = value;
    }
    through_lan = mode == 1;
    if (m_delegate) m_delegate->SyncItemModeChanged(shared_from_this(), mode);
}

boost::any SyncTaskItem::GetExtraValue() const {
    std::lock_guard<std::mutex> lock(m_extraLock);
    return m_extra;
}

std::wstring DescribeTaskItem(const SyncTaskItem& item, bool with_result) {
    std::wstring text = L"任务名称：" + item.name + L",方向:【" + (item.up ? L"上行】" : L"下行】") + L"类型【" +
                        GetTaskTypeName(item.kind) + L"】" + L",路径：" + item.full_path;
    if (!with_result) return text;
    if (item.result_code == 0) return text + L",执行结果：【成功,返回状态码0】";
    return text + L",执行结果：【失败，错误码:" + std::to_wstring(item.result_code) + L": " +
           CNetTaskBase::GetErrorDesc(item.result_code) + L"】";
}

// ---- SyncTaskManager ----

SyncTaskManager& SyncTaskManager::GetInstance() {
    static SyncTaskManager instance;
    return instance;
}

SyncTaskManager::SyncTaskManager() { LogTools::WriteLogA("SyncTaskManager::构造"); }

SyncTaskManager::~SyncTaskManager() { LogTools::WriteLogA("SyncTaskManager::析构"); }

template <class F>
void SyncTaskManager::ForEachObserver(F f) {
    // The lock is held during the callbacks. An observer must not add or remove observers from
    // inside one, nor call a manager method that notifies again, because the mutex is not
    // recursive. In return, once RemoveObserver is back, no callback to that observer is still
    // running.
    std::lock_guard<std::mutex> lock(m_observerLock);
    for (Observer* observer : m_observers) f(observer);
}

// Returns null once the stop flag is set, so callers must be ready for a runner without an item.
SyncTaskItemPtr SyncTaskManager::BuilderSyncTaskDelegeteItem(const std::shared_ptr<CSyncTaskBaseRunner>& runner) {
    if (!runner || m_bStop) return nullptr;
    CTaskDataPtr task = runner->GetTaskData();
    if (!task) return nullptr;
    auto item = std::make_shared<SyncTaskItem>(this);
    item->full_path = runner->GetLocalFullPath();
    item->name = task->name;
    item->parent_xid = task->p_xid;
    item->space_type = task->space_type;
    item->kind = task->EnumTaskType;
    item->up = task->bSyncUp;
    const std::int64_t size = task->GetSize();
    // A negative size would become a huge number in the unsigned field, so it is stored as 0.
    item->size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    item->table_name = runner->GetTableName();
    // A batch delete may come without a name. For the other kinds an empty name is logged, yet the
    // item is still listed and processed.
    if (item->kind != TASK_DEL_BATCH && item->name.empty()) {
        LogTools::WriteErrorReportW(L"异常，file name empty,全路径：【" + item->full_path + L"】,taskType=【" +
                                        GetTaskTypeName(item->kind) + L"】",
                                    kSource, "SyncTaskManager::BuilderSyncTaskDelegeteItem", 201);
    }
    std::lock_guard<std::mutex> lock(m_listLock);
    m_running.push_back(item);
    return item;
}

// The pointer is not owned, so the observer must be removed before it is destroyed. One that is
// added twice is called twice, and RemoveObserver takes out one entry at a time.
void SyncTaskManager::AddObserver(Observer* observer) {
    std::lock_guard<std::mutex> lock(m_observerLock);
    m_observers.push_back(observer);
}

void SyncTaskManager::RemoveObserver(Observer* observer) {
    std::lock_guard<std::mutex> lock(m_observerLock);
    auto it = std::find(m_observers.begin(), m_observers.end(), observer);
    if (it != m_observers.end()) m_observers.erase(it);
}

bool SyncTaskManager::IsRunningListEmpty() {
    std::lock_guard<std::mutex> lock(m_listLock);
    return m_running.empty();
}

void SyncTaskManager::CancelAllTasks() {
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        for (auto& item : m_running) item->Cancel();
        // Removed items never complete here, so each counts as cancelled now.
        m_cancelled += static_cast<int>(m_running.size());
        // Clearing the list also prevents double counting: when a cancelled runner ends later,
        // SyncItemCompleted does not find its item and leaves the counts alone.
        m_running.clear();
        m_nRunningCount = 0;
    }
    ForEachObserver([this](Observer* o) { o->OnRunningListEmpty(this); });
}

// The running list, m_nTotalDoneCount and the stop flag are not reset here. m_nRunningCount is
// taken from the list again at the next start or completion.
void SyncTaskManager::ResetStatistics() {
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        m_nDoneCount = 0;
        m_nFailedCount = 0;
        m_nRunningCount = 0;
        m_failed.clear();
        m_conflicts.clear();
        m_cancelled = 0;
    }
    ForEachObserver([this](Observer* o) { o->OnTaskListReset(this); });
}

void SyncTaskManager::GetConflictItems(std::vector<SyncTaskItemPtr>& out) {
    std::lock_guard<std::mutex> lock(m_listLock);
    // The vector is a copy, but its items are still shared with the manager.
    out = m_conflicts;
}

int SyncTaskManager::GetFailedCount() {
    std::lock_guard<std::mutex> lock(m_listLock);
    return static_cast<int>(m_failed.size());
}

int SyncTaskManager::GetCancelledCount() {
    std::lock_guard<std::mutex> lock(m_listLock);
    return m_cancelled;
}

// The text is built under the lock and written after its release, so that a slow log does not hold
// up running tasks.
void SyncTaskManager::LogFailedTasks() {
    std::wstring text;
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        if (m_failed.empty()) return;
        text = L"失败任务记录如下：\n";
        for (const auto& item : m_failed) text += DescribeTaskItem(*item, true) + L"\n";
    }
    LogTools::WriteLogA("%s", UnicodeToUtf8(text).c_str());
}

void SyncTaskManager::LogRemainTasks() {
    std::wstring text = L"剩余任务记录如下：\n";
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        text += L"共" + std::to_wstring(m_running.size()) + L"个\n";
        for (const auto& item : m_running) text += DescribeTaskItem(*item, false) + L"\n";
    }
    LogTools::WriteLogA("%s", UnicodeToUtf8(text).c_str());
}

// With up to five failures, the earliest one whose code has its own message is reported. Given a
// code without a case, then Err_No_Right, then Err_File_In_Use, the tip is about Err_No_Right.
// With more failures, or none that has a case, the first failure is described in general terms.
// code is left unchanged when nothing failed.
std::wstring SyncTaskManager::GetFailedTipMsg(std::wstring& text, int& code) {
    std::lock_guard<std::mutex> lock(m_listLock);
    text.clear();
    if (m_failed.empty()) return text;
    if (m_failed.size() <= 5) {
        for (const auto& item : m_failed) {
            const std::wstring type = GetTaskTypeName(item->kind);
            const std::wstring& path = item->full_path;
            switch (item->result_code) {
                case Err_File_In_Use: text = L"路径" + path + L"被占用,无法执行" + type; break;
                case Err_File_Locked: text = L"文件被锁定:" + path + L"无法执行: " + type; break;
                case Err_Access_Denied: text = L"路径" + path + L"拒绝访问,无法执行" + type; break;
                case Err_Name_Conflict: text = L"文件夹和文件名称冲突" + path; break;
                case Err_No_Right: text = L"权限不足:" + path + L"无法执行: " + type; break;
                case Err_Path_Too_Long: text = L"路径过长:" + path + L"无法执行: " + type; break;
                // Inside the switch this continues the loop, so the next failure is looked at.
                default: continue;
            }
            code = item->result_code;
            return text;
        }
    }
    const auto& first = m_failed.front();
    code = first->result_code;
    text = CNetTaskBase::GetErrorDesc(first->result_code) + L":" + first->full_path + L"无法执行：" +
           GetTaskTypeName(first->kind);
    return text;
}

// The caller must hold m_listLock. True needs ten network failures in a row anywhere in the failed
// list, not just at its end: four recent ones, then another kind of error, then ten older ones
// still give true. A mix that never reaches ten in a row does not count.
bool SyncTaskManager::NetworkErrorLocked() const {
    int run = 0;
    for (auto it = m_failed.rbegin(); it != m_failed.rend(); ++it) {
        if (!sync_result::Network((*it)->result_code)) {
            run = 0;
            continue;
        }
        if (++run >= 10) return true;
    }
    return false;
}

bool SyncTaskManager::IsNetworkError() {
    std::lock_guard<std::mutex> lock(m_listLock);
    return NetworkErrorLocked();
}

bool SyncTaskManager::HasPeerhopItem() { return GetPeerhopItemCount() > 0; }

int SyncTaskManager::GetPeerhopItemCount() {
    std::lock_guard<std::mutex> lock(m_listLock);
    return static_cast<int>(std::count_if(m_running.begin(), m_running.end(),
                                          [](const SyncTaskItemPtr& i) { return i->through_lan; }));
}

void SyncTaskManager::OnThreadCountChanged(int old_count, int new_count) {
    // Going from 5 threads to 3 cancels at most 2 file transfers, taken from the front of the
    // list. An equal or higher count cancels nothing.
    const int wanted = old_count - new_count;
    if (wanted <= 0) return;
    int cancelled = 0;
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        for (auto& item : m_running) {
            if (cancelled >= wanted) break;
            if (item->kind != TASK_ADD_FILE) continue;
            // The item stays on the running list and leaves it when its runner reports the end.
            item->Cancel();
            ++cancelled;
        }
    }
    LogTools::WriteLogA("调整线程数为：%d,原线程数为:%d,取消%d个任务", new_count, old_count, cancelled);
}

// The caller must have set result_code. The item goes only to the failed list, not to the conflict
// list, and the stop flag is not examined here.
void SyncTaskManager::AddFailedWithoutTask(const SyncTaskItemPtr& item) {
    if (!item) return;
    item->state = SyncTaskItem::STATE_FAILED;
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        m_failed.push_back(item);
        m_nFailedCount = static_cast<int>(m_failed.size());
    }
    ForEachObserver([this, &item](Observer* o) { o->OnItemCompleted(this, item); });
}

void SyncTaskManager::SyncItemStarted(const SyncTaskItemPtr& item) {
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        m_nFailedCount = static_cast<int>(m_failed.size());
        // The list also holds items whose runner has not started yet, so this counts unfinished
        // tasks rather than active ones.
        m_nRunningCount = static_cast<int>(m_running.size());
    }
    ForEachObserver([this, &item](Observer* o) { o->OnItemStarted(this, item); });
}

// The lists are changed under the lock, while two flags remember which notices are due, so the
// observers can be called after its release.
void SyncTaskManager::SyncItemCompleted(const SyncTaskItemPtr& item) {
    bool finished_round = false;
    bool emptied = false;
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        if (!m_running.empty()) {
            auto it = std::find(m_running.begin(), m_running.end(), item);
            if (it == m_running.end()) {
                LogTools::WriteErrorReportA("can't find taskitem ,no remove this", kSource,
                                            "SyncTaskManager::SyncItemCompleted", 138);
            } else {
                const int code = item->result_code;
                if (IsDoneCode(code)) {
                    ++m_nDoneCount;
                    ++m_nTotalDoneCount;
                    if (code == Err_UserCancel) ++m_cancelled;
                } else {
                    if (sync_result::Conflict(code)) m_conflicts.push_back(item);
                    // The item has to be in the list before NetworkErrorLocked runs, or the tenth
                    // network failure in a row would not be counted. A conflict is kept in both
                    // lists.
                    m_failed.push_back(item);
                    m_nFailedCount = static_cast<int>(m_failed.size());
                    if (sync_result::DiskFull(code)) {
                        m_bStop = true;
                    } else if (NetworkErrorLocked()) {
                        m_bStop = true;
                    }
                }
                m_running.erase(it);
                m_nRunningCount = static_cast<int>(m_running.size());
                emptied = m_running.empty();
                // A list that empties after a stop does not count as a finished round, so
                // observers then get only OnRunningListEmpty.
                finished_round = emptied && !m_bStop;
            }
        }
    }
    // For the last item the order is fixed: the finished round comes first, then the item's own
    // completion, then the empty list. The completion is also sent for an item that was no longer
    // on the list.
    if (finished_round) ForEachObserver([this](Observer* o) { o->OnAllItemsFinished(this); });
    ForEachObserver([this, &item](Observer* o) { o->OnItemCompleted(this, item); });
    if (emptied) ForEachObserver([this](Observer* o) { o->OnRunningListEmpty(this); });
}

// Progress and mode changes touch none of the lists, so they take only the observer lock.
void SyncTaskManager::SyncItemProgress(const SyncTaskItemPtr& item) {
    ForEachObserver([this, &item](Observer* o) { o->OnItemProgress(this, item); });
}

void SyncTaskManager::SyncItemModeChanged(const SyncTaskItemPtr& item, int mode) {
    ForEachObserver([this, &item, mode](Observer* o) { o->OnItemModeChanged(this, item, mode); });
}
