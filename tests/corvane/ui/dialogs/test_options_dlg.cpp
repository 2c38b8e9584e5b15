// The options dialog without a display: its controls, the bounds of its inputs, what OK writes
// (all pages or nothing) and that Cancel writes nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/ui/dialogs/OptionsDlg.h"
#include "corvane/ui/dialogs/TransferSettings.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/text.h"
#include "tests/corvane/ui/form_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/settings_home.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/GLobalData.h"

using namespace corvane_test;

namespace {

using Rules = std::vector<std::pair<int, std::wstring>>;

Rules Current() {
    Rules out;
    for (const auto& r : ChangeFilterManager::GetInstance()->GetFilterRules()) out.emplace_back(r.first, r.second);
    return out;
}

// Questions, the folder chooser, the change of sync folder and the controller window are all
// replaced by recorders. A test opens the dialog, edits through the short helpers, presses a
// button and then compares the settings, the rules and the recorded messages.
class OptionsDlgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        UseProgramSkin();
        transfer_settings::Install();
    }
    void SetUp() override {
        UseSettingsIn(dir_, L"corvo");
        CAppSettings::GetInstance().EnableCache(false);
        // The rule manager is shared by all tests, so each one starts again from the same two
        // rules.
        ChangeFilterManager::GetInstance()->ReplaceFilterRules({{FILTER_EXTENSION, L".tmp"}, {FILTER_PREFIX, L"~"}});
        ClientContext::GetInstance().set_sync_dir_root(L"/home/u/Sync/澜舟企业云盘/");
        COptionsDlg::Hooks hooks;
        // Yes-or-no questions and plain refusal messages both come through here, so asked_ holds
        // them in the order shown. IDOK is the default answer; a test sets IDCANCEL to decline.
        hooks.ask = [this](const std::wstring& text, int style) {
            asked_.push_back(text);
            (void)style;
            return answer_;
        };
        hooks.choose_folder = [this](const std::wstring&) { return chosen_; };
        COptionsDlg::SetHooks(hooks);
        RizoDaduCommonFunc::SyncDirHost host;
        // Only notes the folder requested and reports success. Nothing is moved, so bindpath still
        // shows the old root when the dialog is opened again.
        host.post_change_sync_dir = [this](const std::wstring& folder) {
            sync_dir_requests_.push_back(folder);
            return true;
        };
        RizoDaduCommonFunc::SetSyncDirHost(host);
        // Stands in for the controller window. A command is recorded by its id and a message from
        // 2000 to 2099 by its number, both in posted_, so the order between the two kinds is kept.
        controller_ = platform::CreateMessageWindow(
            [this](platform::WindowHandle h, std::uint32_t m, platform::WParam w, platform::LParam l) -> platform::LResult {
                if (m == platform::kWmCommand) posted_.push_back(static_cast<std::uint32_t>(w));
                else if (m >= 2000 && m < 2100) posted_.push_back(m);
                return platform::DefWindowProc(h, m, w, l);
            });
        // Handle 0 is where the dialog finds the controller, so its messages arrive at this
        // window.
        RegisterWindowHandle(0, controller_);
    }
    void TearDown() override {
        // The handle is withdrawn before the window is destroyed, so that nothing can post to a
        // dead window.
        RegisterWindowHandle(0, nullptr);
        platform::DestroyWindow(controller_);
        COptionsDlg::SetHooks({});
        RizoDaduCommonFunc::SetSyncDirHost({});
        Settle();
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }
    // dlg_ is what the helpers below work on. Once OK, Cancel or DestroyWindow() has closed the
    // dialog, Open() must come before the next helper call.
    COptionsDlg* Open() {
        auto* dlg = new COptionsDlg;
        EXPECT_TRUE(dlg->CreateForm(nullptr, L"Corvane_OPTION"));
        dlg_ = dlg;
        return dlg;
    }
    skin::CControlUI* C(const wchar_t* name) { return dlg_->GetPaintManager().FindControl(name); }
    // Sets the text and then sends the change notification, so that the dialog reacts as it would
    // to typing.
    void Type(const wchar_t* name, const std::wstring& text) {
        C(name)->SetText(text);
        dlg_->GetPaintManager().SendNotify(C(name), L"textchanged");
    }
    // A click as the control's page sends it (the page need not be the one shown).
    void Press(const wchar_t* name) { dlg_->GetPaintManager().SendNotify(C(name), L"click"); }
    void Pick(const wchar_t* option) { static_cast<skin::COptionUI*>(C(option))->Selected(true); }
    bool Selected(const wchar_t* option) { return static_cast<skin::COptionUI*>(C(option))->IsSelected(); }
    void Choose(const wchar_t* combo, int index) { static_cast<skin::CComboUI*>(C(combo))->SelectItem(index); }
    int Page() { return static_cast<skin::CTabLayoutUI*>(C(L"switch_page_tab"))->GetCurSel(); }
    // Reads the list on screen, including changes not yet saved, as "text|type name". Current() is
    // its counterpart for what has been saved.
    std::vector<std::wstring> Rows() {
        std::vector<std::wstring> rows;
        auto* list = static_cast<skin::CListUI*>(C(L"nosyncformat"));
        for (int i = 0; i < list->GetCount(); ++i) {
            // The list hands out plain controls. The named interface gives the row class, which
            // knows its rule text and type.
            auto* row = static_cast<CSyncFilterListItemUI*>(list->GetItemAt(i)->GetInterface(L"SyncFilterListItem"));
            rows.push_back(row->GetFilterText() + L"|" + ChangeFilterManager::GetFilterTypeName(row->GetFilterType()));
        }
        return rows;
    }
    // -99 means that nothing is stored. It has to differ from any value the dialog writes, and -1
    // is one of those: it is stored as the speed when there is no limit.
    static int Int(const wchar_t* section, const wchar_t* key) {
        return CAppSettings::GetInstance().GetIntItem(section, key, -99);
    }
    static std::wstring Text(const wchar_t* section, const wchar_t* key) {
        return CAppSettings::GetInstance().GetStringItem(section, key, L"<none>");
    }
    // Nothing of any page was written.
    void ExpectNothingWritten() {
        EXPECT_EQ(Int(L"Transfer", L"ThreadCounts"), -99);
        EXPECT_EQ(Int(L"Transfer", L"IsLimitSpeed"), -99);
        EXPECT_EQ(Int(L"Transfer", L"UploadSpeed"), -99);
        EXPECT_EQ(Int(L"SyncTimer", L"IsSetSyncTimer"), -99);
        EXPECT_EQ(Text(L"SyncTimer", L"SyncTimerValue"), L"<none>");
        EXPECT_EQ(Int(L"", L"ShowBallonStartSync"), -99);
        EXPECT_EQ(Int(L"", L"StartWithSystem"), -99);
        // These are the two rules from SetUp in the manager's order, so rows changed in the dialog
        // must not have reached the manager.
        EXPECT_EQ(Current(), (Rules{{FILTER_PREFIX, L"~"}, {FILTER_EXTENSION, L".tmp"}}));
        EXPECT_TRUE(sync_dir_requests_.empty());
        // Posted messages wait in the queue. Without pumping first, posted_ would be empty even if
        // something had been announced.
        platform::PumpPendingMessages();
        EXPECT_TRUE(posted_.empty());
    }

    TempDir dir_;
    // Takes its path from dir_, so dir_ must be declared first. With it the autostart entry lands
    // in the temporary folder and not in the user's own configuration.
    ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() + "/xdg").c_str()};
    COptionsDlg* dlg_ = nullptr;
    std::vector<std::wstring> asked_;
    int answer_ = IDOK;
    std::wstring chosen_;
    std::vector<std::wstring> sync_dir_requests_;
    std::vector<std::uint32_t> posted_;
    platform::WindowHandle controller_ = nullptr;
};

// Times are written without leading zeros, and days missing from the stored text count as on:
// "0:1" becomes "0:1:1:1:1:1:1". Full paths get forward slashes, with a run of slashes reduced to
// one. For the engine a bandwidth of 0 means no limit, which both -1 and a switched-off limit
// give.
TEST(OptionsTexts, TimerAndFolderFormats) {
    EXPECT_EQ(COptionsDlg::WindowText(8, 5, 18, 0), L"8:5:18:0");
    EXPECT_EQ(COptionsDlg::RepeatText(COptionsDlg::RepeatDays(L"1:1:1:1:1:0:0")), L"1:1:1:1:1:0:0");
    EXPECT_EQ(COptionsDlg::RepeatText(COptionsDlg::RepeatDays(L"")), L"1:1:1:1:1:1:1");
    EXPECT_EQ(COptionsDlg::RepeatText(COptionsDlg::RepeatDays(L"0:1")), L"0:1:1:1:1:1:1");
    EXPECT_EQ(COptionsDlg::SyncFolderText(L"/home/u/My Data"), L"/home/u/My Data/");
    EXPECT_EQ(COptionsDlg::SyncFolderText(L"/home/u/My Data/"), L"/home/u/My Data/");
    EXPECT_EQ(CSyncFilterListItemUI::NormaliseFullPath(L"C:\\work\\\\\\\\tmp"), L"C:/work/tmp");
    EXPECT_EQ(transfer_settings::BandWidthOf(true, 100), 100u);
    EXPECT_EQ(transfer_settings::BandWidthOf(true, -1), 0u);
    EXPECT_EQ(transfer_settings::BandWidthOf(false, 100), 0u);
}

TEST_F(OptionsDlgTest, OpensWithItsControlsAndTheStoredValues) {
    // Stored before the form is created because the dialog reads its values when it opens.
    CAppSettings::GetInstance().SetItem(L"SyncTimer", L"SyncTimerRepeat", L"1:1:1:1:1:0:0");
    Open();
    // Controls are looked up by name, also on pages that are not shown, so a name missing from the
    // layout fails here with that name in the message.
    for (const wchar_t* name :
         {L"option_sync_location", L"option_transfer_setting", L"option_sync_timer", L"option_sync_format",
          L"option_system_set", L"switch_page_tab", L"usr_logo", L"userName", L"bindpath", L"btnbrowse", L"threadcounts",
          L"nolimit", L"limit", L"uploadspeed", L"downloadspeed", L"UploadSpeedValidator", L"setsyncrealtime",
          L"setsyncinterval", L"setsynctime", L"syncintervalminutes", L"synchours", L"syncendminutes", L"autoshutdown",
          L"autos_week_7", L"filterCondition", L"comboFilterType", L"lableFilterType", L"addFilter", L"nosyncformat",
          L"restoreFilter", L"start_with_system", L"show_ballon_start_sync", L"show_ballon_finish_sync", L"btnok",
          L"btncancel", L"btnclose"})
        EXPECT_NE(C(name), nullptr) << platform::WideToUtf8(name);
    EXPECT_EQ(C(L"bindpath")->GetText(), L"/home/u/Sync/澜舟企业云盘/");
    auto* threads = static_cast<skin::CComboUI*>(C(L"threadcounts"));
    EXPECT_EQ(threads->GetCount(), 8);
    // Entry 0 stands for one thread, so the selected index is one below the thread count, and
    // entry 2 reads "    3".
    EXPECT_EQ(threads->GetCurSel(), CAppSettings::DefaultThreadCounts() - 1);
    EXPECT_EQ(threads->GetItemAt(2)->GetText(), L"    3");
    EXPECT_TRUE(Selected(L"nolimit"));
    // The inputs of a choice that is not selected are disabled: the speed without a limit, the
    // hours while syncing at intervals.
    EXPECT_FALSE(C(L"uploadspeed")->IsEnabled());
    EXPECT_TRUE(Selected(L"setsyncinterval"));
    EXPECT_EQ(C(L"syncintervalminutes")->GetText(), L"5");
    EXPECT_FALSE(C(L"synchours")->IsEnabled());
    // Day 5 is the last 1 in "1:1:1:1:1:0:0" and day 6 the first 0.
    EXPECT_TRUE(Selected(L"autos_week_5"));
    EXPECT_FALSE(Selected(L"autos_week_6"));
    EXPECT_EQ(C(L"lableFilterType")->GetText(), L"扩展名过滤");
    EXPECT_FALSE(C(L"addFilter")->IsEnabled());
    // The list has its own order: .tmp comes before ~ here, while Current() gives them the other
    // way round.
    EXPECT_EQ(Rows(), (std::vector<std::wstring>{L".tmp|扩展名过滤", L"~|前缀过滤"}));
    EXPECT_FALSE(Selected(L"start_with_system"));
    EXPECT_TRUE(Selected(L"show_ballon_start_sync"));
    dlg_->DestroyWindow();
}

// An interval runs from 1 to 1439 minutes, one short of the 1440 in a day. Hours end at 23 and
// minutes at 59, with 0 allowed, while a speed limit starts at 1. Empty input is refused.
TEST_F(OptionsDlgTest, InputBoundsExactlyAtTheEdges) {
    struct Case {
        const wchar_t* mode;  // option to pick
        const wchar_t* edit;
        const wchar_t* text;
        bool ok;
    } cases[] = {
        {L"setsyncinterval", L"syncintervalminutes", L"0", false},
        {L"setsyncinterval", L"syncintervalminutes", L"1", true},
        {L"setsyncinterval", L"syncintervalminutes", L"1439", true},
        {L"setsyncinterval", L"syncintervalminutes", L"1440", false},
        {L"setsyncinterval", L"syncintervalminutes", L"", false},
        {L"setsynctime", L"synchours", L"23", true},
        {L"setsynctime", L"synchours", L"24", false},
        {L"setsynctime", L"syncminutes", L"59", true},
        {L"setsynctime", L"syncminutes", L"60", false},
        {L"setsynctime", L"syncendhours", L"24", false},
        {L"setsynctime", L"syncendminutes", L"60", false},
        {L"setsynctime", L"syncendminutes", L"0", true},
        {L"limit", L"uploadspeed", L"0", false},
        {L"limit", L"uploadspeed", L"1", true},
        {L"limit", L"downloadspeed", L"0", false},
        {L"limit", L"downloadspeed", L"", false},
    };
    for (const auto& c : cases) {
        // Each row gets its own settings folder. An accepted row writes its values, and the -99
        // checks of later rows would fail if they shared it.
        TempDir settings;
        UseSettingsIn(settings, L"corvo");
        Open();
        Pick(c.mode);
        // Everything gets a valid value first and the tested text goes in last, so only that one
        // input can cause a refusal.
        for (const wchar_t* e : {L"synchours", L"syncminutes", L"syncendhours", L"syncendminutes"}) Type(e, L"1");
        Type(L"uploadspeed", L"10");
        Type(L"downloadspeed", L"10");
        Type(c.edit, c.text);
        // Called directly and not through the button, because the result is needed and the dialog
        // must still be there to ask for its page.
        EXPECT_EQ(dlg_->SaveAll(), c.ok) << platform::WideToUtf8(c.edit) << "=" << platform::WideToUtf8(c.text);
        if (!c.ok) {
            ExpectNothingWritten();
            // A refusal brings up the page that holds the bad input: 1 for the transfer settings,
            // 2 for the timer.
            EXPECT_EQ(Page(), std::wstring(c.mode) == L"limit" ? 1 : 2);
        }
        dlg_->DestroyWindow();
        Settle();
        // The rules and the recordings live outside the settings folder, so they are put back by
        // hand for the next row.
        ChangeFilterManager::GetInstance()->ReplaceFilterRules({{FILTER_EXTENSION, L".tmp"}, {FILTER_PREFIX, L"~"}});
        sync_dir_requests_.clear();
        posted_.clear();
        asked_.clear();
    }
}

TEST_F(OptionsDlgTest, OkWritesEveryPageAndTheEngineTakesTheLimits) {
    CAppSettings::GetInstance().SetItem(L"SyncTimer", L"SyncTimerRepeat", L"1:1:1:1:1:0:0");
    Open();
    chosen_ = L"/home/u/My Data";
    Press(L"btnbrowse");
    // The chosen folder is shown as picked. The closing slash is added on saving, as the recorded
    // request below shows.
    EXPECT_EQ(C(L"bindpath")->GetText(), L"/home/u/My Data");
    // Index 5 is the sixth entry, so 6 threads are stored.
    Choose(L"threadcounts", 5);
    Pick(L"limit");
    Type(L"uploadspeed", L" 100 ");
    Type(L"downloadspeed", L"200");
    Pick(L"setsynctime");
    Type(L"synchours", L"8");
    // The leading zero disappears because the number is stored and not the typed text: the window
    // becomes "8:5:18:0".
    Type(L"syncminutes", L"05");
    Type(L"syncendhours", L"18");
    Type(L"syncendminutes", L"0");
    Pick(L"start_with_system");
    static_cast<skin::COptionUI*>(C(L"show_ballon_finish_sync"))->Selected(false);
    ClickControl(dlg_, L"btnok");
    Settle();
    // A question would be asked only if the filter rules had changed, and they have not.
    EXPECT_TRUE(asked_.empty());
    EXPECT_EQ(sync_dir_requests_, (std::vector<std::wstring>{L"/home/u/My Data/"}));
    EXPECT_EQ(Int(L"Transfer", L"ThreadCounts"), 6);
    EXPECT_EQ(Int(L"Transfer", L"IsLimitSpeed"), 1);
    EXPECT_EQ(Int(L"Transfer", L"UploadSpeed"), 100);
    EXPECT_EQ(Int(L"Transfer", L"DownloadSpeed"), 200);
    // The limits must reach the running engine as well as the settings, so both are checked.
    EXPECT_EQ(GLobalData::GetInstance().GetUploadBandWidth(), 100u);
    EXPECT_EQ(GLobalData::GetInstance().GetDownLoadBandWidth(), 200u);
    EXPECT_EQ(Int(L"SyncTimer", L"IsSetSyncTimer"), 1);
    EXPECT_EQ(Text(L"SyncTimer", L"SyncTimerValue"), L"8:5:18:0");
    EXPECT_EQ(Text(L"SyncTimer", L"SyncTimerRepeat"), L"1:1:1:1:1:0:0");
    EXPECT_EQ(Int(L"SyncTimer", L"AutoShutDown"), 0);
    EXPECT_EQ(Int(L"", L"StartWithSystem"), 1);
    EXPECT_EQ(Int(L"", L"ShowBallonStartSync"), 1);
    EXPECT_EQ(Int(L"", L"ShowBallonFinishSync"), 0);
    std::string entry;
    // The entry is a real file below the temporary configuration folder. Its Exec line has to name
    // this program with -AutoRun.
    ASSERT_EQ(platform::ReadFileBytes(platform::autostart::EntryPath("Corvane"), &entry), 0);
    EXPECT_NE(entry.find("Exec=" + platform::ExecutablePath() + " -AutoRun\n"), std::string::npos);
    // The worker count, the shutdown switched off, the timer; the unchanged rules announce nothing.
    EXPECT_EQ(posted_, (std::vector<std::uint32_t>{2033, 2075, 2031}));
    EXPECT_EQ(Current(), (Rules{{FILTER_PREFIX, L"~"}, {FILTER_EXTENSION, L".tmp"}}));

    // Unlimited again: -1 stored, no limit for the engine; real time stores an empty value.
    posted_.clear();
    // The first dialog closed on OK. The new one has to show the values from the settings.
    Open();
    EXPECT_TRUE(Selected(L"start_with_system"));
    EXPECT_EQ(C(L"uploadspeed")->GetText(), L"100");
    Pick(L"nolimit");
    Pick(L"setsyncrealtime");
    static_cast<skin::COptionUI*>(C(L"start_with_system"))->Selected(false);
    ClickControl(dlg_, L"btnok");
    Settle();
    EXPECT_EQ(Int(L"Transfer", L"IsLimitSpeed"), 0);
    EXPECT_EQ(Int(L"Transfer", L"UploadSpeed"), -1);
    EXPECT_EQ(GLobalData::GetInstance().GetUploadBandWidth(), 0u);
    EXPECT_EQ(Int(L"SyncTimer", L"IsSetSyncTimer"), 0);
    EXPECT_NE(Text(L"SyncTimer", L"SyncTimerValue"), L"8:5:18:0");  // stored empty
    EXPECT_EQ(Int(L"", L"StartWithSystem"), 0);
    // Clearing the option removes the entry file again, besides storing 0.
    EXPECT_FALSE(platform::autostart::Exists("Corvane"));
}

// Every page is changed before the button is pressed. As neither the settings, the rules, the
// autostart entry nor the messages change, the edits must be held in the dialog until OK.
TEST_F(OptionsDlgTest, CancelAndCloseWriteNothing) {
    for (const wchar_t* button : {L"btncancel", L"btnclose"}) {
        Open();
        chosen_ = L"/elsewhere";
        Press(L"btnbrowse");
        Choose(L"threadcounts", 0);
        Pick(L"limit");
        Type(L"uploadspeed", L"5");
        Type(L"downloadspeed", L"5");
        Pick(L"setsyncrealtime");
        Press(L"restoreFilter");
        // Resets the rows and then also removes one, so the list on screen certainly differs from
        // the saved rules.
        static_cast<skin::CListUI*>(C(L"nosyncformat"))->RemoveAt(0);
        Pick(L"start_with_system");
        ClickControl(dlg_, button);
        Settle();
        ExpectNothingWritten();
        EXPECT_TRUE(asked_.empty());
        EXPECT_FALSE(platform::autostart::Exists("Corvane"));
    }
}

// The other pages hold valid changes, and only the hour 24 is wrong. A page may therefore not
// write until the others have accepted as well.
TEST_F(OptionsDlgTest, ARefusingPageLeavesEveryPageUnsaved) {
    Open();
    chosen_ = L"/elsewhere";
    Press(L"btnbrowse");
    Pick(L"limit");
    Type(L"uploadspeed", L"100");
    Type(L"downloadspeed", L"100");
    Type(L"filterCondition", L".bak");
    Press(L"addFilter");
    Pick(L"setsynctime");
    Type(L"synchours", L"24");
    Type(L"syncminutes", L"0");
    Type(L"syncendhours", L"1");
    Type(L"syncendminutes", L"0");
    // Leaves the timer page on purpose, so that finding page 2 afterwards shows that the dialog
    // switched back to it.
    Pick(L"option_system_set");
    ClickControl(dlg_, L"btnok");
    Settle();
    ExpectNothingWritten();
    EXPECT_EQ(Page(), 2);
    EXPECT_TRUE(static_cast<skin::CValidatorUI*>(C(L"syncHoursValidator"))->IsTipShown());
    EXPECT_TRUE(asked_.empty());  // the rule question comes only when every other page accepts

    // The user declines the rule question: still nothing written, the filter page shown.
    Type(L"synchours", L"23");
    // With the hour corrected, the added .bak rule is all that still needs an answer, and that
    // answer is no.
    answer_ = IDCANCEL;
    ClickControl(dlg_, L"btnok");
    Settle();
    ExpectNothingWritten();
    EXPECT_EQ(asked_.size(), 1u);
    // Page 3 holds the filter rules, the subject of the declined question.
    EXPECT_EQ(Page(), 3);
    // An empty sync folder refuses with its message.
    asked_.clear();
    C(L"bindpath")->SetText(L"");
    ClickControl(dlg_, L"btnok");
    Settle();
    ExpectNothingWritten();
    // Only this message appears, although .bak is still waiting in the list: an empty folder stops
    // the save before the rule question is asked.
    EXPECT_EQ(asked_, (std::vector<std::wstring>{L"同步目录不能为空"}));
    dlg_->DestroyWindow();
}

TEST_F(OptionsDlgTest, FilterRulesAddRemoveResetAndSave) {
    Open();
    // Refused inputs add nothing.
    Type(L"filterCondition", L"   ");
    Press(L"addFilter");
    // The type constant serves as the index, so the entries of the combo box must stay in the
    // order of the FILTER_ values.
    Choose(L"comboFilterType", FILTER_FOLDER);
    EXPECT_EQ(C(L"lableFilterType")->GetText(), L"文件夹过滤");
    Type(L"filterCondition", L"a.b");
    Press(L"addFilter");
    // Blank text counts as empty after trimming, and a folder rule may not contain an extension as
    // in "a.b". Each gives its own message and leaves the two rows alone.
    EXPECT_EQ(asked_, (std::vector<std::wstring>{L"过滤条件不能为空", L"不允许使用带有扩展名的文件夹过滤"}));
    EXPECT_EQ(Rows().size(), 2u);
    Choose(L"comboFilterType", FILTER_EXTENSION);
    Type(L"filterCondition", L" .BAK ");
    // The Return key in the input adds the rule just as the button does.
    dlg_->GetPaintManager().SendNotify(C(L"filterCondition"), L"return");
    Choose(L"comboFilterType", FILTER_FULL_PATH);
    Type(L"filterCondition", L"C:\\work\\\\tmp");
    Press(L"addFilter");
    // A new rule goes to the top, so the one added last is row 0. Its slashes are already unified,
    // while upper and lower case stay as typed until the rules are saved.
    EXPECT_EQ(Rows()[0], L"C:/work/tmp|全路径过滤");
    EXPECT_EQ(Rows()[1], L".BAK|扩展名过滤");
    // The row's own remove button.
    auto* list = static_cast<skin::CListUI*>(C(L"nosyncformat"));
    auto* last = list->GetItemAt(list->GetCount() - 1);
    // Each row has its own button of this name, so the search is limited to the last row. That row
    // is ~, which is why the saved rules no longer hold a prefix rule.
    dlg_->GetPaintManager().SendNotify(dlg_->GetPaintManager().FindSubControlByName(last, L"btnremove"), L"click");
    Settle();
    asked_.clear();
    ClickControl(dlg_, L"btnok");
    Settle();
    EXPECT_EQ(asked_.size(), 1u);
    // Saving turns the text to lower case: .BAK becomes .bak and C:/work/tmp becomes c:/work/tmp.
    EXPECT_EQ(Current(), (Rules{{FILTER_EXTENSION, L".bak"}, {FILTER_EXTENSION, L".tmp"}, {FILTER_FULL_PATH, L"c:/work/tmp"}}));
    // Two rules were added and one removed, but there is a single question and a single
    // announcement for the whole set.
    EXPECT_EQ(std::count(posted_.begin(), posted_.end(), 2081u), 1);

    // Reset then OK: the built-in rules, saved and announced as any change.
    posted_.clear();
    asked_.clear();
    Open();
    // Fills the list with the built-in rules; they become the saved ones only with OK.
    Press(L"restoreFilter");
    EXPECT_EQ(Rows(), (std::vector<std::wstring>{L"Desktop.ini|文件名过滤", L".aesup|扩展名过滤", L".aesdown|扩展名过滤",
                                                 L".obj|扩展名过滤", L".temp|扩展名过滤", L".tmp|扩展名过滤", L"$|前缀过滤",
                                                 L"~|前缀过滤"}));
    ClickControl(dlg_, L"btnok");
    Settle();
    EXPECT_EQ(asked_.size(), 1u);
    FilterRuleMap defaults;
    ChangeFilterManager::InitDefaultFilter(defaults);
    Rules expected;
    // The expectation is built from the same defaults that the dialog uses. Desktop.ini is the one
    // with a capital letter, and it is saved in lower case.
    for (const auto& r : defaults) expected.emplace_back(r.first, r.second == L"Desktop.ini" ? L"desktop.ini" : r.second);
    // Both lists are sorted first, because the order of the rules is not what is tested here.
    std::sort(expected.begin(), expected.end());
    Rules saved = Current();
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, expected);
    EXPECT_EQ(std::count(posted_.begin(), posted_.end(), 2081u), 1);
}

TEST_F(OptionsDlgTest, FailedAutoStartEntryDoesNotStoreStartWithSystem) {
    // A folder stands where the entry must go: the write fails.
    ASSERT_TRUE(platform::MakeDirs(platform::autostart::EntryPath("Corvane"), 0700));
    Open();
    Pick(L"start_with_system");
    ClickControl(dlg_, L"btnok");
    Settle();
    // The setting stays unwritten when the entry could not be made, so it never claims an
    // autostart that does not exist.
    EXPECT_EQ(Int(L"", L"StartWithSystem"), -99);
    EXPECT_EQ(Int(L"", L"ShowBallonStartSync"), 1);  // the rest of the page is saved
}

}  // namespace
