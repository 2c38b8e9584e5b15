// The about form without a display: texts filled, one form at a time, both buttons end it.
#include <gtest/gtest.h>

#include "corvane/ui/dialogs/AboutDlg.h"
#include "tests/corvane/ui/form_test_support.h"
#include "vaultlink/ClientContext.h"

using namespace corvane_test;

namespace {

class AboutDlgTest : public ::testing::Test {
protected:
    // Headless mode and the skin have to be in place before a form is created. The version set
    // here is the one expected in the form's text.
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        UseProgramSkin();
        ClientContext::GetInstance().set_clientVersion("3.2.1.7");
    }
    // Pending events are handled first, so that an ended form can leave the list before it is
    // checked.
    void TearDown() override {
        Settle();
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }
};

// '$' takes the last argument and '#' the middle one, at every occurrence: "##$" gives PRODUCT
// twice, then APP. "%s" stays, as the text is not a format string.
TEST(AboutText, PlaceholdersReplacedEverythingElseKept) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"$是#的客户端", L"APP是PRODUCT的客户端"},
        {L"没有占位符 %s", L"没有占位符 %s"},
        {L"##$", L"PRODUCTPRODUCTAPP"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(CAboutDlg::FillIntroduction(c.in, L"PRODUCT", L"APP"), c.out);
}

TEST_F(AboutDlgTest, OpensFilledAndEndsOnEitherButton) {
    for (const wchar_t* button : {L"btnok", L"btnclose"}) {
        std::wstring version, intro, title;
        // Starts as true so that the check below fails if the posted function never runs.
        bool second_opened = true;
        auto* dlg = new CAboutDlg;
        ASSERT_TRUE(dlg->CreateForm(nullptr, L"关于"));
        // Posted before ShowModal, which blocks until the form ends, so the function runs inside
        // the modal loop while the captured locals are alive.
        CFormUI::PostInvoke(dlg, [&, dlg, button] {
            auto& pm = dlg->GetPaintManager();
            version = pm.FindControl(L"version")->GetText();
            intro = pm.FindControl(L"introduction")->GetText();
            title = dlg->GetWindowText();
            // Asked again while open: the open form comes forward, no second one.
            second_opened = CAboutDlg::Show(nullptr) != 0 || CFormUI::GetFormList().size() != 1;
            ClickControl(dlg, button);
        });
        EXPECT_EQ(dlg->ShowModal(), 1);
        EXPECT_EQ(version, L"版本号：3.2.1.7");
        EXPECT_EQ(title, L"关于");
        EXPECT_EQ(intro.find_first_of(L"#$"), std::wstring::npos);
        EXPECT_NE(intro.find(L"澜舟企业云盘同步版是澜舟企业云盘的桌面同步客户端"), std::wstring::npos);
        EXPECT_FALSE(second_opened);
        Settle();
    }
}

}  // namespace
