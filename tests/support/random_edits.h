#pragma once
// Seeded random edits for the sync rig: the device edits its local folder with plain file
// operations and another device of the same user edits the server through the admin interface
// (creations, edits, renames, moves and deletes over a small pool of names, so that both sides
// often meet on one name). Every content written is unique; the editor keeps the set of contents
// that must survive the sync: a content stays wanted until the side that wrote or saw it
// overwrites or deletes it there. A wanted content has its places: the path it was written at
// and every path a rename or move of either side gave it or an item above it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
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
    // Edits during transfers: in the next round (when the seed draws one for it) the device
    // saves, once, a file whose download is under way, between the transfer's start and the
    // file's replacement; SettleTransferEdit after the round makes a save that landed wanted.
    // The draws come from a stream of their own, so a seed's other edits stay as they were.
    void ArmTransferEdit();
    void SettleTransferEdit();
    // Makes the next API request of a random sync route fail (once or twice).
    void InjectNetworkFault();
    void ClearFaults();

    // A content that must be found after the sync: who wrote it where, and its places.
    struct WantedContent {
        std::string written;
        std::set<std::string> places;
    };
    // Wanted contents by SHA-1.
    const std::map<std::string, WantedContent>& Wanted() const { return wanted_; }
    // Wanted contents found neither at one of their places in the root's local folder, nor as a
    // conflict copy of one (a name with "_" and the user's name or a counter added to the stem of
    // an item of the path), nor in the backup folder, as lines; empty when all are there.
    std::string MissingContents(const sync_path& root) const;
    // Every step made so far, one per line.
    std::string Steps() const;

    std::uint64_t seed() const { return seed_; }

    // Links and FIFOs among the local entries: the root's folder gets links to an outside folder,
    // to a folder and to a file inside, and FIFOs, each under a name of its own with a server
    // item the other device makes at the same place; and a synchronised folder is replaced by a
    // link. LocalEdits adds them (from a random stream of their own), the random edits leave
    // their places alone, and the engine must too.
    // The lines of a tree difference without those at or below these places.
    std::string WithoutUnsyncedPlaces(const std::string& diff) const;
    // What the engine did through them or because of them (outside content written, a server
    // item at their place deleted or changed, an entry replaced, server content brought in);
    // empty when nothing.
    std::string UnsyncedFailures(const sync_path& root) const;

private:
    // The next unique content (its length drawn from random).
    std::string NewContent(const char* side) { return NewContent(side, random_); }
    std::string NewContent(const char* side, std::mt19937_64& random);
    std::string PickName(bool folder);
    // A random folder ("" the root) and a random item of a tree.
    std::string PickFolder(const FlatTree& tree);
    std::string PickItem(const FlatTree& tree, int want /*0 folder, 1 file, -1 either*/);
    // Releases the contents a side saw at path (and below it).
    void Release(const FlatTree& seen, const std::string& path);
    // A content written at path becomes wanted (written: who wrote it where, for messages).
    void Want(const std::string& content, const std::string& written, const std::string& path);
    // A side renamed or moved from to to: the wanted contents at or below from (a place of
    // theirs, or what the side saw there) get the places below to as well.
    void Follow(const FlatTree& seen, const std::string& from, const std::string& to);
    void Note(const std::string& step);
    // One edit through the other device, on the server tree it saw.
    void RemoteEdit(const FlatTree& seen);
    // The other device writes content at path when the server still holds what seen shows
    // there; false when it did not write.
    bool OtherWrites(const FlatTree& seen, const std::string& path, const std::string& content);
    // True unless concurrent and a place of paths (or below it) no longer holds what seen held
    // on the device (local) or the server; a skipped step is noted.
    bool Unchanged(const FlatTree& seen, bool local, const std::vector<std::string>& paths, const std::string& step);

    void AddUnsyncedEntry();
    // True when path is at or below a place kept for a link, FIFO or their server items.
    bool AtUnsyncedPlace(const std::string& path) const;

    std::uint64_t seed_;
    std::mt19937_64 random_;
    std::mt19937_64 unsynced_random_;
    std::shared_ptr<TempDir> outside_;                     // holds "own.txt" only, for ever
    std::map<std::string, std::string> unsynced_entries_;  // place -> "link" or "fifo"
    std::map<std::string, std::string> kept_on_server_;    // server file path -> its SHA-1
    std::string to_replace_;                               // a real folder a link replaces next
    int unsynced_count_ = 0;
    SyncDevice& device_;
    AdminActor other_;
    int counter_ = 0;
    bool concurrent_ = false;
    std::map<std::string, WantedContent> wanted_;
    std::vector<std::string> steps_;

    // A save during a download: written by the hook on a runner's thread, read after the round.
    struct TransferEdit {
        std::string content;
        int write = 0;
        std::string rel;            // where it landed
        std::string replaced_sha1;  // what the device had there, when it had a file
        bool landed = false;
    };
    std::mt19937_64 transfer_random_;
    std::unique_ptr<DownloadProgressHook> transfer_hook_;
    std::mutex transfer_lock_;
    TransferEdit transfer_edit_;
};

// true when path ("docs/a_dev.txt") is place ("docs/a.txt") or a conflict copy of it: each name
// equal to the place's name at that depth or that name with "_" and words added to its stem,
// each word user or a counter ("a_dev.txt", "a_dev_1.txt", "a_dev_dev.txt"; a folder above
// moved aside likewise).
bool IsPlaceOrConflictCopy(const std::string& path, const std::string& place, const std::string& user);

// The path of the running program; empty when it cannot be read.
std::string ThisProgramPath();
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
// listed seeds, else default_seeds from 1); <prefix>_JOBS=n deals them out over n processes of
// the program side by side (default jobs; each with engine objects of its own, which are
// process-wide); <prefix>_BUDGET_S bounds each process (default budget_s; 0 no bound).
// run_seed answers what failed ("" when all held); every failing seed fails the test with the
// command that replays it, the first ones also with what failed.
struct SeedRun {
    std::string prefix;       // "CORVANE_RIG"
    std::string test_filter;  // "RandomSync.*"
    std::uint64_t default_seeds = 1;
    std::vector<std::uint64_t> listed;  // the seeds of a plain run, when not 1..default_seeds
    std::uint64_t budget_s = 60;
    std::uint64_t jobs = 1;
};
void RunSeeds(const SeedRun& run, const std::function<std::string(std::uint64_t seed)>& run_seed);

}  // namespace corvane_test
