#pragma once
// Base of every unit of work run by a CThreadPoolManager. Always held by shared pointer.
#include <atomic>
#include <memory>
#include <string>

#include "corvane/ThreadPool/semaphore.h"

class CTaskBase {
public:
    CTaskBase();
    virtual ~CTaskBase();
    CTaskBase(const CTaskBase&) = delete;
    CTaskBase& operator=(const CTaskBase&) = delete;

    // The task's work; 1 means success. The base logs its begin and returns 1.
    virtual int Run();
    // Asks the task to stop: sets m_nStop, which Run polls.
    virtual void Cancel();
    virtual std::wstring GetTaskName() const;
    // "开始同步任务:" / "结束同步任务:" followed by the task's name, to the common log.
    virtual void LogTaskBegin();
    virtual void LogTaskEnd();

    // Makes this task wait for `other` (call before either task is queued, and queue `other`
    // first). A task waits for one task only: a later call replaces the earlier link, while
    // the earlier task still counts this one among its reliers.
    void AddDependency(const std::shared_ptr<CTaskBase>& other);

    // Tells the tasks that wait for this one that it has run with `result` (posts once per
    // relier). Also used for a task that is dropped before it runs, with result 0, so that
    // no relier waits for it for good.
    void ReleaseReliers(int result);

    std::atomic<int> m_nStop{0};
    // Set when this task waits for another.
    bool m_bDepends = false;
    // How many tasks wait for this one.
    int m_nRelierCount = 0;
    // Posted once per relier when this task has run (made on first AddDependency on it).
    std::shared_ptr<semaphore> m_spRelierSemaphore;
    // This task's result, for its reliers (made with m_spRelierSemaphore, value 0).
    std::shared_ptr<int> m_spResult;
    // The relier semaphore and result of the task this one waits for.
    std::shared_ptr<semaphore> m_spWaitSemaphore;
    std::shared_ptr<int> m_spReliedResult;
    // Not used by the pool.
    int m_nReserved = 0;
};
