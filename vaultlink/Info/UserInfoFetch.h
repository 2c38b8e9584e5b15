#pragma once
// The signed-in user's account record and space use.
#include <cstdint>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API UserInfoFetch {
public:
    UserInfoFetch() = default;

    // Fills out from the account record on 0; out stays untouched on any failure (14 when the
    // reply's data cannot be interpreted). The third argument is not used.
    ErrorNo GetUserInfo(UserInfo& out, const std::string& token, const std::string& unused);
};

class VAULTLINK_API CUsrSpcaeInfo {
public:
    CUsrSpcaeInfo(std::uint64_t xid, const std::string& token);

    // Quota and use in bytes on 0; outputs untouched otherwise (5 for a reply that does not
    // parse, 14 for numbers of the wrong kind).
    ErrorNo GetSpaceInfo(std::uint64_t& quota, std::uint64_t& used);

private:
    std::uint64_t m_xid;
    std::string m_token;
    std::int64_t m_quota = 0;
    std::int64_t m_used = 0;
};
