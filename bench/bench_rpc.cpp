// Round trips of a small pipe RPC call (an overlay-state query: a leading value and a path)
// with 16 clients calling at once: calls per second and the p50/p99 latency of one call.
// usage: bench_rpc [--calls=N] (calls per client, default 2000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/RpcFrm/RpcClient.h"
#include "tests/common/RpcFrm/rpc_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;

// The input must already be sorted in ascending order. The rank is rounded down: 32000 values and
// p = 0.99 give index 31679. An empty list gives 0.
double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 2000;
    for (int i = 1; i < argc; ++i) {
        // The limit of at least 1 also covers text that is not a number, which atoi reads as 0. If
        // the option is repeated, the last one counts.
        if (std::strncmp(argv[i], "--calls=", 8) == 0) calls = std::max(1, std::atoi(argv[i] + 8));
    }
    rpc_test::TestServer server;
    if (server.Start() != S_OK) {
        std::fprintf(stderr, "the server did not start\n");
        return 0;
    }
    const std::wstring path = L"d:\\\u6F9C\u821F\u4F01\u4E1A\u4E91\u76D8\\public_box\\docs\\report.docx";
    // Each client writes to its own element of vectors sized in advance, so no lock is needed; the
    // main thread reads them after the joins.
    std::vector<std::vector<double>> latencies(kClients);
    std::vector<int> failures(kClients, 0);
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int c = 0; c < kClients; ++c) {
        // The client number is captured by value because c changes while the threads start.
        threads.emplace_back([&, c] {
            latencies[c].reserve(static_cast<std::size_t>(calls));
            for (int i = 0; i < calls; ++i) {
                // A new stream is filled for each call before the clock is read, so this work
                // lowers the calls per second but is not part of the latency.
                RpcParamStream s;
                s.AppendUInt32(1);
                s.AppendWString(path);
                auto t0 = Clock::now();
                HRESULT hr = ClientCall(rpc_test::kPipeNameW, L"/moravo/queryfilestate", s);
                auto t1 = Clock::now();
                // A failed call still adds its time, so it counts in the rate and percentiles too.
                if (hr != S_OK) ++failures[c];
                latencies[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    // The span includes starting and joining the threads.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> all;
    int failed = 0;
    for (int c = 0; c < kClients; ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        failed += failures[c];
    }
    std::sort(all.begin(), all.end());
    std::printf("pipe RPC, %d clients x %d calls of /moravo/queryfilestate\n", kClients, calls);
    std::printf("round trips/s: %.0f\n", static_cast<double>(all.size()) / seconds);
    std::printf("latency us: p50 %.1f  p99 %.1f  max %.1f\n", Percentile(all, 0.50), Percentile(all, 0.99),
                all.empty() ? 0.0 : all.back());
    std::printf("failed calls: %d\n", failed);
    return 0;
}
