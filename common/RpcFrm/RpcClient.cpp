#include "common/RpcFrm/RpcClient.h"

#include "common/RpcFrm/RpcTransfer.h"
#include "platform/debug_output.h"
#include "platform/local_pipe.h"
#include "platform/text.h"

using rpc_transfer::kTransferTimeoutMs;
using rpc_transfer::ReportTransferFailure;

namespace {

// How long a caller waits for the server to take the connection (two waits for a free pipe
// instance on the original platform).
constexpr int kConnectWaitMs = 2 * kTransferTimeoutMs;
// A connection taken while every serving thread is busy waits in the server's queue: the
// first reply may take that wait longer than one transfer.
constexpr int kFirstReplyWaitMs = kConnectWaitMs + kTransferTimeoutMs;

struct Waits {
    int connect_ms = kConnectWaitMs;
    int first_reply_ms = kFirstReplyWaitMs;
    int transfer_ms = kTransferTimeoutMs;
};

HRESULT Call(const std::wstring& pipe_name, const std::wstring& method, RpcParamStream& stream, const Waits& waits) {
    platform::LocalPipe pipe;
    if (platform::ConnectLocalPipe(platform::WideToUtf8(pipe_name), waits.connect_ms, &pipe) != 0) {
        return RPC_E_CONNECTION_TERMINATED;
    }
    stream.PushFrontName(method);
    const std::uint8_t* data = nullptr;
    const std::size_t size = stream.Contiguous(&data);
    if (size > kRpcMaxPayload) return RPC_E_FAULT;

    int step = 0;
    int err = rpc_transfer::SendFramed(pipe, data, size, &step);
    if (err) {
        ReportTransferFailure(step == 1 ? "Client 1 Write" : "Client 2 Write", err);
        return S_FALSE;
    }
    std::string message;
    err = rpc_transfer::ReceiveExactly(pipe, &message, 4, waits.first_reply_ms);
    if (err) {
        ReportTransferFailure("Client 1 Read", err);
        return S_FALSE;
    }
    const std::uint32_t length = rpc_transfer::LittleEndian32(message);
    // Checked before anything is allocated for it.
    if (length > kRpcMaxPayload) return RPC_E_FAULT;
    if (length > 0) {
        err = rpc_transfer::ReceiveExactly(pipe, &message, length, waits.transfer_ms);
        if (err) {
            ReportTransferFailure("Client 2 Read", err);
            return S_FALSE;
        }
    } else {
        message.clear();
    }
    stream.Assign(message.data(), message.size());
    // Throws for a reply of fewer than 4 bytes.
    return static_cast<HRESULT>(stream.ReadUInt32());
}

}  // namespace

HRESULT ClientCall(const std::wstring& pipe_name, const std::wstring& method, RpcParamStream& stream) {
    try {
        return Call(pipe_name, method, stream, Waits());
    } catch (...) {
        platform::OutputDebugFormat("Telmor-IPC: ClientCall %s Exception!", platform::WideToUtf8(method).c_str());
        return RPC_E_FAULT;
    }
}

HRESULT ClientCallWithin(const std::wstring& pipe_name, const std::wstring& method, RpcParamStream& stream,
                         int limit_ms) {
    // The connection, the reply and its payload share the limit; waiting for the reply takes most.
    Waits waits;
    waits.connect_ms = limit_ms / 4;
    waits.first_reply_ms = limit_ms - waits.connect_ms;
    waits.transfer_ms = waits.connect_ms;
    try {
        return Call(pipe_name, method, stream, waits);
    } catch (...) {
        platform::OutputDebugFormat("Telmor-IPC: ClientCall %s Exception!", platform::WideToUtf8(method).c_str());
        return RPC_E_FAULT;
    }
}
