/*
 * Shows sync activity as lists of running, finished, failed and backed-up tasks, with counts and a
 * state line. Task-manager callbacks only post; the posted handlers add, update and remove rows on
 * the UI thread, matching a row to its task by a name made from the task's address. Engine notices
 * reach the state line through OnNotify, while clicks, tabs and row links go through Notify.
 * InitWindow must find the controls before it registers as an observer, and the destructor undoes
 * the registration. Closing merely hides the window, so it keeps collecting rows until Show brings
 * it back.
 */
#include "corvane/ui/synclist/SyncListDlg.h"

#include <boost/any.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/SysHelp.h"
#include "common/Tools.h"
#include "corvane/NetTaskBase.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/SyncManager/SyncManager.h"
#include "corvane/SyncNotifyArgs.h"
#include "corvane/TaskRunner/Runners/RunnerSeams.h"
#include "corvane/planning/TaskData.h"
#include "platform/clock.h"
#include "platform/skin/paint_manager.h"
#include "platform/text.h"

// ---- the download-speed baseline -----------------------------------------------------------

void DownloadSpeedBaseline::Offer(double speed, std::uint64_t tick_ms) {
    // Zero marks an unused slot in samples_, so a speed of zero or less must not get in.
    if (speed <= 0) return;
    std::lock_guard<std::mutex> lock(lock_);
    if (!clock_started_) {
        // The first offer only starts the clock.
        clock_started_ = true;
        last_ = tick_ms;
        return;
    }
    // Samples too close together are dropped, so one burst of reports cannot fill the ring. A
    // dropped sample does not move last_, so steady reports still get one through once the gap has
    // passed.
    if (tick_ms - last_ <= kMinGapMs) return;
    samples_[next_] = speed;
    next_ = (next_ + 1) % 8;
    last_ = tick_ms;
    double sum = 0;
    int count = 0;
    // With 100 and 300 stored and six slots unused, the mean is 400 / 2 = 200; counting the unused
    // slots would give 50.
    for (double s : samples_) {
        if (s == 0) continue;
        sum += s;
        ++count;
    }
    value_ = count ? sum / count : kStart;
    // A mean at or above the ceiling gives way to the start value, but the samples stay and keep
    // counting until the ring overwrites them.
    if (value_ >= kCeiling) value_ = kStart;
}

double DownloadSpeedBaseline::Value() {
    std::lock_guard<std::mutex> lock(lock_);
    return value_;
}

// ---- row texts -----------------------------------------------------------------------------

namespace sync_list {
namespace {

// Converting a negative double to an unsigned type is undefined, so anything not above zero is
// formatted as 0.
std::wstring Size(double bytes) {
    return platform::Utf8ToWide(Tools::FormatFileSize(bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0));
}

// Reads the clock at the time of the call, so a row shows when the UI thread built it, not a time
// carried by the task.
std::wstring LocalTime(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[64] = {0};
    std::strftime(text, sizeof(text), format, &tm);
    return platform::Utf8ToWide(text);
}

// CSyncRowUI::DoEvent recognises a clickable row by the opening "a" tag in this text; change the
// two together.
std::wstring CheckLink() { return L"<x 34><a><i SyncListDlg/check.png></a>"; }

// Relies on the delete kinds lying side by side in the task enum. CompleteItem tests the same
// range on its own, so a new delete kind must fit both.
bool IsDeleteKind(int kind) { return kind >= TASK_DEL_FOLDER && kind <= TASK_DEL_BATCH; }

}  // namespace

std::wstring TitleColumn(const SyncTaskItem& item) {
    std::wstring icon;
    if (IsDeleteKind(item.kind))
        icon = L"<i SyncListDlg/state_delete.png> ";
    else
        icon = item.up ? L"<i SyncListDlg/state_up.png> " : L"<i SyncListDlg/state_down.png> ";
    std::wstring title = GetTaskTypeName(item.kind);
    if (item.kind == TASK_ADD_FILE) title = item.up ? L"上传文件" : L"下载文件";
    // The column text carries markup for the icon, so the file name is escaped; a name with an
    // angle bracket could otherwise be read as a tag.
    return L"<x 10>" + icon + title + L" " + skin::EscapeMarkup(item.name);
}

std::wstring SizeColumn(const SyncTaskItem& item) {
    // Kinds other than these three get a blank column instead of a size.
    const bool file = item.kind == TASK_DEL_FILE || item.kind == TASK_ADD_FILE || item.kind == TASK_RENAME_FILE;
    return file ? L"  " + Size(static_cast<double>(item.size)) : L"  ";
}

std::wstring SpeedColumn(const SyncTaskItem& item, DownloadSpeedBaseline& baseline, std::uint64_t tick_ms) {
    const double total = item.amounts[0], done = item.amounts[1], speed = item.amounts[2];
    std::wstring text;
    if (speed > 0) {
        // Uploads and LAN transfers stay out of the baseline, which leaves it as the ordinary
        // download speed that LAN transfers are measured against.
        if (!item.up && !item.through_lan) baseline.Offer(speed, tick_ms);
        const std::wstring shown = L"  " + Size(speed) + L"/s";
        if (item.through_lan) {
            // A slower LAN transfer than the baseline shows no gain.
            const double gain = std::max(0.0, speed - baseline.Value());
            // With a baseline of 2 MB/s, a LAN transfer at 5 MB/s shows a gain of 3 MB/s after its
            // own speed.
            text = shown + L"<c #FF0000FF> (+" + Size(gain) + L"/s)</c>";
        } else {
            text = L"         " + shown;
        }
    }
    const double ratio = total > 0 ? done / total : 0;
    // While a file is being hashed the percentage replaces any speed text built above. 50 done of
    // 200 shows 25%; a total of 0 shows 0% because the ratio avoids the division.
    if (item.progress_kind == Progress_Hash) {
        wchar_t buffer[64];
        std::swprintf(buffer, 64, L"         校验文件%d%%", static_cast<int>(ratio * 100));
        text = buffer;
    }
    return text;
}

std::wstring TidyPath(const std::wstring& path) {
    std::wstring out;
    // Repeats are judged after a backslash has become a slash, so mixed separators collapse too:
    // a\/b//c becomes a/b/c. A leading double slash is also reduced to one.
    for (wchar_t c : path) {
        const wchar_t s = c == L'\\' ? L'/' : c;
        if (s == L'/' && !out.empty() && out.back() == L'/') continue;
        out += s;
    }
    return out;
}

std::wstring CurrentDirectoryText(const std::wstring& root_name) {
    // Any root name other than private_box is shown as a folder under the company files.
    return L"当前目录: " + (root_name == L"private_box" ? std::wstring(L"个人文件") : L"公司文件/" + root_name);
}

// One baseline serves the whole process, so the measured speed does not depend on the life of a
// window or a row.
DownloadSpeedBaseline& Baseline() {
    static DownloadSpeedBaseline baseline;
    return baseline;
}

}  // namespace sync_list

namespace {

// The result code of a cancelled task: its row goes to no list.
constexpr int kCancelledCode = 8;

// A row of text columns over a progress bar; a press on its check link (the fourth column)
// sends "link".
class CSyncRowUI : public skin::CListTextElementUI {
public:
    void DoPaint(skin::CRenderUI& render, const skin::CDuiRect& paint) override {
        // The progress image is painted after the text and so lies over it; it is skipped when the
        // row is outside the painted area.
        skin::CListTextElementUI::DoPaint(render, paint);
        if (!paint.Intersect(rc_item_).IsEmpty()) PaintBkImage(render);
    }
    void DoEvent(skin::TEventUI& event) override {
        if (event.Type == skin::UIEVENT_BUTTONDOWN && IsEnabled() && manager_ && owner_) {
            // The hit test covers the fourth column from its left edge up to, but not including,
            // its right edge. A row whose fourth text has no link, such as a finished delete,
            // sends nothing.
            skin::TListInfoUI* info = owner_->GetListInfo();
            const bool on_link = info && info->nColumns > 3 && event.ptMouse.x >= info->rcColumn[3].left &&
                                 event.ptMouse.x < info->rcColumn[3].right &&
                                 GetText(3).find(L"<a>") != std::wstring::npos;
            if (on_link) manager_->SendNotify(this, L"link");
        }
        skin::CListTextElementUI::DoEvent(event);
    }
};

// The window's lists: rows open their file's place on a double click or on their check link;
// `hot_column` shows only while the pointer is over the row.
class CSyncListUI : public skin::CListUI, public skin::IListCallbackUI {
public:
    CSyncListUI(int hot_column, bool opens) : hot_column_(hot_column), opens_(opens) {}
    skin::CDuiString GetItemText(skin::CControlUI* control, int, int sub_item) override {
        auto* row = static_cast<skin::CListTextElementUI*>(control);
        // The text is hidden rather than removed: the row's own GetText still returns it, so the
        // link test in DoEvent does not depend on hovering.
        if (sub_item == hot_column_ && !row->IsHot()) return L"";
        return row->GetText(sub_item);
    }
    bool Opens() const { return opens_; }

private:
    int hot_column_;
    bool opens_;
};

// The address identifies an item only while that item is alive. The posted handlers hold the item
// while they search, and they search the running list alone, so old names left in the other lists
// do no harm.
std::wstring RowName(const SyncTaskItem* item) {
    wchar_t name[64];
    std::swprintf(name, 64, L"ctrl_%p_name", static_cast<const void*>(item));
    return name;
}

// Returns null for a missing list or row, which callers treat as nothing to do. The cast holds
// because the rows put into these lists come from NewRow.
skin::CListTextElementUI* FindRow(skin::CListUI* list, const std::wstring& name) {
    if (!list) return nullptr;
    for (int i = 0; i < list->GetCount(); ++i) {
        skin::CControlUI* row = list->GetItemAt(i);
        if (row->GetName() == name) return static_cast<skin::CListTextElementUI*>(row);
    }
    return nullptr;
}

// The row keeps no pointer to its item. The name lets later handlers find it, and the user data
// holds the path that Notify opens.
skin::CListTextElementUI* NewRow(const SyncTaskItem& item, const std::wstring& data) {
    auto* row = new CSyncRowUI;
    row->SetName(RowName(&item));
    row->SetFixedHeight(sync_list::kRowHeight);
    row->SetToolTip(item.name);
    row->SetUserData(data);
    return row;
}

// Inserts at the top; the oldest row leaves when the list is full.
void InsertNewest(skin::CListUI* list, skin::CControlUI* row) {
    while (list->GetCount() >= sync_list::kMaxRows) list->RemoveAt(list->GetCount() - 1);
    list->AddAt(row, 0);
}

// Opens the file's place: the file selected in its folder, else the folder above it.
void OpenLocation(const std::wstring& stored) {
    if (stored.empty()) return;
    const std::wstring path = sync_list::TidyPath(stored);
    if (SysHelp::ExploreToPath(path) == S_OK) return;
    std::wstring parent = path;
    while (!parent.empty() && parent.back() == L'/') parent.pop_back();
    // Trailing slashes are gone by now; with them the search would stop at the end and give the
    // same path again. So /a/b/ is tried first, then /a/. A name without a slash has no parent to
    // open.
    const std::size_t slash = parent.rfind(L'/');
    if (slash == std::wstring::npos) return;
    SysHelp::ExploreToPath(parent.substr(0, slash + 1));
}

}  // namespace

// ---- the window ----------------------------------------------------------------------------

CSyncListDlg::CSyncListDlg() : manager_(&SyncTaskManager::GetInstance()) {}

CSyncListDlg::~CSyncListDlg() {
    // A dialog that never got through InitWindow has registered nowhere, so there is nothing to
    // remove.
    if (observing_) {
        manager_->RemoveObserver(this);
        CNotifyCenter::GetInstance().RemoveObserver(this);
    }
}

// The first argument is the column shown only on hover, with -1 for none; the second says whether
// rows open a location. Finished rows thus hide their check link until hovered, and ignored rows
// never open anything.
skin::CControlUI* CSyncListDlg::CreateControl(const CDuiString& name) {
    if (name == L"CSyncingList") return new CSyncListUI(-1, true);
    if (name == L"CSyncSuccessList") return new CSyncListUI(3, true);
    if (name == L"CSyncFailedList") return new CSyncListUI(-1, true);
    if (name == L"CSyncBackUpDetailList") return new CSyncListUI(-1, true);
    if (name == L"CSyncIgnoreList") return new CSyncListUI(2, false);
    return nullptr;
}

void CSyncListDlg::InitWindow() {
    switch_ = static_cast<skin::CTabLayoutUI*>(pm_.FindControl(L"switch"));
    running_ = static_cast<skin::CListUI*>(pm_.FindControl(L"sync_list"));
    state_text_ = pm_.FindControl(L"text_syncstate");
    state_busy_ = pm_.FindControl(L"btn_syncstate");
    state_idle_ = pm_.FindControl(L"btn_syncstate_pause");
    retry_ = pm_.FindControl(L"btn_retry");
    finished_ = static_cast<skin::CListUI*>(pm_.FindControl(L"syncsucess_list"));
    records_ = pm_.FindControl(L"text_records");
    ignored_ = static_cast<skin::CListUI*>(pm_.FindControl(L"syncignore_list"));
    ignore_count_ = pm_.FindControl(L"text_igncount");
    failed_ = static_cast<skin::CListUI*>(pm_.FindControl(L"failed_list"));
    failed_count_ = pm_.FindControl(L"text_failedcount");
    backup_ = static_cast<skin::CListUI*>(pm_.FindControl(L"backup_list"));
    current_response_ = pm_.FindControl(L"text_cur_response");
    if (retry_) retry_->SetVisible(false);

    // Callbacks may arrive from other threads as soon as this returns, and they test running_
    // without a lock. The control pointers must therefore be set before this line and not change
    // afterwards.
    manager_->AddObserver(this);
    observing_ = true;

    // Tasks may still be listed when the engine is not running, so either condition counts as
    // active. The busy and idle controls are shown as opposites.
    const bool active = SyncManager::GetInstance().IsRunning() || !manager_->IsRunningListEmpty();
    SetLabel(state_text_, skin::CPaintManagerUI::GetSkinString(active ? L"STR_SYNC_STATE_RUNNING"
                                                                      : L"STR_SYNC_STATE_FINISH"));
    if (state_busy_) state_busy_->SetVisible(active);
    if (state_idle_) state_idle_->SetVisible(!active);

    static const wchar_t* const pages[] = {nullptr, L"sync", L"syncsuccess", L"syncignore"};
    // Page 0 or a value out of range leaves the skin's own selection. Notify answers a selection
    // change by using switch_, which is why it is looked up first.
    if (initial_page_ >= 1 && initial_page_ <= 3)
        if (auto* option = static_cast<skin::COptionUI*>(pm_.FindControl(pages[initial_page_])))
            option->Selected(true);
    // The cast requires the skin to create these lists under the names that CreateControl maps to
    // CSyncListUI; a plain list here would be cast to the wrong type.
    for (skin::CListUI* list : {running_, finished_, ignored_})
        if (list) list->SetTextCallback(static_cast<CSyncListUI*>(list));
    CNotifyCenter::GetInstance().AddObserver(this);
    CenterWindow();
}

void CSyncListDlg::SetLabel(skin::CControlUI* label, const std::wstring& text) {
    if (label) label->SetText(text);
}

// ---- observer operations (task list threads): they only post -------------------------------

void CSyncListDlg::OnItemStarted(SyncTaskManager*, const SyncTaskItemPtr& item) {
    if (!item || !running_) return;
    // The lambda copies the item pointer, since the reference belongs to the caller and may be
    // gone when the UI thread runs it.
    PostInvoke(this, [this, item] { AddRunningRow(item); });
}

void CSyncListDlg::OnItemCompleted(SyncTaskManager*, const SyncTaskItemPtr& item) {
    if (!item || !running_) return;
    PostInvoke(this, [this, item] { CompleteItem(item); });
}

void CSyncListDlg::OnItemProgress(SyncTaskManager*, const SyncTaskItemPtr& item) {
    if (!item || !running_ || item->kind != TASK_ADD_FILE) return;
    // One post per item at a time: the handler shows the item's latest figures, so reports
    // that come faster than the UI thread takes them are folded, not queued.
    {
        std::lock_guard<std::mutex> lock(progress_lock_);
        // insert reports false when a post for this item is already waiting. Three quick reports
        // thus give one post, which reads the newest amounts when it runs.
        if (!progress_pending_.insert(item.get()).second) return;
    }
    PostInvoke(this, [this, item] {
        {
            std::lock_guard<std::mutex> lock(progress_lock_);
            // Cleared before the row is updated, so a report arriving during the update queues
            // another post; clearing it afterwards could lose the last figures.
            progress_pending_.erase(item.get());
        }
        UpdateProgress(item);
    });
}

void CSyncListDlg::OnTaskListReset(SyncTaskManager*) {
    if (!running_) return;
    PostInvoke(this, [this] { ResetLists(); });
}

void CSyncListDlg::OnItemModeChanged(SyncTaskManager*, const SyncTaskItemPtr& item, int mode) {
    if (!item || !running_ || mode != 0) return;
    // The payload is taken now: a later mode change replaces it.
    boost::any payload = item->GetExtraValue();
    PostInvoke(this, [this, item, payload] { AddBackupRow(item, payload); });
}

// ---- UI thread -----------------------------------------------------------------------------

void CSyncListDlg::AddRunningRow(const SyncTaskItemPtr& item) {
    {
        std::lock_guard<std::mutex> lock(running_lock_);
        skin::CListTextElementUI* row = NewRow(*item, item->full_path);
        running_->AddAt(row, 0);
        row->SetText(0, sync_list::TitleColumn(*item));
        row->SetText(1, sync_list::SizeColumn(*item));
        row->SetText(2, L"");
    }
    SetLabel(state_text_, skin::CPaintManagerUI::GetSkinString(L"STR_SYNC_STATE_RUNNING"));
    UpdateCounts();
}

void CSyncListDlg::UpdateProgress(const SyncTaskItemPtr& item) {
    skin::CListTextElementUI* row = FindRow(running_, RowName(item.get()));
    // The row may already be gone, because the task completed or the lists were reset before this
    // post ran.
    if (!row) return;
    row->SetText(2, sync_list::SpeedColumn(*item, sync_list::Baseline(), platform::TickCountMs()));
    const double total = item->amounts[0];
    const double ratio = total > 0 ? item->amounts[1] / total : 0;
    const int header = running_->GetHeader() ? running_->GetHeader()->GetWidth() : running_->GetWidth();
    // The bar is the done share of the list width: 100 of 400 on a 600 pixel header gives 150. The
    // upper bound covers a done amount above the total, and the later max covers a negative one.
    const int width = std::min(header, static_cast<int>(header * ratio));
    wchar_t image[128];
    std::swprintf(image, 128, L"file='SyncListDlg/progess_speed.png' dest='0,0,%d,%d'", std::max(0, width),
                  sync_list::kRowHeight);
    std::lock_guard<std::mutex> lock(running_lock_);
    row->SetBkImage(image);
    row->Invalidate();
}

void CSyncListDlg::CompleteItem(const SyncTaskItemPtr& item) {
    {
        // This lock is released before finished_lock_ is taken, so the two are never held together
        // and no lock order between them is needed.
        std::lock_guard<std::mutex> lock(running_lock_);
        if (skin::CListTextElementUI* row = FindRow(running_, RowName(item.get()))) running_->Remove(row);
    }
    const bool deleted = item->kind >= TASK_DEL_FOLDER && item->kind <= TASK_DEL_BATCH;
    // Code 0 goes to the finished list, a cancelled task to none, and any other code to the failed
    // list. The running row is gone in each case, and the counts are refreshed.
    if (item->result_code == 0) {
        std::lock_guard<std::mutex> lock(finished_lock_);
        if (finished_) {
            skin::CListTextElementUI* row = NewRow(*item, item->full_path);
            InsertNewest(finished_, row);
            row->SetText(0, sync_list::TitleColumn(*item));
            row->SetText(1, sync_list::SizeColumn(*item));
            row->SetText(2, L"    " + sync_list::LocalTime("%m/%d %H:%M"));
            row->SetText(3, deleted ? L"" : sync_list::CheckLink());
        }
    } else if (item->result_code != kCancelledCode && failed_) {
        const std::wstring error = CNetTaskBase::GetErrorDesc(item->result_code);
        skin::CListTextElementUI* row = NewRow(*item, item->full_path);
        InsertNewest(failed_, row);
        row->SetText(0, sync_list::TitleColumn(*item));
        row->SetText(1, sync_list::SizeColumn(*item));
        // The error is escaped for the column, which carries markup, while the tooltip below takes
        // the same text unescaped.
        row->SetText(2, L"  " + skin::EscapeMarkup(error));
        row->SetText(3, sync_list::CheckLink());
        row->SetToolTip(item->name + L"\n" + error);
    }
    UpdateCounts();
}

void CSyncListDlg::AddBackupRow(const SyncTaskItemPtr& item, const boost::any& payload) {
    if (!backup_) return;
    Backup_Detail_Data data;
    try {
        // any_cast demands the exact stored type, so an empty payload or one of another type
        // throws and the change is ignored.
        data = boost::any_cast<Backup_Detail_Data>(payload);
    } catch (const boost::bad_any_cast&) {
        return;  // not a move to the backup folder
    }
    // The row carries the backup path instead of the item's full path, so its link leads to the
    // backup copy.
    skin::CListTextElementUI* row = NewRow(*item, data.backup_path);
    InsertNewest(backup_, row);
    row->SetText(0, L"   " + skin::EscapeMarkup(item->name));
    row->SetText(1, L"  " + sync_list::LocalTime("  %m/%d %H:%M"));
    row->SetText(2, L"     " + skin::EscapeMarkup(data.reason));
    row->SetText(3, sync_list::CheckLink());
    row->SetToolTip(data.local_path + L"\n" + data.backup_path + L"\n" + data.reason);
}

void CSyncListDlg::ResetLists() {
    if (failed_) failed_->RemoveAll();
    {
        std::lock_guard<std::mutex> lock(running_lock_);
        if (running_) running_->RemoveAll();
    }
    UpdateCounts();
    // Must come after UpdateCounts, which writes the manager's own failed count into the same
    // label. The finished and backup lists survive a reset.
    SetLabel(failed_count_, L"0个失败");
}

void CSyncListDlg::UpdateCounts() {
    wchar_t text[64];
    const int done = manager_->m_nDoneCount.load();
    // A count of 0 leaves the old text in place, so code that clears the finished list has to set
    // this label itself.
    if (done != 0) {
        std::swprintf(text, 64, L"已完成%d个", done);
        SetLabel(records_, text);
    }
    // Writes the same label as the sync notices in OnNotify, so whichever comes last is what the
    // user sees.
    std::swprintf(text, 64, L"正在同步,剩余%d个", manager_->m_nRunningCount.load());
    SetLabel(state_text_, text);
    std::swprintf(text, 64, L"%d个失败", manager_->GetFailedCount());
    SetLabel(failed_count_, text);
}

// Empties the running, finished and failed lists and blanks their labels. The manager's counters
// are untouched, so the next UpdateCounts shows their values again.
void CSyncListDlg::ClearAll() {
    {
        std::lock_guard<std::mutex> lock(running_lock_);
        if (running_) running_->RemoveAll();
    }
    {
        std::lock_guard<std::mutex> lock(finished_lock_);
        if (finished_) finished_->RemoveAll();
    }
    if (failed_) failed_->RemoveAll();
    SetLabel(records_, L"");
    SetLabel(state_text_, L"");
    SetLabel(failed_count_, L"");
}

void CSyncListDlg::OnNotify(CNotifyArgs* args) {
    using skin::CPaintManagerUI;
    if (!args) return;
    const std::string& event = args->GetEventName();
    if (event == NOTIFY_SYNC_PROGRESS) {
        if (auto* p = dynamic_cast<CNotifySyncProgressArgs*>(args))
            SetLabel(state_text_, platform::Utf8ToWide(p->m_strProgress));
    } else if (event == NOTIFY_SYNC_START) {
        SetLabel(state_text_, CPaintManagerUI::GetSkinString(L"STR_SYNC_STATE_RUNNING"));
        auto* start = dynamic_cast<CNotifySyncStartArgs*>(args);
        // A start notice without a root name keeps the folder text already shown.
        if (start && !start->m_strRootName.empty()) {
            current_directory_ = start->m_strRootName;
            SetLabel(current_response_, sync_list::CurrentDirectoryText(current_directory_));
        }
    } else if (event == NOTIFY_SYNC_FINISH) {
        SetLabel(state_text_, CPaintManagerUI::GetSkinString(L"STR_SYNC_STATE_FINISH"));
        // Failed rows are dropped when a sync finishes, so the list holds failures only until
        // then.
        if (failed_) failed_->RemoveAll();
        SetLabel(current_response_, L"");
        current_directory_.clear();
    } else if (event == NOTIFY_SYNC_ERROR) {
        SetLabel(state_text_, CPaintManagerUI::GetSkinString(L"STR_SYNC_STATE_ERROR"));
    } else if (event == NOTIFY_SYNC_STOP) {
        SetLabel(state_text_, CPaintManagerUI::GetSkinString(L"STR_SYNC_STATE_STOP"));
    }
}

void CSyncListDlg::HideForm() {
    // The shadow is a window of its own and would stay on screen if only the form were hidden.
    if (CShadowWnd* shadow = GetShadow()) shadow->ShowWindow(false);
    Hide();
}

// Hiding instead of destroying keeps the observers registered and the rows in place, and lets Show
// find this window again by its class name.
void CSyncListDlg::OnClose() { HideForm(); }

void CSyncListDlg::Notify(skin::TNotifyUI& msg) {
    if (!msg.pSender) return;
    const CDuiString& name = msg.pSender->GetName();
    if (msg.sType == L"selectchanged") {
        // The position in this array is the tab index given to switch_, so the order must match
        // the skin's tab pages.
        static const wchar_t* const pages[] = {L"sync", L"syncsuccess", L"syncfailed", L"sync_backup", L"syncignore"};
        for (int i = 0; i < 5; ++i)
            if (name == pages[i] && switch_) switch_->SelectItem(i);
    } else if (msg.sType == L"link" && name == L"text_open_backup") {
        std::wstring folder = RizoDaduCommonFunc::GetSyncDirs().root;
        if (!folder.empty() && folder.back() != L'/') folder += L'/';
        folder = sync_list::TidyPath(folder + L"backup_files");
        if (!folder.empty() && Tools::PathIsDirectoryW(folder))
            SysHelp::ExploreToPath(folder);
        else
            ShowMessageBox(L"未出现无权限文件", this, skin::CPaintManagerUI::GetSkinString(L"STR_APPNAME"), MB_OK);
    } else if (msg.sType == L"click") {
        if (name == L"btnclose" || name == L"okbtn") {
            HideForm();
        } else if (name == L"btn_sucesss_clear") {
            std::lock_guard<std::mutex> lock(finished_lock_);
            if (finished_) finished_->RemoveAll();
            SetLabel(records_, L"已完成0个");
            // The counter is reset with the list; otherwise the next completed task would bring
            // the old total back into the label.
            manager_->m_nDoneCount = 0;
        } else if (name == L"btn_clear_backList") {
            if (backup_) backup_->RemoveAll();
        }
    } else if (msg.sType == L"itemactivate" || msg.sType == L"link") {
        // A row of a list that opens its file's place.
        for (skin::CControlUI* p = msg.pSender->GetParent(); p; p = p->GetParent()) {
            // Climbs from the sender to the nearest CSyncListUI and stops there, so the list that
            // holds the row decides whether it opens. The path is the user data set by NewRow.
            if (auto* list = dynamic_cast<CSyncListUI*>(p)) {
                if (list->Opens()) OpenLocation(msg.pSender->GetUserData());
                break;
            }
        }
    }
}

// The page applies to a newly created window only; an existing one comes forward on the page it
// was last showing.
void CSyncListDlg::Show(int page) {
    if (CFormUI* open = FindFormByClassName(L"SyncListDlg")) {
        open->ShowWindow(true);
        open->BringToFront();
        return;
    }
    auto* dlg = new CSyncListDlg;
    // Has to precede CreateForm, because InitWindow reads the page while the window is being set
    // up.
    dlg->SetInitialPage(page);
    // When creation fails the dialog is still owned here and must be deleted; after success it is
    // left alive on purpose.
    if (!dlg->CreateForm(nullptr, L"同步详情")) {
        delete dlg;
        return;
    }
    // Modeless: it lives on, hidden, between showings.
    dlg->BringToFront();
}
