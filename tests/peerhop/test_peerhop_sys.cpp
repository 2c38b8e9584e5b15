// Two Peerhop processes in a network namespace of the test's own: they find each other, one
// publishes its roots, the other searches a file for its Corvane (the test's pipe server stands
// in for both Corvanes), gets a token URL and downloads the file; the download count is evented;
// notify-exit and a vanished Corvane end the service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <cstdlib>
// The namespace also gets a veth pair: the npm peers ignore loopback.
static const int kWithVeth = setenv("CORVANE_NETNS_VETH", "1", 1);
#include "netns_guard.h"
#include "common/LanRecords.h"
#include "common/RpcFrm/RPCFramework.h"
#include "common/RpcFrm/RpcClient.h"
#include "common/Tools.h"
#include <json/reader.h>
#include "platform/upnp/upnp.h"
#include "peerhop_rig.h"

using namespace corvane_test;

namespace {

class Watcher : public platform::upnp::ControlPointListener {
public:
    explicit Watcher(platform::upnp::ControlPoint& cp) : cp_(cp) {}
    void OnDeviceAdded(const std::shared_ptr<platform::upnp::RemoteDevice>& d) override {
        if (cp_.Subscribe(d, "urn:schemas-upnp-org:service:tessary-transfer:1", {"roots", "down_connect_numbers"}) != 0)
            return;
        std::lock_guard<std::mutex> g(lock);
        devices.push_back(d);
    }
    void OnDeviceRemoved(const std::shared_ptr<platform::upnp::RemoteDevice>&) override {}
    // The device whose roots read as given, if any.
    std::shared_ptr<platform::upnp::RemoteDevice> WithRoots(const std::string& roots) {
        std::lock_guard<std::mutex> g(lock);
        for (auto& d : devices) {
            std::string v;
            if (d->GetStateVariable("urn:schemas-upnp-org:service:tessary-transfer:1", "roots", v) == 0 && v == roots)
                return d;
        }
        return nullptr;
    }
    std::mutex lock;
    std::vector<std::shared_ptr<platform::upnp::RemoteDevice>> devices;

private:
    platform::upnp::ControlPoint& cp_;
};

std::string Var(const std::shared_ptr<platform::upnp::RemoteDevice>& d, const char* name) {
    std::string v;
    d->GetStateVariable("urn:schemas-upnp-org:service:tessary-transfer:1", name, v);
    return v;
}

}  // namespace

TEST(PeerhopSystem, TwoPeersFindSearchDownloadAndEnd) {
    TempDir data("phdata");
    const std::string file = data.path() + "/shared.bin";
    {
        std::string bytes(24 << 20, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
        std::ofstream(file, std::ios::binary) << bytes;
    }
    lan_file wanted;
    wanted.root_xid = "5";
    wanted.xid = 7;
    wanted.sha1 = Tools::GetBufferSha1(ReadAll(file).data(), ReadAll(file).size());
    wanted.opver = 10;
    wanted.domain_id = "12";

    Instance asker("12"), server("12"), stranger("13");
    ASSERT_GT(asker.pid, 0);
    CorvaneStandIn corvane_b(server.pipes.path(), wanted, file);
    ASSERT_TRUE(corvane_b.started);

    platform::upnp::Engine engine;
    ASSERT_EQ(0, engine.Start({"lo", 0, 3}));
    platform::upnp::ControlPoint cp("upnp:rootdevice");
    Watcher watcher(cp);
    cp.SetListener(&watcher);
    ASSERT_EQ(0, cp.Start(engine));

    std::string reply;
    ASSERT_TRUE(WaitFor([&] { return asker.Call(L"/sync/search_file", "", reply) == 0; }, 10000));
    EXPECT_EQ("{\"code\":1,\"msg\":\"lan_file parse error\"}\n", reply);  // an empty request
    ASSERT_TRUE(WaitFor([&] { return server.Call(L"/sync/update_roots", "{\"5\":10}", reply) == 0; }, 10000));
    EXPECT_EQ("{\"code\":0,\"msg\":\"OK\"}\n", reply);

    // Before any peer qualifies: "no available devices"; a request that is not JSON: code 1.
    ASSERT_EQ(0, asker.Call(L"/sync/search_file", "not json", reply));
    EXPECT_EQ("{\"code\":1,\"msg\":\"lan_file parse error\"}\n", reply);
    lan_file other = wanted;
    other.root_xid = "6";
    ASSERT_EQ(0, asker.Call(L"/sync/search_file", other.to_json(), reply));
    EXPECT_EQ("{\"code\":2,\"msg\":\"no available devices\"}\n", reply);

    // The server's roots reach the asker by event; then the search yields the server's URL.
    ASSERT_TRUE(WaitFor([&] {
        return asker.Call(L"/sync/search_file", wanted.to_json(), reply) == 0 && reply.find("\"code\":0") != std::string::npos;
    }, 10000)) << reply;
    lan_reply answer;
    ASSERT_TRUE(answer.from_json(reply));
    const std::string url = answer.data["url"].asString();
    EXPECT_EQ(0u, url.find("http://127.0.0.1:")) << url;
    EXPECT_NE(std::string::npos, url.find("/discovery?token=")) << url;
    EXPECT_EQ(36u, url.size() - url.find("token=") - 6);

    // A newer version than the server holds: nobody qualifies.
    lan_file newer = wanted;
    newer.opver = 11;
    ASSERT_EQ(0, asker.Call(L"/sync/search_file", newer.to_json(), reply));
    EXPECT_EQ("{\"code\":2,\"msg\":\"no available devices\"}\n", reply);
    // A file the server's Corvane does not hold: the peer answers without a token.
    lan_file unknown = wanted;
    unknown.xid = 8;
    ASSERT_EQ(0, asker.Call(L"/sync/search_file", unknown.to_json(), reply));
    EXPECT_EQ("{\"code\":-1,\"msg\":\"FAILURE\"}\n", reply);

    // Download by token; the server's "down_connect_numbers" is 1 during it and 0 after.
    std::shared_ptr<platform::upnp::RemoteDevice> served;
    ASSERT_TRUE(WaitFor([&] { return (served = watcher.WithRoots("{\"5\":10}")) != nullptr; }, 30000));
    const std::string out = data.path() + "/got.bin";
    // Slow enough that the server is still writing (beyond the socket buffers) for seconds; the
    // count is looked for until the download ended, however late curl starts.
    std::atomic<bool> fetched{false};
    std::thread slow([&] {
        Sh("curl -s --limit-rate 4M -o '" + out + "' '" + url + "'");
        fetched = true;
    });
    bool counted = false;
    WaitFor([&] { return (counted = Var(served, "down_connect_numbers") == "1") || fetched; }, 120000);
    EXPECT_TRUE(counted);
    slow.join();
    EXPECT_TRUE(WaitFor([&] { return Var(served, "down_connect_numbers") == "0"; }, 30000));
    const std::string got = ReadAll(out);
    EXPECT_EQ(wanted.sha1, Tools::GetBufferSha1(got.data(), got.size()));
    // An unknown token: 404.
    const std::string base = url.substr(0, url.find("/discovery"));
    EXPECT_EQ("404", Sh("curl -s -o /dev/null -w '%{http_code}' '" + base + "/discovery?token=0000'"));
    EXPECT_EQ("404", Sh("curl -s -o /dev/null -w '%{http_code}' '" + base + "/discovery'"));

    // The same methods from a client that knows only the wire format: byte-exact replies.
    const std::string lines = Sh("/usr/bin/python3 '" CORVANE_SOURCE_DIR "/tests/peerhop/peerhop_pipe_client.py' '" +
                                 server.pipes.path() + "/_rpcfrm_pipname_peerHop' /sync/update_roots '{\"5\":10}' "
                                 "/sync/search_file '' /sync/search_file '{\"root_xid\":\"9\"}'");
    EXPECT_EQ("{\"result\": 0, \"reply\": \"{\\\"code\\\":0,\\\"msg\\\":\\\"OK\\\"}\\n\"}\n"
              "{\"result\": 0, \"reply\": \"{\\\"code\\\":1,\\\"msg\\\":\\\"lan_file parse error\\\"}\\n\"}\n"
              "{\"result\": 0, \"reply\": \"{\\\"code\\\":2,\\\"msg\\\":\\\"no available devices\\\"}\\n\"}\n",
              lines);

    // The peer of another group is never asked, however its roots read.
    ASSERT_EQ(0, stranger.Call(L"/sync/update_roots", "{\"6\":10}", reply));
    EXPECT_TRUE(WaitFor([&] { return watcher.WithRoots("{\"6\":10}") != nullptr; }, 30000));
    ASSERT_EQ(0, asker.Call(L"/sync/search_file", other.to_json(), reply));
    EXPECT_EQ("{\"code\":2,\"msg\":\"no available devices\"}\n", reply);

    // "/sync/notify_exit": result 0, no output; the process ends within 2 s (plus its goodbye).
    ASSERT_EQ(0, asker.Call(L"/sync/notify_exit", "", reply));
    EXPECT_EQ("", reply);
    int status = -1;
    EXPECT_TRUE(WaitExit(asker.pid, 4000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    asker.pid = -1;

    // The server's Corvane goes away: the server ends within 3 s.
    kill(server.corvane_pid, SIGKILL);
    waitpid(server.corvane_pid, &status, 0);
    server.corvane_pid = -1;
    EXPECT_TRUE(WaitExit(server.pid, 4500, &status));
    server.pid = -1;
    // SIGTERM ends the service normally: exit code 0, no dump.
    kill(stranger.pid, SIGTERM);
    EXPECT_TRUE(WaitExit(stranger.pid, 4500, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    stranger.pid = -1;
    EXPECT_EQ("", Sh("find '" CORVANE_BINARY_DIR "/bin/LogZOzada' -name 'Dump_Peerhop_*' -newer '" + file + "'"));
    const std::string log = ReadAll(CORVANE_BINARY_DIR "/bin/LogZOzada/Peerhop.log");
    EXPECT_NE(std::string::npos, log.find("error : app exit reason : terminated by signal"));
    EXPECT_NE(std::string::npos, log.find("error : app exit reason : recive exit notify"));
    EXPECT_NE(std::string::npos, log.find("error : app exit reason : sync disk not run"));
    EXPECT_EQ(std::string::npos, log.find(url.substr(url.find("token=") + 6))) << "a token reached the log";
    cp.Stop();
}

// Calls that keep arriving while the service ends on SIGTERM: it ends normally, no dump.
TEST(PeerhopSystem, CallsDuringTheEndLeaveNoDump) {
    TempDir marks("phmark");
    const std::string mark = marks.path() + "/mark";
    { std::ofstream(mark) << "x"; }
    Instance one("12");
    std::string reply;
    ASSERT_TRUE(WaitFor([&] { return one.Call(L"/sync/update_roots", "{\"5\":10}", reply) == 0; }, 10000));
    const pid_t pid = one.pid;
    std::thread term([pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGTERM);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && one.Call(L"/sync/update_roots", "{\"5\":10}", reply) == 0) {
    }
    term.join();
    int status = -1;
    EXPECT_TRUE(WaitExit(one.pid, 4500, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    one.pid = -1;
    EXPECT_EQ("", Sh("find '" CORVANE_BINARY_DIR "/bin/LogZOzada' -name 'Dump_Peerhop_*' -newer '" + mark + "'"));
}

TEST(PeerhopSystem, NpmPeersFindDescribeSubscribeAndCall) {
    const std::string modules = CORVANE_BINARY_DIR "/npm_peers/node_modules";
    ASSERT_EQ(0, access((modules + "/node-ssdp").c_str(), F_OK))
        << "npm peers missing: run scripts/install-npm-peers (it installs into the build folder)";
    TempDir data("phnpm");
    const std::string file = data.path() + "/f.txt";
    std::ofstream(file) << "served to a peer we did not write";
    lan_file wanted;
    wanted.root_xid = "5";
    wanted.xid = 7;
    wanted.sha1 = "0123456789abcdef0123456789abcdef01234567";
    Instance device("12", "vt0");
    CorvaneStandIn corvane(device.pipes.path(), wanted, file);
    ASSERT_TRUE(corvane.started);
    std::string reply;
    ASSERT_TRUE(WaitFor([&] { return device.Call(L"/sync/update_roots", "{\"5\":10}", reply) == 0; }, 10000));

    Json::Value question(Json::objectValue);
    question["root_xid"] = "5";
    question["sha1"] = wanted.sha1;
    question["xid"] = 7;
    const std::string out = Sh("NODE_PATH='" + modules + "' node '" CORVANE_SOURCE_DIR "/tests/npm_peers/peer_check.js' vt0 "
                               "urn:schemas-upnp-org:device:tessary-transfer:1 urn:upnp-org:serviceId:tessary-transfer:1 '" +
                               LanJsonText(question).substr(0, LanJsonText(question).size() - 1) + "'");
    Json::Value seen;
    Json::Reader().parse(out, seen);
    ASSERT_TRUE(seen["found"].asBool()) << out;
    EXPECT_EQ("12", seen["friendlyName"].asString()) << out;
    EXPECT_EQ("DiscoveryFile", seen["actions"][0].asString()) << out;
    std::set<std::string> variables;
    for (const auto& v : seen["variables"]) variables.insert(v.asString());
    EXPECT_EQ((std::set<std::string>{"A_ARG_TYPE_Int", "A_ARG_TYPE_String", "domain_id", "down_connect_numbers", "roots"}),
              variables);
    EXPECT_GE(seen["notifications"].asInt(), 1) << out;  // the subscription's initial event came
    const std::string token = seen["result"].asString();
    ASSERT_EQ(36u, token.size()) << out;
    const std::string location = seen["location"].asString();
    const std::string base = location.substr(0, location.find('/', location.find("//") + 2));
    EXPECT_EQ("served to a peer we did not write", Sh("curl -s '" + base + "/discovery?token=" + token + "'"));
}
