// Overlay questions as a file manager asks them when it opens a large folder: 10,000 items of
// the sync directory, asked by 8 client threads over Corvane's shell-extension pipe, in two
// rounds. Reports the p50/p99 time of one question and Corvane's resident size after each round
// (the second round should not grow it).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_measure.h"
#include "common/RpcFrm/RpcClient.h"
#include "tests/support/shell_ext_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kItems = 10000;
constexpr int kClients = 8;

}  // namespace

int main() {
    corvane_test::ShellExtRig rig;
    if (!rig.ready()) {
        std::fprintf(stderr, "the service did not start\n");
        return 0;
    }
    std::vector<std::wstring> paths;
    for (int i = 0; i < kItems; ++i) paths.push_back(rig.Path("private_box/Docs/item" + std::to_string(i) + ".txt"));
    for (int round = 1; round <= 2; ++round) {
        std::vector<std::vector<double>> latencies(kClients);
        std::atomic<int> next{0}, failures{0};
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int c = 0; c < kClients; ++c) {
            threads.emplace_back([&, c] {
                for (int i = next++; i < kItems; i = next++) {
                    RpcParamStream s;
                    s.AppendUInt32(1);
                    s.AppendWString(paths[static_cast<std::size_t>(i)]);
                    const auto t0 = Clock::now();
                    if (ClientCall(CShellExtService::kPipeName, L"/moravo/queryfilestate", s) != S_OK) ++failures;
                    latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                }
            });
        }
        for (auto& t : threads) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<double> all;
        for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        std::printf("round %d: %d questions in %.2f s, p50 %.0f us, p99 %.0f us, failures %d, Corvane RSS %ld KiB\n",
                    round, kItems, seconds, all[all.size() / 2], all[all.size() * 99 / 100], failures.load(),
                    bench::StatusKb("VmRSS:"));
    }
    return 0;
}
