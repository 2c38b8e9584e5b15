/*
 * Follows local changes from the watcher's reports to the batches handed on for syncing. Reports
 * are parked and merged by path, and leave when the number of parked actions has settled, the path
 * has been quiet for about 3 s and no writer holds the file open. Most tests call the handler
 * methods themselves, move a manual clock and run the release step by hand, which makes the timing
 * exact. The others start the real watcher and release thread and then have to poll. The host
 * double shows what the rest of the program is told on the way.
 */
#include "corvane/DirectoryMonitor/DirectoryChangesMonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "tests/corvane/DirectoryMonitor/intake_doubles.h"
#include "tests/support/temp_dir.h"

namespace {

using corvane_test::TempDir;
using intake_test::RecordingHost;

std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

const char* KindName(FILE_ACTION_TYPE t) {
    switch (t) {
        case ACTION_ADD: return "add";
        case ACTION_REMOVE: return "remove";
        case ACTION_RENAME: return "rename";
        case ACTION_MODIFY: return "modify";
        default: return "move";
    }
}

// A monitor over a temporary folder, driven by hand: handler calls, a test clock, release ticks.
struct Rig {
    TempDir dir{"mon"};
    platform::ManualClock clock;
    platform::ScopedClock scoped{&clock};  // the change filter's clock
    RecordingHost host;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> batches;
    std::function<void()> duringRelease;
    ChangeFilterManager filter{false, &host};
    CDirectoryChangesMonitor monitor{[this](FileActionList& batch) { Record(batch); }, host, filter, 20,
                                     [this] { return clock.WallMs(); }};

    // The batch is turned into text under the lock, so a test can read it while the release thread
    // runs. The hook is called after the lock is dropped, because it feeds a new change into the
    // monitor.
    void Record(FileActionList& batch) {
        std::vector<std::string> lines;
        for (const auto& a : batch) lines.push_back(Describe(*a));
        {
            std::lock_guard<std::mutex> lock(mu);
            batches.push_back(lines);
        }
        cv.notify_all();
        if (duringRelease) duringRelease();
    }
    // "<kind> <path below the folder>[ <new path>]"
    std::string Describe(const CFileAction& a) {
        std::string s = std::string(KindName(a.m_Type)) + " " + Rel(a.m_Path);
        if (!a.m_NewPath.empty()) s += " " + Rel(a.m_NewPath);
        return s;
    }
    std::string Rel(const std::wstring& p) {
        std::string s = platform::WideToUtf8(p);
        const std::string base = dir.path() + "/";
        // A path outside the temporary folder is returned whole, so that it stands out in a failed
        // comparison.
        return s.compare(0, base.size(), base) == 0 ? s.substr(base.size()) : s;
    }
    std::wstring P(const std::string& rel) { return W(dir.sub(rel)); }
    // Moves the clock on by whole seconds and runs one release step.
    void Tick(int seconds) {
        clock.Advance(static_cast<std::uint64_t>(seconds) * 1000);
        // The clock moves first, so the release step already sees the new time.
        monitor.ReleaseTick();
    }
    std::vector<std::vector<std::string>> Batches() {
        std::lock_guard<std::mutex> lock(mu);
        return batches;
    }
    // Everything parked, released by a quiet folder.
    std::vector<std::string> Settle() {
        // Three steps reach 6 s: the first notes the number of parked actions, and a later one
        // finds it unchanged and the paths quiet for long enough.
        for (int i = 0; i < 3; ++i) Tick(2);
        std::vector<std::string> all;
        for (auto& b : Batches()) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    // For tests with a running release thread; the 10 s are real time, not the manual clock's.
    bool WaitForBatch(std::size_t count) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return batches.size() >= count; });
    }
};

// The add is at 0 s and the writes at 1, 2 and 3 s, so the folder is quiet for 3 s from 6 s on.
// The ticks at 6, 8 and 10 s must still release nothing, because the descriptor is open.
TEST(DirectoryChangesMonitor, FileWrittenOverSecondsIsOneAddAfterQuietAndClose) {
    Rig rig;
    const std::string file = rig.dir.sub("big.bin");
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    rig.monitor.On_FileAdded(W(file));
    for (int i = 0; i < 3; ++i) {
        rig.clock.Advance(1000);
        ASSERT_EQ(1, ::write(fd, "x", 1));
        rig.monitor.On_FileModified(W(file));
    }
    rig.Tick(1);  // the count of parked actions is seen once
    rig.Tick(2);  // quiet for 3 s, but the writer still holds the file
    rig.Tick(2);
    rig.Tick(2);
    EXPECT_TRUE(rig.Batches().empty());
    ::close(fd);
    rig.Tick(2);
    rig.Tick(2);
    ASSERT_EQ(1u, rig.Batches().size());
    // The three modifications have been absorbed by the add, which reads the final content anyway.
    EXPECT_EQ(std::vector<std::string>{"add big.bin"}, rig.Batches()[0]);
    EXPECT_EQ(0u, rig.monitor.PendingCount());
    EXPECT_GT(rig.host.Count(L"syncing " + W(file)), 0u);
}

TEST(DirectoryChangesMonitor, NothingLeavesBeforeTheFolderIsQuiet) {
    Rig rig;
    // Added at 0 s. The ticks at 1 and 2 s come too early, the one at 3 s releases it.
    rig.monitor.On_FileAdded(rig.P("a.txt"));
    rig.Tick(1);
    rig.Tick(1);  // stable count, but only 2 s quiet
    EXPECT_TRUE(rig.Batches().empty());
    rig.Tick(1);
    ASSERT_EQ(1u, rig.Batches().size());
}

TEST(DirectoryChangesMonitor, OneBusyPathDoesNotHoldTheOthers) {
    Rig rig;
    rig.monitor.On_FileAdded(rig.P("quiet.txt"));
    // Another program changes busy.log every 2 s without end.
    for (int i = 0; i < 8; ++i) {
        // Before each tick busy.log has been changed 2 s ago, so it never reaches the 3 s of
        // quiet, while quiet.txt does after the second step. A wait for the folder as a whole
        // would hold both back.
        rig.monitor.On_FileModified(rig.P("busy.log"));
        rig.Tick(2);
    }
    std::vector<std::string> released;
    for (auto& b : rig.Batches()) released.insert(released.end(), b.begin(), b.end());
    EXPECT_EQ(std::vector<std::string>{"add quiet.txt"}, released);
    EXPECT_EQ(1u, rig.monitor.PendingCount());
}

// The steps are handler calls in order, and expected is the one list of actions that should be
// left of them.
struct MergeCase {
    const char* name;
    std::vector<std::vector<std::string>> steps;  // {"add", "a"}, {"rename", "a", "b"}
    std::vector<std::string> expected;
};

class Merging : public ::testing::TestWithParam<MergeCase> {};

// None of these paths exists on disk, so the outcome depends on the merging alone.
TEST_P(Merging, ParkedActionsMerge) {
    Rig rig;
    for (const auto& s : GetParam().steps) {
        if (s[0] == "add") rig.monitor.On_FileAdded(rig.P(s[1]));
        if (s[0] == "remove") rig.monitor.On_FileRemoved(rig.P(s[1]));
        if (s[0] == "modify") rig.monitor.On_FileModified(rig.P(s[1]));
        if (s[0] == "rename") rig.monitor.On_FileRenamed(rig.P(s[1]), rig.P(s[2]));
    }
    EXPECT_EQ(GetParam().expected, rig.Settle());
}

// What remains is the net effect since the last release. An add and a remove cancel out, and a
// remove followed by an add is a modification. For a renamed and then removed file only the old
// name has ever been known outside, so "a" is removed, not "b". Released actions are sorted by
// path without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Table, Merging,
    ::testing::Values(
        MergeCase{"AddModify", {{"add", "a"}, {"modify", "a"}}, {"add a"}},
        MergeCase{"AddRemove", {{"add", "a"}, {"remove", "a"}}, {}},
        MergeCase{"RemoveAdd", {{"remove", "a"}, {"add", "a"}}, {"modify a"}},
        MergeCase{"ModifyRemove", {{"modify", "a"}, {"remove", "a"}}, {"remove a"}},
        MergeCase{"ModifyModify", {{"modify", "a"}, {"modify", "a"}}, {"modify a"}},
        MergeCase{"AddRename", {{"add", "a"}, {"rename", "a", "b"}}, {"add b"}},
        MergeCase{"AddRenameRename", {{"add", "a"}, {"rename", "a", "b"}, {"rename", "b", "c"}}, {"add c"}},
        MergeCase{"RenameChain", {{"rename", "a", "b"}, {"rename", "b", "c"}}, {"rename a c"}},
        MergeCase{"RenameBack", {{"rename", "a", "b"}, {"rename", "b", "a"}}, {}},
        MergeCase{"RenameModify", {{"rename", "a", "b"}, {"modify", "b"}}, {"rename a b"}},
        MergeCase{"RenameRemove", {{"rename", "a", "b"}, {"remove", "b"}}, {"remove a"}},
        MergeCase{"RenameThenNewAtOldName", {{"rename", "a", "b"}, {"add", "a"}}, {"add a", "rename a b"}},
        MergeCase{"OrderIgnoresCase", {{"add", "b"}, {"add", "A"}, {"add", "c"}}, {"add A", "add b", "add c"}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(DirectoryChangesMonitor, OfficeSaveIsOneUpdateOfTheDocument) {
    Rig rig;
    // The rig's own filter has no rules, so the built-in ones go into a second filter, attached to
    // the monitor as an action filter.
    ChangeFilterManager filter(false, &rig.host);
    FilterRuleMap defaults;
    ChangeFilterManager::InitDefaultFilter(defaults);
    for (const auto& r : defaults) filter.AddFilterRule(r.second, r.first);
    rig.monitor.AddActionFilter([&](FileActionList& a) { filter.FilterActions(a); });

    // Save through a temporary copy, the document moved aside and the copy renamed over it.
    rig.monitor.On_FileAdded(rig.P("~WRL0001.tmp"));
    rig.monitor.On_FileModified(rig.P("~WRL0001.tmp"));
    rig.monitor.On_FileRenamed(rig.P("report.docx"), rig.P("~WRL0003.tmp"));
    rig.monitor.On_FileRenamed(rig.P("~WRL0001.tmp"), rig.P("report.docx"));
    rig.monitor.On_FileRemoved(rig.P("~WRL0003.tmp"));
    // A temporary name without an extension does the same.
    rig.monitor.On_FileRenamed(rig.P("A1B2C3D4"), rig.P("plan.XLSX"));
    // A plain rename to an office name stays a rename.
    rig.monitor.On_FileRenamed(rig.P("notes.txt"), rig.P("notes.docx"));
    // A file written under a filtered name and renamed to its real name arrives as that name.
    rig.monitor.On_FileAdded(rig.P("x.tmp"));
    rig.monitor.On_FileRenamed(rig.P("x.tmp"), rig.P("x.txt"));
    EXPECT_EQ((std::vector<std::string>{"rename notes.txt notes.docx", "modify plan.XLSX", "modify report.docx",
                                        "add x.txt"}),
              rig.Settle());
}

TEST(DirectoryChangesMonitor, PathsAreNormalisedAndFoldersAreNotModified) {
    Rig rig;
    // Made on disk so that the monitor can tell that the changed path is a folder; its
    // modification is then dropped.
    ASSERT_EQ(0, ::mkdir(rig.dir.sub("folder").c_str(), 0755));
    rig.monitor.On_FileModified(rig.P("folder"));
    // The path holds a double "/", four backslashes in a row and a single one; each run must
    // become one "/".
    rig.monitor.On_FileAdded(W(rig.dir.path() + "//sub\\\\\\\\deep\\file.txt"));
    EXPECT_EQ(std::vector<std::string>{"add sub/deep/file.txt"}, rig.Settle());
}

TEST(DirectoryChangesMonitor, TellsTheRestOfTheProgram) {
    Rig rig;
    ASSERT_EQ(0, ::mkdir(rig.dir.sub("team").c_str(), 0755));
    // Given in lower case with a closing "/", while the reported paths keep their own case.
    rig.host.shared = platform::AsciiLower(W(rig.dir.path())) + L"/";
    rig.monitor.On_FileAdded(rig.P("team/a"));
    rig.monitor.On_FileRemoved(rig.P("team/b"));
    rig.monitor.On_FileRenamed(rig.P("team/c"), rig.P("team/d"));
    // A shared-space root folder renamed in place is no change but a notification.
    rig.monitor.On_FileRenamed(rig.P("team"), rig.P("team2"));
    // A removal starts a sync but marks no path as syncing, and a rename marks the new name only.
    // The root rename gives its one notification and no "sync.start".
    EXPECT_EQ((std::vector<std::wstring>{L"sync.start", L"syncing " + rig.P("team/a"), L"sync.start", L"sync.start",
                                         L"syncing " + rig.P("team/d"),
                                         L"rename.dir.root " + rig.P("team") + L" " + rig.P("team2")}),
              rig.host.Calls());
    rig.host.Clear();
    // The monitor hands this request straight to the host.
    rig.monitor.DiscardShellFolderActions();
    EXPECT_EQ(std::vector<std::wstring>{L"discard"}, rig.host.Calls());
}

TEST(DirectoryChangesMonitor, LostChangesAskForAFullRound) {
    Rig rig;
    rig.monitor.StartMonitor(W(rig.dir.path()));
    // Drops what starting the monitor may have recorded, so that only the three reports below
    // count.
    rig.host.Clear();
    rig.monitor.On_ReadError(1022, W(rig.dir.path()));
    rig.monitor.On_WatchStarted(0, W(rig.dir.path()));
    rig.monitor.On_WatchStarted(0, W(rig.dir.path()));
    const std::wstring full = L"full " + W(rig.dir.path());
    // The three reports give two requests for a full round, both naming the watched folder.
    EXPECT_EQ((std::vector<std::wstring>{full, full}), rig.host.Calls());
    rig.monitor.StopMonitor();
}

TEST(DirectoryChangesMonitor, ChangesDuringAReleaseWaitForTheNextOne) {
    Rig rig;
    rig.monitor.On_FileAdded(rig.P("first"));
    rig.duringRelease = [&] {
        rig.duringRelease = nullptr;
        rig.monitor.On_FileAdded(rig.P("second"));
    };
    // The tick at 3 s notes the one parked action, and the tick at 6 s releases it.
    rig.Tick(3);
    rig.Tick(3);
    ASSERT_EQ(1u, rig.Batches().size());
    // "second" arrived in the middle of the release. It must neither join the batch being handed
    // out nor be wiped when that batch is cleared.
    EXPECT_EQ(1u, rig.monitor.PendingCount());
    rig.Tick(3);
    rig.Tick(3);
    ASSERT_EQ(2u, rig.Batches().size());
    EXPECT_EQ(std::vector<std::string>{"add second"}, rig.Batches()[1]);
}

TEST(DirectoryChangesMonitor, WatchesARealFolderAndStopsCleanly) {
    Rig rig;
    rig.monitor.StartMonitor(W(rig.dir.path()));
    corvane_test::WriteFile(rig.dir.sub("real.txt"), "content");
    // Polls for up to 5 s. The manual clock stands still meanwhile, so the action cannot count as
    // quiet and leave before it has been seen.
    for (int i = 0; i < 500 && rig.monitor.PendingCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One write may be reported more than once, but must be parked as one action.
    ASSERT_EQ(1u, rig.monitor.PendingCount());
    // Time moves on while the release thread ticks; a late report of the write waits longer.
    for (int i = 0; i < 100 && rig.Batches().empty(); ++i) {
        rig.clock.Advance(1000);
        // 50 ms of real time leave room for at least one 20 ms tick of the release thread after
        // each step of the clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(rig.WaitForBatch(1));
    EXPECT_EQ(std::vector<std::string>{"add real.txt"}, rig.Batches()[0]);

    // After the stop nothing is released, and parked actions stay parked.
    rig.monitor.On_FileAdded(rig.P("parked"));
    rig.monitor.StopMonitor();
    // 10 s would be quiet enough for a release and the 100 ms below would allow several ticks, so
    // an unchanged batch count shows that the release thread has stopped.
    rig.clock.Advance(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, rig.Batches().size());
    EXPECT_EQ(1u, rig.monitor.PendingCount());
}

// The settle timer runs on the clock it is given, not the process clock: each step of a test
// clock wakes the release thread, whose own tick is an hour away.
TEST(DirectoryChangesMonitor, SettlesOnTheClockItIsGiven) {
    TempDir dir{"mon"};
    platform::ManualClock clock;
    RecordingHost host;
    ChangeFilterManager filter{false, &host};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> released;
    // Built without the rig, which would also install the manual clock process-wide; here the
    // monitor knows it only through the function passed last.
    CDirectoryChangesMonitor monitor(
        [&](FileActionList& batch) {
            std::lock_guard<std::mutex> lock(mu);
            for (const auto& a : batch) released.push_back(platform::WideToUtf8(a->m_Path));
            cv.notify_all();
        },
        host, filter, 3600 * 1000, [&] { return clock.WallMs(); });
    monitor.StartMonitor(W(dir.path()));
    const std::string file = dir.sub("a.txt");
    monitor.On_FileAdded(W(file));
    bool done = false;
    for (int step = 0; step < 200 && !done; ++step) {
        clock.Advance(1000);
        // Moving the clock wakes nobody by itself, so the monitor has to be told to look at the
        // time again.
        monitor.ClockAdvanced();
        std::unique_lock<std::mutex> lock(mu);
        // Waits at most 50 ms a step, about 10 s over the 200 steps.
        done = cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return !released.empty(); });
    }
    // Stopped before the checks, so that no release can change the list while it is read without
    // the lock.
    monitor.StopMonitor();
    ASSERT_TRUE(done) << "the test clock's steps released nothing";
    EXPECT_EQ(std::vector<std::string>{file}, released);
}

TEST(DirectoryChangesMonitor, TenThousandFilesAtOnceOverflowIntoAFullRound) {
    Rig rig;
    rig.monitor.StartMonitor(W(rig.dir.path()));
    rig.host.Clear();
    // With reading held back the reports pile up in the queue until it overflows and changes are
    // lost.
    rig.monitor.Watcher().Watcher().HoldReading(true);
    for (int i = 0; i < 10000; ++i) corvane_test::WriteFile(rig.dir.sub("f" + std::to_string(i)), "x");
    rig.monitor.Watcher().Watcher().HoldReading(false);
    const std::wstring full = L"full " + W(rig.dir.path());
    // Polls for up to 30 s, as the queued reports have to be worked through first.
    for (int i = 0; i < 3000 && rig.host.Count(full) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One overflow must ask for one full round, not for one per lost change.
    EXPECT_EQ(1u, rig.host.Count(full));
    rig.monitor.StopMonitor();
}

TEST(DirectoryChangesMonitor, MissingFolderStartsNothing) {
    Rig rig;
    EXPECT_EQ(0, rig.monitor.StartMonitor(rig.P("missing")));
    EXPECT_EQ(0u, rig.monitor.Watcher().Watcher().WatchedFolderCount());
    // Stopping a monitor that never started is allowed and returns 0 as well.
    EXPECT_EQ(0, rig.monitor.StopMonitor());
}

TEST(CFileAction, LogTexts) {
    EXPECT_EQ(L" 增加了文件：/a", CFileAction(ACTION_ADD, L"/a").GetLogInfo());
    EXPECT_EQ(L" 删除了文件：/a", CFileAction(ACTION_REMOVE, L"/a").GetLogInfo());
    EXPECT_EQ(L" 重命名文件：【/a】到【/b】", CFileAction(ACTION_RENAME, L"/a", L"/b").GetLogInfo());
    EXPECT_EQ(L" 更新了文件：/a", CFileAction(ACTION_MODIFY, L"/a").GetLogInfo());
    EXPECT_EQ(L" 移动文件夹：【/a】到【/b】", CFileAction(ACTION_MOVE_FOLDER, L"/a", L"/b").GetLogInfo());
    // A value outside the known kinds gives an empty text.
    EXPECT_EQ(L"", CFileAction(static_cast<FILE_ACTION_TYPE>(9), L"/a").GetLogInfo());
}

TEST(CDirectoryChangesMonitor, OfficeDocuments) {
    for (const wchar_t* p : {L"a.doc", L"a.DOCX", L"b/c.xlsx", L"p.pptx", L"r.rtf", L"o.odt", L"s.ods", L"t.otp"})
        EXPECT_TRUE(CDirectoryChangesMonitor::IsOfficeDocument(p)) << p;
    // Only the last extension counts, so "a.docx.bak" is no document, and "docx" without a dot has
    // no extension at all.
    for (const wchar_t* p : {L"a.txt", L"docx", L"a.docx.bak", L"a.pdf"})
        EXPECT_FALSE(CDirectoryChangesMonitor::IsOfficeDocument(p)) << p;
}

}  // namespace
