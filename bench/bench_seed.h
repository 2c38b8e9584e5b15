#pragma once
// Seeding for the sync benchmarks. The server side: folders of files made at once through the
// stand-in's admin bulk create. The last synchronised state of a root as a finished first sync leaves it, written without
// running the 100,000 downloads: one row per item of the server's tree, made the way the down
// runners make theirs (task data from the server record, the local modification time, role 5
// in the personal space), and the op version the server load reached.
#include <boost/any.hpp>
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "corvane/planning/TaskHandler.h"
#include "corvane/scan/directory_loader.h"
#include "corvane/scan/remote_directory_loader.h"
#include "src/user_db/db_functions.h"
#include "tests/support/sync_rig.h"

namespace bench {

// Folders prefix0.. in the personal space's home folder, each with files f0.. of the content;
// each made folder's index goes to made (when given), for the local copies.
inline void BulkCreate(const corvane_test::SyncDevice& dev, const std::string& prefix, int folders,
                       int files_per_folder, const std::string& content,
                       const std::function<void(int folder)>& made = nullptr) {
    corvane_test::AdminActor admin = dev.SameUserElsewhere();
    Json::Value body;
    body["type"] = "folder";
    body["prefix"] = prefix;
    body["count"] = folders;
    body["parent_xid"] = Json::UInt64(dev.cage_home());
    const Json::Value xids = admin.Call("/items/bulk", body)["xids"];
    for (Json::ArrayIndex i = 0; i < xids.size(); ++i) {
        Json::Value files;
        files["type"] = "file";
        files["content"] = content;
        files["prefix"] = "f";
        files["count"] = files_per_folder;
        files["parent_xid"] = xids[i];
        admin.Call("/items/bulk", files);
        if (made) made(static_cast<int>(i));
    }
}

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

// A root in sync over folders d0.. of files f0.. (content "x"): made on the server, written
// locally, and the last state seeded. Rows written, or -1 with error filled.
inline long SeedSyncedFolders(corvane_test::SyncDevice& dev, int folders, int files_per_folder, std::string& error) {
    BulkCreate(dev, "d", folders, files_per_folder, "x", [&](int i) {
        for (int f = 0; f < files_per_folder; ++f)
            corvane_test::WriteFile(dev.Local("d" + std::to_string(i) + "/f" + std::to_string(f)), "x");
    });
    return SeedLastState(dev.PrivateRoot(), dev.cage_home(), error);
}

}  // namespace bench
