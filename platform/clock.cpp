/*
 * Sends time queries and sleeps through one replaceable clock, held in an atomic pointer that
 * starts at the real one. The manual clock replaces waiting with arithmetic on counters under its
 * mutex. Only the pointer is stored, so an installed clock must outlive its last use.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {

namespace {

class RealClock : public Clock {
public:
    std::uint64_t NowMs() override {
        using namespace std::chrono;
        // The steady clock ignores changes to the system time, so differences between readings
        // stay valid.
        return static_cast<std::uint64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    std::int64_t WallMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    void SleepMs(std::uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

// Never destroyed: like the system's clock, it stays usable by threads that still run while
// the process exits.
RealClock* const g_real = new RealClock;
std::atomic<Clock*> g_clock{g_real};

}  // namespace

Clock& CurrentClock() { return *g_clock.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in CurrentClock, so a thread that sees the new
// pointer also sees a fully built clock.
void SetClock(Clock* clock) { g_clock.store(clock ? clock : g_real, std::memory_order_release); }

std::uint64_t ManualClock::NowMs() {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
}
std::int64_t ManualClock::WallMs() {
    std::lock_guard<std::mutex> l(mu_);
    return wall_;
}
void ManualClock::SleepMs(std::uint32_t ms) {
    std::lock_guard<std::mutex> l(mu_);
    // From the default start of 1000, a sleep of 250 gives 1250 and a slept total of 250;
    // Advance(250) moves the time alike but leaves the sleep counters alone.
    now_ += ms;
    wall_ += ms;
    slept_ += ms;
    ++sleep_calls_;
}
void ManualClock::Advance(std::uint64_t ms) {
    std::lock_guard<std::mutex> l(mu_);
    now_ += ms;
    wall_ += static_cast<std::int64_t>(ms);
}
std::uint64_t ManualClock::TotalSleptMs() {
    std::lock_guard<std::mutex> l(mu_);
    return slept_;
}
std::uint64_t ManualClock::SleepCalls() {
    std::lock_guard<std::mutex> l(mu_);
    return sleep_calls_;
}

}  // namespace platform
