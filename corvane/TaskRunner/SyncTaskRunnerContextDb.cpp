// Snapshot-row operations of the runner context and the rebuild of its root index from the
// account database.
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "src/user_db/db_functions.h"

using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

namespace {

const char kSource[] = "SyncTaskRunnerContext";

void Report(const std::string& message, const char* function, int line) {
    LogTools::WriteErrorReportA(message, kSource, function, line);
}

}  // namespace

// Switches the context to another account database and refills roots_ from its sync_path table.
// The table is read without lock_, so other users of the context are not held up by the query;
// lock_ is taken once to swap the pointer and once more to publish the rows. A failed read is
// reported and leaves roots_ empty.
void CTaskRunnerContext::InitDB(user_db* database) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The same pointer again keeps the index as it is; the table is not read a second time.
        if (database == database_) return;
        database_ = database;
        // Cleared in the same locked step as the pointer swap, so roots of the former database are
        // not seen next to the new pointer.
        roots_.Clear();
    }
    // Null detaches the context: the index stays empty and nothing is reported.
    if (!database) return;
    std::string error;
    std::vector<boost::any> rows;
    const std::shared_ptr<db_table> table = database->get_table(g_table_sync_path);
    if (!table) {
        error = std::string("没有找到 ") + g_table_sync_path + " 表";
    } else if (sqlit_warpper::is_error_code(table->locked_select_all(rows, error))) {
        // From here on a non-empty text is the only sign of failure, so an error code without a
        // text gets one.
        if (error.empty()) error = "read sync_path failed";
    } else {
        // Text left behind by a successful read would otherwise count as a failure in the test
        // below.
        error.clear();
    }
    if (!error.empty()) {
        Report(error, "CTaskRunnerContext::InitDB", __LINE__);
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Another InitDB call may have switched databases during the read; these rows would then
    // belong to the wrong account and are dropped.
    if (database_ != database) return;
    for (const boost::any& row : rows) {
        // The rows hold sync_path by value; the cast throws boost::bad_any_cast on another type.
        const sync_path& path = boost::any_cast<const sync_path&>(row);
        CRootIndex::Root root;
        root.xid = path.xid;
        root.local_path = path.local_path;
        root.name = path.name;
        root.space_type = path.space_type;
        root.role = path.role;
        root.opver = path.opver;
        roots_.Add(root);
    }
}

namespace {

// Takes the pointer by reference so that it is read after the lock is held, not when the arguments
// are evaluated. The lock covers this read only, not the later use of the database.
user_db* DatabaseOf(std::mutex& lock, user_db* const& database) {
    std::lock_guard<std::mutex> guard(lock);
    return database;
}

}  // namespace

// Finds the snapshot table of a root for the methods that report a missing database or table,
// using the caller's function name and texts. no_table_format needs exactly one %s, for the table
// name. name is set only once a database is present, so it stays as passed in when the first check
// fails.
std::shared_ptr<db_table> CTaskRunnerContext::SnapshotTableFor(const std::string& root_key, const char* function,
                                                               const char* no_db_text, const char* no_table_format,
                                                               std::string& name) {
    user_db* database = DatabaseOf(lock_, database_);
    if (!database) {
        Report(no_db_text, function, __LINE__);
        return nullptr;
    }
    name = GetTableName(root_key);
    std::shared_ptr<db_table> table = database->get_table(name);
    if (!table) Report(FormatStringA(no_table_format, name.c_str()), function, __LINE__);
    return table;
}

// Looks a row up by path. Bad input, no database, no table, a failed query and no match all give
// an empty pointer without a report, so the caller cannot tell them apart.
xfile_ptr CTaskRunnerContext::QueryDBItem(const CItemLocator* locator) {
    if (!locator || locator->root_key.empty() || locator->path.empty()) return xfile_ptr();
    user_db* database = DatabaseOf(lock_, database_);
    if (!database) return xfile_ptr();
    const std::shared_ptr<db_table> table = database->get_table(GetTableName(locator->root_key));
    if (!table) return xfile_ptr();
    // The key object carries nothing but the path; the other fields keep their initial values.
    auto key = std::make_shared<xfile>();
    key->path = locator->path;
    std::vector<boost::any> rows;
    std::string error;
    if (sqlit_warpper::is_error_code(table->locked_select_by_key(boost::any(key), rows, error)) || rows.empty())
        return xfile_ptr();
    return boost::any_cast<xfile_ptr>(rows.front());
}

// Looks a row up by xid through select_snapshot_by_xid, which is given the table name and not
// database_. An xid of 0 is refused, in line with AddDBItem, which reports such a record as
// invalid. As in QueryDBItem, failure and no match look the same.
xfile_ptr CTaskRunnerContext::QueryDBItemByXid(const CItemLocator* locator) {
    if (!locator || locator->root_key.empty() || locator->xid == 0) return xfile_ptr();
    TessaryError error;
    std::vector<boost::any> rows;
    if (!select_snapshot_by_xid(GetTableName(locator->root_key), error, locator->xid, rows) || rows.empty())
        return xfile_ptr();
    return boost::any_cast<xfile_ptr>(rows.front());
}

// Updates the row stored under the item's key or inserts a new one, and hands over to
// RenameDBFolderTree when a folder's name has changed. Returns true only if the write and its
// commit, or the rename, went through.
bool CTaskRunnerContext::AddDBItem(const std::string& root_key, const xfile_ptr& item) {
    static const char kFunction[] = "CTaskRunnerContext::AddDBItem";
    std::string name;
    // A null item skips the table look-up, so it is reported once below and not also as a missing
    // table.
    const std::shared_ptr<db_table> table =
        item ? SnapshotTableFor(root_key, kFunction, "DB error. DB 对象未初始化.", "DB error. 没有获取到DB snapshot table %s", name)
             : nullptr;
    if (!item) Report("DB error. DB 对象未初始化.", kFunction, __LINE__);
    if (!table) return false;
    const std::string local = item->utf8_path();
    // Only reported: a record with xid 0 is still written.
    if (item->xid == 0)
        Report(FormatStringA("DB error. DB item data xid=0. It is invalid record. table_name=%s,item info={local path=%s}",
                             name.c_str(), local.c_str()),
               "CTaskRunnerContext::AddDBItem", __LINE__);
    std::vector<boost::any> rows;
    std::string error;
    // Preset so that a table without a connection ends in the failure report below, with SQLite's
    // own text for this code.
    int rc = SQLITE_MISUSE;
    if (!table->connection()) {
        error = sqlite3_errstr(rc);
    } else {
        // The look-up and the write in one transaction: no other writer comes between them.
        // Untraced, as the single statements it holds are.
        locked_transaction tx(*table->connection(), false);
        rc = tx.begin_result();
        if (!tx.active()) {
            error = table->get_error_message();
        } else {
            rc = table->select_by_key(boost::any(item), rows, error);
            if (!sqlit_warpper::is_error_code(rc) && !rows.empty()) {
                const xfile_ptr stored = boost::any_cast<xfile_ptr>(rows.front());
                // The key matched but the name differs, and type is 0 on both sides. An update
                // would change this one row only, while the rename also deals with the rows
                // beneath the folder.
                if (stored->name != item->name && stored->type == 0 && item->type == 0) {
                    // Only a read has happened so far, so the rollback loses nothing; it ends this
                    // transaction before the rename starts its own work on the table.
                    tx.rollback();
                    return RenameDBFolderTree(item, root_key, stored);
                }
                rc = table->update(boost::any(item), error);
            } else {
                // A failed look-up also lands here and is answered with an insert; its text must
                // not be taken for the insert's.
                error.clear();
                rc = table->insert(boost::any(item), error);
            }
            if (!sqlit_warpper::is_error_code(rc)) {
                // A failed commit replaces rc, so that a write which did not last is not returned
                // as success.
                rc = tx.commit();
                if (sqlit_warpper::is_error_code(rc)) error = table->get_error_message();
            }
        }
    }
    if (rc != 0 && sqlit_warpper::is_error_code(rc)) {
        Report(FormatStringA("DB error. Add item failed. Reason:%s, table_name=%s,item info={local path=%s}",
                             error.c_str(), name.c_str(), local.c_str()),
               "CTaskRunnerContext::AddDBItem", __LINE__);
        return false;
    }
    return true;
}

// Writes a batch through one upsert call. An empty batch returns false without a report. Unlike
// AddDBItem it neither looks for renamed folders nor reports an xid of 0.
bool CTaskRunnerContext::AddDBItems(const std::string& root_key, const std::vector<xfile_ptr>& items) {
    if (items.empty()) return false;
    std::vector<boost::any> rows;
    rows.reserve(items.size());
    for (const xfile_ptr& item : items) rows.emplace_back(item);
    TessaryError error;
    // A row left at one of the paths (an item since deleted on the server) gives way.
    if (upsert_rows_in_transaction(GetTableName(root_key), error, rows)) return true;
    Report(FormatStringA("DB error. Add items failed. Reason:%s, table_name=%s", UnicodeToUtf8(error.message).c_str(),
                         GetTableName(root_key).c_str()),
           "CTaskRunnerContext::AddDBItems", __LINE__);
    return false;
}

// Removes the item's own row, then the rows beneath it. The table is fetched before the item is
// checked, so a missing database is reported even for a null item, while a null item alone just
// gives false.
bool CTaskRunnerContext::DelDBFolderTree(const std::string& root_key, const xfile_ptr& item) {
    std::string name;
    const std::shared_ptr<db_table> table =
        SnapshotTableFor(root_key, "CTaskRunnerContext::DelDBFolderTree", "DB error.DB 对象未初始化.",
                         "DB error.没有获取到DB snapshot table %s", name);
    if (!table || !item) return false;
    std::string error;
    int rc = table->locked_remove(boost::any(item), error);
    // The children are tried only after the first removal returned 0; any other code counts as
    // failure here.
    if (rc == 0) rc = table->locked_remove_children(boost::any(item), error);
    if (rc != 0) {
        Report(FormatStringA("DB error. Delete DB Folder tree item failed. Reason:%s, table_name=%s,item info={local path=%s}",
                             error.c_str(), name.c_str(), item->utf8_path().c_str()),
               "CTaskRunnerContext::DelDBFolderTree", __LINE__);
        return false;
    }
    return true;
}

// Passes the old and new folder to rename_snapshot_folder, which works on the table in move.
// AddDBItem calls it with the stored row as old_item. The pointers are checked only after the
// table look-up, so null items give false without a report of their own.
bool CTaskRunnerContext::RenameDBFolderTree(const xfile_ptr& new_item, const std::string& root_key,
                                            const xfile_ptr& old_item) {
    std::string name;
    snapshot_folder_move move;
    move.old_folder = old_item;
    move.new_folder = new_item;
    move.table = SnapshotTableFor(root_key, "CTaskRunnerContext::RenameDBFolderTree", "DB error.DB 对象未初始化.",
                                  "DB error.没有获取到DB snapshot table %s", name);
    if (!move.table || !new_item || !old_item) return false;
    std::string error;
    if (rename_snapshot_folder(error, move) != 0) {
        Report(FormatStringA("DB error. Rename folder tree in snapshot table %s failed. fail reason: %s, folder item "
                             "info={local path=%s}",
                             name.c_str(), error.c_str(), old_item->utf8_path().c_str()),
               "CTaskRunnerContext::RenameDBFolderTree", __LINE__);
        return false;
    }
    return true;
}

// Copies the excluded folders of a root into black-list entries. Without a source or a list the
// result is empty, and null items are skipped.
std::vector<black_list_data_ptr> CTaskRunnerContext::GetRootBlackList(std::uint64_t root_xid) {
    std::vector<black_list_data_ptr> out;
    IExcludeFolderSource* folders = nullptr;
    {
        std::lock_guard<std::mutex> guard(seams_lock_);
        // Only the pointer is fetched under seams_lock_; GetExcludeFolders runs after the lock is
        // released.
        folders = seams_.excludedFolders;
    }
    const auto list = folders ? folders->GetExcludeFolders(root_xid) : nullptr;
    if (!list) return out;
    static const std::wstring kPublic = L"/public_box";
    for (const auto& item : *list) {
        if (!item) continue;
        auto entry = std::make_shared<black_list_data>();
        entry->xid = item->xid;
        entry->root_xid = root_xid;
        // Cuts the public prefix: "/public_box/docs" becomes "/docs", and "/public_box" itself
        // becomes an empty path. A path shorter than the prefix compares unequal and is kept
        // whole.
        entry->path = item->path.compare(0, kPublic.size(), kPublic) == 0 ? item->path.substr(kPublic.size()) : item->path;
        entry->name = item->name;
        out.push_back(entry);
    }
    return out;
}

// A root is black-listed as a whole when one of its own entries carries the root's xid; entries
// for folders inside it do not count. The list is fetched anew on each call.
bool CTaskRunnerContext::IsRootInBlackList(std::uint64_t root_xid) {
    for (const black_list_data_ptr& entry : GetRootBlackList(root_xid))
        if (entry->xid == root_xid) return true;
    return false;
}
