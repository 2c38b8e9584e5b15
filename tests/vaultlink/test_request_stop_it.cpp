// The stop of requests: every kind of remote call the sync engine makes ends with 8 soon after
// the stop, whatever phase the server holds it in, and a call asked for after the stop sends
// nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/Info/CreateFolderItem.h"
#include "vaultlink/Info/SnapshotPage.h"
#include "vaultlink/ZQ_UPDOWN/DownloadAPI.h"

namespace {

using corvane_test::TempDir;
using corvane_test::W;
using http_test::Http;
using http_test::Reply;
using http_test::Request;
using http_test::Server;

// The server holds every request this long before it answers (or until it is destroyed).
constexpr int kHoldMs = 10000;
// A stopped call must have returned within this time after the stop.
constexpr int kPromptMs = 1500;

class RequestStop : public ::testing::Test {
protected:
    void SetUp() override { GLobalData::GetInstance().SetStopRequests(false); }
    void TearDown() override {
        GLobalData& g = GLobalData::GetInstance();
        g.SetStopRequests(false);
        g.SetApiAddress(std::string());
        g.SetBlockHost(std::string());
    }
};

// Points the library's API and block hosts at the scripted server.
void UseServer(const Server& server) {
    GLobalData& g = GLobalData::GetInstance();
    const std::string host = "//127.0.0.1:" + std::to_string(server.port());
    g.SetApiAddress(host);
    g.SetBlockHost(host);
    g.SetUseHttps(false);
}

struct Call {
    const char* name;
    // Runs the call against base ("http://127.0.0.1:port"); dir is a scratch folder.
    std::function<ErrorNo(const std::string& base, TempDir& dir)> run;
};

const Call kCalls[] = {
    {"folder creation (JSON call)",
     [](const std::string&, TempDir&) {
         CreateFolderItem create(L"held", 6000000001ull, "tok");
         const ErrorNo code = create.Excute(false);
         EXPECT_EQ(0u, create.GetNewXid());
         return code;
     }},
    {"snapshot page",
     [](const std::string& base, TempDir&) {
         remote_api::snapshot_page page;
         page.set_url(base + "/v1/xfile/snapshot/page/list");
         page.xid = 6000000001ull;
         page.pageMax = 1000;
         remote_api::snapshot_page_request request(page);
         // The scan reads pages itself; a cancelled page never reaches the reader.
         bool read = false;
         request.set_reply_reader([&read](const std::string&, ErrorNo) {
             read = true;
             return Err_None;
         });
         const ErrorNo code = request.perform();
         EXPECT_FALSE(read);
         EXPECT_EQ("", request.result());
         return code;
     }},
    {"block download (GET)",
     [](const std::string&, TempDir& dir) {
         STORAGE::zq_block_info block;
         block.stub = "/ticket-1";
         DownloadAPI api;
         return api.DownloadBlock(block, W(dir.sub("block.bin")), nullptr, nullptr);
     }},
    {"block upload (PUT)",
     [](const std::string& base, TempDir& dir) {
         corvane_test::WriteFile(dir.sub("up.bin"), std::string(64 * 1024, 'b'));
         CHttpPutUpload put;
         return put.uploadFile((base + "/block/ticket-2").c_str(), W(dir.sub("up.bin")));
     }},
    {"block download (POST)",
     [](const std::string& base, TempDir& dir) {
         CHttpDownload download("{\"bid\":0}");
         download.setURL((base + "/xfile/file/block/download").c_str());
         return download.Download(W(dir.sub("post.bin")));
     }},
};

bool WaitUntil(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

long long MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(RequestStop, HeldCallsOfEveryKindEndWithUserCancel) {
    for (const Call& call : kCalls) {
        SCOPED_TRACE(call.name);
        // A reply that says success comes at once but for its last byte, which the server holds.
        Server server([](const Request&) {
            Reply r = Http(200, "{\"code\":0,\"data\":{\"xid\":6000000009,\"mtime\":1}}  ");
            r.pace_chunk = r.raw.size() - 1;
            r.pace_ms = kHoldMs;
            return r;
        });
        UseServer(server);
        TempDir dir("stop");
        auto result = std::async(std::launch::async, [&] { return call.run(server.base(), dir); });
        ASSERT_TRUE(WaitUntil([&] { return !server.requests().empty(); }, 5000)) << "no request arrived";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto stopped = std::chrono::steady_clock::now();
        GLobalData::GetInstance().SetStopRequests(true);
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::milliseconds(kPromptMs)))
            << "still running after the stop";
        EXPECT_LT(MsSince(stopped), kPromptMs);
        EXPECT_EQ(Err_UserCancel, result.get());
        GLobalData::GetInstance().SetStopRequests(false);
    }
}

// Connecting: a TLS handshake the server never answers.
TEST_F(RequestStop, AHeldHandshakeEndsWithUserCancel) {
    Server server([](const Request&) { return Http(200, "{}"); });
    GLobalData& g = GLobalData::GetInstance();
    g.SetApiAddress("//127.0.0.1:" + std::to_string(server.port()));
    g.SetUseHttps(true);
    auto result = std::async(std::launch::async, [] {
        CreateFolderItem create(L"held", 6000000001ull, "tok");
        return create.Excute(false);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_NE(std::future_status::ready, result.wait_for(std::chrono::milliseconds(0))) << "the handshake did not hold";
    const auto stopped = std::chrono::steady_clock::now();
    g.SetStopRequests(true);
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::milliseconds(kPromptMs)));
    EXPECT_LT(MsSince(stopped), kPromptMs);
    EXPECT_EQ(Err_UserCancel, result.get());
    g.SetUseHttps(false);
}

TEST_F(RequestStop, ACallAfterTheStopSendsNothingAndAClearedStopServesAgain) {
    Server server([](const Request&) { return Http(200, "{\"code\":0,\"data\":{\"xid\":6000000009,\"mtime\":1}}"); });
    UseServer(server);
    GLobalData& g = GLobalData::GetInstance();
    g.SetStopRequests(true);
    CreateFolderItem stopped(L"a", 6000000001ull, "tok");
    EXPECT_EQ(Err_UserCancel, stopped.Excute(false));
    // The library's waits between retries end too.
    EXPECT_FALSE(g.sleep(2000));
    EXPECT_TRUE(server.requests().empty());

    g.SetStopRequests(false);
    CreateFolderItem served(L"a", 6000000001ull, "tok");
    EXPECT_EQ(Err_None, served.Excute(false));
    EXPECT_EQ(6000000009ull, served.GetNewXid());
    EXPECT_EQ(1u, server.requests().size());
}

}  // namespace
