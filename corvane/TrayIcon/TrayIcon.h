#pragma once
// The program's presence in the notification area: the icon follows the sync state, the
// tooltip lists the running transfers, balloons tell the main sync events, and the tray menu
// turns its items into WM_COMMANDs for the controller window.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TrayNotifyIcon.h"
#include "corvane/MenuUI/MenuUI.h"
#include "corvane/NotifyCenter.h"
#include "corvane/TaskRunner/Runners/SyncTaskManager.h"

class CSyncRootCounter;

// The tray menu with its (unfilled) space text in "menu_space".
class TessarySetMenu : public TessaryMenu {
public:
    explicit TessarySetMenu(const CDuiString& xml_name) : TessaryMenu(xml_name) {}
    void CreateMenu(const CDuiString& xml_name) override;
    CDuiString m_strSpaceText;
};

// What the controller reads of the engine; the defaults are the process's engine.
struct TrayEngine {
    SyncTaskManager* tasks = nullptr;
    CSyncRootCounter* root_counter = nullptr;
    std::function<bool()> round_running;
    std::function<bool()> signed_in;
    std::function<int(const std::wstring&)> setting;  // root-section integer, default 1
    static TrayEngine Process();
};

class CTrayIcon : public CNotifyHandler, public SyncTaskManager::Observer {
public:
    enum : std::uintptr_t { kTooltipTimer = 2091, kRetryTimer = 2092 };
    enum : int { kOpenSyncFolderCommand = 2067 };

    explicit CTrayIcon(TrayEngine engine = TrayEngine::Process());
    ~CTrayIcon() override;

    void Init(platform::WindowHandle* owner);
    // 1 when handled (result set to 0).
    int OnTrayMessage(std::uint32_t mouse, platform::WindowHandle owner, platform::LResult& result);
    void UpdateProgressToolTip();
    int RefreshIconState();
    void ReAddTrayIcon();
    void ShowTrayIconNormal();
    void RemoveTrayIcon();
    void SetIconState(int state);
    void OnMenuCommand(int command);

    void OnNotify(CNotifyArgs* args) override;
    void OnItemStarted(SyncTaskManager* list, const SyncTaskItemPtr& item) override;
    void OnItemCompleted(SyncTaskManager* list, const SyncTaskItemPtr& item) override;
    void OnItemModeChanged(SyncTaskManager* list, const SyncTaskItemPtr& item, int mode) override;

    // For the controller window's answer to its liveness probe.
    int ShownResult() const { return m_nShown; }
    int SyncPhase() const { return m_nSyncPhase; }
    int PendingIconState() const { return m_nPendingIconState; }
    CTrayNotifyIcon& NotifyIcon() { return m_trayIcon; }
    const std::shared_ptr<TessarySetMenu>& Menu() const { return m_spMenu; }

    // The items that lead "menu_start_stop_sync" etc. to their commands.
    static const std::vector<std::pair<const wchar_t*, int>>& MenuCommands();

    void UpdateMenuStartStopText();

private:
    void CollectTransferItems(std::vector<SyncTaskItemPtr>& up, std::vector<SyncTaskItemPtr>& down);
    void RetryIconStateLater(int state);
    bool StartSyncingAnimation(bool first_frame_alone);
    bool StartLanAnimation();
    void InfoBalloon(const std::wstring& text);
    void SetTip(const std::wstring& text, const char* function);
    platform::WindowHandle Owner() const { return m_pOwner ? *m_pOwner : nullptr; }

    TrayEngine m_engine;
    HICON m_hNormalIcon = nullptr;
    CTrayNotifyIcon m_trayIcon;
    HICON m_syncFrames[2] = {};
    HICON m_lanFrames[7] = {};
    std::shared_ptr<TessarySetMenu> m_spMenu;
    std::mutex m_stateLock;
    int m_nSyncPhase = 2;
    std::atomic<bool> m_bDirty{false};
    std::mutex m_itemLock;
    std::vector<SyncTaskItemPtr> m_items;
    bool m_bRemoved = false;
    int m_nShown = 0;
    std::atomic<bool> m_bLan{false};
    int m_nPendingIconState = 5;
    platform::WindowHandle* m_pOwner = nullptr;
    bool m_bObserving = false;
    bool m_bMenuOpen = false;
};
