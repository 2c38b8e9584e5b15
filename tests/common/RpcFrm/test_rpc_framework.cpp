#include "common/RpcFrm/RPCFramework.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/RpcFrm/RpcClient.h"
#include "common/RpcFrm/RpcTransfer.h"
#include "tests/common/RpcFrm/rpc_test_server.h"
#include "tests/support/other_user.h"

using namespace rpc_test;

namespace {

const std::string kInvalidMethod("\x07\x01\x01\x80", 4);
const std::string kFault("\x04\x01\x01\x80", 4);

class RpcFramework : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(server_.Start(), S_OK); }

    TestServer server_;
    DebugCapture debug_;
};

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(RpcFramework, RefusalsAreExactlyFourBytes) {
    struct Case {
        std::string payload;
        std::string reply;
    } cases[] = {
        // Method names are case-sensitive.
        {Request(Utf16("/moravo/queryfilerole"), U32(1) + U32(8) + Utf16("known") + std::string(2, '\0')), kInvalidMethod},
        {Request(""), kInvalidMethod},
        {U32(0), kInvalidMethod},
        // The path argument is missing.
        {Request(Utf16("/moravo/queryfilestate"), U32(1)), kFault},
        {Request(Utf16("/test/throw")), kFault},
    };
    for (const auto& c : cases) {
        RawReply r = RawCall(c.payload);
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.length, U32(4));
        EXPECT_EQ(r.payload, c.reply);
    }
    auto lines = debug_.lines();
    EXPECT_TRUE(Contains(lines, "IPC: Invoke /moravo/queryfilestate Exception!"));
    EXPECT_TRUE(Contains(lines, "IPC: Invoke /test/throw Exception!"));
}

TEST_F(RpcFramework, RepliesCarryTheResultInFrontOfTheOutValues) {
    // queryfilestate, leading value 1, path "D:\澜舟\a.txt": result 0, then state 5.
    const std::string path = std::string("D\0:\0\\\0\x9C\x6F\x1F\x82\\\0a\0.\0t\0x\0t\0\0\0", 24);
    RawReply r = RawCall(Request(Utf16("/moravo/queryfilestate"), U32(1) + U32(24) + path));
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.length, U32(8));
    EXPECT_EQ(r.payload, std::string("\0\0\0\0\x05\0\0\0", 8));

    struct Case {
        std::string payload;
        std::string reply;
    } cases[] = {
        {Request(Utf16("/moravo/queryfileRole"), U32(1) + U32(12) + Utf16("known") + std::string(2, '\0')),
         U32(0) + U32(3)},
        {Request(Utf16("/moravo/queryfileRole"), U32(1) + U32(8) + Utf16("new") + std::string(2, '\0')), U32(1)},
        {Request(Utf16("/moravo/queryfileRole"), U32(0)), U32(E_FAIL)},
        {Request(Utf16("/test/fail")), U32(E_FAIL) + U32(7)},
        // Strings both ways: empty, and a character outside the BMP as a surrogate pair.
        {Request(Utf16("/test/echo"), U32(2) + std::string(2, '\0')), U32(0) + U32(2) + std::string(2, '\0')},
        {Request(Utf16("/test/echo"), U32(6) + std::string("\x3D\xD8\x00\xDE\0\0", 6)),
         U32(0) + U32(6) + std::string("\x3D\xD8\x00\xDE\0\0", 6)},
    };
    for (const auto& c : cases) {
        r = RawCall(c.payload);
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.payload, c.reply);
        EXPECT_EQ(r.length, U32(static_cast<std::uint32_t>(c.reply.size())));
    }
}

TEST_F(RpcFramework, MalformedRequestsGetTheFaultCodeAndServingGoesOn) {
    const std::string echo = Utf16("/test/echo");
    const std::string cases[] = {
        Request(echo, U32(3) + std::string("ab\0", 3)),                                      // odd string count
        Request(echo, U32(40) + Utf16("short")),                                 // count past the end
        Request(echo, U32(0xFFFFFFFF)),                                          // huge count
        Request(echo, std::string("\x02\0", 2)),                                           // truncated count
        U32(kRpcMaxMethodNameBytes + 1) + std::string(kRpcMaxMethodNameBytes + 1, 'a'),  // name too long
        U32(60) + Utf16("/test/echo"),                                           // name past the end
        std::string("\x05\0", 2),                                                // truncated name count
    };
    for (const auto& payload : cases) {
        RawReply r = RawCall(payload);
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.payload, kFault) << testing::PrintToString(payload);
    }
    // Framing that does not match the announced length.
    const std::string good = Request(echo, U32(2) + std::string(2, '\0'));
    const std::vector<std::string> framings[] = {
        {U32(static_cast<std::uint32_t>(good.size() + 4)), good},  // shorter than announced
        {U32(static_cast<std::uint32_t>(good.size() - 1)), good},  // longer than announced
        {U32(kRpcMaxPayload + 1), good},                           // announced above the limit
        {U32(0), ""},                                              // nothing announced
    };
    for (const auto& f : framings) {
        RawReply r = RawExchange(f);
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.payload, kFault);
    }
    // A reply above the limit is refused as well.
    RawReply big = RawCall(Request(Utf16("/test/huge")));
    ASSERT_TRUE(big.answered);
    EXPECT_EQ(big.payload, kFault);

    RpcParamStream s;
    s.AppendUInt32(2);
    s.AppendUInt32(40);
    EXPECT_EQ(ClientCall(kPipeNameW, L"/test/sum", s), S_OK);
    EXPECT_EQ(s.ReadUInt32(), 42u);
}

TEST_F(RpcFramework, LengthAndPayloadInOneMessageIsDroppedWithoutReply) {
    const std::string payload = Request(Utf16("/test/sum"), U32(1) + U32(2));
    RawReply r = RawExchange({U32(static_cast<std::uint32_t>(payload.size())) + payload});
    EXPECT_FALSE(r.answered);
    EXPECT_TRUE(r.length.empty());
    EXPECT_EQ(server_.calls, 0);
}

TEST_F(RpcFramework, StringsCrossBothWaysThroughTheClient) {
    std::wstring mixed = L"\u6F9C\u821F/";
    mixed.push_back(static_cast<wchar_t>(0x20BB7));
    mixed += L"x";
    for (const std::wstring& text : {std::wstring(), mixed, std::wstring(1, static_cast<wchar_t>(0x10FFFF))}) {
        RpcParamStream s;
        s.AppendWString(text);
        ASSERT_EQ(ClientCall(kPipeNameW, L"/test/echo", s), S_OK);
        EXPECT_EQ(s.ReadWString(), text);
        EXPECT_TRUE(s.Empty());
    }
}

TEST_F(RpcFramework, StalledClientsReleaseTheirThreadsAfterTheTimeOut) {
    // No thread is freed before the time-out counted from its client's connection, so the
    // wait is measured from before the first one connected.
    const auto start = std::chrono::steady_clock::now();
    std::vector<platform::LocalPipe> stalled(CRPCFramework::kThreadCount);
    for (auto& p : stalled) ASSERT_EQ(platform::ConnectLocalPipe(kPipeName, 1000, &p), 0);
    // Give every serving thread one of them (they are accepted in order in any case).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RpcParamStream s;
    s.AppendUInt32(3);
    s.AppendUInt32(4);
    EXPECT_EQ(ClientCall(kPipeNameW, L"/test/sum", s), S_OK);
    EXPECT_EQ(s.ReadUInt32(), 7u);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(rpc_transfer::kTransferTimeoutMs));
    // A hang, not the load of the machine: generous.
    EXPECT_LT(waited, std::chrono::milliseconds(10 * rpc_transfer::kTransferTimeoutMs));
    // The silent clients were dropped quietly (each as its own time-out ends).
    std::string got;
    for (auto& p : stalled) EXPECT_EQ(p.Receive(&got, 4, 5 * rpc_transfer::kTransferTimeoutMs), EPIPE);
    EXPECT_TRUE(debug_.lines().empty()) << debug_.lines().front();
}

TEST_F(RpcFramework, RegistrationRules) {
    IRPCFrm* s = server_.server();
    // Started: nothing more can be registered, cleared or started.
    EXPECT_EQ(s->Register(1, L"/late", [](RpcParamStream&, void*) -> HRESULT { return S_OK; }, nullptr), E_FAIL);
    EXPECT_EQ(s->Clear(), E_FAIL);
    EXPECT_EQ(s->Start(L"_rpcfrm_pipname_Other"), E_FAIL);

    IRPCFrm* fresh = nullptr;
    ASSERT_EQ(CRPCFramework::CreateInstance(&fresh), S_OK);
    int context = 0;
    auto first = [](RpcParamStream& st, void* ctx) -> HRESULT {
        st.AppendUInt32(*static_cast<int*>(ctx) == 0 ? 1 : 0);
        return S_OK;
    };
    auto second = [](RpcParamStream&, void*) -> HRESULT { return E_FAIL; };
    EXPECT_EQ(fresh->Register(1, L"/dup", first, &context), S_OK);
    EXPECT_EQ(fresh->Register(1, L"/dup", second, nullptr), E_FAIL);
    EXPECT_EQ(fresh->Register(0, L"/skipped", second, nullptr), S_OK);

    void* unknown = nullptr;
    EXPECT_EQ(fresh->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<void*>(fresh));
    EXPECT_EQ(static_cast<IRPCFrm*>(unknown)->Release(), 1u);
    platform::Guid other = IID_IRPCFrm;
    other.data1 ^= 1;
    EXPECT_EQ(fresh->QueryInterface(other, &unknown), E_NOINTERFACE);
    EXPECT_EQ(unknown, nullptr);

    ASSERT_EQ(fresh->Start(L"_rpcfrm_pipname_Fresh"), S_OK);
    RpcParamStream st;
    EXPECT_EQ(ClientCall(L"_rpcfrm_pipname_Fresh", L"/dup", st), S_OK);
    EXPECT_EQ(st.ReadUInt32(), 1u);
    EXPECT_EQ(ClientCall(L"_rpcfrm_pipname_Fresh", L"/skipped", st), RPC_E_INVALIDMETHOD);
    EXPECT_TRUE(st.Empty());
    // The last release stops the server.
    EXPECT_EQ(fresh->Release(), 0u);
    EXPECT_EQ(ClientCall(L"_rpcfrm_pipname_Fresh", L"/dup", st), RPC_E_CONNECTION_TERMINATED);

    // A pipe that is served already, or a bad name, cannot be started.
    IRPCFrm* rival = nullptr;
    ASSERT_EQ(CRPCFramework::CreateInstance(&rival), S_OK);
    EXPECT_LT(rival->Start(kPipeNameW), 0);
    EXPECT_LT(rival->Start(L"../x"), 0);
    rival->Release();
}

TEST_F(RpcFramework, StopEndsEveryThreadAndRemovesThePipe) {
    struct stat st;
    ASSERT_EQ(stat(server_.socket_path().c_str(), &st), 0);
    // A client in the middle of its request is finished (dropped after its time-out).
    platform::LocalPipe busy;
    ASSERT_EQ(platform::ConnectLocalPipe(kPipeName, 1000, &busy), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server_.server()->Stop(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_NE(stat(server_.socket_path().c_str(), &st), 0);
    RpcParamStream s;
    s.AppendUInt32(9);
    EXPECT_EQ(ClientCall(kPipeNameW, L"/test/sum", s), RPC_E_CONNECTION_TERMINATED);
    EXPECT_EQ(s.ReadUInt32(), 9u);  // the stream is left as it was
    EXPECT_EQ(server_.server()->Stop(), S_OK);
    EXPECT_EQ(server_.server()->Clear(), S_OK);
}

// With root rights a process of another user reaches the socket through loosened permissions:
// it is closed unread and the server goes on serving.
TEST_F(RpcFramework, ClientOfAnotherUserIsClosedUnread) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string folder = server_.pipe_folder();
    for (const std::string& d : {folder.substr(0, folder.rfind('/')), folder}) ASSERT_EQ(chmod(d.c_str(), 0711), 0);
    ASSERT_EQ(chmod(server_.socket_path().c_str(), 0666), 0);
    const std::string payload = Request(Utf16("/test/sum"), U32(1) + U32(2));
    const std::string length = U32(static_cast<std::uint32_t>(payload.size()));
    EXPECT_EQ(corvane_test::ExchangeAsOtherUser(server_.socket_path(), {length, payload}), 0);
    EXPECT_EQ(server_.calls, 0);
    RpcParamStream s;
    s.AppendUInt32(1);
    s.AppendUInt32(2);
    EXPECT_EQ(ClientCall(kPipeNameW, L"/test/sum", s), S_OK);
    EXPECT_EQ(server_.calls, 1);
}

}  // namespace
