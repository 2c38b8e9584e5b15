#pragma once
// One scan pass over one sync root: the three trees, both differences, the excluded folders,
// the ignored changes, and the op version stored after the root's tasks succeeded.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/AppSettings.h"
#include "corvane/scan/files_diff.h"
#include "corvane/scan/remote_directory_loader.h"
#include "corvane/scan/snapshot_recorder.h"
#include "src/user_db/db_tables.h"

namespace tessary {
namespace filesystem {

struct snapshot_root {
    std::wstring local_path;
    std::wstring log_folder;
    std::string xid_text;
    std::wstring name;
    std::int32_t space_type = 0;
    std::int32_t role = 0;
    std::uint64_t xid = 0;
    std::int64_t start_opver = 0;
    sync_path row;
};

// The excluded folders of a root, read from "sync_black_list_table".
std::vector<black_list_data> read_root_black_list(std::uint64_t root_xid);

class Snapshot {
public:
    explicit Snapshot(const snapshot_root& root, CAppSettingBase& settings = CAppSettings::GetInstance());
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Loads the three trees. The server's side (in an incremental pass the last state first, as
    // the pages are laid over it) loads on a thread of its own while the local folder is listed.
    bool load(TessaryError& error);
    // The server tree for the runners: the pass's own tree, handed over. The excluded folders
    // that deal_black_list takes out of it are put back at the end of diff_remote, so that the
    // tree handed over keeps them; after the hand-over the pass no longer clears it.
    directory_tree_ptr build_remote_path_tree(TessaryError& error);
    // The differences fill changes; false (logged, changes left empty, the record in
    // diff_error()) when a difference could not be completed, as when the pass was stopped.
    bool diff_local(const change_xfiles_ptr& changes);
    void deal_black_list();
    // Server changes at or below a local link or special file (entries the local walk leaves
    // out) are dropped; each such place is named once in changes->left_alone.
    bool diff_remote(const change_xfiles_ptr& changes);
    const TessaryError& diff_error() const { return diff_error_; }
    void filter_ignored_changes(bool is_local, const change_xfiles_ptr& changes);
    sync_path get_sync_path() const { return root_.row; }
    bool save_sync_path(TessaryError& error);

    bool is_stopped() const { return stop_check && stop_check(); }
    bool root_folder_is_empty() const;
    void clear();

    bool load_local_tree(TessaryError& error);
    bool load_last_tree(TessaryError& error);
    bool load_server_tree(TessaryError& error);

    std::function<bool(const std::wstring& path)> filter_check;
    std::function<bool()> stop_check;
    // The root's excluded folders and whether the root itself is excluded (the runner
    // context's look-ups; by default read from the account database).
    std::function<std::vector<black_list_data>(std::uint64_t root_xid)> root_black_list = read_root_black_list;
    std::function<bool(std::uint64_t root_xid)> is_root_black_listed;
    // Pause between attempts of the local load, and the server loader's request and pause (tests).
    std::function<void(int milliseconds)> sleeper;
    snapshot_fetch::page_performer perform_page;
    // Replaces the opening of each local folder (tests); empty: open(2).
    std::function<int(const std::string& path)> local_folder_opener;

    const snapshot_root& root() const { return root_; }
    const std::wstring& root_path() const { return root_path_; }
    directory_tree_ptr local_tree, last_tree, server_tree;
    xfile_map last_items;
    std::uint64_t end_opver = 0;
    snapshot_recorder* recorder() const { return recorder_.get(); }

private:
    bool load_trees(TessaryError& error);
    // true, with 90000 "用户取消" in error, when the pass is asked to stop.
    bool cancelled(TessaryError& error) const;
    bool completed_diff(bool completed, const change_xfiles_ptr& changes, const char* side);
    void leave_skipped_places_alone(change_xfiles& changes);

    snapshot_root root_;
    std::wstring root_path_;
    std::unique_ptr<snapshot_recorder> recorder_;
    TessaryError diff_error_;
    // A full pass's last state by xid, handed to the server's listing once loaded; the listing
    // waits for it before placing its records when it runs beside the local side.
    void abandon_server();
    void signal_reuse();
    xfile_map reuse_items_;
    std::atomic<const xfile_map*> reuse_ready_{nullptr};
    bool reuse_awaited_ = false;
    std::mutex reuse_mutex_;
    std::condition_variable reuse_cv_;
    // Waits until ready() or the pass stops (asked again whenever the side that loads the last
    // state signals).
    void await_last(const std::function<bool()>& ready);
    // The last state for the local listing, whose unchanged entries share its records: published
    // once loaded; last_pending_ while the pass's load of it has not ended.
    void end_last_load();
    std::atomic<const directory_tree*> known_tree_{nullptr};
    std::atomic<bool> last_pending_{false};
    std::vector<std::wstring> unreadable_;  // folders the local load could not list
    std::vector<std::wstring> skipped_places_;  // links and special files the local load left out
    bool server_tree_handed_over_ = false;
    std::vector<directory_tree::detached> set_aside_;  // excluded folders out of the handed-over tree
    std::atomic<bool> abandon_server_{false};          // the local side failed: the server's load stops
};

typedef std::shared_ptr<Snapshot> snapshot_ptr;

}  // namespace filesystem
}  // namespace tessary
