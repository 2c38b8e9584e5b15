// Popup menus without a display: placement, building, hot items and keys, choosing and
// cancelling a tracked menu, and the program's item handlers, enabled flags and labels.
#include <gtest/gtest.h>

#include "corvane/MenuUI/MenuUI.h"
#include "platform/text.h"
#include "tests/corvane/ui/form_test_support.h"

using namespace corvane_test;
using skin::CDuiPoint;
using skin::CDuiRect;

namespace {

TEST(MenuPlacement, MainMenuStaysInsideTheWorkArea) {
    const CDuiRect work(0, 0, 1000, 700);
    struct Case {
        int x, y;
        CDuiPoint want;
    } cases[] = {
        {100, 100, {100, 100}},
        {900, 100, {850, 100}},  // right edge: moved left
        {100, 650, {100, 360}},  // bottom: opens upwards
        {100, 200, {100, 200}},
    };
    for (const auto& c : cases) {
        // With a 150 by 290 menu, x 900 would end at 1050, past 1000, so it moves to 1000 - 150 =
        // 850. At y 650 the bottom would be 940, past 700, so the menu ends at the click point:
        // 650 - 290 = 360.
        CDuiPoint p = PlaceMenu(c.x, c.y, 150, 290, work);
        EXPECT_EQ(p.x, c.want.x) << c.x << "," << c.y;
        EXPECT_EQ(p.y, c.want.y) << c.x << "," << c.y;
    }
    // Flipping up would pass the top: the bottom sits on the work area's bottom.
    CDuiPoint p = PlaceMenu(10, 250, 150, 290, CDuiRect(0, 0, 1000, 400));
    // Downwards it would end at 540, past 400; upwards it would start at -40. So the top is 400 -
    // 290 = 110.
    EXPECT_EQ(p.y, 110);
}

// The second argument is the gap between item and submenu. Opening right starts at 250 + 2 = 252.
// For the item ending at 1000 that would reach 1102, so the submenu goes left of the item: 850 - 2
// - 100 = 748, the same value as the expression below.
TEST(MenuPlacement, SubMenuOpensLeftOrAboveTheMonitorBottom) {
    const CDuiRect work(0, 0, 1000, 700), monitor(0, 0, 1000, 740);
    CDuiPoint right = PlaceSubMenu(CDuiRect(100, 100, 250, 130), 2, 100, 130, work, monitor);
    EXPECT_EQ(right.x, 252);
    EXPECT_EQ(right.y, 100);
    CDuiPoint left = PlaceSubMenu(CDuiRect(850, 100, 1000, 130), 2, 100, 130, work, monitor);
    EXPECT_EQ(left.x, 1002 - 4 - 150 - 100);
    CDuiPoint up = PlaceSubMenu(CDuiRect(100, 650, 250, 680), 2, 100, 130, work, monitor);
    // Opening at 650 would end at 780, below both rectangles. The result is measured from the
    // monitor's bottom at 740, not the work area's 700, and keeps 8 free: 602.
    EXPECT_EQ(up.y, 740 - 130 - 8);
}

// The skin is static state set once for the whole suite, so a test that switches it has to put the
// test skin back before it ends.
class Menus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        CFormUI::SetSkinResource(TestSkin());
    }
    // Hover and click an item of a built menu, through its window.
    static void Press(CMenuElementUI* item) {
        auto* wnd = item->GetOwnerMenu()->GetWindow();
        // The layout has to be current before GetPos is read, or the click could miss the item.
        // The move comes before the button events so that the item is hovered when pressed.
        wnd->GetPaintManager().UpdateLayout();
        const CDuiRect& r = item->GetPos();
        CDuiPoint pt{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        wnd->HandleMouseMove(pt);
        wnd->HandleButtonDown(pt, 1, false);
        wnd->HandleButtonUp(pt, 1);
    }
};

TEST_F(Menus, ClickRunsTheHandlerAndEndsWithTheCommand) {
    TessaryMenu menu(L"test_menu.xml");
    int opened = 0;
    menu.m_mapItemClick[L"open"] = [&] { ++opened; };
    menu.m_mapItemText[L"startstop"] = L"开始同步";
    menu.m_mapItemEnable[L"quit"] = false;
    // TrackPopupMenu blocks until the menu ends, so the checks are posted beforehand and run
    // inside its loop, when the items exist. The click, text and enable maps are filled before
    // tracking because building the menu applies them.
    skin::PostToUiThread([&] {
        EXPECT_EQ(menu.FindMenuItem(L"startstop")->FindSubControl(L"menu_label")->GetText(), L"开始同步");
        CMenuElementUI* quit = menu.FindMenuItem(L"quit");
        EXPECT_FALSE(quit->IsEnabled());
        EXPECT_EQ(quit->FindSubControl(L"menu_label")->GetTextColor(), 0xFFD1D5D9u);
        // Had this press counted, tracking would have returned quit instead of open.
        Press(quit);  // disabled: nothing
        Press(menu.FindMenuItem(L"open"));
    });
    EXPECT_EQ(menu.TrackPopupMenu(nullptr, 10, 10), L"open");
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(menu.IsCreated());
}

TEST_F(Menus, SubMenuItemKeepsTheMenuOpenAndItsItemsChoose) {
    TessaryMenu menu(L"test_menu.xml");
    // A fixed work area leaves room on the right, so the submenu's expected left edge does not
    // depend on the screen.
    menu.SetWorkArea(CDuiRect(0, 0, 1000, 700));
    bool sub_shown = false;
    skin::PostToUiThread([&] {
        CMenuElementUI* more = menu.FindMenuItem(L"more");
        Press(more);
        sub_shown = more->IsSubMenuShown() && more->GetSubMenu()->GetWindow()->IsVisible();
        EXPECT_EQ(menu.GetCurrentMenu(), more->GetSubMenu());
        // Hovered: the arrow pair swaps.
        EXPECT_TRUE(more->FindSubControl(L"extend_hover")->IsVisible());
        EXPECT_FALSE(more->FindSubControl(L"extend")->IsVisible());
        CDuiRect main = menu.GetMajorMenu()->GetWindow()->GetWindowRect();
        CDuiRect sub = more->GetSubMenu()->GetWindow()->GetWindowRect();
        EXPECT_EQ(sub.left, main.left + more->GetPos().right + 2);
        // Posted again so that the choice is made in a later turn of the loop, after this callback
        // has finished its checks on the open submenu.
        skin::PostToUiThread([&] { Press(menu.FindMenuItem(L"log")); });
    });
    EXPECT_EQ(menu.TrackPopupMenu(nullptr, 10, 10), L"log");
    EXPECT_TRUE(sub_shown);
}

TEST_F(Menus, KeysMoveTheHotItemWrapAndSkipSeparators) {
    TessaryMenu menu(L"test_menu.xml");
    std::vector<std::wstring> hot;
    int opened = 0;
    menu.m_mapItemClick[L"open"] = [&] { ++opened; };
    skin::PostToUiThread([&] {
        CMenuUI* m = menu.GetMajorMenu();
        // Four items can become hot, so the fifth Down shows the wrap back to open; the Up after
        // the loop wraps the other way, to quit.
        for (int i = 0; i < 5; ++i) {
            m->HandleKey(skin::kVkDown);
            hot.push_back(m->GetHotItem()->GetName());
        }
        m->HandleKey(skin::kVkUp);
        hot.push_back(m->GetHotItem()->GetName());
        EXPECT_EQ(m->GetHotItem()->GetBkColor(), 0xFF1899EBu);
        // Moving the hot state away must also restore the background of the item that had it.
        EXPECT_EQ(menu.FindMenuItem(L"open")->GetBkColor(), 0xFFFFFFFFu);
        // The hot item is quit at this point, so the result open shows that the letter selects its
        // own item rather than the hot one.
        m->HandleKey('O');  // hot key: handler and choice
    });
    EXPECT_EQ(menu.TrackPopupMenu(nullptr, 10, 10), L"open");
    EXPECT_EQ(hot, (std::vector<std::wstring>{L"open", L"startstop", L"more", L"quit", L"open", L"quit"}));
    EXPECT_EQ(opened, 1);

    // Enter chooses without running the handler.
    skin::PostToUiThread([&] {
        CMenuUI* m = menu.GetMajorMenu();
        m->HandleKey(skin::kVkDown);
        m->HandleKey(skin::kVkReturn);
    });
    EXPECT_EQ(menu.TrackPopupMenu(nullptr, 10, 10), L"open");
    // The count stays at 1 from the first run: Enter returns the item's name, and the caller has
    // to act on it.
    EXPECT_EQ(opened, 1);
}

TEST_F(Menus, KeysAtTheMajorWindowGoToTheSubMenuShownLast) {
    TessaryMenu menu(L"test_menu.xml");
    skin::PostToUiThread([&] {
        skin::CWindowWnd* w = menu.GetMajorMenu()->GetWindow();
        // Three Downs reach more and Right opens its submenu. The last Down and Return are still
        // sent to the major window, yet they act on the submenu and choose log.
        for (std::uint32_t key : {skin::kVkDown, skin::kVkDown, skin::kVkDown, skin::kVkRight, skin::kVkDown,
                                  skin::kVkReturn})
            w->HandleKeyDown(key, 0);
    });
    EXPECT_EQ(menu.TrackPopupMenu(nullptr, 10, 10), L"log");
}

TEST_F(Menus, OwnerLosingTheActivationEndsTheMenu) {
    auto* owner = new TestForm(L"Owner", L"every_control.xml");
    auto* other = new TestForm(L"Other", L"every_control.xml");
    ASSERT_TRUE(owner->CreateForm(nullptr, L"o"));
    ASSERT_TRUE(other->CreateForm(nullptr, L"p"));
    owner->HandleActivate(true);
    TessaryMenu menu(L"test_menu.xml");
    // Another window's activation changes leave the menu open.
    skin::PostToUiThread([&] {
        other->HandleActivate(true);
        other->HandleActivate(false);
        // Choosing open by keyboard proves the menu was still tracking after the other window lost
        // its activation; otherwise the result would be null.
        menu.GetMajorMenu()->HandleKey(skin::kVkDown);
        menu.GetMajorMenu()->HandleKey(skin::kVkReturn);
    });
    EXPECT_EQ(menu.TrackPopupMenu(owner, 10, 10), L"open");
    // Only the window passed to TrackPopupMenu counts as owner, and its deactivation ends tracking
    // with the text null, as a cancel does.
    skin::PostToUiThread([&] { owner->HandleActivate(false); });
    EXPECT_EQ(menu.TrackPopupMenu(owner, 10, 10), L"null");
    owner->DestroyWindow();
    other->DestroyWindow();
}

// One menu object is tracked three times in a row, so each ending must leave it fit to be built
// and shown again.
TEST_F(Menus, EscapeOutsideClickAndQuitEndWithNull) {
    TessaryMenu menu(L"test_menu.xml");
    skin::PostToUiThread([&] { menu.GetMajorMenu()->GetWindow()->HandleKeyDown(skin::kVkEscape, 0); });
    EXPECT_EQ(menu.TrackPopupMenu(nullptr, 10, 10), L"null");
    skin::PostToUiThread([&] { menu.Cancel(); });
    EXPECT_EQ(menu.TrackPopupMenu(nullptr, 10, 10), L"null");
    skin::PostToUiThread([] { platform::PostQuitMessage(3); });
    EXPECT_EQ(menu.TrackPopupMenu(nullptr, 10, 10), L"null");
    EXPECT_EQ(PendingQuitCode(), 3);  // not swallowed: it waits for the program's loop
}

}  // namespace

namespace {

TEST_F(Menus, TheProgramsTrayMenuBuildsWithItsSubMenu) {
    CFormUI::SetSkinResource(ProgramSkin());
    TessaryMenu menu(L"tray_menu.xml");
    bool checked = false;
    skin::PostToUiThread([&] {
        CMenuUI* major = menu.GetMajorMenu();
        ASSERT_NE(major, nullptr);
        EXPECT_EQ(major->GetName(), L"taskbar");
        EXPECT_EQ(major->GetFixedWidth(), 150);
        EXPECT_EQ(major->GetFixedHeight(), 290);
        CMenuElementUI* extender = nullptr;
        for (int i = 0; i < major->GetCount(); ++i) {
            auto* item = static_cast<CMenuElementUI*>(major->GetItemAt(i)->GetInterface(L"MenuItem"));
            // Children that are not menu items give a null interface and are skipped; only real
            // items must carry a menu_label.
            if (!item) continue;
            EXPECT_NE(item->FindSubControl(L"menu_label"), nullptr) << platform::WideToUtf8(item->GetName());
            if (item->HasSubMenu()) extender = item;
        }
        ASSERT_NE(extender, nullptr);
        ASSERT_NE(extender->GetSubMenu(), nullptr);
        EXPECT_EQ(extender->GetSubMenu()->GetName(), L"more_set");
        // A failed ASSERT returns from this callback only, so the flag is set after the last check
        // to prove that the whole body ran.
        checked = true;
        // Nothing is chosen here, so the menu has to be cancelled for TrackPopupMenu to return.
        menu.Cancel();
    });
    EXPECT_EQ(menu.TrackPopupMenu(nullptr, 10, 10), L"null");
    EXPECT_TRUE(checked);
    CFormUI::SetSkinResource(TestSkin());
}

}  // namespace
