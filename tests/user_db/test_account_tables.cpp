/*
 * Checks the fixed tables of an account database through the common db_table interface, where rows
 * travel as boost::any and calls return SQLite result codes, 0 meaning success. HeldDbTest opens a
 * fresh database into the process-wide holder for each test, so rows from one test don't reach the
 * next. A test fetches a table by its name constant, writes rows, reads them back and casts them
 * to the row type. The result vector is cleared before it is reused, so the size checks count one
 * select only.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/user_db/account_db_support.h"

using namespace account_db_test;

namespace {

class AccountTablesTest : public HeldDbTest {
protected:
    // The database is held only between SetUp and TearDown, so call this from a test body.
    std::shared_ptr<db_table> Table(const char* name) { return db()->get_table(name); }
};

TEST_F(AccountTablesTest, VersionTableHoldsOneRowTwoAndCreatingAgainAddsNothing) {
    auto version = Table(g_table_version);
    std::vector<boost::any> rows;
    std::string error;
    ASSERT_EQ(0, version->select_all(rows, error));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(2, boost::any_cast<int>(rows[0]));

    // Further table objects on the same connection run create on a table that already has its row.
    // If either create added a row of its own, the final count would be above 2.
    db_version_table again(&db()->connection());
    ASSERT_EQ(0, again.create(g_table_version, error)) << error;
    ASSERT_EQ(0, again.insert(7, error));  // two rows now
    db_version_table third(&db()->connection());
    ASSERT_EQ(0, third.create(g_table_version, error));
    rows.clear();
    ASSERT_EQ(0, version->select_all(rows, error));
    EXPECT_EQ(2u, rows.size());
}

TEST_F(AccountTablesTest, SyncPathRowsKeepTheirFieldsWithSlashSeparators) {
    auto table = Table(g_table_sync_path);
    std::string error;
    sync_path root = Root("123456", L"D:\\Sync\\docs", L"共享 Reports");
    // 2^48 - 1 needs more than 32 bits: cut to 32, it would read back as 4294967295.
    root.opver = 0xFFFFFFFFFFFFull;
    ASSERT_EQ(0, table->locked_insert(root, error)) << error;
    std::vector<boost::any> rows;
    ASSERT_EQ(0, table->locked_select_by_key(std::string("123456"), rows, error));
    ASSERT_EQ(1u, rows.size());
    // This reference points into rows, so it is valid only until the rows.clear() below.
    const auto& back = boost::any_cast<const sync_path&>(rows[0]);
    EXPECT_EQ("123456", back.xid);
    EXPECT_EQ(L"D:/Sync/docs", back.local_path);
    EXPECT_EQ(L"共享 Reports", back.name);
    EXPECT_EQ(1, back.space_type);
    EXPECT_EQ(5, back.role);
    EXPECT_EQ(0xFFFFFFFFFFFFull, back.opver);

    // update rewrites name, role and opver only.
    sync_path changed = root;
    // The path and space_type are changed too, so the checks below can show that update leaves
    // them alone. The xid stays the same, and the row is found again.
    changed.local_path = L"/elsewhere";
    changed.space_type = 0;
    changed.name = L"New";
    changed.role = 2;
    changed.opver = 9;
    ASSERT_EQ(0, table->locked_update(changed, error));
    rows.clear();
    ASSERT_EQ(0, table->locked_select_all(rows, error));
    const auto& updated = boost::any_cast<const sync_path&>(rows[0]);
    EXPECT_EQ(L"D:/Sync/docs", updated.local_path);
    EXPECT_EQ(1, updated.space_type);
    EXPECT_EQ(L"New", updated.name);
    EXPECT_EQ(2, updated.role);
    EXPECT_EQ(9u, updated.opver);
}

TEST_F(AccountTablesTest, DuplicateKeysFailWithTheConstraintCode) {
    std::string error;
    struct Case {
        const char* table;
        boost::any first;
        boost::any second;
        bool second_fails;
    };
    ingore_file rule{"~$", 0};
    black_list_data folder{77, 5, L"/a/b", L"b"};
    // The cases share one database and rows stay in it, so a first row must not collide with an
    // earlier case. The two "tmp" rules differ only in their second field, 0 and 1, and both are
    // accepted: uniqueness covers the pair, not the keyword alone.
    const Case cases[] = {
        {g_table_sync_path, Root("5"), Root("5"), true},
        {g_table_file_ignore, rule, rule, true},
        {g_table_file_ignore, ingore_file{"tmp", 0}, ingore_file{"tmp", 1}, false},
        {g_table_sync_black_list, folder, folder, true},
    };
    for (const auto& c : cases) {
        auto table = Table(c.table);
        // Drops the message of the previous case, so the UNIQUE text found below comes from this
        // case's second insert.
        error.clear();
        ASSERT_EQ(0, table->locked_insert(c.first, error)) << c.table << error;
        int rc = table->locked_insert(c.second, error);
        if (c.second_fails) {
            // This is the primary result code, 19. An extended code such as
            // SQLITE_CONSTRAINT_UNIQUE, 2067, would not compare equal.
            EXPECT_EQ(SQLITE_CONSTRAINT, rc) << c.table;
            EXPECT_NE(std::string::npos, error.find("UNIQUE")) << error;
        } else {
            EXPECT_EQ(0, rc) << c.table;
        }
    }
}

TEST_F(AccountTablesTest, BatchesStopAtTheFirstFailureAndKeepEarlierRows) {
    auto table = Table(g_table_file_ignore);
    std::string error;
    EXPECT_EQ(0, table->insert_batch({}, error));
    EXPECT_EQ(0, table->remove_batch({}, error));
    // The third rule repeats the first. "a" and "b" stay stored, the second "a" fails and "c" is
    // never stored, so a failed batch leaves a partial result and is not rolled back.
    std::vector<boost::any> batch = {ingore_file{"a", 0}, ingore_file{"b", 0}, ingore_file{"a", 0},
                                     ingore_file{"c", 0}};
    EXPECT_EQ(SQLITE_CONSTRAINT, table->insert_batch(batch, error));
    EXPECT_FALSE(error.empty());
    std::vector<boost::any> rows;
    ASSERT_EQ(0, table->select_all(rows, error));
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("a", boost::any_cast<const ingore_file&>(rows[0]).keyword);
    EXPECT_EQ("b", boost::any_cast<const ingore_file&>(rows[1]).keyword);

    // Batch removal removes each rule.
    EXPECT_EQ(0, table->remove_batch({ingore_file{"a", 0}, ingore_file{"b", 0}}, error));
    rows.clear();
    ASSERT_EQ(0, table->select_all(rows, error));
    EXPECT_TRUE(rows.empty());
}

TEST_F(AccountTablesTest, IgnoreRuleRemovalMatchesKeywordAndKind) {
    // remove_row is called on the concrete table type. A table of another type would give a null
    // pointer here and end the test at the assert.
    auto table = std::dynamic_pointer_cast<db_file_ignore_table>(Table(g_table_file_ignore));
    ASSERT_TRUE(table);
    std::string error;
    ASSERT_EQ(0, table->insert_batch({ingore_file{".tmp", 1}, ingore_file{".tmp", 2}}, error));
    // Both rules share the keyword, so removal by keyword alone would leave no row instead of the
    // one with filter_type 2.
    ASSERT_EQ(0, table->remove_row(ingore_file{".tmp", 1}, error));
    std::vector<boost::any> rows;
    ASSERT_EQ(0, table->select_all(rows, error));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(2, boost::any_cast<const ingore_file&>(rows[0]).filter_type);
}

TEST_F(AccountTablesTest, BlackListRowsByXid) {
    auto table = Table(g_table_sync_black_list);
    std::string error;
    ASSERT_EQ(0, table->insert_batch({black_list_data{11, 1, L"\\r\\x", L"x"}, black_list_data{12, 1, L"/r/y", L"y"}},
                                     error));
    // 0 reads as "no row" elsewhere: it is never stored.
    EXPECT_EQ(SQLITE_MISUSE, table->insert(black_list_data{0, 1, L"/r/z", L"z"}, error));
    // Only the xid agrees with the stored row; the other three fields differ, so the row must be
    // found by xid alone.
    ASSERT_EQ(0, table->remove(black_list_data{11, 0, L"", L""}, error));
    std::vector<boost::any> rows;
    ASSERT_EQ(0, table->select_all(rows, error));
    ASSERT_EQ(1u, rows.size());
    const auto& left = boost::any_cast<const black_list_data&>(rows[0]);
    EXPECT_EQ(12u, left.xid);
    EXPECT_EQ(L"/r/y", left.path);
    ASSERT_EQ(0, table->remove_batch({black_list_data{12, 0, L"", L""}}, error));
    rows.clear();
    ASSERT_EQ(0, table->select_all(rows, error));
    EXPECT_TRUE(rows.empty());
}

TEST_F(AccountTablesTest, UnsupportedOperationsDoNothing) {
    std::string error;
    // The return value doesn't reveal that nothing was done: these calls report 0 even though the
    // version table has a row and the string passed to update is no row type.
    for (const char* name : {g_table_version, g_table_file_ignore, g_table_sync_black_list}) {
        auto table = Table(name);
        std::vector<boost::any> rows;
        EXPECT_EQ(0, table->select_by_key(std::string("1"), rows, error)) << name;
        EXPECT_EQ(0, table->update(std::string("1"), error)) << name;
        EXPECT_TRUE(rows.empty()) << name;
    }
    db_placeholder_table placeholder(&db()->connection());
    EXPECT_EQ(0, placeholder.create(g_table_version, error));
    EXPECT_EQ(0, placeholder.insert(1, error));
}

TEST_F(AccountTablesTest, WrongRowTypeThrowsAndReleasesTheLocks) {
    auto table = Table(g_table_sync_path);
    std::string error;
    EXPECT_THROW(table->locked_insert(std::string("not a row"), error), boost::bad_any_cast);
    // The first element is a valid row and the int is not, so the bad cast happens inside a batch.
    // It reaches the caller as an exception, not as a result code.
    EXPECT_THROW(table->insert_batch({Root("8"), 3}, error), boost::bad_any_cast);
    // Both locks are free again for another thread.
    bool free = false;
    // A second thread is needed because locking a std::mutex that the same thread already holds is
    // undefined behaviour. A lock still held would block this thread, and the join with it. The
    // join also makes reading free afterwards well defined.
    std::thread([&] {
        std::lock_guard<std::mutex> a(db()->connection().table_lock());
        std::lock_guard<std::mutex> b(db()->connection().connection_lock());
        free = true;
    }).join();
    EXPECT_TRUE(free);
}

}  // namespace
