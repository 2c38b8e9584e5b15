#pragma once
// Root look-ups over the "sync_path" rows of the held account database, standing in for the
// runner context: the root containing a path, and the path below the folder holding the root.
#include <memory>
#include <string>
#include <vector>

#include "corvane/OverLayIconMgr/OverLayIconMgr.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "src/user_db/db_functions.h"

namespace overlay_rig {

struct RootEntry {
    std::string xid;
    std::wstring holder;  // overlay form of the folder holding the root folder
    std::wstring folder;  // overlay form of the root folder
};

inline const RootEntry* FindRoot(const std::vector<RootEntry>& roots, const std::wstring& key) {
    for (const auto& r : roots) {
        if (key == r.folder || RizoDaduCommonFunc::IsSubPath(r.folder, key)) return &r;
    }
    return nullptr;
}

// The host over the roots in the database now; also returns the roots' full local paths.
inline OverlayHost RootsFromDatabase(std::vector<std::wstring>* root_folders = nullptr) {
    TessaryError err;
    std::vector<sync_path> rows;
    load_sync_paths(err, rows);
    auto roots = std::make_shared<std::vector<RootEntry>>();
    for (const auto& row : rows) {
        std::wstring holder = row.local_path;
        if (!holder.empty() && holder.back() != L'/') holder.push_back(L'/');
        if (root_folders) root_folders->push_back(holder + row.name);
        roots->push_back({row.xid, OverLayIconMgr::ToOverlayForm(holder),
                          OverLayIconMgr::ToOverlayForm(holder + row.name)});
    }
    OverlayHost host;
    host.table_name_by_local_path = [roots](const std::wstring& key) {
        const RootEntry* r = FindRoot(*roots, key);
        return r ? r->xid : std::string();
    };
    host.table_name = [](const std::string& key) { return key; };
    host.root_relative_path = [roots](const std::wstring& key) {
        const RootEntry* r = FindRoot(*roots, key);
        return r ? key.substr(r->holder.size()) : std::wstring();
    };
    return host;
}

}  // namespace overlay_rig
