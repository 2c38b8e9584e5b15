#pragma once
// The calling side of the pipe RPC: one call, one connection.
#include <string>

#include "common/RpcFrm/RpcParamStream.h"

// Calls method on the pipe with the arguments in stream. Returns the first 4 bytes of the
// reply (the handler's result or the server's refusal), the rest of the reply then left in
// stream; RPC_E_CONNECTION_TERMINATED when the pipe could not be opened (stream unchanged);
// S_FALSE when a transfer failed or timed out (stream holds the request as sent); RPC_E_FAULT
// when the call broke off (a reply shorter than 4 bytes or longer than kRpcMaxPayload, a
// request longer than that).
HRESULT ClientCall(const std::wstring& pipe_name, const std::wstring& method, RpcParamStream& stream);

// The same with the waits of the call summing to limit_ms + limit_ms / 4 at most (a
// silent or stopped server gives S_FALSE then).
HRESULT ClientCallWithin(const std::wstring& pipe_name, const std::wstring& method, RpcParamStream& stream,
                         int limit_ms);
