#pragma once
// The module of libCorvext64.so: its exports, its object map and its registration.
#include <cstdint>

#include "platform/com.h"
#include "platform/guid.h"
#include "platform/shell_ext.h"

#define CORVEXT_EXPORT extern "C" __attribute__((visibility("default")))

CORVEXT_EXPORT HRESULT DllCanUnloadNow();
CORVEXT_EXPORT HRESULT DllGetClassObject(const platform::Guid& clsid, const platform::Guid& iid, void** object);
CORVEXT_EXPORT HRESULT DllRegisterServer();
CORVEXT_EXPORT HRESULT DllUnregisterServer();
CORVEXT_EXPORT HRESULT DllInstall(bool install, const wchar_t* command_line);
// The file manager has no file-operation table to patch: it hands its file-operation object
// here and uses the hooked one.
CORVEXT_EXPORT HRESULT CorvextHookFileOperation(platform::shellext::IFileOperation* inner,
                                                platform::shellext::IFileOperation** hooked);

// The sync directory as Corvane answers it, into buffer (size characters with the terminator);
// the file manager's module keeps it for a while instead of asking before every item.
CORVEXT_EXPORT HRESULT CorvextGetSyncPath(wchar_t* buffer, std::uint32_t size);

// The file manager's module attaches: this process is the file manager, whose change notices
// go to handler; the plug-in's pipe service starts now (outside any loader lock).
CORVEXT_EXPORT HRESULT CorvextAttachFileManager(void (*handler)(const wchar_t* path));

namespace corvext {

// Whether the process that loaded the module is the file manager ("nautilus", any case).
bool HostIsFileManager();

}  // namespace corvext
