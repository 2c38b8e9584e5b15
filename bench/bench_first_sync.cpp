// First sync of 2,000 small files down, then 2,000 up (and the round after editing those 2,000),
// and a no-op round over 100,000 files,
// through the sync rig (scan pass, planning, runners on a pool of four) against the stand-in.
// Each is printed with wall time, client CPU time (the process's: the stand-in runs in its own),
// peak resident size and the pacing floor: the pool hands out one task per 50 ms, so N tasks
// need N x 50 ms, plus the hashing pauses (5 ms per 64 KiB) of the last file, which no later
// hand-out hides. Never fails.
//
// "bench_first_sync transfer" stops after the two transfers, "bench_first_sync noop" runs only
// the no-op rounds.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>


#include "bench/bench_measure.h"
#include "bench/bench_seed.h"
#include "tests/support/sync_rig.h"

namespace {

using bench::CpuSeconds;
using bench::StatusKb;
using corvane_test::RoundReport;
using corvane_test::SyncDevice;

const int kTransferFolders = 20;
const int kTransferFilesPerFolder = 100;
const int kNoopFolders = 1000;
const int kNoopFilesPerFolder = 100;
const int kEdits = 1000;
const double kTaskSpacingS = 0.050;
const double kHashPauseS = 0.005;

std::string SmallContent(int i) { return "small file " + std::to_string(i) + "\n" + std::string(900, 'a' + i % 26); }

// Runs one round and prints its figures; floor_per_task: whether the floor counts the tasks.
RoundReport Measure(const char* what, bool floor_per_task, const std::function<RoundReport()>& round) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rss_before = StatusKb("VmRSS:");
    const double cpu = CpuSeconds();
    const auto begin = std::chrono::steady_clock::now();
    RoundReport report = round();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double used = CpuSeconds() - cpu;
    const std::size_t tasks = report.tasks.size();
    const double floor_s = floor_per_task && tasks ? tasks * kTaskSpacingS + kHashPauseS : 0.0;
    std::printf("%-36s tasks %6zu  wall %8.3f s  cpu %7.3f s  peak rss %6.1f MB (%.1f before)  floor %7.3f s", what,
                tasks, wall, used, StatusKb("VmHWM:") / 1024.0, rss_before / 1024.0, floor_s);
    if (floor_s > 0) std::printf("  wall/floor %.3f  cpu per task %.2f ms", wall / floor_s, 1000 * used / tasks);
    if (!report.loaded) std::printf("  (scan failed: %s)", report.error.message.empty() ? "?" : "see log");
    if (report.failed) std::printf("  (%d failed, first: %s)", report.failed, report.failures.front().c_str());
    std::printf("\n");
    std::fflush(stdout);
    return report;
}

// A device whose roots are in line with the server; empty (and the reason printed) when not.
std::unique_ptr<SyncDevice> ReadyDevice(corvane_test::StandInService& service) {
    auto dev = std::make_unique<SyncDevice>(service);
    std::string error;
    if (dev->PrepareRoots(&error)) return dev;
    std::printf("roots not prepared: %s\n", error.c_str());
    return nullptr;
}

void Transfers(corvane_test::StandInService& service) {
    std::unique_ptr<SyncDevice> ready = ReadyDevice(service);
    if (!ready) return;
    SyncDevice& dev = *ready;
    const sync_path root = dev.PrivateRoot();
    const int files = kTransferFolders * kTransferFilesPerFolder;

    bench::BulkCreate(dev, "down", kTransferFolders, kTransferFilesPerFolder, SmallContent(0));
    Measure("first sync: 2,000 files down", true, [&] { return dev.RunRound(root); });
    Measure("  the round after it", false, [&] { return dev.RunRound(root); });

    for (int i = 0; i < files; ++i)
        corvane_test::WriteFile(dev.Local("up" + std::to_string(i / kTransferFilesPerFolder) + "/f" +
                                          std::to_string(i % kTransferFilesPerFolder)),
                                SmallContent(i));
    Measure("first sync: 2,000 files up", true, [&] { return dev.RunRound(root); });
    Measure("  the round after it", false, [&] { return dev.RunRound(root); });

    for (int i = 0; i < files; ++i)
        corvane_test::WriteSyncFile(dev.Local("up" + std::to_string(i / kTransferFilesPerFolder) + "/f" +
                                              std::to_string(i % kTransferFilesPerFolder)),
                                    SmallContent(i) + "edited\n");
    Measure("2,000 local edits up", true, [&] { return dev.RunRound(root); });
    Measure("  the round after it", false, [&] { return dev.RunRound(root); });
    const std::string diff = dev.CompareThreeWays(root);
    std::printf("  local, server and last state %s\n", diff.empty() ? "agree" : "differ");
    if (!diff.empty()) std::printf("%.2000s\n", diff.c_str());
}

void NoopRounds(corvane_test::StandInService& service) {
    std::unique_ptr<SyncDevice> ready = ReadyDevice(service);
    if (!ready) return;
    SyncDevice& dev = *ready;
    const sync_path root = dev.PrivateRoot();
    std::string error;
    const long rows = bench::SeedSyncedFolders(dev, kNoopFolders, kNoopFilesPerFolder, error);
    if (rows < 0) {
        std::printf("%s\n", error.c_str());
        return;
    }
    std::printf("seeded %ld rows of the last state\n", rows);
    Measure("no-op round, 100,000 files (stored op)", false, [&] { return dev.RunRound(root, 1); });
    Measure("no-op round, 100,000 files (full pass)", false, [&] { return dev.RunRound(root, 0); });

    for (int i = 0; i < kEdits; ++i)
        corvane_test::WriteSyncFile(dev.Local("d" + std::to_string(i % kNoopFolders) + "/f" +
                                              std::to_string(i / kNoopFolders)),
                                    "edited " + std::to_string(i));
    Measure("1,000 local edits in the 100,000", true, [&] { return dev.RunRound(root); });
    Measure("  the round after it", false, [&] { return dev.RunRound(root); });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    corvane_test::StandInService service;
    std::printf("floor: N tasks x %.0f ms of hand-out spacing + %.0f ms of hashing for the last file\n",
                kTaskSpacingS * 1000, kHashPauseS * 1000);
    if (only != "noop") Transfers(service);
    if (only != "transfer") NoopRounds(service);
    return 0;
}
