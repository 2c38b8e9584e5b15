// Block uploads against the stand-in service, plain and encrypted: sizes, request counts, known
// content and known batches, retries, missing blocks, refused block descriptions, cancels,
// resumed hashing and the transfer-key handshake.
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "common/Tools.h"
#include "platform/clock.h"
#include "tests/support/service_fixture.h"
#include "tests/support/sha1_hex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/block_store_seed.h"
#include "tests/support/stand_in_hosts.h"
#include "tests/support/wide_text.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HashCacheDb.h"
#include "vaultlink/TransferKeyFetch.h"
#include "vaultlink/ZQ_UPDOWN/BlockCrypto.h"
#include "vaultlink/ZQ_UPDOWN/UploadAPI.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileDownload.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileUpload.h"

namespace {

using block_seed::MakeBytes;
using corvane_test::AllLogs;
using corvane_test::CountOf;
using corvane_test::JsonQuote;
using corvane_test::ReadFile;
using corvane_test::Sha1Hex;
using corvane_test::StandInOptions;
using corvane_test::StandInService;
using corvane_test::TempDir;
using corvane_test::WriteFile;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBlock = 4 * kMiB;

using corvane_test::W;

// Gives no sign of a parse error to the caller. A member that is absent reads as null, which
// converts to 0 or an empty string, so tests check the values they depend on.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    r->parse(text.data(), text.data() + text.size(), &v, &errors);
    return v;
}

// Regular files in a folder tree.
std::size_t FilesUnder(const std::string& folder) {
    std::size_t n = 0;
    // With an error code the iterator does not throw. A folder that does not exist ends the loop
    // at once and counts as 0 files.
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (boost::filesystem::is_regular_file(it->path())) ++n;
    }
    return n;
}

// What one upload returned: result comes from perform(), the rest from getResult(). Tests look at
// result first, as the other fields matter only after Err_None.
struct Outcome {
    ErrorNo result = Err_None;
    std::uint64_t xid = 0;
    std::uint64_t version = 0;
    std::string sha1;
};

// Each test gets its own service, login, temporary folder and hash cache, then uploads through the
// client code and judges the outcome by the service's request log and admin pages. The derived
// fixtures differ in the flag they give to SetUpFor. The scoped_ member takes the address of
// clock_, so their order matters; dir_ is declared first, so it outlives the service.
class BlockUploadTest : public ::testing::Test {
protected:
    static bool Encrypted() { return false; }

    // The steps build on each other: the service must run before the hosts point at it, the login
    // gives the token, and the user list gives the ids that the key handshake needs. A failed
    // ASSERT leaves this function, and gtest then skips the test body.
    void SetUpFor(bool encrypted) {
        service_ = std::make_unique<StandInService>(encrypted ? corvane_test::EncryptingOptions() : StandInOptions());
        corvane_test::UseBlockHosts(*service_, encrypted);
        // GLobalData is one instance for the whole process, so the flag is reset here in case an
        // earlier test left it set.
        GLobalData::GetInstance().SetBreakTry(false);
        token_ = service_->Login("alice", "alice-pw");
        ASSERT_FALSE(token_.empty());
        const Json::Value users = Parse(service_->Get("/_admin/users").body);
        // Finds alice's home folder and ids by name, so the tests do not depend on fixed numbers.
        // If she is not in the list, home_ stays 0 and the check below prints the reply.
        for (const Json::Value& u : users["data"]) {
            if (u["user_name"].asString() == "alice") {
                home_ = u["cage_home"].asUInt64();
                user_xid_ = u["xid"].asUInt64();
                domain_id_ = u["domain_id"].asUInt64();
            }
        }
        ASSERT_NE(home_, 0u) << service_->Get("/_admin/users").body;
        file_hash_cache::instance().open(dir_.sub("hash.db"));
        if (encrypted) {
            ASSERT_EQ(TransferKeyFetch(user_xid_, domain_id_).FetAndSaveKey(token_), Err_None);
        }
    }

    // The crypto type lives in the process-wide GLobalData, which outlives the fixture, so it is
    // put back to 0 for the next test.
    void TearDown() override { GLobalData::GetInstance().SetCrytoType(0); }

    // The same name gives the same path, so a second call replaces the file. The tests for new
    // versions use this to upload changed contents from one place.
    std::string MakeFile(const std::string& name, const std::string& data) {
        const std::string path = dir_.sub("files/" + name);
        WriteFile(path, data);
        return path;
    }

    // Runs one whole upload and returns when it has ended. The base folder given here is where
    // blocks are cut, which lets a test look for files left behind. Without a value for replaced,
    // the upload may add a version to whatever file has that name.
    Outcome Upload(const std::string& path, const std::string& name, bool encrypt,
                   CancelDelegate cancel = nullptr, ProgressDelegate progress = nullptr,
                   std::uint64_t replaced = ZQFILE_UPDOWN::CZQFileUpload::kAnyFile) {
        ZQFILE_UPDOWN::CZQFileUpload up(token_, "", home_, W(path), W(dir_.path() + "/base/"), W(name));
        up.Encrypt(encrypt);
        up.setReplacedXid(replaced);
        up.setCancelDelegate(cancel);
        up.setProgressDelegate(progress);
        Outcome o;
        o.result = up.perform();
        std::string mtime;
        up.getResult(o.xid, o.version, o.sha1, mtime);
        return o;
    }

    // An empty path asks for the whole log, otherwise the log is limited to one route.
    Json::Value Requests(const std::string& path = std::string()) const { return Parse(service_->Requests(path)); }

    // An empty route counts every request of that method. Block PUTs are counted this way, so
    // their paths need not be known.
    int Count(const std::string& method, const std::string& route) const {
        int n = 0;
        const Json::Value all = Requests();
        for (const Json::Value& r : all) {
            if (r["method"].asString() == method && (route.empty() || r["route"].asString() == route)) ++n;
        }
        return n;
    }

    // Asks the service's admin page for its own record, so a wrong result reported by the client
    // cannot confirm itself.
    Json::Value Item(std::uint64_t xid) const {
        return Parse(service_->Get("/_admin/items/" + std::to_string(xid)).body)["data"];
    }

    std::string Content(std::uint64_t xid) const {
        return service_->Get("/_admin/items/" + std::to_string(xid) + "/content").body;
    }

    void Faults(const std::string& json) const { service_->Admin("/blocks/faults", json); }

    // The sizes of the brief: each commits with the right SHA-1 and size, reassembles byte for
    // byte, asks one diff per 16 blocks and one PUT per block; the same content again sends
    // nothing.
    void UploadsOfEverySize(bool encrypt) {
        // The sizes cover an empty file, both sides of the block border and a file that needs more
        // than one diff batch.
        const std::uint64_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 70 * kMiB};
        // Each size takes its own seed. Otherwise a larger file could begin with blocks the
        // service already has from a smaller one, and fewer PUTs would be sent than the counts
        // below expect.
        unsigned seed = encrypt ? 100 : 1;
        for (std::uint64_t size : sizes) {
            SCOPED_TRACE(size);
            const std::string data = MakeBytes(size, seed++);
            const std::string name = "size_" + std::to_string(size) + ".bin";
            const std::string path = MakeFile(name, data);
            service_->ClearRequests();
            Outcome o = Upload(path, name, encrypt);
            ASSERT_EQ(o.result, Err_None);
            const std::string sha1 = Sha1Hex(data);
            EXPECT_EQ(o.sha1, sha1);
            EXPECT_EQ(o.version, 1u);
            Json::Value item = Item(o.xid);
            EXPECT_EQ(item["sha1"].asString(), sha1);
            EXPECT_EQ(item["xsize"].asUInt64(), size);
            EXPECT_EQ(item["name"].asString(), name);
            // Compared inside EXPECT_TRUE so that a mismatch prints a short note instead of up to
            // 70 MiB of data.
            EXPECT_TRUE(Content(o.xid) == data) << "content differs";
            // Rounds up. 70 MiB is 17.5 blocks, so 18 PUTs and (18 + 15) / 16 = 2 diffs; one byte
            // gives 1 and 1. An empty file gives 0 and 0, yet it still takes one commit.
            const int blocks = static_cast<int>((size + kBlock - 1) / kBlock);
            EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/diff"), (blocks + 15) / 16);
            EXPECT_EQ(Count("PUT", ""), blocks);
            EXPECT_EQ(Count("POST", "/v2/xfile/file/block/upload/confirm"), blocks);
            EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/commit"), 1);
            if (size == kBlock) {
                // Large PUTs wait for the host's "100 Continue".
                bool expect = false;
                const Json::Value all = Requests();
                for (const Json::Value& r : all) {
                    // The log keeps each header as a pair, the name at index 0 and the value at
                    // index 1.
                    for (const Json::Value& h : r["headers"]) {
                        if (r["method"].asString() == "PUT" && h[0].asString() == "Expect")
                            expect = h[1].asString() == "100-continue";
                    }
                }
                EXPECT_TRUE(expect);
            }

            // The same content once more, under another name: nothing is sent.
            service_->ClearRequests();
            Outcome again = Upload(path, "again_" + name, encrypt);
            ASSERT_EQ(again.result, Err_None);
            // A second item is created although its content is known; only the transfer of blocks
            // is saved.
            EXPECT_NE(again.xid, o.xid);
            EXPECT_EQ(Item(again.xid)["sha1"].asString(), sha1);
            EXPECT_EQ(Count("PUT", ""), 0);
            EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/diff"), 0);
        }
    }

    TempDir dir_{"blockup"};
    platform::ManualClock clock_;
    platform::ScopedClock scoped_{&clock_};
    std::unique_ptr<StandInService> service_;
    std::string token_;
    std::uint64_t home_ = 0;
    std::uint64_t user_xid_ = 0;
    std::uint64_t domain_id_ = 0;
};

class PlainBlockUpload : public BlockUploadTest {
protected:
    void SetUp() override { SetUpFor(false); }
};

class EncryptedBlockUpload : public BlockUploadTest {
protected:
    void SetUp() override { SetUpFor(true); }
};

TEST_F(PlainBlockUpload, EverySizeCommitsAndKnownContentIsNotSentAgain) { UploadsOfEverySize(false); }

TEST_F(EncryptedBlockUpload, EverySizeCommitsAndKnownContentIsNotSentAgain) { UploadsOfEverySize(true); }

TEST_F(EncryptedBlockUpload, StoredBlocksAreCiphertextOfTheTransferKey) {
    // One full block and a short one, so the stored list must have two entries.
    const std::string data = MakeBytes(kBlock + 100, 55);
    Outcome o = Upload(MakeFile("c.bin", data), "c.bin", true);
    ASSERT_EQ(o.result, Err_None);
    Json::Value list = Parse(service_->Get("/_admin/blocks/versions/" + std::to_string(o.xid)).body)["data"];
    ASSERT_EQ(list["blocks"].size(), 2u);
    // A full block grows by 16 bytes of padding, since its length is already a multiple of 16.
    EXPECT_EQ(list["blocks"][0]["z"].asUInt64(), kBlock + 16);
    const std::string s = list["blocks"][0]["s"].asString();
    // The value of s names the stored file, inside a folder named by its first two characters.
    const std::string stored = ReadFile(service_->data_dir() + "/blocks/" + s.substr(0, 2) + "/" + s);
    ASSERT_EQ(stored.size(), kBlock + 16);
    EXPECT_NE(stored.substr(0, 64), data.substr(0, 64));
    WriteFile(dir_.sub("block0"), stored);
    // Block 0 is decrypted alone, with the key record the client holds. This shows that a block
    // needs no data from its neighbours.
    ASSERT_TRUE(KAesFileZQ3::decrypt_block_file(W(dir_.sub("block0")), W(dir_.sub("block0.aesdown")),
                                                GLobalData::GetInstance().GetEncryptKeyInfo()));
    EXPECT_TRUE(ReadFile(dir_.sub("block0.aesdown")) == data.substr(0, kBlock));
}

TEST_F(EncryptedBlockUpload, HandshakeStoresTheRecordAndKeepsTheKeyOutOfLogs) {
    GLobalData& g = GLobalData::GetInstance();
    // Debug logging is on just for the handshake, so the searches below also cover what is written
    // at that level. It is switched off again because the setting belongs to the whole process.
    g.SetEnableDebugLog(true);
    // SetUpFor has already done one handshake. This second one replaces the record, and the checks
    // below read the new one.
    TransferKeyFetch fetch(user_xid_, domain_id_);
    ASSERT_EQ(fetch.FetAndSaveKey(token_), Err_None);
    g.SetEnableDebugLog(false);
    const KAesFileZQ3::UsrEncryptKeyInfo_t info = g.GetEncryptKeyInfo();
    EXPECT_EQ(info.clientKey.size(), 32u);
    EXPECT_EQ(info.xid, user_xid_);
    EXPECT_EQ(info.userId, user_xid_);
    EXPECT_EQ(info.domainId, domain_id_);
    // The time comes from the manual clock in whole seconds, so it can be compared exactly.
    EXPECT_EQ(info.clientTime, static_cast<std::uint64_t>(clock_.WallMs() / 1000));
    std::string key, key16;
    // Recovers the transfer key from the record, so that the key itself can be searched for in the
    // logs and not just the two values it is made from.
    ASSERT_TRUE(KAesFileZQ3::get_transfer_key(info, key, key16));
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(fetch.GetReplyText().find(info.serverKey), std::string::npos);
    const std::string logs = AllLogs();
    EXPECT_EQ(logs.find(info.serverKey), std::string::npos);
    EXPECT_EQ(logs.find(info.clientKey), std::string::npos);
    EXPECT_EQ(logs.find(key), std::string::npos);

    // Another user's xid is refused and the record stays.
    EXPECT_EQ(TransferKeyFetch(user_xid_ + 1, domain_id_).FetAndSaveKey(token_), Err_No_Right);
    EXPECT_EQ(g.GetEncryptKeyInfo().serverKey, info.serverKey);
}

TEST_F(PlainBlockUpload, NewContentUnderAnExistingNameBecomesANewVersion) {
    const std::string first = MakeBytes(2 * kBlock, 71);
    Outcome a = Upload(MakeFile("v.bin", first), "v.bin", false);
    ASSERT_EQ(a.result, Err_None);
    std::string second = first;
    // Byte 4194309 lies in block 1, which spans 4194304 to 8388607. Block 0 keeps its contents and
    // is already stored, so one PUT is enough.
    second[kBlock + 5] ^= 1;  // only block 1 changes
    service_->ClearRequests();
    Outcome b = Upload(MakeFile("v.bin", second), "v.bin", false);
    ASSERT_EQ(b.result, Err_None);
    // The name matches an existing file, so the xid stays and the version goes from 1 to 2.
    EXPECT_EQ(b.xid, a.xid);
    EXPECT_EQ(b.version, 2u);
    EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/exists"), 1);
    EXPECT_EQ(Count("PUT", ""), 1);
    EXPECT_TRUE(Content(b.xid) == second);
}

// An upload told which file it may replace adds no version to another file of that name.
TEST_F(PlainBlockUpload, AnUploadAddsAVersionOnlyToTheFileItMayReplace) {
    const Outcome a = Upload(MakeFile("r.bin", MakeBytes(kBlock, 5)), "r.bin", false);
    ASSERT_EQ(a.result, Err_None);
    // Neither value is the xid of r.bin. Passing 0 does not mean any file; that is what kAnyFile
    // is for.
    for (const std::uint64_t replaced : {std::uint64_t(0), a.xid + 1000}) {
        service_->ClearRequests();
        const Outcome b = Upload(MakeFile("r.bin", MakeBytes(kBlock, 6)), "r.bin", false, nullptr, nullptr, replaced);
        EXPECT_EQ(b.result, STORAGE_ENGINE_ERROR) << replaced;
        // The upload must give up before it asks about the existing file, so the stored file is
        // left at version 1.
        EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/exists"), 0) << replaced;
        EXPECT_EQ(Item(a.xid)["file_version"].asUInt64(), 1u) << replaced;
    }
    // Naming the right xid makes the same kind of upload succeed, which shows that the refusals
    // came from the value of replaced.
    const Outcome c = Upload(MakeFile("r.bin", MakeBytes(kBlock, 7)), "r.bin", false, nullptr, nullptr, a.xid);
    ASSERT_EQ(c.result, Err_None);
    EXPECT_EQ(c.xid, a.xid);
    EXPECT_EQ(c.version, 2u);
}

// A file sharing its first 16 blocks with a stored one: its first diff batch needs nothing,
// whether the service answers 4006 or a success with an empty bundle (served first, so the
// service records the batch). Only the new block is sent, and the file comes back whole.
TEST_F(PlainBlockUpload, ABatchOfKnownBlocksIsNotSentAgain) {
    // 16 blocks fill exactly one diff batch. The 1000 bytes added later become block 16, which
    // travels alone in the second batch.
    const std::string shared = MakeBytes(16 * kBlock, 131);
    ASSERT_EQ(Upload(MakeFile("shared.bin", shared), "shared.bin", false).result, Err_None);
    const struct Case {
        const char* name;
        bool empty_bundle;
        int first_code;
    } cases[] = {{"known-4006.bin", false, 4006}, {"known-empty.bin", true, 0}};
    boost::filesystem::create_directories(dir_.sub("down"));
    unsigned seed = 132;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = shared + MakeBytes(1000, seed++);
        if (c.empty_bundle) {
            // The prepared reply has to meet the first diff. The second must get the service's own
            // answer, or the new block would not be asked for and the PUT count would be 0.
            service_->Admin("/faults", R"({"path": "/v2/xfile/file/upload/diff", "status": 200,
                                           "body": "{\"code\":0,\"data\":{\"bundle\":[]}}",
                                           "after_handler": true})");
        }
        service_->ClearRequests();
        Outcome o = Upload(MakeFile(c.name, data), c.name, false);
        ASSERT_EQ(o.result, Err_None);
        const Json::Value diffs = Requests("/v2/xfile/file/upload/diff");
        ASSERT_EQ(diffs.size(), 2u);
        EXPECT_EQ(Parse(diffs[0]["response"].asString())["code"].asInt(), c.first_code);
        EXPECT_EQ(Parse(diffs[0]["body"].asString())["blockInfo"].size(), 16u);
        EXPECT_EQ(Count("PUT", ""), 1);
        EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/commit"), 1);

        const std::string target = dir_.sub(std::string("down/") + c.name);
        // Fetches the file through the client's own download, with a cache folder apart from the
        // upload's. Equal bytes show that the commit joined the 16 known blocks with the new one.
        ZQFILE_UPDOWN::CZQFileDownload down(token_, "", o.xid, 0, data.size(), W(target), W(dir_.sub("downcache/")));
        ASSERT_EQ(down.perform(), Err_None);
        EXPECT_TRUE(ReadFile(target) == data) << "content differs";
    }
}

// A diff reply describing a block that cannot be sent as it is: nothing is sent, the open
// upload is rolled back, the file keeps its version and no cut block is left behind.
TEST_F(PlainBlockUpload, ARefusedBlockDescriptionSendsNothingAndRollsBack) {
    const std::string first = MakeBytes(1000, 141);
    const Outcome v1 = Upload(MakeFile("d.bin", first), "d.bin", false);
    ASSERT_EQ(v1.result, Err_None);
    // Each case spoils one thing: three have a bad stub and no headers, two have a plain stub and
    // a line end in a header's name or value. A line end closes a header line in HTTP, so such
    // text cannot be sent as the single header it describes.
    const struct Case {
        const char* what;
        std::string stub;
        std::string headers;  // JSON object text
    } cases[] = {
        {"stub without slash", "evil.example/x", "{}"},
        {"stub with @", "/x@evil.example/x", "{}"},
        {"stub with line end", "/x\r\nX-Evil: 1", "{}"},
        {"header name with line end", "/x", R"({"X-A\r\nX-Evil": "1"})"},
        {"header value with line end", "/x", R"({"X-A": "1\r\nX-Evil: 1"})"},
    };
    // A file of one block would be sent from the source itself and could leave no cut block, so
    // the check for leftovers needs a second block.
    const std::string path = MakeFile("d2.bin", MakeBytes(kBlock + 1, 142));  // two blocks, both cut
    // The stub holds real control characters, so JsonQuote escapes them for the reply. The headers
    // text is pasted as it is, because its raw string literal already contains JSON escapes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The upload of version 2 is the one the service has open.
        service_->InjectFault("/v2/xfile/file/upload/diff", 200,
                              "{\"code\":0,\"data\":{\"xid\":" + std::to_string(v1.xid) +
                                  ",\"file_version\":2,\"bundle\":[{\"i\":0,\"t\":" + JsonQuote(c.stub) +
                                  ",\"m\":" + c.headers + "}]}}");
        // Clears the request log but not the fault just injected, which still waits for the first
        // diff.
        service_->ClearRequests();
        EXPECT_EQ(Upload(path, "d.bin", false).result, Err_DataInvalid);
        EXPECT_EQ(Count("PUT", ""), 0);
        EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/commit"), 0);
        const Json::Value rollbacks = Requests("/v2/xfile/file/upload/rollback");
        ASSERT_EQ(rollbacks.size(), 1u);
        const Json::Value asked = Parse(rollbacks[0]["body"].asString());
        // The rollback must name the xid and version from the diff reply, so the refused
        // description does not stop the client from using the rest of that reply.
        EXPECT_EQ(asked["xid"].asUInt64(), v1.xid);
        EXPECT_EQ(asked["fileVer"].asUInt64(), 2u);
        EXPECT_EQ(Parse(rollbacks[0]["response"].asString())["code"].asInt(), 0);  // it was open
        EXPECT_EQ(Item(v1.xid)["file_version"].asUInt64(), 1u);
        EXPECT_TRUE(Content(v1.xid) == first);
        // Upload cuts its blocks under this base folder. Folders may stay, but no regular file
        // may.
        EXPECT_EQ(FilesUnder(dir_.path() + "/base"), 0u);
    }
}

TEST_F(PlainBlockUpload, ABlockFailingOnceIsRetriedAndLogged) {
    const std::string needle = "block upload error, retry upload : 1";
    // Earlier tests may have written the same line, so the count from before the upload is kept
    // and compared with the one after it.
    const std::size_t before = CountOf(AllLogs(), needle);
    Faults(R"({"put_failures": 1})");
    service_->ClearRequests();
    const std::string data = MakeBytes(kBlock + 9, 81);
    Outcome o = Upload(MakeFile("r.bin", data), "r.bin", false);
    ASSERT_EQ(o.result, Err_None);
    // Two blocks need two PUTs, and the one that failed is sent once more, which makes 3.
    EXPECT_EQ(Count("PUT", ""), 3);
    EXPECT_TRUE(Content(o.xid) == data);
    // The log folder is shared with test programs running beside this one: at least our line.
    EXPECT_GE(CountOf(AllLogs(), needle), before + 1);
}

TEST_F(PlainBlockUpload, FiveFailuresRollBackAfterWaitsOf0And500Ms) {
    // Five failures use up every try for the single block of this file. With one failure fewer,
    // the last try would succeed.
    Faults(R"({"put_failures": 5})");
    service_->ClearRequests();
    // Five tries have four waits between them. Comparing the first report with the last leaves out
    // pauses made earlier, such as those while hashing.
    std::vector<std::uint64_t> slept;  // the clock's total at each upload report
    auto progress = [&](ProgressType t, double, double, double) {
        if (t == Progress_Upload) slept.push_back(clock_.TotalSleptMs());
        return false;
    };
    Outcome o = Upload(MakeFile("f.bin", MakeBytes(1000, 91)), "f.bin", false, nullptr, progress);
    EXPECT_NE(o.result, Err_None);
    EXPECT_EQ(Count("PUT", ""), 5);
    EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/rollback"), 1);
    EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/commit"), 0);
    ASSERT_FALSE(slept.empty());
    EXPECT_EQ(slept.back() - slept.front(), 1500u);  // 0 + 500 + 500 + 500
}

TEST_F(PlainBlockUpload, MissingBlocksAreSentAgainAndFailAfterEightPasses) {
    const std::string data = MakeBytes(7 * kBlock + 1, 101);  // blocks 0..7
    // Blocks 3 and 7 are lost once. The first pass sends 8 PUTs and its commit finds two blocks
    // missing; the second pass asks for those two, sends 2 more and commits, which makes 10 PUTs
    // and 2 commits.
    Faults(R"({"lose_bids": [3, 7], "lose_times": 1})");
    service_->ClearRequests();
    Outcome o = Upload(MakeFile("m.bin", data), "m.bin", false);
    ASSERT_EQ(o.result, Err_None);
    EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/commit"), 2);
    EXPECT_EQ(Count("PUT", ""), 10);
    Json::Value diffs = Requests("/v2/xfile/file/upload/diff");
    ASSERT_EQ(diffs.size(), 2u);
    // The second diff lists the missing blocks alone and keeps their numbers in the file, so they
    // are not counted again from 0.
    Json::Value second = Parse(diffs[1]["body"].asString())["blockInfo"];
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0]["i"].asInt(), 3);
    EXPECT_EQ(second[1]["i"].asInt(), 7);
    EXPECT_TRUE(Content(o.xid) == data);

    // With -1 the loss of block 1 does not wear off, so each pass ends in a commit that reports it
    // missing, until the eighth one ends the upload with an error.
    Faults(R"({"lose_bids": [1], "lose_times": -1})");
    service_->ClearRequests();
    Outcome f = Upload(MakeFile("m2.bin", MakeBytes(kBlock + 3, 102)), "m2.bin", false);
    EXPECT_EQ(f.result, Err_Failded);
    EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/commit"), 8);
    Faults(R"({})");
}

TEST_F(PlainBlockUpload, CancelAfterAPutRollsBackAndBetweenBatchesDoesNot) {
    bool stop = false;
    // The first upload report sets the flag and the cancel delegate returns it. The file has a
    // second block, so there is still work to stop when the flag is seen.
    auto progress = [&](ProgressType t, double, double, double) {
        if (t == Progress_Upload) stop = true;
        return false;
    };
    service_->ClearRequests();
    Outcome o = Upload(MakeFile("c1.bin", MakeBytes(kBlock + 1, 111)), "c1.bin", false, [&] { return stop; }, progress);
    EXPECT_EQ(o.result, Err_UserCancel);
    EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/rollback"), 1);
    EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/commit"), 0);

    // A cancel noticed after the first batch's diff: no PUT, no rollback.
    int asked = 0;
    // The cancel check below looks for a diff in this log. The diff of the first upload has to be
    // gone, or the second would be cancelled before it sent its own.
    service_->ClearRequests();
    const std::string data = MakeBytes(1000, 112);
    Outcome p = Upload(MakeFile("c2.bin", data), "c2.bin", false, [&] {
        return Count("POST", "/v2/xfile/file/upload/diff") > 0 && ++asked > 0;
    });
    EXPECT_EQ(p.result, Err_UserCancel);
    EXPECT_EQ(Count("PUT", ""), 0);
    EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/rollback"), 0);
}

TEST_F(PlainBlockUpload, ACreateReplyWithoutXidFailsTheCommitAtOnce) {
    // The code says success but the xid is absent. An empty file has no diffs and no PUTs, so the
    // commit is the next step after this reply and has to notice it.
    service_->InjectFault("/v2/xfile/file/upload/create", 200, R"({"code":0,"data":{}})");
    service_->ClearRequests();
    Outcome o = Upload(MakeFile("z.txt", ""), "z.txt", false);
    EXPECT_EQ(o.result, Err_DataInvalid);
    EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/commit"), 0);
}

// The waiter of a commit job sleeps until the worker answers: a job of xid 0 is answered at once,
// one pushed after the worker stopped is never sent and its waiter returns instead of polling on.
TEST(UploadCommitWorker, AWaitEndsWithTheAnswerOrTheWorkerStop) {
    CUploadCommitOp worker;
    // The record is left as constructed, which gives the job of xid 0. It is shared because the
    // worker and the waiter both use it.
    auto refused = std::make_shared<upload_commit_record>();
    worker.push(refused);
    // The wait runs on another thread so that the test can limit it to ten seconds. True means
    // that an answer arrived, and the answer may itself be an error.
    auto answered = std::async(std::launch::async, [&] { return worker.wait_done(refused); });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(answered.get());
    EXPECT_EQ(refused->result, Err_DataInvalid);

    // The worker is stopped before the push, so nothing can pick the second job up. Its xid is 7,
    // so it is not answered at once like the first.
    worker.stop();
    auto late = std::make_shared<upload_commit_record>();
    late->xid = 7;
    worker.push(late);
    auto ended = std::async(std::launch::async, [&] { return worker.wait_done(late); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // False tells the waiter that the worker ended without an answer, so result must not be read
    // as one; answered stays false as well.
    EXPECT_FALSE(ended.get());
    EXPECT_FALSE(late->answered);
}

// Cancelled while hashing a 200 MiB file: the next upload resumes from the stored state.
TEST_F(PlainBlockUpload, CancelWhileHashingResumesOnTheNextUpload) {
    const std::string path = dir_.sub("files/big.bin");
    boost::filesystem::create_directories(dir_.sub("files"));
    {
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(200 * kMiB)), 0);
        // Marks of 4096 bytes lie on both sides of the 100 MiB cancel point, at 0 and 77 MiB
        // before it and at 150 MiB + 3 and the file's end after it. A resume that lost either part
        // would give another SHA-1.
        const std::string marks = MakeBytes(4096, 121);
        for (std::uint64_t at : {std::uint64_t(0), 77 * kMiB, 150 * kMiB + 3, 200 * kMiB - 4096}) {
            ASSERT_EQ(::pwrite(fd, marks.data(), marks.size(), static_cast<off_t>(at)), 4096);
        }
        ::close(fd);
        // A row written in the file's own modification second is not reused. Setting the time 60
        // seconds back lets the second upload resume from it.
        const time_t old = static_cast<time_t>(clock_.WallMs() / 1000 - 60);
        struct utimbuf times {old, old};
        ::utime(path.c_str(), &times);
    }
    double hashed = 0;
    // Reports of other kinds reach the same delegate, so only those of the hashing are stored.
    auto track = [&](ProgressType t, double, double done, double) {
        if (t == Progress_Hash) hashed = done;
        return false;
    };
    service_->ClearRequests();
    Outcome cancelled = Upload(path, "big.bin", false, [&] { return hashed >= 100.0 * kMiB; }, track);
    EXPECT_EQ(cancelled.result, Err_UserCancel);
    // Hashing comes before the upload is opened, so a cancel there leaves nothing at the service
    // to roll back.
    EXPECT_EQ(Count("POST", "/v2/xfile/file/upload/create"), 0);
    auto row = file_hash_cache::instance().find(W(path));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->complete_size, 100 * kMiB);

    std::vector<double> first;
    auto firstReport = [&](ProgressType t, double, double done, double) {
        if (t == Progress_Hash) first.push_back(done);
        return false;
    };
    Outcome done = Upload(path, "big.bin", false, nullptr, firstReport);
    ASSERT_EQ(done.result, Err_None);
    ASSERT_FALSE(first.empty());
    // The first report already stands at the resume point; hashing from the beginning would have
    // reported a smaller number.
    EXPECT_EQ(first.front(), 100.0 * kMiB);
    std::string expected;
    // Hashes the whole file anew with no cancel or progress delegate, so the expected value does
    // not depend on the resumed state.
    Tools::GetFileSha1(expected, W(path), CancelDelegate(), ProgressDelegate());
    EXPECT_EQ(done.sha1, expected);
    Json::Value item = Item(done.xid);
    EXPECT_EQ(item["sha1"].asString(), expected);
    EXPECT_EQ(item["xsize"].asUInt64(), 200 * kMiB);
    // A finished upload of a large file forgets its hashing state.
    EXPECT_EQ(file_hash_cache::instance().find(W(path)), nullptr);
}

}  // namespace
