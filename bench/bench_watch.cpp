// Figures of the local change intake:
//  1. 100,000 files created under a watched tree: how many the watcher reported, whether a
//     full round was asked for instead (queue overflow), and how long it took;
//  2. memory of a watcher over 10,000 folders (the process's resident size; the kernel keeps
//     its own record per watch, counted by the inotify descriptor's fdinfo lines);
//  3. CPU per 1,000 events: the watcher's reading and dispatch, and the change monitor's intake
//     (normalising, the change filter with the built-in rules, merging, parking).
// A timed driver: it prints figures and never fails.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/DirectoryMonitor/IntakeHost.h"
#include "corvane/DirectoryMonitor/DirectoryChangesMonitor.h"
#include "platform/dir_watch.h"
#include "platform/text.h"
#include "tests/support/temp_dir.h"

namespace {

// CPU time of every thread in the process added up, so work done on a watcher's own thread is
// included.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time of the calling thread alone; HundredThousandFiles subtracts it from the process figure
// to leave the watcher's share.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Taken from the steady clock, so a change of the system time during a run cannot distort the
// differences.
double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The key must include its colon, as in "VmRSS:", because the number is read straight after it:
// atol skips the blanks and stops at the unit. Returns -1 when no line begins with the key.
long StatusKb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, std::strlen(key), key) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

// Watches counted in the fdinfo of every inotify descriptor of the process.
long KernelWatches() {
    long n = 0;
    if (DIR* d = ::opendir("/proc/self/fdinfo")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/fdinfo/") + e->d_name);
            std::string line;
            while (std::getline(f, line)) n += line.compare(0, 11, "inotify wd:") == 0;
        }
        ::closedir(d);
    }
    return n;
}

// Called by the watcher while the benchmark thread polls it, so the set is guarded by mu and the
// counts are atomic. A path reported twice counts once in Added() but twice in events.
class Counter : public platform::DirWatchHandler {
public:
    void OnAdded(const std::string& p) override {
        std::lock_guard<std::mutex> lock(mu);
        added.insert(p);
        ++events;
    }
    void OnModified(const std::string&) override { ++events; }
    void OnReadError(std::uint32_t, const std::string&) override { ++readErrors; }
    std::size_t Added() {
        std::lock_guard<std::mutex> lock(mu);
        return added.size();
    }
    std::mutex mu;
    std::unordered_set<std::string> added;
    std::atomic<long> events{0};
    std::atomic<int> readErrors{0};
};

void HundredThousandFiles() {
    corvane_test::TempDir dir("benchw");
    // The folders exist before AddWatch, so making them adds nothing to the event count and the
    // run measures files only.
    for (int d = 0; d < 100; ++d) ::mkdir(dir.sub("d" + std::to_string(d)).c_str(), 0755);
    // Declared before the watcher, which is handed its address, so it is destroyed after the
    // watcher.
    Counter counter;
    platform::DirWatcher watcher;
    watcher.AddWatch(dir.path(), &counter);
    // The watcher's thread is the process's CPU time less this thread's.
    const double cpu0 = CpuSeconds(), own0 = ThreadCpuSeconds(), wall0 = WallSeconds();
    {
        for (int d = 0; d < 100; ++d) {
            for (int i = 0; i < 1000; ++i) {
                const std::string p = dir.sub("d" + std::to_string(d) + "/f" + std::to_string(i));
                int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    if (::write(fd, "x", 1) != 1) std::perror("write");
                    ::close(fd);
                }
            }
        }
    }
    const double created = WallSeconds() - wall0;
    // Wait until every file is reported, or a full round was asked for and the queue is quiet.
    long lastEvents = -1;
    // Starts the quiet period at the end of the creation loop. As lastEvents begins at -1, the
    // first pass always counts as progress.
    double lastProgress = WallSeconds();
    // Ends once all 100,000 distinct paths are in, or after one second without a new event.
    // Without the second condition a queue overflow, which loses events, would keep this loop
    // waiting for ever.
    while (counter.Added() < 100000 && WallSeconds() - lastProgress < 1.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const long now = counter.events.load();
        if (now != lastEvents) lastProgress = WallSeconds();
        lastEvents = now;
    }
    // Measured to the last progress seen, not to the end of the loop, so the quiet second is left
    // out.
    const double wall = lastProgress - wall0;
    // Both differences span the same period. If the process used 3.0 s and this thread 2.2 s for
    // creating and polling, 0.8 s is left for the watcher.
    const double watcherCpu = (CpuSeconds() - cpu0) - (ThreadCpuSeconds() - own0);
    std::printf("100,000 files created in %.2f s; reported %zu of 100000 within %.2f s; read errors (full round asked): %d\n",
                created, counter.Added(), wall, counter.readErrors.load());
    // The factor 1e6 is 1,000 for milliseconds times 1,000 for the event group: 0.5 s over 200,000
    // events gives 2.5 ms. With no events it prints 0 instead of dividing by zero.
    std::printf("watcher CPU: %.3f s for %ld events = %.3f ms per 1,000 events\n", watcherCpu, counter.events.load(),
                counter.events.load() ? watcherCpu * 1e6 / static_cast<double>(counter.events.load()) : 0.0);
    watcher.StopAll();
}

// Builds 100 top folders with 99 subfolders each, 100 * (1 + 99) = 10,000, besides the root. The
// tree is complete before the baselines are taken, so the growth measured is that of the watcher
// and its counter.
void TenThousandFolders() {
    corvane_test::TempDir dir("benchw");
    for (int a = 0; a < 100; ++a) {
        const std::string top = dir.sub("a" + std::to_string(a));
        ::mkdir(top.c_str(), 0755);
        for (int b = 0; b < 99; ++b) ::mkdir((top + "/b" + std::to_string(b)).c_str(), 0755);
    }
    Counter counter;
    const long rss0 = StatusKb("VmRSS:");
    // Bytes handed out by malloc and still in use. Resident size moves in whole pages and may
    // reuse freed ones, so the two figures can differ.
    const std::size_t heap0 = mallinfo2().uordblks;
    const double wall0 = WallSeconds();
    platform::DirWatcher watcher;
    watcher.AddWatch(dir.path(), &counter);
    const double took = WallSeconds() - wall0;
    const long rss1 = StatusKb("VmRSS:");
    const double heap = static_cast<double>(mallinfo2().uordblks - heap0);
    std::printf("10,000 folders: %zu watched in %.2f s, %ld kernel watches; heap in use grew by %.0f KiB "
                "(%.0f bytes per folder), resident size by %ld KiB\n",
                watcher.WatchedFolderCount(), took, KernelWatches(), heap / 1024,
                watcher.WatchedFolderCount() ? heap / static_cast<double>(watcher.WatchedFolderCount()) : 0.0,
                rss1 - rss0);
    watcher.StopAll();
}

// Calls the monitor directly with made-up paths; no file is created and no watcher runs, so the
// figure holds the intake cost without any kernel events.
void MonitorIntake() {
    corvane_test::TempDir dir("benchw");
    ChangeFilterManager* filter = ChangeFilterManager::GetInstance();
    FilterRuleMap defaults;
    ChangeFilterManager::InitDefaultFilter(defaults);
    // The filter comes from GetInstance and is shared, so old rules are cleared before the
    // defaults go in.
    filter->ClearFilterRules();
    for (const auto& r : defaults) filter->AddFilterRule(r.second, r.first);
    filter->SetSpaceFolders({platform::Utf8ToWide(dir.path())});
    std::size_t released = 0;
    IChangeIntakeHost host;
    CDirectoryChangesMonitor monitor([&](FileActionList& batch) { released += batch.size(); }, host, *filter);
    monitor.AddActionFilter([filter](FileActionList& a) { filter->FilterActions(a); });
    const int kEvents = 100000;
    const std::wstring base = platform::Utf8ToWide(dir.path()) + L"/team/sub/";
    const double cpu0 = CpuSeconds();
    for (int i = 0; i < kEvents; ++i) {
        // The 100,000 events go five times over the same 20,000 names, which gives the merging
        // work to do. As 20,000 is a multiple of 10, a name keeps its ending in each round: 2,000
        // names end in .tmp and 18,000 in .txt.
        const std::wstring p = base + L"file" + std::to_wstring(i % 20000) + (i % 10 == 0 ? L".tmp" : L".txt");
        // 20,000 is not a multiple of 3, so a name's kind of event changes between rounds: file0
        // is added at i = 0, then modified at 20,000 and 40,000.
        if (i % 3 == 0) {
            monitor.On_FileAdded(p);
        } else {
            monitor.On_FileModified(p);
        }
    }
    const double cpu = CpuSeconds() - cpu0;
    std::printf("monitor intake (filter, merge, park): %.3f ms CPU per 1,000 events (%d events, %zu parked)\n",
                cpu * 1e6 / kEvents, kEvents, monitor.PendingCount());
}

}  // namespace

// The folder run comes first, so its memory baselines are taken before the other runs have filled
// and freed the heap.
int main() {
    TenThousandFolders();
    HundredThousandFiles();
    MonitorIntake();
    return 0;
}
