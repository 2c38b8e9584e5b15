#pragma once
// A pool of worker threads fed from one ordered task list by a control thread. Tasks are
// handed out strictly in list order, at most one per hand-out pause (kHandOutPauseMs); a task
// that depends on another is held (and everything behind it) until that task has run.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/ThreadPool/PoolThread.h"
#include "corvane/ThreadPool/TaskBase.h"
#include "corvane/ThreadPool/semaphore.h"

class CThreadPoolManager {
public:
    // Pause of the control thread after each hand-out.
    static constexpr std::uint32_t kHandOutPauseMs = 50;
    // Pause of a worker woken without a task.
    static constexpr std::uint32_t kIdleWakePauseMs = 50;
    // Poll period of the stop sequence while a worker still holds a task.
    static constexpr std::uint32_t kStopPollMs = 50;
    // Counts outside 1..20 give this many workers.
    static constexpr int kDefaultThreadCount = 5;
    static constexpr int kMaxThreadCount = 20;

    // Starts the control thread, which creates the workers. logs: the switches of the pool's
    // debug and dependency log lines (none: off).
    explicit CThreadPoolManager(int nThreadCount, PoolLogSwitches logs = PoolLogSwitches());
    // Runs the stop sequence if the owner has not, then frees the workers.
    ~CThreadPoolManager();
    CThreadPoolManager(const CThreadPoolManager&) = delete;
    CThreadPoolManager& operator=(const CThreadPoolManager&) = delete;

    // Queues a task at the front (bFront) or the back. Always true.
    bool AddTask(bool bFront, std::shared_ptr<CTaskBase> task);
    // Appends the non-null tasks. Always true.
    bool BatchAddTask(const std::vector<std::shared_ptr<CTaskBase>>& tasks);
    // Removes and returns the first queued entry (empty when none).
    std::shared_ptr<CTaskBase> PeekOutOneTask();
    // Control thread: waits for an idle worker (retiring surplus workers first).
    CPoolThread* FindOneIdleWorkThread();
    // Grows the pool at once, or lets surplus workers leave as they become idle.
    void AdjustThreadCount(unsigned int nCount);
    // The pauses of the control thread after each hand-out and of a worker woken without a
    // task. The product keeps the defaults; test rigs that run many rounds shorten them.
    struct Pacing {
        std::uint32_t hand_out_ms = kHandOutPauseMs;
        std::uint32_t idle_wake_ms = kIdleWakePauseMs;
    };
    void SetPacing(const Pacing& pacing);
    // Drops the queued tasks; running tasks go on.
    void ClearAllTask();
    // Writes the queued tasks' names to the common log.
    void LogOutAllTask();
    // Drops the queued tasks, cancels the running ones, waits for them and ends every thread.
    // A stopped pool is not restarted.
    void StopAll();

private:
    void _ControlPoolThread();
    static void ReleaseDropped(std::list<std::shared_ptr<CTaskBase>>& dropped);

    const PoolLogSwitches m_logs;
    int m_nConfigCount;
    std::mutex m_mutex;
    std::list<std::shared_ptr<CTaskBase>> m_taskList;
    std::list<CPoolThread*> m_threadList;
    std::atomic<int> m_nRunning{1};
    std::atomic<std::uint32_t> m_handOutPauseMs{kHandOutPauseMs};
    std::atomic<std::uint32_t> m_idleWakePauseMs{kIdleWakePauseMs};
    semaphore m_taskAvailable;
    semaphore m_idleThread;
    semaphore m_controlExited;
    int m_nTargetCount;
    std::mutex m_stopMutex;
    bool m_bStopped = false;
    std::thread m_controlThread;
};
