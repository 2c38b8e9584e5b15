/*
 * Tests the SQLite wrapper and the table base class through a small key/value table on a database
 * file made for each test. A statement goes from the table to the connection, and its result code
 * and error text come back the same way. Two locks matter: the connection lock covers one
 * statement, while the table lock is held for a whole locked transaction. Inside such a
 * transaction the tests therefore call the plain operations, and outside it the locked_ ones may
 * be used. The later tests cover locked_transaction, which ties that lock and the rollback to a
 * scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/LogTools.h"
#include "platform/module.h"
#include "platform/text.h"
#include "src/user_db/core/sqlit_warpper.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kOpenFlags = 0x90006;  // read-write, create, serialized
constexpr char kDbLogName[] = "user_db_test_sqlit_warpper_db.log";

// Sets the database log up under its own file before any test writes to it.
class DbLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { LogTools::InitLog(platform::Utf8ToWide(kDbLogName), L"", LOG_TYPE_DB); }
};
::testing::Environment* const g_log_env = ::testing::AddGlobalTestEnvironment(new DbLogEnvironment);

// Runs sql on a connection of its own, opened with flags; the statement's code.
int ExecOnOwnConnection(const std::string& path, int flags, const char* sql) {
    sqlit_warpper own;
    own.open(path, flags);
    int rc = own.exec_sql(sql);
    own.close();
    return rc;
}

struct kv_row {
    std::string k;
    std::string v;
    long long n = 0;
};

// A table of text pairs whose values always travel as bound parameters.
class kv_table : public db_table {
public:
    using db_table::db_table;

    int create(const std::string& name, std::string& error) override {
        // Both statements must be ready before the base class create runs, since that is what
        // executes m_create_sql. The name is quoted because a bare number such as 123456 is not a
        // valid identifier in SQLite.
        m_create_sql = "create table if not exists " + quote_table_name(name) +
                       " (k text primary key, v text, n integer check (n >= 0))";
        m_clear_sql = "delete from " + quote_table_name(name);
        return db_table::create(name, error);
    }

    int insert(const boost::any& row, std::string& error) override {
        // The cast comes before the lock and throws boost::bad_any_cast for any other type. One of
        // the guard tests relies on this.
        auto r = boost::any_cast<std::shared_ptr<kv_row>>(row);
        // Takes the connection lock and not the table lock, so it can be called inside a locked
        // transaction, where the table lock is already held.
        std::lock_guard<std::mutex> guard(m_connection->connection_lock());
        return insert_unlocked(*r, error);
    }

    // Expects the caller to hold the connection lock. Success is SQLITE_DONE, the code of the last
    // step, and not 0; tests compare with that value.
    int insert_unlocked(const kv_row& r, std::string& error) {
        sqlite3_stmt* stmt = nullptr;
        int rc = m_connection->exec_query(
            "insert into " + quote_table_name(m_table_name) + " (k, v, n) values (?, ?, ?)", stmt);
        if (rc == SQLITE_OK) {
            bind_text(stmt, 1, r.k);
            bind_text(stmt, 2, r.v);
            sqlite3_bind_int64(stmt, 3, r.n);
            rc = sqlite3_step(stmt);
        }
        // The message describes the latest call on the connection, so it is fetched before
        // finalizing makes another one.
        if (sqlit_warpper::is_error_code(rc)) error = get_error_message();
        sqlit_warpper::finalize_statement(stmt);
        return rc;
    }

    int select_all(std::vector<boost::any>& rows, std::string& error) override {
        std::lock_guard<std::mutex> guard(m_connection->connection_lock());
        sqlite3_stmt* stmt = nullptr;
        // Rowid order is insertion order here, which lets a test match the rows with its inputs by
        // index. Rows are appended to whatever the vector already holds.
        int rc = m_connection->exec_query("select k, v, n from " + quote_table_name(m_table_name) + " order by rowid", stmt);
        if (rc != SQLITE_OK) {
            error = get_error_message();
            return rc;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto r = std::make_shared<kv_row>();
            column_text(stmt, r->k, 0);
            column_text(stmt, r->v, 1);
            r->n = sqlite3_column_int64(stmt, 2);
            rows.push_back(r);
        }
        sqlit_warpper::finalize_statement(stmt);
        return 0;
    }
};

// A database with a single table, so get_table answers every name with it. The table can only be
// made once the connection is open, because its create runs SQL at once.
class test_db : public user_db {
public:
    int open(const std::string& path, std::string& error) override {
        int rc = m_sqlite.open(path, kOpenFlags);
        if (sqlit_warpper::is_error_code(rc)) {
            error = m_sqlite.get_error_message();
            return rc;
        }
        m_table = std::make_shared<kv_table>(&m_sqlite);
        rc = m_table->create("kv", error);
        if (sqlit_warpper::is_error_code(rc)) return rc;
        // SQLite then no longer waits for the disk after each write. That costs durability after a
        // power failure, which a temporary file does not need.
        return m_sqlite.exec_sql("PRAGMA synchronous = OFF");
    }
    std::shared_ptr<db_table> get_table(const std::string&) override { return m_table; }
    std::shared_ptr<kv_table> kv() { return m_table; }

private:
    std::shared_ptr<kv_table> m_table;
};

std::shared_ptr<kv_row> Row(const std::string& k, const std::string& v, long long n = 0) {
    auto r = std::make_shared<kv_row>();
    r->k = k;
    r->v = v;
    r->n = n;
    return r;
}

bool TableLockIsFree(sqlit_warpper& connection) {
    bool free = false;
    // The question is asked from another thread, since try_lock on a std::mutex already owned by
    // the calling thread is undefined. The join comes before the read of free, so the flag needs
    // no protection.
    std::thread([&] {
        if (connection.table_lock().try_lock()) {
            free = true;
            connection.table_lock().unlock();
        }
    }).join();
    return free;
}

class SqlitWarpperTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.sub("test.db");
        std::string error;
        ASSERT_EQ(0, db_.open(path_, error)) << error;
    }

    int Count() {
        // Starts at -1 so that a failed query is not mistaken for an empty table.
        int n = -1;
        EXPECT_EQ(0, db_.kv()->query_int("select count(*) from kv", n));
        return n;
    }

    corvane_test::TempDir dir_{"sqlw"};
    std::string path_;
    // Declared after dir_ and so destroyed before it: the database goes while its directory object
    // still exists.
    test_db db_;
};

TEST(SqlitErrorCodes, EverythingButOkRowAndDoneFails) {
    struct Case {
        int code;
        bool error;
    };
    // The whole value is compared, not its low byte. SQLITE_ROW | (1 << 8) is 356; masked with
    // 0xff it would be 100, the code for a row, and pass as success.
    const Case cases[] = {
        {SQLITE_OK, false},          {SQLITE_ROW, false},           {SQLITE_DONE, false},
        {SQLITE_ERROR, true},        {SQLITE_NOTADB, true},         {SQLITE_IOERR_READ, true},
        {-1, true},                  {-2, true},                    {SQLITE_NOTICE, true},
        {SQLITE_WARNING, true},      {SQLITE_BUSY_SNAPSHOT, true},  {SQLITE_BUSY_TIMEOUT, true},
        {SQLITE_CONSTRAINT_UNIQUE, true}, {SQLITE_CONSTRAINT_PRIMARYKEY, true},
        {SQLITE_CANTOPEN_ISDIR, true},    {SQLITE_READONLY_DBMOVED, true},
        {SQLITE_IOERR_DATA, true},   {SQLITE_ROW | (1 << 8), true}, {SQLITE_DONE | (1 << 8), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, sqlit_warpper::is_error_code(c.code)) << c.code;
}

TEST_F(SqlitWarpperTest, ExtendedCodesOfRealFailuresAreErrors) {
    // Without this switch SQLite returns the plain SQLITE_CONSTRAINT, 19. With it the same failure
    // gives 1555, which is 19 + 6 * 256, and that must count as an error too.
    ASSERT_EQ(0, sqlite3_extended_result_codes(db_.connection().handle(), 1));
    ASSERT_EQ(0, db_.connection().exec_sql("insert into kv (k) values ('once')"));
    int rc = db_.connection().exec_sql("insert into kv (k) values ('once')");
    EXPECT_EQ(SQLITE_CONSTRAINT_PRIMARYKEY, rc);
    EXPECT_TRUE(sqlit_warpper::is_error_code(rc));
}

TEST_F(SqlitWarpperTest, FailingStatementsReturnTheirCodes) {
    struct Case {
        const char* what;
        std::function<int()> run;
        int expected;
    };
    std::string error;
    // The cases run in order on one database, so each uses keys of its own. Extended codes are off
    // here, which is why the plain codes are expected.
    const std::vector<Case> cases = {
        {"syntax", [&] { return db_.connection().exec_sql("selec 1"); }, SQLITE_ERROR},
        {"missing table", [&] { return db_.connection().exec_sql("select * from missing"); }, SQLITE_ERROR},
        {"duplicate key",
         [&] {
             db_.connection().exec_sql("insert into kv (k) values ('dup')");
             return db_.connection().exec_sql("insert into kv (k) values ('dup')");
         },
         SQLITE_CONSTRAINT},
        {"check", [&] { return db_.connection().exec_sql("insert into kv (k, n) values ('neg', -1)"); },
         SQLITE_CONSTRAINT},
        {"commit without begin", [&] { return db_.connection().commit_transaction(); }, SQLITE_ERROR},
        {"read-only",
         [&] { return ExecOnOwnConnection(path_, SQLITE_OPEN_READONLY, "insert into kv (k) values ('ro')"); },
         SQLITE_READONLY},
        {"busy",
         [&] {
             // Shortens the wait for the other connection's lock to 20 ms so the case ends
             // quickly. The usual time is put back afterwards because later cases share the
             // connection.
             db_.connection().set_busy_timeout(20);
             sqlit_warpper other;
             other.open(path_, kOpenFlags);
             // An exclusive transaction takes its lock at once; a plain begin would wait until the
             // first read or write.
             other.exec_sql("begin exclusive");
             int rc = db_.connection().exec_sql("insert into kv (k) values ('busy')");
             other.rollback_transaction();
             other.close();
             db_.connection().set_busy_timeout(sqlit_warpper::kBusyTimeoutMs);
             return rc;
         },
         SQLITE_BUSY},
        {"not a database",
         [&] {
             // SQLite reads the file header only when the first statement needs it. Opening the
             // junk file therefore succeeds and the select is what fails.
             corvane_test::WriteFile(dir_.sub("junk.db"), std::string(4096, 'x'));
             return ExecOnOwnConnection(dir_.sub("junk.db"), kOpenFlags, "select * from sqlite_master");
         },
         SQLITE_NOTADB},
        {"not open",
         [&] {
             sqlit_warpper none;
             return none.exec_sql("select 1");
         },
         SQLITE_MISUSE},
        {"query_int step error",
         [&] {
             int v = 7;
             // The statement prepares without trouble and fails when stepped: the smallest 64-bit
             // integer has no positive counterpart, so abs overflows.
             return db_.kv()->query_int("select abs(-9223372036854775807 - 1)", v, error);
         },
         SQLITE_ERROR},
        {"user_db exec", [&] { return db_.exec("drop table nothing_here", error); }, SQLITE_ERROR},
    };
    for (const auto& c : cases) {
        error.clear();
        int rc = c.run();
        EXPECT_EQ(c.expected, rc) << c.what;
        EXPECT_TRUE(sqlit_warpper::is_error_code(rc)) << c.what;
    }
}

TEST_F(SqlitWarpperTest, ErrorTextsReachTheCaller) {
    std::string error;
    EXPECT_EQ(SQLITE_ERROR, db_.exec("drop table nothing_here", error));
    EXPECT_NE(std::string::npos, error.find("nothing_here")) << error;

    // A create statement that cannot run copies the message.
    class bad_table : public db_table {
    public:
        using db_table::db_table;
        int create(const std::string& name, std::string& error) override {
            // The parenthesis is never closed, so SQLite rejects the text while preparing it.
            m_create_sql = "create table " + quote_table_name(name) + " (a b c d e";
            return db_table::create(name, error);
        }
    } bad(&db_.connection());
    error.clear();
    EXPECT_EQ(SQLITE_ERROR, bad.create("bad", error));
    EXPECT_FALSE(error.empty());
    // The name is recorded even though create failed.
    EXPECT_EQ("bad", bad.table_name());
}

TEST_F(SqlitWarpperTest, QueryIntKeepsLastRowAndReportsFailures) {
    std::string error;
    // Gives the three rows n = 10, 11 and 12, the numbers that the checks below depend on.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(SQLITE_DONE, db_.kv()->insert(Row("k" + std::to_string(i), "v", i + 10), error));

    int value = -5;
    EXPECT_EQ(0, db_.kv()->query_int("select count(0) from kv", value, error));
    EXPECT_EQ(3, value);
    EXPECT_EQ(0, db_.kv()->query_int("select n from kv order by n", value, error));
    EXPECT_EQ(12, value);  // the last row

    value = 42;
    EXPECT_EQ(0, db_.kv()->query_int("select n from kv where k = 'none'", value, error));
    EXPECT_EQ(42, value);  // no row: unchanged

    error.clear();
    EXPECT_EQ(SQLITE_ERROR, db_.kv()->query_int("select count(0) from no_table", value, error));
    // The query fails before any row is read, so the 42 from the previous check is still there.
    EXPECT_EQ(42, value);
    EXPECT_NE(std::string::npos, error.find("no_table"));

    // A failure while stepping is reported; rows read before it stay in the value.
    error.clear();
    // Rows 10 and 11 pass and are written to value one after the other. The row with 12 takes the
    // abs branch, overflows and ends the query, which leaves 11 behind.
    EXPECT_EQ(SQLITE_ERROR,
              db_.kv()->query_int("select case when n < 12 then n else abs(-9223372036854775807 - 1) end "
                                  "from kv",
                                  value, error));
    EXPECT_EQ(11, value);
    EXPECT_FALSE(error.empty());
}

TEST_F(SqlitWarpperTest, BoundValuesKeepQuotesAndZeros) {
    // The text with zero bytes is given its length of 4, because building it from the pointer
    // alone would stop at the first zero. Each value is used as key and as content, so both
    // columns are checked.
    const std::vector<std::string> values = {
        "O'Brien",
        "say \"hi\"",
        std::string("a\0b\0", 4),
        "'); drop table kv; --",
        "\xe5\x85\xb1\xe4\xba\xab\xe7\xa9\xba\xe9\x97\xb4",  // 共享空间
        "",
    };
    std::string error;
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(SQLITE_DONE, db_.kv()->locked_insert(Row(values[i], values[i], static_cast<long long>(i)), error))
            << error;
    }
    std::vector<boost::any> rows;
    ASSERT_EQ(0, db_.kv()->locked_select_all(rows, error));
    ASSERT_EQ(values.size(), rows.size());
    for (size_t i = 0; i < values.size(); ++i) {
        auto r = boost::any_cast<std::shared_ptr<kv_row>>(rows[i]);
        EXPECT_EQ(values[i], r->k) << i;
        EXPECT_EQ(values[i], r->v) << i;
    }
    // A NULL column reads as the empty text.
    ASSERT_EQ(0, db_.connection().exec_sql("insert into kv (k, v) values ('null', NULL)"));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(0, db_.connection().exec_query("select v from kv where k = 'null'", stmt));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    // Filled beforehand to show that column_text overwrites the old text for NULL and does not
    // leave it standing.
    std::string text = "previous";
    db_table::column_text(stmt, text, 0);
    EXPECT_EQ("", text);
    sqlit_warpper::finalize_statement(stmt);
}

TEST(SqlitTableNames, IdNamesAreDigitsAndQuoted) {
    struct Case {
        const char* name;
        bool id;
    };
    // The rule asks for digits and nothing else, so 0 passes here. Whether a number makes an
    // acceptable root is decided elsewhere.
    const Case cases[] = {{"123456", true}, {"0", true},       {"", false},      {"12a", false},
                          {"-1", false},    {" 1", false},     {"1;drop", false}, {"1\"", false}};
    for (const auto& c : cases) EXPECT_EQ(c.id, is_id_table_name(c.name)) << c.name;
    EXPECT_EQ("\"123\"", quote_table_name("123"));
    // A quote inside the name is doubled, as SQL requires: a"b becomes "a""b".
    EXPECT_EQ("\"a\"\"b\"", quote_table_name("a\"b"));
}

TEST_F(SqlitWarpperTest, QuotedIdTableIsUsable) {
    std::string error;
    kv_table root(&db_.connection());
    ASSERT_EQ(0, root.create("123456", error)) << error;
    ASSERT_EQ(SQLITE_DONE, root.locked_insert(Row("a", "b"), error));
    int n = 0;
    EXPECT_EQ(0, root.query_int("select count(0) from \"123456\"", n));
    EXPECT_EQ(1, n);
}

TEST_F(SqlitWarpperTest, PreparingAgainFinalizesTheHeldStatement) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(0, db_.connection().exec_query("select 1", stmt));
    // The pointer still holds the first statement. exec_query finalizes it before storing the new
    // one; otherwise it would leak and later stand in the way of closing the connection.
    ASSERT_EQ(0, db_.connection().exec_query("select 2", stmt));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    EXPECT_EQ(2, sqlite3_column_int(stmt, 0));
    EXPECT_EQ(0, sqlit_warpper::finalize_statement(stmt));
    EXPECT_EQ(nullptr, stmt);
    // Finalizing sets the pointer to null, and a null pointer is accepted, so clean-up code may
    // run twice.
    EXPECT_EQ(0, sqlit_warpper::finalize_statement(stmt));

    sqlite3_stmt* other = nullptr;
    // The static forms take the raw handle and follow the same rule: the second call replaces the
    // statement prepared by the first.
    ASSERT_EQ(0, sqlit_warpper::sqlit_prepare(other, "select 1", db_.connection().handle()));
    ASSERT_EQ(0, sqlit_warpper::exec_query(other, "select 3", db_.connection().handle()));
    EXPECT_EQ(SQLITE_ROW, sqlit_warpper::perform(other));
    EXPECT_EQ(3, sqlite3_column_int(other, 0));
    EXPECT_EQ(SQLITE_DONE, sqlit_warpper::perform(other));
    sqlit_warpper::finalize_statement(other);
    // Nothing is left unfinalized, so the connection closes cleanly.
    EXPECT_EQ(0, db_.connection().close());
}

TEST_F(SqlitWarpperTest, LockedTransactionCommitsAndRollsBack) {
    std::string error;
    auto kv = db_.kv();
    ASSERT_EQ(0, kv->begin_locked_transaction());
    EXPECT_FALSE(TableLockIsFree(db_.connection()));
    // Inside the transaction only unlocked operations are used.
    ASSERT_EQ(SQLITE_DONE, kv->insert(Row("a", "1"), error));
    // exec reports success as 0, while insert returns the SQLITE_DONE of its step.
    ASSERT_EQ(0, kv->exec("insert into kv (k) values ('b')", error));
    int n = 0;
    ASSERT_EQ(0, kv->query_int("select count(0) from kv", n, error));
    EXPECT_EQ(2, n);
    EXPECT_EQ(0, kv->commit_locked_transaction());
    EXPECT_TRUE(TableLockIsFree(db_.connection()));
    EXPECT_EQ(2, Count());

    ASSERT_EQ(0, kv->begin_locked_transaction());
    ASSERT_EQ(SQLITE_DONE, kv->insert(Row("c", "3"), error));
    EXPECT_EQ(0, kv->rollback_locked_transaction());
    EXPECT_TRUE(TableLockIsFree(db_.connection()));
    EXPECT_EQ(2, Count());
    // Autocommit is 1 when no transaction is open on the connection, so the rollback really ended
    // it.
    EXPECT_EQ(1, sqlite3_get_autocommit(db_.connection().handle()));
}

TEST_F(SqlitWarpperTest, FailedBeginLeavesTheLockFree) {
    // Begun directly on the connection, which leaves the table lock alone. The begin of the locked
    // transaction takes that lock first and has to return it when SQLite refuses to nest.
    ASSERT_EQ(0, db_.connection().begin_transaction());  // a transaction already open
    EXPECT_EQ(SQLITE_ERROR, db_.kv()->begin_locked_transaction());
    EXPECT_TRUE(TableLockIsFree(db_.connection()));
    EXPECT_EQ(0, db_.connection().rollback_transaction());
}

TEST_F(SqlitWarpperTest, FailedCommitRollsBackBeforeReleasing) {
    // SQLite ignores this setting inside a transaction, so it has to be made before one begins.
    ASSERT_EQ(0, db_.connection().exec_sql("PRAGMA foreign_keys = ON"));
    ASSERT_EQ(0, db_.connection().exec_sql("create table parent (id integer primary key)"));
    ASSERT_EQ(0, db_.connection().exec_sql(
                     "create table child (pid integer references parent(id) deferrable initially deferred)"));
    auto kv = db_.kv();
    std::string error;
    ASSERT_EQ(0, kv->begin_locked_transaction());
    // Parent 99 does not exist, but the constraint is deferred, so the insert succeeds and the
    // violation surfaces at the commit.
    ASSERT_EQ(0, kv->exec("insert into child (pid) values (99)"));
    ASSERT_EQ(SQLITE_DONE, kv->insert(Row("lost", "x"), error));
    // SQLite keeps the transaction open after such a commit. The wrapper therefore has to roll
    // back itself before it frees the lock, or the next user would find itself inside the old
    // transaction.
    EXPECT_EQ(SQLITE_CONSTRAINT, kv->commit_locked_transaction());
    EXPECT_TRUE(TableLockIsFree(db_.connection()));
    // The connection is no longer inside the transaction: its rows are gone.
    EXPECT_EQ(1, sqlite3_get_autocommit(db_.connection().handle()));
    EXPECT_EQ(0, Count());
    // A caller's rollback after the failed commit only reports that nothing is open.
    EXPECT_EQ(SQLITE_ERROR, db_.connection().rollback_transaction());
    EXPECT_TRUE(TableLockIsFree(db_.connection()));
}

TEST_F(SqlitWarpperTest, TwoThreadsFollowingTheLockOrderLoseNoUpdate) {
    ASSERT_EQ(0, db_.connection().exec_sql("create table counter (v integer)"));
    ASSERT_EQ(0, db_.connection().exec_sql("insert into counter (v) values (0)"));
    auto kv = db_.kv();
    constexpr int kRounds = 150;
    // The worker threads only count failures; the checks are made on the main thread after the
    // joins.
    std::atomic<int> failures{0};

    // Read-modify-write inside a locked transaction: a lost update shows in the total.
    auto increment = [&] {
        for (int i = 0; i < kRounds; ++i) {
            if (kv->begin_locked_transaction() != 0) {
                ++failures;
                // Without a begun transaction there is nothing to commit and no lock to give back,
                // so the round is skipped.
                continue;
            }
            int v = -1;
            int rc = kv->query_int("select v from counter", v);
            {
                // The hand-made statement needs the connection lock while it is prepared, bound
                // and stepped, just as kv_table::insert does. The block returns it before the
                // commit.
                std::lock_guard<std::mutex> guard(db_.connection().connection_lock());
                sqlite3_stmt* stmt = nullptr;
                rc |= db_.connection().exec_query("update counter set v = ?", stmt);
                sqlite3_bind_int(stmt, 1, v + 1);
                if (sqlite3_step(stmt) != SQLITE_DONE) ++failures;
                sqlit_warpper::finalize_statement(stmt);
            }
            if (rc != 0) ++failures;
            if (kv->commit_locked_transaction() != 0) ++failures;
        }
    };
    // Locked single operations from the other thread interleave between transactions.
    auto readers = [&] {
        std::string error;
        for (int i = 0; i < kRounds; ++i) {
            int v = 0;
            // These take the table lock themselves, so each one waits until no transaction is
            // running.
            if (kv->locked_query_int("select v from counter", v, error) != 0) ++failures;
            if (kv->locked_insert(Row("r" + std::to_string(i), "v"), error) != SQLITE_DONE) ++failures;
        }
    };
    std::thread a(increment), b(increment), c(readers);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(0, failures.load());
    int total = 0;
    EXPECT_EQ(0, kv->query_int("select v from counter", total));
    // Two threads with 150 rounds each make 300. If both had read the same value, one increment
    // would vanish and the total would be lower. The third thread adds 150 rows.
    EXPECT_EQ(2 * kRounds, total);
    EXPECT_EQ(kRounds, Count());
}

TEST_F(SqlitWarpperTest, StatementsAndFailuresAreLogged) {
    // An unusual table name, so that a hit in the log comes from this statement and not from
    // another test.
    const std::string sql = "select * from logged_missing_table_h4";
    EXPECT_EQ(SQLITE_ERROR, db_.connection().exec_sql(sql));
    const std::string log = corvane_test::ReadFile(platform::ExecutableDir() + "LogZOzada/" + kDbLogName);
    EXPECT_NE(std::string::npos, log.find("exec_sql:" + sql));
    EXPECT_NE(std::string::npos, log.find("no such table: logged_missing_table_h4"));
    // The failure also goes to the common log, there together with the source file and method it
    // came from.
    const std::string common_log =
        corvane_test::ReadFile(platform::ExecutableDir() + "LogZOzada/LogZOzada_" + platform::ExecutableFileName() + ".log");
    EXPECT_NE(std::string::npos,
              common_log.find("no such table: logged_missing_table_h4\n代码文件:..\\src\\user_db\\sqlit_warpper,"
                              "方法名称:sqlit_warpper::exec_sql,代码行47"));
}

// ---- transaction guard ----

// Inserts one row inside a guarded transaction and leaves early before committing.
int InsertThenReturnEarly(kv_table& kv, bool leave_early) {
    locked_transaction tx(*kv.connection());
    if (tx.begin_result() != 0) return tx.begin_result();
    std::string error;
    int rc = kv.insert(Row("early", "x"), error);
    if (leave_early) return rc;
    return tx.commit();
}

TEST_F(SqlitWarpperTest, GuardCommitsAndReleasesTheLock) {
    auto kv = db_.kv();
    {
        locked_transaction tx(db_.connection());
        ASSERT_EQ(0, tx.begin_result());
        EXPECT_TRUE(tx.active());
        EXPECT_FALSE(TableLockIsFree(db_.connection()));
        std::string error;
        ASSERT_EQ(SQLITE_DONE, kv->insert(Row("a", "1"), error));
        EXPECT_EQ(0, tx.commit());
        EXPECT_FALSE(tx.active());
        EXPECT_TRUE(TableLockIsFree(db_.connection()));
        // A finished guard refuses further calls with SQLITE_MISUSE, so it cannot end a
        // transaction that someone else has begun since.
        EXPECT_EQ(SQLITE_MISUSE, tx.commit());
        EXPECT_EQ(SQLITE_MISUSE, tx.rollback());
    }
    EXPECT_TRUE(TableLockIsFree(db_.connection()));
    EXPECT_EQ(1, Count());
}

std::size_t Occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping occurrences count too: aa is
    // found twice in aaa.
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST_F(SqlitWarpperTest, AnUntracedGuardLogsNoStatementsAndTheNextGuardIsTracedAgain) {
    const std::string path = platform::ExecutableDir() + "LogZOzada/" + kDbLogName;
    auto traces = [&path](const char* word) { return Occurrences(corvane_test::ReadFile(path), word); };
    auto kv = db_.kv();
    std::string error;
    // The log already holds lines from earlier tests, so the test compares growth and not absolute
    // counts.
    const std::size_t begins = traces("begin_transaction");
    const std::size_t commits = traces("commit_transaction");
    const std::size_t rollbacks = traces("rollback_transaction");
    {
        locked_transaction tx(db_.connection(), false);
        ASSERT_EQ(0, tx.begin_result());
        ASSERT_EQ(SQLITE_DONE, kv->insert(Row("q", "1"), error));
        EXPECT_EQ(0, tx.commit());
    }
    {
        // Left without a commit, so the destructor rolls back. That path has to stay out of the
        // log as well.
        locked_transaction tx(db_.connection(), false);
        ASSERT_EQ(0, tx.begin_result());
    }
    EXPECT_EQ(begins, traces("begin_transaction"));
    EXPECT_EQ(commits, traces("commit_transaction"));
    EXPECT_EQ(rollbacks, traces("rollback_transaction"));
    EXPECT_TRUE(TableLockIsFree(db_.connection()));
    EXPECT_EQ(1, Count());
    {
        // Tracing is on by default. One more line for begin and for commit shows that the quiet
        // guards did not switch it off for the connection.
        locked_transaction tx(db_.connection());
        ASSERT_EQ(0, tx.begin_result());
        EXPECT_EQ(0, tx.commit());
    }
    EXPECT_EQ(begins + 1, traces("begin_transaction"));
    EXPECT_EQ(commits + 1, traces("commit_transaction"));
}

TEST_F(SqlitWarpperTest, GuardRollsBackOnEarlyReturn) {
    EXPECT_EQ(SQLITE_DONE, InsertThenReturnEarly(*db_.kv(), true));
    EXPECT_TRUE(TableLockIsFree(db_.connection()));
    EXPECT_EQ(1, sqlite3_get_autocommit(db_.connection().handle()));
    EXPECT_EQ(0, Count());
    // The next transaction on the same thread is not blocked by a lock left behind.
    EXPECT_EQ(0, InsertThenReturnEarly(*db_.kv(), false));
    EXPECT_EQ(1, Count());
}

TEST_F(SqlitWarpperTest, GuardRollsBackWhenAnExceptionLeavesTheScope) {
    auto kv = db_.kv();
    // The first insert gives the rollback something to undo. The second throws before the commit
    // is reached, so the guard's destructor has to clean up while the stack unwinds.
    EXPECT_THROW(
        {
            locked_transaction tx(db_.connection());
            std::string error;
            kv->insert(Row("thrown", "x"), error);
            // A row of the wrong type is a programming error that throws.
            kv->insert(boost::any(42), error);
            tx.commit();
        },
        boost::bad_any_cast);
    EXPECT_TRUE(TableLockIsFree(db_.connection()));
    EXPECT_EQ(1, sqlite3_get_autocommit(db_.connection().handle()));
    EXPECT_EQ(0, Count());
}

TEST_F(SqlitWarpperTest, GuardWhoseBeginFailsHoldsNothing) {
    ASSERT_EQ(0, db_.connection().begin_transaction());  // a transaction already open
    {
        locked_transaction tx(db_.connection());
        EXPECT_EQ(SQLITE_ERROR, tx.begin_result());
        EXPECT_FALSE(tx.active());
        EXPECT_TRUE(TableLockIsFree(db_.connection()));
        EXPECT_EQ(SQLITE_MISUSE, tx.commit());
    }
    // The guard did not roll back a transaction it never began.
    EXPECT_EQ(0, sqlite3_get_autocommit(db_.connection().handle()));
    EXPECT_EQ(0, db_.connection().rollback_transaction());
    EXPECT_TRUE(TableLockIsFree(db_.connection()));
}

TEST_F(SqlitWarpperTest, GuardWithFailedCommitRollsBackOnce) {
    ASSERT_EQ(0, db_.connection().exec_sql("PRAGMA foreign_keys = ON"));
    ASSERT_EQ(0, db_.connection().exec_sql("create table parent (id integer primary key)"));
    ASSERT_EQ(0, db_.connection().exec_sql(
                     "create table child (pid integer references parent(id) deferrable initially deferred)"));
    {
        locked_transaction tx(db_.connection());
        ASSERT_EQ(0, db_.kv()->exec("insert into child (pid) values (99)"));
        // The failed commit already rolls back and frees the lock. The guard turns inactive with
        // it, so its destructor has nothing left to do.
        EXPECT_EQ(SQLITE_CONSTRAINT, tx.commit());
        EXPECT_FALSE(tx.active());
        EXPECT_TRUE(TableLockIsFree(db_.connection()));
    }
    EXPECT_EQ(1, sqlite3_get_autocommit(db_.connection().handle()));
    int n = -1;
    EXPECT_EQ(0, db_.kv()->query_int("select count(0) from child", n));
    EXPECT_EQ(0, n);
}

TEST_F(SqlitWarpperTest, LocksBelongToTheConnection) {
    // Two tables of one connection share its table lock ...
    kv_table second(&db_.connection());
    std::string error;
    ASSERT_EQ(0, second.create("second", error));
    locked_transaction tx(db_.connection());
    ASSERT_EQ(0, tx.begin_result());
    EXPECT_FALSE(TableLockIsFree(db_.connection()));
    // Comparing addresses proves that it is one and the same lock, not two that happen to be in
    // the same state.
    EXPECT_EQ(&db_.kv()->connection()->table_lock(), &second.connection()->table_lock());

    // ... while another connection has locks of its own.
    test_db other;
    ASSERT_EQ(0, other.open(dir_.sub("other.db"), error)) << error;
    EXPECT_TRUE(TableLockIsFree(other.connection()));
    // The first connection's transaction is still open on this very thread. If the connections
    // shared a table lock, this call would never return.
    EXPECT_EQ(SQLITE_DONE, other.kv()->locked_insert(Row("free", "1"), error));
    EXPECT_EQ(0, tx.commit());
}

TEST_F(SqlitWarpperTest, ConnectionsWaitForAnotherConnectionsWriteLock) {
    sqlit_warpper other;
    ASSERT_EQ(0, other.open(path_, kOpenFlags));
    ASSERT_EQ(0, other.exec_sql("begin exclusive"));
    // Ends the exclusive transaction after 150 ms. Until then the insert below meets a locked
    // database and keeps retrying, which works because the connection waits longer than that by
    // default.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        other.exec_sql("commit");
    });
    // Without a busy time-out this fails at once with SQLITE_BUSY.
    EXPECT_EQ(0, db_.connection().exec_sql("insert into kv (k) values ('waited')"));
    // The thread uses other by reference, so it has to finish before that connection goes out of
    // scope.
    release.join();
    EXPECT_EQ(1, Count());
}

}  // namespace
