/*
 * Checks how COpenWebPageTask encodes, assembles, vets and opens a web address. The first tests
 * call its static functions with tables of inputs. The fixture tests run the whole task: the site
 * comes from the settings, the token from the user context, the agent and the https flag from
 * GLobalData, and a PageReader registered as shell provider receives the open request. These
 * sources are process-wide singletons, so SetUp fills them before a run, and TearDown clears the
 * token and closes the settings again.
 */
#include "corvane/OpenWebPageTask.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "corvane/AppSettings.h"
#include "platform/clock.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/shell.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/UserContext.h"

// Sets the session token without a login.
class CUserContextTestAccess {
public:
    // Writes the member directly while holding the context's own lock, so the change cannot
    // interleave with other code that takes that lock.
    static void SetToken(CUserContext& c, const std::string& token) {
        std::lock_guard<std::mutex> l(c.m_lock);
        c.m_token = token;
    }
};

namespace {

// An escaped byte becomes % and two lowercase hex digits: in "a.b/c d" the dot is 0x2e, the slash
// 0x2f and the blank 0x20, which gives "a%2eb%2fc%20d". Work is done on bytes, so a lone 0xE4
// becomes "%e4". The control byte 0x01 passes unchanged, while 0x7f is escaped.
TEST(WebOpener, UrlEncodeKeepsOnlyTheSafeBytes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a.b/c d", "a%2eb%2fc%20d"},
        {"x?y=1&z", "x?y%3d1%26z"},
        {"\xE4", "%e4"},
        {"", ""},
        {"\"%+:;<>[\\]^`{|}\x7f", "%22%25%2b%3a%3b%3c%3e%5b%5c%5d%5e%60%7b%7c%7d%7f"},
        {"-_~!#$'()*,@\x01", "-_~!#$'()*,@\x01"},
        {"brellis-vantor-pc;RizoDadu-{AA-BB};1.0.0.0",
         "brellis-vantor-pc%3bRizoDadu-%7bAA-BB%7d%3b1%2e0%2e0%2e0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, COpenWebPageTask::UrlEncode(c.in)) << c.in;
}

TEST(WebOpener, AddressesOfTheThreePages) {
    // Token "t.k" and agent "ua;1" in encoded form. As a slash is escaped too, neither value can
    // add a path segment of its own.
    const std::string sso = "/account/sso/t%2ek/ua%3b1";
    struct Case {
        std::string site;
        int kind;
        bool https;
        std::string expected;
    } cases[] = {
        {"https://pan.example", 0, false, "https://pan.example" + sso},
        {"https://pan.example", 1, false, "https://pan.example" + sso + "/feedback"},
        {"https://pan.example", 2, true, "https://pan.example" + sso + "/archive"},
        {"http://pan.example", 9, true, "http://pan.example" + sso},
        {"//pan.example", 1, true, "https://pan.example" + sso + "/feedback"},
        {"//pan.example", 2, false, "http://pan.example" + sso + "/archive"},
        {"", 0, true, "https:" + sso},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, COpenWebPageTask::BuildAddress(c.site, "t.k", "ua;1", c.kind, c.https)) << c.site;
    EXPECT_EQ(L"打开网页事件", COpenWebPageTask(1).GetTaskName());
}

TEST(WebOpener, OnlyPlainWebAddressesAreOpened) {
    // Accepted forms include an upper-case scheme, a port, a bracketed IPv6 host and an address
    // with no path.
    for (const char* ok : {"https://pan.example/account/sso/x/y", "HTTP://10.0.0.1:8080/a", "http://[::1]:80/a",
                           "https://pan.example"})
        EXPECT_TRUE(COpenWebPageTask::IsWebAddress(ok)) << ok;
    // The entries break different rules: another scheme, no "//" after the scheme, a user name
    // before the host, an empty host with or without a port, and a blank or line break inside.
    for (const char* bad : {"file:///etc/passwd", "http:file:///etc/passwd/account/sso/a/b", "javascript:alert(1)",
                            "https://user@evil.example/a", "http:///account/sso/a/b", "http://a b/", "httpx://a/",
                            "http://a\n/", "smb://host/share", "http:", "https://:80/a"})
        EXPECT_FALSE(COpenWebPageTask::IsWebAddress(bad)) << bad;
}

// Reads the page it is asked to open at that moment, as the browser would.
class PageReader : public platform::shell::Recorder {
public:
    bool OpenUrl(const std::string& url) override {
        struct stat st {};
        // The url is a file path here. The mask drops the file type bits, so the rest can be
        // compared with 0600. This has to be read during the call, because the page no longer
        // exists once Run has returned.
        if (::stat(url.c_str(), &st) == 0) mode = st.st_mode & 07777;
        struct stat folder {};
        if (::stat(COpenWebPageTask::ForwardPageFolder().c_str(), &folder) == 0) folder_mode = folder.st_mode & 07777;
        page = corvane_test::ReadFile(url);
        return Recorder::OpenUrl(url);
    }
    std::string page;
    // Both stay 0 if stat fails, which the later permission checks then report.
    unsigned mode = 0, folder_mode = 0;
};

class WebOpenerRun : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CORVANE_REGISTRY_DIR", dir.sub("reg").c_str(), 1);
        ASSERT_EQ(0, CAppSettings::GetInstance().Init(L"RegKeySettingProvider", CORVANE_SETTINGS_KEY));
        platform::Guid g;
        ASSERT_TRUE(platform::NewGuid(&g));
        // A fresh GUID keeps the log search from matching text left by an earlier run. The dot
        // makes the encoded token differ from the raw one, so the two checks for it look for
        // different strings.
        token = "tok." + platform::GuidToString(g);
        agent = "agent-" + platform::GuidToString(g);
        CUserContextTestAccess::SetToken(CUserContext::GetInstance(), token);
        GLobalData::GetInstance().SetUserAgent(agent);
        GLobalData::GetInstance().SetUseHttps(true);
    }
    void TearDown() override {
        CUserContextTestAccess::SetToken(CUserContext::GetInstance(), "");
        CAppSettings::GetInstance().Uninit();
        unsetenv("CORVANE_REGISTRY_DIR");
    }
    corvane_test::TempDir dir{"web"};
    platform::ManualClock clock;
    // Members are destroyed in reverse order, so the scoped objects are undone while the clock and
    // the recorder they point to still exist.
    platform::ScopedClock clock_scope{&clock};
    PageReader rec;
    platform::shell::ScopedProvider scope{&rec};
    std::string token, agent;
};

TEST_F(WebOpenerRun, OpensTheSignedInPageAndLogsItWithoutTheToken) {
    ASSERT_EQ(0, CAppSettings::GetInstance().SetStringValue(AppSettingKeys::kWebSite, L"//pan.example"));
    COpenWebPageTask task(COpenWebPageTask::kFeedbackPage);
    // The result is 1 for a refused address as well, so only the recorded calls tell whether a
    // page was opened.
    EXPECT_EQ(1, task.Run());
    auto opened = rec.CallsOf("open_url");
    ASSERT_EQ(1u, opened.size());
    const std::string expected = "https://pan.example/account/sso/" + COpenWebPageTask::UrlEncode(token) + "/" +
                                 COpenWebPageTask::UrlEncode(agent) + "/feedback";
    // The opener gets the path of a private page that forwards to the address; the address
    // itself (with the token) is never an argument. The page is gone after the run.
    EXPECT_EQ(std::string::npos, opened[0].path.find(COpenWebPageTask::UrlEncode(token)));
    // rfind with start position 0 can match only at the beginning, which makes this a test for the
    // folder as prefix.
    EXPECT_EQ(0, opened[0].path.rfind(COpenWebPageTask::ForwardPageFolder() + "/", 0));
    EXPECT_NE(std::string::npos, rec.page.find("content=\"0;url=" + expected + "\""));
    EXPECT_EQ(0600u, rec.mode);
    EXPECT_EQ(0700u, rec.folder_mode);
    struct stat gone {};
    EXPECT_NE(0, ::stat(opened[0].path.c_str(), &gone));
    EXPECT_GE(clock.TotalSleptMs(), 1000u);

    // The log name uses the executable's name up to its first dot, or the whole name if it has
    // none.
    const std::string base = platform::ExecutableFileName().substr(0, platform::ExecutableFileName().find('.'));
    std::string log = corvane_test::ReadFile(platform::ExecutableDir() + "LogZOzada/LogZOzada_" + base + ".log");
    const std::string masked = "打开网页：https://pan.example/account/sso/******/" + COpenWebPageTask::UrlEncode(agent);
    EXPECT_NE(std::string::npos, log.find(masked));
    EXPECT_EQ(std::string::npos, log.find(COpenWebPageTask::UrlEncode(token)));
    EXPECT_EQ(std::string::npos, log.find(token));
}

TEST_F(WebOpenerRun, RefusesAnAddressThatIsNotAWebPage) {
    for (const wchar_t* site : {L"file:///home/u", L"https://someone@evil.example", L"smb://host/x"}) {
        ASSERT_GE(CAppSettings::GetInstance().SetStringValue(AppSettingKeys::kWebSite, site), 0);
        COpenWebPageTask task(COpenWebPageTask::kStartPage);
        EXPECT_EQ(1, task.Run());
    }
    // Checked once after the loop, so a call made for any of the three sites fails the test.
    EXPECT_TRUE(rec.CallsOf("open_url").empty());
}

}  // namespace
