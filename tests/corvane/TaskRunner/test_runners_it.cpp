// The runners against the stand-in service, over a real account database: main paths,
// refusals and the mends of the local-data rules.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/corvane/TaskRunner/runner_fixture.h"
#include "tests/support/sha1_hex.h"

using namespace corvane_test;
using namespace runner_test;
using tessary::filesystem::directory_tree;
using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

// The download task is built from the row the upload left, so the second half shows that the row
// holds enough (xid, op version, sha1, version) to fetch the content again under another local
// path.
TEST_F(RunnersTest, UploadRecordsTheNewFileAndDownloadBringsItBack) {
    PutFile(Local("/a.txt"), "hello");
    auto up = Runner(FileTask(Item("/a.txt"), true, key_));
    ASSERT_EQ(1, up->Run()) << up->GetResultCode();
    xfile_ptr row = Row("/a.txt");
    ASSERT_TRUE(row);
    EXPECT_NE(0u, row->xid);
    EXPECT_EQ(5u, row->size);
    // The row and the cache tree must name the same item, because a later upload into a folder
    // looks for its parent in the cache.
    EXPECT_EQ(row->xid, context_->GetCacheItemXid(key_, Item("/a.txt")));

    auto task = std::make_shared<CAddFile>();
    // The 5 is the byte length of "hello", the same size the row was checked for above.
    task->SetFromXFile(Item("/b.txt"), root_xid_, row->xid, row->opver, false, row->sha1, 5, 0, row->version, key_);
    auto down = Runner(task);
    ASSERT_EQ(1, down->Run()) << down->GetResultCode();
    EXPECT_EQ("hello", GetFile(Local("/b.txt")));
    EXPECT_TRUE(Row("/b.txt"));
}

// The folder exists on disk only: it gets neither a row nor a cache entry here. The upload then
// has no parent id to create the file under and must fail instead of choosing another place.
TEST_F(RunnersTest, UploadWithoutACachedParentFailsWith9107) {
    boost::filesystem::create_directories(Local("/nofolder"));
    PutFile(Local("/nofolder/a.txt"), "x");
    auto up = Runner(FileTask(Item("/nofolder/a.txt"), true, key_));
    EXPECT_EQ(0, up->Run());
    EXPECT_EQ(9107, up->GetResultCode());
}

TEST_F(RunnersTest, AHeldFileIsUploadedFromAUniqueCopyThatIsRemovedAfterwards) {
    PutFile(Local("/held.txt"), "held content");
    // The open descriptor is what makes the file held. It has to stay open for the whole run, or
    // the upload could read the file directly and the copy would not be exercised.
    int fd = ::open(Local("/held.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto up = Runner(FileTask(Item("/held.txt"), true, key_));
    // The outcome is stored first so that the descriptor is closed before the ASSERT, which
    // returns from the function when it fails.
    const bool ok = up->Run() == 1;
    ::close(fd);
    ASSERT_TRUE(ok) << up->GetResultCode();
    EXPECT_TRUE(boost::filesystem::is_empty(base_ + ".corvo/cache/")) << "no copy is left behind";
    // "held content" has 12 bytes, so the row describes the whole original file although the bytes
    // were sent from a copy.
    EXPECT_EQ(12u, Row("/held.txt")->size);
}

TEST_F(RunnersTest, AddFolderUpAndDown) {
    boost::filesystem::create_directories(Local("/up"));
    auto up = Runner(FolderTask(Item("/up"), true, key_));
    ASSERT_EQ(1, up->Run()) << up->GetResultCode();
    ASSERT_TRUE(Row("/up"));
    EXPECT_NE(0u, Row("/up")->xid);

    // Neither /down nor /down/deep exists locally, so the runner has to make the missing parent as
    // well. The two ids are set by hand; the downward run gets them from the task, not from a
    // server item made here.
    CTaskDataPtr folder = FolderTask(Item("/down/deep"), false, key_);
    folder->xid = 777;
    folder->p_xid = 776;
    auto down = Runner(folder);
    ASSERT_EQ(1, down->Run());
    EXPECT_TRUE(boost::filesystem::is_directory(Local("/down/deep")));
    EXPECT_TRUE(Row("/down/deep"));
}

TEST_F(RunnersTest, AddFolderUpAdoptsTheServerFolderOfThatName) {
    // The service answers 11 (the folder exists) for a folder made elsewhere in the meantime.
    const std::uint64_t xid = ServerItem("/both", true)["xid"].asUInt64();
    boost::filesystem::create_directories(Local("/both"));
    auto up = Runner(FolderTask(Item("/both"), true, key_));
    ASSERT_EQ(1, up->Run()) << up->GetResultCode();
    ASSERT_TRUE(Row("/both"));
    // Both the row and the cache must take the id of the existing server folder. With any other
    // id, what is later put into the folder would go to the wrong parent.
    EXPECT_EQ(xid, Row("/both")->xid);
    EXPECT_EQ(xid, context_->GetCacheItemXid(key_, Item("/both")));
}

TEST_F(RunnersTest, AFolderBatchIsRecordedAlsoWhereARowOfAFolderTheServerRemovedRemains) {
    // The server removed /again; the local side makes it again together with a new sibling.
    xfile_ptr old = Record(Item("/again"), 999, 0);
    old->pxid = root_xid_;
    // The stale row with id 999 is stored before the run, so writing the batch meets an existing
    // row for /again and none for /fresh. That clash must not lose either of the two rows.
    ASSERT_TRUE(context_->AddDBItem(key_, old));
    boost::filesystem::create_directories(Local("/again"));
    boost::filesystem::create_directories(Local("/fresh"));
    CTaskDataPtr batch = FolderTask(Item("/again"), true, key_);
    // One runner handles both folders: the first task carries its sibling in sub_tasks. The cast
    // relies on FolderTask handing out a CAddFolder.
    static_cast<CAddFolder&>(*batch).sub_tasks.push_back(FolderTask(Item("/fresh"), true, key_));
    auto up = Runner(batch);
    ASSERT_EQ(1, up->Run()) << up->GetResultCode();
    ASSERT_TRUE(Row("/again"));
    ASSERT_TRUE(Row("/fresh"));
    // An id of 999 would mean that the old row survived; the folder made again on the server has a
    // new id.
    EXPECT_NE(999u, Row("/again")->xid);
    EXPECT_NE(0u, Row("/fresh")->xid);
}

// A rename leaves the modification time and content of the file on disk untouched, so the row that
// moves to the new path must still describe that same file.
TEST_F(RunnersTest, ADownLocalRenameKeepsTheRowsLocalTimeAndSize) {
    SyncedFile("/r1.txt", "renamed here");
    xfile_ptr before = Row("/r1.txt");
    ASSERT_TRUE(before);
    auto down = std::make_shared<CRenameFile>(Item("/r1.txt"), Item("/r2.txt"));
    down->SetPath(Item("/r2.txt"), key_);
    down->bSyncUp = false;
    down->xid = before->xid;
    down->p_xid = root_xid_;
    // The task's time is moved 1000 away from the row's, so that copying it into the new row would
    // make the mtime check fail.
    down->lastmodifytime = before->mtime + 1000;  // the server's time of the file
    auto runner = Runner(down);
    ASSERT_EQ(1, runner->Run());
    xfile_ptr after = Row("/r2.txt");
    ASSERT_TRUE(after);
    EXPECT_EQ(before->mtime, after->mtime);
    EXPECT_EQ(before->size, after->size);
}

// The task offers the synced content under a newer op version, 99, while the file on disk no
// longer matches its row. The runner has to see that mismatch and give up with 9106 before it
// replaces anything.
TEST_F(RunnersTest, ADownloadDoesNotOverwriteOrRecordALocalEdit) {
    Json::Value item = SyncedFile("/e.txt", "original");
    PutFile(Local("/e.txt"), "edited locally");
    auto task = std::make_shared<CAddFile>();
    // The 8 is the length of "original", the content the server still holds.
    task->SetFromXFile(Item("/e.txt"), root_xid_, item["xid"].asUInt64(), 99, false, item["sha1"].asString(), 8, 0,
                       item["file_version"].asInt64(), key_);
    auto down = Runner(task);
    EXPECT_EQ(0, down->Run());
    EXPECT_EQ(9106, down->GetResultCode());
    EXPECT_EQ("edited locally", GetFile(Local("/e.txt")));
}

// Both deletes report success, though only one removes a file: a changed file is not a failure, it
// just stays on disk. The row goes in both cases, so nothing claims any longer that the path is
// synchronised.
TEST_F(RunnersTest, ALocalDeleteKeepsAnEditedFileAndForgetsItsRow) {
    SyncedFile("/keep.txt", "one");
    SyncedFile("/gone.txt", "two");
    // The edit also changes the length, from 3 to 11 bytes, so it differs from the row even if
    // both writes fall on the same file time.
    PutFile(Local("/keep.txt"), "one, edited");
    for (const char* rel : {"/keep.txt", "/gone.txt"}) {
        auto task = std::make_shared<CDelFile>();
        task->SetPath(Item(rel), key_);
        // With bSyncUp false the delete came from the server, and the runner applies it to the
        // local disk.
        task->bSyncUp = false;
        auto del = Runner(task);
        EXPECT_EQ(1, del->Run()) << rel;
        EXPECT_FALSE(Row(rel)) << rel;
    }
    EXPECT_TRUE(boost::filesystem::exists(Local("/keep.txt")));
    EXPECT_FALSE(boost::filesystem::exists(Local("/gone.txt")));
}

// Two equal trees are deleted and differ in one edited file. In /gone both files match their rows
// and the whole tree goes. In /kept the unchanged b.txt goes, while sub/a.txt stays and with it
// the folders above it.
TEST_F(RunnersTest, ALocalFolderDeleteChecksEachFileAgainstItsOwnRow) {
    for (const char* name : {"/gone", "/kept"}) {
        const std::string folder = name;
        boost::filesystem::create_directories(Local(folder + "/sub"));
        SyncedFile(folder + "/sub/a.txt", "a");
        SyncedFile(folder + "/b.txt", "b");
    }
    // The edit lies one level down, so a check of the direct children alone would miss it and lose
    // the file.
    PutFile(Local("/kept/sub/a.txt"), "a, edited");
    for (const char* name : {"/gone", "/kept"}) {
        auto task = std::make_shared<CDelFolder>();
        task->SetPath(Item(name), key_);
        task->bSyncUp = false;
        auto del = Runner(task);
        // A folder that is only partly removed still counts as success, as it does for a single
        // edited file.
        EXPECT_EQ(1, del->Run()) << name << " " << del->GetResultCode();
    }
    EXPECT_FALSE(boost::filesystem::exists(Local("/gone")));
    EXPECT_EQ("a, edited", GetFile(Local("/kept/sub/a.txt")));
    EXPECT_FALSE(boost::filesystem::exists(Local("/kept/b.txt")));
}

// The first half deletes a file by its own task, the second by a batch of one. A batch must not
// lose the op version its only member carries, so the request body itself is compared at the end.
TEST_F(RunnersTest, UpwardDeleteAndSingleMemberBatchSendTheRealOpVersion) {
    Json::Value a = SyncedFile("/d1.txt", "1");
    auto del = std::make_shared<CDelFile>();
    del->SetPath(Item("/d1.txt"), key_);
    del->bSyncUp = true;
    del->xid = a["xid"].asUInt64();
    // The op version is the one the server gave for the item, not a default, so the delete refers
    // to the state last seen here.
    del->opVer = a["op_version"].asInt64();
    auto runner = Runner(del);
    ASSERT_EQ(1, runner->Run()) << runner->GetResultCode();
    EXPECT_FALSE(Row("/d1.txt"));

    Json::Value b = SyncedFile("/d2.txt", "2");
    auto member = std::make_shared<CDelFile>();
    member->SetPath(Item("/d2.txt"), key_);
    member->bSyncUp = true;
    member->space_type = 0;
    member->xid = b["xid"].asUInt64();
    member->opVer = b["op_version"].asInt64();
    auto batch = std::make_shared<CDelBatch>(TaskDataList{member});
    // The batch gets its own data_xid and direction; xid and opVer are set on the member alone, so
    // the request has to take them from there.
    batch->data_xid = key_;
    batch->bSyncUp = true;
    auto batch_runner = Runner(batch);
    ASSERT_EQ(1, batch_runner->Run());
    EXPECT_FALSE(Row("/d2.txt"));
    // The batch ran last, so the latest body on this route belongs to d2. The body is printed on
    // failure to show what was sent.
    Json::Value sent = tree->LastBody("/v1/xfile/cage/archive");
    EXPECT_EQ(b["op_version"].asInt64(), sent["opVer"].asInt64()) << sent.toStyledString();
}

// The upward rename follows one that has already happened on disk, so the runner tells the server
// and moves the row. The downward rename works the other way round: the file still has its old
// name and the runner has to move it.
TEST_F(RunnersTest, RenameFileUpAndDown) {
    Json::Value a = SyncedFile("/old.txt", "r");
    // Writing the same content under the new name and removing the old file stands for the user's
    // rename.
    PutFile(Local("/new.txt"), "r");
    boost::filesystem::remove(Local("/old.txt"));
    auto up = std::make_shared<CRenameFile>(Item("/old.txt"), Item("/new.txt"));
    up->SetPath(Item("/new.txt"), key_);
    up->bSyncUp = true;
    // The item is found by its id, which a rename does not change; the server name checked below
    // is the last part of the new path only.
    up->xid = a["xid"].asUInt64();
    up->p_xid = root_xid_;
    auto runner = Runner(up);
    ASSERT_EQ(1, runner->Run()) << runner->GetResultCode();
    EXPECT_TRUE(Row("/new.txt"));
    EXPECT_FALSE(Row("/old.txt"));
    EXPECT_EQ("new.txt", tree->Item(a["xid"].asUInt64())["name"].asString());

    auto down = std::make_shared<CRenameFile>(Item("/new.txt"), Item("/third.txt"));
    down->SetPath(Item("/third.txt"), key_);
    down->bSyncUp = false;
    down->xid = a["xid"].asUInt64();
    down->p_xid = root_xid_;
    auto local = Runner(down);
    ASSERT_EQ(1, local->Run());
    // Here the file on disk must have moved too, not just its row.
    EXPECT_TRUE(boost::filesystem::exists(Local("/third.txt")));
    EXPECT_TRUE(Row("/third.txt"));
}

// On a case-sensitive file system /Docs and /docs are different directories, while the server
// treats a change of case as a rename. The three parts cover a parent whose case has changed, a
// target name held by another file, and a download that replaces a file in other case.
TEST_F(RunnersTest, DownRenamesAndDownloadsFollowTheServerCase) {
    // The folder already carries its new case; the file's old path still has the old one.
    auto down_rename = [&](const std::string& from, const std::string& to, const Json::Value& item) {
        auto task = std::make_shared<CRenameFile>(Item(from), Item(to));
        task->SetPath(Item(to), key_);
        task->bSyncUp = false;
        task->xid = item["xid"].asUInt64();
        task->p_xid = root_xid_;
        return Runner(task);
    };
    boost::filesystem::create_directories(Local("/docs"));
    // The task says /Docs/Report.txt but the file lies at /docs/Report.txt. The runner must find
    // it there, rename it to REPORT.txt and leave no second copy under the old spelling.
    auto runner = down_rename("/Docs/Report.txt", "/docs/REPORT.txt", SyncedFile("/docs/Report.txt", "r"));
    ASSERT_EQ(1, runner->Run()) << runner->GetResultCode();
    EXPECT_EQ("r", GetFile(Local("/docs/REPORT.txt")));
    EXPECT_FALSE(boost::filesystem::exists(Local("/docs/Report.txt")));
    EXPECT_TRUE(Row("/docs/REPORT.txt"));

    // Another file of the same name in other case is moved aside, never replaced.
    Json::Value b = SyncedFile("/b.txt", "b");
    PutFile(Local("/B.txt"), "someone else's B");
    ASSERT_EQ(1, down_rename("/b.txt", "/B.txt", b)->Run());
    // The renamed file gets the requested name even though that name was taken; the file that held
    // it has to give way without being lost.
    EXPECT_EQ("b", GetFile(Local("/B.txt")));
    int copies = 0;
    // The name chosen for the moved file is not fixed by this test, so the file is found by its
    // content. Exactly one copy means it was neither lost nor doubled.
    for (boost::filesystem::directory_iterator it(Local("")), end; it != end; ++it)
        copies += GetFile(it->path().string()) == "someone else's B";
    EXPECT_EQ(1, copies);

    // A server file that replaced an unchanged local one of the same name in other case.
    SyncedFile("/old.txt", "old");
    // The server item has an unrelated name. The path in the task, /OLD.txt, decides where the
    // content goes.
    std::uint64_t xid = tree->service().CreateItem("alice", "/" + name_ + "/replacement.txt", "new one");
    Json::Value item = tree->Item(xid);
    auto down = std::make_shared<CAddFile>();
    // The 7 is the length of "new one".
    down->SetFromXFile(Item("/OLD.txt"), root_xid_, xid, item["op_version"].asInt64(), false, item["sha1"].asString(),
                       7, 0, item["file_version"].asInt64(), key_);
    auto download = Runner(down);
    ASSERT_EQ(1, download->Run()) << download->GetResultCode();
    EXPECT_EQ("new one", GetFile(Local("/OLD.txt")));
    // The old spelling must be gone, or the folder would hold two files that differ only in case.
    EXPECT_FALSE(boost::filesystem::exists(Local("/old.txt")));
}

// The user name becomes part of a file name, so a slash in it would lead the path into another
// directory. The sample mixes a parent step, both kinds of slash, a control character and a colon.
TEST_F(RunnersTest, ConflictNamesCarryASanitisedUserName) {
    CUserContext::GetInstance().getUserInfo().user_name = "../a/b\\c\x01:d";
    // getUsrName reads the account record.
    const std::wstring name = ConflictUserName();
    EXPECT_EQ(std::wstring::npos, name.find_first_of(L"/\\:\x01"));
    // A leading dot would let the "../" of the sample survive in part.
    EXPECT_NE(L'.', name[0]);
    PutFile(Local("/c.txt"), "1");
    // The first conflict name, c_<name>.txt, is taken on purpose, so the path made next must carry
    // a counter and become c_<name>_1.txt.
    PutFile(Local("/c_") + UnicodeToUtf8(name) + ".txt", "2");
    EXPECT_EQ(Utf8ToUnicode(Local("/c_")) + name + L"_1.txt", MakeConflictPath(name, Utf8ToUnicode(Local("/c.txt"))));
}

// The plain rename reports an error on a taken target, and the helper that looks for a free name
// builds on the same rule: it tries names until one is free and returns the one used.
TEST_F(RunnersTest, MovesAsideNeverReplaceAnItem) {
    PutFile(Local("/mine.txt"), "mine");
    PutFile(Local("/taken.txt"), "other");
    const std::wstring mine = Utf8ToUnicode(Local("/mine.txt"));
    const std::wstring root = Utf8ToUnicode(box_);
    // After this failure mine.txt must still be in place, because the next move starts from it.
    EXPECT_NE(Err_None, FilteredRename(context_->ChangeFilter(), root, mine, Utf8ToUnicode(Local("/taken.txt"))));
    // The first name offered was taken in between: the next one is used.
    std::vector<std::string> names{"/taken.txt", "/free.txt"};
    // The callback counts what it has offered. /taken.txt is refused and /free.txt accepted; the
    // size check keeps a further call from reading past the list.
    std::size_t offered = 0;
    const std::wstring used =
        MoveToFreeName(context_->ChangeFilter(), root, mine, [&] { return offered < names.size() ? Utf8ToUnicode(Local(names[offered++])) : L""; });
    EXPECT_EQ(Utf8ToUnicode(Local("/free.txt")), used);
    // This covers both attempts, since each of them aimed at taken.txt once.
    EXPECT_EQ("other", GetFile(Local("/taken.txt")));
    EXPECT_EQ("mine", GetFile(Local("/free.txt")));
}

// A link or FIFO in an item's place (or a link on the way) is never acted through: the runner
// fails with 9109, nothing outside the sync folder changes and no server item is deleted.
TEST_F(RunnersTest, RunnersNeverActThroughALinkOrFifo) {
    // Three traps are laid in the sync folder: a link to an outside folder, a link to an outside
    // file, and a FIFO. The outside folder holds one known file, so any entry made, changed or
    // removed there shows at the end.
    corvane_test::TempDir outside("outside");
    PutFile(outside.sub("own.txt"), "outside");
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), Local("/out").c_str()));
    ASSERT_EQ(0, ::symlink(outside.sub("own.txt").c_str(), Local("/own.txt").c_str()));
    // Opening a FIFO for reading normally blocks until a writer comes, so a runner that opened it
    // could hang instead of failing.
    ASSERT_EQ(0, ::mkfifo(Local("/pipe").c_str(), 0600));
    // The server holds items under the names of the two links, so the upward deletes have a real
    // target that must survive.
    const Json::Value kept_file = ServerItem("/own.txt", false, "server");
    const Json::Value kept_folder = ServerItem("/out", true);
    auto del = [&](const char* rel, bool folder, bool up, const Json::Value& item) {
        CTaskDataPtr task;
        if (folder) {
            task = std::make_shared<CDelFolder>();
        } else {
            task = std::make_shared<CDelFile>();
        }
        task->SetPath(Item(rel), key_);
        task->bSyncUp = up;
        // Downward cases pass a null item and get xid 0; only the upward ones need the id of a
        // server item.
        task->xid = item.isNull() ? 0 : item["xid"].asUInt64();
        return task;
    };
    auto rename = [&](const char* from, const char* to) {
        auto task = std::make_shared<CRenameFile>(Item(from), Item(to));
        task->SetPath(Item(to), key_);
        task->bSyncUp = false;
        return task;
    };
    // The cases share the same links and FIFO, so each must leave them as they were for the next
    // one. In the last case the source does not exist either, yet 9109 is expected, so the FIFO at
    // the target has to decide the result.
    struct Case {
        const char* what;
        CTaskDataPtr task;
    } cases[] = {
        {"down add-folder in a folder link's place", FolderTask(Item("/out"), false, key_)},
        {"down add-folder through a folder link", FolderTask(Item("/out/made/deep"), false, key_)},
        {"down add-folder in a FIFO's place", FolderTask(Item("/pipe"), false, key_)},
        {"down del-folder of a folder link", del("/out", true, false, Json::Value())},
        {"down del-file through a folder link", del("/out/own.txt", false, false, Json::Value())},
        {"down del-file of a FIFO", del("/pipe", false, false, Json::Value())},
        {"up del-file of a file link", del("/own.txt", false, true, kept_file)},
        {"up del-folder of a folder link", del("/out", true, true, kept_folder)},
        {"down rename of a file link", rename("/own.txt", "/moved.txt")},
        {"down rename onto a FIFO", rename("/nothing.txt", "/pipe")},
    };
    for (const Case& c : cases) {
        auto runner = Runner(c.task);
        EXPECT_EQ(0, runner->Run()) << c.what;
        EXPECT_EQ(9109, runner->GetResultCode()) << c.what;
    }
    // An upload of a file link sends nothing.
    auto up = Runner(FileTask(Item("/own.txt"), true, key_));
    // The result of this run is left open. What counts is that the server item keeps the hash of
    // "server" and not that of the outside file.
    up->Run();
    EXPECT_EQ(Sha1Hex("server"), tree->Item(kept_file["xid"].asUInt64())["sha1"].asString());
    EXPECT_EQ("outside", GetFile(outside.sub("own.txt")));
    // One entry means that own.txt is still alone there: no "made" folder was created through the
    // link.
    EXPECT_EQ(1, std::distance(boost::filesystem::directory_iterator(outside.path()),
                               boost::filesystem::directory_iterator()));
    // is_symlink and symlink_status look at the link itself. A check that follows links would also
    // pass if the link had been replaced by a real folder.
    EXPECT_TRUE(boost::filesystem::is_symlink(Local("/out")));
    EXPECT_TRUE(boost::filesystem::is_symlink(Local("/own.txt")));
    EXPECT_EQ(boost::filesystem::fifo_file, boost::filesystem::symlink_status(Local("/pipe")).type());
    EXPECT_FALSE(tree->Item(kept_folder["xid"].asUInt64()).isNull());
    EXPECT_EQ(0, tree->Item(kept_folder["xid"].asUInt64())["status"].asInt());
    EXPECT_FALSE(Row("/out"));
    // No row passes, and so does a row with the server's hash. A row with the hash of the outside
    // content would mean the link had been read as a file.
    EXPECT_FALSE(Row("/own.txt") && Row("/own.txt")->sha1 != Sha1Hex("server"));
}

namespace {

// A runner context whose row writes fail (a full disk or a damaged table).
class UnwritableRows : public CTaskRunnerContext {
public:
    // Only the two row writes are replaced, the single and the list form; reads and the cache tree
    // work as usual. The failure thus falls after the action and not before it.
    bool AddDBItem(const std::string&, const xfile_ptr&) override { return false; }
    bool AddDBItems(const std::string&, const std::vector<xfile_ptr>&) override { return false; }
};

}  // namespace

// A task whose action was done but whose row was not written fails with 9113: what depends on
// it does not run on a missing row, and the next round records the item it finds on both sides.
TEST_F(RunnersTest, AnActionWhoseRowIsNotWrittenFailsWith9113) {
    Json::Value server_file = ServerItem("/down.txt", false, "from the server");
    // The record is read again by id; the download case takes its hash, size and versions from it.
    server_file = tree->Item(server_file["xid"].asUInt64());
    auto rows = std::make_shared<UnwritableRows>();
    rows->InitDB(db().get());
    // The new context shares the database but starts with an empty cache tree. The root folder is
    // entered by hand, since an upload without a cached parent would stop with 9107 and never
    // reach the row write.
    rows->SetCacheTree(key_, std::make_shared<directory_tree>());
    ASSERT_TRUE(rows->AddCacheItem(key_, Record(L"/" + Utf8ToUnicode(name_), root_xid_, 0)));
    context_ = rows;
    // The service is asked directly for the children of the root, as there are no rows to tell
    // whether the action was done.
    auto on_server = [&](const std::string& name) {
        for (const Json::Value& child : tree->AdminGet("/items/" + std::to_string(root_xid_) + "/children")) {
            if (child["name"].asString() == name) return true;
        }
        return false;
    };

    struct Case {
        const char* what;
        // The task is made by a function so that each case prepares its local files only when its
        // turn comes.
        std::function<CTaskDataPtr()> task;
        std::function<bool()> done;
    };
    const std::vector<Case> cases = {
        {"upload",
         [&] {
             PutFile(Local("/up.txt"), "new here");
             return FileTask(Item("/up.txt"), true, key_);
         },
         [&] { return on_server("up.txt"); }},
        {"remote folder",
         [&] {
             boost::filesystem::create_directories(Local("/one"));
             return FolderTask(Item("/one"), true, key_);
         },
         [&] { return on_server("one"); }},
        {"remote folders in a batch",
         [&] {
             boost::filesystem::create_directories(Local("/two"));
             boost::filesystem::create_directories(Local("/three"));
             CTaskDataPtr folder = FolderTask(Item("/two"), true, key_);
             // The batch case needs both folders on the server, so that a failed write after the
             // first one cannot pass for success.
             static_cast<CAddFolder&>(*folder).sub_tasks.push_back(FolderTask(Item("/three"), true, key_));
             return folder;
         },
         [&] { return on_server("two") && on_server("three"); }},
        {"local folder",
         [&] {
             CTaskDataPtr folder = FolderTask(Item("/four"), false, key_);
             folder->xid = 778;
             folder->p_xid = root_xid_;
             return folder;
         },
         [&] { return boost::filesystem::is_directory(Local("/four")); }},
        {"download",
         [&] {
             auto task = std::make_shared<CAddFile>();
             task->SetFromXFile(Item("/down.txt"), root_xid_, server_file["xid"].asUInt64(),
                                server_file["op_version"].asUInt64(), false, server_file["sha1"].asString(),
                                server_file["xsize"].asInt64(), 0, server_file["file_version"].asInt64(), key_);
             return CTaskDataPtr(task);
         },
         [&] { return GetFile(Local("/down.txt")) == "from the server"; }},
    };
    for (const Case& c : cases) {
        auto runner = Runner(c.task());
        EXPECT_EQ(0, runner->Run()) << c.what;
        EXPECT_EQ(9113, runner->GetResultCode()) << c.what;
        // Without this check a runner that failed before doing anything could pass as well.
        EXPECT_TRUE(c.done()) << c.what << ": the action itself was done";
    }
}

// Another device makes a file under the name of a file the device uploads as new, after the
// upload looked for it and before the service creates it: the upload stops as a conflict
// instead of making the device's content a new version over the other one.
TEST_F(RunnersTest, AnUploadOfANewFileDoesNotOverwriteAFileMadeMeanwhileUnderItsName) {
    const char kCreateRoute[] = "/v2/xfile/file/upload/create";
    PutFile(Local("/b.txt"), "device write");
    auto up = Runner(FileTask(Item("/b.txt"), true, key_));
    // The delay must be set before the run. It holds the create request for a second, and in that
    // gap the other thread makes its file.
    tree->DelayNext(kCreateRoute, 1000);
    // Requests of earlier cases stay recorded: this upload's create is the next one.
    const Json::Value::ArrayIndex earlier = tree->Requests(kCreateRoute).size();
    std::uint64_t other_xid = 0;
    std::thread other([&] {
        // The wait ends once a new create request has been recorded, or after 300 steps of 10 ms,
        // about 3 seconds, so the thread always comes to its end.
        for (int i = 0; i < 300 && tree->Requests(kCreateRoute).size() <= earlier; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        other_xid = ServerItem("/b.txt", false, "other write")["xid"].asUInt64();
    });
    const int result = up->Run();
    // The join comes before the first ASSERT, because leaving the function with a joinable thread
    // would end the program. It also makes other_xid readable without a lock.
    other.join();
    ASSERT_NE(0u, other_xid);
    const Json::Value server = tree->Item(other_xid);
    // Version 1 is the other device's own write; 2 would mean that this upload had been stacked on
    // top of it.
    EXPECT_EQ(1, server["file_version"].asInt()) << "the other device's file got a version from this upload";
    EXPECT_EQ(0, result);
    EXPECT_EQ(9106, up->GetResultCode());
    EXPECT_EQ("device write", GetFile(Local("/b.txt")));
    // A row here would claim that the device's content is what the server holds.
    EXPECT_FALSE(Row("/b.txt")) << "nothing was synchronised at b.txt";
}

// Another device edits the uploaded file before the upload reads back its record: the row keeps
// the uploaded version, so that the next round takes the edit for a server change instead of
// uploading the device's file over it.
TEST_F(RunnersTest, AnUploadRecordsItsOwnVersionWhenTheServerHoldsALaterOne) {
    const char kInfoRoute[] = "/v1/xfile/info";
    PutFile(Local("/v.txt"), "device write");
    auto up = Runner(FileTask(Item("/v.txt"), true, key_));
    tree->DelayNext(kInfoRoute, 1000);
    // Requests of earlier cases stay recorded: this upload's info call is the next one.
    const Json::Value::ArrayIndex earlier = tree->Requests(kInfoRoute).size();
    std::thread other([&] {
        Json::Value calls;
        // The list is kept from the same call that ended the wait, so the index below is valid.
        // With 4 earlier requests, the fifth at index 4 belongs to this upload.
        for (int i = 0; i < 300 && (calls = tree->Requests(kInfoRoute)).size() <= earlier; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // If no info call came in time there is no id to edit, and the version check on the server
        // item below then fails.
        if (calls.size() <= earlier) return;
        // The upload has not returned yet, so the id of the new file is taken from its own info
        // request.
        const std::uint64_t xid = ParseReply(calls[earlier]["body"].asString())["xid"].asUInt64();
        Json::Value body;
        body["content"] = "other edit";
        tree->Act("/items/edit", xid, body);
    });
    const int result = up->Run();
    other.join();
    ASSERT_EQ(1, result) << up->GetResultCode();
    const xfile_ptr row = Row("/v.txt");
    ASSERT_TRUE(row);
    // This confirms that the race took place: the server is at version 2 while the row has to stay
    // at 1.
    EXPECT_EQ(2, tree->Item(row->xid)["file_version"].asInt()) << "the other device's edit came after the upload";
    EXPECT_EQ(1, row->version);
    EXPECT_EQ(corvane_test::Sha1Hex("device write"), row->sha1);
    // "device write" has 12 bytes and "other edit" 10, so a row taken from the later record would
    // show here.
    EXPECT_EQ(12u, row->size);
}
