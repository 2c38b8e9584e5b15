/*
 * Runs ClientCall against a scripted peer to pin down which result code each kind of reply gives
 * and what the stream holds afterwards. A FakeServer is given the messages to answer, takes one
 * connection on its own thread and records the payload it receives. It must exist before the call,
 * because its constructor sets the pipe folder and starts listening. The tests check the client's
 * side first and then ask the fake for the request, which ends its thread.
 */
#include "common/RpcFrm/RpcClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/common/RpcFrm/rpc_test_server.h"

using namespace rpc_test;

namespace {

std::string Bytes(const RpcParamStream& s) {
    const std::uint8_t* data = nullptr;
    std::size_t n = s.Contiguous(&data);
    return std::string(reinterpret_cast<const char*>(data), n);
}

// A hand-made server for one connection: records the request and sends the given messages.
class FakeServer {
public:
    // dir_ is declared before env_ because env_ is built from its path. Listening starts before
    // the thread does, so a client can connect as soon as the constructor returns.
    explicit FakeServer(std::vector<std::string> reply)
        : dir_("rpcfake"), env_(platform::kLocalPipeFolderEnv, dir_.sub("pipes").c_str()) {
        if (listener_.Listen(kPipeName) != 0) throw std::runtime_error("Listen");
        thread_ = std::thread([this, reply] {
            platform::LocalPipe pipe;
            if (listener_.Accept(&pipe) != 0) return;
            std::string length;
            if (pipe.Receive(&length, 4, 2000) != 0) return;
            pipe.Receive(&request_, kRpcMaxPayload, 2000);
            if (reply.empty()) return;  // hang up without an answer
            for (const auto& m : reply) pipe.Send(m.data(), m.size(), 2000);
            std::string rest;
            pipe.Receive(&rest, 4, 2000);  // until the client closes
        });
    }
    ~FakeServer() {
        listener_.StopAccepting();
        if (thread_.joinable()) thread_.join();
    }

    // The payload received, once the exchange is over.
    std::string request() {
        // Accepting is stopped first so that the join also ends when no client came. The join must
        // precede the read, as the thread writes request_ without a lock.
        listener_.StopAccepting();
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    std::string request_;
    corvane_test::TempDir dir_;
    corvane_test::ScopedEnv env_;
    platform::LocalPipeListener listener_;
    std::thread thread_;
};

// Two characters make 4 bytes of UTF-16 and one zero byte follows, so the count is 5 and the whole
// field 9 bytes.
const std::string kNameOnly = Request(Utf16("/x"));

TEST(RpcClient, ResultComesFromTheFirstFourBytesOfTheReply) {
    struct Case {
        std::vector<std::string> reply;
        HRESULT result;
        std::string left;  // the stream afterwards
    } cases[] = {
        {{U32(4), U32(S_FALSE)}, S_FALSE, ""},
        {{U32(8), U32(0) + U32(77)}, S_OK, U32(77)},
        {{U32(4), U32(RPC_E_INVALIDMETHOD)}, RPC_E_INVALIDMETHOD, ""},
        // The transfer broke off after the request: the stream holds the request as sent.
        {{}, S_FALSE, kNameOnly},
        {{U32(8), U32(0)}, S_FALSE, kNameOnly},
    };
    for (const auto& c : cases) {
        FakeServer server(c.reply);
        RpcParamStream s;
        EXPECT_EQ(ClientCall(kPipeNameW, L"/x", s), c.result);
        EXPECT_EQ(Bytes(s), c.left);
        // Without arguments the request is the name field alone.
        EXPECT_EQ(server.request(), kNameOnly);
    }
}

TEST(RpcClient, ShortOrOversizeRepliesEndTheCallWithTheFaultCode) {
    DebugCapture debug;
    const std::vector<std::string> replies[] = {
        {U32(3), "abc"},
        {U32(0)},
        {U32(kRpcMaxPayload + 1)},
    };
    for (const auto& reply : replies) {
        FakeServer server(reply);
        RpcParamStream s;
        s.AppendUInt32(5);
        EXPECT_EQ(ClientCall(kPipeNameW, L"/x", s), RPC_E_FAULT);
        EXPECT_EQ(server.request(), Request(Utf16("/x"), U32(5)));
    }
    auto lines = debug.lines();
    // Three replies end in the fault code but only two of them may write this line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Telmor-IPC: ClientCall /x Exception!"), 2);
}

TEST(RpcClient, NoServerIsConnectionTerminatedAndOversizeRequestsAreNotSent) {
    corvane_test::TempDir dir("rpcnone");
    corvane_test::ScopedEnv env(platform::kLocalPipeFolderEnv, dir.sub("pipes").c_str());
    RpcParamStream s;
    s.AppendUInt32(5);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ClientCall(kPipeNameW, L"/x", s), RPC_E_CONNECTION_TERMINATED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // A failed connection must not leave the method name in front of the caller's arguments.
    EXPECT_EQ(Bytes(s), U32(5));

    FakeServer server({U32(4), U32(0)});
    std::string big(kRpcMaxPayload, 'x');
    // The stream still holds 4 bytes from the first call, so it is over the limit even before the
    // name is added. The fake would answer with result 0, so the fault can only come from the
    // client itself.
    s.Append(big.data(), big.size());
    EXPECT_EQ(ClientCall(kPipeNameW, L"/x", s), RPC_E_FAULT);
    EXPECT_EQ(server.request(), "");
}

}  // namespace
