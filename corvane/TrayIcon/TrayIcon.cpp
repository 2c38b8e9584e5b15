/*
 * Shows the state of the sync engine in the tray and turns tray clicks into window commands. Sync
 * events enter through OnNotify, which sets icon, tooltip and balloon and records the phase in
 * m_nSyncPhase: 0 running, 1 stopped, 2 finished, 3 failed. The task list's observer calls keep
 * m_items up to date, and UpdateProgressToolTip builds the progress tip from it. An icon change
 * that fails is remembered in m_nPendingIconState and tried again by RefreshIconState. m_stateLock
 * is taken before m_itemLock where both are needed.
 */
#include "TrayIcon.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>

#include "common/LogTools.h"
#include "corvane/AppSettings.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/SyncManager/SyncManager.h"
#include "corvane/SyncNotifyArgs.h"
#include "corvane/ui/FormUI.h"
#include "platform/skin/paint_manager.h"
#include "platform/text.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/UserContext.h"

namespace {

const char kSource[] = "TrayIcon\\TrayIcon";

std::wstring Str(const wchar_t* id) { return skin::CPaintManagerUI::GetSkinString(id); }

void ReportW(const std::wstring& text, const char* function, int line) {
    LogTools::WriteErrorReportW(text, kSource, function, line);
}

// Text of up to 128 characters passes unchanged; anything longer is cut to 127, so 129 characters
// lose two.
std::wstring Cut128(const std::wstring& text) { return text.size() > 128 ? text.substr(0, 127) : text; }

// Indexed by the state number given to SetIconState, so the order must follow its cases 0 to 4.
const wchar_t* const kIconFailText[] = {L"设置图标正在同步图标失败", L"设置暂停同步图标失败", L"设置同步完成图标失败",
                                        L"设置同步出错图标失败", L"设置局域网加速图标失败"};

}  // namespace

// The label exists only after the base class has built the menu from the file, so its text is set
// afterwards. A menu without these elements is left as it is.
void TessarySetMenu::CreateMenu(const CDuiString& xml_name) {
    TessaryMenu::CreateMenu(xml_name);
    if (CMenuElementUI* space = FindMenuItem(L"menu_space"))
        if (skin::CControlUI* label = space->FindSubControl(L"menu_label")) label->SetText(m_strSpaceText);
}

// Binds the tray to the running program's singletons. The state is asked through functions at the
// time of use, so a sign-in or a new sync round shows without rebuilding the engine.
TrayEngine TrayEngine::Process() {
    TrayEngine e;
    e.tasks = &SyncTaskManager::GetInstance();
    e.root_counter = &SyncManager::GetInstance().RootCounter();
    e.round_running = [] { return SyncManager::GetInstance().IsRoundRunning(); };
    e.signed_in = [] { return !CUserContext::GetInstance().getToken().empty(); };
    e.setting = [](const std::wstring& key) { return CAppSettings::GetInstance().GetIntItem(L"", key, 1); };
    return e;
}

// Pairs menu element names with the command numbers posted for them. The names are the keys under
// which Init stores the click handlers.
const std::vector<std::pair<const wchar_t*, int>>& CTrayIcon::MenuCommands() {
    static const std::vector<std::pair<const wchar_t*, int>> commands = {
        {L"menu_start_stop_sync", 2068}, {L"menu_setting", 2069},        {L"menu_open_talvy", 2067},
        {L"menu_about", 2071},           {L"menu_exit", 2072},           {L"menu_open_web", 2073},
        {L"menu_switch_account", 2070},  {L"menu_checkupdate", 2076},    {L"menu_export_log", 2077},
        {L"menu_web_feedback", 2078},    {L"menu_web_recycle", 2079},    {L"menu_sync_detail", 2080},
        {L"menu_select_sync_tree", 2083}, {L"menu_side_panel", 2084}};
    return commands;
}

CTrayIcon::CTrayIcon(TrayEngine engine) : m_engine(std::move(engine)) {}

// Observers are removed only if Init added them; otherwise the notify centre and the task list
// would keep a pointer to a dead object.
CTrayIcon::~CTrayIcon() {
    if (m_bObserving) {
        CNotifyCenter::GetInstance().RemoveObserver(this);
        if (m_engine.tasks) m_engine.tasks->RemoveObserver(this);
    }
}

// Loads the icons, shows the normal one and wires the menu. Observers come last, so that the first
// event finds icons and menu ready. A failed Create is only recorded in m_nShown.
void CTrayIcon::Init(platform::WindowHandle* owner) {
    m_pOwner = owner;
    m_hNormalIcon = LoadTrayIcon(128);
    m_syncFrames[0] = LoadTrayIcon(135);
    m_syncFrames[1] = LoadTrayIcon(136);
    for (int i = 0; i < 7; ++i) m_lanFrames[i] = LoadTrayIcon(147 + i);
    m_nShown = m_trayIcon.Create(owner, Str(L"STR_APPNAME"), m_hNormalIcon);
    m_spMenu = std::make_shared<TessarySetMenu>(L"tray_menu.xml");
    // The click handler needs its own copy of command, because a structured binding cannot be
    // captured directly and the loop variable is gone by the time of a click.
    for (const auto& [name, command] : MenuCommands())
        m_spMenu->m_mapItemClick[name] = [this, command = command] { OnMenuCommand(command); };
    CNotifyCenter::GetInstance().AddObserver(this);
    if (m_engine.tasks) m_engine.tasks->AddObserver(this);
    m_bObserving = true;
}

// Posts the command rather than running it inside the menu's click handler.
void CTrayIcon::OnMenuCommand(int command) {
    platform::PostMessage(FindWindowHandleById(0), platform::kWmCommand, static_cast<platform::WParam>(command), 0);
}

// Returns 1 when the message is dealt with, and then result is set; 0 leaves result untouched and
// the message to the caller. Other mouse messages, such as the middle button, give 0.
int CTrayIcon::OnTrayMessage(std::uint32_t mouse, platform::WindowHandle owner, platform::LResult& result) {
    if (mouse == WM_LBUTTONDOWN) {
        platform::PostMessage(owner, platform::kWmCommand, kOpenSyncFolderCommand, 0);
        result = 0;
        return 1;
    }
    if (mouse == WM_RBUTTONUP) {
        // Without a signed-in user there is no menu, and the message counts as not handled.
        if (!m_engine.signed_in || !m_engine.signed_in() || !m_spMenu) return 0;
        result = 0;
        // A second request while the menu is open would run the same menu inside its own loop.
        if (m_bMenuOpen) return 1;
        int x = 0, y = 0;
        TrayShell().GetCursorPos(x, y);
        // Refreshed just before the menu opens, since the sync state may have changed since the
        // last time.
        UpdateMenuStartStopText();
        m_bMenuOpen = true;
        m_spMenu->TrackPopupMenu(nullptr, x, y);
        m_bMenuOpen = false;
        return 1;
    }
    return 0;
}

// Sync counts as running while a round is in progress or the task list still has running items, so
// "stop" stays on offer for transfers that outlast their round.
void CTrayIcon::UpdateMenuStartStopText() {
    if (!m_spMenu) return;
    bool running = (m_engine.round_running && m_engine.round_running()) ||
                   (m_engine.tasks && !m_engine.tasks->IsRunningListEmpty());
    m_spMenu->m_mapItemEnable.clear();
    m_spMenu->m_mapItemText[L"menu_start_stop_sync"] =
        Str(running ? L"STR_SYNC_CTRL_MENU_STOP" : L"STR_SYNC_CTRL_MENU_START");
}

// With first_frame_alone the first frame is set as a plain icon beforehand, so a tray that refuses
// the icon is noticed here and the caller can retry. Without it, the result of SetIconAnimation
// decides.
bool CTrayIcon::StartSyncingAnimation(bool first_frame_alone) {
    if (!first_frame_alone) return m_trayIcon.SetIconAnimation(m_syncFrames, 2, 500) != 0;
    if (!m_trayIcon.IsShown()) return false;
    // A running animation would go on replacing the icon with its own frames.
    m_trayIcon.StopAnimation();
    if (!m_trayIcon.ModifyIcon(m_syncFrames[0])) return false;
    m_trayIcon.StartAnimation(m_syncFrames, 2, 500);
    return true;
}

bool CTrayIcon::StartLanAnimation() { return m_trayIcon.SetIconAnimation(m_lanFrames, 7, 150) != 0; }

// States: 0 syncing, 1 stopped, 2 finished, 3 error, 4 LAN transfer. Other values return early,
// which also keeps the index into kIconFailText in range.
void CTrayIcon::SetIconState(int state) {
    bool ok = false;
    switch (state) {
    case 0: ok = StartSyncingAnimation(true); break;
    case 1: ok = m_trayIcon.SetIcon(134) != 0; break;
    case 2: ok = m_trayIcon.SetIcon(132) != 0; break;
    case 3: ok = m_trayIcon.SetIcon(130) != 0; break;
    case 4: ok = StartLanAnimation(); break;
    default: return;
    }
    if (ok) {
        // 5 means that nothing is waiting, so an older failed state cannot come back over this
        // one.
        m_nPendingIconState = 5;
        return;
    }
    ReportW(kIconFailText[state] + platform::Utf8ToWide(LogTools::GetLastErrorTextA()), "CTrayIcon::SetIconState",
            __LINE__);
    RetryIconStateLater(state);
}

// Only one state is remembered; a newer failure replaces the older one, as only the latest state
// matters.
void CTrayIcon::RetryIconStateLater(int state) {
    m_nPendingIconState = state;
    platform::SetTimer(Owner(), kRetryTimer, 2000);
}

// Tries the remembered state once and returns non-zero on success, or 1 when nothing is waiting.
// It leaves m_nPendingIconState as it is.
int CTrayIcon::RefreshIconState() {
    switch (m_nPendingIconState) {
    case 0: return StartSyncingAnimation(false) ? 1 : 0;
    case 1: return m_trayIcon.SetIcon(134);
    case 2: return m_trayIcon.SetIcon(132);
    case 3: return m_trayIcon.SetIcon(130);
    case 4: return StartLanAnimation() ? 1 : 0;
    default: return 1;
    }
}

// Removes the icon first so that the add starts from nothing, and records in m_nShown whether the
// tray took it.
void CTrayIcon::ReAddTrayIcon() {
    m_trayIcon.Delete();
    m_nShown = m_trayIcon.Add() ? 1 : 0;
}

// Makes a second attempt at once if the first fails, and logs only in that case, with the result
// of the second.
void CTrayIcon::ShowTrayIconNormal() {
    auto attempt = [this] {
        if (!m_trayIcon.IsShown()) return false;
        m_trayIcon.StopAnimation();
        return m_trayIcon.ModifyIcon(m_hNormalIcon);
    };
    if (attempt()) return;
    bool second = attempt();
    char text[512];
    std::snprintf(text, sizeof text, "ShowTrayIconNormal设置登录前图标失败,重试结果：%s,location:%s文件 %s方法 %d行",
                  second ? "成功" : "失败", kSource, "CTrayIcon::ShowTrayIconNormal", __LINE__);
    LogTools::WriteLogA("%s", text);
}

// Can be called repeatedly: the icon is deleted only the first time. The task list's observer
// stays in place until the destructor.
void CTrayIcon::RemoveTrayIcon() {
    CNotifyCenter::GetInstance().RemoveObserver(this);
    if (m_bRemoved) return;
    m_trayIcon.Delete();
    m_bRemoved = true;
}

void CTrayIcon::InfoBalloon(const std::wstring& text) { m_trayIcon.ShowBalloon(2, text, Str(L"STR_APPNAME")); }

// function names the caller, so that the report tells which event's tip failed.
void CTrayIcon::SetTip(const std::wstring& text, const char* function) {
    if (!m_trayIcon.SetTooltipText(text)) ReportW(L"设置托盘提示失败:" + text, function, __LINE__);
}

// Branches that touch the phase, icon and tip together hold m_stateLock. UpdateProgressToolTip
// takes the same lock, which is not recursive, so it must be called with the lock released.
void CTrayIcon::OnNotify(CNotifyArgs* args) {
    if (!args) return;
    const std::wstring title = Str(L"STR_APPNAME");
    const std::string& ev = args->GetEventName();
    const char* fn = "CTrayIcon::OnNotify";
    if (ev == NOTIFY_SYNC_START) {
        {
            std::lock_guard<std::mutex> lock(m_stateLock);
            // A start while already running changes nothing, so repeated events do not repeat the
            // balloon or restart the animation.
            if (m_nSyncPhase == 0) return;
            std::wstring text = Str(L"STR_SYNC_STATE_RUNNING");
            auto* start = dynamic_cast<CNotifySyncStartArgs*>(args);
            // Reason 3 gets its own text and no balloon, whatever the setting says.
            if (start && start->m_nReason == 3)
                text = Str(L"STR_SYNC_STATE_CHECK_FINISH");
            else if (m_engine.setting(AppSettingKeys::kShowBallonStartSync) != 0)
                m_trayIcon.ShowBalloon(2, text, title);
            SetIconState(0);
            SetTip(text, fn);
            // Set before UpdateProgressToolTip runs below; otherwise that would take the icon for
            // outdated and set it a second time.
            m_nSyncPhase = 0;
            platform::SetTimer(Owner(), kTooltipTimer, 1000);
        }
        // Without this mark UpdateProgressToolTip would return at once and leave the plain start
        // text standing.
        m_bDirty = true;
        UpdateProgressToolTip();
    } else if (ev == NOTIFY_SYNC_STOP) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        std::wstring text = Str(L"STR_SYNC_STATE_STOP");
        m_trayIcon.ShowBalloon(2, text, title);
        SetIconState(1);
        SetTip(text, fn);
        m_nSyncPhase = 1;
        platform::KillTimer(Owner(), kTooltipTimer);
        // Lets the next LAN transfer start its animation again after the stop icon.
        m_bLan = false;
    } else if (ev == NOTIFY_SYNC_FINISH) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (m_engine.setting(AppSettingKeys::kShowBallonFinishSync) != 0) m_trayIcon.ShowBalloon(2, Str(L"STR_SYNC_STATE_FINISH"), title);
        SetIconState(2);
        SetTip(L"已是最新", fn);
        m_nSyncPhase = 2;
        platform::KillTimer(Owner(), kTooltipTimer);
    } else if (ev == NOTIFY_SYNC_ERROR) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        auto* err = dynamic_cast<CNotifySyncErrorArgs*>(args);
        // An event of another class still shows the error state, with an empty message.
        std::wstring message = err ? err->m_strErrorMsg : std::wstring();
        SetIconState(3);
        m_trayIcon.ShowBalloon(1, Cut128(Str(L"STR_SYNC_STATE_ERROR") + L"\n" + message), title);
        int done = m_engine.tasks ? m_engine.tasks->m_nDoneCount.load() : 0;
        int failed = m_engine.tasks ? m_engine.tasks->m_nFailedCount.load() : 0;
        // With 12 done and 3 failed, message "x" gives "x", a line break and "已完成12个,失败3个". The
        // cut applies to the joined text.
        SetTip(Cut128(message + L"\n已完成" + std::to_wstring(done) + L"个,失败" + std::to_wstring(failed) + L"个"), fn);
        m_nSyncPhase = 3;
        platform::KillTimer(Owner(), kTooltipTimer);
    } else if (ev == NOTIFY_SYNC_TASK_COUNT_CHANGE) {
        m_bDirty = true;
        UpdateProgressToolTip();
    } else if (ev == NOTIFY_SYNC_PROGRESS) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (auto* p = dynamic_cast<CNotifySyncProgressArgs*>(args)) SetTip(platform::Utf8ToWide(p->m_strProgress), fn);
    } else if (ev == NOTIFY_UPDATE_DB_PRO_MSG) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (auto* p = dynamic_cast<CNotifyUpdateDbProgressArgs*>(args)) {
            SetTip(p->m_strMessage, fn);
            InfoBalloon(p->m_strMessage);
        }
    } else if (ev == NOTIFY_RENAME_DIR_ROOT) {
        auto* p = dynamic_cast<CNotifyRenameRootDirArgs*>(args);
        if (!p) return;
        // m_strOldPath: the name the root must keep; m_strNewPath: the name it was given.
        ChangeFilterManager* filter = ChangeFilterManager::GetInstance();
        // Both paths are filtered before the rename back, so that the directory monitor does not
        // take the program's own rename for a user's change. The filters come off once it is done.
        filter->pushBack_filter(p->m_strNewPath);
        filter->pushBack_filter(p->m_strOldPath);
        ErrorNo rc = FileHelper::rename(p->m_strNewPath, p->m_strOldPath);
        LogTools::WriteLogW(L"阻止根目录改名字【%ls】到【%ls】,返回【%d】", p->m_strOldPath.c_str(),
                            p->m_strNewPath.c_str(), static_cast<int>(rc));
        filter->remove_filter(p->m_strNewPath, true);
        filter->remove_filter(p->m_strOldPath, true);
        m_trayIcon.ShowBalloon(0, L"根目录不允许重命名", title);
    } else if (ev == NOTIFY_SHELL_BALLON_MSG) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        // The cast checks nothing, so the sender must put a Json::Value in the payload. A null or
        // non-object payload is ignored, and missing keys give type 0 and empty texts.
        auto payload = std::static_pointer_cast<Json::Value>(args->m_spPayload);
        if (!payload || !payload->isObject()) return;
        const Json::Value& v = *payload;
        m_trayIcon.ShowBalloon(v.get("type", 0).asInt(), platform::Utf8ToWide(v.get("msg", "").asString()),
                               platform::Utf8ToWide(v.get("title", "").asString()));
    } else if (ev == NOTIFY_LAN_ICON_START) {
        // Blocks further start events from OnItemModeChanged. The rest follows the steps of
        // SetIconState(4), including the retry.
        m_bLan = true;
        if (StartLanAnimation()) {
            m_nPendingIconState = 5;
        } else {
            ReportW(kIconFailText[4] + platform::Utf8ToWide(LogTools::GetLastErrorTextA()), "CTrayIcon::SetIconState",
                    __LINE__);
            RetryIconStateLater(4);
        }
    } else if (ev == NOTIFY_LAN_ICON_FINISH) {
        // Goes back to the syncing animation, as a LAN transfer is part of a running sync.
        SetIconState(0);
        m_bLan = false;
    }
}

// Copies the item pointers under m_itemLock, so that the tip can be put together without holding
// up the task list's callbacks.
void CTrayIcon::CollectTransferItems(std::vector<SyncTaskItemPtr>& up, std::vector<SyncTaskItemPtr>& down) {
    std::lock_guard<std::mutex> lock(m_itemLock);
    for (const auto& item : m_items) (item->up ? up : down).push_back(item);
}

// Rebuilds the tip from the running items and the counters, but only if something changed since
// the last call, which makes frequent calls cheap.
void CTrayIcon::UpdateProgressToolTip() {
    if (!m_bDirty) return;
    std::lock_guard<std::mutex> lock(m_stateLock);
    // Cleared before the data is read, so that a change marked during the work leads to another
    // update instead of being lost.
    m_bDirty = false;
    std::vector<SyncTaskItemPtr> up, down;
    CollectTransferItems(up, down);
    auto list = [](const wchar_t* head, const std::vector<SyncTaskItemPtr>& items) {
        std::wstring text;
        if (items.empty()) return text;
        text = head;
        for (const auto& item : items) text += L"\n" + item->name;
        return text;
    };
    std::wstring up_text = list(L"正在上传:", up), down_text = list(L"正在下载:", down);
    int done = 0, failed = 0, remaining = 0;
    if (m_engine.tasks) {
        done = m_engine.tasks->m_nDoneCount;
        failed = m_engine.tasks->m_nFailedCount;
        remaining = m_engine.tasks->m_nRunningCount;
    }
    std::wstring tip;
    // Nothing counted yet, so a summary of zeros would say less than the plain "syncing" text.
    if (done == 0 && failed == 0 && remaining == 0) {
        tip = L"正在同步";
    } else {
        std::wstring summary = L"已完成" + std::to_wstring(done) + L"个，剩余" + std::to_wstring(remaining) +
                               L"个文件,失败" + std::to_wstring(failed) + L"个";
        std::wstring full;
        if (!up_text.empty() && !down_text.empty()) full = up_text + L"\n" + down_text + L"\n" + summary;
        else if (!up_text.empty() || !down_text.empty()) full = (up_text.empty() ? down_text : up_text) + L"\n" + summary;
        // The file names are dropped as a whole rather than cut: a text of 126 characters is shown
        // in full, one of 127 gives way to the summary with the counts.
        tip = !full.empty() && full.size() <= 126 ? full : summary;
    }
    SetTip(tip, "CTrayIcon::UpdateProgressToolTip");
    // Progress while the phase says stopped, finished or failed means the icon is out of date, so
    // it goes back to syncing and a failure is queued for retry like any other.
    if (m_nSyncPhase != 0) {
        ReportW(L"校正图标为正在同步状态...", "CTrayIcon::UpdateProgressToolTip", __LINE__);
        if (StartSyncingAnimation(true)) {
            m_nPendingIconState = 5;
        } else {
            ReportW(kIconFailText[0] + platform::Utf8ToWide(LogTools::GetLastErrorTextA()),
                    "CTrayIcon::UpdateProgressToolTip", __LINE__);
            RetryIconStateLater(0);
        }
    }
    m_nSyncPhase = 0;
}

// Takes only m_itemLock, so a new task does not wait for a tray update that holds m_stateLock.
void CTrayIcon::OnItemStarted(SyncTaskManager*, const SyncTaskItemPtr& item) {
    m_bDirty = true;
    std::lock_guard<std::mutex> lock(m_itemLock);
    m_items.push_back(item);
}

void CTrayIcon::OnItemCompleted(SyncTaskManager*, const SyncTaskItemPtr& item) {
    m_bDirty = true;
    if (!item) return;
    // Done before m_itemLock is taken, so the counter's work does not run under that lock.
    if (m_engine.root_counter) m_engine.root_counter->Decrease(item->table_name);
    std::lock_guard<std::mutex> lock(m_itemLock);
    auto it = std::find(m_items.begin(), m_items.end(), item);
    // Removes one entry only; an item that was never recorded is ignored.
    if (it != m_items.end()) m_items.erase(it);
}

// Starts the LAN animation with the first item that enters mode 1 and ends it when an item enters
// mode 2 and none is left on that path. It only posts the event: m_bLan changes later, when
// OnNotify handles it.
void CTrayIcon::OnItemModeChanged(SyncTaskManager* list, const SyncTaskItemPtr& item, int mode) {
    if (!item) return;
    CNotifyArgs* args = nullptr;
    // While m_bLan is set, further items entering mode 1 post nothing, so the animation is not
    // restarted.
    if (mode == 1 && !m_bLan) {
        args = new CNotifyArgs(NOTIFY_LAN_ICON_START);
    } else if (mode == 2 && m_bLan && !item->IsCancelled() && !(list && list->HasPeerhopItem())) {
        args = new CNotifyArgs(NOTIFY_LAN_ICON_FINISH);
    }
    if (args) CNotifyCenter::GetInstance().PostNotify(args);
}
