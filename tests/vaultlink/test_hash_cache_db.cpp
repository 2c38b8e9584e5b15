/*
 * Exercises file_hash_cache, which keeps file hash records both in a map in memory and in the
 * "hash" table of an SQLite file. The usual path is open, then insert, update or remove, after
 * which find shows the map while a second cache object or RowCount shows what reached the file.
 * Every fixture test gets its own temporary folder and a manual clock, so the write time stored
 * with a row is known exactly. Paths with quotes or no UTF-8 form, a database that can't be opened
 * and concurrent callers are covered too. The last test needs no database and checks only how the
 * default file path is derived from the environment.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/sha1.h"
#include "platform/clock.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/HashCacheDb.h"

namespace {

// Wall time of the fixture in seconds. The clock takes milliseconds, hence the factor 1000 there,
// while entry_time is compared with this value directly.
constexpr std::int64_t kNowSeconds = 1700000000;

// Sets only the three fields that identify a file version. The hash fields and entry_time keep
// their defaults, so a test that needs them must set them or let the cache do it.
std::shared_ptr<file_hash_info> Info(const std::wstring& path, std::uint64_t size, std::uint64_t mtime) {
    auto info = std::make_shared<file_hash_info>();
    info->local_path = path;
    info->size = size;
    info->mtime = mtime;
    return info;
}

// Number of rows of "hash" in the file, read on a connection of its own.
int RowCount(const std::string& db_path, const std::string& where = "") {
    // The count stays -1 when the file can't be opened or the table is missing, so a result of 0
    // proves that the table exists and is empty.
    sqlite3* db = nullptr;
    // Opening read-only without the create flag matters: the check must not bring the missing file
    // into being itself.
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    int count = -1;
    if (sqlite3_prepare_v2(db, ("select count(*) from hash" + where).c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        count = sqlite3_column_int(stmt, 0);
    }
    // Finalize comes before close, because a connection with a live statement refuses to close.
    // Both calls accept null, so the failure path needs no branch.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return count;
}

// The state is binary and may hold zero bytes, so the string is built with an explicit length.
std::string SavedState(const SHA1Context& ctx) {
    std::uint8_t bytes[SHA1StateSize];
    SHA1SaveState(&ctx, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Member order carries the lifetimes: scoped_ refers to clock_ and is declared after it, so it is
// destroyed first and the clock outlives its installation.
class HashCacheTest : public ::testing::Test {
protected:
    void SetUp() override { path_ = dir_.sub("data/Brellis/Corvane/hash.db"); }

    corvane_test::TempDir dir_{"hashdb"};
    std::string path_;
    platform::ManualClock clock_{1000, kNowSeconds * 1000};
    platform::ScopedClock scoped_{&clock_};
};

TEST_F(HashCacheTest, MissingFileIsCreatedPrivateWithItsTable) {
    file_hash_cache cache;
    cache.open(path_);
    struct stat st;
    ASSERT_EQ(0, ::stat(path_.c_str(), &st));
    // The mask drops the file type bits of st_mode and leaves the nine permission bits.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat(dir_.sub("data/Brellis/Corvane").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ(0, RowCount(path_));

    // An existing file readable by others is made private again.
    ASSERT_EQ(0, ::chmod(path_.c_str(), 0644));
    // The first cache still has the file open here, so tightening the mode must also work with a
    // second connection on the same file.
    file_hash_cache again;
    again.open(path_);
    ASSERT_EQ(0, ::stat(path_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(HashCacheTest, RowsSurviveAReopenWithTheirSavedState) {
    // A running SHA-1 state after 3 bytes: its block buffer is mostly zero bytes.
    const std::string content(200000, 'z');
    SHA1Context running;
    SHA1Reset(&running);
    SHA1Input(&running, reinterpret_cast<const std::uint8_t*>(content.data()), 3);
    const std::string state = SavedState(running);
    // Precondition for the test to mean anything: with a zero byte inside, a state stored or read
    // as a C string would come back cut short.
    ASSERT_NE(std::string::npos, state.find('\0'));

    // Mixes non-ASCII characters, a space and a single quote, so both the conversion to UTF-8 and
    // the quoting in SQL are put to use.
    const std::wstring chinese = L"/home/u/\u6f9c\u821f\u4f01\u4e1a\u4e91\u76d8/\u5171\u4eab\u7a7a\u95f4/a b'c.bin";
    {
        // The inner scope destroys this cache before the next one opens, so what is found
        // afterwards can only come from the file.
        file_hash_cache cache;
        cache.open(path_);
        auto info = Info(chinese, content.size(), kNowSeconds - 60);
        cache.insert(info);
        // The row was written without a hash; update now has to add the state to that existing
        // row.
        info->sha1_obj = state;
        info->complete_size = 3;
        cache.update(info);
    }
    file_hash_cache cache;
    cache.open(path_);
    auto found = cache.find(chinese);
    ASSERT_TRUE(found);
    EXPECT_EQ(content.size(), found->size);
    EXPECT_EQ(static_cast<std::uint64_t>(kNowSeconds - 60), found->mtime);
    EXPECT_EQ(state, found->sha1_obj);
    EXPECT_EQ(3u, found->complete_size);
    EXPECT_EQ(kNowSeconds, found->entry_time);

    // Resuming from the stored state gives the digest of an uninterrupted hash.
    SHA1Context resumed;
    // The length is checked first because loading reads SHA1StateSize bytes from the pointer.
    ASSERT_EQ(SHA1StateSize, found->sha1_obj.size());
    ASSERT_TRUE(SHA1LoadState(&resumed, reinterpret_cast<const std::uint8_t*>(found->sha1_obj.data())));
    // Hashing goes on at offset 3 with the remaining 199997 bytes, so complete_size must agree
    // with the number of bytes already in the state.
    SHA1Input(&resumed, reinterpret_cast<const std::uint8_t*>(content.data()) + found->complete_size,
              content.size() - found->complete_size);
    SHA1Context whole;
    SHA1Reset(&whole);
    SHA1Input(&whole, reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    std::uint8_t a[SHA1HashSize], b[SHA1HashSize];
    SHA1Result(&resumed, a);
    SHA1Result(&whole, b);
    EXPECT_EQ(0, std::memcmp(a, b, SHA1HashSize));
}

// Memory and table differ on purpose after an update: the map holds the new object whole, with
// size 99 and mtime 77, while the row keeps 10 and 5 and takes over only sha1, sha1_obj and
// complete_size.
TEST_F(HashCacheTest, UpdateChangesOnlyTheHashFields) {
    file_hash_cache cache;
    cache.open(path_);
    cache.insert(Info(L"/f", 10, 5));
    auto changed = Info(L"/f", 99, 77);  // size and mtime are not rewritten
    changed->sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    // Zero bytes at both ends show that the blob is bound and read by length. Without the 3, the
    // string would be empty.
    changed->sha1_obj = std::string("\0\1\0", 3);
    changed->complete_size = 10;
    cache.update(changed);
    EXPECT_EQ(changed, cache.find(L"/f"));

    file_hash_cache reopened;
    reopened.open(path_);
    auto row = reopened.find(L"/f");
    ASSERT_TRUE(row);
    EXPECT_EQ(10u, row->size);
    EXPECT_EQ(5u, row->mtime);
    EXPECT_EQ(changed->sha1, row->sha1);
    EXPECT_EQ(changed->sha1_obj, row->sha1_obj);
    EXPECT_EQ(10u, row->complete_size);
}

TEST_F(HashCacheTest, SecondInsertKeepsTheFirstRow) {
    file_hash_cache cache;
    cache.open(path_);
    auto first = Info(L"/dup", 1, 1);
    cache.insert(first);
    cache.insert(Info(L"/dup", 2, 2));
    // Comparing pointers shows that the map still holds the first object itself. The row count
    // with size = 1 shows the same choice in the table.
    EXPECT_EQ(first, cache.find(L"/dup"));
    EXPECT_EQ(1, RowCount(path_));
    EXPECT_EQ(1, RowCount(path_, " where size = 1"));
}

TEST_F(HashCacheTest, RemoveForgetsThePathEverywhere) {
    file_hash_cache cache;
    cache.open(path_);
    // One path holds a single quote and one a double quote, so a delete that pasted the path into
    // its SQL would miss the row or fail.
    const std::vector<std::wstring> paths = {L"/it's here.bin", L"/a\"b", L"/keep"};
    for (const auto& p : paths) cache.insert(Info(p, 1, 1));
    cache.remove(paths[0]);
    cache.remove(paths[1]);
    EXPECT_FALSE(cache.find(paths[0]));
    EXPECT_FALSE(cache.find(paths[1]));
    EXPECT_TRUE(cache.find(paths[2]));
    EXPECT_EQ(1, RowCount(path_));
    EXPECT_EQ(1, RowCount(path_, " where local_path = '/keep'"));
}

// A row matches when size and mtime agree and the mtime lies before the second in which the row
// was written. A file can change again within that second and keep its mtime, so equality is not
// enough: now - 1 against a write at now matches, now against now does not.
TEST_F(HashCacheTest, EntryWrittenInTheModificationSecondNeverMatches) {
    struct Case {
        const char* what;
        std::uint64_t row_mtime;     // file time when the row was written
        std::uint64_t file_size;     // file as found later
        std::uint64_t file_mtime;
        bool matches;
    };
    const std::uint64_t now = kNowSeconds;
    const Case cases[] = {
        {"written a second after the change", now - 1, 100, now - 1, true},
        {"written in the change's second", now, 100, now, false},
        {"file time ahead of the clock", now + 5, 100, now + 5, false},
        {"size differs", now - 1, 101, now - 1, false},
        {"time differs", now - 1, 100, now - 2, false},
    };
    file_hash_cache cache;
    cache.open(path_);
    for (const auto& c : cases) {
        // The index comes from the element's address, so c must stay a reference into cases; a
        // copy would break the subtraction. The paths run from /0 to /4.
        const std::wstring path = L"/" + std::to_wstring(&c - cases);
        cache.insert(Info(path, 100, c.row_mtime));
        EXPECT_EQ(c.matches, cache.find(path)->matches(c.file_size, c.file_mtime)) << c.what;
    }
    // The same answers after a restart, from the stored write time.
    clock_.Advance(10000);
    file_hash_cache reopened;
    reopened.open(path_);
    for (const auto& c : cases) {
        const std::wstring path = L"/" + std::to_wstring(&c - cases);
        auto row = reopened.find(path);
        ASSERT_TRUE(row) << c.what;
        // Ten seconds have passed by now, so even the time now + 5 is in the past. Comparing with
        // the current time instead of the stored one would turn the second and third case into
        // matches.
        EXPECT_EQ(c.matches, row->matches(c.file_size, c.file_mtime)) << c.what;
    }
    // A row that never recorded its write time is not trusted.
    file_hash_info unknown;
    unknown.size = 100;
    unknown.mtime = 5;
    EXPECT_FALSE(unknown.matches(100, 5));
}

TEST_F(HashCacheTest, PathWithoutUtf8FormStaysInMemoryOnly) {
    file_hash_cache cache;
    cache.open(path_);
    // A lone surrogate has no UTF-8 encoding. Two different ones are used because a conversion
    // that replaced both with the same character would make the paths collide.
    const std::wstring bad1 = std::wstring(L"/x") + static_cast<wchar_t>(0xD800);
    const std::wstring bad2 = std::wstring(L"/x") + static_cast<wchar_t>(0xDC00);
    cache.insert(Info(bad1, 1, 1));
    cache.insert(Info(bad2, 2, 2));
    EXPECT_EQ(1u, cache.find(bad1)->size);
    EXPECT_EQ(2u, cache.find(bad2)->size);
    EXPECT_EQ(0, RowCount(path_));
    cache.remove(bad1);
    EXPECT_FALSE(cache.find(bad1));
    EXPECT_TRUE(cache.find(bad2));
}

TEST_F(HashCacheTest, UnopenableDatabaseLeavesAMemoryOnlyCache) {
    // A regular file stands where the path below needs a folder, so neither the folder nor the
    // database can be created.
    corvane_test::WriteFile(dir_.sub("file"), "x");
    file_hash_cache cache;
    cache.open(dir_.sub("file/hash.db"));  // a folder that cannot exist
    cache.load();
    cache.insert(Info(L"/m", 1, 1));
    EXPECT_TRUE(cache.find(L"/m"));
    cache.update(Info(L"/m", 1, 1));
    cache.remove(L"/m");
    EXPECT_FALSE(cache.find(L"/m"));
}

// The threads share one cache but work on separate paths, so the final content doesn't depend on
// how they interleave.
TEST_F(HashCacheTest, ConcurrentUseKeepsMapAndTableAlike) {
    file_hash_cache cache;
    cache.open(path_);
    constexpr int kThreads = 3;
    constexpr int kPerThread = 8;
    auto work = [&](int t) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::wstring p = L"/t" + std::to_wstring(t) + L"/" + std::to_wstring(i);
            cache.insert(Info(p, i, i));
            auto row = cache.find(p);
            if (row) {
                row->complete_size = 1;
                cache.update(row);
            }
            // Removes the odd indexes 1, 3, 5 and 7, which leaves four of a thread's eight rows.
            if (i % 2) cache.remove(p);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
    // 3 * 8 / 2 gives 12 rows. The formula holds only while kPerThread is even.
    EXPECT_EQ(kThreads * kPerThread / 2, RowCount(path_));
    EXPECT_EQ(kThreads * kPerThread / 2, RowCount(path_, " where complete_size = 1"));
    file_hash_cache reopened;
    reopened.open(path_);
    EXPECT_TRUE(reopened.find(L"/t2/0"));
    EXPECT_FALSE(reopened.find(L"/t2/1"));
}

// XDG_DATA_HOME counts only when it is an absolute path. Unset, empty and relative values fall
// back to .local/share below HOME, and a trailing slash is not doubled.
TEST(HashCachePath, PerUserDataFolder) {
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/data/x", "/home/u", "/data/x/Brellis/Corvane/hash.db"},
        {"/data/x/", "/home/u", "/data/x/Brellis/Corvane/hash.db"},
        {nullptr, "/home/u", "/home/u/.local/share/Brellis/Corvane/hash.db"},
        {"relative/dir", "/home/u", "/home/u/.local/share/Brellis/Corvane/hash.db"},
        {"", "/home/u", "/home/u/.local/share/Brellis/Corvane/hash.db"},
    };
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    const char* old_home = std::getenv("HOME");
    // The values are copied because setenv may invalidate what getenv returned. The old pointers
    // serve afterwards only to tell unset from empty.
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    const std::string saved_home = old_home ? old_home : "";
    for (const auto& c : cases) {
        if (c.xdg) {
            setenv("XDG_DATA_HOME", c.xdg, 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        setenv("HOME", c.home, 1);
        // A failed EXPECT lets the loop go on, so the environment is still restored below; an
        // ASSERT would return before that.
        EXPECT_EQ(c.expected, file_hash_cache::db_file_path()) << (c.xdg ? c.xdg : "(unset)");
    }
    if (old_xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1); else unsetenv("XDG_DATA_HOME");
    if (old_home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
