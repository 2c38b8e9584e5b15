// The controller window's message table: each message or command reaches one operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TessaryError.h"
#include "corvane/RPCService/ShellExtService.h"
#include "corvane/app/MainDlg.h"
#include "platform/clock.h"

namespace {

// Sends messages through CMainDlg::Route and checks which operation each one reaches, with what
// argument and what result. The overrides write a line into calls instead of doing the work, so
// the routing test needs no window and creates none. Where lparam carries a heap pointer,
// ownership travels with the message and ends in the controller. The timer test is different: it
// creates a window, runs on a manual clock and calls the real arming code of the base class.
class RecordingMainDlg : public CMainDlg {
public:
    // Holds one entry per operation, with its argument after a colon, so a single string
    // comparison checks both the target and the value passed on.
    std::vector<std::string> calls;
    void OnShowLogin(platform::WParam w) override { calls.push_back("ShowLogin:" + std::to_string(w)); }
    void OnStartSync() override { calls.push_back("StartSync"); }
    void OnExplorerToDir(platform::WParam w) override { calls.push_back("ExplorerToDir:" + std::to_string(w)); }
    void OnThreadCountChanged(platform::WParam w) override { calls.push_back("ThreadCount:" + std::to_string(w)); }
    // Returns an unusual value, so the table can tell that Route passes on the operation's own
    // result and not a fixed 0 or 1.
    platform::LResult OnTokenWillExpire() override {
        calls.push_back("TokenWillExpire");
        return 7;
    }
    platform::LResult OnRizoDaduLive() override {
        calls.push_back("Live");
        return 1;
    }
    void OnClickedOk() override { calls.push_back("Ok"); }
    void OnClickedCancel() override { calls.push_back("Cancel"); }
    void OnOpenSyncFolder() override { calls.push_back("OpenSyncFolder"); }
    void OnMenuStartStopSync() override { calls.push_back("StartStopSync"); }
    void OnMenuSwitchAccount() override { calls.push_back("SwitchAccount"); }
    void OnMenuExit() override { calls.push_back("MenuExit"); }
    void OnOpenWebPage(int page) override { calls.push_back("Web:" + std::to_string(page)); }
    void OnMenuExportLog() override { calls.push_back("ExportLog"); }
    void OnSyncFilterChanged() override { calls.push_back("FilterChanged"); }
    void OnSetServerAddress() override { calls.push_back("ServerAddress"); }
    // The name is narrowed character by character, which keeps it intact only for ASCII names such
    // as "SettingDlg".
    void OnShowForm(const std::wstring& name, std::uintptr_t arg) override {
        calls.push_back("Form:" + std::string(name.begin(), name.end()) + ":" + std::to_string(arg));
    }
    void OnShowPathForm(const std::wstring& name, const std::wstring& path,
                        const std::function<void(bool)>& opened) override {
        calls.push_back("PathForm:" + std::string(name.begin(), name.end()) + ":" + std::string(path.begin(), path.end()));
        // Reports success at once. The routing test later finds one true in answers for each of
        // its three path requests, which shows that Route passed the request's callback through.
        opened(true);
    }
    void OnTaskbarCreated() override { calls.push_back("TaskbarCreated"); }
    void OnSyncTimerChanged() override { calls.push_back("SyncTimerChanged"); }
    void OnAutoShutdown() override { calls.push_back("AutoShutdown"); }
    void OnKeepAwake() override { calls.push_back("KeepAwake"); }
    void OnRestorePowerManagement() override { calls.push_back("RestorePower"); }
    void OnSyncTimer(std::uintptr_t id) override { calls.push_back("SyncTimer:" + std::to_string(id)); }
    void OnUpdateDBFailed(platform::LParam l) override {
        // The error object arrives with the message and belongs to the receiver, so it is freed
        // here although its content is not looked at.
        delete reinterpret_cast<TessaryError*>(l);
        calls.push_back("UpdateDBFailed");
    }
    void OnChangeSyncDir(platform::LParam l) override {
        // Takes ownership before anything else, so the string is freed on return, after its text
        // has been copied into calls.
        std::unique_ptr<std::wstring> folder(reinterpret_cast<std::wstring*>(l));
        calls.push_back("ChangeSyncDir:" + std::string(folder->begin(), folder->end()));
    }
    void OnNetRetryTimer() override { calls.push_back("NetRetry"); }
    void OnTrayTooltipTimer() override { calls.push_back("TrayTooltip"); }
    void OnTrayRetryTimer() override { calls.push_back("TrayRetry"); }
    // The number is written in decimal: the table sends 0x205 and expects "Tray:517".
    void OnTrayMessage(platform::LParam mouse) override { calls.push_back("Tray:" + std::to_string(mouse)); }
    void OnUpdateCheckTimer() override { calls.push_back("UpdateCheck"); }
    void OnMenuCheckUpdate() override { calls.push_back("MenuCheckUpdate"); }
    // Three messages share this operation, and the message number tells them apart: WM_NEW_VERSION
    // arrives as "UpdateResult:2034".
    void OnUpdateResult(std::uint32_t m) override { calls.push_back("UpdateResult:" + std::to_string(m)); }
};

// A dialog request as the shell-extension service sends it (the controller frees it); the
// answers land in `answers`.
std::vector<bool> answers;
platform::LParam Path(const wchar_t* text) {
    auto* request = new CShellExtService::DialogRequest();
    request->path = text;
    // Writes to a vector outside the request, because the request itself has been freed by the
    // time the test looks at the answers.
    request->answer = [](bool opened) { answers.push_back(opened); };
    return reinterpret_cast<platform::LParam>(request);
}
// The string belongs to whoever handles the message, so each result may be sent only once.
platform::LParam Heap(const wchar_t* text) { return reinterpret_cast<platform::LParam>(new std::wstring(text)); }

// One message and what must come of it. handled and call are separate: timer 12345 is handled but
// reaches no operation, while command 9999 is neither handled nor passed on. result is compared
// only in rows that name a call.
struct Row {
    std::uint32_t message;
    platform::WParam wparam;
    platform::LParam lparam;
    bool handled;
    std::string call;  // empty: none
    platform::LResult result = 0;
};

TEST(MainDlgRouting, EachMessageReachesItsOperation) {
    // Puts 5 into the high word, which is 5 * 65536 = 327680. Added to command 2083 this gives
    // 329763, from which Route must take 2083 as the command and 5 as the form's argument.
    const platform::WParam high = platform::WParam(5) << 16;
    // The heap pointers are allocated while the table is built and used up by their rows, so the
    // table can be run through only once.
    const std::vector<Row> table = {
        {WM_SHOW_LOGIN, 1, 0, true, "ShowLogin:1"},
        {WM_START_SYNC, 0, 0, true, "StartSync"},
        {WM_EXPLORER_TO_DIR, 1, 0, true, "ExplorerToDir:1"},
        {WM_THREAD_COUNT_CHANGED, 4, 0, true, "ThreadCount:4"},
        {WM_TOKEN_WILL_EXPIRE, 0, 0, true, "TokenWillExpire", 7},
        {WM_RIZODADU_LIVE, 0, 0, true, "Live", 1},
        {WM_SHOW_HISTORY_DLG, 0, Path(L"/a"), true, "PathForm:FileHistoryViewDlg:/a"},
        {WM_SHOW_PUBLISH_LINK_DLG, 0, Path(L"/b"), true, "PathForm:MakeOutLinkDlg:/b"},
        {WM_SHOW_SHARE_MEMBER_DLG, 0, Path(L"/c"), true, "PathForm:FolderShareListViewDlg:/c"},
        {WM_LOCK_RECORD_CHANGED, 0, 0, true, ""},
        {WM_SYNC_TIMER_CHANGED, 0, 0, true, "SyncTimerChanged"},
        {WM_AUTO_SHUTDOWN, 0, 0, true, "AutoShutdown"},
        {WM_UPDATE_DB_FAILED, 0, reinterpret_cast<platform::LParam>(new TessaryError()), true, "UpdateDBFailed"},
        {WM_SYNC_DIR_CHANGED, 0, Heap(L"/d"), true, "ChangeSyncDir:/d"},
        {platform::kWmTimer, 2088, 0, true, "SyncTimer:2088"},
        {platform::kWmTimer, 2089, 0, true, "SyncTimer:2089"},
        {platform::RegisterWindowMessage("TaskbarCreated"), 0, 0, true, "TaskbarCreated"},
        {platform::kWmCommand, CMD_PREVENT_SLEEP, 0, true, "KeepAwake"},
        {platform::kWmCommand, CMD_RESTORE_SLEEP, 0, true, "RestorePower"},
        {platform::kWmTimer, 2093, 0, true, "NetRetry"},
        {platform::kWmTimer, 2091, 0, true, "TrayTooltip"},
        {platform::kWmTimer, 2092, 0, true, "TrayRetry"},
        {platform::RegisterWindowMessage("CORVANE_WM_TRAY_MESSAGE"), 0, 0x205, true, "Tray:517"},
        {platform::kWmTimer, 2090, 0, true, "UpdateCheck"},
        {WM_NEW_VERSION, 0, 0, true, "UpdateResult:2034"},
        {WM_UPDATE_URL_EMPTY, 0, 0, true, "UpdateResult:2035"},
        {WM_NO_NEW_VERSION, 0, 0, true, "UpdateResult:2036"},
        {platform::kWmTimer, 12345, 0, true, ""},
        {platform::kWmCommand, ID_OK, 0, true, "Ok"},
        {platform::kWmCommand, ID_CANCEL, 0, true, "Cancel"},
        // Ids 1 and 2 need notification code 0.
        {platform::kWmCommand, ID_CANCEL | high, 0, false, ""},
        {platform::kWmCommand, CMD_SHOW_SETTING, 0, true, "Form:SettingDlg:0"},
        {platform::kWmCommand, CMD_OPEN_SYNC_FOLDER, 0, true, "OpenSyncFolder"},
        {platform::kWmCommand, CMD_START_STOP_SYNC, 0, true, "StartStopSync"},
        {platform::kWmCommand, CMD_OPTIONS, 0, true, "Form:OptionsDlg:0"},
        {platform::kWmCommand, CMD_SWITCH_ACCOUNT, 0, true, "SwitchAccount"},
        {platform::kWmCommand, CMD_ABOUT, 0, true, "Form:AboutDlg:0"},
        {platform::kWmCommand, CMD_EXIT, 0, true, "MenuExit"},
        {platform::kWmCommand, CMD_OPEN_WEB, 0, true, "Web:0"},
        {platform::kWmCommand, CMD_WEB_FEEDBACK, 0, true, "Web:1"},
        {platform::kWmCommand, CMD_WEB_RECYCLE, 0, true, "Web:2"},
        {platform::kWmCommand, CMD_EXPORT_LOG, 0, true, "ExportLog"},
        {platform::kWmCommand, CMD_CHECK_UPDATE, 0, true, "MenuCheckUpdate"},
        {platform::kWmCommand, CMD_SYNC_LIST, 0, true, "Form:SyncListDlg:0"},
        {platform::kWmCommand, CMD_SYNC_FILTER_CHANGED, 0, true, "FilterChanged"},
        {platform::kWmCommand, CMD_SET_SERVER_ADDRESS, 0, true, "ServerAddress"},
        {platform::kWmCommand, CMD_SHOW_PANEL, 0, true, "Form:BridgePanelWindow:0"},
        // The other commands match on the low word; 2083 takes its mode from the high word.
        {platform::kWmCommand, CMD_SELECT_SYNC_TREE | high, 0, true, "Form:SelectSyncTreeDlg:5"},
        {platform::kWmCommand, CMD_OPEN_SYNC_FOLDER | high, 0, true, "OpenSyncFolder"},
        {platform::kWmCommand, 9999, 0, false, ""},
        {0x7777, 0, 0, false, ""},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(std::to_string(row.message) + "/" + std::to_string(row.wparam));
        // A new controller for each row keeps the calls of one message out of the next row's
        // count.
        RecordingMainDlg dlg;
        // Starts at a value that no row expects, so a result left unset by Route would show in the
        // rows that name a call.
        platform::LResult result = -1;
        EXPECT_EQ(dlg.Route(row.message, row.wparam, row.lparam, result), row.handled);
        if (row.call.empty()) {
            EXPECT_TRUE(dlg.calls.empty());
        } else {
            ASSERT_EQ(dlg.calls.size(), 1u);
            EXPECT_EQ(dlg.calls[0], row.call);
            EXPECT_EQ(result, row.result);
        }
    }
    // Each dialog request learnt whether its dialog opened.
    EXPECT_EQ(answers, std::vector<bool>(3, true));
}

// The update timer on a manual clock: the first automatic check 5 minutes after start, a manual
// one a second after the command, each once.
TEST(MainDlgUpdateTimer, FirstCheckAfterFiveMinutesAndAManualOneAfterASecond) {
    // Time moves only through Advance, so minutes and hours pass here without waiting. The clock
    // is installed before the window exists and outlives it, so the timers run on it from start to
    // end.
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    struct TimerDlg : RecordingMainDlg {
        void OnUpdateCheckTimer() override {
            calls.push_back("UpdateCheck");
            // Stops the timer at its first tick, so one arming gives one entry. Any further entry
            // would mean that something had armed it again.
            platform::KillTimer(handle(), TIMER_UPDATE_CHECK);
        }
    } dlg;
    ASSERT_TRUE(dlg.Create(nullptr, 0, "UpdateTimerTest"));
    // Returns the number of entries since calls was last cleared, not those of this step alone.
    // That is why the count is still 1 after another hour without a tick.
    auto ticks = [&](std::uint64_t ms) {
        clock.Advance(ms);
        platform::PumpPendingMessages();
        return dlg.calls.size();
    };
    dlg.ArmFirstUpdateCheck();
    // The two steps meet the limit exactly: 299999 + 1 = 300000 ms, which is 5 minutes. A timer
    // set too short fails here, one set too long fails in the next step.
    EXPECT_EQ(ticks(299999), 0u);
    EXPECT_EQ(ticks(1), 1u);
    EXPECT_EQ(ticks(3600000), 1u);
    dlg.calls.clear();
    // The qualified name is needed: a plain call would reach the recording override, which arms
    // nothing.
    dlg.CMainDlg::OnMenuCheckUpdate();
    // The flag is set by the command itself, before the timer ticks, so it is already there when
    // the check runs a second later.
    EXPECT_TRUE(dlg.manualUpdateCheck);
    EXPECT_EQ(ticks(999), 0u);
    EXPECT_EQ(ticks(1), 1u);
    EXPECT_EQ(ticks(10000), 1u);
    dlg.Destroy();
}

}  // namespace
