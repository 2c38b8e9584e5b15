/*
 * Runs user_db_upgrader on files built from schema 0 and schema 1 fixtures and checks that rows
 * survive, that failed attempts put the original bytes back, and that a file left half changed can
 * be started again. The usual order is check_version, then upgrade if the check returned 1, then
 * open_user_db. A manual clock replaces real time: tests add up the waits between attempts from
 * it, and advance it to get a new backup name. Contents are read with the sqlite3 tool, or as raw
 * bytes where nothing may change.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "platform/folders.h"
#include "src/user_db/user_db_upgrade.h"
#include "tests/user_db/account_db_support.h"

using namespace account_db_test;

namespace {

// Columns shared by the old and new snapshot tables. Naming them instead of using * leaves out
// locked, which the upgrade adds, so dumps from before and after can be compared.
constexpr char kTwelveColumns[] =
    "local_path, space_type, name, type, role, size, xid, pxid, version, sha1, mtime, opver";

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Fails on every call after running the real first step, so that the file is half changed.
class failing_step : public table_updater {
public:
    explicit failing_step(int fail_times) : fail_times_(fail_times) {}
    // The counter goes up first, so with fail_times 2 calls 1 and 2 fail and call 3 succeeds. It
    // counts across attempts because the same object is put into the plan each time.
    bool apply(const std::shared_ptr<user_db>& db, TessaryError& err) override {
        ++calls;
        // If the real step fails, its own error is passed on. Code 4242 therefore proves that the
        // table change had been made before the failure.
        if (!snapshot_table_updater_v1().apply(db, err)) return false;
        if (calls > fail_times_) return true;
        err.code = 4242;
        err.message = L"injected failure";
        return false;
    }
    int calls = 0;

private:
    int fail_times_;
};

class UserDbUpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.sub("Corvane_d_u.db");
        backups_ = dir_.sub("backup");
        ASSERT_EQ(0, ::mkdir(backups_.c_str(), 0700));
    }
    void TearDown() override { user_db_holder::instance().reset(); }

    // What the sqlite3 tool reads from the file, for comparisons before and after.
    std::string Dump(const std::string& columns = kTwelveColumns) {
        // Each query has an explicit order, since the order in which rows come back is otherwise
        // not fixed and equal contents could give different dumps.
        std::string dump = RunSqlite3(path_, "'select * from sync_path order by xid'");
        dump += RunSqlite3(path_, "'select * from file_ignore order by keyword'");
        for (const char* table : {"1001", "2002"}) {
            // Error output is discarded, so the dump holds only rows that a query printed.
            dump += RunSqlite3(path_, "'select " + columns + " from \"" + table + "\" order by local_path' 2>/dev/null");
        }
        return dump;
    }

    // Declared before scoped_, which keeps a pointer to it; members are destroyed in reverse
    // order, so the clock outlives its use.
    platform::ManualClock clock_;
    platform::ScopedClock scoped_{&clock_};
    corvane_test::TempDir dir_{"udbup"};
    std::string path_;
    std::string backups_;
};

TEST_F(UserDbUpgradeTest, Schema0FileUpgradesKeepingEveryRow) {
    BuildFixture(path_, "schema0.sql");
    const std::string before = Dump();
    // Makes sure the fixture was loaded, with a non-ASCII name in it; two empty dumps would also
    // compare equal.
    ASSERT_NE(std::string::npos, before.find("年报 2019.xlsx"));
    user_db_upgrader upgrader(path_, backups_);
    TessaryError err;
    // The check returns 1 when an upgrade is needed, 0 when there is nothing to do and -1 when the
    // file is refused.
    ASSERT_EQ(1, upgrader.check_version(err)) << ToUtf8(err.message);
    EXPECT_EQ(0, upgrader.stored_version());
    ASSERT_TRUE(upgrader.upgrade(err)) << ToUtf8(err.message);
    // Waits follow failed attempts, so no sleep means the first attempt succeeded.
    EXPECT_EQ(0u, clock_.TotalSleptMs());
    EXPECT_TRUE(Exists(upgrader.backup_path()));

    std::string error;
    // Opening before the comparison makes the dump cover both the upgrade and whatever the open
    // does to the file.
    ASSERT_EQ(0, open_user_db(user_db_holder::instance(), path_, error)) << error;
    user_db_holder::instance().reset();
    EXPECT_EQ(before, Dump());
    // "is not 0" also counts NULL, which "<> 0" would skip, so a row whose new column was never
    // filled shows up.
    EXPECT_EQ("0\n", RunSqlite3(path_, "'select count(0) from \"1001\" where locked is not 0'"));
    EXPECT_EQ("2\n", RunSqlite3(path_, "'select * from version'"));
    EXPECT_EQ("ok\n", RunSqlite3(path_, "'PRAGMA integrity_check'"));
    // A new upgrader has to read the version from the file, not from state kept by the first one.
    user_db_upgrader again(path_, backups_);
    EXPECT_EQ(0, again.check_version(err));
}

TEST_F(UserDbUpgradeTest, Schema1FileUpgradesKeepingEveryRowAndLock) {
    BuildFixture(path_, "schema1.sql");
    // Schema 1 already has locked, so its values belong in the comparison.
    const std::string columns = std::string(kTwelveColumns) + ", locked";
    const std::string before = Dump(columns);
    user_db_upgrader upgrader(path_, backups_);
    TessaryError err;
    ASSERT_EQ(1, upgrader.check_version(err));
    EXPECT_EQ(1, upgrader.stored_version());
    ASSERT_TRUE(upgrader.upgrade(err)) << ToUtf8(err.message);
    EXPECT_EQ(before, Dump(columns));
    EXPECT_EQ("2\n", RunSqlite3(path_, "'select * from version'"));
    // The SQL is in single shell quotes, so the name is in double quotes; SQLite takes it as a
    // string because no column is called that. The 1 shows that the upgrade did not reset existing
    // locks to 0.
    EXPECT_EQ("1\n", RunSqlite3(path_, "'select locked from \"1001\" where name = \"locked.pdf\"'"));
    EXPECT_EQ(0, upgrader.check_version(err));
}

TEST_F(UserDbUpgradeTest, VersionCheckCases) {
    struct Case {
        const char* what;
        const char* fixture;  // nullptr: no file
        const char* change;
        int result;
        int code;
        const wchar_t* message;
    };
    // An empty version table counts as nothing to upgrade, while more than one row is an error, as
    // is a version above 2.
    const Case cases[] = {
        {"no file", nullptr, nullptr, 0, 0, L""},
        {"newer schema", "schema1.sql", "update version set version = 3;", -1, kTessaryDbVersionTooNew,
         L"数据库版本高于程序使用的版本"},
        {"two rows", "schema1.sql", "insert into version values (1);", -1, kTessaryVersionRows,
         L"version table rows = 2"},
        {"empty version table", "schema1.sql", "delete from version;", 0, 0, L""},
        {"schema 2", "schema1.sql", "update version set version = 2;", 0, 0, L""},
    };
    for (const auto& c : cases) {
        // The pointer difference is the index of the case, giving v_0.db, v_1.db and so on, so no
        // case sees another's file.
        const std::string path = dir_.sub(std::string("v_") + std::to_string(&c - cases) + ".db");
        if (c.fixture) BuildFixture(path, c.fixture);
        if (c.change) RunSqlite3Script(path, c.change);
        const std::string original = corvane_test::ReadFile(path);
        user_db_upgrader upgrader(path, backups_);
        TessaryError err;
        EXPECT_EQ(c.result, upgrader.check_version(err)) << c.what;
        EXPECT_EQ(c.code, err.code) << c.what;
        EXPECT_EQ(c.message, err.message) << c.what;
        if (c.result == -1) {
            // A refused file must stay byte for byte as it was.
            EXPECT_EQ(original, corvane_test::ReadFile(path)) << c.what;
        }
    }
    // Checking a missing file must not create it, which a plain SQLite open would do.
    EXPECT_FALSE(Exists(dir_.sub("v_0.db")));
}

TEST_F(UserDbUpgradeTest, FailedAttemptsRestoreTheOriginalBytes) {
    BuildFixture(path_, "schema0.sql");
    const std::string original = corvane_test::ReadFile(path_);
    user_db_upgrader upgrader(path_, backups_);
    TessaryError err;
    ASSERT_EQ(1, upgrader.check_version(err));
    // The check alone writes nothing, even when it asks for an upgrade.
    EXPECT_EQ(original, corvane_test::ReadFile(path_));

    // 100 is more than the number of attempts, so every attempt fails.
    auto step = std::make_shared<failing_step>(100);
    // Replaces the first snapshot step of the plan; the other steps stay as they are.
    upgrader.adjust_plan = [&](user_db_upgrade_plan& plan) { plan.snapshot_steps[0] = step; };
    EXPECT_FALSE(upgrader.upgrade(err));
    EXPECT_EQ(4242, err.code);
    EXPECT_EQ(L"injected failure", err.message);
    EXPECT_EQ(3, step->calls);
    EXPECT_EQ(3u, clock_.SleepCalls());
    // Each wait is a second longer than the one before, and the last failed attempt is followed by
    // one too: three attempts, three sleeps, 9000 ms in all.
    EXPECT_EQ(2000u + 3000u + 4000u, clock_.TotalSleptMs());
    EXPECT_EQ(original, corvane_test::ReadFile(path_));
    // The backup holds the original bytes, so it was not overwritten with half-changed contents by
    // a later attempt.
    EXPECT_EQ(original, corvane_test::ReadFile(upgrader.backup_path()));
    EXPECT_FALSE(Exists(path_ + "-journal"));
    EXPECT_FALSE(Exists(path_ + ".restore"));
}

TEST_F(UserDbUpgradeTest, ALaterAttemptCanSucceed) {
    BuildFixture(path_, "schema0.sql");
    const std::string before = Dump();
    user_db_upgrader upgrader(path_, backups_);
    TessaryError err;
    ASSERT_EQ(1, upgrader.check_version(err));
    // Two failures, then success on the third call. That call can only work on a file that was
    // restored in between, and the waits add up to 2000 + 3000 ms.
    auto step = std::make_shared<failing_step>(2);
    upgrader.adjust_plan = [&](user_db_upgrade_plan& plan) { plan.snapshot_steps[0] = step; };
    ASSERT_TRUE(upgrader.upgrade(err)) << ToUtf8(err.message);
    EXPECT_EQ(2000u + 3000u, clock_.TotalSleptMs());
    std::string error;
    ASSERT_EQ(0, open_user_db(user_db_holder::instance(), path_, error));
    user_db_holder::instance().reset();
    EXPECT_EQ(before, Dump());
}

TEST_F(UserDbUpgradeTest, BackupOfTheSameSecondStopsTheUpgrade) {
    BuildFixture(path_, "schema1.sql");
    const std::string original = corvane_test::ReadFile(path_);
    user_db_upgrader upgrader(path_, backups_);
    EXPECT_NE(std::string::npos, upgrader.backup_path().find("Corvane_d_u.db"));
    EXPECT_EQ(backups_ + "/", upgrader.backup_path().substr(0, backups_.size() + 1));
    // The name is known as soon as the upgrader is constructed, so a file can be put there
    // beforehand. The upgrade must then stop before touching the database, as it has nowhere to
    // keep the original.
    corvane_test::WriteFile(upgrader.backup_path(), "older backup");
    TessaryError err;
    ASSERT_EQ(1, upgrader.check_version(err));
    EXPECT_FALSE(upgrader.upgrade(err));
    EXPECT_EQ(kTessaryFileSystem, err.code);
    // Position 0 means the message starts with this text; what follows it is left open.
    EXPECT_EQ(0u, err.message.find(L"db restore fail : ")) << ToUtf8(err.message);
    EXPECT_EQ(original, corvane_test::ReadFile(path_));
    EXPECT_EQ("older backup", corvane_test::ReadFile(upgrader.backup_path()));
}

// The start of the program on a file: check, upgrade when asked, open with schema 2.
::testing::AssertionResult StartOn(const std::string& path, const std::string& backups) {
    // A check result of 0 skips the upgrade and goes straight to the open. Each failure names its
    // step, so the caller's assertion shows where the start stopped.
    user_db_upgrader upgrader(path, backups);
    TessaryError err;
    const int check = upgrader.check_version(err);
    if (check < 0) return ::testing::AssertionFailure() << "check: " << ToUtf8(err.message);
    if (check == 1 && !upgrader.upgrade(err)) return ::testing::AssertionFailure() << "upgrade: " << ToUtf8(err.message);
    std::string error;
    const int rc = open_user_db(user_db_holder::instance(), path, error);
    // Emptied before rc is looked at, so the holder is released whether or not the open succeeded.
    user_db_holder::instance().reset();
    if (rc != 0) return ::testing::AssertionFailure() << "open: " << error;
    return ::testing::AssertionSuccess();
}

TEST_F(UserDbUpgradeTest, FilesLeftHalfUpgradedUpgrade) {
    // Successive stopping points of the schema 0 upgrade: the column in one table, in both, then
    // filled in the first, then filled in both. The steps must therefore accept a column that
    // already exists.
    const char* const cases[] = {
        "alter table \"1001\" add locked INT;",
        "alter table \"1001\" add locked INT; alter table \"2002\" add locked INT;",
        "alter table \"1001\" add locked INT; alter table \"2002\" add locked INT; update \"1001\" set locked = 0;",
        "alter table \"1001\" add locked INT; alter table \"2002\" add locked INT; update \"1001\" set locked = 0; "
        "update \"2002\" set locked = 0;",
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const char* damage = cases[i];
        const std::string path = dir_.sub("half_" + std::to_string(i) + ".db");
        BuildFixture(path, "schema0.sql");
        // Read before the damage, while * still means the twelve old columns; the later query has
        // to name them because locked has been added by then.
        const std::string before = RunSqlite3(path, "'select * from \"1001\"'");
        RunSqlite3Script(path, damage);
        ASSERT_TRUE(StartOn(path, backups_)) << damage;
        clock_.Advance(1000);  // the next backup gets another name
        EXPECT_EQ("2\n", RunSqlite3(path, "'select * from version'")) << damage;
        EXPECT_EQ(before, RunSqlite3(path, "'select " + std::string(kTwelveColumns) + " from \"1001\"'")) << damage;
        EXPECT_EQ("0\n", RunSqlite3(path, "'select count(0) from \"1001\" where locked is not 0'")) << damage;
        EXPECT_EQ("0\n", RunSqlite3(path, "'select count(0) from \"2002\" where locked is not 0'")) << damage;
    }
}

// A process killed at seeded moments of the upgrade of a large schema-0 file: every file it
// leaves behind upgrades and opens at the next start, with every row.
TEST_F(UserDbUpgradeTest, KilledUpgradeLeavesAFileThatOpens) {
    const std::string large = dir_.sub("large.db");
    BuildFixture(large, "schema0.sql");
    // The recursive queries generate 150000 and 50000 rows, so that the upgrade lasts long enough
    // for a kill to land inside it.
    RunSqlite3Script(large,
                     "with recursive n(i) as (select 1 union all select i + 1 from n where i < 150000) "
                     "insert into \"1001\" select '/private_box/bulk/' || i, 0, 'f' || i, 1, 5, i, 100000 + i, 1011, 1, "
                     "'da39a3ee5e6b4b0d3255bfef95601890afd80709', 1600000000 + i, 400 + i from n;"
                     "with recursive n(i) as (select 1 union all select i + 1 from n where i < 50000) "
                     "insert into \"2002\" select '/Team/bulk/' || i, 1, 'g' || i, 1, 3, i, 900000 + i, 2002, 1, "
                     "'', 1600000000 + i, 900 + i from n;");
    // Generated rows plus those of the fixture: 150000 + 4 and 50000 + 2.
    const std::string rows = "150004\n50002\n";
    // The condition is pasted directly after the table name, so a non-empty one must begin with a
    // space.
    auto count_rows = [](const std::string& path, const char* where) {
        return RunSqlite3(path, std::string("'select count(0) from \"1001\"") + where +
                                    "; select count(0) from \"2002\"" + where + "'");
    };
    ASSERT_EQ(rows, count_rows(large, ""));

    // Runs the start's upgrade in a child; kills it after delay_us (never when negative).
    auto upgrade_in_child = [&](const std::string& path, const std::string& backups, long delay_us) {
        // Advanced in the parent before the fork: the child inherits the new time, and the parent
        // keeps it for the next start.
        clock_.Advance(1000);  // every start gets its own backup name
        const pid_t child = ::fork();
        if (child == 0) {
            user_db_upgrader upgrader(path, backups);
            TessaryError err;
            // _exit skips destructors and the test framework's shutdown, so the child does not
            // clean up the folder it shares with the parent.
            _exit(upgrader.check_version(err) == 1 && upgrader.upgrade(err) ? 0 : 1);
        }
        if (delay_us >= 0) {
            // If the child has already finished, it stays a zombie until waitpid, so the signal
            // cannot reach an unrelated process.
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // The raw wait status is 0 only for a normal exit with code 0; a killed child gives a
        // non-zero value.
        return status;
    };

    // One whole upgrade gives the span the kill moments are drawn from.
    const std::string path = dir_.sub("killed.db");
    ASSERT_EQ(0, platform::CopyFileBytes(large, path, false));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, upgrade_in_child(path, backups_, -1));
    // The span also includes the fork and the wait, so a drawn moment can fall before the upgrade
    // starts or after it ends.
    const long span_us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());

    // A fixed seed repeats the same random sequence, though the delays still scale with the
    // measured span.
    std::mt19937 random(23);
    std::uniform_int_distribution<long> moment(0, span_us);
    for (int kill = 0; kill < 5; ++kill) {
        const long delay_us = moment(random);
        // Every round starts from a fresh copy of the untouched large file, so damage does not
        // build up.
        ASSERT_EQ(0, ::unlink(path.c_str()));
        ASSERT_EQ(0, platform::CopyFileBytes(large, path, false));
        // The status is ignored, since both a killed and a finished child are valid here.
        upgrade_in_child(path, backups_, delay_us);
        // The killed child may have left a backup under its own second, and an existing backup of
        // that name would stop the next upgrade.
        clock_.Advance(1000);
        ASSERT_TRUE(StartOn(path, backups_)) << "killed after " << delay_us << " of " << span_us << " us";
        EXPECT_EQ(rows, count_rows(path, "")) << delay_us;
        EXPECT_EQ("0\n0\n", count_rows(path, " where locked is not 0")) << delay_us;
        EXPECT_EQ("2\n", RunSqlite3(path, "'select * from version'")) << delay_us;
    }
}

TEST(UserDbUpgradeParts, BackupNameAndStepSelection) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2024-03-04 09:05:03 UTC
    platform::ManualClock at(1000, 1709543103000LL);
    platform::ScopedClock scoped_at(&at);
    user_db_upgrader upgrader("/x/db/Corvane_d_u.db", "/x/db/backup");
    // The time zone is set to UTC above because the name is built from the time of day. The time
    // uses underscores, and the database's file name follows with no separator. Neither path has
    // to exist for this.
    EXPECT_EQ("/x/db/backup/2024-03-04 09_05_03Corvane_d_u.db", upgrader.backup_path());

    auto a = std::make_shared<snapshot_table_updater_v1>();
    auto b = std::make_shared<snapshot_table_updater_v2>();
    table_updater_list steps = {a, b};
    // The start version is excluded and the target included: 0 to 2 takes both steps, 1 to 2 only
    // the second, 2 to 2 none.
    EXPECT_EQ(2u, select_steps(steps, 0, 2).size());
    ASSERT_EQ(1u, select_steps(steps, 1, 2).size());
    EXPECT_EQ(b, select_steps(steps, 1, 2)[0]);
    EXPECT_TRUE(select_steps(steps, 2, 2).empty());

    TessaryError err;
    EXPECT_FALSE(create_user_db(3, err));
    EXPECT_EQ(kTessaryCreateDbFailed, err.code);
    EXPECT_EQ(L"create db instance is null version:3", err.message);
    // Versions 0 to 2 can each be created, which an upgrade needs in order to open old files.
    for (int v = 0; v <= 2; ++v) EXPECT_TRUE(create_user_db(v, err)) << v;
}

}  // namespace
