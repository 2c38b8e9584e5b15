// The shutdown count-down without a display, on a manual clock and a recording spawner.
#include <gtest/gtest.h>

#include "corvane/ui/dialogs/ShutdownDlg.h"
#include "platform/clock.h"
#include "tests/corvane/ui/form_test_support.h"

using namespace corvane_test;

namespace {

// Each test runs on the fixture's manual clock and a spawner that records the argument list and
// reports success, so no real process starts and time moves only through Seconds().
class ShutdownDlgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        UseProgramSkin();
    }
    void SetUp() override {
        platform::SetClock(&clock_);
        CShutdownDlg::SetSpawner([this](const std::vector<std::string>& argv) {
            spawned_.push_back(argv);
            return true;
        });
    }
    // The order matters: the handle is unregistered before its window goes, and Settle() finishes
    // deferred destruction while the clock and spawner are still in place. Only then can the form
    // list be expected empty.
    void TearDown() override {
        if (controller_) {
            RegisterWindowHandle(0, nullptr);
            platform::DestroyWindow(controller_);
        }
        Settle();
        CShutdownDlg::SetSpawner(nullptr);
        platform::SetClock(nullptr);
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }
    // The seconds pass on the dialog's own timer.
    void Seconds(CShutdownDlg* dlg, int n) {
        // Single-second steps give the timer a chance to fire at every second, so n seconds stand
        // for n ticks of the count.
        for (int i = 0; i < n; ++i) {
            clock_.Advance(1000);
            dlg->GetPaintManager().ProcessDueTimers();
        }
    }
    void WithController() {
        controller_ = platform::CreateMessageWindow(
            [this](platform::WindowHandle h, std::uint32_t m, platform::WParam w, platform::LParam l) -> platform::LResult {
                if (m == platform::kWmCommand) commands_.push_back(static_cast<std::uint32_t>(w));
                return platform::DefWindowProc(h, m, w, l);
            });
        RegisterWindowHandle(0, controller_);
    }
    std::wstring Shown(CShutdownDlg* dlg) { return dlg->GetPaintManager().FindControl(L"second")->GetText(); }

    platform::ManualClock clock_;
    std::vector<std::vector<std::string>> spawned_;
    platform::WindowHandle controller_ = nullptr;
    std::vector<std::uint32_t> commands_;
};

TEST_F(ShutdownDlgTest, CountsDownThenShutsDownOnceWithTheFixedCommand) {
    for (bool controller : {true, false}) {
        spawned_.clear();
        commands_.clear();
        if (controller) WithController();
        auto* dlg = new CShutdownDlg;
        ASSERT_TRUE(dlg->CreateForm(nullptr, L"关机"));
        // The count starts at 31, so 31 ticks bring the label to 0 with nothing spawned; the
        // command comes on the 32nd.
        Seconds(dlg, 31);
        EXPECT_EQ(Shown(dlg), L"0");
        EXPECT_TRUE(spawned_.empty());
        Seconds(dlg, 1);
        // Later ticks start nothing more.
        Seconds(dlg, 10);
        // A direct call bypasses the timer, so the once-only rule must hold in Tick() itself.
        dlg->Tick();
        ASSERT_EQ(spawned_.size(), 1u) << controller;
        EXPECT_EQ(spawned_[0], (std::vector<std::string>{"/usr/bin/systemctl", "poweroff"}));
        platform::PumpPendingMessages();
        EXPECT_EQ(commands_, controller ? std::vector<std::uint32_t>{2072} : std::vector<std::uint32_t>{});
        dlg->DestroyWindow();
        if (controller) {
            // Unregistering leaves the second pass without a controller, and the null pointer
            // keeps TearDown() from destroying the window twice.
            RegisterWindowHandle(0, nullptr);
            platform::DestroyWindow(controller_);
            controller_ = nullptr;
        }
    }
}

TEST_F(ShutdownDlgTest, CancelStopsTheCountAndStartsNothing) {
    for (const wchar_t* button : {L"Btn_cancle", L"btnclose"}) {
        auto* dlg = new CShutdownDlg;
        ASSERT_TRUE(dlg->CreateForm(nullptr, L"关机"));
        Seconds(dlg, 5);
        EXPECT_EQ(Shown(dlg), L"26");
        // The click is queued first because ShowModal() returns only once the dialog has ended.
        CFormUI::PostInvoke(dlg, [dlg, button] { ClickControl(dlg, button); });
        EXPECT_EQ(dlg->ShowModal(), 2);
        EXPECT_EQ(dlg->seconds, CShutdownDlg::kSeconds);
        // The dialog object is still usable here, as its destruction waits for Settle(). Forty
        // seconds would outlast a full count if the timer still ran.
        Seconds(dlg, 40);
        EXPECT_TRUE(spawned_.empty());
        EXPECT_EQ(Shown(dlg), L"26");
        Settle();
    }
}

TEST_F(ShutdownDlgTest, ShutDownNowKeepsTheDialogAndTheProgram) {
    WithController();
    auto* dlg = new CShutdownDlg;
    ASSERT_TRUE(dlg->CreateForm(nullptr, L"关机"));
    ASSERT_TRUE(ClickControl(dlg, L"Btn_shutdown"));
    EXPECT_EQ(spawned_.size(), 1u);
    EXPECT_TRUE(dlg->IsWindow());
    platform::PumpPendingMessages();
    // Shutting down at once posts no command to the controller, unlike the expired count, which
    // posts 2072.
    EXPECT_TRUE(commands_.empty());
    dlg->DestroyWindow();
}

}  // namespace
