// Skinned windows on a virtual X server: real windows, real clicks and typing, screenshots
// (under <build>/screenshots) checked for blank or clipped content.
#include <gtest/gtest.h>
// After GoogleTest: X11's headers define None, Bool, Status as macros.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>

#include "corvane/ui/MessageBox.h"
#include "platform/text.h"
#include "platform/zip_archive.h"
#include "tests/corvane/ui/skin_window_test_support.h"

using namespace corvane_test;

namespace {

class SkinWindows : public SkinWindowTest {
protected:
    // The every-control form under `title`, shown and painted once; nullptr when it was not.
    static TestForm* ShownEveryControlForm(const wchar_t* title) {
        // The form is never deleted here. Callers get a plain pointer and close the window with
        // DestroyWindow.
        auto* f = new TestForm(L"Every", L"every_control.xml");
        if (!f->CreateForm(nullptr, title)) return nullptr;
        f->ShowWindow(true);
        // Waiting for the first paint lets a test click or capture straight away. A form that is
        // never painted comes back as nullptr, which callers have to assert on before using it.
        return RunUntil([&] { return f->GetPaintCount() > 0; }) ? f : nullptr;
    }
};

TEST_F(SkinWindows, FormWithEveryControlTakesClicksAndTyping) {
    // The form writes its notifications here as "event:control", in order of arrival. It keeps a
    // pointer to this vector, so the vector has to live until the window is destroyed at the end.
    std::vector<std::wstring> log;
    auto* f = new TestForm(L"Every", L"every_control.xml", &log);
    ASSERT_TRUE(f->CreateForm(nullptr, L"每种控件"));
    auto& pm = f->GetPaintManager();
    auto* list = static_cast<skin::CListUI*>(pm.FindControl(L"list"));
    // Rows go in before the window is shown, so the first paint already has them. Sizes run from
    // 12 KB for row0 to 96 KB for row7.
    for (int i = 0; i < 8; ++i) {
        auto* row = new skin::CListTextElementUI;
        row->SetName(L"row" + std::to_wstring(i));
        row->SetText(0, L"文档 " + std::to_wstring(i) + L".docx");
        row->SetText(1, std::to_wstring(12 * (i + 1)) + L" KB");
        list->Add(row);
    }
    list->SelectItem(1, false, false);
    f->ShowWindow(true);
    // Clicks and captures need a window that is really on screen, so nothing is sent before the
    // first paint.
    ASSERT_TRUE(RunUntil([&] { return f->GetPaintCount() > 0; }));
    const XWindowId xid = f->GetXWindow();
    ASSERT_NE(xid, 0u);

    skin::CDuiPoint close = f->Centre(L"btnclose");
    ASSERT_TRUE(display().Click(xid, close.x, close.y));
    // Input travels through the X server and arrives later, so the result is waited for, not
    // checked at once. The count must be exactly one.
    EXPECT_TRUE(RunUntil([&] { return std::count(log.begin(), log.end(), L"click:btnclose") == 1; }));

    skin::CDuiPoint user = f->Centre(L"edituser");
    ASSERT_TRUE(display().Click(xid, user.x, user.y));
    // Typed keys go to the focused control, so typing before the focus has arrived could lose the
    // first characters or send them elsewhere.
    ASSERT_TRUE(RunUntil([&] { return pm.GetFocus() == pm.FindControl(L"edituser"); }));
    ASSERT_TRUE(display().TypeText("张三@corp.cn"));
    EXPECT_TRUE(RunUntil([&] { return pm.FindControl(L"edituser")->GetText() == L"张三@corp.cn"; }))
        << platform::WideToUtf8(pm.FindControl(L"edituser")->GetText());
    // How many change notifications one typed text causes is not fixed, so at least one is enough.
    EXPECT_GE(std::count(log.begin(), log.end(), L"textchanged:edituser"), 1);
    // The number-only edit keeps digits of what is typed.
    skin::CDuiPoint num = f->Centre(L"editnum");
    ASSERT_TRUE(display().Click(xid, num.x, num.y));
    ASSERT_TRUE(RunUntil([&] { return pm.GetFocus() == pm.FindControl(L"editnum"); }));
    ASSERT_TRUE(display().TypeText("1a2"));
    EXPECT_TRUE(RunUntil([&] { return pm.FindControl(L"editnum")->GetText() == L"12"; }));
    ASSERT_TRUE(display().PressKey("Return"));
    // back() on an empty vector is undefined, hence the empty() test first. The Return
    // notification has to be the newest entry, after those from typing the digits.
    EXPECT_TRUE(RunUntil([&] { return !log.empty() && log.back() == L"return:editnum"; }));

    skin::CDuiPoint limit = f->Centre(L"limit");
    ASSERT_TRUE(display().Click(xid, limit.x, limit.y));
    EXPECT_TRUE(RunUntil([&] { return std::count(log.begin(), log.end(), L"selectchanged:limit") == 1; }));

    // The combo's drop box is a window of its own; a click on a row picks it.
    auto* combo = static_cast<skin::CComboUI*>(pm.FindControl(L"combo"));
    skin::CDuiPoint cp = f->Centre(L"combo");
    ASSERT_TRUE(display().Click(xid, cp.x, cp.y));
    // The drop box is created in answer to the click, so it is tested for null before its paint
    // count is read.
    ASSERT_TRUE(RunUntil([&] { return f->GetDropWindow() && f->GetDropWindow()->GetPaintCount() > 0; }));
    skin::CWindowWnd* drop = f->GetDropWindow();
    // Taken while the box is open, since picking a row destroys this window.
    Picture drop_shot = display().Capture(drop->GetXWindow());
    EXPECT_TRUE(drop_shot.NotBlank());
    EXPECT_TRUE(display().Screenshot(drop->GetXWindow(), ScreenshotPath("combo_drop_box")));
    // The click is sent to the box's own X window, so the coordinates count from the box's corner
    // and not from the form's.
    ASSERT_TRUE(display().Click(drop->GetXWindow(), 20, 12));  // the first row
    // Both must hold: the first row is selected and the box is closed. From here on drop must not
    // be used.
    EXPECT_TRUE(RunUntil([&] { return combo->GetCurSel() == 0 && !f->GetDropWindow(); }));
    EXPECT_EQ(log.back(), L"itemselect:combo");

    // Lets outstanding events and repaints finish, so that the capture shows the state after the
    // last click.
    HandledAndDrawn();
    Picture shot = display().Capture(xid);
    // Covers controls of different kinds, among them the combo after its pick and the first list
    // row.
    ExpectWhole(f, shot, {L"title", L"nolimit", L"limit", L"btnclose", L"edituser", L"combo", L"row0"});
    EXPECT_TRUE(display().Screenshot(xid, ScreenshotPath("form_every_control")));
    f->DestroyWindow();
}

TEST_F(SkinWindows, APressElsewhereClosesTheDropBoxAndOneClickOpensItAgain) {
    TestForm* f = ShownEveryControlForm(L"下拉框");
    ASSERT_NE(f, nullptr);
    const XWindowId xid = f->GetXWindow();
    auto* combo = static_cast<skin::CComboUI*>(f->GetPaintManager().FindControl(L"combo"));
    const skin::CDuiPoint cp = f->Centre(L"combo"), elsewhere = f->Centre(L"list");
    // Reads the drop window anew on each call, because the pointer changes every time the box
    // closes and opens.
    auto box_shown = [&] { return f->GetDropWindow() && f->GetDropWindow()->GetPaintCount() > 0; };

    ASSERT_TRUE(display().Click(xid, cp.x, cp.y));
    ASSERT_TRUE(RunUntil(box_shown));
    EXPECT_TRUE(combo->IsDropped());
    // Checks the premise of the next click. The list's centre is relative to the form, so the
    // form's screen position is added before comparing; if the box covered that point, the press
    // would land in the box and not elsewhere.
    ASSERT_FALSE(f->GetDropWindow()->GetWindowRect().Contains(
        {f->GetWindowRect().left + elsewhere.x, f->GetWindowRect().top + elsewhere.y}));
    ASSERT_TRUE(display().Click(xid, elsewhere.x, elsewhere.y));
    // The window and the combo's own flag are checked together, as a combo that still believed
    // itself open would treat the next click as a close.
    EXPECT_TRUE(RunUntil([&] { return !f->GetDropWindow() && !combo->IsDropped(); }));
    // One click opens it again.
    ASSERT_TRUE(display().Click(xid, cp.x, cp.y));
    ASSERT_TRUE(RunUntil(box_shown));
    EXPECT_TRUE(combo->IsDropped());
    HandledAndDrawn();
    // Events have been handled since the box was seen open, so it is checked again before the
    // pointer is used.
    ASSERT_NE(f->GetDropWindow(), nullptr);
    Picture shot = display().Capture(f->GetDropWindow()->GetXWindow());
    EXPECT_TRUE(shot.NotBlank());
    EXPECT_TRUE(display().Screenshot(f->GetDropWindow()->GetXWindow(), ScreenshotPath("combo_drop_box_reopened")));
    // A click on the combo itself still closes its open box, and the next one opens it (the
    // clicks land apart, so that they make no double click).
    ASSERT_TRUE(display().Click(xid, cp.x - 12, cp.y));
    // Waiting for the close matters: the next click would otherwise meet a box that is still open.
    EXPECT_TRUE(RunUntil([&] { return !f->GetDropWindow() && !combo->IsDropped(); }));
    // 24 pixels to the right of the previous click, 12 on each side of the centre.
    ASSERT_TRUE(display().Click(xid, cp.x + 12, cp.y));
    EXPECT_TRUE(RunUntil([&] { return box_shown() && combo->IsDropped(); }));
    f->DestroyWindow();
}

TEST_F(SkinWindows, ToolTipShowsAfterTheHoverAndHidesOnLeaveAndPress) {
    TestForm* f = ShownEveryControlForm(L"提示");
    ASSERT_NE(f, nullptr);
    const XWindowId xid = f->GetXWindow();
    skin::CDuiPoint close = f->Centre(L"btnclose");
    // Moves in two steps, so that the pointer still produces a motion inside the button when it
    // already rests near the centre. Only the second move's result is reported.
    auto hover = [&] {
        display().MovePointer(xid, close.x - 3, close.y - 3);
        return display().MovePointer(xid, close.x, close.y);
    };
    ASSERT_TRUE(hover());
    // The tip comes only after a hover delay, so the wait covers both its creation and its first
    // paint.
    ASSERT_TRUE(RunUntil([&] { return f->GetToolTipWindow() && f->GetToolTipWindow()->GetPaintCount() > 0; }));
    skin::CWindowWnd* tip = f->GetToolTipWindow();
    // Below the pointer, outside the button.
    const skin::CDuiRect form = f->GetWindowRect(), tr = tip->GetWindowRect();
    // close.y is relative to the form, so form.top turns it into a screen position. With the form
    // at 100 and the button's centre at 20, the tip may start at 130 or lower.
    EXPECT_GE(tr.top, form.top + close.y + 10);
    HandledAndDrawn();
    Picture shot = display().Capture(tip->GetXWindow());
    // The capture must be as wide as the tip's window, since the whole picture is then searched
    // for text.
    ASSERT_EQ(shot.width, tr.GetWidth());
    EXPECT_TRUE(shot.TextPixelsPresent(PixelRect{0, 0, shot.width, shot.height}));
    EXPECT_TRUE(display().Screenshot(tip->GetXWindow(), ScreenshotPath("tooltip")));
    // Leaving the window hides it; so does a press.
    ASSERT_TRUE(display().MovePointer(0, form.right + 200, form.bottom + 100));
    EXPECT_TRUE(RunUntil([&] { return f->GetToolTipWindow() == nullptr; }));
    ASSERT_TRUE(hover());
    // The tip has to be back before the press, or the check after it would pass without testing
    // anything.
    ASSERT_TRUE(RunUntil([&] { return f->GetToolTipWindow() != nullptr; }));
    // The press lands on the user edit, not on the button that the tip belongs to.
    skin::CDuiPoint title = f->Centre(L"edituser");
    ASSERT_TRUE(display().Click(xid, title.x, title.y));
    EXPECT_TRUE(RunUntil([&] { return f->GetToolTipWindow() == nullptr; }));
    f->DestroyWindow();
}

// No window manager runs on the virtual display: the window moves itself while its caption is
// dragged and takes the work area when maximised.
TEST_F(SkinWindows, CaptionDragMovesTheWindowAndMaximiseFillsTheWorkArea) {
    // Built by hand instead of through ShownEveryControlForm, because the position has to be set
    // before the window is shown.
    auto* f = new TestForm(L"Every", L"every_control.xml");
    ASSERT_TRUE(f->CreateForm(nullptr, L"拖动"));
    f->MoveWindow(100, 120, 400, 300);
    f->ShowWindow(true);
    ASSERT_TRUE(RunUntil([&] { return f->GetPaintCount() > 0; }));
    const XWindowId xid = f->GetXWindow();
    int x = 0, y = 0;
    // Builds a condition for RunUntil. The wanted values are copied, since the parameters are gone
    // when the inner lambda runs; x and y are shared with the test, so a failure message prints
    // the last position read.
    auto at = [&](int want_x, int want_y) {
        return [&, want_x, want_y] { return display().ScreenPosition(xid, &x, &y) && x == want_x && y == want_y; };
    };
    // The start position is confirmed first, because the expected end is computed from it: 100 +
    // 150 = 250 and 120 + 80 = 200.
    ASSERT_TRUE(RunUntil(at(100, 120)));
    // On the title label: a drag. On the close button: none.
    skin::CDuiPoint title = f->Centre(L"title");
    ASSERT_TRUE(display().Drag(xid, title.x, title.y, 150, 80));
    EXPECT_TRUE(RunUntil(at(250, 200))) << x << "," << y;
    skin::CDuiPoint close = f->Centre(L"btnclose");
    ASSERT_TRUE(display().Drag(xid, close.x, close.y, 60, 60));
    // A condition that is never true makes this a plain wait, giving a wrongly started drag time
    // to move the window before the position is checked.
    RunUntil([] { return false; }, 1);
    // The second pair of parentheses runs the condition once, without waiting: the window must
    // still be where the first drag left it.
    EXPECT_TRUE(at(250, 200)()) << x << "," << y;

    const skin::CDuiRect work = f->GetWorkArea();
    f->Maximize();
    EXPECT_TRUE(f->IsMaximized());
    // The new size comes back from the X server as an event, so the client size is waited for
    // before the exact comparisons below.
    EXPECT_TRUE(RunUntil([&] { return f->GetPaintManager().GetClientSize().cx == work.GetWidth(); }));
    EXPECT_TRUE(RunUntil(at(work.left, work.top)));
    EXPECT_EQ(f->GetWindowRect(), work);
    EXPECT_EQ(f->GetPaintManager().GetClientSize().cy, work.GetHeight());
    // A point in the very corner counts as client area while the window is maximised, so it offers
    // no resize border there.
    EXPECT_EQ(f->GetPaintManager().HitTest({1, 1}, f->IsMaximized()), skin::HTCLIENT);
    f->Restore();
    EXPECT_FALSE(f->IsMaximized());
    // Restoring returns to the place the drag ended, not to the 100, 120 where the window was
    // first put, and to the width of 400.
    EXPECT_TRUE(RunUntil(at(250, 200)));
    EXPECT_TRUE(RunUntil([&] { return f->GetPaintManager().GetClientSize().cx == 400; }));
    f->DestroyWindow();
}

// A compositing manager (xcompmgr) on the virtual display: the form gets its shadow window,
// which darkens what lies right around the form.
TEST_F(SkinWindows, ShadowAroundTheFormUnderACompositor) {
    // GLib expects a null-terminated array of non-const strings, hence the cast and the closing
    // nullptr.
    gchar* argv[] = {const_cast<gchar*>("xcompmgr"), nullptr};
    GPid pid = 0;
    // The compositor is looked up on the PATH. A machine without it skips this test instead of
    // failing it.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid, nullptr))
        GTEST_SKIP() << "xcompmgr is not installed";
    // Ends the compositor when the test leaves its scope, also when a failed ASSERT returns early,
    // so that later tests do not run on a composited screen.
    struct Stop {
        GPid pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            g_spawn_close_pid(pid);
            // The end of compositing is noticed through main loop events, so the loop is turned
            // until it shows, for at most 5 seconds so that a stuck compositor cannot hang the
            // run.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (skin::IsScreenComposited() && std::chrono::steady_clock::now() < deadline)
                g_main_context_iteration(nullptr, FALSE);
        }
    } stop{pid};
    // The shadow depends on a composited screen, so the forms are created only once the toolkit
    // reports one.
    ASSERT_TRUE(RunUntil([] { return skin::IsScreenComposited(); }));
    // A white form below, so that the shadow has something to darken.
    auto* below = new TestForm(L"Below", L"every_control.xml");
    ASSERT_TRUE(below->CreateForm(nullptr, L"下"));
    // Covers 0 to 700 by 0 to 560, which contains the shadow's whole rectangle and the points
    // sampled around it.
    below->MoveWindow(0, 0, 700, 560);
    below->GetPaintManager().GetRoot()->SetBkColor(0xFFFFFFFF);
    below->ShowWindow(true);
    // Shown after the white form, so that it and its shadow lie on top.
    auto* f = new TestForm(L"Every", L"every_control.xml");
    ASSERT_TRUE(f->CreateForm(nullptr, L"阴影"));
    f->MoveWindow(150, 130, 400, 300);
    f->ShowWindow(true);
    ASSERT_NE(f->GetShadow(), nullptr);
    CShadowWnd* shadow = f->GetShadow();
    // All three windows must have been painted, or the samples below could read an unfinished
    // screen.
    ASSERT_TRUE(RunUntil([&] { return f->GetPaintCount() > 0 && shadow->GetPaintCount() > 0 && below->GetPaintCount() > 0; }));
    // The shadow reaches 4 pixels beyond the form on every side: 150 - 4 = 146, 130 - 4 = 126, 150
    // + 400 + 4 = 554 and 130 + 300 + 4 = 434.
    EXPECT_EQ(shadow->GetWindowRect(), skin::CDuiRect(146, 126, 554, 434));
    RunUntil([] { return false; }, 1);  // the compositor draws
    // The root window is captured because the shadow blended with what lies below it exists only
    // in the composed screen, not in either window's own content.
    Picture screen = display().Capture(gdk_x11_get_default_root_xwindow());
    ASSERT_GT(screen.width, 600);
    // One colour channel is enough as a brightness, because the shadow falls on plain white.
    auto grey = [&](int x, int y) { return static_cast<int>(screen.at(x, y) & 0xFF); };
    // x = 140 lies 6 pixels outside the shadow's left edge at 146 and x = 148 lies between that
    // edge and the form at 150. Likewise y = 432 lies between the form's bottom at 430 and the
    // shadow's at 434.
    EXPECT_GE(grey(140, 280), 0xF8);       // clear of the shadow
    EXPECT_LT(grey(148, 280), grey(140, 280));  // next to the form's left edge
    EXPECT_LT(grey(350, 432), 0xFF);       // below its bottom edge
    // Cuts out 440 by 340 pixels from 130, 110, which leaves 16 pixels around the shadow on each
    // side. Pixels are appended row by row, so y has to be the outer loop.
    Picture around;
    around.width = 440;
    around.height = 340;
    for (int y = 0; y < around.height; ++y)
        for (int x = 0; x < around.width; ++x) around.pixels.push_back(screen.at(130 + x, 110 + y));
    EXPECT_TRUE(around.SavePng(ScreenshotPath("form_shadow_composited")));
    f->DestroyWindow();
    below->DestroyWindow();
}

TEST_F(SkinWindows, MarkupLinkProgressAndValidatorBalloon) {
    std::vector<std::wstring> log;
    auto* f = new TestForm(L"More", L"more_controls.xml", &log);
    ASSERT_TRUE(f->CreateForm(nullptr, L"更多控件"));
    auto& pm = f->GetPaintManager();
    f->ShowWindow(true);
    ASSERT_TRUE(RunUntil([&] { return f->GetPaintCount() > 0; }));
    const XWindowId xid = f->GetXWindow();
    auto* v = static_cast<skin::CValidatorUI*>(pm.FindControl(L"UploadSpeedValidator"));
    // Read before Validate, so that the wait below sees the repaint caused by the balloon and not
    // an earlier one.
    const int painted = f->GetPaintCount();
    EXPECT_FALSE(v->Validate(true));  // 0 is refused
    EXPECT_TRUE(RunUntil([&] { return f->GetPaintCount() > painted; }, 30));
    HandledAndDrawn();
    Picture shot = display().Capture(xid);
    ExpectWhole(f, shot, {L"title", L"text", L"uploadtext", L"uploadspeed"});
    // The balloon under the edit shows its message.
    const skin::CDuiRect& e = pm.FindControl(L"uploadspeed")->GetPos();
    // The area searched starts 2 pixels below the edit, so text inside the edit itself cannot
    // satisfy the check.
    EXPECT_TRUE(shot.TextPixelsPresent(PixelRect{e.left, e.bottom + 2, 200, 24}));
    EXPECT_TRUE(display().Screenshot(xid, ScreenshotPath("form_more_controls")));
    // A click on the link sends "link".
    const skin::CDuiRect& t = pm.FindControl(L"text")->GetPos();
    // Where the link sits in the text depends on the font, so clicks walk along the first line in
    // steps of 6 pixels until one is answered.
    for (int x = t.left; x < t.right && log.empty(); x += 6) {
        display().Click(xid, x, t.top + 9);
        HandledAndDrawn();
        // Other notifications are dropped, since the loop stops as soon as the log holds something
        // and only the link may stop it.
        if (!log.empty() && log.back() != L"link:text") log.clear();
    }
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), L"link:text");
    EXPECT_EQ(static_cast<skin::CTextUI*>(pm.FindControl(L"text"))->GetLinkContent(0), L"查看详情");
    f->DestroyWindow();
}

TEST_F(SkinWindows, EveryFormOfTheSkinOpensAsAWindow) {
    std::string archive(corvane::EmbeddedSkinArchive());
    platform::ZipArchive zip;
    ASSERT_TRUE(zip.OpenMemory(archive.data(), archive.size()));
    int opened = 0;
    for (const std::string& name : zip.Entries()) {
        // The length is tested first: for a shorter name size() - 4 would wrap around and compare
        // would throw. The names listed are left out as they are not opened as forms here.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0 || name == "strings.xml" ||
            name == "scrollbar.xml" || name == "tray_menu.xml" || name == "BridgeOptionItem.xml")
            continue;
        // Each layout gets a form of its own, destroyed before the next is opened, so the captures
        // do not overlap.
        auto* f = new TestForm(L"Skin", platform::Utf8ToWide(name));
        ASSERT_TRUE(f->CreateForm(nullptr, L"skin")) << name;
        skin::CDuiSize size = f->GetPaintManager().GetInitSize();
        if (size.cx <= 0 || size.cy <= 0) {  // a row of a list, not a window
            f->DestroyWindow();
            continue;
        }
        f->ShowWindow(true);
        ASSERT_TRUE(RunUntil([&] { return f->GetPaintCount() > 0; })) << name;
        HandledAndDrawn();
        Picture shot = display().Capture(f->GetXWindow());
        // The layout's size, or its minimum where that is larger.
        EXPECT_EQ(shot.width, std::max(size.cx, f->GetPaintManager().GetMinInfo().cx)) << name;
        EXPECT_EQ(shot.height, std::max(size.cy, f->GetPaintManager().GetMinInfo().cy)) << name;
        EXPECT_TRUE(shot.NotBlank()) << name;
        // The extension is cut off for the picture's name: logindlg.xml becomes skin_logindlg.
        EXPECT_TRUE(display().Screenshot(f->GetXWindow(), ScreenshotPath("skin_" + name.substr(0, name.size() - 4))));
        f->DestroyWindow();
        ++opened;
    }
    // Without a lower bound the test would pass on an archive in which no layout was found.
    EXPECT_GE(opened, 12);
}

// Runs a message box of `style`: once painted, it is checked, photographed and its button
// `press` clicked for real.
int RunStyledBox(int style, const wchar_t* press, const std::string& shot_name, const std::wstring& text) {
    int result = 0;
    // Set only at the end of the timer's step. It tells a box that was checked and clicked from
    // one that returned for another reason.
    bool checked = false;
    // ShowMessageBox returns only when the box closes, so the checks run from a timer inside its
    // loop, every 50 ms. A capturing lambda cannot be a C callback; it therefore travels as a heap
    // std::function, which the last argument deletes when the source is removed.
    guint source = g_timeout_add_full(G_PRIORITY_DEFAULT, 50, [](gpointer data) -> gboolean {
        auto* step = static_cast<std::function<bool()>*>(data);
        return (*step)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }, new std::function<bool()>([&, style, press, shot_name] {
        // The box is created inside ShowMessageBox, which hands out no pointer, so it is found by
        // its class name.
        auto* box = static_cast<CMessageBox*>(CFormUI::FindFormByClassName(L"MessageBox"));
        // True keeps the timer, so the step tries again until the box exists and has been painted.
        if (!box || box->GetPaintCount() == 0) return true;
        const XWindowId xid = box->GetXWindow();
        VirtualDisplayTest::display().Sync();
        Picture shot = VirtualDisplayTest::display().Capture(xid);
        std::vector<const wchar_t*> texts{L"title", L"content"};
        // Only the buttons visible in this style are searched for text; a hidden one would have no
        // pixels to find.
        for (const wchar_t* b : {L"btnyes", L"btnno", L"btnok", L"btncancle"})
            if (box->GetPaintManager().FindControl(b)->IsVisible()) texts.push_back(b);
        skin::CDuiSize client = box->GetPaintManager().GetClientSize();
        EXPECT_EQ(shot.width, client.cx);
        EXPECT_TRUE(shot.NotBlank());
        for (const wchar_t* t : texts) {
            skin::CControlUI* c = box->GetPaintManager().FindControl(t);
            const skin::CDuiRect& r = c->GetPos();
            EXPECT_TRUE(r.right <= client.cx && r.bottom <= client.cy) << style;
            EXPECT_TRUE(shot.TextPixelsPresent(PixelRect{r.left, r.top, r.GetWidth(), r.GetHeight()}))
                << style << " " << platform::WideToUtf8(t);
        }
        // Nothing cut off: the message fits its control and the icon its row.
        skin::CControlUI* content = box->GetPaintManager().FindControl(L"content");
        // Measures the message at the control's own width, so the height includes every wrapped
        // line and can be compared with the height the layout gave it.
        skin::CDuiSize text_size = box->GetPaintManager().MeasureText(content->GetText(), content->GetFont(),
                                                                      content->GetWidth(), true);
        EXPECT_LE(text_size.cy, content->GetHeight()) << style << ": the message is cut off";
        skin::CControlUI* icon = box->GetPaintManager().FindControl(L"MsgIcon");
        if (icon->IsVisible()) {
            const skin::CDuiRect& row = icon->GetParent()->GetPos();
            EXPECT_TRUE(icon->GetPos().top >= row.top && icon->GetPos().bottom <= row.bottom) << style << ": icon cut off";
        }
        EXPECT_TRUE(VirtualDisplayTest::display().Screenshot(xid, VirtualDisplayTest::ScreenshotPath(shot_name)));
        const skin::CDuiRect& r = box->GetPaintManager().FindControl(press)->GetPos();
        // A click in the middle of the button closes the box and lets ShowMessageBox return, so
        // all checks have to come before it.
        EXPECT_TRUE(VirtualDisplayTest::display().Click(xid, (r.left + r.right) / 2, (r.top + r.bottom) / 2));
        checked = true;
        // False removes the timer, so the step never runs again with its references to locals of
        // this function.
        return false;
    }), [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
    result = ShowMessageBox(text, nullptr, L"云盘", style);
    EXPECT_TRUE(checked);
    (void)source;
    return result;
}

TEST_F(SkinWindows, MessageBoxInEachStyleReturnsTheClickedButton) {
    struct Case {
        int style;
        const wchar_t* press;
        int result;
        const char* shot;
    } cases[] = {
        {MB_OK, L"btnok", IDOK, "messagebox_ok"},
        {MB_OKCANCEL, L"btncancle", IDCANCEL, "messagebox_okcancel"},
        {MB_YESNOCANCEL, L"btnno", IDNO, "messagebox_yesnocancel"},
        {MB_YESNO | MB_ICONQUESTION, L"btnyes", IDYES, "messagebox_yesno"},
    };
    // The file name is escaped, so its <a> must show as text, while the <c> around the later words
    // is left as markup and colours them.
    for (const auto& c : cases) {
        EXPECT_EQ(RunStyledBox(c.style, c.press, c.shot,
                               L"文件 " + skin::EscapeMarkup(L"<a>报告</a>.docx") +
                                   L" 已被其他用户锁定，<c #ff0000>无法上传</c>。"),
                  c.result)
            << c.style;
        // The next run finds its box by class name, so the closed one should be gone before that
        // search starts.
        Settle();
    }
    std::wstring long_text;
    // Twelve copies of a 19-character sentence make 228 characters, enough to wrap over many lines
    // and test that the box gives the message its full height.
    for (int i = 0; i < 12; ++i) long_text += L"同步目录中的文件无法上传，请检查网络。";
    EXPECT_EQ(RunStyledBox(MB_OK, L"btnok", "messagebox_long", long_text), IDOK);
}

}  // namespace
