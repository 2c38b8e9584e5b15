// Replies a faulty or compromised service could give: each must be refused without a success
// that lacks what the call exists for, without endless work, and without changing what the
// library holds.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/StrHelper.h"
#include "platform/clock.h"
#include "tests/support/sha1_hex.h"
#include "tests/support/temp_dir.h"
#include "tests/vaultlink/route_server.h"
#include "tests/vaultlink/user_context_access.h"
#include "tests/vaultlink/warning_counter.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/Info/CreateFolderItem.h"
#include "vaultlink/Info/PublishFileLink.h"
#include "vaultlink/Info/UserInfoFetch.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/PlatformFetch.h"
#include "vaultlink/TransferKeyFetch.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/XFileDownloader.h"
#include "vaultlink/XFileUploader.h"
#include "vaultlink/ZQ_UPDOWN/BlockMerger.h"
#include "vaultlink/ZQ_UPDOWN/DownloadAPI.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileDownload.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileUpload.h"

namespace {

using namespace std::chrono_literals;
using route_test::Json;
using route_test::Reply;
using route_test::Request;
using route_test::RouteServer;

const char kPrepare[] = "/v2/xfile/file/download/prepare";
const char kDiff[] = "/v2/xfile/file/download/diff";
const char kToken[] = "tok-hostile";

std::wstring W(const std::string& s) { return Utf8ToUnicode(s); }

// Repeatable filler: byte i is the low byte of i * 131 + 7, so it starts 7, 138, 13. As 131 is
// odd, all 256 values occur before the pattern repeats, and a shifted or cut block shows up in a
// comparison.
std::string Bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

// Each test runs the real client classes against a local server. The library's settings are
// process-wide objects, so TearDown has to clear them or the host and login of one test would
// reach the next.
class HostileReplies : public ::testing::Test {
protected:
    void SetUp() override {
        server.UseForLibrary();
        GLobalData::GetInstance().SetCacheDir(W(dir.sub("cache") + "/"));
    }
    void TearDown() override {
        CUserContext::GetInstance().Clear();
        GLobalData::GetInstance().Reset();
    }

    RouteServer server;
    corvane_test::TempDir dir{"hostile"};
};

// --- the block download engine ---------------------------------------------------------------

TEST_F(HostileReplies, DownloadEngineRefusesCountsAndBundlesThatDoNotFit) {
    const std::string content = Bytes(5000);
    // The file consists of one block, so the hash of the whole content is also the hash of block
    // 0.
    const std::string sha1 = corvane_test::Sha1Hex(content);
    const std::string block0 = "{\"i\":0,\"t\":\"/b0\",\"s\":\"" + sha1 + "\",\"w\":\"m\",\"m\":{}}";
    const std::string goodPrepare = "{\"code\":0,\"data\":{\"xid\":7,\"file_version\":1,\"block_max\":0}}";
    const std::string goodDiff = "{\"code\":0,\"data\":{\"xid\":7,\"file_version\":1,\"bundle\":[" + block0 + "]}}";
    // A row gives the three server answers, the code perform must return and the most diff
    // requests it may send. The limit shows where a reply is refused: 0 means before the first
    // diff, 5 allows a bounded number of retries, and 1 means that the diff was accepted and the
    // block itself was at fault.
    struct Row {
        const char* what;
        std::string prepare;
        std::string diff;
        std::string block;
        int expected;
        // block_max is the highest block index, so 0 fits the 5000 bytes. 1099511627775 would
        // announce 2^40 blocks and -1 none at all; both must be caught by comparing with the known
        // size. The first row is the control that proves the setup can succeed.
        int maxDiffs;
    } rows[] = {
        {"a sound reply", goodPrepare, goodDiff, content, 0, 1},
        {"block_max far beyond the size", "{\"code\":0,\"data\":{\"xid\":7,\"file_version\":1,\"block_max\":1099511627775}}",
         "{\"code\":0}", content, 14, 0},
        {"block_max short of the size", "{\"code\":0,\"data\":{\"xid\":7,\"file_version\":1,\"block_max\":-1}}",
         goodDiff, content, 14, 0},
        {"diff without a bundle", goodPrepare, "{\"code\":0,\"data\":{\"xid\":7}}", content, 14, 5},
        {"diff naming none of the asked blocks", goodPrepare,
         "{\"code\":0,\"data\":{\"bundle\":[{\"i\":5,\"t\":\"/b0\",\"s\":\"" + sha1 + "\",\"w\":\"m\"}]}}", content, 14, 5},
        {"diff naming a block twice", goodPrepare, "{\"code\":0,\"data\":{\"bundle\":[" + block0 + "," + block0 + "]}}",
         content, 14, 5},
        {"block body longer than its share", goodPrepare, goodDiff, content + std::string(100000, 'x'), 14, 1},
    };
    // Waits that go through the platform clock advance this one instead of taking real time.
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A folder of its own for each row keeps block files left by an earlier row from being
        // picked up as already downloaded.
        const std::string blocks = dir.sub("blocks" + std::to_string(++n));
        server.Clear();
        server.Set(kPrepare, Json(r.prepare));
        // Today's faulty loop would ask forever: the 50th diff ends it with a refusal.
        const std::string diff = r.diff;
        // The handler reads the server's own request count, so its answer can change during one
        // download. The bound of 50 is far above the 5 allowed, so a client that keeps asking
        // fails the check below instead of hanging the test.
        server.Set(kDiff, [this, diff](const Request&) {
            return Json(server.Count(kDiff) >= 50 ? std::string("{\"code\":4004}") : diff);
        });
        server.Set("/block/b0", Json(r.block));
        const std::string target = dir.sub("out") + "/t.bin";
        // The target exists beforehand, so a refused download can be seen to leave the previous
        // file as it was.
        corvane_test::WriteFile(target, "old");
        ZQFILE_UPDOWN::CZQFileDownload download(kToken, "", 7, 0, content.size(), W(target), W(blocks));
        EXPECT_EQ(r.expected, download.perform());
        EXPECT_LE(server.Count(kDiff), r.maxDiffs);
        // Comparing inside EXPECT_TRUE keeps thousands of binary bytes out of the failure message.
        EXPECT_TRUE((r.expected == 0 ? content : std::string("old")) == corvane_test::ReadFile(target));
    }
}

// The merger is told a file size of 10 and gets a block of 11 bytes. The block is refused as a
// whole: merged_bytes stays 0, not 10.
TEST_F(HostileReplies, MergeStopsAtTheFileSize) {
    const std::string block = dir.sub("m") + "/block";
    corvane_test::WriteFile(block, Bytes(11));
    CBlockMerger merger(W(dir.sub("m")), 10);
    EXPECT_EQ(Err_DataInvalid, merger.write_block(W(block), W(dir.sub("m") + "/merged"), false));
    EXPECT_EQ(0u, merger.merged_bytes());
}

// --- successes without the data the call exists for --------------------------------------------

TEST_F(HostileReplies, SuccessWithoutTheNeededMembersIsRefusedAndChangesNothing) {
    const std::string local = dir.sub("up") + "/a.txt";
    corvane_test::WriteFile(local, "upload me");
    // call runs the request and returns its code, then unchanged checks the state that the call
    // could have touched. Rows whose objects live only inside call do that check there and pass
    // nothing.
    struct Row {
        const char* what;
        const char* route;
        std::string reply;
        std::function<ErrorNo()> call;
        std::function<void()> unchanged;
    };
    // 99 occurs in none of the replies, so finding it afterwards proves that the output arguments
    // were not written. The rows share these variables and don't reset them, so one wrong write
    // also shows in later rows of the same call.
    std::uint64_t version = 99;
    std::int64_t blockMax = 99;
    std::uint64_t quota = 99, used = 99;
    STORAGE::zq_file_block_info list;
    Json::Value bids(Json::arrayValue);
    bids.append(0);
    auto prepare = [&] { return DownloadAPI().Prepare(kToken, 7, version, blockMax); };
    auto prepareKept = [&] {
        EXPECT_EQ(99u, version);
        EXPECT_EQ(99, blockMax);
    };
    auto diff = [&] { return DownloadAPI().Diff(kToken, 7, 1, bids, list); };
    auto diffKept = [&] { EXPECT_TRUE(list.blocks.empty()); };
    auto space = [&] { return CUsrSpcaeInfo(5, kToken).GetSpaceInfo(quota, used); };
    auto spaceKept = [&] {
        EXPECT_EQ(99u, quota);
        EXPECT_EQ(99u, used);
    };
    // Builds a new uploader for each row, so no xid can be left over from an earlier one.
    auto upload = [&] {
        ZQFILE_UPDOWN::CZQFileUpload up(kToken, "", 3, W(local), W(dir.sub("gen")), L"a.txt");
        ErrorNo rc = up.perform();
        // Starts at 1 so that the 0 expected below must have been written by getResult and is not
        // just the initial value.
        std::uint64_t xid = 1, ver = 1;
        std::string s, m;
        up.getResult(xid, ver, s, m);
        EXPECT_EQ(0u, xid);
        return rc;
    };
    auto nothing = [] {};
    // These two outlive the call because their unchanged functions ask them for the result
    // afterwards.
    CreateFolderItem folder(L"new", 3, kToken);
    CPublishFileLink link;
    // The replies fail in three ways: a member is missing, has the wrong JSON type, or is negative
    // where an unsigned value is needed. A text "12" or an array [12] must not be converted to the
    // number 12. Code 4005 on upload create needs an xid just as code 0 does, so it gets its own
    // rows.
    Row rows[] = {
        {"handshake without data.key", "/v2/xfile/file/transfer/shakehand", "{\"code\":0,\"data\":{}}",
         [] { return TransferKeyFetch(5, 6).FetAndSaveKey(kToken); },
         [] { EXPECT_EQ("earlier-key", GLobalData::GetInstance().GetEncryptKeyInfo().serverKey); }},
        {"handshake with an empty key", "/v2/xfile/file/transfer/shakehand", "{\"code\":0,\"data\":{\"key\":\"\"}}",
         [] { return TransferKeyFetch(5, 6).FetAndSaveKey(kToken); },
         [] { EXPECT_EQ("earlier-key", GLobalData::GetInstance().GetEncryptKeyInfo().serverKey); }},
        {"upload create 4005 without xid", "/v2/xfile/file/upload/create", "{\"code\":4005,\"data\":{}}", upload,
         nothing},
        {"upload create 4005 with a text xid", "/v2/xfile/file/upload/create",
         "{\"code\":4005,\"data\":{\"xid\":\"12\",\"file_version\":1}}", upload, nothing},
        {"upload create 4005 with an array xid", "/v2/xfile/file/upload/create",
         "{\"code\":4005,\"data\":{\"xid\":[12],\"file_version\":1}}", upload, nothing},
        {"upload create success without xid", "/v2/xfile/file/upload/create", "{\"code\":0,\"data\":{\"file_version\":1}}",
         upload, nothing},
        {"download prepare without data", kPrepare, "{\"code\":0}", prepare, prepareKept},
        {"download prepare with a negative version", kPrepare,
         "{\"code\":0,\"data\":{\"file_version\":-5,\"block_max\":0}}", prepare, prepareKept},
        {"download prepare with a text block_max", kPrepare,
         "{\"code\":0,\"data\":{\"file_version\":1,\"block_max\":\"0\"}}", prepare, prepareKept},
        {"download diff without bundle", kDiff, "{\"code\":0,\"data\":{\"xid\":7}}", diff, diffKept},
        {"download diff with an object bundle", kDiff, "{\"code\":0,\"data\":{\"bundle\":{\"i\":0}}}", diff, diffKept},
        {"space with a negative quota", "/v1/org/staff/space/info", "{\"code\":0,\"data\":{\"quota\":-1,\"used\":0}}",
         space, spaceKept},
        {"space with a negative use", "/v1/org/staff/space/info", "{\"code\":0,\"data\":{\"quota\":5,\"used\":-1}}",
         space, spaceKept},
        {"space without data", "/v1/org/staff/space/info", "{\"code\":0}", space, spaceKept},
        {"folder creation without data", "/v1/xfile/dir/cage/create", "{\"code\":0}",
         [&] { return folder.Excute(false); }, [&] { EXPECT_EQ(0u, folder.GetNewXid()); }},
        {"link without data.link", "/v1/xfile/link/create", "{\"code\":0,\"data\":{}}",
         [&] { return link.MakeFileOutLink(kToken, 9, "", 1); }, [&] { EXPECT_EQ("", link.GetLink()); }},
        {"user record without xid", "/v1/account/info", "{\"code\":0,\"data\":{\"user_name\":\"u\"}}",
         [] {
             // The reply does carry the user_name "u" and lacks only the xid. The name staying
             // "kept" shows that the record is taken over completely or not at all.
             UserInfo info;
             info.user_name = "kept";
             ErrorNo rc = UserInfoFetch().GetUserInfo(info, kToken, "");
             EXPECT_EQ("kept", info.user_name);
             return rc;
         },
         nothing},
        {"batch folder creation without data", "/v1/xfile/dir/cage/create/batch", "{\"code\":0}",
         [] {
             BatchCreateFolderItem batch({"a", "b"}, 3, kToken);
             ErrorNo rc = batch.Excute(false);
             EXPECT_TRUE(batch.GetResult().empty());
             return rc;
         },
         nothing},
        {"legacy prepare without a block list", kPrepare, "{\"code\":0,\"data\":{\"xid\":7}}",
         [&] {
             // The size and the block address are set up properly here, so the missing block list
             // is what the download must stumble on.
             XFileDownloader d;
             d.m_fileId = 7;
             d.m_fileSize = 5000;
             d.SetToken(kToken);
             d.SetFileName(L"legacy.bin");
             d.SetBlockUrl(server.base() + "/legacy/block");
             return d.StartDownload(W(dir.sub("legacy")));
         },
         [&] {
             // A failing stat is the expected outcome: the refused download must not leave a file
             // under the final name.
             struct stat st {};
             EXPECT_NE(0, ::stat((dir.sub("legacy") + "/legacy.bin").c_str(), &st));
         }},
        {"legacy create without xid", "/v2/xfile/file/upload/create", "{\"code\":0,\"data\":{\"stub\":[]}}",
         [&] {
             // The upload data is shared with the uploader, which is why m_fileId can be read here
             // after Start. It must stay 0 when the reply holds no xid.
             auto data = std::make_shared<CUploadData>(W(local), W(dir.sub("legacygen")));
             data->set_token(kToken);
             data->set_fileName(L"a.txt");
             data->m_parentId = 3;
             XFileUploader uploader(data);
             uploader.SetUploadUrl(server.host(), server.base() + "/legacy/up");
             ErrorNo rc = uploader.Start(true);
             EXPECT_EQ(0u, data->m_fileId);
             return rc;
         },
         nothing},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        server.Clear();
        // Set again before each row so that both handshake rows start from a known server key. The
        // user and domain numbers 5 and 6 are those the handshake calls use.
        GLobalData::GetInstance().SetEncryptKeyInfo(1, "client", 5, 6, "earlier-key");
        server.Set(r.route, Json(r.reply));
        // All rows expect the same code, although most of the replies report success with code 0.
        EXPECT_EQ(Err_DataInvalid, r.call());
        r.unchanged();
    }
}

// --- the envelope ------------------------------------------------------------------------------

TEST_F(HostileReplies, EnvelopeStatusesAndTrailingText) {
    // The bodies of the first three rows are valid, so the status alone must lead to Err_Transfer.
    // For 404 and 500 it is the other way round: the code in the body decides. After the JSON
    // value only white space may follow; a second value is refused even if it is valid JSON
    // itself.
    struct Row {
        const char* what;
        int status;
        std::string body;
        int expected;
    } rows[] = {
        {"status 999", 999, "{\"code\":0}", Err_Transfer},
        {"status 101", 101, "{\"code\":0}", Err_Transfer},
        {"status 600", 600, "{\"code\":0,\"data\":{}}", Err_Transfer},
        {"text after the JSON", 200, "{\"code\":0}garbage", Err_JsonInvalid},
        {"a second JSON value", 200, "{\"code\":0}{\"code\":5}", Err_JsonInvalid},
        // What stands: blanks after the value, and a body code 0 behind an error status.
        {"blanks after the JSON", 200, "{\"code\":0}  \r\n", Err_None},
        {"code 0 behind status 500", 500, "{\"code\":0}", Err_None},
        {"code 0 behind status 404", 404, "{\"code\":0}", Err_None},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        server.Set("/envelope", http_test::Http(r.status, r.body));
        CJsonRequest request(server.base() + "/envelope", HttpHlp::KeyValueParams(), Json::Value(Json::objectValue));
        request.setTimeout(5000);
        EXPECT_EQ(r.expected, request.perform());
    }
}

// --- session renewal ---------------------------------------------------------------------------

TEST_F(HostileReplies, ShortTokenLifetimesDoNotRenewInALoop) {
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    CUserContext& ctx = CUserContext::GetInstance();
    // Polling every millisecond of real time lets the 30 ms sleeps below cover many polls, while
    // the token's age moves only with the manual clock.
    CUserContext::SetTokenPollIntervalMs(1);
    // The warning is due after half the lifetime but not before 60 seconds: 1 and 120 both give
    // 60, and 300 gives 150. Without the lower bound, a lifetime of 1 would ask for renewal again
    // and again.
    for (int lifetime : {1, 120, 300}) {
        SCOPED_TRACE(lifetime);
        ctx.Clear();
        corvane_test::WarningCounter warnings;
        ctx.SetProHandleTokenWillExpires(warnings.handler());
        server.Set("/v1/account/login", Json("{\"code\":0,\"data\":{\"token\":\"t\",\"expires_in\":" +
                                             std::to_string(lifetime) + "}}"));
        // The credentials must be set before Login, which itself takes only the host, a flag and
        // the message to fill.
        ctx.setLoginInfo("d", "u", "p", 0);
        std::string message;
        ASSERT_EQ(Err_None, ctx.Login(server.host(), false, message));
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(0, warnings.Count());
        const std::uint64_t wait = std::max(60, lifetime / 2);
        // Stops one second short of the due time, then takes the last second below. For a lifetime
        // of 300 that means no warning at 149 seconds and one at 150, which pins the limit from
        // both sides.
        clock.Advance((wait - 1) * 1000);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(0, warnings.Count());
        clock.Advance(1000);
        // The warning comes from polling in the background, so the test waits for it instead of
        // reading the count at once.
        EXPECT_TRUE(warnings.WaitFor(1));
    }
    ctx.SetProHandleTokenWillExpires(nullptr);
    ctx.Clear();
    // The interval is static and not part of the login state, so it is set back by hand for later
    // tests.
    CUserContext::SetTokenPollIntervalMs(2000);
}

// --- redirects and downgrades ------------------------------------------------------------------

TEST_F(HostileReplies, RedirectLoopsEndEarly) {
    Reply loop;
    // The target is the path itself, so following the redirect never reaches an end. The empty
    // body and the closed connection make each hop a complete exchange.
    loop.raw = "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    server.Set("/loop", loop);
    struct Row {
        const char* what;
        std::function<ErrorNo()> call;
    } rows[] = {
        {"page request",
         [&] {
             CHttpGetRequest get;
             return get.requestURL((server.base() + "/loop").c_str(), 4);
         }},
        {"block download",
         [&] {
             // The download target is created empty before the request is made.
             corvane_test::WriteFile(dir.sub("redirected"), "");
             CHttpGetDownload get;
             get.setTimeout(4000);
             return get.downloadFile((server.base() + "/loop").c_str(), W(dir.sub("redirected")), 300);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        server.Clear();
        // Clear drops the routes as well, so the loop has to be set up again for each row.
        server.Set("/loop", loop);
        EXPECT_EQ(Err_Transfer, r.call());
        // Leaves room for the first request and five redirects. The count also tells a hop limit
        // from a mere timeout, which would allow many more requests.
        EXPECT_LE(server.Count("/loop"), 6);
    }
}

// Once an address has answered that it uses HTTPS, a later "0" or empty answer from the same
// address doesn't turn it off. A different address starts afresh with its own answer.
TEST_F(HostileReplies, AnHttpsDeploymentIsNotSwitchedBackByAPlainAnswer) {
    auto answer = [](const char* https) {
        return Json(std::string("{\"code\":0,\"data\":{\"api_server\":\"//a\",\"https\":\"") + https + "\"}}");
    };
    // The rows build on each other through the process-wide settings, so their order matters. The
    // last one reaches the same server through another host name: rfind finds the final colon, and
    // what follows it is the port. The address as given, not the machine behind it, tells one
    // deployment from another.
    struct Row {
        const char* what;
        std::string address;
        const char* https;
        bool expected;
    } rows[] = {
        {"a plain deployment", server.host(), "0", false},
        {"turned to HTTPS", server.host(), "1", true},
        {"a plain answer afterwards", server.host(), "0", true},
        {"an empty answer afterwards", server.host(), "", true},
        {"another deployment", "//localhost:" + server.host().substr(server.host().rfind(':') + 1), "0", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        server.Set("/platform/config", answer(r.https));
        PlatformFetch fetch;
        ASSERT_EQ(Err_None, fetch.ExcuteGetInfo(r.address));
        EXPECT_EQ(r.expected, GLobalData::GetInstance().IsUseHttps());
    }
}

}  // namespace
