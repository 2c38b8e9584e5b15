/*
 * Lists a file's stored versions, newest first, and lets the user edit a version's remark or
 * download it. InitWindow starts the list call through dialog_tasks::Run; ShowVersions then builds
 * the rows on the UI thread. Notify turns clicks and focus changes into remark edits and
 * downloads, whose remote calls again go through Run. A row number ties it all together: it is the
 * row's tag, its place in the list and its key in rows_. editing_row_ holds the row whose remark
 * is being edited, or -1.
 */
#include "corvane/ui/dialogs/FileHistoryViewDlg.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/ui/MessageBox.h"
#include "corvane/ui/dialogs/DialogTask.h"
#include "corvane/ui/dialogs/FolderChooser.h"
#include "corvane/ui/helpers/FileTypeIcon.h"
#include "platform/clock.h"
#include "platform/skin/controls.h"
#include "platform/skin/markup.h"
#include "platform/skin/paint_manager.h"
#include "platform/text.h"
#include "corvane/TaskRunner/Runners/SyncTaskRunners.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileDownload.h"

namespace {

std::mutex g_service_mutex;
CFileHistoryViewDlg::Service g_service;

}  // namespace

// The real calls behind the dialog. list, set_remark and download are run as background jobs and
// return 0 for success; choose_folder and confirm_replace are called directly from the click
// handler, so they may show windows. The user token is read at each call.
CFileHistoryViewDlg::Service CFileHistoryViewDlg::DefaultService() {
    Service s;
    s.list = [](std::uint64_t xid, std::vector<FileHistoryItemInfo>& versions) {
        CFileHistoryInfoFetch fetch;
        const ErrorNo err = fetch.GetFileHistoryListInfo(CUserContext::GetInstance().getToken(), "", xid);
        versions = fetch.m_vecHistoryInfo;
        return static_cast<int>(err);
    };
    s.set_remark = [](std::uint64_t xid, std::uint64_t version, const std::string& remark) {
        CFileHistoryInfoFetch fetch;
        return static_cast<int>(fetch.SetRemarkToFileHistory(CUserContext::GetInstance().getToken(), xid,
                                                             static_cast<std::int64_t>(version), remark));
    };
    s.download = [](std::uint64_t xid, std::uint64_t version, std::uint64_t size, const std::wstring& target) {
        const std::wstring cache = RunnerCacheFolder();
        ZQFILE_UPDOWN::CZQFileDownload download(CUserContext::GetInstance().getToken(), "", xid, version, size, target, cache);
        const ErrorNo err = download.perform();
        if (err == Err_None)
            LogTools::WriteTypeLogW(LOG_TYPE_TASK, L"【%ls】下载成功", target.c_str());
        else
            LogTools::WriteTypeLogW(LOG_TYPE_TASK, L"【%ls】下载失败，返回错误码=【%d】", target.c_str(), static_cast<int>(err));
        return static_cast<int>(err);
    };
    s.choose_folder = [] {
        // A configured folder is used without asking. An empty result from the chooser makes
        // OnDownloadClick stop.
        const std::wstring bound = CAppSettings::GetInstance().GetStringValue(AppSettingKeys::kBindPath);
        return bound.empty() ? dialog_ui::ChooseFolder("请选择存放文件的目录") : bound;
    };
    s.confirm_replace = [](const std::wstring& path) {
        // The message is markup, so the file name has to be escaped to appear literally. Only the
        // Yes button counts as consent; closing the box does not.
        return ShowMessageBox(skin::EscapeMarkup(L"文件【" + GetPathFileName(path) + L"】已存在，是否替换？"), nullptr,
                              L"历史版本", MB_YESNO | MB_ICONQUESTION) == IDYES;
    };
    return s;
}

void CFileHistoryViewDlg::SetService(Service service) {
    std::lock_guard<std::mutex> hold(g_service_mutex);
    g_service = std::move(service);
}

// Returns a copy, so running jobs keep their functions when SetService is called. A service
// without `list` counts as not installed, and the defaults are then used as a whole, not mixed in
// per function.
CFileHistoryViewDlg::Service CFileHistoryViewDlg::Current() const {
    std::lock_guard<std::mutex> hold(g_service_mutex);
    return g_service.list ? g_service : DefaultService();
}

// Stable, so versions with the same ctime keep the order in which they arrived.
void CFileHistoryViewDlg::SortNewestFirst(std::vector<FileHistoryItemInfo>& versions) {
    std::stable_sort(versions.begin(), versions.end(),
                     [](const FileHistoryItemInfo& a, const FileHistoryItemInfo& b) { return a.ctime > b.ctime; });
}

// Numbers count down by position: with 3 versions, rows 0, 1 and 2 read V3, V2 and V1. This is not
// the file_version sent to the service. `row` must be below `count`, as the subtraction is
// unsigned.
std::wstring CFileHistoryViewDlg::VersionLabel(std::size_t row, std::size_t count) {
    return L" V" + std::to_wstring(count - row);
}

// Local time to the minute; an empty string when the conversion fails.
std::wstring CFileHistoryViewDlg::TimeText(std::int64_t ctime) {
    const std::time_t t = static_cast<std::time_t>(ctime);
    std::tm local{};
    char buf[32] = {};
    if (!localtime_r(&t, &local) || !std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M", &local)) return L"";
    return platform::Utf8ToWide(buf);
}

// The name must be a single path component, so the result lies directly in `folder`: "/data" and
// "a.txt" give "/data/a.txt", and a trailing slash is not doubled. Names with a slash, backslash
// or null character, "." and "..", and empty input give nullopt.
std::optional<std::wstring> CFileHistoryViewDlg::TargetPath(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty() || name.empty() || name == L"." || name == L".." ||
        name.find_first_of(L"/\\") != std::wstring::npos || name.find(L'\0') != std::wstring::npos)
        return std::nullopt;
    std::wstring path = folder;
    if (path.back() != L'/') path += L'/';
    return path + name;
}

CFileHistoryViewDlg::CFileHistoryViewDlg() = default;
CFileHistoryViewDlg::~CFileHistoryViewDlg() { *alive_ = false; }

skin::CControlUI* CFileHistoryViewDlg::CreateControl(const CDuiString& name) {
    // Compared in lower case, so the layout may spell the element in any ASCII case.
    if (platform::AsciiLower(name) == L"filehistoryviewitem")
        return new skin::CListContainerElementUI;
    return nullptr;
}

// During a remark edit Escape discards and Return commits. Otherwise both keys are swallowed here,
// so CFormUI never sees them and they cannot close this dialog through it.
bool CFileHistoryViewDlg::OnPreKeyDown(std::uint32_t key, std::uint32_t state) {
    if (key == skin::kVkEscape && editing_row_ >= 0) {
        EndRemarkEdit(editing_row_, false);
        return true;
    }
    if (key == skin::kVkReturn && editing_row_ >= 0) {
        EndRemarkEdit(editing_row_, true);
        return true;
    }
    if (key == skin::kVkReturn || key == skin::kVkEscape) return true;
    return CFormUI::OnPreKeyDown(key, state);
}

void CFileHistoryViewDlg::InitWindow() {
    SetWindowText(skin::CPaintManagerUI::GetSkinString(L"STR_FILE_HISTORY_RECORD"));
    list_ = pm_.FindControl(L"file_history_list");
    error_ = pm_.FindControl(L"errorLayout");
    if (record_) {
        auto lookup = [](const std::wstring& id) { return skin::CPaintManagerUI::GetSkinString(id); };
        // Type 1 takes its icon from the name's extension; for other types space_type picks one of
        // two fixed icons.
        std::wstring icon = record_->type == 1
                                ? GetFileTypeIcon(kIconSmallNew, GetPathExtension(record_->name), lookup)
                                : lookup(L"ICON_SMALL_NEW") +
                                      lookup(record_->space_type == 1 ? L"ICON_SHARE_SPACE_FOLDER" : L"ICON_ORDINARY");
        if (auto* c = pm_.FindControl(L"TitlefileIcon"); c && !icon.empty()) c->SetBkImage(icon);
        if (auto* c = pm_.FindControl(L"TitleFileName")) c->SetText(record_->name);
        // Copied on the UI thread, so the job does not touch record_ from another thread.
        const std::uint64_t xid = record_->xid;
        const Service service = Current();
        // The outer function runs off the UI thread and must not use `this`; only the function it
        // returns may, because Run calls that one on the UI thread while the dialog lives.
        dialog_tasks::Run(L"file history list", alive_, [this, service, xid] {
            std::vector<FileHistoryItemInfo> versions;
            const int err = service.list(xid, versions);
            return std::function<void()>([this, err, versions] { ShowVersions(err, versions); });
        });
    }
    CenterWindow();
}

// A failed call is treated like an empty list: both show the error layout and hide the list. Rows
// are only appended and old ones are not removed from the list control, so it expects an empty
// list.
void CFileHistoryViewDlg::ShowVersions(int err, std::vector<FileHistoryItemInfo> versions) {
    loaded_ = true;
    if (err != 0) versions.clear();
    SortNewestFirst(versions);
    versions_ = versions;
    rows_.clear();
    if (versions_.empty()) {
        if (error_) error_->SetVisible(true);
        if (list_) list_->SetVisible(false);
        return;
    }
    if (error_) error_->SetVisible(false);
    if (list_) list_->SetVisible(true);
    for (std::size_t i = 0; i < versions_.size(); ++i) AddRow(i, versions_.size(), versions_[i]);
}

void CFileHistoryViewDlg::AddRow(std::size_t index, std::size_t count, const FileHistoryItemInfo& version) {
    auto* list = static_cast<skin::CListUI*>(list_ ? list_->GetInterface(L"List") : nullptr);
    if (!list) return;
    skin::CDialogBuilder builder;
    skin::CControlUI* row = builder.Create(GetSkinResource(), L"filehistoryviewlistitem.xml", L"", this, &pm_);
    if (!row) return;
    // The tag must equal the list position and the rows_ key: RowOf reads the tag, RowControl uses
    // the position, and the edit and download handlers use the key. Rows therefore have to be
    // added in order, starting at 0.
    row->SetTag(index);
    list->Add(row);
    rows_[static_cast<int>(index)] = version;
    auto find = [row](const wchar_t* name) { return row->FindControl([name](skin::CControlUI* c) { return c->GetName() == name; }, 0); };
    if (auto* c = find(L"fileVerNum")) c->SetText(VersionLabel(index, count));
    if (auto* c = find(L"modifyTime")) c->SetText(TimeText(version.ctime));
    if (auto* c = find(L"fileVerEditor")) c->SetText(platform::Utf8ToWide(version.who));
    // An empty remark shows the "add" prompt in the label while the edit stays empty;
    // StartRemarkEdit makes the same distinction.
    const std::wstring remark = platform::Utf8ToWide(version.remark);
    if (auto* c = find(L"fileVerCommentLable"))
        c->SetText(remark.empty() ? skin::CPaintManagerUI::GetSkinString(L"STR_FILE_HISTORY_ADD") : remark);
    if (auto* c = find(L"fileVerCommentInfo"); c && !remark.empty()) c->SetToolTip(remark);
    if (auto* c = find(L"fileVerCommentEdit")) c->SetText(remark);
}

// Walks up from the control to its list item. The first pass accepts only an item whose
// grandparent is list_, since items sit in a container inside the list; the second takes the
// nearest list item of any kind. Returns -1 when there is none.
int CFileHistoryViewDlg::RowOf(skin::CControlUI* control) const {
    for (skin::CControlUI* c = control; c; c = c->GetParent())
        if (c->GetInterface(L"ListItem") && c->GetParent() && c->GetParent()->GetParent() == list_)
            return static_cast<int>(c->GetTag());
    for (skin::CControlUI* c = control; c; c = c->GetParent())
        if (c->GetInterface(L"ListItem")) return static_cast<int>(c->GetTag());
    return -1;
}

// Finds a named control inside one row. Null for a row out of range, so the -1 from RowOf can be
// passed in directly.
static skin::CControlUI* RowControl(skin::CControlUI* list, int row, const wchar_t* name) {
    auto* l = static_cast<skin::CListUI*>(list ? list->GetInterface(L"List") : nullptr);
    if (!l || row < 0 || row >= l->GetCount()) return nullptr;
    skin::CControlUI* item = l->GetItemAt(row);
    return item->FindControl([name](skin::CControlUI* c) { return c->GetName() == name; }, 0);
}

// Visits each row, so the button of the earlier selection disappears; -1 hides them all.
void CFileHistoryViewDlg::ShowDownloadButton(int row) {
    auto* l = static_cast<skin::CListUI*>(list_ ? list_->GetInterface(L"List") : nullptr);
    if (!l) return;
    for (int i = 0; i < l->GetCount(); ++i)
        if (auto* b = RowControl(list_, i, L"fileVerdownload")) b->SetVisible(i == row);
}

void CFileHistoryViewDlg::StartRemarkEdit(int row) {
    auto* label = RowControl(list_, row, L"fileVerCommentLable");
    auto* edit = RowControl(list_, row, L"fileVerCommentEdit");
    if (!label || !edit) return;
    const std::wstring text = label->GetText();
    // The prompt is not a remark, so the edit opens empty in its place.
    edit->SetText(text == skin::CPaintManagerUI::GetSkinString(L"STR_FILE_HISTORY_ADD") ? L"" : text);
    label->SetVisible(false);
    edit->SetVisible(true);
    pm_.SetFocus(edit);
    editing_row_ = row;
}

void CFileHistoryViewDlg::EndRemarkEdit(int row, bool commit) {
    auto* label = RowControl(list_, row, L"fileVerCommentLable");
    auto* edit = RowControl(list_, row, L"fileVerCommentEdit");
    // Cleared before the edit is hidden: should hiding it raise killfocus, Notify finds no edit in
    // progress and does not commit a second time, or commit text that Escape has just discarded.
    editing_row_ = -1;
    if (!label || !edit) return;
    const std::wstring text = edit->GetText();
    edit->SetVisible(false);
    label->SetVisible(true);
    if (!commit) return;
    label->SetText(text.empty() ? skin::CPaintManagerUI::GetSkinString(L"STR_FILE_HISTORY_ADD") : text);
    if (auto* info = RowControl(list_, row, L"fileVerCommentInfo"); info && !text.empty()) info->SetToolTip(text);
    OnRemarkEdited(row, text);
}

void CFileHistoryViewDlg::Notify(skin::TNotifyUI& msg) {
    if (!msg.pSender) return;
    const CDuiString& name = msg.pSender->GetName();
    if (msg.sType == L"click" && name == L"btnclose") {
        EndModal(2);
    } else if (msg.sType == L"click" && name == L"fileVerdownload") {
        OnDownloadClick(RowOf(msg.pSender));
    } else if (msg.sType == L"itemselect" && msg.pSender == list_) {
        ShowDownloadButton(static_cast<int>(msg.wParam));
    } else if (msg.sType == L"itemclick") {
        const int row = RowOf(msg.pSender);
        auto* label = RowControl(list_, row, L"fileVerCommentLable");
        // Only a click on the visible remark label starts an edit. In the row being edited the
        // label is hidden, so a click elsewhere in that row commits through the branch below.
        if (label && label->IsVisible() && label->GetPos().Contains(msg.ptMouse)) {
            // Only one row is edited at a time, so another row's text is committed first.
            if (editing_row_ >= 0 && editing_row_ != row) EndRemarkEdit(editing_row_, true);
            StartRemarkEdit(row);
        } else if (editing_row_ >= 0) {
            EndRemarkEdit(editing_row_, true);
        }
    } else if (name == L"fileVerCommentEdit" && editing_row_ >= 0 &&
               (msg.sType == L"killfocus" || msg.sType == L"return")) {
        // Return and killfocus may both arrive for one edit; the first resets editing_row_, and
        // the second then does nothing.
        EndRemarkEdit(editing_row_, true);
    }
}

std::string CFileHistoryViewDlg::RemarkOf(int row) const {
    auto it = rows_.find(row);
    return it == rows_.end() ? std::string() : it->second.remark;
}

// Saves a committed remark when it differs from the last saved one. rows_ changes only after the
// service reports success, so after a failure committing the same text again sends it again.
void CFileHistoryViewDlg::OnRemarkEdited(int row, const std::wstring& text) {
    auto it = rows_.find(row);
    if (it == rows_.end() || !record_) return;
    const std::string remark = platform::WideToUtf8(text);
    if (remark == it->second.remark) return;
    const Service service = Current();
    const std::uint64_t xid = record_->xid, version = it->second.file_version;
    dialog_tasks::Run(L"file history remark", alive_, [this, service, xid, version, remark, row] {
        const int err = service.set_remark(xid, version, remark);
        if (err != 0) LogTools::WriteLogA("历史版本备注保存失败: %d", err);
        // The row is looked up again when the result arrives, rather than keeping an iterator
        // across the call.
        return std::function<void()>([this, err, row, remark] {
            // The saved text is what the next comparison starts from.
            if (err == 0)
                if (auto at = rows_.find(row); at != rows_.end()) at->second.remark = remark;
        });
    });
}

void CFileHistoryViewDlg::OnDownloadClick(int row) {
    auto it = rows_.find(row);
    if (it == rows_.end() || !record_) return;
    const std::uint64_t now = platform::TickCountMs();
    auto last = last_click_.find(row);
    // The gap applies per row and is measured from the last accepted click, so ignored clicks do
    // not prolong it. The time is stored before the folder is chosen, so a cancelled choice counts
    // as well.
    if (last != last_click_.end() && now - last->second < kClickGapMs) return;
    last_click_[row] = now;

    const Service service = Current();
    const std::uint64_t version = it->second.file_version;
    // A version without a size of its own uses the size of the file record.
    const std::uint64_t size = it->second.size ? it->second.size : record_->size;
    const std::wstring folder = service.choose_folder();
    if (folder.empty()) return;
    const auto target = TargetPath(folder, record_->name);
    if (!target) {
        LogTools::WriteLogW(L"历史版本下载的文件名不可用: %ls", record_->name.c_str());
        return;
    }
    std::error_code ec;
    // The error_code form does not throw. The question is asked only when the target exists, and
    // declining ends the click before any job starts.
    if (std::filesystem::exists(platform::WideToUtf8(*target), ec) && !service.confirm_replace(*target)) return;
    const std::uint64_t xid = record_->xid;
    const std::wstring path = *target;
    // The download outlives the dialog.
    dialog_tasks::Run(L"file history download", std::make_shared<bool>(true), [service, xid, version, size, path] {
        service.download(xid, version, size, path);
        return std::function<void()>();
    });
}
