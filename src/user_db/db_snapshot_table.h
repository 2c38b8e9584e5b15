#pragma once
// The snapshot table of one sync root: the last synchronised state of every item under the
// root, one row per item keyed by its path. db_snapshot_table is the twelve-column table of
// schema 0; db_snapshot_table_v1 adds the column locked (schemas 1 and 2).
//
// Rows cross as boost::any holding a std::shared_ptr<xfile>. Lookups, updates and deletions
// by path ignore the case of A-Z; the primary key itself is exact.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/xfile.h"
#include "src/user_db/core/sqlit_warpper.h"
#include "src/user_db/db_tables.h"

typedef std::shared_ptr<tessary::filesystem::xfile> snapshot_row_ptr;

// Checks a record before it is written: name, path, xid and pxid must be set. On a violation
// error becomes "数据不合法:" + the reason + the record's JSON text, and the result is false.
bool check_snapshot_row(const tessary::filesystem::xfile& record, std::string& error);

class db_snapshot_table : public db_table {
public:
    using db_table::db_table;
    virtual ~db_snapshot_table() = default;

    // The table name must be a root xid (decimal digits); any other name is refused with
    // SQLITE_MISUSE before a statement runs.
    int create(const std::string& name, std::string& error) override;
    // -1 for a record that fails check_snapshot_row.
    int insert(const boost::any& row, std::string& error) override;
    // Stops at the first invalid (-1) or failing row; the rows before it stay written.
    int insert_batch(const std::vector<boost::any>& rows, std::string& error) override;
    int select_all(std::vector<boost::any>& rows, std::string& error) override;
    // Every row as a record, under the table lock; the rows come ordered by path with A-Z
    // folded, as far as SQLite's order and ours agree.
    int locked_select_records(std::vector<snapshot_row_ptr>& rows, std::string& error);
    int select_by_sql(const std::string& sql, std::vector<boost::any>& rows, std::string& error) override;
    // The rows whose path equals the key record's path (A-Z case ignored).
    int select_by_key(const boost::any& key, std::vector<boost::any>& rows, std::string& error) override;
    // The rows below the folder record's path (not the folder's own row).
    int select_children(const boost::any& folder, std::vector<boost::any>& rows, std::string& error) override;
    // Rewrites every column of the rows whose path equals the record's path (A-Z case ignored).
    int update(const boost::any& row, std::string& error) override;
    int remove(const boost::any& row, std::string& error) override;
    int remove_children(const boost::any& folder, std::string& error) override;
    int remove_batch(const std::vector<boost::any>& rows, std::string& error) override;

    // Deletes the rows of the record's path; no lock taken.
    virtual int remove_row(const tessary::filesystem::xfile& record, std::string& error);

    // With an index, lookups by path do not scan the table. The schema-2 database asks for it
    // before create; the upgrade's older schemas leave files as they are.
    void set_path_index(bool on) { m_path_index = on; }

protected:
    // The CREATE and clear texts for the name.
    virtual void init_statements(const std::string& name);
    virtual std::string insert_statement() const;
    virtual std::string update_statement() const;
    // Binds the record's columns from parameter 1 on; the next free parameter in next.
    virtual int bind_columns(sqlite3_stmt* stmt, const tessary::filesystem::xfile& record, int& next) const;
    virtual void read_columns(sqlite3_stmt* stmt, tessary::filesystem::xfile& record) const;

    // Reads the rows of the statement under the connection lock.
    int read_rows(const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind,
                  std::vector<boost::any>& rows, std::string& error);
    std::string quoted_name() const { return quote_table_name(m_table_name); }

private:
    enum statement_slot { kInsert, kUpdate, kSelectByPath, kDeleteByPath };

    int insert_unlocked(const tessary::filesystem::xfile& record, std::string& error);
    // Runs (or reads through) the cached statement of slot; the connection lock is held.
    int run_cached(statement_slot slot, const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind,
                   std::string& error);
    int read_cached(statement_slot slot, const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind,
                    std::vector<boost::any>& rows, std::string& error);

    bool m_path_index = false;
    cached_statements m_statements;
};

class db_snapshot_table_v1 : public db_snapshot_table {
public:
    using db_snapshot_table::db_snapshot_table;

protected:
    void init_statements(const std::string& name) override;
    std::string insert_statement() const override;
    std::string update_statement() const override;
    int bind_columns(sqlite3_stmt* stmt, const tessary::filesystem::xfile& record, int& next) const override;
    void read_columns(sqlite3_stmt* stmt, tessary::filesystem::xfile& record) const override;
};
