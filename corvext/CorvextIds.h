/*
 * Declares the identifiers that class creation, the registry scripts and QueryInterface have to
 * agree on, together with the fixed display texts.
 */
#pragma once
// Identifiers and fixed texts of the plug-in's classes.
#include "platform/guid.h"

namespace corvext {

extern const platform::Guid kAppId;
// Written as the TypeLib value of each class script and as the type library's own key.
extern const platform::Guid kLibId;

extern const platform::Guid CLSID_ContextMenuImpl;
extern const platform::Guid CLSID_KCopyHook;
extern const platform::Guid CLSID_ConflictIcon;
extern const platform::Guid CLSID_FailedSyncIcon;
extern const platform::Guid CLSID_FileLockedIcon;
extern const platform::Guid CLSID_PauseSyncIcon;
extern const platform::Guid CLSID_ForbidSyncIcon;
extern const platform::Guid CLSID_SyncedIcon;
extern const platform::Guid CLSID_SyncingIcon;
extern const platform::Guid CLSID_PrivateShellFolderImpl;
extern const platform::Guid CLSID_ShellFolderImpl;

// Accepted by the objects in addition to the shell's standard interface identifiers.
extern const platform::Guid IID_IContextMenuImpl;
extern const platform::Guid IID_IKCopyHook;
extern const platform::Guid IID_IShellFolderImpl;
extern const platform::Guid IID_IPrivateShellFolderImpl;

// Caption of the menu entry and title of the copy hook's balloon.
constexpr wchar_t kProductTitle[] = L"澜舟企业云盘同步版";
constexpr wchar_t kCompanyFolderName[] = L"澜舟企业云盘-公司文件";
constexpr wchar_t kPersonalFolderName[] = L"澜舟企业云盘-个人文件";

}  // namespace corvext
