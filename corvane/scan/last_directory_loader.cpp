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
    std::vector<xfile_ptr> records;
    if (!select_snapshot_records(records, sync_root.xid, error)) {
        directory_tree::clear(tree);
        return;
    }
    if (is_stopped()) return quit();
    // The rows come in SQLite's order, which is ours unless a path holds characters above
    // U+FFFF next to U+E000..U+FFFF; only then is a sort needed.
    auto less = [](const xfile_ptr& a, const xfile_ptr& b) { return xfile_path_less(*a, *b); };
    if (!std::is_sorted(records.begin(), records.end(), less)) std::stable_sort(records.begin(), records.end(), less);
    if (recorder) recorder->write_last_snapshot(records);
    if (!directory_tree::add_nodes(error, tree, records, [this] { return is_stopped(); })) {
        if (is_stopped()) return quit();
        if (items) items->clear();
        directory_tree::clear(tree);
        return;
    }
    if (is_stopped()) return quit();
    if (items) add_by_xid(*items, records);
    out = tree;
}

void add_by_xid(xfile_map& items, const std::vector<xfile_ptr>& records) {
    // In ascending xid each entry goes in at the end hint; of equal xids the first record in
    // the given order stays, as emplace one after another would keep it.
    std::vector<const xfile_ptr*> by_xid;
    by_xid.reserve(records.size());
    for (const xfile_ptr& record : records) by_xid.push_back(&record);
    std::stable_sort(by_xid.begin(), by_xid.end(),
                     [](const xfile_ptr* a, const xfile_ptr* b) { return (*a)->xid < (*b)->xid; });
    for (const xfile_ptr* record : by_xid) {
        const std::uint64_t xid = (*record)->xid;
        if (items.empty() || items.rbegin()->first < xid)
            items.emplace_hint(items.end(), xid, *record);
        else
            items.emplace(xid, *record);
    }
}

}  // namespace filesystem
}  // namespace tessary
