#pragma once
// Millisecond clocks and sleeps. Tests install a manual clock so that timing rules run
// without real waits.
#include <cstdint>
#include <mutex>
#include <condition_variable>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic milliseconds (a tick count).
    virtual std::uint64_t NowMs() = 0;
    // Wall-clock milliseconds since 1970-01-01 UTC.
    virtual std::int64_t WallMs() = 0;
    virtual void SleepMs(std::uint32_t ms) = 0;
};

// The clock in force: the real one unless a test installed another.
Clock& CurrentClock();
// Installs a clock (nullptr restores the real one). The caller keeps ownership.
void SetClock(Clock* clock);

inline std::uint64_t TickCountMs() { return CurrentClock().NowMs(); }
inline std::int64_t WallTimeMs() { return CurrentClock().WallMs(); }
inline void SleepMs(std::uint32_t ms) { CurrentClock().SleepMs(ms); }

// A clock that moves only when told to. SleepMs advances it by the slept time (so code that
// sleeps in a loop runs at once) and records the total.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::uint64_t start_ms = 1000, std::int64_t wall_start_ms = 1700000000000LL)
        : now_(start_ms), wall_(wall_start_ms) {}
    std::uint64_t NowMs() override;
    std::int64_t WallMs() override;
    void SleepMs(std::uint32_t ms) override;
    void Advance(std::uint64_t ms);
    std::uint64_t TotalSleptMs();
    std::uint64_t SleepCalls();

private:
    std::mutex mu_;
    std::uint64_t now_;
    std::int64_t wall_;
    std::uint64_t slept_ = 0;
    std::uint64_t sleep_calls_ = 0;
};

// RAII installation of a clock for a test's scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock* c) { SetClock(c); }
    ~ScopedClock() { SetClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform
