/*
 * Opens account databases with open_user_db and checks the outcome from two sides: through the
 * table objects held in memory, and through the sqlite3 tool reading the file on its own. The
 * fixture tests share one process-wide holder, which has to be empty again before the next test
 * starts. Tests that need an unusual file prepare it with SQL before opening it. The crash test
 * does its writing in a child process, so the parent sees only what reached the disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "tests/user_db/account_db_support.h"

using namespace account_db_test;

namespace {

// Column names and declared types of every table, as the sqlite3 tool reports them.
std::string ColumnsByTool(const std::string& file, const std::string& table) {
    // The table name sits in single quotes inside a double-quoted shell word, so the quotes reach
    // SQLite as a string literal. Ordering by cid keeps declaration order, which the expected
    // strings rely on.
    return RunSqlite3(file, "\"select name || ' ' || type from pragma_table_info('" + table + "') order by cid\"");
}

mode_t Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type bits; a regular file with private mode would otherwise read
    // 0100600 and not equal 0600.
    return st.st_mode & 0777;
}

class UserDbOpenTest : public ::testing::Test {
protected:
    // The holder outlives the test object, so it is emptied here. TearDown runs before dir_ is
    // destroyed, so the database is let go before its folder.
    void TearDown() override { user_db_holder::instance().reset(); }
    corvane_test::TempDir dir_{"udbopen"};
};

TEST_F(UserDbOpenTest, NewFileGetsTheFixedTablesVersionTwoAndPrivateMode) {
    const std::string path = dir_.sub("Corvane_d_u.db");
    std::string error;
    ASSERT_EQ(0, open_user_db(user_db_holder::instance(), path, error)) << error;
    auto db = user_db_holder::instance().get();
    for (const char* name : {"sync_black_list_table", "file_ignore", "sync_path", "version"}) {
        bool exists = false;
        ASSERT_EQ(0, db->table_exists(name, exists, error));
        EXPECT_TRUE(exists) << name;
        EXPECT_TRUE(db->get_table(name)) << name;
    }
    TessaryError err;
    // Adding the root makes the snapshot table named after its id, and the insert on the next line
    // needs that table.
    ASSERT_TRUE(add_sync_path(Root("123456"), err));
    ASSERT_TRUE(insert_rows_in_transaction("123456", err, {Item(L"/Reports", 9, 0), Item(L"/Reports/a", 10)}));
    EXPECT_EQ(0600u, Mode(path));
    user_db_holder::instance().reset();  // closes the file

    EXPECT_EQ("ok\n", RunSqlite3(path, "'PRAGMA integrity_check'"));
    // WAL mode is stored in the file itself, so a separate process reports it without setting it.
    EXPECT_EQ("wal\n", RunSqlite3(path, "'PRAGMA journal_mode'"));
    EXPECT_EQ("2\n", RunSqlite3(path, "'select * from version'"));
    // Types are compared as text, so the space in "VARCHAR (260)" against "VARCHAR(260)" counts. A
    // snapshot table has thirteen columns, with locked last.
    const std::map<std::string, std::string> expected = {
        {"file_ignore", "keyword VARCHAR (260)\nfilter_type INT\n"},
        {"sync_path",
         "xid VARCHAR(64)\nlocal_path VARCHAR(260)\nname VARCHAR(260)\nspace_type INT\nrole INT\nopver INTEGER\n"},
        {"version", "version INT\n"},
        {"sync_black_list_table", "xid INTEGER\nroot_xid INTEGER\npath VARCHAR (512)\nname VARCHAR(260)\n"},
        {"123456",
         "local_path VARCHAR (260)\nspace_type INT\nname VARCHAR (260)\ntype INT\nrole INT\nsize INTEGER\n"
         "xid INTEGER\npxid INTEGER\nversion INTEGER\nsha1 VARCHAR (42)\nmtime DATETIME\nopver INTEGER\n"
         "locked INT\n"},
    };
    for (const auto& table : expected) EXPECT_EQ(table.second, ColumnsByTool(path, table.first)) << table.first;
    EXPECT_EQ("/Reports|9\n/Reports/a|10\n",
              RunSqlite3(path, "'select local_path, xid from \"123456\" order by local_path'"));
}

TEST(UserDbPath, SeparatorsBecomeCommas) {
    struct Case {
        const wchar_t* domain;
        const wchar_t* user;
        const char* file;
    };
    // Slashes and backslashes are replaced in both parts, a colon only in the user: "corp:8080"
    // keeps its colon as a domain, while "x:y\z" becomes "x,y,z". An empty domain still leaves
    // both underscores, giving "Corvane__".
    const Case cases[] = {
        {L"a/b\\c", L"x:y\\z", "/base/.corvo/db/Corvane_a,b,c_x,y,z.db"},
        {L"corp:8080", L"u/v", "/base/.corvo/db/Corvane_corp:8080_u,v.db"},
        {L"", L"张三", "/base/.corvo/db/Corvane__张三.db"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.file, make_user_db_path(L"/base/.corvo/", c.domain, c.user));
}

TEST_F(UserDbOpenTest, TableLookupReportsMissingDatabaseAndTable) {
    TessaryError err;
    EXPECT_FALSE(find_db_table(nullptr, "sync_path", err));
    EXPECT_EQ(kTessaryDbNotInitialised, err.code);
    EXPECT_FALSE(get_user_db_table(user_db_holder::instance(), "sync_path"));

    std::string error;
    ASSERT_EQ(0, open_user_db(user_db_holder::instance(), dir_.sub("x.db"), error));
    // Clears the code left by the null lookup above, so that the zero checked below comes from the
    // successful lookup.
    err = TessaryError();
    EXPECT_TRUE(find_db_table(user_db_holder::instance().get(), "sync_path", err));
    EXPECT_EQ(0, err.code);
    EXPECT_FALSE(find_db_table(user_db_holder::instance().get(), "987", err));
    EXPECT_EQ(kTessaryTableMissing, err.code);
    EXPECT_EQ(L"没有找到数据表：987", err.message);
}

TEST_F(UserDbOpenTest, RegistrationStopsAtARootWhoseTableCannotBeMade) {
    const std::string path = dir_.sub("roots.db");
    // The view takes the name "22", so no table of that name can be made for the second root. Root
    // 11 is registered before the failure and root 33 is not reached.
    ASSERT_EQ(0, RunSqlite3Script(path,
                                  "create table sync_path (xid VARCHAR(64) PRIMARY KEY, local_path VARCHAR(260), "
                                  "name VARCHAR(260), space_type INT, role INT, opver INTEGER);"
                                  "insert into sync_path values ('11','/','a',0,5,0), ('22','/','b',0,5,0), "
                                  "('33','/','c',0,5,0);"
                                  "create view \"22\" as select 1;"));
    std::string error;
    // A root that fails does not fail the open: the result is 0 and only the error text tells of
    // it.
    EXPECT_EQ(0, open_user_db(user_db_holder::instance(), path, error));
    EXPECT_FALSE(error.empty());
    auto db = user_db_holder::instance().get();
    EXPECT_TRUE(db->get_table("11"));
    EXPECT_FALSE(db->get_table("22"));
    EXPECT_FALSE(db->get_table("33"));
}

TEST_F(UserDbOpenTest, AddingAndDroppingSnapshotTables) {
    std::string error;
    ASSERT_EQ(0, open_user_db(user_db_holder::instance(), dir_.sub("t.db"), error));
    auto db = user_db_holder::instance().get();
    ASSERT_EQ(0, db->add_snapshot_table("55", error));
    auto first = db->get_table("55");
    // Adding a name that is already registered succeeds and keeps the same table object, so
    // pointers handed out earlier stay current.
    ASSERT_EQ(0, db->add_snapshot_table("55", error));
    EXPECT_EQ(first, db->get_table("55"));

    bool exists = false;
    ASSERT_EQ(0, db->drop_table("55", error));
    EXPECT_FALSE(db->get_table("55"));
    ASSERT_EQ(0, db->table_exists("55", exists, error));
    EXPECT_FALSE(exists);

    // A failing drop leaves the registration.
    ASSERT_EQ(0, db->add_snapshot_table("66", error));
    // These two statements go past the registration and put a view where the table was. SQLite
    // refuses DROP TABLE on a view, which makes the drop below fail.
    ASSERT_EQ(0, db->connection().exec_sql("drop table \"66\""));
    ASSERT_EQ(0, db->connection().exec_sql("create view \"66\" as select 1"));
    EXPECT_EQ(SQLITE_ERROR, db->drop_table("66", error));
    EXPECT_TRUE(db->get_table("66"));
}

TEST_F(UserDbOpenTest, OpenInAMissingFolderFails) {
    std::string error;
    // SQLite creates a missing file but not missing folders.
    EXPECT_EQ(SQLITE_CANTOPEN, open_user_db(user_db_holder::instance(), dir_.sub("no/such/folder/x.db"), error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(user_db_holder::instance().get());  // the object stays in the holder
}

TEST_F(UserDbOpenTest, CommittedRowsSurviveACrashOfTheProgram) {
    const std::string path = dir_.sub("crash.db");
    // The fork comes before any open, because an SQLite connection must not be carried over into a
    // child process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        // Each step has its own exit code, so the status shows where the child stopped: 2 for the
        // open, 3 for the root, 4 for an insert.
        if (open_user_db(user_db_holder::instance(), path, error) != 0) ::_exit(2);
        TessaryError err;
        if (!add_sync_path(Root("9"), err)) ::_exit(3);
        auto table = user_db_holder::instance().get()->get_table("9");
        for (std::uint64_t i = 1; i <= 200; ++i) {
            if (table->locked_insert(Item(L"/r/" + std::to_wstring(i), i), error) != 0) ::_exit(4);
        }
        ::_exit(0);  // no close, no checkpoint
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    // Rows still in the write-ahead log are recovered when the tool opens the file, so all 200
    // must be counted.
    EXPECT_EQ("200\n", RunSqlite3(path, "'select count(0) from \"9\"'"));
    EXPECT_EQ("ok\n", RunSqlite3(path, "'PRAGMA integrity_check'"));
}

}  // namespace
