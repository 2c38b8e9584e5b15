// The engine end to end against the stand-in: the headless host signs in, starts the sync
// manager with both change monitors and the push client, and the tests act on the sync folder
// or, through the admin interface, as another device.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>

#include "corvane/NotifyCenter.h"
#include "corvane/SyncManager/SyncManager.h"
#include "tests/support/headless_host.h"
#include "tests/support/sha1_hex.h"
#include "vaultlink/GLobalData.h"

namespace corvane_test {
namespace {

namespace fs = boost::filesystem;

// Changes settle in the monitor after 3 quiet seconds; a round then runs.
constexpr int kSettleMs = 20000;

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

    std::unique_ptr<StandInService> service_;
    std::unique_ptr<HeadlessHost> host_;
};

TEST_F(SyncManagerIt, LocalFileAppearsOnTheServer) {
    WriteLocal(dev().Local("docs/new.txt"), "made here");
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return ServerHas("docs/new.txt", "made here"); }, kSettleMs));
    ASSERT_TRUE(host_->WaitIdle(kSettleMs));
    EXPECT_EQ("", dev().CompareThreeWays(dev().PrivateRoot(), NotDesktopIni));
}

TEST_F(SyncManagerIt, ServerEditArrivesThroughPush) {
    AdminActor other = dev().SameUserElsewhere();
    other.WriteFile("pushed.txt", "from elsewhere");
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return LocalHas("pushed.txt", "from elsewhere"); }, kSettleMs));
    other.Edit("pushed.txt", "edited elsewhere");
    EXPECT_TRUE(HeadlessHost::WaitFor([&] { return LocalHas("pushed.txt", "edited elsewhere"); }, kSettleMs));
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

}  // namespace
}  // namespace corvane_test
