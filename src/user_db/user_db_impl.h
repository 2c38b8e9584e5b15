#pragma once
// The account database: its three schema classes, the process-wide holder of the open
// schema-2 database, the file path and table lookup.
//
// Schema 0: "file_ignore", "sync_path", a placeholder registered as "version", twelve-column
// snapshot tables. Schema 1: as 0 with the version table and the column locked. Schema 2: as 1
// with "sync_black_list_table". The program works on schema 2 only; 0 and 1 serve the upgrade.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/TessaryError.h"
#include "src/user_db/db_snapshot_table.h"
#include "src/user_db/db_tables.h"

// Read-write, create, serialized connection (the WAL bit has no effect at open).
constexpr int kUserDbOpenFlags = 0x90006;

template <class SyncPathTable, class SnapshotTable, class IgnoreTable, class VersionTable>
class user_db_impl : public user_db {
public:
    user_db_impl() = default;
    ~user_db_impl() override;

    // Opens the file, creates and registers the tables (a failure there leaves its message in
    // error and the tables unregistered), then makes LIKE case-sensitive on the connection.
    int open(const std::string& path_utf8, std::string& error) override;
    std::shared_ptr<db_table> get_table(const std::string& name) override;
    // Drops the snapshot table name (root xid digits only) and unregisters it.
    int drop_table(const std::string& name, std::string& error) override;
    // Creates the snapshot table name (root xid digits only) and registers it; an object already
    // registered under the name stays.
    int add_snapshot_table(const std::string& name, std::string& error) override;
    int table_exists(const std::string& name, bool& exists, std::string& error) override;
    virtual int create_tables(std::string& error);

    // When set (the default), create_tables also creates and registers the snapshot table of
    // every row of "sync_path".
    bool load_root_tables = true;

protected:
    // Schema 2 asks for the snapshot tables' path index and for its journal settings.
    virtual bool is_working_schema() const { return false; }
    int create_schema1_tables(std::string& error);
    std::shared_ptr<SnapshotTable> make_snapshot_table(const std::string& name, int& rc, std::string& error);
    void register_table(const std::string& name, const std::shared_ptr<db_table>& table);

    std::map<std::string, std::shared_ptr<db_table>> tables;
    // Lookups may come from any thread while a root is added or removed.
    std::mutex m_tables_lock;
};

typedef user_db_impl<db_sync_path_table, db_snapshot_table, db_file_ignore_table, db_placeholder_table> user_db_v0;
typedef user_db_impl<db_sync_path_table, db_snapshot_table_v1, db_file_ignore_table, db_version_table> user_db_v1;

template <class BlackListTable>
class user_db_impl2 : public user_db_v1 {
public:
    int create_tables(std::string& error) override;

protected:
    bool is_working_schema() const override { return true; }
};

typedef user_db_impl2<db_sync_black_list_table> user_db_v2;

// One process-wide slot holding the open schema-2 database. Callers take a shared reference
// for the length of their work, so replacing the database never pulls it from under them.
class user_db_holder {
public:
    static user_db_holder& instance();

    std::shared_ptr<user_db> get() const;
    void reset(std::shared_ptr<user_db> db = nullptr);

private:
    mutable std::mutex m_lock;
    std::shared_ptr<user_db> m_db;
};

// base_folder + "db/Corvane_" + domain + "_" + user + ".db" as UTF-8, with "/" and "\" in the
// domain and "/", "\" and ":" in the user name replaced by ",".
std::string make_user_db_path(const std::wstring& base_folder, const std::wstring& domain, const std::wstring& user);

// Replaces the held database by a new schema-2 database opened on the file; the new object
// stays in the holder also when opening fails. 0 on success, else the SQLite code and error.
int open_user_db(user_db_holder& holder, const std::string& path_utf8, std::string& error);
// The registered table name of the held database; empty when there is none. Reports nothing.
std::shared_ptr<db_table> get_user_db_table(user_db_holder& holder, const std::string& name);
// The registered table name of database; on failure empty with 60001 "数据库没有初始化" (no
// database) or 60000 "没有找到数据表：" + name in err (detail unchanged).
std::shared_ptr<db_table> find_db_table(const std::shared_ptr<user_db>& database, const std::string& name,
                                        TessaryError& err);
