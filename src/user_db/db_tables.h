#pragma once
// The fixed tables of the account database: ignore rules ("file_ignore"), sync roots
// ("sync_path"), the schema version ("version"), excluded folders ("sync_black_list_table"),
// and the placeholder that the schema-0 database registers as "version".
//
// Rows cross the table interface as boost::any holding the row record by value (the version
// table: an int). Every text value reaches SQLite as a bound parameter.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/user_db/core/sqlit_warpper.h"

// One rule of the change filter (0 prefix, 1 extension, 2 keyword, 3 file name, 4 full path,
// 5 folder).
struct ingore_file {
    std::string keyword;  // UTF-8
    std::int32_t filter_type = 0;
};

// One sync root. local_path is the folder that contains the root folder; it is stored with
// "/" separators.
struct sync_path {
    std::string xid;  // decimal text; also the name of the root's snapshot table
    std::wstring local_path;
    std::wstring name;
    std::int32_t space_type = 0;  // 0 personal space, 1 shared space
    std::int32_t role = 0;
    std::uint64_t opver = 0;
};

// One folder left out of selective sync.
struct black_list_data {
    std::uint64_t xid = 0;
    std::uint64_t root_xid = 0;
    std::wstring path;
    std::wstring name;
};

// The schema version the program works with.
constexpr int kUserDbVersion = 2;

// True when text is the decimal xid of an item: digits only, no leading zero, not 0, within
// 64 bits. Snapshot tables are named by such texts, and a row keyed 0 would read as "no row".
bool is_valid_xid_text(const std::string& text);

// Refuses a table name that cannot be used: error names it, SQLITE_MISUSE is returned.
int refuse_table_name(const std::string& name, std::string& error);

// Shared statement runner of the table classes: prepares sql, lets bind fill the parameters and
// steps once. 0 on success; a failing code with SQLite's message copied into error.
int run_bound_statement(sqlit_warpper& connection, const std::string& sql,
                        const std::function<int(sqlite3_stmt*)>& bind, std::string& error);
// Prepares sql, binds, and calls read for every row. Returns the preparation's failure (message
// copied), else a failing step's code (message copied), else 0.
int read_bound_rows(sqlit_warpper& connection, const std::string& sql,
                    const std::function<int(sqlite3_stmt*)>& bind,
                    const std::function<void(sqlite3_stmt*)>& read, std::string& error);

// Statements a table prepares once and keeps for its frequent row operations (each is logged
// when it is prepared). Used only under the connection lock; finalized with the cache.
class cached_statements {
public:
    cached_statements() = default;
    ~cached_statements();
    cached_statements(const cached_statements&) = delete;
    cached_statements& operator=(const cached_statements&) = delete;

    // The statement of slot, prepared from sql on first use. 0, or the preparation's code.
    int get(sqlit_warpper& connection, std::size_t slot, const std::string& sql, sqlite3_stmt*& stmt);
    void clear();

private:
    std::vector<sqlite3_stmt*> m_statements;
};

// run_bound_statement and read_bound_rows on a prepared statement, which is reset (bindings
// cleared) afterwards and stays prepared.
int run_prepared(sqlit_warpper& connection, sqlite3_stmt* stmt, const std::function<int(sqlite3_stmt*)>& bind,
                 std::string& error);
int read_prepared(sqlit_warpper& connection, sqlite3_stmt* stmt, const std::function<int(sqlite3_stmt*)>& bind,
                  const std::function<void(sqlite3_stmt*)>& read, std::string& error);

// run_bound_statement and read_bound_rows under the connection lock; SQLITE_MISUSE without a
// connection.
int locked_run(sqlit_warpper* connection, const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind,
               std::string& error);
int locked_read(sqlit_warpper* connection, const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind,
                const std::function<void(sqlite3_stmt*)>& read, std::string& error);

// The connection lock around op on the record that row holds (read out before the lock is
// taken). SQLITE_MISUSE without a connection.
template <class Row, class Op>
int locked_row_op(sqlit_warpper* connection, const boost::any& row, Op op) {
    const Row& record = boost::any_cast<const Row&>(row);
    if (!connection) return SQLITE_MISUSE;
    std::lock_guard<std::mutex> guard(connection->connection_lock());
    return op(record);
}

// The connection lock, taken once, around op on each record in order; stops at the first
// failing result and returns it (0 for an empty batch). No transaction of its own: callers that
// need all or nothing wrap it in one.
template <class Row, class Op>
int locked_batch_op(sqlit_warpper* connection, const std::vector<boost::any>& rows, Op op) {
    if (!connection) return SQLITE_MISUSE;
    std::lock_guard<std::mutex> guard(connection->connection_lock());
    int rc = 0;
    for (const auto& row : rows) {
        rc = op(boost::any_cast<const Row&>(row));
        if (sqlit_warpper::is_error_code(rc)) break;
    }
    return rc;
}

class db_file_ignore_table : public db_table {
public:
    using db_table::db_table;

    int create(const std::string& name, std::string& error) override;
    int insert(const boost::any& row, std::string& error) override;
    int insert_batch(const std::vector<boost::any>& rows, std::string& error) override;
    int select_all(std::vector<boost::any>& rows, std::string& error) override;
    // Removes each rule, in order, under the connection lock; stops at the first failure.
    int remove_batch(const std::vector<boost::any>& rows, std::string& error) override;
    // Deletes the rule with the keyword and filter type of row (connection lock taken here).
    virtual int remove_row(ingore_file row, std::string& error);

private:
    int insert_unlocked(const ingore_file& row, std::string& error);
    int remove_unlocked(const ingore_file& row, std::string& error);
};

class db_sync_path_table : public db_table {
public:
    using db_table::db_table;

    int create(const std::string& name, std::string& error) override;
    int insert(const boost::any& row, std::string& error) override;
    int insert_batch(const std::vector<boost::any>& rows, std::string& error) override;
    int select_all(std::vector<boost::any>& rows, std::string& error) override;
    // Runs a caller's SELECT over the table; only for statements built without outside text.
    int select_by_sql(const std::string& sql, std::vector<boost::any>& rows, std::string& error) override;
    // key: the xid text.
    int select_by_key(const boost::any& key, std::vector<boost::any>& rows, std::string& error) override;
    // Sets name, role and opver of the row with the record's xid.
    int update(const boost::any& row, std::string& error) override;
    // key: the xid text.
    int remove(const boost::any& key, std::string& error) override;
    int remove_batch(const std::vector<boost::any>& keys, std::string& error) override;

    // The row of xid; no lock taken (the caller holds the connection lock).
    virtual int remove_row(const std::string& xid, std::string& error);

private:
    int insert_unlocked(const sync_path& row, std::string& error);
    int read_rows(const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind,
                  std::vector<boost::any>& rows, std::string& error);
};

class db_version_table : public db_table {
public:
    using db_table::db_table;

    // Creates the table and writes the row kUserDbVersion when it holds none.
    int create(const std::string& name, std::string& error) override;
    int insert(const boost::any& row, std::string& error) override;
    int select_all(std::vector<boost::any>& rows, std::string& error) override;
};

class db_sync_black_list_table : public db_table {
public:
    using db_table::db_table;
    virtual ~db_sync_black_list_table() = default;

    int create(const std::string& name, std::string& error) override;
    // Refuses (SQLITE_MISUSE) a record whose xid is 0.
    int insert(const boost::any& row, std::string& error) override;
    int insert_batch(const std::vector<boost::any>& rows, std::string& error) override;
    int select_all(std::vector<boost::any>& rows, std::string& error) override;
    // row: a black_list_data; its xid is the key.
    int remove(const boost::any& row, std::string& error) override;
    int remove_batch(const std::vector<boost::any>& rows, std::string& error) override;

    // No lock taken (the caller holds the connection lock).
    virtual int remove_row(const black_list_data& row, std::string& error);

private:
    int insert_unlocked(const black_list_data& row, std::string& error);
};

// Stands for the version table in the schema-0 database: creates nothing and stores nothing.
class db_placeholder_table : public db_table {
public:
    using db_table::db_table;
};
