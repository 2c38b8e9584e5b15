/*
 * Runs an RPC service inside the host process, through which a client can fetch folder actions,
 * set a switch, retarget two namespace entries and report a changed path. StartRpcService does the
 * whole startup under one lock: create the framework, register the handlers, then open the pipe.
 * The handlers run on service threads, so what they share with the rest of the process here, the
 * change handler, is an atomic.
 */
#include "corvext/ShellExtRpcServer.h"

#include <atomic>
#include <mutex>

#include "common/LogTools.h"
#include "common/RpcFrm/RPCFramework.h"
#include "common/SysHelp.h"
#include "corvext/CopyHook.h"
#include "corvext/NamespaceFolders.h"

namespace corvext {

namespace {

std::mutex g_startLock;
// Held to the end of the process: the server is never stopped.
IRPCFrm* g_server = nullptr;
// Atomic so that RpcServiceStarted can answer without waiting for g_startLock, which is held
// through the whole startup.
std::atomic<bool> g_started{false};
std::atomic<ChangeHandler> g_changeHandler{nullptr};

HRESULT OnGetFolderActionInfo(RpcParamStream& stream, void*) {
    const std::string bytes = TakeFolderActions();
    // With nothing to report the stream is left as it is and the call still succeeds.
    if (!bytes.empty()) stream.Append(bytes.data(), bytes.size());
    return S_OK;
}

HRESULT OnSetPrtEnableChange(RpcParamStream& stream, void*) {
    // Read only to step past the leading integer; without it that integer would be taken for the
    // switch value.
    stream.ReadUInt32();
    const std::uint32_t value = stream.ReadUInt32();
    // Exactly 1 switches on; 0, 2 or another value switches off.
    SetPrtEnableChange(value == 1);
    return S_OK;
}

HRESULT OnUpdateVirtualDisk(RpcParamStream& stream, void*) {
    stream.ReadUInt32();
    const std::wstring sync = stream.ReadWString();
    // An empty sync directory names no space: nothing is pointed anywhere.
    if (sync.empty()) return S_OK;
    // Joined without adding a separator, so the client must send one at the end: "/home/u/Sync/"
    // gives "/home/u/Sync/public_box/".
    UpdateNamespaceTarget(sync + L"public_box/", true);
    UpdateNamespaceTarget(sync + L"private_box/", false);
    return S_OK;
}

// The shell's change notice: the items at and below the path are asked again.
HRESULT OnShellChangeNotify(RpcParamStream& stream, void*) {
    stream.ReadUInt32();
    const std::wstring path = stream.ReadWString();
    // Loaded once, so the pointer tested is the pointer called even if SetChangeHandler replaces
    // it in between.
    const ChangeHandler handler = g_changeHandler.load();
    if (!handler) return S_FALSE;
    // The pointer is good only during this call; a handler that defers its work must copy the
    // text.
    handler(path.c_str());
    return S_OK;
}

HRESULT RegisterMethods(IRPCFrm* server) {
    struct Entry {
        const wchar_t* name;
        HRESULT (*handler)(RpcParamStream&, void*);
    };
    static const Entry kMethods[] = {{L"/moravo/GetFolderActionInfo", OnGetFolderActionInfo},
                                     {L"/moravo/SetPrtEnableChange", OnSetPrtEnableChange},
                                     {L"/moravo/UpdateVirtualDisk", OnUpdateVirtualDisk},
                                     {L"/moravo/ShellChangeNotify", OnShellChangeNotify}};
    HRESULT hr = S_OK;
    for (const auto& m : kMethods) {
        hr = server->Register(1, m.name, m.handler, &g_server);
        if (hr < 0)
            LogTools::WriteLogW(L"注册RPC方法【%ls】失败:%ls", m.name, SysHelp::FormatErrorCode(hr).c_str());
    }
    return hr;
}

HRESULT Start(IRPCFrm** holder) {
    HRESULT hr = CRPCFramework::CreateInstance(holder);
    if (hr < 0) return hr;
    hr = (*holder)->Init();
    if (hr < 0) {
        LogTools::WriteLogW(L"ERROR_CHECK_COM: hr = %x MSG: %ls", static_cast<unsigned>(hr),
                            L"Init RPC Server Frame Failed!");
        return hr;
    }
    // Methods go in before the pipe opens: the framework takes no registration once serving.
    hr = RegisterMethods(*holder);
    if (hr < 0) return hr;
    return (*holder)->Start(kCorvextPipe);
}

}  // namespace

void StartRpcService() {
    LogTools::WriteLogA("开启RPC服务");
    std::lock_guard<std::mutex> lock(g_startLock);
    // Tested under the lock, so two threads arriving together cannot both create a server.
    if (g_server) return;
    const HRESULT hr = Start(&g_server);
    g_started = hr >= 0;
    if (hr < 0) LogTools::WriteLogA("RPC服务启动失败：0x%x", static_cast<unsigned>(hr));
}

bool RpcServiceStarted() { return g_started.load(); }

void SetChangeHandler(ChangeHandler handler) { g_changeHandler = handler; }

}  // namespace corvext
