// Files uploaded by the block upload engine come back byte-identical through the block download
// engine, on a plain and on an encrypting deployment of the stand-in service.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/StrHelper.h"
#include "platform/clock.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/block_store_seed.h"
#include "tests/support/stand_in_hosts.h"
#include "tests/support/wide_text.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/TransferKeyFetch.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileDownload.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileUpload.h"

namespace {

using block_seed::kBlock;
using block_seed::MakeBytes;
using corvane_test::JsonIntMember;
using corvane_test::CountOf;
using corvane_test::JsonQuote;
using corvane_test::ReadFile;
using corvane_test::StandInService;
using corvane_test::TempDir;
using corvane_test::WriteFile;

using corvane_test::W;

// Both transfer directions draw on this: the token goes with every upload, download and key fetch,
// xid and domain_id select the transfer key, and home is the folder uploads land in.
struct Account {
    std::string token;
    std::uint64_t xid = 0;
    std::uint64_t domain_id = 0;
    std::uint64_t home = 0;
};

// The two services start once and are shared by all tests here, while the clock and the temporary
// folder are new for each test. Uploads therefore outlive the test that made them, so a new test
// should pick file names that the others do not use.
class BlockRoundTripTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plain_ = new StandInService();
        crypto_ = new StandInService(corvane_test::EncryptingOptions());
        for (StandInService* s : {plain_, crypto_}) {
            Account a;
            a.token = s->Login("alice", "alice-pw");
            // Login returns only the token, so the numbers have to be read from the account info
            // reply.
            const std::string info = s->Post("/api/v1/account/info", "{\"token\":" + JsonQuote(a.token) + "}").body;
            a.xid = static_cast<std::uint64_t>(JsonIntMember(info, "xid"));
            a.domain_id = static_cast<std::uint64_t>(JsonIntMember(info, "domain_id"));
            a.home = static_cast<std::uint64_t>(JsonIntMember(info, "cage_home"));
            accounts_[s] = a;
        }
    }
    static void TearDownTestSuite() {
        delete plain_;
        delete crypto_;
        plain_ = crypto_ = nullptr;
    }

    static const StandInService& Service(bool encrypted) { return encrypted ? *crypto_ : *plain_; }

    // Upload and Download both call this first, because the tests alternate between the two
    // services within one process. It returns void because ASSERT_EQ leaves the function with a
    // plain return.
    static void Use(const StandInService& s, bool encrypted) {
        corvane_test::UseBlockHosts(s, encrypted);
        if (encrypted) {
            const Account& a = accounts_[&s];
            // The transfer objects are handed no key, so on the encrypting service it has to be
            // fetched and saved before one of them runs.
            ASSERT_EQ(TransferKeyFetch(a.xid, a.domain_id).FetAndSaveKey(a.token), Err_None);
        }
    }

    // Uploads the local file as name into alice's home; the xid of the file.
    std::uint64_t Upload(bool encrypted, const std::string& local, const std::string& name) {
        const StandInService& s = Service(encrypted);
        Use(s, encrypted);
        const Account& a = accounts_[&s];
        ZQFILE_UPDOWN::CZQFileUpload upload(a.token, "", a.home, W(local), W(dir_.sub("upcache/")), W(name));
        upload.Encrypt(encrypted);
        // ASSERT_EQ cannot be used in a function that returns a value. The xid below starts at 0,
        // which RoundTripOf refuses.
        EXPECT_EQ(upload.perform(), Err_None);
        std::uint64_t xid = 0, version = 0;
        std::string sha1, mtime;
        upload.getResult(xid, version, sha1, mtime);
        return xid;
    }

    ErrorNo Download(bool encrypted, std::uint64_t xid, std::uint64_t size, const std::string& target) {
        const StandInService& s = Service(encrypted);
        Use(s, encrypted);
        // Each kind of deployment has its own cache folder, which lasts for the whole test, so a
        // second download finds what the first one left there.
        ZQFILE_UPDOWN::CZQFileDownload download(accounts_[&s].token, "", xid, 0, size, W(target),
                                                W(dir_.sub(encrypted ? "cache-e/" : "cache-p/")));
        download.Encrypt(encrypted);
        return download.perform();
    }

    void RoundTrip(bool encrypted, const std::string& content, const std::string& name) {
        const std::string local = dir_.sub("up/" + name);
        WriteFile(local, content);
        RoundTripOf(encrypted, local, content, name);
    }

    // Uploads the local file holding content and downloads it over an older target.
    void RoundTripOf(bool encrypted, const std::string& local, const std::string& content, const std::string& name) {
        const std::uint64_t xid = Upload(encrypted, local, name);
        ASSERT_NE(xid, 0u);
        const std::string target = dir_.sub("down/" + name);
        // The older content makes sure that the download replaces an existing file, and for size 0
        // that it empties it.
        WriteFile(target, "old");
        ASSERT_EQ(Download(encrypted, xid, content.size(), target), Err_None);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents, which can be
        // hundreds of megabytes.
        EXPECT_TRUE(ReadFile(target) == content);
    }

    // The clock must be declared before scoped_, which takes its address: members are built in
    // this order and destroyed in reverse.
    platform::ManualClock clock_;
    platform::ScopedClock scoped_{&clock_};
    TempDir dir_{"roundtrip"};

    static StandInService* plain_;
    static StandInService* crypto_;
    static std::map<const StandInService*, Account> accounts_;
};

StandInService* BlockRoundTripTest::plain_ = nullptr;
StandInService* BlockRoundTripTest::crypto_ = nullptr;
std::map<const StandInService*, Account> BlockRoundTripTest::accounts_;

TEST_F(BlockRoundTripTest, UploadedFilesComeBackIdentical) {
    // The sizes cover the empty file, both sides of a block edge, an exact multiple and a file of
    // many blocks.
    const std::uint64_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 70 * 1024 * 1024};
    int seed = 10;
    for (bool encrypted : {false, true}) {
        for (std::uint64_t size : sizes) {
            SCOPED_TRACE(std::string(encrypted ? "encrypted " : "plain ") + std::to_string(size));
            // The seed also names the file: the seven plain files are rt11 to rt17 and the
            // encrypted ones rt18 to rt24, so no round trip meets the name of another.
            ++seed;
            RoundTrip(encrypted, MakeBytes(size, static_cast<std::uint64_t>(seed)), "rt" + std::to_string(seed) + ".bin");
        }
    }
}

TEST_F(BlockRoundTripTest, ANewVersionDownloadsOnlyItsNewBlocks) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const StandInService& s = Service(encrypted);
        // This makes blocks 0, 1 and 2 full and leaves 100 bytes for block 3.
        std::string content = MakeBytes(3 * kBlock + 100, encrypted ? 31 : 32);
        const std::string name = encrypted ? "versions-e.bin" : "versions-p.bin";
        const std::string local = dir_.sub("up/" + name);
        WriteFile(local, content);
        const std::uint64_t xid = Upload(encrypted, local, name);
        const std::string target = dir_.sub("down/" + name);
        WriteFile(target, "old");
        ASSERT_EQ(Download(encrypted, xid, content.size(), target), Err_None);

        // Flipping the lowest bit is sure to change the byte, and the file keeps its size, so the
        // later download can pass the same content.size().
        content[2 * kBlock + 5] = static_cast<char>(content[2 * kBlock + 5] ^ 1);  // block 2 changes
        WriteFile(local, content);
        // Uploading under the same name in the same folder must add a version to the file, not
        // create another one.
        EXPECT_EQ(Upload(encrypted, local, name), xid);
        // The log is emptied after the second upload, so the count below covers the second
        // download alone.
        s.ClearRequests();
        ASSERT_EQ(Download(encrypted, xid, content.size(), target), Err_None);
        EXPECT_TRUE(ReadFile(target) == content);
        // One block request means that blocks 0, 1 and 3 were taken from what the first download
        // left on disk.
        EXPECT_EQ(CountOf(s.Requests(), "\"path\":\"/block/d/"), 1u);
    }
}

// A large file both ways, plain and encrypted (75 blocks, five diff batches each way), made
// once for both; the pauses run on the test clock.
TEST_F(BlockRoundTripTest, LargeFile) {
    const std::string content = MakeBytes(300ull * 1024 * 1024, 77);
    const std::string local = dir_.sub("up/large.bin");
    WriteFile(local, content);
    // RoundTripOf is called directly so that the source is written only once; the two names keep
    // the downloaded targets apart.
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        RoundTripOf(encrypted, local, content, encrypted ? "large-e.bin" : "large-p.bin");
    }
}

}  // namespace
