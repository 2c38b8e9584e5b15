#pragma once
// The functions through which the rest of the program reads and changes the sync roots and
// the snapshot rows of the account database held by user_db_holder. Each looks its table up
// with find_db_table (60001 without a database, 60000 for an unknown table) and reports an
// SQLite failure as code = the SQLite result code and message = SQLite's text.
//
// Snapshot tables are named by the root's xid in decimal; rows are boost::any holding a
// snapshot_row_ptr, "sync_path" rows hold a sync_path.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/TessaryError.h"
#include "src/user_db/user_db_impl.h"

// When rc is an SQLite failure: code = rc, message = text (system code page), and true.
bool report_sqlite_failure(TessaryError& err, int rc, const std::string& text);

// A folder of a snapshot table that gets a new path: the old and the new record (path relative
// to the root's parent folder, and name), and the root's snapshot table.
struct snapshot_folder_move {
    snapshot_row_ptr old_folder;
    snapshot_row_ptr new_folder;
    std::shared_ptr<db_table> table;
};

// Every row of the table, under the table lock. Any failure is reported with code 60000.
bool select_all_rows(std::vector<boost::any>& rows, const std::string& table_name, TessaryError& err);
// Every row of a snapshot table as records, without a boost::any per row; otherwise as
// select_all_rows.
bool select_snapshot_records(std::vector<snapshot_row_ptr>& rows, const std::string& table_name, TessaryError& err);
// Deletes every row of the table, under the table lock.
bool clear_table(TessaryError& err, const std::string& table_name);
// The rows of the snapshot table whose xid is xid.
bool select_snapshot_by_xid(const std::string& table_name, TessaryError& err, std::uint64_t xid,
                            std::vector<boost::any>& rows);
// The number of rows of the snapshot table whose path equals local_path (UTF-8, A-Z case
// ignored); -1 on failure.
int count_snapshot_by_local_path(const std::string& table_name, const std::string& local_path, TessaryError& err);
// Inserts all rows in one transaction: either every row is written or none. A row that fails
// check_snapshot_row ends it with code -1 and the check's text.
bool insert_rows_in_transaction(const std::string& table_name, TessaryError& err,
                                const std::vector<boost::any>& rows);
// Writes all rows in one transaction like insert_rows_in_transaction; a row already stored at
// a row's path (A-Z case ignored) is replaced by it.
bool upsert_rows_in_transaction(const std::string& table_name, TessaryError& err,
                                const std::vector<boost::any>& rows);
// Replaces every row of the table by rows in one transaction: on any failure the table keeps
// the rows it had.
bool replace_rows_in_transaction(const std::string& table_name, TessaryError& err,
                                 const std::vector<boost::any>& rows);
// Moves a folder's row and every row below it to the new folder path in one transaction; the
// folder's own row also takes the new name. Every other column is kept. 0 on success, else the
// failing SQLite code (or -1 for an invalid row) with the text in error.
int rename_snapshot_folder(std::string& error, const snapshot_folder_move& move);

// Appends every sync root to roots.
bool load_sync_paths(TessaryError& err, std::vector<sync_path>& roots);
// Sets name, role and opver of the root with row's xid.
bool update_sync_path(const sync_path& row, TessaryError& err);
// Inserts the root and creates and registers its snapshot table. The xid must be the decimal
// text of a non-zero xid; a root whose table cannot be made is removed again.
bool add_sync_path(const sync_path& row, TessaryError& err);
// Sets opver 0 on every root.
bool reset_sync_path_opver(TessaryError& err);
// The number of roots with the xid; -1 on failure.
int count_sync_path_by_xid(const std::string& xid, TessaryError& err);
// Appends the roots with the xid to rows; a failure shows in err.
void select_sync_path_by_xid(const std::string& xid, TessaryError& err, std::vector<boost::any>& rows);
// Removes the root's row and drops its snapshot table in one transaction.
bool remove_sync_path_by_xid(const std::string& xid, TessaryError& err);
bool remove_sync_path(TessaryError& err, const std::shared_ptr<sync_path>& row);
// Every root of the given database (the upgrade works on databases outside the holder).
bool select_sync_path_rows_of(const std::shared_ptr<user_db>& database, std::vector<boost::any>& rows,
                              TessaryError& err);
