// The controller window's timed rounds, automatic shutdown, power events, the answers to
// failing tasks and the transfer settings applied to the running engine.
#include <ctime>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/AsyncTaskRunner.h"
#include "corvane/SyncManager/SyncManager.h"
#include "corvane/SyncNotifyArgs.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "corvane/app/MainDlg.h"
#include "corvane/app/SyncSchedule.h"
#include "corvane/app/TessryRizoDaduModule.h"
#include "corvane/ui/FormUI.h"
#include "corvane/ui/dialogs/ShutdownDlg.h"
#include "platform/clock.h"
#include "platform/skin/paint_manager.h"
#include "platform/text.h"
#include "vaultlink/ErrorNo.h"
#include "vaultlink/GLobalData.h"

namespace {

// Timed rounds form a loop: ScheduleSyncTimer arms the timers, OnSyncTimer starts a round, and the
// round's end comes back through OnEngineNotify, which schedules again. The flag sync_timer_armed_
// keeps that loop single, so whoever stops the timer must clear it too. Suspend cancels the
// running round, and resume starts one from a worker once the network is up. Failed items cancel
// the round and notify the user, and a network failure also arms a delayed retry. The rounds are
// started and cancelled through the replaceable functions in engine.
void LogLevel3(const std::string& text) { LogTools::WriteZOzadaLog(text, LogTools::LEVEL_WARN, LOG_TYPE_COMMON); }
void LogLevel0(const std::string& text) { LogTools::WriteZOzadaLog(text, LogTools::LEVEL_ERROR, LOG_TYPE_COMMON); }

std::int64_t NowSeconds() { return platform::WallTimeMs() / 1000; }

int TimerSettingOn() {
    return CAppSettings::GetInstance().GetIntItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kIsSetSyncTimer,
                                                  AppSettingKeys::kDefaultIsSetSyncTimer);
}

// Waits for a network connection after a resume, then starts one round when the engine is idle.
constexpr std::uint32_t kResumeNetworkPollMs = 300;
constexpr std::uint32_t kResumeNetworkWaitMs = 60000;
constexpr std::uint32_t kResumeSettleMs = 3000;

}  // namespace

// The functions capture nothing and look the singletons up when called, so a copy of them can be
// handed to a worker.
CMainDlg::EngineOps CMainDlg::DefaultEngine() {
    CMainDlg::EngineOps ops;
    ops.idle = [] {
        SyncManager& manager = SyncManager::GetInstance();
        // Both tests are needed: transfers can still be running when the round's own thread has
        // ended.
        return !manager.IsRoundRunning() && SyncTaskManager::GetInstance().IsRunningListEmpty();
    };
    ops.sync_once = [](int reason) { SyncManager::GetInstance().SyncOnce(reason); };
    ops.cancel = [](bool silent) { SyncManager::GetInstance().CancelCurrentSync(silent); };
    ops.network_failures = [] { return SyncTaskManager::GetInstance().IsNetworkError(); };
    return ops;
}

// The function is moved into a task that runs later, so it must not capture the caller's locals by
// reference.
void CMainDlg::RunAsync(std::function<void()> fn, const wchar_t* desc) {
    auto task = std::make_shared<CAsyncTaskRunner>(std::move(fn));
    task->SetTaskDesc(desc ? desc : L"CTessryRizoDaduModule::AsyncRun 异步task");
    AddAsyncTask(task);
}

// Does nothing when the setting is off or a timer is already armed, so repeated calls do not stack
// up. A caller that wants a new plan must clear sync_timer_armed_ first.
void CMainDlg::ScheduleSyncTimer(bool after_round) {
    const sync_schedule::TimerSetting setting = sync_schedule::ReadSyncTimerSetting();
    if (!setting.enabled || sync_timer_armed_) return;
    // While the engine is busy nothing is armed here; the end of that round calls again with
    // after_round set.
    if (!after_round && !engine.idle()) return;
    const sync_schedule::Plan plan =
        sync_schedule::PlanSyncTimer(setting, sync_schedule::ToLocalTime(platform::WallTimeMs()));
    if (!plan.Armed()) {
        LogTools::WriteLogA("sync timer not armed: %s", plan.idle_reason);
        if (setting.fields.size() == 4) in_sync_window_ = false;
        return;
    }
    in_sync_window_ = plan.in_window;
    // A delay of 0 means that this timer is not part of the plan; a plan can set one of the two or
    // both.
    if (plan.round_ms != 0) platform::SetTimer(handle(), TIMER_SYNC_ROUND, plan.round_ms);
    if (plan.start_ms != 0) platform::SetTimer(handle(), TIMER_SYNC_WINDOW, plan.start_ms);
    sync_timer_armed_ = true;
}

// A tick that finds the engine busy starts no second round but still disarms, so the running
// round's end can arm the next one.
void CMainDlg::OnSyncTimer(std::uintptr_t) {
    if (engine.idle()) {
        LogTools::WriteLogA("SyncTimer Started");
        engine.sync_once(SYNC_REASON_TIMER);
    }
    // The next arming comes with the end of the round.
    platform::KillTimer(handle(), TIMER_SYNC_ROUND);
    sync_timer_armed_ = false;
}

// The old plan is dropped completely before the new one is made: with sync_timer_armed_ still set,
// ScheduleSyncTimer would return at once and the new setting would have no effect.
void CMainDlg::OnSyncTimerChanged() {
    platform::KillTimer(handle(), TIMER_SYNC_ROUND);
    platform::KillTimer(handle(), TIMER_SYNC_WINDOW);
    sync_timer_armed_ = false;
    if (TimerSettingOn() == 0) return;
    in_sync_window_ = false;
    ScheduleSyncTimer();
}

// At most one count-down is shown: a second request only brings the open one to the front.
void CMainDlg::OnAutoShutdown() {
    if (CFormUI* open = CFormUI::FindFormByClassName(L"ShutdownDlg")) {
        open->BringToFront();
        return;
    }
    RunShutdownCountdown();
}

void CMainDlg::RunShutdownCountdown() { CShutdownDlg::Run(nullptr); }

// The stored 1 is what makes OnEngineNotify post WM_AUTO_SHUTDOWN after a finished round. It is
// saved even when there is no power provider or the provider cannot keep the system awake.
void CMainDlg::OnKeepAwake() {
    CAppSettings::GetInstance().SetItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kAutoShutDown, 1);
    LogTools::WriteLogA("取消电源管理，避免睡眠、待机");
    if (power_ && !power_->KeepAwake()) LogTools::WriteLogA("the system may still sleep before the shutdown");
}

void CMainDlg::OnRestorePowerManagement() {
    CAppSettings::GetInstance().SetItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kAutoShutDown, 0);
    LogTools::WriteLogA("恢复电源管理");
    if (power_) power_->ReleaseAwake();
}

void CMainDlg::SetPowerProvider(std::unique_ptr<power::Provider> provider) { power_ = std::move(provider); }

// Must run once the window exists, since the callback keeps its handle by value. A provider set
// earlier is kept. Any event other than suspend is posted as a resume.
void CMainDlg::WatchPowerEvents() {
    if (!power_) power_ = power::MakeSystemProvider();
    platform::WindowHandle self = handle();
    const bool watched = power_->Watch([self](power::Event event) {
        // The power handlers run as a message of the window, after what is queued.
        platform::PostMessage(self, kWmPowerBroadcast,
                              event == power::Event::kSuspend ? PBT_APMSUSPEND : PBT_APMRESUMESUSPEND, 0);
    });
    if (!watched) LogTools::WriteLogA("suspend and resume are not watched");
}

void CMainDlg::OnSystemPowerStateChange(int event) {
    LogTools::WriteLogA("CMainDlg::OnSystemPowerStateChange进入");
    if (event == PBT_APMSUSPEND) {
        LogLevel3("系统挂起前收到的事件PBT_APMSUSPEND");
        // The retry timer goes too, or it could start a round around the suspend.
        platform::KillTimer(handle(), TIMER_NET_RETRY);
        if (TimerSettingOn() != 0) {
            LogLevel3("系统挂起消息响应，关闭定时同步");
            platform::KillTimer(handle(), TIMER_SYNC_ROUND);
            sync_timer_armed_ = false;
        }
        // Cancelled silently, as the user did not ask for the stop; the resume branch below starts
        // a new round.
        if (!engine.idle()) {
            LogLevel3("系统挂起消息响应，暂停同步");
            engine.cancel(true);
        }
        return;
    }
    if (event == PBT_APMRESUMESUSPEND) {
        LogLevel3("通知从挂起状态恢复的事件PBT_APMRESUMESUSPEND");
        const std::int64_t now = NowSeconds();
        // Systems can report one wake-up more than once. With a last resume at second 1000,
        // another at 1120 is dropped and one at 1121 counts; 0 means there was none yet. A dropped
        // event does not move last_resume_.
        if (last_resume_ != 0 && now - last_resume_ <= kQuietSeconds) return;
        last_resume_ = now;
        power::Provider* provider = power_.get();
        // The task gets a copy of the functions and a plain pointer to the provider, so power_
        // must not be replaced or destroyed while the task runs.
        const EngineOps ops = engine;
        RunAsync(
            [provider, ops] {
                std::uint32_t waited = 0;
                // Polls every 300 ms and gives up when 60000 ms of sleep have added up, that is
                // after 200 sleeps. Only the sleeps are counted, so slow connection checks make
                // the real wait longer. Without a provider the wait is skipped.
                while (provider && !provider->NetworkConnected()) {
                    if (waited >= kResumeNetworkWaitMs) {
                        LogLevel3("电源恢复后超过一分钟网络还没有恢复，不进行同步");
                        return;
                    }
                    platform::SleepMs(kResumeNetworkPollMs);
                    waited += kResumeNetworkPollMs;
                }
                // Something else, such as the timer, may have started a round during the wait.
                if (!ops.idle()) return;
                LogTools::WriteLogA("电源状态变化,触发一次手动同步调用");
                platform::SleepMs(kResumeSettleMs);
                ops.sync_once(SYNC_REASON_MANUAL);
            },
            L"电源恢复后触发一次同步异步处理task");
        return;
    }
    LogTools::WriteLogA("其他系统电源事件%d", event);
}

// Only full remote space, a full local disk and repeated network failures stop the round; any
// other result, success included, returns without effect. A single Err_Connect is not enough,
// because engine.network_failures must agree.
void CMainDlg::OnItemCompleted(SyncTaskManager*, const SyncTaskItemPtr& item) {
    if (!item) return;
    const int code = item->result_code;
    const char* log = nullptr;
    const wchar_t* text_key = nullptr;
    if (code == Err_Space_Insufficient) {
        log = "CMainDlg::OnItemFinished调用,发送用户空间不足提示";
        text_key = L"STR_REMOTE_NO_ENOUGH_SPACE";
    } else if (code == Err_DiskSpace) {
        log = "CMainDlg::OnItemFinished调用,发送本地磁盘空间不足提示";
        text_key = L"STR_LOCAL_NO_ENOUGH_SPACE";
    } else if (code == Err_Connect && engine.network_failures()) {
        // The gap test and the new notice time are one step: failures at the same moment
        // give one notice.
        const std::int64_t now = NowSeconds();
        // When two threads both read 1000 at second 1200, one stores 1200; the other's exchange
        // fails, reloads last as 1200, finds a gap of 0 and returns. That return also skips the
        // cancel and the retry, which the first thread takes care of.
        std::int64_t last = last_network_notice_.load();
        do {
            if (last != 0 && now - last <= kQuietSeconds) return;
        } while (!last_network_notice_.compare_exchange_weak(last, now));
        log = "CMainDlg::OnItemFinished调用,发送无法连接网络提示";
        text_key = L"TaskStateCode_NetCannotConnect";
        // Timers belong to the window's thread: the retry is armed there.
        platform::PostMessage(handle(), WM_ARM_NET_RETRY, 0, 0);
    } else {
        return;
    }
    LogLevel0(log);
    // The remaining items would meet the same obstacle, so the whole round is cancelled. It is
    // silent because the notice below tells the user the reason.
    engine.cancel(true);
    CNotifyArgs* args = new CNotifySyncErrorArgs(skin::CPaintManagerUI::GetSkinString(text_key));
    CNotifyCenter::GetInstance().PostNotify(args);
}

// Static, as the settings store's observer has no controller at hand; section and key are compared
// without regard to ASCII case. The speeds are applied only on a change of kSpeedLimit, which
// reads both of them again.
void CMainDlg::OnTransferSettingChanged(const std::wstring& section, const std::wstring& key) {
    if (!platform::AsciiIEquals(section, AppSettingKeys::kTransfer)) return;
    CAppSettings& settings = CAppSettings::GetInstance();
    if (platform::AsciiIEquals(key, AppSettingKeys::kThreadCounts)) {
        const int count = settings.GetIntItem(AppSettingKeys::kTransfer, AppSettingKeys::kThreadCounts,
                                              CAppSettings::DefaultThreadCounts());
        // The change can come before the controller window exists or after it is gone; the new
        // count is then not posted.
        platform::WindowHandle controller = FindWindowHandleById(0);
        if (controller && platform::IsWindow(controller))
            platform::PostMessage(controller, WM_THREAD_COUNT_CHANGED, static_cast<platform::WParam>(count), 0);
    } else if (platform::AsciiIEquals(key, AppSettingKeys::kSpeedLimit)) {
        const int up = settings.GetIntItem(AppSettingKeys::kTransfer, AppSettingKeys::kUploadSpeed,
                                           AppSettingKeys::kDefaultUploadSpeed);
        const int down = settings.GetIntItem(AppSettingKeys::kTransfer, AppSettingKeys::kDownloadSpeed,
                                             AppSettingKeys::kDefaultDownloadSpeed);
        // Negative values become 0 before the cast; -1 would otherwise turn into 4294967295.
        GLobalData::GetInstance().setUploadBandWidth(static_cast<std::uint32_t>(up < 0 ? 0 : up));
        GLobalData::GetInstance().setDownLoadBandWidth(static_cast<std::uint32_t>(down < 0 ? 0 : down));
    }
}

// The result tells the caller whether the event is used up: true for the resync requests, false
// for unknown events and for a round's end.
bool CMainDlg::OnEngineNotify(CNotifyArgs* args) {
    const std::string event = args->GetEventName();
    CAppSettings& settings = CAppSettings::GetInstance();
    if (event == NOTIFY_SYNC_FINISH || event == NOTIFY_SYNC_ERROR) {
        // A round that ends in an error keeps the schedule going too.
        if (event == NOTIFY_SYNC_FINISH &&
            settings.GetIntItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kAutoShutDown,
                                AppSettingKeys::kDefaultAutoShutDown) != 0) {
            // Posted, so the count-down opens only after this notification has been dealt with. An
            // error end does not lead to a shutdown.
            platform::PostMessage(handle(), WM_AUTO_SHUTDOWN, 0, 0);
        }
        if (TimerSettingOn() != 0) {
            platform::KillTimer(handle(), TIMER_SYNC_ROUND);
            // Cleared first, or ScheduleSyncTimer would take the old timer for a live one and arm
            // nothing. The argument true skips the idle check, which could still fail while the
            // round is winding down.
            sync_timer_armed_ = false;
            ScheduleSyncTimer(true);
        }
        return false;  // the others see the end of the round too
    }
    if (event == NOTIFY_SYNC_RESYNC_FULL) {
        LogLevel3("开始执行一次全同步");
        engine.sync_once(SYNC_REASON_FULL);
    } else if (event == NOTIFY_SYNC_RESYNC_QUICK) {
        LogLevel3("枚举文件出错，开始重试一次增量同步");
        engine.sync_once(SYNC_REASON_RETRY);
    } else if (event == NOTIFY_SYNC_RESYNC_NET_FAILED) {
        LogLevel0("加载快照发生网络连接失败，3分钟后重试");
        // Set directly, without the message that OnItemCompleted uses, and with the same timer id,
        // so the suspend branch stops this retry as well. The delay of 180000 ms is the three
        // minutes named in the log.
        platform::SetTimer(handle(), TIMER_NET_RETRY, kNetRetryDelayMs);
    } else if (event == NOTIFY_SYNC_RESYNC_ROOT_NOT_ALLOWED) {
        engine.sync_once(SYNC_REASON_ROOT_NO_PERMISSION);
    } else {
        return false;
    }
    return true;
}
