#include "corvane/scan/last_directory_loader.h"

#include <algorithm>

#include "common/PathHelper.h"
#include "src/user_db/db_functions.h"

namespace tessary {
namespace filesystem {

last_directory_loader::~last_directory_loader() = default;

directory_tree_ptr last_directory_loader::make_root_tree(TessaryError& error) {
    auto tree = std::make_shared<directory_tree>();
    auto record = std::make_shared<xfile>();
    record->name = sync_root.name;
    record->path = GetGenericPath(relative_path(root_folder()));
    record->type = 0;
    record->role = sync_root.role;
    record->space_type = sync_root.space_type;
    record->xid = parse_xid_text(sync_root.xid);
    if (!directory_tree::add_node(error, tree, record)) {
        directory_tree::clear(tree);
        return directory_tree_ptr();
    }
    return tree;
}

void last_directory_loader::load(directory_tree_ptr& out, xfile_map* items, TessaryError& error) {
    out.reset();
    directory_tree_ptr tree = make_root_tree(error);
    if (!tree) return;
    auto quit = [&] {
        directory_tree::clear(tree);
        error.code = kTessaryUserQuit;
        error.message = L"用户退出";
    };
    std::vector<boost::any> rows;
    if (!select_all_rows(rows, sync_root.xid, error)) {
        directory_tree::clear(tree);
        return;
    }
    if (is_stopped()) return quit();
    std::vector<xfile_ptr> records;
    records.reserve(rows.size());
    for (const boost::any& row : rows) {
        if (const snapshot_row_ptr* record = boost::any_cast<snapshot_row_ptr>(&row))
            if (*record) records.push_back(*record);
    }
    rows.clear();
    std::sort(records.begin(), records.end(), [](const xfile_ptr& a, const xfile_ptr& b) { return xfile_path_less(a, b); });
    if (recorder) recorder->write_last_snapshot(records);
    for (const xfile_ptr& record : records) {
        if (items) items->emplace(record->xid, record);
        if (!directory_tree::add_node(error, tree, record)) {
            if (items) items->clear();
            directory_tree::clear(tree);
            return;
        }
        if (is_stopped()) return quit();
    }
    out = tree;
}

}  // namespace filesystem
}  // namespace tessary
