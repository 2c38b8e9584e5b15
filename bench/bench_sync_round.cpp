// Rounds of the sync manager over a personal root of 100,000 files in 1,000 folders, through
// the headless host against the stand-in: the full round at start and a timer round when
// nothing changed, then the rounds after 1,000 local edits. Each is printed with wall time,
// client CPU time and peak resident size, next to the pacing floor of the engine (the task
// pool hands out one task per 50 ms; hashing pauses 5 ms per 64 KiB read). Never fails.
//
// Seeding: the server side through the stand-in's admin bulk create; the local files are
// written directly; the last synchronised state is written as the down runners would have
// written it (bench_seed.h). "bench_sync_round noop" stops after the two no-op rounds;
// "bench_sync_round noop 200000" runs them over that many files (100 per folder).
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>


#include "bench/bench_measure.h"
#include "bench/bench_seed.h"
#include "common/StrHelper.h"
#include "corvane/NotifyCenter.h"
#include "corvane/SyncManager/SyncManager.h"
#include "tests/support/headless_host.h"
#include "tests/support/sha1_hex.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tessary::filesystem;
using corvane_test::HeadlessHost;

const int kFilesPerFolder = 100;
const int kEdits = 1000;
const double kTaskSpacingS = 0.050;  // one task per 50 ms per pool
const double kHashPauseS = 0.005;    // per 64 KiB hashed
const double kQuietS = 3.0;          // the monitor's quiet before it hands over a batch

using bench::CpuSeconds;
using bench::StatusKb;

void ResetPeak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs start, then waits until done holds; prints the figures.
void Measure(const char* what, double floor_s, const std::function<void()>& start, const std::function<bool()>& done) {
    ResetPeak();
    const long rss_before = StatusKb("VmRSS:");
    const double heap_before = bench::HeapMb();
    const double cpu = CpuSeconds();
    const auto begin = std::chrono::steady_clock::now();
    start();
    const bool ok = HeadlessHost::WaitFor(done, 600000);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%-44s wall %8.3f s  cpu %8.3f s  peak rss %7.1f MB (%.1f MB before, heap in use %.1f MB)  floor "
                "%7.3f s%s\n",
                what, wall, CpuSeconds() - cpu, StatusKb("VmHWM:") / 1024.0, rss_before / 1024.0, heap_before, floor_s,
                ok ? "" : "  (did not settle)");
    std::fflush(stdout);
}

// The rounds' starts and ends as they come, runs of the same one counted: what a measured
// stretch spent its time on.
class RoundMarks {
public:
    explicit RoundMarks(HeadlessHost& host) : host_(host), seen_(host.Notifications().size()) {}
    void Begin() { begin_ = std::chrono::steady_clock::now(); }
    // Takes in what came since the last call.
    void Take() {
        const std::vector<corvane_test::RecordedNotify> log = host_.Notifications();
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
        for (; seen_ < log.size(); ++seen_) {
            const corvane_test::RecordedNotify& n = log[seen_];
            if (n.event != NOTIFY_SYNC_START && n.event != NOTIFY_SYNC_FINISH && n.event != NOTIFY_SYNC_ERROR)
                continue;
            const std::string what = n.event + (n.event == NOTIFY_SYNC_START ? " reason " + std::to_string(n.reason) : "");
            if (!marks_.empty() && marks_.back().what == what)
                ++marks_.back().count;
            else
                marks_.push_back(Mark{at, what, 1});
        }
    }
    void Print() const {
        for (const Mark& m : marks_) std::printf("    +%7.3f s  %s  x%d\n", m.at, m.what.c_str(), m.count);
        std::fflush(stdout);
    }

private:
    struct Mark {
        double at;
        std::string what;
        int count;
    };
    HeadlessHost& host_;
    std::size_t seen_;
    std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
    std::vector<Mark> marks_;
};

}  // namespace

int main(int argc, char** argv) {
    const bool noop_only = argc > 1 && std::strcmp(argv[1], "noop") == 0;
    const int files = noop_only && argc > 2 ? std::atoi(argv[2]) : 100000;
    const int folders = files > kFilesPerFolder ? files / kFilesPerFolder : 1;
    corvane_test::StandInService service;
    HeadlessHost host(service);
    corvane_test::SyncDevice& dev = host.device();
    std::string error;
    if (!dev.PrepareRoots(&error)) {
        std::printf("roots not prepared: %s\n", error.c_str());
        return 0;
    }
    const sync_path root = dev.PrivateRoot();

    std::printf("seeding %d files in %d folders (server: admin bulk create; local: written; last state: "
                "snapshot rows)\n",
                folders * kFilesPerFolder, folders);
    std::string seed_error;
    const long rows = bench::SeedSyncedFolders(dev, folders, kFilesPerFolder, seed_error);
    if (rows < 0) {
        std::printf("%s\n", seed_error.c_str());
        return 0;
    }
    std::printf("seeded %ld rows\n", rows);

    SyncManager& manager = SyncManager::GetInstance();
    auto finishes = [&] { return host.Count(NOTIFY_SYNC_FINISH); };
    std::printf("\nfloors: a round without tasks has none; N tasks need N x %.0f ms of pool spacing; hashing "
                "pauses %.0f ms per 64 KiB\n",
                kTaskSpacingS * 1000, kHashPauseS * 1000);

    // A no-op round, then its rounds in order (at start the push subscription may bring one).
    auto noop = [&](const char* what, const std::function<void()>& start) {
        const int before = finishes();
        RoundMarks marks(host);
        Measure(what, 0.0,
                [&] {
                    marks.Begin();
                    start();
                },
                [&] {
                    marks.Take();
                    return finishes() > before && host.WaitIdle(10);
                });
        marks.Take();
        marks.Print();
    };
    noop("no-op full round at start (op version 0)", [&] { host.Start(4); });
    noop("no-op timer round (stored op version)", [&] { manager.SyncOnce(SYNC_REASON_TIMER); });

    if (noop_only) {
        host.Stop();
        return 0;
    }

    // 1,000 local edits, one file in each of the first folders; the monitor gathers them, the
    // intake asks for a round, the tasks run, a verify pass follows and the engine reports the
    // end. The server's copies are checked afterwards, outside the measured time.
    const int before = finishes();
    double write_s = 0;
    // The monitor's quiet, one hand-out per edit, and the hashing of the last file (the others
    // hash while later tasks wait for their hand-out).
    const double edit_floor = kQuietS + kEdits * kTaskSpacingS + kHashPauseS;
    RoundMarks marks(host);
    Measure("1,000 local edits: settle, upload, verify", edit_floor,
            [&] {
                marks.Begin();
                const auto edits_begin = std::chrono::steady_clock::now();
                for (int i = 0; i < kEdits; ++i)
                    corvane_test::WriteSyncFile(
                        dev.Local("d" + std::to_string(i % folders) + "/f" + std::to_string(i / folders)),
                        "edited " + std::to_string(i));
                write_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - edits_begin).count();
            },
            [&] {
                marks.Take();
                return finishes() > before && host.WaitIdle(10);
            });
    marks.Take();
    std::printf("  writing the edits took %.3f s; then (first seen at, event, times in a row):\n", write_s);
    marks.Print();
    corvane_test::FlatTree server = dev.ServerTree(root);
    int on_server = 0;
    for (int i = 0; i < kEdits; ++i) {
        auto it = server.find("d" + std::to_string(i % folders) + "/f" + std::to_string(i / folders));
        if (it != server.end() && it->second.sha1 == corvane_test::Sha1Hex("edited " + std::to_string(i))) ++on_server;
    }
    std::printf("  edits on the server afterwards: %d of %d\n", on_server, kEdits);
    host.Stop();
    return 0;
}
