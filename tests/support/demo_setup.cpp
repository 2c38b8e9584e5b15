// Prepares a user's settings the way earlier runs of Corvane would have left them: the server
// address, the sync folder of the account and, with --sign-in, a signed-in session whose token
// is stored protected. Used by scripts/run and the program's end-to-end tests.
//   corvane_demo_setup --server //HOST:PORT --domain D --user U --sync-dir DIR [--sign-in]
// The password comes from the environment variable CORVANE_DEMO_PASSWORD.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/app/LoginTask.h"
#include "corvane/app/MainDlg.h"
#include "corvane/app/TessryRizoDaduModule.h"
#include "platform/process_workers.h"
#include "vaultlink/PlatformFetch.h"
#include "vaultlink/UserContext.h"

int main(int argc, char** argv) {
    std::string server, domain, user, sync_dir;
    bool sign_in = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--server" && has_value) server = argv[++i];
        else if (a == "--domain" && has_value) domain = argv[++i];
        else if (a == "--user" && has_value) user = argv[++i];
        else if (a == "--sync-dir" && has_value) sync_dir = argv[++i];
        else if (a == "--sign-in") sign_in = true;
        else {
            std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
            return 2;
        }
    }
    const char* password = std::getenv("CORVANE_DEMO_PASSWORD");
    if (server.empty() || user.empty() || sync_dir.empty() || (sign_in && !password)) {
        std::fprintf(stderr, "usage: CORVANE_DEMO_PASSWORD=... %s --server //HOST:PORT --domain D --user U "
                             "--sync-dir DIR [--sign-in]\n", argv[0]);
        return 2;
    }
    CAppSettings& settings = CAppSettings::GetInstance();
    settings.Init(L"RegKeySettingProvider", CORVANE_SETTINGS_KEY);
    settings.SetItem(L"", AppSettingKeys::kServerAddress, FromUtf8(server));
    settings.SetItem(L"", FromUtf8(user) + AppSettingKeys::kSyncDirSuffix, FromUtf8(sync_dir));
    settings.SetItem(L"", AppSettingKeys::kLastUser, FromUtf8(user));
    settings.SetItem(L"", AppSettingKeys::kLastUsedDns, FromUtf8(domain));
    int rc = 0;
    if (sign_in) {
        PlatformFetch config;
        std::string error;
        if (config.ExcuteGetInfo(server) != Err_None) {
            std::fprintf(stderr, "the platform configuration cannot be read from %s\n", server.c_str());
            rc = 1;
        } else {
            StorePlatformConfig(config, &error);
            settings.SetItem(L"", AppSettingKeys::kDomainName, FromUtf8(domain));
            CLoginTask task(domain, user, password, CLoginTask::LoginTypeOf(FromUtf8(user)));
            std::string message;
            task.SetResultCallback([&message](ErrorNo&, std::string text) { message = text; });
            if (task.Run() != 1) {
                std::fprintf(stderr, "sign-in refused: %s\n", message.c_str());
                rc = 1;
            } else {
                CMainDlg::SaveUserToken(true);
            }
            CUserContext::GetInstance().Clear();
        }
    }
    settings.Uninit();
    platform::StopProcessWorkers();
    return rc;
}
