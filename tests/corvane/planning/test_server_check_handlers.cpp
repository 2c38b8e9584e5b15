// The permission filter and the merge of upward deletes.
#include <gtest/gtest.h>

#include <map>

#include "tests/corvane/planning/planning_test_util.h"

using namespace planning_test;

namespace {

// Marks the given task itself as one of a shared space and hands back the same pointer, so the
// tables can wrap Up and Down in place.
CTaskDataPtr Shared(CTaskDataPtr t, int role, int locked = 0) {
    t->space_type = 1;
    t->role = role;
    t->locked = locked;
    return t;
}

}  // namespace

// Runs the filter on each case with the same cached folders and lock answers. A refused delete
// turns into a downward addition, a refused rename or new folder goes to the end of the upward
// list, and a delete whose lock state is unknown drops out of both lists.
TEST(FilterNoPower, Table) {
    struct Case {
        const char* name;
        TaskDataList up, down;
        std::vector<std::string> want_up, want_down;
        // Expected size of the no_power list. It also counts tasks that still go up after being
        // moved last: the rename with role 1 gives 1 although it stays in want_up. The delete with
        // an unknown lock state gives 0 although it is gone.
        std::size_t no_power;
    };
    const std::vector<Case> cases = {
        {"personal-space delete is never refused for its role", {Up(TASK_DEL_FILE, "/R/f", 5, 1)}, {},
         {"up del-file /R/f"}, {}, 0},
        {"shared-space delete with role 2 comes back as a download",
         {Shared(Up(TASK_DEL_FILE, "/R/f", 5, 1), 2)}, {}, {}, {"down add-file /R/f"}, 1},
        {"shared-space rename with role 1 moves last",
         {Shared(std::make_shared<CRenameFile>(L"/R/a", L"/R/b"), 1), Up(TASK_ADD_FILE, "/R/c")}, {},
         {"up add-file /R/c", "up ren-file /R/a>/R/b"}, {}, 1},
        {"new folder under a viewer folder moves last, new files in it go",
         {Shared(Up(TASK_ADD_FOLDER, "/R/v/n"), 5), Shared(Up(TASK_ADD_FILE, "/R/v/n/f"), 5), Up(TASK_ADD_FILE, "/R/g")}, {},
         {"up add-file /R/g", "up add-dir /R/v/n"}, {}, 1},
        {"locked by another user, parent deleted too: stays",
         {Up(TASK_DEL_FOLDER, "/R/d", 4, 1), Up(TASK_DEL_FILE, "/R/d/l", 6, 4)}, {},
         {"up del-dir /R/d", "up del-file /R/d/l"}, {}, 0},
        {"locked by another user alone: downloaded again", {Up(TASK_DEL_FILE, "/R/d/l", 6, 4)}, {},
         {}, {"down add-file /R/d/l"}, 1},
        {"lock state unknown: neither deleted nor restored this round", {Up(TASK_DEL_FILE, "/R/u", 7, 1)}, {},
         {}, {}, 0},
        {"down: top-level shared delete goes, deeper stays, space root goes",
         {},
         {Shared(Down(TASK_DEL_FOLDER, "/public_box/T", 8, 0), 5), Shared(Down(TASK_DEL_FOLDER, "/R/deep", 8, 3), 5),
          Down(TASK_ADD_FOLDER, "/Private_Box", 1, 0)},
         {}, {"down del-dir /R/deep"}, 0},
        {"upward delete of the space root comes back", {Up(TASK_DEL_FOLDER, "/PRIVATE_BOX", 1, 0)}, {},
         {}, {"down add-dir /PRIVATE_BOX"}, 1},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (const CTaskDataPtr& t : c.up) {
            // The rename is built directly and not through Up, so its path and direction have to
            // be filled in here.
            if (t->path.empty()) t->SetPath(L"/R/a", kRoot);
            t->bSyncUp = true;
        }
        f.runner->Cache(Rec("/R/v", 0, 2, 1));
        f.runner->Cache(Rec("/R/d", 0, 3, 5));
        // Lock answers go by xid, so 6 and 7 in the table choose the case: 6 is held by another
        // user, 7 cannot be told. The loop below also sets the locked mark on those tasks, which
        // is a separate input.
        f.server->locks[6] = CPlanningServer::LOCK_OTHER_USER;
        f.server->locks[7] = CPlanningServer::LOCK_UNKNOWN;
        for (const CTaskDataPtr& t : c.up)
            if (t->xid == 6 || t->xid == 7) t->locked = 1;
        f.Lists(c.up, c.down);
        EXPECT_EQ(0, f.Run<CFilterNoPowerTaskHandler>()) << c.name;
        EXPECT_EQ(c.want_up, f.UpList()) << c.name;
        EXPECT_EQ(c.want_down, f.DownList()) << c.name;
        EXPECT_EQ(c.no_power, f.context.lists.no_power.size()) << c.name;
    }
}

// The download that replaces a refused delete must carry the xid, size, version and digest of the
// deleted file. The values are all different, so a mixed-up field would show.
TEST(FilterNoPower, RefusedDeleteComesBackWithItsFileFields) {
    Fixture f;
    CTaskDataPtr del = Shared(Up(TASK_DEL_FILE, "/R/f", 5, 1), 2);
    auto& file = static_cast<CDelFile&>(*del);
    file.size = 77;
    file.version = 4;
    file.sha1 = "abc";
    f.Lists({del}, {});
    f.Run<CFilterNoPowerTaskHandler>();
    // Stops the test when the list has another size, since the next line takes its first element.
    ASSERT_EQ(1u, f.context.lists.down.size());
    const CTaskData& back = *f.context.lists.down[0];
    EXPECT_FALSE(back.bSyncUp);
    EXPECT_EQ(5u, back.xid);
    EXPECT_EQ(77, back.GetSize());
    EXPECT_EQ(4, back.GetVersion());
    EXPECT_EQ("abc", back.GetSha1());
}

// In the second case the file comes before both of its folders in the input, and still one delete
// of /R/A covers all three. The file /R/x has no deleted folder above it and keeps its own task.
TEST(MergeDelUp, Table) {
    struct Case {
        const char* name;
        TaskDataList up;
        std::vector<std::string> want_up, want_down;
    };
    const std::vector<Case> cases = {
        {"no deletes: only sorted", {Up(TASK_ADD_FILE, "/R/b"), Up(TASK_ADD_FOLDER, "/R/a")},
         {"up add-dir /R/a", "up add-file /R/b"}, {}},
        {"nested deletes fold into the topmost folder; a lone file delete follows",
         {Up(TASK_DEL_FILE, "/R/A/b/c.txt", 3), Up(TASK_DEL_FOLDER, "/R/A", 1), Up(TASK_DEL_FOLDER, "/R/A/b", 2),
          Up(TASK_DEL_FILE, "/R/x", 4)},
         {"up del-dir /R/A", "up del-file /R/x"}, {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.Lists(c.up, {});
        EXPECT_EQ(0, f.Run<CMergeDelUpTaskHandler>()) << c.name;
        EXPECT_EQ(c.want_up, f.UpList()) << c.name;
        EXPECT_EQ(c.want_down, f.DownList()) << c.name;
    }
}

// The highest version sits on the middle folder: of 10, 30 and 20 the result must be 30, which
// neither the topmost folder nor the deepest file would give alone.
TEST(MergeDelUp, SubtreeVersionIsTheHighestBelow) {
    Fixture f;
    CTaskDataPtr a = Up(TASK_DEL_FOLDER, "/R/A", 1);
    CTaskDataPtr b = Up(TASK_DEL_FOLDER, "/R/A/b", 2);
    CTaskDataPtr c = Up(TASK_DEL_FILE, "/R/A/b/c.txt", 3);
    a->opVer = 10;
    b->opVer = 30;
    c->opVer = 20;
    f.Lists({a, b, c}, {});
    f.Run<CMergeDelUpTaskHandler>();
    EXPECT_EQ(30, static_cast<CDelFolder&>(*a).subtree_opVer);
    ASSERT_EQ(1u, f.server->snapshot_queries.size());
    // One query for the whole subtree, made with the xid of the topmost folder and the highest
    // version found below it.
    EXPECT_EQ(std::make_pair(std::uint64_t(1), std::uint64_t(30)), f.server->snapshot_queries[0]);
}

// The server has item 2 at another path than the one being deleted, so the delete is dropped and
// the cached subtree is planned as downloads, parents first.
TEST(MergeDelUp, FolderMovedOnTheServerComesBackDown) {
    Fixture f;
    f.runner->Cache(Rec("/R/A", 0, 2));
    // This folder has no delete task of its own, yet it must come back, which shows that the
    // downloads are built from the cache and not from the deletes.
    f.runner->Cache(Rec("/R/A/s", 0, 3));
    f.runner->Cache(Rec("/R/A/s/f", 1, 4));
    f.runner->rows["/r/a"] = Rec("/R/A", 0, 2);
    f.runner->rows["/r/a/s/f"] = Rec("/R/A/s/f", 1, 4);
    f.runner->server_paths[2] = "/private_box/R/Elsewhere/A";
    f.Lists({Up(TASK_DEL_FOLDER, "/R/A", 2), Up(TASK_DEL_FILE, "/R/A/s/f", 4)}, {});
    f.Run<CMergeDelUpTaskHandler>();
    EXPECT_TRUE(f.UpList().empty());
    EXPECT_EQ((std::vector<std::string>{"down add-dir /R/A", "down add-dir /R/A/s", "down add-file /R/A/s/f"}),
              f.DownList());
    EXPECT_TRUE(f.runner->rows.empty());
    // The move alone settles the case, so the server is not asked for changes below the folder.
    EXPECT_TRUE(f.server->snapshot_queries.empty());
}

// The server path differs from /R/A by the space prefix and by letter case, and neither may count
// as a move.
TEST(MergeDelUp, UnmovedFolderKeepsItsDelete) {
    Fixture f;
    f.runner->server_paths[2] = "/private_box/R/a";
    f.Lists({Up(TASK_DEL_FOLDER, "/R/A", 2)}, {});
    f.Run<CMergeDelUpTaskHandler>();
    EXPECT_EQ((std::vector<std::string>{"up del-dir /R/A"}), f.UpList());
}

// The changed file has xid 5, the same as one of the deletes, so it is downloaded along with the
// folders above it, /R/A/b and /R/A. The delete of /R/A must then be split: the untouched folder c
// goes as a whole, taking x with it, and the file other goes alone.
TEST(MergeDelUp, ChangedFileBelowComesBackAndTheRestGoesUpSeparately) {
    Fixture f;
    auto changed = Rec("/R/A/b/changed", 1, 5);
    f.server->snapshots[2] = {changed};
    f.Lists({Up(TASK_DEL_FOLDER, "/R/A", 2), Up(TASK_DEL_FOLDER, "/R/A/b", 3), Up(TASK_DEL_FILE, "/R/A/b/changed", 5),
             Up(TASK_DEL_FILE, "/R/A/b/other", 6), Up(TASK_DEL_FOLDER, "/R/A/c", 7), Up(TASK_DEL_FILE, "/R/A/c/x", 8)},
            {});
    f.Run<CMergeDelUpTaskHandler>();
    EXPECT_EQ((std::vector<std::string>{"up del-dir /R/A/c", "up del-file /R/A/b/other"}), f.UpList());
    // Here the file comes first and its folders follow from the deepest up.
    EXPECT_EQ((std::vector<std::string>{"down add-file /R/A/b/changed", "down add-dir /R/A/b", "down add-dir /R/A"}),
              f.DownList());
}

// Xid 50 matches no delete, so it is something the local side has not seen. The folder is created
// again to hold it, no download of the item is planned here, and the old file is still deleted by
// itself.
TEST(MergeDelUp, NewServerItemInsideRecreatesTheFolderOnly) {
    Fixture f;
    f.server->snapshots[2] = {Rec("/R/A/new", 1, 50)};
    f.Lists({Up(TASK_DEL_FOLDER, "/R/A", 2), Up(TASK_DEL_FILE, "/R/A/old", 3)}, {});
    f.Run<CMergeDelUpTaskHandler>();
    EXPECT_EQ((std::vector<std::string>{"up del-file /R/A/old"}), f.UpList());
    EXPECT_EQ((std::vector<std::string>{"down add-dir /R/A"}), f.DownList());
}

// When the query for /R/A fails, it is not known whether something changed inside, so neither that
// delete nor the one of the file in it goes up, and nothing comes down. Tasks outside the folder
// are not held back.
TEST(MergeDelUp, FailedChangeQueryHoldsTheDeleteBack) {
    Fixture f;
    f.server->failing_snapshots.insert(2);
    f.Lists({Up(TASK_DEL_FOLDER, "/R/A", 2), Up(TASK_DEL_FILE, "/R/A/f", 3), Up(TASK_DEL_FILE, "/R/x", 4),
             Up(TASK_ADD_FILE, "/R/n")},
            {});
    f.Run<CMergeDelUpTaskHandler>();
    EXPECT_EQ((std::vector<std::string>{"up add-file /R/n", "up del-file /R/x"}), f.UpList());
    EXPECT_TRUE(f.DownList().empty());
}

// Ancestor reply of an item at /R/A/<name> in the personal space.
std::pair<ErrorNo, std::string> AncestorsOfItemInA(const std::string& name) {
    // The reply runs from the item up to the top entry, so the path is put together in reverse:
    // name, A, R becomes /private_box/R/A/name. The name goes in without escaping and must not
    // hold quotes or backslashes.
    return {Err_None, "{\"data\":[{\"name\":\"" + name +
                          "\",\"is_share\":0},{\"name\":\"A\",\"is_share\":0},{\"name\":\"R\",\"is_share\":0},"
                          "{\"name\":\"home\"}]}"};
}

// The item changed on the server has an xid but no path, so the handler has to look one up. Each
// way of failing must have the same effect as a failed change query: everything at /R/A waits and
// /R/x goes on.
TEST(MergeDelUp, FailedPathLookUpHoldsTheDeleteBack) {
    struct Case {
        const char* name;
        // Fails the look-up as a whole; with 0 the outcome depends on the ancestor replies. A
        // reply for xid 99 does not help item 50, which makes that case an empty reply.
        int path_error;
        std::map<std::uint64_t, std::pair<ErrorNo, std::string>> ancestors;
        std::vector<std::string> want_up, want_down;
    };
    const std::vector<Case> cases = {
        {"look-up fails with a code", Err_Transfer, {}, {"up del-file /R/x"}, {}},
        {"empty ancestor reply", 0, {{99, AncestorsOfItemInA("other")}}, {"up del-file /R/x"}, {}},
        {"error code with a reply", 0, {{50, {Err_Transfer, "{}"}}}, {"up del-file /R/x"}, {}},
        {"readable reply recreates the folder", 0, {{50, AncestorsOfItemInA("new")}},
         {"up del-file /R/A/old", "up del-file /R/x"}, {"down add-dir /R/A"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        auto record = Rec("/R/A/new", 1, 50);
        record->path.clear();  // listings carry no paths
        f.server->snapshots[2] = {record};
        f.server->path_error = c.path_error;
        f.server->ancestors = c.ancestors;
        f.Lists({Up(TASK_DEL_FOLDER, "/R/A", 2), Up(TASK_DEL_FILE, "/R/A/old", 3), Up(TASK_DEL_FILE, "/R/x", 4)}, {});
        f.Run<CMergeDelUpTaskHandler>();
        EXPECT_EQ(c.want_up, f.UpList()) << c.name;
        EXPECT_EQ(c.want_down, f.DownList()) << c.name;
    }
}

// A failure code from the server is passed on whether or not text comes with it, while a missing
// or unreadable reply becomes Err_DataInvalid. One good reply does not hide the failure of
// another.
TEST(PlanningServerPaths, EveryRecordNeedsAnAncestorReply) {
    struct Case {
        const char* name;
        std::map<std::uint64_t, std::pair<ErrorNo, std::string>> ancestors;
        int want;
    };
    const std::vector<Case> cases = {
        {"both replies read", {{50, AncestorsOfItemInA("a")}, {51, AncestorsOfItemInA("b")}}, 0},
        {"second reply empty", {{50, AncestorsOfItemInA("a")}}, Err_DataInvalid},
        {"second reply a failure without text", {{50, AncestorsOfItemInA("a")}, {51, {Err_Transfer, ""}}}, Err_Transfer},
        {"second reply a failure with text", {{50, AncestorsOfItemInA("a")}, {51, {Err_Connect, "{}"}}}, Err_Connect},
        {"second reply not JSON", {{50, AncestorsOfItemInA("a")}, {51, {Err_None, "<html>"}}}, Err_DataInvalid},
    };
    for (const Case& c : cases) {
        FakeServer server;
        server.ancestors = c.ancestors;
        std::vector<xfile_ptr> records = {Rec("", 1, 50), Rec("", 1, 51)};
        EXPECT_EQ(c.want, server.FetchServerPaths(records)) << c.name;
        // The first record has its path even when the second fails, so a caller must look at the
        // return value before it relies on the paths.
        EXPECT_EQ(L"/private_box/R/A/a", records[0]->path) << c.name;
        if (c.want == 0) {
            EXPECT_EQ(L"/private_box/R/A/b", records[1]->path) << c.name;
        }
    }
}

// The file delete stands before the folder delete, an order the handler reverses in a normal run.
// Finding it unchanged shows that the stop took effect before any sorting.
TEST(MergeDelUp, StopLeavesBothLists) {
    Fixture f;
    f.stop = 1;
    f.Lists({Up(TASK_DEL_FILE, "/R/b", 3), Up(TASK_DEL_FOLDER, "/R/b/..", 2)}, {Down(TASK_ADD_FILE, "/R/z", 9)});
    f.Run<CMergeDelUpTaskHandler>();
    EXPECT_EQ((std::vector<std::string>{"up del-file /R/b", "up del-dir /R/b/.."}), f.UpList());
}
