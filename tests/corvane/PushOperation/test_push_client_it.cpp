// The push road against the stand-in's socket.io server: subscriptions, a change made elsewhere
// arriving as one root set, own echoes dropped, reconnection after a server restart, wss.
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/PushOperation/PushSyncOperator.h"
#include "corvane/PushOperation/SioPushClient.h"
#include "tests/corvane/PushOperation/raw_ws_peer.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"

namespace corvane_test {
namespace {

using SioPush::CSioClient;
using SioPush::CSioPushClient;
using Clock = std::chrono::steady_clock;
using RootMap = CPushSyncOperatorQueue::RootMap;

// SignIn makes this the client's own device id. A rename sent through Act with this id and alice
// as the actor is an own echo; the same id with bob as the actor is not.
const char* const kSelfDevice = "RizoDadu-{02:00:00:00:00:01}";
const char* const kUserAgent = "Corvane/1.0 (Linux)";

// Throws on bad JSON instead of returning a flag, so calls can be chained as in Parse(...)["data"]
// and a malformed reply ends the test rather than being read as an empty value.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    if (!JsonHlp::ParseStrict(text, v)) throw std::runtime_error("not JSON: " + text);
    return v;
}

// The library signed in as alice on a stand-in service, and the road of a push into root sets:
// message callback -> own-echo check -> operator -> queue -> recorded root sets.
class PushRoad : public ::testing::Test {
protected:
    void Start(StandInOptions options = StandInOptions()) {
        service.reset(new StandInService(options));
        SignIn();
    }
    // Prepares the process-wide settings, logs in, then copies alice's ids out of the service's
    // own user record. Wire and ExpectSubscribed build on token, alice and domain, so this has to
    // run before either of them.
    void SignIn() {
        GLobalData& global = GLobalData::GetInstance();
        // Reset comes first so that nothing from an earlier test remains; placed any later it
        // would wipe the settings made below, which must be in place before Login.
        global.Reset();
        global.SetUseHttps(service->https());
        if (service->https()) global.SetCertPath(service->ca_cert_path());
        global.SetApiAddress(service->api_host());
        global.SetPushDeviceId(kSelfDevice);
        global.SetUserAgent(kUserAgent);
        CUserContext& session = CUserContext::GetInstance();
        session.setLoginInfo("corvo", "alice", "alice-pw", 0);
        std::string message;
        ASSERT_EQ(session.Login(service->api_host(), service->https(), message), Err_None);
        token = session.getToken();
        const Json::Value user = Parse(service->UserRecord("alice"))["data"];
        alice = user["xid"].asUInt64();
        domain = user["domain_id"].asUInt64();
        cage_home = user["cage_home"].asUInt64();
        // The echo check compares a message's user_xid with this session value, so it must hold
        // the id the service uses for alice; with 0 here her own changes would pass as someone
        // else's.
        session.getUserInfo().xid = alice;
        session.getUserInfo().domain_id = user["domain_id"].asInt();
    }
    void TearDown() override {
        // The order matters. The client goes first because its callback pushes into the queue, and
        // the worker stops next because its handler writes to sets and setTimes. Those members and
        // the mutex are declared after the queue and so are destroyed before it. The singletons
        // read by the echo check are cleared last.
        client.reset();
        queue.Stop();
        CUserContext::GetInstance().getUserInfo().xid = 0;
        CUserContext::GetInstance().Clear();
        GLobalData::GetInstance().Reset();
    }

    void Wire(CSioClient::Options options) {
        client.reset(new CSioPushClient(domain, alice, token, std::move(options)));
        client->SetMessageCallback([this](const std::string& text) {
            // Counted before any parsing or filtering, so a test can wait for a message to have
            // arrived even when it is then dropped and leaves no root set.
            ++received;
            PushMsgInfo sender;
            int ptype = 0;
            if (!ParsePushMessage(text, sender, ptype)) return;
            // Own echoes end here, before an operator exists, so they cost no ancestor lookup and
            // never reach the queue.
            if (IsSelfPushMsg(sender)) {
                ++dropped;
                return;
            }
            queue.Push(CreatePushSyncOperator(ptype, text));
        });
        // Returning true tells the queue that the set was taken; after false it would keep the set
        // and offer it again. The time is stored under the same lock, so setTimes[i] belongs to
        // sets[i].
        queue.SetRootsHandler([this](const RootMap& roots) {
            std::lock_guard<std::mutex> lock(mutex);
            sets.push_back(roots);
            setTimes.push_back(Clock::now());
            return true;
        });
        queue.Start();
    }
    std::string PushAddress() const { return "//127.0.0.1:" + std::to_string(service->port()); }

    Json::Value Subscriptions() {
        return Parse(service->Get("/_admin/push/subscriptions").body)["data"]["subscriptions"];
    }
    // The two subscriptions of this client with their exact bodies, both accepted.
    void ExpectSubscribed() {
        // Waits for at least two but then demands exactly two, so a subscription sent twice fails
        // the test instead of ending the wait unnoticed.
        ASSERT_TRUE(WaitUntil([&] { return Subscriptions().size() >= 2; }));
        const Json::Value subs = Subscriptions();
        ASSERT_EQ(subs.size(), 2u);
        const std::string share = CSioPushClient::ChannelName(true, domain);
        const std::string cage = CSioPushClient::ChannelName(false, alice);
        EXPECT_EQ(subs[0]["event"].asString(), "subscribeCorvoShareSpace");
        // The argument is one string holding JSON text, not a JSON object, and it is compared byte
        // for byte: key order, missing spaces and the closing newline all count.
        EXPECT_EQ(subs[0]["args"][0].asString(),
                  "{\"channel_name\":\"" + share + "\",\"token\":\"" + token + "\",\"user_agent\":\"" +
                      kUserAgent + "\"}\n");
        EXPECT_EQ(subs[1]["event"].asString(), "subscribeCorvoCageSpace");
        EXPECT_EQ(subs[1]["args"][0].asString(),
                  "{\"channel_name\":\"" + cage + "\",\"token\":\"" + token + "\",\"user_agent\":\"" +
                      kUserAgent + "\"}\n");
        EXPECT_EQ(subs.size() == 2u && subs[0]["accepted"].asBool() && subs[1]["accepted"].asBool(), true);
    }
    std::size_t SetCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return sets.size();
    }
    // alice acts on the tree through the admin interface from a device.
    std::string Act(const std::string& route, std::uint64_t xid, const std::string& device,
                    const std::string& extra, const std::string& who = "alice") {
        // The body is joined without escaping, so values must be plain text and extra must bring
        // its own leading comma. For xid 12 and the first rename it reads
        // {"as":"alice","xid":12,"device":"device-2","name":"b.txt"}.
        return service->Admin(route, "{\"as\":\"" + who + "\",\"xid\":" + std::to_string(xid) + ",\"device\":\"" +
                                         device + "\"" + extra + "}");
    }

    std::unique_ptr<StandInService> service;
    std::string token;
    // cage_home is the root of alice's personal space, the key expected in a root set when
    // something changes there; alice and domain name the two channels.
    std::uint64_t alice = 0, domain = 0, cage_home = 0;
    CPushSyncOperatorQueue queue;
    std::unique_ptr<CSioPushClient> client;
    std::atomic<int> received{0}, dropped{0};
    // Guards sets and setTimes, which the queue worker fills while the test thread reads them.
    std::mutex mutex;
    std::vector<RootMap> sets;
    std::vector<Clock::time_point> setTimes;
};

TEST_F(PushRoad, AnotherDevicesChangeArrivesAsOneRootSetAndOwnChangesAreDropped) {
    Start();
    // Both items exist before the client is wired, so creating them adds nothing to the sets
    // counted below.
    const std::uint64_t proj = service->CreateItem("alice", "Proj", "", true, true);
    const std::uint64_t file = service->CreateItem("alice", "Proj/docs/a.txt", "x", true);
    Wire(CSioClient::Options());
    client->Connect(PushAddress());
    // Nothing waits between these two lines, so Connect is expected to return with the connection
    // already open.
    ASSERT_TRUE(client->IsConnected());
    ExpectSubscribed();

    // alice on another device renames a file inside the shared root.
    const auto start = Clock::now();
    Act("/items/rename", file, "device-2", ",\"name\":\"b.txt\"");
    // The wait may take up to 3000 ms, but the limit of 1000 ms is checked against the time stored
    // by the handler, so slow polling does not count as slow delivery.
    ASSERT_TRUE(WaitUntil([&] { return SetCount() == 1; }, std::chrono::milliseconds(3000)));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_LT(setTimes[0] - start, std::chrono::milliseconds(1000));
        // The file lies two levels down in Proj/docs, yet the set names Proj, the share root. The
        // flag is false because the change was inside the root and not to the root itself.
        EXPECT_EQ(sets[0], (RootMap{{proj, false}}));
    }

    // The same change from this device is the client's own echo: dropped, no root set.
    const int before = received;
    Act("/items/rename", file, kSelfDevice, ",\"name\":\"c.txt\"");
    // Seeing the message arrive is what gives the unchanged set count its meaning; without this
    // wait the check could pass simply because nothing had come yet. The pause that follows leaves
    // the queue time to hand on a set if the echo had slipped through.
    ASSERT_TRUE(WaitUntil([&] { return received == before + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(SetCount(), 1u);

    // bob with the same device id is someone else; a change in alice's personal space from
    // another device names her personal root.
    Act("/items/rename", file, kSelfDevice, ",\"name\":\"d.txt\"", "bob");
    ASSERT_TRUE(WaitUntil([&] { return SetCount() == 2; }));
    service->Admin("/items/create", "{\"as\":\"alice\",\"space\":\"personal\",\"path\":\"n.txt\","
                                    "\"device\":\"device-2\"}");
    ASSERT_TRUE(WaitUntil([&] { return SetCount() == 3; }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(sets[1], (RootMap{{proj, false}}));
    EXPECT_EQ(sets[2], (RootMap{{cage_home, false}}));
    EXPECT_EQ(dropped, 1);
}

TEST_F(PushRoad, ReconnectsWithBackOffAfterARestartAndSubscribesAgain) {
    TempDir data("pushdata");
    // The port is chosen up front and both services get the same options, since the client keeps
    // retrying the one address it was given.
    const std::string port = std::to_string(UnusedLoopbackPort());
    StandInOptions options;
    options.extra_args = {"--port", port, "--data", data.path()};
    Start(options);
    std::mutex delayMutex;
    std::vector<long long> delays;
    CSioClient::Options fast;
    // The hook receives the delay the client worked out and returns the one to wait. The real
    // schedule is recorded while each pause lasts just 50 ms.
    fast.reconnect_wait = [&](std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(delayMutex);
        delays.push_back(d.count());
        return std::chrono::milliseconds(50);
    };
    Wire(fast);
    client->Connect(PushAddress());
    ASSERT_TRUE(client->IsConnected());
    ExpectSubscribed();

    service.reset();  // the server goes away
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(delayMutex);
        return delays.size() >= 4;
    }));
    EXPECT_FALSE(client->IsConnected());
    service.reset(new StandInService(options));  // same port, same data: the token still holds
    // Exactly two subscriptions are expected on the new service as well, so the client has to send
    // both again by itself after reconnecting.
    ExpectSubscribed();
    ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
    {
        std::lock_guard<std::mutex> lock(delayMutex);
        ASSERT_GE(delays.size(), 4u);
        // The delay doubles from 5000 to 10000 and 20000; the next step would be 40000 and is held
        // at 25000. Just the first four are compared, because the number of tries before the
        // service is back varies.
        EXPECT_EQ(std::vector<long long>(delays.begin(), delays.begin() + 4),
                  (std::vector<long long>{5000, 10000, 20000, 25000}));
        for (long long d : delays) EXPECT_LE(d, 25000);
    }
    // Pushes flow again.
    service->Admin("/items/create", "{\"as\":\"alice\",\"space\":\"personal\",\"path\":\"after.txt\","
                                    "\"device\":\"device-2\"}");
    ASSERT_TRUE(WaitUntil([&] { return SetCount() == 1; }));
}

TEST_F(PushRoad, WssWorksWithTheTestCaAndFailsWithAnotherCa) {
    StandInOptions options;
    options.https = true;
    Start(options);
    // The library's settings: HTTPS and the test CA.
    client.reset(new CSioPushClient(domain, alice, token));
    client->Connect(PushAddress());
    ASSERT_TRUE(client->IsConnected());
    ExpectSubscribed();
    // The good client is gone before the failing ones start, so the final count of two shows that
    // neither of them managed to subscribe.
    client.reset();

    TempDir other("otherca");
    const TestCertificates wrong = MakeTestCertificates(other.path(), "Other Test CA");
    // The CA setting is tried both as a file path and as the certificate text itself; a CA that
    // did not sign the service's certificate must be refused in either form.
    for (const std::string& ca : {wrong.ca_cert, ReadFile(wrong.ca_cert)}) {
        CSioClient::Options o;
        o.ca = ca;
        o.tls_by_default = true;
        CSioClient raw(o);
        std::atomic<int> fails{0}, opens{0};
        raw.SetFailListener([&] { ++fails; });
        raw.SetOpenListener([&] { ++opens; });
        // True means that the attempt was started, not that it succeeded; the TLS failure arrives
        // later through the fail listener.
        ASSERT_TRUE(raw.Connect(PushAddress()));
        ASSERT_TRUE(WaitUntil([&] { return fails >= 1; }));
        // Closing here ends the retries before opens is read, and before the two counters go out
        // of scope: they are declared after raw and so are destroyed ahead of it.
        raw.Close();
        EXPECT_EQ(opens, 0);
    }
    EXPECT_EQ(Subscriptions().size(), 2u);  // only those of the trusted connection
}

}  // namespace
}  // namespace corvane_test
