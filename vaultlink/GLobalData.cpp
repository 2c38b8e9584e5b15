/*
 * Holds the process-wide settings that the host program and the key handshake write while request
 * threads read them. Strings, time limits and the key record sit behind one mutex per object:
 * setters write under it and getters return copies made under it, so no caller keeps a reference
 * into shared state. Bandwidths and switches are atomics that need no lock, which lets the sliced
 * wait at the end poll its stop flags cheaply. The hosts are fixed once by the initialiser, which
 * refuses further calls until a reset, though the single setters can still change them at any
 * time.
 */
#include "vaultlink/GLobalData.h"

#include <algorithm>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "platform/clock.h"
#include "platform/module.h"

// Static, so it is shared by every instance and not part of a copy: once one object is
// initialised, InitGlobalData refuses on any other until Reset.
std::atomic<bool> GLobalData::m_bIntalized{false};

namespace {

// Folder of this library's own file + "cache/".
std::wstring DefaultCacheDir() {
    // The function's own address identifies the module that contains this code, which can be a
    // shared library and not the main executable.
    std::string path = platform::ModulePathOfAddress(reinterpret_cast<const void*>(&DefaultCacheDir));
    std::string::size_type slash = path.find_last_of('/');
    // Keeps the slash, so "/opt/x/lib.so" gives "/opt/x/cache/". A path without a slash gives the
    // relative "cache/".
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return Utf8ToUnicode(dir + "cache/");
}

}  // namespace

GLobalData& GLobalData::GetInstance() {
    // A function-local static is built on the first call, and the language makes that safe when
    // several threads arrive together.
    static GLobalData instance;
    return instance;
}

GLobalData::GLobalData() : m_cacheDir(DefaultCacheDir()) {}

// The mutex can't be copied, so the members start from their defaults and the assignment then
// fills them under the locks.
GLobalData::GLobalData(const GLobalData& other) { *this = other; }

GLobalData& GLobalData::operator=(const GLobalData& other) {
    // Needed before locking: for self-assignment the next line would lock the same non-recursive
    // mutex twice.
    if (this == &other) return *this;
    // Takes both mutexes with deadlock avoidance, so a = b and b = a may run at the same time in
    // two threads.
    std::scoped_lock lock(m_lock, other.m_lock);
    m_apiHost = other.m_apiHost;
    m_downloadHost = other.m_downloadHost;
    m_uploadHost = other.m_uploadHost;
    m_cert = other.m_cert;
    m_userAgent = other.m_userAgent;
    m_pushDeviceId = other.m_pushDeviceId;
    m_cacheDir = other.m_cacheDir;
    m_useHttps = other.m_useHttps;
    m_cryptoType = other.m_cryptoType;
    // Atomics have no copy assignment from another atomic, so each value is loaded and then
    // stored.
    m_uploadBandWidth = other.m_uploadBandWidth.load();
    m_downloadBandWidth = other.m_downloadBandWidth.load();
    m_debugLog = other.m_debugLog.load();
    m_dependLog = other.m_dependLog.load();
    m_breakTry = other.m_breakTry.load();
    m_stopRequests = other.m_stopRequests.load();
    m_keyInfo = other.m_keyInfo;
    m_downloadTimeOut = other.m_downloadTimeOut;
    m_uploadTimeOut = other.m_uploadTimeOut;
    m_apiTimeOut = other.m_apiTimeOut;
    m_pushServAddr = other.m_pushServAddr;
    return *this;
}

void GLobalData::InitGlobalData(bool https, const std::string& apiHost, const std::string& uploadHost,
                                const std::string& downloadHost) {
    LogTools::WriteLogA("GLobalData::InitGlobalData进入");
    // The flag is tested and set under the same lock, so of two simultaneous callers on one object
    // only one sets the hosts. The mutex isn't recursive: call no locking getter or setter of this
    // object before unlocking.
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_bIntalized) {
        lock.unlock();
        LogTools::WriteLogA("GLobalData::InitGlobalData返回，GLobalData::m_bIntalized == true");
        return;
    }
    // Only the two block hosts are required. An empty API host is accepted and can be supplied
    // later through SetApiAddress.
    if (uploadHost.empty() || downloadHost.empty()) {
        lock.unlock();
        LogTools::WriteLogA("InitGlobalDatas输入上传或下载快地址为空！");
        return;
    }
    m_useHttps = https;
    m_apiHost = apiHost;
    // Drops one trailing line feed at most: "host\n" becomes "host", while "host\n\n" keeps one.
    if (!m_apiHost.empty() && m_apiHost.back() == '\n') m_apiHost.pop_back();
    m_uploadHost = uploadHost;
    m_downloadHost = downloadHost;
    m_bIntalized = true;
    // Copied while locked, because the log line below runs after the unlock, when another thread
    // may already be changing the member.
    const std::string api = m_apiHost;
    lock.unlock();
    LogTools::WriteLogA("GLobalData: ureHttps:%d,APiHost=%s,uploadhost=%s,downloadhost=%s", https ? 1 : 0,
                        api.c_str(), uploadHost.c_str(), downloadHost.c_str());
}

// Reopens InitGlobalData. Of the key record only the server key is cleared; client key, ids, user
// agent, cache folder, time limits and the atomic switches keep their values.
void GLobalData::Reset() {
    LogTools::WriteLogA("GLobalData::Reset方法调用，重置全局设置");
    std::lock_guard<std::mutex> lock(m_lock);
    m_bIntalized = false;
    m_downloadHost.clear();
    m_uploadHost.clear();
    m_apiHost.clear();
    m_useHttps = false;
    m_cert.clear();
    m_keyInfo.serverKey.clear();
}

void GLobalData::SetApiAddress(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_apiHost = host;
}

// Uploads and downloads get the same host, and the initialised flag is neither checked nor
// changed.
void GLobalData::SetBlockHost(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_downloadHost = host;
    m_uploadHost = host;
}

void GLobalData::SetCertPath(const std::string& cert) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_cert = cert;
}

void GLobalData::SetUseHttps(bool https) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_useHttps = https;
}

void GLobalData::SetCacheDir(const std::wstring& dir) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Stored as given, with no separator added; the default value ends in a slash.
        m_cacheDir = dir;
    }
    LogTools::WriteLogA("设置缓存目录为：%s", UnicodeToUtf8(dir).c_str());
}

void GLobalData::SetUserAgent(const std::string& agent) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_userAgent = agent;
    }
    LogTools::WriteLogA("GLobalData::SetUserAgent方法调用，设置userAgent=%s", agent.c_str());
}

void GLobalData::SetCrytoType(int type) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_cryptoType = type;
}

void GLobalData::setUploadBandWidth(std::uint32_t kbps) { m_uploadBandWidth = kbps; }
void GLobalData::setDownLoadBandWidth(std::uint32_t kbps) { m_downloadBandWidth = kbps; }
void GLobalData::SetEnableDebugLog(bool on) { m_debugLog = on; }
void GLobalData::SetEnableDependLog(bool on) { m_dependLog = on; }
void GLobalData::SetBreakTry(bool on) { m_breakTry = on; }
void GLobalData::SetStopRequests(bool on) { m_stopRequests = on; }

void GLobalData::SetPushServAddr(const std::string& addr) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pushServAddr = addr;
}

void GLobalData::SetPushDeviceId(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pushDeviceId = id;
}

// The whole record is written under one lock, so GetEncryptKeyInfo never returns a mix of old and
// new keys.
void GLobalData::SetEncryptKeyInfo(std::uint64_t time, const std::string& clientKey, std::uint64_t xid,
                                   std::uint64_t domainId, const std::string& serverKey) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_keyInfo.clientTime = time;
    m_keyInfo.clientKey = clientKey;
    m_keyInfo.xid = xid;
    // The user id is not a separate input: it always equals xid here.
    m_keyInfo.userId = xid;
    m_keyInfo.domainId = domainId;
    m_keyInfo.serverKey = serverKey;
}

void GLobalData::SetDefaultTimeOut(std::uint32_t download, std::uint32_t upload, std::uint32_t api) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Zero does not mean "keep the present value": (0, 45, 10) stores 30, 45 and 30.
    m_downloadTimeOut = std::max<std::uint32_t>(download, 30);
    m_uploadTimeOut = std::max<std::uint32_t>(upload, 30);
    m_apiTimeOut = std::max<std::uint32_t>(api, 30);
}

// Each getter locks separately, so two calls in a row may straddle a setter and return values from
// different moments.
std::string GLobalData::GetApiHost() const { return Copy(m_apiHost); }
std::string GLobalData::GetDownloadHost() const { return Copy(m_downloadHost); }
std::string GLobalData::GetUploadHost() const { return Copy(m_uploadHost); }
std::string GLobalData::GetCertFile() const { return Copy(m_cert); }
std::string GLobalData::GetUserAgent() const { return Copy(m_userAgent); }
std::string GLobalData::GetPushDeviceId() const { return Copy(m_pushDeviceId); }
std::wstring GLobalData::GetCacheDir() const { return Copy(m_cacheDir); }
bool GLobalData::IsUseHttps() const { return Copy(m_useHttps); }
int GLobalData::GetCrytoType() const { return Copy(m_cryptoType); }
KAesFileZQ3::UsrEncryptKeyInfo_t GLobalData::GetEncryptKeyInfo() const { return Copy(m_keyInfo); }
std::uint32_t GLobalData::GetDefaultDownloadTimeOut() const { return Copy(m_downloadTimeOut); }
std::uint32_t GLobalData::GetDefaultUploadTimeOut() const { return Copy(m_uploadTimeOut); }
std::uint32_t GLobalData::GetDefaultAPITimeOut() const { return Copy(m_apiTimeOut); }
std::string GLobalData::GetPushServAddr() const { return Copy(m_pushServAddr); }

bool GLobalData::sleep(std::uint32_t ms) {
    const std::uint32_t kSlice = 5;
    // Waits this short are slept whole and report true without looking at the flags.
    if (ms <= kSlice) {
        platform::SleepMs(ms);
        return true;
    }
    std::uint32_t elapsed = 0;
    while (elapsed < ms) {
        // The last slice is cut to the remainder, so 12 ms is slept as 5, 5 and 2 and elapsed
        // never passes ms.
        std::uint32_t slice = std::min(kSlice, ms - elapsed);
        platform::SleepMs(slice);
        elapsed += slice;
        // The flags are read after a slice, so one already set still costs 5 ms. Completion is
        // tested first, so a flag raised during the last slice still yields true.
        if (elapsed >= ms || m_breakTry.load() || m_stopRequests.load()) break;
    }
    return elapsed >= ms;
}
