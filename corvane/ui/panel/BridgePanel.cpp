/*
 * Shows either details of the chosen file or the contact page, and turns button clicks into lock
 * calls or messages to the controller window. A selection report enters at OnChosenFileChanged,
 * which stores the path, reloads record_, picks the page and then sets the buttons from that
 * record. Click handlers act on the path and folder flag stored by the latest report. Database,
 * lock, clock and message access goes through backend_, whose members may be left empty; the step
 * that needs one is then skipped or takes a neutral value.
 */
#include "corvane/ui/panel/BridgePanel.h"

#include <sys/stat.h>

#include <ctime>

#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/ui/ImageCoreCtrl.h"
#include "corvane/ui/dialogs/FileLockManager.h"
#include "corvane/ui/helpers/FileTypeIcon.h"
#include "corvane/ui/panel/ChosedFileChange.h"
#include "platform/skin/paint_manager.h"
#include "platform/text.h"
#include "src/user_db/db_functions.h"
#include "vaultlink/UserContext.h"

namespace {

// Stands in the lock field for the root folder and for items of type 0, which show no lock state.
const wchar_t kNoLock[] = L"\u2014 \u2014 ";

std::wstring AppName() { return skin::CPaintManagerUI::GetSkinString(L"STR_APPNAME"); }

// "/" separators, A-Z folded: the comparison form of a path.
std::wstring CompareForm(std::wstring path) {
    path = GetSingleSlashPath(path);
    MakeLowerW(path);
    return path;
}

// Fills the record in two steps: the root's row, then the item itself. True means only that the
// root was found; record->item is not checked here, so users of the record test it themselves.
bool LoadItemFromDatabase(const std::wstring& path, PanelItemRecord* record) {
    const std::string table = RizoDaduCommonFunc::FindDbItemByPath(path);
    if (table.empty()) return false;
    TessaryError err;
    std::vector<boost::any> rows;
    select_sync_path_by_xid(table, err, rows);
    // Anything but exactly one row counts as not found and leaves the record untouched.
    if (rows.size() != 1) return false;
    record->root = std::make_shared<sync_path>(boost::any_cast<const sync_path&>(rows.front()));
    record->item = RizoDaduCommonFunc::GetDbItemByPath(path);
    return true;
}

}  // namespace

PanelBackend PanelBackend::Default() {
    PanelBackend b;
    b.user_name = [] { return platform::Utf8ToWide(CUserContext::GetInstance().getUsrName()); };
    b.sync_dir = [] { return RizoDaduCommonFunc::GetSyncDirs().root; };
    b.load_item = LoadItemFromDatabase;
    // Returns 0 when stat fails, which ShowFileInfo takes as no time to show.
    b.modify_time = [](const std::wstring& path) -> std::int64_t {
        struct stat st {};
        return ::stat(platform::WideToUtf8(path).c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
    };
    // The result matters to PostPath: false, for a missing window or a failed post, means the
    // sender still owns what lparam points to.
    b.post_to_controller = [](std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
        platform::WindowHandle controller = FindWindowHandleById(0);
        return controller && platform::PostMessage(controller, message, wparam, lparam);
    };
    b.query_lock = [](const std::wstring& path) { return FileLockManager::Instance().QueryLockState(path); };
    b.lock = [](const std::wstring& path) { return FileLockManager::Instance().Lock(path); };
    b.unlock = [](const std::wstring& path) { return FileLockManager::Instance().Unlock(path); };
    b.show_message = [](const std::wstring& text) { ShowMessageBox(text, nullptr, AppName(), MB_OK); };
    return b;
}

CBridgePanel::CBridgePanel(PanelBackend backend) : backend_(std::move(backend)) {}

// Covers a panel that goes away without OnDestroy; the observer holds a raw pointer to it.
CBridgePanel::~CBridgePanel() { CChosedFileChange::Instance().ClearSelectionObserver(observer_id_); }

bool CBridgePanel::CreatePanel(bool docked) {
    // Stored before the window is created because InitWindow reads it to choose the docked or
    // floating layout.
    docked_ = docked;
    const unsigned flags = docked ? (kPopup | kNoActivate | kTopmost | kToolWindow) : 0;
    return Create(nullptr, AppName(), 0, 0, 0, 0, flags);
}

// "BridgeOption" must match exactly, while the other two names ignore case. Null means the class
// is not one of the panel's own.
skin::CControlUI* CBridgePanel::CreateControl(const CDuiString& class_name) {
    if (class_name == L"BridgeOption") return new CBridgeOptionUI(this);
    std::wstring lower = class_name;
    MakeLowerW(lower);
    if (lower == L"imagectrlui") return new CImageCoreCtrl();
    if (lower == L"circleprogress") return new CCircleProgress();
    return nullptr;
}

void CBridgePanel::InitWindow() {
    // The callback captures this, so the id is kept for removing it before the panel is gone.
    observer_id_ = CChosedFileChange::Instance().SetSelectionObserver(
        [this](const std::wstring& path, bool is_folder, bool has_selection) {
            OnChosenFileChanged(path, is_folder, has_selection);
        });
    ShowUserName();
    // These depend on a chosen item, so they stay disabled until a selection report enables them
    // through UpdateButtons.
    for (const wchar_t* name : {L"lock_unlock_FileBtn", L"publish_link", L"folderShareMemberBtn", L"filehistoryBtn"})
        Enable(name, false);
    if (!docked_) {
        // A window of its own: as wide as the docked panel, with a close box.
        if (skin::CControlUI* close = pm_.FindControl(L"closebtn")) close->SetVisible(true);
        ResizeClient(kDockedWidth, kFloatingHeight);
        CenterWindow();
    }
}

void CBridgePanel::OnDestroy() {
    // Reports after this moment must not reach the panel.
    CChosedFileChange::Instance().ClearSelectionObserver(observer_id_);
    observer_id_ = 0;
    StopProgress();
    CFormUI::OnDestroy();
}

void CBridgePanel::ShowUserName() {
    if (backend_.user_name) SetControlText(L"userName", backend_.user_name());
}

void CBridgePanel::StopProgress() {
    // The cast gives null both for a missing control and for one of another class, so either case
    // is skipped.
    if (auto* progress = dynamic_cast<CCircleProgress*>(pm_.FindControl(L"sync_pause_start")))
        progress->StopAnimation();
}

// The old record is dropped before loading and again if loading fails, so the buttons never act on
// the previous item or a half-filled record. The file page needs a path, a selection, a place
// deeper than the sync folder's direct children and details that ShowFileInfo could find. In every
// other case the contact page appears.
void CBridgePanel::OnChosenFileChanged(const std::wstring& path, bool is_folder, bool has_selection) {
    current_path_ = path;
    current_is_folder_ = is_folder;
    record_ = PanelItemRecord();
    if (!path.empty() && backend_.load_item && backend_.load_item(path, &record_)) record_.has_selection = has_selection;
    else record_ = PanelItemRecord();
    bool file_page = !path.empty() && has_selection && !LiesDirectlyInSyncDir(path);
    if (file_page) file_page = ShowFileInfo(path, is_folder);
    if (skin::CControlUI* page = pm_.FindControl(L"FileInfoPage")) page->SetVisible(file_page);
    if (skin::CControlUI* page = pm_.FindControl(L"ContactInfoPage")) page->SetVisible(!file_page);
    // Runs last, since the buttons are derived from the record settled above, whichever page is
    // visible.
    UpdateButtons();
}

// Compares the path's parent with the sync folder, both folded and ending in "/". With sync folder
// "/Data/Sync", the path "/Data/Sync/Team/" has parent "/data/sync/" and gives true, while
// "/Data/Sync/Team/a.txt" has parent "/data/sync/team/" and gives false. An unknown sync folder
// gives false.
bool CBridgePanel::LiesDirectlyInSyncDir(const std::wstring& path) const {
    const std::wstring sync_dir = backend_.sync_dir ? backend_.sync_dir() : std::wstring();
    if (sync_dir.empty()) return false;
    std::wstring parent = CompareForm(path);
    while (parent.size() > 1 && parent.back() == L'/') parent.pop_back();
    const std::size_t slash = parent.rfind(L'/');
    if (slash == std::wstring::npos) return false;
    parent.resize(slash + 1);
    std::wstring root = CompareForm(sync_dir);
    if (root.empty() || root.back() != L'/') root += L'/';
    return parent == root;
}

// Fills the title and icon first, then the role, lock and time fields. It returns false when there
// is no root, or when the path is neither the root folder nor a loaded item; the caller then shows
// the contact page.
bool CBridgePanel::ShowFileInfo(const std::wstring& path, bool is_folder) {
    if (skin::CControlUI* title = pm_.FindControl(L"TitleFileName")) {
        const std::wstring name = GetGenericFileName(path);
        title->SetText(name);
        title->SetToolTip(name);
    }
    UpdateFileIcon(path, is_folder);
    if (!record_.root) return false;
    const sync_path& root = *record_.root;
    // The root's own folder is its local path plus its name: "/data/sync" and "Team" give
    // "/data/sync/Team".
    std::wstring root_folder = GetSingleSlashPath(root.local_path);
    if (!root_folder.empty() && root_folder.back() != L'/') root_folder += L'/';
    root_folder += root.name;
    std::wstring item_path = GetSingleSlashPath(path);
    while (item_path.size() > 1 && item_path.back() == L'/') item_path.pop_back();
    // A path equal to the root takes its role from the root record, even if an item was loaded as
    // well.
    const bool is_root = CompareForm(root_folder) == CompareForm(item_path);

    const std::int64_t mtime = backend_.modify_time ? backend_.modify_time(path) : 0;
    std::wstring role_text, lock_text;
    bool result = false;
    if (is_root) {
        role_text = tessary::filesystem::role_level_name(root.role);
        lock_text = kNoLock;
        result = true;
    } else if (record_.item) {
        role_text = tessary::filesystem::role_level_name(record_.item->role);
        lock_text = record_.item->type == 0 ? kNoLock : record_.item->locked != 0 ? L"被锁定" : L"正常 ";
        result = true;
    }
    if (mtime > 0) {
        const std::time_t t = static_cast<std::time_t>(mtime);
        std::tm local{};
        // The format yields 16 characters and a terminator, which fit in 20. strftime returns 0 if
        // they did not, and the field is then left alone.
        char text[20] = {};
        if (localtime_r(&t, &local) && std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &local) > 0)
            SetControlText(L"modifyTime", platform::Utf8ToWide(text));
    }
    SetControlText(L"roleType", role_text);
    SetControlText(L"lockState", lock_text);
    return result;
}

// Folders have no extension to look up, so they take a fixed image from the same size folder. If
// the folder string is missing, the image name stays empty and is still set, replacing the
// previous one.
void CBridgePanel::UpdateFileIcon(const std::wstring& path, bool is_folder) {
    skin::CControlUI* icon = pm_.FindControl(L"TitlefileIcon");
    if (!icon) return;
    auto lookup = [](const std::wstring& id) { return skin::CPaintManagerUI::GetSkinString(id); };
    std::wstring image;
    if (is_folder) {
        const std::wstring folder = lookup(L"ICON_SMALL_NEW");
        if (!folder.empty()) image = folder + lookup(L"ICON_ORDINARY");
    } else {
        image = GetFileTypeIcon(kIconSmallNew, GetPathExtension(path), lookup);
    }
    icon->SetBkImage(image);
}

void CBridgePanel::UpdateButtons() {
    UpdateLockButton();
    // Link and history are offered only for a loaded item of type 1; a record holding just a root
    // leaves both disabled.
    const bool file = record_.item && record_.item->type == 1;
    Enable(L"publish_link", file);
    UpdateShareButton();
    Enable(L"filehistoryBtn", file);
}

void CBridgePanel::UpdateLockButton() {
    skin::CControlUI* button = pm_.FindControl(L"lock_unlock_FileBtn");
    if (!button) return;
    const auto& item = record_.item;
    const bool lockable = item && item->type == 1 && item->space_type == 1;
    // Only the value 1 offers unlocking. The caption does not decide what a click does; ToggleLock
    // queries the state again.
    const bool unlock = lockable && item->locked == 1;
    button->SetText(unlock ? L"解锁文件" : L"锁定文件");
    const CDuiString style = pm_.GetStyle(unlock ? L"STYLE_UNLOCK" : L"STYLE_LOCK");
    if (!style.empty()) button->ApplyAttributeList(style);
    button->SetEnabled(lockable);
}

void CBridgePanel::UpdateShareButton() {
    bool enabled;
    // A loaded item decides alone. The root is consulted only when there is no item, and then a
    // selection is required too.
    if (record_.item) enabled = record_.item->type == 0 && record_.item->space_type == 1;
    else enabled = record_.root && record_.has_selection && record_.root->space_type == 1;
    Enable(L"folderShareMemberBtn", enabled);
}

// A change for another xid is ignored, so a late report cannot alter what is shown for the current
// item. The record is replaced before the button is updated because UpdateLockButton reads it.
void CBridgePanel::OnLockChanged(const std::shared_ptr<tessary::filesystem::xfile>& item) {
    if (!item || !record_.item || record_.item->xid != item->xid) return;
    record_.item = item;
    UpdateLockButton();
    SetControlText(L"lockState", item->locked != 0 ? L"被锁定" : L"正常 ");
}

void CBridgePanel::Notify(skin::TNotifyUI& msg) {
    // Only clicks with a sender are handled. Names not dealt with here go to DispatchPanelCommand
    // together with the panel.
    if (msg.sType != L"click" || !msg.pSender) return;
    const std::wstring name = msg.pSender->GetName();
    if (name == L"openWebBtn") PostCommand(kCmdOpenWeb, 0);
    else if (name == L"btnok") return;
    else if (name == L"closebtn") Close();
    else DispatchPanelCommand(name, this);
}

// Lock, history and link run only when the chosen path is not a folder, and member sharing only
// when it is. The flag comes from the last selection report, and unknown names do nothing.
void CBridgePanel::RunPanelCommand(const std::wstring& name) {
    if (name == L"select_sync") PostCommand(kCmdSelectSync, 1);
    else if (name == L"setbtn") PostCommand(kCmdOptions, 0);
    else if (name == L"lock_unlock_FileBtn") {
        if (!current_is_folder_) ToggleLock();
    } else if (name == L"filehistoryBtn") {
        if (!current_is_folder_) PostPath(kShowHistory);
    } else if (name == L"folderShareMemberBtn") {
        if (current_is_folder_) PostPath(kShowShareMember);
    } else if (name == L"lockManager") {
        if (backend_.show_message) backend_.show_message(L"暂未实现锁定管理");
    } else if (name == L"publish_link") {
        if (!current_is_folder_) PostPath(kShowPublishLink);
    } else if (name == L"exportLogBtn") PostCommand(kCmdExportLog, 0);
    else if (name == L"sync_detail") PostCommand(kCmdSyncList, 0);
    else if (name == L"sync_pause_start") PostCommand(kCmdStartStopSync, 0);
}

void CBridgePanel::ToggleLock() {
    if (!backend_.query_lock) return;
    // Asks for the current state instead of using the record, which may have aged since the
    // selection. States without a case here change nothing.
    switch (backend_.query_lock(current_path_)) {
    case kLockedByMe:
        if (backend_.unlock) backend_.unlock(current_path_);
        break;
    case kLockFreeWritable:
        if (backend_.lock) backend_.lock(current_path_);
        break;
    case kLockedByOther:
        if (backend_.show_message) backend_.show_message(L"文件被他人锁定，无权限操作!");
        break;
    default: break;
    }
}

void CBridgePanel::PostPath(std::uint32_t message) {
    if (!backend_.post_to_controller) return;
    // A copy goes with the message, since current_path_ may change before it is handled. If
    // posting fails, the unique_ptr still owns the copy and frees it.
    auto path = std::make_unique<std::wstring>(current_path_);
    // The controller owns the path once the message is posted.
    if (backend_.post_to_controller(message, 0, reinterpret_cast<std::intptr_t>(path.get()))) path.release();
}

// The command id travels as wparam, with lparam as its extra argument.
void CBridgePanel::PostCommand(std::uint32_t command, std::intptr_t lparam) {
    if (backend_.post_to_controller) backend_.post_to_controller(platform::kWmCommand, command, lparam);
}

// A control that the skin does not define is skipped, here and in Enable.
void CBridgePanel::SetControlText(const wchar_t* name, const std::wstring& text) {
    if (skin::CControlUI* c = pm_.FindControl(name)) c->SetText(text);
}

void CBridgePanel::Enable(const wchar_t* name, bool enabled) {
    if (skin::CControlUI* c = pm_.FindControl(name)) c->SetEnabled(enabled);
}
