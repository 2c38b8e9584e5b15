#pragma once
// Library-wide settings of Vaultlink, filled by the host program and read by every request.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "vaultlink/VaultlinkApi.h"

namespace KAesFileZQ3 {

// Per-user transfer key record (key handshake result).
struct UsrEncryptKeyInfo_t {
    std::string clientKey;
    std::uint64_t clientTime = 0;
    std::uint64_t xid = 0;
    std::uint64_t domainId = 0;
    std::uint64_t userId = 0;
    std::string serverKey;
};

}  // namespace KAesFileZQ3

// Settings are written by the host and the key handshake while request and block threads read
// them: every read hands out a copy taken under the lock.
class VAULTLINK_API GLobalData {
public:
    static GLobalData& GetInstance();

    GLobalData();
    GLobalData(const GLobalData& other);
    GLobalData& operator=(const GLobalData& other);
    ~GLobalData() = default;

    // Fixes the hosts once; refused while already set or when a block host is empty.
    void InitGlobalData(bool https, const std::string& apiHost, const std::string& uploadHost,
                        const std::string& downloadHost);
    void Reset();

    void SetApiAddress(const std::string& host);
    void SetBlockHost(const std::string& host);
    void SetCertPath(const std::string& cert);
    void SetUseHttps(bool https);
    void SetCacheDir(const std::wstring& dir);
    void SetUserAgent(const std::string& agent);
    void SetCrytoType(int type);
    void setUploadBandWidth(std::uint32_t kbps);
    void setDownLoadBandWidth(std::uint32_t kbps);
    void SetEnableDebugLog(bool on);
    void SetEnableDependLog(bool on);
    void SetBreakTry(bool on);
    // While set, every request of the library ends at once with 8 (Err_UserCancel): one about
    // to start sends nothing, a running one is aborted, whatever phase it is in.
    void SetStopRequests(bool on);
    void SetPushServAddr(const std::string& addr);
    void SetPushDeviceId(const std::string& id);
    void SetEncryptKeyInfo(std::uint64_t time, const std::string& clientKey, std::uint64_t xid,
                           std::uint64_t domainId, const std::string& serverKey);
    // Seconds; values below 30 become 30.
    void SetDefaultTimeOut(std::uint32_t download, std::uint32_t upload, std::uint32_t api);

    std::string GetApiHost() const;
    std::string GetDownloadHost() const;
    std::string GetUploadHost() const;
    // The CA certificate: PEM text (or the path of a PEM file).
    std::string GetCertFile() const;
    std::string GetUserAgent() const;
    std::string GetPushDeviceId() const;
    std::wstring GetCacheDir() const;
    bool IsUseHttps() const;
    int GetCrytoType() const;
    std::uint32_t GetUploadBandWidth() const { return m_uploadBandWidth.load(); }
    std::uint32_t GetDownLoadBandWidth() const { return m_downloadBandWidth.load(); }
    bool EnableDebugLog() const { return m_debugLog.load(); }
    bool is_dependRelationLogOn() const { return m_dependLog.load(); }
    bool IsBreakTry() const { return m_breakTry.load(); }
    bool IsStopRequests() const { return m_stopRequests.load(); }
    KAesFileZQ3::UsrEncryptKeyInfo_t GetEncryptKeyInfo() const;
    std::uint32_t GetDefaultDownloadTimeOut() const;
    std::uint32_t GetDefaultUploadTimeOut() const;
    std::uint32_t GetDefaultAPITimeOut() const;
    std::string GetPushServAddr() const;

    // Waits ms milliseconds in slices of at most 5 ms; false when the break-try flag or the
    // stop of requests cut it short.
    bool sleep(std::uint32_t ms);

    static std::atomic<bool> m_bIntalized;

private:
    template <class T>
    T Copy(const T& member) const {
        std::lock_guard<std::mutex> lock(m_lock);
        return member;
    }

    mutable std::mutex m_lock;  // guards every member below that is not atomic
    std::string m_apiHost;
    std::string m_downloadHost;
    std::string m_uploadHost;
    std::string m_cert;
    std::string m_userAgent;
    std::string m_pushDeviceId;
    std::wstring m_cacheDir;
    bool m_useHttps = false;
    int m_cryptoType = 0;
    std::atomic<std::uint32_t> m_uploadBandWidth{0xFFFFFFFFu};
    std::atomic<std::uint32_t> m_downloadBandWidth{0xFFFFFFFFu};
    std::atomic<bool> m_debugLog{false};
    std::atomic<bool> m_dependLog{false};
    std::atomic<bool> m_breakTry{false};
    std::atomic<bool> m_stopRequests{false};
    KAesFileZQ3::UsrEncryptKeyInfo_t m_keyInfo;
    std::uint32_t m_downloadTimeOut = 120;
    std::uint32_t m_uploadTimeOut = 120;
    std::uint32_t m_apiTimeOut = 60;
    std::string m_pushServAddr;
};
