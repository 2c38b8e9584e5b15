// The publish-link dialog without a display: input bounds, what is sent, the link address,
// the call off the UI thread, copying.
#include <gtest/gtest.h>

#include <thread>

#include "corvane/ui/dialogs/DialogTask.h"
#include "corvane/ui/MessageBox.h"
#include "corvane/ui/dialogs/MakeOutLinkDlg.h"
#include "platform/text.h"
#include "tests/corvane/ui/form_test_support.h"
#include "tests/support/settings_home.h"

using namespace corvane_test;
using corvane_test::TempDir;

namespace {

// Spaces at both ends are dropped before counting: "  abc  " has seven characters but only three
// count. What is left must be empty, meaning no password, or 4 to 20 allowed characters. An inner
// space, a double quote or a Chinese character is refused whatever the length.
TEST(OutLinkInput, PasswordBounds) {
    struct Case {
        std::wstring text;
        bool ok;
    } cases[] = {
        {L"", true},
        {L"abc", false},
        {L"abcd", true},
        {L"Ab12!@#$%`^&*()~-_+=", true},      // 20 allowed characters
        {L"Ab12!@#$%`^&*()~-_+=:", false},    // 21
        {L"a:',.?[]", true},
        {L"ab cd", false},
        {L"密码abcd", false},
        {L"ab\"cd", false},
        {L"  abcd  ", true},
        {L"  abc  ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeOutLinkDlg::IsPasswordValid(c.text), c.ok) << platform::WideToUtf8(c.text);
}

// Empty input stands for the full 365 days; otherwise 1 to 365 is accepted after trimming. The
// twenty-digit number does not fit in 64 bits and must be refused, not wrapped into the range.
TEST(OutLinkInput, ValidityBoundsAndDays) {
    struct Case {
        std::wstring text;
        bool ok;
        std::uint64_t days;
    } cases[] = {
        {L"", true, 365}, {L"0", false, 365}, {L"1", true, 1}, {L"365", true, 365},
        {L"366", false, 365}, {L" 30 ", true, 30}, {L"99999999999999999999", false, 365},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeOutLinkDlg::IsExpiryValid(c.text), c.ok) << platform::WideToUtf8(c.text);
        // The number of days is asked for only when the text was accepted, so the days in the
        // refused rows carry no expectation.
        if (c.ok) {
            EXPECT_EQ(MakeOutLinkDlg::ExpiryDays(c.text), c.days) << platform::WideToUtf8(c.text);
        }
    }
}

TEST(OutLinkInput, AddressHasOneScheme) {
    struct Case {
        std::string site;
        bool https;
        std::string address;
    } cases[] = {
        {"disk.corp.cn", true, "https://disk.corp.cn/l/s/K7"},
        {"http://disk.corp.cn", false, "http://disk.corp.cn/l/s/K7"},
        {"https://disk.corp.cn/", true, "https://disk.corp.cn/l/s/K7"},
        {"//disk.corp.cn:8443", true, "https://disk.corp.cn:8443/l/s/K7"},
        // No host: no address at all (never "http:///l/s/...").
        {"", false, ""},
        {"https://", true, ""},
        {"///", false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeOutLinkDlg::BuildLinkAddress(c.site, c.https, "K7"), c.address);
}

// The link maker and the clipboard are replaced by lambdas that record into the fixture. The
// dialog starts its call through the runner, and its answer reaches the form in Settle().
class OutLinkDlgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        UseProgramSkin();
    }
    void SetUp() override {
        UseSettingsIn(settings_dir_, L"corvo");
        // Without a site address the dialog makes no link, so a usable one is stored before a test
        // opens the form.
        CAppSettings::GetInstance().SetStringValue(AppSettingKeys::kWebSite, L"disk.corp.cn");
        ui_thread_ = std::this_thread::get_id();
        dialog_tasks::SetRunner([](std::function<void()> job) { std::thread(job).join(); });
        MakeOutLinkDlg::SetLinkMaker([this](std::uint64_t xid, const std::string& pw, std::uint64_t days,
                                            std::string& code) {
            // Runs on the worker thread. The fields need no lock because the runner joins that
            // thread before the test reads them.
            calls_.push_back({xid, pw, days});
            off_ui_thread_ = std::this_thread::get_id() != ui_thread_;
            code = "Qx9";
            return answer_;
        });
        MakeOutLinkDlg::SetClipboardWriter([this](const std::string& text) {
            clipboard_ = text;
            return true;
        });
    }
    void TearDown() override {
        // The runner and both hooks are static and the hooks point into this fixture, so they are
        // taken out before the remaining messages are handled.
        dialog_tasks::SetRunner(nullptr);
        MakeOutLinkDlg::SetLinkMaker(nullptr);
        MakeOutLinkDlg::SetClipboardWriter(nullptr);
        Settle();
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }
    MakeOutLinkDlg* Open() {
        auto record = std::make_shared<tessary::filesystem::xfile>();
        record->xid = 42;
        record->type = 1;
        record->name = L"方案.docx";
        auto* dlg = new MakeOutLinkDlg;
        dlg->SetRecord(record);
        EXPECT_TRUE(dlg->CreateForm(nullptr, L"外链"));
        return dlg;
    }
    // The notification is sent by hand after the text is set, so that the dialog checks its input
    // as it would after typing.
    static void Type(MakeOutLinkDlg* dlg, const wchar_t* edit, const std::wstring& text) {
        skin::CControlUI* c = dlg->GetPaintManager().FindControl(edit);
        c->SetText(text);
        dlg->GetPaintManager().SendNotify(c, L"textchanged");
    }
    static bool MakeEnabled(MakeOutLinkDlg* dlg) { return dlg->GetPaintManager().FindControl(L"btn_make")->IsEnabled(); }

    struct Call {
        std::uint64_t xid;
        std::string password;
        std::uint64_t days;
    };
    TempDir settings_dir_;
    std::vector<Call> calls_;
    int answer_ = 0;
    bool off_ui_thread_ = false;
    std::thread::id ui_thread_;
    std::string clipboard_;
};

TEST_F(OutLinkDlgTest, ButtonFollowsTheInputAndTheCheckedTextIsSent) {
    MakeOutLinkDlg* dlg = Open();
    auto& pm = dlg->GetPaintManager();
    EXPECT_EQ(pm.FindControl(L"TitleFileName")->GetText(), L"方案.docx");
    EXPECT_EQ(pm.FindControl(L"TitlefileIcon")->GetBkImage(), L"image_new/SmallIconNew/icon_word.png");
    EXPECT_TRUE(MakeEnabled(dlg));
    Type(dlg, L"edit_passWord", L"abc");
    EXPECT_FALSE(MakeEnabled(dlg));
    // The password is good now, but 366 days is one too many. The button needs both inputs to be
    // valid.
    Type(dlg, L"edit_passWord", L"  abcd  ");
    Type(dlg, L"edit_expiryDate", L"366");
    EXPECT_FALSE(MakeEnabled(dlg));
    ClickControl(dlg, L"btn_make");  // refused: nothing sent
    EXPECT_TRUE(calls_.empty());
    Type(dlg, L"edit_expiryDate", L"");
    ASSERT_TRUE(MakeEnabled(dlg));
    ClickControl(dlg, L"btn_make");
    Settle();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_TRUE(off_ui_thread_);
    EXPECT_EQ(calls_[0].xid, 42u);
    // The password is sent without its outer spaces, in the form in which its length was checked,
    // and the empty date goes out as 365 days.
    EXPECT_EQ(calls_[0].password, "abcd");
    EXPECT_EQ(calls_[0].days, 365u);
    EXPECT_FALSE(pm.FindControl(L"step1_container")->IsVisible());
    EXPECT_TRUE(pm.FindControl(L"step2_container")->IsVisible());
    EXPECT_TRUE(pm.FindControl(L"edit_outlink_result")->IsVisible());
    const std::wstring address = pm.FindControl(L"edit_outlink_result")->GetText();
    // "/l/s/Qx9" is 8 characters long. Its last part is the code from the scripted link maker.
    EXPECT_EQ(address.substr(address.size() - 8), L"/l/s/Qx9");
    EXPECT_EQ(address.find(L"http:http"), std::wstring::npos);
    EXPECT_EQ(pm.FindControl(L"btn_make")->GetText(), L"复制外链");
    // The same button now copies instead of publishing, so the number of calls must still be one
    // afterwards.
    ClickControl(dlg, L"btn_make");
    EXPECT_EQ(clipboard_, platform::WideToUtf8(address));
    EXPECT_EQ(pm.FindControl(L"link_msg")->GetText(), L"复制成功，把地址分享给您的客户吧！");
    EXPECT_EQ(calls_.size(), 1u);
    dlg->DestroyWindow();
}

// The site is checked before the link maker is called. Otherwise a link would exist for which no
// address can be shown.
TEST_F(OutLinkDlgTest, EmptyWebSiteIsRefusedBeforeAnyLinkIsMade) {
    CAppSettings::GetInstance().SetStringValue(AppSettingKeys::kWebSite, L"");
    MakeOutLinkDlg* dlg = Open();
    std::wstring shown;
    // The message box is modal, so the click below does not return until the box closes. This
    // function is posted beforehand and runs inside the box's message loop, where it reads the
    // text and ends it.
    skin::PostToUiThread([&] {
        auto* box = static_cast<CMessageBox*>(CFormUI::FindFormByClassName(L"MessageBox"));
        ASSERT_NE(box, nullptr);
        shown = box->GetPaintManager().FindControl(L"content")->GetText();
        box->EndModal(IDOK);
    });
    ClickControl(dlg, L"btn_make");
    Settle();
    EXPECT_TRUE(calls_.empty());
    EXPECT_NE(shown.find(L"网站地址"), std::wstring::npos);
    // The dialog stays on its first step with the button enabled, so the user can try again once
    // the site address is set.
    EXPECT_TRUE(dlg->GetPaintManager().FindControl(L"step1_container")->IsVisible());
    EXPECT_TRUE(MakeEnabled(dlg));
    dlg->DestroyWindow();
}

TEST_F(OutLinkDlgTest, ClosedBeforeTheAnswerNothingIsTouched) {
    std::function<void()> pending;
    // Keeps the job instead of running it, which lets the test close the dialog while the call is
    // still outstanding.
    dialog_tasks::SetRunner([&](std::function<void()> job) { pending = job; });
    MakeOutLinkDlg* dlg = Open();
    ClickControl(dlg, L"btn_make");
    EXPECT_FALSE(MakeEnabled(dlg));  // one call at a time
    dlg->DestroyWindow();
    Settle();
    ASSERT_TRUE(pending);
    // The dialog is gone by now. The link is still requested, hence the one call, but the answer
    // must be dropped without reaching the form or its controls.
    pending();
    Settle();
    EXPECT_EQ(calls_.size(), 1u);
}

}  // namespace
