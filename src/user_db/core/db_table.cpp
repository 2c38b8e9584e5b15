/*
 * Gives table classes their shared plumbing over one SQLite connection: running SQL, stepping
 * integer queries, moving text in and out of statements, and locking. query_int and exec hold the
 * connection lock while they work. The locked_ forms take the table lock and then call the virtual
 * operation of the same name, so a subclass override runs under it and the connection lock comes
 * second. Operations that need the connection return SQLITE_MISUSE when it is null.
 */
#include "src/user_db/core/sqlit_warpper.h"

namespace {

int MissingConnection(std::string& error) {
    error = sqlite3_errstr(SQLITE_MISUSE);
    return SQLITE_MISUSE;
}

}  // namespace

int db_table::create(const std::string& name, std::string& error) {
    // The name is kept even when the call then fails. It is not put into m_create_sql, which runs
    // as it stands and so must be filled beforehand.
    m_table_name = name;
    if (!m_connection) return MissingConnection(error);
    int rc = m_connection->exec_sql(m_create_sql);
    if (sqlit_warpper::is_error_code(rc)) error = get_error_message();
    return rc;
}

int db_table::clear(std::string& error) {
    if (!m_connection) return MissingConnection(error);
    int rc = m_connection->exec_sql(m_clear_sql);
    if (sqlit_warpper::is_error_code(rc)) error = get_error_message();
    return rc;
}

// A row operation that a subclass does not override returns 0, which is SQLITE_OK, and leaves rows
// and error untouched.
int db_table::insert(const boost::any&, std::string&) { return 0; }
int db_table::insert_batch(const std::vector<boost::any>&, std::string&) { return 0; }
int db_table::select_all(std::vector<boost::any>&, std::string&) { return 0; }
int db_table::select_by_sql(const std::string&, std::vector<boost::any>&, std::string&) { return 0; }
int db_table::select_by_key(const boost::any&, std::vector<boost::any>&, std::string&) { return 0; }
int db_table::select_children(const boost::any&, std::vector<boost::any>&, std::string&) { return 0; }
int db_table::update(const boost::any&, std::string&) { return 0; }
int db_table::remove(const boost::any&, std::string&) { return 0; }
int db_table::remove_children(const boost::any&, std::string&) { return 0; }
int db_table::remove_batch(const std::vector<boost::any>&, std::string&) { return 0; }

int db_table::query_int(const std::string& sql, int& value, std::string& error) {
    if (!m_connection) return MissingConnection(error);
    // Held to the end of the function, so the error text is read before another user of this lock
    // can run a statement and replace it.
    std::lock_guard<std::mutex> guard(m_connection->connection_lock());
    sqlite3_stmt* stmt = nullptr;
    int rc = m_connection->exec_query(sql, stmt);
    if (rc != SQLITE_OK) {
        if (sqlit_warpper::is_error_code(rc)) error = get_error_message();
        sqlit_warpper::finalize_statement(stmt);
        return rc;
    }
    // SQL that is empty or only a comment prepares with SQLITE_OK and no statement; value then
    // stays as it was.
    if (stmt) {
        int step;
        // Each row overwrites value: rows 3 and 7 leave 7. Stepping on to the end also brings out
        // a failure after the first row, in which case value may already hold an earlier row's
        // number.
        while ((step = step_row(stmt, value)) == SQLITE_ROW) {
        }
        if (sqlit_warpper::is_error_code(step)) {
            error = get_error_message();
            rc = step;
        }
    }
    sqlit_warpper::finalize_statement(stmt);
    return rc;
}

int db_table::exec(const std::string& sql, std::string& error) {
    if (!m_connection) return MissingConnection(error);
    std::lock_guard<std::mutex> guard(m_connection->connection_lock());
    int rc = m_connection->exec_sql(sql);
    if (sqlit_warpper::is_error_code(rc)) error = get_error_message();
    return rc;
}

int db_table::query_int(const std::string& sql, int& value) {
    std::string error;
    return query_int(sql, value, error);
}

int db_table::exec(const std::string& sql) {
    std::string error;
    return exec(sql, error);
}

std::string db_table::get_error_message() const {
    return m_connection ? m_connection->get_error_message() : std::string(sqlite3_errstr(SQLITE_MISUSE));
}

int db_table::step_row(sqlite3_stmt* stmt, int& value) {
    int rc = sqlite3_step(stmt);
    // SQLite reads NULL as 0 here, so "select max(id)" on an empty table, which yields one NULL
    // row, sets value to 0.
    if (rc == SQLITE_ROW) value = sqlite3_column_int(stmt, 0);
    return rc;
}

void db_table::column_text(sqlite3_stmt* stmt, std::string& text, int column) {
    // The text pointer first, then its length (the order SQLite asks for).
    const unsigned char* bytes = sqlite3_column_text(stmt, column);
    int length = sqlite3_column_bytes(stmt, column);
    if (bytes && length > 0) {
        text.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    } else {
        text.clear();
    }
}

int db_table::bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so text may change or die
    // before the statement is stepped. index counts from 1.
    return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int db_table::locked_insert(const boost::any& row, std::string& error) {
    // The lock lives in the connection, so the null test has to come first. The mutex is not
    // recursive: a thread inside a locked transaction must call insert itself.
    if (!m_connection) return MissingConnection(error);
    std::lock_guard<std::mutex> guard(m_connection->table_lock());
    return insert(row, error);
}

int db_table::locked_select_all(std::vector<boost::any>& rows, std::string& error) {
    if (!m_connection) return MissingConnection(error);
    std::lock_guard<std::mutex> guard(m_connection->table_lock());
    return select_all(rows, error);
}

int db_table::locked_select_by_key(const boost::any& key, std::vector<boost::any>& rows, std::string& error) {
    if (!m_connection) return MissingConnection(error);
    std::lock_guard<std::mutex> guard(m_connection->table_lock());
    return select_by_key(key, rows, error);
}

int db_table::locked_select_by_sql(const std::string& sql, std::vector<boost::any>& rows, std::string& error) {
    if (!m_connection) return MissingConnection(error);
    std::lock_guard<std::mutex> guard(m_connection->table_lock());
    return select_by_sql(sql, rows, error);
}

int db_table::locked_query_int(const std::string& sql, int& value, std::string& error) {
    if (!m_connection) return MissingConnection(error);
    std::lock_guard<std::mutex> guard(m_connection->table_lock());
    return query_int(sql, value, error);
}

int db_table::locked_exec(const std::string& sql, std::string& error) {
    if (!m_connection) return MissingConnection(error);
    std::lock_guard<std::mutex> guard(m_connection->table_lock());
    return exec(sql, error);
}

int db_table::locked_update(const boost::any& row, std::string& error) {
    if (!m_connection) return MissingConnection(error);
    std::lock_guard<std::mutex> guard(m_connection->table_lock());
    return update(row, error);
}

int db_table::locked_remove(const boost::any& row, std::string& error) {
    if (!m_connection) return MissingConnection(error);
    std::lock_guard<std::mutex> guard(m_connection->table_lock());
    return remove(row, error);
}

int db_table::locked_remove_children(const boost::any& row, std::string& error) {
    if (!m_connection) return MissingConnection(error);
    std::lock_guard<std::mutex> guard(m_connection->table_lock());
    return remove_children(row, error);
}

int db_table::begin_locked_transaction() {
    // Without a connection no lock is taken. Callers have to check the code, because after a
    // failure the table lock is not held and their work would run unguarded.
    return m_connection ? m_connection->begin_locked_transaction() : SQLITE_MISUSE;
}

// Must run on the thread that began the transaction, because the connection unlocks only when the
// stored thread id matches.
int db_table::commit_locked_transaction() {
    return m_connection ? m_connection->commit_locked_transaction() : SQLITE_MISUSE;
}

int db_table::rollback_locked_transaction() {
    return m_connection ? m_connection->rollback_locked_transaction() : SQLITE_MISUSE;
}
