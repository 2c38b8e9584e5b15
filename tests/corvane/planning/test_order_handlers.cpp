// Batch deletes, nested down deletes, same-path merges, execution order and folder batches.
#include <gtest/gtest.h>

#include "tests/corvane/planning/planning_test_util.h"

using namespace planning_test;

namespace {

CTaskDataPtr InRoot(CTaskDataPtr t, const char* key) {
    // Sets the same path again under another root key, so tasks for several roots can be mixed in
    // one list.
    t->SetPath(t->path, key);
    return t;
}

}  // namespace

TEST(MergeBatchDelUp, Table) {
    // Keys are compared as text, so "17" comes before "9" because '1' sorts before '9'. That puts
    // the single delete of root 17 ahead of the batch for root 9. Inside a batch the members keep
    // their input order, as in "/R/a", "/R/d", "/R/b", and tasks that are not deletes stay in
    // front in their own order.
    RunListTable<CMergeBatchDelUpTaskHandler>({
        {"three deletes of one root become a batch behind the other tasks",
         {Up(TASK_DEL_FILE, "/R/a"), Up(TASK_ADD_FILE, "/R/n"), Up(TASK_DEL_FOLDER, "/R/d"), Up(TASK_DEL_FILE, "/R/b")},
         {},
         {"up add-file /R/n", "up batch [/R/a,/R/d,/R/b]"},
         {}},
        {"roots in byte order of their keys, a single delete stays single",
         {InRoot(Up(TASK_DEL_FILE, "/R/x"), "9"), InRoot(Up(TASK_DEL_FILE, "/R/a"), "17"),
          InRoot(Up(TASK_DEL_FILE, "/R/y"), "9")},
         {},
         {"up del-file /R/a", "up batch [/R/x,/R/y]"},
         {}},
        {"no deletes: order kept", {Up(TASK_ADD_FILE, "/R/b"), Up(TASK_ADD_FILE, "/R/a")}, {},
         {"up add-file /R/b", "up add-file /R/a"}, {}},
    });
    // The text form does not show a root key, so this part checks that the batch takes it over
    // from its members.
    Fixture f;
    f.Lists({InRoot(Up(TASK_DEL_FILE, "/R/a"), "17"), InRoot(Up(TASK_DEL_FILE, "/R/b"), "17")}, {});
    f.Run<CMergeBatchDelUpTaskHandler>();
    // Stops the test on a wrong size, since the next lines read element 0.
    ASSERT_EQ(1u, f.context.lists.up.size());
    EXPECT_EQ("17", f.context.lists.up[0]->data_xid);
    EXPECT_TRUE(f.context.lists.up[0]->bSyncUp);
}

TEST(MergeDownDel, Table) {
    // Only topmost deletes remain in the list, behind the other tasks. In the third row
    // "/R/ab/c/d" goes into "/R/ab/c", while neither goes into "/R/a", because the character after
    // "/R/a" is not a slash.
    RunListTable<CMergeDownDelTaskHandler>({
        {"nested deletes go into the topmost folder",
         {},
         {Down(TASK_DEL_FOLDER, "/R/A"), Down(TASK_ADD_FILE, "/R/n"), Down(TASK_DEL_FOLDER, "/R/A/b"),
          Down(TASK_DEL_FILE, "/R/A/b/c.txt"), Down(TASK_DEL_FILE, "/R/x.txt")},
         {},
         {"down add-file /R/n", "down del-dir /R/A", "down del-file /R/x.txt"}},
        {"deepest first still ends in the topmost folder",
         {},
         {Down(TASK_DEL_FOLDER, "/R/A/b/c"), Down(TASK_DEL_FOLDER, "/R/A/b"), Down(TASK_DEL_FOLDER, "/R/A")},
         {},
         {"down del-dir /R/A"}},
        {"a sibling whose name begins with the folder's name is not below it",
         {},
         {Down(TASK_DEL_FOLDER, "/R/a"), Down(TASK_DEL_FILE, "/R/ab/c/d"), Down(TASK_DEL_FOLDER, "/R/ab/c")},
         {},
         {"down del-dir /R/a", "down del-dir /R/ab/c"}},
        {"without folder deletes the file deletes only move to the end",
         {},
         {Down(TASK_DEL_FILE, "/R/x"), Down(TASK_ADD_FILE, "/R/y")},
         {},
         {"down add-file /R/y", "down del-file /R/x"}},
    });
    Fixture f;
    // Deepest first, so nesting grows step by step: c goes into b, then b into A. The file comes
    // last, when A is the only folder delete left at the top.
    f.Lists({}, {Down(TASK_DEL_FOLDER, "/R/A/b/c"), Down(TASK_DEL_FOLDER, "/R/A/b"), Down(TASK_DEL_FOLDER, "/R/A"),
                 Down(TASK_DEL_FILE, "/R/A/b/c.txt")});
    f.Run<CMergeDownDelTaskHandler>();
    // The cast is unchecked and relies on the folder delete being first in the list.
    auto& top = static_cast<CDelFolder&>(*f.context.lists.down[0]);
    // The file hangs directly under A, beside "/R/A/b", although its parent folder is b. It joins
    // the topmost folder, while c stays nested in b from the earlier step.
    EXPECT_EQ((std::vector<std::string>{"down del-dir /R/A/b", "down del-file /R/A/b/c.txt"}), Describe(top.sub_tasks));
    auto& mid = static_cast<CDelFolder&>(*top.sub_tasks[0]);
    EXPECT_EQ((std::vector<std::string>{"down del-dir /R/A/b/c"}), Describe(mid.sub_tasks));
}

TEST(MergeSamePath, Table) {
    // Paths match without regard to case, so the delete of "/R/a" gives way to the addition of
    // "/R/A". The kind must match too: "/R/b" is deleted as a folder and added as a file, so both
    // tasks stay and the delete comes first, clearing the path for the file.
    RunListTable<CMergeSamePathTaskHandler>({
        {"a deletion replaced by an addition of the same kind",
         {},
         {Down(TASK_DEL_FILE, "/R/a"), Down(TASK_ADD_FILE, "/R/A"), Down(TASK_DEL_FOLDER, "/R/b"),
          Down(TASK_ADD_FILE, "/R/b")},
         {},
         {"down del-dir /R/b", "down add-file /R/A", "down add-file /R/b"}},
        {"additions move behind renames and deletes, folders first",
         {Up(TASK_ADD_FILE, "/R/f"), Up(TASK_ADD_FOLDER, "/R/d"), Up(TASK_DEL_FILE, "/R/x")},
         {},
         {"up del-file /R/x", "up add-dir /R/d", "up add-file /R/f"},
         {}},
    });
    Fixture f;
    f.Lists({Up(TASK_ADD_FILE, "/R/f"), Up(TASK_DEL_FILE, "/R/x")}, {Down(TASK_ADD_FILE, "/R/g"), Down(TASK_DEL_FILE, "/R/y")});
    // With the flag already raised the down list must come back as given, with the addition still
    // ahead of the delete.
    f.stop = 1;
    f.Run<CMergeSamePathTaskHandler>();
    EXPECT_EQ((std::vector<std::string>{"down add-file /R/g", "down del-file /R/y"}), f.DownList());
}

TEST(SortExecuteOrder, Table) {
    // The handler writes one combined list, so only want_up is compared and it includes the down
    // tasks. Depth drives the first row: "/R/a/b" is deleted before its folder "/R/a", then "/R/c"
    // is added before "/R/c/d". In the second row the rename lies four levels deep and still
    // precedes the shallow "/R/a".
    const std::vector<ListCase> cases = {
        {"deepest deletes first, files before folders, then shallow additions, up before down",
         {Up(TASK_ADD_FILE, "/R/c/d"), Up(TASK_DEL_FOLDER, "/R/a"), Up(TASK_ADD_FOLDER, "/R/c"), Up(TASK_DEL_FILE, "/R/a/b")},
         {Down(TASK_ADD_FILE, "/R/z")},
         {"up del-file /R/a/b", "up del-dir /R/a", "up add-dir /R/c", "up add-file /R/c/d", "down add-file /R/z"},
         {}},
        {"a batch counts as a file deletion; a folder rename precedes file additions anywhere",
         {std::make_shared<CDelBatch>(TaskDataList{Up(TASK_DEL_FILE, "/R/q")}), Up(TASK_DEL_FOLDER, "/R/p"),
          Up(TASK_ADD_FILE, "/R/a"), std::make_shared<CRenameDir>(L"/R/m/n/o", L"/R/m/n/p")},
         {},
         {"up batch [/R/q]", "up del-dir /R/p", "up ren-dir /R/m/n/o>/R/m/n/p", "up add-file /R/a"},
         {}},
    };
    for (const ListCase& c : cases) {
        Fixture f;
        for (const CTaskDataPtr& t : c.up) {
            // The batch and the rename are constructed directly and have not passed through Up, so
            // direction and a missing path are filled in here. This must happen before the run,
            // because the expected text begins with "up".
            t->bSyncUp = true;
            if (t->path.empty()) t->SetPath(L"/R/m/n/p", kRoot);
        }
        f.Lists(c.up, c.down);
        f.Run<CSortExecuteOrderTaskHandler>();
        // Compared in exact order, since that order is what the handler is there to produce.
        EXPECT_EQ(c.want_up, Describe(f.context.lists.result)) << c.name;
    }
    Fixture f;
    f.Lists({Up(TASK_ADD_FILE, "/R/a")}, {});
    f.stop = 1;
    // When stopped beforehand the handler leaves the result list empty rather than partly filled.
    f.Run<CSortExecuteOrderTaskHandler>();
    EXPECT_TRUE(f.context.lists.result.empty());
}

TEST(MergeBatchAddDirUp, Table) {
    struct BatchCase {
        const char* name;
        TaskDataList result;
        std::vector<std::string> want;
        // Folded siblings vanish from the text form, so this count is the only sign that they were
        // kept inside the first task and not lost.
        std::vector<std::size_t> subs;  // sub-task count per remaining task
    };
    TaskDataList seventeen;
    // Starting at 100 keeps each name at three digits, so text order and number order agree from
    // d100 to d116.
    for (int i = 0; i < 17; ++i) seventeen.push_back(Up(TASK_ADD_FOLDER, "/R/d" + std::to_string(100 + i)));
    std::vector<std::string> seventeen_want = {"up add-dir /R/d100", "up add-dir /R/d116"};
    // A batch is the first folder plus at most 15 others: seventeen siblings give d100 with 15
    // sub-tasks and leave d116 alone with none. Folding covers only neighbours in the list with
    // the same parent, ignoring case, so "/R/a/x" between "/R/a" and "/R/b" keeps all three apart.
    const std::vector<BatchCase> cases = {
        {"three siblings", {Up(TASK_ADD_FOLDER, "/R/a"), Up(TASK_ADD_FOLDER, "/R/b"), Up(TASK_ADD_FOLDER, "/R/c")},
         {"up add-dir /R/a"}, {2}},
        {"sixteen per batch", seventeen, seventeen_want, {15, 0}},
        {"a child between siblings ends the run",
         {Up(TASK_ADD_FOLDER, "/R/a"), Up(TASK_ADD_FOLDER, "/R/a/x"), Up(TASK_ADD_FOLDER, "/R/b")},
         {"up add-dir /R/a", "up add-dir /R/a/x", "up add-dir /R/b"}, {0, 0, 0}},
        {"a downward head folds nothing", {Down(TASK_ADD_FOLDER, "/R/a"), Up(TASK_ADD_FOLDER, "/R/b"), Up(TASK_ADD_FOLDER, "/R/c")},
         {"down add-dir /R/a", "up add-dir /R/b", "up add-dir /R/c"}, {0, 0, 0}},
        {"parents differing in case fold", {Up(TASK_ADD_FOLDER, "/R/P/a"), Up(TASK_ADD_FOLDER, "/R/p/b")},
         {"up add-dir /R/P/a"}, {1}},
    };
    for (const BatchCase& c : cases) {
        Fixture f;
        // This handler works on the combined result list, not on the up and down lists, so the row
        // is written there directly.
        f.context.lists.result = c.result;
        EXPECT_EQ(0, f.Run<CMergeBatchAddDirUpTaskHandler>()) << c.name;
        EXPECT_EQ(c.want, Describe(f.context.lists.result)) << c.name;
        // The second bound keeps the loop inside the list if the handler left fewer tasks than
        // expected; the comparison above reports that case. The unchecked cast holds because every
        // row contains folder additions only.
        for (std::size_t i = 0; i < c.subs.size() && i < f.context.lists.result.size(); ++i)
            EXPECT_EQ(c.subs[i], static_cast<CAddFolder&>(*f.context.lists.result[i]).sub_tasks.size()) << c.name;
    }
}
