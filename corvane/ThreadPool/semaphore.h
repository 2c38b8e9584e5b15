#pragma once
// Counting semaphore of the program: the pool's hand-out and idle counts, task dependencies
// and the runners' waits.
#include <condition_variable>
#include <cstdint>
#include <mutex>

class semaphore {
public:
    semaphore() = default;
    // Waiters must be gone by now; nobody is woken.
    ~semaphore() = default;
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    // Adds one to the count and wakes one waiter.
    void Post();
    // Waits until the count is above 0, then takes one.
    void Wait();
    // Waits at most ms; true when one was taken.
    bool WaitFor(std::uint32_t ms);
    // Sleeps `ms` first (when `force` is set or `ms` is not 0), then posts.
    void PostAfter(std::uint32_t ms, bool force);

private:
    // Declared in this order so that the condition variable goes before the mutex.
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_nCount = 0;
};
