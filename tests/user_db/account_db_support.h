#pragma once
// Helpers of the account-database tests: an opened database in the process-wide holder, rows,
// and the sqlite3 command-line tool (which writes fixtures and checks files independently of
// the program's own code).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "src/user_db/db_functions.h"
#include "tests/support/temp_dir.h"

namespace account_db_test {

// Runs the sqlite3 tool on file with the arguments (already quoted for the shell, never built
// from test data that could hold a quote); its standard output, and the exit status in status.
inline std::string RunSqlite3(const std::string& file, const std::string& args, int* status = nullptr) {
    const std::string command = "sqlite3 -batch '" + file + "' " + args + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int rc = ::pclose(pipe);
    if (status) *status = rc;
    return out;
}

// Runs the SQL text with the sqlite3 tool on file (through a script file, so that the text
// needs no shell quoting). The tool's exit status.
inline int RunSqlite3Script(const std::string& file, const std::string& sql) {
    const std::string script = file + ".script.sql";
    corvane_test::WriteFile(script, sql);
    int status = -1;
    std::string out = RunSqlite3(file, "< '" + script + "'", &status);
    EXPECT_EQ(0, status) << out;
    std::remove(script.c_str());
    return status;
}

// Builds file from a SQL script under tests/user_db/fixtures with the sqlite3 tool.
inline void BuildFixture(const std::string& file, const std::string& script_name) {
    int status = -1;
    std::string out = RunSqlite3(file, std::string("< '") + CORVANE_SOURCE_DIR + "/tests/user_db/fixtures/" +
                                           script_name + "'",
                                 &status);
    ASSERT_EQ(0, status) << out;
}

inline snapshot_row_ptr Item(const std::wstring& path, std::uint64_t xid, std::int32_t type = 1,
                             std::uint64_t pxid = 1) {
    auto record = std::make_shared<tessary::filesystem::xfile>();
    record->path = path;
    auto slash = path.find_last_of(L'/');
    record->name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    record->xid = xid;
    record->pxid = pxid;
    record->type = type;
    record->size = type == 1 ? xid * 10 : 0;
    record->version = 3;
    record->opver = 7;
    record->mtime = 1700000000;
    record->sha1 = type == 1 ? "da39a3ee5e6b4b0d3255bfef95601890afd80709" : "";
    record->role = 5;
    record->space_type = 1;
    record->locked = 0;
    return record;
}

inline sync_path Root(const std::string& xid, const std::wstring& local_path = L"/home/u/sync/",
                      const std::wstring& name = L"Reports") {
    sync_path root;
    root.xid = xid;
    root.local_path = local_path;
    root.name = name;
    root.space_type = 1;
    root.role = 5;
    root.opver = 42;
    return root;
}

inline std::vector<snapshot_row_ptr> Records(const std::vector<boost::any>& rows) {
    std::vector<snapshot_row_ptr> out;
    for (const auto& row : rows) out.push_back(boost::any_cast<snapshot_row_ptr>(row));
    return out;
}

// Every column of two records that the table stores.
inline void ExpectSameRow(const tessary::filesystem::xfile& a, const tessary::filesystem::xfile& b) {
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.mtime, b.mtime);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.opver, b.opver);
    EXPECT_EQ(a.xid, b.xid);
    EXPECT_EQ(a.pxid, b.pxid);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.sha1, b.sha1);
    EXPECT_EQ(a.role, b.role);
    EXPECT_EQ(a.space_type, b.space_type);
    EXPECT_EQ(a.locked, b.locked);
}

// A fresh account database opened into the process-wide holder; closed again afterwards.
class HeldDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.sub("Corvane_d_u.db");
        std::string error;
        ASSERT_EQ(0, open_user_db(user_db_holder::instance(), path_, error)) << error;
    }
    void TearDown() override { user_db_holder::instance().reset(); }

    std::shared_ptr<user_db> db() { return user_db_holder::instance().get(); }

    // Adds a root and returns its snapshot table.
    std::shared_ptr<db_table> AddRoot(const std::string& xid) {
        TessaryError err;
        EXPECT_TRUE(add_sync_path(Root(xid), err)) << ToUtf8(err.message);
        return db()->get_table(xid);
    }

    std::vector<snapshot_row_ptr> AllRows(const std::string& table) {
        std::vector<boost::any> rows;
        TessaryError err;
        EXPECT_TRUE(select_all_rows(rows, table, err)) << ToUtf8(err.message);
        return Records(rows);
    }

    corvane_test::TempDir dir_{"acctdb"};
    std::string path_;
};

}  // namespace account_db_test
