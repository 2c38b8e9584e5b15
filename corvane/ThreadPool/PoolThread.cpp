/*
 * Runs tasks on one thread, one at a time. AttchTask stores a task in m_pTask and posts m_wake;
 * the loop in WorkThread runs it, releases its reliers, empties m_pTask and posts the pool's idle
 * semaphore. m_pTask, guarded by m_mutex, doubles as the busy mark. SendExit sets the exit flag,
 * cancels the current task and waits for the loop's end.
 */
#include "corvane/ThreadPool/PoolThread.h"

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/ThreadPool/PoolLog.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "platform/clock.h"
#include "platform/message_loop.h"

namespace {
const char kSource[] = "ThreadPool\\PoolThread";
}

CPoolThread::CPoolThread(semaphore* idle, std::uint32_t idle_wake_ms, const PoolLogSwitches& logs)
    : m_idleWakePauseMs(idle_wake_ms), m_logs(logs), m_pIdle(idle) {
    m_thread = std::thread([this] { WorkThread(); });
}

CPoolThread::~CPoolThread() {
    if (!m_nExit) SendExit();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pTask.reset();
    }
    // The loop has ended (SendExit waited for it); only its last log line may still run.
    if (m_thread.joinable()) {
        // A thread cannot join itself, so an object destroyed on its own worker thread lets that
        // thread go instead.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
}

bool CPoolThread::AttchTask(std::shared_ptr<CTaskBase> task) {
    if (m_nExit) {
        LogTools::WriteLogA("CPoolThread::AttchTask收到退出信号,返回FALSE TaskAddress:%s, TaskDesc:%s",
                            pool_log::PointerText(task.get()).c_str(),
                            task ? UnicodeToUtf8(task->GetTaskName()).c_str() : "");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pTask) {
            LogTools::WriteErrorReportA("异常，m_pTask!=NULL", kSource, "CPoolThread::AttchTask", 41);
        }
        m_pTask = std::move(task);
    }
    m_wake.Post();
    return true;
}

// Must not be called from a task on this same worker: the wait ends only after Run has returned.
void CPoolThread::SendExit() {
    m_nExit = 1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pTask) m_pTask->Cancel();
    }
    // Posted after the flag is set; a worker woken earlier would find no task, see no exit and
    // sleep again.
    m_wake.Post();
    const std::string self = pool_log::PointerText(this);
    LogTools::WriteLogA("CPoolThread::SendExit等待线程退出,PoolThread地址:0x%s", self.c_str());
    m_exited.Wait();
    m_exited.Post();  // later calls return at once
    LogTools::WriteLogA("CPoolThread::SendExit线程退出完毕,PoolThread地址:0x%s", self.c_str());
}

bool CPoolThread::IsIdle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_pTask;
}

void CPoolThread::TellRelierCanRun(CTaskBase* task) {
    if (!task || !task->m_spRelierSemaphore) return;
    if (m_logs.Debug()) {
        LogTools::WriteLogA("TellRelierCanRun==>TaskAddress:%s, TaskDesc:%s",
                            pool_log::PointerText(task).c_str(),
                            UnicodeToUtf8(task->GetTaskName()).c_str());
    }
    // One post for each waiter: with three reliers, three posts, and each of them takes one.
    for (int i = 0; i < task->m_nRelierCount; ++i) task->m_spRelierSemaphore->Post();
}

void CPoolThread::WorkThread() {
    const std::string self = pool_log::PointerText(this);
    const int tid = static_cast<int>(platform::CurrentThreadId());
    LogTools::WriteLogA("CPoolThread::WorkThread进入,线程id=%06d,PoolThread地址:0x%s", tid, self.c_str());
    while (!m_nExit) {
        m_wake.Wait();
        std::shared_ptr<CTaskBase> task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A copy, so that m_pTask stays set during Run: IsIdle then says busy and SendExit can
            // reach the task to cancel it.
            task = m_pTask;
        }
        if (!task) {
            if (const std::uint32_t pause = m_idleWakePauseMs.load()) platform::SleepMs(pause);
            continue;
        }
        int result = task->Run();
        if (task->m_nRelierCount > 0) {
            // Written before the posts, so that a released relier reads the final result.
            if (task->m_spResult) *task->m_spResult = result;
            TellRelierCanRun(task.get());
        }
        task.reset();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pTask.reset();
        // Posted after m_pTask is emptied, so whoever takes this post can find the worker idle.
        m_pIdle->Post();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A task attached just before the exit was not run; the post still balances the one used
        // up to pick this worker.
        if (m_pTask) {
            m_pTask.reset();
            m_pIdle->Post();
        }
    }
    // After this post the owner may destroy the object: only locals are used below.
    m_exited.Post();
    LogTools::WriteLogA("CPoolThread::WorkThread返回,线程id=%06d,PoolThread地址:0x%s", tid, self.c_str());
}
