/*
 * Runs the SQL of the account database's fixed tables through a small set of shared statement
 * runners. A row operation unpacks its boost::any, takes the connection's mutex through a locked_
 * helper, and ends in run_prepared or read_prepared, which bind, step, copy the error text and
 * reset. Methods named _unlocked, and remove_row of the sync path and black list tables, expect
 * that mutex to be held already; it is a std::mutex, so taking it twice on one thread can
 * deadlock. Each create checks the name and fills the statement texts before it calls
 * db_table::create.
 */
#include "src/user_db/db_tables.h"

#include <cerrno>
#include <cstdlib>

#include "common/PathHelper.h"
#include "common/StrHelper.h"

namespace {

// Fixed table names are constants of the program; anything else is refused before it reaches
// a statement.
bool IsPlainTableName(const std::string& name) {
    // SQLite cannot bind a table name as a parameter, so names are joined into the SQL, mostly
    // without quotes. An unquoted identifier may not start with a digit: "sync_path" passes,
    // "1234" and "" do not.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The format must hold exactly one %s, because a single argument is passed.
std::string Fill(const char* format, const std::string& name) { return FormatStringA(format, name.c_str()); }

// Applied when a path is written; the read side only decodes the UTF-8, so callers get back the
// stored separators and not those they passed in.
std::string StoredPath(const std::wstring& path) { return ToUtf8(GetGenericPath(path)); }

std::string ColumnText(sqlite3_stmt* stmt, int column) {
    std::string text;
    db_table::column_text(stmt, text, column);
    return text;
}

}  // namespace

int refuse_table_name(const std::string& name, std::string& error) {
    error = "invalid table name: " + name;
    return SQLITE_MISUSE;
}

// The test for a leading '0' refuses both "0" and "007", so each number has one accepted spelling.
// The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text cannot fit.
bool is_valid_xid_text(const std::string& text) {
    if (!is_id_table_name(text) || text[0] == '0' || text.size() > 20) return false;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // refuse good text. The length test alone lets 99999999999999999999 through; here it gives
    // ERANGE and is refused.
    errno = 0;
    char* end = nullptr;
    std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

int run_prepared(sqlit_warpper& connection, sqlite3_stmt* stmt, const std::function<int(sqlite3_stmt*)>& bind,
                 std::string& error) {
    // An empty bind means a statement without parameters. When a binding fails the statement is
    // not stepped, so it never runs with a parameter left NULL by accident.
    int rc = bind ? bind(stmt) : SQLITE_OK;
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    // SQLite keeps only the message of the latest call on a connection, so it is copied before the
    // reset below. Codes that is_error_code does not count as failures are folded into 0, which
    // spares callers from testing for SQLITE_DONE.
    if (sqlit_warpper::is_error_code(rc)) {
        error = connection.get_error_message();
    } else {
        rc = SQLITE_OK;
    }
    // A statement that is not reset can keep its locks and cannot be bound again. The reset leaves
    // the bindings in place, hence the separate clear, which matters for cached statements that
    // are used again with other values.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc;
}

// Rows are handed to read as they are stepped, so after a failure midway the caller already holds
// the earlier ones; a nonzero result means the output may be partial.
int read_prepared(sqlit_warpper& connection, sqlite3_stmt* stmt, const std::function<int(sqlite3_stmt*)>& bind,
                  const std::function<void(sqlite3_stmt*)>& read, std::string& error) {
    int rc = bind ? bind(stmt) : SQLITE_OK;
    if (rc == SQLITE_OK) {
        int step;
        while ((step = sqlite3_step(stmt)) == SQLITE_ROW) read(stmt);
        if (sqlit_warpper::is_error_code(step)) rc = step;
    }
    if (rc != SQLITE_OK) error = connection.get_error_message();
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc;
}

int run_bound_statement(sqlit_warpper& connection, const std::string& sql,
                        const std::function<int(sqlite3_stmt*)>& bind, std::string& error) {
    sqlite3_stmt* stmt = nullptr;
    int rc = connection.exec_query(sql, stmt);
    if (rc == SQLITE_OK) {
        rc = run_prepared(connection, stmt, bind, error);
    } else {
        error = connection.get_error_message();
    }
    // Reached after a failed preparation as well, so both outcomes share one cleanup. The error
    // text has been copied by then.
    sqlit_warpper::finalize_statement(stmt);
    return rc;
}

int read_bound_rows(sqlit_warpper& connection, const std::string& sql,
                    const std::function<int(sqlite3_stmt*)>& bind,
                    const std::function<void(sqlite3_stmt*)>& read, std::string& error) {
    sqlite3_stmt* stmt = nullptr;
    int rc = connection.exec_query(sql, stmt);
    if (rc == SQLITE_OK) {
        rc = read_prepared(connection, stmt, bind, read, error);
    } else {
        error = connection.get_error_message();
    }
    sqlit_warpper::finalize_statement(stmt);
    return rc;
}

int locked_run(sqlit_warpper* connection, const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind,
               std::string& error) {
    // Leaves error untouched, so a caller that gets SQLITE_MISUSE here may find no message.
    if (!connection) return SQLITE_MISUSE;
    std::lock_guard<std::mutex> guard(connection->connection_lock());
    return run_bound_statement(*connection, sql, bind, error);
}

// The lock is held while read runs for each row, so read must not call anything that takes the
// connection lock again.
int locked_read(sqlit_warpper* connection, const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind,
                const std::function<void(sqlite3_stmt*)>& read, std::string& error) {
    if (!connection) return SQLITE_MISUSE;
    std::lock_guard<std::mutex> guard(connection->connection_lock());
    return read_bound_rows(*connection, sql, bind, read, error);
}

cached_statements::~cached_statements() { clear(); }

// Must run before the connection closes: sqlite3_close answers SQLITE_BUSY while prepared
// statements remain. The cache can be used afterwards, as get grows it again from empty.
void cached_statements::clear() {
    for (auto& stmt : m_statements) sqlit_warpper::finalize_statement(stmt);
    m_statements.clear();
}

// The sql text counts only while the slot is empty; a later call with other text for the same slot
// gets the first statement back. A slot must therefore stand for one fixed text per cache.
int cached_statements::get(sqlit_warpper& connection, std::size_t slot, const std::string& sql, sqlite3_stmt*& stmt) {
    // Slots may be asked for in any order: a first request for slot 2 makes three entries, with 0
    // and 1 null until they are used.
    if (slot >= m_statements.size()) m_statements.resize(slot + 1, nullptr);
    if (!m_statements[slot]) {
        int rc = connection.exec_query(sql, m_statements[slot]);
        // On failure stmt is not assigned and no message is copied, so the caller has to fetch the
        // text itself before its next call on the connection.
        if (rc != SQLITE_OK) {
            sqlit_warpper::finalize_statement(m_statements[slot]);
            return rc;
        }
    }
    stmt = m_statements[slot];
    return SQLITE_OK;
}

// ---- db_file_ignore_table ----

int db_file_ignore_table::create(const std::string& name, std::string& error) {
    if (!IsPlainTableName(name)) return refuse_table_name(name, error);
    // The key is the pair, so ("tmp", 1) and ("tmp", 2) can both exist, while a second ("tmp", 1)
    // makes the insert fail with a constraint error.
    m_create_sql = Fill(
        "CREATE TABLE IF NOT EXISTS %s ( keyword VARCHAR (260), filter_type INT, PRIMARY KEY (keyword, filter_type))",
        name);
    m_clear_sql = Fill("delete from %s", name);
    return db_table::create(name, error);
}

// Uses m_connection without a null test; locked_row_op and locked_batch_op have made that test and
// hold the lock.
int db_file_ignore_table::insert_unlocked(const ingore_file& row, std::string& error) {
    return run_bound_statement(
        *m_connection, "insert into " + m_table_name + " (keyword, filter_type) values (?, ?)",
        [&](sqlite3_stmt* stmt) {
            int rc = bind_text(stmt, 1, row.keyword);
            // The first binding that fails decides the result, and the later one is then skipped.
            return rc ? rc : sqlite3_bind_int(stmt, 2, row.filter_type);
        },
        error);
}

// Deleting a rule that does not exist matches no row and still returns 0.
int db_file_ignore_table::remove_unlocked(const ingore_file& row, std::string& error) {
    return run_bound_statement(
        *m_connection, "delete from " + m_table_name + " where keyword = ? and filter_type = ?",
        [&](sqlite3_stmt* stmt) {
            int rc = bind_text(stmt, 1, row.keyword);
            return rc ? rc : sqlite3_bind_int(stmt, 2, row.filter_type);
        },
        error);
}

// The boost::any must hold exactly an ingore_file; another type throws boost::bad_any_cast before
// the lock is taken.
int db_file_ignore_table::insert(const boost::any& row, std::string& error) {
    return locked_row_op<ingore_file>(m_connection, row, [&](const ingore_file& rule) { return insert_unlocked(rule, error); });
}

// Each record is unpacked just before its own insert. A wrong type in third place throws after two
// rows have been written; the guard releases the lock, but the two rows stay unless the caller has
// a transaction open.
int db_file_ignore_table::insert_batch(const std::vector<boost::any>& rows, std::string& error) {
    return locked_batch_op<ingore_file>(m_connection, rows, [&](const ingore_file& r) { return insert_unlocked(r, error); });
}

// Columns are read by position, so the indexes must follow the column order of the CREATE text.
// Rows are appended to the vector, which is not cleared first, and come in no promised order.
int db_file_ignore_table::select_all(std::vector<boost::any>& rows, std::string& error) {
    return locked_read(m_connection, "select * from " + m_table_name, nullptr,
                           [&](sqlite3_stmt* stmt) {
                               ingore_file rule;
                               column_text(stmt, rule.keyword, 0);
                               rule.filter_type = static_cast<std::int32_t>(sqlite3_column_int64(stmt, 1));
                               rows.push_back(rule);
                           },
                           error);
}

int db_file_ignore_table::remove_batch(const std::vector<boost::any>& rows, std::string& error) {
    return locked_batch_op<ingore_file>(m_connection, rows, [&](const ingore_file& r) { return remove_unlocked(r, error); });
}

// Takes the lock itself, unlike remove_row of the sync path and black list tables, so it must not
// be called with the lock held. The record is wrapped in a temporary boost::any that lives until
// the call returns.
int db_file_ignore_table::remove_row(ingore_file row, std::string& error) {
    return locked_row_op<ingore_file>(m_connection, row, [&](const ingore_file& r) { return remove_unlocked(r, error); });
}

// ---- db_sync_path_table ----

int db_sync_path_table::create(const std::string& name, std::string& error) {
    if (!IsPlainTableName(name)) return refuse_table_name(name, error);
    // The lengths are not enforced, since SQLite ignores the number in VARCHAR(260); longer paths
    // are stored whole.
    m_create_sql = Fill(
        "create table if not exists %s (xid VARCHAR(64) PRIMARY KEY, local_path VARCHAR(260), name VARCHAR(260), "
        "space_type INT, role INT, opver INTEGER)",
        name);
    m_clear_sql = Fill("delete from %s", name);
    return db_table::create(name, error);
}

int db_sync_path_table::insert_unlocked(const sync_path& row, std::string& error) {
    // The converted texts are locals because the binding lambda captures them by reference; they
    // have to outlive the step.
    const std::string local_path = StoredPath(row.local_path);
    const std::string name = ToUtf8(row.name);
    return run_bound_statement(
        *m_connection,
        "insert into " + m_table_name + " (xid, local_path, name, space_type, role, opver) values (?, ?, ?, ?, ?, ?)",
        [&](sqlite3_stmt* stmt) {
            int rc = bind_text(stmt, 1, row.xid);
            if (!rc) rc = bind_text(stmt, 2, local_path);
            if (!rc) rc = bind_text(stmt, 3, name);
            if (!rc) rc = sqlite3_bind_int(stmt, 4, row.space_type);
            if (!rc) rc = sqlite3_bind_int(stmt, 5, row.role);
            // SQLite integers are signed, so an opver above 2^63-1 is stored as a negative number:
            // 2^64-1 becomes -1, and the cast in read_rows turns it back. Only comparisons inside
            // SQL would see the negative value.
            if (!rc) rc = sqlite3_bind_int64(stmt, 6, static_cast<sqlite3_int64>(row.opver));
            return rc;
        },
        error);
}

int db_sync_path_table::insert(const boost::any& row, std::string& error) {
    return locked_row_op<sync_path>(m_connection, row, [&](const sync_path& root) { return insert_unlocked(root, error); });
}

int db_sync_path_table::insert_batch(const std::vector<boost::any>& rows, std::string& error) {
    return locked_batch_op<sync_path>(m_connection, rows, [&](const sync_path& r) { return insert_unlocked(r, error); });
}

// Every SELECT of this table ends here, including the text given to select_by_sql, so it must
// yield all six columns in the order xid, local_path, name, space_type, role, opver. A NULL number
// reads as 0.
int db_sync_path_table::read_rows(const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind,
                                  std::vector<boost::any>& rows, std::string& error) {
    return locked_read(m_connection, sql, bind,
                           [&](sqlite3_stmt* stmt) {
                               sync_path root;
                               column_text(stmt, root.xid, 0);
                               root.local_path = FromUtf8(ColumnText(stmt, 1));
                               root.name = FromUtf8(ColumnText(stmt, 2));
                               root.space_type = static_cast<std::int32_t>(sqlite3_column_int64(stmt, 3));
                               root.role = static_cast<std::int32_t>(sqlite3_column_int64(stmt, 4));
                               root.opver = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 5));
                               rows.push_back(root);
                           },
                           error);
}

int db_sync_path_table::select_all(std::vector<boost::any>& rows, std::string& error) {
    return select_by_sql("select * from " + m_table_name, rows, error);
}

int db_sync_path_table::select_by_sql(const std::string& sql, std::vector<boost::any>& rows, std::string& error) {
    return read_rows(sql, nullptr, rows, error);
}

int db_sync_path_table::select_by_key(const boost::any& key, std::vector<boost::any>& rows, std::string& error) {
    // The key must hold a std::string; a string literal put into boost::any throws. An unknown xid
    // returns 0 and adds no row, so callers tell a miss by looking at rows.
    const auto& xid = boost::any_cast<const std::string&>(key);
    return read_rows("select * from " + m_table_name + " where xid = ?",
                     [&](sqlite3_stmt* stmt) { return bind_text(stmt, 1, xid); }, rows, error);
}

// local_path and space_type are left as they were, even when the record carries other values. An
// xid without a row changes nothing and still returns 0.
int db_sync_path_table::update(const boost::any& row, std::string& error) {
    const auto& root = boost::any_cast<const sync_path&>(row);
    const std::string name = ToUtf8(root.name);
    return locked_run(
        m_connection, "update " + m_table_name + " set name = ?, role = ?, opver = ? where xid = ?",
        [&](sqlite3_stmt* stmt) {
            int rc = bind_text(stmt, 1, name);
            if (!rc) rc = sqlite3_bind_int(stmt, 2, root.role);
            if (!rc) rc = sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(root.opver));
            if (!rc) rc = bind_text(stmt, 4, root.xid);
            return rc;
        },
        error);
}

// Both remove and remove_batch go through this virtual method, so an override changes both. It
// needs a connection as well as the lock, because the pointer is not tested here.
int db_sync_path_table::remove_row(const std::string& xid, std::string& error) {
    return run_bound_statement(*m_connection, "delete from " + m_table_name + " where xid = ?",
                               [&](sqlite3_stmt* stmt) { return bind_text(stmt, 1, xid); }, error);
}

// Deletes just the row in this table; the snapshot table named by the xid is not dropped here.
int db_sync_path_table::remove(const boost::any& key, std::string& error) {
    return locked_row_op<std::string>(m_connection, key, [&](const std::string& xid) { return remove_row(xid, error); });
}

int db_sync_path_table::remove_batch(const std::vector<boost::any>& keys, std::string& error) {
    return locked_batch_op<std::string>(m_connection, keys, [&](const std::string& r) { return remove_row(r, error); });
}

// ---- db_version_table ----

int db_version_table::create(const std::string& name, std::string& error) {
    if (!IsPlainTableName(name)) return refuse_table_name(name, error);
    m_create_sql = Fill("create table if not exists %s (version INT)", name);
    m_clear_sql = Fill("delete from %s", name);
    int rc = db_table::create(name, error);
    if (sqlit_warpper::is_error_code(rc)) return rc;
    // The table has no key, so an insert would add a second row on each start. Seeding only an
    // empty table prevents that and also keeps an older version: a database holding 1 still reads
    // 1 afterwards.
    std::vector<boost::any> rows;
    rc = select_all(rows, error);
    if (sqlit_warpper::is_error_code(rc)) return rc;
    if (rows.empty()) return insert(kUserDbVersion, error);
    return 0;
}

int db_version_table::insert(const boost::any& row, std::string& error) {
    // The value must have been stored as an int; a long or an unsigned throws. The insert adds a
    // row and does not replace the one already there.
    const int version = boost::any_cast<int>(row);
    return locked_run(m_connection, "insert into " + m_table_name + " (version) values(?)",
                               [&](sqlite3_stmt* stmt) { return sqlite3_bind_int(stmt, 1, version); }, error);
}

int db_version_table::select_all(std::vector<boost::any>& rows, std::string& error) {
    return locked_read(m_connection, "select * from " + m_table_name, nullptr,
                           [&](sqlite3_stmt* stmt) { rows.push_back(static_cast<int>(sqlite3_column_int64(stmt, 0))); },
                           error);
}

// ---- db_sync_black_list_table ----

int db_sync_black_list_table::create(const std::string& name, std::string& error) {
    if (!IsPlainTableName(name)) return refuse_table_name(name, error);
    // INTEGER PRIMARY KEY makes xid the table's rowid. It is the whole key, so one folder cannot
    // be listed twice, not even under two different root_xid values.
    m_create_sql = Fill(
        "create table if not exists %s (xid INTEGER PRIMARY KEY, root_xid INTEGER, path VARCHAR (512), name "
        "VARCHAR(260))",
        name);
    m_clear_sql = Fill("delete from \"%s\"", name);
    return db_table::create(name, error);
}

int db_sync_black_list_table::insert_unlocked(const black_list_data& row, std::string& error) {
    // Checked before any statement runs, and the message is set here because SQLite has none for
    // this case.
    if (row.xid == 0) {
        error = "black list row with xid 0";
        return SQLITE_MISUSE;
    }
    const std::string path = StoredPath(row.path);
    const std::string name = ToUtf8(row.name);
    return run_bound_statement(
        *m_connection, "insert into " + m_table_name + " (xid, root_xid, path, name) values (?, ?, ?, ?)",
        [&](sqlite3_stmt* stmt) {
            // Both ids go through the signed 64-bit type and are cast back in select_all, so
            // values above 2^63-1 survive the round trip.
            int rc = sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(row.xid));
            if (!rc) rc = sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(row.root_xid));
            if (!rc) rc = bind_text(stmt, 3, path);
            if (!rc) rc = bind_text(stmt, 4, name);
            return rc;
        },
        error);
}

int db_sync_black_list_table::insert(const boost::any& row, std::string& error) {
    return locked_row_op<black_list_data>(m_connection, row, [&](const black_list_data& folder) { return insert_unlocked(folder, error); });
}

// Rows written before a refused or failing one stay in the table.
int db_sync_black_list_table::insert_batch(const std::vector<boost::any>& rows, std::string& error) {
    return locked_batch_op<black_list_data>(m_connection, rows, [&](const black_list_data& r) { return insert_unlocked(r, error); });
}

// Appends to rows, again by column position: xid, root_xid, path, name.
int db_sync_black_list_table::select_all(std::vector<boost::any>& rows, std::string& error) {
    return locked_read(m_connection, "select * from " + m_table_name, nullptr,
                           [&](sqlite3_stmt* stmt) {
                               black_list_data folder;
                               folder.xid = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
                               folder.root_xid = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 1));
                               folder.path = FromUtf8(ColumnText(stmt, 2));
                               folder.name = FromUtf8(ColumnText(stmt, 3));
                               rows.push_back(folder);
                           },
                           error);
}

// Only xid is read from the record, so a caller may leave root_xid, path and name empty.
int db_sync_black_list_table::remove_row(const black_list_data& row, std::string& error) {
    return run_bound_statement(
        *m_connection, "delete from \"" + m_table_name + "\" where xid = ?",
        [&](sqlite3_stmt* stmt) { return sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(row.xid)); }, error);
}

int db_sync_black_list_table::remove(const boost::any& row, std::string& error) {
    return locked_row_op<black_list_data>(m_connection, row, [&](const black_list_data& folder) { return remove_row(folder, error); });
}

// An xid that is not listed counts as success, so the batch goes on past folders that are already
// gone.
int db_sync_black_list_table::remove_batch(const std::vector<boost::any>& rows, std::string& error) {
    return locked_batch_op<black_list_data>(m_connection, rows, [&](const black_list_data& r) { return remove_row(r, error); });
}
