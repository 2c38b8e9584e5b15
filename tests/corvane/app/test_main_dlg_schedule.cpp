// The controller window's timed rounds, power events, failing tasks, automatic shutdown and
// database check, on a test clock with a recording engine and power provider.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/StrHelper.h"
#include "common/TessaryError.h"
#include "corvane/AppSettings.h"
#include "corvane/NotifyCenter.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/SyncManager/RootPass.h"
#include "corvane/SyncNotifyArgs.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "corvane/app/MainDlg.h"
#include "corvane/ui/FormUI.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "src/user_db/user_db_impl.h"
#include "tests/corvane/ui/form_test_support.h"
#include "tests/support/settings_home.h"
#include "vaultlink/UserContext.h"

using namespace corvane_test;

namespace {

// Runs the real scheduling code of CMainDlg with a manual clock, a recording engine and a
// recording power provider. Timers become due only when a test moves the clock and pumps messages,
// whereas work given to the pool runs on real threads and has to be waited for. Engine calls from
// any thread end up in one locked list, which the tests compare with the rounds they expect. The
// fixture prepares time zone, settings and skin first, then starts the controller, and connects
// the notification centre to its window last.
constexpr std::int64_t kMonday0830 = 1797237000000LL;  // 2026-12-14 08:30 UTC
constexpr std::uint64_t kMinute = 60000;

// Takes the place of the system's power events: a test raises one by calling on_event, which is
// set once the controller has called Watch. The flags are atomic because the controller may use
// them on a pool thread while the test reads or changes them.
class RecordedPower : public power::Provider {
public:
    std::function<void(power::Event)> on_event;
    std::atomic<bool> connected{true};
    std::atomic<bool> awake{false};
    bool Watch(std::function<void(power::Event)> f) override {
        on_event = std::move(f);
        return true;
    }
    void Unwatch() override { on_event = nullptr; }
    bool KeepAwake() override { return awake = true; }
    void ReleaseAwake() override { awake = false; }
    bool NetworkConnected() override { return connected; }
};

// Replaces the engine's hooks and the operations that would open windows or start real work with
// counters and records. The timers, the pool and the handling of events remain those of CMainDlg.
class TimedMainDlg : public CMainDlg {
public:
    std::atomic<bool> idle{true};
    std::atomic<bool> network_failures{false};
    // Not owned: the provider belongs to the controller, and this pointer is taken before the
    // ownership is handed over.
    RecordedPower* power = nullptr;
    int countdowns = 0;
    int starts = 0;
    std::vector<std::wstring> asked;
    std::vector<bool> answers;

    TimedMainDlg() {
        engine.idle = [this] { return idle.load(); };
        engine.sync_once = [this](int reason) { Record("sync:" + std::to_string(reason)); };
        engine.cancel = [this](bool silent) { Record(silent ? "cancel:silent" : "cancel"); };
        engine.network_failures = [this] { return network_failures.load(); };
        auto provider = std::unique_ptr<RecordedPower>(new RecordedPower());
        power = provider.get();
        SetPowerProvider(std::move(provider));
    }
    ~TimedMainDlg() override {
        // The pool must stop here and not in the base class: its workers may still call hooks that
        // use mutex_ and calls_, and those members are gone when the base destructor runs.
        if (task_pool_) task_pool_->StopAll();
    }
    bool Start() {
        if (!Create(nullptr, 0, "CMainDlg")) return false;
        task_pool_.reset(new CThreadPoolManager(2));
        WatchPowerEvents();
        return true;
    }
    // Returns a copy made under the lock, so a test can examine it while pool threads go on
    // recording.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void SetRoot(const std::wstring& root) { sync_dir_root_ = root; }

    void RunShutdownCountdown() override { ++countdowns; }
    void OnStartSync() override { ++starts; }
    void OnThreadCountChanged(platform::WParam count) override { Record("threads:" + std::to_string(count)); }
    bool AskRetryDatabaseUpgrade(const std::wstring& message) override {
        asked.push_back(message);
        // Answers are used up from the front, and an empty list means no. With {true, false} the
        // upgrade is tried again once and the second question ends it; without that default a
        // failing database would be asked about forever.
        const bool retry = !answers.empty() && answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return retry;
    }

private:
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The sync errors the notification centre carried to the UI thread.
struct ErrorWatch : CNotifyHandler {
    std::vector<std::wstring> texts;
    void OnNotify(CNotifyArgs* args) override {
        // Other kinds of notice fail the cast and are ignored, so texts holds nothing but sync
        // errors.
        if (auto* e = dynamic_cast<CNotifySyncErrorArgs*>(args)) texts.push_back(e->m_strErrorMsg);
    }
};

class MainDlgSchedule : public ::testing::Test {
protected:
    void SetUp() override {
        // Daily times in the settings are local times. With UTC as the zone, "9:0" is 30 minutes
        // after the clock's start on every machine.
        setenv("TZ", "UTC", 1);
        tzset();
        UseSettingsIn(dir_, L"corp");
        UseProgramSkin();
        ASSERT_TRUE(dlg_.Start());
        ASSERT_TRUE(CNotifyCenter::GetInstance().Init(dlg_.handle()));
        CNotifyCenter::GetInstance().AddObserver(&errors_);
    }
    void TearDown() override {
        CNotifyCenter::GetInstance().RemoveObserver(&errors_);
        CNotifyCenter::GetInstance().Uninit();
        CAppSettings::GetInstance().Uninit();
    }
    void Set(const wchar_t* key, const std::wstring& value) {
        CAppSettings::GetInstance().SetItem(AppSettingKeys::kSyncTimer, key, value);
    }
    // Calls the controller's handler directly, not through the notification centre, so the effect
    // is there as soon as this returns.
    void Notify(const char* event) {
        CNotifyArgs args(event);
        dlg_.OnNotify(&args);
    }
    // Moves the test clock and handles what became due.
    void Advance(std::uint64_t ms) {
        clock_.Advance(ms);
        platform::PumpPendingMessages();
    }
    // Waits (real time, bounded) for the pool's work to show.
    bool WaitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            platform::PumpPendingMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        platform::PumpPendingMessages();
        return done();
    }

    // The order of these members matters: the clock is installed before the controller is built,
    // and the controller is destroyed while the clock and the directory still exist.
    platform::ManualClock clock_{1000, kMonday0830};
    platform::ScopedClock scoped_{&clock_};
    TempDir dir_{"main_dlg_schedule"};
    TimedMainDlg dlg_;
    ErrorWatch errors_;
};

using Calls = std::vector<std::string>;
const std::string kTimerRound = "sync:" + std::to_string(SYNC_REASON_TIMER);

TEST_F(MainDlgSchedule, IntervalRoundsChainThroughTheEndOfEachRound) {
    dlg_.ScheduleSyncTimer();
    EXPECT_TRUE(dlg_.sync_timer_armed());
    // Stops 1 ms short of 5 minutes, and the next step adds that millisecond, so an interval that
    // is too short or too long is noticed.
    Advance(5 * kMinute - 1);
    EXPECT_EQ(dlg_.calls(), Calls{});
    Advance(1);
    EXPECT_EQ(dlg_.calls(), Calls{kTimerRound});
    EXPECT_FALSE(dlg_.sync_timer_armed());
    Advance(20 * kMinute);  // nothing until the round has ended
    EXPECT_EQ(dlg_.calls().size(), 1u);

    // The end of the round arms the next one, even while the round thread is still leaving.
    dlg_.idle = false;
    Notify(NOTIFY_SYNC_FINISH);
    EXPECT_TRUE(dlg_.sync_timer_armed());
    // A tick while something runs starts nothing and waits for that round's end.
    Advance(5 * kMinute);
    EXPECT_EQ(dlg_.calls().size(), 1u);
    EXPECT_FALSE(dlg_.sync_timer_armed());

    // A round that ends in an error keeps the chain going.
    dlg_.idle = true;
    Notify(NOTIFY_SYNC_ERROR);
    Advance(5 * kMinute);
    EXPECT_EQ(dlg_.calls(), (Calls{kTimerRound, kTimerRound}));

    // Switched off: the end of a round arms nothing.
    CAppSettings::GetInstance().SetItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kIsSetSyncTimer, 0);
    Notify(NOTIFY_SYNC_FINISH);
    EXPECT_FALSE(dlg_.sync_timer_armed());
}

TEST_F(MainDlgSchedule, DailyWindowStartsAtItsHourThenEveryTenMinutes) {
    // The value gives start and end as hour and minute: 9:00 to 18:00. A single number, as used
    // further down, is an interval in minutes.
    Set(AppSettingKeys::kSyncTimerValue, L"9:0:18:0");
    dlg_.ScheduleSyncTimer();  // 08:30
    EXPECT_FALSE(dlg_.in_sync_window());
    Advance(30 * kMinute - 1);
    EXPECT_EQ(dlg_.calls(), Calls{});
    Advance(1);  // 09:00
    EXPECT_EQ(dlg_.calls(), Calls{kTimerRound});
    Notify(NOTIFY_SYNC_FINISH);
    EXPECT_TRUE(dlg_.in_sync_window());
    // Counted from the end of the 09:00 round, so the second round comes at 09:10.
    Advance(10 * kMinute);
    EXPECT_EQ(dlg_.calls(), (Calls{kTimerRound, kTimerRound}));

    // A changed setting replaces what was armed.
    Set(AppSettingKeys::kSyncTimerValue, L"7");
    platform::PostMessage(dlg_.handle(), WM_SYNC_TIMER_CHANGED, 0, 0);
    Advance(0);
    EXPECT_FALSE(dlg_.in_sync_window());
    // The new interval starts at the change, at 09:10, and brings the third round at 09:17.
    Advance(7 * kMinute);
    EXPECT_EQ(dlg_.calls().size(), 3u);
}

TEST_F(MainDlgSchedule, SuspendCancelsAndResumeSyncsOnceTheNetworkIsBack) {
    dlg_.ScheduleSyncTimer();
    // Something has to be running, so that the suspend finds a round to cancel.
    dlg_.idle = false;
    dlg_.power->on_event(power::Event::kSuspend);  // as logind reports it
    Advance(0);
    EXPECT_EQ(dlg_.calls(), Calls{"cancel:silent"});
    EXPECT_FALSE(dlg_.sync_timer_armed());
    Advance(10 * kMinute);  // the interval timer went with the suspend
    EXPECT_EQ(dlg_.calls().size(), 1u);

    // One resume event and what should follow. The gap of 121000 ms lies just outside the 120 s in
    // which a repeated resume is ignored, the gap of 60000 ms well inside.
    struct Step {
        const char* name;
        std::uint64_t after_ms;  // since the step before
        bool network;
        bool round;  // a manual round follows
    };
    const std::vector<Step> steps = {
        {"first resume", 0, true, true},
        {"again within 120 s", 60000, true, false},
        {"later, no network for a minute", 121000, false, false},
        {"later, network back", 121000, true, true},
    };
    dlg_.idle = true;
    std::size_t rounds = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        clock_.Advance(s.after_ms);
        dlg_.power->connected = s.network;
        // Read before the message is posted, so every wait of the resume work counts towards the
        // difference checked below.
        const std::uint64_t slept = clock_.TotalSleptMs();
        platform::PostMessage(dlg_.handle(), kWmPowerBroadcast, PBT_APMRESUMESUSPEND, 0);
        Advance(0);
        // Counts the rounds expected so far, which gives 1, 1, 1 and 2 over the four steps. The
        // recorded list is not cleared between steps, so totals are compared.
        if (s.round) ++rounds;
        const std::string manual = "sync:" + std::to_string(SYNC_REASON_MANUAL);
        auto manual_rounds = [&] {
            const Calls c = dlg_.calls();
            return static_cast<std::size_t>(std::count(c.begin(), c.end(), manual));
        };
        if (s.round) {
            EXPECT_TRUE(WaitFor([&] { return manual_rounds() == rounds; }));
            EXPECT_GE(clock_.TotalSleptMs() - slept, 3000u);  // settles before the round
        } else if (!s.network) {
            // It gives up after a minute of waiting.
            EXPECT_TRUE(WaitFor([&] { return clock_.TotalSleptMs() - slept >= 60000; }));
        }
        EXPECT_TRUE(WaitFor([&] { return manual_rounds() == rounds; }));
    }
}

TEST_F(MainDlgSchedule, FailingTasksCancelTheRoundAndTellTheUser) {
    struct Case {
        int code;
        bool network_failures;
        const wchar_t* notice;  // empty: none
    };
    const std::vector<Case> cases = {
        {4001, false, L"远程空间不足"},
        {15, false, L"本地空间不足"},
        {6, false, L""},
        {6, true, L"网络连接失败"},
        {6, true, L""},  // within 120 s of the last notice
        {28, true, L""},
    };
    // The order of the cases matters: the fifth repeats the fourth and stays silent only because
    // the clock has not moved since that notice.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        dlg_.network_failures = c.network_failures;
        errors_.texts.clear();
        const std::size_t before = dlg_.calls().size();
        auto item = std::make_shared<SyncTaskItem>(nullptr);
        item->result_code = c.code;
        // The task completes on another thread, so its notice has to travel to the UI thread. It
        // is joined first and the messages are pumped afterwards; otherwise the check could come
        // before the notice was queued.
        std::thread worker([&] { dlg_.OnItemCompleted(&SyncTaskManager::GetInstance(), item); });
        worker.join();
        platform::PumpPendingMessages();
        if (*c.notice) {
            EXPECT_EQ(errors_.texts, std::vector<std::wstring>{c.notice});
            EXPECT_EQ(dlg_.calls().back(), "cancel:silent");
        } else {
            EXPECT_TRUE(errors_.texts.empty());
            EXPECT_EQ(dlg_.calls().size(), before);
        }
    }
    // The network notice armed a retry round 3 minutes on, while the failures last.
    const std::string retry = "sync:" + std::to_string(SYNC_REASON_NET_RETRY);
    // The clock stood still during the cases, so the delay still counts from the network notice.
    // network_failures is true since the last cases, without which no retry round would be due.
    Advance(CMainDlg::kNetRetryDelayMs - 1);
    EXPECT_NE(dlg_.calls().back(), retry);
    Advance(1);
    EXPECT_EQ(dlg_.calls().back(), retry);
    // After 120 s the next network failure is reported again.
    clock_.Advance(121000);
    auto item = std::make_shared<SyncTaskItem>(nullptr);
    item->result_code = 6;
    // The last case left texts empty, so the one text found afterwards comes from this call, made
    // this time on the UI thread.
    dlg_.OnItemCompleted(&SyncTaskManager::GetInstance(), item);
    platform::PumpPendingMessages();
    EXPECT_EQ(errors_.texts, std::vector<std::wstring>{L"网络连接失败"});
}

// The overridden countdown returns without shutting anything down, like one that the user cancels.
// The expected numbers are running totals: they go to 1 and 2, and stay at 2 once
// CMD_RESTORE_SLEEP has switched the request off.
TEST_F(MainDlgSchedule, AutomaticShutdownKeepsTheMachineAwakeAndAsksAfterTheRound) {
    struct Step {
        std::uint32_t command;  // 0: a round ends
        bool awake;
        int countdowns;
    };
    const std::vector<Step> steps = {
        {CMD_PREVENT_SLEEP, true, 0},
        {0, true, 1},
        {0, true, 2},  // cancelled: the next round's end asks again
        {CMD_RESTORE_SLEEP, false, 2},
        {0, false, 2},
    };
    for (const Step& step : steps) {
        if (step.command) platform::PostMessage(dlg_.handle(), platform::kWmCommand, step.command, 0);
        else Notify(NOTIFY_SYNC_FINISH);
        Advance(0);
        EXPECT_EQ(dlg_.power->awake, step.awake);
        EXPECT_EQ(dlg_.countdowns, step.countdowns);
    }
}

TEST_F(MainDlgSchedule, TransferSettingsReachTheRunningEngine) {
    // OnTransferSettingChanged is static and knows no controller, so it finds the window through
    // this registration.
    RegisterWindowHandle(0, dlg_.handle());
    CAppSettings::GetInstance().SetItem(AppSettingKeys::kTransfer, AppSettingKeys::kThreadCounts, 5);
    // The names match regardless of case, while the section "Other" in the next call is ignored.
    // The value 5 comes from the settings, as the call itself passes only names.
    CMainDlg::OnTransferSettingChanged(L"transfer", L"threadcounts");
    CMainDlg::OnTransferSettingChanged(L"Other", L"ThreadCounts");
    Advance(0);
    EXPECT_EQ(dlg_.calls(), Calls{"threads:5"});
    // Removes the handle before the window goes away, so later code does not find a stale one.
    RegisterWindowHandle(0, nullptr);
}

TEST_F(MainDlgSchedule, FailedDatabaseUpgradeAsksAgainUntilCancelled) {
    CUserContext::GetInstance().getUserInfo().user_name = "dbuser";
    const std::wstring root = FromUtf8(dir_.sub("Data")) + L"/澜舟企业云盘/";
    const std::wstring cache = root + L".corvo/";
    ASSERT_TRUE(platform::MakeDirs(ToUtf8(cache) + "db", 0700));
    const std::string db = make_user_db_path(cache, L"corp", L"dbuser");
    // The temporary stream is closed at the end of this statement, so the broken content is on
    // disk before the database is opened.
    std::ofstream(db) << "not a database, not at all";
    dlg_.SetRoot(root);
    dlg_.answers = {true, false};
    dlg_.OpenAccountDatabase();
    ASSERT_TRUE(WaitFor([&] { return dlg_.asked.size() == 2; }));
    EXPECT_NE(dlg_.asked[0], L"");
    EXPECT_EQ(PendingQuitCode(), 0);
    EXPECT_EQ(dlg_.starts, 0);

    // A database that opens starts the engine.
    std::remove(db.c_str());
    dlg_.OpenAccountDatabase();
    ASSERT_TRUE(WaitFor([&] { return dlg_.starts == 1; }));
    EXPECT_EQ(dlg_.asked.size(), 2u);
}

TEST_F(MainDlgSchedule, MovingTheSyncFolderRestartsTheEngineOnTheNewPlace) {
    UserInfo& user = CUserContext::GetInstance().getUserInfo();
    user.user_name = "mover";
    user.cage_home = 5005;
    const std::wstring first = FromUtf8(dir_.sub("A"));
    ASSERT_TRUE(RizoDaduCommonFunc::SetSyncDir(first));
    const std::wstring old_root = RizoDaduCommonFunc::GetSyncDirs().root;
    // Handled before the controller becomes an observer; otherwise the notice of the first set-up
    // could count as a start and end the wait below too early.
    Advance(0);  // the first set-up's notice
    CNotifyCenter::GetInstance().AddObserver(&dlg_);

    platform::PostMessage(dlg_.handle(), WM_SYNC_DIR_CHANGED, 0,
                          reinterpret_cast<platform::LParam>(new std::wstring(FromUtf8(dir_.sub("B")))));
    // The move runs on the pool; its notice stores the folder and starts the engine there.
    ASSERT_TRUE(WaitFor([&] { return dlg_.starts == 1; }));
    const std::wstring new_root = FromUtf8(dir_.sub("B")) + L"/澜舟企业云盘/";
    EXPECT_EQ(CAppSettings::GetInstance().GetStringItem(L"", L"mover_sync_dir", L""), new_root);
    EXPECT_EQ(dlg_.sync_dir_root(), new_root);
    EXPECT_TRUE(boost::filesystem::is_directory(ToUtf8(new_root) + "private_box"));
    // The old root must be gone, which tells a move from a copy.
    EXPECT_FALSE(boost::filesystem::exists(ToUtf8(old_root)));
    CNotifyCenter::GetInstance().RemoveObserver(&dlg_);
    // The folders are kept outside the controller, so they are cleared here to give the next test
    // a clean start.
    RizoDaduCommonFunc::ClearSyncDirs();
}

}  // namespace
