// Platform configuration and server information against the stand-in service.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/PlatformFetch.h"
#include "vaultlink/ServerInfoFetch.h"

namespace {

using corvane_test::JsonQuote;
using corvane_test::StandInOptions;
using corvane_test::StandInService;

class ConfigFetchTest : public ::testing::Test {
protected:
    void SetUp() override { Restore(); }
    void TearDown() override { Restore(); }
    static void Restore() {
        GLobalData& g = GLobalData::GetInstance();
        g.Reset();
        g.SetEnableDebugLog(false);
    }
};

// Builds a good reply with room for extra members. The comma is added only when there are some, or
// the JSON would break: an https member of "1" gives an end of "web_server":"//w","https":"1"}}.
std::string PlatformReply(const std::string& members) {
    return "{\"code\":0,\"data\":{\"sitename\":\"站点\",\"api_server\":\"//api.example\",\"media_server\":\"//m\","
           "\"windows_logo\":\"http://l/logo.png\",\"web_server\":\"//w\"" +
           (members.empty() ? std::string() : "," + members) + "}}";
}

TEST_F(ConfigFetchTest, PlatformConfigOfTheService) {
    StandInService service;
    GLobalData& g = GLobalData::GetInstance();
    // Values the call has to deal with: the address and the HTTPS switch must give way to the
    // answer, while the user agent must survive the reset.
    g.SetApiAddress("//old.example/api");
    g.SetUseHttps(true);
    g.SetUserAgent("agent-kept");
    g.SetEnableDebugLog(true);

    PlatformFetch fetch;
    ASSERT_EQ(0, fetch.ExcuteGetInfo(service.server_address()));
    EXPECT_EQ("澜舟企业云盘", fetch.sitename);
    EXPECT_EQ(service.server_address(), fetch.api_server);
    EXPECT_EQ(service.server_address(), fetch.web_server);
    EXPECT_FALSE(fetch.windows_logo.empty());
    EXPECT_EQ("", fetch.windowssync_updateurl);
    EXPECT_FALSE(fetch.default_domain_enabled);
    EXPECT_EQ("", fetch.default_domain_ident);
    // After a success m_result holds the text of the reply; after a failure it stays empty, as the
    // next test checks.
    EXPECT_NE(std::string::npos, fetch.m_result.find("\"code\":0"));
    // The settings were reset and the HTTPS switch set from the answer.
    EXPECT_EQ("", g.GetApiHost());
    EXPECT_FALSE(g.IsUseHttps());
    EXPECT_EQ("agent-kept", g.GetUserAgent());
    EXPECT_NE(std::string::npos, service.Requests("/platform/config").find("\"GET\""));
}

// Rows with expected 0 replace the settings, the others must leave them alone. HTTPS goes on for
// the text "1" alone: "true", an empty text or no member leave it off, and the number 1 fails the
// call. An update address of the wrong kind is treated as absent, whereas a site name of the wrong
// kind is an error.
TEST_F(ConfigFetchTest, PlatformConfigReplies) {
    StandInService service;
    struct Case {
        const char* what;
        std::string body;  // injected reply (status 200); empty: the status below with no body
        int status;
        int expected;
        bool https;
        bool domainEnabled;
        const char* domain;
        const char* update;
    } cases[] = {
        {"product 1 with its default domain", PlatformReply("\"product_type\":1,\"default_domain_ident\":\"corvo\""),
         200, 0, false, true, "corvo", ""},
        {"product 2 ignores the default domain",
         PlatformReply("\"product_type\":2,\"default_domain_ident\":\"corvo\""), 200, 0, false, false, "", ""},
        {"https \"true\"", PlatformReply("\"https\":\"true\""), 200, 0, false, false, "", ""},
        {"https empty", PlatformReply("\"https\":\"\""), 200, 0, false, false, "", ""},
        {"https missing", PlatformReply(""), 200, 0, false, false, "", ""},
        {"update address", PlatformReply("\"windowssync_updateurl\":\"http://u/更新\""), 200, 0, false, false, "",
         "http://u/更新"},
        {"update address as a number", PlatformReply("\"windowssync_updateurl\":5"), 200, 0, false, false, "", ""},
        // Last of the answers over plain HTTP: from here on the deployment stays on HTTPS.
        {"https \"1\"", PlatformReply("\"https\":\"1\""), 200, 0, true, false, "", ""},
        {"sitename as a number", "{\"code\":0,\"data\":{\"sitename\":5}}", 200, 14, false, false, nullptr, nullptr},
        {"product_type as text", PlatformReply("\"product_type\":\"1\""), 200, 14, false, false, nullptr, nullptr},
        {"product_type out of range", PlatformReply("\"product_type\":4294967296"), 200, 14, false, false, nullptr,
         nullptr},
        {"https as a number", PlatformReply("\"https\":1"), 200, 14, false, false, nullptr, nullptr},
        {"no data", "{\"code\":0}", 200, 14, false, false, nullptr, nullptr},
        {"not JSON", "<html>portal</html>", 200, 14, false, false, nullptr, nullptr},
        {"status 500", "", 500, 3, false, false, nullptr, nullptr},
    };
    // The rows after https "1" all expect a failure, and that branch does not look at the HTTPS
    // switch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GLobalData::GetInstance().Reset();
        // A marker for both outcomes: a success must empty it, a failure must leave it.
        GLobalData::GetInstance().SetApiAddress("//kept.example");
        service.InjectFault("/platform/config", c.status, c.body);
        PlatformFetch fetch;
        // Shows on failure that no member was written before the reply had been checked as a
        // whole.
        fetch.sitename = "before";
        EXPECT_EQ(c.expected, fetch.ExcuteGetInfo(service.server_address()));
        if (c.expected == 0) {
            EXPECT_EQ("站点", fetch.sitename);
            EXPECT_EQ("//api.example", fetch.api_server);
            EXPECT_EQ(c.https, GLobalData::GetInstance().IsUseHttps());
            EXPECT_EQ(c.domainEnabled, fetch.default_domain_enabled);
            EXPECT_EQ(c.domain, fetch.default_domain_ident);
            EXPECT_EQ(c.update, fetch.windowssync_updateurl);
            EXPECT_EQ("", GLobalData::GetInstance().GetApiHost());
        } else {
            // Members and settings stay as they were.
            EXPECT_EQ("before", fetch.sitename);
            EXPECT_EQ("", fetch.m_result);
            EXPECT_EQ("//kept.example", GLobalData::GetInstance().GetApiHost());
        }
    }

    PlatformFetch fetch;
    // A host of 300 characters is refused as a parameter. The second address is well formed, so
    // that call gets as far as connecting; it relies on nothing listening on port 1.
    EXPECT_EQ(Err_BadParam, fetch.ExcuteGetInfo("//" + std::string(300, 'h')));
    EXPECT_EQ(Err_Connect, fetch.ExcuteGetInfo("//127.0.0.1:1"));
}

TEST_F(ConfigFetchTest, ServerInformation) {
    StandInService service;
    GLobalData& g = GLobalData::GetInstance();
    g.SetEnableDebugLog(true);

    CServerInfoFetch info;
    // Goes in as the server address and comes back as the API host, because Fetch() writes to its
    // argument.
    std::string host = service.server_address();
    ASSERT_TRUE(info.Fetch(host));
    EXPECT_EQ(service.api_host(), host);
    EXPECT_EQ(service.api_host(), g.GetApiHost());
    EXPECT_EQ(service.server_address() + "/block", info.GetUploadBlockHost());
    EXPECT_EQ(service.server_address() + "/block", info.GetDownloadBlockHost());
    EXPECT_EQ(service.server_address(), info.GetPushServAddr());
    EXPECT_EQ(0, info.GetCryToType());

    // An object answers once.
    service.ClearRequests();
    std::string again = service.server_address();
    EXPECT_FALSE(info.Fetch(again));
    EXPECT_EQ(service.server_address(), again);
    EXPECT_EQ(std::string::npos, service.Requests("/v2/server/info").find("server/info"));

    struct Case {
        const char* what;
        std::string body;
        bool ok;
        const char* api;
        const char* upload;
        const char* push;
        int crypto;
    } cases[] = {
        {"port 443 after a scheme",
         "{\"code\":0,\"data\":{\"common\":{\"host\":\"https://svc.example\",\"port\":443},"
         "\"block\":{\"upload\":{\"host\":\"//up\",\"path\":\"/b\"},\"download\":{\"host\":\"//down\",\"port\":\"81\","
         "\"path\":\"/d\"}},\"zpush_config\":{\"host\":\"//push\",\"port\":9000,\"path\":\"/p\"},\"crypto\":1}}",
         true, "//svc.example:443/api", "//up/b", "//push:9000/p", 1},
        {"host without slash, crypto as text",
         "{\"code\":0,\"data\":{\"common\":{\"host\":\"plain\"},\"block\":{},\"crypto\":\"1\"}}", true, "plain/api", "",
         "", 0},
        {"host of the wrong kind", "{\"code\":0,\"data\":{\"common\":{\"host\":5}}}", false, nullptr, nullptr, nullptr,
         0},
        {"block path of the wrong kind",
         "{\"code\":0,\"data\":{\"common\":{\"host\":\"//h\"},\"block\":{\"upload\":{\"path\":[]}}}}", false, nullptr,
         nullptr, nullptr, 0},
        {"no data", "{\"code\":0}", false, nullptr, nullptr, nullptr, 0},
        {"service code", "{\"code\":1001}", false, nullptr, nullptr, nullptr, 0},
        {"not JSON", "<html>", false, nullptr, nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g.SetApiAddress("//kept.example/api");
        service.InjectFault("/v2/server/info", 200, c.body);
        // An object answers once, so each row needs its own.
        CServerInfoFetch fetch;
        std::string apiHost = service.server_address();
        EXPECT_EQ(c.ok, fetch.Fetch(apiHost));
        if (c.ok) {
            EXPECT_EQ(c.api, apiHost);
            // A success puts the same host into the argument and into the global settings.
            EXPECT_EQ(c.api, g.GetApiHost());
            EXPECT_EQ(c.upload, fetch.GetUploadBlockHost());
            EXPECT_EQ(c.push, fetch.GetPushServAddr());
            EXPECT_EQ(c.crypto, fetch.GetCryToType());
        } else {
            // A failure must leave no half-applied state: argument and settings keep their values
            // and the block addresses stay empty, even when the host itself was readable.
            EXPECT_EQ(service.server_address(), apiHost);
            EXPECT_EQ("//kept.example/api", g.GetApiHost());
            EXPECT_EQ("", fetch.GetUploadBlockHost());
            EXPECT_EQ("", fetch.GetDownloadBlockHost());
        }
    }
}

// The configuration comes over plain HTTP and may switch HTTPS on, but the HTTPS calls that
// follow still verify the server: only the configured CA makes them succeed.
TEST_F(ConfigFetchTest, HttpsAnswerKeepsVerification) {
    StandInOptions options;
    options.https = true;
    StandInService service(options);
    GLobalData& g = GLobalData::GetInstance();

    PlatformFetch fetch;
    ASSERT_EQ(0, fetch.ExcuteGetInfo(service.server_address()));
    // The rest of the test means nothing unless the answer switched HTTPS on.
    ASSERT_TRUE(g.IsUseHttps());
    EXPECT_EQ("", g.GetCertFile());

    CServerInfoFetch untrusted;
    std::string host = fetch.api_server;
    EXPECT_FALSE(untrusted.Fetch(host));

    // Takes the text of the certificate, not a path to it, in spite of its name.
    g.SetCertPath(corvane_test::ReadFile(service.ca_cert_path()));
    CServerInfoFetch trusted;
    // Set again, since Fetch() works on the string it is given.
    host = fetch.api_server;
    ASSERT_TRUE(trusted.Fetch(host));
    EXPECT_EQ("//127.0.0.1:" + std::to_string(service.port()) + "/api", host);
}

}  // namespace
