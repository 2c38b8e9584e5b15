// The crash report dialog as a real window on the virtual X server: it opens whole with its
// options, is photographed with its details shown, and a real click on the close box cancels.
#include <gtest/gtest.h>

#include "common/StrHelper.h"
#include "corvane/CrashHander/CrashReportDlg.h"
#include "tests/corvane/ui/skin_window_test_support.h"
#include "tests/support/settings_home.h"
#include "tests/support/temp_dir.h"

using namespace corvane_test;

namespace {

class CrashReportWindow : public SkinWindowTest {
public:
    static void SetUpTestSuite() {
        SkinWindowTest::SetUpTestSuite();
        UseProgramSkin();
    }
};

TEST_F(CrashReportWindow, OpensWholeShowsItsFilesAndTheCloseBoxCancels) {
    TempDir dir("crash_window");
    UseSettingsIn(dir, L"corvo");
    WriteFile(dir.sub("app/LogZOzada/Corvane.log"), "log\n");
    WriteFile(dir.sub("app/Dump_Corvane_2026-01-01 10-00-00.dmp"), "CORVANE-DUMP 1\n");
    auto ran = WhenPainted(L"CrashReportDlg", [](CFormUI* f) {
        auto* dlg = static_cast<CCrashReportDlg*>(f);
        dlg->ToggleDetails();
        f->GetPaintManager().FindControl(L"contact")->SetText(L"QQ 123456");
        RunUntil([] { return false; }, 1);
        Picture shot = display().Capture(f->GetXWindow());
        ExpectWhole(f, shot, {L"send", L"restart", L"contact", L"details", L"ok", L"status", L"files"});
        EXPECT_TRUE(display().Screenshot(f->GetXWindow(), ScreenshotPath("crash_report")));
        f->GetPaintManager().UpdateLayout();
        const skin::CDuiRect& r = f->GetPaintManager().FindControl(L"btnclose")->GetPos();
        EXPECT_TRUE(display().Click(f->GetXWindow(), (r.left + r.right) / 2, (r.top + r.bottom) / 2));
    });
    auto* dlg = new CCrashReportDlg(FromUtf8(dir.sub("app/")), CrashReportContext());
    ASSERT_TRUE(dlg->CreateForm(nullptr, L"澜舟企业云盘同步版错误报告反馈"));
    EXPECT_EQ(dlg->ShowModal(), 2);
    EXPECT_TRUE(*ran);
    dlg->DestroyWindow();
}

}  // namespace
