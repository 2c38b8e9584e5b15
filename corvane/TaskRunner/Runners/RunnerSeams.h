#pragma once
// What the runners reach outside task execution: the LAN search, the backup reason texts and
// the pause of the runners' waits. Each seam has a default that does nothing or answers "not
// started"; the later layers (and tests) install their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/LanRecords.h"

// One item moved to the backup area: former local path, backup path, reason text.
struct Backup_Detail_Data {
    Backup_Detail_Data() = default;
    Backup_Detail_Data(const std::wstring& local, const std::wstring& backup, const std::wstring& why)
        : local_path(local), backup_path(backup), reason(why) {}
    std::wstring local_path;
    std::wstring backup_path;
    std::wstring reason;
};

struct lan_error {
    int code = 0;
    std::string message;
};

// Asks the LAN acceleration service for a peer copy; fills file.url on success. Without the
// LAN client's search the answer is that the service is not started.
bool SearchPeerhopFile(lan_file& file, lan_error& error);

// The LAN client's search, installed while its Peerhop runs; null removes it.
void SetPeerhopSearch(std::function<bool(lan_file&, lan_error&)> search);
// What runs after each completed sync round (the LAN client publishes its roots); null removes it.
void SetRoundCompletedHook(std::function<void()> hook);
void RunRoundCompletedHook();

// Backup reason keys of the skin's string table.
extern const wchar_t kStrBackupReasonNoPower[];      // "STR_BACKUP_REASON_NO_POWER"
extern const wchar_t kStrBackupReasonLocked[];       // "STR_BACKUP_REASON_LOCKED_BY_OTHERS"
extern const wchar_t kStrBackupReasonUnknown[];      // "STR_BACKUP_REASON_UNKNOWN"
// The UI text of a string key; empty for a key the table does not hold.
std::wstring GetSkinString(const std::wstring& key);

// Pauses of the runners (file held open, delete spacing); tests replace the sleeper.
void RunnerSleep(std::uint32_t ms);
void SetRunnerSleeper(std::function<void(std::uint32_t)> sleeper);

// Called by a runner right after its last check of a local file or folder and before it takes
// that out of its place to remove or back it up; tests save into the file here.
void BeforeLocalRemoval(const std::wstring& path);
void SetLocalRemovalHook(std::function<void(const std::wstring& path)> hook);
