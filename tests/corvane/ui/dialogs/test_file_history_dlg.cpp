// The file history dialog without a display, over a scripted service: rows, remarks, the
// download target and its guards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane/ui/dialogs/DialogTask.h"
#include "corvane/ui/dialogs/FileHistoryViewDlg.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "tests/corvane/ui/form_test_support.h"
#include "tests/support/temp_dir.h"

using namespace corvane_test;

namespace {

// Size follows from the version number, so version 2 is 200 bytes. A recorded download of "2/200"
// therefore shows that the size came from the chosen version.
FileHistoryItemInfo Version(std::uint64_t v, std::int64_t ctime, const char* remark = "") {
    FileHistoryItemInfo i;
    i.file_version = v;
    i.ctime = ctime;
    i.size = 100 * v;
    i.who = "爱丽丝";
    i.remark = remark;
    return i;
}

// The target is the folder, one slash and the name. A name that is empty, is a dot entry or holds
// either kind of slash gives no target, so a name from the record cannot lead out of the chosen
// folder.
TEST(FileHistoryRules, TargetStaysInItsFolder) {
    struct Case {
        const wchar_t* name;
        const wchar_t* target;  // empty: refused
    } cases[] = {
        {L"报告.docx", L"/d/报告.docx"}, {L"..", L""}, {L".", L""}, {L"../x", L""},
        {L"a/b", L""}, {L"a\\b", L""}, {L"", L""},
    };
    for (const auto& c : cases) {
        auto t = CFileHistoryViewDlg::TargetPath(L"/d", c.name);
        // A refusal is an empty optional. It is mapped to empty text here so that one column can
        // hold both outcomes.
        EXPECT_EQ(t ? *t : L"", c.target) << platform::WideToUtf8(c.name);
    }
    // A folder that already ends in a slash gets no second one: "/d/" and "x" give "/d/x".
    EXPECT_EQ(*CFileHistoryViewDlg::TargetPath(L"/d/", L"x"), L"/d/x");
}

// The service lambdas answer from the fixture's fields and record what the dialog asks for. A test
// sets the answers, calls Open(), drives the dialog and reads remarks_, downloads_ and asked_
// after Settle().
class FileHistoryDlgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        UseProgramSkin();
    }
    void SetUp() override {
        platform::SetClock(&clock_);
        // The job runs on another thread but is joined at once, so the fixture's fields need no
        // lock. What the job hands back to the dialog is taken up in Settle().
        dialog_tasks::SetRunner([](std::function<void()> job) { std::thread(job).join(); });
        CFileHistoryViewDlg::Service s;
        // The rows are filled in even when an error is returned, so the error panel has to follow
        // from the code and not from an empty list.
        s.list = [this](std::uint64_t, std::vector<FileHistoryItemInfo>& out) {
            out = versions_;
            return list_err_;
        };
        s.set_remark = [this](std::uint64_t, std::uint64_t v, const std::string& r) {
            remarks_.push_back(std::to_string(v) + ":" + r);
            return 0;
        };
        s.download = [this](std::uint64_t, std::uint64_t v, std::uint64_t size, const std::wstring& target) {
            downloads_.push_back(std::to_string(v) + "/" + std::to_string(size) + ">" + platform::WideToUtf8(target));
            return 0;
        };
        // An empty folder_ stands for a cancelled chooser, and it is the default.
        s.choose_folder = [this] { return folder_; };
        s.confirm_replace = [this](const std::wstring&) {
            ++asked_;
            return replace_;
        };
        CFileHistoryViewDlg::SetService(s);
    }
    void TearDown() override {
        // The runner and service are static and outlive a test, while the service lambdas point
        // into this fixture. They are dropped before the remaining messages run, and the clock,
        // also a member, goes last.
        dialog_tasks::SetRunner(nullptr);
        CFileHistoryViewDlg::SetService({});
        Settle();
        platform::SetClock(nullptr);
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }
    // Loading starts with the form, so Settle() is needed before the rows exist. The caller must
    // end with DestroyWindow(), because TearDown expects an empty form list.
    CFileHistoryViewDlg* Open() {
        auto record = std::make_shared<tessary::filesystem::xfile>();
        record->xid = 8;
        record->type = 1;
        // None of the scripted versions has this size, so a download that used the record's size
        // instead of the row's would show up as 999.
        record->size = 999;
        record->name = L"计划.txt";
        auto* dlg = new CFileHistoryViewDlg;
        dlg->SetRecord(record);
        EXPECT_TRUE(dlg->CreateForm(nullptr, L"历史"));
        Settle();
        EXPECT_TRUE(dlg->IsLoaded());
        return dlg;
    }
    // Reads one named cell from top to bottom as displayed. The name must exist in every row,
    // since the found control is used directly.
    static std::vector<std::wstring> Column(CFileHistoryViewDlg* dlg, const wchar_t* name) {
        std::vector<std::wstring> out;
        auto* list = static_cast<skin::CListUI*>(dlg->GetPaintManager().FindControl(L"file_history_list"));
        for (int i = 0; i < list->GetCount(); ++i)
            out.push_back(list->GetItemAt(i)->FindControl([name](skin::CControlUI* c) { return c->GetName() == name; }, 0)->GetText());
        return out;
    }

    platform::ManualClock clock_;
    // Listed as 1, 3, 2, so neither this order nor its reverse gives the expected V3, V2, V1: the
    // dialog has to sort. Only version 3 has a remark.
    std::vector<FileHistoryItemInfo> versions_{Version(1, 100), Version(3, 300, "终稿"), Version(2, 200)};
    int list_err_ = 0;
    std::vector<std::string> remarks_, downloads_;
    std::wstring folder_;
    bool replace_ = false;
    int asked_ = 0;
};

TEST_F(FileHistoryDlgTest, RowsNewestFirstOrTheErrorPanel) {
    CFileHistoryViewDlg* dlg = Open();
    EXPECT_EQ(dlg->GetWindowText(), L"文件提交历史记录");
    EXPECT_EQ(Column(dlg, L"fileVerNum"), (std::vector<std::wstring>{L" V3", L" V2", L" V1"}));
    EXPECT_EQ(Column(dlg, L"fileVerCommentLable"), (std::vector<std::wstring>{L"终稿", L"点击添加", L"点击添加"}));
    EXPECT_FALSE(dlg->GetPaintManager().FindControl(L"errorLayout")->IsVisible());
    dlg->DestroyWindow();
    Settle();
    // The first dialog is gone by now. The scripted versions stay in place, so only the error code
    // differs for the second one.
    list_err_ = 7;
    dlg = Open();
    EXPECT_TRUE(dlg->GetPaintManager().FindControl(L"errorLayout")->IsVisible());
    EXPECT_FALSE(dlg->GetPaintManager().FindControl(L"file_history_list")->IsVisible());
    dlg->DestroyWindow();
}

TEST_F(FileHistoryDlgTest, ARemarkIsSavedOnceAndRemembered) {
    CFileHistoryViewDlg* dlg = Open();
    // Row 0 is version 3 after sorting, and its remark is already this text, so no call is
    // expected.
    dlg->OnRemarkEdited(0, L"终稿");  // unchanged
    // Row 1 is version 2 after sorting, which is why the one recorded call starts with "2:" and
    // not with the row number.
    dlg->OnRemarkEdited(1, L"评审后");
    Settle();
    EXPECT_EQ(dlg->RemarkOf(1), "评审后");
    dlg->OnRemarkEdited(1, L"评审后");  // the saved text is known now
    Settle();
    EXPECT_EQ(remarks_, (std::vector<std::string>{"2:评审后"}));
    dlg->DestroyWindow();
}

TEST_F(FileHistoryDlgTest, DownloadGuards) {
    TempDir dir("history");
    CFileHistoryViewDlg* dlg = Open();
    dlg->OnDownloadClick(0);  // chooser cancelled
    EXPECT_TRUE(downloads_.empty());
    folder_ = platform::Utf8ToWide(dir.path());
    // Moves the clock well past the cancelled click, so that the next click cannot count as a
    // repeat of it.
    clock_.Advance(1000);
    dlg->OnDownloadClick(1);
    clock_.Advance(150);
    dlg->OnDownloadClick(1);  // too soon: the same click
    // Clicks fall at 1000, 1150 and 1400. The second is dropped; the third comes 400 after the
    // accepted click and 250 after the dropped one, and goes through.
    clock_.Advance(250);
    dlg->OnDownloadClick(1);
    Settle();
    const std::string target = dir.path() + "/计划.txt";
    // Version and size come from row 1, the file name from the record and the folder from the
    // chooser.
    EXPECT_EQ(downloads_, (std::vector<std::string>{"2/200>" + target, "2/200>" + target}));
    // The scripted download creates no file, so the target was still free at the second download
    // and nothing had to be asked.
    EXPECT_EQ(asked_, 0);
    // An existing file is replaced only when the user agrees, and is never removed first.
    std::ofstream(target) << "mine";
    clock_.Advance(1000);
    dlg->OnDownloadClick(0);
    Settle();
    // The user was asked and declined: the count stays at two downloads and the file is left where
    // it was.
    EXPECT_EQ(asked_, 1);
    EXPECT_EQ(downloads_.size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(target));
    replace_ = true;
    clock_.Advance(1000);
    dlg->OnDownloadClick(0);
    Settle();
    EXPECT_EQ(asked_, 2);
    ASSERT_EQ(downloads_.size(), 3u);
    EXPECT_EQ(downloads_[2], "3/300>" + target);
    // The scripted download writes nothing to disk. The file can only still be here if the dialog
    // left it in place when it handed over the download.
    EXPECT_TRUE(std::filesystem::exists(target));
    dlg->DestroyWindow();
}

}  // namespace
