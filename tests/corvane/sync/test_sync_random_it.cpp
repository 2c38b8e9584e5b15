// Seeded random sync: the device and another device of the same user edit, rename, move and
// delete at random, with rounds and injected network failures in between. After a quiet period
// and at most three rounds the device, the server and the last synchronised state hold the same
// tree, a further round plans nothing, and every content a user wrote last at a place survives
// (at a path, as a conflict copy or in the backup folder).
//
// CORVANE_RIG_SEED=n runs seed n only; CORVANE_RIG_SEEDS=count and CORVANE_RIG_FIRST_SEED=n run
// count seeds from n (default 300 from 1), dealt out over six cases; CORVANE_RIG_BUDGET_S bounds
// each case (default 60 s; 0 no bound). A failing seed does not stop the others.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/random_edits.h"
#include "tests/support/sync_rig.h"

namespace corvane_test {
namespace {

const char kFilter[] = "RandomSync.*";
// Seeds of a plain run (about a minute on two cores with the cases side by side); bench/ and
// CORVANE_RIG_SEEDS run more.
const std::uint64_t kDefaultSeeds = 300;
const int kShards = 6;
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

// The seeds are dealt out over kShards test cases (seed first + k goes to case k % kShards),
// so that ctest runs them side by side, each case with a stand-in service of its own.
class RandomSync : public ::testing::TestWithParam<int> {};

TEST_P(RandomSync, DeviceAndServerConvergeAfterRandomEdits) {
    if (!SyncDevice::HasRunners()) GTEST_SKIP() << "this build has no task runners yet";
    const int shard = GetParam();
    const std::uint64_t single = EnvNumber("CORVANE_RIG_SEED", 0);
    if (single && shard != 0) return;  // one seed runs in the first case only
    const std::uint64_t first = single ? single : EnvNumber("CORVANE_RIG_FIRST_SEED", 1);
    const std::uint64_t count = single ? 1 : EnvNumber("CORVANE_RIG_SEEDS", kDefaultSeeds);
    const std::uint64_t budget = EnvNumber("CORVANE_RIG_BUDGET_S", 60);
    if (static_cast<std::uint64_t>(shard) >= count) return;
    StandInService service;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t ran = 0;
    int failed = 0;
    for (std::uint64_t seed = first + static_cast<std::uint64_t>(shard); seed < first + count; seed += kShards) {
        if (budget && std::chrono::steady_clock::now() - start > std::chrono::seconds(budget)) break;
        const std::string failure = RunSeed(service, seed);
        ++ran;
        if (failure.empty()) continue;
        // The first failures in full, the later ones by their replay command only.
        ADD_FAILURE() << "seed " << seed << " failed; replay with:\n  "
                      << ReplayCommand(kFilter, "CORVANE_RIG_SEED", seed) << "\n"
                      << (++failed <= kFullReports ? failure : std::string());
    }
    std::printf("random sync: %llu seeds of %llu from %llu, every %d from %llu\n", static_cast<unsigned long long>(ran),
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(first), kShards,
                static_cast<unsigned long long>(first + static_cast<std::uint64_t>(shard)));
}

INSTANTIATE_TEST_SUITE_P(, RandomSync, ::testing::Range(0, kShards));

}  // namespace
}  // namespace corvane_test
