/*
 * Wraps a callable into a named task and queues it on a thread pool. AsyncRun builds the task and
 * hands the pool a shared pointer, so the task outlives the call; Run then executes the callable.
 */
#include "corvane/AsyncTaskRunner.h"

#include <memory>
#include <utility>

#include "vaultlink/GLobalData.h"

PoolLogSwitches LibraryPoolLogSwitches() {
    PoolLogSwitches logs;
    // Asked anew at each call, so the switch follows later changes of the setting.
    logs.debug = [] { return GLobalData::GetInstance().EnableDebugLog(); };
    logs.depend = [] { return GLobalData::GetInstance().is_dependRelationLogOn(); };
    return logs;
}

const wchar_t* const CAsynCaller::kDefaultTaskDesc = L"CAsynCaller::AsyncRun 异步task";

CAsyncTaskRunner::CAsyncTaskRunner(std::function<void()> fn) : m_fn(std::move(fn)) {}

CAsyncTaskRunner::~CAsyncTaskRunner() = default;

int CAsyncTaskRunner::Run() {
    if (!m_strDesc.empty()) LogTaskBegin();
    // An empty std::function would throw when called.
    if (m_fn) m_fn();
    return 1;
}

std::wstring CAsyncTaskRunner::GetTaskName() const { return m_strDesc; }

void CAsynCaller::AsyncRun(const wchar_t* desc, CThreadPoolManager* pool, std::function<void()> fn) {
    if (!pool) return;
    auto task = std::make_shared<CAsyncTaskRunner>(std::move(fn));
    task->SetTaskDesc(desc ? desc : kDefaultTaskDesc);
    pool->AddTask(false, task);
}
