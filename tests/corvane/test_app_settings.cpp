#include "corvane/AppSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/data_protection.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::registry::Store;
using platform::registry::Value;
using platform::registry::ValueType;
namespace K = AppSettingKeys;

// A fresh store object per test (the process-wide one keeps its cache between tests).
class TestSettings : public CAppSettings {
public:
    TestSettings() { Init(L"RegKeySettingProvider", CORVANE_SETTINGS_KEY); }
    ~TestSettings() override { Uninit(); }
};

class AppSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CORVANE_REGISTRY_DIR", dir.sub("reg").c_str(), 1);
        setenv("CORVANE_KEY_DIR", dir.sub("keys").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("CORVANE_REGISTRY_DIR");
        unsetenv("CORVANE_KEY_DIR");
    }
    static std::wstring KeyOf(const std::wstring& section) {
        return section.empty() ? std::wstring(CORVANE_SETTINGS_KEY) : std::wstring(CORVANE_SETTINGS_KEY) + L"\\" + section;
    }
    static bool Stored(const std::wstring& section, const std::wstring& key, Value* v) {
        return Store::CurrentUser().GetValue(KeyOf(section), key, v) == 0;
    }
    static void Put(const std::wstring& section, const std::wstring& key, const Value& v) {
        ASSERT_EQ(0u, Store::CurrentUser().CreateKey(KeyOf(section)));
        ASSERT_EQ(0u, Store::CurrentUser().SetValue(KeyOf(section), key, v));
    }
    corvane_test::TempDir dir{"settings"};
};

struct KeyCase {
    const wchar_t* section;
    const wchar_t* key;
    bool is_int;
    int default_int;
    const wchar_t* default_text;
};

const KeyCase kKeys[] = {
    {K::kRoot, K::kBindPath, false, 0, L""},
    {K::kRoot, K::kLastUser, false, 0, L""},
    {K::kRoot, K::kServerAddress, false, 0, L""},
    {K::kRoot, K::kServerApiAddress, false, 0, L""},
    {K::kRoot, K::kOemLoginLogo, false, 0, L""},
    {K::kRoot, K::kDefaultDomain, false, 0, L""},
    {K::kRoot, K::kDomainName, false, 0, L""},
    {K::kRoot, K::kUpdateUrl, false, 0, L""},
    {K::kRoot, K::kWebSite, false, 0, L""},
    {K::kRoot, K::kLastUsedDns, false, 0, L""},
    {K::kRoot, K::kLastLanguage, true, 0, nullptr},
    {K::kRoot, K::kDeviceId, false, 0, L""},
    {K::kRoot, K::kDebugOn, true, 0, nullptr},
    {K::kRoot, K::kApiTimeOut, true, 60, nullptr},
    {K::kRoot, K::kDownloadTimeOut, true, 120, nullptr},
    {K::kRoot, K::kUploadTimeOut, true, 120, nullptr},
    {K::kRoot, K::kEnableRecordSnapsht, true, 1, nullptr},
    {K::kRoot, K::kStartWithSystem, true, 0, nullptr},
    {K::kRoot, K::kShowBallonStartSync, true, 1, nullptr},
    {K::kRoot, K::kShowBallonFinishSync, true, 1, nullptr},
    {K::kRoot, L"alice@corp_sync_dir", false, 0, L""},
    {K::kTransfer, K::kThreadCounts, true, -1, nullptr},
    {K::kTransfer, K::kUploadSpeed, true, 0, nullptr},
    {K::kTransfer, K::kDownloadSpeed, true, 0, nullptr},
    {K::kTransfer, K::kIsLimitSpeed, true, 0, nullptr},
    {K::kSyncTimer, K::kIsSetSyncTimer, true, 1, nullptr},
    {K::kSyncTimer, K::kSyncTimerValue, false, 0, L"5"},
    {K::kSyncTimer, K::kSyncTimerRepeat, false, 0, L""},
    {K::kSyncTimer, K::kAutoShutDown, true, 0, nullptr},
    {L"Users\\alice", K::kTokenExpireTime, false, 0, L""},
};

int DefaultOf(const KeyCase& c) { return c.default_int < 0 ? CAppSettings::DefaultThreadCounts() : c.default_int; }

TEST_F(AppSettingsTest, EveryKeyHasItsDefaultAndKeepsItsType) {
    EXPECT_EQ(sysconf(_SC_NPROCESSORS_CONF) != 1 ? 3 : 2, CAppSettings::DefaultThreadCounts());
    EXPECT_EQ(L"5", std::wstring(K::kDefaultSyncTimerValue));
    {
        TestSettings s;
        for (const auto& c : kKeys) {
            if (c.is_int)
                EXPECT_EQ(DefaultOf(c), s.GetIntItem(c.section, c.key, DefaultOf(c))) << c.key;
            else
                EXPECT_EQ(c.default_text, s.GetStringItem(c.section, c.key, c.default_text)) << c.key;
        }
        EXPECT_EQ(L"5", s.GetSyncTimerValue());
        EXPECT_EQ(L"", s.GetSyncTimerRepeat());
        EXPECT_EQ(L"", s.GetBindPath());
        for (const auto& c : kKeys) {
            if (c.is_int)
                EXPECT_EQ(0, s.SetItem(c.section, c.key, DefaultOf(c) + 7)) << c.key;
            else
                EXPECT_EQ(0, s.SetItem(c.section, c.key, std::wstring(L"v:") + c.key)) << c.key;
        }
    }
    TestSettings fresh;
    for (const auto& c : kKeys) {
        Value v;
        ASSERT_TRUE(Stored(c.section, c.key, &v)) << c.key;
        if (c.is_int) {
            EXPECT_EQ(ValueType::kDword, v.type) << c.key;
            EXPECT_EQ(DefaultOf(c) + 7, fresh.GetIntItem(c.section, c.key, DefaultOf(c))) << c.key;
        } else {
            EXPECT_EQ(ValueType::kString, v.type) << c.key;
            EXPECT_EQ(std::wstring(L"v:") + c.key, fresh.GetStringItem(c.section, c.key, c.default_text)) << c.key;
        }
    }
    EXPECT_EQ(L"v:ServerAddress", fresh.GetServerAddress());
    EXPECT_EQ(L"v:LastUser", fresh.GetLastUser());
    EXPECT_EQ(L"v:OemLoginLogo", fresh.GetOemLoginLogo());
    EXPECT_EQ(L"v:last_used_dns", fresh.GetLastUsedDns());
    EXPECT_EQ(L"v:web_site", fresh.GetStringValue(K::kWebSite));
    EXPECT_EQ(L"v:SyncTimerValue", fresh.GetSyncTimerValue());
    EXPECT_EQ(L"v:TokenExpireTime", fresh.GetUserTokenExpireTime(L"alice"));
}

TEST_F(AppSettingsTest, CachedValueAnswersUntilCleared) {
    TestSettings s;
    EXPECT_EQ(3, s.GetIntItem(K::kTransfer, K::kThreadCounts, 3));
    EXPECT_EQ(3, s.GetIntItem(K::kTransfer, K::kThreadCounts, 7));
    EXPECT_EQ(L"3", s.GetStringItem(K::kTransfer, K::kThreadCounts, L"x"));  // one cache for both forms
    s.ClearCache();
    EXPECT_EQ(7, s.GetIntItem(K::kTransfer, K::kThreadCounts, 7));
    s.EnableCache(false);
    EXPECT_EQ(9, s.GetIntItem(K::kTransfer, K::kThreadCounts, 9));
}

TEST_F(AppSettingsTest, EqualWriteIsSkippedUnlessTheCacheIsOff) {
    TestSettings s;
    int calls = 0;
    s.m_lstObservers.push_back([&](const std::wstring&, const std::wstring&) { ++calls; });
    ASSERT_EQ(0, s.SetStringValue(K::kWebSite, L"https://a"));
    ASSERT_EQ(0u, Store::CurrentUser().DeleteValue(CORVANE_SETTINGS_KEY, K::kWebSite));
    EXPECT_EQ(1, s.SetStringValue(K::kWebSite, L"https://a"));
    Value v;
    EXPECT_FALSE(Stored(K::kRoot, K::kWebSite, &v));
    EXPECT_EQ(1, calls);
    s.EnableCache(false);
    EXPECT_EQ(0, s.SetStringValue(K::kWebSite, L"https://a"));
    EXPECT_TRUE(Stored(K::kRoot, K::kWebSite, &v));
    EXPECT_EQ(2, calls);
}

TEST_F(AppSettingsTest, RegistryReadsFollowTheValueType) {
    TestSettings s;
    s.EnableCache(false);
    Value empty, dword, text;
    dword.type = ValueType::kDword;
    dword.dword = 4;
    text.text = L"5";
    Put(K::kRoot, L"EmptyText", empty);
    Put(K::kRoot, L"Number", dword);
    Put(K::kRoot, L"Text5", text);
    EXPECT_EQ(L"def", s.GetStringItem(K::kRoot, L"EmptyText", L"def"));
    EXPECT_EQ(L"def", s.GetStringItem(K::kRoot, L"Number", L"def"));
    EXPECT_EQ(4, s.GetIntItem(K::kRoot, L"Number", 9));
    EXPECT_EQ(0x35, s.GetIntItem(K::kRoot, L"Text5", 9));  // the first bytes of the UTF-16 text
    EXPECT_EQ(9, s.GetIntItem(K::kRoot, L"Missing", 9));
}

TEST_F(AppSettingsTest, ObserversRunLastAddedFirstOncePerChange) {
    TestSettings s;
    std::vector<std::wstring> seen;
    s.m_lstObservers.push_back([&](const std::wstring& sec, const std::wstring& key) { seen.push_back(L"A:" + sec + L"/" + key); });
    s.m_lstObservers.push_back([&](const std::wstring& sec, const std::wstring& key) { seen.push_back(L"B:" + sec + L"/" + key); });
    ASSERT_EQ(0, s.SetItem(K::kSyncTimer, K::kIsSetSyncTimer, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"B:SyncTimer/IsSetSyncTimer", L"A:SyncTimer/IsSetSyncTimer"}), seen);

    seen.clear();
    s.EnableNotify(false);
    ASSERT_EQ(0, s.SetItem(K::kSyncTimer, K::kIsSetSyncTimer, 1));
    EXPECT_TRUE(seen.empty());
    s.EnableNotify(true);

    ASSERT_EQ(0, s.SetSpeedLimit(100, 200));
    EXPECT_EQ((std::vector<std::wstring>{L"B:Transfer/SpeedLimit", L"A:Transfer/SpeedLimit"}), seen);
    TestSettings fresh;
    EXPECT_EQ(100, fresh.GetIntItem(K::kTransfer, K::kUploadSpeed, 0));
    EXPECT_EQ(200, fresh.GetIntItem(K::kTransfer, K::kDownloadSpeed, 0));
}

TEST_F(AppSettingsTest, FailedWriteLeavesNothingInTheCache) {
    TestSettings s;
    ASSERT_EQ(0, s.Init(L"INISettingProvider", platform::Utf8ToWide(dir.sub("later/app.ini"))));
    std::vector<std::wstring> notified;
    s.m_lstObservers.push_back([&](const std::wstring&, const std::wstring& key) { notified.push_back(key); });
    EXPECT_EQ(E_FAIL, s.SetItem(K::kTransfer, K::kIsLimitSpeed, 1));
    EXPECT_EQ(0, s.GetIntItem(K::kTransfer, K::kIsLimitSpeed, 0));
    EXPECT_TRUE(notified.empty());
    EXPECT_LT(s.SetSpeedLimit(1, 2), 0);  // stops after the first failure
    EXPECT_TRUE(notified.empty());

    ASSERT_EQ(0, mkdir(dir.sub("later").c_str(), 0700));
    EXPECT_EQ(0, s.SetItem(K::kTransfer, K::kIsLimitSpeed, 1));
    EXPECT_EQ("[Transfer]\r\nIsLimitSpeed=1\r\n", corvane_test::ReadFile(dir.sub("later/app.ini")));
    EXPECT_EQ((std::vector<std::wstring>{K::kIsLimitSpeed}), notified);
}

TEST_F(AppSettingsTest, WithoutProviderReadsGiveDefaultsAndWritesNothing) {
    TestSettings s;
    s.Uninit();
    EXPECT_EQ(1, s.SetStringValue(K::kWebSite, L"x"));
    EXPECT_EQ(L"d", s.GetStringItem(K::kRoot, K::kWebSite, L"d"));
    EXPECT_EQ(0, s.Init(L"regkeysettingprovider", CORVANE_SETTINGS_KEY));
    EXPECT_EQ(0, s.SetStringValue(K::kWebSite, L"x"));  // not taken for "unchanged"
    EXPECT_EQ(1, s.Init(L"JsonSettingProvider", L"x"));
    EXPECT_EQ(L"x", s.GetStringValue(K::kWebSite));
}

TEST_F(AppSettingsTest, IniProviderSemantics) {
    std::string ini = dir.sub("app.ini");
    corvane_test::WriteFile(ini, "[Transfer]\nThreadCounts= 12abc \nBad=abc\nEmpty=\n");
    TestSettings s;
    ASSERT_EQ(0, s.Init(L"INISettingProvider", platform::Utf8ToWide(ini)));
    s.EnableCache(false);
    EXPECT_EQ(12, s.GetIntItem(K::kTransfer, K::kThreadCounts, 3));
    EXPECT_EQ(0, s.GetIntItem(K::kTransfer, L"Bad", 3));
    EXPECT_EQ(3, s.GetIntItem(K::kTransfer, L"Empty", 3));
    EXPECT_EQ(3, s.GetIntItem(K::kTransfer, L"Missing", 3));
    EXPECT_EQ(L"12a", s.GetStringItem(K::kTransfer, K::kThreadCounts, L"", 4));
    EXPECT_EQ(0, s.SetItem(K::kTransfer, K::kUploadSpeed, -5));
    EXPECT_EQ(-5, s.GetIntItem(K::kTransfer, K::kUploadSpeed, 0));
}

TEST_F(AppSettingsTest, UserListPutsTheLastUserFirst) {
    TestSettings s;
    std::vector<std::wstring> users;
    EXPECT_EQ(E_FAIL, s.GetUserList(users));
    for (const wchar_t* u : {L"b", L"c", L"a"}) ASSERT_EQ(0, s.SetUserTokenExpireTime(u, L"1"));
    struct Case {
        const wchar_t* last;
        std::vector<std::wstring> expected;
    } cases[] = {
        {L"", {L"a", L"b", L"c"}},
        {L"c", {L"c", L"a", L"b"}},
        {L"b", {L"b", L"a", L"c"}},
        {L"a", {L"a", L"b", L"c"}},
        {L"x", {L"a", L"b", L"c"}},
    };
    for (const auto& c : cases) {
        ASSERT_GE(s.SetStringValue(K::kLastUser, c.last), 0);
        users.clear();
        ASSERT_EQ(0, s.GetUserList(users));
        EXPECT_EQ(c.expected, users) << c.last;
    }
}

TEST_F(AppSettingsTest, TokenIsStoredProtectedAndReadableOnlyWithTheUsersKey) {
    const std::wstring token = L"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJl";
    {
        TestSettings s;
        ASSERT_EQ(0, s.SetUserToken(L"alice", token));
    }
    Value v;
    ASSERT_TRUE(Stored(L"Users\\alice", K::kToken, &v));
    EXPECT_NE(token, v.text);
    EXPECT_EQ(std::wstring::npos, v.text.find(L"eyJzdWIiOiJhbGljZSJ9"));
    EXPECT_TRUE(platform::IsProtectedText(platform::WideToUtf8(v.text)));
    {
        TestSettings s;
        EXPECT_EQ(token, s.GetUserToken(L"alice"));
    }
    setenv("CORVANE_KEY_DIR", dir.sub("other-user-keys").c_str(), 1);
    {
        TestSettings s;
        EXPECT_EQ(L"", s.GetUserToken(L"alice"));
    }
    setenv("CORVANE_KEY_DIR", dir.sub("keys").c_str(), 1);
    {
        TestSettings s;
        ASSERT_EQ(0, s.SetUserToken(L"alice", L""));
        ASSERT_TRUE(Stored(L"Users\\alice", K::kToken, &v));
        EXPECT_EQ(L"", v.text);
        EXPECT_EQ(L"", s.GetUserToken(L"alice"));
    }
}

TEST_F(AppSettingsTest, PlainTokenOfAnOlderVersionIsProtectedAtOnce) {
    Value old;
    old.text = L"b2xkLXRva2Vu";  // plain Base64 as stored before
    Put(L"Users\\bob", K::kToken, old);
    TestSettings s;
    EXPECT_EQ(L"b2xkLXRva2Vu", s.GetUserToken(L"bob"));
    Value now;
    ASSERT_TRUE(Stored(L"Users\\bob", K::kToken, &now));
    EXPECT_TRUE(platform::IsProtectedText(platform::WideToUtf8(now.text)));
    TestSettings fresh;
    EXPECT_EQ(L"b2xkLXRva2Vu", fresh.GetUserToken(L"bob"));
}

}  // namespace
