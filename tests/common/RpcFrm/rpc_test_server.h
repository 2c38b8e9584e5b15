#pragma once
// A pipe RPC server with a few test methods, in a private pipe folder, and a raw client that
// speaks the framing by hand so that tests see the bytes on the wire.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/RpcFrm/RPCFramework.h"
#include "common/RpcFrm/RpcParamStream.h"
#include "platform/debug_output.h"
#include "platform/local_pipe.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace rpc_test {

constexpr char kPipeName[] = "_rpcfrm_pipname_Test";
constexpr wchar_t kPipeNameW[] = L"_rpcfrm_pipname_Test";

inline std::string U32(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// Collects the debug output while it lives.
class DebugCapture {
public:
    DebugCapture() {
        old_ = platform::SetDebugOutputSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~DebugCapture() { platform::SetDebugOutputSink(old_); }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    platform::DebugOutputSink old_;
};

// Methods:
//  "/moravo/queryfilestate": u32 1 (required), path -> u32 state 5
//  "/moravo/queryfileRole":  u32 1 (required), path -> 0 and u32 role 3 for "known", else 1
//  "/test/echo":             wide string -> the same string
//  "/test/sum":              u32 a, u32 b -> u32 a + b
//  "/test/fail":             -> E_FAIL after appending u32 7
//  "/test/throw":            throws
//  "/test/huge":             appends more than a reply may carry
class TestServer {
public:
    TestServer() : dir_("rpc"), env_(platform::kLocalPipeFolderEnv, dir_.sub("pipes").c_str()) {
        if (CRPCFramework::CreateInstance(&server_) != S_OK) throw std::runtime_error("CreateInstance");
        server_->Init();
        Add(L"/moravo/queryfilestate", [](RpcParamStream& s, void*) -> HRESULT {
            if (s.ReadUInt32() != 1) return E_FAIL;
            s.ReadWString();
            s.AppendUInt32(5);
            return S_OK;
        });
        Add(L"/moravo/queryfileRole", [](RpcParamStream& s, void*) -> HRESULT {
            if (s.ReadUInt32() != 1) return E_FAIL;
            if (s.ReadWString() != L"known") return S_FALSE;
            s.AppendUInt32(3);
            return S_OK;
        });
        Add(L"/test/echo", [](RpcParamStream& s, void*) -> HRESULT {
            s.AppendWString(s.ReadWString());
            return S_OK;
        });
        Add(L"/test/sum", [this](RpcParamStream& s, void*) -> HRESULT {
            ++calls;
            std::uint32_t a = s.ReadUInt32();
            s.AppendUInt32(a + s.ReadUInt32());
            return S_OK;
        });
        Add(L"/test/fail", [](RpcParamStream& s, void*) -> HRESULT {
            s.AppendUInt32(7);
            return E_FAIL;
        });
        Add(L"/test/throw", [](RpcParamStream&, void*) -> HRESULT { throw std::runtime_error("boom"); });
        Add(L"/test/huge", [](RpcParamStream& s, void*) -> HRESULT {
            std::string big(kRpcMaxPayload, 'x');
            s.Append(big.data(), big.size());
            return S_OK;
        });
    }
    ~TestServer() {
        server_->Stop();
        server_->Clear();
        server_->Release();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    HRESULT Start() { return server_->Start(kPipeNameW); }
    IRPCFrm* server() { return server_; }
    std::string pipe_folder() const { return dir_.sub("pipes"); }
    std::string socket_path() const { return pipe_folder() + "/" + kPipeName; }

    std::atomic<int> calls{0};  // of "/test/sum"

private:
    void Add(const wchar_t* name, RpcHandler handler) {
        if (server_->Register(1, name, std::move(handler), nullptr) != S_OK) throw std::runtime_error("Register");
    }

    corvane_test::TempDir dir_;
    corvane_test::ScopedEnv env_;
    IRPCFrm* server_ = nullptr;
};

// A request payload: the method-name field (count 2n + 1) and the argument bytes.
inline std::string Request(const std::string& utf16le_name, const std::string& args = std::string()) {
    return U32(static_cast<std::uint32_t>(utf16le_name.size() + 1)) + utf16le_name + std::string(1, '\0') + args;
}

// ASCII to UTF-16LE.
inline std::string Utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

struct RawReply {
    bool answered = false;    // a length message and a payload came
    std::string length;       // the first message
    std::string payload;      // the second message
};

// Sends the given messages as they are and reads what comes back.
inline RawReply RawExchange(const std::vector<std::string>& messages, int timeout_ms = 3000) {
    RawReply reply;
    platform::LocalPipe pipe;
    if (platform::ConnectLocalPipe(kPipeName, timeout_ms, &pipe) != 0) return reply;
    // A server that refuses the length message answers and closes at once, so a later message
    // may find the pipe closed: stop sending then, and read the answer that is already there.
    for (const auto& m : messages) {
        if (pipe.Send(m.data(), m.size(), timeout_ms) != 0) break;
    }
    if (pipe.Receive(&reply.length, 4, timeout_ms) != 0 || reply.length.size() != 4) return reply;
    std::uint32_t n = static_cast<unsigned char>(reply.length[0]) | static_cast<unsigned char>(reply.length[1]) << 8 |
                      static_cast<unsigned char>(reply.length[2]) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(reply.length[3])) << 24;
    if (n > kRpcMaxPayload) return reply;
    reply.answered = pipe.Receive(&reply.payload, n, timeout_ms) == 0;
    return reply;
}

// A well-framed request: length message, then the payload.
inline RawReply RawCall(const std::string& payload) {
    return RawExchange({U32(static_cast<std::uint32_t>(payload.size())), payload});
}

}  // namespace rpc_test
