/*
 * Makes seeded random edits in a device's sync folder and, as another client, on the server, then
 * checks that both sides agree and no content was lost. The random edits work from a tree
 * snapshot; what they write goes into wanted_, keyed by SHA-1 with the places where it may end up,
 * and leaves it when an edit overwrites or deletes it on purpose. Links and FIFOs are tracked
 * apart and kept out of the random picks. SettleTransferEdit has to run before the checks, which
 * ConvergenceFailures joins into one report. RunSeeds repeats a test over many seeds, in this
 * process or split over several.
 */
#include "tests/support/random_edits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/PathHelper.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/sha1_hex.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/JsonRequest.h"

namespace corvane_test {

namespace fs = boost::filesystem;

namespace {

// With so few names both sides soon hit the same paths, which is what brings about conflicts,
// overwrites and occupied targets.
const char* const kFileNames[] = {"a.txt", "b.txt", "c.txt", "d.doc"};
const std::size_t kSizeSlots = 128;
const char* const kFolderNames[] = {"f", "g", "h"};
// Routes a round calls; a fault on one of them fails one request of the round.
const char* const kFaultRoutes[] = {
    "/v1/xfile/snapshot/page/list", "/v2/xfile/file/upload/create", "/v2/xfile/file/download/prepare",
    "/v1/xfile/dir/cage/create",    "/v1/xfile/cage/rename",        "/v1/xfile/cage/archive",
    "/v1/xfile/cage/batch/move",    "/v2/xfile/file/upload/commit", "/v1/xfile/info",
};

// Counts components: the root "" has depth 0, "f" has 1 and "f/g/a.txt" has 3.
int Depth(const std::string& path) {
    int depth = path.empty() ? 0 : 1;
    for (char c : path) depth += c == '/';
    return depth;
}

// The empty folder stands for the root. No "/" is put in front then, so the result still matches
// the relative keys of a FlatTree.
std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// An item at the top has the root, the empty string, as its parent.
std::string Parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Strictly below: a folder is not under itself, and the test for "/" keeps "f" from claiming
// "fg/a.txt". The empty string does not work as "the root" here, since relative paths do not start
// with "/".
bool Under(const std::string& folder, const std::string& path) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The items of a tree at path and below it.
FlatTree Subtree(const FlatTree& tree, const std::string& path) {
    FlatTree out;
    for (const auto& e : tree) {
        if (e.first == path || Under(path, e.first)) out.insert(e);
    }
    return out;
}

// Splits a path at its "/".
std::vector<std::string> Components(const std::string& path) {
    // There is at least one component: "f/a.txt" gives "f" and "a.txt", an empty path gives one
    // empty string.
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1)
        out.push_back(path.substr(from, slash - from));
    out.push_back(path.substr(from));
    return out;
}

// name is the conflict name of original: its stem, then "_" and words each the user's name or
// a counter, then its extension ("a_dev.txt", "a_dev_1.txt", "a_dev_dev.txt" for "a.txt").
bool IsConflictName(const std::string& name, const std::string& original, const std::string& user) {
    // A dot at the very start belongs to the stem, so ".profile" has no extension. "a.txt" splits
    // into "a" and ".txt".
    const std::size_t dot = original.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? original : original.substr(0, dot);
    const std::string extension = original.substr(stem.size());
    // The length test has to come first: it keeps the subtractions here and below from wrapping
    // around. Its + 1 stands for the "_", and <= demands at least one character after that.
    if (name.size() <= stem.size() + extension.size() + 1 || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0 || name[stem.size()] != '_')
        return false;
    // For the user "dev", "a_dev_1.txt" against "a.txt" leaves "dev_1", whose words "dev" and "1"
    // both pass. "a__dev.txt" fails, because its first word is empty.
    const std::string words = name.substr(stem.size() + 1, name.size() - extension.size() - stem.size() - 1);
    std::size_t from = 0;
    for (;;) {
        const std::size_t cut = words.find('_', from);
        const std::string word = words.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        const bool counter = !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
        if (word != user && !counter) return false;
        if (cut == std::string::npos) return true;
        from = cut + 1;
    }
}

}  // namespace

// Each component may have become a conflict name on its own, so a file inside the conflict copy of
// its folder counts as well: for the user "dev", "f_dev/a.txt" fits the place "f/a.txt". A path of
// another depth never fits.
bool IsPlaceOrConflictCopy(const std::string& path, const std::string& place, const std::string& user) {
    const std::vector<std::string> a = Components(path);
    const std::vector<std::string> b = Components(place);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && !IsConflictName(a[i], b[i], user)) return false;
    return true;
}

// Three generators come from the one seed. Draws for unsynced entries and for saves during a
// download therefore do not move random_ on, and the picks of the ordinary edits do not shift when
// those draws change.
RandomEditor::RandomEditor(std::uint64_t seed, SyncDevice& device, AdminActor other)
    : seed_(seed), random_(seed), unsynced_random_(seed ^ 0x9e3779b97f4a7c15ULL), device_(device),
      other_(std::move(other)), transfer_random_(seed ^ 0x7472616e73666572ull) {}

// The seed and the write number make each content of a run unique, so that its SHA-1 can stand for
// the write in wanted_. The number goes up even when the caller then skips the write, so gaps in
// the noted numbers are normal.
std::string RandomEditor::NewContent(const char* side, std::mt19937_64& random) {
    std::ostringstream text;
    text << "seed " << seed_ << " write " << ++counter_ << " by " << side << "\n";
    // Some contents span more than one block of the hash cache or transfer.
    const int lines = static_cast<int>(random() % 4 == 0 ? random() % 2000 : random() % 5);
    for (int i = 0; i < lines; ++i) text << "line " << i << " of write " << counter_ << "\n";
    // Sizes of different writes differ (a seed writes fewer than kSizeSlots times): the scan
    // sees a change by size and whole-second time only, so two files of one size written or
    // downloaded within one second and then swapped by renames would look unchanged. That is
    // beyond what the scan can tell, not a fault the random test is after.
    std::string content = text.str();
    const std::size_t slot = static_cast<std::size_t>(counter_) % kSizeSlots;
    // Pads with dots until the length modulo 128 equals the slot. Write 5 with a text of 25 bytes
    // gets (5 + 128 - 25) % 128 = 108 dots and ends at 133 bytes, and 133 % 128 is 5 again. The
    // outer modulo gives no padding when the length already fits.
    content.append((slot + kSizeSlots - content.size() % kSizeSlots) % kSizeSlots, '.');
    return content;
}

// A rename passes the kind of the item it renames, so files keep file names and folders keep
// folder names.
std::string RandomEditor::PickName(bool folder) {
    if (folder) return kFolderNames[random_() % (sizeof kFolderNames / sizeof *kFolderNames)];
    return kFileNames[random_() % (sizeof kFileNames / sizeof *kFileNames)];
}

// The root is a candidate from the start, so the list cannot be empty and the modulo below has no
// zero divisor. A folder at depth 3 is left out: "f/g" can still be picked to take an item,
// "f/g/h" cannot.
std::string RandomEditor::PickFolder(const FlatTree& tree) {
    std::vector<std::string> folders{std::string()};
    for (const auto& e : tree) {
        if (e.second.folder && Depth(e.first) < 3 && !AtUnsyncedPlace(e.first)) folders.push_back(e.first);
    }
    return folders[random_() % folders.size()];
}

// A negative want takes items of both kinds, 0 takes folders and 1 takes files. An empty result
// means that nothing fits; the callers then drop the step, and random_ has not moved.
std::string RandomEditor::PickItem(const FlatTree& tree, int want) {
    std::vector<std::string> items;
    for (const auto& e : tree) {
        if (AtUnsyncedPlace(e.first)) continue;
        if (want < 0 || (want == 0) == e.second.folder) items.push_back(e.first);
    }
    return items.empty() ? std::string() : items[random_() % items.size()];
}

// Takes contents off the list because an edit destroys them on purpose; MissingContents would
// otherwise report them. It finds them by the hashes in seen, so it needs the tree from before the
// edit. An entry goes as a whole, with the places it had elsewhere.
void RandomEditor::Release(const FlatTree& seen, const std::string& path) {
    for (const auto& e : seen) {
        if (!e.second.folder && (e.first == path || Under(path, e.first))) wanted_.erase(e.second.sha1);
    }
}

// From here on the content has to survive, at first at this one path only; Follow adds further
// places. The text in written is what a failure report shows for it.
void RandomEditor::Want(const std::string& content, const std::string& written, const std::string& path) {
    WantedContent& want = wanted_[Sha1Hex(content)];
    want.written = written;
    want.places = {path};
}

// After a rename or move, a content at or below from may also turn up at the matching path below
// to: from "f" to "g/h", the place "f/a.txt" adds "g/h/a.txt". The old place stays in the set, so
// the content counts as kept whether or not the rename makes it into the final tree.
void RandomEditor::Follow(const FlatTree& seen, const std::string& from, const std::string& to) {
    auto moved = [&](const std::string& path) { return to + path.substr(from.size()); };
    auto at_or_below = [&](const std::string& path) { return path == from || Under(from, path); };
    for (auto& w : wanted_) {
        // New places are collected first and inserted after the loop, so that the walk over the
        // set does not meet entries it has just added.
        std::vector<std::string> more;
        for (const std::string& place : w.second.places)
            if (at_or_below(place)) more.push_back(moved(place));
        w.second.places.insert(more.begin(), more.end());
    }
    // This pass goes by content instead of by known place. It catches a wanted content that lies
    // below from at a path its places do not list, such as a conflict name the engine gave it.
    for (const auto& e : seen) {
        if (e.second.folder || !at_or_below(e.first)) continue;
        auto it = wanted_.find(e.second.sha1);
        if (it != wanted_.end()) it->second.places.insert(moved(e.first));
    }
}

void RandomEditor::Note(const std::string& step) { steps_.push_back(step); }

bool RandomEditor::Unchanged(const FlatTree& seen, bool local, const std::vector<std::string>& paths,
                             const std::string& step) {
    // Without an engine running alongside, nothing moves between the look and the edit, and the
    // second look at the tree is spared.
    if (!concurrent_) return true;
    const sync_path root = device_.PrivateRoot();
    const FlatTree now = local ? device_.LocalTree(root) : device_.ServerTree(root);
    for (const std::string& path : paths) {
        // A path missing from both trees gives two empty subtrees and passes, so a step can also
        // list a target that has to be free still. For a folder, a change to anything below it is
        // enough to skip the step.
        if (Subtree(seen, path) != Subtree(now, path)) {
            Note(step + " skipped: " + path + " changed meanwhile");
            return false;
        }
    }
    return true;
}

void RandomEditor::LocalEdits(int count) {
    const sync_path root = device_.PrivateRoot();
    const std::string base = device_.RootFolder(root) + "/";
    // Comes before the first snapshot, so the steps below already see the new entry and their
    // picks leave it out.
    AddUnsyncedEntry();
    for (int i = 0; i < count; ++i) {
        // Each step needs a fresh tree, as the step before may have changed it. A step whose pick
        // does not fit is dropped and not drawn again, so count is an upper limit for the edits
        // made.
        const FlatTree seen = device_.LocalTree(root);
        boost::system::error_code ec;
        switch (random_() % 7) {
            case 0:
            case 1: {  // write a file (new or over an existing one)
                const std::string path = Join(PickFolder(seen), PickName(false));
                auto it = seen.find(path);
                if (it != seen.end() && it->second.folder) break;
                if (!Unchanged(seen, true, {path}, "device write")) break;
                if (it != seen.end()) Release(seen, path);
                // The texts below read counter_ after this call, so they name the same write
                // number as the first line of the file does.
                const std::string content = NewContent("device");
                WriteSyncFile(base + path, content);
                Want(content, "device wrote " + path + " (write " + std::to_string(counter_) + ")", path);
                Note("device write " + path + " (write " + std::to_string(counter_) + ")");
                break;
            }
            case 2: {  // make a folder
                const std::string path = Join(PickFolder(seen), PickName(true));
                if (seen.count(path)) break;
                fs::create_directories(base + path, ec);
                Note("device mkdir " + path);
                break;
            }
            case 3: {  // delete a file or a folder
                const std::string path = PickItem(seen, -1);
                if (path.empty()) break;
                if (!Unchanged(seen, true, {path}, "device delete")) break;
                Release(seen, path);
                fs::remove_all(base + path, ec);
                Note("device delete " + path);
                break;
            }
            case 4:
            case 5: {  // rename or move
                const std::string path = PickItem(seen, -1);
                if (path.empty()) break;
                const bool folder = seen.at(path).folder;
                const bool move = random_() % 2 == 0;
                const std::string target_folder = move ? PickFolder(seen) : Parent(path);
                const std::string target = Join(target_folder, PickName(folder));
                // Ends a rename onto itself or onto an existing item, and a move of a folder into
                // itself: for the path "f", the target folders "f" and "f/g" both stop here.
                if (target == path || seen.count(target) || Under(path, target_folder) || target_folder == path) break;
                if (!Unchanged(seen, true, {path, target}, "device rename")) break;
                fs::rename(base + path, base + target, ec);
                // Follow must not run after a failed rename, or contents would count as kept at a
                // place they were never moved to.
                if (ec) break;
                Follow(seen, path, target);
                Note("device " + std::string(move ? "move " : "rename ") + path + " -> " + target);
                break;
            }
            default: {  // edit a file in place
                const std::string path = PickItem(seen, 1);
                if (path.empty()) break;
                if (!Unchanged(seen, true, {path}, "device edit")) break;
                Release(seen, path);
                const std::string content = NewContent("device");
                WriteSyncFile(base + path, content);
                Want(content, "device edited " + path + " (write " + std::to_string(counter_) + ")", path);
                Note("device edit " + path);
                break;
            }
        }
    }
}

void RandomEditor::RemoteEdits(int count) {
    const sync_path root = device_.PrivateRoot();
    for (int i = 0; i < count; ++i) {
        const FlatTree seen = device_.ServerTree(root);
        try {
            // A refused call throws before the Want, Follow or Note of its step, so an edit that
            // did not happen adds no expectation.
            RemoteEdit(seen);
        } catch (const std::runtime_error& e) {
            // While the engine syncs, an item can go or move between the look and the call.
            if (!concurrent_) throw;
            Note(std::string("other device refused: ") + e.what());
        }
    }
}

// On false nothing was written, and the caller must not register the content with Want, or it
// would later be reported as lost.
bool RandomEditor::OtherWrites(const FlatTree& seen, const std::string& path, const std::string& content) {
    // The engine can upload between the look at the tree and the write: the other device
    // replaces only the version it saw, as a client of its own would.
    const auto it = seen.find(path);
    const Json::Value before = other_.Lookup(path);
    if (it == seen.end()) {
        if (!before.isNull()) {
            Note("other write skipped: " + path + " made meanwhile");
            return false;
        }
        other_.WriteFile(path, content);  // refused when one is made meanwhile
        return true;
    }
    if (before.isNull() || !SameSha1Hex(before["sha1"].asString(), it->second.sha1)) {
        Note("other write skipped: " + path + " changed meanwhile");
        return false;
    }
    Release(seen, path);
    Json::Value body;
    body["xid"] = Json::UInt64(before["xid"].asUInt64());
    body["content"] = content;
    const Json::Value after = other_.Call("/items/edit", body);
    // If the look saw version 4, the edit has to come back as version 5; a 6 shows that another
    // version slipped in between.
    if (after["file_version"].asInt64() != before["file_version"].asInt64() + 1) {
        // A version came in between the look and the edit: what it held was replaced unseen.
        Note("other write replaced a version it did not see at " + path);
        // The hash of the unseen version is not known here, so each entry with this path among its
        // places goes. Otherwise MissingContents could blame the engine for a loss that this write
        // caused. The new content is not affected, because the caller registers it afterwards.
        for (auto w = wanted_.begin(); w != wanted_.end();)
            w = w->second.places.count(path) ? wanted_.erase(w) : std::next(w);
    }
    return true;
}

// The counterpart of a LocalEdits step on the server tree. The server has separate calls for
// moving and renaming, so one step changes either the folder or the name, whereas a move on the
// device can change both.
void RandomEditor::RemoteEdit(const FlatTree& seen) {
    switch (random_() % 7) {
        case 0:
        case 1: {
            const std::string path = Join(PickFolder(seen), PickName(false));
            auto it = seen.find(path);
            if (it != seen.end() && it->second.folder) break;
            if (!Unchanged(seen, false, {path}, "other write")) break;
            const std::string content = NewContent("other device");
            if (!OtherWrites(seen, path, content)) break;
            Want(content, "other device wrote " + path + " (write " + std::to_string(counter_) + ")", path);
            Note("other write " + path + " (write " + std::to_string(counter_) + ")");
            break;
        }
        case 2: {
            const std::string path = Join(PickFolder(seen), PickName(true));
            if (seen.count(path)) break;
            other_.MakeFolder(path);
            Note("other mkdir " + path);
            break;
        }
        case 3: {
            const std::string path = PickItem(seen, -1);
            if (path.empty()) break;
            if (!Unchanged(seen, false, {path}, "other delete")) break;
            Release(seen, path);
            other_.Delete(path);
            Note("other delete " + path);
            break;
        }
        case 4:
        case 5: {
            const std::string path = PickItem(seen, -1);
            if (path.empty()) break;
            const bool folder = seen.at(path).folder;
            const bool move = random_() % 2 == 0;
            const std::string target_folder = move ? PickFolder(seen) : Parent(path);
            // A move within the same folder would change nothing. For a rename the folders are
            // equal by design, hence the test of move.
            if (target_folder == Parent(path) && move) break;
            if (move) {
                if (target_folder == path || Under(path, target_folder)) break;
                // For an item at the top rfind gives npos, and npos + 1 wraps to 0, so the whole
                // path is the name.
                const std::string name = path.substr(path.rfind('/') + 1);
                if (seen.count(Join(target_folder, name))) break;
                if (!Unchanged(seen, false, {path, Join(target_folder, name)}, "other move")) break;
                other_.Move(path, target_folder);
                Follow(seen, path, Join(target_folder, name));
                Note("other move " + path + " -> " + Join(target_folder, name));
            } else {
                const std::string name = PickName(folder);
                // Also ends a rename to the name the item already has, because its own path is in
                // seen.
                if (seen.count(Join(target_folder, name))) break;
                if (!Unchanged(seen, false, {path, Join(target_folder, name)}, "other rename")) break;
                other_.Rename(path, name);
                Follow(seen, path, Join(target_folder, name));
                Note("other rename " + path + " -> " + Join(target_folder, name));
            }
            break;
        }
        default: {
            const std::string path = PickItem(seen, 1);
            if (path.empty()) break;
            if (!Unchanged(seen, false, {path}, "other edit")) break;
            const std::string content = NewContent("other device");
            if (!OtherWrites(seen, path, content)) break;
            Want(content, "other device edited " + path + " (write " + std::to_string(counter_) + ")", path);
            Note("other edit " + path);
            break;
        }
    }
}

// In about half of the calls, prepares one save by the user into a file while it is being
// downloaded. Content and write number are fixed here; the path is known only when the hook fires.
// The hook changes only the file and transfer_edit_, under transfer_lock_, and leaves wanted_,
// steps_ and counter_ to SettleTransferEdit and this method.
void RandomEditor::ArmTransferEdit() {
    SettleTransferEdit();
    if (transfer_random_() % 2 != 0) return;
    transfer_edit_.content = NewContent("device", transfer_random_);
    transfer_edit_.write = counter_;
    const fs::path base = fs::path(device_.RootFolder(device_.PrivateRoot())).lexically_normal();
    transfer_hook_.reset(new DownloadProgressHook([this, base](const std::string& local_path) {
        std::lock_guard<std::mutex> lock(transfer_lock_);
        const fs::path path = fs::path(local_path).lexically_normal();
        const fs::path rel = path.lexically_relative(base);
        // One save per arming, and only inside the private root. lexically_relative gives an empty
        // path when there is no relative one, and a leading ".." for a path outside base.
        if (transfer_edit_.landed || rel.empty() || *rel.begin() == "..") return;
        boost::system::error_code ec;
        // The save overwrites this content on purpose, so its hash is kept for taking it off
        // wanted_ later. symlink_status does not follow a link, so a link at this path is not read
        // through.
        if (fs::is_regular_file(fs::symlink_status(path, ec))) transfer_edit_.replaced_sha1 = Sha1Hex(ReadFile(path.string()));
        WriteSyncFile(path.string(), transfer_edit_.content);
        transfer_edit_.rel = rel.generic_string();
        transfer_edit_.landed = true;
    }));
}

// Has to run before MissingContents: until then a save that landed is not in wanted_, while the
// content it replaced still is. The stored edit is reset, so a second call finds nothing landed
// and returns.
void RandomEditor::SettleTransferEdit() {
    transfer_hook_.reset();
    std::lock_guard<std::mutex> lock(transfer_lock_);
    const TransferEdit edit = transfer_edit_;
    transfer_edit_ = TransferEdit();
    if (!edit.landed) return;
    const std::string what = edit.rel + " during its download (write " + std::to_string(edit.write) + ")";
    if (!edit.replaced_sha1.empty()) wanted_.erase(edit.replaced_sha1);
    Want(edit.content, "device saved " + what, edit.rel);
    Note("device save " + what);
}

void RandomEditor::InjectNetworkFault() {
    Json::Value body;
    // Draws from random_, so the faults are part of the seed's sequence, and a longer or shorter
    // route list changes what a known seed does.
    body["path"] = kFaultRoutes[random_() % (sizeof kFaultRoutes / sizeof *kFaultRoutes)];
    body["status"] = 503;
    body["body"] = "service unavailable";
    body["times"] = static_cast<int>(1 + random_() % 2);
    device_.service().Admin("/faults", JsonHlp::WriteCompact(body));
    Note("fault " + body["path"].asString() + " x" + std::to_string(body["times"].asInt()));
}

void RandomEditor::ClearFaults() { device_.service().Admin("/faults/clear", "{}"); }

// Searches each wanted content by hash. A copy in the backup folder is enough wherever it lies; a
// copy in the local tree counts only at one of its places or at a conflict name of one, and
// otherwise the report says where it was found. The server is not asked, because
// ConvergenceFailures compares the trees itself. An empty result means that nothing is missing.
std::string RandomEditor::MissingContents(const sync_path& root) const {
    const FlatTree local = device_.LocalTree(root);
    std::set<std::string> backed_up;
    boost::system::error_code ec;
    // A backup folder that does not exist sets ec and the loop ends before its first step; the
    // local tree alone then decides.
    for (fs::recursive_directory_iterator it(device_.BackupFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        if (fs::is_regular_file(it->symlink_status(ec))) backed_up.insert(Sha1Hex(ReadFile(it->path().string())));
    }
    std::map<std::string, std::vector<std::string>> paths_of;  // SHA-1 -> local paths holding it
    for (const auto& e : local) {
        if (!e.second.folder) paths_of[e.second.sha1].push_back(e.first);
    }
    std::string missing;
    for (const auto& w : wanted_) {
        if (backed_up.count(w.first)) continue;
        bool found = false;
        auto it = paths_of.find(w.first);
        if (it != paths_of.end()) {
            for (const std::string& path : it->second)
                for (const std::string& place : w.second.places)
                    found = found || IsPlaceOrConflictCopy(path, place, device_.user());
        }
        if (found) continue;
        std::string places;
        for (const std::string& place : w.second.places) places += (places.empty() ? "" : ", ") + place;
        std::string where;
        if (it != paths_of.end())
            for (const std::string& path : it->second) where += (where.empty() ? "" : ", ") + path;
        missing += "  lost: " + w.second.written + " (" + w.first.substr(0, 10) + "), places " + places +
                   (where.empty() ? std::string() : "; found only at " + where) + "\n";
    }
    return missing;
}

// The folder waiting in to_replace_ counts too. If a random edit moved or deleted it, there would
// be no synchronised folder left for the link to replace.
bool RandomEditor::AtUnsyncedPlace(const std::string& path) const {
    auto at = [&path](const std::string& place) { return path == place || Under(place, path); };
    if (!to_replace_.empty() && at(to_replace_)) return true;
    for (const auto& e : unsynced_entries_)
        if (at(e.first)) return true;
    return false;
}

// Acts in about half of the calls and then makes one entry, or turns the waiting folder into a
// link. The number in each name keeps the entries apart from one another and from the names the
// random edits use.
void RandomEditor::AddUnsyncedEntry() {
    if (unsynced_random_() % 2) return;
    const sync_path root = device_.PrivateRoot();
    const std::string base = device_.RootFolder(root) + "/";
    // The folder the links lead to holds own.txt and nothing else. If the sync wrote through a
    // link, it would show here, and UnsyncedFailures looks for that.
    if (!outside_) {
        outside_ = std::make_shared<TempDir>("outside");
        WriteFile(outside_->sub("own.txt"), "outside");
    }
    boost::system::error_code ec;
    const int n = ++unsynced_count_;
    const std::string content = "seed " + std::to_string(seed_) + " unsynced " + std::to_string(n) + "\n";
    // A synchronised folder made earlier becomes a link: the server keeps the folder.
    if (!to_replace_.empty()) {
        const std::string place = to_replace_;
        // The item is expected to stay on the server only if it is there at this moment; a file
        // that was never uploaded leaves nothing to check.
        const Json::Value file = other_.Lookup(place + "/x.txt");
        fs::remove_all(base + place, ec);
        // When the link cannot be made, to_replace_ stays set and a later call tries the same
        // place again.
        if (::symlink(outside_->path().c_str(), (base + place).c_str()) != 0) return;
        to_replace_.clear();
        unsynced_entries_[place] = "link";
        if (!file.isNull()) kept_on_server_[place + "/x.txt"] = file["sha1"].asString();
        Note("device replaces the folder " + place + " by a link to an outside folder");
        return;
    }
    std::string place, server_path, kind = "link";
    switch (unsynced_random_() % 5) {
        case 0:  // a link to a folder outside the sync folder, a server folder of that name
            place = "lo" + std::to_string(n);
            if (::symlink(outside_->path().c_str(), (base + place).c_str()) != 0) return;
            server_path = place + "/x.txt";
            break;
        case 1:  // a link to the root's own folder
            // A walk that followed this link would arrive at the root again and could go round
            // without end.
            place = "li" + std::to_string(n);
            if (::symlink(device_.RootFolder(root).c_str(), (base + place).c_str()) != 0) return;
            server_path = place + "/x.txt";
            break;
        case 2: {  // a link to a file inside (or to a name that is free)
            place = "lf" + std::to_string(n) + ".txt";
            const FlatTree local = device_.LocalTree(root);
            // The last file to win a one-in-three draw becomes the target. If none wins it stays
            // "a.txt", which need not exist, and the link may then lead nowhere.
            std::string target = "a.txt";
            for (const auto& e : local)
                if (!e.second.folder && unsynced_random_() % 3 == 0) target = e.first;
            if (::symlink((base + target).c_str(), (base + place).c_str()) != 0) return;
            server_path = place;
            break;
        }
        case 3:  // a FIFO
            // Opening a FIFO for reading normally blocks until a writer comes, so an engine that
            // tried to read this entry would hang.
            place = "pp" + std::to_string(n);
            kind = "fifo";
            if (::mkfifo((base + place).c_str(), 0600) != 0) return;
            server_path = place;
            break;
        default:  // a real folder, synchronised in the next round and replaced by a link after it
            to_replace_ = "rp" + std::to_string(n);
            WriteSyncFile(base + to_replace_ + "/x.txt", content);
            Note("device makes the folder " + to_replace_ + " to be replaced by a link");
            return;
    }
    unsynced_entries_[place] = kind;
    // The server now holds an item at or below the place where the device has its link or FIFO.
    // Neither side may replace the other, and the hash kept here is what the server still has to
    // show at the end.
    other_.WriteFile(server_path, content);
    kept_on_server_[server_path] = Sha1Hex(content);
    Note("device makes a " + kind + " " + place + "; other device writes " + server_path);
}

// The path of a line ends at its first ": ", so a line starting "li3/x.txt: " goes when li3 is a
// link. At these places the sides differ by design, and UnsyncedFailures checks them instead.
std::string RandomEditor::WithoutUnsyncedPlaces(const std::string& diff) const {
    std::istringstream lines(diff);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (!AtUnsyncedPlace(line.substr(0, line.find(": ")))) out += line + "\n";
    }
    return out;
}

std::string RandomEditor::UnsyncedFailures(const sync_path& root) const {
    std::string failure;
    if (outside_) {
        int entries = 0;
        boost::system::error_code ec;
        for (fs::directory_iterator it(outside_->path(), ec), end; !ec && it != end; it.increment(ec)) ++entries;
        if (entries != 1 || ReadFile(outside_->sub("own.txt")) != "outside")
            failure += "  the folder outside the sync folder was written to\n";
    }
    const std::string base = device_.RootFolder(root) + "/";
    for (const auto& e : unsynced_entries_) {
        struct stat st;
        // lstat looks at the entry itself, so a link that leads nowhere still counts as there.
        const bool there = ::lstat((base + e.first).c_str(), &st) == 0 &&
                           (e.second == "fifo" ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
        if (!there) failure += "  the " + e.second + " " + e.first + " was replaced or removed\n";
    }
    std::set<std::string> contents;
    for (const auto& kept : kept_on_server_) {
        contents.insert(kept.second);
        const Json::Value item = other_.Lookup(kept.first);
        if (item.isNull() || platform::AsciiLower(item["sha1"].asString()) != platform::AsciiLower(kept.second))
            failure += "  the server item " + kept.first + " at the place of a link or FIFO was deleted or changed\n";
    }
    // These contents are unlike the ones NewContent writes, so a matching hash in the local tree
    // shows that the server's item was downloaded, under whatever name.
    for (const auto& e : device_.LocalTree(root)) {
        if (!e.second.folder && contents.count(e.second.sha1))
            failure += "  the server content of a link's or FIFO's place came down to " + e.first + "\n";
    }
    return failure.empty() ? failure : "links and FIFOs:\n" + failure;
}

std::string RandomEditor::Steps() const {
    std::string out;
    for (const std::string& s : steps_) out += "  " + s + "\n";
    return out;
}

// Empty on failure, which callers have to handle. readlink does not terminate the buffer, so the
// length comes from its result.
std::string ThisProgramPath() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// Gives a line for the shell such as X_SEED=7, the program's path and the filter. The single
// quotes keep the shell from expanding a "*" in the filter.
std::string ReplayCommand(const std::string& test_filter, const std::string& seed_variable, std::uint64_t seed) {
    std::string program = ThisProgramPath();
    if (program.empty()) program = "<test program>";
    return seed_variable + "=" + std::to_string(seed) + " " + program + " --gtest_filter='" + test_filter + "'";
}

std::string ConvergenceFailures(const SyncDevice& device, const RandomEditor& editor,
                                const std::function<RoundReport()>& again,
                                const std::function<bool(const std::string& rel)>& skip) {
    const sync_path root = device.PrivateRoot();
    std::string failure;
    // The trees are compared before again runs, since a further round could mend a difference and
    // hide it.
    const std::string diff = editor.WithoutUnsyncedPlaces(device.CompareThreeWays(root, skip));
    if (!diff.empty()) failure += "trees differ (path: local server last):\n" + diff;
    if (again) {
        // Once the sides have settled, one more round must find nothing to do. A planned task
        // means that they have not, even if the trees look equal; the report names the first one.
        const RoundReport r = again();
        if (!r.loaded) failure += "the round after the quiet one did not scan: " + std::to_string(r.error.code) + "\n";
        if (!r.tasks.empty()) failure += "a round after the quiet one planned " + r.tasks.front() + "\n";
    }
    const std::string missing = editor.MissingContents(root);
    if (!missing.empty()) failure += "contents lost:\n" + missing;
    failure += editor.UnsyncedFailures(root);
    if (failure.empty()) return failure;
    return failure + "steps:\n" + editor.Steps();
}

namespace {

// Unset and empty both give the fallback. Text that does not start with a number gives 0, as
// strtoull does.
std::uint64_t EnvNumber(const std::string& name, std::uint64_t fallback) {
    const char* text = std::getenv(name.c_str());
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

}  // namespace

namespace {

// Failing seeds reported with their steps; later ones get their replay command only.
const int kFullReports = 3;

// Runs seeds, every failing one reported with its replay command.
void RunSeedList(const SeedRun& run, const std::vector<std::uint64_t>& seeds, std::uint64_t budget,
                 const std::function<std::string(std::uint64_t seed)>& run_seed) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t ran = 0;
    int failed = 0;
    for (std::uint64_t seed : seeds) {
        // The limit is looked at between seeds, so a seed that has begun is finished; 0 means no
        // limit. Running out of time is no failure, and the line printed at the end tells how many
        // seeds ran.
        if (budget && std::chrono::steady_clock::now() - start > std::chrono::seconds(budget)) break;
        const std::string failure = run_seed(seed);
        ++ran;
        if (failure.empty()) continue;
        ADD_FAILURE() << "seed " << seed << " failed; replay with:\n  "
                      << ReplayCommand(run.test_filter, run.prefix + "_SEED", seed) << "\n"
                      << (++failed <= kFullReports ? failure : std::string());
    }
    std::printf("%s: %llu of %llu seeds from %llu\n", run.test_filter.c_str(), static_cast<unsigned long long>(ran),
                static_cast<unsigned long long>(seeds.size()),
                static_cast<unsigned long long>(seeds.empty() ? 0 : seeds.front()));
}

// Runs the seeds in jobs processes of this program side by side, part k taking every jobs-th
// seed from the k-th; each part is named to its process by <prefix>_PART ("k/jobs").
void RunParts(const SeedRun& run, std::uint64_t jobs) {
    const std::string program = ThisProgramPath();
    // Leaves the function on failure, before a child is started without a program to run.
    ASSERT_FALSE(program.empty());
    const std::string variable = run.prefix + "_PART";
    std::vector<int> children;
    for (std::uint64_t k = 0; k < jobs; ++k) {
        const std::string part = std::to_string(k) + "/" + std::to_string(jobs);
        ::setenv(variable.c_str(), part.c_str(), 1);
        int pid = 0;
        // The child reads its share from the environment, so the variable has to be set before
        // each start. It is removed after the loop, or a later run in this process would take
        // itself for a part.
        if (platform::SpawnProcess({program, "--gtest_filter=" + run.test_filter}, &pid)) {
            children.push_back(pid);
        } else {
            ADD_FAILURE() << "part " << part << " did not start";
        }
    }
    ::unsetenv(variable.c_str());
    // The wait begins only after the last start, which is what lets the parts run side by side. A
    // failed part does not end the loop, so no child is left unwaited for.
    for (std::size_t k = 0; k < children.size(); ++k) {
        int code = -1;
        EXPECT_TRUE(platform::WaitProcess(children[k], &code));
        EXPECT_EQ(0, code) << "part " << k << "/" << jobs << " failed: its seeds and replay commands are above";
    }
}

}  // namespace

void RunSeeds(const SeedRun& run, const std::function<std::string(std::uint64_t seed)>& run_seed) {
    // A single seed overrides the rest: it runs alone in this process, whatever parts or jobs are
    // set. As 0 means "none", seed 0 cannot be asked for this way.
    const std::uint64_t single = EnvNumber(run.prefix + "_SEED", 0);
    const std::uint64_t first = single ? single : EnvNumber(run.prefix + "_FIRST_SEED", 1);
    const std::uint64_t count = single ? 1 : EnvNumber(run.prefix + "_SEEDS", run.default_seeds);
    const std::uint64_t budget = EnvNumber(run.prefix + "_BUDGET_S", run.budget_s);
    std::vector<std::uint64_t> seeds = run.listed;
    // The listed seeds count only when the environment names no range; a variable that is set but
    // empty already switches to the range.
    if (single || seeds.empty() || std::getenv((run.prefix + "_SEEDS").c_str()) ||
        std::getenv((run.prefix + "_FIRST_SEED").c_str())) {
        seeds.clear();
        for (std::uint64_t seed = first; seed < first + count; ++seed) seeds.push_back(seed);
    }
    unsigned long long part = 0, parts = 0;
    const char* part_text = std::getenv((run.prefix + "_PART").c_str());
    // Must come before the jobs are looked at: a part that went on to RunParts would start parts
    // of its own. The test part < parts also rules out 0 parts, with which the loop below would
    // never advance.
    if (!single && part_text && std::sscanf(part_text, "%llu/%llu", &part, &parts) == 2 && part < parts) {
        std::vector<std::uint64_t> share;
        // With the seeds 1 to 8 and 3 parts, part 0 takes 1, 4 and 7, part 1 takes 2, 5 and 8, and
        // part 2 takes 3 and 6.
        for (std::size_t i = part; i < seeds.size(); i += parts) share.push_back(seeds[i]);
        return RunSeedList(run, share, budget, run_seed);
    }
    // No more processes than seeds, so no part is left without one. The time budget applies to
    // each part by itself.
    const std::uint64_t jobs = std::min<std::uint64_t>(EnvNumber(run.prefix + "_JOBS", run.jobs), seeds.size());
    if (!single && jobs > 1) return RunParts(run, jobs);
    RunSeedList(run, seeds, budget, run_seed);
}

}  // namespace corvane_test
