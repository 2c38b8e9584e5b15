// The pipeline frame: builders, shared operations, the driver's order and stop rule, dumps.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "corvane/AppSettings.h"
#include "platform/text.h"
#include "tests/corvane/planning/planning_test_util.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/ClientContext.h"

using namespace planning_test;

TEST(PipelineFrame, BuildersTakeTheirKindInTheOrchestratorsOrder) {
    tessary::filesystem::change_xfiles changes;
    // The file record and the null entry are there to be skipped: only "/R/d" may become a folder
    // task.
    changes.add_folders = {Rec("/R/d", 0, 2), Rec("/R/x", 1, 3), nullptr};
    changes.update_folders = {Rec("/R/u", 0, 4)};
    changes.add_files = {Rec("/R/d/f", 1, 5)};
    changes.update_files = {Rec("/R/g", 1, 6)};
    changes.delete_files = {Rec("/R/h", 1, 7)};
    changes.delete_folders = {Rec("/R/e", 0, 8)};
    changes.add_files[0]->size = 12;
    changes.add_files[0]->mtime = 99;
    TaskDataList up;
    BuildTasksFromChanges(kRoot, changes, true, up);
    // Additions come before deletes and folders are added before the files in them. Files are
    // deleted before folders, so a folder's contents go first.
    EXPECT_EQ((std::vector<std::string>{"up add-dir /R/d", "up add-dir /R/u", "up add-file /R/d/f", "up add-file /R/g",
                                        "up del-file /R/h", "up del-dir /R/e"}),
              Describe(up));
    EXPECT_EQ(12, up[2]->GetSize());
    // The record's mtime arrives in the task under another field name.
    EXPECT_EQ(99u, up[2]->lastmodifytime);
    EXPECT_EQ(5u, up[2]->xid);
    // The parent id is 4 because Rec sets it to one less than the id.
    EXPECT_EQ(4u, up[2]->p_xid);
    // The unique path is the root key followed by the lower-cased path.
    EXPECT_EQ("/7/r/d/f", up[2]->unique_full_path);

    TaskStopFlag stop{1};
    TaskDataList none;
    // The input holds a valid file, so the empty output is due to the raised flag alone.
    BuildAddFileTasks(kRoot, changes.add_files, false, none, &stop);
    EXPECT_TRUE(none.empty());
}

TEST(PipelineFrame, TaskToRecord) {
    CRenameFile file(L"/R/a", L"/R/b");
    file.SetPath(L"/R/b", kRoot);
    file.size = 5;
    file.version = 6;
    file.sha1 = "x";
    xfile_ptr r = TaskDataToXFile(file);
    // A record's type is 1 for a file and 0 for a folder, and the rename kinds map onto it in the
    // same way.
    EXPECT_EQ(1, r->type);
    EXPECT_EQ(5u, r->size);
    EXPECT_EQ("x", r->sha1);
    CRenameDir dir(L"/R/a", L"/R/b");
    r = TaskDataToXFile(dir);
    EXPECT_EQ(0, r->type);
    // A folder task has no size of its own, so the record reports zero.
    EXPECT_EQ(0u, r->size);
}

TEST(PipelineFrame, UnderPath) {
    struct Case {
        std::string folder, path;
        bool below;
    };
    // A folder is not below itself, and a match must start at the beginning of the path and end at
    // a slash. So "/7/r/ab" and "/x/7/r/a/b" are both outside "/7/r/a", while "/7/R/A" contains
    // "/7/r/a/b" because case is ignored.
    const std::vector<Case> cases = {
        {"/7/r/a", "/7/r/a", false},   {"/7/r/a", "/7/r/a/b", true},  {"/7/r/a", "/7/r/a/b/c", true},
        {"/7/r/a", "/7/r/ab", false},  {"/7/r/a", "/7/r/ab/c/d", false}, {"/7/R/A", "/7/r/a/b", true},
        {"/7/r/a", "/x/7/r/a/b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.below, IsUnderPath(c.folder, c.path)) << c.folder << " " << c.path;
        // The narrow and wide versions run over the same rows so that they cannot drift apart.
        EXPECT_EQ(c.below, IsUnderPathW(FromUtf8(c.folder), FromUtf8(c.path))) << c.folder << " " << c.path;
    }
    EXPECT_TRUE(IsUnderPathW(L"/R/DOCS", L"/r/docs/x"));
    EXPECT_EQ(L"/public_box", GetSpaceRootPath(1));
    // Space type 2 yields an empty string and not a default folder.
    EXPECT_EQ(L"", GetSpaceRootPath(2));
}

namespace {

// A stop flag raised by the first lock query, that is, inside handler 4.
class StoppingServer : public FakeServer {
public:
    // Has to point at the fixture's flag before the first query, which writes through it.
    TaskStopFlag* stop = nullptr;
    LockState QueryLock(std::uint64_t xid) override {
        *stop = 1;
        // The normal answer still follows, so the query itself does not fail and only the flag
        // tells the driver to stop.
        return FakeServer::QueryLock(xid);
    }
};

}  // namespace

TEST(PipelineFrame, DriverOrderAndStopRule) {
    // Full run: same change settled (1), rename made (3), deletes batched (9), sorted (12),
    // sibling folders folded (13).
    {
        Fixture f;
        // Size 1 and sha1 "s" are the values Task gives its files, so disk, upload and download
        // agree on "/R/same" and neither direction needs to transfer it.
        f.server->files["/sync/private_box/R/same"] = {1, 0, "s"};
        TaskDataList up = {Up(TASK_ADD_FILE, "/R/same"), Up(TASK_DEL_FILE, "/R/x", 20), Up(TASK_DEL_FILE, "/R/y", 21),
                           Up(TASK_ADD_FOLDER, "/R/n1"), Up(TASK_ADD_FOLDER, "/R/n2")};
        // The delete of "/R/o" and the addition of "/R/p" share id 5 and parent 1, which marks
        // them as one file that got a new name.
        TaskDataList down = {Down(TASK_ADD_FILE, "/R/same", 9, 1), Down(TASK_DEL_FILE, "/R/o", 5, 1),
                             Down(TASK_ADD_FILE, "/R/p", 5, 1)};
        EXPECT_EQ(0, RunTaskHandlers(f.context, up, down));
        TaskDataList result;
        f.context.GetResultTasks(result);
        // Eight input tasks shrink to three. "/R/n2" is missing from the text because it is now a
        // sub-task of "/R/n1".
        EXPECT_EQ((std::vector<std::string>{"up batch [/R/x,/R/y]", "up add-dir /R/n1", "down ren-file /R/o>/R/p"}),
                  Describe(result));
    }
    // Stop raised inside handler 4: handlers 1 to 3 have run (1 sorted the up list, 3 made the
    // rename), 5 and later are skipped and the result is the up list followed by the down list.
    {
        Fixture f;
        auto server = std::make_shared<StoppingServer>();
        server->stop = &f.stop;
        // Replaces the server made by the fixture, so the swap must come before the run.
        f.context.server = server;
        // No lock state is scripted for id 30, so the server answers that it is free and the
        // delete stays in the result.
        CTaskDataPtr locked = Up(TASK_DEL_FILE, "/R/l", 30);
        locked->locked = 1;
        // Given in reverse path order so that the sort by the first handler is visible in the
        // result.
        TaskDataList up = {Up(TASK_ADD_FOLDER, "/R/n2"), Up(TASK_ADD_FOLDER, "/R/n1"), locked};
        TaskDataList down = {Down(TASK_DEL_FILE, "/R/o", 5, 1), Down(TASK_ADD_FILE, "/R/p", 5, 1)};
        RunTaskHandlers(f.context, up, down);
        TaskDataList result;
        f.context.GetResultTasks(result);
        EXPECT_EQ((std::vector<std::string>{"up del-file /R/l", "up add-dir /R/n1", "up add-dir /R/n2",
                                            "down ren-file /R/o>/R/p"}),
                  Describe(result));
        // The caller's own lists were changed by the run: joined together, they equal the result.
        // After an early stop the result is thus these two lists and not the output of the sorting
        // handler.
        EXPECT_EQ(Describe(result), [&] {
            TaskDataList both = up;
            both.insert(both.end(), down.begin(), down.end());
            return Describe(both);
        }());
    }
    // Stop before the first handler: the lists come back as they were.
    {
        Fixture f;
        f.stop = 1;
        // Out of path order on purpose: had even the first handler run, "/R/a" would come first.
        TaskDataList up = {Up(TASK_ADD_FOLDER, "/R/b"), Up(TASK_ADD_FOLDER, "/R/a")};
        TaskDataList down = {Down(TASK_ADD_FILE, "/R/c", 3)};
        EXPECT_EQ(0, RunTaskHandlers(f.context, up, down));
        TaskDataList result;
        f.context.GetResultTasks(result);
        EXPECT_EQ((std::vector<std::string>{"up add-dir /R/b", "up add-dir /R/a", "down add-file /R/c"}),
                  Describe(result));
    }
}

namespace {

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    boost::system::error_code ec;
    // With the error code a folder that does not exist gives an end iterator instead of an
    // exception, so the function returns an empty list. The switched-off case relies on that.
    for (boost::filesystem::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec))
        if (boost::filesystem::is_regular_file(it->path())) names.push_back(it->path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

class TestSettings : public CAppSettings {
public:
    // Opened and closed with the object's lifetime. The environment variables naming the test
    // folders must be set before one is constructed.
    TestSettings() { Init(L"RegKeySettingProvider", CORVANE_SETTINGS_KEY); }
    ~TestSettings() override { Uninit(); }
};

// One round with the switch as the setting "DebugOn" holds it.
void RunDumpRound(int debug_on, TaskDataList& up, TaskDataList& down) {
    TestSettings settings;
    EXPECT_NE(-2, settings.SetItem(L"", L"DebugOn", debug_on));
    Fixture f;
    // The switch goes through the settings and back, so the test covers reading it as well as
    // obeying it.
    f.context.dump_switch = ReadTaskDumpSwitch(settings);
    // The folder has id 2 and role 1. It is the parent named by the "/R/v/f" delete in the test's
    // lists, so that task has a cached parent to be looked up.
    f.runner->Cache(Rec("/R/v", 0, 2, 1));
    RunTaskHandlers(f.context, up, down);
}

}  // namespace

TEST(PipelineFrame, DumpsFollowTheSwitch) {
    corvane_test::TempDir cache("dumps");
    corvane_test::TempDir registry("dump-settings");
    // Set before the first round, since each round opens its settings anew.
    setenv("CORVANE_REGISTRY_DIR", registry.path().c_str(), 1);
    setenv("CORVANE_KEY_DIR", registry.sub("keys").c_str(), 1);
    ClientContext::GetInstance().set_sync_dir_cache(FromUtf8(cache.path()));
    // The driver changes the lists and tasks it is given, so each round needs a new set. The last
    // upload differs from the helper's defaults of space 0 and role 5 to give the permission
    // filter a task with other rights.
    auto lists = [] {
        CTaskDataPtr refused = Up(TASK_DEL_FILE, "/R/v/f", 4, 2);
        refused->space_type = 1;
        refused->role = 1;
        return std::make_pair(TaskDataList{Up(TASK_ADD_FILE, "/R/a"), Up(TASK_DEL_FILE, "/R/b", 3), refused},
                              TaskDataList{Down(TASK_ADD_FILE, "/R/c", 9), Down(TASK_DEL_FILE, "/R/d", 8)});
    };
    auto off = lists();
    RunDumpRound(0, off.first, off.second);
    EXPECT_TRUE(FilesIn(cache.path()).empty());

    auto on = lists();
    RunDumpRound(1, on.first, on.second);
    // The comparison is exact, so a missing dump fails the test and so does an additional one.
    // Changing a handler's dump name means changing it here too.
    EXPECT_EQ((std::vector<std::string>{"FilterNoPowerTaskList.txt", "MergeDownDelTaskList.txt", "MergeRenameDownTask.txt",
                                        "MergeSamePathTaskList.txt", "MergeSameUpDownTaskList.txt", "MergeUpDelTask.txt",
                                        "MergeUptoBatchDelTaskList.txt", "RemoveFilterAddTaskList.txt",
                                        "ResolveIdConfilctTaskList.txt", "ResolvePathConfilctTaskList.txt",
                                        "SortTaskOrder.txt"}),
              FilesIn(cache.path()));
    std::vector<std::string> runs;
    for (boost::filesystem::directory_iterator it(cache.sub("debug/task")), end; it != end; ++it)
        runs.push_back(it->path().string());
    // Must hold before element 0 is read below.
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ('1', runs[0].back());
    const std::string text = corvane_test::ReadFile(runs[0] + "/MergeSameUpDownTaskList.txt");
    // Position 0 means the file opens with the "task queue before merging" heading and the first
    // task follows at once. The second heading marks the queue after merging. Both are converted
    // because the dump is written in GBK, not UTF-8.
    EXPECT_EQ(0u, text.find(platform::Utf8ToGbk("【=====合并前任务队列=====】\r\n{")));
    EXPECT_NE(std::string::npos, text.find(platform::Utf8ToGbk("【=====合并后任务队列=====】")));

    auto again = lists();
    RunDumpRound(1, again.first, again.second);
    // Reused for the second round, this time with bare folder names because only their difference
    // matters.
    runs.clear();
    for (boost::filesystem::directory_iterator it(cache.sub("debug/task")), end; it != end; ++it)
        runs.push_back(it->path().filename().string());
    std::sort(runs.begin(), runs.end());
    ASSERT_EQ(2u, runs.size());
    // Each round gets a folder of its own, so a later dump does not overwrite an earlier one.
    EXPECT_NE(runs[0], runs[1]);

    TaskDataList empty_up, empty_down;
    RunDumpRound(1, empty_up, empty_down);
    // The client context and the environment outlive this test, so they are reset to keep later
    // tests away from its temporary folders.
    ClientContext::GetInstance().set_sync_dir_cache(L"");
    unsetenv("CORVANE_REGISTRY_DIR");
    unsetenv("CORVANE_KEY_DIR");
    // Still two folders after the third round, although the dump switch was on.
    EXPECT_EQ(2u, std::distance(boost::filesystem::directory_iterator(cache.sub("debug/task")),
                                boost::filesystem::directory_iterator()))
        << "both lists empty: no handler runs and no dump folder is made";
}

TEST(PipelineFrame, DumpWritesNullEntries) {
    corvane_test::TempDir cache("dump-null");
    // Stop flag and runner are null because only the dump writer is exercised; Handle is not
    // called.
    CTaskHandleContext context(nullptr, nullptr, true);
    CMergeBatchDelUpTaskHandler handler(&context);
    // The handler supplies the file name and this call the folder, so both are needed before the
    // dump is written.
    handler.SetDump(FromUtf8(cache.path()), true);
    DumpTaskList("t", handler, {nullptr});
    // A null entry gets a line of its own instead of being skipped or read through, so the dump
    // still shows that it was in the list.
    EXPECT_EQ(platform::Utf8ToGbk("【t】\r\nnull task.\r\n"),
              corvane_test::ReadFile(cache.sub("MergeUptoBatchDelTaskList.txt")));
}

TEST(PipelineFrame, HandlersWithoutListsReportMinusOne) {
    // Each is built on a null context, so Handle has to check for one before it touches the lists.
    std::vector<std::unique_ptr<CTaskHandler>> handlers;
    handlers.emplace_back(new CMergeSameUpDownTaskHandler(nullptr));
    handlers.emplace_back(new CRemoveExistAddTaskHandler(nullptr));
    handlers.emplace_back(new CRenameDownTaskHandler(nullptr));
    handlers.emplace_back(new CFilterNoPowerTaskHandler(nullptr));
    handlers.emplace_back(new CResolvePathConfilctTaskHandler(nullptr));
    handlers.emplace_back(new CResolveIDConfilctTaskHandler(nullptr));
    handlers.emplace_back(new CMergeDelUpTaskHandler(nullptr));
    handlers.emplace_back(new CMergeBatchDelUpTaskHandler(nullptr));
    handlers.emplace_back(new CMergeDownDelTaskHandler(nullptr));
    handlers.emplace_back(new CMergeSamePathTaskHandler(nullptr));
    handlers.emplace_back(new CSortExecuteOrderTaskHandler(nullptr));
    handlers.emplace_back(new CMergeBatchAddDirUpTaskHandler(nullptr));
    // The type name tells which handler failed, since the loop itself gives no hint.
    for (auto& h : handlers) EXPECT_EQ(-1, h->Handle()) << typeid(*h).name();
    // Kept out of the loop because this handler reports 0 even without a context.
    EXPECT_EQ(0, CMergeAddDirUpTaskHandler(nullptr).Handle());
}
