/*
 * Makes real changes in temporary folders and checks what a DirWatcher tells its handler about
 * them. Recorder turns each callback into a line of text under a mutex, and the tests wait for the
 * line they expect. HoldReading lets events pile up, so that a test can decide what has happened
 * on disk before the watcher looks. Each test declares its Recorder before the watcher, which is
 * therefore destroyed first and cannot call a dead handler.
 */
#include "platform/dir_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "tests/support/temp_dir.h"

namespace {

using corvane_test::TempDir;
using corvane_test::WriteFile;

// Records every call as one line: "add <path>", "rm <path>", "mv <old> <new>", "mod <path>",
// "err <code>", "start <code>".
class Recorder : public platform::DirWatchHandler {
public:
    void OnAdded(const std::string& p) override { Add("add " + p); }
    void OnRemoved(const std::string& p) override { Add("rm " + p); }
    void OnRenamed(const std::string& a, const std::string& b) override { Add("mv " + a + " " + b); }
    void OnModified(const std::string& p) override { Add("mod " + p); }
    void OnReadError(std::uint32_t e, const std::string&) override { Add("err " + std::to_string(e)); }
    void OnWatchStarted(std::uint32_t e, const std::string&) override { Add("start " + std::to_string(e)); }

    // Looks only at what is recorded now. To prove that something did not happen, wait first for a
    // line that must come later.
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // The predicate runs with the mutex held, so it must not call back into this Recorder.
    std::size_t Count(const std::function<bool(const std::string&)>& pred) {
        std::lock_guard<std::mutex> lock(mu_);
        return std::count_if(lines_.begin(), lines_.end(), pred);
    }
    // Waits (up to 10 s) until the line was recorded.
    bool WaitFor(const std::string& line) {
        // Reads lines_ directly because WaitUntil already holds the mutex here; calling Has would
        // lock it twice.
        return WaitUntil([&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }
    // The predicate is tried at once, after each wake-up and a last time when the time is up. Only
    // a new line wakes it, so a condition that changes without one may not be noticed until that
    // last try.
    bool WaitUntil(const std::function<bool()>& pred, int ms = 10000) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    // Returns a copy, which the caller can walk without the lock while more lines arrive.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    // Waits search everything recorded so far, so a test clears old lines when the same text has
    // to arrive anew.
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }

private:
    void Add(std::string line) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(std::move(line));
        }
        // Notified after the lock is released, so that a woken test does not run straight into it.
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// A failed ASSERT leaves only this helper: the test is marked as failed but runs on.
void MakeDir(const std::string& p) { ASSERT_EQ(0, ::mkdir(p.c_str(), 0755)) << p; }

void Append(const std::string& p, const std::string& text) {
    std::ofstream f(p, std::ios::app);
    f << text;
}

// Skips names that start with a dot, and so "." and "..". A folder that cannot be opened counts as
// 0. For /proc/self/fd the count includes the descriptor opened here, which cancels out when two
// counts are compared.
std::size_t CountEntries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

std::string Text(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

TEST(DirWatch, RefusesWhatIsNotAFolderTree) {
    TempDir dir("dw");
    WriteFile(dir.sub("file.txt"), "x");
    MakeDir(dir.sub("tree"));
    MakeDir(dir.sub("tree/inner"));
    Recorder rec;
    platform::DirWatcher watcher;
    EXPECT_EQ(platform::kErrorInvalidParameter, watcher.AddWatch("", &rec));
    EXPECT_EQ(platform::kErrorInvalidParameter, watcher.AddWatch(dir.path(), nullptr));
    EXPECT_EQ(platform::kErrorBadPathname, watcher.AddWatch(dir.sub("file.txt"), &rec));
    EXPECT_EQ(platform::kErrorBadPathname, platform::GetLastError());
    EXPECT_EQ(platform::kErrorBadPathname, watcher.AddWatch(dir.sub("none"), &rec));
    // None of the refused calls may leave a watch behind.
    EXPECT_EQ(0u, watcher.WatchedFolderCount());

    EXPECT_EQ(0u, watcher.AddWatch(dir.sub("tree"), &rec));
    EXPECT_EQ(0u, platform::GetLastError());
    // Asked without waiting: the start must have been reported by the time AddWatch returns.
    EXPECT_TRUE(rec.Has("start 0"));
    // The root counts too: tree and tree/inner.
    EXPECT_EQ(2u, watcher.WatchedFolderCount());
    // Overlapping trees are refused: the same one, one inside it, one around it.
    EXPECT_EQ(platform::kErrorAlreadyExists, watcher.AddWatch(dir.sub("tree/"), &rec));
    EXPECT_EQ(platform::kErrorAlreadyExists, watcher.AddWatch(dir.sub("tree/inner"), &rec));
    EXPECT_EQ(platform::kErrorAlreadyExists, watcher.AddWatch(dir.path(), &rec));
    watcher.StopAll();
    // A second stop finds nothing to do and must return all the same.
    watcher.StopAll();
}

TEST(DirWatch, ReportsFileAndFolderChangesWithFullPaths) {
    TempDir dir("dw");
    const std::string root = dir.path() + "/";  // a closing "/" gives no doubled separator
    MakeDir(dir.sub("sub"));
    WriteFile(dir.sub("sub/old.txt"), "1");
    Recorder rec;
    platform::DirWatcher watcher;
    ASSERT_EQ(0u, watcher.AddWatch(root, &rec));

    WriteFile(dir.sub("a.txt"), "hello");
    EXPECT_TRUE(rec.WaitFor("add " + root + "a.txt"));
    EXPECT_TRUE(rec.WaitFor("mod " + root + "a.txt"));
    Append(dir.sub("sub/old.txt"), "more");
    EXPECT_TRUE(rec.WaitFor("mod " + root + "sub/old.txt"));
    ASSERT_EQ(0, std::rename(dir.sub("sub/old.txt").c_str(), dir.sub("sub/new.txt").c_str()));
    // A rename inside the tree is one "mv" line with both paths, not a removal and an add.
    EXPECT_TRUE(rec.WaitFor("mv " + root + "sub/old.txt " + root + "sub/new.txt"));
    ASSERT_EQ(0, ::unlink(dir.sub("a.txt").c_str()));
    EXPECT_TRUE(rec.WaitFor("rm " + root + "a.txt"));

    // Folders: made, renamed (its files follow the new name), touched, removed.
    MakeDir(dir.sub("f"));
    EXPECT_TRUE(rec.WaitFor("add " + root + "f"));
    // Shares its first letter with "f" but does not lie below it. If the rename of f to g replaced
    // a bare prefix, f-x/side.txt would later be reported as g-x/side.txt.
    MakeDir(dir.sub("f-x"));
    MakeDir(dir.sub("f/deep"));
    EXPECT_TRUE(rec.WaitFor("add " + root + "f/deep"));
    ASSERT_EQ(0, std::rename(dir.sub("f").c_str(), dir.sub("g").c_str()));
    EXPECT_TRUE(rec.WaitFor("mv " + root + "f " + root + "g"));
    WriteFile(dir.sub("g/deep/in.txt"), "x");
    // The folder deep was first watched as f/deep, so this path shows that the rename also reached
    // the watches below the renamed folder.
    EXPECT_TRUE(rec.WaitFor("add " + root + "g/deep/in.txt")) << Text(rec.Lines());
    WriteFile(dir.sub("f-x/side.txt"), "x");
    EXPECT_TRUE(rec.WaitFor("add " + root + "f-x/side.txt"));
    // Changes only the folder's mode, which must not be reported as a modification.
    ASSERT_EQ(0, ::chmod(dir.sub("g").c_str(), 0700));
    ASSERT_EQ(0, ::unlink(dir.sub("g/deep/in.txt").c_str()));
    ASSERT_EQ(0, ::rmdir(dir.sub("g/deep").c_str()));
    // This removal comes after the chmod, so once it is recorded the chmod has been handled and
    // the check for a missing "mod" line means something.
    EXPECT_TRUE(rec.WaitFor("rm " + root + "g/deep"));
    EXPECT_FALSE(rec.Has("mod " + root + "g"));
    EXPECT_EQ(0u, rec.Count([](const std::string& l) { return l.find("err") == 0; })) << Text(rec.Lines());
}

TEST(DirWatch, NewFolderContentIsReportedEvenWhenWrittenBeforeItsWatch) {
    TempDir dir("dw");
    Recorder rec;
    platform::DirWatcher watcher;
    ASSERT_EQ(0u, watcher.AddWatch(dir.path(), &rec));
    // While held, the watcher sees nothing, so the files exist before the new folders' watches.
    watcher.HoldReading(true);
    MakeDir(dir.sub("n"));
    MakeDir(dir.sub("n/m"));
    for (int i = 0; i < 40; ++i) {
        WriteFile(dir.sub("n/f" + std::to_string(i)), "x");
        WriteFile(dir.sub("n/m/g" + std::to_string(i)), "y");
    }
    watcher.HoldReading(false);
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(rec.WaitFor("add " + dir.sub("n/f" + std::to_string(i))));
        EXPECT_TRUE(rec.WaitFor("add " + dir.sub("n/m/g" + std::to_string(i))));
    }
    // The root, n and n/m, each once.
    EXPECT_EQ(3u, watcher.WatchedFolderCount());
    // Finding the earlier files could be the work of a single scan; this one is reported only if
    // n/m is really watched.
    WriteFile(dir.sub("n/m/later"), "z");
    EXPECT_TRUE(rec.WaitFor("add " + dir.sub("n/m/later")));

    // A folder made and renamed with its parent before the watcher saw either.
    watcher.HoldReading(true);
    MakeDir(dir.sub("p"));
    MakeDir(dir.sub("p/q"));
    WriteFile(dir.sub("p/q/file"), "x");
    // The waiting events still speak of p, which no longer exists when they are read. The contents
    // have to be found under r.
    ASSERT_EQ(0, std::rename(dir.sub("p").c_str(), dir.sub("r").c_str()));
    watcher.HoldReading(false);
    EXPECT_TRUE(rec.WaitFor("add " + dir.sub("r/q/file"))) << Text(rec.Lines());
    WriteFile(dir.sub("r/q/later"), "z");
    EXPECT_TRUE(rec.WaitFor("add " + dir.sub("r/q/later"))) << Text(rec.Lines());
}

// Only one side of each move is watched, so inotify delivers half of the rename: an arrival
// without a source is an add, a departure without a target a removal. A folder that arrives also
// has its contents reported and gets a watch.
TEST(DirWatch, MovesAcrossTheBorderAreAddsAndRemovals) {
    TempDir outside("dwout");
    TempDir dir("dw");
    MakeDir(outside.sub("bag"));
    WriteFile(outside.sub("bag/one.txt"), "1");
    WriteFile(outside.sub("loose.txt"), "2");
    Recorder rec;
    platform::DirWatcher watcher;
    ASSERT_EQ(0u, watcher.AddWatch(dir.path(), &rec));

    ASSERT_EQ(0, std::rename(outside.sub("bag").c_str(), dir.sub("bag").c_str()));
    ASSERT_EQ(0, std::rename(outside.sub("loose.txt").c_str(), dir.sub("loose.txt").c_str()));
    EXPECT_TRUE(rec.WaitFor("add " + dir.sub("bag")));
    EXPECT_TRUE(rec.WaitFor("add " + dir.sub("bag/one.txt")));
    EXPECT_TRUE(rec.WaitFor("add " + dir.sub("loose.txt")));
    EXPECT_TRUE(rec.WaitUntil([&] { return watcher.WatchedFolderCount() == 2; }, 2000));

    ASSERT_EQ(0, std::rename(dir.sub("bag").c_str(), outside.sub("bag2").c_str()));
    ASSERT_EQ(0, std::rename(dir.sub("loose.txt").c_str(), outside.sub("loose2.txt").c_str()));
    EXPECT_TRUE(rec.WaitFor("rm " + dir.sub("bag")));
    EXPECT_TRUE(rec.WaitFor("rm " + dir.sub("loose.txt")));
    EXPECT_TRUE(rec.WaitUntil([&] { return watcher.WatchedFolderCount() == 1; }, 2000));
    // The folder that left is no longer watched.
    rec.Clear();
    WriteFile(outside.sub("bag2/after.txt"), "3");
    // Written after after.txt, so that when the marker is reported, a line for the earlier file
    // would already be there. This makes the check for its absence sound without a sleep.
    WriteFile(dir.sub("marker"), "4");
    EXPECT_TRUE(rec.WaitFor("add " + dir.sub("marker")));
    EXPECT_EQ(0u, rec.Count([](const std::string& l) { return l.find("after.txt") != std::string::npos; }));
}

TEST(DirWatch, LongRelativeNamesAreNotCut) {
    TempDir dir("dw");
    std::string rel;
    // Three names of 120 characters and two slashes make 362; the slash and the 204-character file
    // name below bring the relative path to 567. Each single name stays within the usual limit of
    // 255.
    for (int i = 0; i < 3; ++i) {
        rel += (rel.empty() ? "" : "/") + std::string(120, static_cast<char>('a' + i));
        MakeDir(dir.sub(rel));
    }
    Recorder rec;
    platform::DirWatcher watcher;
    ASSERT_EQ(0u, watcher.AddWatch(dir.path(), &rec));
    const std::string file = rel + "/" + std::string(200, 'z') + ".txt";
    ASSERT_GT(file.size(), 260u);
    WriteFile(dir.sub(file), "x");
    EXPECT_TRUE(rec.WaitFor("add " + dir.sub(file)));
}

TEST(DirWatch, RootRenamedOrDeletedIsAReadErrorAndTheWatchComesBack) {
    TempDir dir("dw");
    MakeDir(dir.sub("root"));
    MakeDir(dir.sub("root/in"));
    Recorder rec;
    platform::DirWatcher watcher;
    ASSERT_EQ(0u, watcher.AddWatch(dir.sub("root"), &rec));
    // Drops the "start 0" of AddWatch, so that the wait for it below can be met only by the watch
    // coming back.
    rec.Clear();

    ASSERT_EQ(0, std::rename(dir.sub("root").c_str(), dir.sub("moved").c_str()));
    EXPECT_TRUE(rec.WaitFor("err " + std::to_string(platform::kErrorFileNotFound)));
    // Read right after the error line, so the watches must be gone before the handler is told.
    EXPECT_EQ(0u, watcher.WatchedFolderCount());
    // Changes in the moved folder are not reported under the old name.
    WriteFile(dir.sub("moved/in/x.txt"), "x");
    // No new AddWatch is made: the watcher has to notice by itself that the root is there again.
    ASSERT_EQ(0, std::rename(dir.sub("moved").c_str(), dir.sub("root").c_str()));
    EXPECT_TRUE(rec.WaitFor("start 0"));
    EXPECT_EQ(2u, watcher.WatchedFolderCount());
    WriteFile(dir.sub("root/in/y.txt"), "y");
    EXPECT_TRUE(rec.WaitFor("add " + dir.sub("root/in/y.txt")));
    // Written while the root was away. Unlike the contents of a new folder, what a returning root
    // already holds is not reported as added.
    EXPECT_FALSE(rec.Has("add " + dir.sub("root/in/x.txt")));

    rec.Clear();
    // The single quotes keep the path one word for the shell.
    ASSERT_EQ(0, std::system(("rm -rf '" + dir.sub("root") + "'").c_str()));
    EXPECT_TRUE(rec.WaitFor("err " + std::to_string(platform::kErrorFileNotFound)));
    EXPECT_EQ(0u, watcher.WatchedFolderCount());
}

TEST(DirWatch, QueueOverflowIsAReadErrorAndWatchingGoesOn) {
    TempDir dir("dw");
    MakeDir(dir.sub("a"));
    Recorder rec;
    platform::DirWatcher watcher;
    ASSERT_EQ(0u, watcher.AddWatch(dir.path(), &rec));
    // Each file gives at least two events (create, modify); the files outnumber the queue.
    long limit = 16384;
    // The real queue length is a kernel setting; if it cannot be read, the value above stays.
    if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (std::fscanf(f, "%ld", &limit) != 1) limit = 16384;
        std::fclose(f);
    }
    // With a limit of 16384, half plus 100 is 8292, so the minimum of 10000 files applies and
    // gives at least 20000 events. With 65536 it is 32868 files and 65736 events, just above the
    // queue.
    const long files = std::max<long>(10000, limit / 2 + 100);
    // Without the hold the watcher would empty the queue while the files are being written, and it
    // might never overflow.
    watcher.HoldReading(true);
    MakeDir(dir.sub("a/made-while-full"));
    for (long i = 0; i < files; ++i) WriteFile(dir.sub("a/f" + std::to_string(i)), "x");
    watcher.HoldReading(false);
    EXPECT_TRUE(rec.WaitFor("err " + std::to_string(platform::kErrorNotifyEnumDir)));
    // The folder made while events were lost is watched after the overflow.
    EXPECT_TRUE(rec.WaitUntil([&] { return watcher.WatchedFolderCount() == 3; }, 5000));
    // A matching count alone does not show that the new watch delivers events, so one more file is
    // written.
    WriteFile(dir.sub("a/made-while-full/late.txt"), "y");
    EXPECT_TRUE(rec.WaitFor("add " + dir.sub("a/made-while-full/late.txt")));
}

TEST(DirWatch, StopLeavesNoThreadNorDescriptorAndCallsNothingAfter) {
    TempDir dir("dw");
    MakeDir(dir.sub("x"));
    // A sanitizer runtime starts a thread of its own with the program's first thread.
    std::thread([] {}).join();
    // Both counts are taken before the watcher exists and serve as the baseline for the checks
    // below.
    const std::size_t threads = CountEntries("/proc/self/task");
    const std::size_t fds = CountEntries("/proc/self/fd");
    Recorder rec;
    {
        platform::DirWatcher watcher;
        ASSERT_EQ(0u, watcher.AddWatch(dir.path(), &rec));
        // One watcher runs exactly one thread for its watch.
        EXPECT_EQ(threads + 1, CountEntries("/proc/self/task"));
        WriteFile(dir.sub("x/one"), "1");
        EXPECT_TRUE(rec.WaitFor("add " + dir.sub("x/one")));
        watcher.StopAll();
        // Counted straight after StopAll, so the thread must have ended by then and not merely
        // been told to.
        EXPECT_EQ(threads, CountEntries("/proc/self/task"));
        EXPECT_EQ(fds, CountEntries("/proc/self/fd"));
        rec.Clear();
        WriteFile(dir.sub("x/two"), "2");
        // There is no line to wait for when nothing should come, so a stray callback is given a
        // little time to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(rec.Lines().empty());
        // Usable again after a stop.
        ASSERT_EQ(0u, watcher.AddWatch(dir.path(), &rec));
        WriteFile(dir.sub("x/three"), "3");
        EXPECT_TRUE(rec.WaitFor("add " + dir.sub("x/three")));
    }
    // The second watch was not stopped by hand, so these counts show that the destructor also ends
    // the thread and closes the descriptors.
    EXPECT_EQ(threads, CountEntries("/proc/self/task"));
    EXPECT_EQ(fds, CountEntries("/proc/self/fd"));
}

}  // namespace
