#pragma once
// Gives a server item a new name.
#include <cstdint>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API CReNameNetDiskItem {
public:
    // newName: UTF-8.
    CReNameNetDiskItem(const std::string& newName, std::uint64_t xid, const std::string& token);

    // 0 with the item's new operation version; 14 when the reply's version cannot be read.
    ErrorNo Excute(bool bIsShareSpace);
    // The item's operation version after a successful rename; -1 before (and after failures).
    std::int64_t GetOpVer() const { return opVer; }
    const std::string& GetStdResult() const { return m_strResult; }

private:
    std::string m_strResult;
    std::string m_token;
    std::string m_newName;
    std::uint64_t m_xid;
    std::int64_t opVer = -1;
};
