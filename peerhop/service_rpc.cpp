/*
 * Joins the pipe RPC framework to lan_service and to Corvane. Incoming calls reach handlers that
 * read the stream as text, pass it on and write the reply into the same stream; outgoing queries
 * use a stream of their own in the same two-way manner. Startup, registration and shutdown share
 * one framework pointer, which start_rpc_server must set before reg_handler can use it.
 */
#include "peerhop/service_rpc.h"

#include <cstdio>
#include <iostream>

#include "common/RpcFrm/RpcClient.h"
#include "peerhop/lan_service/lan_service.h"
#include "peerhop/service_process.h"

const wchar_t kPeerhopPipeName[] = L"_rpcfrm_pipname_peerHop";
const wchar_t kCorvaneLanPipeName[] = L"_rpcfrm_pipname_veRavi";

namespace {
IRPCFrm* m_spRpcServer = nullptr;  // lives until the process ends
}

std::string StreamText(const RpcParamStream& stream) {
    const std::uint8_t* data = nullptr;
    // With zero bytes the pointer is not used and may still be null.
    const std::size_t n = stream.Contiguous(&data);
    return n ? std::string(reinterpret_cast<const char*>(data), n) : std::string();
}

void SetStreamText(RpcParamStream& stream, const std::string& text) {
    // Handlers reuse the request's stream for the reply; without this the reply would follow the
    // request bytes.
    stream.Clear();
    if (!text.empty()) stream.Append(text.data(), text.size());
}

bool start_rpc_server(TessaryError& error) {
    HRESULT hr = CRPCFramework::CreateInstance(&m_spRpcServer);
    if (hr != S_OK) {
        error.code = hr;
        error.message = L"CRPCFramework::CreateInstance(&m_spRpcServer) error";
        return false;
    }
    hr = m_spRpcServer->Init();
    if (hr != S_OK) {
        error.code = hr;
        error.message = L"m_spRpcServer->Init() error";
        return false;
    }
    // Handlers are registered before the pipe opens, so the first client call already finds its
    // method.
    hr = reg_handler();
    if (hr != S_OK) {
        error.code = hr;
        error.message = L"reg_handler() error";
        return false;
    }
    hr = m_spRpcServer->Start(kPeerhopPipeName);
    if (hr != S_OK) {
        error.code = hr;
        error.message = L"m_spRpcServer->Start(rpc_ipc_server_name) error";
        return false;
    }
    return true;
}

void stop_rpc_server() {
    if (m_spRpcServer) m_spRpcServer->Stop();
}

int reg_handler() {
    const std::pair<const wchar_t*, RpcHandler> methods[] = {
        {L"/sync/search_file", lan_search_file},
        {L"/sync/update_roots", update_sync_root},
        {L"/sync/notify_exit", notify_exit},
    };
    HRESULT hr = S_OK;
    for (const auto& m : methods) {
        hr = m_spRpcServer->Register(1, m.first, m.second, nullptr);
        // Negative codes end the loop at once. Otherwise the last registration's code is returned,
        // and start_rpc_server accepts only S_OK.
        if (hr < 0) return hr;
    }
    return hr;
}

HRESULT lan_search_file(RpcParamStream& stream, void*) {
    const std::string request = StreamText(stream);
    std::cout << "receive call lan_search_file : " << request << std::endl;
    std::string reply;
    TessaryError error;
    lan_service::search_file(request, reply, error);
    SetStreamText(stream, reply);
    std::cout << "lan search result = " << reply << std::endl;
    // The result is 0 whatever search_file puts in error, so the caller learns the outcome from
    // the reply text alone.
    return 0;
}

HRESULT update_sync_root(RpcParamStream& stream, void*) {
    const std::string roots = StreamText(stream);
    std::cout << "receive rpc update_sync_root : " << roots << std::endl;
    std::string reply;
    TessaryError error;
    lan_service::update_roots(roots, reply, error);
    SetStreamText(stream, reply);
    return 0;
}

// Only posts the signal and leaves the stream as it came. Stopping the server here would make it
// wait for this very call to finish.
HRESULT notify_exit(RpcParamStream&, void*) {
    std::cout << "notify exit app" << std::endl;
    post_exit_signal(kExitNotified);
    return 0;
}

namespace local_service {

bool rpc_call(TessaryError& error, const std::string& request, std::string& reply) {
    RpcParamStream stream;
    if (!request.empty()) stream.Append(request.data(), request.size());
    // An exception from the call ends up as this same code, so callers handle one kind of failure.
    // Any nonzero result counts as failure, even a positive one, and leaves reply unchanged.
    HRESULT hr = RPC_E_FAULT;
    try {
        hr = ClientCall(kCorvaneLanPipeName, L"/sync/local_file_query", stream);
    } catch (...) {
        hr = RPC_E_FAULT;
    }
    if (hr != 0) {
        error.code = hr;
        error.message = L"rpc call error";
        return false;
    }
    reply = StreamText(stream);
    return true;
}

}  // namespace local_service
