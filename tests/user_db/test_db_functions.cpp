/*
 * Checks the account database's free functions as a caller sees them: the return value, the code
 * and message left in a TessaryError, and the rows or schema found afterwards. Root 1001 is added
 * before each test, and its snapshot table is the target of the row tests. Several tests first
 * damage the database through the raw connection or let go of it altogether, so the order of steps
 * inside a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "tests/user_db/account_db_support.h"

using namespace account_db_test;

namespace {

class DbFunctionsTest : public HeldDbTest {
protected:
    void SetUp() override {
        HeldDbTest::SetUp();
        table_ = AddRoot("1001");
        ASSERT_TRUE(table_);
    }

    // Sorting frees the tests from the order in which AllRows returns rows. It goes by character
    // code, so upper case comes first: /H stands ahead of /f.
    std::vector<std::wstring> Paths(const std::string& table = "1001") {
        std::vector<std::wstring> paths;
        for (const auto& r : AllRows(table)) paths.push_back(r->path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Describes each object in sqlite_master as one text, type|name|sql|, so a changed definition
    // shows up as a different entry and not merely as a changed count.
    std::set<std::string> Schema() {
        std::set<std::string> schema;
        sqlite3_stmt* stmt = nullptr;
        db()->connection().exec_query("select type, name, sql from sqlite_master order by name", stmt);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string entry;
            for (int c = 0; c < 3; ++c) {
                const unsigned char* t = sqlite3_column_text(stmt, c);
                // SQLite keeps no sql text for the indexes it creates itself for a key, so this
                // column can be NULL. Such an entry reads index|name||.
                entry += t ? reinterpret_cast<const char*>(t) : "";
                entry += "|";
            }
            schema.insert(entry);
        }
        sqlit_warpper::finalize_statement(stmt);
        return schema;
    }

    std::shared_ptr<db_table> table_;
    std::string error_;
};

// Every function reports a missing database (60001) and a missing table (60000).
TEST_F(DbFunctionsTest, MissingDatabaseAndTableAreReported) {
    struct Case {
        const char* what;
        // Brings different signatures to one question: some functions signal failure with false,
        // the counts with -1, and select_sync_path_by_xid is judged by the error code.
        std::function<bool(TessaryError&)> call;  // true when the call reported failure
    };
    std::vector<boost::any> rows;
    std::vector<sync_path> roots;
    const std::vector<Case> cases = {
        {"select_all_rows", [&](TessaryError& e) { return !select_all_rows(rows, "999", e); }},
        {"clear_table", [&](TessaryError& e) { return !clear_table(e, "999"); }},
        {"select_snapshot_by_xid", [&](TessaryError& e) { return !select_snapshot_by_xid("999", e, 1, rows); }},
        {"count_snapshot_by_local_path", [&](TessaryError& e) { return count_snapshot_by_local_path("999", "/a", e) == -1; }},
        {"insert_rows_in_transaction",
         [&](TessaryError& e) { return !insert_rows_in_transaction("999", e, {Item(L"/a", 1)}); }},
        {"replace_rows_in_transaction",
         [&](TessaryError& e) { return !replace_rows_in_transaction("999", e, {Item(L"/a", 1)}); }},
        {"upsert_rows_in_transaction",
         [&](TessaryError& e) { return !upsert_rows_in_transaction("999", e, {Item(L"/a", 1)}); }},
    };
    for (const auto& c : cases) {
        TessaryError err;
        // Set beforehand to show that the missing-table report fills code and message but leaves
        // detail alone.
        err.detail = 17;
        EXPECT_TRUE(c.call(err)) << c.what;
        EXPECT_EQ(kTessaryTableMissing, err.code) << c.what;
        EXPECT_EQ(L"没有找到数据表：999", err.message) << c.what;
        EXPECT_EQ(17, err.detail) << c.what;
    }

    // From here on no database is held. The calls use 1001, which existed a moment ago, so the
    // missing database is what gets reported. The first loop needs the database and has to come
    // before this.
    user_db_holder::instance().reset();
    const std::vector<Case> no_db = {
        {"load_sync_paths", [&](TessaryError& e) { return !load_sync_paths(e, roots); }},
        {"update_sync_path", [&](TessaryError& e) { return !update_sync_path(Root("1001"), e); }},
        {"add_sync_path", [&](TessaryError& e) { return !add_sync_path(Root("1002"), e); }},
        {"reset_sync_path_opver", [&](TessaryError& e) { return !reset_sync_path_opver(e); }},
        {"count_sync_path_by_xid", [&](TessaryError& e) { return count_sync_path_by_xid("1001", e) == -1; }},
        {"select_sync_path_by_xid",
         [&](TessaryError& e) {
             select_sync_path_by_xid("1001", e, rows);
             return e.code != 0;
         }},
        {"remove_sync_path_by_xid", [&](TessaryError& e) { return !remove_sync_path_by_xid("1001", e); }},
        {"insert_rows_in_transaction",
         [&](TessaryError& e) { return !insert_rows_in_transaction("1001", e, {Item(L"/a", 1)}); }},
        {"replace_rows_in_transaction",
         [&](TessaryError& e) { return !replace_rows_in_transaction("1001", e, {Item(L"/a", 1)}); }},
        {"upsert_rows_in_transaction",
         [&](TessaryError& e) { return !upsert_rows_in_transaction("1001", e, {Item(L"/a", 1)}); }},
        {"select_all_rows", [&](TessaryError& e) { return !select_all_rows(rows, "1001", e); }},
    };
    for (const auto& c : no_db) {
        TessaryError err;
        EXPECT_TRUE(c.call(err)) << c.what;
        EXPECT_EQ(kTessaryDbNotInitialised, err.code) << c.what;
        EXPECT_EQ(L"数据库没有初始化", err.message) << c.what;
    }
}

TEST_F(DbFunctionsTest, SnapshotReadsAndCounts) {
    TessaryError err;
    ASSERT_TRUE(insert_rows_in_transaction("1001", err, {Item(L"/R/A.txt", 5), Item(L"/R/b", 6), Item(L"/R/c", 5)}));
    std::vector<boost::any> rows;
    ASSERT_TRUE(select_snapshot_by_xid("1001", err, 5, rows));
    EXPECT_EQ(2u, rows.size());
    // The stored spelling is /R/A.txt, so the match ignores case. A path without a row counts as
    // 0; -1 is kept for failures.
    EXPECT_EQ(1, count_snapshot_by_local_path("1001", "/r/a.TXT", err));
    EXPECT_EQ(0, count_snapshot_by_local_path("1001", "/r/none", err));

    rows.clear();
    ASSERT_TRUE(select_all_rows(rows, "1001", err));
    EXPECT_EQ(3u, rows.size());
    ASSERT_TRUE(clear_table(err, "1001"));
    EXPECT_TRUE(Paths().empty());
}

TEST_F(DbFunctionsTest, ReadOfADamagedTableReportsTableMissing) {
    // Dropping the table with raw SQL leaves its table object registered. The lookup by name still
    // succeeds and the failure comes from the statement, which is why the message carries SQLite's
    // own text.
    ASSERT_EQ(0, db()->connection().exec_sql("drop table \"1001\""));
    std::vector<boost::any> rows;
    TessaryError err;
    EXPECT_FALSE(select_all_rows(rows, "1001", err));
    EXPECT_EQ(kTessaryTableMissing, err.code);
    EXPECT_NE(std::wstring::npos, err.message.find(L"no such table")) << ToUtf8(err.message);
    // The other functions report SQLite's own code.
    err = TessaryError();
    EXPECT_EQ(-1, count_snapshot_by_local_path("1001", "/a", err));
    EXPECT_EQ(SQLITE_ERROR, err.code);
    err = TessaryError();
    EXPECT_FALSE(clear_table(err, "1001"));
    EXPECT_EQ(SQLITE_ERROR, err.code);
}

TEST_F(DbFunctionsTest, InsertInTransactionIsAllOrNothing) {
    TessaryError err;
    // /b has xid 0 and is refused with -1, the code of the record check and not one of SQLite's.
    // /a came before it in the list and must not remain.
    EXPECT_FALSE(insert_rows_in_transaction("1001", err, {Item(L"/a", 1), Item(L"/b", 0), Item(L"/c", 3)}));
    EXPECT_EQ(-1, err.code);
    EXPECT_NE(std::wstring::npos, err.message.find(L"xid为0--"));
    EXPECT_TRUE(Paths().empty());

    err = TessaryError();
    // Each row is valid alone. SQLite finds the clash at the second insert, and the first row has
    // to go with it.
    EXPECT_FALSE(insert_rows_in_transaction("1001", err, {Item(L"/a", 1), Item(L"/a", 2)}));
    EXPECT_EQ(SQLITE_CONSTRAINT, err.code);
    EXPECT_NE(std::wstring::npos, err.message.find(L"UNIQUE"));
    EXPECT_TRUE(Paths().empty());

    ASSERT_TRUE(insert_rows_in_transaction("1001", err, {Item(L"/a", 1), Item(L"/b", 2)}));
    EXPECT_EQ((std::vector<std::wstring>{L"/a", L"/b"}), Paths());
}

TEST_F(DbFunctionsTest, UpsertReplacesTheRowAtAPathAndStaysAllOrNothing) {
    TessaryError err;
    ASSERT_TRUE(insert_rows_in_transaction("1001", err, {Item(L"/h", 13, 0), Item(L"/h/b.txt", 14)}));
    // /H meets the stored /h because the match ignores case, so xid 21 takes the place of 13 under
    // the new spelling. /f is new and /h/b.txt is untouched, which leaves three rows.
    ASSERT_TRUE(upsert_rows_in_transaction("1001", err, {Item(L"/f", 20, 0), Item(L"/H", 21, 0)}))
        << ToUtf8(err.message);
    EXPECT_EQ((std::vector<std::wstring>{L"/H", L"/f", L"/h/b.txt"}), Paths());
    std::vector<boost::any> rows;
    ASSERT_TRUE(select_snapshot_by_xid("1001", err, 21, rows));
    EXPECT_EQ(1u, rows.size());

    // /g is valid but /f carries xid 0. The refusal must undo /g and leave the old /f in place;
    // the query for xid 20 below proves it is the old row.
    EXPECT_FALSE(upsert_rows_in_transaction("1001", err, {Item(L"/g", 30, 0), Item(L"/f", 0, 0)}));
    EXPECT_EQ(-1, err.code);
    EXPECT_EQ((std::vector<std::wstring>{L"/H", L"/f", L"/h/b.txt"}), Paths());
    rows.clear();
    ASSERT_TRUE(select_snapshot_by_xid("1001", err, 20, rows));
    EXPECT_EQ(1u, rows.size()) << "the row at /f is kept when the write fails";
}

TEST_F(DbFunctionsTest, BeginFailureIsReported) {
    ASSERT_EQ(0, db()->connection().begin_transaction());  // already inside one
    TessaryError err;
    // SQLite does not nest BEGIN, so the function's own begin fails. The rollback below succeeds
    // because the outer transaction is still open: the failed call did not end what it had not
    // begun.
    EXPECT_FALSE(insert_rows_in_transaction("1001", err, {Item(L"/a", 1)}));
    EXPECT_EQ(SQLITE_ERROR, err.code);
    EXPECT_EQ(L"begin_transaction error", err.message);
    ASSERT_EQ(0, db()->connection().rollback_transaction());
}

TEST_F(DbFunctionsTest, RenameFolderMovesTheSubtreeAndKeepsColumns) {
    TessaryError err;
    // These rows mark the edges of the subtree. /a/x/y lies below /A in spite of its spelling,
    // while /AB only starts with the same letters and has to stay.
    auto a = Item(L"/A", 10, 0);
    auto ax = Item(L"/A/x", 11, 0, 10);
    auto axy = Item(L"/a/x/y", 12, 1, 11);
    axy->locked = 1;
    auto ab = Item(L"/AB", 13, 0);
    ASSERT_TRUE(insert_rows_in_transaction("1001", err, {a, ax, axy, ab}));

    // Holds the folder as it is, the folder as it will be, and the table to work in. Both carry
    // xid 10, since a rename changes the path and not the identity.
    snapshot_folder_move move{Item(L"/A", 10, 0), Item(L"/B", 10, 0), table_};
    std::string error;
    ASSERT_EQ(0, rename_snapshot_folder(error, move)) << error;
    EXPECT_EQ((std::vector<std::wstring>{L"/AB", L"/B", L"/B/x", L"/B/x/y"}), Paths());
    for (const auto& row : AllRows("1001")) {
        if (row->path == L"/B") {
            EXPECT_EQ(L"B", row->name);
            EXPECT_EQ(10u, row->xid);
        }
        if (row->path == L"/B/x/y") {
            // The leading /A is exchanged and nothing else: /a/x/y becomes /B/x/y, still with xid
            // 12, parent 11 and the locked mark.
            auto expected = *axy;
            expected.path = L"/B/x/y";
            ExpectSameRow(expected, *row);
        }
    }
}

TEST_F(DbFunctionsTest, FailedRenameLeavesTheTableAsItWas) {
    TessaryError err;
    ASSERT_TRUE(insert_rows_in_transaction("1001", err, {Item(L"/A", 10, 0), Item(L"/A/x", 11), Item(L"/B/x", 12)}));
    const auto before = Paths();
    // /B/x exists already: inserting the moved rows fails.
    snapshot_folder_move move{Item(L"/A", 10, 0), Item(L"/B", 10, 0), table_};
    std::string error;
    EXPECT_EQ(SQLITE_CONSTRAINT, rename_snapshot_folder(error, move));
    EXPECT_FALSE(error.empty());
    // The list taken before the call must match in full: neither old path is lost and no /B is
    // left behind.
    EXPECT_EQ(before, Paths());
    // The table lock is free again.
    EXPECT_TRUE(insert_rows_in_transaction("1001", err, {Item(L"/C", 20)}));
}

TEST_F(DbFunctionsTest, SyncPathLifecycle) {
    TessaryError err;
    EXPECT_EQ(1, count_sync_path_by_xid("1001", err));
    EXPECT_EQ(0, count_sync_path_by_xid("424242", err));
    ASSERT_TRUE(add_sync_path(Root("2002", L"C:\\Sync\\", L"Team"), err));
    EXPECT_TRUE(db()->get_table("2002"));

    std::vector<boost::any> rows;
    select_sync_path_by_xid("2002", err, rows);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(L"C:/Sync/", boost::any_cast<const sync_path&>(rows[0]).local_path);

    // The update goes by xid, so a freshly built value is enough to change the stored root. The
    // opver of 77 gives the reset something to clear.
    sync_path changed = Root("2002");
    changed.name = L"Renamed";
    changed.opver = 77;
    ASSERT_TRUE(update_sync_path(changed, err));
    ASSERT_TRUE(reset_sync_path_opver(err));
    std::vector<sync_path> roots;
    ASSERT_TRUE(load_sync_paths(err, roots));
    ASSERT_EQ(2u, roots.size());
    for (const auto& r : roots) EXPECT_EQ(0u, r.opver) << r.xid;
    EXPECT_EQ(L"Renamed", roots[1].name);

    // A second root with the same xid is refused and leaves the first as it was.
    EXPECT_FALSE(add_sync_path(Root("2002"), err));
    EXPECT_EQ(SQLITE_CONSTRAINT, err.code);
    // The refused root has the same name as a live table, so undoing the attempt must not take
    // that table along.
    EXPECT_TRUE(db()->get_table("2002"));

    ASSERT_TRUE(remove_sync_path(err, std::make_shared<sync_path>(Root("2002"))));
    EXPECT_FALSE(db()->get_table("2002"));
    EXPECT_EQ(0, count_sync_path_by_xid("2002", err));
    // Starts as true so that a call which never writes to it cannot pass. The table has to be gone
    // from the file as well as from the registered tables.
    bool exists = true;
    std::string error;
    ASSERT_EQ(0, db()->table_exists("2002", exists, error));
    EXPECT_FALSE(exists);

    // Removing a root whose table is gone fails and keeps its row.
    ASSERT_EQ(0, db()->connection().exec_sql("drop table \"1001\""));
    err = TessaryError();
    EXPECT_FALSE(remove_sync_path_by_xid("1001", err));
    EXPECT_EQ(SQLITE_ERROR, err.code);
    EXPECT_EQ(1, count_sync_path_by_xid("1001", err));
}

TEST_F(DbFunctionsTest, XidZeroAndOtherBadRootKeysAreNeverStored) {
    // A key must be the plain decimal form of a number from 1 to 2^64 - 1. Digits alone do not
    // suffice: 00 and 0123 have leading zeros, and 18446744073709551616 is one above the largest
    // value, which is accepted at the end.
    const char* keys[] = {"0", "00", "0123", "18446744073709551616", "abc", ""};
    for (const char* key : keys) {
        TessaryError err;
        EXPECT_FALSE(add_sync_path(Root(key), err)) << key;
        EXPECT_NE(0, err.code) << key;
        EXPECT_EQ(0, count_sync_path_by_xid(key, err)) << key;
    }
    TessaryError err;
    EXPECT_TRUE(add_sync_path(Root("18446744073709551615"), err)) << ToUtf8(err.message);
}

TEST_F(DbFunctionsTest, RootWhoseTableCannotBeMadeIsNotLeftBehind) {
    // A view under the root's name makes its snapshot table impossible.
    ASSERT_EQ(0, db()->connection().exec_sql("create view \"3003\" as select 1"));
    TessaryError err;
    EXPECT_FALSE(add_sync_path(Root("3003"), err));
    EXPECT_EQ(SQLITE_ERROR, err.code);
    // A root's row may not exist without its table, so failing to make the table takes the row
    // back too.
    EXPECT_EQ(0, count_sync_path_by_xid("3003", err));
    EXPECT_FALSE(db()->get_table("3003"));
}

// Text from users, file names and the server is stored and read back exactly and never changes
// the schema.
TEST_F(DbFunctionsTest, InjectionTextIsStoredExactly) {
    const std::wstring long_name(255, L'n');
    const std::vector<std::wstring> names = {
        L"Tom's file",
        L"say \"hi\"",
        L"a\"; drop table sync_path; --",
        L"'); delete from \"1001\"; --",
        L"%s%s%n%d",
        L"100%_done",
        L"共享空间 ✓ é",
        L"x -- y ; z",
        L"back\\slash",
        long_name,
    };
    const std::set<std::string> schema_before = Schema();
    TessaryError err;
    std::vector<boost::any> rows;
    std::uint64_t xid = 100;
    for (const auto& name : names) {
        // The xid is raised before use, so the ten rows get 101 to 110 and none gets 0, which
        // would be refused.
        auto record = Item(L"/R/" + name, ++xid);
        rows.push_back(record);
    }
    ASSERT_TRUE(insert_rows_in_transaction("1001", err, rows)) << ToUtf8(err.message);
    for (const auto& name : names) {
        EXPECT_EQ(1, count_snapshot_by_local_path("1001", ToUtf8(L"/R/" + name), err)) << ToUtf8(name);
        std::vector<boost::any> found;
        // The lookup goes by path: it asks with xid 1, which no stored row has.
        ASSERT_EQ(0, table_->locked_select_by_key(Item(L"/R/" + name, 1), found, error_));
        ASSERT_EQ(1u, found.size()) << ToUtf8(name);
        EXPECT_EQ(name, Records(found)[0]->name);
    }
    // Roots, rules and excluded folders with the same texts.
    std::uint64_t root = 5000;
    for (const auto& name : names) {
        ASSERT_TRUE(add_sync_path(Root(std::to_string(++root), name, name), err)) << ToUtf8(err.message);
        ASSERT_EQ(0, db()->get_table(g_table_file_ignore)->locked_insert(ingore_file{ToUtf8(name), 2}, error_));
        ASSERT_EQ(0, db()->get_table(g_table_sync_black_list)
                         ->locked_insert(black_list_data{root, 1001, name, name}, error_));
    }
    std::vector<sync_path> roots;
    ASSERT_TRUE(load_sync_paths(err, roots));
    // Root 1001 from the set-up loads first, hence one root more than there are names and the
    // shift by one below.
    ASSERT_EQ(names.size() + 1, roots.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], roots[i + 1].name);
        // Only the local path has its slashes changed. The ninth name is therefore expected as
        // back\slash in name and back/slash in local_path.
        EXPECT_EQ(names[i] == L"back\\slash" ? std::wstring(L"back/slash") : names[i], roots[i + 1].local_path);
    }
    std::vector<boost::any> rules;
    ASSERT_TRUE(select_all_rows(rules, g_table_file_ignore, err));
    ASSERT_EQ(names.size(), rules.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(ToUtf8(names[i]), boost::any_cast<const ingore_file&>(rules[i]).keyword);
    }
    // Every object of the schema is still there, unchanged; only the new roots' tables (and
    // their indexes) were added.
    const std::set<std::string> schema_after = Schema();
    for (const auto& entry : schema_before) EXPECT_EQ(1u, schema_after.count(entry)) << entry;
    // Ten roots with three objects each add 30 entries. The rows written to the rule and black
    // list tables add none.
    EXPECT_EQ(schema_before.size() + 3 * names.size(), schema_after.size());  // table, key, path index
    int tables = 0;
    // Five tables stood before the names were added, that of root 1001 among them, so 15 are
    // expected now.
    ASSERT_EQ(0, table_->query_int("select count(0) from sqlite_master where type='table'", tables));
    EXPECT_EQ(5 + static_cast<int>(names.size()), tables);
}

}  // namespace
