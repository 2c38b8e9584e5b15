// Seeded random sync: the device and another device of the same user edit, rename, move and
// delete at random, with rounds and injected network failures in between; during a round the
// device may save a file whose download is under way. After a quiet period
// and at most three rounds the device, the server and the last synchronised state hold the same
// tree, a further round plans nothing, and every content a user wrote last at a place survives
// (at a path, as a conflict copy or in the backup folder).
//
// CORVANE_RIG_SEED=n runs seed n only; CORVANE_RIG_SEEDS=count and CORVANE_RIG_FIRST_SEED=n run
// count seeds from n (default 300 from 1), dealt out over CORVANE_RIG_JOBS processes side by
// side (default 6); CORVANE_RIG_BUDGET_S bounds each process (default 60 s; 0 no bound). A
// failing seed does not stop the others.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/random_edits.h"
#include "tests/support/sync_rig.h"

namespace corvane_test {
namespace {

// Seeds of a plain run (about half a minute on two cores with the processes side by side);
// bench/ and CORVANE_RIG_SEEDS run more.
const std::uint64_t kDefaultSeeds = 300;
const std::uint64_t kJobs = 6;

// One seed from edits to the final checks; an empty text when every check holds.
std::string RunSeed(StandInService& service, std::uint64_t seed) {
    SyncDevice::Options options;
    options.short_pauses = true;
    SyncDevice device(service, options);
    RandomEditor editor(seed, device, device.SameUserElsewhere());
    const sync_path root = device.PrivateRoot();
    const int phases = 3;
    for (int phase = 0; phase < phases; ++phase) {
        editor.LocalEdits(4);
        editor.RemoteEdits(4);
        if (phase > 0) editor.InjectNetworkFault();
        editor.ArmTransferEdit();
        device.RunRound(root);
        editor.SettleTransferEdit();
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
    std::function<RoundReport()> again;
    if (busy >= 0) again = [&] { return device.RunRound(root); };
    std::string failure = ConvergenceFailures(device, editor, again);
    if (busy < 0) failure = "no quiet round within three after the edits\n" + failure;
    if (failure.empty()) return failure;
    return failure + "final rounds:\n" + rounds;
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

TEST(RandomSync, DeviceAndServerConvergeAfterRandomEdits) {
    if (!SyncDevice::HasRunners()) GTEST_SKIP() << "this build has no task runners yet";
    std::unique_ptr<StandInService> service;  // made by the process that runs seeds
    SeedRun run;
    run.prefix = "CORVANE_RIG";
    run.test_filter = "RandomSync.*";
    run.default_seeds = kDefaultSeeds;
    run.budget_s = 60;
    run.jobs = kJobs;
    RunSeeds(run, [&](std::uint64_t seed) {
        if (!service) service.reset(new StandInService());
        return RunSeed(*service, seed);
    });
}

}  // namespace
}  // namespace corvane_test
