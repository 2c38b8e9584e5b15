// Push road figures against the stand-in service: 10,000 "message" events for items in 100
// shared roots go through the push client, the own-echo check, the operators (one ancestor
// request each) and the queue into root sets. Reports client CPU per message and the latency
// from the server's emit to the root-set callable, for a burst and for single messages.
#include <json/value.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/PushOperation/PushSyncOperator.h"
#include "corvane/PushOperation/SioPushClient.h"
#include "tests/support/service_fixture.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"

namespace {

using corvane_test::StandInService;
using RootMap = CPushSyncOperatorQueue::RootMap;

const int kRoots = 100;
const int kMessages = 10000;
const int kSingles = 50;

// Wall clock time, because it is subtracted from the emit stamp of the server and both need the
// same epoch. A clock change during the run would shift the latencies.
long long NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Counts the CPU time of all threads of this process, but not that of other processes.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Forwards to the operator of the message and notes its emit time for the pass that takes it.
class TimedOp : public CPushSyncOperator {
public:
    // Takes a share in the inner operator, but pass and m are plain pointers into Road, which must
    // outlive every operator in the queue.
    TimedOp(std::shared_ptr<CPushSyncOperator> inner, long long emitted, std::vector<long long>* pass,
            std::mutex* m)
        : inner_(std::move(inner)), emitted_(emitted), pass_(pass), m_(m) {}
    void get_roots(const AncestorFetch& fetch, std::set<std::uint64_t>& roots,
                   std::set<std::uint64_t>& themselves) override {
        // The inner call may wait for an ancestor request, so it runs before the lock is taken;
        // otherwise the roots handler and the main thread would wait with it.
        inner_->get_roots(fetch, roots, themselves);
        std::lock_guard<std::mutex> lock(*m_);
        pass_->push_back(emitted_);
    }

private:
    std::shared_ptr<CPushSyncOperator> inner_;
    long long emitted_;
    std::vector<long long>* pass_;
    std::mutex* m_;
};

struct Road {
    std::mutex m;
    std::vector<long long> pass;       // emit times of the operators of the running pass
    std::vector<long long> latencies;  // microseconds, emit -> callable
    // Counts every message that reaches the callback, before any filtering, whereas handled counts
    // operators whose pass has reached the roots handler.
    std::atomic<int> received{0};
    std::atomic<int> handled{0};
    std::atomic<int> sets{0};
    std::atomic<long long> lastArrival{0};  // wall clock when the burst's last message arrived
};

// Takes microseconds and returns milliseconds. The vector comes by value because it is sorted
// here. The rank is rounded down: with 50 values and p = 0.99, 48.51 becomes index 48, the second
// largest. No values give 0.
double Percentile(std::vector<long long> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1)))] / 1000.0;
}

// Polls every 2 ms and tests the predicate before the deadline, so a condition that already holds
// succeeds at once. The predicates used here read atomics and need no lock.
bool WaitFor(const std::function<bool()>& pred, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

int main() {
    try {
        StandInService service;
        GLobalData& global = GLobalData::GetInstance();
        // The address and device id are set before the sign-in and before the push client is
        // created.
        global.SetApiAddress(service.api_host());
        global.SetPushDeviceId("bench-self");
        global.SetUserAgent("Corvane/bench");
        CUserContext& session = CUserContext::GetInstance();
        session.setLoginInfo("corvo", "alice", "alice-pw", 0);
        std::string message;
        if (session.Login(service.api_host(), false, message) != Err_None) {
            std::printf("bench_push: sign-in failed\n");
            return 0;
        }
        Json::Value user;
        JsonHlp::ParseStrict(service.UserRecord("alice"), user);
        // The ids come from the service's own record of the user, since the channel name and the
        // push client below need them.
        const std::uint64_t alice = user["data"]["xid"].asUInt64();
        const std::uint64_t domain = user["data"]["domain_id"].asUInt64();
        session.getUserInfo().xid = alice;

        std::vector<std::uint64_t> files;
        for (int r = 0; r < kRoots; ++r) {
            // One file in each root, so a message about files[r] leads to root r through its
            // ancestors.
            files.push_back(service.CreateItem("alice", "Root" + std::to_string(r) + "/f.txt", "x", true));
        }

        // Road is declared before the queue and the client, so it is destroyed after them and
        // their callbacks do not outlive the counters and the mutex.
        Road road;
        CPushSyncOperatorQueue queue;
        queue.SetRootsHandler([&](const RootMap& roots) {
            // One time is taken for the whole pass, before waiting for the lock. Every message
            // gathered in the pass is measured against it, so early messages of a pass show the
            // longer latencies.
            const long long now = NowUs();
            std::lock_guard<std::mutex> lock(road.m);
            for (long long e : road.pass) road.latencies.push_back(now - e);
            // Raised under the lock, after the latencies are stored. When the main thread sees the
            // new count and then takes the lock, it finds the samples and the set count of this
            // pass complete.
            road.handled += static_cast<int>(road.pass.size());
            road.pass.clear();
            ++road.sets;
            return !roots.empty();
        });
        // The handler is set and the queue started before the client connects, so the first
        // message already finds a working queue.
        queue.Start();
        SioPush::CSioPushClient client(domain, alice, session.getToken());
        client.SetMessageCallback([&](const std::string& text) {
            // The equality holds for one message only, so the single messages sent later leave the
            // arrival time of the burst unchanged.
            if (++road.received == kMessages) road.lastArrival = NowUs();
            PushMsgInfo sender;
            int ptype = 0;
            // A message dropped here is received but not handled, and the wait for handled would
            // then run into its time limit.
            if (!ParsePushMessage(text, sender, ptype) || IsSelfPushMsg(sender)) return;
            Json::Value msg;
            JsonHlp::ParseStrict(text, msg);
            // The stamp travels with the operator, so the latency covers the network, the parsing,
            // the queue and the ancestor request.
            queue.Push(std::make_shared<TimedOp>(CreatePushSyncOperator(ptype, text),
                                                 msg["emitted_at_us"].asInt64(), &road.pass, &road.m));
        });
        client.Connect("//127.0.0.1:" + std::to_string(service.port()));
        if (!client.IsConnected()) {
            std::printf("bench_push: push client did not connect\n");
            return 0;
        }
        const std::string channel = "\"" + SioPush::CSioPushClient::ChannelName(true, domain) + "\"";
        // Messages go round the roots: message 250 names files[50], and the burst has 100 messages
        // for each root. The device id differs from the "bench-self" set above, so the message is
        // not taken for an echo of this client.
        auto messageFor = [&](int i) {
            return "{\"user_xid\":1,\"device_id\":\"other\",\"ptype\":2004,\"xid\":" +
                   std::to_string(files[static_cast<std::size_t>(i % kRoots)]) + "}";
        };

        // Burst: all messages in one admin call.
        std::string all;
        // The text is built before the clocks are read, so this work is not charged to the
        // messages.
        for (int i = 0; i < kMessages; ++i) all += (i ? "," : "") + messageFor(i);
        const long long emit0 = NowUs();
        const double cpu0 = CpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        service.Admin("/push/emit", "{\"channel\":" + channel + ",\"stamp\":true,\"messages\":[" + all + "]}");
        const bool done = WaitFor([&] { return road.handled >= kMessages; }, 300);
        // Besides handling the messages, this span includes sending the admin request and the
        // polling in WaitFor.
        const double cpu = CpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        std::vector<long long> burst;
        int burstSets = 0;
        {
            std::lock_guard<std::mutex> lock(road.m);
            // Swapping with an empty vector and setting sets to 0 leaves the single-message part
            // with its own samples only.
            burst.swap(road.latencies);
            burstSets = road.sets.exchange(0);
        }
        std::printf("bench_push burst: %d messages, %d roots, %s in %.2f s wall, %d root sets\n", kMessages,
                    kRoots, done ? "all handled" : "NOT all handled", wall, burstSets);
        // The divisor is the number sent: 2 s of CPU time over 10000 messages is printed as 200
        // us.
        std::printf("  client CPU per message: %.1f us (%.2f s total, includes the ancestor request)\n",
                    cpu / kMessages * 1e6, cpu);
        std::printf("  all %d messages reached the message callback %.1f ms after the emit began\n", kMessages,
                    (road.lastArrival - emit0) / 1000.0);
        std::printf("  latency emit -> callable: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", Percentile(burst, 0.5),
                    Percentile(burst, 0.99), Percentile(burst, 1.0));

        // Single messages, one at a time.
        for (int i = 0; i < kSingles; ++i) {
            // Read before the emit, so that a message handled before the admin call returns is
            // still noticed. Waiting for each message keeps the next one out of its pass.
            const int before = road.handled;
            service.Admin("/push/emit", "{\"channel\":" + channel + ",\"stamp\":true,\"messages\":[" + messageFor(i) + "]}");
            WaitFor([&] { return road.handled > before; }, 10);
        }
        // Declared last, so the mutex is released before the client and the queue are destroyed,
        // while their callbacks may still need it.
        std::lock_guard<std::mutex> lock(road.m);
        std::printf("bench_push single: %d messages, latency emit -> callable: p50 %.1f ms, p99 %.1f ms "
                    "(the queue gathers for 100 ms)\n",
                    kSingles, Percentile(road.latencies, 0.5), Percentile(road.latencies, 0.99));
    } catch (const std::exception& e) {
        std::printf("bench_push: %s\n", e.what());
    }
    return 0;
}
