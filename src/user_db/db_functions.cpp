/*
 * Finds a table of the held database, runs one operation on it and turns a failure into the code
 * and message of a TessaryError. Single statements go through the table's locked methods or take
 * the locks here. Changes of several steps open a locked_transaction first and then call only the
 * table's unlocked methods; leaving the scope without a commit rolls everything back. Adding a
 * sync root spans two separate steps, so it undoes the first by hand when the second fails.
 */
#include "src/user_db/db_functions.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "common/LogTools.h"
#include "common/StrHelper.h"

using tessary::filesystem::xfile;

namespace {

// Sets code and message together, so err never pairs a new code with an older text.
void Report(TessaryError& err, int code, const std::string& text) {
    err.code = code;
    err.message = AnsiToUnicode(text);
}

// May be null. A caller that needs the database beyond the table lookup keeps this pointer in a
// local declared before its transaction, so that the database outlives the rollback or commit.
std::shared_ptr<user_db> HeldDb() { return user_db_holder::instance().get(); }

// Runs a counting statement with bound values under the table lock and the connection lock;
// -1 with err filled on failure.
int LockedCount(db_table& table, const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind,
                TessaryError& err) {
    sqlit_warpper* connection = table.connection();
    if (!connection) {
        Report(err, SQLITE_MISUSE, sqlite3_errstr(SQLITE_MISUSE));
        return -1;
    }
    // Table lock first, then connection lock: a thread that took them in the reverse order could
    // deadlock with this one.
    std::lock_guard<std::mutex> table_guard(connection->table_lock());
    std::lock_guard<std::mutex> guard(connection->connection_lock());
    int count = 0;
    std::string error;
    // A count(0) statement yields a single row, so the callback has no rows to add up. A count of
    // 0 is a valid answer, which is why failure needs the separate value -1.
    int rc = read_bound_rows(*connection, sql, bind, [&](sqlite3_stmt* stmt) { count = sqlite3_column_int(stmt, 0); },
                             error);
    if (report_sqlite_failure(err, rc, error)) return -1;
    return count;
}

// A path rewritten from the old folder to the new one: the cut is by length, so a change of
// case in the old folder's spelling does not matter.
std::wstring MovedPath(const std::wstring& path, const xfile& old_folder, const xfile& new_folder) {
    // With old folder "r/a" and new folder "r/bb", "R/A/x.txt" loses its first 3 characters and
    // becomes "r/bb/x.txt". The folder's own path leaves an empty rest and becomes exactly the new
    // path. The min keeps substr from throwing when path is shorter than the old folder's.
    return new_folder.path + path.substr(std::min(path.size(), old_folder.path.size()));
}

}  // namespace

bool report_sqlite_failure(TessaryError& err, int rc, const std::string& text) {
    // err stays untouched on success, so an error from an earlier call is not cleared here. Note
    // the direction: true means failure, and the callers answer it with false or -1.
    if (!sqlit_warpper::is_error_code(rc)) return false;
    Report(err, rc, text);
    return true;
}

bool select_all_rows(std::vector<boost::any>& rows, const std::string& table_name, TessaryError& err) {
    auto table = find_db_table(HeldDb(), table_name, err);
    if (!table) return false;
    std::string error;
    int rc = table->locked_select_all(rows, error);
    // Every non-zero result counts as failure here and gets the one fixed code; the SQLite reason
    // survives only in the text.
    if (rc != 0) {
        Report(err, kTessaryTableMissing, error);
        return false;
    }
    return true;
}

bool select_snapshot_records(std::vector<snapshot_row_ptr>& rows, const std::string& table_name, TessaryError& err) {
    auto table = find_db_table(HeldDb(), table_name, err);
    if (!table) return false;
    std::string error;
    int rc;
    // A db_snapshot_table fills the records directly and sorted by path. Other tables take the
    // detour through boost::any, where the pointer form of any_cast gives null for a row of
    // another type, so that row is skipped instead of raising an exception.
    if (auto* snapshot = dynamic_cast<db_snapshot_table*>(table.get())) {
        rc = snapshot->locked_select_records(rows, error);
    } else {
        std::vector<boost::any> any_rows;
        rc = table->locked_select_all(any_rows, error);
        for (const boost::any& row : any_rows)
            if (const snapshot_row_ptr* record = boost::any_cast<snapshot_row_ptr>(&row)) rows.push_back(*record);
    }
    if (rc != 0) {
        Report(err, kTessaryTableMissing, error);
        return false;
    }
    return true;
}

bool clear_table(TessaryError& err, const std::string& table_name) {
    auto table = find_db_table(HeldDb(), table_name, err);
    if (!table) return false;
    std::string error;
    int rc;
    {
        // Under the table lock, so that the deletion never joins another thread's transaction
        // on the shared connection.
        std::lock_guard<std::mutex> guard(table->connection()->table_lock());
        rc = table->clear(error);
    }
    if (report_sqlite_failure(err, rc, error)) return false;
    return true;
}

bool select_snapshot_by_xid(const std::string& table_name, TessaryError& err, std::uint64_t xid,
                            std::vector<boost::any>& rows) {
    auto table = find_db_table(HeldDb(), table_name, err);
    if (!table) return false;
    // SQLite cannot bind a table name, so it goes into the text quoted. The xid is a number and
    // prints as plain digits: 42 gives "where xid = 42".
    const std::string sql =
        FormatStringA("select * from %s where xid = %llu", quote_table_name(table->table_name()).c_str(),
                      static_cast<unsigned long long>(xid));
    std::string error;
    int rc = table->locked_select_by_sql(sql, rows, error);
    if (report_sqlite_failure(err, rc, error)) return false;
    return true;
}

int count_snapshot_by_local_path(const std::string& table_name, const std::string& local_path, TessaryError& err) {
    auto table = find_db_table(HeldDb(), table_name, err);
    if (!table) return -1;
    // The path is bound rather than pasted in, so a quote in a file name cannot end the SQL text.
    return LockedCount(*table,
                       "select count(0) from " + quote_table_name(table->table_name()) +
                           " where local_path = ? COLLATE NOCASE",
                       [&](sqlite3_stmt* stmt) { return db_table::bind_text(stmt, 1, local_path); }, err);
}

namespace {

// Runs write on the table in one transaction of the held database and commits; on any failure
// the transaction is rolled back and err filled. write may run only unlocked table operations.
bool WriteInTransaction(const std::string& table_name, TessaryError& err,
                        const std::function<int(db_table&, std::string&)>& write) {
    auto db = HeldDb();
    if (!db) {
        // Called only to have err filled for the missing database; its result is not needed.
        find_db_table(db, table_name, err);
        return false;
    }
    locked_transaction tx(db->connection());
    if (!tx.active()) {
        Report(err, tx.begin_result(), "begin_transaction error");
        return false;
    }
    auto table = find_db_table(db, table_name, err);
    if (!table) return false;  // the guard rolls back
    std::string error;
    int rc = write(*table, error);
    // Commit only follows a write that returned exactly 0; a row refused with -1 therefore also
    // ends in a rollback.
    if (rc == 0) rc = tx.commit();
    if (rc != 0) {
        // A failed commit leaves error empty, so the text comes from the connection. It is read
        // while the guard is still alive, because the rollback could replace the connection's last
        // message.
        if (error.empty()) error = db->connection().get_error_message();
        Report(err, rc, error);
        return false;
    }
    return true;
}

}  // namespace

bool insert_rows_in_transaction(const std::string& table_name, TessaryError& err,
                                const std::vector<boost::any>& rows) {
    return WriteInTransaction(table_name, err,
                              [&](db_table& table, std::string& error) { return table.insert_batch(rows, error); });
}

bool upsert_rows_in_transaction(const std::string& table_name, TessaryError& err,
                                const std::vector<boost::any>& rows) {
    return WriteInTransaction(table_name, err, [&](db_table& table, std::string& error) {
        // Deleting comes first because a snapshot table's insert is a plain one, and a stored row
        // with the same local_path would violate the primary key. Two entries of rows with an
        // identical path still collide, and then the deletions are rolled back too.
        const int rc = table.remove_batch(rows, error);
        return rc == 0 ? table.insert_batch(rows, error) : rc;
    });
}

bool replace_rows_in_transaction(const std::string& table_name, TessaryError& err,
                                 const std::vector<boost::any>& rows) {
    return WriteInTransaction(table_name, err, [&](db_table& table, std::string& error) {
        if (!table.connection()) return static_cast<int>(SQLITE_MISUSE);
        int rc;
        {
            // The connection lock covers just the clear and is released before insert_batch
            // starts. The surrounding transaction, not this lock, makes the two steps one change.
            std::lock_guard<std::mutex> guard(table.connection()->connection_lock());
            rc = table.clear(error);
        }
        return rc == 0 ? table.insert_batch(rows, error) : rc;
    });
}

// Works in memory: reads the affected rows, rewrites their paths, deletes the stored ones and
// inserts the changed ones. Each early return leaves tx uncommitted, so the table ends up as it
// was.
int rename_snapshot_folder(std::string& error, const snapshot_folder_move& move) {
    if (!move.table || !move.table->connection() || !move.old_folder || !move.new_folder) {
        error = sqlite3_errstr(SQLITE_MISUSE);
        return SQLITE_MISUSE;
    }
    db_table& table = *move.table;
    const xfile& old_folder = *move.old_folder;
    const xfile& new_folder = *move.new_folder;

    locked_transaction tx(*table.connection());
    if (!tx.active()) {
        error = table.get_error_message();
        return tx.begin_result();
    }
    std::vector<boost::any> rows;
    int rc = table.select_children(move.old_folder, rows, error);
    if (rc != 0) return rc;
    for (auto& row : rows) {
        // The cast copies only the shared pointer, so the change reaches the record that rows
        // holds. The records were created by the select, so old_folder itself is not altered.
        auto record = boost::any_cast<snapshot_row_ptr>(row);
        record->path = MovedPath(record->path, old_folder, new_folder);
    }
    // The folder's own row needs a second query because select_children matches only paths that
    // continue with "/". If no such row is stored, only the rows below the folder move.
    std::vector<boost::any> own;
    rc = table.select_by_key(move.old_folder, own, error);
    if (rc != 0) return rc;
    for (auto& row : own) {
        auto record = boost::any_cast<snapshot_row_ptr>(row);
        record->path = MovedPath(record->path, old_folder, new_folder);
        record->name = new_folder.name;
        rows.push_back(record);
    }
    // The old rows must go before the new ones are written. In a rename from "r/a" to "r/A" the
    // deletions, which ignore case, would otherwise remove the freshly inserted rows as well.
    rc = table.remove(move.old_folder, error);
    if (rc != 0) return rc;
    rc = table.remove_children(move.old_folder, error);
    if (rc != 0) return rc;
    rc = table.insert_batch(rows, error);
    if (rc != 0) return rc;
    rc = tx.commit();
    if (rc != 0) error = table.get_error_message();
    return rc;
}

bool load_sync_paths(TessaryError& err, std::vector<sync_path>& roots) {
    std::vector<boost::any> rows;
    if (!select_sync_path_rows_of(HeldDb(), rows, err)) return false;
    // roots grows only after the whole read has succeeded, so a failed read leaves it unchanged.
    for (const auto& row : rows) roots.push_back(boost::any_cast<const sync_path&>(row));
    return true;
}

bool update_sync_path(const sync_path& row, TessaryError& err) {
    auto table = find_db_table(HeldDb(), g_table_sync_path, err);
    if (!table) return false;
    std::string error;
    int rc = table->locked_update(sync_path(row), error);
    if (report_sqlite_failure(err, rc, error)) return false;
    return true;
}

bool add_sync_path(const sync_path& row, TessaryError& err) {
    auto db = HeldDb();
    auto table = find_db_table(db, g_table_sync_path, err);
    if (!table) return false;
    // Checked before anything is written, since the xid also serves as the name of the snapshot
    // table.
    if (!is_valid_xid_text(row.xid)) {
        Report(err, SQLITE_MISUSE, "invalid sync root xid: " + row.xid);
        return false;
    }
    std::string error;
    int rc = table->locked_insert(row, error);
    if (report_sqlite_failure(err, rc, error)) return false;
    {
        // The root's row was inserted before this transaction began, so a rollback does not take
        // it back; that is left to the removal further down. The block also ends the transaction
        // before locked_remove, which must not run inside one.
        locked_transaction tx(db->connection());
        rc = tx.begin_result();
        if (tx.active()) rc = db->add_snapshot_table(row.xid, error);
        if (tx.active() && !sqlit_warpper::is_error_code(rc)) rc = tx.commit();
    }
    if (!sqlit_warpper::is_error_code(rc)) return true;
    if (error.empty()) error = db->connection().get_error_message();
    Report(err, rc, error);
    // No root without its table: the row goes again.
    std::string remove_error;
    // err already holds the failure that matters to the caller. A failing removal is therefore
    // only logged and does not overwrite it.
    if (sqlit_warpper::is_error_code(table->locked_remove(row.xid, remove_error))) {
        LogTools::WriteZOzadaLog("remove sync_path " + row.xid + " failed: " + remove_error, LogTools::LEVEL_ERROR,
                                 LOG_TYPE_DB);
    }
    return false;
}

bool reset_sync_path_opver(TessaryError& err) {
    auto table = find_db_table(HeldDb(), g_table_sync_path, err);
    if (!table) return false;
    std::string error;
    int rc = table->locked_exec(std::string("update ") + g_table_sync_path + " set opver = 0", error);
    if (report_sqlite_failure(err, rc, error)) return false;
    return true;
}

int count_sync_path_by_xid(const std::string& xid, TessaryError& err) {
    auto table = find_db_table(HeldDb(), g_table_sync_path, err);
    if (!table) return -1;
    return LockedCount(*table, std::string("select count(0) from ") + g_table_sync_path + " where xid = ?",
                       [&](sqlite3_stmt* stmt) { return db_table::bind_text(stmt, 1, xid); }, err);
}

// An unknown xid and a failure can both leave rows without additions. Since success does not reset
// err, the caller has to pass a fresh one to tell the two apart.
void select_sync_path_by_xid(const std::string& xid, TessaryError& err, std::vector<boost::any>& rows) {
    auto table = find_db_table(HeldDb(), g_table_sync_path, err);
    if (!table) return;
    std::string error;
    int rc = table->locked_select_by_key(xid, rows, error);
    report_sqlite_failure(err, rc, error);
}

bool remove_sync_path_by_xid(const std::string& xid, TessaryError& err) {
    auto db = HeldDb();
    auto table = find_db_table(db, g_table_sync_path, err);
    if (!table) return false;
    std::string error;
    int rc;
    bool dropped = false;
    {
        locked_transaction tx(db->connection());
        rc = tx.begin_result();
        if (tx.active()) rc = table->remove(xid, error);
        if (tx.active() && !sqlit_warpper::is_error_code(rc)) {
            rc = db->drop_table(xid, error);
            // Set only after drop_table has succeeded. Together with a failing rc at the end it
            // means that the commit was what failed.
            dropped = !sqlit_warpper::is_error_code(rc);
        }
        if (tx.active() && !sqlit_warpper::is_error_code(rc)) rc = tx.commit();
    }
    if (!sqlit_warpper::is_error_code(rc)) return true;
    if (error.empty()) error = db->connection().get_error_message();
    // Reported before the table is registered again, so that err keeps the original failure; the
    // text in again is discarded.
    Report(err, rc, error);
    if (dropped) {
        // The rollback brought the table back: register it again.
        locked_transaction tx(db->connection());
        std::string again;
        if (tx.active() && !sqlit_warpper::is_error_code(db->add_snapshot_table(xid, again))) tx.commit();
    }
    return false;
}

bool remove_sync_path(TessaryError& err, const std::shared_ptr<sync_path>& row) {
    if (!row) {
        Report(err, SQLITE_MISUSE, sqlite3_errstr(SQLITE_MISUSE));
        return false;
    }
    return remove_sync_path_by_xid(row->xid, err);
}

bool select_sync_path_rows_of(const std::shared_ptr<user_db>& database, std::vector<boost::any>& rows,
                              TessaryError& err) {
    auto table = find_db_table(database, g_table_sync_path, err);
    if (!table) return false;
    std::string error;
    int rc = table->locked_select_all(rows, error);
    if (report_sqlite_failure(err, rc, error)) return false;
    return true;
}
