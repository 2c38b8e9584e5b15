#pragma once
// The side panel's life in the program: while tracking runs (after a sign-in, where a file
// manager can be followed) two timers read the file manager and keep a docked panel beside its
// active window; the tray menu opens the panel as a window of its own, which the tracker leaves
// alone until the user closes it. The host finds its panel in the form registry each time and
// keeps no pointer to it. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/xfile.h"
#include "corvane/ui/panel/ExplorerTracker.h"
#include "platform/message_loop.h"

class CBridgePanel;

class CPanelHost {
public:
    enum : std::uintptr_t { kPlaceTimer = 2086, kRefreshTimer = 2087 };

    using PanelFactory = std::function<CBridgePanel*()>;
    // A null provider: tracking never starts; the panel only opens from the tray menu.
    explicit CPanelHost(std::shared_ptr<FileManagerProvider> provider, PanelFactory make_panel = nullptr);
    ~CPanelHost();
    CPanelHost(const CPanelHost&) = delete;
    CPanelHost& operator=(const CPanelHost&) = delete;

    // Starts following the file manager for the sync directory `root` (nothing without a provider).
    void StartTracking(const std::wstring& root);
    // Stops it and closes the docked panel.
    void StopTracking();
    bool IsTracking() const { return tracking_; }
    // Opens the panel as a window of its own, or brings the open one forward; null when it
    // cannot be made.
    CBridgePanel* ShowFloating();
    // The controller's lock notice: the open panel refreshes its lock display.
    void OnLockChanged(const std::shared_ptr<tessary::filesystem::xfile>& item);

    // What the timers do.
    void OnRefreshTimer();
    void OnPlaceTimer();

    CExplorerTracker& Tracker() { return tracker_; }
    // The open panel (docked or not), from the form registry.
    static CBridgePanel* FindPanel();

private:
    void ClosePanel();
    void Apply(CBridgePanel* panel, const PanelPlacement& placement);

    CExplorerTracker tracker_;
    PanelFactory make_panel_;
    platform::WindowHandle timer_window_ = nullptr;
    bool tracking_ = false;
    bool panel_created_ = false;
    PanelPlacement applied_;
};
