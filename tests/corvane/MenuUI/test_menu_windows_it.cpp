// The popup menu on a virtual X server: real windows, a real click opening the sub-menu and
// another choosing its item; screenshots of both menus.
#include <gtest/gtest.h>
// After GoogleTest: X11's headers define None, Bool, Status as macros.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>

#include "corvane/MenuUI/MenuUI.h"
#include "platform/text.h"
#include "tests/corvane/ui/form_test_support.h"
#include "virtual_display.h"

using namespace corvane_test;
using skin::CDuiString;

namespace {

// Brings up the toolkit and installs the test skin once for the whole suite. The base class goes
// first because InitDisplay connects to the display it starts. The skin is not set again per test,
// so a test that installs another one must put TestSkin() back before it ends.
class MenuWindows : public VirtualDisplayTest {
public:
    static void SetUpTestSuite() {
        VirtualDisplayTest::SetUpTestSuite();
        ASSERT_TRUE(skin::InitDisplay()) << "no display " << display().name();
        CFormUI::SetSkinResource(TestSkin());
    }
};

// Runs `step` every 50 ms until it returns false.
void Every50ms(std::function<bool()> step) {
    // The step is copied to the heap because the timer outlives this call, and GLib runs the
    // deleter when the source is removed. Steps run only while something iterates the default main
    // context, which in these tests is mostly the blocking TrackPopupMenu call.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 50,
                       [](gpointer data) -> gboolean {
                           return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                       },
                       new std::function<bool()>(std::move(step)),
                       [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// Fails a window that has the right size but lost its labels, by looking for text pixels inside
// each item's own label. These are EXPECT checks, so after a failure the calling step goes on and
// can still end the menu.
void ExpectShown(skin::CWindowWnd* w, const char* shot_name, std::initializer_list<CMenuElementUI*> items) {
    // Syncing first keeps the capture from being taken ahead of drawing that is still on its way
    // to the server.
    MenuWindows::display().Sync();
    Picture shot = MenuWindows::display().Capture(w->GetXWindow());
    skin::CDuiSize client = w->GetPaintManager().GetClientSize();
    EXPECT_EQ(shot.width, client.cx);
    EXPECT_EQ(shot.height, client.cy);
    EXPECT_TRUE(shot.NotBlank());
    for (CMenuElementUI* item : items) {
        // Label positions are used directly as picture coordinates, so the items passed in must
        // belong to the window being captured.
        const skin::CDuiRect& r = item->FindSubControl(L"menu_label")->GetPos();
        EXPECT_LE(r.bottom, client.cy) << shot_name;
        EXPECT_TRUE(shot.TextPixelsPresent(PixelRect{r.left, r.top, r.GetWidth(), r.GetHeight()}))
            << shot_name << " " << platform::WideToUtf8(item->GetName());
    }
    EXPECT_TRUE(MenuWindows::display().Screenshot(w->GetXWindow(), VirtualDisplayTest::ScreenshotPath(shot_name)));
}

// A timer step works through stages while TrackPopupMenu blocks. Stage 0 waits for the first
// paint, checks the menu and clicks "more"; stage 1 waits for the sub-menu and clicks "about";
// stage 2 means both clicks were sent.
TEST_F(MenuWindows, ClickOpensTheSubMenuAndChoosesItsItem) {
    TessaryMenu menu(L"test_menu.xml");
    int about = 0;
    menu.m_mapItemClick[L"about"] = [&] { ++about; };  // not reached: "about" lives in "more_set"
    int stage = 0, ticks = 0;
    Every50ms([&] {
        if (++ticks > 100) {  // 5 s
            ADD_FAILURE() << "menu stuck at stage " << stage;
            // Cancel lets the blocked TrackPopupMenu return, so a menu that never reacts becomes a
            // failure instead of a hang.
            menu.Cancel();
            return false;
        }
        CMenuUI* major = menu.GetMajorMenu();
        // Until the first paint there is nothing to capture, so the step just waits for another
        // tick.
        if (!major || major->GetWindow()->GetPaintCount() == 0) return true;
        CMenuElementUI* more = menu.FindMenuItem(L"more");
        if (stage == 0) {
            ExpectShown(major->GetWindow(), "popup_menu",
                        {menu.FindMenuItem(L"open"), menu.FindMenuItem(L"startstop"), more, menu.FindMenuItem(L"quit")});
            // The click goes to the middle of the item: one spanning x 10 to 110 is clicked at x
            // 60.
            const skin::CDuiRect& r = more->GetPos();
            EXPECT_TRUE(display().Click(major->GetWindow()->GetXWindow(), (r.left + r.right) / 2, (r.top + r.bottom) / 2));
            stage = 1;
            return true;
        }
        CMenuUI* sub = more->GetSubMenu();
        if (stage == 1) {
            if (!sub->GetWindow()->IsVisible() || sub->GetWindow()->GetPaintCount() == 0) return true;
            // The first menu is captured again after the click, to show that "more" keeps its
            // label readable in its highlighted look.
            ExpectShown(major->GetWindow(), "popup_menu_hot", {more});
            ExpectShown(sub->GetWindow(), "popup_submenu", {menu.FindMenuItem(L"about"), menu.FindMenuItem(L"log")});
            // This rectangle is in the sub-menu's own coordinates, so the click is sent to the
            // sub-menu's window and not to the first menu.
            const skin::CDuiRect& r = menu.FindMenuItem(L"about")->GetPos();
            EXPECT_TRUE(display().Click(sub->GetWindow()->GetXWindow(), (r.left + r.right) / 2, (r.top + r.bottom) / 2));
            stage = 2;
            // Polling ends with the last click, because the step refers to local variables of the
            // test.
            return false;
        }
        return false;
    });
    EXPECT_EQ(menu.TrackPopupMenu(nullptr, 200, 200), L"about");
    EXPECT_EQ(stage, 2);
}

TEST_F(MenuWindows, TheProgramsTrayMenuShows) {
    CFormUI::SetSkinResource(ProgramSkin());
    TessaryMenu menu(L"tray_menu.xml");
    menu.m_mapItemText[L"startstop"] = L"暂停同步";
    int ticks = 0;
    bool shot = false;
    Every50ms([&] {
        CMenuUI* major = menu.GetMajorMenu();
        // A painted menu and a timeout share this branch since both must cancel the menu. The
        // paint count is tested again inside, so `shot` stays false if time ran out first.
        if (++ticks > 100 || (major && major->GetWindow()->GetPaintCount() > 0)) {
            if (major && major->GetWindow()->GetPaintCount() > 0) {
                std::vector<CMenuElementUI*> items;
                // Entries without a "MenuItem" interface and hidden items are left out, because no
                // label pixels can be demanded of them.
                for (int i = 0; i < major->GetCount(); ++i)
                    if (auto* item = static_cast<CMenuElementUI*>(major->GetItemAt(i)->GetInterface(L"MenuItem")))
                        if (item->IsVisible()) items.push_back(item);
                MenuWindows::display().Sync();
                Picture pic = MenuWindows::display().Capture(major->GetWindow()->GetXWindow());
                EXPECT_TRUE(pic.NotBlank());
                for (CMenuElementUI* item : items) {
                    const skin::CDuiRect& r = item->FindSubControl(L"menu_label")->GetPos();
                    EXPECT_TRUE(pic.TextPixelsPresent(PixelRect{r.left, r.top, r.GetWidth(), r.GetHeight()}))
                        << platform::WideToUtf8(item->GetName());
                }
                EXPECT_TRUE(MenuWindows::display().Screenshot(major->GetWindow()->GetXWindow(),
                                                              VirtualDisplayTest::ScreenshotPath("tray_menu")));
                shot = true;
            }
            menu.Cancel();
            return false;
        }
        return true;
    });
    // L"null" is what a menu closed without a choice returns, here through Cancel.
    EXPECT_EQ(menu.TrackPopupMenu(nullptr, 300, 300), L"null");
    EXPECT_TRUE(shot);
    CFormUI::SetSkinResource(TestSkin());
}

// A form shown and made the active window (the menu's owner, which gets the keys).
TestForm* ActiveForm(const wchar_t* cls) {
    // The form is deleted by hand only if creation fails; callers end a created one with
    // DestroyWindow.
    auto* f = new TestForm(cls, L"every_control.xml");
    if (!f->CreateForm(nullptr, L"o")) {
        delete f;
        return nullptr;
    }
    f->ShowWindow(true);
    f->BringToTop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Activation arrives as an event, so the main context has to be turned until it does. FALSE
    // keeps each turn from blocking, which lets the deadline be checked. A form that never became
    // active is still returned, so callers test IsActive as well as the pointer.
    while (!f->IsActive() && std::chrono::steady_clock::now() < deadline) {
        MenuWindows::display().Sync();
        g_main_context_iteration(nullptr, FALSE);
    }
    return f;
}

// Runs the menu and sends each group of keys through XTest once the previous group's effect
// is seen; the command the menu ends with.
CDuiString TrackWithKeys(TessaryMenu& menu, skin::CWindowWnd* owner,
                         std::vector<std::pair<std::vector<const char*>, std::function<bool()>>> steps) {
    // Held by shared pointer because the timer may tick once more after TrackWithKeys has
    // returned.
    struct State {
        std::vector<std::pair<std::vector<const char*>, std::function<bool()>>> steps;
        size_t next = 0;
        int ticks = 0;
        bool over = false;
    };
    auto state = std::make_shared<State>();
    state->steps = std::move(steps);
    Every50ms([state, &menu] {
        // Checked before `menu` is touched: a timer left from a finished run must not act on the
        // next run of the same menu.
        if (state->over) return false;
        if (++state->ticks > 100) {
            ADD_FAILURE() << "menu stuck before key group " << state->next;
            menu.Cancel();
            return false;
        }
        CMenuUI* major = menu.GetMajorMenu();
        if (!major || major->GetWindow()->GetPaintCount() == 0) return true;
        auto& steps = state->steps;
        size_t& next = state->next;
        // A group waits for the condition of the one before it, and an empty condition counts as
        // met. With next at 2, steps[1] must hold first, so "Down" is not pressed until the
        // sub-menu opened by "Right" is on screen.
        if (next > 0 && steps[next - 1].second && !steps[next - 1].second()) return true;
        // Keeps ticking after the last group, so a menu that ignores its final key still runs into
        // the timeout.
        if (next == steps.size()) return true;
        for (const char* key : steps[next].first) EXPECT_TRUE(MenuWindows::display().PressKey(key)) << key;
        ++next;
        return true;
    });
    CDuiString result = menu.TrackPopupMenu(owner, 200, 200);
    state->over = true;
    return result;
}

// One menu object is tracked three times in a row, so this also covers reuse after a choice and
// after a cancel.
TEST_F(MenuWindows, ArrowKeysReturnEscapeAndHotKeysThroughTheKeyboard) {
    TestForm* owner = ActiveForm(L"Owner");
    ASSERT_TRUE(owner && owner->IsActive());
    TessaryMenu menu(L"test_menu.xml");
    CMenuElementUI* more = nullptr;
    auto sub_shown = [&] {
        more = menu.FindMenuItem(L"more");
        CMenuUI* sub = more ? more->GetSubMenu() : nullptr;
        return sub && sub->GetWindow() && sub->GetWindow()->IsVisible() && sub->GetWindow()->GetPaintCount() > 0;
    };
    // Asks the current menu rather than the major one, since after "Right" the hot item to look
    // for is in the sub-menu.
    auto hot_is = [&](const wchar_t* name) {
        return [&menu, name] {
            CMenuUI* m = menu.GetCurrentMenu();
            return m && m->GetHotItem() && m->GetHotItem()->GetName() == name;
        };
    };
    // Down to "more", Right opens its sub-menu, Down and Return choose its second item.
    EXPECT_EQ(TrackWithKeys(menu, owner,
                            {{{"Down", "Down", "Down"}, hot_is(L"more")},
                             {{"Right"}, sub_shown},
                             {{"Down"}, hot_is(L"log")},
                             {{"Return"}, nullptr}}),
              L"log");
    // Escape gives L"null" although "quit" is hot: highlighting an item does not choose it.
    EXPECT_EQ(TrackWithKeys(menu, owner, {{{"Up"}, hot_is(L"quit")}, {{"Escape"}, nullptr}}), L"null");
    EXPECT_EQ(TrackWithKeys(menu, owner, {{{"o"}, nullptr}}), L"open");
    owner->DestroyWindow();
}

TEST_F(MenuWindows, OwnerLosingTheActivationEndsTheMenu) {
    auto* other = new TestForm(L"Other", L"every_control.xml");
    // Created but not shown yet, so that the owner can become the active window first.
    ASSERT_TRUE(other->CreateForm(nullptr, L"p"));
    other->MoveWindow(600, 500, 400, 300);
    TestForm* owner = ActiveForm(L"Owner");
    ASSERT_TRUE(owner && owner->IsActive());
    TessaryMenu menu(L"test_menu.xml");
    int ticks = 0;
    bool switched = false;
    // Shared rather than a plain local, because the step may tick once more after the test has
    // ended and must then read only this flag.
    auto over = std::make_shared<bool>(false);
    Every50ms([&, over] {
        if (*over) return false;
        CMenuUI* major = menu.GetMajorMenu();
        // The menu is tested first, so `ticks` counts only polls with a menu open. A timeout
        // leaves it at 101, which tells a forced Cancel from the menu ending by itself; both
        // return L"null".
        if (!major || ++ticks > 100) {
            if (major) menu.Cancel();
            return false;
        }
        if (major->GetWindow()->GetPaintCount() == 0 || switched) return true;
        // Another window of the desktop becomes the active one.
        other->ShowWindow(true);
        other->BringToTop();
        switched = true;
        return true;
    });
    EXPECT_EQ(menu.TrackPopupMenu(owner, 100, 100), L"null");
    *over = true;
    EXPECT_TRUE(switched);
    EXPECT_LE(ticks, 100) << "the menu stayed open";
    owner->DestroyWindow();
    other->DestroyWindow();
}

// No owner is passed, so it is the press itself and not an owner's lost activation that must end
// the menu.
TEST_F(MenuWindows, PressOutsideEndsTheMenu) {
    TessaryMenu menu(L"test_menu.xml");
    std::vector<std::wstring> log;
    auto* other = new TestForm(L"Other", L"every_control.xml", &log);
    ASSERT_TRUE(other->CreateForm(nullptr, L"o"));
    // Placed well away from the menu, which is tracked at 100, 100, so the click falls outside it.
    other->MoveWindow(600, 500, 400, 300);
    other->ShowWindow(true);
    int ticks = 0;
    bool clicked = false, timed_out = false;
    Every50ms([&] {
        if (++ticks > 100) {
            timed_out = true;
            menu.Cancel();
            return false;
        }
        CMenuUI* major = menu.GetMajorMenu();
        // Without a menu the step keeps waiting before the click and stops after it.
        if (!major) return !clicked;  // the menu is over
        if (clicked || major->GetWindow()->GetPaintCount() == 0 || other->GetPaintCount() == 0) return true;
        skin::CDuiPoint p = other->Centre(L"btnclose");
        EXPECT_TRUE(display().Click(other->GetXWindow(), p.x, p.y));
        clicked = true;
        return true;
    });
    EXPECT_EQ(menu.TrackPopupMenu(nullptr, 100, 100), L"null");
    EXPECT_TRUE(clicked);
    // A timeout also returns L"null", so this flag is what shows that the press ended the menu.
    EXPECT_FALSE(timed_out);
    // The press still reaches the window it was meant for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::find(log.begin(), log.end(), L"click:btnclose") == log.end() &&
           std::chrono::steady_clock::now() < deadline) {
        // Both the platform's own message queue and the GLib context are turned, so the click gets
        // through whichever of them carries it.
        platform::PumpPendingMessages();
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_NE(std::find(log.begin(), log.end(), L"click:btnclose"), log.end());
    other->DestroyWindow();
}

}  // namespace
