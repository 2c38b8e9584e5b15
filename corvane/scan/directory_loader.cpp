/*
 * Lists one root's folder on the local disk and turns the listing into a path tree. The base class
 * keeps the root's path without a trailing slash, and the folder to walk and the relative paths
 * come from it. A load runs in a fixed order: walk the disk, keep the walk's side lists, hand the
 * records to the recorder, look up shared records if that has not yet happened, then build the
 * tree. The caller's pointer stays empty unless the tree is complete.
 */
#include "corvane/scan/directory_loader.h"

#include <algorithm>
#include <cstdint>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "corvane/scan/local_walk.h"

namespace tessary {
namespace filesystem {

namespace {

const std::size_t kSkippedInLog = 20;

void log_skipped(const std::vector<std::string>& skipped) {
    if (skipped.empty()) return;
    std::string text;
    for (std::size_t i = 0; i < skipped.size() && i < kSkippedInLog; ++i) text += "\n  " + skipped[i];
    if (skipped.size() > kSkippedInLog) text += "\n  ...";
    LogTools::WriteLogA("扫描跳过%zu个无法同步的本地项:%s", skipped.size(), text.c_str());
}

}  // namespace

std::uint64_t parse_xid_text(const std::string& text) {
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // "12a7" gives 12. Values past the 64-bit range wrap around instead of being reported.
    return value;
}

directory_tree_loader::directory_tree_loader(const sync_path& root, snapshot_recorder* rec)
    : sync_root(root), recorder(rec) {
    root_path = GetGenericPath(root.local_path);
    // root_folder adds its own slash, so one trailing slash goes; a path of just "/" becomes empty
    // and still gives "/name".
    if (!root_path.empty() && root_path.back() == L'/') root_path.pop_back();
}

directory_tree_loader::~directory_tree_loader() = default;

std::wstring directory_tree_loader::relative_path(const std::wstring& full_path) const {
    return GetRelativePath(root_path, full_path);
}

std::wstring directory_tree_loader::root_folder() const {
    return root_path + L"/" + sync_root.name;
}

local_directory_loader::~local_directory_loader() = default;

directory_tree_ptr local_directory_loader::make_root_tree(const std::wstring& folder, TessaryError& error) {
    auto tree = std::make_shared<directory_tree>();
    std::string text;
    xfile_ptr record = make_local_xfile(folder, text);
    if (!record) {
        error.code = kTessaryFileSystem;
        error.message = AnsiToUnicode(text);
        return directory_tree_ptr();
    }
    record->space_type = sync_root.space_type;
    record->path = GetGenericPath(relative_path(folder));
    // The root folder's own node has to exist before add_nodes runs, as the listed records find
    // their parents through it.
    if (!directory_tree::add_node(error, tree, record)) {
        directory_tree::clear(tree);
        return directory_tree_ptr();
    }
    return tree;
}

void local_directory_loader::load(directory_tree_ptr& out, TessaryError& error) {
    out.reset();
    const std::wstring folder = root_folder();
    local_walk_result listing;
    std::string text;
    bool looked_up = false;  // the entries listed so far hold the last state's records where unchanged
    auto on_record = [&](xfile_ptr& record) {
        record->space_type = sync_root.space_type;
        if (!share_known || !share_known(record) || looked_up) return;
        // The last state has just come: the entries listed before it take its records now, so
        // that their own records go while the walk goes on.
        looked_up = true;
        for (xfile_ptr& earlier : listing.records) share_known(earlier);
    };
    const bool listed = walk_local_root(folder, L"/" + sync_root.name, listing, [this] { return is_stopped(); }, text,
                                       folder_opener, on_record);
    // Copied before the result is tested, so the side lists can be read after a failed walk too.
    skipped_ = listing.skipped;
    unreadable_ = listing.unreadable_folders;
    skipped_places_ = listing.skipped_places;
    log_skipped(skipped_);
    if (!listed) {
        error.code = kTessaryFileSystem;
        error.message = AnsiToUnicode(text);
        return;
    }
    if (recorder) recorder->write_local_snapshot(listing.records);
    if (share_known && !looked_up) {
        if (await_known) await_known();
        // The first false means that there is no last state, so the remaining records keep their
        // own data.
        for (xfile_ptr& record : listing.records)
            if (!share_known(record)) break;
    }
    directory_tree_ptr tree = make_root_tree(folder, error);
    if (!tree) return;
    // A stop can end the build with error left as it was; callers tell it from a failure by asking
    // is_stopped.
    if (!directory_tree::add_nodes(error, tree, listing.records, [this] { return is_stopped(); }) || is_stopped()) {
        directory_tree::clear(tree);
        return;
    }
    out = tree;
}

}  // namespace filesystem
}  // namespace tessary
