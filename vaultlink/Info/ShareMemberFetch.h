#pragma once
// The role list of a folder of the shared space.
#include <cstdint>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API ShareMemberFetch {
public:
    // On 0 the role list text holds the reply's "data" as indented JSON text; it is empty
    // after a failure.
    ErrorNo GetDirShareRoleListInfo(std::uint64_t xid, const std::string& token);

    std::string m_strRoleListInfo;
};
