#pragma once
// Archive (delete) of server items: one item, or several in one call.
#include <cstdint>
#include <string>
#include <vector>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API CDeleteNetDiskItem {
public:
    // opVer: the operation version the caller knows, -1 when it knows none (then not sent).
    CDeleteNetDiskItem(std::uint64_t xid, const std::string& token, std::int64_t opVer);

    ErrorNo Excute(bool bIsShareSpace);
    const std::string& GetStdResult() const { return m_strResult; }

private:
    std::string m_strResult;
    std::string m_token;
    std::uint64_t m_xid;
    std::int64_t m_opVer;
};

class VAULTLINK_API CBatchDeleteNetDiskItem {
public:
    // opVers[i] belongs to xids[i].
    CBatchDeleteNetDiskItem(const std::string& token, const std::vector<std::uint64_t>& xids,
                            const std::vector<std::int64_t>& opVers);

    // 0 without a request when there is nothing to archive; 9 without a request when the two
    // lists differ in length (no item is left out silently); else the request's result.
    ErrorNo Excute(bool bIsShareSpace);
    const std::string& GetStdResult() const { return m_strResult; }

private:
    std::string m_strResult;
    std::string m_token;
    std::vector<std::uint64_t> xids;
    std::vector<std::int64_t> opVers;
};
