// The socket.io client against a raw WebSocket peer: handshake, ping and pong, closes from the
// server side and reconnection, malformed frames, large events, emitting, closing.
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvane/PushOperation/SioClient.h"
#include "tests/corvane/PushOperation/raw_ws_peer.h"

namespace corvane_test {
namespace {

using SioPush::CSioClient;
using Clock = std::chrono::steady_clock;

// A client with counting listeners; reconnection delays are recorded and waited 20 ms.
struct Probe {
    // Sets every listener before a test calls Connect, so no early event is missed. With fastWaits
    // false the hook stays unset, and the client really waits its own delays while the delays list
    // stays empty.
    explicit Probe(bool fastWaits = true) {
        CSioClient::Options options;
        if (fastWaits) {
            options.reconnect_wait = [this](std::chrono::milliseconds delay) {
                std::lock_guard<std::mutex> lock(mutex);
                delays.push_back(delay.count());
                return std::chrono::milliseconds(20);
            };
        }
        client.reset(new CSioClient(options));
        client->SetOpenListener([this] { ++opens; });
        client->SetFailListener([this] { ++fails; });
        // The reason is stored before the counter goes up, so code that has seen closes change
        // finds the matching reason in the list.
        client->SetCloseListener([this](CSioClient::CloseReason r) {
            std::lock_guard<std::mutex> lock(mutex);
            reasons.push_back(r);
            ++closes;
        });
        client->SetSocketCloseListener([this](const std::string& nsp) {
            std::lock_guard<std::mutex> lock(mutex);
            socketCloses.push_back(nsp);
        });
        // The arguments come without the event name: for 42["message","ok",2] the array holds "ok"
        // and 2.
        client->On("message", [this](const std::string& name, const Json::Value& args) {
            std::lock_guard<std::mutex> lock(mutex);
            events.emplace_back(name, args);
        });
    }
    // The client must go before the other members. They are declared after it and would otherwise
    // be destroyed first, while its listeners could still lock the mutex or append to the vectors.
    ~Probe() { client.reset(); }
    // Returns a copy made under the lock, so tests can index and compare it while the client goes
    // on recording.
    std::vector<long long> Delays() {
        std::lock_guard<std::mutex> lock(mutex);
        return delays;
    }
    std::vector<std::pair<std::string, Json::Value>> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::unique_ptr<CSioClient> client;
    std::atomic<int> opens{0}, fails{0}, closes{0};
    std::mutex mutex;
    std::vector<long long> delays;
    std::vector<CSioClient::CloseReason> reasons;
    std::vector<std::string> socketCloses;
    std::vector<std::pair<std::string, Json::Value>> events;
};

TEST(SioClient, OpensTheNamespaceAndAnswersPings) {
    RawWsPeer peer;
    Probe p;
    EXPECT_FALSE(p.client->SocketOpen());
    ASSERT_TRUE(p.client->Connect(peer.address()));
    EXPECT_FALSE(p.client->Connect(peer.address()));  // already running
    ASSERT_TRUE(WaitUntil([&] { return p.opens == 1; }));
    EXPECT_TRUE(p.client->SocketOpen());
    // The client asks for the default namespace with 40, an Engine.IO message (4) carrying a
    // Socket.IO connect (0), and has sent nothing else by the time it reports itself open.
    EXPECT_EQ(peer.Received(), std::vector<std::string>{"40"});
    peer.Send("2");
    peer.Send("2");
    // In this protocol the server pings with 2 and the client answers 3. Two pings need two pongs;
    // a merged answer would leave the count at 1.
    ASSERT_TRUE(WaitUntil([&] { return peer.Count("3") == 2; }));
    EXPECT_EQ(p.closes, 0);
}

TEST(SioClient, MissingPingsEndTheConnectionWhileRegularPingsKeepIt) {
    RawWsPeer::Options o;
    o.ping_interval = 100;
    o.ping_timeout = 100;
    RawWsPeer peer(o);
    Probe p;
    ASSERT_TRUE(p.client->Connect(peer.address()));
    ASSERT_TRUE(WaitUntil([&] { return p.opens == 1; }));
    // Interval and timeout add up to 200 ms. The loop runs three times as long, so the connection
    // survives only if each ping moves the deadline on.
    for (int i = 0; i < 12; ++i) {  // 600 ms of pings every 50 ms
        peer.Send("2");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(p.closes, 0);
    // Silence: closed after interval + timeout, then opened again after the first delay.
    ASSERT_TRUE(WaitUntil([&] { return p.opens == 2; }));
    EXPECT_EQ(p.closes, 1);
    EXPECT_EQ(p.Delays(), std::vector<long long>{5000});
    // A connection lost to silence is reported as Drop; Normal is the reason seen when the client
    // itself calls Close.
    EXPECT_EQ(p.reasons, std::vector<CSioClient::CloseReason>{CSioClient::CloseReason::Drop});
}

TEST(SioClient, EveryKindOfServerCloseLeadsToAReconnection) {
    const std::pair<const char*, std::function<void(RawWsPeer&)>> cases[] = {
        {"WebSocket close", [](RawWsPeer& peer) { peer.CloseClient(); }},
        {"Engine.IO close packet", [](RawWsPeer& peer) { peer.Send("1"); }},
        {"namespace disconnect", [](RawWsPeer& peer) { peer.Send("41"); }},
        {"namespace error", [](RawWsPeer& peer) { peer.Send("44{\"message\":\"refused\"}"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // A fresh peer and probe for each case let the counts start at zero. The probe is declared
        // second, so its client is gone before the peer it talks to.
        RawWsPeer peer;
        Probe p;
        ASSERT_TRUE(p.client->Connect(peer.address()));
        ASSERT_TRUE(WaitUntil([&] { return p.opens == 1; }));
        c.second(peer);
        ASSERT_TRUE(WaitUntil([&] { return p.opens == 2; }));
        EXPECT_EQ(p.closes, 1);
        // The empty name is the default namespace. Its close is reported once, whether the whole
        // transport ended or just the namespace was refused or disconnected.
        EXPECT_EQ(p.socketCloses, std::vector<std::string>{""});
        EXPECT_EQ(p.Delays(), std::vector<long long>{5000});
        EXPECT_EQ(peer.Count("40"), 2);
        // For 41 and 44 the WebSocket itself is still up, yet the client must open a second one
        // and send 40 again rather than rejoin on the old one.
        EXPECT_EQ(peer.Opened(), 2);
    }
}

TEST(SioClient, MalformedFramesAndNonJsonEventsAreIgnored) {
    RawWsPeer peer;
    Probe p;
    ASSERT_TRUE(p.client->Connect(peer.address()));
    ASSERT_TRUE(WaitUntil([&] { return p.opens == 1; }));
    // The texts cover cut-off packets, unknown types, events without a usable name, incomplete
    // JSON, a repeated open packet, binary events, acknowledgements and a foreign namespace. None
    // of them may reach the listener or end the connection.
    for (const char* bad : {"", "x", "9", "4", "49", "4x", "42", "42not json", "42{}", "42[]", "42[1]",
                            "42[\"message\"", "42[\"message\",\"a\"", "0{bad", "0{\"sid\":\"again\"}",
                            "451-[\"message\",{\"_placeholder\":true,\"num\":0}]", "43[1]",
                            "42/other,[\"message\",\"elsewhere\"]", "5", "6", "3"}) {
        peer.Send(bad);
    }
    // The length is given because the data contains a zero byte, at which a plain C string would
    // end.
    peer.Send(std::string("\x04\x00\xff", 3), websocketpp::frame::opcode::binary);
    // A good event is sent last as a marker. Frames keep their order on a WebSocket, so once it
    // arrives the bad ones have been dealt with, and a count of one means none of them got
    // through.
    peer.Send("42[\"message\",\"ok\",2]");
    ASSERT_TRUE(WaitUntil([&] { return !p.Events().empty(); }));
    const auto events = p.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "message");
    EXPECT_EQ(events[0].second.size(), 2u);
    EXPECT_EQ(events[0].second[0].asString(), "ok");
    EXPECT_EQ(events[0].second[1].asInt(), 2);
    EXPECT_EQ(p.closes, 0);
    EXPECT_EQ(peer.Opened(), 1);
    EXPECT_TRUE(p.client->SocketOpen());
}

TEST(SioClient, ALargeEventArrivesWhole) {
    RawWsPeer peer;
    Probe p;
    ASSERT_TRUE(p.client->Connect(peer.address()));
    ASSERT_TRUE(WaitUntil([&] { return p.opens == 1; }));
    std::string big(4 * 1024 * 1024, 'a');
    // Every 997th byte becomes a letter from b to u, for example s at position 997, so a lost or
    // swapped piece shows up in the comparison. Letters need no JSON escaping, so the text can be
    // framed as it is.
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('b' + i % 20);
    peer.Send("42[\"message\",\"" + big + "\"]");
    ASSERT_TRUE(WaitUntil([&] { return !p.Events().empty(); }));
    EXPECT_EQ(p.Events()[0].second[0].asString(), big);
}

TEST(SioClient, EmitsEventsWithTheirArguments) {
    RawWsPeer peer;
    Probe p;
    Json::Value args(Json::arrayValue);
    args.append("a\"b\n");
    Json::Value obj;
    obj["k"] = 1;
    args.append(obj);
    // An event emitted too early is refused and not kept for later: after the connection opens the
    // peer gets just 40 and the second Emit, two frames in all.
    EXPECT_FALSE(p.client->Emit("ev", args));  // not connected
    ASSERT_TRUE(p.client->Connect(peer.address()));
    ASSERT_TRUE(WaitUntil([&] { return p.opens == 1; }));
    ASSERT_TRUE(p.client->Emit("ev", args));
    ASSERT_TRUE(WaitUntil([&] { return peer.Received().size() == 2; }));
    // The event name leads the array and the arguments follow in order. The quote and the newline
    // inside the string are escaped, and the writer adds no spaces.
    EXPECT_EQ(peer.Received()[1], "42[\"ev\",\"a\\\"b\\n\",{\"k\":1}]");
}

TEST(SioClient, ReconnectionDelaysGrowAndStartOverAfterAnOpening) {
    {
        Probe p;
        // Nothing listens on this port, so each attempt fails without opening. That is why fails
        // grows while opens and closes stay at 0.
        ASSERT_TRUE(p.client->Connect("ws://127.0.0.1:" + std::to_string(UnusedLoopbackPort())));
        ASSERT_TRUE(WaitUntil([&] { return p.Delays().size() >= 6; }));
        const auto d = p.Delays();
        EXPECT_EQ(std::vector<long long>(d.begin(), d.begin() + 6),
                  (std::vector<long long>{5000, 10000, 20000, 25000, 25000, 25000}));
        EXPECT_GE(p.fails, 6);
        EXPECT_EQ(p.opens, 0);
        EXPECT_EQ(p.closes, 0);
    }
    RawWsPeer peer;
    Probe p;
    ASSERT_TRUE(p.client->Connect(peer.address()));
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(WaitUntil([&] { return p.opens == round; }));
        peer.CloseClient();
        // Waiting for the recorded delay ties each round to one close; then the loop waits for the
        // next opening. Had an opening not reset the schedule, the list would read 5000, 10000,
        // 20000.
        ASSERT_TRUE(WaitUntil([&] { return static_cast<int>(p.Delays().size()) == round; }));
    }
    EXPECT_EQ(p.Delays(), (std::vector<long long>{5000, 5000, 5000}));
}

TEST(SioClient, NoOpenPacketCountsAsAFailedAttempt) {
    RawWsPeer::Options o;
    o.send_open = false;
    RawWsPeer peer(o);
    // No wait hook is set here, so the client pauses its full first delay after the failure and
    // fails stays at 1 while the test looks.
    CSioClient::Options options;
    options.handshake_timeout = std::chrono::milliseconds(200);
    std::atomic<int> fails{0};
    CSioClient client(options);
    client.SetFailListener([&] { ++fails; });
    ASSERT_TRUE(client.Connect(peer.address()));
    ASSERT_TRUE(WaitUntil([&] { return fails == 1; }));
    // The peer accepts the WebSocket but never sends the open packet. The client must hold back
    // its 40 until that packet comes, so the peer sees no frame at all.
    EXPECT_TRUE(peer.Received().empty());
}

TEST(SioClient, CloseEndsAnOpenConnectionAndAWaitAtOnce) {
    RawWsPeer peer;
    Probe open;
    ASSERT_TRUE(open.client->Connect(peer.address()));
    ASSERT_TRUE(WaitUntil([&] { return open.opens == 1; }));
    open.client->Close();
    // Read with no wait in between, so Close has to call the close listener before it returns.
    EXPECT_EQ(open.reasons, std::vector<CSioClient::CloseReason>{CSioClient::CloseReason::Normal});
    ASSERT_TRUE(WaitUntil([&] { return peer.Closed() == 1; }));
    // The probe waits just 20 ms before reconnecting, so 100 ms is ample for an unwanted second
    // connection to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.Opened(), 1);
    EXPECT_FALSE(open.client->SocketOpen());

    Probe waiting(false);  // real 5 s delays
    ASSERT_TRUE(waiting.client->Connect("ws://127.0.0.1:" + std::to_string(UnusedLoopbackPort())));
    ASSERT_TRUE(WaitUntil([&] { return waiting.fails == 1; }));
    const auto start = Clock::now();
    // The first failure has just been reported, so the client is in its 5 s wait. Destroying it
    // must cut that wait short, and the limit of one second would not hold if it slept to the end.
    waiting.client.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace corvane_test
