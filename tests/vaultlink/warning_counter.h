/*
 * The handler raises the count under the mutex on whatever thread calls it and wakes the waiter.
 * It holds a bare pointer to the counter, which must outlive its use.
 */
#pragma once
// Counts the session's will-expire warnings and lets a test wait for them.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vaultlink/UserContext.h"

namespace corvane_test {

struct WarningCounter {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;

    CUserContext::Handler handler() {
        return [this] {
            std::lock_guard<std::mutex> l(mu);
            ++count;
            cv.notify_all();
        };
    }
    // Satisfied by n or more; Count shows any surplus. False means the limit ran out.
    bool WaitFor(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, limit, [&] { return count >= n; });
    }
    int Count() {
        std::lock_guard<std::mutex> l(mu);
        return count;
    }
};

}  // namespace corvane_test
