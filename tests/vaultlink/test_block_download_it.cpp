// Block downloads against the stand-in service: sizes, plain and encrypted; the shared block
// cache; retries; refused block descriptions; failures that must leave the old target alone.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/StrHelper.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/block_store_seed.h"
#include "tests/support/stand_in_hosts.h"
#include "tests/support/wide_text.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileDownload.h"

namespace {

namespace fs = boost::filesystem;
using block_seed::kBlock;
using block_seed::MakeBytes;
using block_seed::SeedFile;
using corvane_test::CountOf;
using corvane_test::JsonQuote;
using corvane_test::ReadFile;
using corvane_test::StandInService;
using corvane_test::TempDir;
using corvane_test::WriteFile;
using ZQFILE_UPDOWN::CZQFileDownload;

// Put in place before a download so that a test can tell an untouched target from a replaced one.
// It is 18 bytes long, which the save of equal size further down relies on.
const char kOld[] = "old target content";

using corvane_test::W;

// Files in a folder tree whose name ends with the suffix.
std::vector<std::string> FilesEndingWith(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> found;
    boost::system::error_code ec;
    // Errors end the walk instead of throwing, so a folder that does not exist gives an empty
    // list. A check for an empty result therefore also passes when the folder was never made.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string p = it->path().string();
        if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(p);
    }
    return found;
}

// Text appended to the log files beside the test program since construction.
class LogWatch {
public:
    // Remembers the present length of each log file, so it has to be constructed before the action
    // whose messages are wanted.
    LogWatch() {
        for (const auto& f : Files()) sizes_[f] = fs::file_size(f);
    }
    std::string Appended() const {
        std::string out;
        for (const auto& f : Files()) {
            const std::string all = ReadFile(f);
            auto it = sizes_.find(f);
            // A log file that appeared after construction has no remembered size and is taken from
            // its first byte. One that is now shorter than remembered adds nothing.
            const std::size_t from = it == sizes_.end() ? 0 : static_cast<std::size_t>(it->second);
            if (all.size() > from) out += all.substr(from);
        }
        return out;
    }

private:
    static std::vector<std::string> Files() {
        std::vector<std::string> out;
        boost::system::error_code ec;
        // When the log folder does not exist yet, the iterator sets ec and the list stays empty,
        // so a watch can be made before anything has been logged.
        const fs::path folder = fs::path(platform::ExecutableDir()) / "LogZOzada";
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (fs::is_regular_file(it->path())) out.push_back(it->path().string());
        return out;
    }
    std::map<std::string, std::uintmax_t> sizes_;
};

// The suite shares one plain and one encrypting service, while each test gets its own folder and
// clock. Files, faults and recorded requests on a service outlive a test, so tests use distinct
// item names, clear leftover faults, and count requests only after ClearRequests.
class BlockDownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plain_ = new StandInService();
        crypto_ = new StandInService(corvane_test::EncryptingOptions());
        // Tokens are kept by service address because each service issues its own; Download looks
        // up the one that belongs to the service it is given.
        for (StandInService* s : {plain_, crypto_}) tokens_[s] = s->IssueToken("alice");
        key_ = new block_seed::TransferKey(block_seed::MakeTransferKey());
    }
    static void TearDownTestSuite() {
        delete plain_;
        delete crypto_;
        delete key_;
        plain_ = crypto_ = nullptr;
    }

    void SetUp() override {
        // The transfer key is global state and one test replaces it, so it is installed again
        // before every test. The hosts are set back to the plain service for the same reason.
        block_seed::InstallTransferKey(*key_);
        Use(*plain_);
    }
    // The flag is global and would cut short the retries that later tests count.
    void TearDown() override { GLobalData::GetInstance().SetBreakTry(false); }

    // The second argument is true just for the encrypting service, so hosts and encryption mode
    // are switched together.
    static void Use(const StandInService& s) { corvane_test::UseBlockHosts(s, &s == crypto_); }
    static const StandInService& ServiceFor(bool encrypted) { return encrypted ? *crypto_ : *plain_; }
    // An empty key makes the seeding helpers store the blocks as plain bytes.
    static std::string KeyFor(bool encrypted) { return encrypted ? key_->key : std::string(); }

    // What one download returned and what the service saw of it: gets counts the block requests,
    // and requests is the recorded list as JSON text.
    struct Outcome {
        ErrorNo result = Err_None;
        std::size_t gets = 0;
        std::string requests;
    };

    // One download of a file into target, with the block cache in cache.
    static Outcome Download(const StandInService& s, std::uint64_t xid, std::uint64_t size, const std::string& target,
                            const std::string& cache, bool encrypted, CancelDelegate cancel = CancelDelegate()) {
        // The hosts are global, so they are pointed at this service on each call; the previous
        // download may have used the other one.
        Use(s);
        // Clearing first makes the counts in Outcome cover this download alone, without seeding or
        // earlier downloads.
        s.ClearRequests();
        CZQFileDownload download(tokens_[&s], "", xid, 0, size, W(target), W(cache + "/"));
        download.Encrypt(encrypted);
        if (cancel) download.setCancelDelegate(cancel);
        Outcome out;
        out.result = download.perform();
        out.requests = s.Requests();
        out.gets = CountOf(out.requests, "\"path\":\"/block/d/");
        return out;
    }

    // The retry waits go through this clock, and a test can read their sum from TotalSleptMs.
    // scoped_ holds a pointer to clock_, so it is declared after it and destroyed before it.
    platform::ManualClock clock_;
    platform::ScopedClock scoped_{&clock_};
    TempDir dir_{"blkdl"};

    static StandInService* plain_;
    static StandInService* crypto_;
    static std::map<const StandInService*, std::string> tokens_;
    static block_seed::TransferKey* key_;
};

StandInService* BlockDownloadTest::plain_ = nullptr;
StandInService* BlockDownloadTest::crypto_ = nullptr;
std::map<const StandInService*, std::string> BlockDownloadTest::tokens_;
block_seed::TransferKey* BlockDownloadTest::key_ = nullptr;

// The sizes sit around the block limits: nothing at all, one byte, one byte below, at and above a
// full block, two full blocks, and a file that needs more than one bundle of block descriptions.
TEST_F(BlockDownloadTest, FilesOfEverySizeComeBackIdentical) {
    const std::uint64_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 70 * 1024 * 1024};
    int seed = 1;
    for (bool encrypted : {false, true}) {
        const StandInService& s = ServiceFor(encrypted);
        for (std::uint64_t size : sizes) {
            SCOPED_TRACE(std::string(encrypted ? "encrypted " : "plain ") + std::to_string(size));
            // A new seed for each run gives each file its own bytes and, through the name, its own
            // folder and cache, so no block is already cached and the number of requests can be
            // foretold.
            const std::string content = MakeBytes(size, static_cast<std::uint64_t>(++seed));
            const std::string name = "f" + std::to_string(seed);
            const std::uint64_t xid = SeedFile(s, "alice", "sizes/" + name, content, KeyFor(encrypted));
            const std::string target = dir_.sub(name + "/target.bin");
            WriteFile(target, kOld);
            Outcome out = Download(s, xid, size, target, dir_.sub(name + "/cache"), encrypted);
            ASSERT_EQ(out.result, Err_None);
            EXPECT_TRUE(ReadFile(target) == content);
            // Rounds up to whole blocks: kBlock - 1 and kBlock give 1, kBlock + 1 and 2 * kBlock
            // give 2. An empty file asks for no block at all.
            EXPECT_EQ(out.gets, size == 0 ? 0u : (size + kBlock - 1) / kBlock);
            EXPECT_TRUE(FilesEndingWith(dir_.sub(name), ".aesdown").empty());
            EXPECT_TRUE(FilesEndingWith(dir_.sub(name), ".d").empty());
            if (size == 70 * 1024 * 1024) {
                // 18 blocks: one diff for blocks 0-15, one for 16 and 17.
                EXPECT_EQ(CountOf(out.requests, "\"route\":\"/v2/xfile/file/download/diff\""), 2u);
                // The recorded request body is itself JSON inside a JSON string, so its quotes
                // appear with a backslash before them in the text searched here.
                EXPECT_NE(out.requests.find("\\\"bids\\\":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"), std::string::npos);
                EXPECT_NE(out.requests.find("\\\"bids\\\":[16,17]"), std::string::npos);
            }
        }
    }
}

TEST_F(BlockDownloadTest, SharedBlocksAreFetchedOnce) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const StandInService& s = ServiceFor(encrypted);
        const std::string key = KeyFor(encrypted);
        const std::string a = MakeBytes(kBlock, 101), b = MakeBytes(kBlock, 102);
        const std::string first = a + b + MakeBytes(1000, 103);
        // Four blocks, of which a and b are already in the cache from the first file. The full
        // block and the 7-byte tail remain, hence two requests.
        const std::string second = a + b + MakeBytes(kBlock, 104) + MakeBytes(7, 105);
        const std::string folder = encrypted ? "enc" : "plain";
        const std::uint64_t x1 = SeedFile(s, "alice", "shared/" + folder + "/one", first, key);
        const std::uint64_t x2 = SeedFile(s, "alice", "shared/" + folder + "/two", second, key);
        // Both files use one cache folder, which is what lets the second download find the blocks
        // of the first. The encrypted pass has a folder of its own.
        const std::string cache = dir_.sub(folder + "/cache");

        Outcome one = Download(s, x1, first.size(), dir_.sub(folder + "/one"), cache, encrypted);
        ASSERT_EQ(one.result, Err_None);
        EXPECT_EQ(one.gets, 3u);
        Outcome two = Download(s, x2, second.size(), dir_.sub(folder + "/two"), cache, encrypted);
        ASSERT_EQ(two.result, Err_None);
        EXPECT_EQ(two.gets, 2u);  // only the two new blocks
        EXPECT_TRUE(ReadFile(dir_.sub(folder + "/two")) == second);

        // A new version of the first file that keeps its first block.
        const std::string edited = a + MakeBytes(5000, 106);
        // Passing x1 stores the edited bytes as new content of the existing item. The download
        // asks for version 0 and gets this newest content; a comes from the cache and only the
        // 5000-byte block is fetched.
        SeedFile(s, "alice", "", edited, key, x1);
        Outcome three = Download(s, x1, edited.size(), dir_.sub(folder + "/one"), cache, encrypted);
        ASSERT_EQ(three.result, Err_None);
        EXPECT_EQ(three.gets, 1u);
        EXPECT_TRUE(ReadFile(dir_.sub(folder + "/one")) == edited);
    }
}

// One cached block of three is spoiled. The second download has to notice it by its content, drop
// it and fetch just that block, and its progress must still end at exactly the file size.
TEST_F(BlockDownloadTest, DamagedCachedBlocksAreReplacedAndProgressStaysWithinTheSize) {
    const std::string content = MakeBytes(2 * kBlock + 300, 151);
    const std::uint64_t xid = SeedFile(*plain_, "alice", "cached/one", content, "");
    const std::string cache = dir_.sub("cache");
    ASSERT_EQ(Download(*plain_, xid, content.size(), dir_.sub("first"), cache, false).result, Err_None);
    const std::vector<std::string> cached = FilesEndingWith(cache, ".sha1");
    ASSERT_EQ(cached.size(), 3u);
    // The file keeps the name made from the old SHA-1 while its content changes. Which of the
    // three blocks comes first in the walk does not matter, since one spoiled block costs one
    // request in any case.
    WriteFile(cached[0], "damaged");
    // Started after the first download, so that only messages of the second one are searched.
    LogWatch log;
    Use(*plain_);
    plain_->ClearRequests();
    // Built by hand because Download has no parameter for a progress delegate.
    CZQFileDownload download(tokens_[plain_], "", xid, 0, content.size(), W(dir_.sub("second")), W(cache + "/"));
    double most = 0;
    int reports = 0;
    download.setProgressDelegate([&](ProgressType type, double total, double done, double) {
        EXPECT_EQ(type, Progress_Download);
        EXPECT_EQ(total, static_cast<double>(content.size()));
        most = std::max(most, done);
        ++reports;
        // Returning false lets the download go on.
        return false;
    });
    EXPECT_EQ(download.perform(), Err_None);
    EXPECT_TRUE(ReadFile(dir_.sub("second")) == content);
    EXPECT_EQ(CountOf(plain_->Requests(), "\"path\":\"/block/d/"), 1u);
    EXPECT_NE(log.Appended().find("_useCachedBlock删除无效缓存块【" + cached[0] + "】"), std::string::npos);
    EXPECT_GT(reports, 2);
    // If the damaged block were counted when read and again when fetched, the highest value would
    // lie above the size; if cached blocks were left out, it would stay below.
    EXPECT_EQ(most, static_cast<double>(content.size()));
}

TEST_F(BlockDownloadTest, TargetsWithTheLongestNamesDownload) {
    const std::string content = MakeBytes(kBlock + 1, 171);
    const std::uint64_t xid = SeedFile(*plain_, "alice", "long/one", content, "");
    // 255 bytes: the merge file's name beside it must be cut to fit.
    const std::string name = std::string(83, 'n') + std::string(172 / 3, '\x41') + "\xe6\x96\x87" +
                             std::string(172 - 172 / 3 - 3, 'x');
    ASSERT_EQ(name.size(), 255u);
    const std::string target = dir_.sub(name);
    WriteFile(target, kOld);
    Outcome out = Download(*plain_, xid, content.size(), target, dir_.sub("cache"), false);
    EXPECT_EQ(out.result, Err_None);
    EXPECT_TRUE(ReadFile(target) == content);
}

// The only block fails with 503 as often as in the test of five failures, but with the flag set
// the download gives up after the first request.
TEST_F(BlockDownloadTest, BreakTryCutsTheRetryWaitShort) {
    const std::string content = MakeBytes(100, 161);
    const std::uint64_t xid = SeedFile(*plain_, "alice", "breaktry/one", content, "");
    plain_->InjectFault("/block/d/" + block_seed::StoredBlockSha1s(content, "")[0], 503, "busy", 5);
    GLobalData::GetInstance().SetBreakTry(true);
    Outcome out = Download(*plain_, xid, content.size(), dir_.sub("t.bin"), dir_.sub("cache"), false);
    EXPECT_EQ(out.result, Err_Transfer);
    EXPECT_EQ(out.gets, 1u);
    // One of the five faults was used up. The other four would stay on the shared service, so they
    // are removed here.
    plain_->Admin("/faults/clear", "{}");
}

// Two downloads with one cache run at the same time. Each file has three blocks and they share a
// and b, so four different blocks exist and four requests are expected, whichever thread gets to a
// shared block first.
TEST_F(BlockDownloadTest, ConcurrentDownloadsOfSharedBlocksFetchEachOnce) {
    const std::string a = MakeBytes(kBlock, 201), b = MakeBytes(kBlock, 202);
    const std::string first = a + b + MakeBytes(300, 203);
    const std::string second = a + b + MakeBytes(400, 204);
    const std::uint64_t x1 = SeedFile(*plain_, "alice", "together/one", first, "");
    const std::uint64_t x2 = SeedFile(*plain_, "alice", "together/two", second, "");
    const std::string cache = dir_.sub("cache");
    plain_->ClearRequests();
    // Starting from an error value makes the checks below fail if a thread ends without storing
    // its result.
    ErrorNo r1 = Err_Error, r2 = Err_Error;
    {
        CZQFileDownload d1(tokens_[plain_], "", x1, 0, first.size(), W(dir_.sub("one")), W(cache + "/"));
        CZQFileDownload d2(tokens_[plain_], "", x2, 0, second.size(), W(dir_.sub("two")), W(cache + "/"));
        std::thread t1([&] { r1 = d1.perform(); });
        std::thread t2([&] { r2 = d2.perform(); });
        // Both joins have to come before the results are read and before the block ends, because
        // the threads use d1, d2, r1 and r2 by reference.
        t1.join();
        t2.join();
    }
    EXPECT_EQ(r1, Err_None);
    EXPECT_EQ(r2, Err_None);
    EXPECT_TRUE(ReadFile(dir_.sub("one")) == first);
    EXPECT_TRUE(ReadFile(dir_.sub("two")) == second);
    EXPECT_EQ(CountOf(plain_->Requests(), "\"path\":\"/block/d/"), 4u);
    // Both downloads are finished and destroyed by now, so a path still held would have been left
    // behind by one of them and would block later users of that block.
    EXPECT_EQ(ZQFILE_UPDOWN::BlockPathGate::HeldPaths(), 0u);
}

TEST_F(BlockDownloadTest, CorruptedBlockFailsAndKeepsTheOldTarget) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const StandInService& s = ServiceFor(encrypted);
        const std::string folder = encrypted ? "e" : "p";
        const std::string content = MakeBytes(2 * kBlock + 10, encrypted ? 302 : 301);
        const std::uint64_t xid = SeedFile(s, "alice", "bad/" + folder, content, KeyFor(encrypted));
        // Index 1 is the middle of three blocks, so the failure comes after a good block and
        // before one that must not be asked for.
        const std::string sha1 = block_seed::StoredBlockSha1s(content, KeyFor(encrypted))[1];
        const std::string target = dir_.sub(folder + "/t/target.bin");
        const std::string cache = dir_.sub(folder + "/cache");
        WriteFile(target, kOld);
        // With status 200 the transfer itself succeeds, and only the comparison of the SHA-1 can
        // reject the block. The fault answers once, so the second download gets the real bytes.
        s.InjectFault("/block/d/" + sha1, 200, "not the block", 1);
        LogWatch log;

        Outcome out = Download(s, xid, content.size(), target, cache, encrypted);
        EXPECT_EQ(out.result, Err_Block_Hash);
        EXPECT_EQ(out.gets, 2u);  // a failed check is not retried
        EXPECT_EQ(ReadFile(target), kOld);
        EXPECT_TRUE(FilesEndingWith(dir_.sub(folder + "/t"), ".aesdown").empty());
        // The failed attempt leaves one .d file in the cache. It must not get in the way of the
        // next attempt, which fetches the same block again and finishes.
        EXPECT_EQ(FilesEndingWith(cache, ".d").size(), 1u);
        EXPECT_NE(log.Appended().find("check sha1 error :xid = " + std::to_string(xid) +
                                      ",block _id = 1,sha1 = " + sha1),
                  std::string::npos);

        // The next attempt takes block 0 from the cache, fetches blocks 1 and 2 and finishes.
        Outcome again = Download(s, xid, content.size(), target, cache, encrypted);
        EXPECT_EQ(again.result, Err_None);
        EXPECT_EQ(again.gets, 2u);
        EXPECT_TRUE(ReadFile(target) == content);
    }
}

// The file has two blocks and the first one fails once, so there are three requests: two for block
// 0 and one for block 1.
TEST_F(BlockDownloadTest, ABlockFailingOnceIsRetriedAfterTheWait) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const StandInService& s = ServiceFor(encrypted);
        const std::string content = MakeBytes(kBlock + 99, encrypted ? 401 : 402);
        const std::uint64_t xid = SeedFile(s, "alice", encrypted ? "retry/e" : "retry/p", content, KeyFor(encrypted));
        const std::string sha1 = block_seed::StoredBlockSha1s(content, KeyFor(encrypted))[0];
        s.InjectFault("/block/d/" + sha1, 503, "busy", 1);
        LogWatch log;
        // The clock adds up over both passes of the loop, so only the difference belongs to this
        // download.
        const std::uint64_t slept = clock_.TotalSleptMs();
        const std::string target = dir_.sub(encrypted ? "e.bin" : "p.bin");
        Outcome out = Download(s, xid, content.size(), target, dir_.sub("cache"), encrypted);
        EXPECT_EQ(out.result, Err_None);
        EXPECT_EQ(out.gets, 3u);
        EXPECT_TRUE(ReadFile(target) == content);
        EXPECT_NE(log.Appended().find("block download error, download retry times : 1"), std::string::npos);
        EXPECT_GE(clock_.TotalSleptMs() - slept, CZQFileDownload::kRetryDelayMs);
    }
}

// Five failures in a row use up the attempts for one block. The count of five also matches the
// injected faults exactly, so none is left on the service for later tests.
TEST_F(BlockDownloadTest, ABlockFailingFiveTimesEndsTheDownload) {
    const std::string content = MakeBytes(100, 451);
    const std::uint64_t xid = SeedFile(*plain_, "alice", "retry/five", content, "");
    const std::string sha1 = block_seed::StoredBlockSha1s(content, "")[0];
    plain_->InjectFault("/block/d/" + sha1, 503, "busy", 5);
    const std::string target = dir_.sub("five.bin");
    WriteFile(target, kOld);
    Outcome out = Download(*plain_, xid, content.size(), target, dir_.sub("cache"), false);
    EXPECT_EQ(out.result, Err_Transfer);
    EXPECT_EQ(out.gets, 5u);
    EXPECT_EQ(ReadFile(target), kOld);
}

TEST_F(BlockDownloadTest, ABundleRequestFailingOnceIsAskedAgainForTheSameBlocks) {
    const std::string content = MakeBytes(kBlock + 5, 501);
    const std::uint64_t xid = SeedFile(*plain_, "alice", "bundle/one", content, "");
    plain_->InjectFault("/v2/xfile/file/download/diff", 502, "gateway", 1);
    Outcome out = Download(*plain_, xid, content.size(), dir_.sub("b.bin"), dir_.sub("cache"), false);
    EXPECT_EQ(out.result, Err_None);
    // The list of block numbers appears twice because the repeated request names the same blocks;
    // the download does not skip ahead after a failed bundle.
    EXPECT_EQ(CountOf(out.requests, "\\\"bids\\\":[0,1]"), 2u);
    EXPECT_TRUE(ReadFile(dir_.sub("b.bin")) == content);

    // 4004 stops the attempts at once.
    plain_->InjectFault("/v2/xfile/file/download/diff", 200, "{\"code\":4004}", 5);
    WriteFile(dir_.sub("c.bin"), kOld);
    // All blocks are cached from the download before, and still their descriptions are requested,
    // so the refusal takes effect even when no block would have to be fetched.
    Outcome refused = Download(*plain_, xid, content.size(), dir_.sub("c.bin"), dir_.sub("cache"), false);
    EXPECT_EQ(refused.result, Err_Operation_Not_Allowed);
    EXPECT_EQ(CountOf(refused.requests, "\"route\":\"/v2/xfile/file/download/diff\""), 1u);
    EXPECT_EQ(ReadFile(dir_.sub("c.bin")), kOld);
    // One of the five refusals was used; the rest would hit the next download from this service.
    plain_->Admin("/faults/clear", "{}");
}

TEST_F(BlockDownloadTest, MergedFileMustMatchTheExpectedSizeAndSha1) {
    const std::string content = MakeBytes(kBlock + 17, 601);
    const std::uint64_t xid = SeedFile(*plain_, "alice", "check/size", content, "");
    const std::string target = dir_.sub("target.bin");
    WriteFile(target, kOld);
    // One byte more still means two blocks, so the requests look the same as for the right size,
    // and the difference shows only when the merged length is compared.
    Outcome wrong_size = Download(*plain_, xid, content.size() + 1, target, dir_.sub("cache"), false);
    EXPECT_EQ(wrong_size.result, Err_DataInvalid);
    EXPECT_EQ(ReadFile(target), kOld);

    // The service names another whole-file SHA-1 than the blocks make.
    const std::uint64_t other = SeedFile(*plain_, "alice", "check/sha1", content, "", 0, block_seed::Sha1Hex("other"));
    Outcome wrong_sha1 = Download(*plain_, other, content.size(), target, dir_.sub("cache"), false);
    EXPECT_EQ(wrong_sha1.result, Err_Block_Hash);
    EXPECT_EQ(ReadFile(target), kOld);
    // Searches the whole test folder, cache included, so a merge file left by either failed
    // download would be found.
    EXPECT_TRUE(FilesEndingWith(dir_.path(), ".aesdown").empty());
}

// The stored blocks arrive intact and match their SHA-1, since that is taken over the encrypted
// bytes. The failure comes from decrypting them, with the same error the merger gives for a block
// it cannot decrypt.
TEST_F(BlockDownloadTest, EncryptedBlocksWithAWrongKeyFail) {
    const std::string content = MakeBytes(3000, 651);
    const std::uint64_t xid = SeedFile(*crypto_, "alice", "wrongkey/one", content, key_->key);
    // Replaces the global key for the rest of this test only; SetUp installs the shared one again
    // before the next.
    block_seed::InstallTransferKey(block_seed::MakeTransferKey("ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"));
    const std::string target = dir_.sub("t.bin");
    WriteFile(target, kOld);
    Outcome out = Download(*crypto_, xid, content.size(), target, dir_.sub("cache"), true);
    EXPECT_EQ(out.result, Err_Local_FileSystem);
    EXPECT_EQ(ReadFile(target), kOld);
    EXPECT_TRUE(FilesEndingWith(dir_.path(), ".aesdown").empty());
}

// Each case takes a description that would work and spoils a single field, so the refusal can be
// traced to that field. Nothing may be fetched or written, neither in the cache folder nor outside
// it.
TEST_F(BlockDownloadTest, RefusedBlockDescriptionsTouchNothing) {
    const std::string content = MakeBytes(100, 701);
    const std::uint64_t xid = SeedFile(*plain_, "alice", "refuse/one", content, "");
    const std::string good_sha1 = block_seed::StoredBlockSha1s(content, "")[0];
    const std::string good_stub = "/d/" + good_sha1;
    struct Case {
        const char* what;
        std::string sha1;
        std::string stub;
        std::string headers;  // JSON object text
    };
    // Exactly 40 characters, pointing far out of the cache folder.
    const std::string escape = "../../../../../../../../../tmp/h11escape";
    const Case cases[] = {
        {"sha1 with a path", escape, good_stub, "{}"},
        {"upper-case sha1", "ABCDEF" + good_sha1.substr(6), good_stub, "{}"},
        {"short sha1", good_sha1.substr(1), good_stub, "{}"},
        {"stub without slash", good_sha1, "d/" + good_sha1, "{}"},
        {"stub with @", good_sha1, "@evil.example/d/" + good_sha1, "{}"},
        {"stub with line end", good_sha1, good_stub + "\r\nX-Evil: 1", "{}"},
        {"header name with line end", good_sha1, good_stub, "{\"X-A\\r\\nX-Evil\":\"1\"}"},
        {"header value with line end", good_sha1, good_stub, "{\"X-A\":\"1\\r\\nX-Evil: 1\"}"},
        {"headers not an object", good_sha1, good_stub, "[\"X-A: 1\"]"},
    };
    const std::string target = dir_.sub("t.bin");
    WriteFile(target, kOld);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stub and the SHA-1 are quoted, which turns line ends into JSON escapes. The headers
        // are inserted as they stand, because they are JSON already and one case needs an array in
        // that place.
        const std::string reply = "{\"code\":0,\"data\":{\"xid\":" + std::to_string(xid) +
                                  ",\"file_version\":1,\"bundle\":[{\"i\":0,\"t\":" + JsonQuote(c.stub) +
                                  ",\"w\":\"\",\"s\":" + JsonQuote(c.sha1) + ",\"m\":" + c.headers + "}]}}";
        // The bad reply is given once. A download that asked again would get the real description
        // and succeed, so the expected error also shows that such a reply is not retried.
        plain_->InjectFault("/v2/xfile/file/download/diff", 200, reply, 1);
        const std::string cache = dir_.sub("cache");
        Outcome out = Download(*plain_, xid, content.size(), target, cache, false);
        EXPECT_EQ(out.result, Err_DataInvalid);
        EXPECT_EQ(out.gets, 0u);
        EXPECT_EQ(ReadFile(target), kOld);
        EXPECT_TRUE(FilesEndingWith(dir_.path(), ".sha1").empty());
        // This is where the path in the first case would lead if it were joined to the cache
        // folder, once with each of the two endings used for block files.
        EXPECT_FALSE(fs::exists("/tmp/h11escape.sha1"));
        EXPECT_FALSE(fs::exists("/tmp/h11escape.d"));
    }
}

// Covers two early ends: a cancel delegate that says yes from its first call, and a size that
// cannot fit on the disk.
TEST_F(BlockDownloadTest, CancelAndMissingSpaceKeepTheOldTarget) {
    const std::string content = MakeBytes(kBlock + 1, 801);
    const std::uint64_t xid = SeedFile(*plain_, "alice", "cancel/one", content, "");
    const std::string target = dir_.sub("t.bin");
    WriteFile(target, kOld);
    Outcome cancelled = Download(*plain_, xid, content.size(), target, dir_.sub("cache"), false, [] { return true; });
    EXPECT_EQ(cancelled.result, Err_UserCancel);
    // The cancel may be noticed before the first block request or while that block arrives, so
    // both 0 and 1 are accepted.
    EXPECT_LE(cancelled.gets, 1u);
    EXPECT_EQ(ReadFile(target), kOld);
    EXPECT_TRUE(FilesEndingWith(dir_.sub("cache"), ".sha1").empty());

    // 1 << 62 bytes is 4 EiB. The space check has to come before the service is asked to prepare
    // the download, so no such request may be recorded.
    Outcome no_space = Download(*plain_, xid, std::uint64_t(1) << 62, target, dir_.sub("cache"), false);
    EXPECT_EQ(no_space.result, Err_DiskSpace);
    EXPECT_EQ(no_space.requests.find("download/prepare"), std::string::npos);
    EXPECT_EQ(ReadFile(target), kOld);
}

// Writes of a user's program that land while the download runs (at its first progress report):
// the save stays, the download reports the conflict, and nothing of it is left behind.
TEST_F(BlockDownloadTest, ASaveDuringTheDownloadIsKeptAndReported) {
    const std::string content = MakeBytes(kBlock + 40, 1101);
    const std::uint64_t xid = SeedFile(*plain_, "alice", "during/one", content, "");
    // One way in which the target can change under a running download. save performs it, and kept
    // is the content that has to survive.
    struct Case {
        const char* what;
        bool existed;  // a target was there before the download
        std::function<void(const std::string& target)> save;
        const char* kept;  // what the target holds afterwards (null: nothing)
    };
    const Case cases[] = {
        {"written in place", true, [](const std::string& t) { WriteFile(t, "saved in place"); }, "saved in place"},
        {"same size and time in place", true,
         [](const std::string& t) {
             // Takes the times before the write so that they can be put back afterwards. Size and
             // modification time then equal the old ones, and comparing just those two would miss
             // the save.
             struct stat before {};
             ::stat(t.c_str(), &before);
             WriteFile(t, "OLD TARGET CONTENT");  // the size of kOld
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, t.c_str(), times, 0);
         },
         "OLD TARGET CONTENT"},
        {"replaced by a rename", true,
         [](const std::string& t) {
             // The rename puts a different file under the target's name, unlike the cases above,
             // which change the bytes of the same file.
             WriteFile(t + ".new", "saved by rename");
             fs::rename(t + ".new", t);
         },
         "saved by rename"},
        {"made where there was none", false, [](const std::string& t) { WriteFile(t, "made meanwhile"); },
         "made meanwhile"},
        {"removed", true, [](const std::string& t) { fs::remove(t); }, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case also means an empty cache for each, so every download really
        // fetches its blocks while the save happens.
        const std::string folder = dir_.sub("during" + std::to_string(++n));
        const std::string target = folder + "/space/t.bin";
        const std::string cache = folder + "/cache";
        if (c.existed) WriteFile(target, kOld);
        // Without an old target nothing has been written to this folder yet, and the save needs it
        // to exist.
        fs::create_directories(folder + "/space");
        Use(*plain_);
        CZQFileDownload download(tokens_[plain_], "", xid, 0, content.size(), W(target), W(cache + "/"));
        bool saved = false;
        download.setProgressDelegate([&](ProgressType, double, double, double) {
            // Progress is reported many times, but the save must happen once, at the first report,
            // while the merge is still unfinished.
            if (!saved) c.save(target);
            saved = true;
            return false;
        });
        EXPECT_EQ(download.perform(), Err_File_Conflict);
        EXPECT_TRUE(saved);
        if (c.kept) {
            EXPECT_TRUE(ReadFile(target) == c.kept) << "the save was overwritten";
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
        EXPECT_TRUE(FilesEndingWith(folder, ".aesdown").empty());
        // The rename case writes a .new file next to the target; none may remain there.
        EXPECT_TRUE(FilesEndingWith(folder + "/space", ".new").empty());
    }
}

// A download killed mid-way leaves its merge file in the cache folder only, where the clean-up
// at start finds it; other files of the cache folder stay.
TEST_F(BlockDownloadTest, AKilledDownloadLeavesNothingBesideTheTarget) {
    const std::string content = MakeBytes(2 * kBlock, 1201);
    const std::uint64_t xid = SeedFile(*plain_, "alice", "killed/one", content, "");
    const std::string space = dir_.sub("space");
    const std::string cache = dir_.sub("cache");
    const std::string target = space + "/target.bin";
    WriteFile(target, kOld);
    Use(*plain_);
    // Fetched before the fork, so that the child only has to run the download.
    const std::string token = tokens_[plain_];
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CZQFileDownload download(token, "", xid, 0, content.size(), W(target), W(cache + "/"));
        download.setProgressDelegate([](ProgressType, double, double done, double) {
            // More than one block done means that the first block is complete and the second has
            // begun. SIGKILL cannot be caught, so no destructor or other clean-up of the child
            // runs.
            if (done > static_cast<double>(kBlock)) ::raise(SIGKILL);
            return false;
        });
        download.perform();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Had the progress never passed one block, the child would have reached _exit(0) and ended
    // normally.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the download ended before its second block";
    std::vector<std::string> beside;
    for (fs::directory_iterator it(space), end; it != end; ++it) beside.push_back(it->path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"target.bin"});
    EXPECT_TRUE(ReadFile(target) == kOld);
    // The merge file carries the target's name after a prefix, which the suffix search leaves
    // open.
    const std::vector<std::string> left = FilesEndingWith(cache, "_target.bin.aesdown");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(fs::path(left[0]).parent_path(), fs::path(cache));

    // Names a download never gives, and a link, stay.
    const std::string others[] = {"notes.aesdown", "12345678-1234-1234-1234-123456789012.aesdown",
                                  "1234567_-1234-1234-1234-123456789012_x.aesdown"};
    for (const std::string& name : others) WriteFile(cache + "/" + name, "mine");
    fs::create_symlink(target, cache + "/12345678-1234-1234-1234-123456789012_link.aesdown");
    // The result is the number of files removed: the one merge file of the killed download, and
    // none of the four others.
    EXPECT_EQ(ZQFILE_UPDOWN::RemoveStaleMergeFiles(W(cache + "/")), 1u);
    EXPECT_FALSE(fs::exists(left[0]));
    for (const std::string& name : others) EXPECT_TRUE(fs::exists(cache + "/" + name)) << name;
    EXPECT_TRUE(fs::is_symlink(cache + "/12345678-1234-1234-1234-123456789012_link.aesdown"));
    EXPECT_EQ(FilesEndingWith(cache, ".sha1").size(), 1u) << "the cached first block stays";
    EXPECT_EQ(ReadFile(target), kOld);
}

// Sets or clears the immutable flag of a file; false when the file system refuses.
bool SetImmutable(const std::string& path, bool on) {
    // The flag is changed through an open descriptor, and opening for reading is enough, so this
    // also works for clearing it on a file that can no longer be written.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first, so that only the immutable bit changes and the others are
    // written back as they were.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// An immutable file cannot be replaced by a rename, so the download gets as far as its last step
// and fails there.
TEST_F(BlockDownloadTest, FailedRenameKeepsTheOldTarget) {
    const std::string content = MakeBytes(kBlock + 3, 901);
    const std::uint64_t xid = SeedFile(*plain_, "alice", "rename/one", content, "");
    const std::string target = dir_.sub("t/target.bin");
    WriteFile(target, kOld);
    // Setting the flag takes a privilege and a file system that knows it. Without them the rename
    // would succeed, so the test is skipped.
    if (!SetImmutable(target, true)) GTEST_SKIP() << "the file system refuses the immutable flag here";
    Outcome out = Download(*plain_, xid, content.size(), target, dir_.sub("cache"), false);
    // Cleared before any check, because the temporary folder could not be removed while it holds
    // an immutable file.
    SetImmutable(target, false);
    EXPECT_NE(out.result, Err_None);
    EXPECT_EQ(ReadFile(target), kOld);
    EXPECT_TRUE(FilesEndingWith(dir_.sub("t"), ".aesdown").empty());
}

// Runs a download in a child process whose target and cache lie on a 14 MiB file system (a
// private tmpfs), or, where no mount can be made, under a 6 MiB file-size limit. The child
// reports through its exit code: 0 when the download failed and the old target is intact.
TEST_F(BlockDownloadTest, FullDiskKeepsTheOldTarget) {
    // Two blocks make 8 MiB. Held once as cached blocks and once as the merge file they need 16
    // MiB, more than the 14 MiB volume; under the other limit, a 4 MiB block fits into 6 MiB but
    // the merge file does not.
    const std::string content = MakeBytes(2 * kBlock, 1001);
    const std::uint64_t xid = SeedFile(*plain_, "alice", "full/one", content, "");
    const std::string volume = dir_.sub("volume");
    fs::create_directories(volume);
    Use(*plain_);
    const std::string token = tokens_[plain_];
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The order matters: the child first gets its own mount namespace, then makes all mounts
        // private so that nothing spreads to the parent, and only then mounts the small volume.
        // The mount goes away with the child.
        bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=14m") == 0;
        if (!mounted) {
            ::signal(SIGXFSZ, SIG_IGN);
            // Set in the child only, so the test program keeps its own limit. SIGXFSZ is ignored
            // above because its default action would kill the child; ignored, the write fails with
            // an error the download can handle.
            rlimit limit{6 * 1024 * 1024, 6 * 1024 * 1024};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(90);
        }
        const std::string target = volume + "/target.bin";
        // Written after the mount; a file put there earlier would be hidden beneath the new
        // volume.
        WriteFile(target, kOld);
        CZQFileDownload download(token, "", xid, 0, content.size(), W(target), W(volume + "/cache/"));
        const ErrorNo result = download.perform();
        // Each check has its own exit code, so the value reported by the parent tells which one
        // failed: 91 for a download that succeeded, 92 for a changed target, 93 for a merge file
        // left behind.
        if (result == Err_None) ::_exit(91);
        if (ReadFile(target) != kOld) ::_exit(92);
        if (!FilesEndingWith(volume, ".aesdown").empty()) ::_exit(93);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code, so this has to hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
