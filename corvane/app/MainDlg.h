#pragma once
// The controller window: a hidden window that the tray, the dialogs, a second start and the
// library's threads drive with messages. It signs the user in, starts and stops the sync
// engine, and answers the menu commands.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/NotifyCenter.h"
#include "corvane/SyncManager/SyncEngineParts.h"
#include "corvane/TaskRunner/Runners/SyncTaskManager.h"
#include "corvane/app/PowerEvents.h"
#include "corvane/app/SingleInstance.h"
#include "platform/message_loop.h"

class CFormUI;
class CThreadPoolManager;
class CTaskBase;
class CTrayIcon;

// Power events as the controller takes them.
enum PowerBroadcast : int { PBT_APMSUSPEND = 4, PBT_APMRESUMESUSPEND = 7 };
constexpr std::uint32_t kWmPowerBroadcast = 0x0218;

// Private messages and commands of the controller window.
enum MainDlgMessage : std::uint32_t {
    WM_SHOW_LOGIN = 2024,
    WM_START_SYNC = 2025,
    WM_EXPLORER_TO_DIR = 2028,
    WM_SYNC_TIMER_CHANGED = 2031,
    WM_AUTO_SHUTDOWN = 2032,
    WM_THREAD_COUNT_CHANGED = 2033,
    WM_NEW_VERSION = 2034,
    WM_UPDATE_URL_EMPTY = 2035,
    WM_NO_NEW_VERSION = 2036,
    WM_TOKEN_WILL_EXPIRE = 2037,
    // lparam: a heap std::wstring path that the controller frees.
    WM_SHOW_HISTORY_DLG = 2043,
    WM_SHOW_PUBLISH_LINK_DLG = 2044,
    WM_SHOW_SHARE_MEMBER_DLG = 2045,
    WM_SHOW_NOTICE = 2052,
    // lparam: a heap TessaryError that the controller frees.
    WM_UPDATE_DB_FAILED = 2053,
    // lparam: a heap std::wstring, the new sync folder, that the controller frees.
    WM_SYNC_DIR_CHANGED = 2062,
    WM_RIZODADU_LIVE = 2063,
    WM_LOCK_RECORD_CHANGED = 2064,
    // Arms the network retry on the window's thread (a task's failure is seen elsewhere).
    WM_ARM_NET_RETRY = 2065,
    // Posted by a worker: wparam the id of its question in the controller's WorkerQuestions,
    // asked on the window's thread while the worker waits for the answer.
    WM_ASK_USER = 2066,
};

struct UserQuestion {
    std::wstring text;
    std::wstring title;
    int style = 0;
};

// Questions that worker threads wait on while the window's thread asks the user. Once closed
// (the program exits and waits for its workers), a waiting question and every later one get
// -1, the answer of a box closed without a button, at once.
class WorkerQuestions {
public:
    // Worker side: `post` queues the question's id for the window's thread (false: not
    // queued); then waits for the answer. -1 when closed or not queued.
    int Ask(const UserQuestion& question, const std::function<bool(std::uint64_t id)>& post);
    // Window side: the question of `id`, to be asked now; false when nobody waits for it.
    bool Take(std::uint64_t id, UserQuestion* question);
    // Window side: the answer to a taken question; ignored when its worker no longer waits.
    void Answer(std::uint64_t id, int answer);
    // Answers every waiting question with -1 and refuses new ones.
    void Close();

private:
    struct Waiting {
        UserQuestion question;
        bool taken = false;
        bool answered = false;
        int answer = -1;
    };
    std::mutex mutex_;
    std::condition_variable answered_;
    std::map<std::uint64_t, Waiting> waiting_;
    std::uint64_t next_id_ = 1;
    bool closed_ = false;
};

enum MainDlgCommand : std::uint32_t {
    ID_OK = 1,
    ID_CANCEL = 2,
    CMD_SHOW_SETTING = 2029,
    CMD_OPEN_SYNC_FOLDER = 2067,
    CMD_START_STOP_SYNC = 2068,
    CMD_OPTIONS = 2069,
    CMD_SWITCH_ACCOUNT = 2070,
    CMD_ABOUT = 2071,
    CMD_EXIT = 2072,
    CMD_OPEN_WEB = 2073,
    CMD_PREVENT_SLEEP = 2074,
    CMD_RESTORE_SLEEP = 2075,
    CMD_CHECK_UPDATE = 2076,
    CMD_EXPORT_LOG = 2077,
    CMD_WEB_FEEDBACK = 2078,
    CMD_WEB_RECYCLE = 2079,
    CMD_SYNC_LIST = 2080,
    CMD_SYNC_FILTER_CHANGED = 2081,
    CMD_SET_SERVER_ADDRESS = 2082,
    CMD_SELECT_SYNC_TREE = 2083,
    CMD_SHOW_PANEL = 2084,  // the side panel as a window of its own (tray menu)
};

// Timers of the controller window.
enum MainDlgTimer : std::uintptr_t {
    TIMER_SYNC_ROUND = 2088,    // the sync timer's rounds
    TIMER_SYNC_WINDOW = 2089,   // the start of the daily sync window
    TIMER_UPDATE_CHECK = 2090,  // the first automatic update check, or a manual one
    TIMER_TRAY_TOOLTIP = 2091,  // armed by the tray icon
    TIMER_TRAY_RETRY = 2092,    // armed by the tray icon after a failed icon change
    TIMER_NET_RETRY = 2093,
};

class CMainDlg : public platform::Window, public CNotifyHandler, public SyncTaskManager::Observer {
public:
    // Wait before a round after a network failure.
    static constexpr std::uint32_t kNetRetryDelayMs = 180000;
    // Least time between two network notices, and between two resumes that start a round.
    static constexpr std::int64_t kQuietSeconds = 120;

    // What the controller asks of the sync engine (SyncManager and its task list by default).
    struct EngineOps {
        std::function<bool()> idle;           // no round thread and no running task
        std::function<void(int reason)> sync_once;
        std::function<void(bool silent)> cancel;
        std::function<bool()> network_failures;  // the recent failures are network failures
    };
    EngineOps engine;
    static EngineOps DefaultEngine();

    CMainDlg();
    ~CMainDlg() override;

    // Creates the hidden window, serves the single-instance requests and posts WM_SHOW_LOGIN.
    bool CreateMainWindow();
    // The message table: true when an entry handled the message.
    bool Route(std::uint32_t message, platform::WParam wparam, platform::LParam lparam, platform::LResult& result);
    void AddAsyncTask(std::shared_ptr<CTaskBase> task);
    void OnNotify(CNotifyArgs* args) override;

    // Forms owned by other parts of the program, opened by class name (options, about, ...).
    using FormFactory = std::function<CFormUI*()>;
    static void RegisterFormFactory(const std::wstring& class_name, FormFactory factory);
    // Forms about one path (history, publish link, share members); null: nothing to show.
    using PathFormFactory = std::function<CFormUI*(const std::wstring& path)>;
    static void RegisterPathFormFactory(const std::wstring& class_name, PathFormFactory factory);
    static bool HasFormFactory(const std::wstring& class_name);

    // Stores the session token (protected) for each name the user signs in with (all_names),
    // or for the user name alone.
    static void SaveUserToken(bool all_names);

    const std::wstring& sync_dir_root() const { return sync_dir_root_; }

    // The LAN acceleration service: started after a sign-in with the user's domain id, told
    // to exit on sign-out and at the end.
    std::function<void(int domain_id)> start_lan_service;
    std::function<void()> stop_lan_service;
    // What the program's other services hand the sync engine when it starts.
    SyncEngineParts engine_parts;
    // The side panel: follows the file manager while the engine runs; lock notices
    // (WM_LOCK_RECORD_CHANGED's lparam, which the hook frees) go to it.
    std::function<void()> start_panel_tracking;
    std::function<void()> stop_panel_tracking;
    std::function<void(platform::LParam change)> panel_lock_changed;

    // The operations the table calls (virtual so that the table can be tested on its own).
    virtual void OnShowLogin(platform::WParam allow_auto);
    virtual void OnStartSync();
    virtual void OnExplorerToDir(platform::WParam shared);
    virtual void OnThreadCountChanged(platform::WParam count);
    virtual platform::LResult OnTokenWillExpire();
    virtual platform::LResult OnRizoDaduLive();
    virtual void OnClickedOk();
    virtual void OnClickedCancel();
    virtual void OnOpenSyncFolder();
    virtual void OnMenuStartStopSync();
    virtual void OnMenuSwitchAccount();
    virtual void OnMenuExit();
    virtual void OnOpenWebPage(int page);
    virtual void OnMenuExportLog();
    virtual void OnSyncFilterChanged();
    virtual void OnSetServerAddress();
    virtual void OnShowForm(const std::wstring& class_name, std::uintptr_t arg);
    // A dialog about one path (the shell extension's requests); opened learns whether its
    // window exists, before it runs.
    virtual void OnShowPathForm(const std::wstring& class_name, const std::wstring& path,
                                const std::function<void(bool opened)>& opened);
    virtual void OnNetRetryTimer();
    virtual void OnTrayTooltipTimer();
    virtual void OnTrayRetryTimer();
    // The tray icon's callback message (lparam: the mouse event).
    virtual void OnTrayMessage(platform::LParam mouse);
    virtual void OnTaskbarCreated();
    virtual void OnSyncTimerChanged();
    virtual void OnAutoShutdown();
    virtual void OnKeepAwake();
    virtual void OnRestorePowerManagement();
    // 2088 and 2089: a timed round when the engine is idle.
    virtual void OnSyncTimer(std::uintptr_t id);
    // lparam: the heap error record (freed here).
    virtual void OnUpdateDBFailed(platform::LParam error);
    // lparam: the heap folder (freed here).
    virtual void OnChangeSyncDir(platform::LParam folder);
    // A worker's question, asked on the window's thread: the pressed button or -1.
    virtual int OnAskUser(const UserQuestion& question);

    // The sync timer (see sync_schedule): arms 2088 and/or 2089 from the settings. after_round:
    // called for the end of a round, which needs no idle check.
    void ScheduleSyncTimer(bool after_round = false);
    bool sync_timer_armed() const { return sync_timer_armed_; }
    bool in_sync_window() const { return in_sync_window_; }
    // PBT_APMSUSPEND or PBT_APMRESUMESUSPEND.
    void OnSystemPowerStateChange(int event);
    // The task list's finished item: full space, full disk, network failures.
    void OnItemCompleted(SyncTaskManager* manager, const SyncTaskItemPtr& item) override;
    // The settings store's observer for "Transfer".
    static void OnTransferSettingChanged(const std::wstring& section, const std::wstring& key);
    // Used before CreateMainWindow; the system's (logind) otherwise.
    void SetPowerProvider(std::unique_ptr<power::Provider> provider);
    // Queues the account database's check, upgrade and opening for the signed-in user.
    void OpenAccountDatabase();
    // A message box on the window's thread, from any thread; the pressed button or -1. Once
    // the exit has begun, a worker's question is answered -1 at once.
    int AskUser(const std::wstring& text, const std::wstring& title, int style);
    // The sync-folder services' questions, the move request and the look-ups by local path.
    void InstallSyncDirHost();

    // Update checks (MainDlgUpdate.cpp): the timer's tick starts one; its result arrives as
    // WM_NEW_VERSION, WM_UPDATE_URL_EMPTY or WM_NO_NEW_VERSION.
    static constexpr std::uint32_t kFirstUpdateCheckMs = 300000;
    void ArmFirstUpdateCheck();
    virtual void OnUpdateCheckTimer();
    virtual void OnMenuCheckUpdate();
    virtual void OnUpdateResult(std::uint32_t message);
    bool manualUpdateCheck = false;

    // Failed icon retries after which the tray icon is added again.
    static constexpr int kIconRetriesBeforeReAdd = 2;

protected:
    bool ProcessWindowMessage(platform::WindowHandle hwnd, std::uint32_t message, platform::WParam wparam,
                              platform::LParam lparam, platform::LResult& result) override;
    // After a sign-in: stores the session, installs its callbacks, checks the sync folder and
    // posts WM_START_SYNC; false when the program must wait for the user (no sync folder).
    bool OnLoginSucceeded();
    std::intptr_t HandleInstanceRequest(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam, bool wait);
    void StopWork();
    void RunAsync(std::function<void()> fn, const wchar_t* desc = nullptr);
    // Suspend and resume reach the window as PBT_APMSUSPEND / PBT_APMRESUMESUSPEND.
    void WatchPowerEvents();
    // Notifications of the timer, power and maintenance parts; true when handled.
    bool OnEngineNotify(CNotifyArgs* args);
    // "sync.dir.change": stores the folder and starts the engine on it.
    bool OnSyncDirChangeNotify(CNotifyArgs* args);
    // The questions these parts ask the user (replaced in tests): retry a failed database
    // upgrade (true: retry), and the automatic shutdown's count-down.
    virtual bool AskRetryDatabaseUpgrade(const std::wstring& message);
    virtual void RunShutdownCountdown();
    // Fetches the transfer key when the deployment encrypts; false when the program must end.
    bool FetchTransferKey();

    std::unique_ptr<CThreadPoolManager> task_pool_;
    single_instance::Server instance_server_;
    std::wstring sync_dir_root_;
    bool notify_initialised_ = false;
    std::unique_ptr<CTrayIcon> tray_;
    platform::WindowHandle tray_owner_ = nullptr;  // the tray icon keeps a pointer to it
    int icon_retry_count_ = 0;
    bool sync_timer_armed_ = false;
    bool in_sync_window_ = false;
    std::unique_ptr<power::Provider> power_;
    std::atomic<std::int64_t> last_network_notice_{0};
    std::int64_t last_resume_ = 0;
    bool sync_dir_host_installed_ = false;
    WorkerQuestions questions_;
};
