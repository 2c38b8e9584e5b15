// Seeded random sync: the device and another device of the same user edit, rename, move and
// delete at random, with rounds and injected network failures in between. After a quiet period
// and at most three rounds the device, the server and the last synchronised state hold the same
// tree, a further round plans nothing, and every content a user wrote last at a place survives
// (at a path, as a conflict copy or in the backup folder).
//
// CORVANE_RIG_SEED=n runs seed n only; CORVANE_RIG_SEEDS=count and CORVANE_RIG_FIRST_SEED=n run
// count seeds from n (default 300 from 1), dealt out over CORVANE_RIG_JOBS processes side by
// side (default 6); CORVANE_RIG_BUDGET_S bounds each process (default 60 s; 0 no bound). A
// failing seed does not stop the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

#include "tests/support/random_edits.h"
#include "tests/support/sync_rig.h"

namespace corvane_test {
namespace {

const char kFilter[] = "RandomSync.*";
// Seeds of a plain run (about a minute on two cores with the parts side by side); bench/ and
// CORVANE_RIG_SEEDS run more.
const std::uint64_t kDefaultSeeds = 300;
const std::uint64_t kJobs = 6;
// Failing seeds reported with their steps; later ones get their replay command only.
const int kFullReports = 3;

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// One seed from edits to the final checks; an empty text when every check holds.
std::string RunSeed(StandInService& service, std::uint64_t seed) {
    SyncDevice::Options options;
    options.short_pauses = true;
    SyncDevice device(service, options);
    RandomEditor editor(seed, device, device.SameUserElsewhere());
    const sync_path root = device.PrivateRoot();
    std::string failure;
    const int phases = 3;
    for (int phase = 0; phase < phases; ++phase) {
        editor.LocalEdits(4);
        editor.RemoteEdits(4);
        if (phase > 0) editor.InjectNetworkFault();
        device.RunRound(root);
    }
    editor.ClearFaults();
    std::vector<RoundReport> reports;
    const int busy = device.RunUntilQuiet(root, 3, &reports);
    std::string rounds;
    for (const RoundReport& r : reports) {
        rounds += "  round: " + std::to_string(r.tasks.size()) + " tasks, " + std::to_string(r.failed) + " failed" +
                  (r.loaded ? "" : ", scan error " + std::to_string(r.error.code)) + "\n";
        for (const std::string& t : r.tasks) rounds += "    " + t + "\n";
        for (const std::string& f : r.failures) rounds += "    failed " + f + "\n";
    }
    if (busy < 0) failure += "no quiet round within three after the edits\n";
    const std::string diff = device.CompareThreeWays(root);
    if (!diff.empty()) failure += "trees differ (path: local server last):\n" + diff;
    if (busy >= 0) {
        RoundReport again = device.RunRound(root);
        if (!again.tasks.empty()) failure += "a round after the quiet one planned " + again.tasks.front() + "\n";
    }
    const std::string missing = editor.MissingContents(root);
    if (!missing.empty()) failure += "contents lost:\n" + missing;
    if (failure.empty()) return failure;
    return failure + "steps:\n" + editor.Steps() + "final rounds:\n" + rounds;
}

TEST(SurvivalCheck, AContentCountsAtItsPlaceOrAConflictCopyOfIt) {
    struct Case {
        const char* path;
        const char* place;
        bool counts;
    };
    const Case cases[] = {
        {"docs/a.txt", "docs/a.txt", true},       {"docs/a_dev.txt", "docs/a.txt", true},
        {"docs/a_dev_1.txt", "docs/a.txt", true}, {"docs/a_dev_dev.txt", "docs/a.txt", true},
        {"f_dev/a.txt", "f/a.txt", true},         {"h", "h", true},
        {"docs/b.txt", "docs/a.txt", false},      {"a.txt", "docs/a.txt", false},
        {"docs/a_bob.txt", "docs/a.txt", false},  {"docs/a_dev.doc", "docs/a.txt", false},
        {"docs/a_.txt", "docs/a.txt", false},     {"other/a.txt", "docs/a.txt", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.counts, IsPlaceOrConflictCopy(c.path, c.place, "dev")) << c.path;
}

// Runs the seeds first + part, first + part + parts, ... below first + count against a
// stand-in service of its own; every failing seed is reported with its replay command.
void RunPart(std::uint64_t first, std::uint64_t count, std::uint64_t part, std::uint64_t parts) {
    const std::uint64_t budget = EnvNumber("CORVANE_RIG_BUDGET_S", 60);
    StandInService service;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t ran = 0;
    int failed = 0;
    for (std::uint64_t seed = first + part; seed < first + count; seed += parts) {
        if (budget && std::chrono::steady_clock::now() - start > std::chrono::seconds(budget)) break;
        const std::string failure = RunSeed(service, seed);
        ++ran;
        if (failure.empty()) continue;
        // The first failures in full, the later ones by their replay command only.
        ADD_FAILURE() << "seed " << seed << " failed; replay with:\n  "
                      << ReplayCommand(kFilter, "CORVANE_RIG_SEED", seed) << "\n"
                      << (++failed <= kFullReports ? failure : std::string());
    }
    std::printf("random sync: %llu seeds of %llu from %llu, every %llu from %llu\n", static_cast<unsigned long long>(ran),
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(parts), static_cast<unsigned long long>(first + part));
}

// The seeds are dealt out over CORVANE_RIG_JOBS processes (default kJobs) of this program that
// run side by side, each with its own service, device and engine objects (which are
// process-wide). A part is named to its process by CORVANE_RIG_PART ("k/n").
TEST(RandomSync, DeviceAndServerConvergeAfterRandomEdits) {
    if (!SyncDevice::HasRunners()) GTEST_SKIP() << "this build has no task runners yet";
    const std::uint64_t single = EnvNumber("CORVANE_RIG_SEED", 0);
    if (single) return RunPart(single, 1, 0, 1);
    const std::uint64_t first = EnvNumber("CORVANE_RIG_FIRST_SEED", 1);
    const std::uint64_t count = EnvNumber("CORVANE_RIG_SEEDS", kDefaultSeeds);
    unsigned long long part = 0, parts = 0;
    const char* part_text = std::getenv("CORVANE_RIG_PART");
    if (part_text && std::sscanf(part_text, "%llu/%llu", &part, &parts) == 2 && part < parts)
        return RunPart(first, count, part, parts);
    const std::uint64_t jobs = std::max<std::uint64_t>(1, std::min(EnvNumber("CORVANE_RIG_JOBS", kJobs), count));
    const std::string program = ThisProgramPath();
    ASSERT_FALSE(program.empty());
    std::vector<int> children;
    for (std::uint64_t k = 0; k < jobs; ++k) {
        const std::string name = std::to_string(k) + "/" + std::to_string(jobs);
        ::setenv("CORVANE_RIG_PART", name.c_str(), 1);
        int pid = 0;
        if (platform::SpawnProcess({program, std::string("--gtest_filter=") + kFilter}, &pid)) {
            children.push_back(pid);
        } else {
            ADD_FAILURE() << "part " << name << " did not start";
        }
    }
    ::unsetenv("CORVANE_RIG_PART");
    for (std::size_t k = 0; k < children.size(); ++k) {
        int code = -1;
        EXPECT_TRUE(platform::WaitProcess(children[k], &code));
        EXPECT_EQ(0, code) << "part " << k << "/" << jobs << " failed: its seeds and replay commands are above";
    }
}

}  // namespace
}  // namespace corvane_test
