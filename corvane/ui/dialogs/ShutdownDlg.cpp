/*
 * Counts down once a second in a modal window, then starts the power-off command and asks the
 * controller window to exit. InitWindow starts the timer, whose notifications reach Tick through
 * Notify. The buttons either cancel the count or start the power-off command at once.
 */
#include "corvane/ui/dialogs/ShutdownDlg.h"

#include <mutex>

#include "common/LogTools.h"
#include "platform/process.h"
#include "platform/skin/paint_manager.h"

namespace {

// Guards the slot below, which SetSpawner writes and PowerOff reads.
std::mutex g_spawner_mutex;
CShutdownDlg::Spawner& SpawnerSlot() {
    static CShutdownDlg::Spawner spawner;
    return spawner;
}

}  // namespace

const std::vector<std::string>& CShutdownDlg::PowerOffCommand() {
    static const std::vector<std::string> argv{"/usr/bin/systemctl", "poweroff"};
    return argv;
}

void CShutdownDlg::SetSpawner(Spawner spawner) {
    std::lock_guard<std::mutex> hold(g_spawner_mutex);
    SpawnerSlot() = std::move(spawner);
}

bool CShutdownDlg::PowerOff() {
    Spawner spawner;
    {
        std::lock_guard<std::mutex> hold(g_spawner_mutex);
        // Copied under the lock and called outside it, so a spawner that itself calls SetSpawner
        // cannot deadlock. An empty one selects the detached default.
        spawner = SpawnerSlot();
    }
    const bool ok = spawner ? spawner(PowerOffCommand()) : platform::SpawnDetached(PowerOffCommand());
    if (!ok) LogTools::WriteLogA("关机命令启动失败: %s", PowerOffCommand()[0].c_str());
    return ok;
}

CShutdownDlg::~CShutdownDlg() = default;

int CShutdownDlg::Run(skin::CWindowWnd* owner) {
    auto* dlg = new CShutdownDlg;
    dlg->seconds = kSeconds;
    const int result = dlg->DoModal(owner, skin::CPaintManagerUI::GetSkinString(L"STR_SHUTDOWN_AUTO"));
    // On -1 the dialog is deleted here; after any other result this function does not touch it
    // again.
    if (result == -1) delete dlg;
    return result;
}

void CShutdownDlg::InitWindow() {
    second_ = pm_.FindControl(L"second");
    if (second_) second_->SetTimer(kTimerId, 1000);
    CenterWindow();
}

void CShutdownDlg::Tick() {
    if (started_) return;
    // Zero is displayed too: from 30, ticks 1 to 31 show 30 down to 0, and tick 32 falls through
    // to the shutdown.
    if (seconds >= 0) {
        if (second_) second_->SetText(std::to_wstring(seconds));
        --seconds;
        return;
    }
    // Set before the rest, so a timer message still under way returns at the top.
    started_ = true;
    if (second_) second_->KillTimer(kTimerId);
    PowerOff();
    platform::WindowHandle controller = FindWindowHandleById(0);
    if (controller && platform::IsWindow(controller))
        platform::PostMessage(controller, platform::kWmCommand, kExitCommand, 0);
}

void CShutdownDlg::Cancel() {
    if (second_) second_->KillTimer(kTimerId);
    seconds = kSeconds;
    EndModal(2);
}

void CShutdownDlg::Notify(skin::TNotifyUI& msg) {
    if (msg.sType == L"timer" && msg.wParam == kTimerId) {
        Tick();
        return;
    }
    if (msg.sType != L"click" || !msg.pSender) return;
    const CDuiString& name = msg.pSender->GetName();
    if (name == L"btnclose" || name == L"Btn_cancle")
        Cancel();
    else if (name == L"Btn_shutdown")
        PowerOff();
}
