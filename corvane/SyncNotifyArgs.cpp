#include "corvane/SyncNotifyArgs.h"

// The error table's text for a failure without a known cause.
const wchar_t CNotifySyncErrorArgs::kDefaultMessage[] = L"未知失败";

CNotifySyncErrorArgs::CNotifySyncErrorArgs(const std::wstring& message)
    : CNotifyArgs(NOTIFY_SYNC_ERROR), m_strErrorMsg(message.empty() ? kDefaultMessage : message) {}
