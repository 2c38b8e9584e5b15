// The remembered accounts of the sign-in window without a display: the rows and their order,
// choosing one, and deleting one after the question (the store, the rows, the shown account).
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>

#include "corvane/AppSettings.h"
#include "corvane/app/LoginDlg.h"
#include "corvane/app/TessryRizoDaduModule.h"
#include "platform/message_loop.h"
#include "platform/skin/window.h"
#include "platform/text.h"
#include "tests/support/settings_home.h"

using namespace corvane_test;

namespace {

// Drives a real CLoginDlg on headless windows over a settings store with three accounts, and
// checks rows, fields and store together. SetUp writes the accounts and the last user before the
// dialog is created, since the rows and the shown account are read right after CreateForm. Clicks
// and closing windows work through queued messages, so a test acts and then pumps both the
// platform queue and the skin's event queue before it looks. Rows are read afresh from the combo
// after a deletion instead of being kept.
class LoginUserRows : public ::testing::Test {
protected:
    // Runs once, before the first dialog exists: the window mode, string table and skin resource
    // are set through static calls and shared by the dialogs of all tests here.
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        auto skin_files = ProgramSkinResource();
        std::string strings;
        ASSERT_TRUE(skin_files->Read(std::string("strings.xml"), &strings));
        ASSERT_TRUE(skin::CPaintManagerUI::LoadStringTable(strings));
        CFormUI::SetSkinResource(skin_files);
    }
    void SetUp() override {
        UseSettingsIn(dir_, L"");
        CAppSettings& s = CAppSettings::GetInstance();
        for (const wchar_t* user : {L"amy@corp.cn", L"bob@corp.cn", L"cy@corp.cn"}) {
            ASSERT_EQ(s.SetUserToken(user, L"token-of-" + std::wstring(user)), 0);
            ASSERT_EQ(s.SetUserTokenExpireTime(user, L"1900000000"), 0);
        }
        // bob is second both in the order of adding and in the alphabet, so if he comes first it
        // can only be because of this setting.
        s.SetItem(L"", AppSettingKeys::kLastUser, L"bob@corp.cn");
        dlg_ = new CLoginDlg();
        dlg_->SetAutoLoginAllowed(false);
        ASSERT_TRUE(dlg_->CreateForm(nullptr, L""));
        combo_ = static_cast<skin::CComboUI*>(Find(L"combouser"));
        ASSERT_NE(combo_, nullptr);
    }
    // The fixture does not delete dlg_; it destroys the window and pumps what that queued. An
    // empty form list then shows that neither the dialog nor a question box is left for the next
    // test.
    void TearDown() override {
        dlg_->DestroyWindow();
        Settle();
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }

    // Handling one queue can post to the other, so a single pass could leave a follow-up waiting;
    // five passes let short chains run out.
    static void Settle() {
        for (int i = 0; i < 5; ++i) {
            platform::PumpPendingMessages();
            skin::PumpUiEvents();
        }
    }
    // Tests done() before the deadline, so a condition that already holds succeeds without
    // pumping. The loop does not sleep; it gives up after 10 s of real time.
    static bool RunUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            platform::PumpPendingMessages();
            skin::PumpUiEvents();
        }
        return true;
    }

    skin::CControlUI* Find(const wchar_t* name) { return dlg_->GetPaintManager().FindControl(name); }
    // The static_cast is right only because the interface asked for by name is that of CUserItem.
    // The index must be below GetCount(), as nothing here checks for a missing item.
    CUserItem* Row(int i) { return static_cast<CUserItem*>(combo_->GetItemAt(i)->GetInterface(L"UserItem")); }
    std::vector<std::wstring> Rows() {
        std::vector<std::wstring> rows;
        for (int i = 0; i < combo_->GetCount(); ++i) rows.push_back(Row(i)->GetText());
        return rows;
    }

    // Presses the delete button of the row with `user`, answers the question with `button`
    // ("btnok", "btncancle") and returns the question's text.
    std::wstring DeleteRow(const std::wstring& user, const wchar_t* button) {
        CUserItem* row = nullptr;
        for (int i = 0; i < combo_->GetCount(); ++i)
            if (Row(i)->GetText() == user) row = Row(i);
        // This text differs from the question, so a missing row fails the caller's comparison and
        // row is not dereferenced as null.
        if (!row) return L"no such row";
        std::wstring asked;
        bool answered = false;
        std::function<void()> answer = [&] {
            auto* box = static_cast<CFormUI*>(CFormUI::FindFormByClassName(L"MessageBox"));
            if (!box) {
                skin::PostToUiThread(answer);  // not asked yet
                return;
            }
            skin::CPaintManagerUI& pm = box->GetPaintManager();
            asked = pm.FindControl(L"content")->GetText();
            // The button is pressed by position, so its rectangle must be laid out first. The
            // click goes to the middle: edges at 100 and 180 would give x = 140.
            pm.UpdateLayout();
            const skin::CDuiRect& r = pm.FindControl(button)->GetPos();
            box->HandleButtonDown({(r.left + r.right) / 2, (r.top + r.bottom) / 2}, 1, false);
            box->HandleButtonUp({(r.left + r.right) / 2, (r.top + r.bottom) / 2}, 1);
            answered = true;
        };
        // Queued before the click, so that it can still run if the click does not return until the
        // box is closed. It uses this function's locals by reference and posts itself again until
        // the box exists, so the function waits below for it to finish.
        skin::PostToUiThread(answer);
        dlg_->GetPaintManager().SendNotify(row->GetDeleteButton(), L"click");
        EXPECT_TRUE(RunUntil([&] { return answered && !CFormUI::FindFormByClassName(L"MessageBox"); }));
        Settle();
        return asked;
    }

    TempDir dir_{"login_user_rows"};
    CLoginDlg* dlg_ = nullptr;
    skin::CComboUI* combo_ = nullptr;
};

TEST_F(LoginUserRows, TheLastAccountComesFirstAndChoosingOneFillsTheAccountField) {
    const std::vector<std::wstring> rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], L"bob@corp.cn");
    EXPECT_EQ((std::vector<std::wstring>{rows[1], rows[2]}), (std::vector<std::wstring>{L"amy@corp.cn", L"cy@corp.cn"}));
    EXPECT_TRUE(combo_->IsEnabled());
    EXPECT_EQ(Find(L"edituser")->GetText(), L"bob@corp.cn");
    // The rows come from the layout, their delete buttons hidden until the pointer is on them.
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(Row(i)->GetDeleteButton(), nullptr);
        EXPECT_FALSE(Row(i)->GetDeleteButton()->IsVisible());
        EXPECT_EQ(Row(i)->GetFixedHeight(), 30);
    }
    // Row 2 is the last one. Choosing it copies its text into the account field and leaves the
    // combo without a selected row.
    ASSERT_TRUE(combo_->SelectItem(2));
    EXPECT_EQ(Find(L"edituser")->GetText(), rows[2]);
    EXPECT_EQ(combo_->GetCurSel(), -1);
}

TEST_F(LoginUserRows, DeletingAnAccountAfterTheQuestion) {
    struct Case {
        const wchar_t* user;
        const wchar_t* answer;
        bool deleted;
        const wchar_t* shown_after;  // "edituser" afterwards
    } cases[] = {
        {L"amy@corp.cn", L"btncancle", false, L"bob@corp.cn"},
        {L"amy@corp.cn", L"btnok", true, L"bob@corp.cn"},
        {L"bob@corp.cn", L"btnok", true, L""},  // the account shown: the fields are emptied
    };
    // Gives the password field something to lose: it must survive the first two cases and be
    // emptied together with the account field in the third.
    Find(L"editpwd")->SetText(L"secret-pw");
    CAppSettings& s = CAppSettings::GetInstance();
    // The cases share one dialog and build on each other: the row count goes from 3 to 3, 2 and 1,
    // which leaves cy for the last deletion below.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << platform::WideToUtf8(c.user) << " " << platform::WideToUtf8(c.answer));
        const size_t before = Rows().size();
        EXPECT_EQ(DeleteRow(c.user, c.answer), L"确定要删除账号所有信息吗?");
        const std::vector<std::wstring> rows = Rows();
        EXPECT_EQ(rows.size(), c.deleted ? before - 1 : before);
        EXPECT_EQ(std::count(rows.begin(), rows.end(), c.user), c.deleted ? 0 : 1);
        std::vector<std::wstring> stored;
        ASSERT_EQ(s.GetUserList(stored), 0);
        EXPECT_EQ(std::count(stored.begin(), stored.end(), c.user), c.deleted ? 0 : 1);
        EXPECT_EQ(s.GetUserToken(c.user).empty(), c.deleted);
        EXPECT_EQ(s.GetUserTokenExpireTime(c.user).empty(), c.deleted);
        EXPECT_EQ(Find(L"edituser")->GetText(), c.shown_after);
        EXPECT_EQ(Find(L"editpwd")->GetText().empty(), std::wstring(c.shown_after).empty());
        EXPECT_TRUE(combo_->IsEnabled());
    }
    // bob was the stored last user, so deleting him must clear that setting too, or it would name
    // an account that is gone.
    EXPECT_EQ(s.GetLastUser(), L"");
    // The last row gone: the combo is disabled.
    EXPECT_EQ(DeleteRow(L"cy@corp.cn", L"btnok"), L"确定要删除账号所有信息吗?");
    EXPECT_EQ(combo_->GetCount(), 0);
    EXPECT_FALSE(combo_->IsEnabled());
}

}  // namespace
