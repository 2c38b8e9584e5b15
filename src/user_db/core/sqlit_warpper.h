#pragma once
// The SQLite wrapper shared by every local database: one connection with logged statement
// execution and transactions (sqlit_warpper), the base of every table class (db_table) and
// the base of every database class (user_db).
//
// Every operation returns the SQLite result code; sqlit_warpper::is_error_code tells whether
// a code is a failure (everything but 0, 100 and 101 is).
//
// Two non-recursive mutexes of each connection order the work on its database: the table
// lock (one table operation or one transaction at a time) and the connection lock (one
// statement at a time). A thread that needs both takes the table lock first. The locks live
// in the connection object, not in static storage, so that every copy of this code linked
// into a program or library guards the same database with the same two locks.
#include <sqlite3.h>

#include <boost/any.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Names of the fixed tables.
inline constexpr char g_table_file_ignore[] = "file_ignore";
inline constexpr char g_table_sync_path[] = "sync_path";
inline constexpr char g_table_version[] = "version";
inline constexpr char g_table_sync_black_list[] = "sync_black_list_table";
inline constexpr char g_table_hash[] = "hash";

// True when name can be the name of a table built from an id: not empty, ASCII digits only.
bool is_id_table_name(const std::string& name);
// The name as a quoted SQL identifier: in double quotes, inner double quotes doubled.
std::string quote_table_name(const std::string& name);

class sqlit_warpper {
public:
    // How long a statement waits for another connection's lock on the file before it fails
    // with SQLITE_BUSY.
    static constexpr int kBusyTimeoutMs = 5000;

    sqlit_warpper() = default;
    ~sqlit_warpper() { close(); }
    sqlit_warpper(const sqlit_warpper&) = delete;
    sqlit_warpper& operator=(const sqlit_warpper&) = delete;

    // The connection handle; null until a database opens its file.
    sqlite3* handle() const { return m_db; }
    // Opens (or creates, per flags) the file into this wrapper with sqlite3_open_v2 and sets
    // the busy time-out kBusyTimeoutMs. A handle held before is closed first. On failure the
    // handle stays set so that the error message can be read; close() frees it.
    int open(const std::string& path_utf8, int flags);
    // Replaces the busy time-out of the open connection.
    int set_busy_timeout(int ms);
    // Closes the connection when it is open (sqlite3_close; a statement left unfinalized
    // makes the close fail). Returns the close result, 0 when nothing was open.
    int close();

    // Runs the SQL with sqlite3_exec and logs it; a failure is logged with SQLite's message.
    int exec_sql(const std::string& sql);
    int exec_sql(const char* sql);

    int begin_transaction();
    int commit_transaction();
    int rollback_transaction();

    // A transaction under the table lock (see locked_transaction, which pairs them by scope).
    // begin: takes the lock and begins; releases the lock again when beginning fails.
    // commit: commits; when that fails and the transaction is still open, rolls it back; then
    // releases the lock. rollback: rolls back and releases the lock. Each releases the lock
    // only when this connection's locked transaction holds it, so a rollback after a failed
    // commit releases nothing a second time. trace false: the transaction's statements are
    // not logged (their failures still are).
    int begin_locked_transaction(bool trace = true);
    int commit_locked_transaction();
    int rollback_locked_transaction();

    // Prepares the SQL into the statement slot. A statement already in the slot is finalized
    // first. The caller finalizes the new statement with finalize_statement.
    int exec_query(const std::string& sql, sqlite3_stmt*& stmt);
    // Finalizes the statement in the slot and empties it; 0 for an empty slot.
    static int finalize_statement(sqlite3_stmt*& stmt);

    // The connection's current SQLite error text.
    std::string get_error_message() const;

    // True for every result code but SQLITE_OK, SQLITE_ROW and SQLITE_DONE.
    static bool is_error_code(int code);

    // The table lock: held across one locked table operation and across a transaction.
    std::mutex& table_lock() { return m_table_lock; }
    // The connection lock: held around single statements. Never taken before the table lock.
    std::mutex& connection_lock() { return m_connection_lock; }

    // Statement helpers on an explicit connection (used by the hash cache).
    // Prepares the SQL into the slot (a statement already there is finalized first), logging
    // "sqlit_prepare:" + SQL.
    static int sqlit_prepare(sqlite3_stmt*& stmt, const char* sql, sqlite3* db);
    // Steps the statement once, logging "perform".
    static int perform(sqlite3_stmt*& stmt);
    // As sqlit_prepare, logged as "exec_query:" + SQL.
    static int exec_query(sqlite3_stmt*& stmt, const char* sql, sqlite3* db);

private:
    int run_transaction_statement(const char* word, const char* sql, bool trace = true);

    void release_transaction_lock();

    sqlite3* m_db = nullptr;
    // The thread whose locked transaction holds the table lock; none when no such lock is held.
    std::atomic<std::thread::id> m_transaction_owner{};
    // Whether the locked transaction's statements are logged; touched only under the table lock.
    bool m_trace_locked = true;
    std::mutex m_table_lock;
    std::mutex m_connection_lock;
};

// Scope guard of a transaction under the connection's table lock: the constructor takes the
// lock and begins the transaction; commit() commits. Leaving the scope any other way (an early
// return, an exception, a failed commit) rolls the transaction back. The lock is released
// exactly once on every path: at once when beginning fails, else when the transaction ends.
// Inside the scope only unlocked table operations may run on the connection.
class locked_transaction {
public:
    explicit locked_transaction(sqlit_warpper& connection, bool trace = true);
    ~locked_transaction();
    locked_transaction(const locked_transaction&) = delete;
    locked_transaction& operator=(const locked_transaction&) = delete;

    // The result of "begin transaction".
    int begin_result() const { return m_begin_rc; }
    // True while the transaction is open: begun and neither committed nor rolled back.
    bool active() const { return m_open; }
    // Commits and releases the lock. A failing commit rolls back before the lock is released.
    // SQLITE_MISUSE when the transaction is not open.
    int commit();
    // Rolls back and releases the lock; SQLITE_MISUSE when the transaction is not open.
    int rollback();

private:
    sqlit_warpper& m_connection;
    int m_begin_rc = SQLITE_MISUSE;
    bool m_open = false;
};

// Base of the table classes. Subclasses fill the statements from the table name and then call
// db_table::create; they override the row operations they support (rows cross as boost::any
// holding a shared pointer to the row record). "error" receives SQLite's message on failure.
class db_table {
public:
    db_table() = default;
    explicit db_table(sqlit_warpper* connection) : m_connection(connection) {}

    virtual int create(const std::string& name, std::string& error);
    virtual int clear(std::string& error);
    virtual int insert(const boost::any& row, std::string& error);
    virtual int insert_batch(const std::vector<boost::any>& rows, std::string& error);
    virtual int select_all(std::vector<boost::any>& rows, std::string& error);
    virtual int select_by_sql(const std::string& sql, std::vector<boost::any>& rows, std::string& error);
    virtual int select_by_key(const boost::any& key, std::vector<boost::any>& rows, std::string& error);
    virtual int select_children(const boost::any& parent, std::vector<boost::any>& rows, std::string& error);
    // Under the connection lock: prepares the SQL and steps through its rows, leaving column 0
    // of the last row in value (unchanged when there is no row). Returns the preparation's
    // failure, else a failing step's code, else 0.
    virtual int query_int(const std::string& sql, int& value, std::string& error);
    // Under the connection lock: exec_sql with the SQL.
    virtual int exec(const std::string& sql, std::string& error);
    virtual int update(const boost::any& row, std::string& error);
    virtual int remove(const boost::any& row, std::string& error);
    virtual int remove_children(const boost::any& row, std::string& error);
    virtual int remove_batch(const std::vector<boost::any>& rows, std::string& error);

    // Forms without an error text.
    int query_int(const std::string& sql, int& value);
    int exec(const std::string& sql);

    std::string get_error_message() const;
    sqlit_warpper* connection() const { return m_connection; }
    void set_connection(sqlit_warpper* connection) { m_connection = connection; }
    const std::string& table_name() const { return m_table_name; }

    // Steps the statement; on a row (100) stores column 0 as an int. Returns the step result.
    static int step_row(sqlite3_stmt* stmt, int& value);
    // Replaces text with the column's bytes, exactly its byte length (embedded zeros kept; a
    // NULL column gives the empty text).
    static void column_text(sqlite3_stmt* stmt, std::string& text, int column);
    // Binds text as a parameter with its full byte length (embedded zeros kept).
    static int bind_text(sqlite3_stmt* stmt, int index, const std::string& text);

    // Each takes the table lock around the operation of the same name.
    int locked_insert(const boost::any& row, std::string& error);
    int locked_select_all(std::vector<boost::any>& rows, std::string& error);
    int locked_select_by_key(const boost::any& key, std::vector<boost::any>& rows, std::string& error);
    int locked_select_by_sql(const std::string& sql, std::vector<boost::any>& rows, std::string& error);
    int locked_query_int(const std::string& sql, int& value, std::string& error);
    int locked_exec(const std::string& sql, std::string& error);
    int locked_update(const boost::any& row, std::string& error);
    int locked_remove(const boost::any& row, std::string& error);
    int locked_remove_children(const boost::any& row, std::string& error);

    // Takes the table lock and begins a transaction. On success the lock stays held until
    // commit_locked_transaction or rollback_locked_transaction on the same thread; on failure
    // it is released at once. Prefer locked_transaction, which cannot leave the lock held.
    int begin_locked_transaction();
    // Commits and releases the table lock. When the commit fails, the transaction is rolled
    // back before the lock is released, so that no other thread finds it still open.
    int commit_locked_transaction();
    // Rolls back and releases the table lock.
    int rollback_locked_transaction();

protected:
    sqlit_warpper* m_connection = nullptr;
    std::string m_create_sql;
    std::string m_clear_sql;
    std::string m_extra_sql;
    std::string m_table_name;
};

// Base of the database classes: owns the connection and closes it when destroyed.
class user_db {
public:
    user_db() = default;
    user_db(const user_db&) = delete;
    user_db& operator=(const user_db&) = delete;
    virtual ~user_db();

    virtual int open(const std::string& path_utf8, std::string& error) = 0;
    virtual std::shared_ptr<db_table> get_table(const std::string& name) = 0;
    virtual int drop_table(const std::string& name, std::string& error);
    virtual int add_snapshot_table(const std::string& name, std::string& error);
    // The connection's locked transaction (sqlit_warpper::begin_locked_transaction and the
    // rest); prefer locked_transaction over the pair.
    virtual int begin_transaction();
    virtual int commit_transaction();
    virtual int rollback_transaction();
    virtual int table_exists(const std::string& name, bool& exists, std::string& error);
    // exec_sql on the connection without a lock; copies SQLite's message on failure.
    virtual int exec(const std::string& sql, std::string& error);

    sqlit_warpper& connection() { return m_sqlite; }

protected:
    sqlit_warpper m_sqlite;
};
