#pragma once
// The task list: one SyncTaskItem per runner of the current round, its counts, failures and
// conflicts, and the observers that are told of every item event.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "common/ProgressType.h"

class CSyncTaskBaseRunner;
class SyncTaskItem;
typedef std::shared_ptr<SyncTaskItem> SyncTaskItemPtr;

// Receiver of item events; the defaults do nothing.
class SyncTaskItemDelegate {
public:
    virtual ~SyncTaskItemDelegate() = default;
    virtual void SyncItemStarted(const SyncTaskItemPtr&) {}
    virtual void SyncItemCompleted(const SyncTaskItemPtr&) {}
    virtual void SyncItemProgress(const SyncTaskItemPtr&) {}
    virtual void SyncItemModeChanged(const SyncTaskItemPtr&, int) {}
};

class SyncTaskItem : public std::enable_shared_from_this<SyncTaskItem> {
public:
    enum State { STATE_CREATED = 0, STATE_RUNNING = 1, STATE_DONE = 2, STATE_FAILED = 3 };
    // Progress reports reach the delegate at most this often, plus the final one.
    static constexpr std::uint64_t kProgressIntervalMs = 800;

    explicit SyncTaskItem(SyncTaskItemDelegate* delegate) : m_delegate(delegate) {}

    void OnStarted();
    // Takes the runner's result code.
    void OnCompleted(CSyncTaskBaseRunner* runner);
    void OnCompleted(int result_code);
    // false asks the transfer to stop.
    bool OnProgress(ProgressType kind, double a, double b, double c);
    bool IsCancelled() const { return m_cancel.load(); }
    void Cancel() { m_cancel = true; }
    void SetTransferMode(int mode, const boost::any& value);

    std::int32_t kind = -1;
    std::uint64_t parent_xid = 0;
    std::uint64_t xid = 0;
    std::uint64_t version = 0;
    std::uint64_t size = 0;
    std::wstring name;
    std::wstring full_path;
    std::int32_t space_type = -1;
    ProgressType progress_kind = Progress_Hash;
    double amounts[3] = {0, 0, 0};
    std::uint64_t last_report = 0;
    std::int32_t result_code = 0;
    std::string table_name;
    bool up = false;
    std::atomic<int> state{STATE_CREATED};
    bool through_lan = false;

    // Copy of the extra value of the last mode change.
    boost::any GetExtraValue() const;

private:
    SyncTaskItemDelegate* m_delegate;
    std::atomic<bool> m_cancel{false};
    mutable std::mutex m_extraLock;
    boost::any m_extra;
};

class SyncTaskManager : public SyncTaskItemDelegate {
public:
    class Observer {
    public:
        virtual void OnItemStarted(SyncTaskManager*, const SyncTaskItemPtr&) {}
        virtual void OnItemCompleted(SyncTaskManager*, const SyncTaskItemPtr&) {}
        virtual void OnItemProgress(SyncTaskManager*, const SyncTaskItemPtr&) {}
        virtual void OnTaskListReset(SyncTaskManager*) {}
        virtual void OnItemModeChanged(SyncTaskManager*, const SyncTaskItemPtr&, int) {}
        // The last running item of the batch finished and nothing stopped the list (called
        // before that item's OnItemCompleted).
        virtual void OnAllItemsFinished(SyncTaskManager*) {}
        // The running list became empty: its last item finished (after that item's
        // OnItemCompleted) or a cancel cleared it. A stopped list ends its batch this way.
        virtual void OnRunningListEmpty(SyncTaskManager*) {}

    protected:
        ~Observer() = default;
    };

    static SyncTaskManager& GetInstance();

    SyncTaskManager();
    ~SyncTaskManager() override;
    SyncTaskManager(const SyncTaskManager&) = delete;
    SyncTaskManager& operator=(const SyncTaskManager&) = delete;

    // Builds and registers the item of a runner; empty without a runner or task, or while
    // the stop flag is set.
    SyncTaskItemPtr BuilderSyncTaskDelegeteItem(const std::shared_ptr<CSyncTaskBaseRunner>& runner);

    void AddObserver(Observer* observer);
    void RemoveObserver(Observer* observer);

    bool IsRunningListEmpty();
    void CancelAllTasks();
    void ResetStatistics();
    void GetConflictItems(std::vector<SyncTaskItemPtr>& out);
    int GetFailedCount();
    void LogFailedTasks();
    void LogRemainTasks();
    std::wstring GetFailedTipMsg(std::wstring& text, int& code);
    bool IsNetworkError();
    bool HasPeerhopItem();
    int GetPeerhopItemCount();
    void OnThreadCountChanged(int old_count, int new_count);

    // Items that ended cancelled (code 8) since the last reset: a round with any of them did
    // not apply every change and must not store the op version it reached.
    int GetCancelledCount();

    // Lists an item that no task runs (a server item left out of sync) among the failed ones
    // with its result code, and tells the observers as of a finished item.
    void AddFailedWithoutTask(const SyncTaskItemPtr& item);

    void SyncItemStarted(const SyncTaskItemPtr& item) override;
    void SyncItemCompleted(const SyncTaskItemPtr& item) override;
    void SyncItemProgress(const SyncTaskItemPtr& item) override;
    void SyncItemModeChanged(const SyncTaskItemPtr& item, int mode) override;

    // Set by the manager on a full disk or space or ten network failures, and by the
    // orchestrator when it stops; cleared by the orchestrator before a new batch.
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nDoneCount{0};
    std::atomic<int> m_nFailedCount{0};
    std::atomic<int> m_nRunningCount{0};
    std::atomic<int> m_nTotalDoneCount{0};

private:
    bool NetworkErrorLocked() const;
    template <class F>
    void ForEachObserver(F f);

    std::vector<Observer*> m_observers;
    std::mutex m_observerLock;
    std::vector<SyncTaskItemPtr> m_running;
    std::mutex m_listLock;
    std::vector<SyncTaskItemPtr> m_failed;
    std::vector<SyncTaskItemPtr> m_conflicts;
    int m_cancelled = 0;
};

// The log record of an item ("任务名称：..."), with its result when finished.
std::wstring DescribeTaskItem(const SyncTaskItem& item, bool with_result);
