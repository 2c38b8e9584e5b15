#include "corvane/AppSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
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

// A key as stored (section and name written out) with the default its readers get from a fresh
// store. Ints are read with the default the program's readers pass, texts through the program's
// accessor (root texts without one through GetStringValue).
struct KeyCase {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* code_key;  // the program's name for the key; null when built from parts
    bool is_int;
    const wchar_t* expected;  // decimal text for ints; null: no default (nobody reads the key)
    int readers_default;      // ints only
    std::wstring (*read_text)(CAppSettings&);
};

std::wstring ReadKey(CAppSettings& s, const KeyCase& c) {
    if (c.is_int) return std::to_wstring(s.GetIntItem(c.section, c.key, c.readers_default));
    return c.read_text ? c.read_text(s) : s.GetStringValue(c.key);
}

TEST_F(AppSettingsTest, EveryKeyHasItsDefaultAndKeepsItsType) {
    constexpr bool kInt = true, kText = false;
    const wchar_t* const threads = sysconf(_SC_NPROCESSORS_CONF) == 1 ? L"2" : L"3";
    const KeyCase cases[] = {
        {L"", L"BindPath", K::kBindPath, kText, L"", 0, [](CAppSettings& s) { return s.GetBindPath(); }},
        {L"", L"LastUser", K::kLastUser, kText, L"", 0, [](CAppSettings& s) { return s.GetLastUser(); }},
        {L"", L"ServerAddress", K::kServerAddress, kText, L"", 0, [](CAppSettings& s) { return s.GetServerAddress(); }},
        {L"", L"ServerApiAddress", K::kServerApiAddress, kText, L"", 0, nullptr},
        {L"", L"OemLoginLogo", K::kOemLoginLogo, kText, L"", 0, [](CAppSettings& s) { return s.GetOemLoginLogo(); }},
        {L"", L"default_domain", K::kDefaultDomain, kText, L"", 0, nullptr},
        {L"", L"domain_name", K::kDomainName, kText, L"", 0, nullptr},
        {L"", L"update_url", K::kUpdateUrl, kText, L"", 0, nullptr},
        {L"", L"web_site", K::kWebSite, kText, L"", 0, nullptr},
        {L"", L"last_used_dns", K::kLastUsedDns, kText, L"", 0, [](CAppSettings& s) { return s.GetLastUsedDns(); }},
        {L"", L"last_language", K::kLastLanguage, kInt, nullptr, 0, nullptr},
        {L"", L"DeviceId", K::kDeviceId, kText, L"", 0, nullptr},
        {L"", L"DebugOn", K::kDebugOn, kInt, L"0", K::kDefaultDebugOn, nullptr},
        {L"", L"APITimeOut", K::kApiTimeOut, kInt, L"60", K::kDefaultApiTimeOut, nullptr},
        {L"", L"DownloadTimeOut", K::kDownloadTimeOut, kInt, L"120", K::kDefaultDownloadTimeOut, nullptr},
        {L"", L"UploadTimeOut", K::kUploadTimeOut, kInt, L"120", K::kDefaultUploadTimeOut, nullptr},
        {L"", L"EnableRecordSnapsht", K::kEnableRecordSnapsht, kInt, L"1", K::kDefaultEnableRecordSnapsht, nullptr},
        {L"", L"StartWithSystem", K::kStartWithSystem, kInt, nullptr, 0, nullptr},
        {L"", L"ShowBallonStartSync", K::kShowBallonStartSync, kInt, L"1", K::kDefaultShowBallonStartSync, nullptr},
        {L"", L"ShowBallonFinishSync", K::kShowBallonFinishSync, kInt, L"1", K::kDefaultShowBallonFinishSync, nullptr},
        {L"", L"alice@corp_sync_dir", nullptr, kText, L"", 0, nullptr},
        {L"Transfer", L"ThreadCounts", K::kThreadCounts, kInt, threads, CAppSettings::DefaultThreadCounts(), nullptr},
        {L"Transfer", L"UploadSpeed", K::kUploadSpeed, kInt, L"0", K::kDefaultUploadSpeed, nullptr},
        {L"Transfer", L"DownloadSpeed", K::kDownloadSpeed, kInt, L"0", K::kDefaultDownloadSpeed, nullptr},
        {L"Transfer", L"IsLimitSpeed", K::kIsLimitSpeed, kInt, L"0", K::kDefaultIsLimitSpeed, nullptr},
        {L"SyncTimer", L"IsSetSyncTimer", K::kIsSetSyncTimer, kInt, L"1", K::kDefaultIsSetSyncTimer, nullptr},
        {L"SyncTimer", L"SyncTimerValue", K::kSyncTimerValue, kText, L"5", 0,
         [](CAppSettings& s) { return s.GetSyncTimerValue(); }},
        {L"SyncTimer", L"SyncTimerRepeat", K::kSyncTimerRepeat, kText, L"", 0,
         [](CAppSettings& s) { return s.GetSyncTimerRepeat(); }},
        {L"SyncTimer", L"AutoShutDown", K::kAutoShutDown, kInt, L"0", K::kDefaultAutoShutDown, nullptr},
        {L"Users\\alice", L"Token", K::kToken, kText, L"", 0, [](CAppSettings& s) { return s.GetUserToken(L"alice"); }},
        {L"Users\\alice", L"TokenExpireTime", K::kTokenExpireTime, kText, L"", 0,
         [](CAppSettings& s) { return s.GetUserTokenExpireTime(L"alice"); }},
    };
    const std::pair<const wchar_t*, const wchar_t*> names[] = {
        {L"", K::kRoot}, {L"Transfer", K::kTransfer}, {L"SyncTimer", K::kSyncTimer},
        {L"Users\\", K::kUsersPrefix}, {L"_sync_dir", K::kSyncDirSuffix}, {L"SpeedLimit", K::kSpeedLimit},
    };
    for (const auto& n : names) EXPECT_EQ(std::wstring(n.first), n.second);

    {
        TestSettings s;
        for (const auto& c : cases) {
            if (c.code_key) {
                EXPECT_EQ(std::wstring(c.key), c.code_key);
            }
            if (c.expected) {
                EXPECT_EQ(c.expected, ReadKey(s, c)) << c.section << L"/" << c.key;
            }
        }
    }
    // Written with its type, each key is stored with it and read back by its reader.
    {
        TestSettings s;
        for (const auto& c : cases) {
            const int written = c.is_int ? s.SetItem(c.section, c.key, 42)
                                         : s.SetItem(c.section, c.key, std::wstring(L"v:") + c.key);
            EXPECT_EQ(0, written) << c.key;
        }
    }
    TestSettings fresh;
    for (const auto& c : cases) {
        Value v;
        ASSERT_TRUE(Stored(c.section, c.key, &v)) << c.key;
        EXPECT_EQ(c.is_int ? ValueType::kDword : ValueType::kString, v.type) << c.key;
        EXPECT_EQ(c.is_int ? std::wstring(L"42") : std::wstring(L"v:") + c.key, ReadKey(fresh, c)) << c.key;
    }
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
    // Never used as a plain token: the value that does not open is gone from the store.
    ASSERT_TRUE(Stored(L"Users\\alice", K::kToken, &v));
    EXPECT_EQ(L"", v.text);
    setenv("CORVANE_KEY_DIR", dir.sub("keys").c_str(), 1);
    {
        TestSettings s;
        ASSERT_EQ(0, s.SetUserToken(L"alice", L""));
        ASSERT_TRUE(Stored(L"Users\\alice", K::kToken, &v));
        EXPECT_EQ(L"", v.text);
        EXPECT_EQ(L"", s.GetUserToken(L"alice"));
    }
}

TEST_F(AppSettingsTest, DeletingAUserRemovesAllItsStoredData) {
    TestSettings s;
    for (const wchar_t* u : {L"alice", L"bob"}) {
        ASSERT_EQ(0, s.SetUserToken(u, L"tok"));
        ASSERT_EQ(0, s.SetUserTokenExpireTime(u, L"1767000000"));
    }
    ASSERT_EQ(0, s.SetStringValue(K::kLastUser, L"alice"));
    ASSERT_EQ(L"tok", s.GetUserToken(L"alice"));  // cached now
    EXPECT_EQ(0, s.DeleteUser(L"alice"));
    Value v;
    EXPECT_FALSE(Stored(L"Users\\alice", K::kToken, &v));
    EXPECT_FALSE(Stored(L"Users\\alice", K::kTokenExpireTime, &v));
    std::vector<std::wstring> users;
    ASSERT_EQ(0, s.GetUserList(users));
    EXPECT_EQ(users, std::vector<std::wstring>{L"bob"});
    EXPECT_EQ(L"", s.GetUserToken(L"alice"));
    EXPECT_EQ(L"", s.GetLastUser());
    EXPECT_EQ(L"tok", s.GetUserToken(L"bob"));
    EXPECT_EQ(0, s.DeleteUser(L"alice"));  // already gone
    for (const wchar_t* bad : {L"", L"bob\\..", L"x\\bob"}) EXPECT_EQ(E_FAIL, s.DeleteUser(bad));
    EXPECT_TRUE(Stored(L"Users\\bob", K::kToken, &v));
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
