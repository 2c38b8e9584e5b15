#pragma once
// Running a callable on a thread pool: CAsyncTaskRunner is the pool task, CAsynCaller::AsyncRun
// wraps a callable into one and queues it.
#include <functional>
#include <string>

#include "corvane/ThreadPool/TaskBase.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"

class CAsyncTaskRunner : public CTaskBase {
public:
    // Keeps a copy of the callable (none when it is empty); the description starts empty.
    explicit CAsyncTaskRunner(std::function<void()> fn);
    ~CAsyncTaskRunner() override;

    // Logs the begin line when a description is set, calls the callable, returns 1.
    int Run() override;
    std::wstring GetTaskName() const override;

    void SetTaskDesc(const std::wstring& desc) { m_strDesc = desc; }

private:
    std::function<void()> m_fn;
    std::wstring m_strDesc;
};

// The program's pool log switches: the library-wide debug and dependency log settings.
PoolLogSwitches LibraryPoolLogSwitches();

class CAsynCaller {
public:
    // Description of a task queued without one.
    static const wchar_t* const kDefaultTaskDesc;

    // Queues fn at the back of the pool under the description (kDefaultTaskDesc when null).
    // The caller does not wait; nothing is queued without a pool.
    static void AsyncRun(const wchar_t* desc, CThreadPoolManager* pool, std::function<void()> fn);
};
