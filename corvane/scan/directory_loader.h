#pragma once
// Loaders of the path trees of one sync root: the local disk and the last synchronised state.
// A loader is built for one load and polls the pass's stop check while it works.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/TessaryError.h"
#include "corvane/scan/directory_tree.h"
#include "corvane/scan/snapshot_recorder.h"
#include "src/user_db/db_tables.h"

namespace tessary {
namespace filesystem {

// The xid text read as an unsigned decimal number up to the first non-digit; 0 without digits.
std::uint64_t parse_xid_text(const std::string& text);

class directory_tree_loader {
public:
    directory_tree_loader(const sync_path& root, snapshot_recorder* recorder);
    virtual ~directory_tree_loader();

    bool is_stopped() const { return stop_check && stop_check(); }
    // The generic form of full_path behind root_path.
    std::wstring relative_path(const std::wstring& full_path) const;
    // root_path joined with the root's name.
    std::wstring root_folder() const;

    std::function<bool()> stop_check;
    sync_path sync_root;
    std::wstring root_path;
    snapshot_recorder* recorder;
};

class local_directory_loader : public directory_tree_loader {
public:
    using directory_tree_loader::directory_tree_loader;
    ~local_directory_loader() override;

    void load(directory_tree_ptr& out, TessaryError& error);
    directory_tree_ptr make_root_tree(const std::wstring& root_folder, TessaryError& error);

    // Item paths of folders that could not be listed (their last state should be kept).
    const std::vector<std::wstring>& unreadable_folders() const { return unreadable_; }
    // Entries left out by the last load, "<path>: <reason>".
    const std::vector<std::string>& skipped() const { return skipped_; }
    // Item paths of the links and special files the last load left out.
    const std::vector<std::wstring>& skipped_places() const { return skipped_places_; }
    // Replaces the opening of each folder (tests); empty: open(2).
    std::function<int(const std::string& path)> folder_opener;
    // Puts the last state's record of an unchanged entry in place of the listed one, so that the
    // trees share it; false (nothing looked up) while the last state is not there.
    std::function<bool(xfile_ptr& record)> share_known;
    // Waits until the last state is there or never will be; asked after the walk when the last
    // state did not come during it, whose entries are then looked up.
    std::function<void()> await_known;

private:
    std::vector<std::wstring> unreadable_;
    std::vector<std::string> skipped_;
    std::vector<std::wstring> skipped_places_;
};

}  // namespace filesystem
}  // namespace tessary
