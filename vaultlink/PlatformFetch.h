#pragma once
// The deployment's platform configuration, read over plain HTTP from a server address.
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API PlatformFetch {
public:
    PlatformFetch() = default;

    // serverAddress: "//" + host name [+ ":" + port]. 0 with the members filled; 9 when the URL
    // does not fit; a transport code; 14 for a reply that cannot be interpreted. The members
    // keep their earlier values on every failure. A server address once answered with HTTPS
    // on stays on HTTPS (remembered in the user's registry store).
    ErrorNo ExcuteGetInfo(const std::string& serverAddress);

    std::string m_result;  // the whole reply of the last successful call
    std::string sitename;  // system code page
    std::string api_server;
    std::string media_server;
    std::string windows_logo;
    std::string web_server;
    std::string default_domain_ident;   // system code page; empty unless product_type is 1
    std::string windowssync_updateurl;  // system code page
    bool default_domain_enabled = false;
};
