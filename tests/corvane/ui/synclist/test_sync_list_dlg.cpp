// The sync list window without a display, fed by a task list of its own from worker threads:
// row texts, the row caps and order, cancelled and failed items, progress, resets and the
// round's state texts.
#include <gtest/gtest.h>

#include <thread>

#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/SyncNotifyArgs.h"
#include "corvane/TaskRunner/Runners/RunnerSeams.h"
#include "corvane/planning/TaskData.h"
#include "corvane/ui/synclist/SyncListDlg.h"
#include "tests/corvane/TaskRunner/runner_doubles.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "tests/corvane/ui/form_test_support.h"
#include "tests/support/temp_dir.h"

using namespace corvane_test;

namespace {

TEST(SyncListTexts, BaselineAveragesSpacedSamples) {
    struct Offer {
        double speed;
        std::uint64_t tick;
        double baseline;
    };
    // Rejected offers don't move the clock: 1201 counts because it is 201 ms after 1000, not 101
    // ms after 1100, and the zero speed at 2000 leaves 1300 to be measured from 1201. The sample
    // at 1402 gives (400000 + 200000) / 2 = 300000. The last brings the average to about 1.87
    // million, so the value falls back to 102400.
    const std::vector<Offer> offers = {
        {500000, 1000, 102400.0},   // the first only starts the clock
        {400000, 1100, 102400.0},   // within 200 ms of it
        {400000, 1201, 400000.0},
        {0, 2000, 400000.0},        // no speed
        {200000, 1300, 400000.0},   // within 200 ms of the last sample
        {200000, 1402, 300000.0},
        {5000000, 1700, 102400.0},  // an average of 1 MiB/s or more falls back
    };
    // One object takes the offers in turn, so each expected value depends on the rows before it,
    // and reordering them changes the results.
    DownloadSpeedBaseline b;
    for (const Offer& o : offers) {
        b.Offer(o.speed, o.tick);
        EXPECT_DOUBLE_EQ(b.Value(), o.baseline) << o.speed << "@" << o.tick;
    }
}

// Deletes show the delete picture in both directions, and folders leave the size blank. The title
// is markup, so the "<" in the name is doubled; left single it would be read as the start of a
// tag.
TEST(SyncListTexts, ColumnsByKindAndDirection) {
    struct Case {
        int kind;
        bool up;
        const wchar_t* title;
        const wchar_t* size;
    } cases[] = {
        {TASK_ADD_FILE, true, L"<x 10><i SyncListDlg/state_up.png> 上传文件 a<<b>.txt", L"  2.00KB"},
        {TASK_ADD_FILE, false, L"<x 10><i SyncListDlg/state_down.png> 下载文件 a<<b>.txt", L"  2.00KB"},
        {TASK_DEL_FOLDER, true, L"<x 10><i SyncListDlg/state_delete.png> 删除目录 a<<b>.txt", L"  "},
        {TASK_DEL_FILE, false, L"<x 10><i SyncListDlg/state_delete.png> 删除文件 a<<b>.txt", L"  2.00KB"},
        {TASK_ADD_FOLDER, false, L"<x 10><i SyncListDlg/state_down.png> 添加目录 a<<b>.txt", L"  "},
        {TASK_RENAME_FILE, true, L"<x 10><i SyncListDlg/state_up.png> 重命名文件 a<<b>.txt", L"  2.00KB"},
    };
    for (const Case& c : cases) {
        // No runner is needed: the column functions work from the item's plain fields.
        SyncTaskItem item(nullptr);
        item.kind = c.kind;
        item.up = c.up;
        item.name = L"a<b>.txt";
        item.size = 2048;
        EXPECT_EQ(sync_list::TitleColumn(item), c.title);
        EXPECT_EQ(sync_list::SizeColumn(item), c.size);
    }
}

TEST(SyncListTexts, SpeedOfPlainLanAndVerifiedTransfers) {
    DownloadSpeedBaseline b;
    // The first offer only starts the clock at 0, so its speed of 1 is not averaged and the
    // download at 1000 becomes the first real sample.
    b.Offer(1, 0);
    SyncTaskItem item(nullptr);
    item.kind = TASK_ADD_FILE;
    item.progress_kind = Progress_Download;
    // The three amounts are the total, the part done and the bytes per second: 204800 / 1024 shows
    // as 200.00KB/s, and 250 of 1000 gives the 25% of the hash check at the end.
    item.amounts[0] = 1000;
    item.amounts[1] = 250;
    item.amounts[2] = 204800;
    EXPECT_EQ(sync_list::SpeedColumn(item, b, 1000), L"           200.00KB/s");
    EXPECT_DOUBLE_EQ(b.Value(), 204800.0);  // a plain download feeds the baseline
    item.through_lan = true;
    // The gain is measured against the plain baseline: 307200 - 204800 = 102400, or 100.00KB/s.
    // This offer comes a full second after the last sample, so the spacing rule is not what keeps
    // it out: LAN speeds would raise the very figure they are compared with.
    item.amounts[2] = 307200;
    EXPECT_EQ(sync_list::SpeedColumn(item, b, 2000), L"  300.00KB/s<c #FF0000FF> (+100.00KB/s)</c>");
    EXPECT_DOUBLE_EQ(b.Value(), 204800.0);
    item.amounts[2] = 1024;  // slower than the baseline: no negative gain
    EXPECT_EQ(sync_list::SpeedColumn(item, b, 3000), L"  1.00KB/s<c #FF0000FF> (+0KB/s)</c>");
    item.progress_kind = Progress_Hash;
    EXPECT_EQ(sync_list::SpeedColumn(item, b, 4000), L"         校验文件25%");
}

TEST(SyncListTexts, PathsOpenWithTheirCase) {
    // Runs of slashes and backslashes, mixed or not, become a single slash. The letters keep their
    // case because a path folded to lower case would not open on a case-sensitive file system.
    EXPECT_EQ(sync_list::TidyPath(L"/Home/Ann//Sync\\\\Docs/Report.DOCX"), L"/Home/Ann/Sync/Docs/Report.DOCX");
    EXPECT_EQ(sync_list::CurrentDirectoryText(L"private_box"), L"当前目录: 个人文件");
    EXPECT_EQ(sync_list::CurrentDirectoryText(L"Team A"), L"当前目录: 公司文件/Team A");
}

class SyncListDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        UseProgramSkin();
    }
    // The task list is handed over before the form is created, because the form takes its first
    // state from it while it is being built.
    void SetUp() override {
        dlg_ = new CSyncListDlg;
        dlg_->SetTaskManager(&tasks_);
        ASSERT_TRUE(dlg_->CreateForm(nullptr, L"同步详情"));
        dlg_->GetPaintManager().UpdateLayout();
    }
    // The window's close button only hides it, so it is destroyed outright in each test. That
    // happens while tasks_ is still alive, as fixture members go after TearDown.
    void TearDown() override {
        dlg_->DestroyWindow();
        Settle();
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }
    // The item comes from the task list itself, so its events and counts take the real way to the
    // window. The runner has no function to run; tests call OnStarted and the rest by hand. The
    // fields are then overwritten so that the row texts are known.
    SyncTaskItemPtr Item(const std::wstring& name, int kind = TASK_ADD_FILE, bool up = true) {
        CTaskDataPtr task = runner_test::FileTask(L"/Sync/Docs/" + name, up);
        task->EnumTaskType = kind;
        SyncTaskItemPtr item = tasks_.BuilderSyncTaskDelegeteItem(std::make_shared<runner_test::FnRunner>(task, nullptr));
        item->name = name;
        item->full_path = L"/Sync/Docs/" + name;
        item->kind = kind;
        item->up = up;
        item->size = 100;
        return item;
    }
    // Runs `work` on a worker thread, as the runners do, then lets the window take the posts.
    void OnWorker(const std::function<void()>& work) {
        // The thread is joined first, so whatever it posted is already queued when Settle runs,
        // and the work may refer to the test's locals.
        std::thread(work).join();
        Settle();
    }
    // The cast is unchecked, so the name must belong to a list in the skin.
    skin::CListUI* List(const wchar_t* name) {
        return static_cast<skin::CListUI*>(dlg_->GetPaintManager().FindControl(name));
    }
    std::wstring Text(const wchar_t* name) { return dlg_->GetPaintManager().FindControl(name)->GetText(); }
    static std::wstring Cell(skin::CListUI* list, int row, int column) {
        return static_cast<skin::CListTextElementUI*>(list->GetItemAt(row))->GetText(column);
    }
    SyncTaskManager tasks_;
    CSyncListDlg* dlg_ = nullptr;
};

TEST_F(SyncListDialog, AWindowBuiltWhileTasksRunShowsTheSyncingState) {
    for (bool busy : {false, true}) {
        // The item is built but never started, and no notice is sent to the new window, so its
        // state can only come from asking the task list during creation.
        SyncTaskItemPtr item;
        if (busy) item = Item(L"busy.txt");
        auto* other = new CSyncListDlg;
        other->SetTaskManager(&tasks_);
        ASSERT_TRUE(other->CreateForm(nullptr, L"同步详情"));
        auto& pm = other->GetPaintManager();
        EXPECT_EQ(pm.FindControl(L"text_syncstate")->GetText(), busy ? L"正在同步" : L"同步完成");
        EXPECT_EQ(pm.FindControl(L"btn_syncstate")->IsVisible(), busy);
        EXPECT_EQ(pm.FindControl(L"btn_syncstate_pause")->IsVisible(), !busy);
        EXPECT_FALSE(pm.FindControl(L"btn_retry")->IsVisible());
        other->DestroyWindow();
        // Ended with the cancel code, so the item leaves the task list without a finished or
        // failed row; the window it was made for is destroyed already.
        if (item) item->OnCompleted(8);
        Settle();
    }
}

TEST_F(SyncListDialog, FinishedRowsStopAtAHundredNewestFirst) {
    OnWorker([&] {
        // One more than the cap: f0 is the oldest and drops off, leaving f100 on top and f1 last.
        // The header still says 101 because it counts finished tasks, not rows.
        for (int i = 0; i < 101; ++i) {
            auto item = Item(L"f" + std::to_wstring(i) + L".txt");
            item->OnStarted();
            item->OnCompleted(0);
        }
    });
    skin::CListUI* finished = List(L"syncsucess_list");
    ASSERT_EQ(finished->GetCount(), 100);
    EXPECT_NE(Cell(finished, 0, 0).find(L"f100.txt"), std::wstring::npos);
    EXPECT_NE(Cell(finished, 99, 0).find(L"f1.txt"), std::wstring::npos);
    EXPECT_EQ(List(L"sync_list")->GetCount(), 0);
    EXPECT_EQ(Text(L"text_records"), L"已完成101个");

    // "清空记录" clears the rows and the task list's count: one more makes it 1.
    ASSERT_TRUE(ClickControl(dlg_, L"syncsuccess"));
    ASSERT_TRUE(ClickControl(dlg_, L"btn_sucesss_clear"));
    EXPECT_EQ(finished->GetCount(), 0);
    OnWorker([&] {
        // Had the button cleared only the rows, this single item would bring the text to 102.
        auto item = Item(L"del", TASK_DEL_FILE);
        item->OnStarted();
        item->OnCompleted(0);
    });
    EXPECT_EQ(Text(L"text_records"), L"已完成1个");
    EXPECT_EQ(Cell(finished, 0, 3), L"");  // a delete has nothing to look at
}

TEST_F(SyncListDialog, CancelledItemsLeaveEveryListAndFailedOnesAreBounded) {
    OnWorker([&] {
        auto cancelled = Item(L"cancelled.txt");
        cancelled->OnStarted();
        // 8 is the cancel result and 3 a failure. A cancelled item must leave the running list
        // without turning up as finished or failed.
        cancelled->OnCompleted(8);
        for (int i = 0; i < 120; ++i) {
            auto failed = Item(L"bad" + std::to_wstring(i));
            failed->OnStarted();
            failed->OnCompleted(3);
        }
    });
    EXPECT_EQ(List(L"sync_list")->GetCount(), 0);
    EXPECT_EQ(List(L"syncsucess_list")->GetCount(), 0);
    skin::CListUI* failed = List(L"failed_list");
    // Rows are capped while the text goes on counting, so 120 failures show in the header with the
    // newest, bad119, on top.
    ASSERT_EQ(failed->GetCount(), sync_list::kMaxRows);
    EXPECT_NE(Cell(failed, 0, 0).find(L"bad119"), std::wstring::npos);
    EXPECT_EQ(Text(L"text_failedcount"), L"120个失败");

    // Called from a worker, so the rows and the count can be cleared only through a post to the
    // window, which OnWorker then lets run.
    OnWorker([&] { tasks_.ResetStatistics(); });
    EXPECT_EQ(failed->GetCount(), 0);
    EXPECT_EQ(Text(L"text_failedcount"), L"0个失败");
}

TEST_F(SyncListDialog, RunningRowShowsProgressThenLeaves) {
    auto item = Item(L"big.iso", TASK_ADD_FILE, false);
    item->size = 1 << 20;
    OnWorker([&] { item->OnStarted(); });
    skin::CListUI* running = List(L"sync_list");
    ASSERT_EQ(running->GetCount(), 1);
    EXPECT_EQ(Text(L"text_syncstate"), L"正在同步,剩余1个");
    // The row carries the full path as its user data, apart from the marked-up title.
    EXPECT_EQ(running->GetItemAt(0)->GetUserData(), L"/Sync/Docs/big.iso");
    // Half of 1 MiB is done at 102400 bytes per second, which reads as 100.00KB/s. The bar is
    // drawn as the row's background, and at one half its right edge must not be 0.
    OnWorker([&] { item->OnProgress(Progress_Download, 1 << 20, 1 << 19, 102400); });
    EXPECT_EQ(Cell(running, 0, 2), L"           100.00KB/s");
    EXPECT_NE(running->GetItemAt(0)->GetBkImage().find(L"progess_speed.png"), std::wstring::npos);
    EXPECT_EQ(running->GetItemAt(0)->GetBkImage().find(L"dest='0,0,0,"), std::wstring::npos);
    OnWorker([&] { item->OnCompleted(0); });
    EXPECT_EQ(running->GetCount(), 0);
    EXPECT_EQ(List(L"syncsucess_list")->GetCount(), 1);
}

TEST_F(SyncListDialog, MovesToTheBackupFolderGetTheirRows) {
    auto item = Item(L"plan.docx");
    OnWorker([&] {
        // Mode 0 brings the original path, the backup path and the reason. The row keeps the
        // backup path, which is where the file can now be found, and shows the reason. Mode 1
        // comes with an empty value that must not be unpacked as such a record.
        item->SetTransferMode(0, boost::any(Backup_Detail_Data(L"/Sync/Docs/plan.docx", L"/Sync/backup_files/plan.docx",
                                                                L"无上传权限")));
        item->SetTransferMode(1, boost::any());  // a LAN transfer starting: no row
    });
    skin::CListUI* backup = List(L"backup_list");
    ASSERT_EQ(backup->GetCount(), 1);
    EXPECT_EQ(backup->GetItemAt(0)->GetUserData(), L"/Sync/backup_files/plan.docx");
    EXPECT_EQ(Cell(backup, 0, 2), L"     无上传权限");
    ASSERT_TRUE(ClickControl(dlg_, L"sync_backup"));
    ASSERT_TRUE(ClickControl(dlg_, L"btn_clear_backList"));
    EXPECT_EQ(backup->GetCount(), 0);
}

TEST_F(SyncListDialog, RoundStatesShowInTheHeader) {
    struct Case {
        // The notices go to one window in this order and the directory line carries over: "Team A"
        // stays through progress, error and stop, and only the finish clears it. Each maker builds
        // a fresh notice when its turn comes.
        std::function<CNotifyArgs*()> make;
        const wchar_t* state;
        const wchar_t* directory;
    } cases[] = {
        {[] {
             auto* a = new CNotifySyncStartArgs(1);
             a->m_strRootName = L"private_box";
             return a;
         },
         L"正在同步", L"当前目录: 个人文件"},
        {[] {
             auto* a = new CNotifySyncStartArgs(1);
             a->m_strRootName = L"Team A";
             return a;
         },
         L"正在同步", L"当前目录: 公司文件/Team A"},
        {[] { return new CNotifySyncProgressArgs("校验中 3/9"); }, L"校验中 3/9", L"当前目录: 公司文件/Team A"},
        {[] { return new CNotifySyncErrorArgs(L"x"); }, L"同步出错", L"当前目录: 公司文件/Team A"},
        {[] { return new CNotifyArgs(NOTIFY_SYNC_STOP); }, L"暂停同步", L"当前目录: 公司文件/Team A"},
        {[] { return new CNotifyArgs(NOTIFY_SYNC_FINISH); }, L"同步完成", L""},
    };
    for (const Case& c : cases) {
        // The test owns the notice and deletes it at the end of each turn, so the window may read
        // it only during OnNotify. The texts are checked without Settle, since the change is made
        // within the call.
        std::unique_ptr<CNotifyArgs> args(c.make());
        dlg_->OnNotify(args.get());
        EXPECT_EQ(Text(L"text_syncstate"), c.state);
        EXPECT_EQ(Text(L"text_cur_response"), c.directory);
    }
}

TEST_F(SyncListDialog, ClosingOnlyHidesAndKeepsTheRows) {
    OnWorker([&] {
        auto item = Item(L"kept.txt");
        item->OnStarted();
        item->OnCompleted(0);
    });
    // Shown first, so that being hidden afterwards is the work of the button and not the state the
    // window began in.
    dlg_->ShowWindow(true);
    ASSERT_TRUE(ClickControl(dlg_, L"okbtn"));
    Settle();
    EXPECT_FALSE(dlg_->IsVisible());
    // Finding the same pointer proves that the window was hidden and not rebuilt; its rows would
    // be lost with it.
    ASSERT_EQ(CFormUI::FindFormByClassName(L"SyncListDlg"), dlg_);
    EXPECT_EQ(List(L"syncsucess_list")->GetCount(), 1);
    dlg_->ClearAll();
    EXPECT_EQ(List(L"syncsucess_list")->GetCount(), 0);
}

TEST_F(SyncListDialog, ActivatingARowOpensItsFileWithItsCaseOrTheFolderAbove) {
    TempDir dir("synclist");
    WriteFile(dir.sub("Docs/Here.TXT"), "x");
    platform::shell::Recorder shell;
    // Shell calls are recorded instead of opening real windows. Declared after the recorder, the
    // provider is taken back before the recorder is destroyed.
    platform::shell::ScopedProvider scoped(&shell);
    OnWorker([&] {
        // Here.TXT finishes first and so ends up at index 1, below Gone.txt, for which no file was
        // written. The doubled slash in the paths has to be gone by the time the shell sees them.
        for (const char* name : {"Here.TXT", "Gone.txt"}) {
            auto item = Item(platform::Utf8ToWide(name));
            item->full_path = platform::Utf8ToWide(dir.sub(std::string("Docs//") + name));
            item->OnStarted();
            item->OnCompleted(0);
        }
    });
    skin::CListUI* finished = List(L"syncsucess_list");
    ASSERT_EQ(finished->GetCount(), 2);
    // A double click on the first row, a click on the second one's check link.
    skin::TEventUI ev;
    ev.Type = skin::UIEVENT_DBLCLICK;
    ev.pSender = finished->GetItemAt(1);
    finished->GetItemAt(1)->Event(ev);
    ASSERT_TRUE(ClickControl(dlg_, L"syncsuccess"));
    // The tab change moves the list into view, and the link point below is worked out from row and
    // column positions, so the layout must be current.
    dlg_->GetPaintManager().UpdateLayout();
    const skin::CDuiRect& row = finished->GetItemAt(0)->GetPos();
    const skin::CDuiRect& column = finished->GetListInfo()->rcColumn[3];
    // The middle of column 3 in the top row. A whole move, press and release at that point goes
    // through the window's own hit test, unlike the event sent straight to a row above.
    const skin::CDuiPoint link{(column.left + column.right) / 2, (row.top + row.bottom) / 2};
    dlg_->HandleMouseMove(link);
    dlg_->HandleButtonDown(link, 1, false);
    dlg_->HandleButtonUp(link, 1);
    const auto shown = shell.CallsOf("show_item");
    // Exactly one call: the file that exists is shown with its case kept, and the one that is gone
    // must not be passed to the shell as an item.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].path, dir.sub("Docs/Here.TXT"));
    // The file that went away: its folder opens.
    std::vector<std::string> folders;
    for (const auto& c : shell.Calls())
        if (c.what == "activate_folder_window" || c.what == "open_folder") folders.push_back(c.path);
    // Either call will do, as a folder window already open may be raised instead of a new one
    // being opened.
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.back(), dir.sub("Docs"));
}

TEST_F(SyncListDialog, TheBackupLinkSaysSoWhenThereIsNoBackupFolder) {
    // Without sync directories there is no root to hold a backup folder, so the link has nothing
    // to open and must say so.
    RizoDaduCommonFunc::ClearSyncDirs();
    std::wstring said;
    skin::PostToUiThread([&] {
        if (auto* box = CFormUI::FindFormByClassName(L"MessageBox")) {
            said = box->GetPaintManager().FindControl(L"content")->GetText();
            box->EndModal(IDOK);
        }
    });
    // The link notice is sent directly rather than by a click on the text. The answer had to be
    // queued first because the message box holds this call until it is closed.
    dlg_->GetPaintManager().SendNotify(dlg_->GetPaintManager().FindControl(L"text_open_backup"), L"link");
    Settle();
    EXPECT_EQ(said, L"未出现无权限文件");
}

}  // namespace
