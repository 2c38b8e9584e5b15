// Transport outcomes as ErrorNo results, against a loopback server that answers as told.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "common/LogTools.h"
#include "platform/module.h"
#include "tests/support/http_test_server.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/server_api.h"

namespace {

using http_test::Http;
using http_test::Reply;
using http_test::Request;
using http_test::Server;

// Exposes what the transport keeps between transfers.
class ProbePost : public CHttpPost {
public:
    // The limits are read through a derived class because the tests check them before and after a
    // transfer.
    double uploadLimit() const { return m_uploadRate; }
    double downloadLimit() const { return m_downloadRate; }
};

// The library's common log: it sets it up as "Vaultlink.log" when it is loaded.
std::string ReadLog() {
    // The folder name is appended without a separator, so ExecutableDir() has to end with one. If
    // the file can't be opened, the result is an empty string.
    std::ifstream in(platform::ExecutableDir() + "LogZOzada/Vaultlink.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One row of the outcome table: what the server answers or which address is called, how the
// request is set up, and the result and number of expiry callbacks it must give.
struct OutcomeCase {
    const char* name;
    std::string url;  // empty: the server's "/v1/case"
    Reply reply;
    bool cancel;
    int timeout_ms;
    int expected;
    int expired_calls;
};

// A usable integer code in the reply wins over the HTTP status: status 400 with code 1004 gives
// 1004, and status 500 with code 0 gives 0. Without a code the status decides, so 200 gives 0, 400
// gives 404 and 503 gives 3. A reply that is not JSON gives 13, and JSON of the wrong shape, such
// as an array root or a code in quotes, gives 14.
TEST(HttpOutcomes, TableOfTransportOutcomes) {
    http_test::ReplySlot reply;
    Server server([&reply](const Request&) { return reply.get(); });
    Reply stall;
    // Longer than the 4000 ms bound checked for each row, so a stalled row can pass only if the
    // time-out or the cancel ends it, not the late reply.
    stall.stall_ms = 5000;

    const std::vector<OutcomeCase> cases = {
        {"200 code 0", "", Http(200, R"({"code":0,"data":{}})"), false, 5000, 0, 0},
        {"200 no code", "", Http(200, R"({"data":{}})"), false, 5000, 0, 0},
        {"200 code 2001", "", Http(200, R"({"code":2001})"), false, 5000, 2001, 1},
        {"400 empty", "", Http(400, ""), false, 5000, 404, 0},
        {"400 code 1004", "", Http(400, R"({"code":1004})"), false, 5000, 1004, 0},
        {"400 json without code", "", Http(400, R"({"msg":"bad"})"), false, 5000, 404, 0},
        {"503 json without code", "", Http(503, R"({"msg":"busy"})"), false, 5000, 3, 0},
        {"500 code 0", "", Http(500, R"({"code":0})"), false, 5000, 0, 0},
        {"502 html", "", Http(502, "<html><body>Bad Gateway</body></html>", "text/html"), false, 5000, 13, 0},
        {"200 string code", "", Http(200, R"({"code":"4003"})"), false, 5000, 14, 0},
        {"200 code out of range", "", Http(200, R"({"code":99999999999999})"), false, 5000, 14, 0},
        {"200 array root", "", Http(200, R"([1,2])"), false, 5000, 14, 0},
        {"200 empty body", "", Http(200, ""), false, 5000, 13, 0},
        {"refused", "http://127.0.0.1:" + std::to_string(http_test::ClosedPort()) + "/v1/x", Reply(), false, 5000, 6, 0},
        {"unknown host", "http://no-such-host.invalid/v1/x", Reply(), false, 5000, 7, 0},
        {"stall past the time-out", "", stall, false, 800, 28, 0},
        {"cancel", "", stall, true, 5000, 8, 0},
    };

    std::atomic<int> expired{0};
    // Only the row with code 2001 expects this callback; the other failing codes must leave the
    // session alone.
    CUserContext::GetInstance().SetTokenTokenExpireCallBack([&expired] { ++expired; });
    for (const OutcomeCase& c : cases) {
        reply = c.reply;
        // Reset for each row, so the count checked below belongs to this request alone.
        expired = 0;
        std::string url = c.url.empty() ? server.base() + "/v1/case" : c.url;
        HttpHlp::KeyValueParams headers;
        server_api::make_common_headers("2", headers);
        Json::Value body;
        body["xid"] = Json::Value(static_cast<Json::UInt64>(5));
        CJsonRequest request(url, headers, body);
        request.setTimeout(c.timeout_ms);
        // The function answers true from the first time it is asked, so the stalled request ends
        // with 8 long before its 5000 ms time-out.
        if (c.cancel) request.setCancelDelegate([] { return true; });
        auto start = std::chrono::steady_clock::now();
        int result = request.perform();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(expired.load(), c.expired_calls) << c.name;
        // The slowest row by design is the 800 ms time-out, which leaves ample room for a busy
        // machine.
        EXPECT_LT(ms, 4000) << c.name;
        if (std::string(c.name) == "200 code 0") {
            // An empty data object must come through as an object with no members, and the raw
            // text must stay available byte for byte beside the parsed form.
            EXPECT_TRUE(request.getResult()["data"].isObject());
            EXPECT_EQ(request.getResult()["data"].size(), 0u);
            EXPECT_EQ(request.getStdResult(), R"({"code":0,"data":{}})");
        }
    }
    // The callback refers to the local counter, so it has to be taken out before this function
    // returns.
    CUserContext::GetInstance().SetTokenTokenExpireCallBack(nullptr);

    // Without a handler a 2001 only logs and returns.
    reply = Http(200, R"({"code":2001})");
    CJsonRequest lone(server.base() + "/v1/case", HttpHlp::KeyValueParams(), Json::Value());
    EXPECT_EQ(lone.perform(), LOGIN_REQUIRED);
}

// The plain transport is more lenient than CJsonRequest in the table above. A quoted code of 4003
// gives 0 here and 14 there, and text that is not JSON gives 0 here and 13 there. A code of 0 does
// not lift a failed status either: with status 500 the result is 3 here and 0 there.
TEST(HttpOutcomes, BaseTransportReadsOnlySignedIntegerCodes) {
    http_test::ReplySlot reply;
    Server server([&reply](const Request&) { return reply.get(); });
    struct Case {
        Reply reply;
        int expected;
    };
    // 18446744073709551615 is the largest unsigned 64-bit value and doesn't fit a signed integer,
    // so it is passed over and status 200 decides. The 302 row has no Location header, so there is
    // no redirect to follow and the status itself counts as a failure.
    const Case cases[] = {
        {Http(500, R"({"code":0})"), 3},
        {Http(200, R"({"code":2001})"), 2001},
        {Http(200, R"({"code":"4003"})"), 0},
        {Http(200, R"({"code":18446744073709551615})"), 0},
        {Http(200, "not json at all"), 0},
        {Http(400, R"({"code":1004})"), 1004},
        {Http(400, ""), 404},
        {Http(302, ""), 3},
    };
    for (const Case& c : cases) {
        reply = c.reply;
        // A new object for each row, because received data builds up when one object is used
        // again.
        CHttpPost post;
        post.setURL((server.base() + "/v1/base").c_str());
        post.SetPostData("{}");
        EXPECT_EQ(post.perform(), c.expected) << c.reply.raw;
        // The status is no longer available once perform() has returned, so callers must work from
        // the result alone.
        EXPECT_EQ(post.getHttpCode(), 0);
    }
    // The unreadable reply was reported as 0 above; this log line is the trace it leaves.
    EXPECT_NE(ReadLog().find("/v1/base】返回数据错误 :not json at all"), std::string::npos);
}

// Time-out and speed limits hold for one transfer only. A caller that uses the object again has to
// set them again before the next perform().
TEST(HttpOutcomes, AfterATransferTimeOutAndLimitsAreBackToDefaults) {
    Server server([](const Request&) { return Http(200, "{}"); });
    ProbePost post;
    post.setURL((server.base() + "/p").c_str());
    post.setTimeout(5000);
    post.setUploadBandWidth(10);
    post.setDownLoadBandWidth(20);
    EXPECT_EQ(post.downloadLimit(), 20);
    EXPECT_EQ(post.perform(), 0);
    // The 5000 set above has given way to the default of 60000.
    EXPECT_EQ(post.getTimeout(), 60000);
    EXPECT_EQ(post.uploadLimit(), 0);
    EXPECT_EQ(post.downloadLimit(), 0);
    // The reply of a second transfer is appended to the first one's.
    EXPECT_EQ(post.perform(), 0);
    // Two replies of "{}" give "{}{}", so a reused object must not have this text parsed as a
    // single reply.
    EXPECT_EQ(post.getRecvData(), "{}{}");
}

TEST(HttpOutcomes, RequestAsTheServerReceivesIt) {
    Server server([](const Request&) { return Http(200, R"({"code":0})"); });
    GLobalData::GetInstance().SetUserAgent("Corvane/9.9 (Linux)");
    HttpHlp::KeyValueParams headers;
    // The version passed here reaches the server as the header "v", checked below as "4".
    server_api::make_common_headers("4", headers);
    Json::Value body;
    body["zname"] = "文件";
    // This value is above the signed 64-bit maximum of 9223372036854775807, so it shows that ids
    // are written as unsigned numbers without loss.
    body["xid"] = Json::Value(static_cast<Json::UInt64>(12345678901234567890ull));
    body["fileVer"] = Json::Value(static_cast<Json::Int64>(-1));
    CJsonRequest request(server.base() + "/v1/x", headers, body);
    ASSERT_EQ(request.perform(), 0);

    // A null JSON value must send an empty body with Content-Length 0, not the text "null".
    CJsonRequest empty(server.base() + "/v1/empty", headers, Json::Value());
    ASSERT_EQ(empty.perform(), 0);

    auto requests = server.requests();
    // A fatal check, because the lines below index into the list.
    ASSERT_EQ(requests.size(), 2u);
    const Request& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/x");
    // Members are written in name order, not in the order they were set: zname was set first but
    // comes last. The text travels as plain UTF-8 rather than as escape sequences.
    EXPECT_EQ(r.body, "{\"fileVer\":-1,\"xid\":12345678901234567890,\"zname\":\"文件\"}");
    EXPECT_EQ(r.header("mv-p"), "1");
    EXPECT_EQ(r.header("mv-os"), "1");
    EXPECT_EQ(r.header("mv-uid"), "-1");
    EXPECT_EQ(r.header("v"), "4");
    EXPECT_EQ(r.header("user-agent"), "Corvane/9.9 (Linux)");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Header lookups use lower-case names. The last one, Expect, is a header curl may add by
    // itself to a POST, so its absence has to be checked too.
    for (const char* absent : {"mv-v", "mv-ov", "mv-f", "mv-did", "mv-appkey", "u-a", "cv", "expect"})
        EXPECT_FALSE(r.has_header(absent)) << absent;

    const Request& e = requests[1];
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.body, "");
    EXPECT_EQ(e.header("content-length"), "0");
}

TEST(HttpOutcomes, QuietCodesStayOutOfTheErrorLogUnlessDebugging) {
    Server server([](const Request&) { return Http(200, R"({"code":4003})"); });
    // The log file outlives the run: the probe text is new each time.
    const std::string probe = "quiet-probe-" + std::to_string(::getpid()) + "-" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    // The probe is part of the query, so log lines that quote the address can be told apart from
    // those of other requests.
    const std::string url = server.base() + "/v1/v1/xfile/level/match?" + probe;
    GLobalData::GetInstance().SetEnableDebugLog(false);
    {
        CJsonRequest r(url, HttpHlp::KeyValueParams(), Json::Value());
        EXPECT_EQ(r.perform(), 4003);
    }
    // Only the pairing of this address with the error text is ruled out; other lines may still
    // mention the address.
    EXPECT_EQ(ReadLog().find(probe + "  接口返回数据错误"), std::string::npos);
    GLobalData::GetInstance().SetEnableDebugLog(true);
    {
        CJsonRequest r(url, HttpHlp::KeyValueParams(), Json::Value());
        EXPECT_EQ(r.perform(), 4003);
    }
    GLobalData::GetInstance().SetEnableDebugLog(false);
    std::string log = ReadLog();
    // With debugging on, the same reply is logged with its body right after the error text.
    EXPECT_NE(log.find(probe + "  接口返回数据错误  {\"code\":4003}"), std::string::npos);
    EXPECT_NE(log.find("代码文件:"), std::string::npos);
}

// Three kinds of failure each carry more than 1 MiB of reply text, and each logging path must cut
// it down before writing.
TEST(HttpOutcomes, HugeFailedRepliesMakeBoundedLogLines) {
    const std::string probe = "huge-reply-" + std::to_string(::getpid()) + "-" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string pad(1 << 20, 'z');
    // The token comes after the padding, so it stays out of the log only if the line is cut before
    // it or the member is masked.
    const std::string secret_tail = std::string(",\"token\":\"") + http_test::kTestToken + "\"}";
    const Reply replies[] = {
        Http(500, probe + pad),                                                    // failed status
        Http(200, "{\"" + probe + pad),                                            // unreadable reply
        Http(200, "{\"code\":4010,\"note\":\"" + probe + pad + "\"" + secret_tail),  // failing code
    };
    http_test::ReplySlot reply;
    Server server([&reply](const Request&) { return reply.get(); });
    for (const Reply& r : replies) {
        reply = r;
        // The probe is in the address as well as in the reply, so a line is found whichever of the
        // two it quotes.
        CJsonRequest request(server.base() + "/v1/v1/xfile/info?" + probe, HttpHlp::KeyValueParams(), Json::Value());
        EXPECT_NE(request.perform(), 0);
    }
    std::istringstream log(ReadLog());
    int lines = 0;
    for (std::string line; std::getline(log, line);) {
        // The log also holds lines from other tests and earlier runs; only those with this run's
        // probe are measured.
        if (line.find(probe) == std::string::npos) continue;
        ++lines;
        // Leaves room for two inputs at the size cap plus 512 bytes for the rest of the line. The
        // message prints just the first 200 characters, so a failure doesn't flood the test
        // output.
        EXPECT_LT(line.size(), 2 * LogTools::kLogInputMaxBytes + 512) << line.substr(0, 200);
        EXPECT_EQ(line.find(http_test::kTestToken), std::string::npos);
    }
    // At least one line for each reply; without this the loop could pass having found none.
    EXPECT_GE(lines, 3);
}

// Empty and null pieces add nothing, and a piece with line breaks is split into separate headers.
// A name with a colon and no value, such as "Accept:", makes curl leave out the header it would
// otherwise send by itself.
TEST(HttpOutcomes, HeaderTextPiecesBecomeLines) {
    Server server([](const Request&) { return Http(200, "{}"); });
    CHttpPost post;
    post.setURL((server.base() + "/h").c_str());
    post.setSendHeader("");
    post.setSendHeader(nullptr);
    post.setSendHeader("X-One: 1");
    post.setSendHeader("X-Two: 2\nX-Three: 3\nAccept:");
    ASSERT_EQ(post.perform(), 0);
    auto r = server.requests().at(0);
    EXPECT_EQ(r.header("x-one"), "1");
    EXPECT_EQ(r.header("x-two"), "2");
    EXPECT_EQ(r.header("x-three"), "3");
    EXPECT_FALSE(r.has_header("accept"));
}

TEST(HttpOutcomes, OnlyWebProtocolsAreUsed) {
    CHttpPost post;
    post.setURL("file:///etc/hostname");
    // The file protocol is refused with the ordinary transfer failure, and the check below makes
    // sure none of the file was read into the reply.
    EXPECT_EQ(post.perform(), 3);
    EXPECT_TRUE(post.getRecvData().empty());
}

}  // namespace
