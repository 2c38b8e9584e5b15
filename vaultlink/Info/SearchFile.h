#pragma once
// Finds a folder by name directly under a server folder.
#include <cstdint>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API CSearchFile {
public:
    // name in the system code page.
    CSearchFile(const std::string& token, std::uint64_t parentXid, const std::string& name);

    // 0 with the first folder of that name (both outputs 0 when none matches); the service's
    // code when it refused; a transport code; 13/14 for a reply that cannot be interpreted.
    ErrorNo Excute(std::uint64_t& xid, std::uint64_t& fileVersion);

private:
    std::string m_token;
    std::string m_name;
    std::uint64_t m_parentXid;
};
