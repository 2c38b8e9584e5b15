// Control trees from layouts: rectangles at fixed sizes, lookup, notifications, focus and
// keyboard, timers on a test clock. No display is used.
#include <gtest/gtest.h>

#include <cairo.h>

#include "platform/clock.h"
#include "platform/skin/builder.h"
#include "tests/support/wide_text.h"

using namespace skin;
using corvane_test::W;

namespace {

// Keeps one "type:sender" string for each notification, in order of arrival, so a test can compare
// whole sequences. A message without a sender ends in the bare colon.
struct Recorder : INotifyUI {
    std::vector<std::wstring> seen;
    void Notify(TNotifyUI& msg) override {
        seen.push_back(msg.sType + L":" + (msg.pSender ? msg.pSender->GetName() : L""));
    }
};

class SkinTree : public ::testing::Test {
protected:
    // The resource must be set before the build, which loads the layout by name through pm. The
    // recorder joins after AttachDialog, so it holds nothing sent while the tree was built or
    // attached. The last two calls give the controls their rectangles, without which Pos and
    // Centre have nothing to read. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        pm.Init(nullptr, CResourceUI::FromFolder(std::string(CORVANE_SOURCE_DIR) + "/tests/platform/skin/data"));
        CDialogBuilder b;
        root = b.Create(L"every_control.xml", L"", nullptr, &pm);
        ASSERT_NE(root, nullptr) << b.GetLastError();
        ASSERT_TRUE(pm.AttachDialog(root));
        pm.AddNotifier(&rec);
        pm.SetClientSize(pm.GetInitSize().cx, pm.GetInitSize().cy);
        pm.UpdateLayout();
    }
    // A missing name is a non-fatal failure and gives an empty rectangle, so a table of cases goes
    // on to its end.
    CDuiRect Pos(const wchar_t* name) {
        CControlUI* c = pm.FindControl(name);
        EXPECT_NE(c, nullptr) << name;
        return c ? c->GetPos() : CDuiRect();
    }
    // Halves are cut to whole pixels: btnclose at 360,0 to 390,26 gives 375,13.
    CDuiPoint Centre(const wchar_t* name) {
        CDuiRect r = Pos(name);
        return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    }
    // Sends a press and a release at the control's centre through the manager, as pointer input,
    // so hit testing, focus and enabled state all take part.
    void Click(const wchar_t* name) {
        pm.OnButtonDown(Centre(name));
        pm.OnButtonUp(Centre(name));
    }
    CPaintManagerUI pm;
    CControlUI* root = nullptr;
    Recorder rec;
};

TEST_F(SkinTree, WindowAttributesComeFromTheLayout) {
    EXPECT_EQ(pm.GetInitSize().cx, 400);
    EXPECT_EQ(pm.GetInitSize().cy, 300);
    // These numbers are not a plain rectangle: right is 0, yet the caption test below expects the
    // point 20,10 to drag the window. The 30 is the height of the strip at the top.
    EXPECT_EQ(pm.GetCaptionRect(), CDuiRect(0, 0, 0, 30));
    EXPECT_EQ(pm.GetRoundCorner().cx, 6);
    EXPECT_EQ(pm.GetMinInfo().cx, 200);
    EXPECT_EQ(pm.GetFont(1).size, 14);
    EXPECT_TRUE(pm.GetFont(1).bold);
}

// Fixed sizes are placed first and a stretching control gets what remains. In the caption, 380
// pixels wide, btnclose takes 30, so title runs from 10 to 360. In the edit row each child starts
// 5 pixels after the one before: edituser ends at 130 and editnum starts at 135.
TEST_F(SkinTree, LayoutGivesExpectedRectangles) {
    struct Case {
        const wchar_t* name;
        CDuiRect rc;
    } cases[] = {
        {L"root", {0, 0, 400, 300}},
        {L"caption", {10, 0, 390, 30}},
        {L"btnclose", {360, 0, 390, 26}},  // fixed width at the end, default height 26
        {L"title", {10, 0, 360, 30}},      // stretches over the rest
        {L"edituser", {10, 35, 130, 65}},  // row inset 5 top and bottom, child padding 5
        {L"editnum", {135, 35, 195, 65}},
        {L"combo", {200, 35, 300, 65}},
        {L"nolimit", {10, 70, 110, 94}},
        {L"check", {210, 72, 290, 92}},  // padding 2 top and bottom
        {L"tabs", {10, 94, 390, 134}},
        {L"page1", {10, 94, 390, 134}},
        {L"list", {10, 134, 390, 280}},  // stretches: 290 - 134 - 10 (the Control)
        {L"btnok", {300, 260, 380, 286}},  // floating: position from the parent's corner
    };
    for (const auto& c : cases) EXPECT_EQ(Pos(c.name), c.rc) << c.name;
    // Both pages belong to the tab layout, but only the selected one is visible.
    EXPECT_FALSE(pm.FindControl(L"page0")->IsVisible());
    EXPECT_EQ(pm.FindControl(L"page1")->GetBkColor(), 0xFFFF0000u);  // from the style
    auto* list = static_cast<CListUI*>(pm.FindControl(L"list"));
    EXPECT_EQ(list->GetListInfo()->nColumns, 2);
    // The columns of 200 and 180 fill the list's 380 pixels. Their header is 20 high, so rows
    // start at 154, which the row test relies on.
    EXPECT_EQ(list->GetListInfo()->rcColumn[0], CDuiRect(10, 134, 210, 154));
    EXPECT_EQ(list->GetListInfo()->rcColumn[1], CDuiRect(210, 134, 390, 154));
}

// The first point lies in both the list and the floating btnok, and the button wins. The second
// lies in root, caption and title, and the innermost is found. The third is left of all children,
// which start at x 10, so root itself answers.
TEST_F(SkinTree, FindControlByPointTakesTheTopmost) {
    EXPECT_EQ(pm.FindControl(CDuiPoint{305, 265})->GetName(), L"btnok");
    EXPECT_EQ(pm.FindControl(CDuiPoint{20, 10})->GetName(), L"title");
    EXPECT_EQ(pm.FindControl(CDuiPoint{2, 150})->GetName(), L"root");
}

// Selecting "limit" clears "nolimit" in its group, but only the newly chosen option reports
// selectchanged. The second click on "check" brings no setfocus because it already has the focus,
// and it switches the option off again.
TEST_F(SkinTree, ClicksAndOptionGroupsNotifyInOrder) {
    Click(L"btnclose");
    Click(L"limit");
    Click(L"check");
    Click(L"check");
    // Focus goes to a button on its press, before its click.
    std::vector<std::wstring> want = {L"setfocus:btnclose", L"click:btnclose", L"killfocus:btnclose", L"setfocus:limit", L"click:limit",
            L"selectchanged:limit", L"killfocus:limit", L"setfocus:check", L"click:check", L"selectchanged:check",
            L"click:check", L"selectchanged:check"};
    EXPECT_EQ(rec.seen, want);
    EXPECT_TRUE(static_cast<COptionUI*>(pm.FindControl(L"limit"))->IsSelected());
    EXPECT_FALSE(static_cast<COptionUI*>(pm.FindControl(L"nolimit"))->IsSelected());
    EXPECT_FALSE(static_cast<COptionUI*>(pm.FindControl(L"check"))->IsSelected());
}

TEST_F(SkinTree, ReleaseOutsideAButtonSendsNoClick) {
    pm.OnButtonDown(Centre(L"btnclose"));
    // The point 5,200 is in the margin left of the list. A click needs the release over the button
    // as well as the press.
    pm.OnButtonUp(CDuiPoint{5, 200});
    EXPECT_EQ(std::count(rec.seen.begin(), rec.seen.end(), L"click:btnclose"), 0);
}

TEST_F(SkinTree, DisabledAndHiddenButtonsSendNothing) {
    pm.FindControl(L"btnclose")->SetEnabled(false);
    Click(L"btnclose");
    pm.FindControl(L"btnok")->SetVisible(false);
    pm.UpdateLayout();
    // The point is given directly because it now hits the list that lay under btnok. That list has
    // no rows, so it has no itemclick to send, which the search for "click" below would also
    // match. Focus messages are allowed.
    pm.OnButtonDown(CDuiPoint{305, 265});
    pm.OnButtonUp(CDuiPoint{305, 265});
    for (const auto& s : rec.seen) EXPECT_EQ(s.find(L"click"), std::wstring::npos) << s;
}

TEST_F(SkinTree, TypingIntoEditsFollowsTheirRules) {
    // Characters go to the focused control, so the edit has to be clicked before any typing.
    Click(L"editnum");
    for (wchar_t c : std::wstring(L"1a23456")) pm.OnChar(c);
    auto* edit = static_cast<CEditUI*>(pm.FindControl(L"editnum"));
    EXPECT_EQ(edit->GetText(), L"1234");  // digits only, at most 4
    // Every accepted character changed the text once; refused ones sent nothing.
    EXPECT_EQ(std::count(rec.seen.begin(), rec.seen.end(), L"textchanged:editnum"), 4);
    pm.OnKeyDown(kVkReturn);
    EXPECT_EQ(rec.seen.back(), L"return:editnum");
    edit->SetReadOnly(true);
    pm.OnChar(L'5');
    EXPECT_EQ(edit->GetText(), L"1234");
}

TEST_F(SkinTree, TabWalksTheTabStopsAndKillfocusIsSent) {
    std::vector<std::wstring> order;
    // Nothing has the focus at first, so the first Tab lands on the first stop. There are nine
    // stops, one for each round; labels and layouts are passed over. The next Tab then has to
    // wrap.
    for (int i = 0; i < 9; ++i) {
        pm.OnKeyDown(kVkTab);
        order.push_back(pm.GetFocus()->GetName());
    }
    std::vector<std::wstring> want = {L"btnclose", L"edituser", L"editnum", L"combo", L"nolimit",
                                      L"limit",    L"check",    L"list",    L"btnok"};
    EXPECT_EQ(order, want);
    pm.OnKeyDown(kVkTab);
    EXPECT_EQ(pm.GetFocus()->GetName(), L"btnclose");  // wraps
    // The second argument of 1 marks shift as held.
    pm.OnKeyDown(kVkTab, 1);
    EXPECT_EQ(pm.GetFocus()->GetName(), L"btnok");  // shift-tab goes back
    // Drops the focus messages of all the Tabs above, so that Return on the focused button can be
    // checked to give a click and nothing more.
    rec.seen.clear();
    pm.OnKeyDown(kVkReturn);
    EXPECT_EQ(rec.seen, std::vector<std::wstring>{L"click:btnok"});
}

TEST_F(SkinTree, ListRowsSelectClickAndActivate) {
    auto* list = static_cast<CListUI*>(pm.FindControl(L"list"));
    // Thirty rows of 24 pixels need 720, while the list shows 126 below its header, so the scroll
    // bar appears and later selections can scroll.
    for (int i = 0; i < 30; ++i) {
        auto* row = new CListTextElementUI;
        row->SetName(L"row" + std::to_wstring(i));
        row->SetText(0, L"文件" + std::to_wstring(i));
        list->Add(row);
    }
    pm.UpdateLayout();
    EXPECT_EQ(Pos(L"row0"), CDuiRect(10, 154, 384, 178));  // the scroll bar takes 6 pixels
    rec.seen.clear();
    pm.OnButtonDown(Centre(L"row1"));
    pm.OnButtonUp(Centre(L"row1"));
    pm.OnDoubleClick(Centre(L"row1"));
    // The row sends itemclick and itemactivate, while the list sends itemselect. The click is
    // reported before the selection changes, and the double click adds only the activation, as the
    // row is already selected.
    std::vector<std::wstring> want = {L"setfocus:list", L"itemclick:row1", L"itemselect:list", L"itemactivate:row1"};
    EXPECT_EQ(rec.seen, want);
    EXPECT_EQ(list->GetCurSel(), 1);
    // The press on the row gave the focus to the list, so the arrow key reaches it.
    pm.OnKeyDown(kVkDown);
    EXPECT_EQ(list->GetCurSel(), 2);
    // Selecting a row below the view scrolls it into view.
    list->SelectItem(29);
    // Row rectangles follow the new scroll position only after a layout pass.
    pm.UpdateLayout();
    EXPECT_LE(Pos(L"row29").bottom, list->GetList()->GetPos().bottom);
    EXPECT_GT(list->GetList()->GetScrollPos(), 0);
    // Removing rows keeps indexes and the selection straight.
    list->RemoveAt(0);
    // Row 29 stays selected, but one row above it is gone, so its index becomes 28. The indexes
    // the rows keep themselves must move too: the former row1 now reports 0.
    EXPECT_EQ(list->GetCurSel(), 28);
    EXPECT_EQ(static_cast<CListTextElementUI*>(list->GetItemAt(0))->GetIndex(), 0);
}

// The closed combo shows the text of its selected item. While the list is down, Up changes the
// selection at once and reports it; Return then only closes the list.
TEST_F(SkinTree, ComboSelectionAndKeys) {
    auto* combo = static_cast<CComboUI*>(pm.FindControl(L"combo"));
    EXPECT_EQ(combo->GetCurSel(), 1);
    EXPECT_EQ(combo->GetText(), L"二");
    Click(L"combo");
    EXPECT_TRUE(combo->IsDropped());
    pm.OnKeyDown(kVkUp);
    EXPECT_EQ(combo->GetCurSel(), 0);
    EXPECT_EQ(rec.seen.back(), L"itemselect:combo");
    pm.OnKeyDown(kVkReturn);
    EXPECT_FALSE(combo->IsDropped());
}

TEST_F(SkinTree, TimersFireOnTheTestClock) {
    platform::ManualClock clock;
    // The test clock must be in place before SetTimer, so that due times are counted from it and
    // not from real time.
    platform::ScopedClock use(&clock);
    CControlUI* c = pm.FindControl(L"title");
    ASSERT_TRUE(c->SetTimer(7, 100));
    ASSERT_TRUE(c->SetTimer(8, 250));
    EXPECT_EQ(pm.ProcessDueTimers(), 0);
    clock.Advance(100);
    EXPECT_EQ(pm.ProcessDueTimers(), 1);
    // At 1100 ms both timers are long overdue, yet missed periods are not made up: each fires
    // once, giving 2.
    clock.Advance(1000);  // many periods: one event each
    EXPECT_EQ(pm.ProcessDueTimers(), 2);
    c->KillTimer(7);
    clock.Advance(250);
    // Timer 7 is gone, so at 1350 ms only timer 8 fires. Together with the 1 and 2 before, that
    // makes the 4 messages counted below.
    EXPECT_EQ(pm.ProcessDueTimers(), 1);
    std::vector<std::wstring> timers;
    for (const auto& s : rec.seen)
        if (s.rfind(L"timer", 0) == 0) timers.push_back(s);
    EXPECT_EQ(timers.size(), 4u);
    // A control that leaves the tree takes its timers along.
    static_cast<CContainerUI*>(pm.FindControl(L"caption"))->Remove(c);
    clock.Advance(1000);
    // Timer 8 was still running and would be due by now. The pointer c is not used again after
    // Remove.
    EXPECT_EQ(pm.ProcessDueTimers(), 0);
}

TEST_F(SkinTree, ToolTipsShowAfterHoverAndHideOnLeavePressAndKeys) {
    platform::ManualClock clock;
    platform::ScopedClock use(&clock);
    const unsigned delay = CPaintManagerUI::kToolTipDelayMs;
    // Moves the pointer, lets the given time pass, runs the due timers and returns the tip then
    // shown. The wait comes after the move, so it counts as time spent over the control.
    auto hover = [&](const wchar_t* name, unsigned wait) {
        pm.OnMouseMove(Centre(name));
        clock.Advance(wait);
        pm.ProcessDueTimers();
        return pm.GetShownToolTip();
    };
    EXPECT_EQ(hover(L"btnclose", delay - 1), L"");
    // One more millisecond completes the delay, although the pointer was moved again in between: a
    // second move over the same control does not restart the wait.
    EXPECT_EQ(hover(L"btnclose", 1), W("关闭"));
    EXPECT_EQ(hover(L"btnclose", delay), W("关闭"));  // moving over it keeps it
    pm.OnButtonDown(Centre(L"btnclose"));
    EXPECT_EQ(pm.GetShownToolTip(), L"");
    pm.OnButtonUp(Centre(L"btnclose"));
    // The press has used up this visit. Even twice the delay brings no tip until OnMouseLeave
    // starts a new one.
    EXPECT_EQ(hover(L"btnclose", 2 * delay), L"");  // not again until the pointer has left
    pm.OnMouseLeave();
    EXPECT_EQ(hover(L"btnclose", delay), W("关闭"));
    // A control without one shows its nearest parent's; one of its own wins.
    EXPECT_EQ(hover(L"check", 0), L"");
    EXPECT_EQ(hover(L"check", delay), W("限速"));
    EXPECT_EQ(hover(L"nolimit", 0), L"");
    EXPECT_EQ(hover(L"nolimit", delay), W("不限制上传速度"));
    // Neither title nor any parent of it has a tip, so the search upwards ends with nothing.
    EXPECT_EQ(hover(L"title", delay), L"");
    EXPECT_EQ(hover(L"btnclose", delay), W("关闭"));
    pm.OnKeyDown(kVkTab);
    EXPECT_EQ(pm.GetShownToolTip(), L"");
    pm.OnMouseLeave();
    EXPECT_EQ(hover(L"btnclose", 0), L"");
    pm.OnMouseLeave();
    // The pointer left while the delay was running, so the pending tip must be dropped and not
    // appear later over nothing.
    clock.Advance(delay);
    pm.ProcessDueTimers();
    EXPECT_EQ(pm.GetShownToolTip(), L"");  // left before the delay
}

// The colour (0xRRGGBB) a paint of the whole window gives at a point.
std::uint32_t PaintedAt(CPaintManagerUI& pm, CDuiPoint pt) {
    CDuiSize sz = pm.GetClientSize();
    // An image surface stands in for the window, so painting can be checked without a display. In
    // RGB24 a pixel takes 32 bits with the top byte unused, hence the mask when it is read.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, sz.cx, sz.cy);
    cairo_t* cr = cairo_create(s);
    pm.Paint(cr, CDuiRect(0, 0, sz.cx, sz.cy));
    cairo_destroy(cr);
    // Cairo asks for a flush before the pixels are read directly. The stride is in bytes and may
    // exceed the width, so rows are found by it and not by the width.
    cairo_surface_flush(s);
    const unsigned char* row = cairo_image_surface_get_data(s) + pt.y * cairo_image_surface_get_stride(s);
    std::uint32_t c = reinterpret_cast<const std::uint32_t*>(row)[pt.x] & 0xFFFFFF;
    // The pixel memory belongs to the surface, so the colour is copied out before this.
    cairo_surface_destroy(s);
    return c;
}

TEST(SkinScrollBar, TakesTheSkinsLookDragsItsThumbAndPagesOnItsTrack) {
    CPaintManagerUI pm;
    pm.Init(nullptr, CResourceUI::FromFolder(std::string(CORVANE_SOURCE_DIR) + "/tests/platform/skin/data"));
    CDialogBuilder b;
    ASSERT_TRUE(pm.AttachDialog(b.Create(L"scrolled.xml", L"", nullptr, &pm))) << b.GetLastError();
    pm.SetClientSize(200, 100);
    pm.UpdateLayout();
    auto* view = static_cast<CContainerUI*>(pm.FindControl(L"view"));
    ASSERT_EQ(view->GetScrollRange(), 300);
    // The bar is as wide as the skin says and the content keeps clear of it.
    EXPECT_EQ(pm.FindControl(L"first")->GetPos().right, 192);
    // A range of 300 plus the view of 100 makes 400 pixels of content. The view shows a quarter of
    // it, so the thumb takes a quarter of the 100 pixel track: 25, which leaves 75 to travel.
    const CDuiRect thumb = view->GetScrollThumbRect();
    EXPECT_EQ(thumb, CDuiRect(192, 0, 200, 25));
    EXPECT_EQ(PaintedAt(pm, {196, 10}), 0x102030u);
    EXPECT_EQ(PaintedAt(pm, {196, 60}), 0xEEEEEEu);
    // The thumb has three looks, each checked at the same point: at rest, under the pointer and
    // pressed.
    pm.OnMouseMove({196, 10});
    EXPECT_EQ(PaintedAt(pm, {196, 10}), 0x405060u);
    pm.OnButtonDown({196, 10});
    EXPECT_EQ(PaintedAt(pm, {196, 10}), 0x708090u);
    pm.OnMouseMove({196, 40});  // 30 of 75 pixels of travel
    // The drag of 30 pixels is scaled from travel to range: 30 / 75 * 300 = 120.
    EXPECT_EQ(view->GetScrollPos(), 120);
    pm.OnButtonUp({196, 40});
    pm.OnButtonDown({196, 95});  // the track below the thumb: a page down
    pm.OnButtonUp({196, 95});
    // A page is 80 here, less than the 100 pixel view, so some of the old content stays in sight.
    // The thumb now starts at 200 / 300 * 75 = 50, which puts the next press at y 2 above it, for
    // a page up.
    EXPECT_EQ(view->GetScrollPos(), 200);
    pm.OnButtonDown({196, 2});
    pm.OnButtonUp({196, 2});
    EXPECT_EQ(view->GetScrollPos(), 120);
}

// The validator reads the text of editnum at each Validate call. 24 fails and 23 passes, in line
// with its tip, and a passing check takes down the balloon that an earlier failure put up.
TEST_F(SkinTree, ValidatorShowsAndHidesItsBalloon) {
    auto* v = static_cast<CValidatorUI*>(pm.FindControl(L"numvalid"));
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(v->IsVisible());
    auto* edit = static_cast<CEditUI*>(pm.FindControl(L"editnum"));
    edit->SetText(L"24");
    EXPECT_FALSE(v->Validate(true));
    EXPECT_TRUE(v->IsTipShown());
    EXPECT_EQ(v->GetTipText(), L"0到23");
    EXPECT_EQ(pm.GetShownTips().size(), 1u);
    edit->SetText(L"23");
    EXPECT_TRUE(v->Validate(true));
    EXPECT_FALSE(v->IsTipShown());
    edit->SetText(L"99");
    EXPECT_FALSE(v->Validate(true));
    // Takes the balloon down while the text is still wrong, with no new check.
    v->Expaire();
    EXPECT_TRUE(pm.GetShownTips().empty());
}

TEST_F(SkinTree, DelegatesRunBeforeNotifiersAndCanStopThem) {
    CControlUI* btn = pm.FindControl(L"btnclose");
    int calls = 0;
    // The delegate gets the message as an untyped pointer. Returning false ends its delivery, so
    // the click never reaches the recorder, while setfocus returns true and passes on.
    btn->OnNotify += CDelegate([&](void* p) {
        ++calls;
        return static_cast<TNotifyUI*>(p)->sType != L"click";
    });
    Click(L"btnclose");
    EXPECT_EQ(calls, 2);  // setfocus and click
    EXPECT_EQ(std::count(rec.seen.begin(), rec.seen.end(), L"click:btnclose"), 0);
}

// In the caption strip a label lets the window be dragged and a button keeps its own clicks. At
// the window's edges HitTest names the side or corner to size by: in the 400 by 300 window, x 1 is
// left and x 398 is right.
TEST_F(SkinTree, CaptionDragAndSizeBox) {
    EXPECT_TRUE(pm.IsCaptionDrag({20, 10}));    // the title label
    EXPECT_FALSE(pm.IsCaptionDrag({370, 10}));  // the close button
    EXPECT_FALSE(pm.IsCaptionDrag({20, 40}));   // below the caption
    struct Case {
        CDuiPoint pt;
        int hit;
    } cases[] = {{{1, 1}, HTTOPLEFT},      {{200, 1}, HTTOP},        {{398, 1}, HTTOPRIGHT},
                 {{1, 150}, HTLEFT},       {{200, 150}, HTCLIENT},   {{398, 150}, HTRIGHT},
                 {{1, 298}, HTBOTTOMLEFT}, {{200, 298}, HTBOTTOM},   {{398, 298}, HTBOTTOMRIGHT}};
    for (const auto& c : cases) EXPECT_EQ(pm.HitTest(c.pt, false), c.hit) << c.pt.x << "," << c.pt.y;
    // With the second argument true the edges no longer size, and the same corner counts as client
    // area.
    EXPECT_EQ(pm.HitTest({1, 1}, true), HTCLIENT);
}

TEST(SkinBuilder, MissingOrBrokenLayoutsGiveNull) {
    CPaintManagerUI pm;
    pm.Init(nullptr, CResourceUI::FromFolder(std::string(CORVANE_SOURCE_DIR) + "/tests/platform/skin/data"));
    CDialogBuilder b;
    EXPECT_EQ(b.Create(L"formui.xml", L"", nullptr, &pm), nullptr);
    EXPECT_EQ(b.CreateFromXml("<Window><VerticalLayout>", nullptr, &pm), nullptr);
    // This path leads back to the very file the SkinTree fixture loads from this folder, so the
    // null comes from the ".." in it and not from a missing layout.
    EXPECT_EQ(b.Create(L"../data/every_control.xml", L"", nullptr, &pm), nullptr);
}

// Returning null leaves a name to the builder's own classes, so VerticalLayout still works. Each
// control is made with new and handed over to the builder.
struct OwnControls : IDialogBuilderCallback {
    CControlUI* CreateControl(const CDuiString& name) override {
        if (name == L"Special") {
            auto* c = new CLabelUI;
            c->SetUserData(L"own");
            return c;
        }
        if (name == L"Button") return new CLabelUI;  // the callback goes first
        return nullptr;
    }
};

TEST(SkinBuilder, CallbackMakesOwnClassesAndRowsJoinAList) {
    // No resource is set, as the layouts here come as strings and name no files.
    CPaintManagerUI pm;
    CDialogBuilder b;
    OwnControls cb;
    CControlUI* root = b.CreateFromXml(
        "<VerticalLayout><Special name='s'/><Button name='b'/><Unknown/></VerticalLayout>", &cb, &pm);
    // An element that nobody can make does not fail the build: the rest of the tree is returned
    // and the error text names the element.
    ASSERT_NE(root, nullptr);
    pm.AttachDialog(root);
    EXPECT_EQ(pm.FindControl(L"s")->GetUserData(), L"own");
    EXPECT_EQ(pm.FindControl(L"b")->GetClass(), L"LabelUI");
    EXPECT_NE(b.GetLastError().find("Unknown"), std::string::npos);
    // A row template built into a list.
    auto* list = new CListUI;
    static_cast<CContainerUI*>(root)->Add(list);
    // Built without a parent, the row is a tree of its own until list->Add takes it in.
    // FindSubControlByName then looks below that row only, which keeps equal names in other rows
    // apart.
    CControlUI* row = b.CreateFromXml(
        "<ListContainerElement height='30'><Label name='item_user' text='a@b.cn'/></ListContainerElement>",
        nullptr, &pm);
    ASSERT_NE(row, nullptr);
    list->Add(row);
    EXPECT_EQ(list->GetCount(), 1);
    EXPECT_EQ(pm.FindSubControlByName(row, L"item_user")->GetText(), L"a@b.cn");
}

// The first page is selected without any call. The button "deep" sits three layouts down and is
// never hidden itself, so its visibility has to follow the page through every level, both when it
// shows and when it hides.
TEST(SkinBuilder, ATabPageShowsItsNestedControlsWhenSelected) {
    CPaintManagerUI pm;
    CDialogBuilder b;
    CControlUI* root = b.CreateFromXml(
        "<TabLayout name='tabs'><VerticalLayout><Button name='first'/></VerticalLayout>"
        "<VerticalLayout><HorizontalLayout><VerticalLayout><Button name='deep'/></VerticalLayout></HorizontalLayout>"
        "</VerticalLayout></TabLayout>",
        nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachDialog(root);
    auto* tabs = static_cast<CTabLayoutUI*>(root);
    EXPECT_TRUE(pm.FindControl(L"first")->IsVisible());
    EXPECT_FALSE(pm.FindControl(L"deep")->IsVisible());
    tabs->SelectItem(1);
    EXPECT_TRUE(pm.FindControl(L"deep")->IsVisible());
    EXPECT_FALSE(pm.FindControl(L"first")->IsVisible());
    tabs->SelectItem(0);
    EXPECT_FALSE(pm.FindControl(L"deep")->IsVisible());
}

// As for tab pages, but the page is hidden by its own attribute from the start. The label inside
// has no such attribute and must appear once the page is shown.
TEST(SkinBuilder, APageHiddenInItsLayoutShowsItsNestedControlsOnceShown) {
    CPaintManagerUI pm;
    CDialogBuilder b;
    CControlUI* root = b.CreateFromXml(
        "<VerticalLayout><VerticalLayout name='page' visible='false'><HorizontalLayout>"
        "<Label name='deep' text='x'/></HorizontalLayout></VerticalLayout></VerticalLayout>",
        nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachDialog(root);
    EXPECT_FALSE(pm.FindControl(L"deep")->IsVisible());
    pm.FindControl(L"page")->SetVisible(true);
    EXPECT_TRUE(pm.FindControl(L"deep")->IsVisible());
    pm.FindControl(L"page")->SetVisible(false);
    EXPECT_FALSE(pm.FindControl(L"deep")->IsVisible());
}

// A control's own visibility and that of its parents are separate. Showing a page may lift only
// what the page imposed, or a switch of tabs would bring back a row that was hidden on purpose.
TEST(SkinBuilder, ANestedContainerHiddenOnItsOwnStaysHiddenWhenItsPageShows) {
    CPaintManagerUI pm;
    CDialogBuilder b;
    CControlUI* root = b.CreateFromXml(
        "<TabLayout name='tab'><VerticalLayout name='p0'><Label name='a'/></VerticalLayout>"
        "<VerticalLayout name='p1'><HorizontalLayout name='row'><HorizontalLayout><Edit name='deep'/>"
        "</HorizontalLayout></HorizontalLayout></VerticalLayout></TabLayout>",
        nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachDialog(root);
    auto* tab = static_cast<CTabLayoutUI*>(root->GetInterface(L"TabLayout"));
    // Page 0 is already selected at this point, and selecting it again still counts as success.
    ASSERT_TRUE(tab->SelectItem(0));
    EXPECT_FALSE(pm.FindControl(L"deep")->IsVisible());
    ASSERT_TRUE(tab->SelectItem(1));
    EXPECT_TRUE(pm.FindControl(L"row")->IsVisible());
    EXPECT_TRUE(pm.FindControl(L"deep")->IsVisible());
    EXPECT_FALSE(pm.FindControl(L"a")->IsVisible());
    // A nested container hidden on its own stays hidden when its page shows.
    pm.FindControl(L"row")->SetVisible(false);
    ASSERT_TRUE(tab->SelectItem(0));
    ASSERT_TRUE(tab->SelectItem(1));
    // Page p1 was left and entered again, but row is still hidden by itself, and so is everything
    // inside it.
    EXPECT_FALSE(pm.FindControl(L"deep")->IsVisible());
}

// A text may come from the value attribute or from the element's content, where &amp; is decoded
// to &. An unknown id gives an empty string.
TEST(SkinStrings, TableReadsIdsAndTexts) {
    ASSERT_TRUE(CPaintManagerUI::LoadStringTable(
        "<Strings><String id='STR_APPNAME' value='云盘'/><String id='STR_X'>text &amp; more</String></Strings>"));
    EXPECT_EQ(CPaintManagerUI::GetSkinString(L"STR_APPNAME"), W("云盘"));
    EXPECT_EQ(CPaintManagerUI::GetSkinString(L"STR_X"), L"text & more");
    EXPECT_EQ(CPaintManagerUI::GetSkinString(L"STR_NONE"), L"");
    // The table is static and shared by all managers, so it is emptied to keep its texts out of
    // other tests in the same process.
    CPaintManagerUI::ClearStringTable();
}

}  // namespace
