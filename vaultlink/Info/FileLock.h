#pragma once
// Locks and unlocks a server file and reads its lock state.
#include <cstdint>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API CFileLock {
public:
    // Sent as "status".
    enum ENMU_LOCK_TYPE {
        LOCK_TYPE_UNLOCK = 0,
        LOCK_TYPE_LOCK = 1,
    };

    CFileLock(std::uint64_t xid, const std::string& token);

    // True when the service answered code 0.
    bool ExcuteLock(ENMU_LOCK_TYPE type);
    // True when the lock record was read (GetLockInfo then tells whether the file is locked);
    // false when it could not be read: GetLastResult gives the reason.
    bool IsFileLocked();
    // False when the lock time is 0 (not locked; outputs untouched).
    bool GetLockInfo(std::uint64_t& ownerXid, std::uint64_t& lockTime) const;
    const std::wstring& GetLockUsrName() const { return m_ownerName; }
    const std::string& GetStdResult() const { return m_result; }
    // Result of the last call: 0, a transport or service code, or 14 for a reply whose data
    // cannot be interpreted.
    ErrorNo GetLastResult() const { return m_lastResult; }

private:
    std::uint64_t m_xid;
    std::string m_token;
    std::uint64_t m_ownerXid = 0;
    std::uint64_t m_lockTime = 0;
    std::wstring m_ownerName;
    std::string m_result;
    ErrorNo m_lastResult = Err_None;
};
