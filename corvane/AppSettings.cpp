/*
 * Reads and writes named settings through a replaceable storage provider, with one text cache in
 * front of it. Init chooses the provider and has to come first: until then reads give the caller's
 * default and SetItem gives 1. Both SetItem forms go through WriteThrough, which updates the
 * cache, then the store, then tells the observers; reads fill the cache on a miss. CAppSettings
 * adds the per-user data: tokens are sealed before they are stored, while listing and removing
 * users work on registry keys directly and so need the registry provider.
 */
#include "corvane/AppSettings.h"

#include "common/LogTools.h"
#include "common/SysHelp.h"
#include "platform/data_protection.h"
#include "platform/errors.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// The leading decimal number of a text ("12abc" -> 12, "abc" -> 0), as _wtoi reads it.
int LeadingInt(const std::wstring& text) {
    // Blanks, at most one sign, then digits; the first other character ends the number, so "+-5"
    // gives 0.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Holding the value at 2^31 keeps a long run of digits from overflowing. The limit is one
        // above the largest int so that "-2147483648" comes through whole; "99999999999" is
        // brought down to 2147483647 after the loop.
        if (value > 0x80000000LL) value = 0x80000000LL;
    }
    if (negative) value = -value;
    if (value > 0x7FFFFFFFLL) value = 0x7FFFFFFFLL;
    return static_cast<int>(value);
}

platform::registry::Store& Registry() { return platform::registry::Store::CurrentUser(); }

}  // namespace

// --- INI provider --------------------------------------------------------------------------

int CINISettingProvider::Init(const std::wstring& base) {
    m_strPath = base;
    return 0;
}

int CINISettingProvider::Uninit() {
    m_strPath.clear();
    return 0;
}

int CINISettingProvider::WriteInt(const std::wstring& section, const std::wstring& key, int value) {
    return WriteString(section, key, std::to_wstring(value));
}

int CINISettingProvider::WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& text) {
    // The path is empty before Init and after Uninit; nothing is written then.
    if (m_strPath.empty()) return E_FAIL;
    return platform::ini::WriteString(section, key, text, platform::WideToUtf8(m_strPath)) ? 0 : E_FAIL;
}

std::wstring CINISettingProvider::ReadString(const std::wstring& section, const std::wstring& key,
                                             const std::wstring& default_text, int size) {
    if (m_strPath.empty()) return default_text;
    // A negative size would turn into a huge std::size_t in the cast, so it is passed as 0.
    return platform::ini::ReadString(section, key, default_text, size > 0 ? static_cast<std::size_t>(size) : 0,
                                     platform::WideToUtf8(m_strPath));
}

int CINISettingProvider::ReadInt(const std::wstring& section, const std::wstring& key, int default_value) {
    // The empty default stands for "absent", so a key that is there with an empty text gives
    // default_value too.
    std::wstring text = ReadString(section, key, std::wstring(), 260);
    return text.empty() ? default_value : LeadingInt(text);
}

// --- registry provider ---------------------------------------------------------------------

int CRegKeySettingProvider::Init(const std::wstring& base) {
    m_strBase = base;
    return 0;
}

int CRegKeySettingProvider::Uninit() { return 0; }

bool CRegKeySettingProvider::OpenKey(const std::wstring& section, std::wstring& key_path) {
    // The empty section is the base key itself; "Transfer" under base "A\B" gives "A\B\Transfer".
    key_path = section.empty() ? m_strBase : m_strBase + L"\\" + section;
    return Registry().CreateKey(key_path) == 0;
}

int CRegKeySettingProvider::WriteInt(const std::wstring& section, const std::wstring& key, int value) {
    std::wstring path;
    if (!OpenKey(section, path)) return 1;
    // A negative value keeps its bit pattern: -1 is stored as 0xFFFFFFFF, and the cast back in
    // ReadInt gives -1 again.
    return Registry().SetDword(path, key, static_cast<std::uint32_t>(value)) == 0 ? 0 : 1;
}

int CRegKeySettingProvider::WriteString(const std::wstring& section, const std::wstring& key,
                                        const std::wstring& text) {
    std::wstring path;
    if (!OpenKey(section, path)) return 1;
    return Registry().SetString(path, key, text) == 0 ? 0 : 1;
}

std::wstring CRegKeySettingProvider::ReadString(const std::wstring& section, const std::wstring& key,
                                                const std::wstring& default_text, int) {
    std::wstring path;
    if (!OpenKey(section, path)) return default_text;
    platform::registry::Value v;
    if (Registry().GetValue(path, key, &v) != 0) return default_text;
    if (v.type != platform::registry::ValueType::kString && v.type != platform::registry::ValueType::kExpandString)
        return default_text;
    return v.text.empty() ? default_text : v.text;
}

int CRegKeySettingProvider::ReadInt(const std::wstring& section, const std::wstring& key, int default_value) {
    std::wstring path;
    if (!OpenKey(section, path)) return default_value;
    platform::registry::Value v;
    if (Registry().GetValue(path, key, &v) != 0) return default_value;
    std::string bytes = v.RawBytes();
    std::uint32_t value = 0;
    // The lowest byte comes first: 2C 01 gives 0x2C + (0x01 << 8) = 300. The cast to unsigned char
    // keeps bytes above 0x7F from being sign-extended over the higher ones. A value without data
    // gives 0, not the default, and a string is not parsed as a number here.
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return static_cast<int>(value);
}

bool CRegKeySettingProvider::EnumSubKeys(const std::wstring& section, std::vector<std::wstring>& names) {
    // Builds the path itself instead of calling OpenKey, which would create the key just by
    // looking.
    std::wstring path = section.empty() ? m_strBase : m_strBase + L"\\" + section;
    return Registry().EnumSubkeys(path, &names) == 0;
}

// --- CAppSettingBase -----------------------------------------------------------------------

CAppSettingBase::CAppSettingBase() = default;

CAppSettingBase::~CAppSettingBase() = default;

int CAppSettingBase::Init(const std::wstring& provider_name, const std::wstring& base) {
    ISettingProvider* provider = nullptr;
    if (platform::AsciiIEquals(provider_name, std::wstring(L"INISettingProvider")))
        provider = new CINISettingProvider;
    else if (platform::AsciiIEquals(provider_name, std::wstring(L"RegKeySettingProvider")))
        provider = new CRegKeySettingProvider;
    else
        return 1;
    // Reached only with a known provider name, so a wrong name leaves the former provider in use.
    if (m_pProvider) {
        m_pProvider->Uninit();
        delete m_pProvider;
    }
    m_pProvider = provider;
    // The cached values came from the former store and must not answer for the new one.
    ClearCache();
    return m_pProvider->Init(base);
}

int CAppSettingBase::Uninit() {
    if (m_pProvider) {
        m_pProvider->Uninit();
        delete m_pProvider;
        m_pProvider = nullptr;
    }
    ClearCache();
    return 0;
}

void CAppSettingBase::EnableCache(bool enable) {
    m_bCache = enable;
    // Writes made while the cache is off do not reach it, so old entries would be stale once it is
    // turned on again.
    if (!enable) ClearCache();
}

void CAppSettingBase::ClearCache() {
    // The mutex is not recursive: callers must not hold m_cacheLock here.
    std::lock_guard<std::mutex> lock(m_cacheLock);
    m_cache.clear();
}

std::wstring CAppSettingBase::CacheKey(const std::wstring& section, const std::wstring& key) {
    // "Transfer" and "UploadSpeed" give "Transfer$UploadSpeed"; a root value such as "LastUser"
    // gives "$LastUser".
    return section + L"$" + key;
}

// The common path of both SetItem forms; cache_text is the value as text and write does the
// provider call. The cache is changed first and put back by undo if the store fails. With the
// cache off there is nothing to compare with, so every write goes to the provider.
int CAppSettingBase::WriteThrough(const std::wstring& section, const std::wstring& key,
                                  const std::wstring& cache_text, const std::function<int()>& write) {
    const std::wstring cache_key = CacheKey(section, key);
    bool cached = false, had_old = false;
    std::wstring old;
    if (m_bCache) {
        std::lock_guard<std::mutex> lock(m_cacheLock);
        auto it = m_cache.find(cache_key);
        if (it != m_cache.end()) {
            // With "5" cached, setting "5" again ends here: no store access and no notification.
            if (it->second == cache_text) return 1;
            old = it->second;
            had_old = true;
            it->second = cache_text;
        } else {
            m_cache.emplace(cache_key, cache_text);
        }
        cached = true;
    }
    // A value that did not reach the store must not stay in the cache, or the next write of the
    // same value would be taken for "unchanged".
    auto undo = [&] {
        if (!cached) return;
        std::lock_guard<std::mutex> lock(m_cacheLock);
        auto it = m_cache.find(cache_key);
        // Another thread may have set a newer value or cleared the cache since; its state is left
        // alone.
        if (it == m_cache.end() || it->second != cache_text) return;
        if (had_old)
            it->second = old;
        else
            m_cache.erase(it);
    };
    // Must come before write(), whose lambda uses m_pProvider without a check.
    if (!m_pProvider) {
        LogTools::WriteLogA("CHECK_BOOL_ERR:m_pProvider--MSG:%s", "m_pProvider Is Null.");
        undo();
        return 1;
    }
    int hr = write();
    if (hr != 0) {
        LogTools::WriteLogA("CHECK_BOOL:hr == S_OK--MSG:CAppSettings::SetItem Error:%d", hr);
        undo();
        return hr;
    }
    // Called with the cache lock released, so an observer can read or write settings itself
    // without a deadlock.
    NotifyChange(section, key);
    return 0;
}

int CAppSettingBase::SetItem(const std::wstring& section, const std::wstring& key, int value) {
    // Capturing by reference is enough, as WriteThrough calls the lambda before it returns.
    return WriteThrough(section, key, std::to_wstring(value),
                        [&] { return m_pProvider->WriteInt(section, key, value); });
}

int CAppSettingBase::SetItem(const std::wstring& section, const std::wstring& key, const std::wstring& text) {
    return WriteThrough(section, key, text, [&] { return m_pProvider->WriteString(section, key, text); });
}

std::wstring CAppSettingBase::GetStringItem(const std::wstring& section, const std::wstring& key,
                                            const std::wstring& default_text, int size) {
    if (!m_pProvider) return default_text;
    if (!m_bCache) return m_pProvider->ReadString(section, key, default_text, size);
    // Held over the provider read as well, so a write cannot change the cache between the miss and
    // the insertion below and have its entry missed.
    std::lock_guard<std::mutex> lock(m_cacheLock);
    const std::wstring cache_key = CacheKey(section, key);
    auto it = m_cache.find(cache_key);
    // A cached text is returned whole; size matters only when the provider is read.
    if (it != m_cache.end()) return it->second;
    std::wstring value = m_pProvider->ReadString(section, key, default_text, size);
    // The default is cached like a stored value when the key is absent, and answers later reads
    // until a write or ClearCache.
    m_cache.emplace(cache_key, value);
    return value;
}

int CAppSettingBase::GetIntItem(const std::wstring& section, const std::wstring& key, int default_value) {
    if (!m_pProvider) return default_value;
    if (!m_bCache) return m_pProvider->ReadInt(section, key, default_value);
    std::lock_guard<std::mutex> lock(m_cacheLock);
    const std::wstring cache_key = CacheKey(section, key);
    auto it = m_cache.find(cache_key);
    // Texts and numbers share one cache, so a number is kept as decimal text and parsed again
    // here.
    if (it != m_cache.end()) return LeadingInt(it->second);
    int value = m_pProvider->ReadInt(section, key, default_value);
    m_cache.emplace(cache_key, std::to_wstring(value));
    return value;
}

void CAppSettingBase::EnableNotify(bool enable) { m_bNotify = enable; }

void CAppSettingBase::NotifyChange(const std::wstring& section, const std::wstring& key) {
    if (!m_bNotify) return;
    // Empty entries are skipped because calling an empty std::function throws.
    for (auto it = m_lstObservers.rbegin(); it != m_lstObservers.rend(); ++it)
        if (*it) (*it)(section, key);
}

// --- CAppSettings --------------------------------------------------------------------------

CAppSettings& CAppSettings::GetInstance() {
    // Made on the first call; the language makes sure that happens once, even with several
    // threads.
    static CAppSettings instance;
    return instance;
}

std::wstring CAppSettings::GetBindPath() { return GetStringValue(AppSettingKeys::kBindPath); }
std::wstring CAppSettings::GetLastUser() { return GetStringValue(AppSettingKeys::kLastUser); }
std::wstring CAppSettings::GetServerAddress() { return GetStringValue(AppSettingKeys::kServerAddress); }
std::wstring CAppSettings::GetOemLoginLogo() { return GetStringValue(AppSettingKeys::kOemLoginLogo); }
std::wstring CAppSettings::GetLastUsedDns() { return GetStringValue(AppSettingKeys::kLastUsedDns); }

std::wstring CAppSettings::GetStringValue(const std::wstring& key) {
    // The root section is empty, so these values lie directly under the provider's base.
    return GetStringItem(AppSettingKeys::kRoot, key, L"", 260);
}

int CAppSettings::SetStringValue(const std::wstring& key, const std::wstring& text) {
    return SetItem(AppSettingKeys::kRoot, key, text);
}

std::wstring CAppSettings::GetSyncTimerValue() {
    return GetStringItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kSyncTimerValue,
                         AppSettingKeys::kDefaultSyncTimerValue, 260);
}

std::wstring CAppSettings::GetSyncTimerRepeat() {
    return GetStringItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kSyncTimerRepeat, L"", 260);
}

std::wstring CAppSettings::GetUserToken(const std::wstring& user) {
    const std::wstring section = AppSettingKeys::kUsersPrefix + user;
    // A protected token is longer than the usual 260-character read.
    std::wstring stored = GetStringItem(section, AppSettingKeys::kToken, L"", 8192);
    if (stored.empty()) return stored;
    std::string narrow = platform::WideToUtf8(stored);
    if (platform::IsProtectedText(narrow)) {
        std::string token;
        if (platform::UnprotectData(narrow, &token)) return platform::Utf8ToWide(token);
        // Never taken as a plain token: the unusable value goes.
        LogTools::WriteLogA("%s", "CAppSettings::GetUserToken: stored token cannot be decrypted for this user");
        SetItem(section, AppSettingKeys::kToken, std::wstring());
        return std::wstring();
    }
    // Stored in the clear by an older version: protect it now.
    SetUserToken(user, stored);
    // The result of SetUserToken is not needed: if protecting fails the stored text stays as it
    // was, and a later call tries again.
    return stored;
}

int CAppSettings::SetUserToken(const std::wstring& user, const std::wstring& token) {
    const std::wstring section = AppSettingKeys::kUsersPrefix + user;
    // Stored unsealed, so that GetUserToken's test for an empty text recognises the signed-out
    // state.
    if (token.empty()) return SetItem(section, AppSettingKeys::kToken, std::wstring());
    std::string sealed;
    if (!platform::ProtectData(platform::WideToUtf8(token), &sealed)) {
        LogTools::WriteLogA("%s", "CAppSettings::SetUserToken: token cannot be protected, not stored");
        return E_FAIL;
    }
    return SetItem(section, AppSettingKeys::kToken, platform::Utf8ToWide(sealed));
}

std::wstring CAppSettings::GetUserTokenExpireTime(const std::wstring& user) {
    return GetStringItem(AppSettingKeys::kUsersPrefix + user, AppSettingKeys::kTokenExpireTime, L"", 260);
}

int CAppSettings::SetUserTokenExpireTime(const std::wstring& user, const std::wstring& text) {
    return SetItem(AppSettingKeys::kUsersPrefix + user, AppSettingKeys::kTokenExpireTime, text);
}

int CAppSettings::DeleteUser(const std::wstring& user) {
    // The cast also gives null when there is no provider, so one test covers both cases.
    auto* reg = dynamic_cast<CRegKeySettingProvider*>(m_pProvider);
    // The name becomes part of a key path: a backslash would point at a deeper key, and an empty
    // name at no single user.
    if (!reg || user.empty() || user.find(L'\\') != std::wstring::npos) return E_FAIL;
    const std::uint32_t err = Registry().DeleteKey(reg->Base() + L"\\" + AppSettingKeys::kUsersPrefix + user);
    // The key was deleted behind the cache's back; without this the removed token would still be
    // returned. Done before the error check, so a failed removal is followed by fresh reads too.
    ClearCache();
    // A key that is already gone counts as removed.
    if (err != 0 && err != platform::kErrorFileNotFound) {
        LogTools::WriteLogA("CAppSettings::DeleteUser: account data not removed: %u", err);
        return E_FAIL;
    }
    if (GetLastUser() == user) SetStringValue(AppSettingKeys::kLastUser, std::wstring());
    return 0;
}

int CAppSettings::GetUserList(std::vector<std::wstring>& users) {
    auto* reg = dynamic_cast<CRegKeySettingProvider*>(m_pProvider);
    std::vector<std::wstring> names;
    if (!reg || !reg->EnumSubKeys(L"Users", names)) return E_FAIL;
    // Appended to what the caller passed in; the list is not emptied first.
    users.insert(users.end(), names.begin(), names.end());
    std::wstring last = GetLastUser();
    if (last.empty()) return 0;
    // Starts at 1 because a last user at index 0 is already in place. With {a, b, c} and last user
    // c the result is {c, a, b}; a last user without a subkey is not added.
    for (std::size_t i = 1; i < users.size(); ++i) {
        if (users[i] == last) {
            users.erase(users.begin() + static_cast<std::ptrdiff_t>(i));
            users.insert(users.begin(), last);
            break;
        }
    }
    return 0;
}

int CAppSettings::SetSpeedLimit(int upload, int download) {
    // Each SetItem would otherwise notify for its own key; observers are to hear of the pair once.
    EnableNotify(false);
    int result = SetItem(AppSettingKeys::kTransfer, AppSettingKeys::kUploadSpeed, upload);
    // An unchanged speed gives 1, which is not negative, so the download speed is still written
    // when only that one differs.
    bool ok = result >= 0;
    if (ok) {
        result = SetItem(AppSettingKeys::kTransfer, AppSettingKeys::kDownloadSpeed, download);
        ok = result >= 0;
    }
    // Has to come before NotifyChange, which does nothing while notification is off. It runs after
    // a failed write too, so observers are not left muted.
    EnableNotify(true);
    if (ok) NotifyChange(AppSettingKeys::kTransfer, AppSettingKeys::kSpeedLimit);
    return result;
}

int CAppSettings::DefaultThreadCounts() { return SysHelp::IsMultiProcessor() ? 3 : 2; }
