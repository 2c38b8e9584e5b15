// The dialogs as real windows on the virtual X server: each opens whole, is photographed
// (under <build>/screenshots) and is confirmed with a real click.
#include <gtest/gtest.h>

#include "corvane/ui/dialogs/AboutDlg.h"
#include "corvane/ui/dialogs/DialogTask.h"
#include "corvane/ui/dialogs/FileHistoryViewDlg.h"
#include "corvane/ui/dialogs/FolderShareListViewDlg.h"
#include "corvane/ui/dialogs/MakeOutLinkDlg.h"
#include "corvane/ui/dialogs/OptionsDlg.h"
#include "corvane/ui/dialogs/ShutdownDlg.h"
#include "corvane/ui/dialogs/TransferSettings.h"
#include "tests/corvane/ui/skin_window_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/settings_home.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/UserContext.h"

using namespace corvane_test;

namespace {

class DialogWindows : public SkinWindowTest {
public:
    // The base setup is hidden by this static function and has to be called by name before the
    // skin is loaded.
    static void SetUpTestSuite() {
        SkinWindowTest::SetUpTestSuite();
        UseProgramSkin();
        ClientContext::GetInstance().set_clientVersion("3.2.1.7");
    }
    void SetUp() override {
        // Each test gets its own settings folder, so a speed limit confirmed in one does not show
        // up in the next.
        UseSettingsIn(settings_, L"corvo");
        CAppSettings::GetInstance().SetStringValue(AppSettingKeys::kWebSite, L"disk.corp.cn");
    }

protected:
    // Checks the painted form, saves its picture and clicks `button` for real.
    static void ShootAndClick(CFormUI* f, const std::string& shot_name, std::initializer_list<const wchar_t*> texts,
                              const wchar_t* button) {
        // The picture is taken and checked before the click, because the click may close the
        // window.
        Picture shot = display().Capture(f->GetXWindow());
        ExpectWhole(f, shot, texts);
        EXPECT_TRUE(display().Screenshot(f->GetXWindow(), ScreenshotPath(shot_name)));
        // Brings control positions up to date first, as the click goes to the centre of the
        // rectangle: left 100 and right 180 would give x = 140.
        f->GetPaintManager().UpdateLayout();
        const skin::CDuiRect& r = f->GetPaintManager().FindControl(button)->GetPos();
        EXPECT_TRUE(display().Click(f->GetXWindow(), (r.left + r.right) / 2, (r.top + r.bottom) / 2));
    }
    // A real click on the named control; true once it was made.
    static bool ClickOn(CFormUI* f, const wchar_t* name) {
        f->GetPaintManager().UpdateLayout();
        const skin::CDuiRect& r = f->GetPaintManager().FindControl(name)->GetPos();
        return display().Click(f->GetXWindow(), (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
    // Waits until the form has painted again, then lets the drawing finish.
    static void Repainted(CFormUI* f) {
        // Only a paint after this point counts, so call this directly after the change that causes
        // it. If the form had already repainted, the wait would go on until another paint or its
        // own limit.
        const int painted = f->GetPaintCount();
        RunUntil([&] { return f->GetPaintCount() > painted; });
        RunSkinEventsBriefly();
    }

    corvane_test::TempDir settings_;
};

TEST_F(DialogWindows, AboutOpensAndOkEndsIt) {
    // Registered before Show, which blocks until the form ends. The returned flag proves that the
    // callback ran; without checking it, the steps inside could be skipped unnoticed.
    auto ran = WhenPainted(L"AboutDlg", [](CFormUI* f) {
        ShootAndClick(f, "dialog_about", {L"introduction", L"version", L"btnok"}, L"btnok");
    });
    EXPECT_EQ(CAboutDlg::Show(nullptr), 1);
    EXPECT_TRUE(*ran);
}

TEST_F(DialogWindows, ShutdownShutsDownNowThenCancels) {
    int spawned = 0;
    // Replaces the launch of the shutdown command, so the test machine keeps running. The comma
    // expression counts the call and reports success.
    CShutdownDlg::SetSpawner([&](const std::vector<std::string>&) { return ++spawned, true; });
    auto ran = WhenPainted(L"ShutdownDlg", [&](CFormUI* f) {
        EXPECT_EQ(f->GetWindowText(), L"澜舟企业云盘同步版关机提醒");
        ShootAndClick(f, "dialog_shutdown", {L"second", L"countdown", L"Btn_cancle", L"Btn_shutdown"},
                      L"Btn_shutdown");
        // The form stays open after the shutdown button, so the test waits for the spawner before
        // it clicks cancel. That way the cancel click cannot overtake the first one.
        RunUntil([&] { return spawned == 1; });
        const skin::CDuiRect& r = f->GetPaintManager().FindControl(L"Btn_cancle")->GetPos();
        EXPECT_TRUE(display().Click(f->GetXWindow(), (r.left + r.right) / 2, (r.top + r.bottom) / 2));
    });
    EXPECT_EQ(CShutdownDlg::Run(nullptr), 2);
    EXPECT_TRUE(*ran);
    EXPECT_EQ(spawned, 1);
    // The spawner holds a reference to the local counter, so it has to be removed before this
    // function returns.
    CShutdownDlg::SetSpawner(nullptr);
}

TEST_F(DialogWindows, PublishLinkMakesTheLinkOnAClick) {
    // Stands in for the request to the service: a fixed code and 0 for success, whatever file,
    // password or lifetime is passed.
    MakeOutLinkDlg::SetLinkMaker([](std::uint64_t, const std::string&, std::uint64_t, std::string& code) {
        code = "Qx9Lm2";
        return 0;
    });
    auto record = std::make_shared<tessary::filesystem::xfile>();
    record->xid = 5;
    record->type = 1;
    record->name = L"季度报告.xlsx";
    auto* dlg = new MakeOutLinkDlg;
    dlg->SetRecord(record);
    auto ran = WhenPainted(L"MakeOutLinkDlg", [](CFormUI* f) {
        auto& pm = f->GetPaintManager();
        ShootAndClick(f, "dialog_publish_link", {L"TitleFileName", L"btn_make", L"btn_close"}, L"btn_make");
        ASSERT_TRUE(RunUntil([&] { return pm.FindControl(L"step2_container")->IsVisible(); }));
        // The container turns visible before the window is drawn again, so a further paint is
        // awaited. Otherwise the second picture could still show the first step.
        const int painted = f->GetPaintCount();
        ASSERT_TRUE(RunUntil([&] { return f->GetPaintCount() > painted; }));
        RunSkinEventsBriefly();
        ShootAndClick(f, "dialog_publish_link_made", {L"link_msg", L"edit_outlink_result", L"btn_make"}, L"btn_close");
    });
    // The first click only makes the link; the close button ends the form with 2.
    EXPECT_EQ(dlg->DoModal(nullptr, L"外链"), 2);
    EXPECT_TRUE(*ran);
    MakeOutLinkDlg::SetLinkMaker(nullptr);
}

TEST_F(DialogWindows, HistoryListsVersionsAndShowsTheDownloadOfTheSelectedRow) {
    CFileHistoryViewDlg::Service s;
    // Supplies three versions an hour apart, from 1765003600 to 1765010800. The second has another
    // author, and only the third has a remark, with "<b>" in it to put markup characters on the
    // form.
    s.list = [](std::uint64_t, std::vector<FileHistoryItemInfo>& out) {
        for (int v = 1; v <= 3; ++v) {
            FileHistoryItemInfo i;
            i.file_version = v;
            i.ctime = 1765000000 + v * 3600;
            i.who = v == 2 ? "鲍勃" : "爱丽丝";
            i.remark = v == 3 ? "终稿 <b>" : "";
            out.push_back(i);
        }
        return 0;
    };
    s.set_remark = [](std::uint64_t, std::uint64_t, const std::string&) { return 0; };
    CFileHistoryViewDlg::SetService(s);
    auto record = std::make_shared<tessary::filesystem::xfile>();
    record->xid = 5;
    record->type = 1;
    record->name = L"季度计划.docx";
    auto* dlg = new CFileHistoryViewDlg;
    dlg->SetRecord(record);
    auto ran = WhenPainted(L"FileHistoryViewDlg", [](CFormUI* f) {
        auto& pm = f->GetPaintManager();
        auto* list = static_cast<skin::CListUI*>(pm.FindControl(L"file_history_list"));
        // The rows may arrive after the first paint, so row 0 is selected only once all three are
        // there.
        ASSERT_TRUE(RunUntil([&] { return list->GetCount() == 3; }));
        list->SelectItem(0, false, true);
        // Waits for a paint after the selection, so that the picture shows the selected row.
        const int painted = f->GetPaintCount();
        ASSERT_TRUE(RunUntil([&] { return f->GetPaintCount() > painted; }));
        RunSkinEventsBriefly();
        ShootAndClick(f, "dialog_file_history", {L"TitleFileName"}, L"btnclose");
    });
    EXPECT_EQ(dlg->DoModal(nullptr, L"历史"), 2);
    EXPECT_TRUE(*ran);
    CFileHistoryViewDlg::SetService({});
}

TEST_F(DialogWindows, ShareMembersListed) {
    Json::Value members(Json::arrayValue);
    const char* names[] = {"鲍勃", "研发部", "爱丽丝 <i>"};
    const int kinds[] = {0, 1, 0};
    const Json::UInt64 roles[] = {0x111, 0x11, 0x11111111};
    // The three arrays are read with one index and have to keep the same length. The middle entry
    // differs in kind, and the last name contains angle brackets.
    for (int i = 0; i < 3; ++i) {
        Json::Value m;
        m["name"] = names[i];
        m["xtype"] = kinds[i];
        m["role"] = roles[i];
        members.append(m);
    }
    auto record = std::make_shared<tessary::filesystem::xfile>();
    record->xid = 5;
    record->space_type = 1;
    record->name = L"团队资料";
    auto* dlg = new CFolderShareListViewDlg;
    dlg->SetShareRoleInfo(record);
    // Record and members are set before DoModal, which does not return until the form is closed.
    dlg->SetMembers(members);
    auto ran = WhenPainted(L"FolderShareListViewDlg", [](CFormUI* f) {
        ShootAndClick(f, "dialog_share_members", {L"TitleFileName"}, L"btnclose");
    });
    EXPECT_EQ(dlg->DoModal(nullptr, L"共享"), 2);
    EXPECT_TRUE(*ran);
}

TEST_F(DialogWindows, OptionsShowsEveryPageAndANewLimitReachesTheEngine) {
    // Points the configuration home into the temporary folder for this test, so that files written
    // there do not touch the user's own.
    corvane_test::ScopedEnv xdg("XDG_CONFIG_HOME", settings_.sub("xdg").c_str());
    transfer_settings::Install();
    FilterRuleMap defaults;
    ChangeFilterManager::InitDefaultFilter(defaults);
    std::vector<std::pair<int, std::wstring>> rules(defaults.begin(), defaults.end());
    ChangeFilterManager::GetInstance()->ReplaceFilterRules(rules);
    ClientContext::GetInstance().set_sync_dir_root(L"/home/alice/同步盘/澜舟企业云盘/");
    CUserContext::GetInstance().getUserInfo().user_name = "爱丽丝";
    // Clears hooks an earlier user of the dialog may have set, so the test starts from an empty
    // set.
    COptionsDlg::SetHooks({});
    auto* dlg = new COptionsDlg;
    auto drive = [](CFormUI* f) {
        auto& pm = f->GetPaintManager();
        auto* tab = static_cast<skin::CTabLayoutUI*>(pm.FindControl(L"switch_page_tab"));
        struct Page {
            const wchar_t* option;
            const char* shot;
            std::initializer_list<const wchar_t*> texts;
        } pages[] = {
            {L"option_sync_location", "dialog_options_location", {L"userName", L"bindpath", L"btnbrowse"}},
            {L"option_transfer_setting", "dialog_options_transfer", {L"threadcounts", L"nolimit", L"limit"}},
            {L"option_sync_timer", "dialog_options_timer", {L"syncintervaltext1", L"syncintervalminutes", L"autoshutdown"}},
            {L"option_sync_format", "dialog_options_filters", {L"addFilter", L"restoreFilter", L"lableFilterType"}},
            {L"option_system_set", "dialog_options_system", {L"start_with_system", L"show_ballon_finish_sync"}},
        };
        // The position in pages has to equal the tab index, as the loop compares the two. It runs
        // from 4 down to 0: if the form opens on page 0, a click on that page first would change
        // nothing and Repainted would have no new paint to wait for.
        for (int i = 4; i >= 0; --i) {
            ASSERT_TRUE(ClickOn(f, pages[i].option));
            ASSERT_TRUE(RunUntil([&] { return tab->GetCurSel() == i; })) << pages[i].shot;
            Repainted(f);
            Picture shot = display().Capture(f->GetXWindow());
            ExpectWhole(f, shot, pages[i].texts);
            EXPECT_TRUE(display().Screenshot(f->GetXWindow(), ScreenshotPath(pages[i].shot)));
        }
        // A limit typed on the transfer page and confirmed.
        ASSERT_TRUE(ClickOn(f, L"option_transfer_setting"));
        ASSERT_TRUE(ClickOn(f, L"limit"));
        // The speed fields accept input only after the limit option has taken effect, so typing
        // waits for that.
        ASSERT_TRUE(RunUntil([&] { return pm.FindControl(L"uploadspeed")->IsEnabled(); }));
        for (auto [edit, text] : {std::pair{L"uploadspeed", "256"}, std::pair{L"downloadspeed", "512"}}) {
            ASSERT_TRUE(ClickOn(f, edit));
            // Typed keys go to the control that has the focus, so the focus has to arrive before
            // the text is sent.
            ASSERT_TRUE(RunUntil([&] { return pm.GetFocus() == pm.FindControl(edit); }));
            ASSERT_TRUE(display().TypeText(text));
            // Key presses are handled one by one. Waiting for the full text keeps late digits from
            // landing in the next field once the focus moves.
            ASSERT_TRUE(RunUntil([&] { return pm.FindControl(edit)->GetText() == platform::Utf8ToWide(text); }));
        }
        Repainted(f);
        EXPECT_TRUE(display().Screenshot(f->GetXWindow(), ScreenshotPath("dialog_options_transfer_limit")));
        ASSERT_TRUE(ClickOn(f, L"btnok"));
    };
    auto ran = WhenPainted(L"OptionsDlg", [drive](CFormUI* f) {
        // A failed ASSERT only returns from drive, which would leave the form open with DoModal
        // waiting. The check after it ends the form with 2, so the expected result of 1 fails too.
        drive(f);
        if (::testing::Test::HasFailure()) f->EndModal(2);  // no hang after a failed step
    });
    EXPECT_EQ(dlg->DoModal(nullptr, L"Corvane_OPTION"), 1);
    EXPECT_TRUE(*ran);
    // The confirmed numbers arrive as typed, 256 for upload and 512 for download, with no change
    // of unit on the way. The stored setting is checked as well, so the limit is both in force and
    // saved.
    EXPECT_EQ(GLobalData::GetInstance().GetUploadBandWidth(), 256u);
    EXPECT_EQ(GLobalData::GetInstance().GetDownLoadBandWidth(), 512u);
    EXPECT_EQ(CAppSettings::GetInstance().GetIntItem(L"Transfer", L"IsLimitSpeed", 0), 1);
}

}  // namespace
