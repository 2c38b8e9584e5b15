/*
 * Exercises the per-root snapshot table directly, below the transaction functions: how columns
 * survive storage, how paths are compared, which records and table names are refused, and how the
 * older table layout differs. The fixture adds root 123456 and keeps its table object; tests write
 * through that object and read the result back with AllRows or Paths.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/user_db/account_db_support.h"

using namespace account_db_test;
using tessary::filesystem::xfile;

namespace {

class SnapshotTableTest : public HeldDbTest {
protected:
    void SetUp() override {
        HeldDbTest::SetUp();
        table_ = AddRoot("123456");
        ASSERT_TRUE(table_);
    }

    std::vector<std::wstring> Paths() {
        std::vector<std::wstring> paths;
        for (const auto& r : AllRows("123456")) paths.push_back(r->path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    std::shared_ptr<db_table> table_;
    std::string error_;
};

TEST_F(SnapshotTableTest, RowsRoundTripEveryColumn) {
    // The values sit at the edges of their columns: the xid is the largest signed 64-bit integer
    // SQLite can hold, the size of 2^40 - 1 needs more than 32 bits, and the version is negative.
    auto record = Item(L"/Reports/2019/a.xlsx", 0x7FFFFFFFFFFFFFFFull, 1, 99);
    record->version = -5;
    record->locked = 1;
    record->size = 0xFFFFFFFFFFull;
    record->status = 3;  // not stored
    ASSERT_EQ(0, table_->locked_insert(record, error_)) << error_;
    auto rows = AllRows("123456");
    ASSERT_EQ(1u, rows.size());
    ExpectSameRow(*record, *rows[0]);
    // Status has no column, so the row comes back with the value of a newly made xfile and not
    // with 3.
    EXPECT_EQ(xfile().status, rows[0]->status);
}

TEST_F(SnapshotTableTest, PathLookupsIgnoreTheCaseOfLetters) {
    ASSERT_EQ(0, table_->locked_insert(Item(L"/Docs/A.txt", 10), error_));
    std::vector<boost::any> rows;
    ASSERT_EQ(0, table_->locked_select_by_key(Item(L"/docs/a.txt", 1), rows, error_));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(L"/Docs/A.txt", Records(rows)[0]->path);

    // update takes the record's spelling.
    auto renamed = Item(L"/docs/a.txt", 10);
    renamed->size = 5;
    ASSERT_EQ(0, table_->locked_update(renamed, error_));
    EXPECT_EQ(std::vector<std::wstring>{L"/docs/a.txt"}, Paths());

    ASSERT_EQ(0, table_->locked_remove(Item(L"/DOCS/A.TXT", 10), error_));
    EXPECT_TRUE(Paths().empty());

    // The key itself is exact: a spelling that differs in case is a second row.
    ASSERT_EQ(0, table_->locked_insert(Item(L"/x", 1), error_));
    ASSERT_EQ(0, table_->locked_insert(Item(L"/X", 2), error_));
    EXPECT_EQ(SQLITE_CONSTRAINT, table_->locked_insert(Item(L"/x", 3), error_));
}

TEST_F(SnapshotTableTest, SubtreeOperationsCoverOnlyWhatLiesBelow) {
    // In a LIKE pattern _ and % are wildcards, so /a_b and /p%q used unescaped would also reach
    // /aXb/out and /pzq/out. /Docs2/x guards against a plain prefix match.
    for (const wchar_t* p : {L"/Docs", L"/Docs/a", L"/docs/B/c", L"/Docs2/x", L"/a_b", L"/a_b/in", L"/aXb/out",
                             L"/p%q", L"/p%q/in", L"/pzq/out"}) {
        ASSERT_EQ(0, table_->locked_insert(Item(p, 1), error_)) << error_;
    }
    std::vector<boost::any> rows;
    ASSERT_EQ(0, table_->select_children(Item(L"/DOCS", 1), rows, error_));
    // /Docs/a and /docs/B/c. The folder itself is not among its children.
    EXPECT_EQ(2u, rows.size());

    ASSERT_EQ(0, table_->locked_remove_children(Item(L"/Docs", 1), error_));
    ASSERT_EQ(0, table_->locked_remove_children(Item(L"/a_b", 1), error_));
    ASSERT_EQ(0, table_->locked_remove_children(Item(L"/p%q", 1), error_));
    // Four of the ten rows are gone: two below /Docs, one below /a_b and one below /p%q. The three
    // folders stay.
    EXPECT_EQ((std::vector<std::wstring>{L"/Docs", L"/Docs2/x", L"/aXb/out", L"/a_b", L"/p%q", L"/pzq/out"}), Paths());
}

TEST_F(SnapshotTableTest, InvalidRecordsAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        std::wstring name;
        std::wstring path;
        std::uint64_t xid;
        std::uint64_t pxid;
        const char* reason;
    };
    const Case cases[] = {
        {"name", L"", L"/a", 1, 1, "name 为空--"},
        {"path", L"a", L"", 1, 1, "path为空--"},
        {"xid", L"a", L"/a", 0, 1, "xid为0--"},
        {"pxid", L"a", L"/a", 1, 0, "pxid为0--"},
    };
    for (const auto& c : cases) {
        // Starts from a record and spoils one field per case, so the reason in the message can
        // only come from that field. The text ends with the record as JSON, and -1 marks a refusal
        // made before SQLite is asked.
        auto record = Item(L"/a", c.xid, 1, c.pxid);
        record->name = c.name;
        record->path = c.path;
        std::string error;
        EXPECT_EQ(-1, table_->locked_insert(record, error)) << c.what;
        EXPECT_EQ(std::string("数据不合法:") + c.reason + record->to_json_string(), error) << c.what;
        error.clear();
        EXPECT_EQ(-1, table_->locked_update(record, error)) << c.what;
        EXPECT_FALSE(error.empty());
    }
    // In a batch the rows before the invalid one stay written.
    EXPECT_EQ(-1, table_->insert_batch({Item(L"/ok", 1), Item(L"/bad", 0), Item(L"/never", 2)}, error_));
    EXPECT_EQ(std::vector<std::wstring>{L"/ok"}, Paths());
}

TEST_F(SnapshotTableTest, NamesThatAreNotDigitsAreRefused) {
    const char* names[] = {"", "12a", "1;drop table sync_path", "\"1\"", "-1", " 1", "sync_path", "1 2"};
    for (const char* name : names) {
        std::string error;
        db_snapshot_table_v1 table(&db()->connection());
        EXPECT_EQ(SQLITE_MISUSE, table.create(name, error)) << name;
        error.clear();
        EXPECT_EQ(SQLITE_MISUSE, db()->add_snapshot_table(name, error)) << name;
        // sync_path is a registered table of the database itself, so looking it up succeeds. It is
        // in the list because a snapshot table must neither be created nor dropped under that
        // name.
        if (std::string(name) != "sync_path") {
            EXPECT_FALSE(db()->get_table(name)) << name;
        }
        EXPECT_EQ(SQLITE_MISUSE, db()->drop_table(name, error)) << name;
        TessaryError err;
        EXPECT_FALSE(add_sync_path(Root(name), err)) << name;
    }
    // Nothing reached the file.
    bool exists = true;
    std::string error;
    ASSERT_EQ(0, db()->table_exists("sync_path", exists, error));
    EXPECT_TRUE(exists);
    TessaryError err;
    EXPECT_EQ(1, count_sync_path_by_xid("123456", err));
    std::vector<sync_path> roots;
    ASSERT_TRUE(load_sync_paths(err, roots));
    EXPECT_EQ(1u, roots.size());
}

TEST_F(SnapshotTableTest, Schema0TableHasNoLockedColumn) {
    // Built straight on the connection, without a root. The locked value of 1 has nowhere to go
    // and is read back as 0, while the path is kept as usual.
    db_snapshot_table old(&db()->connection());
    ASSERT_EQ(0, old.create("777", error_)) << error_;
    auto record = Item(L"/old/it", 4);
    record->locked = 1;
    ASSERT_EQ(0, old.locked_insert(record, error_)) << error_;
    std::vector<boost::any> rows;
    ASSERT_EQ(0, old.locked_select_all(rows, error_));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(0, Records(rows)[0]->locked);
    EXPECT_EQ(L"/old/it", Records(rows)[0]->path);
}

}  // namespace
