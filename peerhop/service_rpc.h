#pragma once
// Peerhop's pipe methods on "_rpcfrm_pipname_peerHop" and its call to Corvane on
// "_rpcfrm_pipname_veRavi". Requests and replies are raw UTF-8 JSON texts in the stream.
#include <string>

#include "common/RpcFrm/RPCFramework.h"
#include "common/TessaryError.h"

extern const wchar_t kPeerhopPipeName[];  // "_rpcfrm_pipname_peerHop"
extern const wchar_t kCorvaneLanPipeName[];  // "_rpcfrm_pipname_veRavi"

bool start_rpc_server(TessaryError& error);
// Ends the serving threads (a call in progress finishes first); before the process's statics go.
void stop_rpc_server();
int reg_handler();

HRESULT lan_search_file(RpcParamStream& stream, void* context);
HRESULT update_sync_root(RpcParamStream& stream, void* context);
HRESULT notify_exit(RpcParamStream& stream, void* context);

// The stream's remaining bytes as text, and the reverse.
std::string StreamText(const RpcParamStream& stream);
void SetStreamText(RpcParamStream& stream, const std::string& text);

namespace local_service {
// Asks Corvane's "/sync/local_file_query"; false with the call's result and "rpc call error".
bool rpc_call(TessaryError& error, const std::string& request, std::string& reply);
}  // namespace local_service
