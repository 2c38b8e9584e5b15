#pragma once
// Checks on item names that come from the service before they become parts of local paths.
#include <string>

#include "vaultlink/VaultlinkApi.h"

namespace ServerName {

// True when a UTF-8 name may become one local path component: valid UTF-8, not empty, not
// "." or "..", and free of "/", "\\", the characters Windows forbids (<>:"|?*) and control
// characters.
VAULTLINK_API bool IsSyncableName(const std::string& utf8);

}  // namespace ServerName
