#pragma once
// Brings the share roots of the account database and the folders under "public_box" in line
// with the server's list of share roots.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/TessaryError.h"
#include "src/user_db/db_tables.h"
#include "vaultlink/ErrorNo.h"
#include "vaultlink/Info/SnapshotPage.h"

namespace tessary {
namespace filesystem {

typedef std::shared_ptr<sync_path> sync_path_ptr;

// What the preparation uses of its neighbours; the orchestrator adds the change filter's
// operations to the defaults for each preparation.
struct sync_root_hooks {
    std::function<void(const std::wstring& path)> add_filter;                // pushBack_filter
    std::function<void(const std::wstring& path, bool early)> remove_filter;  // remove_filter
    std::function<std::vector<black_list_data>(std::uint64_t root_xid)> root_black_list;
    std::function<void(int milliseconds)> sleeper;
    // One share-root page request (tests replace it).
    std::function<ErrorNo(const remote_api::share_root_page& page, std::string& text)> perform_page;
    // The sync directory's root folder; empty: ClientContext's.
    std::wstring sync_dir_root;
};

// The hooks without a change filter: the black list from the account database, real waits.
sync_root_hooks default_sync_root_hooks();

struct sync_root_changes {
    std::map<std::string, sync_path_ptr> db_roots;
    std::map<std::string, sync_path_ptr> server_roots;
    std::vector<sync_path_ptr> added;
    std::vector<sync_path_ptr> removed;
    std::vector<sync_path_ptr> missing_local;
    std::vector<std::pair<sync_path_ptr, sync_path_ptr>> name_changed;  // (server, database)
    std::vector<std::pair<sync_path_ptr, sync_path_ptr>> role_changed;
    std::map<std::string, sync_path_ptr> held;  // listed roots left as they are (see sync_roots.cpp)
};

bool prepare_sync_roots(TessaryError& error, const sync_root_hooks& hooks);

// The root's folder: local_path joined with name.
std::wstring root_local_folder(const sync_path& root);

}  // namespace filesystem
}  // namespace tessary
