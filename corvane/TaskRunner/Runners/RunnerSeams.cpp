/*
 * Turns the backup reason keys into their Chinese display texts through one constant table, which
 * is built on the first lookup and shared by later calls, so a lookup changes no state.
 */
#include "corvane/TaskRunner/Runners/RunnerSeams.h"

#include <map>

const wchar_t kStrBackupReasonNoPower[] = L"STR_BACKUP_REASON_NO_POWER";
const wchar_t kStrBackupReasonLocked[] = L"STR_BACKUP_REASON_LOCKED_BY_OTHERS";
const wchar_t kStrBackupReasonUnknown[] = L"STR_BACKUP_REASON_UNKNOWN";

std::wstring GetSkinString(const std::wstring& key) {
    static const std::map<std::wstring, std::wstring> table = {
        {kStrBackupReasonNoPower, L"无上传权限"},
        {kStrBackupReasonLocked, L"文件被他人锁定"},
        {kStrBackupReasonUnknown, L"未知"},
    };
    auto it = table.find(key);
    return it == table.end() ? std::wstring() : it->second;
}
