// The same change on both sides, folder additions the last state holds, downward renames.
#include <gtest/gtest.h>

#include "common/StrHelper.h"
#include "tests/corvane/planning/planning_test_util.h"

using namespace planning_test;

namespace {

// Builds a file addition with the fields the merge compares. An xid of 0 stands for a local file
// the server has not numbered yet, and the version is the same for all.
CTaskDataPtr File(bool up, const std::string& path, std::uint64_t xid, std::int64_t size, std::uint64_t mtime,
                  const std::string& sha1, std::int64_t opver = 0) {
    CTaskDataPtr t = Task(TASK_ADD_FILE, up, path, xid, 1);
    auto& f = static_cast<CAddFile&>(*t);
    f.size = size;
    f.lastmodifytime = mtime;
    f.sha1 = sha1;
    f.opVer = opver;
    f.version = 3;
    return t;
}

}  // namespace

// Each case puts one file on the fake disk and, where given, one stored row, then merges the two
// lists. A pair with equal content settles without a transfer; with different content the upload
// stays and the download goes.
TEST(MergeSameUpDown, Table) {
    struct Case {
        const char* name;
        TaskDataList up, down;
        FakeServer::LocalFile local;
        std::string db_sha1;  // last synchronised row of /R/f, empty for none
        std::vector<std::string> want_up, want_down;
        // Looked at just in the cases whose one expected task is the upload of /R/f; elsewhere the
        // 0 has no meaning.
        std::int64_t upload_opver;
    };
    // The digest of the disk file decides, not size and time: "cc" against "bb" is an upload
    // although both agree, and "aa" against "AA" is settled although the times differ. The stored
    // row then picks the op version: a row of "bb" equals the server's digest, so the server has
    // not moved since and its 9 is used, while "old" gives 0.
    const std::vector<Case> cases = {
        {"same file added on both sides, same size and time: settled",
         {File(true, "/R/f", 0, 4, 100, "")}, {File(false, "/R/f", 5, 4, 100, "aa", 9)}, {4, 100, "aa"}, "",
         {}, {}, 0},
        {"same size and time but other content (written within one second): upload",
         {File(true, "/R/f", 0, 4, 100, "")}, {File(false, "/R/f", 5, 4, 100, "bb", 9)}, {4, 100, "cc"}, "",
         {"up add-file /R/f"}, {}, 0},
        {"other time but same content: settled",
         {File(true, "/R/f", 0, 4, 100, "")}, {File(false, "/R/f", 5, 4, 200, "AA", 9)}, {4, 100, "aa"}, "",
         {}, {}, 0},
        {"changed on both sides, server unchanged since last sync: upload with the server's op version",
         {File(true, "/R/f", 5, 4, 100, "")}, {File(false, "/R/f", 5, 6, 200, "bb", 9)}, {4, 100, "cc"}, "bb",
         {"up add-file /R/f"}, {}, 9},
        {"changed on both sides, server changed too: upload with op version 0",
         {File(true, "/R/f", 5, 4, 100, "")}, {File(false, "/R/f", 5, 6, 200, "bb", 9)}, {4, 100, "cc"}, "old",
         {"up add-file /R/f"}, {}, 0},
        {"two up tasks and one down task of one key: one match",
         {Up(TASK_DEL_FILE, "/R/x", 3), Up(TASK_DEL_FILE, "/R/x", 3)}, {Down(TASK_DEL_FILE, "/R/x", 3)}, {}, "",
         {"up del-file /R/x"}, {}, 0},
        {"unmatched tasks stay, ordered by kind and path",
         {Up(TASK_ADD_FILE, "/R/b"), Up(TASK_DEL_FILE, "/R/a")}, {Down(TASK_ADD_FILE, "/R/c", 4)}, {}, "",
         {"up del-file /R/a", "up add-file /R/b"}, {"down add-file /R/c"}, 0},
        {"empty down list: nothing changes", {Up(TASK_ADD_FILE, "/R/b"), Up(TASK_DEL_FILE, "/R/a")}, {}, {}, "",
         {"up add-file /R/b", "up del-file /R/a"}, {}, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.server->files["/sync/private_box/R/f"] = c.local;
        if (!c.db_sha1.empty()) {
            auto row = Rec("/R/f", 1, 5);
            row->sha1 = c.db_sha1;
            f.runner->rows["/r/f"] = row;
        }
        // With an empty down list even the sorting is left out, so the last case expects its
        // upward tasks in input order.
        f.Lists(c.up, c.down);
        EXPECT_EQ(0, f.Run<CMergeSameUpDownTaskHandler>()) << c.name;
        EXPECT_EQ(c.want_up, f.UpList()) << c.name;
        EXPECT_EQ(c.want_down, f.DownList()) << c.name;
        // The upload must describe the disk file and the server's object together: digest "cc" and
        // size 4 from the disk, xid 5 from the downward task, even where the upward task came in
        // with xid 0.
        if (c.want_up.size() == 1 && c.want_up[0] == "up add-file /R/f") {
            const CTaskData& t = *f.context.lists.up[0];
            EXPECT_EQ(c.upload_opver, t.opVer) << c.name;
            EXPECT_EQ("cc", t.GetSha1()) << c.name;
            EXPECT_EQ(4, t.GetSize()) << c.name;
            EXPECT_EQ(5u, t.xid) << c.name;
        } else if (c.want_up.empty() && !c.up.empty()) {
            // The settled cases start without a stored row, so the row and the cache entry found
            // here were written by the handler.
            EXPECT_TRUE(f.runner->rows.count("/r/f")) << c.name;
            CItemLocator at{kRoot, L"/R/f", 0};
            EXPECT_TRUE(f.runner->GetCacheItem(&at)) << c.name;
        }
    }
}

// One pair of folder deletes must clear the whole subtree from the rows and the cache.
TEST(MergeSameUpDown, DeleteOnBothSidesRemovesRowsAndCache) {
    Fixture f;
    f.runner->Cache(Rec("/R/d", 0, 2));
    f.runner->Cache(Rec("/R/d/x", 1, 3));
    f.runner->rows["/r/d"] = Rec("/R/d", 0, 2);
    f.runner->rows["/r/d/x"] = Rec("/R/d/x", 1, 3);
    // Starts with the same letters as /r/d but is not inside it, so this is the one row that must
    // remain.
    f.runner->rows["/r/dx"] = Rec("/R/dx", 1, 4);
    f.Lists({Up(TASK_DEL_FOLDER, "/R/d", 2)}, {Down(TASK_DEL_FOLDER, "/R/d", 2)});
    f.Run<CMergeSameUpDownTaskHandler>();
    EXPECT_TRUE(f.UpList().empty());
    EXPECT_TRUE(f.DownList().empty());
    EXPECT_EQ(1u, f.runner->rows.size());
    CItemLocator at{kRoot, L"/R/d/x", 0};
    EXPECT_FALSE(f.runner->GetCacheItem(&at));
}

// The user name and the number go between the base name and the extension, which keeps the file
// type. A number of 0 is left out, and the second call replaces what the first one put into out.
TEST(MergeSameUpDown, ConflictItemPath) {
    std::wstring out;
    CMergeSameUpDownTaskHandler::MakeConflictItemPath(2, out, L"/docs/plan.txt", L"alice");
    EXPECT_EQ(L"/docs/plan_alice_2.txt", out);
    CMergeSameUpDownTaskHandler::MakeConflictItemPath(0, out, L"/docs/plan.txt", L"alice");
    EXPECT_EQ(L"/docs/plan_alice.txt", out);
}

// A folder addition is dropped only when the last state has a folder at that path; a file there
// means the kind has changed and the task is still needed.
TEST(RemoveExistAdd, Table) {
    struct Case {
        const char* name;
        // Null leaves the cache empty for the case.
        xfile_ptr cached;
        TaskDataList up;
        std::vector<std::string> want;
        bool row_written;
    };
    const std::vector<Case> cases = {
        {"folder already in the last state: dropped, row written", Rec("/R/d", 0, 2), {Up(TASK_ADD_FOLDER, "/R/d")}, {}, true},
        {"folder missing from the last state: kept", nullptr, {Up(TASK_ADD_FOLDER, "/R/d")}, {"up add-dir /R/d"}, false},
        {"a file there (replaced by a folder): kept", Rec("/R/d", 1, 2), {Up(TASK_ADD_FOLDER, "/R/d")}, {"up add-dir /R/d"}, false},
        {"files are never dropped", Rec("/R/d", 1, 2), {Up(TASK_ADD_FILE, "/R/d")}, {"up add-file /R/d"}, false},
        {"empty entries go", nullptr, {nullptr, Up(TASK_DEL_FILE, "/R/x"), nullptr}, {"up del-file /R/x"}, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        if (c.cached) f.runner->Cache(c.cached);
        // The downward task is the same in each case and must survive, even when the upward task
        // with its path is dropped.
        f.Lists(c.up, {Down(TASK_ADD_FOLDER, "/R/d", 2)});
        EXPECT_EQ(0, f.Run<CRemoveExistAddTaskHandler>()) << c.name;
        EXPECT_EQ(c.want, f.UpList()) << c.name;
        EXPECT_EQ(1u, f.DownList().size()) << c.name;
        EXPECT_EQ(c.row_written, f.runner->rows.count("/r/d") == 1) << c.name;
    }
    // Both pointers are null, so there is no last state to compare with. The empty entry stays
    // too, which is why the count remains 2.
    CTaskHandleContext alone(nullptr, nullptr, false);
    alone.lists.up = {nullptr, Up(TASK_ADD_FOLDER, "/R/d")};
    CRemoveExistAddTaskHandler handler(&alone);
    handler.Handle();
    EXPECT_EQ(2u, alone.lists.up.size()) << "without a runner context nothing changes";
}

TEST(RenameDown, Table) {
    auto with_sha = [](const char* sha1, CTaskDataPtr t) {
        static_cast<CAddFile&>(*t).sha1 = sha1;
        return t;
    };
    // A digest that differs from that of the paired delete, so the file counts as changed and not
    // just renamed.
    auto moved_sha = [&](CTaskDataPtr t) { return with_sha("other", t); };
    // A delete and an addition become a rename when they are the only two tasks of one xid, stay
    // in one folder and, for files, have the same digest whatever its letter case. Thus xid 5 from
    // /R/old to /R/new is a rename, but a third task with xid 5 leaves all three as they were.
    // With a folder rename, additions below the new path must come after it, because their folder
    // does not exist under that name before.
    RunListTable<CRenameDownTaskHandler>({
        {"file renamed in its folder; the local traces of the same rename go",
         {Up(TASK_ADD_FILE, "/R/new"), Up(TASK_DEL_FILE, "/R/old"), Up(TASK_ADD_FILE, "/R/keep")},
         {Down(TASK_DEL_FILE, "/R/old", 5, 1), Down(TASK_ADD_FILE, "/R/new", 5, 1)},
         {"up add-file /R/keep"}, {"down ren-file /R/old>/R/new"}},
        {"moved to another folder: both stay",
         {}, {Down(TASK_DEL_FILE, "/R/a/f", 5, 2), Down(TASK_ADD_FILE, "/R/b/f", 5, 3)},
         {}, {"down del-file /R/a/f", "down add-file /R/b/f"}},
        {"renamed and changed: both stay",
         {}, {Down(TASK_DEL_FILE, "/R/old", 5, 1), moved_sha(Down(TASK_ADD_FILE, "/R/new", 5, 1))},
         {}, {"down del-file /R/old", "down add-file /R/new"}},
        {"the same digest written in capitals: a rename",
         {}, {with_sha("ab12", Down(TASK_DEL_FILE, "/R/old", 5, 1)), with_sha("AB12", Down(TASK_ADD_FILE, "/R/new", 5, 1))},
         {}, {"down ren-file /R/old>/R/new"}},
        {"folder renamed: deletions below the old path go, additions below the new path move behind",
         {Up(TASK_ADD_FILE, "/R/B/x"), Up(TASK_DEL_FILE, "/R/A/x")},
         {Down(TASK_ADD_FILE, "/R/B/x", 9, 6), Down(TASK_DEL_FOLDER, "/R/A", 6, 1), Down(TASK_ADD_FOLDER, "/R/B", 6, 1),
          Down(TASK_DEL_FILE, "/R/A/x", 9, 6), Down(TASK_ADD_FILE, "/R/z", 3, 1)},
         {}, {"down add-file /R/z", "down ren-dir /R/A>/R/B", "down add-file /R/B/x"}},
        {"three tasks of one xid: no rename",
         {}, {Down(TASK_DEL_FILE, "/R/a", 5, 1), Down(TASK_ADD_FILE, "/R/b", 5, 1), Down(TASK_ADD_FILE, "/R/c", 5, 1)},
         {}, {"down del-file /R/a", "down add-file /R/b", "down add-file /R/c"}},
        {"other tasks come out in xid order",
         {}, {Down(TASK_ADD_FILE, "/R/b", 9, 1), Down(TASK_ADD_FILE, "/R/a", 2, 1)},
         {}, {"down add-file /R/a", "down add-file /R/b"}},
    });
}

// The stored row at the new path has xid 8 while the pair has 5, so the name belongs to another
// item and the delete and the addition must stay apart.
TEST(RenameDown, AnotherItemAtTheNewPathIsNoRename) {
    Fixture f;
    f.runner->rows["/r/old"] = Rec("/R/old", 1, 5);
    f.runner->rows["/r/new"] = Rec("/R/new", 1, 8);
    f.Lists({}, {Down(TASK_DEL_FILE, "/R/old", 5, 1), Down(TASK_ADD_FILE, "/R/new", 5, 1)});
    f.Run<CRenameDownTaskHandler>();
    EXPECT_EQ((std::vector<std::string>{"down del-file /R/old", "down add-file /R/new"}), f.DownList());
}

// The spelling on the disk decides: "Doc" means the local side has done the rename already, so no
// task is left and just the stored path is updated.
TEST(RenameDown, SameRenameOnBothSidesNeedsNoTask) {
    // The local side already shows the new name (a case-only rename is not reported locally).
    for (int kind : {TASK_ADD_FILE, TASK_ADD_FOLDER}) {
        Fixture f;
        const int del = kind == TASK_ADD_FILE ? TASK_DEL_FILE : TASK_DEL_FOLDER;
        // Row keys are lowercase, so the old and the new spelling share the key "/r/doc" and the
        // change shows in the path inside the record.
        f.runner->rows["/r/doc"] = Rec("/R/doc", kind == TASK_ADD_FILE ? 1 : 0, 5);
        if (kind == TASK_ADD_FOLDER) f.runner->rows["/r/doc/in"] = Rec("/R/doc/in", 1, 6);
        f.server->entries.insert("/sync/private_box/R/Doc");
        f.Lists({}, {Down(del, "/R/doc", 5, 1), Down(kind, "/R/Doc", 5, 1)});
        f.Run<CRenameDownTaskHandler>();
        EXPECT_TRUE(f.DownList().empty()) << kind;
        // Must stop the test when the row is missing, since the index on the next line would
        // insert a null record and then read through it.
        ASSERT_TRUE(f.runner->rows.count("/r/doc")) << kind;
        EXPECT_EQ(L"/R/Doc", f.runner->rows["/r/doc"]->path) << kind;
        // For a folder, the row of the item inside has to outlive the rename; for a file there was
        // no such row, and none may appear.
        EXPECT_EQ(kind == TASK_ADD_FOLDER, f.runner->rows.count("/r/doc/in") == 1) << kind;
    }
    // The opposite case: the disk still has the old spelling, so the two tasks are joined into a
    // rename that has to be carried out.
    Fixture f;
    f.server->entries.insert("/sync/private_box/R/doc");
    f.Lists({}, {Down(TASK_DEL_FILE, "/R/doc", 5, 1), Down(TASK_ADD_FILE, "/R/Doc", 5, 1)});
    f.Run<CRenameDownTaskHandler>();
    EXPECT_EQ((std::vector<std::string>{"down ren-file /R/doc>/R/Doc"}), f.DownList()) << "not yet renamed locally";
}
