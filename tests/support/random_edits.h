#pragma once
// Seeded random edits for the sync rig: the device edits its local folder with plain file
// operations and another device of the same user edits the server through the admin interface
// (creations, edits, renames, moves and deletes over a small pool of names, so that both sides
// often meet on one name). Every content written is unique; the editor keeps the set of contents
// that must survive the sync: a content stays wanted until the side that wrote or saw it
// overwrites or deletes it there.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/sync_rig.h"

namespace corvane_test {

class RandomEditor {
public:
    RandomEditor(std::uint64_t seed, SyncDevice& device, AdminActor other);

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

    std::uint64_t seed_;
    std::mt19937_64 random_;
    SyncDevice& device_;
    AdminActor other_;
    int counter_ = 0;
    std::map<std::string, std::string> wanted_;
    std::vector<std::string> steps_;
};

// The command that runs one seed of a randomized test again.
std::string ReplayCommand(const std::string& test_filter, const std::string& seed_variable, std::uint64_t seed);

}  // namespace corvane_test
