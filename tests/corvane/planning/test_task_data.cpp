// Task records: paths and keys, copies, JSON forms, kind names.
#include <gtest/gtest.h>

#include "common/StrHelper.h"
#include "corvane/planning/TaskData.h"

#include <json/reader.h>

// A key joins root and path with single slashes and lowers only A to Z: root "1" with /Ä/B gives
// "/1/Ä/b". An empty root adds no component, so /A gives "/a".
TEST(TaskData, PathsAndKeys) {
    struct Case {
        std::string root;
        std::wstring path;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"5123", L"/Docs/Plan.TXT", "/5123/docs/plan.txt"},
        {"/5123", L"/a", "/5123/a"},
        {"5123", L"a", "/5123/a"},
        {"", L"/A", "/a"},
        {"1", L"/Ä/B", "/1/Ä/b"},
    };
    for (const Case& c : cases) {
        CAddFolder t;
        t.SetPath(c.path, c.root);
        EXPECT_EQ(c.key, t.unique_full_path) << ToUtf8(c.path);
    }
    CAddFile t;
    t.SetPath(L"/R/one", "9");
    // A second SetPath replaces what the first one derived. The key is lowered, but GetUniquePathW
    // keeps the letter case.
    t.SetPath(L"/R/two.txt", "9");
    EXPECT_EQ("/9/r/two.txt", t.unique_full_path);
    EXPECT_EQ(L"two.txt", t.name);
    EXPECT_EQ(L"/9/", t.MakeUniquePath(L""));
    EXPECT_EQ(L"/9/R/two.txt", t.GetUniquePathW());
    // An empty path clears the root id as well, even though "9" is passed.
    t.SetPath(L"", "9");
    EXPECT_TRUE(t.data_xid.empty());
    EXPECT_TRUE(t.unique_full_path.empty());
}

TEST(TaskData, CopiesAndSubTasks) {
    CAddFile file;
    file.SetFromXFile(L"/R/f", 3, 4, 5, true, "abc", 10, 11, 12, "9");
    CTaskDataPtr copy = file.Clone();
    ASSERT_TRUE(copy);
    EXPECT_EQ(TASK_ADD_FILE, copy->EnumTaskType);
    EXPECT_TRUE(copy->bSyncUp);
    EXPECT_EQ("abc", copy->GetSha1());
    EXPECT_EQ(10, copy->GetSize());
    // Clone can return an empty pointer, so its result needs a check.
    EXPECT_FALSE(CRenameDir(L"/a", L"/b").Clone());

    CDelFolder del;
    del.sub_tasks.push_back(copy);
    EXPECT_FALSE(del.HasSubTasks());
    CAddFolder add;
    add.sub_tasks.push_back(copy);
    EXPECT_TRUE(add.HasSubTasks());

    CDelFile target;
    // CopyFrom takes shared fields such as xid but keeps the target's kind and its own size. A
    // null source changes nothing: xid is still 4 afterwards.
    target.CopyFrom(&file);
    target.CopyFrom(nullptr);
    EXPECT_EQ(TASK_DEL_FILE, target.EnumTaskType);
    EXPECT_EQ(4u, target.xid);
    EXPECT_EQ(0, target.GetSize()) << "class fields stay";
}

TEST(TaskData, JsonForms) {
    CDelFile file;
    file.SetFromXFile(1, L"/R/f", 4, 5, true, "abc", 10, 11, 12, "9");
    std::string json;
    file.ToJson(json);
    EXPECT_EQ(
        "{\"EnumTaskType\":1,\"bSyncUp\":true,\"data_xid\":\"9\",\"lastmodifytime\":11,\"locked\":0,\"opVer\":5,"
        "\"p_xid\":0,\"role\":-1,\"sha1\":\"abc\",\"size\":10,\"space_type\":1,\"unique_full_path\":\"/9/r/f\","
        "\"version\":12,\"xid\":4}\n",
        json);

    TaskDataList members;
    auto folder = std::make_shared<CDelFolder>();
    folder->SetPath(L"/R/d", "9");
    folder->opVer = 100;
    folder->subtree_opVer = 120;
    members.push_back(folder);
    members.push_back(nullptr);
    for (int i = 0; i < 10; ++i) {
        auto f = std::make_shared<CDelFile>();
        f->SetPath(L"/R/f" + std::to_wstring(i), "9");
        f->opVer = i;
        f->space_type = i % 2;
        members.push_back(f);
    }
    CDelBatch batch(members);
    batch.ToJson(json);
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(json, parsed));
    // Of twelve members the first ten count, the null among them: the folder and /R/f0 to /R/f7
    // make nine paths.
    EXPECT_EQ(9u, parsed["paths"].size()) << "ten entries, one of them empty";
    // The folder is sent with its subtree's 120, not its own 100.
    EXPECT_EQ(120, parsed["opVer"][0].asInt());
    // This selection covers the whole list: f1, f3, f5, f7 and f9.
    EXPECT_EQ(5u, batch.GetTasksBySpaceType(1).size());
}

TEST(TaskData, KindNames) {
    EXPECT_EQ(L"批量删除", GetTaskTypeName(2));
    EXPECT_EQ(L"未知", GetTaskTypeName(7));
    EXPECT_EQ(L"未知", GetTaskTypeName(-1));
}
