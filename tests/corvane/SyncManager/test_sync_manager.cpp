// The sync manager's pieces that need no service: reason texts, the root counter, the
// completion of a local-change batch, and a stopped manager.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "corvane/SyncManager/SyncManager.h"

namespace {

TEST(SyncReason, TextsAndListReasons) {
    const struct {
        int reason;
        const char* text;
        bool list;
    } cases[] = {{0, "全同步", true},        {1, "本地发生变化", false}, {2, "远端发生变化", false},
                 {3, "校验同步结果", false}, {4, "手动同步", true},      {5, "定时同步", true},
                 {6, "重试同步", true},      {7, "断网3分钟后重试", true}, {8, "根无权限", true},
                 {9, "", false}};
    for (const auto& c : cases) {
        EXPECT_STREQ(c.text, SyncReasonText(c.reason)) << c.reason;
        EXPECT_EQ(c.list, IsListReason(c.reason)) << c.reason;
    }
}

TEST(SyncRootCounter, CountsPerRootAndForgetsAtZero) {
    CSyncRootCounter counter;
    counter.Increase("7");
    counter.Increase("7");
    counter.Increase("9");
    EXPECT_EQ(2, counter.Contains("7"));
    counter.Decrease("7");
    counter.Decrease("7");
    counter.Decrease("7");  // below zero is ignored
    counter.Decrease("11");
    EXPECT_EQ(0, counter.Contains("7"));
    EXPECT_EQ(1, counter.Contains("9"));
    counter.Clear();
    EXPECT_EQ(0, counter.Contains("9"));
}

FileActionList Actions(std::initializer_list<std::pair<FILE_ACTION_TYPE, const wchar_t*>> list) {
    FileActionList out;
    for (const auto& a : list) out.push_back(std::make_shared<CFileAction>(a.first, a.second));
    return out;
}

std::vector<std::wstring> Paths(const FileActionList& actions) {
    std::vector<std::wstring> out;
    for (const auto& a : actions) out.push_back(a->m_Path);
    return out;
}

TEST(IntegrateChanges, CompletesNewParentsBelowTheRootOnly) {
    const std::vector<std::wstring> spaces{L"/s/public_box/", L"/s/private_box/"};
    const std::set<std::wstring> known{L"/s/public_box/r/known"};
    auto knownFolder = [&](const std::wstring& f) { return known.count(f) > 0; };
    const struct {
        const char* name;
        FileActionList in;
        std::vector<std::wstring> expected;
    } cases[] = {
        {"two new levels", Actions({{ACTION_ADD, L"/s/public_box/r/a/b/f.txt"}}),
         {L"/s/public_box/r/a/b/f.txt", L"/s/public_box/r/a", L"/s/public_box/r/a/b"}},
        {"added folder in the batch", Actions({{ACTION_ADD, L"/s/public_box/r/a/b/f.txt"}, {ACTION_ADD, L"/s/public_box/r/a"}}),
         {L"/s/public_box/r/a/b/f.txt", L"/s/public_box/r/a", L"/s/public_box/r/a/b"}},
        {"two files, one folder", Actions({{ACTION_ADD, L"/s/public_box/r/n/x"}, {ACTION_ADD, L"/s/public_box/r/n/y"}}),
         {L"/s/public_box/r/n/y", L"/s/public_box/r/n/x", L"/s/public_box/r/n"}},
        {"known parent", Actions({{ACTION_ADD, L"/s/public_box/r/known/x"}}), {L"/s/public_box/r/known/x"}},
        {"item in a space folder", Actions({{ACTION_ADD, L"/s/public_box/r"}}), {L"/s/public_box/r"}},
        {"removals are not completed", Actions({{ACTION_REMOVE, L"/s/public_box/r/a/b"}}), {L"/s/public_box/r/a/b"}},
    };
    for (const auto& c : cases) {
        FileActionList actions = c.in;
        IntegrateChanges(actions, spaces, knownFolder);
        EXPECT_EQ(c.expected, Paths(actions)) << c.name;
    }
}

TEST(IntegrateChanges, DeepestFirstThenReverseOrder) {
    FileActionList actions = Actions({{ACTION_REMOVE, L"/a/b"}, {ACTION_REMOVE, L"/a/c/d"}, {ACTION_REMOVE, L"/a/z"}});
    IntegrateChanges(actions, {}, [](const std::wstring&) { return true; });
    EXPECT_EQ((std::vector<std::wstring>{L"/a/c/d", L"/a/z", L"/a/b"}), Paths(actions));
}

TEST(SyncManagerStopped, SyncOnceReturnsAtOnceWithoutARound) {
    SyncManager& manager = SyncManager::GetInstance();
    ASSERT_FALSE(manager.IsRunning());
    const auto begin = std::chrono::steady_clock::now();
    manager.SyncOnce(SYNC_REASON_MANUAL);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    EXPECT_FALSE(manager.IsRoundRunning());
    manager.Stop(true);  // not running: nothing happens
    manager.AdjustThreadCount(3);  // no pool: nothing happens
    EXPECT_FALSE(manager.IsRunning());
}

}  // namespace
