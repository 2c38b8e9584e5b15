/*
 * Runs the wide-string watcher on a real folder and checks that its reports reach a handler with
 * complete paths, Chinese names included. The reports come in on the watcher's thread, so the
 * handler stores them as lines under a lock and the test waits for the line it needs.
 */
#include "corvane/DirectoryMonitor/DirectoryChangeWatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "tests/support/temp_dir.h"

namespace {

// Paths are UTF-8 on the disk side and wide strings on the watcher's side.
std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

class Handler : public CDirectoryChangeHandler {
public:
    void On_FileAdded(const std::wstring& p) override { Add(L"add " + p); }
    void On_FileRenamed(const std::wstring& a, const std::wstring& b) override { Add(L"mv " + a + L" " + b); }
    void On_WatchStarted(std::uint32_t e, const std::wstring& f) override { Add(L"start " + std::to_wstring(e) + L" " + f); }
    // Searches the lines kept so far before it waits, so a report that came early is not missed.
    // Gives up after 10 s.
    bool WaitFor(const std::wstring& line) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10),
                           [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
    void Add(const std::wstring& l) {
        {
            std::lock_guard<std::mutex> lock(mu);
            lines.push_back(l);
        }
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::wstring> lines;
};

// Counts the thread hooks; atomic because they run on the watcher's thread.
class CountingWatcher : public CDirectoryChangeWatcher {
public:
    std::atomic<int> starts{0}, exits{0};

protected:
    void OnThreadStart() override { ++starts; }
    void OnThreadExit() override { ++exits; }
};

TEST(CDirectoryChangeWatcher, ReportsWidePathsAndRunsItsThreadHooks) {
    corvane_test::TempDir dir("cdw");
    const std::string folder = dir.sub("共享空间");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    corvane_test::WriteFile(dir.sub("plain.txt"), "x");
    Handler handler;
    // Declared after the handler, so it is destroyed first and never outlives the object it
    // reports to.
    CountingWatcher watcher;
    EXPECT_EQ(platform::kErrorInvalidParameter, watcher.AddWatch(L"", &handler));
    EXPECT_EQ(platform::kErrorInvalidParameter, watcher.AddWatch(W(folder), nullptr));
    EXPECT_EQ(platform::kErrorBadPathname, watcher.AddWatch(W(dir.sub("plain.txt")), &handler));
    EXPECT_EQ(platform::kErrorBadPathname, platform::GetLastError());

    ASSERT_EQ(0u, watcher.AddWatch(W(folder), &handler));
    // Waiting for the start report makes sure that the watch is in place before the file is
    // written.
    EXPECT_TRUE(handler.WaitFor(L"start 0 " + W(folder)));
    corvane_test::WriteFile(folder + "/报告.docx", "x");
    EXPECT_TRUE(handler.WaitFor(L"add " + W(folder) + L"/报告.docx"));
    ASSERT_EQ(0, std::rename((folder + "/报告.docx").c_str(), (folder + "/总结.docx").c_str()));
    EXPECT_TRUE(handler.WaitFor(L"mv " + W(folder) + L"/报告.docx " + W(folder) + L"/总结.docx"));
    EXPECT_TRUE(watcher.StopAll());
    EXPECT_EQ(1, watcher.starts.load());
    // The exit hook has to be finished when StopAll returns, as nothing waits here.
    EXPECT_EQ(1, watcher.exits.load());
}

}  // namespace
