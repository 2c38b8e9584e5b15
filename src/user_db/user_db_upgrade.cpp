/*
 * Finds out which schema a database file has and brings an older file up to the current one.
 * check_version must run before upgrade, because it stores the version from which each attempt's
 * plan selects its steps. upgrade makes a verified copy of the file, then runs the plan's lists in
 * order, each in its own connection and transaction, and writes the version row last. Rollback
 * undoes only the list that failed, so after any failed attempt the whole file is put back from
 * the copy before the next try. Errors travel in one TessaryError that the failing helper fills.
 */
#include "src/user_db/user_db_upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "src/user_db/db_functions.h"

namespace {

constexpr wchar_t kRestoreFailPrefix[] = L"db restore fail : ";

void ReportFileSystem(TessaryError& err, const std::string& what, int errnum) {
    err.code = kTessaryFileSystem;
    err.message = FromUtf8(what + ": " + std::strerror(errnum));
}

int SyncFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    // errno is saved before close, which may overwrite it.
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// 0 when both files hold the same bytes; else an errno (EIO for a difference).
int CompareFiles(const std::string& a, const std::string& b) {
    int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    if (fa < 0) return errno;
    int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    if (fb < 0) {
        int err = errno;
        ::close(fa);
        return err;
    }
    static constexpr std::size_t kChunk = 65536;
    std::string ba(kChunk, '\0'), bb(kChunk, '\0');
    int err = 0;
    for (;;) {
        ssize_t na = ::read(fa, &ba[0], kChunk);
        ssize_t nb = ::read(fb, &bb[0], kChunk);
        if (na < 0 || nb < 0) {
            err = errno;
            break;
        }
        // Negative counts are handled above, so the cast is valid. For files of 70000 and 65536
        // bytes the first chunks can match, but the second reads return 4464 and 0, which counts
        // as a difference.
        if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
            err = EIO;
            break;
        }
        if (na == 0) break;
    }
    ::close(fa);
    ::close(fb);
    return err;
}

// Gives -1 when the file cannot be examined, so a test for "> 0" treats a missing file like an
// empty one.
off_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void PrefixRestoreFailure(TessaryError& err) { err.message = kRestoreFailPrefix + err.message; }

// Runs a statement of an upgrade step; false with the SQLite code and text on failure.
bool ExecStep(const std::shared_ptr<user_db>& db, const std::string& sql, TessaryError& err) {
    std::string error;
    int rc = db->exec(sql, error);
    // report_sqlite_failure returns true when rc is an error, hence the inverted result here and
    // in the other callers.
    if (report_sqlite_failure(err, rc, error)) return false;
    return true;
}

}  // namespace

// ---- steps ----

namespace {

// True when the snapshot table already has the column locked (an earlier attempt added it).
bool HasLockedColumn(const std::shared_ptr<user_db>& db, const std::string& table, bool& has, TessaryError& err) {
    int count = 0;
    std::string error;
    const int rc = locked_read(
        &db->connection(), "select count(0) from pragma_table_info(?) where name = 'locked'",
        [&](sqlite3_stmt* stmt) { return db_table::bind_text(stmt, 1, table); },
        [&](sqlite3_stmt* stmt) { count = sqlite3_column_int(stmt, 0); }, error);
    if (report_sqlite_failure(err, rc, error)) return false;
    has = count != 0;
    return true;
}

}  // namespace

// Each statement leaves alone what an interrupted earlier run already did, so that a file
// left half upgraded by an older release upgrades too.
bool snapshot_table_updater_v1::apply(const std::shared_ptr<user_db>& db, TessaryError& err) {
    m_rows.clear();
    // Runs inside the step list's transaction, which holds the table lock: unlocked read.
    auto roots = find_db_table(db, g_table_sync_path, err);
    if (!roots) return false;
    std::string error;
    if (report_sqlite_failure(err, roots->select_all(m_rows, error), error)) return false;
    for (const auto& row : m_rows) {
        const std::string& xid = boost::any_cast<const sync_path&>(row).xid;
        // The name is joined into the SQL below, so anything but a valid id name ends the step.
        // The second loop relies on this check, since it is reached only when every xid has
        // passed.
        if (!is_id_table_name(xid)) {
            report_sqlite_failure(err, SQLITE_MISUSE, "invalid snapshot table name: " + xid);
            return false;
        }
        bool has = false;
        if (!HasLockedColumn(db, xid, has, err)) return false;
        if (!has && !ExecStep(db, "alter table " + quote_table_name(xid) + " add locked INT", err)) return false;
    }
    for (const auto& row : m_rows) {
        const std::string& xid = boost::any_cast<const sync_path&>(row).xid;
        // A newly added column is NULL in the existing rows. The condition changes only those, so
        // a table that already had the column keeps its values: NULL becomes 0, while 1 stays 1.
        if (!ExecStep(db, "update " + quote_table_name(xid) + " set locked = 0 where locked is null", err)) return false;
    }
    return true;
}

// Does nothing, but fills index 1 of the snapshot list so that positions keep matching versions.
bool snapshot_table_updater_v2::apply(const std::shared_ptr<user_db>&, TessaryError&) { return true; }

bool version_table_updater::apply(const std::shared_ptr<user_db>& db, TessaryError& err) {
    // The statement needs no WHERE because read_schema_version accepts only a version table with
    // exactly one row.
    return ExecStep(db, "update version set version = " + std::to_string(kUserDbVersion), err);
}

table_updater_list select_steps(const table_updater_list& steps, int first, int last) {
    table_updater_list selected;
    // With two entries and last = 2, a stored version of 0 selects both and 1 selects only the
    // second. A list shorter than last simply ends early, and null entries are copied as they are.
    for (int i = std::max(first, 0); i < last && i < static_cast<int>(steps.size()); ++i) selected.push_back(steps[i]);
    return selected;
}

std::shared_ptr<user_db> create_user_db(int version, TessaryError& err) {
    switch (version) {
        case 0:
            return std::make_shared<user_db_v0>();
        case 1:
            return std::make_shared<user_db_v1>();
        case 2:
            return std::make_shared<user_db_v2>();
        default:
            err.code = kTessaryCreateDbFailed;
            err.message = L"create db instance is null version:" + std::to_wstring(version);
            return nullptr;
    }
}

bool open_with_error(const std::shared_ptr<user_db>& db, const std::string& path_utf8, TessaryError& err) {
    std::string error;
    int rc = db->open(path_utf8, error);
    if (report_sqlite_failure(err, rc, error)) return false;
    return true;
}

int read_schema_version(const std::string& path_utf8, TessaryError& err) {
    // The existence test must come before a schema-1 object is opened, because that open calls
    // create for the version table itself. Root tables are not loaded, as the file's schema is
    // still unknown at this point.
    auto v0 = std::make_shared<user_db_v0>();
    v0->load_root_tables = false;
    if (!open_with_error(v0, path_utf8, err)) return -1;
    bool exists = false;
    std::string error;
    int rc = v0->table_exists(g_table_version, exists, error);
    if (report_sqlite_failure(err, rc, error)) return -1;
    // A file without a version table counts as schema 0.
    if (!exists) return 0;

    auto v1 = std::make_shared<user_db_v1>();
    if (!open_with_error(v1, path_utf8, err)) return -1;
    auto table = find_db_table(v1, g_table_version, err);
    if (!table) return -1;
    std::vector<boost::any> rows;
    rc = table->locked_select_all(rows, error);
    if (report_sqlite_failure(err, rc, error)) return -1;
    if (rows.size() != 1) {
        err.code = kTessaryVersionRows;
        err.message = FromUtf8(FormatStringA("version table rows = %d", static_cast<int>(rows.size())));
        return -1;
    }
    return boost::any_cast<int>(rows[0]);
}

// ---- plan ----

user_db_upgrade_plan::user_db_upgrade_plan(const std::string& db_path_utf8, const std::string& backup_path_utf8,
                                           int stored)
    : db_path(db_path_utf8), backup_path(backup_path_utf8), stored_version(stored) {
    // The null entries hold the places of versions 0 and 1, since select_steps picks by index;
    // ApplyInTransaction skips them.
    first_steps = {nullptr, nullptr};
    snapshot_steps = {std::make_shared<snapshot_table_updater_v1>(), std::make_shared<snapshot_table_updater_v2>()};
    third_steps = {nullptr, nullptr};
}

namespace {

// Opens an object of the stored schema and applies the steps in one transaction: a failure or
// a kill at any moment leaves the file as it was before the list.
bool ApplyInTransaction(int stored_version, const std::string& db_path, const table_updater_list& steps,
                        TessaryError& err) {
    auto db = create_user_db(stored_version, err);
    if (!db) return false;
    if (!open_with_error(db, db_path, err)) return false;
    // tx is declared after db, so it is destroyed first and can roll back while the connection is
    // still open.
    locked_transaction tx(db->connection());
    if (!tx.active()) {
        report_sqlite_failure(err, tx.begin_result(), db->connection().get_error_message());
        return false;
    }
    for (const auto& step : steps) {
        if (step && !step->apply(db, err)) return false;  // the guard rolls back
    }
    const int rc = tx.commit();
    return !report_sqlite_failure(err, rc, db->connection().get_error_message());
}

}  // namespace

bool user_db_upgrade_plan::run_steps(const table_updater_list& steps, TessaryError& err) {
    // Even a selection of null entries opens the file and commits an empty transaction. Once this
    // returns true the list is committed, and a later list's failure no longer rolls it back.
    return ApplyInTransaction(stored_version, db_path, select_steps(steps, stored_version, target_version), err);
}

bool user_db_upgrade_plan::run_version_step(TessaryError& err) {
    if (stored_version == 0) return true;
    return ApplyInTransaction(stored_version, db_path, {std::make_shared<version_table_updater>()}, err);
}

// ---- upgrader ----

user_db_upgrader::user_db_upgrader(const std::string& db_path, const std::string& backup_folder)
    : m_db_path(db_path), m_backup_path(make_backup_path(backup_folder)) {}

std::string user_db_upgrader::make_backup_path(const std::string& backup_folder) const {
    static const char* const kSeparators[] = {"-", "-", " ", "_", "_", ""};
    // The pieces join to "%Y-%m-%d %H_%M_%S", so 14:07:09 is written as 14_07_09. The last
    // separator is empty, so the seconds run straight into the database's file name.
    const std::string format = std::string("%Y") + kSeparators[0] + "%m" + kSeparators[1] + "%d" + kSeparators[2] +
                               "%H" + kSeparators[3] + "%M" + kSeparators[4] + "%S" + kSeparators[5];
    std::time_t now = static_cast<std::time_t>(platform::WallTimeMs() / 1000);
    std::tm local {};
    localtime_r(&now, &local);
    char stamp[64] = {0};
    std::strftime(stamp, sizeof stamp, format.c_str(), &local);
    return backup_folder + "/" + stamp + ToUtf8(GetGenericFileName(FromUtf8(m_db_path)));
}

int user_db_upgrader::check_version(TessaryError& err) {
    std::string text;
    int exists = IsPathExist(text, FromUtf8(m_db_path));
    if (exists < 0) {
        err.code = kTessaryFileSystem;
        err.message = AnsiToUnicode(text);
        return -1;
    }
    if (exists == 0) return 0;
    // The value is kept for upgrade, which passes it to every plan. For a missing file the
    // function has already returned, leaving the initial 0.
    m_stored_version = read_schema_version(m_db_path, err);
    if (m_stored_version < 0) return -1;
    if (m_stored_version == kUserDbVersion) return 0;
    if (m_stored_version < kUserDbVersion) return 1;
    err.code = kTessaryDbVersionTooNew;
    err.message = L"数据库版本高于程序使用的版本";
    return -1;
}

bool user_db_upgrader::backup(TessaryError& err) {
    // Pages still in a write-ahead log would be missing from a copy of the file alone.
    if (FileSize(m_db_path + "-wal") > 0) {
        ReportFileSystem(err, m_db_path + "-wal", EBUSY);
        return false;
    }
    // The destination is the first path and the source the second. An existing backup is not
    // overwritten, so a second upgrade on the same object stops here once the first has made its
    // copy.
    if (!CopyFileFailIfExists(err, FromUtf8(m_backup_path), FromUtf8(m_db_path))) return false;
    // The backup is what every failed attempt is restored from, so it is flushed to disk and
    // compared with the original before any step may change the file.
    if (int e = SyncFile(m_backup_path)) {
        ReportFileSystem(err, m_backup_path, e);
        return false;
    }
    if (int e = CompareFiles(m_db_path, m_backup_path)) {
        ReportFileSystem(err, m_backup_path, e);
        return false;
    }
    return true;
}

bool user_db_upgrader::restore(TessaryError& err) {
    // The backup's copy goes next to the file first and then replaces it in one rename, so
    // that at no moment is there no database.
    const std::string staged = m_db_path + ".restore";
    ::unlink(staged.c_str());
    int e = platform::CopyFileBytes(m_backup_path, staged, true);
    if (!e) e = SyncFile(staged);
    if (!e) e = CompareFiles(m_backup_path, staged);
    if (e) {
        ::unlink(staged.c_str());
        ReportFileSystem(err, staged, e);
        return false;
    }
    // Log and journal files left by the failed attempt belong to the old contents. SQLite could
    // apply them to the restored file, so they are removed before the rename puts it in place.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((m_db_path + suffix).c_str());
    if (::rename(staged.c_str(), m_db_path.c_str()) != 0) {
        // Saved before unlink, which may change errno.
        e = errno;
        ::unlink(staged.c_str());
        ReportFileSystem(err, m_db_path, e);
        return false;
    }
    return true;
}

bool user_db_upgrader::upgrade(TessaryError& err) {
    if (!backup(err)) {
        PrefixRestoreFailure(err);
        return false;
    }
    // Gives three attempts, with pause at 2000, 3000 and 4000; the wait also follows the last
    // failure.
    for (std::uint32_t pause = 2000; pause < 5000; pause += 1000) {
        // Each attempt gets a fresh plan, so changes made by adjust_plan do not carry over to the
        // next one.
        user_db_upgrade_plan plan(m_db_path, m_backup_path, m_stored_version);
        if (adjust_plan) adjust_plan(plan);
        // The && chain stops at the first failure and puts the version row last, so a schema-1
        // file is marked as upgraded only after all its steps were committed. err may still hold
        // an earlier attempt's failure when a later one succeeds, so the return value decides.
        if (plan.run_steps(plan.first_steps, err) && plan.run_steps(plan.snapshot_steps, err) &&
            plan.run_steps(plan.third_steps, err) && plan.run_version_step(err)) {
            return true;
        }
        // Without a restored file another attempt would start from an unknown state, so the loop
        // ends at once.
        if (!restore(err)) {
            PrefixRestoreFailure(err);
            return false;
        }
        platform::SleepMs(pause);
    }
    return false;
}
