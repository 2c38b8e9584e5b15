// Hand-out rate of CThreadPoolManager: how many tasks a pool starts per second.
// The control thread pauses CThreadPoolManager::kHandOutPauseMs after every hand-out, so with
// the real clock a pool starts at most 1000 / kHandOutPauseMs tasks a second. The "no pause"
// figure runs the same pool on a test clock, where the pause passes at once, and shows the
// cost of the hand-out machinery itself.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "platform/clock.h"

namespace {

class Countdown {
public:
    void Reset(int n) {
        std::lock_guard<std::mutex> l(mu_);
        left_ = n;
    }
    void Done() {
        std::lock_guard<std::mutex> l(mu_);
        if (--left_ == 0) cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return left_ <= 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int left_ = 0;
};

class NoopTask : public CTaskBase {
public:
    explicit NoopTask(Countdown* c) : c_(c) {}
    int Run() override {
        c_->Done();
        return 1;
    }

private:
    Countdown* c_;
};

void RunRounds(benchmark::State& state, int tasks_per_round) {
    CThreadPoolManager pool(static_cast<int>(state.range(0)));
    Countdown countdown;
    for (auto _ : state) {
        countdown.Reset(tasks_per_round);
        for (int i = 0; i < tasks_per_round; ++i) pool.AddTask(false, std::make_shared<NoopTask>(&countdown));
        countdown.Wait();
    }
    pool.StopAll();
    state.counters["tasks/s"] = benchmark::Counter(
        static_cast<double>(tasks_per_round) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

void BM_HandOutPaced(benchmark::State& state) {
    state.SetLabel("real clock, " + std::to_string(CThreadPoolManager::kHandOutPauseMs) +
                   " ms pause per hand-out (limit " +
                   std::to_string(1000 / CThreadPoolManager::kHandOutPauseMs) + " tasks/s)");
    RunRounds(state, 10);
}

void BM_HandOutNoPause(benchmark::State& state) {
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    state.SetLabel("test clock, hand-out pause skipped");
    RunRounds(state, 1000);
}

}  // namespace

BENCHMARK(BM_HandOutPaced)->Arg(1)->Arg(4)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOutNoPause)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
