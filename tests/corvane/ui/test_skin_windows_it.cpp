// Skinned windows on a virtual X server: real windows, real clicks and typing, screenshots
// (under <build>/screenshots) checked for blank or clipped content.
#include <gtest/gtest.h>
// After GoogleTest: X11's headers define None, Bool, Status as macros.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>

#include "corvane/ui/MessageBox.h"
#include "platform/text.h"
#include "platform/zip_archive.h"
#include "tests/corvane/ui/skin_window_test_support.h"

using namespace corvane_test;

namespace {

using SkinWindows = SkinWindowTest;

TEST_F(SkinWindows, FormWithEveryControlTakesClicksAndTyping) {
    std::vector<std::wstring> log;
    auto* f = new TestForm(L"Every", L"every_control.xml", &log);
    ASSERT_TRUE(f->CreateForm(nullptr, L"每种控件"));
    auto& pm = f->GetPaintManager();
    auto* list = static_cast<skin::CListUI*>(pm.FindControl(L"list"));
    for (int i = 0; i < 8; ++i) {
        auto* row = new skin::CListTextElementUI;
        row->SetName(L"row" + std::to_wstring(i));
        row->SetText(0, L"文档 " + std::to_wstring(i) + L".docx");
        row->SetText(1, std::to_wstring(12 * (i + 1)) + L" KB");
        list->Add(row);
    }
    list->SelectItem(1, false, false);
    f->ShowWindow(true);
    ASSERT_TRUE(RunUntil([&] { return f->GetPaintCount() > 0; }));
    const XWindowId xid = f->GetXWindow();
    ASSERT_NE(xid, 0u);

    skin::CDuiPoint close = f->Centre(L"btnclose");
    ASSERT_TRUE(display().Click(xid, close.x, close.y));
    EXPECT_TRUE(RunUntil([&] { return std::count(log.begin(), log.end(), L"click:btnclose") == 1; }));

    skin::CDuiPoint user = f->Centre(L"edituser");
    ASSERT_TRUE(display().Click(xid, user.x, user.y));
    ASSERT_TRUE(RunUntil([&] { return pm.GetFocus() == pm.FindControl(L"edituser"); }));
    ASSERT_TRUE(display().TypeText("张三@corp.cn"));
    EXPECT_TRUE(RunUntil([&] { return pm.FindControl(L"edituser")->GetText() == L"张三@corp.cn"; }))
        << platform::WideToUtf8(pm.FindControl(L"edituser")->GetText());
    EXPECT_GE(std::count(log.begin(), log.end(), L"textchanged:edituser"), 1);
    // The number-only edit keeps digits of what is typed.
    skin::CDuiPoint num = f->Centre(L"editnum");
    ASSERT_TRUE(display().Click(xid, num.x, num.y));
    ASSERT_TRUE(RunUntil([&] { return pm.GetFocus() == pm.FindControl(L"editnum"); }));
    ASSERT_TRUE(display().TypeText("1a2"));
    EXPECT_TRUE(RunUntil([&] { return pm.FindControl(L"editnum")->GetText() == L"12"; }));
    ASSERT_TRUE(display().PressKey("Return"));
    EXPECT_TRUE(RunUntil([&] { return !log.empty() && log.back() == L"return:editnum"; }));

    skin::CDuiPoint limit = f->Centre(L"limit");
    ASSERT_TRUE(display().Click(xid, limit.x, limit.y));
    EXPECT_TRUE(RunUntil([&] { return std::count(log.begin(), log.end(), L"selectchanged:limit") == 1; }));

    // The combo's drop box is a window of its own; a click on a row picks it.
    auto* combo = static_cast<skin::CComboUI*>(pm.FindControl(L"combo"));
    skin::CDuiPoint cp = f->Centre(L"combo");
    ASSERT_TRUE(display().Click(xid, cp.x, cp.y));
    ASSERT_TRUE(RunUntil([&] { return f->GetDropWindow() && f->GetDropWindow()->GetPaintCount() > 0; }));
    skin::CWindowWnd* drop = f->GetDropWindow();
    Picture drop_shot = display().Capture(drop->GetXWindow());
    EXPECT_TRUE(drop_shot.NotBlank());
    EXPECT_TRUE(display().Screenshot(drop->GetXWindow(), ScreenshotPath("combo_drop_box")));
    ASSERT_TRUE(display().Click(drop->GetXWindow(), 20, 12));  // the first row
    EXPECT_TRUE(RunUntil([&] { return combo->GetCurSel() == 0 && !f->GetDropWindow(); }));
    EXPECT_EQ(log.back(), L"itemselect:combo");

    RunUntil([] { return !g_main_context_pending(nullptr); }, 1);
    Picture shot = display().Capture(xid);
    ExpectWhole(f, shot, {L"title", L"nolimit", L"limit", L"btnclose", L"edituser", L"combo", L"row0"});
    EXPECT_TRUE(display().Screenshot(xid, ScreenshotPath("form_every_control")));
    f->DestroyWindow();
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
    const int painted = f->GetPaintCount();
    EXPECT_FALSE(v->Validate(true));  // 0 is refused
    EXPECT_TRUE(RunUntil([&] { return f->GetPaintCount() > painted; }));
    RunUntil([] { return !g_main_context_pending(nullptr); }, 1);
    Picture shot = display().Capture(xid);
    ExpectWhole(f, shot, {L"title", L"text", L"uploadtext", L"uploadspeed"});
    // The balloon under the edit shows its message.
    const skin::CDuiRect& e = pm.FindControl(L"uploadspeed")->GetPos();
    EXPECT_TRUE(shot.TextPixelsPresent(PixelRect{e.left, e.bottom + 2, 200, 24}));
    EXPECT_TRUE(display().Screenshot(xid, ScreenshotPath("form_more_controls")));
    // A click on the link sends "link".
    const skin::CDuiRect& t = pm.FindControl(L"text")->GetPos();
    for (int x = t.left; x < t.right && log.empty(); x += 6) {
        display().Click(xid, x, t.top + 9);
        RunUntil([&] { return !g_main_context_pending(nullptr); }, 1);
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
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0 || name == "strings.xml" ||
            name == "scrollbar.xml" || name == "tray_menu.xml" || name == "BridgeOptionItem.xml")
            continue;
        auto* f = new TestForm(L"Skin", platform::Utf8ToWide(name));
        ASSERT_TRUE(f->CreateForm(nullptr, L"skin")) << name;
        skin::CDuiSize size = f->GetPaintManager().GetInitSize();
        if (size.cx <= 0 || size.cy <= 0) {  // a row of a list, not a window
            f->DestroyWindow();
            continue;
        }
        f->ShowWindow(true);
        ASSERT_TRUE(RunUntil([&] { return f->GetPaintCount() > 0; })) << name;
        RunUntil([] { return !g_main_context_pending(nullptr); }, 1);
        Picture shot = display().Capture(f->GetXWindow());
        // The layout's size, or its minimum where that is larger.
        EXPECT_EQ(shot.width, std::max(size.cx, f->GetPaintManager().GetMinInfo().cx)) << name;
        EXPECT_EQ(shot.height, std::max(size.cy, f->GetPaintManager().GetMinInfo().cy)) << name;
        EXPECT_TRUE(shot.NotBlank()) << name;
        EXPECT_TRUE(display().Screenshot(f->GetXWindow(), ScreenshotPath("skin_" + name.substr(0, name.size() - 4))));
        f->DestroyWindow();
        ++opened;
    }
    EXPECT_GE(opened, 12);
}

// Runs a message box of `style`: once painted, it is checked, photographed and its button
// `press` clicked for real.
int RunStyledBox(int style, const wchar_t* press, const std::string& shot_name, const std::wstring& text) {
    int result = 0;
    bool checked = false;
    guint source = g_timeout_add(50, [](gpointer data) -> gboolean {
        auto* step = static_cast<std::function<bool()>*>(data);
        return (*step)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }, new std::function<bool()>([&, style, press, shot_name] {
        auto* box = static_cast<CMessageBox*>(CFormUI::FindFormByClassName(L"MessageBox"));
        if (!box || box->GetPaintCount() == 0) return true;
        const XWindowId xid = box->GetXWindow();
        VirtualDisplayTest::display().Sync();
        Picture shot = VirtualDisplayTest::display().Capture(xid);
        std::vector<const wchar_t*> texts{L"title", L"content"};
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
        EXPECT_TRUE(VirtualDisplayTest::display().Click(xid, (r.left + r.right) / 2, (r.top + r.bottom) / 2));
        checked = true;
        return false;
    }));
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
    for (const auto& c : cases) {
        EXPECT_EQ(RunStyledBox(c.style, c.press, c.shot,
                               L"文件 " + skin::EscapeMarkup(L"<a>报告</a>.docx") +
                                   L" 已被其他用户锁定，<c #ff0000>无法上传</c>。"),
                  c.result)
            << c.style;
        Settle();
    }
    std::wstring long_text;
    for (int i = 0; i < 12; ++i) long_text += L"同步目录中的文件无法上传，请检查网络。";
    EXPECT_EQ(RunStyledBox(MB_OK, L"btnok", "messagebox_long", long_text), IDOK);
}

}  // namespace
