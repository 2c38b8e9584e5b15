#pragma once
// The last synchronised state of a root as a finished first sync leaves it, written without
// running the 100,000 downloads: one row per item of the server's tree, made the way the down
// runners make theirs (task data from the server record, the local modification time, role 5
// in the personal space), and the op version the server load reached.
#include <boost/any.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "corvane/planning/TaskHandler.h"
#include "corvane/scan/directory_loader.h"
#include "corvane/scan/remote_directory_loader.h"
#include "src/user_db/db_functions.h"

namespace bench {

// Rows written, or -1 with error filled.
inline long SeedLastState(const sync_path& root, std::uint64_t root_xid, std::string& error) {
    using namespace tessary::filesystem;
    TessaryError e;
    directory_tree_ptr local_tree;
    local_directory_loader local_loader(root, nullptr);
    local_loader.load(local_tree, e);
    auto root_record = std::make_shared<xfile>();
    root_record->xid = root_xid;
    root_record->name = root.name;
    xfile_map items{{root_xid, root_record}};
    remote_directory_loader loader(root, nullptr, 0);
    directory_tree_ptr server_tree;
    loader.load(&items, server_tree, e);
    if (!server_tree || !local_tree) {
        error = "seeding load failed: " + ToUtf8(e.message);
        return -1;
    }
    change_xfiles found;
    directory_tree::walk(server_tree, [&](const directory_node_ptr& n) {
        if (n->record->xid != root_xid) found.add(n->record);  // the root has no row
        return true;
    });
    TaskDataList tasks;
    BuildTasksFromChanges(root.xid, found, false, tasks);
    std::vector<boost::any> rows;
    rows.reserve(tasks.size());
    for (const CTaskDataPtr& task : tasks) {
        if (auto local = directory_tree::find_node(local_tree, task->path)) task->lastmodifytime = local->record->mtime;
        if (task->space_type == 0) task->role = 5;
        rows.push_back(boost::any(TaskDataToXFile(*task)));
    }
    sync_path seeded = root;
    seeded.opver = loader.max_opver;
    if (!insert_rows_in_transaction(root.xid, e, rows) || !update_sync_path(seeded, e)) {
        error = "rows not written: " + ToUtf8(e.message);
        return -1;
    }
    return static_cast<long>(rows.size());
}

}  // namespace bench
