// What the program's engine start takes from the account database of earlier runs.
#include "corvane/app/EngineHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/DirectoryMonitor/AccountDbIntakeTables.h"
#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "corvane/DirectoryMonitor/IntakeTables.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/SyncManager/SyncEngineParts.h"
#include "src/user_db/user_db_impl.h"
#include "tests/support/settings_home.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/UserContext.h"

using namespace corvane_test;

namespace {

// Writes one excluded folder straight into the account's table, starts the engine, and reads the
// choice back from ExcludeFoldersManager, which was empty before.
TEST(EngineHost, StartTakesTheStoredSelectiveSyncChoice) {
    TempDir dir;
    UseSettingsIn(dir, L"corp");
    UserInfo& user = CUserContext::GetInstance().getUserInfo();
    user.user_name = "chooser";
    user.cage_home = 7007;
    const std::wstring root = FromUtf8(dir.sub("sync"));

    // An earlier run stored one excluded folder; this process has none in memory yet.
    ASSERT_TRUE(RizoDaduCommonFunc::SetSyncDir(root));
    // Without this check, an entry left in memory could pass for one loaded from the table.
    ASSERT_TRUE(ExcludeFoldersManager::GetInstance()->GetEntries().empty());
    InstallAccountDbIntakeTables();  // as the program does at start
    {
        std::shared_ptr<IIntakeTables> tables = GetIntakeTables();
        std::shared_ptr<IBlackListTable> table;
        ASSERT_EQ(tables->GetBlackListTable(table), IIntakeTables::kFound);
        std::string error;
        // The row's second number equals the user's cage_home set above; it comes back as rootXid.
        // The first, 9001, comes back as text in xid.
        ASSERT_TRUE(table->ReplaceAll({BlackListRow{9001, 7007, L"/private_box/Left out/", L"Left out"}}, error))
            << error;
    }

    std::wstring error;
    ASSERT_TRUE(engine_host::StartEngine(RizoDaduCommonFunc::GetSyncDirs().root, 1, SyncEngineParts(), &error))
        << ToUtf8(error);
    // A copy, taken while the engine runs. The engine, tables and settings are process-wide, so
    // they are shut down before the assertions below can end the test early.
    const std::vector<ExcludeFolderEntry> entries = ExcludeFoldersManager::GetInstance()->GetEntries();
    engine_host::StopEngine();
    SetIntakeTables(nullptr);
    CAppSettings::GetInstance().Uninit();

    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].xid, L"9001");
    EXPECT_EQ(entries[0].rootXid, 7007u);
}

}  // namespace
