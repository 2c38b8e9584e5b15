// No log line carries a password, a session token or a transfer key: runs every logging path of
// the transport with such values, then reads every log file beside the test programs.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "common/StrHelper.h"
#include "platform/module.h"
#include "tests/support/temp_dir.h"
#include "tests/support/http_test_server.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UploadForm.h"
#include "vaultlink/UserContext.h"

namespace {

using http_test::Http;
using http_test::kTestPassword;
using http_test::kTestServerKey;
using http_test::kTestToken;
using http_test::Reply;
using http_test::Request;
using http_test::Server;

// Builds an account reply whose data carries both the test token and the test key, so any log line
// that quotes the reply whole gives a secret away. The code picks the branch: 0 is a success, any
// other value here a failure that the transport reports.
std::string TokenReply(int code) {
    return "{\"code\":" + std::to_string(code) + ",\"data\":{\"token\":\"" + kTestToken +
           "\",\"expires\":4102444800,\"key\":\"" + kTestServerKey + "\"}}";
}

// Sends one JSON call with the common headers. An empty extraHeader leaves X-Auth-Token out, so a
// caller chooses whether a credential travels in the header as well as in the body. The callers
// drop the result, since only the log text matters to them.
int Post(const std::string& url, const Json::Value& body, const std::string& extraHeader = "") {
    HttpHlp::KeyValueParams headers;
    server_api::make_common_headers("2", headers);
    if (!extraHeader.empty()) headers.add("X-Auth-Token", extraHeader);
    CJsonRequest request(url, headers, body);
    request.setTimeout(3000);
    return request.perform();
}

void ExerciseLoggingPaths() {
    // The handler holds a reference to this slot, so the slot is declared before the server and
    // outlives it. Each assignment to it sets the answer for the calls that follow.
    http_test::ReplySlot reply;
    Server server([&reply](const Request&) { return reply.get(); });
    const std::string base = server.base();
    // Nothing listens on this port, so these calls fail without a reply and take the logging path
    // of a failed connection.
    const std::string refused = "http://127.0.0.1:" + std::to_string(http_test::ClosedPort());

    Json::Value login;
    login["loginTag"] = "alice";
    login["userPwd"] = kTestPassword;
    login["domainIdent"] = "corvo";
    Json::Value withToken;
    withToken["token"] = kTestToken;
    withToken["xid"] = Json::Value(static_cast<Json::UInt64>(7));
    // The copy keeps token and xid and adds a key, so this one body holds two secrets.
    Json::Value handshake = withToken;
    handshake["clientKey"] = kTestServerKey;

    // Both settings are needed because some lines are written only while debug logging is on.
    for (bool debug : {false, true}) {
        GLobalData::GetInstance().SetEnableDebugLog(debug);
        // Security calls: bodies never written, replies masked.
        reply = Http(200, TokenReply(0));
        Post(base + "/v1/v1/account/login", login);
        reply = Http(200, TokenReply(2003));
        Post(base + "/v1/v1/account/login", login);
        reply = Http(500, TokenReply(1004));
        Post(base + "/v2/xfile/file/transfer/shakehand", handshake);
        Post(refused + "/v1/v1/account/login", login);
        // Other calls: token members masked in bodies and replies, credential headers masked.
        reply = Http(200, TokenReply(0));
        Post(base + "/v1/v1/account/auth/refresh_token", withToken, kTestToken);
        reply = Http(200, TokenReply(1005));
        Post(base + "/v1/v1/xfile/info", withToken, kTestToken);
        // The token member sits inside an HTML page, so masking that relied on parsing the reply
        // as JSON would miss it.
        reply = Http(502, std::string("<html>\"token\": \"") + kTestToken + "\"</html>", "text/html");
        Post(base + "/v1/v1/xfile/info", withToken);
        Post(refused + "/v1/v1/xfile/info", withToken);
        // Transfer classes.
        corvane_test::TempDir dir("sec");
        reply = Http(400, TokenReply(4010));
        CHttpDownload download(JsonHlp::WriteCompact(withToken));
        download.setURL((base + "/blk").c_str());
        download.Download(Utf8ToUnicode(dir.sub("d")));
        corvane_test::WriteFile(dir.sub("u"), "bytes");
        HttpHlp::KeyValueParams upHeaders;
        make_upload_headers(kTestToken, upHeaders, "2");
        CHttpUpload upload;
        upload.SetUploadSendHeader(upHeaders.text());
        // The file exists but the port is closed, so the upload gets past opening the file and
        // fails at the connection with the token among its headers.
        upload.uploadFile((refused + "/up").c_str(), Utf8ToUnicode(dir.sub("u")), 30);
        CHttpGetRequest get;
        // A successful status with text that is not JSON: the token is again in a place no parser
        // reaches.
        reply = Http(200, std::string("not json \"token\":\"") + kTestToken + "\"");
        get.requestURL((base + "/platform/config").c_str(), 5);
    }

    // The session: sign-in with a password, renewal, form upload with the token.
    GLobalData::GetInstance().SetEnableDebugLog(true);
    GLobalData::GetInstance().SetApiAddress("//127.0.0.1:" + std::to_string(server.port()));
    CUserContext& session = CUserContext::GetInstance();
    reply = Http(200, TokenReply(0));
    session.setLoginInfo("corvo", "alice", kTestPassword, 1);
    std::string message;
    session.Login("//127.0.0.1:" + std::to_string(server.port()), false, message);
    // The slot still holds the successful token reply, so sign-in and renewal both receive the
    // secrets.
    session.RefresToken();
    corvane_test::TempDir dir("form");
    corvane_test::WriteFile(dir.sub("r.zip"), "zip");
    reply = Http(500, TokenReply(1001));
    NetCore::UploadForm((base + "/crash").c_str(), Utf8ToUnicode(dir.sub("r.zip")), 5, nullptr, nullptr);
    GLobalData::GetInstance().SetEncryptKeyInfo(1, kTestServerKey, 7, 9, kTestServerKey);
    // The session and the debug switch belong to process-wide objects; they are put back here so
    // that later tests in the same program don't inherit them.
    session.Clear();
    GLobalData::GetInstance().SetEnableDebugLog(false);
}

TEST(HttpLogSecrets, NoLogCarriesAPasswordTokenOrKey) {
    ExerciseLoggingPaths();

    namespace fs = boost::filesystem;
    fs::path folder = fs::path(platform::ExecutableDir()) / "LogZOzada";
    // A fatal check, because the directory iterator below throws on a folder that doesn't exist.
    ASSERT_TRUE(fs::is_directory(folder));
    int files = 0;
    bool masked = false;
    // The walk goes into subfolders and takes whatever log files are there, including those
    // written by other tests or earlier runs.
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (!fs::is_regular_file(it->status())) continue;
        ++files;
        std::string text = corvane_test::ReadFile(it->path().string());
        for (const char* secret : {kTestPassword, kTestToken, kTestServerKey})
            EXPECT_EQ(text.find(secret), std::string::npos) << it->path().string() << " holds " << secret;
        // One masked value in any file is enough. Together with the file count it keeps the test
        // from passing merely because nothing was logged.
        if (text.find(HttpLog::kSecretMask) != std::string::npos) masked = true;
    }
    EXPECT_GT(files, 0);
    EXPECT_TRUE(masked);  // the paths above did write bodies, masked
}

}  // namespace
