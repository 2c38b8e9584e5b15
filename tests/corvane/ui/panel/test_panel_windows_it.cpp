// The side panel on the virtual X server beside a file manager of the test (file_manager_peer.py,
// a GTK application on a private session bus that owns org.freedesktop.FileManager1): the
// provider reads its windows, folders and selection; the panel docks beside its window, follows
// it, answers a real click and hides when the window leaves the sync directory; without a file
// manager the panel opens as a window of its own.
#include <gtest/gtest.h>
// After GoogleTest: X11's headers define None, Bool, Status as macros.
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <filesystem>
#include <fstream>

#include "corvane/ui/panel/BridgePanel.h"
#include "corvane/ui/panel/ChosedFileChange.h"
#include "corvane/ui/panel/FileManagerDbus.h"
#include "corvane/ui/panel/PanelHost.h"
#include "platform/text.h"
#include "tests/corvane/ui/skin_window_test_support.h"
#include "tests/support/session_bus.h"
#include "tests/support/sni_host.h"
#include "tests/support/temp_dir.h"

using namespace corvane_test;

namespace {

std::unique_ptr<PrivateSessionBus> g_bus;
const std::string kPeer = std::string(CORVANE_SOURCE_DIR) + "/tests/corvane/ui/panel/file_manager_peer.py";

std::string Uri(const std::filesystem::path& p) { return "file://" + p.string(); }

class PanelWindows : public SkinWindowTest {
public:
    static void SetUpTestSuite() {
        SkinWindowTest::SetUpTestSuite();
        g_bus = std::make_unique<PrivateSessionBus>();
        ASSERT_TRUE(g_bus->ok());
    }
    static void TearDownTestSuite() { g_bus.reset(); }

protected:
    void SetUp() override {
        UseProgramSkin();
        CChosedFileChange::Instance().Reset();
        root = std::filesystem::path(dir.path()) / "Sync";
        pub = root / "public_box";
        std::filesystem::create_directories(pub / "docs");
        std::ofstream(pub / "a.txt") << "a";
    }
    // A panel whose database view and controller are the test's.
    CBridgePanel* MakePanel() {
        PanelBackend b = PanelBackend::Default();
        b.user_name = [] { return std::wstring(L"爱丽丝"); };
        b.sync_dir = [this] { return platform::Utf8ToWide(root.string() + "/"); };
        b.load_item = [this](const std::wstring& path, PanelItemRecord* r) {
            if (path != platform::Utf8ToWide((pub / "a.txt").string())) return false;
            r->root = std::make_shared<sync_path>();
            r->root->local_path = platform::Utf8ToWide(root.string() + "/");
            r->root->name = L"public_box";
            r->root->space_type = 1;
            r->root->role = 4;
            r->item = std::make_shared<tessary::filesystem::xfile>();
            r->item->type = 1;
            r->item->space_type = 1;
            r->item->role = 3;
            return true;
        };
        b.post_to_controller = [this](std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
            if (m == platform::kWmCommand) commands.push_back(static_cast<int>(w));
            else delete reinterpret_cast<std::wstring*>(l);
            return true;
        };
        return new CBridgePanel(b);
    }

    TempDir dir;
    std::filesystem::path root, pub;
    std::vector<int> commands;
};

TEST_F(PanelWindows, ProviderReadsTheFileManagersWindowsFoldersAndSelection) {
    for (const char* mode : {"objects", "xids"}) {
        SCOPED_TRACE(mode);
        Host peer(kPeer, mode);
        ASSERT_TRUE(peer.ok());
        std::shared_ptr<FileManagerProvider> provider = file_manager::MakeDesktopProvider();
        ASSERT_TRUE(provider);
        const Json::Value opened = peer.Ask("open " + Uri(pub) + " 120 90 640 480");
        const std::uint64_t xid = opened["xid"].asUInt64();
        FileManagerState s;
        ASSERT_TRUE(PumpUntil([&] { return (s = provider->Read()).windows.size() == 1; }));
        EXPECT_EQ(s.windows[0].id, xid);
        EXPECT_EQ(s.windows[0].folder, platform::Utf8ToWide(pub.string()));
        EXPECT_EQ(s.windows[0].frame, (ScreenRect{120, 90, 640, 480}));
        EXPECT_FALSE(s.windows[0].minimized);
        EXPECT_EQ(s.active, xid);

        peer.Ask("select " + Uri(pub / "docs"));
        ASSERT_TRUE(PumpUntil([&] { return (s = provider->Read()).selection.size() == 1; }));
        EXPECT_EQ(s.selection[0].path, platform::Utf8ToWide((pub / "docs").string()));
        EXPECT_TRUE(s.selection[0].is_folder);
        // A selection in another folder is not this window's.
        peer.Ask("select " + Uri(root / "x.txt") + " " + Uri(pub / "a.txt"));
        ASSERT_TRUE(PumpUntil([&] {
            s = provider->Read();
            return s.selection.size() == 1 && s.selection[0].path == platform::Utf8ToWide((pub / "a.txt").string());
        }));
        EXPECT_FALSE(s.selection[0].is_folder);

        peer.Ask("go 1 " + Uri(root));
        ASSERT_TRUE(PumpUntil([&] {
            s = provider->Read();
            return s.windows.size() == 1 && s.windows[0].folder == platform::Utf8ToWide(root.string());
        }));
        peer.Ask("close 1");
        ASSERT_TRUE(PumpUntil([&] { return provider->Read().windows.empty(); }));
        peer.Ask("open " + Uri(pub) + " 10 10 300 300");
        ASSERT_TRUE(PumpUntil([&] { return provider->Read().windows.size() == 1; }));
        // The file manager leaves the bus: nothing is shown any more.
        peer.Ask("release");
        ASSERT_TRUE(PumpUntil([&] { return provider->Read().windows.empty(); }));
    }
}

TEST_F(PanelWindows, DockedPanelFollowsTheFileManagerWindow) {
    Host peer(kPeer, "objects");
    ASSERT_TRUE(peer.ok());
    CPanelHost host(file_manager::MakeDesktopProvider(), [this] { return MakePanel(); });
    ASSERT_TRUE(host.Tracker().HasProvider());
    host.StartTracking(platform::Utf8ToWide(root.string() + "/"));
    const std::uint64_t fm = peer.Ask("open " + Uri(pub) + " 100 120 640 520")["xid"].asUInt64();
    ASSERT_NE(fm, 0u);
    CBridgePanel* panel = nullptr;
    int x = 0, y = 0;
    auto docked_at = [&](int want_x, int want_y, int want_h) {
        return RunUntil([&] {
            panel = CPanelHost::FindPanel();
            return panel && panel->IsVisible() && display().ScreenPosition(panel->GetXWindow(), &x, &y) &&
                   x == want_x && y == want_y && panel->GetWindowRect().GetHeight() == want_h;
        }, 30);
    };
    ASSERT_TRUE(docked_at(740, 120, 520)) << x << "," << y;
    EXPECT_TRUE(panel->IsDocked());
    EXPECT_EQ(panel->GetWindowRect().GetWidth(), CBridgePanel::kDockedWidth);

    // One file selected in the file manager: the panel shows it.
    peer.Ask("select " + Uri(pub / "a.txt"));
    ASSERT_TRUE(RunUntil([&] { return panel->GetPaintManager().FindControl(L"FileInfoPage")->IsVisible(); }, 30));
    EXPECT_EQ(panel->CurrentPath(), platform::Utf8ToWide((pub / "a.txt").string()));
    EXPECT_TRUE(panel->GetPaintManager().FindControl(L"publish_link")->IsEnabled());
    // A paint of the page as it is now, on the screen before the picture is taken.
    const int painted = panel->GetPaintCount();
    panel->GetPaintManager().Invalidate();
    ASSERT_TRUE(RunUntil([&] { return panel->GetPaintCount() > painted; }, 30));
    HandledAndDrawn();
    Picture shot = display().Capture(panel->GetXWindow());
    ExpectWhole(panel, shot, {L"userName", L"TitleFileName", L"roleType", L"lockState", L"modifyTime"});
    EXPECT_TRUE(display().Screenshot(panel->GetXWindow(), ScreenshotPath("panel_docked_file")));
    EXPECT_TRUE(display().Screenshot(gdk_x11_get_default_root_xwindow(), ScreenshotPath("panel_docked_screen")));

    // A real click on "同步详情".
    panel->GetPaintManager().UpdateLayout();
    const skin::CDuiRect r = panel->GetPaintManager().FindControl(L"sync_detail")->GetPos();
    ASSERT_TRUE(display().Click(panel->GetXWindow(), (r.left + r.right) / 2, (r.top + r.bottom) / 2));
    ASSERT_TRUE(RunUntil([&] { return !commands.empty(); }, 30));
    EXPECT_EQ(commands, std::vector<int>{2080});

    // The window moves: the panel goes with it.
    peer.Ask("move 1 200 60 700 600");
    ASSERT_TRUE(docked_at(900, 60, 600)) << x << "," << y;
    // It leaves the sync directory: the panel hides.
    peer.Ask("go 1 " + Uri(dir.path()));
    ASSERT_TRUE(RunUntil([&] { return !CPanelHost::FindPanel()->IsVisible(); }, 30));
    host.StopTracking();
    Settle();
    EXPECT_EQ(CPanelHost::FindPanel(), nullptr);
}

TEST_F(PanelWindows, WithoutAFileManagerThePanelOpensAsAWindowOfItsOwn) {
    CPanelHost host(nullptr, [this] { return MakePanel(); });
    host.StartTracking(platform::Utf8ToWide(root.string() + "/"));
    EXPECT_FALSE(host.IsTracking());
    CBridgePanel* panel = host.ShowFloating();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(host.ShowFloating(), panel);  // a second request brings the same window forward
    ASSERT_TRUE(RunUntil([&] { return panel->GetPaintCount() > 0; }));
    RunUntil([] { return !g_main_context_pending(nullptr); }, 1);
    Picture shot = display().Capture(panel->GetXWindow());
    ExpectWhole(panel, shot, {L"userName", L"servicePhone", L"sync_detail", L"setbtn"});
    EXPECT_TRUE(display().Screenshot(panel->GetXWindow(), ScreenshotPath("panel_window")));
    // A real click on "设置", then on the close box.
    for (const wchar_t* name : {L"setbtn", L"closebtn"}) {
        panel->GetPaintManager().UpdateLayout();
        const skin::CDuiRect r = panel->GetPaintManager().FindControl(name)->GetPos();
        ASSERT_TRUE(display().Click(panel->GetXWindow(), (r.left + r.right) / 2, (r.top + r.bottom) / 2));
        RunUntil([&] { return CPanelHost::FindPanel() == nullptr || !commands.empty(); });
    }
    ASSERT_TRUE(RunUntil([&] { return CPanelHost::FindPanel() == nullptr; }));
    EXPECT_EQ(commands, std::vector<int>{2069});
}

}  // namespace
