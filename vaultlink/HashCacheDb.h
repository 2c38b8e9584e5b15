#pragma once
// The hash cache "hash.db": per local file, its size and modification time, its SHA-1 once
// known and the saved state of an unfinished SHA-1 with the number of bytes already hashed.
// The database lives in the per-user data folder; an in-memory map mirrors its rows.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/user_db/core/sqlit_warpper.h"
#include "vaultlink/VaultlinkApi.h"

// One row of the table "hash".
struct VAULTLINK_API file_hash_info {
    std::wstring local_path;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;      // last-write time, seconds since 1970
    std::string sha1;             // hex text once the whole file is hashed
    std::string sha1_obj;         // empty, or the 100-byte saved SHA-1 state
    std::uint64_t complete_size = 0;
    // Wall-clock second (since 1970) in which the row was written; 0 when unknown.
    std::int64_t entry_time = 0;

    // True when the row belongs to a file of this size and modification time and can be
    // trusted for it: a row written in the file's modification second (or before it) may
    // describe contents that changed again within that second, so it never matches.
    bool matches(std::uint64_t file_size, std::uint64_t file_mtime) const;
};

// The table "hash". Rows cross as boost::any holding std::shared_ptr<file_hash_info>; the key
// of remove is a boost::any holding the UTF-8 path (std::string).
class db_hash_table : public db_table {
public:
    using db_table::db_table;
    virtual ~db_hash_table() = default;

    int create(const std::string& name, std::string& error) override;
    int insert(const boost::any& row, std::string& error) override;
    int select_all(std::vector<boost::any>& rows, std::string& error) override;
    int update(const boost::any& row, std::string& error) override;
    int remove(const boost::any& key, std::string& error) override;

private:
    // Prepares the statement of format (the table name filled in) under the connection lock,
    // lets bind set its parameters and runs it; the error text is kept on failure.
    int run_bound(const char* format, const std::function<void(sqlite3_stmt*)>& bind, std::string& error);
};

namespace hash_db_detail {
// Creates the missing parent folders (mode 0700) and the file itself (mode 0600), and makes an
// existing file private to the user. False with a text when that fails.
bool PrepareDbFile(const std::string& path_utf8, std::string& error);
}  // namespace hash_db_detail

// The hash database: one connection and its one table.
template <class TABLE>
class hash_db_impl : public user_db {
public:
    ~hash_db_impl() override {
        // The table only points at the connection; drop it before the connection closes.
        m_table.reset();
    }

    int open(const std::string& path_utf8, std::string& error) override {
        if (!hash_db_detail::PrepareDbFile(path_utf8, error)) return SQLITE_CANTOPEN;
        int rc = m_sqlite.open(path_utf8, kOpenFlags);
        if (sqlit_warpper::is_error_code(rc)) {
            error = m_sqlite.get_error_message();
            return rc;
        }
        m_table = std::make_shared<TABLE>(&m_sqlite);
        m_table->create(g_table_hash, error);
        return m_sqlite.exec_sql("PRAGMA case_sensitive_like = 1");
    }

    std::shared_ptr<db_table> get_table(const std::string&) override { return m_table; }

private:
    static constexpr int kOpenFlags = 0x90006;  // read-write, create, serialized
    std::shared_ptr<TABLE> m_table;
};

// The process-wide hash cache: the database and a map of all its rows by wide local path.
// None of its operations reports a result; database failures show in the database log.
class VAULTLINK_API file_hash_cache {
public:
    file_hash_cache() = default;
    file_hash_cache(const file_hash_cache&) = delete;
    file_hash_cache& operator=(const file_hash_cache&) = delete;

    static file_hash_cache& instance();

    // The per-user file of the cache: $XDG_DATA_HOME (when absolute) or ~/.local/share,
    // followed by "/Brellis/Corvane/hash.db". UTF-8.
    static std::string db_file_path();

    // Replaces the database by a new one opened on the file, then loads its rows.
    void open(const std::string& db_path_utf8);
    // Adds every row of the table to the map; a path already in the map keeps its entry.
    void load();
    std::shared_ptr<file_hash_info> find(const std::wstring& path);
    // Stamps the row with the current second, adds it to the map (an existing entry stays) and
    // writes it.
    void insert(std::shared_ptr<file_hash_info> info);
    // Replaces the map's entry for the path (when there is one) and writes sha1, sha1_obj and
    // complete_size.
    void update(std::shared_ptr<file_hash_info> info);
    // Deletes the row of the path and forgets it.
    void remove(const std::wstring& path);

private:
    std::shared_ptr<user_db> database();

    std::mutex m_mutex;  // guards m_db and m_map; never held during a database call
    std::shared_ptr<user_db> m_db;
    std::map<std::wstring, std::shared_ptr<file_hash_info>> m_map;
};
