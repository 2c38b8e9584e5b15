/*
 * Checks how local changes are kept from being synced, by lasting rules and by a temporary list of
 * paths the program is itself writing. The rule tests load and save through in-memory tables, swap
 * the rules under a running reader, and try each kind of rule with a hit and a near miss. The
 * temporary-list tests move a manual clock, since a released path leaves only when ExpireTick runs
 * after its delay. The last tests send whole action lists through FilterActions, where both
 * mechanisms meet, and read the log it writes.
 */
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "common/LogTools.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/text.h"
#include "tests/corvane/DirectoryMonitor/intake_doubles.h"
#include "tests/support/temp_dir.h"

namespace {

using corvane_test::TempDir;
using intake_test::MemoryTables;
using intake_test::RecordingHost;
using intake_test::ScopedTables;

std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

// The change-filter log of this program goes to a file of its own, set up before any test logs.
const std::string g_LogName = "filter_test_" + std::to_string(::getpid()) + ".log";
// Initialised after g_LogName, which stands above it in the same file, and before main runs any
// test. The comma operator lets the call serve as the initialiser of a bool.
const bool g_LogReady = (LogTools::InitLog(W(g_LogName), L"", LOG_TYPE_CHANGE_FILTER), true);

typedef std::vector<std::pair<int, std::wstring>> RuleList;

// Keeps the visiting order of the map, which the tests compare along with the contents.
RuleList Rules(ChangeFilterManager& f) {
    RuleList out;
    for (const auto& r : f.GetFilterRules()) out.emplace_back(r.first, r.second);
    return out;
}

TEST(ChangeFilterRules, EmptyTableGivesTheBuiltInRulesInOrder) {
    auto tables = std::make_shared<MemoryTables>();
    ScopedTables scoped(tables);
    ChangeFilterManager f(false);
    ASSERT_TRUE(f.LoadFilterFromDb());
    // Visited by kind, and within a kind in the order they were added.
    EXPECT_EQ((RuleList{{FILTER_PREFIX, L"~"},
                        {FILTER_PREFIX, L"$"},
                        {FILTER_EXTENSION, L".tmp"},
                        {FILTER_EXTENSION, L".temp"},
                        {FILTER_EXTENSION, L".obj"},
                        {FILTER_EXTENSION, L".aesdown"},
                        {FILTER_EXTENSION, L".aesup"},
                        {FILTER_FILE_NAME, L"Desktop.ini"}}),
              Rules(f));
    EXPECT_EQ(L"前缀过滤", ChangeFilterManager::GetFilterTypeName(FILTER_PREFIX));
    EXPECT_EQ(L"文件夹过滤", ChangeFilterManager::GetFilterTypeName(FILTER_FOLDER));
    // A number outside the known types gives an empty name rather than an error.
    EXPECT_EQ(L"", ChangeFilterManager::GetFilterTypeName(6));
}

TEST(ChangeFilterRules, ReadFromAndWrittenToTheIgnoreTable) {
    auto tables = std::make_shared<MemoryTables>();
    ScopedTables scoped(tables);
    ChangeFilterManager f(false);
    f.AddFilterRule(L"Drafts", FILTER_FOLDER);
    f.AddFilterRule(L".BAK", FILTER_EXTENSION);
    f.AddFilterRule(L"草稿", FILTER_KEYWORD);
    ASSERT_TRUE(f.SaveFilterToDb());
    // Adding ran folder, extension, keyword, but the rows are in order of type: ".bak", "草稿",
    // "drafts". Row 1 is therefore the keyword rule.
    ASSERT_EQ(3u, tables->ignore->rows.size());
    EXPECT_EQ("草稿", tables->ignore->rows[1].keyword);
    EXPECT_EQ(FILTER_KEYWORD, tables->ignore->rows[1].filter_type);

    // Another start reads exactly the stored rules, without the built-in ones.
    ChangeFilterManager again(false);
    ASSERT_TRUE(again.LoadFilterFromDb());
    EXPECT_EQ((RuleList{{FILTER_EXTENSION, L".bak"}, {FILTER_KEYWORD, L"草稿"}, {FILTER_FOLDER, L"drafts"}}),
              Rules(again));

    // A failed write says so and keeps the stored rules; without a database nothing is written
    // or changed.
    f.AddFilterRule(L"more", FILTER_PREFIX);
    // The fourth rule is now in memory only, so a table still holding three rows shows that the
    // refused save changed nothing.
    tables->ignore->failWrites = true;
    EXPECT_FALSE(f.SaveFilterToDb());
    EXPECT_EQ(3u, tables->ignore->rows.size());
    tables->ignore->failWrites = false;
    tables->open = false;
    // The row is put straight into the vector, past the closed database. Four rows at the end mean
    // that the save did not replace them, and three rules in the other manager mean that the
    // failed load left its rules alone.
    tables->ignore->rows.push_back(IgnoreRuleRow{"kept", 1});
    EXPECT_FALSE(f.SaveFilterToDb());
    EXPECT_FALSE(again.LoadFilterFromDb());
    EXPECT_EQ(3u, Rules(again).size());
    EXPECT_EQ(4u, tables->ignore->rows.size());
}

// Both the old and the new rule set filter ".tmp", so the reader must find a match at whatever
// moment it looks. Clearing the rules and adding them again one by one would leave gaps, which the
// reader would count as misses.
TEST(ChangeFilterRules, ReplacedInOneStepWhileMatching) {
    ChangeFilterManager f(false);
    f.AddFilterRule(L".tmp", FILTER_EXTENSION);
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::thread reader([&] {
        while (!done) {
            if (!f.IsMatchFilterRule(L"/s/public_box/a.tmp")) ++misses;
        }
    });
    // ".TMP" is given in capitals to show that a replacement lowers the case just as AddFilterRule
    // does.
    for (int i = 0; i < 2000; ++i) f.ReplaceFilterRules({{FILTER_PREFIX, L"~"}, {FILTER_EXTENSION, L".TMP"}});
    done = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ((RuleList{{FILTER_PREFIX, L"~"}, {FILTER_EXTENSION, L".tmp"}}), Rules(f));
}

// One row of the table below: a single rule, a single path and whether the rule must catch it.
struct RuleCase {
    const char* name;
    int type;
    const char* keyword;  // "@" stands for the space folder
    const char* path;     // below the space folder
    bool filtered;
};

class RuleKinds : public ::testing::TestWithParam<RuleCase> {};

// Each case gets its own folder tree and a manager with just the one rule, so a hit cannot come
// from another rule.
TEST_P(RuleKinds, HitAndNearMiss) {
    TempDir dir("flt");
    const std::string space = dir.sub("public_box");
    // mkdir makes one level at a time, so parents are listed before children. "/team/Desktop.ini"
    // is a folder on purpose: a file-name rule must not catch it, and only the disk can tell the
    // difference.
    for (const char* d : {"", "/team", "/team/Desktop.ini", "/team/a", "/team/a/b", "/team/a/bc", "/team/cache"})
        ASSERT_EQ(0, ::mkdir((space + d).c_str(), 0755));
    corvane_test::WriteFile(space + "/team/cache/cache", "file named like the folder");
    corvane_test::WriteFile(space + "/team/cache-file", "x");
    ChangeFilterManager f(false);
    // The rules look at the part of a path below the space folder. Without this call the keyword
    // "box" would also have "public_box" to match.
    f.SetSpaceFolders({W(space)});
    std::string keyword = GetParam().keyword;
    // The temporary path is known only at run time, so the table writes "@" for it: "@/team/a/b"
    // becomes the space folder followed by "/team/a/b".
    if (keyword[0] == '@') keyword = space + keyword.substr(1);
    f.AddFilterRule(W(keyword), GetParam().type);
    EXPECT_EQ(GetParam().filtered, f.IsMatchFilterRule(W(space + "/" + GetParam().path)));
}

// Hits are paired with near misses that differ in one respect. Prefixes, keywords and folder names
// are also tried on parent folders; full paths and folder names must match whole components, so
// "a/b" does not catch "a/bc". The last function supplies the test names, which Google Test wants
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, RuleKinds,
    ::testing::Values(
        RuleCase{"PrefixName", FILTER_PREFIX, "~", "team/~a.txt", true},
        RuleCase{"PrefixParent", FILTER_PREFIX, "~", "team/~old/a.txt", true},
        RuleCase{"PrefixInside", FILTER_PREFIX, "~", "team/a~.txt", false},
        RuleCase{"ExtensionAnyCase", FILTER_EXTENSION, ".tmp", "team/x.TMP", true},
        RuleCase{"ExtensionNotLast", FILTER_EXTENSION, ".tmp", "team/x.tmp.txt", false},
        RuleCase{"KeywordName", FILTER_KEYWORD, "draft", "team/mydraft.txt", true},
        RuleCase{"KeywordParent", FILTER_KEYWORD, "draft", "team/drafts/x.txt", true},
        RuleCase{"KeywordNotInSpaceFolder", FILTER_KEYWORD, "box", "team/x.txt", false},
        RuleCase{"FileName", FILTER_FILE_NAME, "Desktop.ini", "team/desktop.INI", true},
        RuleCase{"FileNameNotAFolder", FILTER_FILE_NAME, "Desktop.ini", "team/Desktop.ini", false},
        RuleCase{"FullPathItself", FILTER_FULL_PATH, "@/team/a/b", "team/A/b", true},
        RuleCase{"FullPathBelow", FILTER_FULL_PATH, "@/team/a/b", "team/a/b/c.txt", true},
        RuleCase{"FullPathWholeComponent", FILTER_FULL_PATH, "@/team/a/b", "team/a/bc", false},
        RuleCase{"FolderBelow", FILTER_FOLDER, "Cache", "team/cache/x.txt", true},
        RuleCase{"FolderItself", FILTER_FOLDER, "cache", "team/cache", true},
        RuleCase{"FolderWholeName", FILTER_FOLDER, "cache", "team/cached/x.txt", false},
        RuleCase{"FolderNotTheFileName", FILTER_FOLDER, "cache-file", "team/cache-file", false},
        RuleCase{"FolderNotTheSpaceFolder", FILTER_FOLDER, "public_box", "team/x.txt", false}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// An empty keyword is contained in any name and would filter everything if it were searched for.
// The "_nopermission" mark is no rule of the manager: the host answers for it.
TEST(ChangeFilterRules, NoPermissionMarkAndEmptyKeyword) {
    RecordingHost host;
    ChangeFilterManager f(false, &host);
    f.AddFilterRule(L"", FILTER_KEYWORD);
    EXPECT_FALSE(f.IsMatchFilterRule(L"/s/public_box/team/x.txt"));
    EXPECT_TRUE(f.IsMatchFilterRule(L"/s/public_box/team_nopermission/x.txt"));
}

// Both paths are released at 0 s, "early" with the flag that shortens its wait. It is still listed
// at 3 s and gone at 4 s, while a.txt is still listed at 8 s and gone at 9 s.
TEST(ChangeFilterTempList, ReleasedPathsLeaveAfterAboutEightSeconds) {
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    ChangeFilterManager f(false);
    f.pushBack_filter(L"/S/Public_Box/Team/a.txt");
    f.pushBack_filter(L"/s/public_box/team/a.txt");
    f.pushBack_filter(L"/s/public_box/team/early.txt");
    // Three pushes make two entries, because paths that differ only in case are the same.
    EXPECT_EQ(2u, f.GetTempFilterList().size());
    EXPECT_TRUE(f.IsFiltered(L"/s/public_box/TEAM/a.txt"));

    f.remove_filter(L"/s/public_box/team/a.txt");
    f.remove_filter(L"/s/public_box/team/early.txt", true);
    clock.Advance(3000);
    // If this restarted the wait, a.txt would be only 6 s old at the last tick and would still be
    // listed.
    f.remove_filter(L"/s/public_box/team/a.txt");  // a second release keeps the first time
    f.ExpireTick();
    EXPECT_TRUE(f.IsInTempFilterList(L"/s/public_box/team/early.txt"));
    clock.Advance(1000);
    f.ExpireTick();
    EXPECT_FALSE(f.IsInTempFilterList(L"/s/public_box/team/early.txt"));
    clock.Advance(4000);
    f.ExpireTick();
    EXPECT_TRUE(f.IsInTempFilterList(L"/s/public_box/team/a.txt"));
    clock.Advance(1000);
    f.ExpireTick();
    EXPECT_FALSE(f.IsInTempFilterList(L"/s/public_box/team/a.txt"));
    EXPECT_TRUE(f.GetTempFilterList().empty());
}

// The two "under" questions mean strictly below an entry: "b/c.txt" counts, "b" itself and its
// neighbour "bc" do not. The entry itself is what IsInTempFilterList answers for.
TEST(ChangeFilterTempList, EntriesCoverWholeComponentsBelowThem) {
    ChangeFilterManager f(false);
    f.pushBack_filter(L"/s/public_box/team/a/b");
    EXPECT_TRUE(f.IsUnderTempFilter(L"/s/public_box/team/a/b/c.txt"));
    EXPECT_TRUE(f.IsRemovedUnderTempFilter(L"/s/public_box/team/A/B/c"));
    EXPECT_FALSE(f.IsUnderTempFilter(L"/s/public_box/team/a/b"));
    EXPECT_FALSE(f.IsUnderTempFilter(L"/s/public_box/team/a/bc"));
    EXPECT_FALSE(f.IsRemovedUnderTempFilter(L"/s/public_box/team/a/bc/x"));
    EXPECT_TRUE(f.IsInTempFilterList(L"/s/public_box/team/a/b"));
    // A folder written with its closing "/" is the same path.
    f.pushBack_filter(L"/s/public_box/team/a/b/");
    f.pushBack_filter(L"/s/public_box/team/dir/");
    EXPECT_EQ(2u, f.GetTempFilterList().size());
    EXPECT_TRUE(f.IsInTempFilterList(L"/s/public_box/team/dir"));
}

TEST(ChangeFilterTempList, EntriesAreAlwaysReleased) {
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    ChangeFilterManager f(false);
    try {
        // The guard lists the path and releases it in its destructor, so the exception thrown
        // below cannot leave the path filtered for good.
        CScopedChangeFilter guard(L"/s/public_box/team/dl.bin", &f);
        EXPECT_TRUE(f.IsInTempFilterList(L"/s/public_box/team/dl.bin"));
        throw std::runtime_error("write failed");
    } catch (const std::runtime_error&) {
    }
    // Finished download items release their path; uploads wrote nothing locally.
    f.pushBack_filter(L"/s/public_box/team/up.bin");
    f.pushBack_filter(L"/s/public_box/team/down.bin");
    // The first argument tells the direction: 1, an upload, keeps the entry, and 0, a download,
    // releases it.
    f.OnItemFinished(1, L"/s/public_box/team/up.bin");
    f.OnItemFinished(0, L"/s/public_box/team/down.bin");
    clock.Advance(9000);
    f.ExpireTick();
    // One tick after 9 s clears both released paths. That dl.bin is gone proves that the guard
    // released it during unwinding.
    EXPECT_EQ(std::vector<std::wstring>{L"/s/public_box/team/up.bin"}, f.GetTempFilterList());
}

// Nine actions go in and four come out. A rename from a ruled-out name becomes an add of the new
// name, a rename to one becomes a removal of the old name, and one between two such names
// disappears. A rename away from a path on the temporary list is dropped whole: "own" to "mine"
// leaves no add.
TEST(ChangeFilterActions, DropsFilteredActionsAndKeepsTheUnfilteredSideOfARename) {
    RecordingHost host;
    host.cache = L"/s/.corvo/";
    ChangeFilterManager f(false, &host);
    FilterRuleMap defaults;
    ChangeFilterManager::InitDefaultFilter(defaults);
    // The map is keyed by type, while AddFilterRule takes the keyword first.
    for (const auto& r : defaults) f.AddFilterRule(r.second, r.first);
    f.pushBack_filter(L"/s/public_box/team/own");
    FileActionList actions{
        std::make_shared<CFileAction>(ACTION_ADD, L"/s/public_box/team/keep.txt"),
        std::make_shared<CFileAction>(ACTION_ADD, L"/s/public_box/team/~lock.txt"),
        std::make_shared<CFileAction>(ACTION_MODIFY, L"/s/.corvo/block"),
        std::make_shared<CFileAction>(ACTION_ADD, L"/s/public_box/team/own"),
        std::make_shared<CFileAction>(ACTION_RENAME, L"/s/public_box/team/x.tmp", L"/s/public_box/team/x.txt"),
        std::make_shared<CFileAction>(ACTION_RENAME, L"/s/public_box/team/y.txt", L"/s/public_box/team/y.tmp"),
        std::make_shared<CFileAction>(ACTION_RENAME, L"/s/public_box/team/a.tmp", L"/s/public_box/team/b.tmp"),
        std::make_shared<CFileAction>(ACTION_RENAME, L"/s/public_box/team/own", L"/s/public_box/team/mine"),
        std::make_shared<CFileAction>(ACTION_RENAME, L"/s/public_box/team/c.txt", L"/s/public_box/team/d.txt"),
    };
    f.FilterActions(actions);
    std::vector<std::wstring> left;
    for (const auto& a : actions) left.push_back(a->GetLogInfo());
    EXPECT_EQ((std::vector<std::wstring>{L" 增加了文件：/s/public_box/team/keep.txt",
                                         L" 增加了文件：/s/public_box/team/x.txt",
                                         L" 删除了文件：/s/public_box/team/y.txt",
                                         L" 重命名文件：【/s/public_box/team/c.txt】到【/s/public_box/team/d.txt】"}),
              left);
}

TEST(ChangeFilterActions, FilteredPrefixIsLogged) {
    ASSERT_TRUE(g_LogReady);
    std::string program = platform::ExecutablePath();
    // The log folder lies beside the test program: "/b/t" is cut after its last "/" to "/b/".
    const std::string logFile = program.substr(0, program.rfind('/') + 1) + "LogZOzada/" + g_LogName;
    ChangeFilterManager f(false);
    f.AddFilterRule(L"~", FILTER_PREFIX);
    FileActionList actions{std::make_shared<CFileAction>(ACTION_ADD, L"/s/public_box/team/~$report.docx")};
    f.FilterActions(actions);
    EXPECT_TRUE(actions.empty());
    // Read without waiting, so the lines have to be in the file by the time FilterActions returns.
    // One line names the rule that matched, the other the action that was dropped.
    const std::string log = corvane_test::ReadFile(logFile);
    EXPECT_NE(std::string::npos, log.find("根据前缀过滤掉【/s/public_box/team/~$report.docx】,过滤条件【~】")) << log;
    EXPECT_NE(std::string::npos, log.find("过滤【 增加了文件：/s/public_box/team/~$report.docx】")) << log;
}

}  // namespace
