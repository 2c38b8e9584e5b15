#pragma once
// One worker of a CThreadPoolManager: runs the tasks attached to it, one at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "corvane/ThreadPool/PoolLog.h"
#include "corvane/ThreadPool/TaskBase.h"
#include "corvane/ThreadPool/semaphore.h"

class CPoolThread {
public:
    // idle: the pool's idle-thread semaphore, posted each time this worker finishes a task;
    // idle_wake_ms: the pause after a wake without a task.
    // logs: the pool's switches, which outlive the thread.
    CPoolThread(semaphore* idle, std::uint32_t idle_wake_ms, const PoolLogSwitches& logs);
    // Empties m_pTask; the owner has called SendExit (a worker still running is told to exit).
    ~CPoolThread();
    CPoolThread(const CPoolThread&) = delete;
    CPoolThread& operator=(const CPoolThread&) = delete;

    // Hands a task to the idle worker; false (task dropped) once the worker was told to exit.
    bool AttchTask(std::shared_ptr<CTaskBase> task);
    // Tells the worker to exit, cancels its current task and waits until its loop has ended.
    void SendExit();
    // True while no task is attached.
    bool IsIdle();
    bool IsExiting() const { return m_nExit != 0; }
    void SetIdleWakePause(std::uint32_t ms) { m_idleWakePauseMs = ms; }

    // Releases the tasks waiting for `task` (once per relier).
    void TellRelierCanRun(CTaskBase* task);

private:
    void WorkThread();

    std::mutex m_mutex;
    std::shared_ptr<CTaskBase> m_pTask;
    semaphore m_wake;
    std::atomic<int> m_nExit{0};
    std::atomic<std::uint32_t> m_idleWakePauseMs;
    const PoolLogSwitches& m_logs;
    semaphore* m_pIdle;
    semaphore m_exited;
    std::thread m_thread;
};
