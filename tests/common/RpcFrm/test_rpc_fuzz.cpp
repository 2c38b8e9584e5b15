// Random, truncated and oversize requests against a running server: every request is answered
// with a refusal or a valid result, and the server keeps serving.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "common/RpcFrm/RpcClient.h"
#include "tests/common/RpcFrm/rpc_test_server.h"

using namespace rpc_test;

namespace {

// Split evenly, this is 250 requests for each client; a remainder would be dropped by the
// division.
constexpr int kRequests = 4000;
constexpr int kClients = 16;

// The last two names have no handler, so they lead to the invalid-method refusal even when the
// request is well formed.
const std::vector<std::string> kMethods = {
    Utf16("/moravo/queryfilestate"), Utf16("/moravo/queryfileRole"), Utf16("/test/echo"),
    Utf16("/test/sum"), Utf16("/test/fail"), Utf16("/test/throw"), Utf16("/test/huge"),
    Utf16("/test/unknown"), Utf16(""),
};

// Values at the edges of 32-bit signed and unsigned arithmetic, one above each of the two limits,
// and two small odd counts that a wide string cannot have but a method name can.
const std::uint32_t kOddCounts[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, kRpcMaxPayload + 1,
                                    kRpcMaxMethodNameBytes + 1, 3, 1};

// The count includes the two-byte terminator: "known" is 10 bytes, so the count is 12 and the
// whole field 16 bytes.
std::string WideArg(const std::string& utf16) {
    return U32(static_cast<std::uint32_t>(utf16.size() + 2)) + utf16 + std::string(2, '\0');
}

struct Generated {
    std::vector<std::string> messages;
    std::string expected;  // non-empty: the exact reply of a well-formed request
};

// Builds a well-formed request first and then picks one of six treatments with equal chance. All
// randomness comes from rng, so the same seed gives the same requests.
Generated Generate(std::mt19937& rng) {
    // n must not be zero, as it is the divisor; callers add 1 where a size could be.
    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto random_bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    };
    // A well-formed request first.
    std::string args;
    // Stays empty for the failing, throwing, huge, unknown and empty names. Those requests are
    // then only checked for a refusal or a known result code.
    std::string expected;
    std::string method = kMethods[pick(kMethods.size())];
    if (method == Utf16("/moravo/queryfilestate")) {
        args = U32(1) + WideArg(Utf16("known"));
        expected = U32(0) + U32(5);
    } else if (method == Utf16("/moravo/queryfileRole")) {
        args = U32(1) + WideArg(Utf16("known"));
        expected = U32(0) + U32(3);
    } else if (method == Utf16("/test/echo")) {
        args = WideArg(Utf16("echo"));
        expected = U32(0) + args;
    } else if (method == Utf16("/test/sum")) {
        args = U32(20) + U32(22);
        expected = U32(0) + U32(42);
    }
    std::string payload = Request(method, args);

    Generated g;
    switch (pick(6)) {
        case 0:  // well formed
            g.expected = expected;
            break;
        case 1:  // truncated content, framed with its real length
            // The new size runs from 0 to the full size, so the request may also stay whole;
            // expected is left unset either way.
            payload.resize(pick(payload.size() + 1));
            break;
        case 2: {  // a count replaced by an oversize or odd one
            // Aims at the name count or at the first argument field. For "/test/echo" that field
            // starts at 4 + 20 + 1 = 25 and is the string count; for "/test/sum" it is the first
            // addend, so the request can still succeed.
            std::size_t at = pick(2) == 0 ? 0 : 4 + method.size() + 1;
            // A method without arguments has nothing at that offset. The name count can be
            // replaced in every request, since even an empty name takes 5 bytes.
            if (at + 4 > payload.size()) at = 0;
            std::string c = U32(kOddCounts[pick(std::size(kOddCounts))]);
            payload.replace(at, 4, c);
            break;
        }
        case 3:  // random bytes
            payload = random_bytes(pick(300));
            break;
        case 4:  // random bytes after a known method name
            payload = Request(method, random_bytes(pick(64)));
            break;
        default: {  // a length that does not match the payload
            std::uint32_t announced = pick(2) == 0 ? kOddCounts[pick(std::size(kOddCounts))]
                                                   : static_cast<std::uint32_t>(pick(payload.size() * 2 + 1));
            // The random length can hit the real one, which would make the framing correct. For a
            // 5-byte payload, 5 becomes 6.
            if (announced == payload.size()) ++announced;
            // Returns here because the code below the switch would announce the real length.
            g.messages = {U32(announced), payload};
            return g;
        }
    }
    g.messages = {U32(static_cast<std::uint32_t>(payload.size())), payload};
    return g;
}

TEST(RpcFuzz, EveryRequestGetsARefusalOrAValidResult) {
    TestServer server;
    DebugCapture debug;  // keeps the thousands of lines off the console
    ASSERT_EQ(server.Start(), S_OK);

    // The codes the test handlers can return: S_OK, S_FALSE and E_FAIL.
    const std::set<std::uint32_t> results = {0, 1, static_cast<std::uint32_t>(E_FAIL)};
    // A refusal is compared as a whole payload, so extra bytes after its code fail the check,
    // while a result may be followed by out values.
    const std::set<std::string> refusals = {U32(RPC_E_FAULT), U32(RPC_E_INVALIDMETHOD)};
    std::atomic<int> failures{0}, exact{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            // Each client has its own fixed seed: the clients send different requests, but the
            // same ones in every run.
            std::mt19937 rng(1234u + static_cast<unsigned>(c));
            for (int i = 0; i < kRequests / kClients; ++i) {
                Generated g = Generate(rng);
                RawReply r = RawExchange(g.messages);
                // The size check also guards the four index reads below.
                bool ok = r.answered && r.payload.size() >= 4 &&
                          r.length == U32(static_cast<std::uint32_t>(r.payload.size()));
                if (ok && !g.expected.empty()) {
                    ok = r.payload == g.expected;
                    // Counts the exact comparisons made, whether or not they matched.
                    ++exact;
                } else if (ok) {
                    ok = refusals.count(r.payload) ||
                         results.count(static_cast<std::uint32_t>(
                             static_cast<unsigned char>(r.payload[0]) | static_cast<unsigned char>(r.payload[1]) << 8 |
                             static_cast<unsigned char>(r.payload[2]) << 16 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(r.payload[3])) << 24));
                }
                // The counter is only raised for a failed request. The first five are printed and
                // the later ones just counted.
                if (!ok && failures++ < 5) {
                    ADD_FAILURE() << "client " << c << " request " << i << ": "
                                  << testing::PrintToString(g.messages) << " -> answered " << r.answered << " "
                                  << testing::PrintToString(r.payload);
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures, 0);
    // Guards against a generator that hardly ever makes checkable requests. One in six is left
    // well formed and four of nine methods have a known reply, so about 296 of 4000 are expected
    // against a floor of 200.
    EXPECT_GT(exact, kRequests / 20);

    RpcParamStream s;
    s.AppendUInt32(1);
    s.AppendUInt32(1);
    EXPECT_EQ(ClientCall(kPipeNameW, L"/test/sum", s), S_OK);
    EXPECT_EQ(s.ReadUInt32(), 2u);
}

}  // namespace
