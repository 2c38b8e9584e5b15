// The crash report dialog without a display, on a manual clock, with a recording uploader and
// spawner: consent, the automatic send after 30 seconds, cancel, the archive.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/CrashHander/CrashReportDlg.h"
#include "platform/clock.h"
#include "tests/corvane/ui/form_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/settings_home.h"
#include "tests/support/temp_dir.h"

using namespace corvane_test;

namespace {

// The clock, uploader and spawner are set for the whole process, not for one dialog, so each test
// installs its own and removes them at the end. The lambdas capture the fixture and must not
// outlive it.
class CrashReportDlgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        UseProgramSkin();
    }
    void SetUp() override {
        UseSettingsIn(dir_, L"corvo");
        platform::SetClock(&clock_);
        WriteFile(dir_.sub("app/LogZOzada/Corvane.log"), "log\n");
        WriteFile(dir_.sub("app/Dump_Corvane_2026-01-01 10-00-00.dmp"), "CORVANE-DUMP 1\n");
        CCrashReportDlg::SetUploader([this](const std::string& url, const std::string& archive) {
            urls_.push_back(url);
            archives_.push_back(archive);
            // Looked up during the call, because the archive is already gone when the test can
            // check.
            archive_existed_ = ::access(archive.c_str(), F_OK) == 0;
            return 0;
        });
        CCrashReportDlg::SetSpawner([this](const std::vector<std::string>& argv) {
            spawned_.push_back(argv);
            return true;
        });
        context_.user_name = "alice";
        context_.device_id = "dev1";
        context_.endpoint = "http://127.0.0.1:9/checkup";
    }
    void TearDown() override {
        // Comes before the hooks are taken out, so that work still waiting meets the recorders and
        // the manual clock.
        Settle();
        CCrashReportDlg::SetUploader(nullptr);
        CCrashReportDlg::SetSpawner(nullptr);
        platform::SetClock(nullptr);
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }
    // The tests never delete the pointer; a dialog left open shows up in TearDown's check of the
    // form list.
    CCrashReportDlg* Open() {
        auto* dlg = new CCrashReportDlg(FromUtf8(dir_.sub("app/")), context_);
        EXPECT_TRUE(dlg->CreateForm(nullptr, L"报告"));
        return dlg;
    }
    static bool Ticked(CCrashReportDlg* dlg, const wchar_t* name) {
        return static_cast<skin::COptionUI*>(dlg->GetPaintManager().FindControl(name))->IsSelected();
    }
    // Runs the dialog until it ends; its result.
    int RunAfter(CCrashReportDlg* dlg, std::function<void()> action) {
        // Posted before ShowModal, which returns only when the dialog ends. The action therefore
        // has to bring about that end, or the test would hang.
        CFormUI::PostInvoke(dlg, std::move(action));
        return dlg->ShowModal();
    }

    // Declared before tmp_, which takes its path. The folder named by TMPDIR does not exist yet;
    // tests that go through the send step create it first.
    TempDir dir_{"crash_dlg"};
    ScopedEnv tmp_{"TMPDIR", dir_.sub("tmp").c_str()};
    platform::ManualClock clock_;
    CrashReportContext context_;
    std::vector<std::string> urls_, archives_;
    bool archive_existed_ = false;
    std::vector<std::vector<std::string>> spawned_;
};

TEST_F(CrashReportDlgTest, WithoutEarlierConsentTheAutomaticSendSendsNothingButRestarts) {
    ::mkdir(dir_.sub("tmp").c_str(), 0700);
    auto* dlg = Open();
    EXPECT_FALSE(Ticked(dlg, L"send"));
    EXPECT_TRUE(Ticked(dlg, L"restart"));
    EXPECT_EQ(dlg->Files().size(), 2u);
    const int result = RunAfter(dlg, [this, dlg] {
        // One millisecond short of 30 seconds nothing may happen; the next one makes the timer
        // due. Moving the clock alone fires nothing, as the timers run in ProcessDueTimers.
        clock_.Advance(29999);
        dlg->GetPaintManager().ProcessDueTimers();
        EXPECT_TRUE(spawned_.empty());
        clock_.Advance(1);
        dlg->GetPaintManager().ProcessDueTimers();
    });
    // The result is 1 even though nothing was uploaded; cancelling gives 2.
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(urls_.empty());
    ASSERT_EQ(spawned_.size(), 1u);
    EXPECT_EQ(spawned_[0].at(1), "-Restart");
    // The automatic send is no consent of the user's.
    EXPECT_EQ(CAppSettings::GetInstance().GetIntItem(L"", CCrashReportDlg::kConsentSetting, 0), 0);
    dlg->DestroyWindow();
}

TEST_F(CrashReportDlgTest, ConsentGivenOnceMakesTheNextAutomaticSendUpload) {
    ::mkdir(dir_.sub("tmp").c_str(), 0700);
    auto* first = Open();
    const int result = RunAfter(first, [first] {
        static_cast<skin::COptionUI*>(first->GetPaintManager().FindControl(L"send"))->Selected(true);
        static_cast<skin::COptionUI*>(first->GetPaintManager().FindControl(L"restart"))->Selected(false);
        // The contact text does not appear in the address checked below.
        first->GetPaintManager().FindControl(L"contact")->SetText(L"qq 123");
        ClickControl(first, L"ok");
    });
    EXPECT_EQ(result, 1);
    ASSERT_EQ(urls_.size(), 1u);
    EXPECT_EQ(urls_[0], "http://127.0.0.1:9/checkup?u=alice&agent=dev1");
    EXPECT_TRUE(archive_existed_);
    EXPECT_NE(::access(archives_[0].c_str(), F_OK), 0) << "the archive is removed after the upload";
    EXPECT_TRUE(spawned_.empty());
    // The description file must be gone as well, not only the archive.
    EXPECT_NE(::access(ToUtf8(first->DescriptionPath()).c_str(), F_OK), 0);
    first->DestroyWindow();
    Settle();

    auto* second = Open();
    // Ticked without any click in this dialog, so the choice was carried over from the first one
    // through the settings.
    EXPECT_TRUE(Ticked(second, L"send"));
    EXPECT_EQ(RunAfter(second, [this, second] {
                  clock_.Advance(CCrashReportDlg::kAutoSendMs);
                  second->GetPaintManager().ProcessDueTimers();
              }),
              1);
    // Counts both uploads: one from the click, one from the timer.
    EXPECT_EQ(urls_.size(), 2u);
    second->DestroyWindow();
}

TEST_F(CrashReportDlgTest, CancelSendsAndStartsNothing) {
    // Consent is stored first; without it an empty upload list would prove nothing about
    // cancelling.
    CAppSettings::GetInstance().SetItem(L"", CCrashReportDlg::kConsentSetting, 1);
    auto* dlg = Open();
    EXPECT_EQ(RunAfter(dlg, [dlg] { ClickControl(dlg, L"btnclose"); }), 2);
    // Twice the automatic delay, so a timer that survived the cancel would fire here.
    clock_.Advance(60000);
    dlg->GetPaintManager().ProcessDueTimers();
    Settle();
    EXPECT_TRUE(urls_.empty());
    EXPECT_TRUE(spawned_.empty());
}

TEST_F(CrashReportDlgTest, DetailsShowTheGatheredFiles) {
    auto* dlg = Open();
    // Measured before the click, since the details are expected to make the window taller.
    const int height = dlg->GetWindowRect().bottom - dlg->GetWindowRect().top;
    ClickControl(dlg, L"details");
    EXPECT_TRUE(dlg->DetailsShown());
    EXPECT_GT(dlg->GetWindowRect().bottom - dlg->GetWindowRect().top, height);
    EXPECT_EQ(dlg->GetPaintManager().FindControl(L"details")->GetText(), L"<<错误信息(&D)");
    dlg->DestroyWindow();
}

}  // namespace
