#pragma once
// Moves one server item into another folder.
#include <cstdint>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API MoveNetDiskItem {
public:
    MoveNetDiskItem(std::uint64_t srcXid, std::uint64_t dstParentXid, const std::string& token);

    // share: the item lies in the shared space (else the personal one).
    ErrorNo Excute(bool share);
    const std::string& GetStdResult() const { return m_result; }

private:
    std::string m_token;
    std::uint64_t m_srcXid;
    std::uint64_t m_dstParentXid;
    std::string m_result;
};
