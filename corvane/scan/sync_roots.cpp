/*
 * Reads the registered share roots and the server's paged list, sorts the differences into lists
 * and then carries them out one root at a time. The order is fixed: missing folders are restored,
 * new roots added, vanished ones removed, then names and roles follow the server. A step that
 * returns false ends the run, and the next call works out the differences again from the database
 * and the disk. For this reason the steps write the database row before they touch the folder, or
 * put it back when the folder could not follow.
 */
#include "corvane/scan/sync_roots.h"

#include <chrono>
#include <thread>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/xfile.h"
#include "corvane/scan/Snapshot.h"
#include "corvane/scan/directory_loader.h"
#include "corvane/scan/files_diff.h"
#include "corvane/scan/last_directory_loader.h"
#include "corvane/scan/server_name.h"
#include "src/user_db/db_functions.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/server_api.h"

namespace tessary {
namespace filesystem {

namespace {

// Both the page size asked for and the mark of the last page: a page with fewer entries ends the
// list.
const int kSharePageMax = 50;
const int kRenameTries = 5;

ErrorNo perform_share_root_page(const remote_api::share_root_page& page, std::string& text) {
    remote_api::share_root_page_request request(page);
    const ErrorNo result = request.perform();
    if (result == Err_None) text = request.result();
    return result;
}

// The folder changes below run between this call and call_remove_filter with the same folder, on
// success and on failure alike, so that no folder stays in the filter. Without the hooks both do
// nothing.
void call_add_filter(const sync_root_hooks& hooks, const std::wstring& folder) {
    if (hooks.add_filter) hooks.add_filter(GetGenericPath(folder));
}

void call_remove_filter(const sync_root_hooks& hooks, const std::wstring& folder) {
    if (hooks.remove_filter) hooks.remove_filter(GetGenericPath(folder), false);
}

void pause(const sync_root_hooks& hooks, int ms) {
    if (hooks.sleeper)
        hooks.sleeper(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// true when the root's own folder is left out of sync.
bool own_folder_excluded(const sync_root_hooks& hooks, const sync_path& root) {
    // Without a black list hook no root counts as excluded. An entry whose xid equals its root_xid
    // stands for the root itself; other entries do not matter here.
    if (!hooks.root_black_list) return false;
    for (const black_list_data& entry : hooks.root_black_list(parse_xid_text(root.xid)))
        if (entry.xid == entry.root_xid) return true;
    return false;
}

std::wstring fold(std::wstring text) {
    MakeLowerW(text);
    return text;
}

bool load_db_roots(sync_root_changes& changes, TessaryError& error) {
    std::vector<sync_path> rows;
    if (!load_sync_paths(error, rows)) return false;
    // Rows of other space types must stay out: the share list does not name them, so compare would
    // take them for removed roots.
    for (const sync_path& row : rows)
        if (row.space_type == 1) changes.db_roots.emplace(row.xid, std::make_shared<sync_path>(row));
    return true;
}

// One failed page fails the whole load. A partial list must not reach compare, where each
// registered root of the unread pages would look removed and could lose its folder.
bool load_server_roots(sync_root_changes& changes, const sync_root_hooks& hooks, TessaryError& error) {
    remote_api::share_root_page page;
    page.xid = CUserContext::GetInstance().getUserInfo().share_home;
    page.sortBy = 1;
    page.order = 1;
    page.pageMax = kSharePageMax;
    char url[1024] = {0};
    server_api::make_url(url, sizeof(url), GLobalData::GetInstance().GetApiHost().c_str(),
                         server_api::info_xfile_share_root_list_api, GLobalData::GetInstance().IsUseHttps());
    page.set_url(url);
    std::wstring public_box = hooks.sync_dir_root.empty() ? ClientContext::GetInstance().sync_dir_root() : hooks.sync_dir_root;
    AppendPath(public_box, L"public_box");
    // The end shows only in a short page: 120 roots take three requests (50, 50, 20), and 100
    // roots take three as well (50, 50, 0).
    for (page.pageIdx = 0;; ++page.pageIdx) {
        std::string text;
        ErrorNo result = hooks.perform_page ? hooks.perform_page(page, text) : perform_share_root_page(page, text);
        Json::Value reply;
        if (result == Err_None && !JsonHlp::ParseStrict(text, reply)) result = Err_DataInvalid;
        if (result != Err_None) {
            error.code = kTessaryNetwork;
            error.message = L"网络错误";
            error.detail = result;
            return false;
        }
        // The type is checked first because JsonCpp does not allow a member lookup by name on an
        // array or a plain value. A reply without a "data" array counts as an empty page and ends
        // the paging.
        const Json::Value& data = reply.isObject() ? reply["data"] : Json::Value::nullSingleton();
        const Json::ArrayIndex count = data.isArray() ? data.size() : 0;
        for (Json::ArrayIndex i = 0; i < count; ++i) {
            xfile item;
            item.space_type = 1;
            xfile::from_server_json(item, data[i]);
            // An entry skipped here is in neither server_roots nor held, so a registered root
            // whose role fell to 0 is handled as removed. It still counts towards the page size,
            // which is taken from the raw array.
            if (item.status != 0 || item.role < 1) continue;
            auto root = std::make_shared<sync_path>();
            root->xid = std::to_string(item.xid);
            root->local_path = public_box;
            root->name = item.name;
            root->space_type = 1;
            root->role = item.role;
            // A new root starts at version 0. The rows that rename_root and the role update write
            // come from this object too and carry the same 0.
            root->opver = 0;
            if (!is_safe_server_name(item.name)) {
                // Listed, but the name cannot be a folder: nothing is made, moved or deleted.
                LogTools::WriteLogA("共享根目录名称不能作为本地路径,不处理: xid %s, 名称 \"%s\"", root->xid.c_str(),
                                    LogTools::LogInput(ToUtf8(item.name)).c_str());
                // Being in held keeps a registered root out of the removed list in compare.
                changes.held.emplace(root->xid, root);
                continue;
            }
            changes.server_roots.emplace(root->xid, root);
        }
        if (count < static_cast<Json::ArrayIndex>(kSharePageMax)) return true;
    }
}

// Two share roots whose names differ at most in letter case would share one folder: of each
// such group one keeps its folder (a root already registered, else the smallest xid) and the
// others are left as they are.
void hold_name_clashes(sync_root_changes& changes) {
    // Grouped by lower-case name, so "Docs" and "docs" meet in one group; groups of one are passed
    // over.
    std::map<std::wstring, std::vector<sync_path_ptr>> by_name;
    for (const auto& entry : changes.server_roots) by_name[fold(entry.second->name)].push_back(entry.second);
    for (auto& group : by_name) {
        if (group.second.size() < 2) continue;
        sync_path_ptr keep;
        for (const sync_path_ptr& root : group.second) {
            const bool registered = changes.db_roots.count(root->xid) != 0;
            const bool keep_registered = keep && changes.db_roots.count(keep->xid) != 0;
            // A registered root beats an unregistered one, and between equals the smaller number
            // wins. With "Docs" 12 registered and "docs" 7 not, 12 stays; with neither registered,
            // 7 does. The xids are compared as numbers, since as text "10" would come before "9".
            if (!keep || (registered && !keep_registered) ||
                (registered == keep_registered && parse_xid_text(root->xid) < parse_xid_text(keep->xid)))
                keep = root;
        }
        // The group has its own pointers to the roots, so erasing them from server_roots during
        // the loop does not disturb it.
        for (const sync_path_ptr& root : group.second) {
            if (root == keep) continue;
            LogTools::WriteLogA("共享根目录与xid %s 同名(仅大小写不同),不处理: xid %s, 名称 \"%s\"", keep->xid.c_str(),
                                root->xid.c_str(), LogTools::LogInput(ToUtf8(root->name)).c_str());
            changes.server_roots.erase(root->xid);
            changes.held.emplace(root->xid, root);
        }
    }
}

// Sorts the roots into the work lists and changes nothing on disk or in the database. One root can
// be in two lists, for example missing_local and name_changed.
void compare(sync_root_changes& changes, const sync_root_hooks& hooks, TessaryError& error) {
    for (const auto& entry : changes.server_roots)
        if (!changes.db_roots.count(entry.first) && !own_folder_excluded(hooks, *entry.second))
            changes.added.push_back(entry.second);
    for (const auto& entry : changes.db_roots)
        if (!changes.server_roots.count(entry.first) && !changes.held.count(entry.first))
            changes.removed.push_back(entry.second);
    for (const auto& entry : changes.server_roots) {
        auto db = changes.db_roots.find(entry.first);
        if (db == changes.db_roots.end()) continue;
        // The name goes first: when name and role both differ, the root is listed for renaming
        // alone, and rename_root writes the server's row with the new role in it.
        if (entry.second->name != db->second->name)
            changes.name_changed.emplace_back(entry.second, db->second);
        else if (entry.second->role != db->second->role)
            changes.role_changed.emplace_back(entry.second, db->second);
    }
    for (const auto& entry : changes.db_roots) {
        std::string text;
        // Negative means that the check failed, 0 that the folder is absent. The two must be kept
        // apart, because a root listed as missing gets its snapshot table cleared.
        const int exists = IsPathExist(text, root_local_folder(*entry.second));
        if (exists < 0) {
            error.code = kTessaryFileSystem;
            error.message = AnsiToUnicode(text);
            break;
        }
        if (exists == 0 && !own_folder_excluded(hooks, *entry.second)) changes.missing_local.push_back(entry.second);
    }
}

// The folder is gone but the rows of its last state remain; against an empty folder they would all
// differ. So the table is emptied and opver set to 0 before the folder is made. If a step fails
// the folder is still absent, and the next call finds the root missing again.
bool restore_root_folder(const sync_path& root, const sync_root_hooks& hooks, TessaryError& error) {
    const std::wstring folder = root_local_folder(root);
    call_add_filter(hooks, folder);
    bool ok = clear_table(error, root.xid);
    if (ok) {
        sync_path fresh = root;
        fresh.opver = 0;
        ok = update_sync_path(fresh, error);
    }
    if (ok) ok = CreateDirsEx(folder, error);
    call_remove_filter(hooks, folder);
    return ok;
}

// The row is written first. If the folder then cannot be made, the root is registered without one,
// and the next call picks it up through missing_local instead of added.
bool add_root(const sync_path& root, const sync_root_hooks& hooks, TessaryError& error) {
    if (!add_sync_path(root, error)) return false;
    const std::wstring folder = root_local_folder(root);
    call_add_filter(hooks, folder);
    bool ok = CreateDirsEx(folder, error);
    if (!ok) {
        // One second try after two seconds; if that fails too, the call waits four more seconds
        // and gives up.
        pause(hooks, 2000);
        ok = CreateDirsEx(folder, error);
        if (!ok) pause(hooks, 4000);
    }
    call_remove_filter(hooks, folder);
    return ok;
}

// true when the root's folder holds something the last state does not: a file or folder
// added or changed since the last sync. Also true when that cannot be told.
bool has_unsynchronised(const sync_path& root) {
    std::string text;
    // No folder, so nothing local can be lost. A failed check goes on to the comparison instead.
    if (IsPathExist(text, root_local_folder(root)) == 0) return false;
    // A separate error object keeps failures of this check from the caller. They show as a missing
    // tree or a failed diff, and both answer true, which keeps the folder.
    TessaryError error;
    directory_tree_ptr local, last;
    local_directory_loader local_loader(root, nullptr);
    local_loader.load(local, error);
    last_directory_loader last_loader(root, nullptr);
    last_loader.load(last, nullptr, error);
    if (!local || !last) return true;
    auto changes = std::make_shared<change_xfiles>();
    if (!local_files_diff(local, last).diff(changes, error)) return true;
    // Local deletions are not asked about: deleting the folder loses nothing that is already gone
    // from it.
    return !changes->add_files.empty() || !changes->add_folders.empty() || !changes->update_files.empty();
}

bool remove_root(const sync_path& root, const sync_root_hooks& hooks, TessaryError& error) {
    // Must come before the row is removed, since the comparison reads the root's last state from
    // the database.
    const bool keep_folder = has_unsynchronised(root);
    if (!remove_sync_path(error, std::make_shared<sync_path>(root))) return false;
    const std::wstring folder = root_local_folder(root);
    if (keep_folder) {
        LogTools::WriteLogA("共享根目录已不在服务器列表中,但本地有未同步的内容,保留目录:%s", ToUtf8(folder).c_str());
        return true;
    }
    call_add_filter(hooks, folder);
    FsErrorInfo failure;
    // The row is already gone, so later calls do not list this root and what is left of the folder
    // stays. The reason is put into error, yet the result is true and the remaining roots are
    // still handled.
    if (!RemoveFolderExcept(folder, &failure)) {
        pause(hooks, 2000);
        error.code = failure.code;
        error.message = AnsiToUnicode(failure.message);
    }
    call_remove_filter(hooks, folder);
    return true;
}

// The stored paths begin with the root's name, so a rename from "Docs" to "Team" moves the rows
// from "/Docs" to "/Team". Returns 0 on success.
int move_snapshot_rows(const sync_path& from, const sync_path& to, const std::shared_ptr<db_table>& table,
                       std::string& text) {
    snapshot_folder_move move;
    move.old_folder = std::make_shared<xfile>();
    move.old_folder->path = L"/" + from.name;
    move.old_folder->name = from.name;
    move.new_folder = std::make_shared<xfile>();
    move.new_folder->path = L"/" + to.name;
    move.new_folder->name = to.name;
    move.table = table;
    return rename_snapshot_folder(text, move);
}

// Puts a root's row back after a rename that did not happen; the caller's error stands, so a
// failure here is logged.
void restore_sync_path(const sync_path& db) {
    TessaryError error;
    if (!update_sync_path(db, error)) {
        LogTools::WriteLogA("sync roots: the row of root %s was not put back: %d %s", db.xid.c_str(), error.code,
                            ToUtf8(error.message).c_str());
    }
}

// Row, snapshot rows and folder must carry the same name. They are changed in that order, and when
// the folder cannot follow, the first two are put back.
bool rename_root(const sync_path& server, const sync_path& db, const sync_root_hooks& hooks, TessaryError& error) {
    std::shared_ptr<db_table> table = get_user_db_table(user_db_holder::instance(), db.xid);
    if (!table) {
        // Without its snapshot table the rows could not follow the new name.
        error.code = kTessaryTableMissing;
        error.message = L"没有找到数据表：" + FromUtf8(db.xid);
        return false;
    }
    if (!update_sync_path(server, error)) return false;
    std::string text;
    if (move_snapshot_rows(db, server, table, text) != 0) {
        restore_sync_path(db);
        return false;
    }
    const std::wstring old_folder = root_local_folder(db);
    const std::wstring new_folder = root_local_folder(server);
    call_add_filter(hooks, old_folder);
    call_add_filter(hooks, new_folder);
    bool renamed = false;
    std::string exists_text;
    // A change of letter case alone, "docs" to "Docs", finds the new folder present on a
    // case-insensitive disk because it is the old one; folded_equal lets that rename through.
    if (IsPathExist(exists_text, new_folder) == 1 && !folded_equal(old_folder, new_folder)) {
        // Another folder holds the new name already: it is not replaced.
        error.code = kTessaryFileSystem;
        error.message = L"目标目录已存在:" + new_folder;
    } else {
        // Up to five tries with 100 ms after each failed one, so a folder held open briefly by
        // another program can still be renamed.
        for (int attempt = 0; attempt < kRenameTries && !renamed; ++attempt) {
            renamed = RenameInPlace(old_folder, server.name, error);
            if (!renamed) pause(hooks, 100);
        }
    }
    if (!renamed) {
        // Back to the old name, so that the next round tries again instead of making an
        // empty folder beside the old one.
        std::string back_text;
        // The same move with the two rows swapped.
        if (move_snapshot_rows(server, db, table, back_text) != 0)
            LogTools::WriteLogA("sync roots: the rows of root %s were not moved back: %s", db.xid.c_str(), back_text.c_str());
        restore_sync_path(db);
    }
    call_remove_filter(hooks, old_folder);
    call_remove_filter(hooks, new_folder);
    return renamed;
}

}  // namespace

// Hooks left empty have a fallback in the code above: real waits, real page requests and the
// client's sync folder. Without filter hooks the filter calls are skipped.
sync_root_hooks default_sync_root_hooks() {
    sync_root_hooks hooks;
    hooks.root_black_list = read_root_black_list;
    return hooks;
}

std::wstring root_local_folder(const sync_path& root) {
    std::wstring folder = root.local_path;
    AppendPath(folder, root.name);
    return folder;
}

bool prepare_sync_roots(TessaryError& error, const sync_root_hooks& hooks) {
    error.code = 0;
    sync_root_changes changes;
    if (!load_db_roots(changes, error)) return false;
    if (!load_server_roots(changes, hooks, error)) return false;
    // Must run before compare, which needs the final split between server_roots and held.
    hold_name_clashes(changes);
    compare(changes, hooks, error);
    // Restoring comes before renaming, so a renamed root whose folder is missing has a folder
    // under its old name for rename_root to move.
    for (const sync_path_ptr& root : changes.missing_local)
        if (!restore_root_folder(*root, hooks, error)) return false;
    for (const sync_path_ptr& root : changes.added)
        if (!add_root(*root, hooks, error)) return false;
    // Removal comes before the renames, so that a name given up by a removed root can be free for
    // another one.
    for (const sync_path_ptr& root : changes.removed)
        if (!remove_root(*root, hooks, error)) return false;
    for (const auto& pair : changes.name_changed)
        if (!rename_root(*pair.first, *pair.second, hooks, error)) return false;
    for (const auto& pair : changes.role_changed)
        if (!update_sync_path(*pair.first, error)) return false;
    return true;
}

}  // namespace filesystem
}  // namespace tessary
