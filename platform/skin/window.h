#pragma once
// A skin window: one native GTK top-level window whose surface the paint manager paints, with
// a native entry over the edit control being edited. Without a display (tests) the window is
// headless: it keeps its size and state and its paint manager is driven directly.
#include <memory>

#include "platform/skin/controls.h"
#include "platform/skin/paint_manager.h"

typedef struct _GtkWidget GtkWidget;

namespace skin {

class CComboWnd;

// Opens the display once (GTK); false when there is none, and windows stay headless.
bool InitDisplay();
bool HasDisplay();
// Opens the display and does once what the process's first window would otherwise pay for:
// the toolkit's theme and widget styles, fontconfig and the fonts of Chinese and Latin text.
// The program calls it when its user interface starts; false without a display.
bool WarmUpDisplay();
// Keeps every window headless from now on, display or not (tests without a display).
void UseHeadlessWindows();

// Whether a compositing manager runs, so that windows with alpha show over what lies below
// them; false without a display unless a test assumes one.
bool IsScreenComposited();
void AssumeCompositedScreen(bool composited);

// Where the pointer is on the screen ({0, 0} without a display).
CDuiPoint PointerScreenPosition();

// Runs `fn` on the UI thread later (any thread may call).
void PostToUiThread(std::function<void()> fn);
// Handles the UI thread's pending window-system events and posted calls without waiting.
void PumpUiEvents();

class CWindowWnd : public IPaintHost {
public:
    enum : unsigned {
        kPopup = 1,       // no taskbar entry, no window-manager decoration or placement
        kTopmost = 2,
        kNoActivate = 4,  // shown without taking the focus
        kToolWindow = 8,
        kTransparent = 16,  // alpha over a cleared surface, the pointer goes through (a shadow)
    };
    CWindowWnd();
    ~CWindowWnd() override;
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    // Creates the window (hidden); OnCreate runs before it returns (false from it fails the
    // creation). A size of 0 takes the layout's size.
    bool Create(CWindowWnd* parent, const CDuiString& title, int x, int y, int cx, int cy, unsigned flags = 0);
    bool IsWindow() const { return created_; }
    bool IsNative() const { return native_ != nullptr; }
    GtkWidget* GetNative() const { return native_; }
    CWindowWnd* GetParentWnd() const { return parent_; }
    // The X window id of a native window (0 otherwise).
    unsigned long GetXWindow() const;
    CPaintManagerUI& GetPaintManager() { return pm_; }

    void ShowWindow(bool show = true, bool activate = true);
    bool IsVisible() const { return visible_; }
    // Destroys the window: OnDestroy, then OnFinalMessage (which may delete the object).
    void DestroyWindow();
    // Asks the window to close (as the close box does): OnClose decides.
    void Close();
    void SetWindowText(const CDuiString& title);
    CDuiString GetWindowText() const { return title_; }
    void MoveWindow(int x, int y, int cx, int cy);
    void ResizeClient(int cx, int cy);
    CDuiRect GetWindowRect() const;
    // Centres over the parent (or the monitor's work area), kept inside the work area.
    void CenterWindow();
    void EnableWindow(bool enable);
    bool IsWindowEnabled() const { return enabled_; }
    void Maximize();
    void Restore();
    bool IsMaximized() const { return maximized_; }
    bool IsMinimized() const { return minimized_; }
    // Raises and activates.
    void BringToTop();
    // Places the window right below `above` in the stacking order.
    void PlaceBehind(CWindowWnd* above);
    // The work area of the monitor the window is on (the screen without panels).
    CDuiRect GetWorkArea() const;
    // Sends every press of the pointer to this window, also those outside it (popup menus);
    // a window not yet shown takes the pointer once it is painted. False without a native window.
    bool GrabPointer(bool grab);
    // Sees every press on any skin window first (a popup menu ends on a press elsewhere);
    // an empty function removes it.
    static void SetPressHook(std::function<void(CWindowWnd*)> hook);
    // Sees every window gain or lose the activation (the keyboard focus of the desktop); an
    // empty function removes it.
    static void SetActivateHook(std::function<void(CWindowWnd*, bool)> hook);
    // Sees every key pressed in any skin window first (a popup menu takes them); true uses
    // the key. An empty function removes it.
    static void SetKeyHook(std::function<bool(std::uint32_t key, std::uint32_t state)> hook);
    // Whether the window holds the activation.
    bool IsActive() const { return active_; }
    // The topmost shown skin window at a screen point, or null.
    static CWindowWnd* WindowAt(CDuiPoint screen);
    // The open drop box of a combo, or null.
    CWindowWnd* GetDropWindow() const;
    // The shown tooltip window, or null.
    CWindowWnd* GetToolTipWindow() const;
    // How often the native window has been painted.
    int GetPaintCount() const { return paint_count_; }
    // Paints the tree into a picture of the client size (no display needed); PNG bytes.
    std::string RenderPng();

    // IPaintHost.
    void InvalidateRect(const CDuiRect& rc) override;
    void ScheduleTimers(unsigned delay_ms) override;
    void BeginNativeEdit(CEditUI* edit) override;
    void EndNativeEdit(CEditUI* edit) override;
    void ShowDropList(CComboUI* combo, bool open) override;
    void Post(std::function<void()> fn) override;
    void ShowToolTip(const CDuiString& text, CDuiPoint pt) override;

    // Input as the native window delivers it (tests without a display call these too).
    void HandleButtonDown(CDuiPoint pt, int button, bool double_click);
    void HandleButtonUp(CDuiPoint pt, int button);
    void HandleMouseMove(CDuiPoint pt);
    bool HandleKeyDown(std::uint32_t key, std::uint32_t state);
    void HandleActivate(bool active);

protected:
    // Loads the tree etc.; -1 fails creation.
    virtual int OnCreate() { return 0; }
    // The window exists with its size (native or headless), still hidden.
    virtual void OnCreated() {}
    virtual void OnDestroy() {}
    // The window's last moment; the object may delete itself here.
    virtual void OnFinalMessage() {}
    // The close box or a close request; the default destroys the window.
    virtual void OnClose() { DestroyWindow(); }
    virtual void OnSize(int cx, int cy) {}
    // The window moved (screen position of its top-left corner).
    virtual void OnMove(int x, int y) {}
    virtual void OnActivate(bool active) {}
    // The window was shown or hidden.
    virtual void OnShowWindow(bool show) {}
    // A key before the paint manager sees it; true when used.
    virtual bool OnPreKeyDown(std::uint32_t key, std::uint32_t state) { return false; }
    // A press before anything else sees it (also one outside the window while the pointer is
    // grabbed); true when used.
    virtual bool OnPreButtonDown(CDuiPoint pt, int button) { return false; }
    virtual bool OnPreButtonUp(CDuiPoint pt, int button) { return false; }
    // Whether a press at a caption point drags the window.
    virtual bool IsCaptionDragAllowed() const { return true; }
    // Paints what goes over the tree (the window border).
    virtual void PaintOverlay(cairo_t* cr);

    CPaintManagerUI pm_;

private:
    struct Native;
    void ApplyShape(int cx, int cy);
    bool HoldsInputFocus() const;
    void SyncEditText();

    CWindowWnd* parent_ = nullptr;
    GtkWidget* native_ = nullptr;
    std::unique_ptr<Native> n_;
    CDuiString title_;
    CDuiRect rect_, restore_rect_;
    bool active_ = false;
    bool dragging_ = false;
    CDuiPoint drag_offset_;
    bool created_ = false, visible_ = false, enabled_ = true, maximized_ = false, minimized_ = false,
         destroying_ = false;
    unsigned flags_ = 0;
    CEditUI* editing_ = nullptr;
    bool syncing_entry_ = false;
    int paint_count_ = 0;
    bool grab_pending_ = false;
    std::shared_ptr<bool> alive_;
    unsigned timer_source_ = 0;
    std::uint64_t timer_due_ = 0;
    std::unique_ptr<CComboWnd> drop_;
    std::unique_ptr<CWindowWnd> tip_;
};

}  // namespace skin
