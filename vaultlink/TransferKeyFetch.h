#pragma once
// The transfer-key handshake: sends a fresh client key and stores the service's key text with
// the user's ids as the transfer-key record of GLobalData.
#include <cstdint>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API TransferKeyFetch {
public:
    TransferKeyFetch(std::uint64_t user_xid, std::uint64_t domain_id) : m_xid(user_xid), m_domainId(domain_id) {}

    // 0 with the record stored; otherwise the request's result (14 for a reply without a key
    // text), the earlier record kept.
    ErrorNo FetAndSaveKey(const std::string& token);

    // The reply of the last call; the key text in it is masked.
    const std::string& GetReplyText() const { return m_replyText; }

private:
    std::uint64_t m_xid = 0;
    std::uint64_t m_domainId = 0;
    std::string m_replyText;
};
