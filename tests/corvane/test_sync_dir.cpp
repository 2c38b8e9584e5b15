/*
 * Tests choosing, taking over and moving the sync folder, along with the path helpers and host
 * callbacks around it. SetSyncDir derives the root from the chosen folder, asks the host before
 * clearing existing files, prepares folders and database, resets the runner context and posts a
 * change notification. The folder in use, the open database, the settings and the notification
 * centre are shared by the whole process, so the fixture sets them up and takes them down for each
 * test. Results are read from the disk, the database, the host's recorded calls and the pumped
 * notifications.
 */
#include "corvane/RizoDaduCommonFunc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/shell.h"
#include "src/user_db/db_functions.h"
#include "tests/support/settings_home.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/UserContext.h"

namespace R = RizoDaduCommonFunc;
using namespace platform;

namespace {

// Gives the permission bits only. A path that cannot be read gives 0, which matches none of the
// modes expected below.
mode_t Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// reuse stays -1 when the notification carries no folder change; otherwise it is 0 or 1, telling
// whether existing data was taken over.
struct Seen {
    std::string event;
    std::wstring old_dir;
    std::wstring new_dir;
    int reuse = -1;
};

class Recorder : public CNotifyHandler {
public:
    // Copies the fields out, because the centre deletes the notification after delivery.
    void OnNotify(CNotifyArgs* args) override {
        Seen s;
        s.event = args->GetEventName();
        if (auto* change = dynamic_cast<CNotifyDirChangeArgs*>(args)) {
            s.old_dir = change->m_strOldDir;
            s.new_dir = change->m_strNewDir;
            s.reuse = change->m_bReuseData;
        }
        seen.push_back(s);
    }
    std::vector<Seen> seen;
};

class SyncDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        corvane_test::UseSettingsIn(dir_, L"corp/x");
        shell_.favorites_folder = dir_.sub("home/Favorites");
        UserInfo& user = CUserContext::GetInstance().getUserInfo();
        user.user_name = "张三";
        // The id of the user's private space; the tests look for it as "5005" in the database.
        user.cage_home = 5005;

        parent_ = CreateMessageWindow([](WindowHandle h, std::uint32_t m, WParam w, LParam l) {
            return DefWindowProc(h, m, w, l);
        });
        ASSERT_TRUE(CNotifyCenter::GetInstance().Init(parent_));
        CNotifyCenter::GetInstance().AddObserver(&recorder_);

        InstallHost();
        // The folder in use is process-wide state; clearing it lets each test start with none.
        R::ClearSyncDirs();
    }

    // Installs callbacks that record their calls in the fixture; the lookup callbacks stay empty.
    // They capture this, so TearDown has to replace the host before the fixture goes away.
    void InstallHost() {
        R::SyncDirHost host;
        host.show_message = [this](const std::wstring& text, const std::wstring& title, int style) {
            questions_.push_back(text);
            EXPECT_EQ(L"STR_APPNAME", title);
            return answer_;
        };
        host.reset_runner_context = [this] { ++resets_; };
        host.post_change_sync_dir = [this](const std::wstring& folder) {
            posted_.push_back(folder);
            return true;
        };
        R::SetSyncDirHost(host);
    }

    void TearDown() override {
        // Pumped first, while window and observer still exist. The database is closed further
        // down, before dir_ is destroyed and its files are deleted.
        PumpPendingMessages();
        CNotifyCenter::GetInstance().RemoveObserver(&recorder_);
        CNotifyCenter::GetInstance().Uninit();
        DestroyWindow(parent_);
        R::SetSyncDirHost(R::SyncDirHost());
        R::ClearSyncDirs();
        user_db_holder::instance().reset();
        CAppSettings::GetInstance().Uninit();
        unsetenv("CORVANE_REGISTRY_DIR");
        unsetenv("CORVANE_KEY_DIR");
    }

    // Pumps, then hands over and empties the list, so each call returns only what arrived since
    // the previous one.
    std::vector<Seen> Notifications() {
        PumpPendingMessages();
        auto seen = recorder_.seen;
        recorder_.seen.clear();
        return seen;
    }

    std::string Root(const std::string& parent) { return dir_.sub(parent) + "/澜舟企业云盘/"; }
    // The "/" of "corp/x" appears as "," here, since a file name cannot contain a slash.
    std::string DbFile(const std::string& root) { return root + ".corvo/db/Corvane_corp,x_张三.db"; }

    // The provider scope comes after the recorder it points to and is therefore destroyed first.
    corvane_test::TempDir dir_{"syncdir"};
    shell::Recorder shell_;
    shell::ScopedProvider scoped_shell_{&shell_};
    WindowHandle parent_ = nullptr;
    Recorder recorder_;
    std::vector<std::wstring> questions_;
    std::vector<std::wstring> posted_;
    int answer_ = 7;  // No
    int resets_ = 0;
};

TEST_F(SyncDirTest, NewFolderGetsTheLayoutWithPrivateModes) {
    // Backslashes and capitals as a dialog may pass them; the case is kept.
    const std::wstring chosen = FromUtf8(dir_.sub("My Data")) + L"\\\\Sync\\";
    ASSERT_TRUE(R::SetSyncDir(chosen));
    const std::string root = Root("My Data/Sync");
    EXPECT_EQ(FromUtf8(root), R::GetSyncDirs().root);
    EXPECT_EQ(FromUtf8(root + ".corvo/"), R::GetSyncDirs().cache);
    EXPECT_EQ(FromUtf8(root + "private_box/"), R::GetSyncDirs().private_dir);
    EXPECT_EQ(FromUtf8(root + "public_box/"), R::GetSyncDirs().public_dir);
    EXPECT_EQ(FromUtf8(root), ClientContext::GetInstance().sync_dir_root());
    EXPECT_EQ(FromUtf8(root + ".corvo/"), ClientContext::GetInstance().sync_dir_cache());

    EXPECT_TRUE(IsDir(root + "public_box"));
    EXPECT_TRUE(IsDir(root + "private_box"));
    // The cache and database folders are open to their owner only, and so is the database file
    // below.
    for (const char* folder : {".corvo", ".corvo/db", ".corvo/db/backup", ".corvo/db/upgrade"}) {
        EXPECT_TRUE(IsDir(root + folder)) << folder;
        EXPECT_EQ(0700u, Mode(root + folder)) << folder;
    }
    EXPECT_EQ(0600u, Mode(DbFile(root)));
    EXPECT_TRUE(questions_.empty());
    EXPECT_EQ(1, resets_);

    // The private space is a root with its snapshot table.
    TessaryError err;
    EXPECT_EQ(1, count_sync_path_by_xid("5005", err));
    EXPECT_TRUE(get_user_db_table(user_db_holder::instance(), "5005"));
    std::vector<sync_path> roots;
    ASSERT_TRUE(load_sync_paths(err, roots));
    ASSERT_EQ(1u, roots.size());
    // The row stores the sync root as its local path; the space's own folder is only in name.
    EXPECT_EQ(FromUtf8(root), roots[0].local_path);
    EXPECT_EQ(L"private_box", roots[0].name);
    EXPECT_EQ(5, roots[0].role);

    auto seen = Notifications();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("sync.dir.change", seen[0].event);
    // No folder was in use before, so the old one is empty, and a newly made database means reuse
    // is 0.
    EXPECT_EQ(L"", seen[0].old_dir);
    EXPECT_EQ(FromUtf8(root), seen[0].new_dir);
    EXPECT_EQ(0, seen[0].reuse);

    // The same root, written in another case, is already in place.
    std::wstring again = FromUtf8(dir_.sub("My Data/Sync/"));
    // Upper case and backslashes change the spelling but not the folder, so there is neither a
    // second notification nor another reset.
    MakeUpperW(again);
    ReplaceAllW(again, L"/", L"\\");
    ASSERT_TRUE(R::SetSyncDir(again));
    EXPECT_TRUE(Notifications().empty());
    EXPECT_EQ(1, resets_);
}

TEST_F(SyncDirTest, ExistingFolderWithItsDatabaseIsTakenOver) {
    ASSERT_TRUE(R::SetSyncDir(FromUtf8(dir_.sub("p") + "/")));
    corvane_test::WriteFile(Root("p") + "private_box/keep.txt", "mine");
    // Drops the notification of the first call, so that only the one from the takeover is counted.
    Notifications();
    // Forgets the folder without touching the disk, so the next call finds the layout and the
    // database in place.
    R::ClearSyncDirs();  // as after a restart
    user_db_holder::instance().reset();

    ASSERT_TRUE(R::SetSyncDir(FromUtf8(dir_.sub("p") + "/")));
    auto seen = Notifications();
    ASSERT_EQ(1u, seen.size());
    // The database found in the folder is what makes this a reuse: private_box holds a file, and
    // still no question is asked.
    EXPECT_EQ(1, seen[0].reuse);
    EXPECT_TRUE(questions_.empty());
    EXPECT_EQ("mine", corvane_test::ReadFile(Root("p") + "private_box/keep.txt"));
    TessaryError err;
    EXPECT_EQ(1, count_sync_path_by_xid("5005", err));
}

TEST_F(SyncDirTest, FolderWithSpaceFoldersIsClearedOnlyAfterYes) {
    const std::string root = Root("q");
    // A space folder without a database: its files belong to no known sync state, so the user must
    // agree before they are cleared.
    corvane_test::WriteFile(root + "public_box/old.txt", "old");
    struct Case {
        const char* what;
        bool with_host;
        int answer;
        bool result;
    };
    // The answer 6 is Yes and 7 is No; any result but Yes counts as a refusal, and so does a
    // missing host. The Yes row must stay last, because it deletes the file that the rows before
    // it check.
    const Case cases[] = {
        {"no", true, 7, false},
        {"no box could be shown", true, -1, false},
        {"no host", false, 0, false},
        {"yes", true, 6, true},
    };
    for (const auto& c : cases) {
        if (!c.with_host) {
            R::SyncDirHost none;
            R::SetSyncDirHost(none);
        }
        answer_ = c.answer;
        // Emptied for each row, so that exactly one question per row can be checked.
        questions_.clear();
        EXPECT_EQ(c.result, R::SetSyncDir(FromUtf8(dir_.sub("q") + "/"))) << c.what;
        if (!c.result) {
            // After a refusal no sync folder is in use and the old file is untouched.
            EXPECT_EQ(L"", R::GetSyncDirs().root) << c.what;
            EXPECT_EQ("old", corvane_test::ReadFile(root + "public_box/old.txt")) << c.what;
        }
        if (c.with_host) {
            ASSERT_EQ(1u, questions_.size()) << c.what;
            EXPECT_NE(std::wstring::npos, questions_[0].find(L"非空，设置到该目录将会清除目录下的文件，是否继续？"));
        }
        // Puts the recording host back for the next row.
        if (!c.with_host) InstallHost();
    }
    EXPECT_FALSE(Exists(root + "public_box/old.txt"));
    EXPECT_TRUE(IsDir(root + "private_box"));
}

// Files of every space folder, the cache and the database move with the folder.
TEST_F(SyncDirTest, MovingTheSyncFolderKeepsEveryFile) {
    ASSERT_TRUE(R::SetSyncDir(FromUtf8(dir_.sub("old") + "/")));
    const std::string from = Root("old");
    // The rows cover a folder name outside ASCII, a deeply nested file of 100000 bytes, an empty
    // file, quotes and spaces in a name, and a file in the cache.
    std::map<std::string, std::string> files = {
        {"public_box/团队/plan.doc", "plan"},
        {"public_box/a/b/c/deep.bin", std::string(100000, 'x')},
        {"private_box/notes.txt", "notes"},
        {"private_box/Empty Folder/.keep", ""},
        {"private_box/Tom's \"file\".txt", "quotes"},
        {".corvo/cache/partial.tmp", "cache"},
    };
    for (const auto& f : files) corvane_test::WriteFile(from + f.first, f.second);
    TessaryError err;
    // A row of its own in the snapshot table; finding it after the move shows that the old
    // database came along and was not created afresh.
    ASSERT_TRUE(insert_rows_in_transaction(
        "5005", err, {[] {
            auto r = std::make_shared<tessary::filesystem::xfile>();
            r->path = L"/private_box/notes.txt";
            r->name = L"notes.txt";
            r->xid = 77;
            r->pxid = 5005;
            return r;
        }()}));
    Notifications();

    ASSERT_TRUE(R::SetSyncDir(FromUtf8(dir_.sub("new/place") + "/")));
    const std::string to = Root("new/place");
    for (const auto& f : files) EXPECT_EQ(f.second, corvane_test::ReadFile(to + f.first)) << f.first;
    // The old root is gone as a whole, not just emptied.
    EXPECT_FALSE(Exists(from));
    EXPECT_TRUE(questions_.empty());
    auto seen = Notifications();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(FromUtf8(from), seen[0].old_dir);
    EXPECT_EQ(FromUtf8(to), seen[0].new_dir);
    EXPECT_EQ(1, seen[0].reuse);
    // The moved database is the one in use, with its rows.
    std::vector<boost::any> rows;
    ASSERT_TRUE(select_snapshot_by_xid("5005", err, 77, rows));
    EXPECT_EQ(1u, rows.size());
    EXPECT_EQ(0600u, Mode(DbFile(to)));
}

TEST_F(SyncDirTest, MovingIntoItselfIsRefusedAndLosesNothing) {
    ASSERT_TRUE(R::SetSyncDir(FromUtf8(dir_.sub("self") + "/")));
    const std::string root = Root("self");
    corvane_test::WriteFile(root + "private_box/x.txt", "x");
    // The new root would lie inside private_box of the current one, so the folder would have to
    // move into itself.
    EXPECT_FALSE(R::SetSyncDir(FromUtf8(root + "private_box/")));
    EXPECT_EQ("x", corvane_test::ReadFile(root + "private_box/x.txt"));
    // The files stay, but the refusal leaves no folder in use: a caller cannot count on the
    // previous root still being set.
    EXPECT_EQ(L"", R::GetSyncDirs().root);
}

TEST_F(SyncDirTest, MovingToAnotherFileSystemCopiesFirst) {
    struct stat tmp {}, shm {};
    // A different device number means a second file system, which a plain rename cannot cross.
    if (::stat(dir_.path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev ||
        ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second file system";
    }
    // The process id keeps test runs going on at the same time out of each other's folder.
    const std::string target = "/dev/shm/corvane-syncdir-test-" + std::to_string(::getpid());
    ASSERT_TRUE(R::SetSyncDir(FromUtf8(dir_.sub("src") + "/")));
    corvane_test::WriteFile(Root("src") + "public_box/f.txt", "public");
    ASSERT_EQ(0, ::symlink("f.txt", (Root("src") + "public_box/link").c_str()));
    ASSERT_TRUE(R::SetSyncDir(FromUtf8(target + "/")));
    const std::string to = target + "/澜舟企业云盘/";
    EXPECT_EQ("public", corvane_test::ReadFile(to + "public_box/f.txt"));
    char link[64] = {0};
    // The link text "f.txt" has 5 characters. Reading it back shows that the link was copied as a
    // link and not replaced by the file's content.
    EXPECT_EQ(5, ::readlink((to + "public_box/link").c_str(), link, sizeof link));
    EXPECT_FALSE(Exists(Root("src")));
    // The database in use now lies under target, so it is closed before the folder is removed. The
    // temporary folder does not cover target, hence the explicit removal.
    user_db_holder::instance().reset();
    std::string ignored;
    RemoveAllPath(ignored, FromUtf8(target));
}

TEST(SyncDirPaths, SyncRootFromTheChosenFolder) {
    struct Case {
        const wchar_t* chosen;
        const wchar_t* root;
    };
    // A missing final slash is added, backslashes become slashes and doubled ones collapse. A
    // folder already ending in the root's name is taken as it is, but only when a forward slash
    // closes it: with a backslash the name is appended once more.
    const Case cases[] = {
        {L"/home/U/", L"/home/U/澜舟企业云盘/"},
        {L"/home/U", L"/home/U/澜舟企业云盘/"},
        {L"D:\\\\My Data\\", L"D:/My Data/澜舟企业云盘/"},
        {L"/home/u/澜舟企业云盘/", L"/home/u/澜舟企业云盘/"},
        {L"/home/u/澜舟企业云盘\\", L"/home/u/澜舟企业云盘/澜舟企业云盘/"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.root, R::MakeSyncRoot(c.chosen)) << ToUtf8(c.chosen);
}

TEST(SyncDirPaths, UnderPathTestsCompareWholeComponents) {
    struct Case {
        const wchar_t* parent;
        const wchar_t* path;
        bool nocase;
        bool exact;
    };
    // The path must continue below the parent: "/r/ab" starts with "/r/a" but goes on with "b" and
    // not with a slash, so it fails. A path is not under itself, and an empty parent contains
    // nothing. Separators are evened out in both tests, case only in the first.
    const Case cases[] = {
        {L"/R/A", L"/r/a/b.txt", true, false},
        {L"C:\\\\Sync\\Docs", L"c:/sync/docs/x", true, false},
        {L"/r/a", L"/r/a/x", true, true},
        {L"/r/a/", L"/r/a/x", true, true},
        {L"/r/a", L"/r/ab", false, false},
        {L"/r/a", L"/r/a", false, false},
        {L"/r/a/", L"/r/a", false, false},
        {L"/r/a/b/c", L"/r/a", false, false},
        {L"", L"/r/a", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.nocase, R::IsSubPathNoCase(c.parent, c.path)) << ToUtf8(c.parent) << " " << ToUtf8(c.path);
        EXPECT_EQ(c.exact, R::IsSubPath(c.parent, c.path)) << ToUtf8(c.parent) << " " << ToUtf8(c.path);
    }
}

TEST_F(SyncDirTest, LookupsByLocalPathGoThroughTheRunnerContext) {
    // The fixture's host has no lookup callbacks; the result is then empty.
    EXPECT_FALSE(R::GetDbItemByPath(L"/s/r/a"));
    std::vector<std::wstring> asked;
    R::SyncDirHost host;
    host.root_relative_path = [&](const std::wstring& p) {
        asked.push_back(p);
        // Dropping two characters turns "/S/Root/A.txt" into "/Root/A.txt"; an empty result means
        // the path is under no root.
        return p.find(L"/S/Root/") == 0 ? p.substr(2) : std::wstring();
    };
    host.table_name_by_local_path = [](const std::wstring& p) {
        return p.find(L"/S/Root/") == 0 ? std::string("123") : std::string();
    };
    host.cache_item = [](const std::string& table, const std::wstring& rel) {
        auto r = std::make_shared<tessary::filesystem::xfile>();
        r->path = rel;
        // The table name travels in the item's name, so the checks below see that both lookups
        // reached the cache.
        r->name = FromUtf8(table);
        return r;
    };
    R::SetSyncDirHost(host);
    auto item = R::GetDbItemByPath(L"\\S\\\\Root\\A.txt");
    ASSERT_TRUE(item);
    EXPECT_EQ(L"/Root/A.txt", item->path);
    EXPECT_EQ(L"123", item->name);
    // The callback gets the path with its separators already evened out, so hosts compare plain
    // slashes only.
    EXPECT_EQ(L"/S/Root/A.txt", asked.back());
    EXPECT_FALSE(R::GetDbItemByPath(L"/elsewhere/a"));
    // Despite its name this returns the table name, not an item, and an empty string when there is
    // none.
    EXPECT_EQ("123", R::FindDbItemByPath(L"\\S\\Root\\b"));
    EXPECT_EQ("", R::FindDbItemByPath(L"/elsewhere/b"));
}

TEST_F(SyncDirTest, ChangeRequestGoesToTheMainWindowOnlyForAnotherFolder) {
    ASSERT_TRUE(R::SetSyncDir(FromUtf8(dir_.sub("cur") + "/")));
    // Returns true although nothing is posted: a folder that is already in use, even in another
    // case, needs no change.
    EXPECT_TRUE(R::RequestChangeSyncDir(FromUtf8(dir_.sub("CUR") + "/")));
    EXPECT_TRUE(R::RequestChangeSyncDir(FromUtf8(dir_.sub("cur") + "/")));
    EXPECT_TRUE(posted_.empty());
    EXPECT_TRUE(R::RequestChangeSyncDir(FromUtf8(dir_.sub("other") + "/")));
    ASSERT_EQ(1u, posted_.size());
    // The chosen folder is posted as it was given, without the root's name appended.
    EXPECT_EQ(FromUtf8(dir_.sub("other") + "/"), posted_[0]);
    R::SetSyncDirHost(R::SyncDirHost());
    // Without a host callback the request still returns true, so the result does not prove that a
    // message was posted.
    EXPECT_TRUE(R::RequestChangeSyncDir(FromUtf8(dir_.sub("third") + "/")));
}

TEST_F(SyncDirTest, TokenExpiryIsRaisedAtMostOnceIn120Seconds) {
    ManualClock clock(500000);
    ScopedClock scoped(&clock);
    // Notifications empties the list, so each call counts only the expiries raised since the last
    // one.
    auto expired = [&] {
        int n = 0;
        for (const auto& s : Notifications()) n += s.event == "token_expires";
        return n;
    };
    R::PostNeedLogin();
    EXPECT_EQ(1, expired());
    clock.Advance(30000);
    R::PostNeedLogin();
    EXPECT_EQ(0, expired());
    // Now 150 seconds after the first notification and 120 after the suppressed call, so the next
    // one passes.
    clock.Advance(120000);
    R::PostNeedLogin();
    EXPECT_EQ(1, expired());
}

}  // namespace
