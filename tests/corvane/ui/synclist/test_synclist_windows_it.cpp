// The sync list, selective-sync and sync directory windows on the virtual X server: each opens
// whole and is photographed (under <build>/screenshots); real clicks switch pages, check
// folders and close.
#include <gtest/gtest.h>

#include <thread>

#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/planning/TaskData.h"
#include "corvane/ui/synclist/SettingDlg.h"
#include "corvane/ui/synclist/SyncListDlg.h"
#include "corvane/ui/synclist/TotalSyncSet.h"
#include "corvane/ui/synclist/VyrFolderTreeUI.h"
#include "tests/corvane/TaskRunner/runner_doubles.h"
#include "tests/corvane/ui/skin_window_test_support.h"
#include "tests/corvane/ui/synclist/recorded_folder_source.h"

using namespace corvane_test;

namespace {

// Adds the program's skin to the display fixture, plus helpers that paint, click and photograph.
// Clicks go through the display and take effect later, so each click in the tests is followed by a
// RunUntil on its visible result.
class SyncListWindows : public SkinWindowTest {
public:
    // This static function hides the base one of the same name, so the base version has to be
    // called explicitly for its setup to happen.
    static void SetUpTestSuite() {
        SkinWindowTest::SetUpTestSuite();
        UseProgramSkin();
    }

protected:
    // Shows the form and waits until it has painted what it holds now.
    static void ShowPainted(CFormUI* f) {
        f->ShowWindow(true);
        // A fatal assertion in a void helper returns from the helper only; the calling test goes
        // on and reports its own failures.
        ASSERT_TRUE(RunUntil([&] { return f->GetPaintCount() > 0; }));
        // The first paint may have happened before the latest content was set, hence a second,
        // forced one.
        Repaint(f);
    }
    static void Repaint(CFormUI* f) {
        // The count is taken before invalidating, so only a paint that follows can satisfy the
        // wait. Greater-than allows for several paints arriving together.
        const int painted = f->GetPaintCount();
        f->GetPaintManager().Invalidate();
        ASSERT_TRUE(RunUntil([&] { return f->GetPaintCount() > painted; }));
        RunSkinEventsBriefly();
    }
    // Clicks the middle of the control: edges at 10 and 30 give 20. Layout is brought up to date
    // first, because a position from before a change would send the click elsewhere. The control
    // must not be null.
    static bool ClickAt(CFormUI* f, skin::CControlUI* c) {
        f->GetPaintManager().UpdateLayout();
        const skin::CDuiRect& r = c->GetPos();
        return display().Click(f->GetXWindow(), (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
    static bool ClickNamed(CFormUI* f, const wchar_t* name) {
        f->GetPaintManager().UpdateLayout();
        return ClickAt(f, f->GetPaintManager().FindControl(name));
    }
    // The check uses one capture and the saved picture is a second one, so the window should be
    // settled by Repaint before this is called.
    static void Shoot(CFormUI* f, const std::string& name, std::initializer_list<const wchar_t*> texts) {
        Picture shot = display().Capture(f->GetXWindow());
        ExpectWhole(f, shot, texts);
        EXPECT_TRUE(display().Screenshot(f->GetXWindow(), ScreenshotPath(name)));
    }
};

// Drives task items by hand through a task manager: one transfer stays running with progress while
// three others finish, then both pages are checked on real pixels.
TEST_F(SyncListWindows, SyncListShowsARunningTransfersProgressAndItsFinishedPage) {
    SyncTaskManager tasks;
    auto* dlg = new CSyncListDlg;
    dlg->SetTaskManager(&tasks);
    ASSERT_TRUE(dlg->CreateForm(nullptr, L"同步详情"));
    // Builds an item around a runner with a null function; no transfer takes place, and the test
    // reports start, progress and completion itself. The kind is set on the task before the item
    // is built from it.
    auto make = [&](const std::wstring& name, int kind, bool up, std::uint64_t size) {
        CTaskDataPtr task = runner_test::FileTask(L"/Sync/" + name, up);
        task->EnumTaskType = kind;
        SyncTaskItemPtr item = tasks.BuilderSyncTaskDelegeteItem(std::make_shared<runner_test::FnRunner>(task, nullptr));
        item->name = name;
        item->full_path = L"/Sync/" + name;
        item->size = size;
        return item;
    };
    SyncTaskItemPtr running = make(L"季度报告.xlsx", TASK_ADD_FILE, false, 8 << 20);
    // Reported from another thread, as the dialog must accept, and joined before the window is
    // shown. The page therefore has to display results that arrived earlier. The first item is
    // only started, so it stays on the running page.
    std::thread([&] {
        running->OnStarted();
        for (const wchar_t* name : {L"合同.pdf", L"设计稿.psd"}) {
            SyncTaskItemPtr done = make(name, TASK_ADD_FILE, true, 300000);
            done->OnStarted();
            done->OnCompleted(0);
        }
        SyncTaskItemPtr gone = make(L"旧目录", TASK_DEL_FOLDER, true, 0);
        gone->OnStarted();
        gone->OnCompleted(0);
    }).join();
    ShowPainted(dlg);
    // The progress arrives while the window is shown.
    std::thread([&] { running->OnProgress(Progress_Download, 8 << 20, 5 << 20, 1536000); }).join();
    auto* list = static_cast<skin::CListUI*>(dlg->GetPaintManager().FindControl(L"sync_list"));
    // The row's background image carries the progress bar, so a non-empty one tells that the
    // progress report has reached the row.
    ASSERT_TRUE(RunUntil([&] { return list->GetCount() == 1 && !list->GetItemAt(0)->GetBkImage().empty(); }));
    Repaint(dlg);
    auto* row = static_cast<skin::CListTextElementUI*>(list->GetItemAt(0));
    // 1536000 bytes divided by 1048576 is 1.4648, shown as 1.46. The leading spaces are part of
    // the cell's text.
    EXPECT_EQ(row->GetText(2), L"           1.46MB/s");
    Picture shot = display().Capture(dlg->GetXWindow());
    // The speed column shows text, and the bar covers the row's first five eighths only.
    skin::TListInfoUI* info = list->GetListInfo();
    const skin::CDuiRect& r = row->GetPos();
    EXPECT_TRUE(shot.TextPixelsPresent({info->rcColumn[2].left, r.top, info->rcColumn[2].GetWidth(), r.GetHeight()}));
    const int header = list->GetHeader()->GetWidth();
    // 5 of 8 MiB are done, so the bar ends at five eighths of the header's width: for a width of
    // 800 that is 500, sampled at 494 and 506. The margin of 6 pixels keeps both samples off the
    // edge itself.
    const int inside = r.left + header * 5 / 8 - 6, beyond = r.left + header * 5 / 8 + 6;
    EXPECT_NE(shot.at(inside, r.bottom - 3), shot.at(beyond, r.bottom - 3)) << "no progress bar";
    Shoot(dlg, "synclist_running", {L"text_syncstate"});

    ASSERT_TRUE(ClickNamed(dlg, L"syncsuccess"));
    // The clear button becomes visible with the finished page, so it marks the end of the switch.
    ASSERT_TRUE(RunUntil([&] { return dlg->GetPaintManager().FindControl(L"btn_sucesss_clear")->IsVisible(); }));
    Repaint(dlg);
    Shoot(dlg, "synclist_finished", {L"text_records", L"btn_sucesss_clear"});
    // Two uploads and one folder deletion were completed; the running download is not counted.
    EXPECT_EQ(dlg->GetPaintManager().FindControl(L"text_records")->GetText(), L"已完成3个");

    ASSERT_TRUE(ClickNamed(dlg, L"okbtn"));
    ASSERT_TRUE(RunUntil([&] { return !dlg->IsVisible(); }));
    EXPECT_EQ(CFormUI::FindFormByClassName(L"SyncListDlg"), dlg);  // hidden, not gone
    // Closing only hides this dialog, so the test has to destroy it.
    dlg->DestroyWindow();
}

TEST_F(SyncListWindows, ARealClickOnATreeCheckBoxChangesTheExclusions) {
    std::vector<ExcludeFolderEntry> none;
    ExcludeFoldersManager::GetInstance()->SetExcludeFolders(&none, true);
    // Replaces the service with recorded folders before the dialog is created; the last line of
    // the test takes it out again, so that later tests do not inherit it.
    SetFolderSource(std::make_shared<RecordedSource>(5));
    auto* dlg = new CTotalSyncSet(true);
    ASSERT_TRUE(dlg->CreateForm(nullptr, L"选择性同步设置"));
    CVyrFolderTreeUI* tree = dlg->Tree();
    tree->Loader().Pool().SetPacing({0, 0});
    ShowPainted(dlg);
    ASSERT_TRUE(RunUntil([&] { return tree->GetLoadStatus() == kTreeLoaded; }, 20));
    FolderTreeNode* personal = tree->FindNode(L"/private_box");
    ASSERT_TRUE(ClickAt(dlg, dlg->GetPaintManager().FindSubControlByName(personal->row, L"expand")));
    ASSERT_TRUE(RunUntil([&] { return personal->expanded; }));
    FolderTreeNode* a3 = tree->FindNode(L"/private_box/A3");
    // The row must be visible for a click to land on it, and its children must be there so that
    // the exclusion below covers a folder with contents.
    ASSERT_TRUE(RunUntil([&] { return a3->row->IsVisible() && !a3->children.empty(); }));
    Repaint(dlg);
    ASSERT_TRUE(ClickAt(dlg, dlg->GetPaintManager().FindSubControlByName(a3->row, L"checkbox")));
    ASSERT_TRUE(RunUntil([&] { return !a3->checked; }));
    // Unchecking a folder that has children yields a single entry for the folder itself, not one
    // for each descendant. Its parent is then half checked, because the other children keep their
    // marks.
    std::vector<std::wstring> paths;
    for (const auto& e : tree->CollectExclusions()) paths.push_back(e.path);
    EXPECT_EQ(paths, std::vector<std::wstring>{L"/private_box/A3"});
    EXPECT_TRUE(CVyrFolderTreeUI::IsHalfChecked(personal));
    EXPECT_TRUE(dlg->GetPaintManager().FindControl(L"sync_apply")->IsEnabled());
    Repaint(dlg);
    Shoot(dlg, "selective_sync", {L"FolderTreeStatus", L"checkall", L"uncheckall"});
    // The row's text is drawn beside its box.
    Picture shot = display().Capture(dlg->GetXWindow());
    EXPECT_TRUE(shot.TextPixelsPresent(RectOf(dlg->GetPaintManager().FindSubControlByName(a3->row, L"foldername"))));

    ASSERT_TRUE(ClickNamed(dlg, L"sync_cancel"));
    // Cancelling removes the form from the registry, which the lookup by class name detects
    // without touching the old pointer.
    ASSERT_TRUE(RunUntil([&] { return CFormUI::FindFormByClassName(L"totalSyncSet") == nullptr; }));
    EXPECT_TRUE(ExcludeFoldersManager::GetInstance()->GetEntries().empty());  // cancel saves nothing
    SetFolderSource(nullptr);
}

TEST_F(SyncListWindows, SyncDirectoryDialogOpensWholeAndCancels) {
    RizoDaduCommonFunc::ClearSyncDirs();
    auto* dlg = new CSettingDlg;
    ASSERT_TRUE(dlg->CreateForm(nullptr, L"设置同步目录"));
    // Filled in before the first paint, so the picture shows a path, with characters beyond ASCII
    // in it.
    dlg->GetPaintManager().FindControl(L"bindpath")->SetText(L"/home/ann/同步盘");
    ShowPainted(dlg);
    Shoot(dlg, "sync_directory", {L"bindpath", L"btnbrowse", L"btnok", L"btncancel"});
    ASSERT_TRUE(ClickNamed(dlg, L"btnclose"));
    // Unlike the sync list, this dialog leaves the registry when closed, so nothing is destroyed
    // by hand here.
    ASSERT_TRUE(RunUntil([&] { return CFormUI::FindFormByClassName(L"SettingDlg") == nullptr; }));
}

}  // namespace
