#include "corvane/TaskRunner/Runners/RunnerSeams.h"

#include <map>
#include <mutex>

#include "platform/clock.h"

namespace {

std::mutex g_lanLock;
std::function<bool(lan_file&, lan_error&)> g_lanSearch;
std::function<void()> g_roundCompleted;

std::mutex g_sleepLock;
std::function<void(std::uint32_t)> g_sleeper;

std::mutex g_removalLock;
std::function<void(const std::wstring&)> g_removalHook;

}  // namespace

bool SearchPeerhopFile(lan_file& file, lan_error& error) {
    std::function<bool(lan_file&, lan_error&)> search;
    {
        std::lock_guard<std::mutex> lock(g_lanLock);
        search = g_lanSearch;
    }
    if (search) return search(file, error);
    file.url.clear();
    error.code = -1;
    error.message = "peerhop service not started";
    return false;
}

void SetPeerhopSearch(std::function<bool(lan_file&, lan_error&)> search) {
    std::lock_guard<std::mutex> lock(g_lanLock);
    g_lanSearch = std::move(search);
}

void SetRoundCompletedHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_lanLock);
    g_roundCompleted = std::move(hook);
}

void RunRoundCompletedHook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_lanLock);
        hook = g_roundCompleted;
    }
    if (hook) hook();
}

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

void RunnerSleep(std::uint32_t ms) {
    std::function<void(std::uint32_t)> sleeper;
    {
        std::lock_guard<std::mutex> lock(g_sleepLock);
        sleeper = g_sleeper;
    }
    if (sleeper) {
        sleeper(ms);
    } else {
        platform::SleepMs(ms);
    }
}

void SetRunnerSleeper(std::function<void(std::uint32_t)> sleeper) {
    std::lock_guard<std::mutex> lock(g_sleepLock);
    g_sleeper = std::move(sleeper);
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
