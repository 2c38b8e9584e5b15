/*
 * Gives tasks their default behaviour and links a task to the one it waits for. Both sides share
 * one semaphore and one result by shared pointer, so a relier can still read the result after the
 * other task is gone.
 */
#include "corvane/ThreadPool/TaskBase.h"

#include "common/LogTools.h"
#include "common/StrHelper.h"

CTaskBase::CTaskBase() = default;

CTaskBase::~CTaskBase() = default;

int CTaskBase::Run() {
    LogTaskBegin();
    return 1;
}

void CTaskBase::Cancel() { m_nStop = 1; }

std::wstring CTaskBase::GetTaskName() const { return L"BaseTask"; }

void CTaskBase::LogTaskBegin() {
    LogTools::WriteLogA("%s", ("开始同步任务:" + UnicodeToUtf8(GetTaskName())).c_str());
}

void CTaskBase::LogTaskEnd() {
    LogTools::WriteLogA("%s", ("结束同步任务:" + UnicodeToUtf8(GetTaskName())).c_str());
}

void CTaskBase::AddDependency(const std::shared_ptr<CTaskBase>& other) {
    if (!other) return;
    if (!other->m_spRelierSemaphore) {
        other->m_spRelierSemaphore = std::make_shared<semaphore>();
        other->m_spResult = std::make_shared<int>(0);
    }
    m_spWaitSemaphore = other->m_spRelierSemaphore;
    m_spReliedResult = other->m_spResult;
    ++other->m_nRelierCount;
    m_bDepends = true;
}

void CTaskBase::ReleaseReliers(int result) {
    if (m_nRelierCount <= 0 || !m_spRelierSemaphore) return;
    // Stored before the posts, so that a released relier does not read the initial 0.
    if (m_spResult) *m_spResult = result;
    for (int i = 0; i < m_nRelierCount; ++i) m_spRelierSemaphore->Post();
}
