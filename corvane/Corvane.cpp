// Corvane entry point.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "common/SysHelp.h"
#include "corvane/AppSettings.h"
#include "corvane/CrashHander/CrashHandler.h"
#include "corvane/CrashHander/CrashReportDlg.h"
#include "corvane/CrashHander/CrashReporter.h"
#include "corvane/DirectoryMonitor/AccountDbIntakeTables.h"
#include "corvane/LanClient/PeerhopClient.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/RPCService/ShellExtService.h"
#include "corvane/RizoDaduCommonFuncShell.h"
#include "corvane/app/CommandLine.h"
#include "corvane/app/MainDlg.h"
#include "corvane/app/SingleInstance.h"
#include "corvane/app/TessryRizoDaduModule.h"
#include "corvane/ui/dialogs/AboutDlg.h"
#include "corvane/ui/dialogs/FileHistoryViewDlg.h"
#include "corvane/ui/dialogs/FileLockManager.h"
#include "corvane/ui/dialogs/FolderShareListViewDlg.h"
#include "corvane/ui/dialogs/MakeOutLinkDlg.h"
#include "corvane/ui/dialogs/OptionsDlg.h"
#include "corvane/ui/dialogs/ShutdownDlg.h"
#include "corvane/ui/synclist/SettingDlg.h"
#include "corvane/ui/synclist/SyncListDlg.h"
#include "corvane/ui/synclist/TotalSyncSet.h"
#include "corvane/ui/panel/FileManagerDbus.h"
#include "corvane/ui/panel/PanelHost.h"
#include "corvane/ui/dialogs/TransferSettings.h"
#include "platform/message_loop.h"
#include "platform/module.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/process_workers.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/GLobalData.h"
#include "version.h"

namespace {

void LogMain(const std::string& text) { LogTools::WriteZOzadaLog(text, LogTools::LEVEL_WARN, LOG_TYPE_COMMON); }

// The desktop user that elevated this process (sudo, pkexec); 0 when none is named.
uid_t ElevatingUser() {
    for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            const long uid = std::strtol(value, nullptr, 10);
            if (uid > 0) return static_cast<uid_t>(uid);
        }
    }
    return 0;
}

// Started with root rights: the copy that runs is the desktop user's. Returns true when this
// process must end (a copy was started, or no desktop user is named to run as).
bool HandOverFromRoot(const std::vector<std::string>& args, const CommandLineFlags& flags) {
    if (::geteuid() != 0 || flags.run_as_desktop || flags.from_desktop) return false;
    const uid_t uid = ElevatingUser();
    if (uid == 0) return false;  // root's own session: its own folder
    const passwd* pw = ::getpwuid(uid);
    if (!pw) {
        std::fprintf(stderr, "Corvane: the desktop user %u is unknown; not syncing as root\n", uid);
        return true;
    }
    if (flags.run_after_install) std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "Corvane: cannot start as the desktop user; not syncing as root\n");
        return true;
    }
    if (child == 0) {
        if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(uid) != 0) _exit(1);
        ::setenv("HOME", pw->pw_dir, 1);
        ::setenv("USER", pw->pw_name, 1);
        ::setenv("LOGNAME", pw->pw_name, 1);
        ::unsetenv("SUDO_UID");
        ::unsetenv("PKEXEC_UID");
        std::vector<std::string> copy = args;
        copy[0] = platform::ExecutablePath();
        copy.push_back("-run_as_desktop");
        std::vector<char*> argv;
        for (std::string& a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    return true;
}

// Another instance holds the lock: hand the request over, or replace it when it hangs.
void HandOver(const CommandLineFlags& flags) {
    std::intptr_t result = 0;
    const int rc = single_instance::SendToRunning(WM_RIZODADU_LIVE, 0, 0, single_instance::kLiveProbeTimeoutMs, &result);
    if (rc == ETIMEDOUT || rc == EPIPE || rc == EPROTO) {
        const int pid = single_instance::Lock::HolderPid();
        const std::string self = platform::ExecutablePath();
        if (!single_instance::EndHungInstance(pid, self, single_instance::kHungExitWaitMs)) {
            LogTools::WriteLogA("hung instance %d not ended", pid);
        }
        LogMain("发送心跳检测包失败，重启同步盘(-RestartNormal)");
        if (!platform::SpawnDetached({self, "-RestartNormal"})) LogTools::WriteLogA("restart failed");
        return;
    }
    if (rc == 0) {
        if (flags.public_root || flags.private_root) {
            LogTools::WriteLogA("发送WM_EXPLORER_TO_DIR消息，跳转到：%s,退出当前进程", flags.public_root ? "共享空间" : "个人空间");
            single_instance::PostToRunning(WM_EXPLORER_TO_DIR, flags.public_root ? 1 : 0, 0);
        } else {
            single_instance::PostToRunning(platform::kWmCommand, CMD_OPEN_SYNC_FOLDER, 0);
            LogMain("已经有一个同步盘实例正在运行，打开同步目录");
        }
    }
    LogMain("已经有一个同步盘实例正在运行，进程退出");
}

// SIGTERM and SIGINT end the program as the exit command does.
int g_signal_pipe[2] = {-1, -1};

void OnStopSignal(int) {
    const char byte = 1;
    if (::write(g_signal_pipe[1], &byte, 1) < 0) {
        // Nothing can be done in a handler.
    }
}

void IdentifyClient() {
    const std::string version = ToUtf8(SysHelp::GetModuleVersion());
    ClientContext& context = ClientContext::GetInstance();
    context.set_clientVersion(version);
    CAppSettings::GetInstance().Init(L"RegKeySettingProvider", CORVANE_SETTINGS_KEY);
    const std::string device = RizoDaduCommonFunc::GetDeviceId();
    const std::string agent = RizoDaduCommonFunc::UserAgentOf(device, version);
    context.set_os_version(SysHelp::GetOsVersion());
    context.set_clientName(CORVANE_EXE_NAME);
    context.set_deviceId(agent);
    context.set_modulePath(SysHelp::GetModuleDir());
    GLobalData::GetInstance().SetUserAgent(agent);
    GLobalData::GetInstance().SetPushDeviceId(RizoDaduCommonFunc::PushDeviceIdOf(device));
}

// Peerhop runs while a user is signed in: its query server and the sync engine's LAN parts
// (the download runners' search, the roots published after each round) come with it.
std::atomic<bool> g_peerhopStarted{false};
CPeerhopEngineLink g_peerhopLink{&g_peerhopStarted};

void StartLanService(int domain_id) {
    const HRESULT hr = peerhop_server::start_rpc_server();
    if (hr != S_OK) {
        LogTools::WriteLogA("peerhop query server not started: 0x%08X", static_cast<unsigned>(hr));
        return;
    }
    g_peerhopLink.Link();
    TessaryError error;
    if (!peerhop_server::start_server(error, std::to_string(domain_id), g_peerhopStarted)) {
        LogTools::WriteLogA("Peerhop not started: %d %s", error.code, ToUtf8(error.message).c_str());
    }
}

void StopLanService() {
    if (!g_peerhopStarted.exchange(false)) return;
    g_peerhopLink.Unlink();
    TessaryError error;
    if (!peerhop_server::stop_server(error)) {
        LogTools::WriteLogA("Peerhop not told to exit: %d %s", error.code, ToUtf8(error.message).c_str());
    }
}

// A dialog about the synced item at path; none when the path has no record.
template <typename Dialog, void (Dialog::*set_record)(std::shared_ptr<tessary::filesystem::xfile>)>
CFormUI* PathDialog(const std::wstring& path) {
    std::shared_ptr<tessary::filesystem::xfile> record = RizoDaduCommonFunc::GetDbItemByPath(path);
    if (!record) {
        LogTools::WriteLogW(L"no synced record for %ls", path.c_str());
        return nullptr;
    }
    auto* dlg = new Dialog();
    (dlg->*set_record)(std::move(record));
    return dlg;
}

// The side panel; made on the UI thread when the controller first needs it, ended before the
// window system goes.
std::unique_ptr<CPanelHost> g_panel_host;

CPanelHost& PanelHost() {
    if (!g_panel_host) g_panel_host.reset(new CPanelHost(file_manager::MakeDesktopProvider()));
    return *g_panel_host;
}

void WireController(CMainDlg* main_dlg) {
    // The selective-sync dialog of a first sign-in stores its choice before the engine starts.
    InstallAccountDbIntakeTables();
    main_dlg->start_lan_service = StartLanService;
    main_dlg->stop_lan_service = StopLanService;
    main_dlg->engine_parts.peerhopSearch = [](lan_file& file, lan_error& error) {
        return g_peerhopLink.Search(file, error);
    };
    main_dlg->engine_parts.roundCompleted = [] { g_peerhopLink.OnRoundCompleted(); };
    CMainDlg::RegisterFormFactory(L"AboutDlg", [] { return new CAboutDlg(); });
    CMainDlg::RegisterFormFactory(L"ShutdownDlg", [] { return new CShutdownDlg(); });
    CMainDlg::RegisterFormFactory(L"SettingDlg", [] { return CSettingDlg::Create(); });
    // The sync list lives on hidden between showings: it shows itself, modeless.
    CMainDlg::RegisterFormFactory(L"SyncListDlg", []() -> CFormUI* {
        CSyncListDlg::Show();
        return nullptr;
    });
    CMainDlg::RegisterFormFactory(L"SelectSyncTreeDlg", []() -> CFormUI* {
        if (CFormUI* open = CFormUI::FindFormByClassName(L"totalSyncSet")) {
            open->BringToFront();
            return nullptr;
        }
        return new CTotalSyncSet(false);
    });
    CMainDlg::RegisterFormFactory(L"OptionsDlg", [] { return new COptionsDlg(); });
    transfer_settings::Install();
    CMainDlg::RegisterPathFormFactory(L"FileHistoryViewDlg",
                                      PathDialog<CFileHistoryViewDlg, &CFileHistoryViewDlg::SetRecord>);
    CMainDlg::RegisterPathFormFactory(L"MakeOutLinkDlg", PathDialog<MakeOutLinkDlg, &MakeOutLinkDlg::SetRecord>);
    CMainDlg::RegisterPathFormFactory(
        L"FolderShareListViewDlg", PathDialog<CFolderShareListViewDlg, &CFolderShareListViewDlg::SetShareRoleInfo>);
    FileLockManager::Instance().SetNoticeWindow(main_dlg->handle());
    CShellExtService::SetLockService(MakeShellLockService());
    main_dlg->start_panel_tracking = [] { PanelHost().StartTracking(RizoDaduCommonFunc::GetSyncDirs().root); };
    main_dlg->stop_panel_tracking = [] {
        if (g_panel_host) g_panel_host->StopTracking();
    };
    main_dlg->panel_lock_changed = [](platform::LParam lparam) {
        std::unique_ptr<LockChange> change(reinterpret_cast<LockChange*>(lparam));
        if (change && g_panel_host) g_panel_host->OnLockChanged(change->record);
    };
    // The panel is no modal dialog: the host shows it, and nothing is left for the controller.
    CMainDlg::RegisterFormFactory(L"BridgePanelWindow", []() -> CFormUI* {
        PanelHost().ShowFloating();
        return nullptr;
    });
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that hangs up must fail the write, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    // The reporter of a crashed instance (started by its crash handler).
    if (argc > 1 && std::strcmp(argv[1], "-CrashReport") == 0) {
        const int code = RunCrashReporter(std::vector<std::string>(args.begin() + 2, args.end()));
        platform::StopProcessWorkers();
        return code;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Corvane %s\n", CORVANE_VERSION_TEXT);
            return 0;
        }
    }
    const CommandLineFlags flags = ParseCommandLine(args);
    if (HandOverFromRoot(args, flags)) return 0;

    // Logs are set up before anything else is logged.
    LogTools::InitCorvaneLogs(CORVANE_VERSION_TEXT, platform::OsVersionText());
    InitFilesystemCodecvt();
    LogTools::WriteLogA("输入命令行：%s", JoinCommandLine(args).c_str());
    if (flags.restart) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        LogMain("崩溃后重启同步盘...");
    }
    if (flags.restart_normal) LogMain("重启同步盘...");

    single_instance::Lock lock;
    int lock_error = 0;
    if (!lock.TryAcquire(&lock_error)) {
        if (lock_error != 0) {
            LogTools::WriteLogA("single-instance lock unusable: %s", std::strerror(lock_error));
        } else {
            HandOver(flags);
        }
        platform::StopProcessWorkers();
        return 0;
    }
    if (flags.auto_run) {
        std::this_thread::sleep_for(std::chrono::milliseconds(90000));
        LogMain("同步盘在系统开机后延迟90秒完毕，开始运行...");
    }
    CCrashHandler::InstallProcessHandlers();
    CCrashHandler::InstallThreadHandlers();

    IdentifyClient();

    if (::pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
        std::signal(SIGTERM, OnStopSignal);
        std::signal(SIGINT, OnStopSignal);
    }
    CTessryRizoDaduModule& module = CTessryRizoDaduModule::GetInstance();
    if (module.Init() != 0) {
        module.Uninit();
        LogMain("初始化失败,同步盘退出...");
        platform::StopProcessWorkers();
        return 0;
    }
    // A report made before the sign-in still knows where to go.
    CCrashHandler::SetReportContext(CrashReportContext::FromSession().Encode());
    if (const char* kind = std::getenv("CORVANE_CRASH_TEST")) CrashForTest(kind);
    CMainDlg* main_dlg = module.GetMainDlg();
    WireController(main_dlg);
    // A stop signal posts the exit command to the controller window on the UI thread.
    std::thread signal_watch;
    if (g_signal_pipe[0] >= 0) {
        platform::WindowHandle target = main_dlg->handle();
        signal_watch = std::thread([target] {
            char byte = 0;
            if (::read(g_signal_pipe[0], &byte, 1) == 1 && byte == 1) {
                platform::PostMessage(target, platform::kWmCommand, ID_CANCEL, 0);
            }
        });
    }
    // The file-manager plug-in's pipe service; overlay changes reach the plug-in too.
    IRPCFrm* rpc_holder = nullptr;
    FileManagerShellProvider shell_provider;
    platform::shell::ScopedProvider shell_scope(&shell_provider);
    module.start_rpc_service = [&rpc_holder, main_dlg] {
        CShellExtService::SetControllerWindow(main_dlg->handle());
        const HRESULT hr = CShellExtService::StartService(&rpc_holder);
        if (hr != S_OK) LogTools::WriteLogA("shell-extension service not started: 0x%08X", static_cast<unsigned>(hr));
    };
    module.stop_rpc_service = [&rpc_holder] {
        CShellExtService::StopService(&rpc_holder);
        CShellExtService::SetControllerWindow(nullptr);
    };
    module.StartRpcService();
    platform::RunMessageLoop();

    if (main_dlg->IsAlive()) main_dlg->OnClickedCancel();
    g_panel_host.reset();
    StopLanService();
    FileLockManager::Instance().SetNoticeWindow(nullptr);
    module.StopRpcService();
    module.Uninit();
    if (signal_watch.joinable()) {
        const char stop = 0;
        if (::write(g_signal_pipe[1], &stop, 1) < 0) LogTools::WriteLogA("signal watch not woken");
        signal_watch.join();
    }
    LogMain("同步盘退出...");
    // Threads of process-wide objects end before static objects go.
    platform::StopProcessWorkers();
    return 0;
}
