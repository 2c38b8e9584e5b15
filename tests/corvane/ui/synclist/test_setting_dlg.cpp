// The sync directory dialog without a display: what a chosen folder's content decides, the
// empty folder, cancelling (the signed-in user's token only) and the folder chooser.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/ui/synclist/SettingDlg.h"
#include "platform/text.h"
#include "src/user_db/user_db_impl.h"
#include "tests/corvane/ui/form_test_support.h"
#include "tests/support/settings_home.h"
#include "vaultlink/UserContext.h"

using namespace corvane_test;

namespace {

// The helpers build paths as UTF-8 while the dialog works with wide text, and the product folder's
// name is not ASCII, so a real conversion is needed.
std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

TEST(SyncDirChoice, ContentAlreadyThereIsNeverCleared) {
    TempDir dir("choice");
    // Carries a slash on both ends so that it can be put straight between a folder and what lies
    // inside it.
    const std::string product = "/澜舟企业云盘/";
    WriteFile(dir.sub("plain/notes.txt"), "mine");                                   // no space folders
    WriteFile(dir.sub("busy" + product + "private_box/report.doc"), "someone's");     // space folders, no database
    WriteFile(dir.sub("busy2" + product + "public_box/Team/x.txt"), "x");
    WriteFile(dir.sub("ours" + product + "private_box/a.txt"), "a");                  // this account's, with its database
    WriteFile(dir.sub("ours" + product + ".corvo/db/Corvane_corp_ann.db"), "db");
    // A folder holding either space folder is refused unless the account's database file exists or
    // the folder is the one in use. Bob's database path lies in the same folder as Ann's, but no
    // such file was written, so "ours" is refused for him. "plain" has files but no space folder
    // and passes.
    struct Case {
        std::string folder;
        std::string db;
        std::string current;
        CSettingDlg::Choice choice;
    } cases[] = {
        {"", "", "", CSettingDlg::Choice::kEmpty},
        {dir.sub("new") + "/", "", "", CSettingDlg::Choice::kAccepted},
        {dir.sub("plain") + "/", "", "", CSettingDlg::Choice::kAccepted},
        {dir.sub("busy") + "/", "", "", CSettingDlg::Choice::kRefusedNotEmpty},
        {dir.sub("busy2") + "/", "", "", CSettingDlg::Choice::kRefusedNotEmpty},
        {dir.sub("ours") + "/", dir.sub("ours" + product + ".corvo/db/Corvane_corp_ann.db"), "",
         CSettingDlg::Choice::kAccepted},
        {dir.sub("ours") + "/", dir.sub("ours" + product + ".corvo/db/Corvane_corp_bob.db"), "",
         CSettingDlg::Choice::kRefusedNotEmpty},  // another account's folder
        {dir.sub("busy") + "/", "", dir.sub("busy") + product, CSettingDlg::Choice::kAccepted},  // the one in use
    };
    // The struct lists the database before the current folder, while CheckChoice takes the current
    // folder second and the database last.
    for (const Case& c : cases)
        EXPECT_EQ(CSettingDlg::CheckChoice(W(c.folder), W(c.current), W(c.db)), c.choice) << c.folder << " " << c.db;
}

class SettingDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        UseProgramSkin();
    }
    // Settings go to the temp folder, so tokens and paths written here stay out of the real ones.
    // The user name must be set first because tokens and the remembered folder are stored under
    // it, and sync directories left by another test are cleared before the dialog is built.
    void SetUp() override {
        UseSettingsIn(dir_, L"corp");
        CUserContext::GetInstance().getUserInfo().user_name = "ann";
        CUserContext::GetInstance().getUserInfo().cage_home = 5005;
        RizoDaduCommonFunc::ClearSyncDirs();
        dlg_ = new CSettingDlg;
        ASSERT_TRUE(dlg_->CreateForm(nullptr, L"设置同步目录"));
    }
    // The chooser may hold references to a finished test's locals, so it is dropped first. Some
    // tests close the dialog themselves, hence the look-up before dlg_ is used.
    void TearDown() override {
        CSettingDlg::SetFolderChooser(nullptr);
        if (CFormUI::FindFormByClassName(L"SettingDlg")) dlg_->DestroyWindow();
        Settle();
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }
    // Clicks `button` while a message box answers; the box's message, empty when none showed.
    std::wstring ClickAnswering(const wchar_t* button) {
        std::wstring message;
        // Queued before the click, since a message box blocks it until answered. Without a box the
        // task finds nothing and the message stays empty; Settle runs it before the local it
        // refers to goes away. A box with no message control gives "?", so it still counts as
        // shown.
        skin::PostToUiThread([&] {
            if (auto* box = CFormUI::FindFormByClassName(L"MessageBox")) {
                message = box->GetPaintManager().FindControl(L"MsgText") ? box->GetPaintManager().FindControl(L"MsgText")->GetText() : L"?";
                box->EndModal(IDOK);
            }
        });
        EXPECT_TRUE(ClickControl(dlg_, button));
        Settle();
        return message;
    }
    TempDir dir_{"setting"};
    CSettingDlg* dlg_ = nullptr;
};

TEST_F(SettingDialog, BrowsingFillsThePathAndABusyFolderIsRefusedWithItsFilesKept) {
    WriteFile(dir_.sub("busy/澜舟企业云盘/private_box/report.doc"), "keep me");
    // A user who would answer Yes to clearing the folder is never asked.
    int questions = 0;
    RizoDaduCommonFunc::SyncDirHost host;
    // Answers Yes to whatever is asked, so code that offered to clear the folder would go ahead
    // and delete the report. The counter shows that the question never came up.
    host.show_message = [&](const std::wstring&, const std::wstring&, int) {
        ++questions;
        return RizoDaduCommonFunc::kAnswerYes;
    };
    RizoDaduCommonFunc::SetSyncDirHost(host);
    std::wstring asked_start;
    CSettingDlg::SetFolderChooser([&](skin::CWindowWnd*, const std::wstring& title, const std::wstring& start,
                                      std::wstring* chosen) {
        asked_start = start + L"|" + title;
        *chosen = W(dir_.sub("busy"));
        return true;
    });
    EXPECT_FALSE(ClickAnswering(L"btnbrowse").size());
    // The part before the bar is the start folder, empty because the path box was still empty when
    // the chooser opened.
    EXPECT_EQ(asked_start, L"|请选择同步目录");
    EXPECT_EQ(dlg_->GetPaintManager().FindControl(L"bindpath")->GetText(), W(dir_.sub("busy")));
    EXPECT_FALSE(ClickAnswering(L"btnok").empty());
    EXPECT_EQ(ReadFile(dir_.sub("busy/澜舟企业云盘/private_box/report.doc")), "keep me");
    EXPECT_EQ(CFormUI::FindFormByClassName(L"SettingDlg"), dlg_);  // open for another choice
    // The refusal leaves no trace: neither the chosen folder nor the product folder in it became
    // the sync root.
    EXPECT_TRUE(RizoDaduCommonFunc::GetSyncDirs().root.empty());
    EXPECT_EQ(questions, 0);
    // The host's callback refers to this test's counter, so the default host has to be back before
    // the test returns.
    RizoDaduCommonFunc::SetSyncDirHost(RizoDaduCommonFunc::SyncDirHost());
}

TEST_F(SettingDialog, AnEmptyPathIsRefused) {
    EXPECT_FALSE(ClickAnswering(L"btnok").empty());
    EXPECT_EQ(CFormUI::FindFormByClassName(L"SettingDlg"), dlg_);
}

TEST_F(SettingDialog, CancelClearsOnlyTheSignedInUsersToken) {
    CAppSettings& settings = CAppSettings::GetInstance();
    // Two users have tokens, so clearing the whole store on cancel would show up in Bob's value.
    settings.SetUserToken(L"ann", L"t-ann");
    settings.SetUserToken(L"bob", L"t-bob");
    EXPECT_TRUE(ClickAnswering(L"btncancel").empty());
    EXPECT_EQ(CFormUI::FindFormByClassName(L"SettingDlg"), nullptr);
    EXPECT_EQ(settings.GetUserToken(L"ann"), L"");
    EXPECT_EQ(settings.GetUserToken(L"bob"), L"t-bob");
}

TEST_F(SettingDialog, ANewFolderIsPreparedAndRemembered) {
    dlg_->GetPaintManager().FindControl(L"bindpath")->SetText(W(dir_.sub("fresh")));
    EXPECT_TRUE(ClickAnswering(L"btnok").empty());
    EXPECT_EQ(CFormUI::FindFormByClassName(L"SettingDlg"), nullptr);
    // The typed path has no slash at its end. The sync root is the product folder inside it, while
    // the remembered setting is the chosen folder itself with a slash added; the two must not be
    // mixed up.
    const std::wstring root = W(dir_.sub("fresh/澜舟企业云盘/"));
    EXPECT_EQ(RizoDaduCommonFunc::GetSyncDirs().root, root);
    EXPECT_TRUE(boost::filesystem::is_directory(dir_.sub("fresh/澜舟企业云盘/private_box")));
    EXPECT_EQ(CAppSettings::GetInstance().GetStringItem(L"", L"ann_sync_dir", L""), W(dir_.sub("fresh/")));
    // Sync directories and the user database holder are shared by the whole process, so both are
    // reset before the temp folder goes.
    RizoDaduCommonFunc::ClearSyncDirs();
    user_db_holder::instance().reset();
}

}  // namespace
