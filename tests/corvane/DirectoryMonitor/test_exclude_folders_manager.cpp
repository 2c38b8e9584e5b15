/*
 * Drives ExcludeFoldersManager against in-memory tables and a host that records its calls. Entries
 * go in through SetExcludeFolders and are checked in up to three places: the per-root lists handed
 * to readers, the stored blackList rows, and the ordered host calls that request a resync. Passing
 * true as the second argument stores the selection without calling the host; passing false also
 * asks for a new round, provided the tables are open.
 */
#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/corvane/DirectoryMonitor/intake_doubles.h"

namespace {

using intake_test::ItemTexts;
using intake_test::MemoryTables;
using intake_test::RecordingHost;
using intake_test::ScopedTables;

// Member order matters: scopedTables is initialised from tables, so tables must be declared first.
struct World {
    std::shared_ptr<MemoryTables> tables = std::make_shared<MemoryTables>();
    ScopedTables scopedTables{tables};
    RecordingHost host;
};

// Two entries share root 7 and one belongs to root 9, so a test can see the grouping by root as
// well as the total of three.
const std::vector<ExcludeFolderEntry> kSelection = {
    {L"/s/public_box/team/old", L"101", 7},
    {L"/s/public_box/team/big", L"102", 7},
    {L"/s/private_box/photos", L"201", 9},
};

TEST(ExcludeFolders, SelectionInTwoRootsWritesRowsAndAsksForAFullRound) {
    World w;
    // A busy host is what adds "cancel silent" to the expected calls; the empty-selection test
    // leaves it idle and sees no cancel.
    w.host.busy = true;
    ExcludeFoldersManager m(&w.host);
    m.SetExcludeFolders(&kSelection, false);
    // The texts read path|name|xid, the name being the last path component: /s/public_box/team/old
    // gives old.
    EXPECT_EQ((std::vector<std::wstring>{L"/s/public_box/team/old|old|101", L"/s/public_box/team/big|big|102"}),
              ItemTexts(m.GetExcludeFolders(7)));
    EXPECT_EQ(std::vector<std::wstring>{L"/s/private_box/photos|photos|201"}, ItemTexts(m.GetExcludeFolders(9)));
    // A root without entries yields a null pointer, not an empty list, so readers must test for
    // null.
    EXPECT_EQ(nullptr, m.GetExcludeFolders(8));
    ASSERT_EQ(3u, w.tables->blackList->rows.size());
    EXPECT_EQ(102u, w.tables->blackList->rows[1].xid);
    EXPECT_EQ(7u, w.tables->blackList->rows[1].root_xid);
    EXPECT_EQ(L"big", w.tables->blackList->rows[1].name);
    // The running round is stopped quietly before the full one.
    EXPECT_EQ((std::vector<std::wstring>{L"async", L"reset opver", L"cancel silent", L"sync 0"}), w.host.Calls());
}

TEST(ExcludeFolders, ReadBackAfterARestart) {
    World w;
    {
        ExcludeFoldersManager before(&w.host);
        std::vector<ExcludeFolderEntry> selection = kSelection;
        // Backslashes going in must come back as forward slashes once the entries are reloaded by
        // a second manager.
        selection[0].path = L"\\s\\public_box\\team\\old";
        before.SetExcludeFolders(&selection, true);
    }
    EXPECT_TRUE(w.host.Calls().empty());
    ExcludeFoldersManager after(&w.host);
    ASSERT_TRUE(after.LoadExcludeFoldersFromDataBase());
    EXPECT_EQ((std::vector<std::wstring>{L"/s/public_box/team/old|old|101", L"/s/public_box/team/big|big|102"}),
              ItemTexts(after.GetExcludeFolders(7)));
    const std::vector<ExcludeFolderEntry> entries = after.GetEntries();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(L"/s/public_box/team/old", entries[0].path);
    EXPECT_EQ(L"201", entries[2].xid);
    EXPECT_EQ(9u, entries[2].rootXid);
}

TEST(ExcludeFolders, CompanyFilesAndOddInputs) {
    World w;
    ExcludeFoldersManager m(&w.host);
    const std::vector<ExcludeFolderEntry> selection = {
        {L"/s/public_box/公司文件", L"5", 0},
        {L"/s/public_box/other", L"not a number", 0},
        {L"/s/public_box/huge", L"99999999999999999999", 3},
    };
    m.SetExcludeFolders(&selection, true);
    // The 公司文件 entry, also given root 0, is missing from this list although GetEntries still
    // counts it. Text that is no number becomes xid 0.
    EXPECT_EQ(std::vector<std::wstring>{L"/s/public_box/other|other|0"}, ItemTexts(m.GetExcludeFolders(0)));
    // Twenty nines exceed the 64-bit maximum of 18446744073709551615, and the xid becomes 0
    // instead of a clamped or wrapped value.
    EXPECT_EQ(std::vector<std::wstring>{L"/s/public_box/huge|huge|0"}, ItemTexts(m.GetExcludeFolders(3)));
    EXPECT_EQ(3u, m.GetEntries().size());
    // A null selection changes nothing, whereas an empty vector clears everything.
    m.SetExcludeFolders(nullptr, false);
    EXPECT_EQ(3u, m.GetEntries().size());
    EXPECT_TRUE(w.host.Calls().empty());
}

TEST(ExcludeFolders, EmptySelectionClearsEverythingAndResyncs) {
    World w;
    ExcludeFoldersManager m(&w.host);
    m.SetExcludeFolders(&kSelection, true);
    const std::shared_ptr<const ExcludeFolderList> held = m.GetExcludeFolders(7);
    const std::vector<ExcludeFolderEntry> none;
    m.SetExcludeFolders(&none, false);
    EXPECT_EQ(nullptr, m.GetExcludeFolders(7));
    EXPECT_TRUE(w.tables->blackList->rows.empty());
    EXPECT_EQ(2u, held->size());  // a reader's list stays valid
    EXPECT_EQ((std::vector<std::wstring>{L"async", L"reset opver", L"sync 0"}), w.host.Calls());
}

TEST(ExcludeFolders, WithoutDatabaseTheSelectionIsKeptInMemoryOnly) {
    World w;
    w.tables->open = false;
    ExcludeFoldersManager m(&w.host);
    m.SetExcludeFolders(&kSelection, false);
    EXPECT_EQ(2u, ItemTexts(m.GetExcludeFolders(7)).size());
    // False was passed, yet the host stays untouched because the rows could not be written.
    EXPECT_TRUE(w.host.Calls().empty());
    EXPECT_FALSE(m.WriteExcludeFolders2DataBase(false));
    // A failed load must leave the entries already in memory as they were.
    EXPECT_FALSE(m.LoadExcludeFoldersFromDataBase());
    EXPECT_EQ(3u, m.GetEntries().size());
}

}  // namespace
