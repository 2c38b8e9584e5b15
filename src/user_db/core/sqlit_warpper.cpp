#include "src/user_db/core/sqlit_warpper.h"

#include <mutex>
#include <unordered_set>

#include "common/LogTools.h"
#include "common/StrHelper.h"

namespace {

constexpr char kSourceFile[] = "..\\src\\user_db\\sqlit_warpper";

void DbTrace(const std::string& text) { LogTools::WriteZOzadaLog(text, LogTools::LEVEL_TRACE, LOG_TYPE_DB); }
void DbError(const std::string& text) { LogTools::WriteZOzadaLog(text, LogTools::LEVEL_ERROR, LOG_TYPE_DB); }

std::unordered_set<int>& ErrorCodes() {
    static std::unordered_set<int> codes;
    return codes;
}

std::once_flag g_error_codes_once;

void BuildErrorCodes() {
    auto& codes = ErrorCodes();
    for (int c = SQLITE_ERROR; c <= SQLITE_NOTADB; ++c) codes.insert(c);
    // SQLITE_IOERR with the extension numbers 1 to 22 in the second byte.
    for (int ext = 1; ext <= 22; ++ext) codes.insert(SQLITE_IOERR | (ext << 8));
    codes.insert(261);   // SQLITE_BUSY_RECOVERY
    codes.insert(262);   // SQLITE_LOCKED_SHAREDCACHE
    codes.insert(264);   // SQLITE_READONLY_RECOVERY
    codes.insert(267);   // SQLITE_CORRUPT_VTAB
    codes.insert(270);   // SQLITE_CANTOPEN_NOTEMPDIR
    codes.insert(516);   // SQLITE_ABORT_ROLLBACK
    codes.insert(520);   // SQLITE_READONLY_CANTLOCK
    codes.insert(-1);
}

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
    sqlit_warpper::finalize_statement(stmt);
    if (!db || !sql) {
        DbError(text);
        return SQLITE_MISUSE;
    }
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
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void sqlit_warpper::init_error_codes() { std::call_once(g_error_codes_once, BuildErrorCodes); }

bool sqlit_warpper::is_error_code(int code) {
    init_error_codes();
    return ErrorCodes().count(code) != 0;
}

int sqlit_warpper::open(const std::string& path_utf8, int flags) {
    close();
    return sqlite3_open_v2(path_utf8.c_str(), &m_db, flags, nullptr);
}

int sqlit_warpper::close() {
    if (!m_db) return SQLITE_OK;
    int rc = sqlite3_close(m_db);
    if (rc != SQLITE_OK) {
        // Statements are still open: the connection goes away when the last one is finalized.
        DbError("close: " + get_error_message());
        sqlite3_close_v2(m_db);
    }
    m_db = nullptr;
    return rc;
}

int sqlit_warpper::exec_sql(const std::string& sql) { return ExecLogged(m_db, sql, 47); }

int sqlit_warpper::exec_sql(const char* sql) { return ExecLogged(m_db, sql ? sql : "", 64); }

int sqlit_warpper::run_transaction_statement(const char* word, const char* sql) {
    DbTrace(word);
    int rc = m_db ? sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
    if (is_error_code(rc)) DbError(word);
    return rc;
}

int sqlit_warpper::begin_transaction() { return run_transaction_statement("begin_transaction", "begin transaction"); }

int sqlit_warpper::commit_transaction() { return run_transaction_statement("commit_transaction", "commit transaction"); }

int sqlit_warpper::rollback_transaction() {
    return run_transaction_statement("rollback_transaction", "rollback transaction");
}

int sqlit_warpper::exec_query(const std::string& sql, sqlite3_stmt*& stmt) {
    return PrepareLogged(stmt, sql.c_str(), m_db, "exec_query:");
}

int sqlit_warpper::finalize_statement(sqlite3_stmt*& stmt) {
    if (!stmt) return SQLITE_OK;
    int rc = sqlite3_finalize(stmt);
    stmt = nullptr;
    return rc;
}

std::string sqlit_warpper::get_error_message() const {
    if (!m_db) return sqlite3_errstr(SQLITE_MISUSE);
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
    int rc = stmt ? sqlite3_step(stmt) : SQLITE_MISUSE;
    if (is_error_code(rc)) DbError("perform");
    return rc;
}
