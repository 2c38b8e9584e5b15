/*
 * Construct it with the items, the target folder and the token, call Excute, then read the raw
 * reply through GetStdResult, which is empty before that call.
 */
#pragma once
// Moves several server items into one folder in one call.
#include <cstdint>
#include <list>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API BatchMoveNetDiskItem {
public:
    BatchMoveNetDiskItem(std::list<std::uint64_t> xids, std::uint64_t dstXid, const std::string& token);

    ErrorNo Excute(bool bIsShareSpace);
    const std::string& GetStdResult() const { return m_strResult; }

private:
    std::string m_token;
    std::list<std::uint64_t> xids;
    std::uint64_t dstXid;
    std::string m_strResult;
};
