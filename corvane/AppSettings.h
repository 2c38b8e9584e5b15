#pragma once
// The settings store: named values in sections, read and written through a storage provider
// (the per-user registry store or an INI file), with a cache of the values seen and observers
// told after every change. The program's own settings live under the registry key
// "Software\\Brellis\\Corvane".
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/SysHelp.h"  // HRESULT, S_OK, E_FAIL

// The registry key of the program's settings.
#define CORVANE_SETTINGS_KEY L"Software\\Brellis\\Corvane"

// A storage provider. A section is a name such as "Transfer"; the empty section is the base
// itself. Writes give 0 on success.
class ISettingProvider {
public:
    virtual ~ISettingProvider() = default;
    // Keeps the base (INI file path or registry key path); 0.
    virtual int Init(const std::wstring& base) = 0;
    virtual int Uninit() = 0;
    virtual int WriteInt(const std::wstring& section, const std::wstring& key, int value) = 0;
    virtual int WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& text) = 0;
    virtual std::wstring ReadString(const std::wstring& section, const std::wstring& key,
                                    const std::wstring& default_text, int size) = 0;
    virtual int ReadInt(const std::wstring& section, const std::wstring& key, int default_value) = 0;
};

// Values in an INI file with the profile-file semantics.
class CINISettingProvider : public ISettingProvider {
public:
    int Init(const std::wstring& base) override;
    int Uninit() override;
    // 0, or E_FAIL.
    int WriteInt(const std::wstring& section, const std::wstring& key, int value) override;
    int WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& text) override;
    // The value cut to size - 1 characters; the default when the key is absent.
    std::wstring ReadString(const std::wstring& section, const std::wstring& key, const std::wstring& default_text,
                            int size) override;
    // Empty: the default; otherwise the leading decimal number (0 without digits).
    int ReadInt(const std::wstring& section, const std::wstring& key, int default_value) override;

private:
    std::wstring m_strPath;
};

// Values in the current user's registry store under the base key; a section is the subkey
// base + "\\" + section. Every operation opens (creating when missing) its key first.
class CRegKeySettingProvider : public ISettingProvider {
public:
    int Init(const std::wstring& base) override;
    int Uninit() override;
    // 0, or 1 on failure.
    int WriteInt(const std::wstring& section, const std::wstring& key, int value) override;
    int WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& text) override;
    // String values only (size unused); another type, a missing value or an empty text give the
    // default.
    std::wstring ReadString(const std::wstring& section, const std::wstring& key, const std::wstring& default_text,
                            int size) override;
    // Up to the first 4 bytes of the value's data, whatever its type; missing: the default.
    int ReadInt(const std::wstring& section, const std::wstring& key, int default_value) override;

    // Names of the subkeys of the section's key in enumeration order; false when the key
    // cannot be opened (it is not created here).
    bool EnumSubKeys(const std::wstring& section, std::vector<std::wstring>& names);
    const std::wstring& Base() const { return m_strBase; }

    // Opens (creating when missing) the key of the section; its full path.
    bool OpenKey(const std::wstring& section, std::wstring& key_path);

private:
    std::wstring m_strBase;
};

// Called with (section, key) after a change.
typedef std::function<void(const std::wstring& section, const std::wstring& key)> SettingObserver;

class CAppSettingBase {
public:
    CAppSettingBase();
    virtual ~CAppSettingBase();
    CAppSettingBase(const CAppSettingBase&) = delete;
    CAppSettingBase& operator=(const CAppSettingBase&) = delete;

    // "INISettingProvider" or "RegKeySettingProvider" (A-Z case ignored); any other name gives
    // 1 and changes nothing.
    virtual int Init(const std::wstring& provider_name, const std::wstring& base);
    virtual int Uninit();
    virtual void EnableCache(bool enable);
    virtual void ClearCache();
    // 0 written; 1 unchanged (equal to the cached value) or no provider; otherwise the
    // provider's failure. A failed write leaves the cache as it was before.
    virtual int SetItem(const std::wstring& section, const std::wstring& key, int value);
    virtual int SetItem(const std::wstring& section, const std::wstring& key, const std::wstring& text);
    virtual std::wstring GetStringItem(const std::wstring& section, const std::wstring& key,
                                       const std::wstring& default_text, int size = 260);
    virtual int GetIntItem(const std::wstring& section, const std::wstring& key, int default_value);
    virtual void EnableNotify(bool enable);
    // Calls every observer, the last appended first, when notification is on.
    virtual void NotifyChange(const std::wstring& section, const std::wstring& key);

    // Owners append their observers at start-up, before other threads use the store.
    std::list<SettingObserver> m_lstObservers;

protected:
    ISettingProvider* m_pProvider = nullptr;

private:
    int WriteThrough(const std::wstring& section, const std::wstring& key, const std::wstring& cache_text,
                     const std::function<int()>& write);
    static std::wstring CacheKey(const std::wstring& section, const std::wstring& key);

    bool m_bCache = true;
    bool m_bNotify = true;
    std::map<std::wstring, std::wstring> m_cache;
    std::mutex m_cacheLock;
};

class CAppSettings : public CAppSettingBase {
public:
    static CAppSettings& GetInstance();

    std::wstring GetBindPath();
    std::wstring GetLastUser();
    std::wstring GetServerAddress();
    std::wstring GetOemLoginLogo();
    std::wstring GetLastUsedDns();
    // Any text of the root section.
    std::wstring GetStringValue(const std::wstring& key);
    int SetStringValue(const std::wstring& key, const std::wstring& text);
    std::wstring GetSyncTimerValue();
    std::wstring GetSyncTimerRepeat();

    // The session token of a remembered user, kept protected for the current user. A value
    // stored in the clear by an older version is returned and protected at once; a protected
    // value that cannot be opened gives an empty text and is discarded from the store.
    std::wstring GetUserToken(const std::wstring& user);
    // Empty: stored as the empty text (sign-out). E_FAIL when the token cannot be protected
    // (nothing is stored then).
    int SetUserToken(const std::wstring& user, const std::wstring& token);
    std::wstring GetUserTokenExpireTime(const std::wstring& user);
    // Removes all that is stored for a remembered user (the "Users\\<user>" key with its token
    // and expiry) and forgets it as the last user. 0; E_FAIL for an empty name or one with a
    // backslash, another provider, or a store that refused.
    int DeleteUser(const std::wstring& user);
    int SetUserTokenExpireTime(const std::wstring& user, const std::wstring& text);

    // Remembered users (subkeys of "Users"), the last user first. 0, or E_FAIL when there is
    // no "Users" key (or the provider is not the registry).
    int GetUserList(std::vector<std::wstring>& users);

    // Writes "UploadSpeed" and "DownloadSpeed" of "Transfer" and notifies once with
    // ("Transfer", "SpeedLimit"); the last write's result.
    int SetSpeedLimit(int upload, int download);

    // "ThreadCounts" default: 3 with more than one processor, else 2.
    static int DefaultThreadCounts();

protected:
    CAppSettings() = default;
};

// Sections and keys of the settings, with the defaults every reader passes.
namespace AppSettingKeys {

constexpr const wchar_t* kRoot = L"";
constexpr const wchar_t* kTransfer = L"Transfer";
constexpr const wchar_t* kSyncTimer = L"SyncTimer";
constexpr const wchar_t* kUsersPrefix = L"Users\\";

constexpr const wchar_t* kBindPath = L"BindPath";
constexpr const wchar_t* kLastUser = L"LastUser";
constexpr const wchar_t* kServerAddress = L"ServerAddress";
constexpr const wchar_t* kServerApiAddress = L"ServerApiAddress";
constexpr const wchar_t* kOemLoginLogo = L"OemLoginLogo";
constexpr const wchar_t* kDefaultDomain = L"default_domain";
constexpr const wchar_t* kDomainName = L"domain_name";
constexpr const wchar_t* kUpdateUrl = L"update_url";
constexpr const wchar_t* kWebSite = L"web_site";
constexpr const wchar_t* kLastUsedDns = L"last_used_dns";
constexpr const wchar_t* kLastLanguage = L"last_language";
constexpr const wchar_t* kDeviceId = L"DeviceId";
constexpr const wchar_t* kDebugOn = L"DebugOn";
constexpr const wchar_t* kApiTimeOut = L"APITimeOut";
constexpr const wchar_t* kDownloadTimeOut = L"DownloadTimeOut";
constexpr const wchar_t* kUploadTimeOut = L"UploadTimeOut";
constexpr const wchar_t* kEnableRecordSnapsht = L"EnableRecordSnapsht";
constexpr const wchar_t* kStartWithSystem = L"StartWithSystem";
constexpr const wchar_t* kShowBallonStartSync = L"ShowBallonStartSync";
constexpr const wchar_t* kShowBallonFinishSync = L"ShowBallonFinishSync";
constexpr const wchar_t* kSyncDirSuffix = L"_sync_dir";  // appended to the account text
constexpr const wchar_t* kThreadCounts = L"ThreadCounts";
constexpr const wchar_t* kUploadSpeed = L"UploadSpeed";
constexpr const wchar_t* kDownloadSpeed = L"DownloadSpeed";
constexpr const wchar_t* kIsLimitSpeed = L"IsLimitSpeed";
constexpr const wchar_t* kSpeedLimit = L"SpeedLimit";  // notification only
constexpr const wchar_t* kIsSetSyncTimer = L"IsSetSyncTimer";
constexpr const wchar_t* kSyncTimerValue = L"SyncTimerValue";
constexpr const wchar_t* kSyncTimerRepeat = L"SyncTimerRepeat";
constexpr const wchar_t* kAutoShutDown = L"AutoShutDown";
constexpr const wchar_t* kToken = L"Token";
constexpr const wchar_t* kTokenExpireTime = L"TokenExpireTime";

constexpr int kDefaultDebugOn = 0;
constexpr int kDefaultApiTimeOut = 60;
constexpr int kDefaultDownloadTimeOut = 120;
constexpr int kDefaultUploadTimeOut = 120;
constexpr int kDefaultEnableRecordSnapsht = 1;
constexpr int kDefaultShowBallonStartSync = 1;
constexpr int kDefaultShowBallonFinishSync = 1;
constexpr int kDefaultUploadSpeed = 0;
constexpr int kDefaultDownloadSpeed = 0;
constexpr int kDefaultIsLimitSpeed = 0;
constexpr int kDefaultIsSetSyncTimer = 1;
constexpr int kDefaultAutoShutDown = 0;
constexpr const wchar_t* kDefaultSyncTimerValue = L"5";

}  // namespace AppSettingKeys
