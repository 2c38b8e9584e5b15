#pragma once
// Seeded random edits for the sync rig: the device edits its local folder with plain file
// operations and another device of the same user edits the server through the admin interface
// (creations, edits, renames, moves and deletes over a small pool of names, so that both sides
// often meet on one name). Every content written is unique; the editor keeps the set of contents
// that must survive the sync: a content stays wanted until the side that wrote or saw it
// overwrites or deletes it there.
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/sync_rig.h"

namespace corvane_test {

class RandomEditor {
public:
    RandomEditor(std::uint64_t seed, SyncDevice& device, AdminActor other);

    // Edits while the engine syncs: an edit that would replace or drop what the editor saw at a
    // place first checks that the place still holds it (else the edit is skipped), and a call
    // the service refuses because an item went or moved meanwhile is noted and skipped.
    void SetConcurrent(bool concurrent) { concurrent_ = concurrent; }

    // count edits on the device's personal root, then count through the other device.
    void LocalEdits(int count);
    void RemoteEdits(int count);
    // Makes the next API request of a random sync route fail (once or twice).
    void InjectNetworkFault();
    void ClearFaults();

    // Contents that must be found after the sync (SHA-1 -> where and by whom it was written).
    const std::map<std::string, std::string>& Wanted() const { return wanted_; }
    // Wanted contents found neither in the root's local folder nor in the backup folder, as
    // lines; empty when all are there.
    std::string MissingContents(const sync_path& root) const;
    // Every step made so far, one per line.
    std::string Steps() const;

    std::uint64_t seed() const { return seed_; }

private:
    // The next unique content.
    std::string NewContent(const char* side);
    std::string PickName(bool folder);
    // A random folder ("" the root) and a random item of a tree.
    std::string PickFolder(const FlatTree& tree);
    std::string PickItem(const FlatTree& tree, int want /*0 folder, 1 file, -1 either*/);
    // Releases the contents a side saw at path (and below it).
    void Release(const FlatTree& seen, const std::string& path);
    void Note(const std::string& step);
    // One edit through the other device, on the server tree it saw.
    void RemoteEdit(const FlatTree& seen);
    // True unless concurrent and a place of paths (or below it) no longer holds what seen held
    // on the device (local) or the server; a skipped step is noted.
    bool Unchanged(const FlatTree& seen, bool local, const std::vector<std::string>& paths, const std::string& step);

    std::uint64_t seed_;
    std::mt19937_64 random_;
    SyncDevice& device_;
    AdminActor other_;
    int counter_ = 0;
    bool concurrent_ = false;
    std::map<std::string, std::string> wanted_;
    std::vector<std::string> steps_;
};

// The command that runs one seed of a randomized test again.
std::string ReplayCommand(const std::string& test_filter, const std::string& seed_variable, std::uint64_t seed);

// The checks once a randomized run went quiet: the device, the server and the last synchronised
// state hold the same tree (leaving out the local paths skip answers true for, default the
// ignored ones), again (when given) plans no task, and every wanted content survives. Empty
// when all hold; else what failed and the editor's steps.
std::string ConvergenceFailures(const SyncDevice& device, const RandomEditor& editor,
                                const std::function<RoundReport()>& again,
                                const std::function<bool(const std::string& rel)>& skip = nullptr);

// Runs seeds of a randomized test, taken from the environment: <prefix>_SEED=n runs seed n
// only; <prefix>_SEEDS=count and <prefix>_FIRST_SEED=n run count seeds from n (default the
// listed seeds, else default_seeds from 1); <prefix>_BUDGET_S bounds the run (default budget_s;
// 0 no bound).
// run_seed answers what failed ("" when all held); the first failure fails the test with the
// command that replays the seed.
struct SeedRun {
    std::string prefix;       // "CORVANE_RIG"
    std::string test_filter;  // "RandomSync.*"
    std::uint64_t default_seeds = 1;
    std::vector<std::uint64_t> listed;  // the seeds of a plain run, when not 1..default_seeds
    std::uint64_t budget_s = 60;
};
void RunSeeds(const SeedRun& run, const std::function<std::string(std::uint64_t seed)>& run_seed);

}  // namespace corvane_test
