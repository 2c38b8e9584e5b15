/*
 * Opens an account database, keeps a map from table names to table objects for it, and publishes
 * the current database to the whole process. Opening creates the file if needed, applies the
 * journal settings where the schema asks for them, then creates the fixed tables and, from the
 * rows of sync_path, the snapshot tables. The table objects work through the database's one
 * connection and are found by name in the map, which has its own lock. The holder hands out shared
 * references to the open database, and the free functions at the end build its path, open it and
 * look tables up.
 */
#include "src/user_db/user_db_impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/LogTools.h"
#include "common/StrHelper.h"

namespace {

// A missing database file is made empty and private before SQLite opens it; SQLite gives its
// journal files the same mode.
void CreatePrivateFile(const std::string& path) {
    // O_EXCL makes the call fail when the file exists, so an existing database keeps its contents
    // and mode. A failure is not reported here; the SQLite open that follows decides whether the
    // database can be used.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

template <class P, class S, class I, class V>
user_db_impl<P, S, I, V>::~user_db_impl() {
    // The table objects were given a pointer to m_sqlite, so the map lets go of them while the
    // connection still exists.
    std::lock_guard<std::mutex> guard(m_tables_lock);
    tables.clear();
}

template <class P, class S, class I, class V>
int user_db_impl<P, S, I, V>::open(const std::string& path_utf8, std::string& error) {
    CreatePrivateFile(path_utf8);
    int rc = m_sqlite.open(path_utf8, kUserDbOpenFlags);
    if (sqlit_warpper::is_error_code(rc)) {
        error = m_sqlite.get_error_message();
        return rc;
    }
    // The virtual call reaches the schema-2 override because open runs on a fully constructed
    // object. Schemas 0 and 1 skip the block and leave the file's journal mode as it is.
    if (is_working_schema()) {
        // WAL keeps every committed row through a crash of the program; synchronous=NORMAL
        // syncs at checkpoints instead of at every commit, so a power loss may cost the last
        // commits but never damages the file.
        rc = m_sqlite.exec_sql("PRAGMA journal_mode = WAL");
        if (!sqlit_warpper::is_error_code(rc)) rc = m_sqlite.exec_sql("PRAGMA synchronous = NORMAL");
        if (sqlit_warpper::is_error_code(rc)) {
            error = m_sqlite.get_error_message();
            return rc;
        }
    }
    // A failure here shows later as a missing table; its message stays in error.
    rc = create_tables(error);
    if (sqlit_warpper::is_error_code(rc)) {
        LogTools::WriteZOzadaLog("create tables of " + path_utf8 + " failed: " + error, LogTools::LEVEL_ERROR, LOG_TYPE_DB);
    }
    // The setting belongs to the connection and is not stored in the file, so every open repeats
    // it. Its result is what open returns, so 0 does not tell whether create_tables succeeded.
    return m_sqlite.exec_sql("PRAGMA case_sensitive_like = 1");
}

template <class P, class S, class I, class V>
std::shared_ptr<db_table> user_db_impl<P, S, I, V>::get_table(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_tables_lock);
    auto it = tables.find(name);
    // The shared pointer is copied under the lock, so a concurrent drop_table removes only the
    // map's reference, not the object the caller received.
    return it == tables.end() ? nullptr : it->second;
}

template <class P, class S, class I, class V>
void user_db_impl<P, S, I, V>::register_table(const std::string& name, const std::shared_ptr<db_table>& table) {
    std::lock_guard<std::mutex> guard(m_tables_lock);
    // emplace does nothing when the name is present, so the object that lookups already returned
    // stays the registered one.
    tables.emplace(name, table);
}

template <class P, class S, class I, class V>
std::shared_ptr<S> user_db_impl<P, S, I, V>::make_snapshot_table(const std::string& name, int& rc,
                                                                   std::string& error) {
    auto table = std::make_shared<S>(&m_sqlite);
    // This comes before create so that the choice is already made when the table is created.
    table->set_path_index(is_working_schema());
    rc = table->create(name, error);
    return table;
}

template <class P, class S, class I, class V>
int user_db_impl<P, S, I, V>::drop_table(const std::string& name, std::string& error) {
    // SQL cannot take a table name as a bound parameter, so the name is checked before it is
    // joined into the statement.
    if (!is_id_table_name(name)) return refuse_table_name(name, error);
    int rc;
    {
        std::lock_guard<std::mutex> guard(m_sqlite.connection_lock());
        rc = m_sqlite.exec_sql("drop table " + quote_table_name(name));
        if (sqlit_warpper::is_error_code(rc)) {
            error = m_sqlite.get_error_message();
            return rc;
        }
    }
    // The entry is erased only after the drop succeeded, so a failed drop leaves the table
    // registered. The connection lock is already released here, so the two locks are not held
    // together.
    std::lock_guard<std::mutex> guard(m_tables_lock);
    tables.erase(name);
    return rc;
}

template <class P, class S, class I, class V>
int user_db_impl<P, S, I, V>::add_snapshot_table(const std::string& name, std::string& error) {
    if (!is_id_table_name(name)) return refuse_table_name(name, error);
    int rc = 0;
    auto table = make_snapshot_table(name, rc, error);
    if (!sqlit_warpper::is_error_code(rc)) register_table(name, table);
    return rc;
}

template <class P, class S, class I, class V>
int user_db_impl<P, S, I, V>::table_exists(const std::string& name, bool& exists, std::string& error) {
    std::lock_guard<std::mutex> table_guard(m_sqlite.table_lock());
    std::lock_guard<std::mutex> guard(m_sqlite.connection_lock());
    int count = 0;
    int rc = read_bound_rows(
        m_sqlite, "SELECT COUNT(0) FROM sqlite_master where type='table' and name=?",
        [&](sqlite3_stmt* stmt) { return db_table::bind_text(stmt, 1, name); },
        [&](sqlite3_stmt* stmt) { count = sqlite3_column_int(stmt, 0); }, error);
    // Names in sqlite_master are unique, so the count is 0 or 1. It starts at 0, so a query that
    // delivers no row gives false; check the return code first.
    exists = count == 1;
    return rc;
}

template <class P, class S, class I, class V>
int user_db_impl<P, S, I, V>::create_schema1_tables(std::string& error) {
    auto ignore = std::make_shared<I>(&m_sqlite);
    auto roots = std::make_shared<P>(&m_sqlite);
    auto version = std::make_shared<V>(&m_sqlite);
    int rc = ignore->create(g_table_file_ignore, error);
    if (!sqlit_warpper::is_error_code(rc)) rc = roots->create(g_table_sync_path, error);
    if (!sqlit_warpper::is_error_code(rc)) rc = version->create(g_table_version, error);
    if (sqlit_warpper::is_error_code(rc)) return rc;
    // Registration waits until all three creations succeeded. If the version table fails, the
    // other two are not registered either, although their create calls have already run.
    register_table(g_table_file_ignore, ignore);
    register_table(g_table_sync_path, roots);
    register_table(g_table_version, version);
    if (!load_root_tables) return 0;

    std::vector<boost::any> rows;
    // A failed read is only logged and the function still returns 0, so its text is kept out of
    // the caller's error. The fixed tables then stay registered without any snapshot tables from
    // this loop.
    std::string read_error;
    rc = roots->locked_select_all(rows, read_error);
    if (sqlit_warpper::is_error_code(rc)) {
        LogTools::WriteZOzadaLog("read sync_path failed: " + read_error, LogTools::LEVEL_ERROR, LOG_TYPE_DB);
        return 0;
    }
    for (const auto& row : rows) {
        const std::string& xid = boost::any_cast<const sync_path&>(row).xid;
        auto table = make_snapshot_table(xid, rc, error);
        // With three roots and a failure at the second, the first stays registered and the third
        // is not tried.
        if (sqlit_warpper::is_error_code(rc)) return rc;
        register_table(xid, table);
    }
    return 0;
}

template <class P, class S, class I, class V>
int user_db_impl<P, S, I, V>::create_tables(std::string& error) {
    return create_schema1_tables(error);
}

template <class B>
int user_db_impl2<B>::create_tables(std::string& error) {
    // The black list comes first, so if its creation fails none of the schema-1 tables is created
    // or registered by this call.
    auto black_list = std::make_shared<B>(&m_sqlite);
    int rc = black_list->create(g_table_sync_black_list, error);
    if (sqlit_warpper::is_error_code(rc)) return rc;
    register_table(g_table_sync_black_list, black_list);
    return create_schema1_tables(error);
}

// The member templates are defined in this source file, so the combinations in use are
// instantiated here. A new combination of table classes needs its own line, or its users will not
// link.
template class user_db_impl<db_sync_path_table, db_snapshot_table, db_file_ignore_table, db_placeholder_table>;
template class user_db_impl<db_sync_path_table, db_snapshot_table_v1, db_file_ignore_table, db_version_table>;
template class user_db_impl2<db_sync_black_list_table>;

// ---- holder, path, lookup ----

user_db_holder& user_db_holder::instance() {
    static user_db_holder* holder = new user_db_holder();  // lives until the process ends
    return *holder;
}

std::shared_ptr<user_db> user_db_holder::get() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_db;
}

void user_db_holder::reset(std::shared_ptr<user_db> db) {
    std::shared_ptr<user_db> previous;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        previous.swap(m_db);
        m_db = std::move(db);
    }
    // previous goes here, outside the lock (its destructor closes the connection).
}

// base_folder must end with a separator because "db/" is appended directly. A domain "a/b" becomes
// "a,b" and a user "x:y" becomes "x,y", so neither adds a folder level; a colon in the domain is
// kept.
std::string make_user_db_path(const std::wstring& base_folder, const std::wstring& domain, const std::wstring& user) {
    std::wstring domain_part = domain;
    std::wstring user_part = user;
    for (wchar_t& c : domain_part) {
        if (c == L'/' || c == L'\\') c = L',';
    }
    for (wchar_t& c : user_part) {
        if (c == L'/' || c == L'\\' || c == L':') c = L',';
    }
    return ToUtf8(base_folder + L"db/Corvane_" + domain_part + L"_" + user_part + L".db");
}

int open_user_db(user_db_holder& holder, const std::string& path_utf8, std::string& error) {
    // Emptying the holder first lets the old connection close before the new one opens the file,
    // provided no caller still holds a reference to the old database.
    holder.reset();
    auto db = std::make_shared<user_db_v2>();
    holder.reset(db);
    return db->open(path_utf8, error);
}

std::shared_ptr<db_table> get_user_db_table(user_db_holder& holder, const std::string& name) {
    auto db = holder.get();
    return db ? db->get_table(name) : nullptr;
}

std::shared_ptr<db_table> find_db_table(const std::shared_ptr<user_db>& database, const std::string& name,
                                        TessaryError& err) {
    if (!database) {
        err.code = kTessaryDbNotInitialised;
        err.message = L"数据库没有初始化";
        return nullptr;
    }
    auto table = database->get_table(name);
    if (!table) {
        err.code = kTessaryTableMissing;
        err.message = L"没有找到数据表：" + FromUtf8(name);
    }
    return table;
}
