#pragma once
// The backup records and reason texts of the runners.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corvane/TaskRunner/SyncTaskRunnerContext.h"

// One item moved to the backup area: former local path, backup path, reason text.
struct Backup_Detail_Data {
    Backup_Detail_Data() = default;
    Backup_Detail_Data(const std::wstring& local, const std::wstring& backup, const std::wstring& why)
        : local_path(local), backup_path(backup), reason(why) {}
    std::wstring local_path;
    std::wstring backup_path;
    std::wstring reason;
};

// Backup reason keys of the skin's string table.
extern const wchar_t kStrBackupReasonNoPower[];      // "STR_BACKUP_REASON_NO_POWER"
extern const wchar_t kStrBackupReasonLocked[];       // "STR_BACKUP_REASON_LOCKED_BY_OTHERS"
extern const wchar_t kStrBackupReasonUnknown[];      // "STR_BACKUP_REASON_UNKNOWN"
// The UI text of a string key; empty for a key the table does not hold.
std::wstring GetSkinString(const std::wstring& key);
