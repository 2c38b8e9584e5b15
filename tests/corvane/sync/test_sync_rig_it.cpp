// Sync scenarios: one device against the stand-in service, with another device of the same
// user or another user acting through the admin interface. After every scenario the device, the
// server and the last synchronised state agree and a further round plans nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/any.hpp>
#include <boost/filesystem.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "common/StrHelper.h"
#include "src/user_db/db_functions.h"
#include "tests/support/sha1_hex.h"
#include "tests/support/sync_rig.h"
#include "vaultlink/JsonRequest.h"

namespace corvane_test {
namespace {

namespace fs = boost::filesystem;

// Requests on these routes are counted to show what a round cost. A zero for download and upload
// is how a scenario proves that no file content was fetched or sent.
const char kPageRoute[] = "/v1/xfile/snapshot/page/list";
const char kDownloadRoute[] = "/v2/xfile/file/download/prepare";
const char kUploadRoute[] = "/v2/xfile/file/upload/create";

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body. In a
// helper it would leave the helper alone, and the test would run on.
#define REQUIRE_RUNNERS()                                                                   \
    if (!SyncDevice::HasRunners()) GTEST_SKIP() << "this build has no task runners yet: " \
                                                   "rounds plan their tasks and run none"

// A scenario that the engine does not pass yet; the reason names what goes wrong.
#define KNOWN_FAULT(reason) GTEST_SKIP() << "known fault: " reason

// Base of the scenarios. One service serves the whole suite while each test gets its own device,
// so requests logged by earlier steps or tests stay until ClearRequests; a scenario that counts
// requests clears them just before the part it measures. The usual pattern is to reach a first
// agreed state with Converge, change one or both sides, then converge again and check who won.
class SyncRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service = new StandInService(); }
    // Runs after the last test's TearDown has dropped its device, so no device is left holding a
    // reference to the deleted service.
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    void SetUp() override { device.reset(new SyncDevice(*service)); }
    void TearDown() override { device.reset(); }

    // Rounds until quiet, then the three trees agree and one more round plans nothing.
    void Converge(const sync_path& root, const std::function<bool(const std::string&)>& skip = nullptr) {
        std::vector<RoundReport> reports;
        // A negative result means that none of the three rounds was quiet. The reports are
        // collected either way, so that a failure message can list the tasks and failures of each
        // round.
        const int busy = device->RunUntilQuiet(root, 3, &reports);
        std::string history;
        for (const RoundReport& r : reports) {
            history += "round: loaded=" + std::to_string(r.loaded) + " error=" + std::to_string(r.error.code) + "\n";
            for (const std::string& t : r.tasks) history += "  " + t + "\n";
            for (const std::string& f : r.failures) history += "  failed " + f + "\n";
        }
        // A fatal assertion here leaves Converge, not the calling test, which goes on to its own
        // expectations. When a test fails in several places, the first message is the one to read.
        ASSERT_GE(busy, 0) << "no quiet round within three:\n" << history;
        // An empty text means that the device, the server and the last synchronised state agree;
        // otherwise it describes the differing paths. A caller can pass skip to narrow the
        // comparison.
        EXPECT_EQ("", device->CompareThreeWays(root, skip)) << history;
        RoundReport again = device->RunRound(root);
        // Checked apart from the tasks because a round that could not load its trees might also
        // list no task, which would look like a quiet round.
        EXPECT_TRUE(again.loaded);
        // The streamed message is evaluated only when the expectation fails, that is when tasks
        // has an element, so front() is never called on an empty list.
        EXPECT_TRUE(again.tasks.empty()) << again.tasks.front();
    }
    void Converge() { Converge(device->PrivateRoot()); }

    std::string LocalText(const std::string& rel) { return ReadFile(device->Local(rel)); }
    bool LocalExists(const std::string& rel) { return fs::exists(device->Local(rel)); }
    // Gives an empty text when nothing is at the path. That never equals a real hash, so comparing
    // with Sha1Hex checks that the file exists and what it holds in one step.
    std::string ServerSha1(const AdminActor& actor, const std::string& path) {
        Json::Value item = actor.Lookup(path);
        return item.isNull() ? std::string() : item["sha1"].asString();
    }
    // Files below the backup folder whose content is text.
    int BackupsHolding(const std::string& text) {
        // Errors go to ec instead of being thrown: with no backup folder yet the loop does not
        // start and the count is 0. The whole content must match, so an expected 1 also rules out
        // a second backup of the same text.
        int n = 0;
        boost::system::error_code ec;
        for (fs::recursive_directory_iterator it(device->BackupFolder(), ec), end; !ec && it != end; it.increment(ec)) {
            if (fs::is_regular_file(it->path()) && ReadFile(it->path().string()) == text) ++n;
        }
        return n;
    }

    static inline StandInService* service = nullptr;
    std::unique_ptr<SyncDevice> device;
};

// Pins the cost of an idle round: one snapshot page request and no transfer, with the round still
// saving its opver.
TEST_F(SyncRig, NoOpRoundSendsOneSnapshotPageRequestAndPlansNothing) {
    if (SyncDevice::HasRunners()) {
        device->SameUserElsewhere().WriteFile("docs/a.txt", "alpha");
        Converge();
    } else {
        // Without runners a planned task would never be carried out, so a server file would be
        // planned again in the measured round. The empty space is the one starting point from
        // which that round can be idle.
        ASSERT_TRUE(device->RunRound().saved_opver);  // an empty space: nothing to run
    }
    // The rounds above sent page requests of their own. Clearing here makes the counts below cover
    // exactly one round.
    service->ClearRequests();
    RoundReport r = device->RunRound();
    EXPECT_TRUE(r.loaded);
    EXPECT_TRUE(r.tasks.empty());
    EXPECT_TRUE(r.saved_opver);
    EXPECT_EQ(1, CountRequests(*service, kPageRoute));
    EXPECT_EQ(0, CountRequests(*service, kDownloadRoute));
    EXPECT_EQ(0, CountRequests(*service, kUploadRoute));
}

TEST_F(SyncRig, FirstSyncBringsTheServerTreeIntoAnEmptyFolder) {
    REQUIRE_RUNNERS();
    AdminActor other = device->SameUserElsewhere();
    other.WriteFile("docs/a.txt", "alpha");
    other.WriteFile("docs/sub/b.txt", std::string(5 * 1024 * 1024, 'b'));  // more than one block
    other.MakeFolder("empty");
    // An empty file has no content to transfer, yet must still appear locally. No line below names
    // it; the three-way comparison in Converge covers it.
    other.WriteFile("top.txt", "");
    Converge();
    EXPECT_EQ("alpha", LocalText("docs/a.txt"));
    // Compares the size alone, 5242880 bytes, so that a failure does not print megabytes of text.
    EXPECT_EQ(5u * 1024 * 1024, ReadFile(device->Local("docs/sub/b.txt")).size());
    EXPECT_TRUE(fs::is_directory(device->Local("empty")));
}

// Each stage converges before the next begins, so add, edit and delete are each planned against a
// settled state rather than merged into one change.
TEST_F(SyncRig, LocalAddEditAndDeleteOfFilesAndFolders) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    WriteSyncFile(device->Local("docs/a.txt"), "one");
    fs::create_directories(device->Local("docs/empty"));
    Converge();
    EXPECT_EQ(Sha1Hex("one"), ServerSha1(server, "docs/a.txt"));
    EXPECT_FALSE(server.Lookup("docs/empty").isNull());

    // The new text has the same length as the old, three bytes, so a size comparison alone would
    // not show the edit.
    WriteSyncFile(device->Local("docs/a.txt"), "two");
    Converge();
    EXPECT_EQ(Sha1Hex("two"), ServerSha1(server, "docs/a.txt")) << DumpFlatTree(device->ServerTree(device->PrivateRoot()));

    fs::remove(device->Local("docs/a.txt"));
    fs::remove_all(device->Local("docs/empty"));
    Converge();
    EXPECT_TRUE(server.Lookup("docs/a.txt").isNull());
    EXPECT_TRUE(server.Lookup("docs/empty").isNull());
    // By now docs is empty on both sides, so this is the delete of a bare folder; the deletes
    // above left docs itself in place.
    fs::remove_all(device->Local("docs"));
    Converge();
    EXPECT_TRUE(server.Lookup("docs").isNull());
}

// An excluded folder leaves the trees before the local difference is taken: an edit below it
// does not go up (the rig's own copy of the round once took the difference first).
TEST_F(SyncRig, LocalEditBelowAnExcludedFolderDoesNotGoUp) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    WriteSyncFile(device->Local("docs/a.txt"), "one");
    // The counterpart outside the excluded folder. Its edit must be planned, which shows that an
    // absent task for docs/a.txt comes from the exclusion and not from a round that saw nothing.
    WriteSyncFile(device->Local("b.txt"), "one");
    Converge();
    const sync_path root = device->PrivateRoot();
    TessaryError e;
    // The row names the folder by its xid and by its path below the root name. The xid exists
    // because the Converge above has already put docs on the server.
    std::vector<boost::any> rows{
        black_list_data{server.XidOf("docs"), device->cage_home(), L"/" + root.name + L"/docs", L"docs"}};
    ASSERT_TRUE(insert_rows_in_transaction("sync_black_list_table", e, rows)) << ToUtf8(e.message);

    WriteSyncFile(device->Local("docs/a.txt"), "two");
    WriteSyncFile(device->Local("b.txt"), "two");
    const RoundReport plan = device->PlanRound(root);
    ASSERT_TRUE(plan.loaded);
    // The whole list is compared, so one extra task for docs/a.txt fails the test. An edited file
    // is planned as add-file, the same kind as a new one.
    EXPECT_EQ(std::vector<std::string>{"up add-file /" + ToUtf8(root.name) + "/b.txt"}, plan.tasks);
}

// The mirror of the local scenario: the same stages start on the server and are checked in the
// local folder.
TEST_F(SyncRig, ServerAddEditAndDeleteOfFilesAndFolders) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    server.WriteFile("docs/a.txt", "one");
    server.MakeFolder("docs/empty");
    Converge();
    EXPECT_EQ("one", LocalText("docs/a.txt"));

    server.Edit("docs/a.txt", "two");
    Converge();
    EXPECT_EQ("two", LocalText("docs/a.txt"));

    server.Delete("docs/a.txt");
    server.Delete("docs/empty");
    Converge();
    EXPECT_FALSE(LocalExists("docs/a.txt"));
    EXPECT_FALSE(LocalExists("docs/empty"));
    server.Delete("docs");
    Converge();
    EXPECT_FALSE(LocalExists("docs"));
}

TEST_F(SyncRig, BothSidesEditOneFileKeepBothWithAConflictCopyNamedWithTheUser) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    server.WriteFile("a.txt", "base");
    Converge();
    WriteSyncFile(device->Local("a.txt"), "device version");
    // Made before the next round, so that round finds both sides changed from \"base\" and
    // different from each other, which is a conflict rather than two edits in turn.
    server.Edit("a.txt", "server version");
    Converge();
    int copies = 0;
    for (const auto& e : device->LocalTree(device->PrivateRoot())) {
        // Desktop.ini may stand in the local tree without being part of the scenario. Whatever
        // else is there besides a.txt has to be the conflict copy and carry the user's name.
        if (e.first == "a.txt" || e.first == "Desktop.ini") continue;
        EXPECT_NE(std::string::npos, e.first.find(device->user())) << e.first;
        ++copies;
    }
    EXPECT_EQ(1, copies);
    FlatTree local = device->LocalTree(device->PrivateRoot());
    std::map<std::string, int> contents;
    // Counting by hash checks that each version survives exactly once, without fixing which of
    // them keeps the name a.txt. A lost version would count 0 and a duplicated one 2.
    for (const auto& e : local) contents[e.second.sha1]++;
    EXPECT_EQ(1, contents[Sha1Hex("device version")]);
    EXPECT_EQ(1, contents[Sha1Hex("server version")]);
}

TEST_F(SyncRig, ALocalSaveDuringADownloadIsKeptBesideTheServerVersion) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    server.WriteFile("a.txt", "base");
    Converge();
    server.Edit("a.txt", "server version");
    const std::string local = device->Local("a.txt");
    // Atomic because the progress hook may be called from a transfer thread while the test thread
    // waits in RunRound.
    std::atomic<int> saves{0};
    RoundReport round;
    {
        // The first progress report for a.txt writes the local save; later ones merely raise the
        // counter, so the file is saved once in the middle of the download. Other paths are not
        // counted. The block ends the hook's life before the converging rounds, whose downloads
        // must run undisturbed.
        DownloadProgressHook hook([&](const std::string& path) {
            if (fs::path(path).lexically_normal() == fs::path(local).lexically_normal() && saves++ == 0)
                WriteSyncFile(path, "saved during the download");
        });
        round = device->RunRound();
    }
    // Without a progress report no save took place, and the checks below would say nothing about a
    // save during a download.
    ASSERT_GT(saves.load(), 0) << "no download of a.txt reported progress";
    EXPECT_EQ("saved during the download", LocalText("a.txt"));
    EXPECT_EQ(1, round.failed);
    ASSERT_EQ(1u, round.failures.size());
    EXPECT_NE(std::string::npos, round.failures.front().find(": 9106")) << round.failures.front();
    // The last state must not take the server version's hash. If it did, the local save would look
    // like a plain edit of that version and the next round could upload it over the server's text
    // instead of finding a conflict.
    EXPECT_FALSE(device->LastTree(device->PrivateRoot()).at("a.txt").sha1 == Sha1Hex("server version"))
        << "the download was recorded as synchronised";
    // Now the three states differ: the last one is not the server version, the server holds
    // \"server version\" and the device holds its own save. The rounds resolve that as a conflict
    // and keep both texts.
    Converge();
    std::map<std::string, int> contents;
    for (const auto& e : device->LocalTree(device->PrivateRoot())) {
        if (e.first != "a.txt" && e.first != "Desktop.ini") {
            EXPECT_NE(std::string::npos, e.first.find(device->user())) << e.first;
        }
        contents[e.second.sha1]++;
    }
    EXPECT_EQ(1, contents[Sha1Hex("saved during the download")]);
    EXPECT_EQ(1, contents[Sha1Hex("server version")]);
}

TEST_F(SyncRig, IdenticalEditsTransferNothing) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    server.WriteFile("a.txt", "base");
    Converge();
    WriteSyncFile(device->Local("a.txt"), "same new text");
    server.Edit("a.txt", "same new text");
    // Stands after both edits and before the rounds, so the zero counts cover the whole
    // reconciliation. Equal hashes on both sides leave nothing to move; the rounds just have to
    // record the new state.
    service->ClearRequests();
    Converge();
    EXPECT_EQ(0, CountRequests(*service, kDownloadRoute));
    EXPECT_EQ(0, CountRequests(*service, kUploadRoute));
    EXPECT_EQ(1u, device->LocalTree(device->PrivateRoot()).count("a.txt"));
}

// An edit wins over a delete: the file removed locally returns with the server's new text, and the
// server keeps it.
TEST_F(SyncRig, LocalDeleteAgainstServerEditBringsTheServerVersionBack) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    server.WriteFile("docs/a.txt", "base");
    Converge();
    fs::remove(device->Local("docs/a.txt"));
    server.Edit("docs/a.txt", "server edit");
    Converge();
    EXPECT_EQ("server edit", LocalText("docs/a.txt"));
}

// The planning's questions to the service; before_check runs once, just before the check for
// changes below a deleted folder.
class PlanningServerWithHook : public CPlanningServer {
public:
    bool QuerySnapshot(std::uint64_t xid, std::uint64_t opver,
                       std::vector<tessary::filesystem::xfile_ptr>& answer) override {
        // The hook is moved out and the member set to nullptr before the call, because a
        // moved-from std::function has no specified state. A further query, even one made from
        // inside the hook, then finds nothing to run.
        if (before_check) {
            const std::function<void()> hook = std::move(before_check);
            before_check = nullptr;
            hook();
        }
        // Asked after the hook, so the answer already includes what the hook changed on the
        // server.
        return CPlanningServer::QuerySnapshot(xid, opver, answer);
    }
    std::function<void()> before_check;
};

TEST_F(SyncRig, LocalFolderDeleteWaitsWhileServerChangesInsideCannotBePlaced) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    auto planning = std::make_shared<PlanningServerWithHook>();
    // Two ways for the path lookup to fail: a reply with status 200 but an empty body, and an
    // error status with an error code. Each has its own folder, so what the first case leaves
    // behind cannot affect the second.
    const struct {
        const char* folder;
        int status;
        const char* body;
    } lookups[] = {{"docs1", 200, ""}, {"docs2", 500, "{\"code\":1001}"}};
    for (const auto& lookup : lookups) {
        const std::string folder = lookup.folder;
        server.WriteFile(folder + "/a.txt", "base");
        // Goes back to the default planning so that the rounds of Converge run without the hook.
        // In the second pass they also settle what the first pass left open for docs1.
        device->SetPlanningServer(nullptr);
        Converge();
        fs::remove_all(device->Local(folder));
        // After the scan another device adds a file inside, whose path then cannot be looked up.
        bool changed = false;
        // Captures locals of this loop pass by reference, so it must not outlive the pass. Either
        // it runs in PlanRound below and is used up, or the check of changed ends the test.
        planning->before_check = [&] {
            server.WriteFile(folder + "/new.txt", "other device");
            service->InjectFault("/v1/xfile/ancestor/list", lookup.status, lookup.body, -1, 0);
            changed = true;
        };
        device->SetPlanningServer(planning);
        const RoundReport plan = device->PlanRound(device->PrivateRoot());
        // Cleared before any assertion can leave the test, because the service is shared and a
        // fault left in it would disturb the scenarios that follow.
        service->Admin("/faults/clear", "{}");
        // Shows that planning really asked about changes below the deleted folder; otherwise the
        // missing delete tasks would prove nothing.
        ASSERT_TRUE(changed) << folder;
        EXPECT_TRUE(plan.loaded) << folder;
        // Neither the folder nor a file of it is deleted on the server this round.
        for (const std::string& task : plan.tasks) EXPECT_NE(0u, task.find("up del")) << task;
    }
    // With lookups working again, the delete is narrowed to what the user really removed: a.txt
    // goes from the server, while new.txt stays there and comes down, which makes the folder again
    // locally.
    device->SetPlanningServer(nullptr);
    Converge();
    for (const auto& lookup : lookups) {
        const std::string folder = lookup.folder;
        EXPECT_EQ("other device", LocalText(folder + "/new.txt"));
        EXPECT_FALSE(server.Lookup(folder + "/new.txt").isNull());
        EXPECT_TRUE(server.Lookup(folder + "/a.txt").isNull());
    }
}

// The reverse conflict, and again the edit wins. The server deleted the whole folder, so docs has
// to be made again there before the file can go up.
TEST_F(SyncRig, LocalEditAgainstServerDeleteUploadsTheFileAgain) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    server.WriteFile("docs/a.txt", "base");
    Converge();
    WriteSyncFile(device->Local("docs/a.txt"), "local edit");
    server.Delete("docs");
    Converge();
    EXPECT_EQ(Sha1Hex("local edit"), ServerSha1(server, "docs/a.txt"));
    EXPECT_EQ("local edit", LocalText("docs/a.txt"));
}

// The rename and the edit part ways: the edited text stays at a.txt and goes up as a file there,
// while the server's item comes down as d.doc with \"base\". Both contents end up on both sides.
TEST_F(SyncRig, LocalEditOfAFileTheServerRenamesStaysAndTheServerVersionComesDownRenamed) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    server.WriteFile("a.txt", "base");
    Converge();
    WriteSyncFile(device->Local("a.txt"), "local edit");
    server.Rename("a.txt", "d.doc");
    Converge();
    EXPECT_EQ("local edit", LocalText("a.txt"));
    EXPECT_EQ(Sha1Hex("local edit"), ServerSha1(server, "a.txt"));
    EXPECT_EQ("base", LocalText("d.doc"));
    EXPECT_EQ(Sha1Hex("base"), ServerSha1(server, "d.doc"));
}

// After these steps the paths g and c.txt name different items than before, so matching by path
// alone would mix old and new. The local edit follows its renamed parent folder to h/a.txt, unlike
// an edit of a file that is itself renamed.
TEST_F(SyncRig, ServerRenamesAndGivesTheOldNamesToNewItemsWhileTheDeviceEditsInside) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    server.WriteFile("g/a.txt", "base");
    server.WriteFile("c.txt", "old c");
    Converge();
    WriteSyncFile(device->Local("g/a.txt"), "local edit");
    server.Rename("g", "h");
    server.WriteFile("g/n.txt", "new g");
    server.Rename("c.txt", "d.txt");
    server.WriteFile("c.txt", "new c");
    Converge();
    EXPECT_EQ("local edit", LocalText("h/a.txt"));
    EXPECT_EQ(Sha1Hex("local edit"), ServerSha1(server, "h/a.txt"));
    EXPECT_EQ("new g", LocalText("g/n.txt"));
    EXPECT_EQ("old c", LocalText("d.txt"));
    EXPECT_EQ("new c", LocalText("c.txt"));
}

// The three texts are all three bytes long and may be written within one second, so neither the
// size nor a modification time in whole seconds need tell them apart. The last one has to reach
// the server.
TEST_F(SyncRig, WritesOfOneSizeWithinASecondAreAllSeen) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    WriteSyncFile(device->Local("a.txt"), "one");
    Converge();
    WriteSyncFile(device->Local("a.txt"), "two");
    WriteSyncFile(device->Local("a.txt"), "six");
    Converge();
    EXPECT_EQ(Sha1Hex("six"), ServerSha1(server, "a.txt"));
}

// The server's delete of a folder with a local addition makes the folder again; with a new local
// folder beside it both are made in one batch, whose rows replace the deleted folder's row.
TEST_F(SyncRig, AFolderMadeAgainBesideANewFolderIsRecordedWithIt) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    server.WriteFile("h/b.txt", "base");
    // Synchronised first, so that the later rename into f moves a file both sides know into a
    // folder the server has not seen.
    WriteSyncFile(device->Local("x.txt"), "moved");
    Converge();
    WriteSyncFile(device->Local("h/a.txt"), "local add");
    fs::create_directories(device->Local("f"));
    fs::rename(device->Local("x.txt"), device->Local("f/c.txt"));
    server.Delete("h");
    Converge();
    EXPECT_EQ(Sha1Hex("local add"), ServerSha1(server, "h/a.txt"));
    EXPECT_EQ(Sha1Hex("moved"), ServerSha1(server, "f/c.txt"));
}

TEST_F(SyncRig, ServerRenamesOfAFileAndAFolderDownloadNoBlock) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    server.WriteFile("docs/a.txt", "alpha");
    server.WriteFile("docs/inner/b.txt", "beta");
    Converge();
    // The second argument is a new name in the same folder, not a path: the file becomes
    // docs/renamed.txt and the folder docs/inner2.
    server.Rename("docs/a.txt", "renamed.txt");
    server.Rename("docs/inner", "inner2");
    service->ClearRequests();
    Converge();
    EXPECT_EQ(0, CountRequests(*service, kDownloadRoute));
    EXPECT_EQ("alpha", LocalText("docs/renamed.txt"));
    EXPECT_EQ("beta", LocalText("docs/inner2/b.txt"));
    EXPECT_FALSE(LocalExists("docs/a.txt"));
    EXPECT_FALSE(LocalExists("docs/inner"));
}

TEST_F(SyncRig, ServerMoveOfAFileAndAFolder) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    server.WriteFile("from/a.txt", "alpha");
    server.WriteFile("from/sub/b.txt", "beta");
    server.MakeFolder("to");
    Converge();
    // Here the second argument is the target folder and the item keeps its name, so a.txt ends at
    // to/a.txt and sub at to/sub.
    server.Move("from/a.txt", "to");
    server.Move("from/sub", "to");
    service->ClearRequests();
    Converge();
    // A move to another folder comes down as a delete and an add: the two files are fetched
    // again, nothing goes back up.
    EXPECT_EQ(2, CountRequests(*service, kDownloadRoute));
    EXPECT_EQ(0, CountRequests(*service, kUploadRoute));
    EXPECT_TRUE(server.Lookup("from/sub").isNull());
    EXPECT_EQ("alpha", LocalText("to/a.txt"));
    EXPECT_EQ("beta", LocalText("to/sub/b.txt"));
    EXPECT_FALSE(LocalExists("from/a.txt"));
    EXPECT_FALSE(LocalExists("from/sub"));
}

TEST_F(SyncRig, ViewerOnlyRootBacksUpRefusedChangesAndRestoresDeletes) {
    REQUIRE_RUNNERS();
    AdminActor owner = device->OtherUserActor(true);
    owner.WriteFile("Team/kept.txt", "owner's");
    // Gives the device's user a role on the Team folder. The folder has to exist first, since the
    // role is attached to its xid.
    Json::Value role;
    role["user"] = device->user();
    role["domain"] = device->domain();
    role["xid"] = Json::UInt64(owner.XidOf("Team"));
    role["role"] = Json::UInt64(0x11);
    service->Admin("/items/role", JsonHlp::WriteCompact(role));
    std::string error;
    // Run after the role is set, so that the shared folder is among the device's roots when
    // SharedRoot looks it up.
    ASSERT_TRUE(device->PrepareRoots(&error)) << error;
    const sync_path team = device->SharedRoot("Team");
    Converge(team);
    const std::string folder = device->RootFolder(team);
    EXPECT_EQ("owner's", ReadFile(folder + "/kept.txt"));

    // Two changes the server refuses, with opposite outcomes: the new file leaves the synced
    // folder and survives as one backup, while the deleted file is fetched again.
    WriteSyncFile(folder + "/mine.txt", "viewer's new file");
    fs::remove(folder + "/kept.txt");
    Converge(team);
    EXPECT_TRUE(owner.Lookup("Team/mine.txt").isNull());
    EXPECT_FALSE(fs::exists(folder + "/mine.txt"));
    EXPECT_EQ(1, BackupsHolding("viewer's new file"));
    EXPECT_EQ("owner's", ReadFile(folder + "/kept.txt"));
    EXPECT_FALSE(owner.Lookup("Team/kept.txt").isNull());
}

TEST_F(SyncRig, FileLockedByAnotherUserIsBackedUpAndTheServerVersionRestored) {
    REQUIRE_RUNNERS();
    AdminActor other = device->OtherUserActor(true);
    other.WriteFile("Shared/a.txt", "before");
    ASSERT_TRUE(device->PrepareRoots());
    const sync_path shared = device->SharedRoot("Shared");
    Converge(shared);
    // Locked after the first sync, so the device already holds \"before\" and the refusal hits an
    // upload of an edit, not the first download.
    other.Lock("Shared/a.txt", true);
    WriteSyncFile(device->RootFolder(shared) + "/a.txt", "edited while locked");
    Converge(shared);
    EXPECT_EQ(Sha1Hex("before"), ServerSha1(other, "Shared/a.txt"));
    EXPECT_EQ("before", ReadFile(device->RootFolder(shared) + "/a.txt"));
    EXPECT_EQ(1, BackupsHolding("edited while locked"));
}

TEST_F(SyncRig, FileHeldOpenByAnotherProgramIsUploadedFromACopy) {
    REQUIRE_RUNNERS();
    WriteSyncFile(device->Local("held.txt"), "held content");
    // The open read-write descriptor stands for the other program. It stays open through the round
    // below and is closed before the converging rounds.
    const int fd = ::open(device->Local("held.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    RoundReport r = device->RunRound();
    ::close(fd);
    EXPECT_EQ(0, r.failed) << (r.failures.empty() ? "" : r.failures.front());
    Converge();
    EXPECT_EQ(Sha1Hex("held content"), ServerSha1(device->SameUserElsewhere(), "held.txt"));
    // Folder of the temporary copies made for uploads. No name in it may still contain \"held\",
    // so the copy has to be gone once the upload is done; a folder that cannot be opened counts as
    // holding none.
    const std::string copies = device->SyncRoot() + ".corvo/cache";
    boost::system::error_code ec;
    for (fs::directory_iterator it(copies, ec), end; !ec && it != end; it.increment(ec)) {
        EXPECT_EQ(std::string::npos, it->path().filename().string().find("held")) << it->path().string();
    }
}

TEST_F(SyncRig, IgnoredNamesStayOnTheirSide) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    WriteSyncFile(device->Local("notes.tmp"), "scratch");
    WriteSyncFile(device->Local("~$draft.doc"), "office lock");
    WriteSyncFile(device->Local("kept.txt"), "kept");
    server.WriteFile("server.tmp", "server scratch");
    std::vector<RoundReport> reports;
    // Converge would fail here, because server.tmp stays on the server alone and the three trees
    // are meant to differ. The scenario therefore waits for a quiet round and compares with the
    // expected difference itself.
    ASSERT_GE(device->RunUntilQuiet(device->PrivateRoot(), 3, &reports), 0);
    EXPECT_TRUE(server.Lookup("notes.tmp").isNull());
    EXPECT_TRUE(server.Lookup("~$draft.doc").isNull());
    EXPECT_EQ(Sha1Hex("kept"), ServerSha1(server, "kept.txt"));
    EXPECT_FALSE(LocalExists("server.tmp"));
    EXPECT_TRUE(LocalExists("notes.tmp"));
    // The ignored local names are left out of the comparison; the server's ignored file is not.
    EXPECT_EQ("server.tmp: local=missing server=file " + Sha1Hex("server scratch").substr(0, 10) + " last=missing\n",
              device->CompareThreeWays(device->PrivateRoot()));
    EXPECT_TRUE(device->RunRound().tasks.empty());
}

// Links and FIFOs are never walked through: a server folder or file whose local place a link
// or FIFO takes is reported in one round, then left alone, and never deleted on the server.
TEST_F(SyncRig, ServerItemsWhoseLocalPlaceIsALinkOrFifoAreLeftAlone) {
    REQUIRE_RUNNERS();
    AdminActor other = device->SameUserElsewhere();
    // A first round on the empty space, so the links and the FIFO are placed after a state has
    // been recorded.
    ASSERT_TRUE(device->RunRound().loaded);
    TempDir outside("outside");
    WriteFile(outside.sub("own.txt"), "outside");
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), device->Local("out_link").c_str()));
    ASSERT_EQ(0, ::symlink(outside.sub("own.txt").c_str(), device->Local("file_link.txt").c_str()));
    ASSERT_EQ(0, ::mkfifo(device->Local("pipe").c_str(), 0600));
    // Through the link this path would lead into the outside folder. A download that followed it
    // would add f.txt there, which the count of entries at the end would show.
    other.WriteFile("out_link/f.txt", "server");
    other.WriteFile("file_link.txt", "server file");
    other.WriteFile("pipe", "server pipe");
    other.WriteFile("kept.txt", "kept");

    std::string history;
    int reported = 0;
    // Rounds are run by hand because these trees cannot agree. Round 0 has to report the three
    // places and bring kept.txt down; rounds 1 to 3 must plan and report nothing, so the refused
    // items are not tried again.
    for (int round = 0; round < 4; ++round) {
        RoundReport r = device->RunRound();
        ASSERT_TRUE(r.loaded);
        history += "round " + std::to_string(round) + ":\n";
        for (const std::string& t : r.tasks) {
            history += "  " + t + "\n";
            EXPECT_EQ(std::string::npos, t.find("up del")) << t;
        }
        for (const std::string& f : r.failures) history += "  failed " + f + "\n";
        if (round > 0) {
            EXPECT_TRUE(r.tasks.empty()) << history;
        }
        // Adds 1 for a failure carrying code 9109 and 0 for another. With three failures in round
        // 0 and none later, a total of 3 means each of them had this code.
        for (const std::string& f : r.failures) reported += f.find(": 9109") != std::string::npos;
        EXPECT_EQ(round == 0 ? 3u : 0u, r.failures.size()) << history;
    }
    // Each place once: the link to a folder (not the file below it), the link to a file, the FIFO.
    EXPECT_EQ(3, reported) << history;
    EXPECT_EQ("kept", LocalText("kept.txt"));
    // Nothing reached the outside folder, the links and the FIFO are as they were.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator())) << history;
    EXPECT_EQ("outside", ReadFile(outside.sub("own.txt")));
    // symlink_status looks at the link itself; status would follow it and describe the target, so
    // a link replaced by a real folder could go unnoticed.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(device->Local("out_link"))));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(device->Local("file_link.txt"))));
    EXPECT_EQ(fs::file_type::fifo_file, fs::symlink_status(device->Local("pipe")).type());
    // The other device's items stay on the server.
    EXPECT_EQ(Sha1Hex("server"), ServerSha1(other, "out_link/f.txt")) << history;
    EXPECT_EQ(Sha1Hex("server file"), ServerSha1(other, "file_link.txt"));
    EXPECT_EQ(Sha1Hex("server pipe"), ServerSha1(other, "pipe"));
}

// Covers three cases in one pass: a file and its parent folder renamed only in case, and a deleted
// file replaced by a new one whose name differs only in case. The checks that the old spellings
// are gone need a case-sensitive file system, since elsewhere \"Docs\" would find docs.
TEST_F(SyncRig, ServerNamesThatDifferOnlyInCase) {
    REQUIRE_RUNNERS();
    AdminActor server = device->SameUserElsewhere();
    server.WriteFile("Docs/Report.txt", "report");
    server.WriteFile("old.txt", "old");
    Converge();
    server.Rename("Docs/Report.txt", "REPORT.txt");
    server.Rename("Docs", "docs");
    server.Delete("old.txt");
    server.WriteFile("OLD.txt", "new one");
    Converge();
    EXPECT_EQ("report", LocalText("docs/REPORT.txt"));
    EXPECT_EQ("new one", LocalText("OLD.txt"));
    EXPECT_FALSE(LocalExists("Docs"));
    EXPECT_FALSE(LocalExists("old.txt"));
}

}  // namespace
}  // namespace corvane_test
