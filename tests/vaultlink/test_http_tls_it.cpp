// HTTPS: the server's certificate is verified against the configured CA or the system store.
#include <gtest/gtest.h>

#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/http_test_server.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/JsonRequest.h"

namespace {

using http_test::Http;
using http_test::Request;
using http_test::Server;

// Two separate certificate authorities are made for the suite. The server uses a certificate from
// the first, and the second stands for a trust setting that must fail. The tests choose what the
// client trusts through SetCertPath, which is process-wide state.
class HttpTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Comes first because both sets of certificates are written below this folder.
        dir_ = new corvane_test::TempDir("tls");
        good_ = corvane_test::MakeTestCertificates(dir_->sub("good"), "Good Test CA");
        other_ = corvane_test::MakeTestCertificates(dir_->sub("other"), "Other Test CA");
        ctx_ = SSL_CTX_new(TLS_server_method());
        ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, good_.server_cert.c_str()), 1);
        // The private key is loaded after the certificate, and OpenSSL rejects a key that doesn't
        // match the certificate already in the context.
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, good_.server_key.c_str(), SSL_FILETYPE_PEM), 1);
    }
    static void TearDownTestSuite() {
        // Each test's server is a local object, so none is still using the context by the time the
        // suite is torn down.
        SSL_CTX_free(ctx_);
        delete dir_;
    }
    // Runs after each test, even a failed one, so a certificate setting can't leak into the next.
    // An empty path means the system store.
    void TearDown() override { GLobalData::GetInstance().SetCertPath(""); }

    static int Get(const std::string& url) {
        CHttpGetRequest get;
        return get.requestURL(url.c_str(), 10);
    }

    static corvane_test::TempDir* dir_;
    static corvane_test::TestCertificates good_;
    static corvane_test::TestCertificates other_;
    static SSL_CTX* ctx_;
};

// Static members need a definition outside the class; the two pointers stay null until the suite
// is set up.
corvane_test::TempDir* HttpTls::dir_ = nullptr;
corvane_test::TestCertificates HttpTls::good_;
corvane_test::TestCertificates HttpTls::other_;
SSL_CTX* HttpTls::ctx_ = nullptr;

TEST_F(HttpTls, ConfiguredCaTextIsTrusted) {
    Server server([](const Request&) { return Http(200, R"({"code":0,"data":{}})"); }, ctx_);
    // The setting takes the PEM text itself here; the next test passes a file path through the
    // same call.
    GLobalData::GetInstance().SetCertPath(corvane_test::ReadFile(good_.ca_cert));
    EXPECT_EQ(Get(server.base("https") + "/platform/config"), 0);

    CJsonRequest post(server.base("https") + "/v1/account/info", HttpHlp::KeyValueParams(), Json::Value());
    EXPECT_EQ(post.perform(), 0);
    // Both the GET and the JSON POST reached the server, so the two request classes both honour
    // the configured CA.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpTls, ConfiguredCaFileIsTrusted) {
    Server server([](const Request&) { return Http(200, "{}"); }, ctx_);
    GLobalData::GetInstance().SetCertPath(good_.ca_cert);
    EXPECT_EQ(Get(server.base("https") + "/x"), 0);
}

// A CA setting that is wrong, unreadable or absent must end in a failed transfer, never in a
// connection without verification.
TEST_F(HttpTls, EveryOtherTrustFails) {
    Server server([](const Request&) { return Http(200, "{}"); }, ctx_);
    const std::string url = server.base("https") + "/x";
    struct Case {
        const char* name;
        std::string cert;
    };
    const Case cases[] = {
        {"another CA's text", corvane_test::ReadFile(other_.ca_cert)},
        {"another CA's file", other_.ca_cert},
        {"system store", ""},
        {"unreadable text", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"},
        {"missing file", dir_->sub("none.pem")},
    };
    for (const Case& c : cases) {
        GLobalData::GetInstance().SetCertPath(c.cert);
        CHttpGetRequest get;
        EXPECT_EQ(get.requestURL(url.c_str(), 10), Err_Transfer) << c.name;
        EXPECT_TRUE(get.getRecvData().empty()) << c.name;
    }
    // The handshake fails before any HTTP is sent, so the server has not seen a single request,
    // not even its headers.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTls, UpperCaseSchemeStillVerifies) {
    Server server([](const Request&) { return Http(200, "{}"); }, ctx_);
    // No set-up of the configured CA for this spelling, but verification stays on.
    GLobalData::GetInstance().SetCertPath(corvane_test::ReadFile(good_.ca_cert));
    // The address is put together by hand to get the upper-case scheme. The right CA is
    // configured, yet the transfer fails, because this spelling is checked against other trust.
    EXPECT_EQ(Get("HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/x"), Err_Transfer);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTls, HostNameIsChecked) {
    // The last argument makes the server listen on another loopback address. Its CA is trusted, so
    // the host name is the only thing left that can fail the check.
    Server server([](const Request&) { return Http(200, "{}"); }, ctx_, "127.0.0.2");
    GLobalData::GetInstance().SetCertPath(corvane_test::ReadFile(good_.ca_cert));
    // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
    EXPECT_EQ(Get(server.base("https") + "/x"), Err_Transfer);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
