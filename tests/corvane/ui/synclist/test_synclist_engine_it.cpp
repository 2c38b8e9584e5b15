// The windows against the real engine and the stand-in service: the selective-sync dialog's
// choice changes what the running engine syncs, and the sync list fills from a real round.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "corvane/NotifyCenter.h"
#include "corvane/ui/synclist/FolderSource.h"
#include "corvane/ui/synclist/SyncListDlg.h"
#include "corvane/ui/synclist/TotalSyncSet.h"
#include "corvane/ui/synclist/VyrFolderTreeUI.h"
#include "platform/text.h"
#include "tests/corvane/ui/form_test_support.h"
#include "tests/support/headless_host.h"
#include "tests/support/sha1_hex.h"

namespace corvane_test {
namespace {

namespace fs = boost::filesystem;

// Ceiling in milliseconds, two minutes, for each wait on the engine in these tests; the waits on
// the folder tree and the sync list bring shorter ones of their own.
constexpr int kSettleMs = 120000;

// Alternates the condition with Settle(), which gives queued UI work a turn on this thread. The
// condition is tested before the clock, so one that already holds succeeds whatever the timeout,
// and false means it had just failed once more. A single slow pass can overrun the limit, as the
// clock is read only between passes.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Skin and headless mode are set once for the suite. The exclusion list lives in a singleton, so
// it outlasts a test and has to be emptied after each one, or the next test would start with
// folders already excluded.
class SyncListEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        UseProgramSkin();
    }
    void TearDown() override {
        std::vector<ExcludeFolderEntry> none;
        ExcludeFoldersManager::GetInstance()->SetExcludeFolders(&none, true);
        // Queued work runs before the count, so a form whose closing is still pending is not taken
        // for one left behind.
        Settle();
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }
};

// Follows one choice from the dialog into the exclusion manager and on to the running engine, then
// looks at both sides: the local copy goes, the server copy stays, and later changes in the folder
// are not fetched.
TEST_F(SyncListEngine, UncheckingAFolderInTheDialogStopsItsSyncAndKeepsTheServerCopy) {
    StandInService service;
    HeadlessHost host(service);
    host.Start(4);
    SyncDevice& dev = host.device();
    auto local_has = [&](const std::string& rel, const std::string& content) {
        return fs::exists(dev.Local(rel)) && ReadFile(dev.Local(rel)) == content;
    };
    // The files come from a second place of the same user, so they reach the local folder only
    // through the engine.
    AdminActor other = dev.SameUserElsewhere();
    other.WriteFile("docs/a.txt", "a");
    other.WriteFile("keep/b.txt", "b");
    // Both files must be present locally first; otherwise the later check that docs/a.txt is gone
    // would pass without anything having been removed.
    ASSERT_TRUE(HeadlessHost::WaitFor([&] { return local_has("docs/a.txt", "a") && local_has("keep/b.txt", "b"); },
                                      kSettleMs));
    ASSERT_TRUE(host.WaitIdle(kSettleMs));

    // The user opens the dialog (folders listed by the service), opens the personal space and
    // unchecks "docs", then confirms.
    auto* dlg = new CTotalSyncSet(false);
    ASSERT_TRUE(dlg->CreateForm(nullptr, L"选择性同步设置"));
    CVyrFolderTreeUI* tree = dlg->Tree();
    // The tree fills asynchronously, so nodes are looked up only once it reports that it is
    // loaded.
    ASSERT_TRUE(PumpUntil([&] { return tree->GetLoadStatus() == kTreeLoaded; }, 60000));
    FolderTreeNode* personal = tree->FindNode(L"/private_box");
    ASSERT_NE(personal, nullptr);
    FolderTreeNode* docs = tree->FindNode(L"/private_box/docs");
    ASSERT_NE(docs, nullptr);
    // Sends the button-down event straight to a named control inside the node's row, so neither
    // layout nor coordinates matter. The row must contain that name, because the result is used
    // unchecked.
    auto press = [&](FolderTreeNode* node, const wchar_t* option) {
        skin::CControlUI* c = dlg->GetPaintManager().FindSubControlByName(node->row, option);
        skin::TEventUI ev;
        ev.Type = skin::UIEVENT_BUTTONDOWN;
        ev.pSender = c;
        c->Event(ev);
    };
    press(personal, L"expand");
    press(docs, L"checkbox");
    bool confirmed = false;
    // Queued before the click on sync_ok, because the confirmation box runs its own modal loop and
    // the click does not return until the box ends. The posted call runs inside that loop and
    // answers it.
    skin::PostToUiThread([&] {
        if (auto* box = CFormUI::FindFormByClassName(L"MessageBox")) {
            confirmed = true;
            box->EndModal(IDOK);
        }
    });
    ASSERT_TRUE(ClickControl(dlg, L"sync_ok"));
    Settle();
    EXPECT_TRUE(confirmed);
    // Read back from the manager and not from the tree, to prove that the choice was saved. One
    // unchecked folder gives exactly one entry, whose xid is the server's number written as
    // decimal text.
    const std::vector<ExcludeFolderEntry> saved = ExcludeFoldersManager::GetInstance()->GetEntries();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].path, L"/private_box/docs");
    EXPECT_EQ(saved[0].rootXid, dev.cage_home());
    EXPECT_EQ(saved[0].xid, std::to_wstring(other.XidOf("docs")));

    // The engine removes the synchronised copy, keeps the server's and stops syncing there.
    ASSERT_TRUE(HeadlessHost::WaitFor([&] { return !fs::exists(dev.Local("docs/a.txt")); }, kSettleMs));
    ASSERT_TRUE(host.WaitIdle(kSettleMs));
    FlatTree server = dev.ServerTree(dev.PrivateRoot());
    // Asserted before the lookup below, since indexing a map with a missing key would add an empty
    // entry.
    ASSERT_EQ(server.count("docs/a.txt"), 1u);
    EXPECT_EQ(server["docs/a.txt"].sha1, Sha1Hex("a"));
    EXPECT_TRUE(local_has("keep/b.txt", "b"));
    // The excluded file is written first and the wanted one second. Once keep/later.txt has
    // arrived and the engine is idle, the absence of docs/later.txt means it was passed over, not
    // that it is still on its way.
    other.WriteFile("docs/later.txt", "later");
    other.WriteFile("keep/later.txt", "later");
    ASSERT_TRUE(HeadlessHost::WaitFor([&] { return local_has("keep/later.txt", "later"); }, kSettleMs));
    ASSERT_TRUE(host.WaitIdle(kSettleMs));
    EXPECT_FALSE(fs::exists(dev.Local("docs/later.txt")));
}

TEST_F(SyncListEngine, TheSyncListFillsFromARealRound) {
    if (!SyncDevice::HasRunners()) GTEST_SKIP() << "no runners in this build";
    StandInService service;
    SyncDevice dev(service);
    AdminActor other = dev.SameUserElsewhere();
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) other.WriteFile(std::string("in/") + name, name);
    // Created before the round runs, so the dialog is there to receive what the round reports.
    auto* dlg = new CSyncListDlg;
    ASSERT_TRUE(dlg->CreateForm(nullptr, L"同步详情"));
    const RoundReport report = dev.RunRound();
    ASSERT_TRUE(report.loaded);
    auto* finished = static_cast<skin::CListUI*>(dlg->GetPaintManager().FindControl(L"syncsucess_list"));
    auto* running = static_cast<skin::CListUI*>(dlg->GetPaintManager().FindControl(L"sync_list"));
    // Three downloads and their folder, each finished row newest first, nothing left running.
    ASSERT_TRUE(PumpUntil([&] { return finished->GetCount() >= 4; }, 30000)) << finished->GetCount();
    Settle();
    EXPECT_EQ(running->GetCount(), 0);
    // The folder's own row also counts towards the four, so downloads are told apart by the text
    // in their first column.
    int downloads = 0;
    for (int i = 0; i < finished->GetCount(); ++i) {
        auto* row = static_cast<skin::CListTextElementUI*>(finished->GetItemAt(i));
        if (row->GetText(0).find(L"下载文件") != std::wstring::npos) {
            ++downloads;
            // The row's user data holds the local path as wide text; it is converted to UTF-8 for
            // the file system call.
            EXPECT_TRUE(fs::exists(platform::WideToUtf8(row->GetUserData()))) << platform::WideToUtf8(row->GetUserData());
        }
    }
    EXPECT_EQ(downloads, 3);
    dlg->DestroyWindow();
}

TEST_F(SyncListEngine, TheServiceSourceListsEveryShareRootAndSortsFolders) {
    StandInService service;
    SyncDevice dev(service);
    AdminActor shared = dev.SameUserElsewhere(true);
    // One more than a page holds, so the last folder appears only if a second page is fetched. The
    // numbers also test the order: plain text order would put T10 second and T9 last, while the
    // list must give T2 and T51.
    for (int i = 1; i <= 51; ++i) shared.MakeFolder("T" + std::to_string(i));
    AdminActor personal = dev.SameUserElsewhere();
    // Expected as a2, A3, a10: case is ignored and digits compare as numbers. Plain character
    // order would give A3, a10, a2. The file written next must not be listed at all.
    for (const char* name : {"a10", "a2", "A3"}) personal.MakeFolder(name);
    personal.WriteFile("file.txt", "not a folder");

    std::shared_ptr<IFolderSource> source = MakeServiceFolderSource();
    EXPECT_EQ(source->PersonalHome(), dev.cage_home());
    std::vector<FolderTreeEntry> roots;
    ASSERT_EQ(source->ListShareRoots(nullptr, roots), 0);
    ASSERT_EQ(roots.size(), 51u);  // past the first page of 50
    EXPECT_EQ(roots.front().name, L"T1");
    EXPECT_EQ(roots[1].name, L"T2");
    EXPECT_EQ(roots.back().name, L"T51");
    EXPECT_TRUE(roots.back().is_share);
    EXPECT_EQ(roots.back().id, std::to_wstring(shared.XidOf("T51")));

    std::vector<FolderTreeEntry> folders;
    ASSERT_EQ(source->ListChildren(dev.cage_home(), false, nullptr, folders), 0);
    std::vector<std::wstring> names;
    for (const auto& f : folders) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"a2", L"A3", L"a10"}));
}

}  // namespace
}  // namespace corvane_test
