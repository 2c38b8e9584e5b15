// The stand-in service fixture: it starts, answers, and its admin calls work.
#include <gtest/gtest.h>

#include "tests/support/service_fixture.h"

namespace corvane_test {
namespace {

// With default options one port serves everything, so http_port equals port. The config reply
// advertises the service's own address with "https" as the text "0", not a number, which is why it
// is read with JsonStringMember.
TEST(StandInServiceFixture, StartsAndAnswersPlatformConfig) {
    StandInService service;
    ASSERT_GT(service.port(), 0);
    EXPECT_EQ(service.http_port(), service.port());
    EXPECT_EQ(service.base_url(), "http://127.0.0.1:" + std::to_string(service.port()));

    HttpReply reply = service.Get("/platform/config");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(JsonIntMember(reply.body, "code"), 0);
    EXPECT_EQ(JsonStringMember(reply.body, "api_server"), service.server_address());
    EXPECT_EQ(JsonStringMember(reply.body, "https"), "0");
}

TEST(StandInServiceFixture, LoginRefreshAndExpiryThroughAdmin) {
    StandInService service;
    const std::string token = service.Login("alice", "alice-pw");
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(service.Login("alice", "wrong").empty());

    const std::string body = "{\"token\":" + JsonQuote(token) + "}";
    EXPECT_EQ(JsonIntMember(service.Post("/api/v1/account/info", body).body, "code"), 0);
    service.SetTokenExpiry(token, 0);
    // The body is the same one that gave code 0 two lines earlier. Only the expiry set to 0
    // differs, so 2001 comes from the expired token and not from a malformed request.
    EXPECT_EQ(JsonIntMember(service.Post("/api/v1/account/info", body).body, "code"), 2001);

    // Items made as another user are found through the API.
    const unsigned long long xid = service.CreateItem("bob", "Docs/a.txt", "abc", true);
    // The id must exceed 2^32 = 4294967296, so a client that keeps an xid in 32 bits cannot pass
    // by luck.
    EXPECT_GT(xid, 1ULL << 32);
    const std::string bob = service.UserRecord("bob");
    EXPECT_EQ(JsonStringMember(bob, "staff_name"), "\u9c8d\u52c3");
    EXPECT_GT(JsonIntMember(bob, "share_home"), 0);

    // The login was recorded with its version header.
    const std::string recorded = service.Requests("/v1/account/login");
    // The recorded headers are searched as raw JSON text, so this match depends on the pair being
    // written without spaces. On failure the whole record is printed.
    EXPECT_NE(recorded.find("[\"v\",\"4\"]"), std::string::npos) << recorded;
}

TEST(StandInServiceFixture, AdminIsOffUnlessAsked) {
    StandInOptions options;
    options.admin = false;
    StandInService service(options);
    EXPECT_EQ(service.Get("/_admin/users").status, 404);
    // With admin off, the helper throws instead of returning an empty token, so a test that needs
    // admin fails at the call itself.
    EXPECT_THROW(service.IssueToken("alice"), std::runtime_error);
}

TEST(StandInServiceFixture, HttpsKeepsPlainHttpForPlatformConfig) {
    StandInOptions options;
    options.https = true;
    StandInService service(options);
    EXPECT_NE(service.http_port(), service.port());
    EXPECT_FALSE(service.ca_cert_path().empty());
    EXPECT_EQ(service.base_url(), "https://127.0.0.1:" + std::to_string(service.port()));
    HttpReply reply = service.Get("/platform/config");
    EXPECT_EQ(JsonStringMember(reply.body, "https"), "1");
    // The address has no scheme. A client combines it with the "https" member, and the port it
    // names is the HTTPS one, not http_port.
    EXPECT_EQ(JsonStringMember(reply.body, "api_server"),
              "//127.0.0.1:" + std::to_string(service.port()));
    // Plain HTTP on the HTTPS port gets no HTTP answer.
    EXPECT_NE(HttpRequest(service.port(), "GET", "/platform/config").status, 200);
}

}  // namespace
}  // namespace corvane_test
