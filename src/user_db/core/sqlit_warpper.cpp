/*
 * Wraps one SQLite connection so that statements are logged and transactions can own the table
 * lock. SQL either runs at once through ExecLogged or is prepared by PrepareLogged into a slot
 * that the caller steps and finalizes. A locked transaction takes the lock, begins, and records
 * its thread as owner; commit or rollback ends it, and release_transaction_lock unlocks when the
 * owner matches. locked_transaction ties that sequence to a scope. The other calls take no lock,
 * so ordering them is up to the caller.
 */
#include "src/user_db/core/sqlit_warpper.h"

#include <mutex>

#include "common/LogTools.h"
#include "common/StrHelper.h"

namespace {

constexpr char kSourceFile[] = "..\\src\\user_db\\sqlit_warpper";

void DbTrace(const std::string& text) { LogTools::WriteZOzadaLog(text, LogTools::LEVEL_TRACE, LOG_TYPE_DB); }
void DbError(const std::string& text) { LogTools::WriteZOzadaLog(text, LogTools::LEVEL_ERROR, LOG_TYPE_DB); }

// Logs and reports a failed sqlite3_exec, then frees SQLite's message.
void ReportExecFailure(char* message, int line) {
    std::string text = message ? message : "";
    sqlite3_free(message);
    DbError(text);
    LogTools::WriteErrorReportA(Utf8ToAnsi(text), kSourceFile, "sqlit_warpper::exec_sql", line);
}

// sqlite3_exec with the trace and failure report of exec_sql; line names the caller.
int ExecLogged(sqlite3* db, const std::string& sql, int line) {
    DbTrace("exec_sql:" + sql);
    if (!db) {
        DbError(sqlite3_errstr(SQLITE_MISUSE));
        return SQLITE_MISUSE;
    }
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (sqlit_warpper::is_error_code(rc)) {
        ReportExecFailure(message, line);
    } else {
        sqlite3_free(message);
    }
    return rc;
}

int PrepareLogged(sqlite3_stmt*& stmt, const char* sql, sqlite3* db, const char* tag) {
    const std::string text = std::string(tag) + (sql ? sql : "");
    DbTrace(text);
    // Runs before the argument check, so the slot is empty on each failure path and an old
    // statement is not leaked when the slot is overwritten.
    sqlit_warpper::finalize_statement(stmt);
    if (!db || !sql) {
        DbError(text);
        return SQLITE_MISUSE;
    }
    // Compiles only the first statement, since the tail pointer is null: "select 1; select 2"
    // prepares "select 1".
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (sqlit_warpper::is_error_code(rc)) {
        DbError(text);
        sqlit_warpper::finalize_statement(stmt);
    }
    return rc;
}

}  // namespace

bool is_id_table_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string quote_table_name(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        // The name a"b becomes "a""b", so a quote inside it cannot end the identifier early.
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// SQLITE_ROW and SQLITE_DONE are normal results of sqlite3_step, so one test serves exec, prepare
// and step.
bool sqlit_warpper::is_error_code(int code) { return code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE; }

int sqlit_warpper::open(const std::string& path_utf8, int flags) {
    close();
    int rc = sqlite3_open_v2(path_utf8.c_str(), &m_db, flags, nullptr);
    if (rc == SQLITE_OK) rc = set_busy_timeout(kBusyTimeoutMs);
    return rc;
}

int sqlit_warpper::set_busy_timeout(int ms) { return m_db ? sqlite3_busy_timeout(m_db, ms) : SQLITE_MISUSE; }

int sqlit_warpper::close() {
    if (!m_db) return SQLITE_OK;
    int rc = sqlite3_close(m_db);
    if (rc != SQLITE_OK) {
        // Statements are still open: the connection goes away when the last one is finalized.
        DbError("close: " + get_error_message());
        sqlite3_close_v2(m_db);
    }
    // Cleared in both cases, so no later call uses the old handle; rc still carries the
    // sqlite3_close result.
    m_db = nullptr;
    return rc;
}

int sqlit_warpper::exec_sql(const std::string& sql) { return ExecLogged(m_db, sql, 47); }

// Null SQL becomes empty text, which sqlite3_exec accepts and runs as nothing.
int sqlit_warpper::exec_sql(const char* sql) { return ExecLogged(m_db, sql ? sql : "", 64); }

int sqlit_warpper::run_transaction_statement(const char* word, const char* sql, bool trace) {
    if (trace) DbTrace(word);
    int rc = m_db ? sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
    if (is_error_code(rc)) DbError(word);
    return rc;
}

int sqlit_warpper::begin_transaction() { return run_transaction_statement("begin_transaction", "begin transaction"); }

int sqlit_warpper::commit_transaction() { return run_transaction_statement("commit_transaction", "commit transaction"); }

int sqlit_warpper::rollback_transaction() {
    return run_transaction_statement("rollback_transaction", "rollback transaction");
}

int sqlit_warpper::begin_locked_transaction(bool trace) {
    m_table_lock.lock();
    m_trace_locked = trace;
    int rc = run_transaction_statement("begin_transaction", "begin transaction", trace);
    if (is_error_code(rc)) {
        m_trace_locked = true;
        m_table_lock.unlock();
    } else {
        m_transaction_owner = std::this_thread::get_id();
    }
    return rc;
}

int sqlit_warpper::commit_locked_transaction() {
    // The owner test comes first, so m_trace_locked is read only by the thread that holds the
    // table lock; other threads log by default.
    const bool trace = m_transaction_owner.load() != std::this_thread::get_id() || m_trace_locked;
    int rc = run_transaction_statement("commit_transaction", "commit transaction", trace);
    // Autocommit is off while a transaction is open. A commit that fails with SQLITE_BUSY leaves
    // it open, whereas some errors have already rolled it back and a second rollback would fail.
    // rc keeps the commit's code.
    if (is_error_code(rc) && m_db && !sqlite3_get_autocommit(m_db))
        run_transaction_statement("rollback_transaction", "rollback transaction", trace);
    release_transaction_lock();
    return rc;
}

int sqlit_warpper::rollback_locked_transaction() {
    const bool trace = m_transaction_owner.load() != std::this_thread::get_id() || m_trace_locked;
    int rc = run_transaction_statement("rollback_transaction", "rollback transaction", trace);
    release_transaction_lock();
    return rc;
}

void sqlit_warpper::release_transaction_lock() {
    if (m_transaction_owner.load() != std::this_thread::get_id()) return;
    // Owner and trace flag are reset before unlocking, because the next thread may set them as
    // soon as it gets the lock.
    m_transaction_owner = std::thread::id();
    m_trace_locked = true;
    m_table_lock.unlock();
}

locked_transaction::locked_transaction(sqlit_warpper& connection, bool trace) : m_connection(connection) {
    m_begin_rc = m_connection.begin_locked_transaction(trace);
    m_open = !sqlit_warpper::is_error_code(m_begin_rc);
}

locked_transaction::~locked_transaction() {
    if (m_open) rollback();
}

int locked_transaction::commit() {
    if (!m_open) return SQLITE_MISUSE;
    // Cleared before the call, so that the destructor does not roll back again after a commit that
    // failed and was already rolled back.
    m_open = false;
    return m_connection.commit_locked_transaction();
}

int locked_transaction::rollback() {
    if (!m_open) return SQLITE_MISUSE;
    m_open = false;
    return m_connection.rollback_locked_transaction();
}

int sqlit_warpper::exec_query(const std::string& sql, sqlite3_stmt*& stmt) {
    return PrepareLogged(stmt, sql.c_str(), m_db, "exec_query:");
}

int sqlit_warpper::finalize_statement(sqlite3_stmt*& stmt) {
    if (!stmt) return SQLITE_OK;
    // sqlite3_finalize repeats the error of the statement's last failed step, so a nonzero result
    // does not mean the statement survived.
    int rc = sqlite3_finalize(stmt);
    stmt = nullptr;
    return rc;
}

std::string sqlit_warpper::get_error_message() const {
    if (!m_db) return sqlite3_errstr(SQLITE_MISUSE);
    // The text belongs to the latest call on the connection and may be overwritten by the next
    // one, hence the returned copy.
    const char* message = sqlite3_errmsg(m_db);
    return message ? message : "";
}

int sqlit_warpper::sqlit_prepare(sqlite3_stmt*& stmt, const char* sql, sqlite3* db) {
    return PrepareLogged(stmt, sql, db, "sqlit_prepare:");
}

int sqlit_warpper::exec_query(sqlite3_stmt*& stmt, const char* sql, sqlite3* db) {
    return PrepareLogged(stmt, sql, db, "exec_query:");
}

int sqlit_warpper::perform(sqlite3_stmt*& stmt) {
    DbTrace("perform");
    // One step only: SQLITE_ROW asks for another call, and the caller finalizes the statement even
    // after a failure.
    int rc = stmt ? sqlite3_step(stmt) : SQLITE_MISUSE;
    if (is_error_code(rc)) DbError("perform");
    return rc;
}
