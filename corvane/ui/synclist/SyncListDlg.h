#pragma once
// "同步详情": the running, finished and failed items of the task list, the files moved to the
// backup folder, and the state of the current round. The task list's observers run on worker
// threads and only post; every row changes on the UI thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "corvane/NotifyCenter.h"
#include "corvane/TaskRunner/Runners/SyncTaskManager.h"
#include "corvane/ui/FormUI.h"

// The average of the last eight download speeds, at most one sample per 200 ms; what a
// LAN-accelerated download gains is shown against it.
class DownloadSpeedBaseline {
public:
    static constexpr double kStart = 102400.0;
    static constexpr double kCeiling = 1048576.0;
    static constexpr std::uint64_t kMinGapMs = 200;
    void Offer(double speed, std::uint64_t tick_ms);
    double Value();

private:
    std::mutex lock_;
    double samples_[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int next_ = 0;
    double value_ = kStart;
    bool clock_started_ = false;
    std::uint64_t last_ = 0;
};

namespace sync_list {

// Rows kept in the finished, failed and backup lists; older rows leave first.
constexpr int kMaxRows = 100;
constexpr int kRowHeight = 40;

// Column 0 (direction icon, kind, name) and column 1 (size of file items) of an item's row.
std::wstring TitleColumn(const SyncTaskItem& item);
std::wstring SizeColumn(const SyncTaskItem& item);
// The speed column of a running item; offers a normal download's speed to the baseline.
std::wstring SpeedColumn(const SyncTaskItem& item, DownloadSpeedBaseline& baseline, std::uint64_t tick_ms);
// A stored path made fit to open: separators made single "/", the case kept.
std::wstring TidyPath(const std::wstring& path);
// "当前目录: " and the space of a root name.
std::wstring CurrentDirectoryText(const std::wstring& root_name);
// The program's baseline.
DownloadSpeedBaseline& Baseline();

}  // namespace sync_list

class CSyncListDlg : public CFormUI,
                     public skin::IDialogBuilderCallback,
                     public SyncTaskManager::Observer,
                     public CNotifyHandler {
public:
    CSyncListDlg();
    ~CSyncListDlg() override;
    CDuiString GetWindowClassName() const override { return L"SyncListDlg"; }
    CDuiString GetSkinFile() override { return L"synclistdlg.xml"; }
    skin::IDialogBuilderCallback* GetBuilderCallback() override { return this; }
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;
    skin::CControlUI* CreateControl(const CDuiString& name) override;

    void OnItemStarted(SyncTaskManager*, const SyncTaskItemPtr& item) override;
    void OnItemCompleted(SyncTaskManager*, const SyncTaskItemPtr& item) override;
    void OnItemProgress(SyncTaskManager*, const SyncTaskItemPtr& item) override;
    void OnTaskListReset(SyncTaskManager*) override;
    void OnItemModeChanged(SyncTaskManager*, const SyncTaskItemPtr& item, int mode) override;
    void OnNotify(CNotifyArgs* args) override;

    // Empties the running, finished and failed lists and the count texts.
    void ClearAll();
    // 1 "sync", 2 "syncsuccess", 3 "syncignore"; set before the window is built.
    void SetInitialPage(int page) { initial_page_ = page; }
    // The task list the window watches (the program's unless a test gives another).
    void SetTaskManager(SyncTaskManager* manager) { manager_ = manager; }
    // Brings the open window to the front, or builds and shows one (modeless: closing only
    // hides it, and its rows stay).
    static void Show(int page = 0);

protected:
    void OnClose() override;

private:
    void AddRunningRow(const SyncTaskItemPtr& item);
    void UpdateProgress(const SyncTaskItemPtr& item);
    void CompleteItem(const SyncTaskItemPtr& item);
    void AddBackupRow(const SyncTaskItemPtr& item, const boost::any& payload);
    void ResetLists();
    void UpdateCounts();
    void HideForm();
    void SetLabel(skin::CControlUI* label, const std::wstring& text);

    SyncTaskManager* manager_;
    int initial_page_ = 0;
    bool observing_ = false;
    std::mutex running_lock_;
    std::mutex finished_lock_;
    std::mutex progress_lock_;
    std::unordered_set<const SyncTaskItem*> progress_pending_;
    std::wstring current_directory_;
    skin::CTabLayoutUI* switch_ = nullptr;
    skin::CListUI* running_ = nullptr;
    skin::CListUI* finished_ = nullptr;
    skin::CListUI* ignored_ = nullptr;
    skin::CListUI* failed_ = nullptr;
    skin::CListUI* backup_ = nullptr;
    skin::CControlUI* state_text_ = nullptr;
    skin::CControlUI* state_busy_ = nullptr;
    skin::CControlUI* state_idle_ = nullptr;
    skin::CControlUI* retry_ = nullptr;
    skin::CControlUI* records_ = nullptr;
    skin::CControlUI* ignore_count_ = nullptr;
    skin::CControlUI* failed_count_ = nullptr;
    skin::CControlUI* current_response_ = nullptr;
};
