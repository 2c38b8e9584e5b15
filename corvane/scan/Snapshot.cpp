/*
 * Loads three directory trees for one sync root (the local folder, the last recorded state and the
 * server's listing) and turns their differences into change sets. load fills the trees, with the
 * last state and the server side on threads of their own, so the atomics, reuse_mutex_ and
 * reuse_cv_ pass finished data between them. The diffs compare the local or server tree with the
 * last one and need a completed load, since they also rely on the skipped places it collects.
 * deal_black_list takes excluded items out of the trees before a diff, and save_sync_path stores
 * the op version the server load reached. Once build_remote_path_tree has given the server tree
 * out, this class no longer clears it.
 */
#include "corvane/scan/Snapshot.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/PathKey.h"
#include "common/StrHelper.h"
#include "corvane/scan/last_directory_loader.h"
#include "corvane/scan/sync_repertory_manager.h"
#include "platform/text.h"
#include "src/user_db/db_functions.h"

namespace tessary {
namespace filesystem {

namespace {

const wchar_t kRecordSetting[] = L"EnableRecordSnapsht";
const int kLocalAttempts = 3;

// What each root reported as left alone, by "<place>:<xid>" with the place folded: an item is
// reported in the first pass that finds it, and again only after its place was free once.
std::mutex g_left_alone_lock;
// Keyed by root xid and kept at namespace scope, so the memory of earlier reports outlives a
// single Snapshot. Access needs g_left_alone_lock.
std::map<std::uint64_t, std::set<std::wstring>> g_left_alone;

// The last state's record of a listed entry when nothing the listing reads differs.
class last_state_matcher {
public:
    // The aliasing constructor with an empty owner makes a pointer that frees nothing, so the tree
    // must outlive the matcher.
    explicit last_state_matcher(const directory_tree* tree)
        : lookup_(directory_tree_ptr(directory_tree_ptr(), const_cast<directory_tree*>(tree))) {}

    // Swaps the pointer, not the contents: on a match both trees hold the same record object, and
    // fields that are not compared, such as xid and role, come from the last state. A file whose
    // size went from 10 to 12 fails the test and keeps its freshly listed record.
    void share(xfile_ptr& listed) {
        const xfile& entry = *listed;
        const directory_node_ptr node = lookup_.find(entry);
        if (!node) return;
        const xfile& last = *node->record;
        if (last.type == entry.type && last.size == entry.size && last.mtime == entry.mtime &&
            last.space_type == entry.space_type && last.name == entry.name && last.path == entry.path)
            listed = node->record;
    }

private:
    path_lookup lookup_;  // over a tree not owned: the pass keeps it while it lists
};

}  // namespace

std::vector<black_list_data> read_root_black_list(std::uint64_t root_xid) {
    std::vector<black_list_data> out;
    std::vector<boost::any> rows;
    TessaryError error;
    if (!select_all_rows(rows, "sync_black_list_table", error)) {
        LogTools::WriteLogA("Snapshot: the excluded folders of root %llu could not be read: %d %s",
                            static_cast<unsigned long long>(root_xid), error.code, ToUtf8(error.message).c_str());
        // A failed read gives an empty list, which callers see just like a root with no
        // exclusions.
        return out;
    }
    for (const boost::any& row : rows) {
        // The pointer form of any_cast yields null for a row of another type instead of throwing,
        // so such a row is skipped.
        const black_list_data* entry = boost::any_cast<black_list_data>(&row);
        if (entry && entry->root_xid == root_xid) out.push_back(*entry);
    }
    return out;
}

Snapshot::Snapshot(const snapshot_root& root, CAppSettingBase& settings)
    : local_tree(std::make_shared<directory_tree>()),
      last_tree(std::make_shared<directory_tree>()),
      server_tree(std::make_shared<directory_tree>()),
      root_(root) {
    root_path_ = GetGenericPath(root.local_path);
    // Tree paths start with "/", so the root path is kept without one at its end: "D:/sync/"
    // becomes "D:/sync", and adding "/a.txt" gives "D:/sync/a.txt".
    if (!root_path_.empty() && root_path_.back() == L'/') root_path_.pop_back();
    is_root_black_listed = [this](std::uint64_t root_xid) {
        // The root itself counts as excluded when an entry's xid equals its root_xid. Entries for
        // folders further down do not satisfy this.
        for (const black_list_data& entry : root_black_list(root_xid))
            if (entry.xid == entry.root_xid) return true;
        return false;
    };
    sleeper = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    // Recording is on when the setting is missing, because the default is 1. With any other value
    // recorder_ stays null, which is why each use tests it first.
    if (settings.GetIntItem(L"", kRecordSetting, 1) == 1) {
        recorder_.reset(new snapshot_recorder());
        // Named by the xid: a server name such as ".." must not choose the folder that old
        // records are pruned from.
        recorder_->open(CombinePath(root.log_folder, FromUtf8(root.xid_text)));
    }
}

Snapshot::~Snapshot() {
    recorder_.reset();
    last_items.clear();
    clear();
}

void Snapshot::clear() {
    // A server tree that was handed over is skipped, because its receiver may still be walking the
    // nodes.
    for (directory_tree_ptr* tree : {&local_tree, &last_tree, &server_tree})
        if (*tree && !(tree == &server_tree && server_tree_handed_over_)) directory_tree::clear(*tree);
}

bool Snapshot::load(TessaryError& error) {
    if (recorder_) {
        recorder_->begin_record();
        recorder_->write_snapshot_info("{\"start_opver\":" + std::to_string(root_.start_opver) + "}");
    }
    // Both conditions must hold: an excluded root that still has local content is loaded in the
    // normal way. On this short path only server_tree receives the root record, while the local
    // and last trees stay as they were.
    if (is_root_black_listed && is_root_black_listed(root_.xid) && root_folder_is_empty()) {
        auto record = std::make_shared<xfile>();
        record->name = root_.name;
        record->path = L"/" + root_.name;  // a whole-component path like every other tree path
        record->xid = root_.xid;
        record->type = 0;
        record->space_type = root_.row.space_type;
        record->role = root_.row.role;
        if (recorder_) recorder_->write_error_tag(L"目录为空且在黑名单中，不进行快照加载");
        return directory_tree::add_node(error, server_tree, record);
    }
    const bool loaded = load_trees(error);
    if (!loaded) {
        if (recorder_) recorder_->write_error_tag(error.message);
        return false;
    }
    // Folders that could not be listed keep their last state: nothing below them is reported.
    graft_subtrees(local_tree, last_tree, unreadable_);
    // So does whatever a link or special file took the place of: never a delete because of it.
    for (const std::wstring& place : skipped_places_) {
        directory_node_ptr source = directory_tree::find_node(last_tree, place);
        // Nothing is copied when the last state never knew the place, or when the local tree
        // already has a node there, for instance from the graft above.
        if (!source || directory_tree::find_node(local_tree, place)) continue;
        TessaryError kept;
        bool all_kept = directory_tree::add_node(kept, local_tree, source->record);
        if (all_kept) {
            directory_tree::walk_from(directory_tree_ptr(), source, [&](const directory_node_ptr& node) {
                // add_node stands to the left of && so that it still runs for the remaining nodes
                // after one has failed. The flag only records that something was lost.
                all_kept = directory_tree::add_node(kept, local_tree, node->record) && all_kept;
                return true;
            });
        }
        if (!all_kept) {
            LogTools::WriteLogA("Snapshot: the last state at %s was not kept whole: %d %s", ToUtf8(place).c_str(),
                                kept.code, ToUtf8(kept.message).c_str());
        }
    }
    return true;
}

bool Snapshot::load_trees(TessaryError& error) {
    // The server's side loads on a thread of its own while the local folder is listed: on an
    // incremental pass after the last state, whose records the pages are laid over; on a full
    // pass beside the last state, which loads on a third thread and hands its records to the
    // listing (unchanged items share them). Errors count in the order local, last, server;
    // trees after the first failure stay empty, as if never asked for.
    const bool incremental = root_.start_opver > 0;
    // Cleared before any thread starts, so that an abandoned earlier load cannot stop this one.
    abandon_server_ = false;
    TessaryError last_error, server_error;
    bool last_loaded = false;
    bool server_loaded = false;
    auto load_side = [&] {
        if (incremental) {
            last_loaded = load_last_tree(last_error);
            // Called on failure as well, because the local listing may be waiting for the last
            // state and has to be released either way.
            end_last_load();
            if (!last_loaded) return;
        }
        server_loaded = load_server_tree(server_error);
    };
    auto load_last = [&] {
        last_loaded = load_last_tree(last_error);
        end_last_load();
        // Without a last state the server's result would be discarded, so its listing is told to
        // stop rather than run to its end.
        if (!last_loaded) abandon_server();
    };
    // Dropped after both threads are joined, whatever way this ends.
    struct ReuseDropper {
        // Declared before the two Joiner objects and therefore destroyed after them. The threads
        // are finished by the time the raw pointers they read are reset and the map behind them is
        // emptied.
        Snapshot& pass;
        ~ReuseDropper() {
            pass.reuse_ready_.store(nullptr);
            pass.reuse_items_.clear();
            pass.known_tree_.store(nullptr);
            pass.last_pending_ = false;
        }
    } dropper{*this};
    // Must be set before the threads start: load_last_tree publishes known_tree_ only while this
    // is true, and a listing that found it false would not wait at all.
    last_pending_ = true;
    // Joined on every way out, an exception included.
    struct Joiner {
        std::thread thread;
        void join() {
            if (thread.joinable()) thread.join();
        }
        ~Joiner() { join(); }
    };
    // With no thread to spare a part runs here, one after the other (then nothing waits).
    auto start = [](Joiner& joiner, const std::function<void()>& work) {
        // The std::thread constructor throws system_error when no thread can be started. The work
        // is then done in full before start returns false.
        try {
            joiner.thread = std::thread(work);
            return true;
        } catch (const std::system_error&) {
            work();
            return false;
        }
    };
    Joiner side, last;
    if (!incremental) start(last, load_last);
    // Only a full pass ever sets reuse_ready_. On an incremental pass a server load that waited
    // for it would be released only by abandonment or a stop.
    reuse_awaited_ = !incremental;
    if (!start(side, load_side)) reuse_awaited_ = false;
    bool loaded = load_local_tree(error);
    // Keeps the joins below from waiting for a complete server listing that can no longer be used.
    if (!loaded) abandon_server();
    last.join();
    side.join();
    if (!loaded) {
        directory_tree::clear(last_tree);
    } else if (!last_loaded) {
        // Each side wrote to its own error object, so the threads never share one. After the joins
        // the first failure in the fixed order is copied out.
        error = last_error;
        loaded = false;
    } else if (!server_loaded) {
        error = server_error;
        loaded = false;
    }
    // Resetting end_opver along with the server tree keeps the version reached by a failed pass
    // from looking like a valid result.
    if (!loaded) {
        last_items.clear();
        directory_tree::clear(server_tree);
        end_opver = 0;
    }
    return loaded;
}

// Tries up to kLocalAttempts times, each time from an empty tree and with a new loader and
// matcher. The pause grows with the attempt: 1000 ms after the first failure, 2000 ms after the
// second. A stop request is checked before each attempt.
bool Snapshot::load_local_tree(TessaryError& error) {
    for (int attempt = 1; attempt <= kLocalAttempts; ++attempt) {
        directory_tree::clear(local_tree);
        if (is_stopped()) return false;
        local_directory_loader loader(root_.row, recorder_.get());
        loader.stop_check = [this] { return is_stopped(); };
        loader.folder_opener = local_folder_opener;
        std::unique_ptr<last_state_matcher> matcher;
        // Returns false as long as the last tree has not been published, and true once the record
        // was looked up, whether or not it was replaced. The matcher is built at the first call
        // that finds a tree. The acquire load pairs with the release store in load_last_tree, so
        // the tree is seen fully built.
        loader.share_known = [this, &matcher](xfile_ptr& record) {
            const directory_tree* known = known_tree_.load(std::memory_order_acquire);
            if (!known) return false;
            if (!matcher) matcher.reset(new last_state_matcher(known));
            matcher->share(record);
            return true;
        };
        // Also ends when the last load finished without publishing a tree, since last_pending_ is
        // then false.
        loader.await_known = [this] {
            await_last([this] { return !last_pending_ || known_tree_.load(std::memory_order_acquire); });
        };
        directory_tree_ptr tree;
        loader.load(tree, error);
        // The tree decides about success, not the error object. The unreadable folders and skipped
        // places are taken over only from the attempt that succeeded.
        if (tree) {
            local_tree = tree;
            unreadable_ = loader.unreadable_folders();
            skipped_places_ = loader.skipped_places();
            return true;
        }
        sleeper(1000 * attempt);
    }
    return false;
}

bool Snapshot::cancelled(TessaryError& error) const {
    if (!is_stopped()) return false;
    error.code = kTessaryUserQuit;
    error.message = L"用户取消";
    return true;
}

bool Snapshot::load_last_tree(TessaryError& error) {
    if (cancelled(error)) return false;
    directory_tree::clear(last_tree);
    last_directory_loader loader(root_.row, recorder_.get());
    loader.stop_check = [this] { return is_stopped(); };
    directory_tree_ptr tree;
    const bool full = root_.start_opver <= 0;
    // The records by xid go to a different map in each mode. On an incremental pass they fill
    // last_items, the base that the server's pages are laid over. On a full pass they go to
    // reuse_items_, so last_items starts without them and old items cannot pass for current ones.
    loader.load(tree, full ? &reuse_items_ : &last_items, error);
    if (!tree) return false;
    last_tree = tree;
    // The local listing, still going, shares the records of unchanged entries.
    if (last_pending_) known_tree_.store(last_tree.get(), std::memory_order_release);
    // The server's listing, still going on a full pass, shares the records of unchanged items.
    if (full) {
        // Published only after the map is complete; the release store makes its contents visible
        // to the server thread, which may be waiting for it.
        reuse_ready_.store(&reuse_items_, std::memory_order_release);
        signal_reuse();
    }
    return true;
}

// The empty locked block closes a gap: a waiter holds the mutex from testing its condition until
// it sleeps, so the notification cannot fall between the two and be missed.
void Snapshot::signal_reuse() {
    { std::lock_guard<std::mutex> lock(reuse_mutex_); }
    reuse_cv_.notify_all();
}

void Snapshot::end_last_load() {
    last_pending_ = false;
    signal_reuse();
}

// ready is called with reuse_mutex_ held and must not lock it again. The wait is cut into 100 ms
// slices because a stop request does not signal the condition variable and has to be polled.
void Snapshot::await_last(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> lock(reuse_mutex_);
    while (!ready() && !is_stopped()) reuse_cv_.wait_for(lock, std::chrono::milliseconds(100));
}

// The flag reaches the server loader through its stop_check, and the signal wakes it if it is
// still waiting for the last state's records.
void Snapshot::abandon_server() {
    abandon_server_ = true;
    signal_reuse();
}


bool Snapshot::load_server_tree(TessaryError& error) {
    if (cancelled(error)) return false;
    auto record = std::make_shared<xfile>();
    record->name = root_.name;
    record->xid = root_.xid;
    record->type = 0;
    record->space_type = root_.row.space_type;
    record->role = root_.row.role;
    // emplace leaves an existing entry alone, so on an incremental pass a root record from the
    // last state wins over this one. On a full pass this is the map's starting entry.
    last_items.emplace(root_.xid, record);
    sync_path row = root_.row;
    row.opver = static_cast<std::uint64_t>(root_.start_opver);
    remote_directory_loader loader(row, recorder_.get(), row.opver);
    loader.reuse = &reuse_ready_;
    if (reuse_awaited_)
        loader.await_reuse = [this] {
            await_last([this] { return reuse_ready_.load(std::memory_order_acquire) || abandon_server_; });
        };
    // Only the listing reads the last state's map: it goes once the records are placed.
    loader.release_reuse = [this] {
        // The pointer is withdrawn before the map goes away. Swapping with a temporary destroys
        // the contents at the end of the statement.
        reuse_ready_.store(nullptr, std::memory_order_release);
        xfile_map().swap(reuse_items_);
    };
    loader.stop_check = [this] { return abandon_server_ || is_stopped(); };
    if (perform_page) loader.perform = perform_page;
    loader.sleeper = sleeper;
    directory_tree_ptr tree;
    loader.load(&last_items, tree, error);
    // Emptied on success and on failure alike; the map only serves as input to the listing.
    last_items.clear();
    if (!tree) return false;
    server_tree = tree;
    // The version the loader reached is kept for save_sync_path, which writes it as the next
    // starting point.
    end_opver = loader.max_opver;
    return true;
}

// A lone Desktop.ini still counts as empty. A folder that cannot be listed counts as not empty, so
// load goes on to the normal path and does not take the short one on a guess.
bool Snapshot::root_folder_is_empty() const {
    std::deque<xfile_ptr> folders;
    std::vector<xfile_ptr> entries;
    std::string text;
    if (!ListLocalDirectory(folders, root_path_ + L"/" + root_.name, entries, text)) return false;
    if (!folders.empty() || entries.size() >= 2) return false;
    return entries.empty() || entries[0]->name == L"Desktop.ini";
}

bool Snapshot::diff_local(const change_xfiles_ptr& changes) {
    local_files_diff differ(local_tree, last_tree);
    differ.set_stop_check([this] { return is_stopped(); });
    if (!completed_diff(differ.diff(changes, diff_error_), changes, "local")) return false;
    // A folder left out of sync is not deleted on the server because it is missing here.
    const std::vector<black_list_data> excluded = root_black_list ? root_black_list(root_.xid) : std::vector<black_list_data>();
    if (!excluded.empty() && changes) {
        // Only deletions are filtered; additions and updates inside an excluded folder stay in the
        // change set. With "/Docs/Old" excluded, a missing "/Docs/Old/a.txt" is dropped from
        // delete_files.
        for (std::vector<xfile_ptr>* list : {&changes->delete_files, &changes->delete_folders}) {
            std::vector<xfile_ptr> kept;
            for (const xfile_ptr& record : *list) {
                bool inside = false;
                for (const black_list_data& entry : excluded)
                    inside = inside || PathKey::AtOrBelow(GetGenericPath(entry.path), record->path);
                if (!inside) kept.push_back(record);
            }
            list->swap(kept);
        }
    }
    if (recorder_ && changes) recorder_->write_local_changes(*changes);
    return true;
}

bool Snapshot::diff_remote(const change_xfiles_ptr& changes) {
    remote_files_diff differ(server_tree, last_tree);
    differ.set_stop_check([this] { return is_stopped(); });
    const bool completed = differ.diff(changes, diff_error_);
    // Put back before the result is looked at, so the handed-over tree is whole again even after
    // an early end. The order is reversed because a later detach may have taken an ancestor: if
    // "/a/b" was set aside first and "/a" second, "/a" has to return first to give "/a/b" its
    // parent.
    for (auto it = set_aside_.rbegin(); it != set_aside_.rend(); ++it) directory_tree::restore_node(*it);
    set_aside_.clear();
    if (!completed_diff(completed, changes, "server")) return false;
    if (changes) leave_skipped_places_alone(*changes);
    if (recorder_ && changes) recorder_->write_server_changes(*changes);
    return true;
}

// Passes a finished difference through. For an unfinished one it logs the stored error, empties
// the change set and returns false.
bool Snapshot::completed_diff(bool completed, const change_xfiles_ptr& changes, const char* side) {
    if (completed) return true;
    LogTools::WriteLogA("Snapshot: the %s difference of root %llu ended early: %d %s", side,
                        static_cast<unsigned long long>(root_.xid), diff_error_.code,
                        ToUtf8(diff_error_.message).c_str());
    // Nothing of a partial difference goes on.
    if (changes) *changes = change_xfiles();
    return false;
}

// Removes server changes at or below places where a link or special file stands locally, and
// reports one record per place in left_alone.
void Snapshot::leave_skipped_places_alone(change_xfiles& changes) {
    std::set<std::wstring> found;
    for (const std::wstring& place : skipped_places_) {
        xfile_ptr shown;
        for (std::vector<xfile_ptr>* list : {&changes.add_folders, &changes.add_files, &changes.update_files,
                                             &changes.update_folders, &changes.delete_files, &changes.delete_folders}) {
            std::vector<xfile_ptr> kept;
            for (const xfile_ptr& record : *list) {
                if (!PathKey::AtOrBelow(place, record->path)) {
                    // The first hit is taken, then replaced once by the record of the place
                    // itself, recognised by its equal path length. For place "/a" with hits "/a/x"
                    // and then "/a", the one reported is "/a".
                    kept.push_back(record);
                } else if (!shown || (record->path.size() == place.size() && shown->path.size() != place.size())) {
                    shown = record;
                }
            }
            list->swap(kept);
        }
        if (!shown) continue;
        const std::wstring key = platform::AsciiLower(place) + L":" + std::to_wstring(shown->xid);
        // Noted before the check for an earlier report, so that a place which is merely still
        // blocked stays remembered. "/Docs" with xid 7 gives the key "/docs:7".
        found.insert(key);
        std::lock_guard<std::mutex> lock(g_left_alone_lock);
        if (g_left_alone[root_.xid].count(key)) continue;
        LogTools::WriteLogW(L"服务端项%ls的本地位置是符号链接或特殊文件，不同步该项",
                            GetGenericPath(root_path_ + shown->path).c_str());
        changes.left_alone.push_back(shown);
    }
    std::lock_guard<std::mutex> lock(g_left_alone_lock);
    // Replaces the old set instead of adding to it, so a place without a hit in this pass is
    // forgotten and would be reported anew later.
    g_left_alone[root_.xid].swap(found);
}

void Snapshot::deal_black_list() {
    if (!root_black_list) return;
    for (const black_list_data& entry : root_black_list(root_.xid)) {
        const std::wstring path = GetGenericPath(entry.path);
        LogTools::WriteLogW(L"deal black list data : root_xid = %llu, xid = %llu, path = %ls",
                            static_cast<unsigned long long>(entry.root_xid), static_cast<unsigned long long>(entry.xid),
                            path.c_str());
        xfile record;
        record.name = entry.name;
        record.xid = entry.xid;
        record.path = path;
        for (const directory_tree_ptr& tree : {local_tree, last_tree, server_tree}) {
            if (!tree) continue;
            directory_tree::detached taken;
            // After the handover, nodes of the server tree are only set aside, and diff_remote
            // restores them. Before the handover, and in the other two trees, they are removed for
            // good.
            if (tree == server_tree && server_tree_handed_over_) {
                if (directory_tree::detach_node(tree, path, taken)) set_aside_.push_back(taken);
            } else {
                directory_tree::remove_node(tree, record);
            }
        }
    }
}

// Moves records whose full local path filter_check accepts out of the change lists and hands them
// to the recorder. Without a filter_check the lists stay untouched and an empty ignore list is
// recorded.
void Snapshot::filter_ignored_changes(bool is_local, const change_xfiles_ptr& changes) {
    if (!changes) return;
    std::vector<xfile_ptr> ignored;
    for (std::vector<xfile_ptr>* list : {&changes->add_folders, &changes->add_files, &changes->update_files,
                                         &changes->delete_files, &changes->delete_folders}) {
        if (!filter_check) break;
        std::vector<xfile_ptr> kept;
        for (const xfile_ptr& record : *list) {
            // The filter sees the path on disk: root "D:/sync" and record "/a/b.tmp" give
            // "D:/sync/a/b.tmp".
            if (filter_check(GetGenericPath(root_path_ + record->path)))
                ignored.push_back(record);
            else
                kept.push_back(record);
        }
        list->swap(kept);
    }
    if (!recorder_) return;
    if (is_local)
        recorder_->write_local_ignore(ignored);
    else
        recorder_->write_server_ignore(ignored);
}

directory_tree_ptr Snapshot::build_remote_path_tree(TessaryError&) {
    // From here on clear skips the tree and deal_black_list detaches its nodes instead of removing
    // them. Both the caller and this object refer to the same tree, not to a copy.
    server_tree_handed_over_ = true;
    return server_tree;
}

// Needs a load that reached the server, because end_opver is set there. The database is written
// first; if that fails, start_opver and the registry keep their old version and the next pass
// starts from the same point.
bool Snapshot::save_sync_path(TessaryError& error) {
    sync_path row = root_.row;
    row.opver = end_opver;
    if (!update_sync_path(row, error)) return false;
    root_.start_opver = static_cast<std::int64_t>(end_opver);
    // The database holds the new op version: a registry without the root's row only leaves its
    // error in the record.
    sync_repertory_manager* registry = sync_repertory_manager::instance();
    if (registry && !registry->update_sync_path(row, error)) {
        LogTools::WriteLogA("Snapshot: the registry did not take the op version of root %s: %d %s", row.xid.c_str(),
                            error.code, ToUtf8(error.message).c_str());
    }
    return true;
}

}  // namespace filesystem
}  // namespace tessary
