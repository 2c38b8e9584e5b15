/*
 * Brings the sync engine up in dependency order and takes it down again, with g_started and g_root
 * recording a completed start. The sync folder comes first because the context, filter and log
 * path are built from its directories; SyncManager starts last, on top of all of them. A failed
 * step returns with its error text and leaves the earlier steps in place, and StopEngine clears
 * those even when g_started is false.
 */
#include "corvane/app/EngineHost.h"

#include <boost/filesystem.hpp>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/DirectoryMonitor/AccountDbIntakeTables.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/SyncManager/SyncManager.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "corvane/scan/sync_repertory_manager.h"
#include "src/user_db/db_functions.h"

namespace engine_host {
namespace {
using tessary::filesystem::sync_repertory_manager;
bool g_started = false;
std::wstring g_root;
}

bool StartEngine(const std::wstring& root, int threads, const SyncEngineParts& parts, std::wstring* error) {
    // A second start succeeds without looking at root, so changing the folder needs StopEngine
    // first.
    if (g_started) return true;
    if (!RizoDaduCommonFunc::SetSyncDir(root)) {
        *error = L"同步目录或数据库无法使用";
        return false;
    }
    const RizoDaduCommonFunc::SyncDirs dirs = RizoDaduCommonFunc::GetSyncDirs();
    CTaskRunnerContext::SetSyncDirectory(dirs.root);
    std::shared_ptr<CTaskRunnerContext> context = CTaskRunnerContext::GetInstance();
    context->Reset();
    context->InitDB(user_db_holder::instance().get().get());

    ChangeFilterManager* filter = ChangeFilterManager::GetInstance();
    filter->ClearFilterRules();
    FilterRuleMap defaults;
    ChangeFilterManager::InitDefaultFilter(defaults);
    for (const auto& rule : defaults) filter->AddFilterRule(rule.second, rule.first);
    filter->SetSpaceFolders({dirs.private_dir, dirs.public_dir});

    const std::string log_folder = ToUtf8(dirs.cache) + "log/snapshot";
    boost::system::error_code ec;
    // A folder that already exists is no error here.
    boost::filesystem::create_directories(log_folder, ec);
    if (ec) {
        *error = FromUtf8("创建快照日志目录失败：" + ec.message());
        return false;
    }
    sync_repertory_manager::create_instance(log_folder);
    TessaryError load_error;
    if (!sync_repertory_manager::instance()->reload(1, load_error)) {
        *error = L"同步根目录读取失败：" + load_error.message;
        return false;
    }
    // The selective-sync choice of earlier runs, before anything reads it.
    InstallAccountDbIntakeTables();
    ExcludeFoldersManager::GetInstance()->LoadExcludeFoldersFromDataBase();
    SyncManager::GetInstance().Start(threads, parts);
    g_started = true;
    g_root = dirs.root;
    return true;
}

void StopEngine() {
    if (g_started) {
        // Cleared before Stop, so IsEngineStarted and StartedRoot already answer "stopped" while
        // SyncManager winds down.
        g_started = false;
        SyncManager::GetInstance().Stop(true);
    }
    // The registry can be null when a start failed before create_instance.
    if (auto* registry = sync_repertory_manager::instance()) registry->clear_requests();
    // The context was given the database from user_db_holder, so it is reset before the holder.
    CTaskRunnerContext::GetInstance()->Reset();
    user_db_holder::instance().reset();
    RizoDaduCommonFunc::ClearSyncDirs();
    g_root.clear();
}

bool IsEngineStarted() { return g_started; }

std::wstring StartedRoot() { return g_started ? g_root : std::wstring(); }

}  // namespace engine_host
