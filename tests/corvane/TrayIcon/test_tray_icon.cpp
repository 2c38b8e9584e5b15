// The notification-area icon and the tray controller against a recording notification area:
// texts and their limits, animation, re-adding, the controller's events, tooltip, observer
// side and menu commands.
#include <gtest/gtest.h>

#include <map>

#include "corvane/SyncManager/SyncManager.h"
#include "corvane/SyncNotifyArgs.h"
#include "corvane/TrayIcon/TrayIcon.h"
#include "corvane/ui/FormUI.h"
#include "tray_test_support.h"

using namespace corvane_test;

namespace {

// Each test gets its own recording shell, because gtest builds a new fixture object per test.
// Whatever an icon asks of the notification area lands in shell->calls in order, and the tests
// read the outcome from there.
class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        LoadProgramStrings();
        SetTrayShell(shell);
    }
    // Takes the recorder out of the global slot, so that nothing run later records into the shell
    // of a finished test.
    void TearDown() override { SetTrayShell(nullptr); }
    // The fixture keeps its own reference, so a test can read the calls and switch fail while the
    // icon is using the same shell.
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    // As a member it is destroyed after TearDown has run, so the owner window outlives a
    // controller that TearDown destroys.
    RecordingWindow owner;
};

TEST_F(Tray, TextsAreCutToTheirLimits) {
    CTrayNotifyIcon icon;
    ASSERT_EQ(icon.Create(&owner.hwnd, std::wstring(200, L'提'), LoadTrayIcon(128)), 1);
    EXPECT_EQ(shell->calls[0].op, NIM_ADD);
    EXPECT_EQ(shell->calls[0].data.szTip.size(), 127u);
    EXPECT_EQ(shell->calls[0].data.uCallbackMessage, CTrayNotifyIcon::TrayMessage());
    EXPECT_EQ(shell->calls[0].data.uID, 2066u);
    struct Case {
        int type;
        std::size_t text, title;
        std::uint32_t flags;
    } cases[] = {{0, 300, 100, NIIF_WARNING}, {1, 255, 63, NIIF_ERROR}, {2, 10, 5, NIIF_INFO}, {3, 1, 1, NIIF_NONE}};
    for (const Case& c : cases) {
        EXPECT_EQ(icon.ShowBalloon(c.type, std::wstring(c.text, L'a'), std::wstring(c.title, L't')), 1);
        const NotifyIconData& d = shell->calls.back().data;
        EXPECT_EQ(d.szInfo.size(), std::min<std::size_t>(c.text, 255)) << c.type;
        EXPECT_EQ(d.szInfoTitle.size(), std::min<std::size_t>(c.title, 63)) << c.type;
        EXPECT_EQ(d.dwInfoFlags, c.flags) << c.type;
        // A balloon call carries NIF_INFO alone, so the icon and the tooltip on display are not
        // touched by it.
        EXPECT_EQ(d.uFlags, static_cast<std::uint32_t>(NIF_INFO));
    }
}

// A failed NIM_ADD leaves the icon object in the not shown state. From then on the setters must
// answer 0 by themselves, without a call to the shell.
TEST_F(Tray, NothingChangesWhileTheIconIsNotShown) {
    shell->fail = true;
    CTrayNotifyIcon icon;
    EXPECT_EQ(icon.Create(&owner.hwnd, L"tip", LoadTrayIcon(128)), 0);
    // The shell works again from here, so the zeros below come from the icon's own state and not
    // from a failing call.
    shell->fail = false;
    // The recorder stores failed calls too, so the refused NIM_ADD has to be dropped before the
    // list can be expected empty.
    shell->calls.clear();
    EXPECT_EQ(icon.SetIcon(130), 0);
    EXPECT_EQ(icon.SetTooltipText(L"x"), 0);
    EXPECT_EQ(icon.ShowBalloon(2, L"x", L"y"), 0);
    HICON frame = LoadTrayIcon(135);
    EXPECT_EQ(icon.SetIconAnimation(&frame, 1, 100), 0);
    EXPECT_TRUE(shell->calls.empty());
    EXPECT_FALSE(icon.IsAnimating());
}

TEST_F(Tray, AnimationTicksAndAStaticIconStopsIt) {
    CTrayNotifyIcon icon;
    ASSERT_EQ(icon.Create(&owner.hwnd, L"tip", LoadTrayIcon(128)), 1);
    HICON one = LoadTrayIcon(135);
    // The long interval keeps the real timer out of the test. Ticks are sent by hand as timer
    // messages with id 2066, and SendMessage handles each one before it returns.
    ASSERT_EQ(icon.SetIconAnimation(&one, 1, 10000), 1);
    // Drops what creating the icon and starting the animation recorded, so the three calls counted
    // below belong to the three ticks.
    shell->calls.clear();
    for (int i = 0; i < 3; ++i) platform::SendMessage(icon.handle(), platform::kWmTimer, 2066, 0);
    ASSERT_EQ(shell->calls.size(), 3u);  // one frame: re-set at every tick
    EXPECT_EQ(shell->LastIcon(), 135);
    HICON lan[] = {LoadTrayIcon(147), LoadTrayIcon(148)};
    ASSERT_EQ(icon.SetIconAnimation(lan, 2, 10000), 1);
    // One tick is enough to reach the second frame, 148: the first frame counts as current from
    // the moment the animation is set.
    platform::SendMessage(icon.handle(), platform::kWmTimer, 2066, 0);
    EXPECT_EQ(shell->LastIcon(), 148);
    ASSERT_EQ(icon.SetIcon(132), 1);
    EXPECT_FALSE(icon.IsAnimating());
    shell->calls.clear();
    // A timer message can still be waiting in the queue when an animation ends. Such a late tick
    // must not bring an old frame back over the static icon 132.
    platform::SendMessage(icon.handle(), platform::kWmTimer, 2066, 0);
    EXPECT_TRUE(shell->calls.empty());
}

// Windows broadcasts TaskbarCreated when the taskbar is made anew, and the icons that were on the
// old one are gone. The icon must come back from its last values, 130 and "last tip", not from
// those given to Create.
TEST_F(Tray, TaskbarCreatedAddsTheIconBackAsItWasWithoutTheBalloon) {
    CTrayNotifyIcon icon;
    ASSERT_EQ(icon.Create(&owner.hwnd, L"tip", LoadTrayIcon(128)), 1);
    icon.SetIcon(130);
    icon.SetTooltipText(L"last tip");
    icon.ShowBalloon(2, L"balloon", L"title");
    shell->calls.clear();
    platform::SendMessage(icon.handle(), CTrayNotifyIcon::TaskbarCreatedMessage(), 0, 0);
    ASSERT_EQ(shell->calls.size(), 2u);
    // The delete goes first, so that an icon still registered under the same id does not get in
    // the way of the add.
    EXPECT_EQ(shell->calls[0].op, NIM_DELETE);
    EXPECT_EQ(shell->calls[1].op, NIM_ADD);
    const NotifyIconData& d = shell->calls[1].data;
    // NIF_INFO is missing although a balloon was shown before. With it, the old balloon would pop
    // up again at each taskbar restart.
    EXPECT_EQ(d.uFlags, static_cast<std::uint32_t>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(d.hIcon->id, 130);
    EXPECT_EQ(d.szTip, L"last tip");
    EXPECT_TRUE(icon.IsShown());
}

// Runs the real controller over a small engine whose callbacks read the fixture's members. A test
// can therefore change round, signed_in or settings at any time and the controller sees the new
// value at its next question. Some tests call SetUp and TearDown themselves to give each table row
// a fresh controller.
class Controller : public Tray {
protected:
    void SetUp() override {
        Tray::SetUp();
        parent = platform::CreateMessageWindow(platform::DefWindowProc);
        // The notify center is up before the controller is created, and TearDown destroys the
        // controller before Uninit, so the controller's life lies within that of the center.
        ASSERT_TRUE(CNotifyCenter::GetInstance().Init(parent));
        engine.tasks = &tasks;
        engine.root_counter = &roots;
        engine.round_running = [this] { return round; };
        engine.signed_in = [this] { return signed_in; };
        // A key that is not stored reads as 1, so balloons are on unless a case stores 0. The
        // count check matters: operator[] alone would insert a 0 for a missing key and turn the
        // option off.
        engine.setting = [this](const std::wstring& key) { return settings.count(key) ? settings[key] : 1; };
        tray = std::make_unique<CTrayIcon>(engine);
        tray->Init(&owner.hwnd);
        // Init has already put the icon up. Without this clear its calls would be taken for the
        // effect of the first event.
        shell->calls.clear();
    }
    void TearDown() override {
        tray.reset();
        CNotifyCenter::GetInstance().Uninit();
        platform::DestroyWindow(parent);
        Tray::TearDown();
    }
    // The up flag decides between the upload and the download part of the tooltip, and table is
    // the key under which the root counter knows the item.
    SyncTaskItemPtr Item(const std::wstring& name, bool up, const std::string& table = "7") {
        auto item = std::make_shared<SyncTaskItem>(nullptr);
        item->name = name;
        item->up = up;
        item->table_name = table;
        return item;
    }
    platform::WindowHandle parent = nullptr;
    // The engine holds plain pointers to tasks and roots, so both must live as long as the
    // controller does. They also survive a SetUp and TearDown pair within one test, and their
    // counts carry over from row to row.
    SyncTaskManager tasks;
    CSyncRootCounter roots;
    bool round = false, signed_in = true;
    std::map<std::wstring, int> settings;
    TrayEngine engine;
    std::unique_ptr<CTrayIcon> tray;
};

// Each row brings a fresh controller into its starting phase with real events, sends one more
// event and compares balloon, tooltip, icon and phase. As the rows show, phase 0 is a running
// sync, 1 a stopped one, 2 a finished one and also the initial state, and 3 an error.
TEST_F(Controller, SyncEventsSetIconTooltipBalloonAndPhase) {
    const std::wstring app = L"澜舟企业云盘同步版";
    // Long enough to be cut in both texts. The balloon heading takes 5 characters with its line
    // break, so 122 of the 150 error characters fit into 127. In the tooltip the error comes first
    // and fills all 127, and the counts drop out.
    const std::wstring long_error(150, L'错');
    struct Case {
        const char* name;
        int phase_before;
        // A factory instead of an object: the arguments are made when the row runs, and the
        // unique_ptr at the call then owns and frees them.
        std::function<CNotifyArgs*()> args;
        std::map<std::wstring, int> settings;
        int balloon_type;  // -1: none
        std::wstring balloon;
        std::wstring tip;  // empty: not changed
        int icon;          // 0: not changed
        int phase_after;
    } cases[] = {
        {"start", 2, [] { return new CNotifySyncStartArgs(0); }, {}, 2, L"正在同步", L"正在同步", 135, 0},
        {"start while running", 0, [] { return new CNotifySyncStartArgs(0); }, {}, -1, L"", L"", 0, 0},
        {"start, verify", 1, [] { return new CNotifySyncStartArgs(3); }, {}, -1, L"", L"校验同步结果", 135, 0},
        {"start, balloon off", 2, [] { return new CNotifySyncStartArgs(0); }, {{L"ShowBallonStartSync", 0}}, -1,
         L"", L"正在同步", 135, 0},
        {"stop", 0, [] { return new CNotifyArgs("sync.stop"); }, {{L"ShowBallonStartSync", 0}}, 2, L"暂停同步",
         L"暂停同步", 134, 1},
        {"finish", 0, [] { return new CNotifyArgs("sync.finish"); }, {}, 2, L"同步完成", L"已是最新", 132, 2},
        {"finish, balloon off", 0, [] { return new CNotifyArgs("sync.finish"); }, {{L"ShowBallonFinishSync", 0}}, -1,
         L"", L"已是最新", 132, 2},
        {"error", 0, [] { return new CNotifySyncErrorArgs(L"磁盘已满"); }, {}, 1, L"同步出错\n磁盘已满",
         L"磁盘已满\n已完成0个,失败0个", 130, 3},
        {"long error", 0, [&] { return new CNotifySyncErrorArgs(long_error); }, {}, 1,
         (L"同步出错\n" + long_error).substr(0, 127), (long_error + L"\n已完成0个,失败0个").substr(0, 127), 130, 3},
        {"db upgrade", 2, [] { return new CNotifyUpdateDbProgressArgs(L"升级 <b>1</b>"); }, {}, 2, L"升级 <b>1</b>",
         L"升级 <b>1</b>", 0, 2},
        {"other", 2, [] { return new CNotifyArgs("sync.dir.change"); }, {}, -1, L"", L"", 0, 2},
    };
    for (const Case& c : cases) {
        SetUp();
        // Replaces the whole map, so an option switched off by one row is back at its default of 1
        // in the next. The "stop" row switches the start balloon off and still expects a balloon,
        // since that option covers the start alone.
        settings = c.settings;
        // A new controller is in phase 2 already, so those rows need no preparation. Phase 0 is
        // reached through a start and every other value through a stop.
        if (c.phase_before != 2) {
            if (c.phase_before == 0) {
                std::unique_ptr<CNotifyArgs> s(new CNotifySyncStartArgs(0));
                tray->OnNotify(s.get());
            } else {
                std::unique_ptr<CNotifyArgs> s(new CNotifyArgs("sync.stop"));
                tray->OnNotify(s.get());
            }
            // The preparing event sets icon and tooltip itself. They are dropped so that the
            // checks see the tested event alone.
            shell->calls.clear();
        }
        std::unique_ptr<CNotifyArgs> args(c.args());
        tray->OnNotify(args.get());
        auto balloons = shell->Balloons();
        if (c.balloon_type < 0) {
            EXPECT_TRUE(balloons.empty()) << c.name;
        } else if (balloons.size() != 1) {
            ADD_FAILURE() << c.name << ": " << balloons.size() << " balloons";
        } else {
            EXPECT_EQ(balloons[0].data.szInfo, c.balloon) << c.name;
            EXPECT_EQ(balloons[0].data.szInfoTitle, app) << c.name;
            EXPECT_EQ(balloons[0].data.dwInfoFlags, c.balloon_type == 1 ? NIIF_ERROR : NIIF_INFO) << c.name;
        }
        std::wstring tip;
        // The last tooltip wins, because one event may set it more than once.
        for (const auto& call : shell->calls)
            if (call.data.uFlags & NIF_TIP) tip = call.data.szTip;
        // For rows whose name begins with "start" the tip column only says that the tooltip
        // changes. The final text is always the running one, even for the verify row, whose own
        // text is checked in the next test.
        if (c.tip.empty()) EXPECT_TRUE(tip.empty()) << c.name;
        // A start rebuilds the tooltip right after setting it: the running text stays.
        else if (std::string(c.name).rfind("start", 0) == 0) EXPECT_EQ(tip, L"正在同步") << c.name;
        else EXPECT_EQ(tip, c.tip) << c.name;
        EXPECT_EQ(shell->LastIcon(), c.icon) << c.name;
        EXPECT_EQ(tray->SyncPhase(), c.phase_after) << c.name;
        TearDown();
    }
    // The framework calls TearDown once more after the body, so it needs a live fixture again.
    SetUp();
}

TEST_F(Controller, VerifyStartKeepsItsTooltipUntilTheRebuild) {
    // The rebuild right after a start replaces the tooltip: the verify text is the first one set.
    std::unique_ptr<CNotifyArgs> s(new CNotifySyncStartArgs(3));
    tray->OnNotify(s.get());
    // Keeps all tooltips in their order, because the text of interest has been replaced by the
    // time OnNotify returns.
    std::vector<std::wstring> tips;
    for (const auto& call : shell->calls)
        if (call.data.uFlags & NIF_TIP) tips.push_back(call.data.szTip);
    ASSERT_FALSE(tips.empty());
    EXPECT_EQ(tips[0], L"校验同步结果");
}

// Uploads are listed before downloads, each group in starting order, with the counts on the last
// line. In the last row heading, name, line break and counts take 6 + 120 + 1 + 17 = 144
// characters. That is over the 127 a tooltip holds, so the list is left out and the counts stand
// alone.
TEST_F(Controller, TooltipListsTransfersOrFallsBackToTheSummary) {
    struct Case {
        std::vector<std::pair<std::wstring, bool>> items;
        int done, failed, remaining;
        std::wstring want;
    } cases[] = {
        {{}, 0, 0, 0, L"正在同步"},
        {{}, 2, 1, 3, L"已完成2个，剩余3个文件,失败1个"},
        {{{L"a.txt", true}}, 1, 0, 1, L"正在上传:\na.txt\n已完成1个，剩余1个文件,失败0个"},
        {{{L"a.txt", true}, {L"b.doc", false}, {L"c", true}},
         0, 0, 3, L"正在上传:\na.txt\nc\n正在下载:\nb.doc\n已完成0个，剩余3个文件,失败0个"},
        {{{std::wstring(120, L'长'), false}}, 0, 0, 1, L"已完成0个，剩余1个文件,失败0个"},
    };
    for (const Case& c : cases) {
        SetUp();
        for (const auto& [name, up] : c.items) tray->OnItemStarted(&tasks, Item(name, up));
        // The counts are written straight into the manager the engine points to. All three are set
        // in every row, since the manager keeps the values of the row before.
        tasks.m_nDoneCount = c.done;
        tasks.m_nFailedCount = c.failed;
        tasks.m_nRunningCount = c.remaining;
        // Starting the items only fills the list; this event makes the controller rebuild the
        // tooltip from the list and the counts.
        std::unique_ptr<CNotifyArgs> count(new CNotifyArgs("sync.task.count.change"));
        tray->OnNotify(count.get());
        ASSERT_FALSE(shell->calls.empty());
        std::wstring tip;
        for (const auto& call : shell->calls)
            if (call.data.uFlags & NIF_TIP) tip = call.data.szTip;
        EXPECT_EQ(tip, c.want);
        EXPECT_EQ(tray->SyncPhase(), 0);  // a rebuild means a sync runs
        // Not dirty: the next tick changes nothing.
        shell->calls.clear();
        tray->UpdateProgressToolTip();
        EXPECT_TRUE(shell->calls.empty());
        TearDown();
    }
    SetUp();
}

TEST_F(Controller, FinishedItemsLeaveTheListAndTheRootCounter) {
    auto a = Item(L"a", true, "11"), b = Item(L"b", false, "12");
    // Key "11" stands at 2 and "12" at 1. Completing item a twice brings "11" to 0, while "12"
    // stays at 1 because b is still running. The null item must change neither.
    roots.Increase("11");
    roots.Increase("11");
    roots.Increase("12");
    tray->OnItemStarted(&tasks, a);
    tray->OnItemStarted(&tasks, b);
    tray->OnItemCompleted(&tasks, a);
    tray->OnItemCompleted(&tasks, a);  // absent the second time: counted, nothing removed
    tray->OnItemCompleted(&tasks, nullptr);
    EXPECT_EQ(roots.Contains("11"), 0);
    EXPECT_EQ(roots.Contains("12"), 1);
    // With no count at all an empty list would show the plain running text; one running task keeps
    // the counts in play.
    tasks.m_nRunningCount = 1;
    std::unique_ptr<CNotifyArgs> count(new CNotifyArgs("sync.task.count.change"));
    tray->OnNotify(count.get());
    // Item a was the only upload, so the upload heading has to disappear together with it.
    EXPECT_EQ(shell->calls.back().data.szTip.find(L"正在上传"), std::wstring::npos);
    EXPECT_NE(shell->calls.back().data.szTip.find(L"正在下载:\nb"), std::wstring::npos);
}

class Recorder : public CNotifyHandler {
public:
    // Copies the name during the call and keeps no pointer to the arguments.
    void OnNotify(CNotifyArgs* args) override { events.push_back(args->GetEventName()); }
    std::vector<std::string> events;
};

// The steps form one sequence: each depends on the LAN flag the step before left behind. Mode 1
// asks for the start event and mode 2 for the finish event. The cancelled and the null item come
// at moments when a valid item would have posted something, so their empty lists prove that the
// item is what stops them.
TEST_F(Controller, LanModeChangesPostTheirEventsOnce) {
    Recorder rec;
    CNotifyCenter::GetInstance().AddObserver(&rec);
    auto a = Item(L"a", true), cancelled = Item(L"c", true);
    cancelled->Cancel();
    struct Step {
        SyncTaskItemPtr item;
        int mode;
        bool keep;  // false: "sync.stop" clears the LAN flag afterwards
        std::vector<std::string> want;
    } steps[] = {
        {a, 1, false, {"lan.icon.start"}},
        {a, 2, false, {}},                   // LAN flag not set yet: posts nothing
        {a, 1, true, {"lan.icon.start"}},    // delivered: the tray sets the flag
        {a, 1, true, {}},                    // running already
        {cancelled, 2, true, {}},            // cancelled item
        {a, 2, true, {"lan.icon.finish"}},
        {nullptr, 1, true, {}},
    };
    for (const Step& s : steps) {
        rec.events.clear();
        tray->OnItemModeChanged(&tasks, s.item, s.mode);
        // The events are posted, not sent. Pumping delivers them to the recorder and to the tray,
        // and the tray's flag changes only at that delivery.
        platform::PumpPendingMessages();
        EXPECT_EQ(rec.events, s.want) << s.mode;
        if (!s.keep) {
            // Undo the tray's reaction so that the next step starts from a clear flag.
            std::unique_ptr<CNotifyArgs> stop(new CNotifyArgs("sync.stop"));
            // Called on the tray directly and not through the notify center, so the recorder does
            // not see this stop.
            tray->OnNotify(stop.get());
        }
    }
    // The center knows the recorder by its address, so it must be removed before the local object
    // goes out of scope.
    CNotifyCenter::GetInstance().RemoveObserver(&rec);
    EXPECT_EQ(shell->LastIcon(), 135);  // "lan.icon.finish" goes back to the syncing icon
}

TEST_F(Controller, ClicksAndMenuCommandsReachTheirWindows) {
    RecordingWindow controller;
    // Menu commands go to the window registered under 0, while the owner window gets the click on
    // the icon. Two windows keep the two paths apart.
    RegisterWindowHandle(0, controller.hwnd);
    // Starts at 5 so that the 0 expected below proves the handler wrote it.
    platform::LResult result = 5;
    EXPECT_EQ(tray->OnTrayMessage(WM_LBUTTONDOWN, owner.hwnd, result), 1);
    EXPECT_EQ(result, 0);
    // While signed out, a right click is reported as not handled.
    signed_in = false;
    EXPECT_EQ(tray->OnTrayMessage(WM_RBUTTONUP, owner.hwnd, result), 0);
    EXPECT_EQ(tray->OnTrayMessage(WM_MBUTTONUP, owner.hwnd, result), 0);
    // Looks each handler up with at(), so a command without a handler in the menu throws and fails
    // the test.
    for (const auto& [name, command] : CTrayIcon::MenuCommands()) tray->Menu()->m_mapItemClick.at(name)();
    platform::PumpPendingMessages();
    EXPECT_EQ(owner.commands, std::vector<int>{2067});
    std::vector<int> want;
    for (const auto& entry : CTrayIcon::MenuCommands()) want.push_back(entry.second);
    EXPECT_EQ(controller.commands, want);
    // The map is global and would otherwise keep the handle of a window that is destroyed at the
    // end of this test.
    WindowHandleMap().erase(0);
}

TEST_F(Controller, StartStopLabelFollowsTheEngine) {
    struct Case {
        bool round;
        const wchar_t* want;
    } cases[] = {{false, L"立即同步(B)"}, {true, L"暂停同步(B)"}, {false, L"立即同步(B)"}};
    // The third row repeats the first to show that the label also changes back when the round
    // ends.
    for (const Case& c : cases) {
        round = c.round;
        // Plants an entry so that the empty map expected below shows the update cleared it.
        tray->Menu()->m_mapItemEnable[L"menu_exit"] = false;
        tray->UpdateMenuStartStopText();
        EXPECT_EQ(tray->Menu()->m_mapItemText.at(L"menu_start_stop_sync"), c.want);
        EXPECT_TRUE(tray->Menu()->m_mapItemEnable.empty());
    }
}

TEST_F(Controller, FailedIconChangeIsRetriedFromThePendingState) {
    shell->fail = true;
    // The icon was shown by SetUp, so here the change fails and not the add. State 2 is kept as
    // pending, and the refresh that fails next must not lose it.
    tray->SetIconState(2);
    EXPECT_EQ(tray->PendingIconState(), 2);
    EXPECT_EQ(tray->RefreshIconState(), 0);
    EXPECT_EQ(tray->PendingIconState(), 2);
    shell->fail = false;
    tray->ReAddTrayIcon();
    EXPECT_EQ(tray->ShownResult(), 1);
    EXPECT_EQ(tray->RefreshIconState(), 1);
    EXPECT_EQ(shell->LastIcon(), 132);
    tray->SetIconState(1);
    // A successful change leaves 5, the value for nothing pending, and a refresh then reports
    // success.
    EXPECT_EQ(tray->PendingIconState(), 5);
    EXPECT_EQ(tray->RefreshIconState(), 1);  // nothing pending
}

}  // namespace
