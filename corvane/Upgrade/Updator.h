#pragma once
// The update check: asks the deployment's update site for a newer Corvane, downloads its index
// and package into the local folder, unpacks them and checks the installer (MD5 and signature).
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Result codes of a check.
constexpr int TELMOR_UPGRADE_READY = 0;
constexpr int TELMOR_NO_UPDATE = 9104;
constexpr int TELMOR_UPGRADE_FAILED = 9101;
constexpr int TELMOR_INDEX_VALUE_MISSING = 9102;
constexpr int TELMOR_UNPACK_FAILED = 10;

// The steps of one check.
class CRenovo {
public:
    // installer_name: the installer's file name in local_folder (which ends with "/").
    static int Upgrade(const std::string& update_url, const std::string& domain_id, const std::string& domain_name,
                       const std::wstring& local_folder, const std::string& user_name,
                       const std::string& current_version, std::wstring& installer_name, std::string& upgrade_info,
                       std::string& latest_version);
    static int GetAssignSvrUrl_JsonReply(const std::string& update_url, const std::string& current_version,
                                         const std::string& domain_id, const std::string& domain_name,
                                         const std::string& user_name, std::string& package_url,
                                         std::string& upgrade_info, std::string& latest_version);
    static int GetSettingIndexFile(const std::string& package_url, const std::wstring& local_folder,
                                   std::wstring& index_path);
    static int _GetUpgradeSettingFile(const std::string& url, const std::wstring& local_path);
    static int GetProfileByKeyFromSettingFile(const std::wstring& section, const std::wstring& key,
                                              std::string& value, const std::wstring& file);
    // Writes the entries into folder; 10 when the zip cannot be read, holds other than one or
    // two entries, or an entry is not a plain file name of the folder.
    static int UnzipPackage(const std::wstring& folder, const std::wstring& zip_path);

    // The check request: the values percent-encoded.
    static std::string BuildCheckUrl(const std::string& update_url, const std::string& current_version,
                                     const std::string& user_name, const std::string& domain_id,
                                     const std::string& domain_name);
    // Dotted versions compared piece by piece (numbers as numbers, other text ignoring A-Z
    // case; missing pieces count as 0): <0, 0 or >0.
    static int CompareVersions(const std::string& a, const std::string& b);
};

class CUpdator {
public:
    using ResultCallback = std::function<void(int code, const std::string& installer_path)>;

    static CUpdator& GetInstance();
    ~CUpdator();

    // Inputs, filled by the controller before a start.
    ResultCallback callback;
    std::wstring local_folder;
    std::string user_name;
    std::string current_version;
    std::int64_t domain_id = 0;

    // Results (read after the callback).
    std::string latest_version;
    std::string upgrade_info;
    std::string installer_path;

    // Starts a check on a thread of its own.
    void Start();
    // Waits for the threads of every check started so far.
    void Join();

    static unsigned UpgradeThreadProc(CUpdator* updator);
    void _onUpgrade();
    static std::wstring FormatNewVersionPrompt(const CUpdator& updator);

private:
    CUpdator() = default;

    std::mutex lock_;  // one check at a time
    std::mutex threads_lock_;
    std::vector<std::thread> threads_;
};

// Checks the installer's signature again and starts it with "/update" (an argument vector, no
// shell); false, with the reason logged, when it is not signed or does not start.
bool StartVerifiedInstaller(const std::string& installer_path);
