// The UPnP layer inside a network namespace of the test's own (loopback only): a hosted device
// found by a control point, evented state variables, synchronous actions with their failures,
// and the GET hook with its completion callback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include "netns_guard.h"
#include "platform/upnp/upnp.h"
#include "temp_dir.h"
#include "tests/support/http_test_server.h"

using namespace platform::upnp;

namespace {

const char kScpd[] = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<actionList><action><name>Echo</name><argumentList>
<argument><name>params</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_String</relatedStateVariable></argument>
<argument><name>result</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_String</relatedStateVariable></argument>
</argumentList></action></actionList>
<serviceStateTable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_String</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>roots</name><dataType>string</dataType></stateVariable>
</serviceStateTable></scpd>
)";

const char kDeviceType[] = "urn:schemas-upnp-org:device:layer-test:1";
const char kServiceType[] = "urn:schemas-upnp-org:service:layer-test:1";

class EchoDevice : public DeviceHost {
public:
    explicit EchoDevice(const std::string& uuid, const std::string& scpd = kScpd)
        : DeviceHost({kDeviceType, "group", uuid, kServiceType, "urn:upnp-org:serviceId:layer-test:1", "layer-test",
                      scpd}) {}
    std::mutex lock;
    std::vector<int> completions;
    void SetFile(const std::string& path) {
        std::lock_guard<std::mutex> g(lock);
        file = path;
    }

protected:
    Result OnAction(ActionCall& action) override {
        std::string params;
        if (action.GetArgument("params", params) != kSuccess) return kFailure;
        if (params == "slow") std::this_thread::sleep_for(std::chrono::seconds(4));
        if (params == "none") return kSuccess;
        return action.SetArgument("result", params + "!");
    }
    Result OnHttpGet(HttpGet& request) override {
        request.SetCompletion([this](int r) {
            std::lock_guard<std::mutex> g(lock);
            completions.push_back(r);
        });
        std::string served;
        if (request.QueryField("t") == "good") {
            std::lock_guard<std::mutex> g(lock);
            served = file;
        }
        return request.ServeFile(served);
    }

private:
    std::string file;  // written by the test, read on the engine's thread
};

class Listener : public ControlPointListener {
public:
    void OnDeviceAdded(const std::shared_ptr<RemoteDevice>& device) override {
        if (device->DeviceType() != kDeviceType) return;
        if (cp) cp->Subscribe(device, kServiceType, {"roots"});
        std::lock_guard<std::mutex> g(lock);
        found = device;
        ++added;
    }
    void OnDeviceRemoved(const std::shared_ptr<RemoteDevice>& device) override {
        std::lock_guard<std::mutex> g(lock);
        if (found && found->Uuid() == device->Uuid()) gone = true;
        ++removed;
    }
    int Removed() {
        std::lock_guard<std::mutex> g(lock);
        return removed;
    }
    std::shared_ptr<RemoteDevice> Found() {
        std::lock_guard<std::mutex> g(lock);
        return found;
    }
    ControlPoint* cp = nullptr;
    std::mutex lock;
    std::shared_ptr<RemoteDevice> found;
    bool gone = false;
    int added = 0;
    int removed = 0;
};

// One SSDP announcement about the test device's root, as a device on the link would send it.
void Announce(const std::string& uuid, const std::string& nts, const std::string& location) {
    std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: " + nts +
                       "\r\nUSN: uuid:" + uuid + "::upnp:rootdevice\r\n";
    if (nts == "ssdp:alive") {
        text += "CACHE-CONTROL: max-age=1800\r\nLOCATION: " + location + "\r\nSERVER: Linux/1 UPnP/1.0 test/1\r\n";
    }
    text += "\r\n";
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    to.sin_addr.s_addr = inet_addr("239.255.255.250");
    EXPECT_EQ(static_cast<ssize_t>(text.size()),
              sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    close(fd);
}

// Every search sent to the SSDP group, as received by a member of it on loopback.
class SearchWatch {
public:
    SearchWatch() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(1900);
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        ip_mreq group{};
        group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
        group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
        timeval tick{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        reader_ = std::thread([this] {
            char buf[2048];
            while (!stop_) {
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) continue;
                const std::string text(buf, static_cast<std::size_t>(n));
                if (text.compare(0, 8, "M-SEARCH") != 0) continue;
                std::lock_guard<std::mutex> g(lock_);
                searches_.push_back({std::chrono::steady_clock::now(), text});
            }
        });
    }
    ~SearchWatch() {
        stop_ = true;
        reader_.join();
        close(fd_);
    }
    bool Ok() const { return ok_; }
    struct Search {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    std::vector<Search> Searches() {
        std::lock_guard<std::mutex> g(lock_);
        return searches_;
    }
    // Searches that came at least this long after the one before them: one per round of search.
    std::size_t Rounds(std::chrono::milliseconds gap) {
        std::lock_guard<std::mutex> g(lock_);
        std::size_t rounds = 0;
        for (std::size_t i = 0; i < searches_.size(); ++i) {
            if (i == 0 || searches_[i].at - searches_[i - 1].at >= gap) ++rounds;
        }
        return rounds;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex lock_;
    std::vector<Search> searches_;
};

template <class F>
bool WaitFor(F f, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f();
}

std::string Sh(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A device host and a control point on loopback, each on its engine.
class UpnpPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kSuccess, host_engine.Start({"lo", 0, 3}));
        ASSERT_EQ(kSuccess, cp_engine.Start({"lo", 0, 1}));
        listener.cp = &cp;
        cp.SetListener(&listener);
    }
    // Starts the device and the control point; the device as found, or null.
    std::shared_ptr<RemoteDevice> StartAndFind(EchoDevice& device) {
        if (device.Start(host_engine) != kSuccess || cp.Start(cp_engine) != kSuccess) return nullptr;
        WaitFor([&] { return listener.Found() != nullptr; }, 10);
        return listener.Found();
    }
    Engine host_engine, cp_engine;
    Listener listener;
    ControlPoint cp{"upnp:rootdevice"};
};

}  // namespace

TEST_F(UpnpPair, DeviceFoundEventedActionsAndFileServing) {
    corvane_test::TempDir dir;
    const std::string file = dir.path() + "/data.bin";
    std::ofstream(file) << "hello peer";

    EchoDevice device("0a1b2c3d-0000-4000-8000-00000000abcd");
    device.SetFile(file);
    auto peer = StartAndFind(device);
    ASSERT_TRUE(peer) << "device not discovered";
    EXPECT_EQ("0a1b2c3d-0000-4000-8000-00000000abcd", peer->Uuid());
    EXPECT_EQ("group", peer->FriendlyName());
    EXPECT_TRUE(peer->HasService(kServiceType));

    // Evented variable reaches the subscriber's copy.
    ASSERT_EQ(kSuccess, device.SetStateVariable("roots", "{\"7\":3}"));
    EXPECT_TRUE(WaitFor([&] {
        std::string v;
        return peer->GetStateVariable(kServiceType, "roots", v) == kSuccess && v == "{\"7\":3}";
    }, 5));
    EXPECT_EQ(kErrorNoSuchItem, device.SetStateVariable("nope", "x"));

    // Actions: an answer, an answer without the declared out-argument, a time-out.
    std::map<std::string, std::string> out;
    EXPECT_EQ(kSuccess, cp.InvokeAction(peer, kServiceType, "Echo", {{"params", "abc"}}, {"result"}, out, 3));
    EXPECT_EQ("abc!", out["result"]);
    out.clear();
    EXPECT_EQ(kSuccess, cp.InvokeAction(peer, kServiceType, "Echo", {{"params", ""}}, {"result"}, out, 3));
    EXPECT_EQ("!", out["result"]);
    EXPECT_EQ(kFailure, cp.InvokeAction(peer, kServiceType, "Echo", {{"params", "none"}}, {"result"}, out, 3));
    EXPECT_EQ(kFailure, cp.InvokeAction(peer, kServiceType, "Nope", {{"params", "x"}}, {"result"}, out, 3));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kErrorTimeout, cp.InvokeAction(peer, kServiceType, "Echo", {{"params", "slow"}}, {"result"}, out, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));
    EXPECT_STREQ("NPT_ERROR_TIMEOUT", ResultText(kErrorTimeout));
    EXPECT_STREQ("UNKNOWN", ResultText(-12345));

    // GET hook: any path, the file by query field, 404 otherwise; completion after each response.
    const std::string base = "http://127.0.0.1:" + std::to_string(host_engine.Port());
    EXPECT_EQ("hello peer", Sh("curl -s '" + base + "/discovery?t=good'"));
    EXPECT_EQ("200", Sh("curl -s -o /dev/null -w '%{http_code}' '" + base + "/other/path?t=good'"));
    EXPECT_EQ("404", Sh("curl -s -o /dev/null -w '%{http_code}' '" + base + "/discovery?t=bad'"));
    EXPECT_EQ("404", Sh("curl -s -o /dev/null -w '%{http_code}' '" + base + "/discovery'"));
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(device.lock);
        return device.completions.size() == 4;
    }, 3));
    // The description documents are the kit's, not the hook's.
    EXPECT_NE(std::string::npos, Sh("curl -s " + peer->Location()).find("layer-test"));
    {
        std::lock_guard<std::mutex> g(device.lock);
        EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), device.completions);
    }

    // A symbolic link is not served.
    const std::string link = dir.path() + "/link.bin";
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    device.SetFile(link);
    EXPECT_EQ("404", Sh("curl -s -o /dev/null -w '%{http_code}' '" + base + "/discovery?t=good'"));

    // Goodbye reaches the control point (after the grace time for a return).
    device.Stop();
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(listener.lock);
        return listener.gone;
    }, 20));
    cp.Stop();
    EXPECT_EQ(kErrorInvalidState, cp.InvokeAction(peer, kServiceType, "Echo", {{"params", "a"}}, {"result"}, out, 1));
}

// A device coming up sends goodbyes before its first announcements, and an answer to a search may
// have arrived before them: a goodbye followed by the device's return is no departure, and the
// device keeps the values its events brought. A goodbye on its own still ends it.
TEST_F(UpnpPair, AGoodbyeFollowedByTheDevicesReturnIsNoDeparture) {
    const std::string uuid = "0a1b2c3d-0000-4000-8000-00000000beef";
    EchoDevice device(uuid);
    auto peer = StartAndFind(device);
    ASSERT_TRUE(peer);
    ASSERT_EQ(kSuccess, device.SetStateVariable("roots", "{\"9\":1}"));
    auto roots = [&] {
        std::string v;
        return peer->GetStateVariable(kServiceType, "roots", v) == kSuccess ? v : std::string("?");
    };
    ASSERT_TRUE(WaitFor([&] { return roots() == "{\"9\":1}"; }, 5));

    Announce(uuid, "ssdp:byebye", "");
    Announce(uuid, "ssdp:alive", peer->Location());
    EXPECT_FALSE(WaitFor([&] { return listener.Removed() > 0; }, 7));
    EXPECT_EQ(peer, listener.Found());
    EXPECT_EQ("{\"9\":1}", roots());

    Announce(uuid, "ssdp:byebye", "");
    EXPECT_TRUE(WaitFor([&] { return listener.Removed() > 0; }, 20));
    std::lock_guard<std::mutex> g(listener.lock);
    EXPECT_EQ(1, listener.added);
    EXPECT_EQ(1, listener.removed);
}

// An answer to a search that reaches the control point after the device's goodbye (it was sent
// before) does not bring a device back that no longer answers at its place.
TEST_F(UpnpPair, AStaleReportAfterTheGoodbyeDoesNotBringTheDeviceBack) {
    const std::string uuid = "0a1b2c3d-0000-4000-8000-00000000dead";
    EchoDevice device(uuid);
    auto peer = StartAndFind(device);
    ASSERT_TRUE(peer);
    device.Stop();
    Announce(uuid, "ssdp:alive", peer->Location());
    EXPECT_TRUE(WaitFor([&] { return listener.Removed() > 0; }, 20));
}

// The search goes out again and again (here every 2 s), and a device the searches found stays
// known between them.
TEST(UpnpLayer, TheSearchIsRepeatedAndFoundDevicesStay) {
    SearchWatch watch;
    ASSERT_TRUE(watch.Ok());
    Engine host_engine, cp_engine;
    ASSERT_EQ(kSuccess, host_engine.Start({"lo", 0, 3}));
    ASSERT_EQ(kSuccess, cp_engine.Start({"lo", 0, 1}));
    EchoDevice device("0a1b2c3d-0000-4000-8000-00000000f00d");
    ASSERT_EQ(kSuccess, device.Start(host_engine));
    ControlPoint cp("upnp:rootdevice", 2);
    Listener listener;
    listener.cp = &cp;
    cp.SetListener(&listener);
    ASSERT_EQ(kSuccess, cp.Start(cp_engine));
    ASSERT_TRUE(WaitFor([&] { return listener.Found() != nullptr; }, 10));
    auto peer = listener.Found();
    // The searches of one round go out within a second of each other.
    EXPECT_TRUE(WaitFor([&] { return watch.Rounds(std::chrono::milliseconds(1500)) >= 3; }, 30));
    for (const auto& s : watch.Searches()) {
        EXPECT_NE(std::string::npos, s.text.find("MX: 5")) << s.text;
        EXPECT_NE(std::string::npos, s.text.find("ST: upnp:rootdevice")) << s.text;
    }
    EXPECT_EQ(0, listener.Removed());
    EXPECT_EQ(peer, listener.Found());
    cp.Stop();
    device.Stop();
}

// The kit's first event lists the variables it has read from its own service description, which
// it fetches a while after the start (and not at all when it cannot make it out): a subscriber
// still gets every current value.
TEST(UpnpLayer, ASubscriberGetsTheCurrentValuesWhenTheKitDoesNotKnowThem) {
    std::mutex lock;
    std::vector<std::string> events;
    http_test::Server callback([&](const http_test::Request& r) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(r.body);
        return http_test::Http(200, "");
    });
    Engine host_engine;
    ASSERT_EQ(kSuccess, host_engine.Start({"lo", 0, 3}));
    std::string scpd = kScpd;
    for (const char* tag : {"<scpd", "</scpd"}) {
        const std::size_t at = scpd.find(tag);
        scpd.replace(at, std::strlen(tag), std::string(tag) + "-v2");  // a root element the kit does not know
    }
    EchoDevice device("0a1b2c3d-0000-4000-8000-00000000cafe", scpd);
    device.SetStateVariable("roots", "{\"5\":8}");  // kept for the start
    ASSERT_EQ(kSuccess, device.Start(host_engine));
    const std::string subscribe = "SUBSCRIBE /layer-test/event.xml HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(host_engine.Port()) + "\r\nCallback: <" + callback.base() +
                                  "/event>\r\nNT: upnp:event\r\nTimeout: Second-300\r\nContent-Length: 0\r\n\r\n";
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(host_engine.Port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
    ASSERT_EQ(static_cast<ssize_t>(subscribe.size()), send(fd, subscribe.data(), subscribe.size(), MSG_NOSIGNAL));
    char answer[1024] = {};
    EXPECT_GT(recv(fd, answer, sizeof answer - 1, 0), 0);
    close(fd);
    EXPECT_EQ(0u, std::string(answer).find("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& e : events) {
            if (e.find("<roots>{&quot;5&quot;:8}</roots>") != std::string::npos ||
                e.find("<roots>{\"5\":8}</roots>") != std::string::npos)
                return true;
        }
        return false;
    }, 5));
    device.Stop();
}
