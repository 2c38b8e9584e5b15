// Sync list figures: 100,000 task updates posted from 8 worker threads while the window is
// open (headless). Reports how long the UI thread's queue keeps a call waiting (p50, p99, max;
// target p99 < 16 ms) and whether every shown running row ends with its item's last update.
// Never fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Tools.h"
#include "corvane/TaskRunner/Runners/RunnerSeams.h"
#include "corvane/TaskRunner/Runners/SyncTaskBaseRunner.h"
#include "corvane/planning/TaskData.h"
#include "corvane/skin/SkinArchive.h"
#include "corvane/ui/synclist/SyncListDlg.h"
#include "platform/message_loop.h"
#include "platform/skin/window.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// 8 x 125 gives 1,000 items, of which 992 are completed and 8, one per thread, are left running.
constexpr int kThreads = 8;
constexpr int kItemsPerThread = 125;
constexpr int kUpdatesPerItem = 100;  // 8 x 125 x 100 = 100,000 progress updates

// Gives the task manager a runner to build an item around. Nothing here calls _Run: the worker
// threads play the runner's part by updating the item themselves.
class NoRunner : public CSyncTaskBaseRunner {
public:
    explicit NoRunner(const CTaskDataPtr& task) : CSyncTaskBaseRunner(task, nullptr) {}
    int _Run() override { return 1; }
};

// Runs on the worker threads. The name, such as t3_17.bin, is unique across threads, and the check
// at the end finds an item's row by it.
SyncTaskItemPtr NewItem(SyncTaskManager& tasks, int thread, int n) {
    auto task = std::make_shared<CAddFile>();
    const std::wstring name = L"t" + std::to_wstring(thread) + L"_" + std::to_wstring(n) + L".bin";
    task->SetPath(L"/Sync/" + name, "7");
    task->bSyncUp = false;
    SyncTaskItemPtr item = tasks.BuilderSyncTaskDelegeteItem(std::make_shared<NoRunner>(task));
    item->name = name;
    item->size = 1 << 20;
    return item;
}

// Takes the vector by value because it sorts it. The index is p times the count, rounded down and
// held to the last element: with five samples, 0.5 gives index 2, the middle one, and 1.0 would
// give 5, held to 4. No samples give 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

// The main thread acts as the UI thread. It opens the window, pumps the queues while the workers
// post updates and a sampler measures the waiting, then lets the queues empty and compares the
// rows with the last values sent.
int main() {
    // Has to come before the first window is created.
    skin::UseHeadlessWindows();
    auto skin = skin::CResourceUI::FromZip(std::string(corvane::EmbeddedSkinArchive()));
    std::string strings;
    if (skin && skin->Read("strings.xml", &strings)) skin::CPaintManagerUI::LoadStringTable(strings);
    CFormUI::SetSkinResource(skin);

    SyncTaskManager tasks;
    auto* dlg = new CSyncListDlg;
    dlg->SetTaskManager(&tasks);
    if (!dlg->CreateForm(nullptr, L"同步详情")) {
        std::printf("the window could not be built\n");
        return 0;
    }
    dlg->ShowWindow(true);
    dlg->GetPaintManager().UpdateLayout();

    // One item per thread stays running to the end: its row must show its last update.
    std::vector<SyncTaskItemPtr> kept(kThreads);
    std::atomic<int> finished_threads{0};
    std::vector<std::thread> workers;
    const Clock::time_point start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop variable moves on while the
        // worker runs. Each worker writes only its own slot of kept, so that vector needs no lock.
        workers.emplace_back([&, t] {
            for (int n = 0; n < kItemsPerThread; ++n) {
                SyncTaskItemPtr item = NewItem(tasks, t, n);
                item->OnStarted();
                for (int u = 1; u <= kUpdatesPerItem; ++u) {
                    item->progress_kind = Progress_Download;
                    item->amounts[0] = 1 << 20;
                    // The division rounds down: 1,048,576 / 100 is 10,485, and 100 such steps
                    // reach only 1,048,500. The last update therefore sends the full size, or the
                    // bar would end just short of full.
                    item->amounts[1] = u == kUpdatesPerItem ? (1 << 20) : (1 << 20) / kUpdatesPerItem * u;
                    // Thread 0 ends at 1,100 and thread 7 at 8,100, so a row that shows another
                    // thread's value can be told apart.
                    item->amounts[2] = 1000.0 * (t + 1) + u;  // the last update names its thread
                    tasks.SyncItemProgress(item);
                }
                // Only the last item of each thread stays open; the others are completed, which
                // also puts load on the list of finished rows.
                if (n + 1 == kItemsPerThread)
                    kept[t] = item;
                else
                    item->OnCompleted(0);
            }
            ++finished_threads;
        });
    }

    // The UI thread's waits, sampled by a call posted every 200 microseconds.
    std::mutex waits_lock;
    std::vector<double> waits;
    std::atomic<bool> sampling{true};
    // Each sample runs from the posting of a call to its execution on the UI thread. The posting
    // time is copied into the call, because the sampler's loop may have moved on by then.
    std::thread sampler([&] {
        while (sampling) {
            const Clock::time_point posted = Clock::now();
            CFormUI::PostInvoke(dlg, [&, posted] {
                std::lock_guard<std::mutex> lock(waits_lock);
                waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
            });
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Posted calls run only while this thread pumps, so it must keep both queues moving until
    // every worker has posted its last update.
    while (finished_threads < kThreads) {
        platform::PumpPendingMessages();
        skin::PumpUiEvents();
    }
    for (auto& w : workers) w.join();
    // The sampler is stopped and joined before the final pumping, so no new calls arrive while the
    // remaining ones are handled and the rows reach their last state.
    sampling = false;
    sampler.join();
    for (int i = 0; i < 20; ++i) {
        platform::PumpPendingMessages();
        skin::PumpUiEvents();
    }
    const double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    auto* running = static_cast<skin::CListUI*>(dlg->GetPaintManager().FindControl(L"sync_list"));
    auto* done = static_cast<skin::CListUI*>(dlg->GetPaintManager().FindControl(L"syncsucess_list"));
    // The last update: its speed text and a full progress bar.
    int shown_last = 0;
    const int header = running->GetHeader()->GetWidth();
    // The image text expected for a finished bar: it spans the whole header, so a width of 600
    // gives dest='0,0,600,40'.
    const std::wstring full_bar = L"dest='0,0," + std::to_wstring(header) + L",40'";
    for (int t = 0; t < kThreads; ++t) {
        // Rebuilds the speed text from the last amounts[2] value of thread t, 1000 * (t + 1) +
        // 100. The leading spaces belong to the cell's text and must match exactly.
        const std::wstring speed =
            L"           " + platform::Utf8ToWide(Tools::FormatFileSize(1000 * (t + 1) + kUpdatesPerItem)) + L"/s";
        // A row counts only if its name, speed text and bar all match. Names are unique, so a row
        // can match for one thread at most.
        for (int i = 0; i < running->GetCount(); ++i) {
            auto* row = static_cast<skin::CListTextElementUI*>(running->GetItemAt(i));
            if (row->GetToolTip() == kept[t]->name && row->GetText(2) == speed &&
                row->GetBkImage().find(full_bar) != std::wstring::npos)
                ++shown_last;
        }
    }
    std::vector<double> copy;
    {
        // The calls that append to waits take the same lock; the figures are then worked out on
        // the copy.
        std::lock_guard<std::mutex> lock(waits_lock);
        copy = waits;
    }
    std::printf("bench_sync_list: %d updates from %d threads in %.0f ms (headless window)\n",
                kThreads * kItemsPerThread * kUpdatesPerItem, kThreads, total_ms);
    const double p99 = Percentile(copy, 0.99);
    std::printf("  UI-thread wait over %zu samples: p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 16 ms: %s)\n",
                copy.size(), Percentile(copy, 0.5), p99, copy.empty() ? 0.0 : *std::max_element(copy.begin(), copy.end()),
                p99 < 16 ? "met" : "missed");
    std::printf("  running rows %d (expected %d), with their last update %d; finished rows %d (cap %d)\n",
                running->GetCount(), kThreads, shown_last, done->GetCount(), sync_list::kMaxRows);
    // "yes" needs exactly eight running rows, all showing their last update; a finished item left
    // among them also gives "NO".
    std::printf("  no update lost for the shown rows: %s\n",
                running->GetCount() == kThreads && shown_last == kThreads ? "yes" : "NO");
    // The dialog was given a pointer to tasks, a local of main, so the window is closed and its
    // remaining events are handled before main returns.
    dlg->DestroyWindow();
    for (int i = 0; i < 5; ++i) {
        platform::PumpPendingMessages();
        skin::PumpUiEvents();
    }
    return 0;
}
