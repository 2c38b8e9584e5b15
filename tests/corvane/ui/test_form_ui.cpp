// The form base without a display: registry, modal loops and their results, nesting, quit
// requests, Escape, posted calls, and the message box's buttons, results and size.
#include <gtest/gtest.h>

#include <cairo.h>

#include <thread>

#include "corvane/ui/MessageBox.h"
#include "platform/skin/render.h"
#include "tests/corvane/ui/form_test_support.h"

using namespace corvane_test;

namespace {

// Ownership rules the tests follow: a form that was never created is deleted by hand, one that was
// created but not run modally ends with DestroyWindow, which also deletes it, and one run by
// ShowModal needs neither. TearDown fails if a form is still registered.
class FormUi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        CFormUI::SetSkinResource(TestSkin());
    }
    void TearDown() override {
        // Pending work runs first, so that forms on their way out are not reported.
        Settle();
        EXPECT_TRUE(CFormUI::GetFormList().empty()) << "forms left behind";
    }
};

// Supplies a class name but no layout of its own, which is the case the next test needs.
struct NoSkinForm : CFormUI {
    CDuiString GetWindowClassName() const override { return L"NoSkin"; }
};

TEST_F(FormUi, FormWithoutItsOwnLayoutIsNotCreated) {
    auto* f = new NoSkinForm;
    // Creation fails, so no modal loop starts and the result is -1. As no window ever existed to
    // take the form with it, the test still owns the object.
    EXPECT_EQ(f->DoModal(nullptr, L"x"), -1);
    delete f;
}

// The forms here are only constructed, never created, and are found all the same: registration
// comes with the object. Two share a name, and the older answers until it is deleted. The lookup
// is case-sensitive, and a form that is not running modally is not a modal form.
TEST_F(FormUi, RegistryFindsByClassNameOldestFirst) {
    auto* a = new TestForm(L"LoginDlg", L"every_control.xml");
    auto* b = new TestForm(L"LoginDlg", L"every_control.xml");
    auto* c = new TestForm(L"AboutDlg", L"every_control.xml");
    EXPECT_EQ(CFormUI::FindFormByClassName(L"LoginDlg"), a);
    EXPECT_EQ(CFormUI::FindFormByClassName(L"AboutDlg"), c);
    EXPECT_EQ(CFormUI::FindFormByClassName(L"logindlg"), nullptr);
    EXPECT_EQ(CFormUI::FindModalForm(), nullptr);
    delete a;
    EXPECT_EQ(CFormUI::FindFormByClassName(L"LoginDlg"), b);
    delete b;
    delete c;
}

TEST_F(FormUi, ModalLoopReturnsTheButtonsResult) {
    auto* f = new TestForm(L"T", L"every_control.xml");
    ASSERT_TRUE(f->CreateForm(nullptr, L"t"));
    // Posted before ShowModal, which blocks; the call then runs inside the modal loop. The button
    // ends the loop with 1, a plain Close with 2.
    CFormUI::PostInvoke(f, [f] { f->Click(L"btnok"); });
    EXPECT_EQ(f->ShowModal(), 1);
    auto* g = new TestForm(L"T", L"every_control.xml");
    ASSERT_TRUE(g->CreateForm(nullptr, L"t"));
    CFormUI::PostInvoke(g, [g] { g->Close(); });
    EXPECT_EQ(g->ShowModal(), 2);
}

// Three loops are stacked: outer, inner, then the message box. Each step is posted to the form
// whose loop will run it, and results come back innermost first: IDYES, then 1, then 7. The locals
// captured by reference stay alive because the outermost ShowModal returns last.
TEST_F(FormUi, NestedModalFormsAndTheMessageBoxOwner) {
    auto* outer = new TestForm(L"Outer", L"every_control.xml");
    ASSERT_TRUE(outer->CreateForm(nullptr, L"o"));
    int inner_result = 0, box_result = 0;
    CFormUI* modal_seen = nullptr;
    skin::CWindowWnd* box_parent = nullptr;
    CFormUI::PostInvoke(outer, [&] {
        EXPECT_EQ(CFormUI::FindModalForm(), outer);
        auto* inner = new TestForm(L"Inner", L"every_control.xml");
        ASSERT_TRUE(inner->CreateForm(outer, L"i"));
        CFormUI::PostInvoke(inner, [&, inner] {
            modal_seen = CFormUI::FindModalForm();
            // A form's parent is disabled while the form runs modally and enabled again
            // afterwards, which the check after inner's ShowModal confirms.
            EXPECT_FALSE(outer->IsWindowEnabled());
            // A message box opened now belongs to the newer modal form.
            CFormUI::PostInvoke(inner, [&] {
                auto* box = static_cast<CMessageBox*>(CFormUI::FindFormByClassName(L"MessageBox"));
                ASSERT_NE(box, nullptr);
                box_parent = box->GetParentWnd();
                box->EndModal(IDYES);
            });
            // The outer form is passed as owner on purpose: the box must still attach itself to
            // the newer modal form.
            box_result = ShowMessageBox(L"?", outer, L"t", MB_YESNO);
            inner->Click(L"btnok");
        });
        inner_result = inner->ShowModal();
        EXPECT_TRUE(outer->IsWindowEnabled());
        outer->EndModal(7);
    });
    EXPECT_EQ(outer->ShowModal(), 7);
    EXPECT_EQ(inner_result, 1);
    EXPECT_EQ(box_result, IDYES);
    // The forms are gone by now, so these pointers are only compared, never followed.
    EXPECT_NE(modal_seen, outer);
    EXPECT_NE(box_parent, outer);
    EXPECT_EQ(box_parent, modal_seen);
}

// The quit request is posted while two modal loops are running. Both must end with 2, as if
// closed, and the code 5 must remain pending; a loop that consumed it would leave the program's
// own loop running.
TEST_F(FormUi, QuitInsideNestedModalLoopsEndsThemAndTheProgramLoop) {
    auto* outer = new TestForm(L"Outer", L"every_control.xml");
    ASSERT_TRUE(outer->CreateForm(nullptr, L"o"));
    int inner_result = 0;
    CFormUI::PostInvoke(outer, [&] {
        auto* inner = new TestForm(L"Inner", L"every_control.xml");
        ASSERT_TRUE(inner->CreateForm(outer, L"i"));
        CFormUI::PostInvoke(inner, [] { platform::PostQuitMessage(5); });
        inner_result = inner->ShowModal();
    });
    EXPECT_EQ(outer->ShowModal(), 2);
    EXPECT_EQ(inner_result, 2);
    // The request is still there for the program's loop.
    EXPECT_EQ(PendingQuitCode(), 5);  // not swallowed: it waits for the program's loop
}

// The modal loop has to restore the parent's earlier state and not simply enable it: the parent
// was disabled before, so it must still be disabled when the form closes.
TEST_F(FormUi, ParentDisabledBeforeStaysDisabled) {
    auto* parent = new TestForm(L"P", L"every_control.xml");
    ASSERT_TRUE(parent->CreateForm(nullptr, L"p"));
    parent->EnableWindow(false);
    auto* f = new TestForm(L"T", L"every_control.xml");
    ASSERT_TRUE(f->CreateForm(parent, L"t"));
    CFormUI::PostInvoke(f, [f] { f->Close(); });
    f->ShowModal();
    EXPECT_FALSE(parent->IsWindowEnabled());
    parent->DestroyWindow();
}

TEST_F(FormUi, ShowModalFormMessageDisablesAndEnablesTheRunningForm) {
    // Registering the same name gives the same message number that the forms listen for.
    const std::uint32_t show_modal = platform::RegisterWindowMessage("Dunmere.WM_UM_SHOW_MODALFORM");
    // A second window to address the message to; its procedure does nothing, so any effect on a
    // form comes from the modal loop seeing the message pass.
    platform::WindowHandle other = platform::CreateMessageWindow(
        [](platform::WindowHandle, std::uint32_t, platform::WParam, platform::LParam) { return 0; });
    ASSERT_NE(other, nullptr);
    // An older form object run modally inside a newer one is not the newest modal form.
    auto* older = new TestForm(L"Older", L"every_control.xml");
    // Constructed after the older form, although its window is created first: the order of
    // construction decides which is the newer.
    auto* f = new TestForm(L"T", L"every_control.xml");
    ASSERT_TRUE(f->CreateForm(nullptr, L"t"));
    ASSERT_TRUE(older->CreateForm(nullptr, L"o"));
    std::vector<bool> enabled;
    // Posts the message, then a call that records the state, so the record is made after the
    // message was handled. The next step is captured by value, because the call runs after this
    // helper has returned.
    auto post_then_record = [&](CFormUI* form, platform::WindowHandle to, platform::LParam lparam, auto next) {
        platform::PostMessage(to, show_modal, 0, lparam);
        CFormUI::PostInvoke(form, [&, form, next] {
            enabled.push_back(form->IsWindowEnabled());
            next();
        });
    };
    post_then_record(f, other, 1, [&] {
        // Addressed to the form's own window: no effect.
        post_then_record(f, f->GetMessageWindow(), 0, [&] {
            post_then_record(f, other, 0, [&] {
                post_then_record(f, other, 1, [&] {
                    CFormUI::PostInvoke(older, [&] {
                        platform::PostMessage(other, show_modal, 0, 1);
                        platform::PostMessage(other, show_modal, 0, 0);
                        CFormUI::PostInvoke(older, [&] {
                            enabled.push_back(older->IsWindowEnabled());
                            older->EndModal(1);
                        });
                    });
                    // Runs a loop inside the running loop of f; f is ended only after this one
                    // returns.
                    older->ShowModal();
                    f->EndModal(1);
                });
            });
        });
    });
    EXPECT_EQ(f->ShowModal(), 1);
    // In order: 1 sent to the other window disables f; 0 sent to f itself changes nothing; 0 sent
    // to the other window enables it; 1 disables it again. The last value belongs to the older
    // form, still disabled after a 1 and a 0, because f is the newest modal form.
    EXPECT_EQ(enabled, (std::vector<bool>{false, false, true, false, false}));
    platform::DestroyWindow(other);
}

// Alpha (0-255) of a rendered window's pixel; the PNG is read back through the skin's decoder.
int AlphaAt(const std::string& png, int x, int y) {
    skin::TImageInfo image;
    // A failed decode gives -1, which lies outside the alpha range.
    if (!skin::DecodeImage(png, &image)) return -1;
    cairo_surface_t* s = image.surface.get();
    // Cairo requires a flush before the pixel memory is read directly.
    cairo_surface_flush(s);
    // The stride counts bytes and may include padding, so the row is found with byte arithmetic
    // before the cast to 32-bit pixels.
    const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    // Alpha sits in the top eight bits: 0x80000000 gives 128.
    return reinterpret_cast<const std::uint32_t*>(row)[x] >> 24;
}

// Same reading as AlphaAt, but keeps the low 24 bits. A failed decode returns 0, which cannot be
// told from black.
std::uint32_t RgbAt(const std::string& png, int x, int y) {
    skin::TImageInfo image;
    if (!skin::DecodeImage(png, &image)) return 0;
    cairo_surface_t* s = image.surface.get();
    cairo_surface_flush(s);
    const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
}

TEST_F(FormUi, ShadowWindowFollowsTheFormWhereACompositorRunsElseTheFormDrawsItsBorder) {
    // Restores the setting when the test ends, even if an assertion returns early, so that later
    // tests see a screen without a compositor.
    struct Reset {
        ~Reset() { skin::AssumeCompositedScreen(false); }
    } reset;
    std::uint32_t edge_colour[2] = {};
    for (bool composited : {false, true}) {
        skin::AssumeCompositedScreen(composited);
        auto* f = new TestForm(L"T", L"every_control.xml");
        ASSERT_TRUE(f->CreateForm(nullptr, L"t"));
        const skin::CDuiRect rc = f->GetWindowRect();
        // The bool serves as index, 0 without and 1 with a compositor. Column 0 at half height is
        // a pixel on the form's left edge.
        edge_colour[composited] = RgbAt(f->RenderPng(), 0, rc.GetHeight() / 2);
        if (!composited) {
            EXPECT_EQ(f->GetShadow(), nullptr);
            f->DestroyWindow();
            continue;
        }
        CShadowWnd* shadow = f->GetShadow();
        ASSERT_NE(shadow, nullptr);
        // The shadow reaches 4 pixels beyond the form on each side, so a form at left 100 and top
        // 80 has its shadow at 96 and 76.
        auto around = [](const skin::CDuiRect& r) {
            return skin::CDuiRect(r.left - 4, r.top - 4, r.right + 4, r.bottom + 4);
        };
        EXPECT_EQ(shadow->GetWindowRect(), around(rc));
        EXPECT_FALSE(shadow->IsVisible());
        f->ShowWindow(true);
        EXPECT_TRUE(shadow->IsVisible());
        f->MoveWindow(100, 80, 500, 300);
        EXPECT_EQ(shadow->GetWindowRect(), around(f->GetWindowRect()));
        // Darkest next to the form, fading outwards; the pointer's windows never include it.
        std::string png = shadow->RenderPng();
        const int mid = shadow->GetWindowRect().GetHeight() / 2;
        // In the 4-pixel strip, column 3 touches the form and column 0 is the outermost.
        const int inner = AlphaAt(png, 3, mid), outer = AlphaAt(png, 0, mid);
        EXPECT_GT(inner, outer);
        EXPECT_GT(inner, 8);
        // The form's left edge is at 100 after the move, so 97 falls in the shadow strip; the hit
        // test must find nothing there.
        EXPECT_EQ(skin::CWindowWnd::WindowAt({97, 200}), nullptr);
        shadow->SetActive(false);
        // An inactive form's shadow is lighter, so the same pixel must have less alpha than
        // before.
        EXPECT_LT(AlphaAt(shadow->RenderPng(), 3, mid), inner);
        f->Hide();
        EXPECT_FALSE(shadow->IsVisible());
        f->DestroyWindow();
    }
    // Only the window without a shadow draws a border at its edge.
    EXPECT_NE(edge_colour[0], edge_colour[1]);
}

TEST_F(FormUi, EscapeClosesTheModalFormWithResultTwo) {
    auto* f = new TestForm(L"T", L"every_control.xml");
    ASSERT_TRUE(f->CreateForm(nullptr, L"t"));
    CFormUI::PostInvoke(f, [f] {
        // A result is set beforehand, so the 2 below shows that Escape overwrites it.
        f->SetModalResult(1);
        f->HandleKeyDown(skin::kVkEscape, 0);
    });
    EXPECT_EQ(f->ShowModal(), 2);
}

TEST_F(FormUi, PostInvokeRunsOnTheUiThreadAndNeverAfterTheWindow) {
    auto* f = new TestForm(L"T", L"every_control.xml");
    ASSERT_TRUE(f->CreateForm(nullptr, L"t"));
    std::uint32_t ran_on = 0;
    std::thread worker([&] { EXPECT_TRUE(CFormUI::PostInvoke(f, [&] { ran_on = platform::CurrentThreadId(); })); });
    // After the join the call is surely queued, so one Settle on this thread is enough to run it.
    worker.join();
    Settle();
    EXPECT_EQ(ran_on, platform::CurrentThreadId());
    bool late = false;
    // Accepted while the window still exists, hence true; destroying the window before the queue
    // runs must drop the call. A null form is refused at once.
    EXPECT_TRUE(CFormUI::PostInvoke(f, [&] { late = true; }));
    f->DestroyWindow();  // deletes the form
    Settle();
    EXPECT_FALSE(late);
    EXPECT_FALSE(CFormUI::PostInvoke(nullptr, [] {}));
}

TEST_F(FormUi, WindowHandlesById) {
    std::map<int, platform::WindowHandle> map;
    auto h = reinterpret_cast<platform::WindowHandle>(0x40);
    // An invented handle, only compared and never used as a window. It is stored under 0, so that
    // id has to count as a valid key.
    map[0] = h;
    EXPECT_EQ(FindWindowHandleById(0, map), h);
    EXPECT_EQ(FindWindowHandleById(1, map), nullptr);
}

// ---- message box ----

struct BoxRun {
    int result;
    // Filled in the probe's order, which is yes, no, ok, cancel; expected lists have to follow it.
    std::vector<std::wstring> visible;
    bool icon_visible;
    // Copied while the box is open, since the box can no longer be asked once it has returned.
    skin::CDuiRect window;
};

// Runs a box whose window, once shown, reports what it shows and presses `press`.
BoxRun RunBox(const std::wstring& text, int style, const wchar_t* press, bool confirm = false) {
    BoxRun run{};
    // Holds the result by reference, which works because the call that shows the box blocks until
    // the probe has closed it. If no box is found, the zeroed fields stay as they are.
    auto probe = [&run, press] {
        auto* box = static_cast<CMessageBox*>(CFormUI::FindFormByClassName(L"MessageBox"));
        if (!box) return;
        auto& pm = box->GetPaintManager();
        for (const wchar_t* n : {L"btnyes", L"btnno", L"btnok", L"btncancle"})
            if (pm.FindControl(n)->IsVisible()) run.visible.push_back(n);
        run.icon_visible = pm.FindControl(L"MsgIcon")->IsVisible();
        run.window = box->GetWindowRect();
        pm.UpdateLayout();
        const skin::CDuiRect& r = pm.FindControl(press)->GetPos();
        // Press and release at the same point, the middle of the control, make one click.
        box->HandleButtonDown({(r.left + r.right) / 2, (r.top + r.bottom) / 2}, 1, false);
        box->HandleButtonUp({(r.left + r.right) / 2, (r.top + r.bottom) / 2}, 1);
    };
    // Has to be queued first: the next line does not return until the box is closed.
    skin::PostToUiThread(probe);
    // A confirm box takes its own button captions instead of a style, so the style argument is
    // ignored on that path.
    run.result = confirm ? ShowConfirmBox(text, L"标题", L"现在", L"稍后") : ShowMessageBox(text, nullptr, L"标题", style);
    return run;
}

TEST_F(FormUi, MessageBoxButtonSetsAndResults) {
    using V = std::vector<std::wstring>;
    // Each row gives a style, the control to press, the buttons that must be visible and the
    // result. Styles 2 and 7 show none of the four buttons, so they can only be left through
    // btnclose, which gives IDCANCEL here. That control is not among those the probe lists.
    struct Case {
        int style;
        const wchar_t* press;
        V visible;
        int result;
    } cases[] = {
        {MB_OK, L"btnok", V{L"btnok"}, IDOK},
        {64, L"btnok", V{L"btnok"}, IDOK},  // information icon flag: still one OK button
        {MB_OKCANCEL, L"btncancle", V{L"btnok", L"btncancle"}, IDCANCEL},
        {MB_YESNOCANCEL, L"btnno", V{L"btnyes", L"btnno", L"btncancle"}, IDNO},
        {36, L"btnyes", V{L"btnyes", L"btnno"}, IDYES},
        {36, L"btnclose", V{L"btnyes", L"btnno"}, IDCANCEL},
        {2, L"btnclose", V{}, IDCANCEL},
        {7, L"btnclose", V{}, IDCANCEL},
    };
    for (const auto& c : cases) {
        BoxRun r = RunBox(L"短消息", c.style, c.press);
        EXPECT_EQ(r.visible, c.visible) << c.style;
        EXPECT_EQ(r.result, c.result) << c.style;
        // The size for a short message is the same for every button set.
        EXPECT_EQ(r.window.GetWidth(), 370);
        EXPECT_EQ(r.window.GetHeight(), 220);
        Settle();
    }
}

// Long text may add height but not width; the confirm box uses the ok and cancel buttons and shows
// no icon.
TEST_F(FormUi, MessageBoxGrowsForLongTextAndConfirmBoxHidesItsIcon) {
    std::wstring long_text;
    for (int i = 0; i < 30; ++i) long_text += L"同步目录中的文件无法上传，请检查。";
    BoxRun tall = RunBox(long_text, MB_OK, L"btnok");
    EXPECT_GT(tall.window.GetHeight(), 220);
    EXPECT_EQ(tall.window.GetWidth(), 370);  // wraps, never wider than needed
    Settle();
    BoxRun confirm = RunBox(L"现在安装更新吗？", 0, L"btnok", true);
    EXPECT_EQ(confirm.result, IDOK);
    EXPECT_FALSE(confirm.icon_visible);
    EXPECT_EQ(confirm.visible, (std::vector<std::wstring>{L"btnok", L"btncancle"}));
}

// The name contains markup characters. Escaped, it must yield no link and read back unchanged;
// unescaped, the a tag would be taken as markup once HTML display is on.
TEST_F(FormUi, MessageBoxShowsOutsideTextLiterally) {
    auto* box = new CMessageBox(L"t", MB_OK, 0);
    box->SetMessage(L"删除 " + skin::EscapeMarkup(L"<a>x</a>.txt") + L"?");
    box->SetShowHtml(true);
    ASSERT_TRUE(box->CreateForm(nullptr, L"t"));
    auto* content = static_cast<skin::CTextUI*>(box->GetPaintManager().FindControl(L"content"));
    EXPECT_EQ(content->GetLinkCount(), 0);
    EXPECT_EQ(skin::MarkupPlainText(content->GetText()), L"删除 <a>x</a>.txt?");
    // Created but never run modally, so the box is ended by hand.
    box->DestroyWindow();
}

}  // namespace
