// The push client against a raw WebSocket peer: subscription frames, channel numbers,
// resubscription after a reopening, the message callback, Connect's waits, the transport log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/PushOperation/SioPushClient.h"
#include "tests/corvane/PushOperation/raw_ws_peer.h"
#include "tests/support/temp_dir.h"
#include "common/StrHelper.h"
#include "vaultlink/GLobalData.h"

namespace corvane_test {
namespace {

using SioPush::CSioClient;
using SioPush::CSioPushClient;
using Clock = std::chrono::steady_clock;

// Shaped like a session token of the service, so that the log scan would find a leak.
const char* const kToken = "5f2c0e9a7b1d4c3e8a6f0b2d9c7e1a3f5b8d0c2e4a6f8b1d";

// The hook ignores the delay it is given and answers 20 ms, so a test that drops the connection
// sees the reopening at once and does not sit through the real back-off.
CSioClient::Options Fast() {
    CSioClient::Options o;
    o.reconnect_wait = [](std::chrono::milliseconds) { return std::chrono::milliseconds(20); };
    return o;
}

// The frame that carries a subscription body (a JSON string inside the event array).
std::string SubscriptionFrame(const std::string& event, const std::string& channel) {
    // "42" is an Engine.IO message that holds a Socket.IO event. The body is JSON inside a JSON
    // string, which is why its quotes are escaped once more and its closing newline shows up as \n
    // before the last quote.
    return "42[\"" + event + "\",\"{\\\"channel_name\\\":\\\"" + channel + "\\\",\\\"token\\\":\\\"" + kToken +
           "\\\",\\\"user_agent\\\":\\\"Corvane/1.0 (Linux)\\\"}\\n\"]";
}

class SioPushClientTest : public ::testing::Test {
protected:
    // The user agent lives in a singleton and ends up in the subscription body, so it must be set
    // before a client connects. TearDown empties it again to keep later tests independent.
    void SetUp() override { GLobalData::GetInstance().SetUserAgent("Corvane/1.0 (Linux)"); }
    void TearDown() override { GLobalData::GetInstance().SetUserAgent(""); }
};

TEST_F(SioPushClientTest, ChannelsAndBodies) {
    struct Case {
        bool shared;
        std::uint64_t id;
        const char* channel;
    } cases[] = {
        // The low 32 bits of the number, unsigned.
        {true, 5, "CORVO:GLOBAL:SYNC:5"},
        {false, (1ull << 32) + 5, "CORVO:LOCAL:SYNC:5"},
        {true, (7ull << 32) + 9, "CORVO:GLOBAL:SYNC:9"},
        {false, 6000000001ull, "CORVO:LOCAL:SYNC:1705032705"},
        {true, 0xFFFFFFFFull, "CORVO:GLOBAL:SYNC:4294967295"},
        {true, static_cast<std::uint64_t>(static_cast<std::int64_t>(-5)), "CORVO:GLOBAL:SYNC:4294967291"},
    };
    // 6000000001 less 2^32 (4294967296) leaves 1705032705. A negative number such as -5 becomes
    // 2^32 - 5 = 4294967291, never a minus sign in the channel name.
    for (const Case& c : cases) {
        EXPECT_EQ(CSioPushClient::ChannelName(c.shared, c.id), c.channel);
    }
    // The comparison is on text, so it also fixes the key order, the escaped quote in the token
    // and the newline at the end.
    EXPECT_EQ(CSioPushClient::SubscriptionBody("CORVO:LOCAL:SYNC:7", "t\"k", "UA/1"),
              "{\"channel_name\":\"CORVO:LOCAL:SYNC:7\",\"token\":\"t\\\"k\",\"user_agent\":\"UA/1\"}\n");
}

TEST_F(SioPushClientTest, SubscribesBothChannelsOnEveryOpening) {
    RawWsPeer peer;
    // Both numbers reduce to 5, so the two channels differ only in their prefix and a mix-up of
    // the two would show.
    CSioPushClient client(5, (1ull << 32) + 5, kToken, Fast());
    std::mutex m;
    std::vector<std::string> messages;
    client.SetMessageCallback([&](const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        messages.push_back(text);
    });
    // Told of each opening that subscribed, so that the engine catches up on what it missed.
    std::atomic<int> subscribed{0};
    client.SetSubscribedCallback([&] { ++subscribed; });
    // Both callbacks are set before this call, so the first opening is already counted.
    client.Connect(peer.address());
    EXPECT_TRUE(client.IsConnected());
    const std::vector<std::string> once = {
        "40", SubscriptionFrame("subscribeCorvoShareSpace", "CORVO:GLOBAL:SYNC:5"),
        SubscriptionFrame("subscribeCorvoCageSpace", "CORVO:LOCAL:SYNC:5")};
    ASSERT_TRUE(WaitUntil([&] { return peer.Received().size() == 3; }));
    EXPECT_EQ(peer.Received(), once);
    EXPECT_EQ(subscribed, 1);

    peer.CloseClient();
    // The peer's record keeps growing over connections: three frames from the first opening and
    // the same three, in the same order, from the second make six.
    ASSERT_TRUE(WaitUntil([&] { return peer.Received().size() == 6; }));
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(peer.Received(), twice);
    // What the peer has received does not tell how far the client has come, so the client's own
    // state is polled before anything is sent to it.
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
    EXPECT_TRUE(WaitUntil([&] { return subscribed == 2; }));

    // The callback gets the text of a string argument, else an empty text.
    peer.Send("42[\"message\",\"{\\\"ptype\\\":1001}\"]");
    // An object argument and a missing argument each still cause a call, with an empty text; the
    // event "other" below causes none.
    peer.Send("42[\"message\",{\"ptype\":1001}]");
    peer.Send("42[\"message\"]");
    peer.Send("42[\"other\",\"x\"]");
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return messages.size() == 3;
    }));
    // Three messages can be there before the fourth frame is handled. The pause gives a wrong call
    // for "other" time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(messages, (std::vector<std::string>{"{\"ptype\":1001}", "", ""}));
}

// An empty token stops the two subscriptions and their callback, but not the connection: the
// namespace still opens and messages are still delivered.
TEST_F(SioPushClientTest, WithoutATokenNothingIsSubscribed) {
    RawWsPeer peer;
    CSioPushClient client(5, 6, "", Fast());
    std::atomic<int> calls{0};
    client.SetMessageCallback([&](const std::string&) { ++calls; });
    std::atomic<int> subscribed{0};
    client.SetSubscribedCallback([&] { ++subscribed; });
    client.Connect(peer.address());
    ASSERT_TRUE(client.IsConnected());
    peer.Send("42[\"message\",\"m\"]");
    // The delivered message shows that the client is past its opening, which gives the exact list
    // of frames below its meaning.
    ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
    EXPECT_EQ(peer.Received(), std::vector<std::string>{"40"});
    EXPECT_EQ(subscribed, 0);
}

TEST_F(SioPushClientTest, ConnectWaitsForTheOpeningAtMostItsTime) {
    CSioPushClient idle(5, 6, kToken, Fast(), std::chrono::milliseconds(300));
    auto start = Clock::now();
    // Without an address there is nothing to wait for, so the call has to return well before the
    // 300 ms limit.
    idle.Connect("");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));

    RawWsPeerOptions silent;
    silent.answer_connect = false;  // the namespace never opens
    RawWsPeer peer(silent);
    CSioPushClient client(5, 6, kToken, Fast(), std::chrono::milliseconds(300));
    start = Clock::now();
    client.Connect(peer.address());
    const auto waited = Clock::now() - start;
    // The lower bound leaves 10 ms for timer rounding, and the upper one is wide so that a busy
    // machine does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    // The peer takes the WebSocket but never confirms the namespace; an open socket alone does not
    // count as connected.
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(SioPushClientTest, TheTransportLogHasNoTokenNorPayload) {
    TempDir dir("pushlog");
    {
        RawWsPeer peer;
        CSioPushClient client(5, 6, kToken, Fast());
        client.SetTransportLogFile(L"/nonexistent-folder/push_transport.log");  // ignored
        // The path that cannot be opened comes first, to show that it does not keep a later usable
        // one from taking effect.
        client.SetTransportLogFile(FromUtf8(dir.sub("push_transport.log")));
        client.Connect(peer.address());
        ASSERT_TRUE(client.IsConnected());
        ASSERT_TRUE(WaitUntil([&] { return peer.Received().size() == 3; }));
        peer.Send("42[\"message\",\"secret-payload\"]");
        peer.CloseClient();
        // Waiting for the second set of frames puts the token through the logging twice. The block
        // then ends, which destroys client and peer before the file is read.
        ASSERT_TRUE(WaitUntil([&] { return peer.Received().size() == 6; }));
    }
    const std::string log = ReadFile(dir.sub("push_transport.log"));
    // This proves that the log was written; on an empty file the two checks below would pass
    // without meaning anything.
    EXPECT_NE(log.find("/socket.io/?EIO=4&transport=websocket"), std::string::npos) << log;
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find("secret-payload"), std::string::npos);
}

}  // namespace
}  // namespace corvane_test
