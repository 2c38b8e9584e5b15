#pragma once
// The context menu of one item of the sync directory's spaces: history, link, share members
// and the lock commands, each decided by and sent to Corvane.
#include <cstdint>

#include "platform/com.h"

namespace corvext {

enum MenuCommandKind : std::uint32_t {
    kCmdShareMembers = 0,
    kCmdHistory = 2,
    kCmdLock = 3,
    kCmdUnlock = 4,
    kCmdLockInfo = 5,
    kCmdPublishLink = 6,
};

// Texts of the string table by id; "字符串加载失败" for an unknown id.
const wchar_t* LoadMenuText(int id);

HRESULT CreateContextMenu(platform::com::IUnknownBase** object);

}  // namespace corvext
