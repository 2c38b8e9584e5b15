// The engine end to end against the stand-in: the headless host signs in, starts the sync
// manager with both change monitors and the push client, and the tests act on the sync folder
// or, through the admin interface, as another device.
#include <gtest/gtest.h>

#include <dirent.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/StrHelper.h"
#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "corvane/NotifyCenter.h"
#include "corvane/SyncManager/SyncManager.h"
#include "platform/process_workers.h"
#include "tests/support/headless_host.h"
#include "tests/support/sha1_hex.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/JsonRequest.h"

namespace corvane_test {
namespace {

namespace fs = boost::filesystem;

// The upper bound of every wait for an engine event (changes settle in the monitor after 3
// quiet seconds, then a round runs); generous for a loaded machine.
constexpr int kSettleMs = 120000;

void WriteLocal(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The folder's own "Desktop.ini" is never synced.
bool NotDesktopIni(const std::string& rel) { return rel == "Desktop.ini"; }

class SyncManagerIt : public ::testing::Test {
protected:
    void SetUp() override {
        service_.reset(new StandInService());
        host_.reset(new HeadlessHost(*service_));
        host_->Start(4);
        ASSERT_TRUE(HeadlessHost::WaitFor([&] { return host_->Count(NOTIFY_SYNC_FINISH) > 0; }, kSettleMs))
            << "the first full round did not finish";
        // The push client's subscription brings a round of its own; the tests start after it.
        ASSERT_TRUE(HeadlessHost::WaitFor([&] { return PersonalSpaceSubscribed(); }, kSettleMs))
            << "the push client did not subscribe";
        ASSERT_TRUE(host_->WaitQuiet(1000, kSettleMs));
    }
    void TearDown() override {
        host_.reset();
        service_.reset();
    }
    SyncDevice& dev() { return host_->device(); }
    bool ServerHas(const std::string& rel, const std::string& content) {
        FlatTree server = dev().ServerTree(dev().PrivateRoot());
        auto it = server.find(rel);
        return it != server.end() && !it->second.folder && it->second.sha1 == Sha1Hex(content);
    }
    bool LocalHas(const std::string& rel, const std::string& content) {
        const std::string path = dev().Local(rel);
        return fs::exists(path) && ReadFile(path) == content;
    }

    // The service's push clients ("clients") and the subscriptions since the last clearing.
    Json::Value PushState() {
        Json::Value state;
        JsonHlp::ParseStrict(service_->Get("/_admin/push/subscriptions").body, state);
        return state["data"];
    }
    // The tests' changes are in the personal space, whose channel carries their pushes.
    bool PersonalSpaceSubscribed() {
        const Json::Value state = PushState();
        for (const Json::Value& s : state["subscriptions"]) {
            if (s["event"].asString() == "subscribeCorvoCageSpace" && s["accepted"].asBool()) return true;
        }
        return false;
    }

    std::unique_ptr<StandInService> service_;
    std::unique_ptr<HeadlessHost> host_;
};

TEST(SyncManagerStart, TheRootsAreKnownAsSoonAsStartReturns) {
    StandInService service;
    HeadlessHost host(service);
    host.Start(2);
    EXPECT_NO_THROW(host.device().PrivateRoot()) << "the registry was empty until the first round";
}

TEST_F(SyncManagerIt, LocalFileAppearsOnTheServer) {
    const std::size_t seen = host_->Notifications().size();
    WriteLocal(dev().Local("docs/new.txt"), "made here");
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return ServerHas("docs/new.txt", "made here"); }, kSettleMs));
    ASSERT_TRUE(host_->WaitIdle(kSettleMs));
    EXPECT_EQ("", dev().CompareThreeWays(dev().PrivateRoot(), NotDesktopIni));
    // The pushes of the client's own changes carry its device: they bring no round.
    ASSERT_TRUE(host_->WaitQuiet(1000, kSettleMs));
    const std::vector<RecordedNotify> log = host_->Notifications();
    for (std::size_t i = seen; i < log.size(); ++i)
        EXPECT_FALSE(log[i].event == NOTIFY_SYNC_START && log[i].reason == SYNC_REASON_REMOTE_CHANGE)
            << "a round for the push of the client's own upload";
}

TEST_F(SyncManagerIt, LocalChangesSettleOnTheClockTheHostHandsIn) {
    host_->HoldSettleClock();
    WriteLocal(dev().Local("held.txt"), "held");
    ASSERT_TRUE(HeadlessHost::WaitFor([] { return SyncManager::GetInstance().PendingLocalChanges() > 0; }, kSettleMs));
    EXPECT_FALSE(HeadlessHost::WaitFor([&] { return ServerHas("held.txt", "held"); }, 6000))
        << "the change settled on the process clock";
    host_->AdvanceClock(3000);
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return ServerHas("held.txt", "held"); }, kSettleMs));
}

TEST_F(SyncManagerIt, ServerEditArrivesThroughPush) {
    AdminActor other = dev().SameUserElsewhere();
    other.WriteFile("pushed.txt", "from elsewhere");
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return LocalHas("pushed.txt", "from elsewhere"); }, kSettleMs));
    other.Edit("pushed.txt", "edited elsewhere");
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return LocalHas("pushed.txt", "edited elsewhere"); }, kSettleMs));
}

// Nothing is pushed of a change made while the push connection is down: the subscription of
// the reopened connection brings a round that fetches it.
TEST_F(SyncManagerIt, ServerEditWhileThePushConnectionIsDownArrivesAfterItReopens) {
    service_->Admin("/push/subscriptions/clear", "{}");
    service_->Admin("/push/raw", "{\"data\":\"1\"}");  // the server closes the client's namespace
    ASSERT_TRUE(HeadlessHost::WaitFor([&] { return PushState()["clients"].asInt() == 0; }, kSettleMs));
    AdminActor other = dev().SameUserElsewhere();
    other.WriteFile("missed.txt", "while down");
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return LocalHas("missed.txt", "while down"); }, kSettleMs));
    EXPECT_TRUE(PersonalSpaceSubscribed()) << "the connection was not opened again";
}

TEST_F(SyncManagerIt, LocalAndServerRenamesConverge) {
    WriteLocal(dev().Local("a.txt"), "one");
    AdminActor other = dev().SameUserElsewhere();
    other.WriteFile("b.txt", "two");
    ASSERT_TRUE(HeadlessHost::WaitFor([&] { return ServerHas("a.txt", "one") && LocalHas("b.txt", "two"); }, kSettleMs));
    ASSERT_TRUE(host_->WaitIdle(kSettleMs));

    fs::rename(dev().Local("a.txt"), dev().Local("a2.txt"));
    other.Rename("b.txt", "b2.txt");
    EXPECT_TRUE(HeadlessHost::WaitFor(
        [&] { return ServerHas("a2.txt", "one") && LocalHas("b2.txt", "two") && !fs::exists(dev().Local("b.txt")); },
        kSettleMs));
    ASSERT_TRUE(host_->WaitIdle(kSettleMs));
    EXPECT_EQ("", dev().CompareThreeWays(dev().PrivateRoot(), NotDesktopIni));
}

// Clears the selective-sync selection when the test ends (the manager is process-wide).
struct ClearedSelection {
    ~ClearedSelection() {
        std::vector<ExcludeFolderEntry> none;
        ExcludeFoldersManager::GetInstance()->SetExcludeFolders(&none, true);
    }
};

TEST_F(SyncManagerIt, ExcludedFolderStopsSyncingAndKeepsUnsyncedFiles) {
    ClearedSelection cleared;
    AdminActor other = dev().SameUserElsewhere();
    other.WriteFile("docs/synced.txt", "synced");
    other.WriteFile("docs/edit.txt", "before");
    ASSERT_TRUE(HeadlessHost::WaitFor([&] { return LocalHas("docs/synced.txt", "synced") && LocalHas("docs/edit.txt", "before"); },
                                      kSettleMs));
    ASSERT_TRUE(host_->WaitIdle(kSettleMs));

    // Unsynchronised content below the folder: a new file and an edit not yet uploaded. The
    // selection follows at once, before the monitor settles the changes.
    WriteSyncFile(dev().Local("docs/new_here.txt"), "never uploaded");
    WriteSyncFile(dev().Local("docs/edit.txt"), "edited here");
    const std::uint64_t docs = other.XidOf("docs");
    std::vector<ExcludeFolderEntry> selection = {
        {L"/private_box/docs", std::to_wstring(docs), dev().cage_home()}};
    ExcludeFoldersManager::GetInstance()->SetExcludeFolders(&selection, false);

    ASSERT_TRUE(HeadlessHost::WaitFor([&] { return !fs::exists(dev().Local("docs/synced.txt")); }, kSettleMs))
        << "the synchronised file below the excluded folder stayed";
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return host_->Count(NOTIFY_SHELL_BALLON_MSG) > 0; }, kSettleMs))
        << "the user was not told about the kept files";
    ASSERT_TRUE(host_->WaitWatchersIdle(kSettleMs));  // the monitor's batch of the two edits
    ASSERT_TRUE(host_->WaitIdle(kSettleMs));
    EXPECT_TRUE(LocalHas("docs/new_here.txt", "never uploaded"));
    EXPECT_TRUE(LocalHas("docs/edit.txt", "edited here"));
    EXPECT_TRUE(ServerHas("docs/edit.txt", "before")) << "the edit went up after the exclusion";
    EXPECT_TRUE(ServerHas("docs/synced.txt", "synced")) << "the exclusion deleted on the server";
    EXPECT_EQ(0u, dev().ServerTree(dev().PrivateRoot()).count("docs/new_here.txt"));
    for (const auto& row : dev().LastTree(dev().PrivateRoot())) {
        EXPECT_NE(0u, row.first.compare(0, 5, "docs/")) << row.first << " still in the last state";
    }

    // A server change below the folder no longer arrives; one beside it does.
    other.WriteFile("docs/later.txt", "server later");
    other.WriteFile("outside/control.txt", "control");
    ASSERT_TRUE(HeadlessHost::WaitFor([&] { return LocalHas("outside/control.txt", "control"); }, kSettleMs));
    ASSERT_TRUE(host_->WaitIdle(kSettleMs));
    EXPECT_FALSE(fs::exists(dev().Local("docs/later.txt")));

    // A local change below the folder no longer goes up; one beside it (in the root folder,
    // which no download has just filtered) does and brings a round that scans the root.
    WriteSyncFile(dev().Local("docs/local_later.txt"), "local later");
    WriteSyncFile(dev().Local("up.txt"), "up");
    ASSERT_TRUE(HeadlessHost::WaitFor([&] { return ServerHas("up.txt", "up"); }, kSettleMs));
    ASSERT_TRUE(host_->WaitIdle(kSettleMs));
    EXPECT_EQ(0u, dev().ServerTree(dev().PrivateRoot()).count("docs/local_later.txt"));
    EXPECT_TRUE(ServerHas("docs/edit.txt", "before"));
    EXPECT_TRUE(LocalHas("docs/local_later.txt", "local later"));
}

TEST_F(SyncManagerIt, NetworkFailureRetriesAfterTheDelay) {
    // The service's address now leads nowhere (connection refused).
    const std::string api = service_->api_host();
    const std::string port = std::to_string(service_->port());
    std::string dead = api;
    dead.replace(dead.rfind(port), port.size(), "1");
    GLobalData::GetInstance().SetApiAddress(dead);
    SyncManager::GetInstance().SyncOnce(SYNC_REASON_TIMER);
    ASSERT_TRUE(HeadlessHost::WaitFor([&] { return host_->Count(NOTIFY_SYNC_RESYNC_NET_FAILED) > 0; }, kSettleMs));
    ASSERT_TRUE(host_->WaitIdle(kSettleMs));
    EXPECT_EQ(1u, host_->PendingRetries());
    const int finished = host_->Count(NOTIFY_SYNC_FINISH);

    GLobalData::GetInstance().SetApiAddress(api);
    host_->AdvanceClock(HeadlessHost::kNetRetryDelayMs - 1);
    EXPECT_EQ(1u, host_->PendingRetries()) << "retried before the delay";
    host_->AdvanceClock(1);
    EXPECT_EQ(0u, host_->PendingRetries());
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return host_->Count(NOTIFY_SYNC_FINISH) > finished; }, kSettleMs));
}

TEST_F(SyncManagerIt, StopDuringATransferEndsCleanly) {
    std::string big(24 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    WriteLocal(dev().Local("big.bin"), big);
    ASSERT_TRUE(HeadlessHost::WaitFor([&] { return SyncManager::GetInstance().IsSyncTaskRunning(); }, kSettleMs));
    const auto begin = std::chrono::steady_clock::now();
    host_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_FALSE(SyncManager::GetInstance().IsRoundRunning());
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return host_->Count(NOTIFY_SYNC_STOP) == 1; }, 2000));
    // The database still answers and holds no row for the unfinished upload.
    FlatTree last = dev().LastTree(dev().PrivateRoot());
    EXPECT_EQ(0u, last.count("big.bin"));
}

// A merge file that a killed download left in the cache folder goes when the engine starts; the
// other files there stay.
TEST(SyncManagerStart, RemovesWhatKilledDownloadsLeftInTheCacheFolder) {
    StandInService service;
    HeadlessHost host(service);
    const std::string cache = host.device().SyncRoot() + ".corvo/cache/";
    const std::string stale = cache + "0A1B2C3D-0000-4aaa-8BCD-0123456789AB_a.txt.aesdown";
    WriteLocal(stale, "half a download");
    WriteLocal(cache + "notes.aesdown", "not a download's");
    host.Start(4);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(cache + "notes.aesdown"));
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return host.Count(NOTIFY_SYNC_FINISH) > 0; }, kSettleMs));
    host.Stop();
}

// A folder creation the server holds for 10 s with 30 uploads waiting on it: the stop ends
// the held request instead of waiting for the answer, records nothing of the folder, and the
// next start syncs the folder and its files.
TEST_F(SyncManagerIt, StopWithAFolderCreationHeldOnTheServerEndsPromptly) {
    ASSERT_TRUE(host_->WaitIdle(kSettleMs));
    for (const char* route : {"/v1/xfile/dir/cage/create", "/v1/xfile/dir/cage/create/batch"}) {
        service_->Admin("/faults", std::string("{\"path\":\"") + route + "\",\"delay_ms\":10000,\"times\":1}");
    }
    service_->ClearRequests();
    const int kFiles = 30;
    for (int i = 0; i < kFiles; ++i) WriteLocal(dev().Local("held/f" + std::to_string(i) + ".txt"), "held " + std::to_string(i));
    auto createHeld = [&] {
        return service_->Requests("/v1/xfile/dir/cage/create") != "[]" ||
               service_->Requests("/v1/xfile/dir/cage/create/batch") != "[]";
    };
    ASSERT_TRUE(HeadlessHost::WaitFor(createHeld, kSettleMs)) << "no folder creation reached the service";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto begin = std::chrono::steady_clock::now();
    host_->Stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("stop took %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took.count(), 2000);
    for (const auto& row : dev().LastTree(dev().PrivateRoot())) {
        EXPECT_NE(0u, row.first.compare(0, 4, "held")) << row.first << " recorded although its creation was cut";
    }

    service_->Admin("/faults/clear", "{}");
    const int finished = host_->Count(NOTIFY_SYNC_FINISH);
    host_->Start(4);
    ASSERT_TRUE(HeadlessHost::WaitFor([&] { return host_->Count(NOTIFY_SYNC_FINISH) > finished; }, kSettleMs));
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return ServerHas("held/f" + std::to_string(kFiles - 1) + ".txt", "held " + std::to_string(kFiles - 1)); },
                                      kSettleMs));
    ASSERT_TRUE(host_->WaitQuiet(6000, 60000));
    EXPECT_EQ("", dev().CompareThreeWays(dev().PrivateRoot(), NotDesktopIni));
    FlatTree server = dev().ServerTree(dev().PrivateRoot());
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(1u, server.count("held/f" + std::to_string(i) + ".txt")) << i;
}

// Threads of this process (entries of /proc/self/task).
int ThreadCount() {
    int n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return n;
}

// After the host's stop and the orderly stop at the end of main, no thread of the engine is
// left to run into static objects while they are destroyed (a sanitizer build also fails the
// exit code when one does).
TEST(SyncManagerExit, NoThreadOutlivesTheOrderlyStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int before = ThreadCount();
            {
                StandInService service;
                HeadlessHost host(service);
                host.Start(4);
                bool ok = HeadlessHost::WaitFor([&] { return host.Count(NOTIFY_SYNC_FINISH) > 0; }, kSettleMs);
                // A download leaves the change filter's expire thread busy for some seconds.
                host.device().SameUserElsewhere().WriteFile("pushed.txt", "from elsewhere");
                const std::string local = host.device().Local("pushed.txt");
                ok = ok && HeadlessHost::WaitFor([&] { return fs::exists(local); }, kSettleMs);
                WriteLocal(host.device().Local("up.txt"), "made here");
                // The change is in the monitor when the host stops.
                HeadlessHost::WaitFor([] { return SyncManager::GetInstance().PendingLocalChanges() > 0; }, kSettleMs);
                if (!ok) std::_Exit(2);
            }
            platform::StopProcessWorkers();
            const int after = ThreadCount();
            if (after != before) std::fprintf(stderr, "threads before %d, after the stop %d\n", before, after);
            std::exit(after == before ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane_test
