// Process-wide settings, URL builders, header texts and secret masking.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/LogTools.h"
#include "platform/clock.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UploadForm.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/server_api.h"

namespace {

// Several tests change the process-wide object, so it is reset on both sides of each test. The
// break flag is put down separately in TearDown, since a raised flag would cut short later waits.
class GlobalDataTest : public ::testing::Test {
protected:
    void SetUp() override { GLobalData::GetInstance().Reset(); }
    void TearDown() override {
        GLobalData::GetInstance().Reset();
        GLobalData::GetInstance().SetBreakTry(false);
    }
};

TEST_F(GlobalDataTest, DefaultsOfAFreshObject) {
    // A local object is used instead of the shared instance, so settings made by other tests can't
    // hide the defaults.
    GLobalData g;
    EXPECT_EQ(g.GetDefaultDownloadTimeOut(), 120u);
    EXPECT_EQ(g.GetDefaultUploadTimeOut(), 120u);
    EXPECT_EQ(g.GetDefaultAPITimeOut(), 60u);
    EXPECT_EQ(g.GetUploadBandWidth(), 0xFFFFFFFFu);
    EXPECT_EQ(g.GetDownLoadBandWidth(), 0xFFFFFFFFu);
    EXPECT_FALSE(g.IsUseHttps());
    EXPECT_FALSE(g.EnableDebugLog());
    // The cache folder lies beside the library's own file.
    std::wstring cache = g.GetCacheDir();
    // Guards the substr below: with fewer than 7 characters, size() - 7 would wrap around and
    // substr would throw.
    ASSERT_GE(cache.size(), 7u);
    EXPECT_EQ(cache.substr(cache.size() - 7), L"/cache/");
    EXPECT_EQ(cache[0], L'/');
}

TEST_F(GlobalDataTest, TimeOutsAreRaisedToThirty) {
    GLobalData g;
    // The order is download, upload, API. 10 and 0 are raised to 30, while 45 is above the minimum
    // and stays.
    g.SetDefaultTimeOut(10, 45, 0);
    EXPECT_EQ(g.GetDefaultDownloadTimeOut(), 30u);
    EXPECT_EQ(g.GetDefaultUploadTimeOut(), 45u);
    EXPECT_EQ(g.GetDefaultAPITimeOut(), 30u);
}

TEST_F(GlobalDataTest, InitGlobalDataFixesHostsUntilReset) {
    GLobalData& g = GLobalData::GetInstance();
    // The API host ends in a newline, which must be gone when the host is read back.
    g.InitGlobalData(true, "//api.example:8080\n", "//up:1", "//down:2");
    EXPECT_TRUE(GLobalData::m_bIntalized);
    EXPECT_EQ(g.GetApiHost(), "//api.example:8080");
    EXPECT_EQ(g.GetUploadHost(), "//up:1");
    EXPECT_EQ(g.GetDownloadHost(), "//down:2");
    EXPECT_TRUE(g.IsUseHttps());

    // While m_bIntalized is set, a further call changes nothing, neither the hosts nor the HTTPS
    // switch.
    g.InitGlobalData(false, "//other", "//u2", "//d2");
    EXPECT_EQ(g.GetApiHost(), "//api.example:8080");
    EXPECT_TRUE(g.IsUseHttps());

    // Reset clears the flag as well as the values, which is what lets the next call store new
    // hosts.
    g.Reset();
    EXPECT_FALSE(GLobalData::m_bIntalized);
    g.InitGlobalData(false, "//other", "//u2", "//d2");
    EXPECT_EQ(g.GetApiHost(), "//other");
    EXPECT_FALSE(g.IsUseHttps());
}

// Upload and download host are both required. If either is empty, the call stores none of its
// arguments and leaves the flag down, so a later complete call can still take effect.
TEST_F(GlobalDataTest, InitGlobalDataWithAnEmptyBlockHostStoresNothing) {
    GLobalData& g = GLobalData::GetInstance();
    g.InitGlobalData(true, "//api", "", "//down");
    g.InitGlobalData(true, "//api", "//up", "");
    EXPECT_FALSE(GLobalData::m_bIntalized);
    EXPECT_EQ(g.GetApiHost(), "");
    EXPECT_FALSE(g.IsUseHttps());
}

// Tells settings that belong to the program from those that belong to one deployment. Reset drops
// the hosts, the HTTPS switch, the certificate and the server key; the agent, push data, cache
// folder, time-outs, bandwidths and crypto type must survive it.
TEST_F(GlobalDataTest, ResetKeepsEverythingButHostsSwitchCertAndServerKey) {
    GLobalData g;
    g.SetUserAgent("UA/1");
    g.SetPushServAddr("//push");
    g.SetPushDeviceId("dev");
    g.SetCacheDir(L"/tmp/c/");
    g.SetDefaultTimeOut(40, 50, 70);
    g.setUploadBandWidth(11);
    g.setDownLoadBandWidth(22);
    g.SetCrytoType(1);
    g.SetCertPath("-----BEGIN CERTIFICATE-----");
    g.SetApiAddress("//a");
    g.SetBlockHost("//b");
    g.SetUseHttps(true);
    // The arguments are client time, client key, user, domain and server key. The user number 7 is
    // stored twice, as xid and as userId, and only the server key is dropped by Reset.
    g.SetEncryptKeyInfo(123, "ck", 7, 9, "sk");
    g.Reset();
    EXPECT_EQ(g.GetUserAgent(), "UA/1");
    EXPECT_EQ(g.GetPushServAddr(), "//push");
    EXPECT_EQ(g.GetPushDeviceId(), "dev");
    EXPECT_EQ(g.GetCacheDir(), L"/tmp/c/");
    EXPECT_EQ(g.GetDefaultAPITimeOut(), 70u);
    EXPECT_EQ(g.GetUploadBandWidth(), 11u);
    EXPECT_EQ(g.GetDownLoadBandWidth(), 22u);
    EXPECT_EQ(g.GetCrytoType(), 1);
    EXPECT_EQ(g.GetCertFile(), "");
    EXPECT_EQ(g.GetApiHost(), "");
    EXPECT_EQ(g.GetUploadHost(), "");
    EXPECT_EQ(g.GetDownloadHost(), "");
    EXPECT_FALSE(g.IsUseHttps());
    const auto& key = g.GetEncryptKeyInfo();
    EXPECT_EQ(key.serverKey, "");
    EXPECT_EQ(key.clientKey, "ck");
    EXPECT_EQ(key.clientTime, 123u);
    EXPECT_EQ(key.xid, 7u);
    EXPECT_EQ(key.userId, 7u);
    EXPECT_EQ(key.domainId, 9u);
}

// sleep waits in slices of 5 ms and looks at the break flag after a full slice. It returns false
// when the flag ended the wait, so callers can tell an abort from time that has passed.
TEST_F(GlobalDataTest, SleepSlicesAndBreakTry) {
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    GLobalData g;

    g.SetBreakTry(true);
    EXPECT_TRUE(g.sleep(3));  // short waits ignore the flag
    EXPECT_EQ(clock.TotalSleptMs(), 3u);

    // Of the 500 ms only one slice is slept, so the total goes from 3 to 8.
    EXPECT_FALSE(g.sleep(500));  // one slice, then the flag stops it
    EXPECT_EQ(clock.TotalSleptMs(), 8u);

    g.SetBreakTry(false);
    // The calls made so far are subtracted later, because the clock counts over the whole test.
    std::uint64_t calls = clock.SleepCalls();
    EXPECT_TRUE(g.sleep(23));
    EXPECT_EQ(clock.TotalSleptMs(), 31u);
    EXPECT_EQ(clock.SleepCalls() - calls, 5u);  // 5+5+5+5+3
}

TEST(ClientContextTest, SettersAndCopies) {
    ClientContext& c = ClientContext::GetInstance();
    c.set_os_version("Linux 6");
    c.set_deviceId("RizoDadu-{00:11}");
    c.set_sync_dir_root(L"/home/u/澜舟企业云盘/");
    // Copying must carry over the values set on the shared instance, including the wide path with
    // non-ASCII characters.
    ClientContext copy = c;
    EXPECT_EQ(copy.os_version(), "Linux 6");
    EXPECT_EQ(copy.deviceId(), "RizoDadu-{00:11}");
    EXPECT_EQ(copy.sync_dir_root(), L"/home/u/澜舟企业云盘/");
    EXPECT_EQ(copy.channel(), "");
}

// Holds the expected result of both builders for the same input, since they differ when the host
// already names a scheme.
struct UrlCase {
    const char* host;
    bool https;
    const char* path;
    const char* make_url;
    const char* make_url_string;
};

TEST(ServerApiTest, UrlForms) {
    const UrlCase cases[] = {
        {"//h:80", true, "/v1/account/login", "https://h:80/v1/account/login", "https://h:80/v1/account/login"},
        {"//h:80", false, "/v1/account/login", "http://h:80/v1/account/login", "http://h:80/v1/account/login"},
        {"http://h", true, "/v1/xfile/info", "http://h/v1/v1/xfile/info", "http://h/v1/xfile/info"},
        {"HTTPS://h", false, "/x", "HTTPS://h/v1/x", "HTTPS://h/x"},
    };
    for (const UrlCase& c : cases) {
        char buf[260];
        // Filling the buffer first makes a missing terminator visible, as the comparison would run
        // on into the x characters.
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_STREQ(server_api::make_url(buf, sizeof(buf), c.host, c.path, c.https), c.make_url) << c.host;
        EXPECT_EQ(server_api::make_url_string(c.host, c.path, c.https), c.make_url_string) << c.host;
    }
    char buf[64];
    EXPECT_STREQ(server_api::make_url_no_v1(buf, sizeof(buf), "http://h", "/p", true), "https:http://h/p");
}

TEST(ServerApiTest, UrlThatDoesNotFitLeavesTheBufferEmptyAndUntouchedBeyondIt) {
    // The builder is told 20 bytes of the 40. The rest holds a known letter and shows any write
    // past the stated size.
    char buf[40];
    std::memset(buf, 'z', sizeof(buf));
    std::string host = "//" + std::string(50, 'a');
    // A URL that is too long gives an empty string and not a truncated one, which could name a
    // different address.
    server_api::make_url(buf, 20, host.c_str(), "/v1/p", false);
    EXPECT_EQ(buf[0], '\0');
    for (int i = 20; i < 40; ++i) EXPECT_EQ(buf[i], 'z');
    // Exactly fitting: 19 characters and the terminator.
    server_api::make_url(buf, 20, "//abcdefghijkl", "/p", false);  // "http://abcdefghijkl/p" is 21
    EXPECT_EQ(buf[0], '\0');
    server_api::make_url(buf, 20, "//abcdefghij", "/p", false);  // 19
    EXPECT_STREQ(buf, "http://abcdefghij/p");
}

TEST(ServerApiTest, PathTable) {
    EXPECT_STREQ(server_api::transfer_shakehand_encrypt_key, "/v2/xfile/file/transfer/shakehand");
    EXPECT_STREQ(server_api::snapshot_page_list, "/v1/xfile/snapshot/page/list");
    EXPECT_STREQ(server_api::file_match_api, "/v1/xfile/level/match");
    EXPECT_STREQ(server_api::file_upload_diff_api, "/v2/xfile/file/upload/diff");
    // This path carries no version, unlike the others listed here, so the /v1 must come from the
    // way the URL is built.
    EXPECT_STREQ(server_api::searc_file_in_folder, "/xfile/level/search");
}

// The text is one name:value pair per line in the order of insertion, without a newline at the
// end. The common form leaves the device fields empty and sends -1 as user number; the identified
// form fills them from ClientContext and CUserContext, which therefore have to be set first.
TEST(ServerApiTest, CommonAndIdentifiedHeaderTexts) {
    GLobalData::GetInstance().SetUserAgent("Corvane/1.0");
    HttpHlp::KeyValueParams h;
    server_api::make_common_headers("4", h);
    EXPECT_EQ(h.text(),
              "mv-p:1\nmv-os:1\nmv-v:\nmv-ov:\nmv-f:\nmv-uid:-1\nmv-did:\nmv-appkey:\nv:4\nU-A:\ncv:\nExpect:\n"
              "User-Agent:Corvane/1.0\nContent-Type:application/json");

    ClientContext::GetInstance().set_os_version("Linux 6.1");
    ClientContext::GetInstance().set_deviceId("dev-1");
    // The largest 64-bit number. Printed through a signed type it would turn into -1, the very
    // value the common headers use.
    CUserContext::GetInstance().getUserInfo().xid = 18446744073709551615ull;
    HttpHlp::KeyValueParams id;
    server_api::make_identified_headers("2", id);
    EXPECT_EQ(id.text(),
              "mv-p:1\nmv-os:1\nmv-v:\nmv-ov:Linux 6.1\nmv-f:\nmv-uid:18446744073709551615\nmv-did:dev-1\n"
              "mv-appkey:\nv:2\nU-A:\ncv:\nExpect:\nUser-Agent:Corvane/1.0\nContent-Type:application/json");
    // The user information is shared by the whole process, so the number is put back for the tests
    // that follow.
    CUserContext::GetInstance().getUserInfo().xid = 0;
}

// With an empty token the header text still holds the name, with nothing after the colon. The last
// argument does not show up in the text.
TEST(ServerApiTest, UploadHeadersWithoutTokenSendNoTokenLine) {
    GLobalData::GetInstance().SetUserAgent("UA");
    HttpHlp::KeyValueParams h;
    make_upload_headers("", h, "2");
    EXPECT_EQ(h.text(), "Connection:Keep-Alive\nX-Auth-Token:\nUser-Agent:UA");
    HttpHlp::KeyValueParams t;
    make_upload_headers("abc", t, "2");
    EXPECT_EQ(t.text(), "Connection:Keep-Alive\nX-Auth-Token:abc\nUser-Agent:UA");
}

// A secret's whole value becomes six asterisks in quotes, whether it was a string, a number or an
// object, so neither type nor length shows. The key decides, not the text: "token" as a value
// stays. Escaped quotes inside a value, JSON nested in a string and text that isn't JSON must all
// work, and the spacing around is kept.
TEST(HttpLogTest, MaskSecretsAtAnyDepth) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {R"({"token":"abc","xid":5})", R"({"token":"******","xid":5})"},
        {R"({"a":{"b":[{"token" : "x\"y"}]},"token":12})", R"({"a":{"b":[{"token" : "******"}]},"token":"******"})"},
        {R"({"userPwd":"p","loginTag":"u"})", R"({"userPwd":"******","loginTag":"u"})"},
        {R"({"data":{"key":"00ff"}})", R"({"data":{"key":"******"}})"},
        {R"({"name":"token","v":1})", R"({"name":"token","v":1})"},
        {R"(not json "token": "abc" more)", R"(not json "token": "******" more)"},
        {R"({"token":{"deep":"x"},"n":1})", R"({"token":"******","n":1})"},
        {R"({"message":"{\"token\":\"abc\",\"n\":1}"})", R"({"message":"{\"token\":\"******\",\"n\":1}"})"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(HttpLog::MaskSecrets(c.in), c.out) << c.in;
    // Headers are masked line by line, and only the value after the token's name changes. An empty
    // value stays empty, so the log still shows that no token was sent.
    EXPECT_EQ(HttpLog::MaskHeaderSecrets("Connection:Keep-Alive\nX-Auth-Token:abc\nUser-Agent:UA"),
              "Connection:Keep-Alive\nX-Auth-Token:******\nUser-Agent:UA");
    EXPECT_EQ(HttpLog::MaskHeaderSecrets("X-Auth-Token:"), "X-Auth-Token:");
}

// The order matters: masking has to see the full text before it is shortened. Cutting first could
// take away the closing quote or the key by which a secret is recognised.
TEST(HttpLogTest, BodiesAndHeadersForLogAreMaskedThenCapped) {
    const std::size_t cap = LogTools::kLogInputMaxBytes;
    const std::string token = "tok-cut-secret-77";
    struct Case {
        const char* name;
        std::string in;
    };
    // The padding is sized from the cap to put the token near the cut, and from 1 MiB to put it
    // far behind or in front of a long stretch of text.
    const Case cases[] = {
        {"short", R"({"token":"tok-cut-secret-77","xid":5})"},
        {"secret across the cut", "{\"pad\":\"" + std::string(cap - 16, 'p') + "\",\"token\":\"" + token + "\"}"},
        {"secret after 1 MiB", "{\"pad\":\"" + std::string(1 << 20, 'p') + "\",\"token\":\"" + token + "\"}"},
        {"secret before 1 MiB", "{\"token\":\"" + token + "\",\"pad\":\"" + std::string(1 << 20, 'p') + "\"}"},
    };
    for (const Case& c : cases) {
        const std::string out = HttpLog::BodyForLog(c.in);
        EXPECT_EQ(LogTools::LogInput(HttpLog::MaskSecrets(c.in)), out) << c.name;
        // Searching for the first 8 characters only also catches a token that was cut off part
        // way.
        EXPECT_EQ(out.find(token.substr(0, 8)), std::string::npos) << c.name;
        // The 32 bytes leave room for the note on the full length that is added to a shortened
        // text.
        EXPECT_LE(out.size(), cap + 32) << c.name;
    }
    const std::string headers = "X-Auth-Token:" + token + "\nX-Note:" + std::string(1 << 20, 'h');
    const std::string shown = HttpLog::HeadersForLog(headers);
    EXPECT_EQ(0u, shown.find("X-Auth-Token:******\nX-Note:hhh"));
    EXPECT_LE(shown.size(), cap + 32);
    // The length in the note is that of the masked text: the token's 17 characters are replaced by
    // 6 asterisks, so it is 11 less than the input.
    EXPECT_NE(shown.find("(" + std::to_string(headers.size() - token.size() + 6) + " bytes)"), std::string::npos);
}

class UrlProbe : public CHttpBase {};

TEST(HttpBaseTest, SecurityCallsAndQuietCodes) {
    UrlProbe p;
    const char* security[] = {"/v1/xfile/link/update", "/v1/xfile/link/verify", "/v1/xfile/link/create",
                              "/v1/account/password/modify", "/v1/account/password/reset",
                              "/v1/account/password/set", "/v1/account/login", "/v1/account/signup",
                              "/v2/xfile/file/transfer/shakehand"};
    for (const char* path : security) {
        // The prefix already ends in /v1, so the URLs read /v1/v1/... or /v1/v2/... and the call
        // must be recognised by the path within the URL, not by an exact match.
        p.setURL((std::string("http://h/v1") + path).c_str());
        EXPECT_TRUE(p.IsSecurityCallInterface()) << path;
    }
    p.setURL("http://h/v1/account/info");
    EXPECT_FALSE(p.IsSecurityCallInterface());

    // Which codes count as an ordinary answer depends on the URL set before. 4003 is one for
    // level/match but a real error for upload/diff, where FILE_BLOCK_EXISTS takes that place.
    p.setURL("http://h/v1/xfile/level/match");
    EXPECT_TRUE(p.IsNotRealErrorCallInterface(static_cast<ErrorNo>(4003)));
    EXPECT_FALSE(p.IsNotRealErrorCallInterface(static_cast<ErrorNo>(4006)));
    p.setURL("http://h/v2/xfile/file/upload/diff");
    EXPECT_TRUE(p.IsNotRealErrorCallInterface(FILE_BLOCK_EXISTS));
    EXPECT_FALSE(p.IsNotRealErrorCallInterface(static_cast<ErrorNo>(4003)));
}

// The default is given in seconds and read once, at construction, as milliseconds: 45 becomes
// 45000. Changing it later doesn't touch existing objects, and a copy takes the value of its
// source, so c has 45000 although the default is 60 by then.
TEST(HttpBaseTest, NewObjectTakesTheApiTimeOut) {
    GLobalData::GetInstance().SetDefaultTimeOut(120, 120, 45);
    CHttpBase a;
    EXPECT_EQ(a.getTimeout(), 45000);
    GLobalData::GetInstance().SetDefaultTimeOut(120, 120, 60);
    CHttpBase b;
    EXPECT_EQ(b.getTimeout(), 60000);
    CHttpBase c(a);
    EXPECT_EQ(c.getTimeout(), 45000);
}

// The readers return false instead of throwing or converting when a value is missing, has another
// type or doesn't fit.
TEST(JsonHlpTest, CompactSortedUnsignedAndNoThrowReaders) {
    Json::Value v;
    v["zeta"] = 1;
    v["alpha"] = Json::Value(static_cast<Json::UInt64>(18446744073709551615ull));
    v["mid"] = "文";
    EXPECT_EQ(JsonHlp::WriteCompact(v), "{\"alpha\":18446744073709551615,\"mid\":\"文\",\"zeta\":1}");

    Json::Value r;
    ASSERT_TRUE(JsonHlp::ParseStrict(R"({"big":18446744073709551615,"neg":-1,"s":"x","d":1.5})", r));
    int i = 0;
    long long ll = 0;
    unsigned long long u = 0;
    std::string s;
    // 18446744073709551615 is 2^64 - 1: too large for int and for a signed 64-bit value, so only
    // the unsigned reader accepts it.
    EXPECT_FALSE(JsonHlp::GetInt(r, "big", i));
    EXPECT_FALSE(JsonHlp::GetInt64(r, "big", ll));
    EXPECT_TRUE(JsonHlp::GetUInt64(r, "big", u));
    EXPECT_EQ(u, 18446744073709551615ull);
    // A negative number is refused here and doesn't wrap around to a huge unsigned one.
    EXPECT_FALSE(JsonHlp::GetUInt64(r, "neg", u));
    EXPECT_TRUE(JsonHlp::GetInt(r, "neg", i));
    EXPECT_FALSE(JsonHlp::GetInt(r, "s", i));
    // 1.5 is not cut down to 1; a number with a fraction doesn't count as an integer.
    EXPECT_FALSE(JsonHlp::GetInt(r, "d", i));
    EXPECT_TRUE(JsonHlp::GetString(r, "s", s));
    EXPECT_FALSE(JsonHlp::GetString(r, "missing", s));
    // Strict parsing refuses comments, a bare string at the top level and text that isn't JSON,
    // such as an HTML error page.
    EXPECT_FALSE(JsonHlp::ParseStrict("// c\n{}", r));
    EXPECT_FALSE(JsonHlp::ParseStrict("\"text\"", r));
    EXPECT_FALSE(JsonHlp::ParseStrict("<html>", r));
}

}  // namespace
