/*
 * Holds plain strings that are stored exactly as set: nothing is checked, and no folder is derived
 * from the sync root, so each one has to be set by itself. Paths are wide strings and the other
 * values narrow ones. There is no lock, so values are to be set before other threads read them.
 */
#pragma once
// Identity of the client and the layout of its sync folder.
#include <string>

#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API ClientContext {
public:
    static ClientContext& GetInstance();

    // Construction and copying are open, so a caller can hold a separate instance; a copy does not
    // follow later changes to the shared one.
    ClientContext() = default;
    ClientContext(const ClientContext&) = default;
    ClientContext& operator=(const ClientContext&) = default;
    ~ClientContext() = default;

    void set_modulePath(const std::wstring& v) { m_modulePath = v; }
    void set_clientName(const std::string& v) { m_clientName = v; }
    void set_clientVersion(const std::string& v) { m_clientVersion = v; }
    void set_deviceId(const std::string& v) { m_deviceId = v; }
    void set_channel(const std::string& v) { m_channel = v; }
    void set_os_version(const std::string& v) { m_osVersion = v; }
    void set_sync_dir_root(const std::wstring& v) { m_syncDirRoot = v; }
    void set_sync_dir_public(const std::wstring& v) { m_syncDirPublic = v; }
    void set_sync_dir_private(const std::wstring& v) { m_syncDirPrivate = v; }
    void set_sync_dir_cache(const std::wstring& v) { m_syncDirCache = v; }

    // The getters return references into the object: a later set changes what the reference shows,
    // so copy the string to keep a value.
    const std::wstring& modulePath() const { return m_modulePath; }
    const std::string& clientName() const { return m_clientName; }
    const std::string& clientVersion() const { return m_clientVersion; }
    const std::string& deviceId() const { return m_deviceId; }
    const std::string& channel() const { return m_channel; }
    const std::string& os_version() const { return m_osVersion; }
    const std::wstring& sync_dir_root() const { return m_syncDirRoot; }
    const std::wstring& sync_dir_public() const { return m_syncDirPublic; }
    const std::wstring& sync_dir_private() const { return m_syncDirPrivate; }
    const std::wstring& sync_dir_cache() const { return m_syncDirCache; }

private:
    std::wstring m_modulePath;
    std::string m_clientName;
    std::string m_clientVersion;
    std::string m_deviceId;
    std::string m_channel;
    std::string m_osVersion;
    std::wstring m_syncDirRoot;
    std::wstring m_syncDirPublic;
    std::wstring m_syncDirPrivate;
    std::wstring m_syncDirCache;
};
