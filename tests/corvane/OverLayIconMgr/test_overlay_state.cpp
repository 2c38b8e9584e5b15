/*
 * Checks the state number that an OverLayIconMgr gives each path, using files in a temporary sync
 * directory, rows in a user database and a shell that records its calls. SetUp builds these and
 * hands the manager a host whose look-ups come from the database. Most tests then announce the
 * roots with set_power_sync_lists, change the syncing, paused and failed marks, and read the
 * result back through State. The last two replace the host to observe redraws. Settings, user and
 * sync directory are process-wide, so TearDown clears them for the next test.
 */
#include "corvane/OverLayIconMgr/OverLayIconMgr.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "platform/clock.h"
#include "platform/shell.h"
#include "src/user_db/db_functions.h"
#include "temp_dir.h"
#include "tests/corvane/OverLayIconMgr/overlay_rig.h"
#include "tests/support/settings_home.h"
#include "vaultlink/UserContext.h"

namespace R = RizoDaduCommonFunc;
using platform::shell::Recorder;
using tessary::filesystem::xfile;

namespace {

// Written as decimal text, each id also names the set of rows it owns: "5005" takes the
// /private_box rows and "9001" the /Team rows.
constexpr std::uint64_t kPrivateXid = 5005;
constexpr std::uint64_t kSharedXid = 9001;

// The name is whatever follows the last slash, so "/private_box/Docs" gives "Docs". Callers pass
// type 0 for folders and 1 for files. The pxid is the same for every row, so the tree shows only
// in the paths.
snapshot_row_ptr Row(const std::wstring& path, int type, std::uint64_t xid) {
    auto r = std::make_shared<xfile>();
    r->path = path;
    r->name = path.substr(path.rfind(L'/') + 1);
    r->type = type;
    r->xid = xid;
    r->pxid = 1;
    r->role = 5;
    return r;
}

class OverlayStateTest : public ::testing::Test {
protected:
    // The steps depend on each other: root_ and public_dir are known only after SetSyncDir, and
    // the rig reads the sync_path rows at the moment it is called, so it has to come after
    // add_sync_path.
    void SetUp() override {
        corvane_test::UseSettingsIn(dir_, L"corp");
        shell_.favorites_folder = dir_.sub("home/Favorites");
        UserInfo& user = CUserContext::GetInstance().getUserInfo();
        user.user_name = "overlay";
        user.cage_home = kPrivateXid;
        R::SetSyncDirHost(R::SyncDirHost());
        // A folder above the sync directory whose name would count as a no-permission folder.
        ASSERT_TRUE(R::SetSyncDir(FromUtf8(dir_.sub("Old_nopermission/Data"))));
        root_ = R::GetSyncDirs().root;

        TessaryError err;
        sync_path shared;
        shared.xid = std::to_string(kSharedXid);
        shared.local_path = R::GetSyncDirs().public_dir;
        shared.name = L"Team";
        shared.space_type = 1;
        ASSERT_TRUE(add_sync_path(shared, err)) << ToUtf8(err.message);

        const std::string priv = std::to_string(kPrivateXid);
        ASSERT_TRUE(insert_rows_in_transaction(priv, err,
                                               {Row(L"/private_box/Docs", 0, 11), Row(L"/private_box/Docs/Report.TXT", 1, 12),
                                                Row(L"/private_box/Docs/busy.txt", 1, 13), Row(L"/private_box/Up", 0, 14),
                                                Row(L"/private_box/Up/fail.bin", 1, 15), Row(L"/private_box/Clean", 0, 16),
                                                Row(L"/private_box/Paused", 0, 17), Row(L"/private_box/Paused/x.txt", 1, 18)}))
            << ToUtf8(err.message);
        ASSERT_TRUE(insert_rows_in_transaction(shared.xid, err, {Row(L"/Team/plan.docx", 1, 21)})) << ToUtf8(err.message);
        // new.txt and keep.txt are put on disk but got no row above, which is why the tests expect
        // 0x3 for them and not 0x5.
        for (const char* f : {"private_box/Docs/Report.TXT", "private_box/Docs/busy.txt", "private_box/Docs/new.txt",
                              "private_box/Up/fail.bin", "private_box/Paused/x.txt", "private_box/Clean/keep.txt",
                              "public_box/Team/plan.docx"}) {
            corvane_test::WriteFile(Real(f), "x");
        }

        // The manager never sees the filter itself; the rule reaches it only through the
        // match_filter_rule callback set below.
        filter_.AddFilterRule(L"~$", FILTER_PREFIX);
        OverlayHost host = overlay_rig::RootsFromDatabase(&roots_);
        host.match_filter_rule = [this](const std::wstring& p) { return filter_.IsMatchFilterRule(p); };
        host.folder_window_urls = [this] { return urls_; };
        mgr_.SetHost(host);
    }

    // Members are destroyed after TearDown, so the database holder is reset while the temporary
    // directory still exists.
    void TearDown() override {
        mgr_.set_power_sync_lists({});
        R::ClearSyncDirs();
        user_db_holder::instance().reset();
        CAppSettings::GetInstance().Uninit();
        unsetenv("CORVANE_REGISTRY_DIR");
        unsetenv("CORVANE_KEY_DIR");
    }

    // Nothing is inserted between root_ and the relative path, so this relies on root_ ending with
    // a slash.
    std::string Real(const std::string& rel) { return ToUtf8(root_) + rel; }
    std::wstring Path(const std::string& rel) { return FromUtf8(Real(rel)); }
    OverlayFileState State(const std::wstring& path, bool folder = false) {
        // Starts at 0, which no test expects, so a call that leaves the state unset is noticed.
        OverlayFileState s = 0;
        EXPECT_EQ(0, mgr_.GetFileState(path, folder, s));
        return s;
    }

    // The marks of one moment of a sync: an interrupted item, a local change, a failed upload.
    void MarkSync() {
        // x.txt is added and moved to paused before the others, because MoveSyncingToPaused takes
        // no path and moves what is syncing; busy.txt added earlier would end up paused too.
        mgr_.AddSyncingPath(Path("private_box/Paused/x.txt"));
        mgr_.MoveSyncingToPaused();
        mgr_.AddSyncingPath(Path("private_box/Docs/busy.txt"));
        mgr_.AddSyncingPaths({Path("private_box/Up/fail.bin")});
        // The pair 1, 3 turns the item from syncing to failed. SetsFollowTheSync passes 0, 3 for a
        // download, which leaves no failure mark.
        mgr_.OnItemFinished(1, 3, Path("private_box/Up/fail.bin"));
    }

    // Declaration order matters here: scoped_shell_ holds the address of shell_, and the manager's
    // host calls back into urls_ and filter_, so mgr_ comes last and is destroyed first.
    corvane_test::TempDir dir_{"overlay"};
    Recorder shell_;
    platform::shell::ScopedProvider scoped_shell_{&shell_};
    std::wstring root_;
    std::vector<std::wstring> roots_;
    std::vector<std::wstring> urls_;
    ChangeFilterManager filter_{false};
    OverLayIconMgr mgr_{false};
};

TEST_F(OverlayStateTest, StatesFromDatabaseAndMarks) {
    mgr_.set_power_sync_lists(roots_);
    MarkSync();
    struct Case {
        std::string rel;
        bool folder;
        OverlayFileState want;
    } cases[] = {
        {"private_box/Docs/Report.TXT", false, 0x5},       // synced
        {"private_box/Clean", true, 0x5},                   // synced folder, nothing marked below
        {"public_box/Team", true, 0x5},                     // shared root folder: no row needed
        {"public_box/Team/plan.docx", false, 0x5},
        {"private_box/Docs/new.txt", false, 0x3},           // never synced: no row
        {"private_box/Clean/keep.txt", false, 0x3},
        {"private_box/Docs/busy.txt", false, 0x3},          // syncing though a row exists
        {"private_box/Docs", true, 0x3},                    // folder with a syncing item
        {"private_box/Docs", false, 0x5},                   // the same without the folder flag
        {"private_box/Up/fail.bin", false, 0x81},           // failed upload
        {"private_box/Up", true, 0x81},                     // existing folder holding it
        {"private_box/Paused/x.txt", false, 0x41},          // paused
        {"private_box/Paused", true, 0x41},
        {".corvo/db", true, 0x10},                          // never synced by rule
        {"private_box/Docs/Desktop.INI", false, 0x10},
        {"private_box/Docs/a.AESUP", false, 0x10},
        {"private_box/Docs/a.aesdown", false, 0x10},
        {"private_box/Docs/~$Report.TXT", false, 0x10},     // filter rule
        {"private_box/Docs/plan_nopermission.txt", false, 0x10},
        {"private_box/Docs/Hidden_nopermission/f.txt", false, 0x10},
        {"outside.txt", false, 0x10},                        // below no root
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, State(Path(c.rel), c.folder)) << c.rel;
}

TEST_F(OverlayStateTest, KeysIgnoreCaseAndBackslashes) {
    mgr_.set_power_sync_lists(roots_);
    MarkSync();
    // MakeUpperW changes its argument in place, so it works on a copy and root_ keeps its case for
    // the checks further down.
    std::wstring upper = ToLowerW(root_);
    MakeUpperW(upper);
    // Once the escapes are read, this has two backslashes before DOCS and one after it; it must
    // lead to the same key as private_box/Docs/Report.TXT.
    EXPECT_EQ(0x5u, State(upper + L"PRIVATE_BOX\\\\DOCS\\REPORT.txt"));
    EXPECT_EQ(0x81u, State(upper + L"PRIVATE_BOX\\UP\\FAIL.BIN"));
    EXPECT_EQ(0x41u, State(root_ + L"private_box/paused/X.TXT"));
    // A doubled "/" names the same item.
    EXPECT_EQ(0x81u, State(root_ + L"private_box//Up/fail.bin"));
    EXPECT_EQ(0x81u, State(root_ + L"private_box\\/Up/fail.bin"));
}

// set_power_sync_lists is deliberately not called. The database holds the same roots and rows as
// in the other tests, so the missing list alone turns 0x5 into 0x10. The folder that holds the
// Team root still answers 0x3.
TEST_F(OverlayStateTest, EveryPathExcludedBeforeRootsAreKnown) {
    EXPECT_EQ(0x10u, State(Path("private_box/Docs/Report.TXT")));
    EXPECT_EQ(0x10u, State(Path("public_box/Team"), true));
    EXPECT_EQ(0x3u, State(Path("public_box"), true));
}

TEST_F(OverlayStateTest, SetsFollowTheSync) {
    mgr_.set_power_sync_lists(roots_);
    MarkSync();
    // A download that fails is not marked; its item leaves the syncing set.
    mgr_.OnItemFinished(0, 3, Path("private_box/Docs/busy.txt"));
    // With the syncing mark gone and no failure recorded, the answer falls back to the file's row.
    EXPECT_EQ(0x5u, State(Path("private_box/Docs/busy.txt")));
    // A new local change clears the failure.
    mgr_.AddSyncingPath(Path("private_box/Up/fail.bin"));
    EXPECT_EQ(0x3u, State(Path("private_box/Up/fail.bin")));
    // An existing folder with syncing items below stays marked.
    mgr_.AddSyncingPaths({Path("private_box/Up")});
    mgr_.RemoveSyncingPath(Path("private_box/Up"));
    // Read without the folder flag, so 0x3 comes from the folder's own mark, which the removal
    // left in place because fail.bin below it is still syncing.
    EXPECT_EQ(0x3u, State(Path("private_box/Up")));
    mgr_.MovePausedToSyncing();
    EXPECT_EQ(0x3u, State(Path("private_box/Paused/x.txt")));
    // Drops the marks of all kinds at once; the three paths have rows, so each returns to 0x5.
    mgr_.DelAllOverlapIconPathes();
    for (const char* f : {"private_box/Up/fail.bin", "private_box/Up", "private_box/Paused/x.txt"})
        EXPECT_EQ(0x5u, State(Path(f))) << f;
}

// In character order "-" (0x2D) and "." (0x2E) come before "/" (0x2F), so the sorted keys run
// docs, docs-old, docs.txt, docs/busy.txt. A search that looked only at the key right after "docs"
// would miss busy.txt.
TEST_F(OverlayStateTest, SiblingSortedBetweenFolderAndItsItemsDoesNotHideThem) {
    mgr_.set_power_sync_lists(roots_);
    // "docs.txt" and "docs-old" sort between "docs" and "docs/...".
    mgr_.AddSyncingPaths({Path("private_box/Docs"), Path("private_box/Docs.txt"), Path("private_box/Docs-old"),
                          Path("private_box/Docs/busy.txt")});
    // The folder keeps its own mark while an item below it is syncing.
    mgr_.RemoveSyncingPath(Path("private_box/Docs"));
    EXPECT_EQ(0x3u, State(Path("private_box/Docs"), false));
    mgr_.RemoveSyncingPath(Path("private_box/Docs/busy.txt"));
    // This second removal takes effect because busy.txt has gone. Docs.txt and Docs-old are still
    // syncing, and the folder's 0x5 shows that they do not count as items below it.
    mgr_.RemoveSyncingPath(Path("private_box/Docs"));
    EXPECT_EQ(0x5u, State(Path("private_box/Docs"), true));
    // A sibling whose name only begins with the folder's is not below it.
    mgr_.AddFailedPath(Path("private_box/Docs2/x"));
    EXPECT_EQ(0x5u, State(Path("private_box/Docs"), true));
}

TEST_F(OverlayStateTest, RedrawsOpenFoldersOfTheSyncDirectory) {
    platform::ManualClock clock;
    platform::ScopedClock scoped{&clock};
    // File URLs as the file manager gives them: percent-encoded UTF-8.
    auto url = [](const std::wstring& p) {
        std::string out;
        // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would compare as
        // negative and stay unencoded. A space becomes "%20".
        for (unsigned char c : ToUtf8(p)) {
            if (c >= 0x80 || c == ' ') {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        return L"file://" + FromUtf8(out);
    };
    // Only the first entry may lead to a redraw. The others are a folder above the sync directory,
    // a URL that is not a file, and a file URL with no path.
    urls_ = {url(Path("private_box/Docs")), url(FromUtf8(dir_.path())), L"http://x/y", L"file://"};
    mgr_.SetHost([this] {
        OverlayHost host = overlay_rig::RootsFromDatabase();
        host.folder_window_urls = [this] { return urls_; };
        return host;
    }());
    const std::string docs = Real("private_box/Docs");
    shell_.Clear();

    mgr_.WorkerTick();  // nothing changed
    EXPECT_TRUE(shell_.Calls().empty());

    mgr_.AddSyncingPath(Path("private_box/Docs/new.txt"));
    mgr_.WorkerTick();
    auto calls = shell_.CallsOf("notify_updatedir");
    ASSERT_EQ(1u, calls.size());
    // The notified path ends with a slash although the window's URL did not.
    EXPECT_EQ(docs + "/", calls[0].path);
    shell_.Clear();
    mgr_.WorkerTick();  // the flag was cleared
    EXPECT_TRUE(shell_.Calls().empty());

    // While the extension is asking, only a forced redraw happens.
    State(Path("private_box/Docs/new.txt"));
    // At 2000 after the question an unforced redraw is still held back; at 3000 it goes through.
    // The forced one in between does not start the wait again.
    clock.Advance(2000);
    mgr_.RefreshAllSyncFolder(false);
    EXPECT_TRUE(shell_.Calls().empty());
    mgr_.RefreshAllSyncFolder(true);
    EXPECT_EQ(1u, shell_.CallsOf("notify_updatedir").size());
    shell_.Clear();
    clock.Advance(1000);
    mgr_.RefreshAllSyncFolder(false);
    EXPECT_EQ(1u, shell_.CallsOf("notify_updatedir").size());
}

// Guards against a deadlock: if the manager held a lock that GetFileState needs while calling
// folder_window_urls, the asking thread could not answer until the callback returned, and the
// two-second wait would run out.
TEST_F(OverlayStateTest, FileManagerAskingWhileItRedrawsIsNotHeldUp) {
    mgr_.set_power_sync_lists(roots_);
    mgr_.AddSyncingPath(Path("private_box/Docs/busy.txt"));
    std::thread asker;
    std::mutex m;
    std::condition_variable cv;
    bool answered = false, answered_in_time = false;
    OverlayHost host = overlay_rig::RootsFromDatabase();
    host.folder_window_urls = [&] {
        // The file manager redraws on another thread and asks for a state meanwhile.
        asker = std::thread([&] {
            OverlayFileState s = 0;
            mgr_.GetFileState(Path("private_box/Docs/busy.txt"), false, s);
            std::lock_guard<std::mutex> lock(m);
            answered = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        answered_in_time = cv.wait_for(lock, std::chrono::seconds(2), [&] { return answered; });
        return std::vector<std::wstring>();
    };
    mgr_.SetHost(host);
    mgr_.DelAllOverlapIconPathes();
    mgr_.SetHost(overlay_rig::RootsFromDatabase());  // the callback's state ends with this test
    // A joinable thread proves that the redraw called the callback before DelAllOverlapIconPathes
    // returned. The join then has to come before the mutex and condition variable go out of scope.
    ASSERT_TRUE(asker.joinable());
    asker.join();
    EXPECT_TRUE(answered_in_time);
}

}  // namespace
