/*
 * Runs the hidden centre of the program: one window whose messages, timers and menu commands are
 * sorted by Route and passed to the On... handlers. The usual path is WM_SHOW_LOGIN,
 * OnLoginSucceeded, the opening of the account database, then WM_START_SYNC, which starts the
 * engine. Steps that open a modal dialog or end the program are mostly posted, so the handler
 * asking for them returns first. Slow work goes to the task pool or to AsyncRun and comes back as
 * a posted message. StopWork must run before the window is destroyed, since it still needs the
 * handle.
 */
#include "corvane/app/MainDlg.h"

#include <unistd.h>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/AsyncTaskRunner.h"
#include "corvane/CrashHander/CrashHandler.h"
#include "corvane/CrashHander/CrashReportDlg.h"
#include "corvane/OpenWebPageTask.h"
#include "corvane/RPCService/ShellExtService.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/SyncManager/SyncManager.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "corvane/TrayIcon/TrayIcon.h"
#include "corvane/app/EngineHost.h"
#include "corvane/app/LoginDlg.h"
#include "corvane/app/SettingServerAddressDlg.h"
#include "corvane/app/TessryRizoDaduModule.h"
#include "corvane/ui/FormUI.h"
#include "platform/shell.h"
#include "vaultlink/UserContext.h"

namespace {

// The map is built on first use, so a factory can be registered before a CMainDlg exists, even
// while static objects of other sources are being set up.
std::map<std::wstring, CMainDlg::FormFactory>& FormFactories() {
    static std::map<std::wstring, CMainDlg::FormFactory> factories;
    return factories;
}

std::map<std::wstring, CMainDlg::PathFormFactory>& PathFormFactories() {
    static std::map<std::wstring, CMainDlg::PathFormFactory> factories;
    return factories;
}

// Runs the form modally; opened learns first whether its window exists.
void ShowCreatedForm(CFormUI* form, const std::function<void(bool)>& opened = nullptr) {
    // On success the form is not touched again after ShowModal; on failure it is deleted here. The
    // answer is given before ShowModal, which returns only when the dialog is closed, so the asker
    // does not wait for the user. A null form counts as not opened.
    if (form && form->CreateForm(nullptr, L"")) {
        if (opened) opened(true);
        form->ShowModal();
        return;
    }
    delete form;
    if (opened) opened(false);
}

void LogInfo(const std::string& text) { LogTools::WriteZOzadaLog(text, LogTools::LEVEL_WARN, LOG_TYPE_COMMON); }

std::wstring AppName() { return skin::CPaintManagerUI::GetSkinString(L"STR_APPNAME"); }

}  // namespace

CMainDlg::CMainDlg() : engine(DefaultEngine()) {}

// Also covers an end that did not go through StopWork, so the pointers are tested and the steps
// bear repetition. The questions are closed first: a worker still waiting for an answer would hold
// up StopAll. The observers are removed because the singletons outlive this object and would keep
// a dangling pointer.
CMainDlg::~CMainDlg() {
    questions_.Close();
    instance_server_.Stop();
    if (power_) power_->Unwatch();
    // A default-constructed host replaces the installed one, so the common functions no longer
    // call into this window.
    if (sync_dir_host_installed_) RizoDaduCommonFunc::SetSyncDirHost(RizoDaduCommonFunc::SyncDirHost());
    SyncTaskManager::GetInstance().RemoveObserver(this);
    if (task_pool_) task_pool_->StopAll();
    CNotifyCenter::GetInstance().RemoveObserver(this);
    if (notify_initialised_) CNotifyCenter::GetInstance().Uninit();
    if (tray_) tray_->RemoveTrayIcon();
}

void CMainDlg::RegisterFormFactory(const std::wstring& class_name, FormFactory factory) {
    // A second registration under the same class name replaces the first.
    FormFactories()[class_name] = std::move(factory);
}

void CMainDlg::RegisterPathFormFactory(const std::wstring& class_name, PathFormFactory factory) {
    PathFormFactories()[class_name] = std::move(factory);
}

bool CMainDlg::HasFormFactory(const std::wstring& class_name) { return FormFactories().count(class_name) != 0; }

// The window comes first because the notify centre, the tray and the posted login all need its
// handle. False is returned only when the window itself fails; a control socket that does not
// start is logged and the start goes on.
bool CMainDlg::CreateMainWindow() {
    if (!Create(nullptr, 0, "CMainDlg")) return false;
    notify_initialised_ = CNotifyCenter::GetInstance().Init(handle());
    RegisterWindowHandle(0, handle());
    SyncTaskManager::GetInstance().AddObserver(this);
    task_pool_.reset(new CThreadPoolManager(2, LibraryPoolLogSwitches()));
    CNotifyCenter::GetInstance().AddObserver(this);
    // The flag is static because the destructor leaves the function in the settings' observer
    // list: a second main window in the same process must not add it again.
    static bool transfer_observer_added = false;
    if (!transfer_observer_added) {
        CAppSettings::GetInstance().m_lstObservers.push_back(&CMainDlg::OnTransferSettingChanged);
        transfer_observer_added = true;
    }
    WatchPowerEvents();
    InstallSyncDirHost();
    tray_owner_ = handle();
    tray_.reset(new CTrayIcon());
    tray_->Init(&tray_owner_);
    // Set to 0 at each start, so a value left by an earlier run does not carry over.
    CAppSettings::GetInstance().SetItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kAutoShutDown, 0);
    // The mark a second start looks for: requests reach this window through the control socket.
    const int rc = instance_server_.Start(
        [this](std::uint32_t m, std::uintptr_t w, std::intptr_t l, bool wait) { return HandleInstanceRequest(m, w, l, wait); });
    if (rc != 0) LogTools::WriteLogA("single-instance control socket not served: %d", rc);
    // Posted, not called: the login is modal, and a direct call would keep this method from
    // returning until the user had finished.
    platform::PostMessage(handle(), WM_SHOW_LOGIN, 0, 0);
    ArmFirstUpdateCheck();
    return true;
}

// The lparam is replaced by 0 on the way in, because Route treats the lparam of some messages as a
// pointer it owns, and a number from another process must never be used as one. With wait the
// caller gets the handler's result, such as the tray state for WM_RIZODADU_LIVE; without it the
// answer is 0, the same as for a refused message.
std::intptr_t CMainDlg::HandleInstanceRequest(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
                                              bool wait) {
    // Only the hand-over messages come from outside.
    const bool allowed = message == WM_RIZODADU_LIVE || message == WM_EXPLORER_TO_DIR ||
                         (message == platform::kWmCommand && wparam == CMD_OPEN_SYNC_FOLDER && lparam == 0);
    if (!allowed) return 0;
    if (wait) return platform::SendMessage(handle(), message, wparam, 0);
    platform::PostMessage(handle(), message, wparam, 0);
    return 0;
}

void CMainDlg::AddAsyncTask(std::shared_ptr<CTaskBase> task) {
    // Before CreateMainWindow and after StopWork there is no pool, and the task is dropped without
    // a message.
    if (task_pool_ && task) task_pool_->AddTask(false, std::move(task));
}

bool CMainDlg::ProcessWindowMessage(platform::WindowHandle, std::uint32_t message, platform::WParam wparam,
                                    platform::LParam lparam, platform::LResult& result) {
    return Route(message, wparam, lparam, result);
}

// Returns true when the message is dealt with, and false to leave it to the default handling. The
// result stays 0 unless a handler sets it, which matters only to a sender that waits.
bool CMainDlg::Route(std::uint32_t message, platform::WParam wparam, platform::LParam lparam,
                     platform::LResult& result) {
    result = 0;
    switch (message) {
    case platform::kWmDestroy:
        platform::PostQuitMessage(1);
        return true;
    case platform::kWmTimer:
        // Timers with other ids are swallowed too, since the case returns true for whatever id
        // arrives.
        if (wparam == TIMER_SYNC_ROUND || wparam == TIMER_SYNC_WINDOW) OnSyncTimer(wparam);
        else if (wparam == TIMER_NET_RETRY) OnNetRetryTimer();
        else if (wparam == TIMER_TRAY_TOOLTIP) OnTrayTooltipTimer();
        else if (wparam == TIMER_TRAY_RETRY) OnTrayRetryTimer();
        else if (wparam == TIMER_UPDATE_CHECK) OnUpdateCheckTimer();
        return true;
    case platform::kWmClose:
        StopWork();
        Destroy();
        return true;
    case kWmPowerBroadcast: OnSystemPowerStateChange(static_cast<int>(wparam)); return true;
    case WM_SHOW_LOGIN: OnShowLogin(wparam); return true;
    case WM_START_SYNC: OnStartSync(); return true;
    case WM_EXPLORER_TO_DIR: OnExplorerToDir(wparam); return true;
    case WM_SYNC_TIMER_CHANGED: OnSyncTimerChanged(); return true;
    case WM_AUTO_SHUTDOWN: OnAutoShutdown(); return true;
    case WM_THREAD_COUNT_CHANGED: OnThreadCountChanged(wparam); return true;
    case WM_TOKEN_WILL_EXPIRE: result = OnTokenWillExpire(); return true;
    case WM_SHOW_HISTORY_DLG:
    case WM_SHOW_PUBLISH_LINK_DLG:
    case WM_SHOW_SHARE_MEMBER_DLG: {
        // The sender's request is ours now; it learns whether the dialog opened.
        std::unique_ptr<CShellExtService::DialogRequest> request(
            reinterpret_cast<CShellExtService::DialogRequest*>(lparam));
        const wchar_t* form = message == WM_SHOW_HISTORY_DLG        ? L"FileHistoryViewDlg"
                              : message == WM_SHOW_PUBLISH_LINK_DLG ? L"MakeOutLinkDlg"
                                                                    : L"FolderShareListViewDlg";
        // The raw pointer in the lambda holds because request lives to the end of this case, and
        // OnShowPathForm calls back before it returns. A null lparam leads to an empty path and
        // nobody to answer.
        CShellExtService::DialogRequest* answer = request.get();
        OnShowPathForm(form, request ? request->path : std::wstring(), [answer](bool opened) {
            if (answer) answer->Answer(opened);
        });
        return true;
    }
    case WM_UPDATE_DB_FAILED: OnUpdateDBFailed(lparam); return true;
    case WM_SYNC_DIR_CHANGED: OnChangeSyncDir(lparam); return true;
    case WM_ARM_NET_RETRY: platform::SetTimer(handle(), TIMER_NET_RETRY, kNetRetryDelayMs); return true;
    case WM_ASK_USER: {
        UserQuestion question;
        // The wparam is the key of the question. When Take finds nothing under it, no box is shown
        // and no answer is given.
        if (questions_.Take(wparam, &question)) questions_.Answer(wparam, OnAskUser(question));
        return true;
    }
    case WM_RIZODADU_LIVE: result = OnRizoDaduLive(); return true;
    case WM_NEW_VERSION:
    case WM_UPDATE_URL_EMPTY:
    case WM_NO_NEW_VERSION: OnUpdateResult(message); return true;
    case WM_LOCK_RECORD_CHANGED:
        if (panel_lock_changed) panel_lock_changed(lparam);
        return true;
    default: break;
    }
    // These two numbers are handed out at run time, so they cannot be case labels and are compared
    // after the switch. The statics ask for them once.
    static const std::uint32_t tray_message = platform::RegisterWindowMessage("CORVANE_WM_TRAY_MESSAGE");
    static const std::uint32_t taskbar_created = platform::RegisterWindowMessage("TaskbarCreated");
    if (message == tray_message) {
        OnTrayMessage(lparam);
        return true;
    }
    if (message == taskbar_created) {
        OnTaskbarCreated();
        return true;
    }
    if (message != platform::kWmCommand) return false;
    // The low 16 bits carry the command and the high 16 bits a code: 0x00030010 gives id 0x10 and
    // code 3. OK and Cancel are taken only with code 0; the other commands do not look at it here,
    // except that CMD_SELECT_SYNC_TREE passes it on as an argument.
    const std::uint32_t id = static_cast<std::uint32_t>(wparam & 0xFFFF);
    const std::uint32_t code = static_cast<std::uint32_t>((wparam >> 16) & 0xFFFF);
    switch (id) {
    case ID_OK:
        if (code != 0) return false;
        OnClickedOk();
        return true;
    case ID_CANCEL:
        if (code != 0) return false;
        OnClickedCancel();
        return true;
    case CMD_SHOW_SETTING: OnShowForm(L"SettingDlg", 0); return true;
    case CMD_OPEN_SYNC_FOLDER: OnOpenSyncFolder(); return true;
    case CMD_START_STOP_SYNC: OnMenuStartStopSync(); return true;
    case CMD_OPTIONS: OnShowForm(L"OptionsDlg", 0); return true;
    case CMD_SWITCH_ACCOUNT: OnMenuSwitchAccount(); return true;
    case CMD_ABOUT: OnShowForm(L"AboutDlg", 0); return true;
    case CMD_EXIT: OnMenuExit(); return true;
    case CMD_OPEN_WEB: OnOpenWebPage(COpenWebPageTask::kStartPage); return true;
    case CMD_WEB_FEEDBACK: OnOpenWebPage(COpenWebPageTask::kFeedbackPage); return true;
    case CMD_WEB_RECYCLE: OnOpenWebPage(COpenWebPageTask::kArchivePage); return true;
    case CMD_PREVENT_SLEEP: OnKeepAwake(); return true;
    case CMD_RESTORE_SLEEP: OnRestorePowerManagement(); return true;
    case CMD_EXPORT_LOG: OnMenuExportLog(); return true;
    case CMD_CHECK_UPDATE: OnMenuCheckUpdate(); return true;
    case CMD_SYNC_LIST: OnShowForm(L"SyncListDlg", 0); return true;
    case CMD_SYNC_FILTER_CHANGED: OnSyncFilterChanged(); return true;
    case CMD_SET_SERVER_ADDRESS: OnSetServerAddress(); return true;
    case CMD_SELECT_SYNC_TREE: OnShowForm(L"SelectSyncTreeDlg", (wparam >> 16) & 0xFFFF); return true;
    case CMD_SHOW_PANEL: OnShowForm(L"BridgePanelWindow", 0); return true;
    default: return false;
    }
}

// Despite the parameter's name, the value 1 forbids the automatic sign-in and other values allow
// it. The program start posts 0; switching the account posts 1, so that the user can enter another
// name.
void CMainDlg::OnShowLogin(platform::WParam allow_auto) {
    if (CFormUI* open = CFormUI::FindFormByClassName(L"LoginDlg")) {
        open->BringToFront();
        return;
    }
    // The engine and the panel tracking stop before the dialog opens, because the sign-in replaces
    // the session they work with.
    engine_host::StopEngine();
    if (stop_panel_tracking) stop_panel_tracking();
    auto* dlg = new CLoginDlg();
    dlg->SetAutoLoginAllowed(allow_auto != 1);
    const int result = dlg->CreateForm(nullptr, L"") ? dlg->ShowModal() : -1;
    // Here the user asked for another server address, so the program must not end.
    // OnSetServerAddress posts WM_SHOW_LOGIN again once an address was accepted.
    if (result == -1) {
        LogInfo("设置服务地址，关闭登录界面");
        return;
    }
    if (result != 1) {
        // A login closed without success ends the program by way of OnClickedCancel.
        platform::PostMessage(handle(), platform::kWmCommand, ID_CANCEL, 0);
        return;
    }
    OnLoginSucceeded();
}

// Stores the session token once for each name the account can sign in with, because the login
// looks a token up by the name that was typed. After a token refresh all_names is false and only
// the user_name entry is rewritten. A failed write is logged and the remaining names are still
// tried.
void CMainDlg::SaveUserToken(bool all_names) {
    CUserContext& session = CUserContext::GetInstance();
    const UserInfo& info = session.getUserInfo();
    std::vector<std::string> names = {info.user_name};
    if (all_names) {
        if (!info.email.empty()) names.push_back(info.email);
        if (!info.mobile.empty()) names.push_back(info.mobile);
    }
    const std::wstring token = FromUtf8(session.getToken());
    const std::uint64_t expires = session.GetTokenexpires();
    CAppSettings& settings = CAppSettings::GetInstance();
    for (const std::string& name : names) {
        if (name.empty()) continue;
        if (settings.SetUserToken(FromUtf8(name), token) != 0) LogTools::WriteLogA("session token not stored");
        // An expiry of 0 is not written, so a time stored earlier under that name stays.
        if (expires != 0) settings.SetUserTokenExpireTime(FromUtf8(name), std::to_wstring(expires));
    }
}

// Sets up what a signed-in session needs, up to the opening of the database. True means only that
// this opening was begun; the engine starts later, on WM_START_SYNC. False means the transfer key
// could not be had or no sync folder is set.
bool CMainDlg::OnLoginSucceeded() {
    SaveUserToken(true);
    CUserContext& session = CUserContext::GetInstance();
    platform::WindowHandle self = handle();
    // Both callbacks are in place before the refresh thread starts, so no expiry is missed. The
    // lambda holds the handle instead of this and only posts, which leaves the refresh and the
    // storing of the token to the window's own message handling.
    session.SetProHandleTokenWillExpires([self] { platform::PostMessage(self, WM_TOKEN_WILL_EXPIRE, 0, 0); });
    session.SetTokenTokenExpireCallBack([] { RizoDaduCommonFunc::PostNeedLogin(); });
    session.StartTokenRefreshThread();
    CCrashHandler::SetReportContext(CrashReportContext::FromSession().Encode());
    if (!FetchTransferKey()) return false;
    const UserInfo& info = session.getUserInfo();
    // The folder keeps its case: the setting is used as the user chose it.
    sync_dir_root_ = CAppSettings::GetInstance().GetStringItem(
        L"", FromUtf8(info.user_name) + AppSettingKeys::kSyncDirSuffix, L"");
    // Without a folder there is nothing to synchronise yet, so the settings window is opened
    // instead of the database.
    if (sync_dir_root_.empty()) {
        platform::PostMessage(handle(), platform::kWmCommand, CMD_SHOW_SETTING, 0);
        return false;
    }
    if (start_lan_service) start_lan_service(info.domain_id);
    // Its success posts WM_START_SYNC.
    OpenAccountDatabase();
    return true;
}

// Relies on sync_dir_root_ as set by OnLoginSucceeded. If the engine does not start, the user sees
// the reason and the panel tracking stays off.
void CMainDlg::OnStartSync() {
    const int threads = CAppSettings::GetInstance().GetIntItem(AppSettingKeys::kTransfer, AppSettingKeys::kThreadCounts,
                                                                CAppSettings::DefaultThreadCounts());
    std::wstring error;
    if (!engine_host::StartEngine(sync_dir_root_, threads, engine_parts, &error)) {
        LogTools::WriteLogA("faile to init db when CheckUpdateDb:%s,program will not run sync start", ToUtf8(error).c_str());
        // The message box reads its text as markup, so characters with a meaning there are escaped
        // to appear as written.
        ShowMessageBox(skin::EscapeMarkup(error), nullptr, AppName(), MB_ICONINFORMATION);
        return;
    }
    if (start_panel_tracking) start_panel_tracking();
}

void CMainDlg::OnExplorerToDir(platform::WParam shared) {
    const RizoDaduCommonFunc::SyncDirs dirs = RizoDaduCommonFunc::GetSyncDirs();
    // 1 chooses the public folder, other values the private one. When the chosen folder is empty,
    // OnOpenSyncFolder decides whether the login or the settings are needed first.
    const std::wstring& folder = shared == 1 ? dirs.public_dir : dirs.private_dir;
    if (folder.empty()) {
        OnOpenSyncFolder();
        return;
    }
    platform::shell::CurrentProvider().OpenFolder(ToUtf8(folder));
}

void CMainDlg::OnThreadCountChanged(platform::WParam count) {
    SyncManager::GetInstance().AdjustThreadCount(static_cast<unsigned>(count));
}

// Returns 1 after a refresh and 0 when it failed. In the second case nothing is stored, so the
// token saved before stays in the settings.
platform::LResult CMainDlg::OnTokenWillExpire() {
    LogTools::WriteLogA("CMainDlg::OnTokenWillWillExpires开始调用，刷token");
    if (CUserContext::GetInstance().RefresToken() != Err_None) return 0;
    SaveUserToken(false);
    return 1;
}

platform::LResult CMainDlg::OnRizoDaduLive() {
    LogTools::WriteLogA("接收到心跳检测调用");
    // A second start that waits for the answer learns here what the tray reports about its icon;
    // without a tray it gets 0.
    return tray_ ? tray_->ShownResult() : 0;
}

void CMainDlg::OnClickedOk() {
    // Unlike the dialog's OK of old, this exit stops the engine too.
    StopWork();
    Destroy();
    platform::PostQuitMessage(0);
}

// Ends the background work while the window still exists. The close, OK and Cancel paths call it
// before Destroy, and the destructor repeats some steps, so each optional part is tested before
// use. The notify centre is left running; OnClickedCancel or the destructor shuts it down.
void CMainDlg::StopWork() {
    // The pool is waited for below: a worker waiting for an answer must not wait any longer.
    questions_.Close();
    instance_server_.Stop();
    if (task_pool_) {
        task_pool_->StopAll();
        // With the pool gone, AddAsyncTask drops whatever is still handed in during the rest of
        // the shutdown.
        task_pool_.reset();
    }
    // The timers go before the engine, so that no later tick asks a stopped engine for another
    // sync round.
    platform::KillTimer(handle(), TIMER_NET_RETRY);
    platform::KillTimer(handle(), TIMER_SYNC_ROUND);
    platform::KillTimer(handle(), TIMER_SYNC_WINDOW);
    sync_timer_armed_ = false;
    if (power_) {
        power_->Unwatch();
        // Gives up the request to keep the computer awake, which would otherwise outlast the work
        // it was made for.
        power_->ReleaseAwake();
    }
    platform::KillTimer(handle(), TIMER_TRAY_TOOLTIP);
    platform::KillTimer(handle(), TIMER_TRAY_RETRY);
    platform::KillTimer(handle(), TIMER_UPDATE_CHECK);
    engine_host::StopEngine();
    if (stop_panel_tracking) stop_panel_tracking();
    if (stop_lan_service) stop_lan_service();
    if (tray_) tray_->RemoveTrayIcon();
}

void CMainDlg::OnClickedCancel() {
    LogInfo("CMainDlg::OnClickedCancel开始调用,准备退出同步盘...");
    StopWork();
    // The notify centre was initialised with this window's handle, so it is shut down before
    // Destroy. Clearing the flag keeps the destructor from calling Uninit a second time.
    CNotifyCenter::GetInstance().RemoveObserver(this);
    if (notify_initialised_) CNotifyCenter::GetInstance().Uninit();
    notify_initialised_ = false;
    Destroy();
    platform::PostQuitMessage(0);
    LogInfo("CMainDlg::OnClickedCancel调用结束");
}

// Leads the user to whatever is lacking: without a session token to the login, without a folder to
// the settings, and only then to the public folder.
void CMainDlg::OnOpenSyncFolder() {
    if (CUserContext::GetInstance().getToken().empty()) {
        platform::PostMessage(handle(), WM_SHOW_LOGIN, 0, 0);
        return;
    }
    const RizoDaduCommonFunc::SyncDirs dirs = RizoDaduCommonFunc::GetSyncDirs();
    if (sync_dir_root_.empty() || dirs.public_dir.empty()) {
        platform::PostMessage(handle(), platform::kWmCommand, CMD_SHOW_SETTING, 0);
        return;
    }
    platform::shell::CurrentProvider().OpenFolder(ToUtf8(dirs.public_dir));
}

void CMainDlg::OnMenuStartStopSync() {
    const RizoDaduCommonFunc::SyncDirs dirs = RizoDaduCommonFunc::GetSyncDirs();
    if (dirs.root.empty() || dirs.cache.empty() || dirs.private_dir.empty() || dirs.public_dir.empty()) {
        ShowMessageBox(L"同步目录未设置，请双击托盘设定", nullptr, AppName(), MB_OK);
        return;
    }
    // The running state is read inside the task and not at the click, so the choice between start
    // and cancel follows the state at the time the task runs.
    CTessryRizoDaduModule::GetInstance().AsyncRun([] {
        SyncManager& manager = SyncManager::GetInstance();
        if (!manager.IsSyncTaskRunning()) {
            LogTools::WriteLogA("OnMenuStartStopSync手动同步调用");
            manager.SyncOnce(SYNC_REASON_MANUAL);
        } else {
            LogTools::WriteLogA("OnMenuStartStopSync暂停同步调用");
            manager.CancelCurrentSync(false);
        }
    });
}

void CMainDlg::OnMenuSwitchAccount() {
    LogTools::WriteLogA("切换账号菜单事件响应...");
    platform::WindowHandle self = handle();
    // The task gets copies of the handle and the LAN function and does not use this, so it does
    // not depend on the window object while it runs.
    std::function<void()> stop_lan = stop_lan_service;
    CTessryRizoDaduModule::GetInstance().AsyncRun(
        [self, stop_lan] {
            LogTools::WriteLogA("开始异步执行切换账号...");
            engine_host::StopEngine();
            CUserContext& session = CUserContext::GetInstance();
            // A copy, not a reference: Clear below resets the session, and the names are still
            // needed to empty their stored tokens.
            const UserInfo info = session.getUserInfo();
            session.Clear();
            // Every name the account signed in with loses its token.
            CAppSettings& settings = CAppSettings::GetInstance();
            for (const std::string& name : {info.user_name, info.email, info.mobile}) {
                if (!name.empty()) settings.SetUserToken(FromUtf8(name), L"");
            }
            if (stop_lan) stop_lan();
            // Posted last, when the tokens are gone. The 1 forbids the automatic sign-in, so the
            // dialog waits for the user.
            platform::PostMessage(self, WM_SHOW_LOGIN, 1, 0);
        },
        L"切换账号异步task");
}

void CMainDlg::OnMenuExit() {
    LogTools::WriteLogA("托盘菜单退出事件响应...");
    // Posted so that the menu handler can return before OnClickedCancel destroys the window.
    platform::PostMessage(handle(), platform::kWmCommand, ID_CANCEL, 0);
}

void CMainDlg::OnOpenWebPage(int page) { AddAsyncTask(std::make_shared<COpenWebPageTask>(page)); }


void CMainDlg::OnSyncFilterChanged() {
    LogInfo("CMainDlg::OnSyncFilterChanged调用");
    CTessryRizoDaduModule::GetInstance().AsyncRun([] {
        SyncManager& manager = SyncManager::GetInstance();
        // The order counts: the running sync is cancelled first, then the path table is reset, and
        // only then is the full sync asked for, so that it begins from the reset table.
        if (manager.IsSyncTaskRunning()) manager.CancelCurrentSync(true);
        LogTools::WriteLogA("CMainDlg::OnSyncFilterChanged触发一次全同步");
        SyncManager::ResetSyncPathTableOpver();
        CNotifyArgs* args = new CNotifyArgs(NOTIFY_SYNC_RESYNC_FULL);
        CNotifyCenter::GetInstance().PostNotify(args);
    });
}

void CMainDlg::OnSetServerAddress() {
    auto* dlg = new SettingServerAddressDlg(0);
    const int result = dlg->CreateForm(nullptr, L"") ? dlg->ShowModal() : -1;
    if (result == -1) delete dlg;
    // An accepted address leads back to the login, with the automatic sign-in allowed. Other
    // results end the program.
    if (result == 1) {
        platform::PostMessage(handle(), WM_SHOW_LOGIN, 0, 0);
        return;
    }
    LogInfo("配置服务地址时取消，程序退出");
    platform::PostMessage(handle(), platform::kWmCommand, ID_CANCEL, 0);
}

// Keeps one window per class: an open one is brought to the front and no second is created. A
// class without a factory is only logged.
void CMainDlg::OnShowForm(const std::wstring& class_name, std::uintptr_t arg) {
    if (CFormUI* open = CFormUI::FindFormByClassName(class_name)) {
        open->BringToFront();
        return;
    }
    auto it = FormFactories().find(class_name);
    if (it == FormFactories().end()) {
        LogTools::WriteLogA("no window of class %s", ToUtf8(class_name).c_str());
        return;
    }
    (void)arg;
    ShowCreatedForm(it->second());
}

// When opened is given, it is called exactly once on each way out: with false here for an unknown
// class, otherwise by ShowCreatedForm. The sender of the request depends on that answer.
void CMainDlg::OnShowPathForm(const std::wstring& class_name, const std::wstring& path,
                              const std::function<void(bool opened)>& opened) {
    LogTools::WriteLogW(L"%ls: %ls", class_name.c_str(), path.c_str());
    // A new dialog for every request: an open one may show another path.
    auto it = PathFormFactories().find(class_name);
    if (it == PathFormFactories().end()) {
        LogTools::WriteLogA("no window of class %s", ToUtf8(class_name).c_str());
        if (opened) opened(false);
        return;
    }
    ShowCreatedForm(it->second(path), opened);
}

void CMainDlg::OnNetRetryTimer() {
    // Stopped at once, so each WM_ARM_NET_RETRY gives a single try. If a sync is running or no
    // network failure is on record, the try is skipped and not repeated.
    platform::KillTimer(handle(), TIMER_NET_RETRY);
    if (!engine.idle() || !engine.network_failures()) return;
    LogTools::WriteLogA("网络断开后3分钟重试一次同步");
    engine.sync_once(SYNC_REASON_NET_RETRY);
}

void CMainDlg::OnTaskbarCreated() {
    // The tray item comes back by itself when a tray host appears.
    LogInfo("CMainDlg::OnTaskbarCreated");
}

void CMainDlg::OnTrayTooltipTimer() {
    if (tray_) tray_->UpdateProgressToolTip();
}

// Counts the ticks until the icon state can be set. With a limit of 3, for example, the first two
// failures only wait, and the third stops the timer and adds the icon anew. Success and the new
// icon both reset the count, so the next trouble starts from 0.
void CMainDlg::OnTrayRetryTimer() {
    if (!tray_) return;
    ++icon_retry_count_;
    if (tray_->RefreshIconState() != 0) {
        platform::KillTimer(handle(), TIMER_TRAY_RETRY);
        icon_retry_count_ = 0;
        return;
    }
    if (icon_retry_count_ < kIconRetriesBeforeReAdd) return;
    platform::KillTimer(handle(), TIMER_TRAY_RETRY);
    LogTools::WriteLogA("重试设置图标【%d】次后失败,调用ReInstall重建托盘图标", icon_retry_count_);
    icon_retry_count_ = 0;
    tray_->ReAddTrayIcon();
}

void CMainDlg::OnTrayMessage(platform::LParam mouse) {
    if (!tray_) return;
    platform::LResult ignored = 0;
    tray_->OnTrayMessage(static_cast<std::uint32_t>(mouse), handle(), ignored);
}

// The first branch that claims an event ends the handling, so a token event reaches the last one
// only if OnEngineNotify returned false for it. The switch of account is posted after the box is
// closed; it empties the stored tokens and opens the login without the automatic sign-in.
void CMainDlg::OnNotify(CNotifyArgs* args) {
    if (!args) return;
    const std::string event = args->GetEventName();
    if (event == NOTIFY_SYNC_DIR_CHANGE) {
        OnSyncDirChangeNotify(args);
    } else if (OnEngineNotify(args)) {
        return;
    } else if (event == NOTIFY_TOKEN_EXPIRES) {
        ShowMessageBox(skin::CPaintManagerUI::GetSkinString(L"STR_NEED_RELOGIN"), nullptr, AppName(), MB_OK);
        platform::PostMessage(handle(), platform::kWmCommand, CMD_SWITCH_ACCOUNT, 0);
    }
}
