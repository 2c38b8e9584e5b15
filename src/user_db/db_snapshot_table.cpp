/*
 * Stores file records as rows keyed by path and reads them back as new xfile objects. Inserts,
 * updates and lookups or deletions by path go through cached prepared statements, one slot per
 * kind, while subtree and free-form queries hand over their SQL directly. Columns are matched by
 * position, so the create statement, the insert list, bind_columns and read_columns must keep the
 * same order. create comes before the other calls, since it sets up the SQL texts and empties the
 * statement cache. The v1 table adds a thirteenth column behind the shared twelve.
 */
#include "src/user_db/db_snapshot_table.h"

#include "common/StrHelper.h"
#include "src/user_db/db_tables.h"

using tessary::filesystem::xfile;

namespace {

// The order is binding: entry n of this list receives parameter n in bind_columns and is read back
// as column n - 1 in read_columns.
constexpr char kColumns12[] =
    "local_path, space_type, name, type, role, size, xid, pxid, version, sha1, mtime, opver";

// The path with A-Z folded, as the subtree statements compare it.
std::string LowerPath(const xfile& record) {
    std::string path = record.utf8_path();
    for (char& c : path) {
        // Only A-Z change, just as with SQLite's built-in LOWER and NOCASE. Folding further
        // letters here would produce a pattern that the stored paths no longer match.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return path;
}

// LIKE pattern of everything below the folder: its own "%", "_" and "\" match only themselves.
std::string ChildrenPattern(const std::string& lower_path) {
    std::string pattern;
    // "r/a_b" becomes "r/a\_b/%". Without the backslash, "_" would stand for any character and
    // "r/axb/c" would count as a child too.
    for (char c : lower_path) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + "/%";
}

// The rows below a folder: a range that the path index serves, then the exact pattern.
constexpr char kChildrenCondition[] =
    " where local_path >= ?1 COLLATE NOCASE and local_path < ?2 COLLATE NOCASE"
    " and LOWER(local_path) LIKE ?3 ESCAPE '\\'";

// For the folder "Docs" the range runs from "docs/" up to but not including "docs0". It takes in
// "docs/x.txt" and leaves out both "docs" itself and "docs2/x.txt". The first bind that fails ends
// the chain and its code is returned.
int BindChildren(sqlite3_stmt* stmt, const xfile& folder) {
    const std::string lower = LowerPath(folder);
    int rc = db_table::bind_text(stmt, 1, lower + "/");
    if (!rc) rc = db_table::bind_text(stmt, 2, lower + "0");  // '0' follows '/'
    if (!rc) rc = db_table::bind_text(stmt, 3, ChildrenPattern(lower));
    return rc;
}

int BindPath(sqlite3_stmt* stmt, const xfile& record) { return db_table::bind_text(stmt, 1, record.utf8_path()); }

// A text column as wide text, straight from SQLite's bytes (all of them, zeros included).
void ColumnWide(sqlite3_stmt* stmt, int column, std::wstring& out) {
    // The text must be fetched before the byte count: this call may convert the value to UTF-8,
    // and the count then refers to the converted text.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    const int length = sqlite3_column_bytes(stmt, column);
    if (!bytes || length <= 0) {
        out.clear();
        return;
    }
    const char* end = bytes + length;
    // One byte of 0x80 or above sends the whole text through the UTF-8 conversion; pure ASCII
    // skips it and needs no temporary string.
    for (const char* c = bytes; c != end; ++c) {
        if (static_cast<unsigned char>(*c) >= 0x80) {
            out = FromUtf8(std::string(bytes, end));
            return;
        }
    }
    out.assign(bytes, end);  // ASCII: one unit per byte
}

}  // namespace

// Reports only the first missing field, in the order name, path, xid, pxid, and appends the record
// as JSON. Inserts and updates run this check. Selects and deletions do not, so a record that
// carries just a path is enough for them.
bool check_snapshot_row(const xfile& record, std::string& error) {
    const char* reason = nullptr;
    if (record.name.empty()) {
        reason = "name 为空--";
    } else if (record.path.empty()) {
        reason = "path为空--";
    } else if (record.xid == 0) {
        reason = "xid为0--";
    } else if (record.pxid == 0) {
        reason = "pxid为0--";
    }
    if (!reason) return true;
    error = std::string("数据不合法:") + reason + record.to_json_string();
    return false;
}

void db_snapshot_table::init_statements(const std::string& name) {
    // Quoting is required because a name made of digits is not a valid bare identifier in SQLite.
    // The primary key compares bytes, so "A.txt" and "a.txt" could both be stored; the statements
    // that search by path therefore ask for NOCASE themselves.
    m_create_sql = "CREATE TABLE IF NOT EXISTS " + quote_table_name(name) +
                   " ( local_path VARCHAR (260) PRIMARY KEY, space_type INT, name VARCHAR (260), type INT, role INT, "
                   "size INTEGER, xid INTEGER, pxid INTEGER, version INTEGER, sha1 VARCHAR (42), mtime DATETIME, "
                   "opver INTEGER)";
    m_clear_sql = "delete from " + quote_table_name(name);
}

std::string db_snapshot_table::insert_statement() const {
    // The twelve placeholders pair with kColumns12 and with the parameters that bind_columns sets.
    return "insert into " + quoted_name() + " (" + kColumns12 + ") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}

std::string db_snapshot_table::update_statement() const {
    // ?1 is both the new value and the search key. An update can thus correct the case of a stored
    // path, say "A.TXT" to "a.txt", but cannot move a row to another path; that takes a deletion
    // and an insert. The numbered parameters let bind_columns serve this statement as well as the
    // insert.
    return "update " + quoted_name() +
           " set local_path = ?1, space_type = ?2, name = ?3, type = ?4, role = ?5, size = ?6, xid = ?7, pxid = ?8,"
           " version = ?9, sha1 = ?10, mtime = ?11, opver = ?12 where local_path = ?1 COLLATE NOCASE";
}

int db_snapshot_table::bind_columns(sqlite3_stmt* stmt, const xfile& record, int& next) const {
    int rc = bind_text(stmt, 1, record.utf8_path());
    if (!rc) rc = sqlite3_bind_int(stmt, 2, record.space_type);
    if (!rc) rc = bind_text(stmt, 3, record.utf8_name());
    if (!rc) rc = sqlite3_bind_int(stmt, 4, record.type);
    if (!rc) rc = sqlite3_bind_int(stmt, 5, record.role);
    // SQLite integers are signed, so the unsigned 64-bit fields are cast on the way in and cast
    // back in read_columns. A value of 2^63 or more is stored as a negative number and returns
    // unchanged, but SQL comparisons and sorting see the negative one.
    if (!rc) rc = sqlite3_bind_int64(stmt, 6, static_cast<sqlite3_int64>(record.size));
    if (!rc) rc = sqlite3_bind_int64(stmt, 7, static_cast<sqlite3_int64>(record.xid));
    if (!rc) rc = sqlite3_bind_int64(stmt, 8, static_cast<sqlite3_int64>(record.pxid));
    if (!rc) rc = sqlite3_bind_int64(stmt, 9, record.version);
    if (!rc) rc = bind_text(stmt, 10, record.sha1);
    if (!rc) rc = sqlite3_bind_int64(stmt, 11, static_cast<sqlite3_int64>(record.mtime));
    if (!rc) rc = sqlite3_bind_int64(stmt, 12, static_cast<sqlite3_int64>(record.opver));
    // Tells an extending table where its own parameters start; it is set even when a bind has
    // failed.
    next = 13;
    return rc;
}

// Result columns count from 0 while parameters count from 1: the path is bound as 1 and read as 0.
// The row must therefore come from a "select *" or from a list in the same order.
void db_snapshot_table::read_columns(sqlite3_stmt* stmt, xfile& record) const {
    ColumnWide(stmt, 0, record.path);
    record.space_type = static_cast<std::int32_t>(sqlite3_column_int64(stmt, 1));
    ColumnWide(stmt, 2, record.name);
    record.type = static_cast<std::int32_t>(sqlite3_column_int64(stmt, 3));
    record.role = static_cast<std::int32_t>(sqlite3_column_int64(stmt, 4));
    record.size = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 5));
    record.xid = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 6));
    record.pxid = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 7));
    record.version = sqlite3_column_int64(stmt, 8);
    const auto* sha1 = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 9));
    // A NULL sha1 becomes an empty string; building the string from the null pointer would be
    // undefined behaviour.
    record.sha1.assign(sha1 ? sha1 : "", sha1 ? static_cast<std::size_t>(sqlite3_column_bytes(stmt, 9)) : 0);
    record.mtime = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 10));
    record.opver = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 11));
}

int db_snapshot_table::create(const std::string& name, std::string& error) {
    // The name is checked before any SQL text is built from it.
    if (!is_id_table_name(name)) return refuse_table_name(name, error);
    init_statements(name);
    // Cached statements carry the table name they were prepared with, so they must not survive a
    // change of name.
    m_statements.clear();
    int rc = db_table::create(name, error);
    // Without m_path_index the table is complete at this point.
    if (sqlit_warpper::is_error_code(rc) || !m_path_index) return rc;
    // Lookups by path compare without case; an index of the same collation serves them.
    rc = m_connection->exec_sql("CREATE INDEX IF NOT EXISTS " + quote_table_name(name + "_local_path_nocase") +
                                " ON " + quoted_name() + " (local_path COLLATE NOCASE)");
    if (sqlit_warpper::is_error_code(rc)) error = get_error_message();
    return rc;
}

int db_snapshot_table::read_rows(const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind,
                                 std::vector<boost::any>& rows, std::string& error) {
    return locked_read(m_connection, sql, bind,
                           [&](sqlite3_stmt* stmt) {
                               // A new object per row, so the caller may edit one record without
                               // touching the others. Rows are appended, and whatever the vector
                               // held before stays.
                               auto record = std::make_shared<xfile>();
                               read_columns(stmt, *record);
                               rows.push_back(record);
                           },
                           error);
}

int db_snapshot_table::locked_select_records(std::vector<snapshot_row_ptr>& rows, std::string& error) {
    if (!m_connection) {
        error = sqlite3_errstr(SQLITE_MISUSE);
        return SQLITE_MISUSE;
    }
    // Taken here, so a thread that already holds the table lock must not call this: the mutex is
    // not recursive.
    std::lock_guard<std::mutex> guard(m_connection->table_lock());
    return locked_read(m_connection, "select * from " + quoted_name() + " order by local_path collate nocase", nullptr,
                       [&](sqlite3_stmt* stmt) {
                           auto record = std::make_shared<xfile>();
                           read_columns(stmt, *record);
                           rows.push_back(std::move(record));
                       },
                       error);
}

// Takes no lock itself and is reached through locked_row_op and locked_batch_op. The slot and the
// SQL belong together, each slot being used with one statement text, so a new kind of statement
// needs a slot of its own.
int db_snapshot_table::run_cached(statement_slot slot, const std::string& sql,
                                  const std::function<int(sqlite3_stmt*)>& bind, std::string& error) {
    sqlite3_stmt* stmt = nullptr;
    int rc = m_statements.get(*m_connection, slot, sql, stmt);
    if (rc != SQLITE_OK) {
        error = get_error_message();
        return rc;
    }
    return run_prepared(*m_connection, stmt, bind, error);
}

// Counterpart of run_cached for statements that return rows; it appends a new record for each.
int db_snapshot_table::read_cached(statement_slot slot, const std::string& sql,
                                   const std::function<int(sqlite3_stmt*)>& bind, std::vector<boost::any>& rows,
                                   std::string& error) {
    sqlite3_stmt* stmt = nullptr;
    int rc = m_statements.get(*m_connection, slot, sql, stmt);
    if (rc != SQLITE_OK) {
        error = get_error_message();
        return rc;
    }
    return read_prepared(*m_connection, stmt, bind,
                         [&](sqlite3_stmt* row) {
                             auto record = std::make_shared<xfile>();
                             read_columns(row, *record);
                             rows.push_back(record);
                         },
                         error);
}

int db_snapshot_table::insert_unlocked(const xfile& record, std::string& error) {
    // A refused row returns -1 before any statement is fetched. In a batch under a transaction,
    // that result makes the caller roll back.
    if (!check_snapshot_row(record, error)) return -1;
    return run_cached(
        kInsert, insert_statement(),
        [&](sqlite3_stmt* stmt) {
            int next = 0;
            return bind_columns(stmt, record, next);
        },
        error);
}

int db_snapshot_table::insert(const boost::any& row, std::string& error) {
    return locked_row_op<snapshot_row_ptr>(m_connection, row,
                                           [&](const snapshot_row_ptr& r) { return insert_unlocked(*r, error); });
}

int db_snapshot_table::insert_batch(const std::vector<boost::any>& rows, std::string& error) {
    return locked_batch_op<snapshot_row_ptr>(m_connection, rows,
                                             [&](const snapshot_row_ptr& r) { return insert_unlocked(*r, error); });
}

int db_snapshot_table::update(const boost::any& row, std::string& error) {
    // This form of any_cast throws boost::bad_any_cast when row holds another type. The check then
    // runs before the statement is built.
    const auto record = boost::any_cast<snapshot_row_ptr>(row);
    if (!check_snapshot_row(*record, error)) return -1;
    // SQLite does not treat an update without a matching path as an error, so success does not
    // prove that a row was changed.
    const std::string sql = update_statement();
    return locked_row_op<snapshot_row_ptr>(m_connection, row, [&](const snapshot_row_ptr& r) {
        return run_cached(
            kUpdate, sql,
            [&](sqlite3_stmt* stmt) {
                int next = 0;
                return bind_columns(stmt, *r, next);
            },
            error);
    });
}

int db_snapshot_table::remove_row(const xfile& record, std::string& error) {
    // Only the path of the record counts. Stored rows whose paths differ merely in A-Z case are
    // all deleted, and no match is not an error to SQLite.
    return run_cached(kDeleteByPath, "delete from " + quoted_name() + " where local_path = ? COLLATE NOCASE",
                      [&](sqlite3_stmt* stmt) { return BindPath(stmt, record); }, error);
}

int db_snapshot_table::remove(const boost::any& row, std::string& error) {
    return locked_row_op<snapshot_row_ptr>(m_connection, row,
                                           [&](const snapshot_row_ptr& r) { return remove_row(*r, error); });
}

int db_snapshot_table::remove_batch(const std::vector<boost::any>& rows, std::string& error) {
    return locked_batch_op<snapshot_row_ptr>(m_connection, rows,
                                             [&](const snapshot_row_ptr& r) { return remove_row(*r, error); });
}

int db_snapshot_table::remove_children(const boost::any& folder, std::string& error) {
    const auto record = boost::any_cast<snapshot_row_ptr>(folder);
    // The folder's own row stays, because the condition demands a "/" after its path; remove
    // deletes that one.
    return locked_run(m_connection, "delete from " + quoted_name() + kChildrenCondition,
                      [&](sqlite3_stmt* stmt) { return BindChildren(stmt, *record); }, error);
}

int db_snapshot_table::select_all(std::vector<boost::any>& rows, std::string& error) {
    // No order is requested, so callers must not rely on one; locked_select_records is the variant
    // that sorts.
    return select_by_sql("select * from " + quoted_name(), rows, error);
}

int db_snapshot_table::select_by_sql(const std::string& sql, std::vector<boost::any>& rows, std::string& error) {
    // The SQL must yield all columns of the table in their stored order. With "select name" alone,
    // the name would end up as the record's path.
    return read_rows(sql, nullptr, rows, error);
}

int db_snapshot_table::select_by_key(const boost::any& key, std::vector<boost::any>& rows, std::string& error) {
    const std::string sql = "select * from " + quoted_name() + " where local_path = ? COLLATE NOCASE";
    // Can append more than one row if stored paths differ only in case.
    return locked_row_op<snapshot_row_ptr>(m_connection, key, [&](const snapshot_row_ptr& r) {
        return read_cached(kSelectByPath, sql, [&](sqlite3_stmt* stmt) { return BindPath(stmt, *r); }, rows, error);
    });
}

int db_snapshot_table::select_children(const boost::any& folder, std::vector<boost::any>& rows, std::string& error) {
    const auto record = boost::any_cast<snapshot_row_ptr>(folder);
    // Shares its condition with remove_children. Inside one transaction a caller can thus read the
    // rows, delete exactly those and write them back changed.
    const std::string sql = "select * from " + quoted_name() + kChildrenCondition;
    return read_rows(sql, [&](sqlite3_stmt* stmt) { return BindChildren(stmt, *record); }, rows, error);
}

// ---- db_snapshot_table_v1 ----

void db_snapshot_table_v1::init_statements(const std::string& name) {
    // locked stands last, so the twelve shared columns keep their positions and the base class can
    // bind and read them unchanged.
    m_create_sql = "CREATE TABLE IF NOT EXISTS " + quote_table_name(name) +
                   " ( local_path VARCHAR (260) PRIMARY KEY, space_type INT, name VARCHAR (260), type INT, role INT, "
                   "size INTEGER, xid INTEGER, pxid INTEGER, version INTEGER, sha1 VARCHAR (42), mtime DATETIME, "
                   "opver INTEGER, locked INT)";
    m_clear_sql = "delete from " + quote_table_name(name);
}

std::string db_snapshot_table_v1::insert_statement() const {
    // The thirteenth name and the thirteenth placeholder are added together; a mismatch would make
    // SQLite reject the statement.
    return "insert into " + quoted_name() + " (" + kColumns12 +
           ", locked) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}

std::string db_snapshot_table_v1::update_statement() const {
    return "update " + quoted_name() +
           " set local_path = ?1, space_type = ?2, name = ?3, type = ?4, role = ?5, size = ?6, xid = ?7, pxid = ?8,"
           " version = ?9, sha1 = ?10, mtime = ?11, opver = ?12, locked = ?13 where local_path = ?1 COLLATE NOCASE";
}

int db_snapshot_table_v1::bind_columns(sqlite3_stmt* stmt, const xfile& record, int& next) const {
    // The base leaves next at 13, locked is bound there, and next moves on to 14. After a failed
    // bind the number still advances, but locked is not bound and the first error code is
    // returned.
    int rc = db_snapshot_table::bind_columns(stmt, record, next);
    if (!rc) rc = sqlite3_bind_int(stmt, next, record.locked);
    ++next;
    return rc;
}

void db_snapshot_table_v1::read_columns(sqlite3_stmt* stmt, xfile& record) const {
    db_snapshot_table::read_columns(stmt, record);
    // Index 12 is the thirteenth column, so this needs a table created with locked.
    record.locked = static_cast<std::int32_t>(sqlite3_column_int64(stmt, 12));
}
