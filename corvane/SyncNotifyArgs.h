#pragma once
// Notifications of the sync engine that carry data. Each sets its event name; the poster fills
// the fields, hands the object to CNotifyCenter::PostNotify and does not touch it afterwards.
#include <string>

#include "corvane/NotifyCenter.h"

// "sync.dir.change": the product folder of the old and of the new sync directory, and whether
// the new one already holds this account's personal space and database.
class CNotifyDirChangeArgs : public CNotifyArgs {
public:
    CNotifyDirChangeArgs() : CNotifyArgs(NOTIFY_SYNC_DIR_CHANGE) {}
    std::wstring m_strOldDir;
    std::wstring m_strNewDir;
    bool m_bReuseData = false;
};

// "sync.start": the reason of the round (an ENUM_SYNC_RESON value) and the root's name (empty
// for a local change).
class CNotifySyncStartArgs : public CNotifyArgs {
public:
    explicit CNotifySyncStartArgs(int reason) : CNotifyArgs(NOTIFY_SYNC_START), m_nReason(reason) {}
    int m_nReason;
    std::wstring m_strRootName;
};

// "sync.error": never without a text; an empty message becomes kDefaultMessage.
class CNotifySyncErrorArgs : public CNotifyArgs {
public:
    static const wchar_t kDefaultMessage[];
    explicit CNotifySyncErrorArgs(const std::wstring& message);
    std::wstring m_strErrorMsg;
};

// "sync.progress": a progress text (system code page).
class CNotifySyncProgressArgs : public CNotifyArgs {
public:
    explicit CNotifySyncProgressArgs(const std::string& progress)
        : CNotifyArgs(NOTIFY_SYNC_PROGRESS), m_strProgress(progress) {}
    std::string m_strProgress;
};

// "rename.dir.root": a shared-space root folder got a new name in place.
class CNotifyRenameRootDirArgs : public CNotifyArgs {
public:
    CNotifyRenameRootDirArgs() : CNotifyArgs(NOTIFY_RENAME_DIR_ROOT) {}
    std::wstring m_strOldPath;
    std::wstring m_strNewPath;
};

// "notify.update.db.pro.msg": a progress text of the account database upgrade.
class CNotifyUpdateDbProgressArgs : public CNotifyArgs {
public:
    explicit CNotifyUpdateDbProgressArgs(const std::wstring& message)
        : CNotifyArgs(NOTIFY_UPDATE_DB_PRO_MSG), m_strMessage(message) {}
    std::wstring m_strMessage;
};
