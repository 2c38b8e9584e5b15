/*
 * Remembers the SHA-1 results of local files between runs, in an SQLite table with a map in memory
 * in front of it. file_hash_cache is the entry point: open prepares the file, opens the database
 * and loads its rows; after that find answers from the map alone, while insert, update and remove
 * deal with both map and table. db_hash_table turns these calls into prepared statements run under
 * the connection lock. m_mutex is held just for short map and pointer work, so disk access does
 * not block find.
 */
#include "vaultlink/HashCacheDb.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "platform/clock.h"
#include "platform/user_dirs.h"

namespace {

// select_all reads these columns by position, so their order must stay as it is. An existing table
// is left untouched, with whatever columns it already has.
constexpr char kCreateSql[] =
    "create table if not exists %s (local_path varchar(2048) primary key, size UNSIGNED BIG INT,mtime UNSIGNED "
    "BIG INT,sha1 varchar(256),sha1_obj blob ,complete_size INTEGER,entry_time INTEGER)";
constexpr char kClearSql[] = "delete from %s";
constexpr char kInsertSql[] =
    "insert into %s (local_path, size, mtime, sha1, sha1_obj, complete_size, entry_time) values (?,?,?,?,?,?,?)";
// Leaves size, mtime and entry_time alone: a file whose size or time has changed needs remove and
// then insert, not update.
constexpr char kUpdateSql[] = "update %s set sha1 = ?, sha1_obj = ?, complete_size = ? where local_path = ?";
constexpr char kSelectSql[] = "select * from %s";
constexpr char kDeleteSql[] = "delete from %s where local_path = ?";

constexpr char kDataFolder[] = "Corvane";
constexpr char kDbFileName[] = "hash.db";

// The table name is pasted in as text because SQL parameters can stand for values only, so it must
// be a plain identifier.
std::string Statement(const char* format, const std::string& table) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    return FormatStringA(format, table.c_str());
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

void DbLogError(const std::string& text) { LogTools::WriteZOzadaLog(text, LogTools::LEVEL_ERROR, LOG_TYPE_DB); }

// The UTF-8 key of a wide path; false when the path has no exact UTF-8 form.
bool Utf8Key(const std::wstring& path, std::string& key) {
    bool ok = true;
    key = ToUtf8(path, &ok);
    return ok;
}

// SQLite integers are signed 64-bit; a value of 2^63 or more is stored as a negative number, and
// the cast back in select_all restores it.
sqlite3_int64 AsInt64(std::uint64_t value) { return static_cast<sqlite3_int64>(value); }

// Creates each prefix in turn: "/a/b" gives "", which is skipped, then "/a", then "/a/b". Folders
// that already exist keep their mode.
bool MakePrivateFolders(const std::string& folder, std::string& error) {
    std::string current;
    std::size_t pos = 0;
    while (pos <= folder.size()) {
        std::size_t next = folder.find('/', pos);
        if (next == std::string::npos) next = folder.size();
        current = folder.substr(0, next);
        if (!current.empty() && ::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "mkdir " + current + ": " + std::strerror(errno);
            return false;
        }
        pos = next + 1;
    }
    // mkdir also reports EEXIST for a plain file of that name, so the end result is checked here.
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "not a folder: " + folder;
        return false;
    }
    return true;
}

}  // namespace

// The test for entry_time > 0 comes before the cast, as a negative time would turn into a huge
// unsigned one and pass. With mtime 1000, a row stamped 1000 fails and one stamped 1001 passes.
bool file_hash_info::matches(std::uint64_t file_size, std::uint64_t file_mtime) const {
    return size == file_size && mtime == file_mtime && entry_time > 0 &&
           static_cast<std::uint64_t>(entry_time) > file_mtime;
}

namespace hash_db_detail {

bool PrepareDbFile(const std::string& path_utf8, std::string& error) {
    const std::size_t slash = path_utf8.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakePrivateFolders(path_utf8.substr(0, slash), error)) {
        return false;
    }
    int fd = ::open(path_utf8.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "open " + path_utf8 + ": " + std::strerror(errno);
        return false;
    }
    // The mode given to open counts just for a newly created file; this narrows one that was
    // already there.
    bool ok = ::fchmod(fd, 0600) == 0;
    if (!ok) error = "chmod " + path_utf8 + ": " + std::strerror(errno);
    ::close(fd);
    return ok;
}

}  // namespace hash_db_detail

// ---- db_hash_table ----

int db_hash_table::create(const std::string& name, std::string& error) {
    m_create_sql = Statement(kCreateSql, name);
    m_clear_sql = Statement(kClearSql, name);
    return db_table::create(name, error);
}

// bind runs with the connection lock held, so it must not call back into this table. It has
// finished when run_bound returns, which is why callers can capture by reference.
int db_hash_table::run_bound(const char* format, const std::function<void(sqlite3_stmt*)>& bind,
                             std::string& error) {
    const std::string sql = Statement(format, m_table_name);
    std::lock_guard<std::mutex> guard(m_connection->connection_lock());
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlit_warpper::sqlit_prepare(stmt, sql.c_str(), m_connection->handle());
    if (rc == SQLITE_OK) {
        bind(stmt);
        rc = sqlit_warpper::perform(stmt);
    }
    // Fetched before the lock is released, since another thread's statement on this connection
    // could replace the error text.
    if (sqlit_warpper::is_error_code(rc)) error = get_error_message();
    sqlit_warpper::finalize_statement(stmt);
    return rc;
}

// A path already in the table violates the primary key, so the old row stays and the statement
// fails.
int db_hash_table::insert(const boost::any& row, std::string& error) {
    auto info = boost::any_cast<std::shared_ptr<file_hash_info>>(row);
    std::string path;
    Utf8Key(info->local_path, path);
    return run_bound(
        kInsertSql,
        [&](sqlite3_stmt* stmt) {
            bind_text(stmt, 1, path);
            sqlite3_bind_int64(stmt, 2, AsInt64(info->size));
            sqlite3_bind_int64(stmt, 3, AsInt64(info->mtime));
            bind_text(stmt, 4, info->sha1);
            bind_text(stmt, 5, info->sha1_obj);
            sqlite3_bind_int64(stmt, 6, AsInt64(info->complete_size));
            sqlite3_bind_int64(stmt, 7, info->entry_time);
        },
        error);
}

// Parameters are numbered by the question marks in kUpdateSql, so the path is the fourth here and
// the first in insert. No row for the path means nothing changes, which SQLite does not count as
// an error.
int db_hash_table::update(const boost::any& row, std::string& error) {
    auto info = boost::any_cast<std::shared_ptr<file_hash_info>>(row);
    std::string path;
    Utf8Key(info->local_path, path);
    return run_bound(
        kUpdateSql,
        [&](sqlite3_stmt* stmt) {
            bind_text(stmt, 1, info->sha1);
            bind_text(stmt, 2, info->sha1_obj);
            sqlite3_bind_int64(stmt, 3, AsInt64(info->complete_size));
            bind_text(stmt, 4, path);
        },
        error);
}

int db_hash_table::select_all(std::vector<boost::any>& rows, std::string& error) {
    const std::string sql = Statement(kSelectSql, m_table_name);
    std::lock_guard<std::mutex> guard(m_connection->connection_lock());
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlit_warpper::exec_query(stmt, sql.c_str(), m_connection->handle());
    if (rc == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto info = std::make_shared<file_hash_info>();
            std::string path;
            column_text(stmt, path, 0);
            info->local_path = FromUtf8(path);
            info->size = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 1));
            info->mtime = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 2));
            column_text(stmt, info->sha1, 3);
            column_text(stmt, info->sha1_obj, 4);
            info->complete_size = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 5));
            info->entry_time = sqlite3_column_int64(stmt, 6);
            rows.push_back(info);
        }
    } else {
        error = get_error_message();
    }
    sqlit_warpper::finalize_statement(stmt);
    return 0;
}

int db_hash_table::remove(const boost::any& key, std::string& error) {
    const std::string path = boost::any_cast<std::string>(key);
    return run_bound(kDeleteSql, [&](sqlite3_stmt* stmt) { bind_text(stmt, 1, path); }, error);
}

// ---- file_hash_cache ----

file_hash_cache& file_hash_cache::instance() {
    static file_hash_cache cache;
    return cache;
}

std::string file_hash_cache::db_file_path() {
    return platform::UserFolder(platform::UserFolderKind::kData) + "/" + kDataFolder + "/" + kDbFileName;
}

// Hands out a counted reference, so a database in use stays alive even if open swaps in another
// one meanwhile.
std::shared_ptr<user_db> file_hash_cache::database() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_db;
}

void file_hash_cache::open(const std::string& db_path_utf8) {
    auto db = std::make_shared<hash_db_impl<db_hash_table>>();
    std::string error;
    // After a failed open the object has no table, so get_table gives null and the cache goes on
    // working in memory alone.
    int rc = db->open(db_path_utf8, error);
    if (sqlit_warpper::is_error_code(rc)) DbLogError("hash.db open failed: " + db_path_utf8 + " " + error);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_db = db;
    }
    load();
}

void file_hash_cache::load() {
    auto db = database();
    auto table = db ? db->get_table(g_table_hash) : nullptr;
    if (!table) return;
    std::vector<boost::any> rows;
    std::string error;
    table->locked_select_all(rows, error);

    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& row : rows) {
        auto info = boost::any_cast<std::shared_ptr<file_hash_info>>(row);
        m_map.emplace(info->local_path, info);
    }
}

// The caller shares the object in the map; m_mutex no longer covers its fields once this returns.
std::shared_ptr<file_hash_info> file_hash_cache::find(const std::wstring& path) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_map.find(path);
    return it == m_map.end() ? nullptr : it->second;
}

void file_hash_cache::insert(std::shared_ptr<file_hash_info> info) {
    if (!info) return;
    // Whole seconds, rounded down: 5999 ms becomes 5. A file modified in second 5 therefore does
    // not match this row, as 5 > 5 is false.
    info->entry_time = platform::WallTimeMs() / 1000;
    std::shared_ptr<user_db> db;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_map.emplace(info->local_path, info);
        db = m_db;
    }
    std::string key;
    if (!Utf8Key(info->local_path, key)) {
        DbLogError("hash.db: path without a UTF-8 form kept in memory only");
        return;
    }
    auto table = db ? db->get_table(g_table_hash) : nullptr;
    if (!table) return;
    std::string error;
    table->locked_insert(info, error);
}

void file_hash_cache::update(std::shared_ptr<file_hash_info> info) {
    if (!info) return;
    std::shared_ptr<user_db> db;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_map.find(info->local_path);
        // A path missing from the map is not added, though its row in the table is still updated
        // below.
        if (it != m_map.end() && it->second != info) it->second = info;
        db = m_db;
    }
    std::string key;
    if (!Utf8Key(info->local_path, key)) return;
    auto table = db ? db->get_table(g_table_hash) : nullptr;
    if (!table) return;
    std::string error;
    table->locked_update(info, error);
}

void file_hash_cache::remove(const std::wstring& path) {
    auto db = database();
    std::string key;
    auto table = db ? db->get_table(g_table_hash) : nullptr;
    // insert writes no row for a path without an exact key, so then only the map entry has to go.
    if (table && Utf8Key(path, key)) {
        std::string error;
        table->locked_remove(key, error);
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_map.erase(path);
}
