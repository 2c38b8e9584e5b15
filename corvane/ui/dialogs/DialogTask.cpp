/*
 * Runs a job on the installed runner or a shared pool of two, then posts the function it returns
 * to the UI thread. An empty function ends the job without a post.
 */
#include "corvane/ui/dialogs/DialogTask.h"

#include <mutex>

#include "corvane/AsyncTaskRunner.h"
#include "platform/skin/window.h"

namespace dialog_tasks {
namespace {

std::mutex g_mutex;
Runner& Installed() {
    static Runner runner;
    return runner;
}

CThreadPoolManager& Pool() {
    static CThreadPoolManager pool(2, LibraryPoolLogSwitches());
    return pool;
}

}  // namespace

void SetRunner(Runner runner) {
    std::lock_guard<std::mutex> hold(g_mutex);
    Installed() = std::move(runner);
}

void Run(const wchar_t* desc, std::weak_ptr<bool> alive, std::function<std::function<void()>()> work) {
    auto job = [alive, work] {
        std::function<void()> apply = work();
        if (!apply) return;
        skin::PostToUiThread([alive, apply] {
            // Tests whether the token still exists; the bool's value is not read.
            if (alive.lock()) apply();
        });
    };
    // Copied under the lock but called outside it, so a runner that works inline may call
    // SetRunner without a deadlock.
    Runner runner;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        runner = Installed();
    }
    if (runner)
        runner(job);
    else
        CAsynCaller::AsyncRun(desc, &Pool(), job);
}

}  // namespace dialog_tasks
