// The tray item on a private session bus: a watcher, host and notification server of the test
// (sni_host.py) read the item as the sync state changes, click it, open its menu on the
// virtual display and restart the watcher.
#include <gtest/gtest.h>
// After GoogleTest: X11's headers define None, Bool, Status as macros.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <json/json.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "corvane/SyncManager/SyncManager.h"
#include "corvane/SyncNotifyArgs.h"
#include "corvane/TrayIcon/TrayIcon.h"
#include "corvane/ui/FormUI.h"
#include "platform/text.h"
#include "tests/corvane/ui/form_test_support.h"
#include "tray_test_support.h"
#include "tests/support/sni_host.h"
#include "virtual_display.h"

using namespace corvane_test;

namespace {

// One bus serves all tests of the suite; it is started before the first and taken down after the
// last.
GTestDBus* g_bus = nullptr;

class TrayOnBus : public VirtualDisplayTest {
public:
    static void SetUpTestSuite() {
        VirtualDisplayTest::SetUpTestSuite();
        // Without a display the suite setup ends here, before the bus is started.
        ASSERT_TRUE(skin::InitDisplay()) << "no display " << display().name();
        g_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        // Also sets the session bus address in the environment, so session bus connections made
        // from now on reach this private bus and not the user's.
        g_test_dbus_up(g_bus);
    }
    static void TearDownTestSuite() {
        g_test_dbus_down(g_bus);
        g_object_unref(g_bus);
    }

protected:
    void SetUp() override {
        LoadProgramStrings();
        CFormUI::SetSkinResource(ProgramSkin());
        // Set before the tray is created and taken back in TearDown after the tray is gone.
        SetTrayShell(std::make_shared<SniTrayShell>());
        parent = platform::CreateMessageWindow(platform::DefWindowProc);
        ASSERT_TRUE(CNotifyCenter::GetInstance().Init(parent));
        // The owner window hands tray messages to the tray and records command ids. The tray
        // pointer is checked because the window exists before the tray is made in SetUp and after
        // it is reset in TearDown.
        owner = platform::CreateMessageWindow(
            [this](platform::WindowHandle h, std::uint32_t msg, platform::WParam w, platform::LParam l) {
                platform::LResult result = 0;
                if (msg == CTrayNotifyIcon::TrayMessage() && tray && tray->OnTrayMessage(l, h, result)) return result;
                if (msg == platform::kWmCommand) owner_commands.push_back(static_cast<int>(w));
                return platform::DefWindowProc(h, msg, w, l);
            });
        // Makes the recording window the one registered under 0, where the menu test expects the
        // commands to arrive.
        RegisterWindowHandle(0, controller.hwnd);
        // The engine gets pointers to members of the fixture. They are declared before tray and so
        // outlive it. The callbacks describe a signed-in user with no round running and every
        // setting at 1.
        TrayEngine engine;
        engine.tasks = &tasks;
        engine.root_counter = &roots;
        engine.round_running = [] { return false; };
        engine.signed_in = [] { return true; };
        engine.setting = [](const std::wstring&) { return 1; };
        tray = std::make_unique<CTrayIcon>(engine);
        ASSERT_TRUE(host.ok());
    }
    void TearDown() override {
        // The tray goes first, while the shell, the windows and the notify center it was set up
        // with are still there.
        tray.reset();
        SetTrayShell(nullptr);
        WindowHandleMap().erase(0);
        platform::DestroyWindow(owner);
        CNotifyCenter::GetInstance().Uninit();
        platform::DestroyWindow(parent);
    }
    // Takes ownership of args and frees them once OnNotify returns. The call is direct, so the
    // tray has handled the notification when Post is back.
    void Post(CNotifyArgs* args) {
        std::unique_ptr<CNotifyArgs> owned(args);
        tray->OnNotify(owned.get());
    }
    Json::Value Props() { return host.Ask("props"); }

    // Built with the fixture object, which GoogleTest creates only after the suite setup has
    // started the bus.
    Host host;
    platform::WindowHandle parent = nullptr, owner = nullptr;
    RecordingWindow controller;
    std::vector<int> owner_commands;
    SyncTaskManager tasks;
    CSyncRootCounter roots;
    std::unique_ptr<CTrayIcon> tray;
};

TEST_F(TrayOnBus, ItemShowsTheStatesTakesClicksAndRegistersAgain) {
    const std::string app = "澜舟企业云盘同步版";
    tray->Init(&owner);
    // Waits for one registration and returns the names seen; the expected name carries the process
    // id.
    Json::Value reg = host.Ask("wait_registered 1");
    ASSERT_EQ(reg.size(), 1u) << reg;
    EXPECT_EQ(reg[0].asString().rfind("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-", 0), 0u);
    Json::Value p = Props();
    EXPECT_EQ(p["Title"].asString(), "Corvane");
    EXPECT_EQ(p["Status"].asString(), "Active");
    EXPECT_EQ(p["ToolTip"].asString(), app);
    EXPECT_EQ(p["Icon"]["centre"].asString(), "2b6fd6");

    // args is a factory because Post frees what it is given. The tip of the failed state must
    // arrive with its markup characters escaped, so a file name cannot format the tooltip. A null
    // tip leaves the tooltip unchecked.
    struct Case {
        const char* name;
        std::function<CNotifyArgs*()> args;
        const char* centre;
        const char* tip;
    } cases[] = {
        {"syncing", [] { return new CNotifySyncStartArgs(0); }, "1899eb", "正在同步"},
        {"paused", [] { return new CNotifyArgs("sync.stop"); }, "7d8b99", "暂停同步"},
        {"finished", [] { return new CNotifyArgs("sync.finish"); }, "1f9d55", "已是最新"},
        {"failed", [] { return new CNotifySyncErrorArgs(L"<b>a&b</b>.txt"); }, "d93025",
         "&lt;b&gt;a&amp;b&lt;/b&gt;.txt\n已完成0个,失败0个"},
        {"LAN", [] { return new CNotifyArgs("lan.icon.start"); }, "e0662b", nullptr},
    };
    for (const Case& c : cases) {
        Post(c.args());
        p = Props();
        EXPECT_EQ(p["Icon"]["centre"].asString(), c.centre) << c.name;
        if (c.tip) {
            EXPECT_EQ(p["ToolTip"].asString(), c.tip) << c.name;
        }
    }
    // The LAN frames move (150 ms each).
    std::string first = p["Icon"]["digest"].asString();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    // Keeps the main loop turning for 400 ms, long enough for two frame changes; a plain sleep
    // would hold up the timer behind them.
    PumpUntil([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_NE(Props()["Icon"]["digest"].asString(), first);

    Json::Value balloons = host.Ask("balloons");
    // Five states were posted but only four balloons came, as the LAN icon brings none.
    ASSERT_EQ(balloons.size(), 4u) << balloons;  // start, stop, finish, error
    // The fields follow the arguments of the desktop Notify call: program name, id to replace,
    // icon, summary, body.
    for (const auto& b : balloons) {
        EXPECT_EQ(b[0].asString(), "Corvane");
        EXPECT_EQ(b[3].asString(), app);
    }
    EXPECT_EQ(balloons[0][4].asString(), "正在同步");
    EXPECT_EQ(balloons[0][2].asString(), "dialog-information");
    EXPECT_EQ(balloons[3][2].asString(), "dialog-error");
    EXPECT_EQ(balloons[3][4].asString(), "同步出错\n&lt;b&gt;a&amp;b&lt;/b&gt;.txt");

    EXPECT_EQ(host.Ask("call Activate 10 20").asString(), "ok");
    // The click reaches the owner as a posted command, so the loop has to run before it can be
    // seen.
    EXPECT_TRUE(PumpUntil([&] { return !owner_commands.empty(); }));
    EXPECT_EQ(owner_commands, std::vector<int>{2067});

    // The watcher goes and comes back: the item registers again, as it was.
    Post(new CNotifyArgs("sync.finish"));
    EXPECT_EQ(host.Ask("restart").asString(), "ok");
    reg = host.Ask("wait_registered 2");
    ASSERT_EQ(reg.size(), 2u) << reg;
    // The same name again: the item keeps its identity when the watcher restarts.
    EXPECT_EQ(reg[1].asString(), reg[0].asString());
    p = Props();
    EXPECT_EQ(p["Icon"]["centre"].asString(), "1f9d55");
    EXPECT_EQ(p["ToolTip"].asString(), "已是最新");
    // A still icon wakes nobody: no timer, no signal.
    int icons = host.Ask("signals")["NewIcon"].asInt();
    auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    PumpUntil([&] { return std::chrono::steady_clock::now() > later; });
    EXPECT_EQ(host.Ask("signals")["NewIcon"].asInt(), icons);
    EXPECT_FALSE(tray->NotifyIcon().IsAnimating());
    balloons = host.Ask("balloons");
    // The four from before and the one for the last finish; registering again shows no balloon.
    ASSERT_EQ(balloons.size(), 5u) << balloons;
    EXPECT_EQ(balloons[4][1].asInt(), 4);  // a balloon replaces the one before
}

// Runs `step` every 50 ms until it returns false.
void Every50ms(std::function<bool()> step) {
    // The timer owns the heap copy of step. GLib calls the last function when the source is
    // removed, which happens once step returns false, and that frees the copy.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 50,
                       [](gpointer data) -> gboolean {
                           return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                       },
                       new std::function<bool()>(std::move(step)),
                       [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

TEST_F(TrayOnBus, ContextMenuOpensTheSkinnedMenuWhoseItemsPostTheirCommands) {
    tray->Init(&owner);
    ASSERT_EQ(host.Ask("wait_registered 1").size(), 1u);
    int ticks = 0;
    bool clicked = false;
    // Set up before the menu is asked for, because the open menu runs a loop of its own and the
    // checks have to come from a timer inside it.
    Every50ms([&] {
        auto menu = tray->Menu();
        CMenuUI* major = menu->GetMajorMenu();
        // Gives up after 100 ticks of 50 ms, about 5 seconds, and closes a menu that is open but
        // was never painted, so that its loop can end.
        if (++ticks > 100) {
            ADD_FAILURE() << "no menu";
            if (major) menu->Cancel();
            return false;
        }
        // Tries again at the next tick until the menu window has been painted once; before that
        // the screenshot would have nothing to show.
        if (!major || !major->GetWindow() || major->GetWindow()->GetPaintCount() == 0) return true;
        skin::CWindowWnd* w = major->GetWindow();
        display().Sync();
        EXPECT_TRUE(display().Screenshot(w->GetXWindow(), ScreenshotPath("tray_menu_from_item")));
        EXPECT_EQ(menu->FindMenuItem(L"menu_start_stop_sync")->FindSubControl(L"menu_label")->GetText(),
                  L"立即同步(B)");
        // Another right click while the menu is open: handled inside its loop, no second menu.
        platform::PostMessage(owner, CTrayNotifyIcon::TrayMessage(), 2066, WM_RBUTTONUP);
        // Clicks the middle of the item, in the coordinates of the menu window.
        const skin::CDuiRect& r = menu->FindMenuItem(L"menu_setting")->GetPos();
        clicked = display().Click(w->GetXWindow(), (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return false;
    });
    EXPECT_EQ(host.Ask("call ContextMenu 300 200").asString(), "ok");
    EXPECT_TRUE(PumpUntil([&] { return !controller.commands.empty(); }));
    EXPECT_TRUE(clicked);
    // Exactly one command came through, so the second right click neither opened another menu nor
    // chose an item.
    EXPECT_EQ(controller.commands, std::vector<int>{2069});
    EXPECT_EQ(tray->Menu()->GetMajorMenu(), nullptr);
}

}  // namespace
