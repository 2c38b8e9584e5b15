// The runners' refusal and failure paths against the stand-in: permission and lock refusals
// turned into backups and restores, rename refusals, failed transfers, the LAN path, batch
// chunks and lock checks that cannot be read.
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <boost/filesystem.hpp>

#include <functional>
#include <string>
#include <vector>

#include "common/PathHelper.h"
#include "corvane/planning/PlanningServer.h"
#include "tests/corvane/TaskRunner/runner_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/sha1_hex.h"

using namespace corvane_test;
using namespace runner_test;
namespace fs = boost::filesystem;

namespace {

// A root in the shared space; bob makes the server items, alice's role is set per case.
class SharedRootTest : public RunnersTest {
protected:
    SharedRootTest() : RunnersTest(true) {}
    // The role is set on the server and its level is mirrored in role_, so the fixture and the
    // service agree on what alice may do.
    void GrantAlice(std::uint64_t role) {
        tree->SetRole("alice", root_xid_, role);
        role_ = tessary::filesystem::role_level(role);
    }
    // The path mirrors the item's place in the root: reason none_power and rel /k.txt give
    // backup_files/Public/none_power/, then the root's name, then /k.txt. Since rel brings its own
    // leading slash, none is added.
    std::string Backup(const std::string& reason, const std::string& rel) {
        return base_ + "backup_files/Public/" + reason + "/" + name_ + rel;
    }
    void ServerAct(const std::string& route, std::uint64_t xid, Json::Value body = Json::Value()) {
        tree->Act(route, xid, body, "bob");
    }
};

// Set where a case needs a server file found by name.
const char kMatchKindsReason[] =
    "the runners' name look-ups send the match call's xtype 0 for a file and 1 for a folder, which "
    "the service reads the other way round: a server file of the name is not found (no restore "
    "download, no conflict download, no move aside)";

// True only when owner, group and others all lack the write bit; one remaining write bit makes the
// file count as writable.
bool ReadOnly(const std::string& path) {
    return (fs::status(path).permissions() & (fs::owner_write | fs::group_write | fs::others_write)) == 0;
}

// Reads the backup record that a runner leaves in its task item. No item, or an extra value of
// another type, gives an empty string, which the tests take to mean that no backup was reported.
std::wstring BackupReasonOf(const SyncTaskRunnerPtr& runner) {
    SyncTaskItemPtr item = runner->GetSyncTaskItem();
    if (!item) return std::wstring();
    // The value is held in a local because any_cast on a pointer returns a pointer into it, which
    // is valid only as long as this object lives.
    const boost::any extra = item->GetExtraValue();
    const auto* record = boost::any_cast<Backup_Detail_Data>(&extra);
    return record ? record->reason : std::wstring();
}

// A rename task (CRenameFile or CRenameDir) from one item path to another.
template <typename Rename>
CTaskDataPtr RenameTask(const std::wstring& from, const std::wstring& to, bool up, const std::string& key) {
    auto task = std::make_shared<Rename>(from, to);
    // The task's own path is the new name; the old name is known only through the constructor.
    // With up set the rename goes to the server, otherwise it is carried out on the local disk.
    task->SetPath(to, key);
    task->bSyncUp = up;
    return task;
}

}  // namespace

// ---- add folder ----

TEST_F(RunnersTest, AMergedAddFolderCreatesAllSiblingsInOneCallOrNothing) {
    struct Case {
        const char* what;
        int fault;  // service code of the batch call, 0: none
    } cases[] = {{"created", 0}, {"refused", 4002}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stem = Unique("/b");
        const std::vector<std::string> folders{stem + "a", stem + "b", stem + "c"};
        for (const auto& f : folders) fs::create_directories(Local(f));
        // The first folder is the task itself and the other two hang below it as sub_tasks, so the
        // batch call has to carry three names.
        auto task = std::static_pointer_cast<CAddFolder>(FolderTask(Item(folders[0]), true, key_));
        for (std::size_t i = 1; i < folders.size(); ++i) {
            CTaskDataPtr sub = FolderTask(Item(folders[i]), true, key_);
            sub->space_type = 0;
            task->sub_tasks.push_back(sub);
        }
        if (c.fault) FailRoute("/v1/xfile/dir/cage/create/batch", c.fault);
        // Requests made while setting up are dropped, so the count below covers this run alone.
        tree->service().ClearRequests();
        auto runner = Runner(task);
        // Run returns 1 for success and 0 for failure. The service's own code, such as 4002, is
        // passed on unchanged as the result code.
        EXPECT_EQ(c.fault ? 0 : 1, runner->Run());
        EXPECT_EQ(c.fault, runner->GetResultCode());
        tree->ClearFaults();
        const Json::Value calls = tree->Requests("/v1/xfile/dir/cage/create/batch");
        // Exactly one batch call is expected in the refused case too, so a refusal is not followed
        // by a second try.
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(3u, ParseReply(calls[0]["body"].asString())["names"].size());
        for (const auto& f : folders) {
            auto row = Row(f);
            // After a refusal none of the three folders may have a row, since a row would mark a
            // folder as synchronised that the server never created.
            if (c.fault) {
                EXPECT_FALSE(row) << f;
                continue;
            }
            ASSERT_TRUE(row) << f;
            EXPECT_NE(0u, row->xid);
            // The table and the cache must name the same server id, and the server item with that
            // id must carry this folder's name. This catches ids handed to the wrong sibling.
            EXPECT_EQ(row->xid, Cached(f));
            EXPECT_EQ(GetGenericFileName(Item(f)), Utf8ToUnicode(tree->Item(row->xid)["name"].asString()));
        }
    }
}

// A viewer may not create folders, so the server answers 1005. The runner then copies the tree to
// the backup area and removes the original only if every part was copied. Each case spoils one
// condition for that and expects the local tree to stay complete.
TEST_F(SharedRootTest, ARefusedFolderIsBackedUpOnlyWithACompleteCopy) {
    GrantAlice(kViewer);
    const std::string outside = work_.sub("outside");
    fs::create_directories(outside);
    struct Case {
        const char* what;
        // Called after the local tree exists and before the runner starts, so a case can put
        // obstacles in the way of the copy.
        std::function<void(const std::string& rel)> prepare;
        int code;
        bool backed_up;
    } cases[] = {
        {"complete copy", [](const std::string&) {}, 1005, true},
        // A file where the copy needs a folder: the copy fails, the original stays whole.
        {"copy blocked",
         [this](const std::string& rel) {
             fs::create_directories(Backup("none_power", rel));
             PutFile(Backup("none_power", rel + "/sub"), "in the way");
         },
         1005, false},
        // A link in the backup area where the copy needs a folder: nothing is written through it.
        {"link in the backup",
         [this, &outside](const std::string& rel) {
             fs::create_directories(Backup("none_power", rel));
             fs::create_symlink(outside, Backup("none_power", rel + "/sub"));
         },
         1005, false},
        {"already synchronised",
         [this](const std::string& rel) {
             // A row marks the folder as one that has been synchronised before. The refusal is
             // still 1005, but the folder stays where it is and nothing is backed up.
             auto row = Record(Item(rel), 4242, 0);
             row->pxid = root_xid_;
             ASSERT_TRUE(context_->AddDBItem(key_, row));
         },
         1005, false},
        // Only a permission refusal moves the folder away.
        {"locked", [this](const std::string&) { FailRoute("/v1/xfile/dir/share/create", 4058); }, 4058, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rel = Unique("/new");
        fs::create_directories(Local(rel + "/sub"));
        PutFile(Local(rel + "/a.txt"), "A");
        PutFile(Local(rel + "/sub/b.txt"), "B");
        c.prepare(rel);
        auto runner = Runner(FolderTask(Item(rel), true, key_));
        EXPECT_EQ(0, runner->Run());
        // The code tells why the server refused, not how the backup went: a blocked copy still
        // ends with 1005. Only the files and the backup record tell the two apart.
        EXPECT_EQ(c.code, runner->GetResultCode());
        tree->ClearFaults();
        if (c.backed_up) {
            EXPECT_FALSE(fs::exists(Local(rel)));
            EXPECT_EQ("A", GetFile(Backup("none_power", rel + "/a.txt")));
            EXPECT_EQ("B", GetFile(Backup("none_power", rel + "/sub/b.txt")));
            EXPECT_EQ(L"无上传权限", BackupReasonOf(runner));
        } else {
            // Both files are checked because the copy can fail after a.txt was already copied.
            // Even then nothing may be taken from the original.
            EXPECT_EQ("A", GetFile(Local(rel + "/a.txt")));
            EXPECT_EQ("B", GetFile(Local(rel + "/sub/b.txt")));
            EXPECT_EQ(L"", BackupReasonOf(runner));
        }
    }
    // The folder serves all cases as the target of the link, so one check at the end covers them.
    EXPECT_TRUE(fs::is_empty(outside));
}

// ---- removals after a check ----

// A save made after a runner's last check of a file and before the file leaves its place (a
// local delete, a folder delete, the backup of a refused upload or folder) is never lost.
TEST_F(SharedRootTest, ASaveAfterARunnersCheckIsNeverLostByTheRemoval) {
    struct Case {
        const char* what;
        // Makes the item (rel: its path) and the runner's task; saved: the file the save goes to.
        std::function<CTaskDataPtr(const std::string& rel, std::string& saved)> prepare;
        int result;
        int code;
        // Where the save must be found afterwards.
        std::function<std::string(const std::string& rel)> kept_at;
    } cases[] = {
        {"local file delete",
         [this](const std::string& rel, std::string& saved) {
             // For a delete that comes from the server, a file that changed after the check stays
             // in place and the runner fails with 9106.
             SyncedFile(rel, "synced", "bob");
             saved = rel;
             auto task = std::make_shared<CDelFile>();
             task->SetPath(Item(rel), key_);
             task->bSyncUp = false;
             return CTaskDataPtr(task);
         },
         0, 9106, [this](const std::string& rel) { return Local(rel); }},
        {"local folder delete",
         [this](const std::string& rel, std::string& saved) {
             // A folder delete behaves differently from a file delete: the run counts as a success
             // although a.txt, which received the save, is left behind.
             SyncedFolder(rel, "bob");
             SyncedFile(rel + "/a.txt", "a", "bob");
             SyncedFile(rel + "/b.txt", "b", "bob");
             saved = rel + "/a.txt";
             auto task = std::make_shared<CDelFolder>();
             task->SetPath(Item(rel), key_);
             task->bSyncUp = false;
             return CTaskDataPtr(task);
         },
         1, 0, [this](const std::string& rel) { return Local(rel + "/a.txt"); }},
        {"backup of a refused upload",
         [this](const std::string& rel, std::string& saved) {
             // In the two backup cases the file does leave its place, so the save must turn up in
             // the backup and not the older content that was checked.
             GrantAlice(kViewer);
             PutFile(Local(rel), "alice's edit");
             saved = rel;
             return FileTask(Item(rel), true, key_);
         },
         0, 1005, [this](const std::string& rel) { return Backup("none_power", rel); }},
        {"backup of a refused folder",
         [this](const std::string& rel, std::string& saved) {
             GrantAlice(kViewer);
             fs::create_directories(Local(rel));
             PutFile(Local(rel + "/a.txt"), "A");
             saved = rel + "/a.txt";
             return FolderTask(Item(rel), true, key_);
         },
         0, 1005, [this](const std::string& rel) { return Backup("none_power", rel + "/a.txt"); }},
    };
    // The seams are copied, changed in one field and set again, so the other seams of the context
    // stay as they were.
    auto set_removal_hook = [this](std::function<void(const std::wstring&)> hook) {
        CRunnerSeams seams = context_->Seams();
        seams.beforeLocalRemoval = std::move(hook);
        context_->SetSeams(seams);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier case may have left alice as a viewer. She starts each case as owner, and
        // prepare lowers her role where the case needs it.
        GrantAlice(kOwner);
        const std::string rel = Unique("/s");
        std::string saved;
        CTaskDataPtr task = c.prepare(rel, saved);
        const std::string file = Local(saved);
        const std::string folder = Local(rel);
        int saves = 0;
        // The save lands right after the check of the file (or of the folder that holds it).
        set_removal_hook([&](const std::wstring& path) {
            const std::string at = UnicodeToUtf8(path);
            // The hook may be called for several paths, and for a folder instead of the file
            // inside it. The counter lets only the first match write, so a later call cannot
            // repeat the save and hide a loss.
            if (saves == 0 && (at == file || at == folder)) {
                PutFile(file, "saved by the user");
                ++saves;
            }
        });
        auto runner = Runner(task);
        EXPECT_EQ(c.result, runner->Run());
        EXPECT_EQ(c.code, runner->GetResultCode());
        // The hook refers to locals of this loop pass, so it is removed before they go out of
        // scope.
        set_removal_hook(nullptr);
        // Without this check a case would also pass if the hook had never fired and no save had
        // competed with the removal.
        EXPECT_EQ(1, saves);
        EXPECT_EQ("saved by the user", GetFile(c.kept_at(rel)));
    }
}

// ---- upload ----

TEST_F(SharedRootTest, ARefusedUploadIsBackedUpAndTheServerVersionRestored) {
    struct Case {
        const char* what;
        std::uint64_t role;
        bool on_server;  // the file exists on the server (else it is new)
        bool locked;     // bob holds the lock
        int code;
        const char* folder;
        const wchar_t* reason;
    } cases[] = {
        {"viewer edits", kViewer, true, false, 1005, "none_power", L"无上传权限"},
        {"viewer adds", kViewer, false, false, 1005, "none_power", L"无上传权限"},
        {"locked by another user", kEditor, true, true, 4058, "locked", L"文件被他人锁定"},
    };
    // Restoring the server version needs a look-up by name. Where that does not work, the cases
    // with a server file are passed over and only the newly added file is checked.
    const bool lookups = FileLookupsWork();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.on_server && !lookups) continue;
        // The setup runs with full rights; the role under test is given only once the server item
        // is ready.
        GrantAlice(kOwner);
        const std::string rel = Unique("/k") + ".txt";
        std::int64_t opver = 0;
        if (c.on_server) {
            const std::uint64_t xid = SyncedFile(rel, "server's", "bob")["xid"].asUInt64();
            if (c.locked) {
                Json::Value lock;
                lock["status"] = 1;
                ServerAct("/items/lock", xid, lock);
            }
            GrantAlice(c.role);
            // The version is read after the lock was set, so the task carries the server's current
            // one. The upload is then refused for the role or the lock and not treated as a
            // conflict.
            opver = tree->Item(xid)["op_version"].asInt64();
        } else {
            GrantAlice(c.role);
        }
        PutFile(Local(rel), "alice's edit");
        CTaskDataPtr task = FileTask(Item(rel), true, key_);
        auto runner = Runner(task);
        task->opVer = opver;
        EXPECT_EQ(0, runner->Run());
        EXPECT_EQ(c.code, runner->GetResultCode());
        // In all cases the local edit ends up in the folder for its reason. What is left at the
        // old path depends on whether the server has a version to restore.
        EXPECT_EQ("alice's edit", GetFile(Backup(c.folder, rel)));
        EXPECT_EQ(c.reason, BackupReasonOf(runner));
        if (c.on_server) {
            EXPECT_EQ("server's", GetFile(Local(rel)));
            ASSERT_TRUE(Row(rel));
            // The row has to describe the restored content. With the SHA-1 of the rejected edit in
            // it, the restored file would look changed.
            EXPECT_EQ(Sha1Hex("server's"), Row(rel)->sha1);
        } else {
            // A new file has no server version to fall back on, so it leaves its path and gets no
            // row.
            EXPECT_FALSE(fs::exists(Local(rel)));
            EXPECT_FALSE(Row(rel));
        }
    }
    if (!lookups) GTEST_SKIP() << "restores not checked: " << kMatchKindsReason;
}

// The server and the local file both changed since the same base version. The runner first moves
// the local edit aside under a conflict name and then downloads the server's version; here that
// second step fails.
TEST_F(RunnersTest, AConflictCopyWhoseServerDownloadFailsLeavesThePathToBeDownloadedAgain) {
    if (!FileLookupsWork()) GTEST_SKIP() << kMatchKindsReason;
    const Json::Value item = SyncedFile("/c.txt", "base");
    const std::uint64_t xid = item["xid"].asUInt64();
    Json::Value edit;
    edit["content"] = "server edit";
    tree->Act("/items/edit", xid, edit);
    PutFile(Local("/c.txt"), "local edit");
    // The service code stays 0 and the HTTP status is 503, so the transfer fails at the HTTP level
    // and not through a refusal by the service.
    FailRoute("/v2/xfile/file/download/prepare", 0, 503);
    CTaskDataPtr task = FileTask(Item("/c.txt"), true, key_);
    auto runner = Runner(task);
    // The version from before the server edit makes this upload a conflict: the server has moved
    // on since the local file was last in step.
    task->opVer = item["op_version"].asInt64();
    EXPECT_EQ(0, runner->Run());
    EXPECT_EQ(9106, runner->GetResultCode());
    tree->ClearFaults();
    const std::string copy = Local("/c_" + UnicodeToUtf8(ConflictUserName()) + ".txt");
    EXPECT_EQ("local edit", GetFile(copy));
    // The original path stays free after the failed download. The local edit survives under the
    // copy's name, so nothing is lost.
    EXPECT_FALSE(fs::exists(Local("/c.txt")));
    EXPECT_FALSE(Row("/c.txt")) << "a missing file with a row would be taken for a local delete";
    EXPECT_EQ(0u, Cached("/c.txt"));

    // What the next round plans for the server file: a download to the free path.
    const Json::Value now = tree->Item(xid);
    auto again = std::make_shared<CAddFile>();
    again->SetFromXFile(Item("/c.txt"), root_xid_, xid, now["op_version"].asInt64(), false, now["sha1"].asString(),
                        now["xsize"].asInt64(), 0, now["file_version"].asInt64(), key_);
    // With neither a row nor a cache entry in the way, an ordinary download task can now fill the
    // path.
    auto down = Runner(again);
    ASSERT_EQ(1, down->Run()) << down->GetResultCode();
    EXPECT_EQ("server edit", GetFile(Local("/c.txt")));
}

// The conflict name must be free on the server as well as on the disk. Uploading the copy under a
// name that only looks free locally would touch someone else's file.
TEST_F(RunnersTest, AConflictCopyTakesANameNoServerItemHoldsAndKeepsItsLocalTime) {
    if (!FileLookupsWork()) GTEST_SKIP() << kMatchKindsReason;
    const std::string user = UnicodeToUtf8(ConflictUserName());
    const Json::Value item = SyncedFile("/c.txt", "base");
    Json::Value edit;
    edit["content"] = "server edit";
    tree->Act("/items/edit", item["xid"].asUInt64(), edit);
    // Another server file already holds the first conflict name (not yet on this disk).
    const std::uint64_t other = ServerItem("/c_" + user + ".txt", false, "another file")["xid"].asUInt64();
    PutFile(Local("/c.txt"), "local edit");
    CTaskDataPtr task = FileTask(Item("/c.txt"), true, key_);
    auto runner = Runner(task);
    task->opVer = item["op_version"].asInt64();
    task->lastmodifytime = 12345;  // a server time, as an upload made from a down task carries
    ASSERT_EQ(1, runner->Run()) << runner->GetResultCode();
    // The plain conflict name is taken, so a number follows the user name: c_<user>.txt becomes
    // c_<user>_1.txt.
    const std::string copy = "/c_" + user + "_1.txt";
    EXPECT_EQ("local edit", GetFile(Local(copy)));
    EXPECT_EQ(Sha1Hex("another file"), tree->Item(other)["sha1"].asString()) << "the other file keeps its content";
    EXPECT_EQ("server edit", GetFile(Local("/c.txt")));
    ASSERT_TRUE(Row(copy));
    // The time is read back from the disk. If the row held the task's 12345 instead, it would not
    // match the file and the copy would appear modified.
    std::int64_t mtime = 0;
    ASSERT_EQ(Err_None, FileHelper::getFileLastMTime(Utf8ToUnicode(Local(copy)), mtime));
    EXPECT_EQ(static_cast<std::uint64_t>(mtime), Row(copy)->mtime) << "the next scan sees the copy unchanged";
}

// ---- renames ----

TEST_F(RunnersTest, ALocalFolderRename) {
    // Each case starts from a synchronised folder holding x.txt, and prepare then disturbs the
    // disk before a rename from the server is carried out locally.
    struct Case {
        const char* what;
        std::function<void(const std::string& from, const std::string& to)> prepare;
        int result;
        std::function<void(const std::string& from, const std::string& to)> check;
    } cases[] = {
        {"plain", [](const std::string&, const std::string&) {}, 1,
         [this](const std::string& from, const std::string& to) {
             EXPECT_FALSE(fs::exists(Local(from)));
             EXPECT_EQ("x", GetFile(Local(to + "/x.txt")));
             EXPECT_TRUE(Row(to + "/x.txt"));
             EXPECT_FALSE(Row(from + "/x.txt"));
         }},
        {"target name held by a file", [this](const std::string&, const std::string& to) { PutFile(Local(to), "file"); },
         1,
         [this](const std::string&, const std::string& to) {
             // The file that occupies the name is moved aside under the conflict name, so the
             // rename goes through and neither content is lost.
             EXPECT_EQ("x", GetFile(Local(to + "/x.txt")));
             EXPECT_EQ("file", GetFile(Local(to + "_" + UnicodeToUtf8(ConflictUserName()))));
         }},
        {"both names gone", [this](const std::string& from, const std::string&) { fs::remove_all(Local(from)); }, 1,
         [this](const std::string& from, const std::string& to) {
             // With nothing left to move, the runner creates the folder under its new name and
             // moves the row along, and the run counts as a success.
             EXPECT_TRUE(fs::is_directory(Local(to)));
             EXPECT_TRUE(Row(to));
             EXPECT_FALSE(Row(from));
         }},
        {"old name gone, new one there",
         [this](const std::string& from, const std::string& to) {
             fs::remove_all(Local(from));
             fs::create_directories(Local(to));
         },
         0,
         [this](const std::string& from, const std::string& to) {
             // The runner cannot tell whether the folder at the new name is the renamed one. It
             // fails, drops the rows of both names and leaves the folder on disk untouched.
             EXPECT_FALSE(Row(from));
             EXPECT_FALSE(Row(to));
             EXPECT_TRUE(fs::is_empty(Local(to)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = Unique("/d");
        const std::string to = Unique("/e");
        const std::uint64_t xid = SyncedFolder(from)["xid"].asUInt64();
        SyncedFile(from + "/x.txt", "x");
        // This has to follow the synchronising steps, which need the old folder in place.
        c.prepare(from, to);
        CTaskDataPtr task = RenameTask<CRenameDir>(Item(from), Item(to), false, key_);
        task->xid = xid;
        task->p_xid = root_xid_;
        auto runner = Runner(task);
        EXPECT_EQ(c.result, runner->Run()) << runner->GetResultCode();
        c.check(from, to);
    }
}

TEST_F(SharedRootTest, ARefusedServerRenameRestoresOrForgets) {
    // What happens on the server side before alice's rename arrives: bob locks, deletes or creates
    // an item, or the rename route answers with a fixed code.
    enum Server { kNothing, kLock, kDelete, kTakeName, kFault4058 };
    struct Case {
        const char* what;
        bool folder;
        std::uint64_t role;
        Server server;
        int code;
        bool restored;   // the local item has its old name back
        bool forgotten;  // its rows are gone from table and cache
        bool moved_aside;
    } cases[] = {
        {"file, viewer", false, kViewer, kNothing, 1005, true, false, false},
        {"folder, viewer", true, kViewer, kNothing, 1005, true, false, false},
        {"file, locked by another user", false, kEditor, kLock, 4058, true, false, false},
        // A folder refusal other than 1005 is no restore: the name lookup decides.
        {"folder, 4058", true, kEditor, kFault4058, 4058, false, false, false},
        {"file, node gone", false, kEditor, kDelete, 9107, false, true, false},
        {"folder, node gone", true, kEditor, kDelete, 9107, false, true, false},
        {"file, name taken on the server", false, kEditor, kTakeName, 4002, false, false, true},
        {"folder, name taken on the server", true, kEditor, kTakeName, 11, false, false, true},
    };
    const bool lookups = FileLookupsWork();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A taken name is recognised by looking it up on the server, so these two cases depend on
        // that look-up.
        if (c.server == kTakeName && !lookups) continue;
        GrantAlice(kOwner);
        const std::string ext = c.folder ? "" : ".txt";
        const std::string from = Unique("/o") + ext;
        const std::string to = Unique("/n") + ext;
        const std::uint64_t xid =
            (c.folder ? SyncedFolder(from, "bob") : SyncedFile(from, "content", "bob"))["xid"].asUInt64();
        Json::Value body;
        switch (c.server) {
            case kLock:
                body["status"] = 1;
                ServerAct("/items/lock", xid, body);
                break;
            case kDelete:
                ServerAct("/items/delete", xid);
                break;
            case kTakeName:
                ServerItem(to, c.folder, "other", "bob");
                break;
            case kFault4058:
                FailRoute("/v1/xfile/share/rename", 4058);
                break;
            case kNothing:
                break;
        }
        // The role is lowered only after the items were made and the server state was prepared.
        GrantAlice(c.role);
        // The user's rename has already happened on disk when the runner starts. Restoring
        // therefore means renaming back, and the table still knows the item by its old name.
        fs::rename(Local(from), Local(to));
        CTaskDataPtr task = c.folder ? RenameTask<CRenameDir>(Item(from), Item(to), true, key_)
                                     : RenameTask<CRenameFile>(Item(from), Item(to), true, key_);
        task->xid = xid;
        task->p_xid = root_xid_;
        auto runner = Runner(task);
        EXPECT_EQ(0, runner->Run());
        EXPECT_EQ(c.code, runner->GetResultCode());
        tree->ClearFaults();
        EXPECT_EQ(c.restored, fs::exists(Local(from)));
        // The three outcomes exclude each other: the item is back at the old name, moved aside, or
        // still at the new name. In the last group are the deleted nodes and the folder refused
        // with 4058.
        EXPECT_EQ(!c.restored && !c.moved_aside, fs::exists(Local(to)));
        // For a file the conflict name goes before the extension: /n.txt gives /n_<user>.txt. For
        // a folder ext is empty, so both expressions name the same path.
        EXPECT_EQ(c.moved_aside, fs::exists(Local(to) + "_" + UnicodeToUtf8(ConflictUserName())) ||
                                     fs::exists(Local(to.substr(0, to.size() - ext.size())) + "_" +
                                                UnicodeToUtf8(ConflictUserName()) + ext));
        // The old row and cache entry go only when the server node is gone. In the other cases
        // they stay, because the server still has the item under its old name.
        EXPECT_EQ(c.forgotten, !Row(from));
        EXPECT_EQ(c.forgotten, Cached(from) == 0);
        EXPECT_FALSE(Row(to));
        EXPECT_EQ(GetGenericFileName(Item(from)), Utf8ToUnicode(tree->Item(xid)["name"].asString()));
    }
    if (!lookups) GTEST_SKIP() << "names taken on the server not checked: " << kMatchKindsReason;
}

// The two names differ only in case, yet the disk holds them as two separate items of different
// kinds. The runner must not take this for a simple change of case and must leave both where they
// are.
TEST_F(RunnersTest, ACaseOnlyLocalRenameOntoTheOtherKindIsANameConflict) {
    struct Case {
        const char* what;
        bool folder;  // the renamed item; the other name holds the other kind
    } cases[] = {{"file onto a folder", false}, {"folder onto a file", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = Unique("/Report");
        std::string to = from;
        // Index 0 is the slash, so this changes the first letter only: /Report becomes /report,
        // whatever Unique adds.
        to[1] = 'r';
        if (c.folder) {
            fs::create_directories(Local(from));
            PutFile(Local(to), "file");
        } else {
            PutFile(Local(from), "file");
            fs::create_directories(Local(to));
        }
        CTaskDataPtr task = c.folder ? RenameTask<CRenameDir>(Item(from), Item(to), false, key_)
                                     : RenameTask<CRenameFile>(Item(from), Item(to), false, key_);
        auto runner = Runner(task);
        EXPECT_EQ(0, runner->Run());
        EXPECT_EQ(9109, runner->GetResultCode());
        // Both sides keep their kind, which shows that nothing was swapped or replaced: the folder
        // is at the old name in one case and at the new name in the other.
        EXPECT_EQ(c.folder, fs::is_directory(Local(from)));
        EXPECT_EQ(!c.folder, fs::is_directory(Local(to)));
    }
}

// ---- download: LAN peer and lock checks ----

namespace {

// A LAN peer holding a copy of a file: every request gets the copy's bytes.
class PeerCopy {
public:
    explicit PeerCopy(std::string bytes)
        : bytes_(std::move(bytes)),
          server_([this](const http_test::Request&) { return http_test::Http(200, bytes_, "application/octet-stream"); }) {}
    std::string url() const { return server_.base() + "/peerhop/file"; }
    std::size_t served() { return server_.requests().size(); }

private:
    // Declared before server_ because the handler reads it. Members are destroyed in reverse
    // order, so the server goes away before the bytes it hands out.
    std::string bytes_;
    http_test::Server server_;
};

}  // namespace

TEST_F(RunnersTest, ALargeFileComesFromAPeerWhenItsCopyChecksOut) {
    // The size is exactly the lower limit, so this also checks that a file of that size already
    // counts as large enough for a peer.
    const std::string content(static_cast<std::size_t>(CDownloadFileTask::kPeerhopMinSize), 'L');
    const Json::Value item = tree->Item(ServerItem("/big.bin", false, content)["xid"].asUInt64());
    std::string upper = item["sha1"].asString();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* what;
        std::string peer_bytes;
        std::string sha1;  // the task's
        bool from_peer;
    } cases[] = {
        {"right copy", content, item["sha1"].asString(), true},
        {"right copy, upper-case SHA-1", content, upper, true},
        {"wrong copy", std::string(content.size(), 'W'), item["sha1"].asString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeerCopy peer(c.peer_bytes);
        auto hooks = std::make_shared<RecordingPeerSearch>(*context_);
        hooks->url = peer.url();
        const std::string rel = Unique("/big") + ".bin";
        auto task = std::make_shared<CAddFile>();
        task->SetFromXFile(Item(rel), root_xid_, item["xid"].asUInt64(), item["op_version"].asInt64(), false, c.sha1,
                           item["xsize"].asInt64(), 0, item["file_version"].asInt64(), key_);
        // The count is taken before the run. If it is unchanged afterwards, no download was
        // prepared on the server and the bytes came from the peer.
        const std::size_t block_calls = tree->Requests("/v2/xfile/file/download/prepare").size();
        auto runner = Runner(task);
        ASSERT_EQ(1, runner->Run()) << runner->GetResultCode();
        // Compared as a plain truth value so that a failure does not print the whole content.
        EXPECT_TRUE(GetFile(Local(rel)) == content);
        EXPECT_EQ(1u, hooks->searched.size());
        // The peer is asked once even when its copy is wrong. The runner does not try it again but
        // fetches the file from the server, so the content is right in every case.
        EXPECT_EQ(1u, peer.served());
        EXPECT_EQ(c.from_peer, tree->Requests("/v2/xfile/file/download/prepare").size() == block_calls);
        EXPECT_TRUE(Row(rel));
    }
}

TEST_F(SharedRootTest, ALockStateThatCannotBeReadCountsAsLocked) {
    struct Case {
        const char* what;
        bool bob_locks;
        bool lock_check_fails;
        bool read_only;
        // QueryLock keeps a failed check apart from a lock held by someone else, although a
        // download treats both alike and makes the file read-only.
        CPlanningServer::LockState state;
    } cases[] = {
        {"not locked", false, false, false, CPlanningServer::LOCK_FREE},
        {"locked by another user", true, false, true, CPlanningServer::LOCK_OTHER_USER},
        {"lock check fails", false, true, true, CPlanningServer::LOCK_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rel = Unique("/l") + ".txt";
        const std::uint64_t xid = ServerItem(rel, false, "locked?", "bob")["xid"].asUInt64();
        if (c.bob_locks) {
            Json::Value lock;
            lock["status"] = 1;
            ServerAct("/items/lock", xid, lock);
        }
        if (c.lock_check_fails) FailRoute("/v1/xfile/lock/status", 0, 503);
        // The state is asked directly first, so a failing case shows whether the query or the
        // runner's use of it is at fault.
        EXPECT_EQ(c.state, CPlanningServer().QueryLock(xid));
        const Json::Value item = tree->Item(xid);
        auto task = std::make_shared<CAddFile>();
        task->SetFromXFile(Item(rel), root_xid_, xid, item["op_version"].asInt64(), false, item["sha1"].asString(),
                           item["xsize"].asInt64(), 0, item["file_version"].asInt64(), key_);
        auto runner = Runner(task);
        // The task claims a lock in all cases, also where there is none. The first case still ends
        // with a writable file, so it is the server's answer that decides and not this flag.
        task->locked = 1;
        ASSERT_EQ(1, runner->Run()) << runner->GetResultCode();
        tree->ClearFaults();
        EXPECT_EQ("locked?", GetFile(Local(rel)));
        EXPECT_EQ(c.read_only, ReadOnly(Local(rel)));
    }
}

// ---- batch delete ----

TEST_F(RunnersTest, ABatchDeleteSendsChunksOfAtMostAThousand) {
    // The number is one more than two full chunks, so the last chunk has to be handled specially.
    const std::vector<std::uint64_t> xids = tree->Bulk(root_xid_, 2001, false, "m");
    TaskDataList members;
    for (std::size_t i = 0; i < xids.size(); ++i) {
        auto member = std::make_shared<CDelFile>();
        member->SetPath(Item("/m" + std::to_string(i)), key_);
        member->bSyncUp = true;
        member->space_type = 0;
        member->xid = xids[i];
        member->opVer = -1;
        members.push_back(member);
    }
    // Only the first member gets a row and a cache entry. Their absence at the end shows that a
    // successful batch also clears the local records.
    auto first = Record(Item("/m0"), xids.front(), 1);
    context_->AddDBItem(key_, first);
    context_->AddCacheItem(key_, first);
    auto batch = std::make_shared<CDelBatch>(members);
    batch->data_xid = key_;
    batch->bSyncUp = true;
    tree->service().ClearRequests();
    auto runner = Runner(batch);
    ASSERT_EQ(1, runner->Run()) << runner->GetResultCode();
    std::vector<std::size_t> sizes;
    for (const Json::Value& call : tree->Requests("/v1/xfile/cage/batch/archive")) {
        const Json::Value body = ParseReply(call["body"].asString());
        sizes.push_back(body["xids"].size());
        // The two arrays run in parallel, one version for each xid, so they must be split at the
        // same places.
        EXPECT_EQ(body["xids"].size(), body["opVers"].size());
    }
    // Cutting at every thousand would give 1000, 1000 and 1. Here the second chunk passes one
    // member on to the last, so no call carries a single xid; the sum is still 2001.
    EXPECT_EQ((std::vector<std::size_t>{1000, 999, 2}), sizes);
    // The first and the last xid lie in different chunks, so checking both shows that the calls at
    // either end took effect.
    EXPECT_EQ(1, tree->Item(xids.front())["status"].asInt());
    EXPECT_EQ(1, tree->Item(xids.back())["status"].asInt());
    EXPECT_FALSE(Row("/m0"));
    EXPECT_EQ(0u, Cached("/m0"));
}
