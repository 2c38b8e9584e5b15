/*
 * Queues tasks and hands them to worker threads from a single control thread. That thread first
 * reserves an idle worker through m_idleThread, then takes the front task, and sleeps on
 * m_taskAvailable while the queue is empty. m_mutex guards the queue and the list of workers,
 * which the pool owns. StopAll ends the workers, then the control thread, and only then deletes
 * the workers that are left.
 */
#include "corvane/ThreadPool/ThreadPoolManager.h"

#include <string>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/ThreadPool/PoolLog.h"
#include "platform/clock.h"

namespace {
const char kSource[] = "ThreadPool\\ThreadPoolManager";
}

// A count outside 1 to kMaxThreadCount is replaced by the default, not clamped: 0 gives
// kDefaultThreadCount, not 1. The workers are made on the control thread, so they may not exist
// yet when the constructor returns.
CThreadPoolManager::CThreadPoolManager(int nThreadCount, PoolLogSwitches logs)
    : m_logs(std::move(logs)),
      m_nConfigCount(nThreadCount < 1 || nThreadCount > kMaxThreadCount ? kDefaultThreadCount
                                                                         : nThreadCount),
      m_nTargetCount(m_nConfigCount) {
    m_controlThread = std::thread([this] { _ControlPoolThread(); });
}

CThreadPoolManager::~CThreadPoolManager() {
    StopAll();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (CPoolThread* worker : m_threadList) delete worker;
    m_threadList.clear();
}

bool CThreadPoolManager::AddTask(bool bFront, std::shared_ptr<CTaskBase> task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (bFront) {
            m_taskList.push_front(std::move(task));
        } else {
            m_taskList.push_back(std::move(task));
        }
    }
    m_taskAvailable.Post();
    return true;
}

bool CThreadPoolManager::BatchAddTask(const std::vector<std::shared_ptr<CTaskBase>>& tasks) {
    LogTools::WriteLogA("CThreadPoolManager::BatchAddTask调用，输入任务数【%d】",
                        static_cast<int>(tasks.size()));
    {
        // The whole batch goes in under one lock and keeps its order, so a prerequisite listed
        // before its relier is also handed out before it.
        std::lock_guard<std::mutex> lock(m_mutex);
        int added = 0;
        for (const auto& task : tasks) {
            if (!task) continue;
            m_taskList.push_back(task);
            ++added;
        }
        for (int i = 0; i < added; ++i) m_taskAvailable.Post();
        LogTools::WriteLogA("CThreadPoolManager::BatchAddTask调用，输入任务数【%d】，实际增加任务数【%d】",
                            static_cast<int>(tasks.size()), added);
    }
    // Called after the lock is released, because LogOutAllTask takes the same non-recursive mutex.
    if (m_logs.Depend()) LogOutAllTask();
    return true;
}

std::shared_ptr<CTaskBase> CThreadPoolManager::PeekOutOneTask() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_taskList.empty()) return nullptr;
    std::shared_ptr<CTaskBase> task = std::move(m_taskList.front());
    m_taskList.pop_front();
    if (m_logs.Debug()) {
        if (task) {
            LogTools::WriteLogA("PeekOutOneTask返回Task =【%s】",
                                UnicodeToUtf8(task->GetTaskName()).c_str());
        } else {
            LogTools::WriteErrorReportA("PeekOutOneTask返回Task为空", kSource,
                                        "CThreadPoolManager::PeekOutOneTask", 85);
        }
    }
    return task;
}

// Carries out a pending reduction of the thread count, then waits for an idle worker and returns
// it. Null means that none was found or the pool is stopping; the control loop then tests
// m_nRunning again. The pointer stays valid without the lock because workers are deleted only on
// the control thread or after it has ended.
CPoolThread* CThreadPoolManager::FindOneIdleWorkThread() {
    // Negative until a reduction starts, then the thread count it started from.
    int before = -1;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const int count = static_cast<int>(m_threadList.size());
            // With 5 workers and a target of 3, two rounds each take one idle post and delete one
            // idle worker; the third round finds 3 and leaves the loop.
            if (count <= m_nTargetCount) {
                if (before >= 0) {
                    m_nTargetCount = count;
                    LogTools::WriteLogA("CThreadPoolManager::FindOneIdleWorkThread调整线程结束，原始为：%d,调整后为：%d",
                                        before, m_nTargetCount);
                }
                break;
            }
            if (before < 0) {
                before = count;
                LogTools::WriteLogA("CThreadPoolManager::FindOneIdleWorkThread开始调整线程数，原始为：%d,调整为：%d",
                                    before, m_nTargetCount);
            }
        }
        // Waited for without the pool mutex, so that StopAll can still cancel busy workers.
        m_idleThread.Wait();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_nRunning) {
            // The post taken above was not used for a worker, so it is given back.
            m_idleThread.Post();
            return nullptr;
        }
        auto it = m_threadList.begin();
        while (it != m_threadList.end() && !(*it)->IsIdle()) ++it;
        if (it == m_threadList.end()) {
            m_idleThread.Post();
            continue;
        }
        CPoolThread* worker = *it;
        m_threadList.erase(it);
        // The worker has no task, so the wait inside SendExit, made under the pool mutex, is not
        // for a running task.
        worker->SendExit();
        delete worker;
    }
    // Reserves one idle worker. The post is not returned here; the worker makes it again when its
    // task is done.
    m_idleThread.Wait();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (CPoolThread* worker : m_threadList) {
        if (worker->IsIdle()) return worker;
    }
    return nullptr;
}

// Adds threads at once but removes none itself. With 3 workers, a count of 5 makes two more now,
// while a count of 2 only lowers the target, and FindOneIdleWorkThread deletes a worker once one
// is idle.
void CThreadPoolManager::AdjustThreadCount(unsigned int nCount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int current = static_cast<int>(m_threadList.size());
    const int wanted = static_cast<int>(nCount);
    if (wanted > current) {
        LogTools::WriteLogA("CThreadPoolManager::AdjustThreadCount开始增加线程数，原始为：%d,调整为：%d",
                            current, wanted);
        while (static_cast<int>(m_threadList.size()) < wanted) {
            m_threadList.push_back(new CPoolThread(&m_idleThread, m_idleWakePauseMs.load(), m_logs));
            // A new worker starts without a task, so it counts as idle from the beginning.
            m_idleThread.Post();
        }
        m_nTargetCount = wanted;
        LogTools::WriteLogA("CThreadPoolManager::AdjustThreadCount增加线程数完毕，原始为：%d,调整后为：%d",
                            current, static_cast<int>(m_threadList.size()));
    } else {
        // Also when equal: an earlier lower target that has not been reached yet is undone.
        m_nTargetCount = wanted;
    }
}

void CThreadPoolManager::ClearAllTask() {
    std::list<std::shared_ptr<CTaskBase>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        LogTools::WriteErrorReportA("clear all task", kSource, "CThreadPoolManager::ClearAllTask", 285);
        // Swapped out under the lock and released after it, so that releasing reliers and
        // destroying tasks happen without the pool mutex. Tasks already handed to a worker are not
        // touched.
        dropped.swap(m_taskList);
    }
    ReleaseDropped(dropped);
}

void CThreadPoolManager::ReleaseDropped(std::list<std::shared_ptr<CTaskBase>>& dropped) {
    // A dropped task never runs: its reliers are released as failed.
    for (auto& task : dropped) {
        if (task) task->ReleaseReliers(0);
    }
    dropped.clear();
}

// Takes m_mutex, so the caller must not hold it. The total in the text counts empty entries too,
// though they are not listed.
void CThreadPoolManager::LogOutAllTask() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::wstring text = L"线程池剩余任务如下：\n";
    text += L"共" + std::to_wstring(m_taskList.size()) + L"个\n";
    for (const auto& task : m_taskList) {
        if (!task) {
            LogTools::WriteErrorReportA("异常，task为空", kSource, "CThreadPoolManager::LogOutAllTask", 300);
            continue;
        }
        text += task->GetTaskName();
        text += L"\n";
    }
    LogTools::WriteLogA("%s", UnicodeToUtf8(text).c_str());
}

void CThreadPoolManager::SetPacing(const Pacing& pacing) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handOutPauseMs = pacing.hand_out_ms;
    m_idleWakePauseMs = pacing.idle_wake_ms;
    // Workers made later read m_idleWakePauseMs when they are created. Both happen under the
    // mutex, so no worker misses the change.
    for (CPoolThread* worker : m_threadList) worker->SetIdleWakePause(pacing.idle_wake_ms);
}

// A second caller waits on m_stopMutex until the first has finished and then returns. It must not
// be called from a task of this pool, since SendExit would wait for the very task that called it.
void CThreadPoolManager::StopAll() {
    std::lock_guard<std::mutex> stop_lock(m_stopMutex);
    if (m_bStopped) return;
    std::list<std::shared_ptr<CTaskBase>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_taskList);
        LogTools::WriteLogA("clear all threadPool task");
        for (CPoolThread* worker : m_threadList) worker->SendExit();
    }
    // The control thread is always ended and waited for, also when it has not made its
    // workers yet, so that nothing uses the pool after its owner destroys it.
    m_nRunning = 0;
    ReleaseDropped(dropped);
    // The control thread may be asleep on an empty queue. The post comes after m_nRunning is
    // cleared, so the woken loop sees the stop instead of sleeping again.
    m_taskAvailable.Post();
    m_controlExited.Wait();
    if (m_controlThread.joinable()) m_controlThread.join();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bool busy = false;
            for (auto it = m_threadList.begin(); it != m_threadList.end();) {
                CPoolThread* worker = *it;
                // Workers made by the control thread after the first round above.
                if (!worker->IsExiting()) worker->SendExit();
                if (worker->IsIdle()) {
                    it = m_threadList.erase(it);
                    delete worker;
                } else {
                    busy = true;
                    ++it;
                }
            }
            if (!busy) break;
        }
        // Workers that still hold a task are looked at again after this pause, with the pool mutex
        // free in between.
        platform::SleepMs(kStopPollMs);
    }
    m_bStopped = true;
}

void CThreadPoolManager::_ControlPoolThread() {
    LogTools::WriteLogA("CThreadPoolManager::_ControlPoolThread调用");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Workers that AdjustThreadCount has already added count towards the configured number, so
        // with enough of them none is made here.
        while (static_cast<int>(m_threadList.size()) < m_nConfigCount) {
            m_threadList.push_back(new CPoolThread(&m_idleThread, m_idleWakePauseMs.load(), m_logs));
            m_idleThread.Post();
        }
        LogTools::WriteLogA("CThreadPoolManager::_ControlPoolThread开始，设置线程数为：%d",
                            static_cast<int>(m_threadList.size()));
    }
    // Ends the outer loop from within the inner one, where a break leaves only the inner loop.
    bool leave = false;
    while (m_nRunning && !leave) {
        CPoolThread* worker = FindOneIdleWorkThread();
        if (!worker) continue;
        // The reserved worker is kept through these rounds until a task is found for it.
        for (;;) {
            if (!m_nRunning) {
                leave = true;
                break;
            }
            std::shared_ptr<CTaskBase> task = PeekOutOneTask();
            if (task) {
                if (task->m_bDepends) {
                    // The texts are made only when the log is on: this is the hand-out path.
                    auto log_depend = [this, &task](const char* when) {
                        if (!m_logs.Depend()) return;
                        LogTools::WriteLogA("%s wait depend. TaskAddress:%s, TaskDesc:%s", when,
                                            pool_log::PointerText(task.get()).c_str(),
                                            UnicodeToUtf8(task->GetTaskName()).c_str());
                    };
                    log_depend("Begin");
                    // Polled, so that a stop is never held up by a prerequisite that will
                    // not run.
                    bool ready = !task->m_spWaitSemaphore;
                    while (!ready && m_nRunning) ready = task->m_spWaitSemaphore->WaitFor(kStopPollMs);
                    log_depend("End");
                    if (!ready) {
                        // The task has left the queue, so StopAll's release of dropped tasks does
                        // not cover it; its own reliers are released here.
                        task->ReleaseReliers(0);
                        leave = true;
                        break;
                    }
                }
                worker->AttchTask(std::move(task));
                // Spaces out the hand-outs of the whole pool, because the control thread itself
                // sleeps.
                if (const std::uint32_t pause = m_handOutPauseMs.load()) platform::SleepMs(pause);
                break;
            }
            if (!m_nRunning) {
                LogTools::WriteErrorReportA("线程池退出循环", kSource,
                                            "CThreadPoolManager::_ControlPoolThread", 220);
                leave = true;
                break;
            }
            // The count can exceed the tasks left, since tasks found at once are taken without a
            // wait. If 3 are queued while this thread is busy, it takes all 3 and then wakes up to
            // three times to an empty queue before it really sleeps.
            m_taskAvailable.Wait();
        }
    }
    m_controlExited.Post();
    LogTools::WriteLogA("CThreadPoolManager::_ControlPoolThread退出...");
}
