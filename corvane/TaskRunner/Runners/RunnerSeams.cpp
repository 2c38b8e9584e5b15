#include "corvane/TaskRunner/Runners/RunnerSeams.h"

#include <map>
#include <mutex>

namespace {

std::mutex g_removalLock;
std::function<void(const std::wstring&)> g_removalHook;

}  // namespace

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

void BeforeLocalRemoval(const std::wstring& path) {
    std::function<void(const std::wstring&)> hook;
    {
        std::lock_guard<std::mutex> lock(g_removalLock);
        hook = g_removalHook;
    }
    if (hook) hook(path);
}

void SetLocalRemovalHook(std::function<void(const std::wstring& path)> hook) {
    std::lock_guard<std::mutex> lock(g_removalLock);
    g_removalHook = std::move(hook);
}
