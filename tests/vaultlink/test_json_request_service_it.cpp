// The request envelope as the stand-in service receives it: URLs, headers, bodies, codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/StrHelper.h"
#include "platform/text.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UploadForm.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/server_api.h"

namespace {

using corvane_test::StandInService;

// A text that fails the strict parse is only recorded as a failure; the test goes on with whatever
// v holds.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(JsonHlp::ParseStrict(text, v)) << text;
    return v;
}

// The last recorded request of a path.
Json::Value LastRequest(const StandInService& service, const std::string& path) {
    // The list may arrive bare or under "data"; both branches are lvalues, so list refers into
    // reply without a copy. The chosen entry is returned by value because reply ends with this
    // function, and an empty list gives a null value after the recorded failure.
    Json::Value reply = Parse(service.Requests(path));
    const Json::Value& list = reply.isObject() ? reply["data"] : reply;
    EXPECT_TRUE(list.isArray() && list.size() > 0) << path;
    return list.isArray() && list.size() > 0 ? list[list.size() - 1] : Json::Value();
}

// Values of a header as received (names compared without regard to case).
std::vector<std::string> Header(const Json::Value& request, const std::string& name) {
    // Repeated headers stay separate entries in the order received, and an absent one gives an
    // empty vector. Comparing with a one-element vector thus also proves that the header arrived
    // exactly once.
    std::vector<std::string> values;
    for (const Json::Value& pair : request["headers"]) {
        if (platform::AsciiLower(pair[0].asString()) == platform::AsciiLower(name)) values.push_back(pair[1].asString());
    }
    return values;
}

// The tests share one service instance, created before the first of them and deleted after the
// last. SetUp empties its request record, so LastRequest finds only what the current test sent.
class JsonRequestService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new StandInService(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override { service_->ClearRequests(); }

    static std::string Url(const char* path) {
        char url[260];
        std::string host = "//127.0.0.1:" + std::to_string(service_->port());
        return server_api::make_url(url, sizeof(url), host.c_str(), path, false);
    }

    // Returns the token of the account the tests share. A failed perform does not stop the caller,
    // which must therefore assert that the token is not empty before using it; data, when given,
    // receives the reply's "data" member.
    static std::string Login(Json::Value* data = nullptr) {
        HttpHlp::KeyValueParams headers;
        server_api::make_common_headers("4", headers);
        Json::Value body;
        body["loginType"] = 1;
        body["loginTag"] = "alice@example.com";
        body["userPwd"] = "alice-pw";
        body["domainIdent"] = "corvo";
        CJsonRequest request(Url(server_api::account_login_api), headers, body);
        EXPECT_EQ(request.perform(), 0) << request.getStdResult();
        if (data) *data = request.getResult()["data"];
        return request.getResult()["data"]["token"].asString();
    }

    static StandInService* service_;
};

StandInService* JsonRequestService::service_ = nullptr;

TEST_F(JsonRequestService, LoginAsReceived) {
    GLobalData::GetInstance().SetUserAgent("Corvane/3.1 (Linux)");
    ASSERT_FALSE(Login().empty());
    Json::Value r = LastRequest(*service_, server_api::account_login_api);
    EXPECT_EQ(r["method"].asString(), "POST");
    EXPECT_EQ(r["path"].asString(), "/v1/account/login");
    // Login sets loginType first, but jsoncpp keeps object members sorted by name, so the text
    // starts with domainIdent and can be compared as a whole.
    EXPECT_EQ(r["body"].asString(),
              "{\"domainIdent\":\"corvo\",\"loginTag\":\"alice@example.com\",\"loginType\":1,\"userPwd\":\"alice-pw\"}");
    EXPECT_EQ(Header(r, "mv-p"), std::vector<std::string>{"1"});
    EXPECT_EQ(Header(r, "mv-os"), std::vector<std::string>{"1"});
    // The common headers carry -1 here; the identified ones in the next test carry the xid of the
    // user context.
    EXPECT_EQ(Header(r, "mv-uid"), std::vector<std::string>{"-1"});
    EXPECT_EQ(Header(r, "v"), std::vector<std::string>{"4"});
    EXPECT_EQ(Header(r, "User-Agent"), std::vector<std::string>{"Corvane/3.1 (Linux)"});
    EXPECT_EQ(Header(r, "Content-Type"), std::vector<std::string>{"application/json"});
    for (const char* absent : {"mv-v", "mv-ov", "mv-f", "mv-did", "mv-appkey", "U-A", "cv", "Expect"})
        EXPECT_TRUE(Header(r, absent).empty()) << absent;
}

TEST_F(JsonRequestService, IdentifiedHeadersAndUnsignedIds) {
    Json::Value login;
    std::string token = Login(&login);
    ASSERT_FALSE(token.empty());

    HttpHlp::KeyValueParams plain;
    server_api::make_common_headers("2", plain);
    Json::Value infoBody;
    infoBody["token"] = token;
    CJsonRequest info(Url(server_api::account_info_api), plain, infoBody);
    ASSERT_EQ(info.perform(), 0);
    const Json::Value& user = info.getResult()["data"];
    ASSERT_TRUE(user["cage_home"].isUInt64());
    std::uint64_t xid = user["xid"].asUInt64();
    std::uint64_t cage = user["cage_home"].asUInt64();
    // The id must not fit 32 bits: above 4294967295, a cut to 32 bits on its way into the lookup
    // body would change the digits compared below.
    EXPECT_GT(cage, 0xFFFFFFFFull);

    // The identified headers take their values from these singletons, so system version, device id
    // and xid have to be set before make_identified_headers is called.
    ClientContext::GetInstance().set_os_version("Linux 6.1.0");
    ClientContext::GetInstance().set_deviceId("RizoDadu-{02:42:ac:11:00:02}");
    CUserContext::GetInstance().getUserInfo().xid = xid;
    HttpHlp::KeyValueParams identified;
    server_api::make_identified_headers("2", identified);
    Json::Value match;
    match["token"] = token;
    match["xid"] = Json::Value(static_cast<Json::UInt64>(cage));
    match["name"] = "不存在";
    match["xtype"] = 1;
    match["isShare"] = false;
    CJsonRequest lookup(Url(server_api::file_match_api), identified, match);
    EXPECT_EQ(lookup.perform(), 4003);
    // The context outlives this test, so the xid is put back to 0.
    CUserContext::GetInstance().getUserInfo().xid = 0;

    Json::Value r = LastRequest(*service_, server_api::file_match_api);
    EXPECT_EQ(r["body"].asString(), "{\"isShare\":false,\"name\":\"不存在\",\"token\":\"" + token +
                                        "\",\"xid\":" + std::to_string(cage) + ",\"xtype\":1}");
    EXPECT_EQ(Header(r, "mv-uid"), std::vector<std::string>{std::to_string(xid)});
    EXPECT_EQ(Header(r, "mv-did"), std::vector<std::string>{"RizoDadu-{02:42:ac:11:00:02}"});
    EXPECT_EQ(Header(r, "mv-ov"), std::vector<std::string>{"Linux 6.1.0"});
}

TEST_F(JsonRequestService, ServiceCodesAndFaults) {
    std::atomic<int> expired{0};
    CUserContext::GetInstance().SetTokenTokenExpireCallBack([&expired] { ++expired; });
    Json::Value body;
    body["token"] = "no-such-token";
    HttpHlp::KeyValueParams headers;
    server_api::make_common_headers("2", headers);
    {
        CJsonRequest request(Url(server_api::account_info_api), headers, body);
        EXPECT_EQ(request.perform(), LOGIN_REQUIRED);
    }
    EXPECT_EQ(expired.load(), 1);
    // The callback holds a reference to the local counter, so it has to be removed before the
    // counter's life ends.
    CUserContext::GetInstance().SetTokenTokenExpireCallBack(nullptr);

    struct Case {
        int status;
        std::string body;
        long long delay_ms;
        int timeout_ms;
        int expected;
    };
    // A code in a JSON body outranks the HTTP status: 400 with 1004 gives 1004, and 500 with code
    // 0 gives 0. A JSON body without a code counts as 0. Only where the body holds no JSON does
    // the result come from elsewhere, as with the 502 page and the empty 400.
    const Case cases[] = {
        {502, "<html><body>502 Bad Gateway</body></html>", 0, 5000, 13},
        {400, "", 0, 5000, 404},
        {400, "{\"code\":1004}", 0, 5000, 1004},
        {500, "{\"code\":0}", 0, 5000, 0},
        {200, "{\"data\":{}}", 0, 5000, 0},
        {200, "{\"code\":0}", 5000, 500, 28},  // the service stalls past the time-out
    };
    for (const Case& c : cases) {
        // The fault is meant for one request. The token is still the unknown one, so a request
        // that missed the fault would come back with LOGIN_REQUIRED instead.
        service_->InjectFault(server_api::account_info_api, c.status, c.body, 1, c.delay_ms);
        CJsonRequest request(Url(server_api::account_info_api), headers, body);
        request.setTimeout(c.timeout_ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(request.perform(), c.expected) << c.status << " " << c.body;
        // Four seconds lie between the 500 ms time-out and the 5000 ms stall, so the last case
        // passes only if the client gives up by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << c.status << " " << c.body;
    }
    // Missing member: the service's own code passes through.
    CJsonRequest missing(Url(server_api::account_info_api), headers, Json::Value(Json::objectValue));
    EXPECT_EQ(missing.perform(), 1003);
}

TEST_F(JsonRequestService, FormUploadAsReceived) {
    corvane_test::TempDir dir("form");
    corvane_test::WriteFile(dir.sub("dump.zip"), "PK-dump-bytes");
    // With the user context emptied there is no token to send, hence the check below that
    // X-Auth-Token is absent.
    CUserContext::GetInstance().Clear();
    GLobalData::GetInstance().SetUserAgent("Corvane/3.1 (Linux)");
    std::string url = "http://127.0.0.1:" + std::to_string(service_->port()) + "/checkup?u=alice&agent=Corvane";
    ASSERT_EQ(NetCore::UploadForm(url.c_str(), Utf8ToUnicode(dir.sub("dump.zip")), 30, nullptr, nullptr), 0);
    Json::Value r = LastRequest(*service_, "/checkup");
    EXPECT_TRUE(Header(r, "X-Auth-Token").empty());
    EXPECT_EQ(Header(r, "Connection"), std::vector<std::string>{"Keep-Alive"});
    EXPECT_EQ(Header(r, "User-Agent"), std::vector<std::string>{"Corvane/3.1 (Linux)"});
    EXPECT_TRUE(Header(r, "Expect").empty());
    EXPECT_TRUE(Header(r, "Accept").empty());
    ASSERT_TRUE(r["form"].isArray());
    ASSERT_EQ(r["form"].size(), 1u);
    EXPECT_EQ(r["form"][0]["name"].asString(), "FileCont");
    // Only the last part of the local path is sent as the file name; the 13 below is the length of
    // "PK-dump-bytes".
    EXPECT_EQ(r["form"][0]["filename"].asString(), "dump.zip");
    EXPECT_EQ(r["form"][0]["size"].asInt(), 13);
}

}  // namespace
