#pragma once
// The paint manager of one window: its control tree, notifications, timers, focus and
// keyboard, fonts, images, styles and the window attributes of the layout.
#include <deque>
#include <list>
#include <map>
#include <memory>

#include "platform/skin/control.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace skin {

class CEditUI;
class CComboUI;
class CValidatorUI;

// Skin files by name ("messagebox.xml", "image/shadow.png"); backslashes count as "/".
class CResourceUI {
public:
    using Reader = std::function<bool(const std::string& name, std::string* bytes)>;
    CResourceUI() = default;
    explicit CResourceUI(Reader reader) : reader_(std::move(reader)) {}
    // Files of a folder.
    static std::shared_ptr<CResourceUI> FromFolder(const std::string& folder);
    // Entries of a zip archive held in memory (the skin archive); null, with the reason in
    // `error`, when the archive is refused.
    static std::shared_ptr<CResourceUI> FromZip(std::string archive, std::string* error = nullptr);
    bool Read(const CDuiString& name, std::string* bytes) const;
    bool Read(const std::string& name, std::string* bytes) const;

private:
    Reader reader_;
};

// What the window around a paint manager does for it. Headless use needs none.
class IPaintHost {
public:
    virtual ~IPaintHost() = default;
    virtual void InvalidateRect(const CDuiRect& rc) = 0;
    // The next timer is due in `delay_ms`: call ProcessDueTimers then.
    virtual void ScheduleTimers(unsigned delay_ms) = 0;
    virtual void BeginNativeEdit(CEditUI* edit) {}
    virtual void EndNativeEdit(CEditUI* edit) {}
    virtual void ShowDropList(CComboUI* combo, bool open) {}
    // Runs `fn` later on the UI thread (asynchronous notifications).
    virtual void Post(std::function<void()> fn) = 0;
    // Shows a control's tooltip near the pointer (`pt`, client coordinates); an empty text
    // hides it.
    virtual void ShowToolTip(const CDuiString& text, CDuiPoint pt) {}
};

struct TFontInfo {
    CDuiString name;
    int size = 12;  // pixels
    bool bold = false, underline = false, italic = false;
};

struct TImageInfo {
    int cx = 0, cy = 0;
    std::shared_ptr<cairo_surface_t> surface;
};

// Hit-test answers for the window's edges, as the window host needs them.
enum HitTest { HTCLIENT = 1, HTCAPTION = 2, HTLEFT = 10, HTRIGHT = 11, HTTOP = 12, HTTOPLEFT = 13,
               HTTOPRIGHT = 14, HTBOTTOM = 15, HTBOTTOMLEFT = 16, HTBOTTOMRIGHT = 17 };

class CPaintManagerUI {
public:
    CPaintManagerUI();
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    void Init(IPaintHost* host, std::shared_ptr<CResourceUI> resource);
    IPaintHost* GetHost() const { return host_; }
    const std::shared_ptr<CResourceUI>& GetResource() const { return resource_; }

    // The control tree (owned by the manager once attached).
    bool AttachDialog(CControlUI* root);
    CControlUI* GetRoot() const { return root_; }
    // Gives the tree up without deleting it.
    CControlUI* DetachDialog();
    // Forgets every pointer to a control that leaves the tree (focus, hot, timers).
    void ReapObjects(CControlUI* control);

    // Window attributes from the layout.
    CDuiSize GetInitSize() const { return init_size_; }
    void SetInitSize(int cx, int cy) { init_size_ = {cx, cy}; }
    const CDuiRect& GetCaptionRect() const { return caption_; }
    void SetCaptionRect(const CDuiRect& r) { caption_ = r; }
    const CDuiRect& GetSizeBox() const { return sizebox_; }
    void SetSizeBox(const CDuiRect& r) { sizebox_ = r; }
    CDuiSize GetRoundCorner() const { return round_corner_; }
    void SetRoundCorner(int cx, int cy) { round_corner_ = {cx, cy}; }
    CDuiSize GetMinInfo() const { return min_info_; }
    void SetMinInfo(int cx, int cy) { min_info_ = {cx, cy}; }
    CDuiSize GetMaxInfo() const { return max_info_; }
    void SetMaxInfo(int cx, int cy) { max_info_ = {cx, cy}; }
    ARGB GetWindowBorderColor() const { return window_border_; }
    void SetWindowBorderColor(ARGB c) { window_border_ = c; }
    // Applies one attribute of the layout's Window element; false when unknown.
    bool SetWindowAttribute(const CDuiString& name, const CDuiString& value);

    // Client size; lays the tree out again when it changed.
    void SetClientSize(int cx, int cy);
    CDuiSize GetClientSize() const { return client_; }
    void NeedUpdate() { update_needed_ = true; }
    // Lays the tree out when anything asked for it.
    void UpdateLayout();
    void Invalidate(const CDuiRect& rc);
    void Invalidate() { Invalidate(CDuiRect(0, 0, client_.cx, client_.cy)); }
    // Paints the tree (after a pending layout) clipped to `paint`.
    void Paint(cairo_t* cr, const CDuiRect& paint);
    // Answers a window edge or client point as the caption and size box give it; `maximised`
    // windows answer HTCLIENT everywhere. Never HTCAPTION: caption drags are decided on the
    // button press (IsCaptionDrag).
    int HitTest(CDuiPoint pt, bool maximised) const;
    // A press at `pt` drags the window: it lies in the caption area and the control there
    // is none of a button, an option or a progress bar.
    bool IsCaptionDrag(CDuiPoint pt) const;

    // Lookup.
    CControlUI* FindControl(const CDuiString& name) const;
    CControlUI* FindControl(CDuiPoint pt) const;
    CControlUI* FindSubControlByName(CControlUI* parent, const CDuiString& name) const;
    CControlUI* FindSubControlByClass(CControlUI* parent, const CDuiString& cls, int index = 0) const;

    // Notifications: the sender's OnNotify handlers, then every notifier in order.
    void AddNotifier(INotifyUI* notifier);
    void RemoveNotifier(INotifyUI* notifier);
    void SendNotify(CControlUI* control, const CDuiString& type, std::uintptr_t wparam = 0,
                    std::intptr_t lparam = 0, bool async = false);
    void SendNotify(TNotifyUI& msg, bool async = false);

    // Timers per control, measured with platform::TickCountMs; each due timer gives one
    // UIEVENT_TIMER (wParam: the id) to its control.
    bool SetTimer(CControlUI* control, unsigned id, unsigned elapse_ms);
    bool KillTimer(CControlUI* control, unsigned id);
    void KillTimers(CControlUI* control);
    // Delivers the timers that are due now; returns how many fired.
    int ProcessDueTimers();
    // Milliseconds until the next timer (-1: none).
    long NextTimerDelay() const;

    // Focus and keyboard.
    CControlUI* GetFocus() const { return focus_; }
    void SetFocus(CControlUI* control);
    // Moves the focus to the next (or previous) tab stop; false when there is none.
    bool SetNextTabControl(bool forward = true);
    // Input from the window; true when a control used it.
    bool OnMouseMove(CDuiPoint pt);
    bool OnMouseLeave();
    bool OnButtonDown(CDuiPoint pt, std::uint32_t key_state = 0);
    bool OnButtonUp(CDuiPoint pt);
    bool OnDoubleClick(CDuiPoint pt);
    bool OnRightButtonDown(CDuiPoint pt);
    bool OnScroll(CDuiPoint pt, int delta);
    // Tab moves the focus; Return activates the focused button or sends "return" from an
    // edit; other keys go to the focused control. Escape is left to the window (false).
    bool OnKeyDown(std::uint32_t key, std::uint32_t key_state = 0);
    bool OnChar(wchar_t ch);
    CControlUI* GetHot() const { return hot_; }

    // Tooltips: the "tooltip" of the control under the pointer (or of its nearest parent that
    // has one) shows once the pointer has been over it for kToolTipDelayMs; leaving it, a
    // press, a key or the wheel hide it, and it shows again only after the pointer has left.
    static constexpr unsigned kToolTipDelayMs = 500;
    const CDuiString& GetShownToolTip() const { return tip_shown_; }

    // Fonts: index -1 is the default font.
    void AddFont(int id, const TFontInfo& font, bool is_default = false);
    const TFontInfo& GetFont(int id) const;
    TFontInfo GetDefaultFont() const { return default_font_; }
    void SetDefaultFont(const TFontInfo& font) { default_font_ = font; }
    ARGB GetDefaultTextColor() const { return default_textcolor_; }
    ARGB GetDefaultDisabledColor() const { return default_disabled_color_; }
    void SetDefaultTextColor(ARGB c) { default_textcolor_ = c; }

    // Images by file name, loaded from the skin on first use; null when missing.
    const TImageInfo* GetImage(const CDuiString& name);
    // Adds a picture under a name (replacing one); `bytes` is a PNG, JPEG, GIF or BMP file.
    bool AddImage(const CDuiString& name, const std::string& bytes);

    // Named attribute lists ("style" attribute) and default attributes per element name.
    void AddStyle(const CDuiString& name, const CDuiString& attributes);
    CDuiString GetStyle(const CDuiString& name) const;
    void AddDefaultAttributeList(const CDuiString& element, const CDuiString& attributes);
    CDuiString GetDefaultAttributeList(const CDuiString& element) const;

    // Validator balloons shown over the window.
    void ShowValidatorTip(CValidatorUI* v, bool show);
    const std::vector<CValidatorUI*>& GetShownTips() const { return tips_; }

    // Text size with the given font; `width` > 0 wraps at it; `markup` reads the markup.
    CDuiSize MeasureText(const CDuiString& text, int font, int width, bool markup);

    // The string table of the skin ("strings.xml"), shared by every window.
    static bool LoadStringTable(const std::string& xml);
    static CDuiString GetSkinString(const CDuiString& id);
    static void ClearStringTable();

private:
    struct Timer {
        CControlUI* control;
        unsigned id;
        unsigned elapse;
        std::uint64_t due;
    };
    void ScheduleTimers();
    bool Activate(CControlUI* control);
    CControlUI* EventTarget(CDuiPoint pt) const;
    void Deliver(CControlUI* c, int type, CDuiPoint pt, std::uintptr_t wparam = 0, std::uint32_t key_state = 0);
    void SetHot(CControlUI* control, CDuiPoint pt);
    void TrackToolTip(CControlUI* under, CDuiPoint pt);
    // Hides a shown tooltip; `forget` also ends the wait for one.
    void HideToolTip(bool forget);

    IPaintHost* host_ = nullptr;
    std::shared_ptr<CResourceUI> resource_;
    CControlUI* root_ = nullptr;
    CControlUI* focus_ = nullptr;
    CControlUI* hot_ = nullptr;
    CControlUI* captured_ = nullptr;
    CDuiSize client_, init_size_, round_corner_, min_info_, max_info_;
    CDuiRect caption_, sizebox_;
    ARGB window_border_ = 0;
    bool update_needed_ = true;
    std::vector<INotifyUI*> notifiers_;
    std::list<Timer> timers_;
    std::map<int, TFontInfo> fonts_;
    TFontInfo default_font_;
    ARGB default_textcolor_ = 0xFF000000, default_disabled_color_ = 0xFFA0A0A0;
    std::map<CDuiString, TImageInfo> images_;
    std::map<CDuiString, CDuiString> styles_, default_attrs_;
    std::vector<CValidatorUI*> tips_;
    CControlUI* tip_control_ = nullptr;
    std::uint64_t tip_due_ = 0;
    CDuiPoint tip_pt_;
    CDuiString tip_shown_;
    std::shared_ptr<bool> alive_;
};

}  // namespace skin
