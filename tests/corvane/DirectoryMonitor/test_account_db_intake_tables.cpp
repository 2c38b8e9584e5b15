// The change filter and the excluded folders against a real account database file.
#include "corvane/DirectoryMonitor/AccountDbIntakeTables.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "tests/corvane/DirectoryMonitor/intake_doubles.h"
#include "tests/user_db/account_db_support.h"

namespace {

using account_db_test::RunSqlite3;
using account_db_test::RunSqlite3Script;
using intake_test::EntryTexts;
using intake_test::ItemTexts;
using intake_test::RecordingHost;

typedef std::vector<std::pair<int, std::wstring>> RuleList;

// Flattens the rules in the map's own order, so that one comparison covers types, keywords and
// order.
RuleList Rules(const FilterRuleMap& rules) { return RuleList(rules.begin(), rules.end()); }

// Runs the intake on a database file in a temporary folder. The open database and the installed
// tables are both process-wide, so each test sets them up anew and takes them away afterwards.
class AccountDbIntake : public ::testing::Test {
protected:
    void SetUp() override {
        Open();
        InstallAccountDbIntakeTables();
    }
    void TearDown() override {
        // The tables go first, so that nothing can look up a table through them once the database
        // is closed.
        SetIntakeTables(nullptr);
        user_db_holder::instance().reset();
    }

    // A failed ASSERT leaves only this function, not the test that called it.
    void Open() {
        std::string error;
        ASSERT_EQ(0, open_user_db(user_db_holder::instance(), file, error)) << error;
    }
    // A restart of the program: the database is closed and opened again.
    void Reopen() {
        user_db_holder::instance().reset();
        Open();
    }
    // The rows as the sqlite3 tool reads them from the file.
    std::string Dump(const std::string& sql) { return RunSqlite3(file, "\"" + sql + "\""); }

    // Must stay above file, whose initialiser asks dir for the path.
    corvane_test::TempDir dir{"intakedb"};
    const std::string file = dir.sub("Corvane_corvo_alice.db");
    RecordingHost host;
};

TEST_F(AccountDbIntake, LookupsFollowTheOpenDatabase) {
    AccountDbIntakeTables tables;
    std::shared_ptr<IIgnoreRuleTable> rules;
    std::shared_ptr<IBlackListTable> folders;
    EXPECT_EQ(IIntakeTables::kFound, tables.GetIgnoreRuleTable(rules));
    EXPECT_EQ(IIntakeTables::kFound, tables.GetBlackListTable(folders));
    user_db_holder::instance().reset();
    // The pointers are emptied so that the null checks below prove that a failed lookup hands
    // nothing out.
    rules.reset();
    folders.reset();
    EXPECT_EQ(IIntakeTables::kMissing, tables.GetIgnoreRuleTable(rules));
    EXPECT_EQ(IIntakeTables::kMissing, tables.GetBlackListTable(folders));
    EXPECT_EQ(nullptr, rules);
    EXPECT_EQ(nullptr, folders);
}

TEST_F(AccountDbIntake, FilterRulesReadFromAndWrittenToFileIgnore) {
    ChangeFilterManager f(false, &host);
    ASSERT_TRUE(f.LoadFilterFromDb());
    FilterRuleMap defaults;
    ChangeFilterManager::InitDefaultFilter(defaults);
    EXPECT_EQ(Rules(defaults), Rules(f.GetFilterRules()));
    // The built-in rules are supplied on loading without being written: the table still has no
    // row.
    EXPECT_EQ("0\n", Dump("select count(*) from file_ignore"));

    f.ClearFilterRules();
    f.AddFilterRule(L"Drafts", FILTER_FOLDER);
    f.AddFilterRule(L"it's \"x\"", FILTER_KEYWORD);
    f.AddFilterRule(L".BAK", FILTER_EXTENSION);
    f.AddFilterRule(L".bak", FILTER_EXTENSION);  // the same rule twice is stored once
    ASSERT_TRUE(f.SaveFilterToDb());
    // Keywords are stored in lower case and in order of type, not of adding: ".bak" (1), the
    // keyword rule (2), then "drafts" (5), which was added first.
    EXPECT_EQ(".bak|1\nit's \"x\"|2\ndrafts|5\n", Dump("select keyword, filter_type from file_ignore order by rowid"));

    // After a restart exactly the stored rules come back, without the built-in ones.
    Reopen();
    // A new manager starts without rules, so what it returns can only have come from the file.
    ChangeFilterManager again(false, &host);
    ASSERT_TRUE(again.LoadFilterFromDb());
    EXPECT_EQ((RuleList{{FILTER_EXTENSION, L".bak"}, {FILTER_KEYWORD, L"it's \"x\""}, {FILTER_FOLDER, L"drafts"}}),
              Rules(again.GetFilterRules()));

    // Saving no rule empties the table, which reads as the built-in rules.
    again.ClearFilterRules();
    ASSERT_TRUE(again.SaveFilterToDb());
    ASSERT_TRUE(again.LoadFilterFromDb());
    EXPECT_EQ(Rules(defaults), Rules(again.GetFilterRules()));
}

TEST_F(AccountDbIntake, FilterRulesWithoutDatabase) {
    ChangeFilterManager f(false, &host);
    // This rule exists in memory only. It must survive the failed load, which shows that the rules
    // are not cleared before the table is known to be there.
    f.AddFilterRule(L"keep", FILTER_PREFIX);
    user_db_holder::instance().reset();
    EXPECT_FALSE(f.LoadFilterFromDb());
    EXPECT_FALSE(f.SaveFilterToDb());
    EXPECT_EQ((RuleList{{FILTER_PREFIX, L"keep"}}), Rules(f.GetFilterRules()));
}

TEST_F(AccountDbIntake, FilterRuleSaveThatFailsPartwayKeepsTheStoredRules) {
    ChangeFilterManager f(false, &host);
    f.AddFilterRule(L"old", FILTER_PREFIX);
    ASSERT_TRUE(f.SaveFilterToDb());
    // Another connection makes the table refuse one rule: the save fails after the clear and
    // the first inserts.
    RunSqlite3Script(file,
                     "CREATE TRIGGER refuse BEFORE INSERT ON file_ignore WHEN NEW.keyword = 'bad' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Rules are written by type, so "a" (0) goes in before "bad" (2) is refused, and "c" (5) would
    // come last. Finding "old" afterwards proves that both the clear and the insert of "a" were
    // undone.
    f.ClearFilterRules();
    f.AddFilterRule(L"a", FILTER_PREFIX);
    f.AddFilterRule(L"bad", FILTER_KEYWORD);
    f.AddFilterRule(L"c", FILTER_FOLDER);
    EXPECT_FALSE(f.SaveFilterToDb());
    EXPECT_EQ("old|0\n", Dump("select keyword, filter_type from file_ignore order by rowid"));

    // The database stays usable: the lock of the failed transaction was released.
    f.ClearFilterRules();
    f.AddFilterRule(L"new", FILTER_PREFIX);
    ASSERT_TRUE(f.SaveFilterToDb());
    EXPECT_EQ("new|0\n", Dump("select keyword, filter_type from file_ignore order by rowid"));
}

// Two folders under root 7 and one under root 9. The apostrophe checks that a path reaches the SQL
// unharmed. The folder name is not given here, as the manager takes it from the last part of the
// path.
const std::vector<ExcludeFolderEntry> kSelection = {
    {L"/s/public_box/team/old", L"101", 7},
    {L"/s/public_box/team/it's", L"102", 7},
    {L"/s/private_box/photos", L"201", 9},
};

TEST_F(AccountDbIntake, ExcludedFoldersInTwoRootsAreStoredAndReadBackAfterARestart) {
    // A busy sync is what brings "cancel silent" into the calls below; the host of the next test
    // is idle and gets no cancel.
    host.busy = true;
    {
        ExcludeFoldersManager before(&host);
        std::vector<ExcludeFolderEntry> selection = kSelection;
        // Backslashes must come out as "/" in the stored row.
        selection[2].path = L"\\s\\private_box\\photos";
        before.SetExcludeFolders(&selection, false);
        // The order matters: the sync versions are reset and the running round cancelled before
        // the new round is asked for.
        EXPECT_EQ((std::vector<std::wstring>{L"async", L"reset opver", L"cancel silent", L"sync 0"}), host.Calls());
    }
    EXPECT_EQ("101|7|/s/public_box/team/old|old\n"
              "102|7|/s/public_box/team/it's|it's\n"
              "201|9|/s/private_box/photos|photos\n",
              Dump("select xid, root_xid, path, name from sync_black_list_table order by xid"));

    Reopen();
    ExcludeFoldersManager after(&host);
    ASSERT_TRUE(after.LoadExcludeFoldersFromDataBase());
    EXPECT_EQ((std::vector<std::wstring>{L"/s/public_box/team/old|old|101", L"/s/public_box/team/it's|it's|102"}),
              ItemTexts(after.GetExcludeFolders(7)));
    EXPECT_EQ(std::vector<std::wstring>{L"/s/private_box/photos|photos|201"}, ItemTexts(after.GetExcludeFolders(9)));
    // A root without excluded folders gives a null pointer, not an empty list.
    EXPECT_EQ(nullptr, after.GetExcludeFolders(8));
    EXPECT_EQ((std::vector<std::wstring>{L"/s/public_box/team/old|101|7", L"/s/public_box/team/it's|102|7",
                                         L"/s/private_box/photos|201|9"}),
              EntryTexts(after.GetEntries()));
}

TEST_F(AccountDbIntake, ExcludedFolderWriteThatFailsPartwayKeepsTheStoredRows) {
    ExcludeFoldersManager m(&host);
    // With true as the second argument the rows are stored but the host is asked for nothing,
    // which is why the calls checked further down come from the second selection alone.
    m.SetExcludeFolders(&kSelection, true);
    const std::string stored = Dump("select xid, root_xid, path, name from sync_black_list_table order by xid");
    // Guards the later comparison, which would also hold if both dumps were empty.
    ASSERT_NE("", stored);

    // The row of xid 0 (text that is not a number) is refused by the table after the first row
    // of the new selection went in.
    const std::vector<ExcludeFolderEntry> broken = {
        {L"/s/public_box/team/new", L"301", 7},
        {L"/s/public_box/team/odd", L"not a number", 7},
    };
    // "not a number" reads as xid 0. Row 301 is already in when row 0 is refused, so the stored
    // rows survive only if the clearing and the inserts form one transaction.
    m.SetExcludeFolders(&broken, false);
    EXPECT_EQ(stored, Dump("select xid, root_xid, path, name from sync_black_list_table order by xid"));
    EXPECT_EQ(2u, ItemTexts(m.GetExcludeFolders(7)).size());  // the selection in memory is the new one
    EXPECT_FALSE(m.WriteExcludeFolders2DataBase(true));
    // The failed write does not stop the host from being asked for a new round.
    EXPECT_EQ((std::vector<std::wstring>{L"async", L"reset opver", L"sync 0"}), host.Calls());

    Reopen();
    ExcludeFoldersManager after(&host);
    ASSERT_TRUE(after.LoadExcludeFoldersFromDataBase());
    // The three rows of the first selection come back, because the second one lived in memory
    // only.
    EXPECT_EQ(3u, after.GetEntries().size());

    // Without a database nothing is read and the selection stays.
    user_db_holder::instance().reset();
    EXPECT_FALSE(after.LoadExcludeFoldersFromDataBase());
    EXPECT_FALSE(after.WriteExcludeFolders2DataBase(true));
    EXPECT_EQ(3u, after.GetEntries().size());
}

}  // namespace
