#pragma once
// The plug-in's own pipe service inside the file manager: folder actions for Corvane, the
// shared-root switch and the sidebar entries' targets.
#include "platform/com.h"

namespace corvext {

constexpr wchar_t kCorvextPipe[] = L"_rpcfrm_pipname_Corvext";

// Starts the service once per process; later calls only log.
void StartRpcService();
// Whether the service's threads run (the module then stays loaded).
bool RpcServiceStarted();

// Who hears "/moravo/ShellChangeNotify" (the file manager's module): a path whose items' overlays
// may have changed. Called on a service thread.
using ChangeHandler = void (*)(const wchar_t* path);
void SetChangeHandler(ChangeHandler handler);

}  // namespace corvext
