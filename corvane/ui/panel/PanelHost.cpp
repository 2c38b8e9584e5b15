/*
 * Keeps a single side panel, either docked beside the file manager's window or floating on its
 * own. StartTracking makes a message window with two timers: one refreshes the tracker's windows,
 * the other asks the tracker for a placement and applies it, making the docked panel when there is
 * none yet. ShowFloating replaces a docked panel, and the placement timer then leaves the new one
 * alone. `panel_created_` separates a docked panel that has vanished from one not yet made.
 */
#include "corvane/ui/panel/PanelHost.h"

#include "common/LogTools.h"
#include "common/SysHelp.h"
#include "corvane/ui/panel/BridgePanel.h"
#include "corvane/ui/panel/ChosedFileChange.h"

CPanelHost::CPanelHost(std::shared_ptr<FileManagerProvider> provider, PanelFactory make_panel)
    : tracker_(std::move(provider)), make_panel_(std::move(make_panel)) {
    if (!make_panel_) make_panel_ = [] { return new CBridgePanel(); };
    if (tracker_.HasProvider()) LogTools::WriteLogA("side panel follows %s", tracker_.Provider()->Describe().c_str());
    else LogTools::WriteLogA("no file manager to follow: the side panel opens from the tray menu");
}

CPanelHost::~CPanelHost() { StopTracking(); }

// The cast relies on both names being used by CBridgePanel forms alone.
CBridgePanel* CPanelHost::FindPanel() {
    CFormUI* form = CFormUI::FindFormByClassName(CBridgePanel::kClassName);
    if (!form) form = CFormUI::FindFormByClassName(CBridgePanel::kWindowClassName);
    return static_cast<CBridgePanel*>(form);
}

// A second call reuses the timer window and sets the new root, so the directory can change without
// StopTracking.
void CPanelHost::StartTracking(const std::wstring& root) {
    if (!tracker_.HasProvider() || root.empty()) return;
    tracker_.SetRootPath(root);
    if (!timer_window_) {
        timer_window_ = platform::CreateMessageWindow(
            [this](platform::WindowHandle h, std::uint32_t msg, platform::WParam w, platform::LParam l) {
                if (msg == platform::kWmTimer && w == kRefreshTimer) OnRefreshTimer();
                else if (msg == platform::kWmTimer && w == kPlaceTimer) OnPlaceTimer();
                else return platform::DefWindowProc(h, msg, w, l);
                return platform::LResult(0);
            });
    }
    if (!timer_window_) return;
    const bool multi = SysHelp::IsMultiProcessor();
    platform::SetTimer(timer_window_, kPlaceTimer, multi ? 300 : 400);
    platform::SetTimer(timer_window_, kRefreshTimer, multi ? 200 : 400);
    tracking_ = true;
}

// The timers end before the panel closes, so no further tick can make it again. Clearing
// `panel_created_` lets the next start build a new panel instead of taking the missing one for
// closed. A floating panel stays open.
void CPanelHost::StopTracking() {
    if (timer_window_) {
        platform::KillTimer(timer_window_, kPlaceTimer);
        platform::KillTimer(timer_window_, kRefreshTimer);
        platform::DestroyWindow(timer_window_);
        timer_window_ = nullptr;
    }
    tracking_ = false;
    panel_created_ = false;
    CBridgePanel* panel = FindPanel();
    if (panel && panel->IsDocked()) ClosePanel();
    tracker_.SetRootPath(std::wstring());
}

void CPanelHost::ClosePanel() {
    CBridgePanel* panel = FindPanel();
    if (!panel) return;
    panel->SetClosing(true);
    panel->StopProgress();
    // `panel` must not be used after this call, so the closing flag and the progress stop come
    // first.
    panel->DestroyWindow();  // the form frees itself
    applied_ = PanelPlacement();
}

CBridgePanel* CPanelHost::ShowFloating() {
    CBridgePanel* panel = FindPanel();
    if (panel && !panel->IsDocked()) {
        panel->BringToFront();
        return panel;
    }
    if (panel) ClosePanel();
    // Once the user closes the floating panel, the placement timer finds no panel; with this flag
    // false it makes a docked one instead of stopping the tracking.
    panel_created_ = false;
    panel = make_panel_();
    if (!panel || !panel->CreatePanel(false)) {
        LogTools::WriteLogA("side panel window not made");
        delete panel;
        return nullptr;
    }
    CChosedFileChange::Instance().Reset();
    panel->ShowWindow(true, true);
    return panel;
}

void CPanelHost::OnLockChanged(const std::shared_ptr<tessary::filesystem::xfile>& item) {
    if (CBridgePanel* panel = FindPanel()) panel->OnLockChanged(item);
}

void CPanelHost::OnRefreshTimer() { tracker_.RefreshWindows(); }

// Four cases: a floating panel is left alone, a vanished docked one stops tracking, a panel not
// yet made is created, and a docked one is moved to the tracker's placement.
void CPanelHost::OnPlaceTimer() {
    CBridgePanel* panel = FindPanel();
    // A panel of its own stays where the user put it.
    if (panel && !panel->IsDocked()) return;
    if (!panel && panel_created_) {
        // The docked panel's window ended: tracking stops until it is started again.
        LogTools::WriteLogA("side panel window gone, tracking stops");
        StopTracking();
        return;
    }
    if (!panel) {
        panel = make_panel_();
        if (!panel || !panel->CreatePanel(true)) {
            LogTools::WriteLogA("side panel window not made");
            delete panel;
            return;
        }
        panel_created_ = true;
        applied_ = PanelPlacement();
        CChosedFileChange::Instance().Reset();
    }
    Apply(panel, tracker_.SetTabPos(panel->GetXWindow()));
}

void CPanelHost::Apply(CBridgePanel* panel, const PanelPlacement& placement) {
    if (!placement.visible) {
        if (panel->IsVisible()) panel->ShowWindow(false);
        applied_ = placement;
        return;
    }
    // Unchanged placement: no work, so that the timer does not make windows repaint.
    if (!(placement == applied_) || !panel->IsVisible()) {
        const ScreenRect& r = placement.rect;
        panel->MoveWindow(r.x, r.y, r.width, r.height);
        // Shown after the move, so that it does not appear at its old place first.
        if (!panel->IsVisible()) panel->ShowWindow(true, false);
    }
    applied_ = placement;
}
