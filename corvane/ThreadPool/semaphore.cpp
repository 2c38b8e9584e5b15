#include "corvane/ThreadPool/semaphore.h"

#include <chrono>

#include "platform/clock.h"

void semaphore::Post() {
    // The waiter is woken while the lock is held, so that it cannot return from Wait and
    // destroy the semaphore before this call is done with it.
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nCount;
    m_cond.notify_one();
}

void semaphore::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_nCount > 0; });
    --m_nCount;
}

bool semaphore::WaitFor(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_nCount > 0; })) return false;
    --m_nCount;
    return true;
}

void semaphore::PostAfter(std::uint32_t ms, bool force) {
    if (force || ms != 0) platform::SleepMs(ms);
    Post();
}
