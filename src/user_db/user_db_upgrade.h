#pragma once
// Schema versions of the account database file and the upgrade of schema-0 and schema-1 files
// to schema 2: a checked backup first, then up to three attempts, each followed on failure by
// a restore of the backup and a pause of 2000, 3000 and 4000 ms.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/TessaryError.h"
#include "src/user_db/user_db_impl.h"

// One upgrade step, applied to an opened database of the stored schema.
class table_updater {
public:
    virtual ~table_updater() = default;
    virtual bool apply(const std::shared_ptr<user_db>& db, TessaryError& err) = 0;
};

// Adds the column locked (0) to the snapshot table of every root; what an interrupted earlier
// run already did is left as it is.
class snapshot_table_updater_v1 : public table_updater {
public:
    bool apply(const std::shared_ptr<user_db>& db, TessaryError& err) override;

private:
    std::vector<boost::any> m_rows;
};

// Schema 2 changes no snapshot table.
class snapshot_table_updater_v2 : public table_updater {
public:
    bool apply(const std::shared_ptr<user_db>& db, TessaryError& err) override;
};

// Writes kUserDbVersion into the version row.
class version_table_updater : public table_updater {
public:
    bool apply(const std::shared_ptr<user_db>& db, TessaryError& err) override;
};

typedef std::vector<std::shared_ptr<table_updater>> table_updater_list;

// The entries of steps from index first up to, not including, last.
table_updater_list select_steps(const table_updater_list& steps, int first, int last);
// An unopened database object of the schema version; empty with 60004 for another version.
std::shared_ptr<user_db> create_user_db(int version, TessaryError& err);
// Opens db on the path; false with the SQLite code and text on failure.
bool open_with_error(const std::shared_ptr<user_db>& db, const std::string& path_utf8, TessaryError& err);
// The schema version stored in the file, or -1 with err filled.
int read_schema_version(const std::string& path_utf8, TessaryError& err);

// The steps of one upgrade attempt. Entry i of a list is the step from version i to i + 1.
class user_db_upgrade_plan {
public:
    user_db_upgrade_plan(const std::string& db_path, const std::string& backup_path, int stored_version);

    // Opens the file with the stored schema and applies the list's entries from the stored
    // version on, all in one transaction.
    bool run_steps(const table_updater_list& steps, TessaryError& err);
    // Writes the version row in its own transaction (nothing to do for a schema-0 file: the
    // first schema-2 open writes it).
    bool run_version_step(TessaryError& err);

    std::string db_path;
    std::string backup_path;
    int stored_version;
    int target_version = kUserDbVersion;
    table_updater_list first_steps;
    table_updater_list snapshot_steps;
    table_updater_list third_steps;
};

class user_db_upgrader {
public:
    user_db_upgrader(const std::string& db_path, const std::string& backup_folder);

    // 0 nothing to do (no file, or schema 2), 1 an upgrade is needed, -1 on failure (60002 for
    // a version table without exactly one row, 60003 for a newer schema, 70000 for a
    // file-system error, or an SQLite code).
    int check_version(TessaryError& err);
    // Backs the file up, then runs the steps; true when they all succeeded. The file is the
    // backup's byte copy again after every failed attempt.
    bool upgrade(TessaryError& err);

    const std::string& backup_path() const { return m_backup_path; }
    int stored_version() const { return m_stored_version; }

    // Called with every attempt's plan before it runs (tests put failing steps in).
    std::function<void(user_db_upgrade_plan&)> adjust_plan;

private:
    std::string make_backup_path(const std::string& backup_folder) const;
    bool backup(TessaryError& err);
    bool restore(TessaryError& err);

    std::string m_db_path;
    std::string m_backup_path;
    int m_stored_version = 0;
};
