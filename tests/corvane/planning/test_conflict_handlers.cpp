// Path and id conflicts between the two directions.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/corvane/planning/planning_test_util.h"

using namespace planning_test;

TEST(ResolvePathConflict, Table) {
    // The final true compares without order, so these rows state which tasks remain. Folder
    // membership needs a slash after the folder's path: "/R/ab/x/y" is not inside "/R/a", and both
    // tasks survive. A folder counts as conflicting even when another task below it sorts between:
    // the upload "/R/d/c" still brings "/R/d" back although the delete of "/R/d/a" comes first.
    RunListTable<CResolvePathConfilctTaskHandler>({
        {"local delete against a server change: the server's change comes down",
         {Up(TASK_DEL_FILE, "/R/f", 5)}, {Down(TASK_ADD_FILE, "/R/f", 5)},
         {}, {"down add-file /R/f"}},
        {"local change against a server delete: uploaded as a new file",
         {Up(TASK_ADD_FILE, "/R/f", 5)}, {Down(TASK_DEL_FILE, "/R/f", 5)},
         {"up add-file /R/f"}, {}},
        {"server folder delete with a new local file inside: folder made again from the local side",
         {Up(TASK_ADD_FILE, "/R/d/n")}, {Down(TASK_DEL_FOLDER, "/R/d", 9)},
         {"up add-dir /R/d", "up add-file /R/d/n"}, {}},
        {"local folder delete with a server file added inside: folder comes back down",
         {Up(TASK_DEL_FOLDER, "/R/d", 9)}, {Down(TASK_ADD_FILE, "/R/d/n", 11)},
         {}, {"down add-dir /R/d", "down add-file /R/d/n"}},
        {"local folder delete against a server folder addition at the same path",
         {Up(TASK_DEL_FOLDER, "/R/d", 9)}, {Down(TASK_ADD_FOLDER, "/R/d", 12)},
         {}, {"down add-dir /R/d", "down add-dir /R/d"}},
        {"a delete below the folder does not hide the addition after it",
         {Up(TASK_DEL_FILE, "/R/d/a", 3), Up(TASK_ADD_FILE, "/R/d/c")}, {Down(TASK_DEL_FOLDER, "/R/d", 9)},
         {"up del-file /R/d/a", "up add-dir /R/d", "up add-file /R/d/c"}, {}},
        {"no conflicts: both lists in path order",
         {Up(TASK_ADD_FILE, "/R/b"), Up(TASK_ADD_FILE, "/R/a")}, {Down(TASK_DEL_FILE, "/R/z"), Down(TASK_ADD_FILE, "/R/y")},
         {"up add-file /R/a", "up add-file /R/b"}, {"down add-file /R/y", "down del-file /R/z"}},
        {"a sibling with a longer name is not inside the deleted folder",
         {Up(TASK_ADD_FILE, "/R/ab/x/y")}, {Down(TASK_DEL_FOLDER, "/R/a", 9)},
         {"up add-file /R/ab/x/y"}, {"down del-dir /R/a"}},
    }, true);
}

TEST(ResolvePathConflict, NewFileCopyAndRecreatedFolderFields) {
    Fixture f;
    CTaskDataPtr changed = Up(TASK_ADD_FILE, "/R/d/f", 5, 9);
    // Nonzero versions here and on the folder delete make the later checks for 0 show a real
    // reset.
    changed->opVer = 40;
    CTaskDataPtr gone = Down(TASK_DEL_FOLDER, "/R/d", 9, 1);
    gone->opVer = 30;
    // Two conflicts meet in one upload: its folder is deleted on the server, and so is the file
    // itself. The expected result is one new copy and one recreated folder, not a copy for each
    // conflict.
    f.Lists({changed}, {gone, Down(TASK_DEL_FILE, "/R/d/f", 5, 9)});
    f.Run<CResolvePathConfilctTaskHandler>();
    int copies = 0;
    for (const CTaskDataPtr& t : f.context.lists.up) {
        // The pointer comparison shows that a new task takes the upload's place. The text form
        // could not tell the two apart.
        EXPECT_NE(t.get(), changed.get()) << "the copy replaces the first upload";
        if (t->EnumTaskType == TASK_ADD_FILE) {
            ++copies;
            // Both ids are cleared as well as the versions, because the server has deleted the old
            // item and its folder. Keeping 5 and 9 would tie the upload to things that are gone.
            EXPECT_EQ(0u, t->xid);
            EXPECT_EQ(0u, t->p_xid);
            EXPECT_EQ(0, t->opVer);
            EXPECT_EQ(-1, t->GetVersion());
        }
        if (t->EnumTaskType == TASK_ADD_FOLDER) {
            EXPECT_EQ(0u, t->xid);
            EXPECT_EQ(0, t->opVer);
            EXPECT_TRUE(t->bSyncUp);
        }
    }
    EXPECT_EQ(1, copies);
    EXPECT_TRUE(f.context.lists.down.empty()) << "both server deletes are dropped";
}

TEST(ResolvePathConflict, FileChangedHereAndRenamedOnServerStaysAndComesDownUnderNewName) {
    auto rename_down = [](const std::string& from, const std::string& to) {
        auto r = std::make_shared<CRenameFile>(FromUtf8(from), FromUtf8(to));
        // The constructor takes the two rename paths, while the task's own path is set separately
        // and is the new one.
        r->SetPath(FromUtf8(to), kRoot);
        r->xid = 5;
        r->p_xid = 1;
        r->opVer = 9;
        r->sha1 = "server";
        r->size = 6;
        r->version = 7;
        return r;
    };
    Fixture f;
    CTaskDataPtr changed = Up(TASK_ADD_FILE, "/R/a");
    changed->opVer = 4;
    // The first rename starts at the locally changed "/R/a" and conflicts. The second, from "/R/y"
    // to "/R/z", touches no upload and has to come out as a rename.
    f.Lists({changed, Up(TASK_ADD_FILE, "/R/x")}, {rename_down("/R/a", "/R/d"), rename_down("/R/y", "/R/z")});
    f.Run<CResolvePathConfilctTaskHandler>();
    EXPECT_EQ((std::vector<std::string>{"up add-file /R/a", "up add-file /R/x"}), SortedCopy(f.UpList()));
    // The conflicting rename becomes a download at "/R/d". A local rename would have moved the
    // changed file away from "/R/a", where its upload still needs it.
    EXPECT_EQ((std::vector<std::string>{"down add-file /R/d", "down ren-file /R/y>/R/z"}), SortedCopy(f.DownList()));
    // Here the existing upload is changed in place, so the pointer kept by the test sees the
    // reset. In the case of a server delete a copy takes its place instead.
    EXPECT_EQ(0, changed->opVer) << "uploaded as a new item";
    EXPECT_EQ(-1, changed->GetVersion());
    for (const CTaskDataPtr& t : f.context.lists.down) {
        // Only the converted rename is a file addition in this list. It must carry over the id,
        // parent, versions, sha1 and size of the rename, because the download describes the
        // server's file.
        if (t->EnumTaskType != TASK_ADD_FILE) continue;
        EXPECT_EQ(5u, t->xid);
        EXPECT_EQ(1u, t->p_xid);
        EXPECT_EQ(9, t->opVer);
        EXPECT_EQ("server", t->GetSha1());
        EXPECT_EQ(6, t->GetSize());
        EXPECT_EQ(7, t->GetVersion());
    }
}

TEST(ResolvePathConflict, TasksAtThePlaceAServerRenameLeavesWaitForTheNextRound) {
    auto rename_dir = [](const std::string& from, const std::string& to) {
        auto r = std::make_shared<CRenameDir>(FromUtf8(from), FromUtf8(to));
        r->SetPath(FromUtf8(to), kRoot);
        r->xid = 9;
        return r;
    };
    auto rename_file = std::make_shared<CRenameFile>(L"/R/a.txt", L"/R/b.txt");
    rename_file->SetPath(L"/R/b.txt", kRoot);
    Fixture f;
    // "/R/g" moves to "/R/h", so the uploads and downloads at or below "/R/g" are dropped, while
    // "/R/h/m" lies at the new place and stays. "/R/K" to "/R/k" differs only in case: the old and
    // new places are the same when case is ignored, so "/R/k/z" must stay. The file rename frees
    // "/R/a.txt", which drops the addition at that path.
    f.Lists({Up(TASK_ADD_FILE, "/R/g/a"), Up(TASK_ADD_FOLDER, "/R/g/f"), Up(TASK_ADD_FILE, "/R/x")},
            {rename_dir("/R/g", "/R/h"), Down(TASK_ADD_FOLDER, "/R/g", 10), Down(TASK_ADD_FILE, "/R/g/n", 11),
             Down(TASK_ADD_FILE, "/R/h/m", 12), rename_dir("/R/K", "/R/k"), Down(TASK_ADD_FILE, "/R/k/z", 13),
             rename_file, Down(TASK_ADD_FILE, "/R/a.txt", 14)});
    f.Run<CResolvePathConfilctTaskHandler>();
    EXPECT_EQ((std::vector<std::string>{"up add-file /R/x"}), f.UpList());
    EXPECT_EQ((std::vector<std::string>{"down add-file /R/h/m", "down add-file /R/k/z", "down ren-dir /R/K>/R/k",
                                        "down ren-dir /R/g>/R/h", "down ren-file /R/a.txt>/R/b.txt"}),
              SortedCopy(f.DownList()));
}

TEST(ResolvePathConflict, PairsDoNotDependOnInputOrder) {
    // The tasks are built anew for each call, because the handler can change a task in place and a
    // second run would then start from different input.
    auto make = [](bool reversed) {
        TaskDataList up = {Up(TASK_ADD_FILE, "/R/d/a"), Up(TASK_ADD_FILE, "/R/d/b"), Up(TASK_DEL_FOLDER, "/R/e", 4),
                           Up(TASK_ADD_FILE, "/R/x")};
        // The lists hold three kinds of pairing: a server folder delete over two uploads, a local
        // folder delete over two downloads, and "/R/x" added on both sides. Several partners for
        // one folder are what could make the outcome depend on order.
        TaskDataList down = {Down(TASK_DEL_FOLDER, "/R/d", 9), Down(TASK_ADD_FILE, "/R/e/k", 8), Down(TASK_ADD_FILE, "/R/e/j", 7),
                             Down(TASK_ADD_FILE, "/R/x", 6)};
        if (reversed) {
            std::reverse(up.begin(), up.end());
            std::reverse(down.begin(), down.end());
        }
        Fixture f;
        f.Lists(up, down);
        f.Run<CResolvePathConfilctTaskHandler>();
        return std::make_pair(f.UpList(), f.DownList());
    };
    // The lists are compared unsorted, so the order of the output must match as well as its
    // content.
    EXPECT_EQ(make(false), make(true));
}

TEST(ResolveIdConflict, Table) {
    // Order counts in this table. In the second row the ids 9 and 3 come out as 3 and 9, which
    // here is also path order, and 8 and 2 as 2 and 8.
    RunListTable<CResolveIDConfilctTaskHandler>({
        {"server moved the item the local side changed", {Up(TASK_ADD_FILE, "/R/a", 5)}, {Down(TASK_ADD_FILE, "/R/b", 5)},
         {"up add-file /R/a"}, {"down add-file /R/b"}},
        {"lists end ordered by xid", {Up(TASK_ADD_FILE, "/R/b", 9), Up(TASK_ADD_FILE, "/R/a", 3)},
         {Down(TASK_DEL_FILE, "/R/y", 8), Down(TASK_DEL_FILE, "/R/x", 2)},
         {"up add-file /R/a", "up add-file /R/b"}, {"down del-file /R/x", "down del-file /R/y"}},
    });
    // The text form of a task leaves out its id, so whether the upload was cut loose from the
    // server item needs a check on the fields.
    struct Detach {
        const char* name;
        CTaskDataPtr up, down;
        bool detached;
    };
    // Only a file whose id appears at a different path on the server side is detached: 5 at "/R/a"
    // against 5 at "/R/b". Equal paths keep the id, and so do folder tasks even when their paths
    // differ.
    const std::vector<Detach> detach = {
        {"other place", Up(TASK_ADD_FILE, "/R/a", 5), Down(TASK_ADD_FILE, "/R/b", 5), true},
        {"same place", Up(TASK_ADD_FILE, "/R/a", 5), Down(TASK_ADD_FILE, "/R/a", 5), false},
        {"folder task", Up(TASK_ADD_FOLDER, "/R/a", 5), Down(TASK_ADD_FOLDER, "/R/b", 5), false},
    };
    for (const Detach& d : detach) {
        d.up->opVer = 3;
        // The cast gives null for the folder row, which has no file version to set.
        if (auto file = dynamic_cast<CAddFile*>(d.up.get())) file->version = 4;
        Fixture f;
        f.Lists({d.up}, {d.down});
        f.Run<CResolveIDConfilctTaskHandler>();
        // The test reads its own task after the run; this works because the fixture's list shares
        // it. A detached upload has id and opVer 0, the others keep 5 and 3.
        EXPECT_EQ(d.detached ? 0u : 5u, d.up->xid) << d.name;
        EXPECT_EQ(d.detached ? 0 : 3, d.up->opVer) << d.name;
    }
}
