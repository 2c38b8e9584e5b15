#pragma once
// Base of the pool tasks that call the remote library: the progress and cancel delegates set
// by the task's creator, and the texts shown for the library's result codes.
#include <functional>
#include <string>

#include "corvane/ThreadPool/TaskBase.h"
#include "vaultlink/ErrorNo.h"

class CNetTaskBase : public CTaskBase {
public:
    using ProgressFn = std::function<bool(ProgressType, double, double, double)>;
    using CancelFn = std::function<bool()>;

    CNetTaskBase();
    ~CNetTaskBase() override;

    // Set before the task is queued; an empty function clears the delegate.
    void setProgressDelegate(const ProgressFn& fn) { m_progress = fn; }
    void setCancelDelegate(const CancelFn& fn) { m_cancel = fn; }

    // The progress callback of the remote calls: the delegate's answer, true without one.
    bool OnProgress(ProgressType type, double total, double done, double speed);
    // The cancel callback of the remote calls: the delegate's answer, false without one.
    bool IsCancel();

    // The user's text for a result code; empty for a code without one.
    static std::wstring GetErrorDesc(int code);

private:
    ProgressFn m_progress;
    CancelFn m_cancel;
};
