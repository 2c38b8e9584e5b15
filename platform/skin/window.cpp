/*
 * Puts a tree of skin controls into a borderless GTK window and feeds it painting, input, focus,
 * timers and posted calls. Create lets OnCreate build the controls, then makes the GTK widgets,
 * whose signals arrive in Native's static handlers; these update the window's rectangle and state
 * flags and pass the rest to the paint manager pm_. Without a display the same objects work
 * headless: Create stops before any widget is made, native_ stays null and MoveWindow reports
 * changes itself. Drop boxes and tooltips are further windows of this kind, owned by the window
 * that opened them. One real GtkEntry is laid over whichever edit control is active.
 */
#include "platform/skin/window.h"

#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "platform/clock.h"
#include "platform/font_aliases.h"
#include "platform/skin/render.h"
#include "platform/text.h"

namespace skin {

namespace {

// The hook lives in a function-local static, so it is built on first use and can be set from any
// other static initialiser. There is one per process, shared by the windows; setting an empty
// function turns it off.
std::function<void(CWindowWnd*)>& PressHook() {
    static std::function<void(CWindowWnd*)> hook;
    return hook;
}

std::function<bool(std::uint32_t, std::uint32_t)>& KeyHook() {
    static std::function<bool(std::uint32_t, std::uint32_t)> hook;
    return hook;
}

std::function<void(CWindowWnd*, bool)>& ActivateHook() {
    static std::function<void(CWindowWnd*, bool)> hook;
    return hook;
}

// Live windows, oldest first.
std::vector<CWindowWnd*>& LiveWindows() {
    // A window is listed from its constructor to its destructor, not from Create to DestroyWindow,
    // so users of the list must check IsWindow.
    static std::vector<CWindowWnd*> windows;
    return windows;
}

// The result of the single attempt to open the display. Both flags are false before InitDisplay
// has run, so HasDisplay answers false until then.
bool g_display_tried = false;
bool g_display_ok = false;
// The answer IsScreenComposited gives while there is no display to ask.
bool g_assume_composited = false;

gboolean RunPosted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source makes GLib call DeletePosted, which frees the function. It is freed in
    // the same way when the source goes without having run.
    return G_SOURCE_REMOVE;
}

void DeletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Maps a GDK key symbol to the virtual-key numbers the paint manager takes. Letters and digits
// have their upper-case ASCII code there, so both 'a' and 'A' give 0x41. Any other key gives 0,
// which OnKey takes as no key.
std::uint32_t KeyFromGdk(guint keyval) {
    switch (keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab: return kVkTab;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return kVkReturn;
    case GDK_KEY_Escape: return kVkEscape;
    case GDK_KEY_BackSpace: return kVkBack;
    case GDK_KEY_Delete: return kVkDelete;
    case GDK_KEY_Up: return kVkUp;
    case GDK_KEY_Down: return kVkDown;
    case GDK_KEY_Left: return kVkLeft;
    case GDK_KEY_Right: return kVkRight;
    case GDK_KEY_Home: return kVkHome;
    case GDK_KEY_End: return kVkEnd;
    case GDK_KEY_space: return kVkSpace;
    default: break;
    }
    guint upper = gdk_keyval_to_upper(keyval);
    if ((upper >= 'A' && upper <= 'Z') || (upper >= '0' && upper <= '9')) return upper;
    return 0;
}

// Whether a window manager runs that carries out a request of this kind.
bool WindowManagerSupports(GtkWidget* w, const char* hint) {
    // The question can only be put to an X11 screen. Elsewhere the answer is false, and the
    // callers then move or maximise the window on their own.
    GdkScreen* screen = gtk_widget_get_screen(w);
    return GDK_IS_X11_SCREEN(screen) && gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string(hint));
}

// Sizes are in CSS pixels. The theme's border, shadow, vertical padding and minimum height are
// removed because they would make the entry taller than the edit control it has to cover.
std::string EntryCss(const TFontInfo& f) {
    return "entry { font-family: \"" + platform::WideToUtf8(f.name) + "\", \"Noto Sans CJK SC\", sans-serif; font-size: " +
           std::to_string(f.size) +
           "px; border: none; border-radius: 0; box-shadow: none; padding: 0 4px; min-height: 0;"
           " background: #ffffff; }";
}

}  // namespace

// Tries the display once and remembers the outcome, so a failed start is not repeated by later
// windows. The font aliases are installed first, before GTK lays out any text.
bool InitDisplay() {
    if (!g_display_tried) {
        g_display_tried = true;
        platform::InstallFontAliases();
        g_display_ok = gtk_init_check(nullptr, nullptr);
    }
    return g_display_ok;
}

bool HasDisplay() { return g_display_ok; }

bool IsScreenComposited() {
    // Without a display the value set by AssumeCompositedScreen stands in. With one, a compositor
    // must run and the screen must offer a visual with alpha, since translucent windows need both.
    if (!HasDisplay()) return g_assume_composited;
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen);
}

void AssumeCompositedScreen(bool composited) { g_assume_composited = composited; }

// Does the slow first-time work ahead of the first real window. It is done once per process; later
// calls return true at once, and without a display it returns false and may be called again.
bool WarmUpDisplay() {
    static bool warm = false;
    if (!InitDisplay()) return false;
    if (warm) return true;
    warm = true;
    // The widgets every window has, styled and realised but never shown: this parses the
    // theme and sets up the screen's visuals.
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(overlay), gtk_drawing_area_new());
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), entry);
    gtk_container_add(GTK_CONTAINER(win), overlay);
    gtk_widget_show_all(overlay);
    // Realising creates the window's resources and resolves its style without mapping it, so
    // nothing appears on the screen.
    gtk_widget_realize(win);
    GtkRequisition req;
    gtk_widget_get_preferred_size(win, &req, nullptr);
    // Text as the controls draw and measure it: fontconfig and the glyphs get loaded.
    CPaintManagerUI pm;
    TFontInfo font;
    font.name = L"\u5FAE\u8F6F\u96C5\u9ED1";  // the skin's usual face
    pm.SetDefaultFont(font);
    const CDuiString sample = L"\u540C\u6B65 Sync 0123";
    pm.MeasureText(sample, -1, 0, false);
    // A small off-screen surface is enough, because drawing the sample is what loads the glyphs;
    // the picture is thrown away.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 32);
    cairo_t* cr = cairo_create(s);
    CRenderUI(cr, &pm).DrawText(CDuiRect(0, 0, 64, 32), sample, -1, 0xFF000000, 0);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    gtk_widget_destroy(win);
    return true;
}

// Marks the attempt as already made and failed, so InitDisplay never touches GTK and Create stays
// headless. It has to come before the first InitDisplay to have that effect.
void UseHeadlessWindows() {
    g_display_tried = true;
    g_display_ok = false;
}

void PumpUiEvents() {
    // FALSE means do not wait, so the loop ends once nothing is ready. Work posted by a handler
    // while the loop runs is carried out too.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void PostToUiThread(std::function<void()> fn) {
    // GLib allows adding a source from any thread; the function then runs in the thread that
    // iterates the default main context. The heap copy belongs to the source. Default priority
    // puts it ahead of GTK's redraws, which run at a lower one.
    g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new std::function<void()>(std::move(fn)), DeletePosted);
}

// ---- the drop box of a combo --------------------------------------------------------------

// The box lends the combo's own rows its window while it is open; they were set up in the
// combo's window, so joining the box initialises nothing again, and the box never deletes them.
class CDropBoxUI : public CVerticalLayoutUI {
public:
    CDropBoxUI() {
        // The rows stay the combo's property; with automatic destruction on, emptying or deleting
        // the box would delete them.
        SetAutoDestroy(false);
        EnableVScroll(true);
    }
    void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool) override {
        CContainerUI::SetManager(manager, parent, false);
    }
};

class CComboWnd : public CWindowWnd, public INotifyUI {
public:
    CComboWnd(CComboUI* combo, CWindowWnd* owner) : combo_(combo), owner_(owner) {}
    // However the box goes, its combo learns that it is closed.
    ~CComboWnd() override {
        // The rows go back before the combo hears of the closing, so DropClosed finds them in its
        // own window again.
        ReturnRows();
        combo_->DropClosed();
    }
    // Sizes the box from the visible rows and places it under the combo in screen coordinates.
    // Without a size from the combo, five rows of 20 pixels give max(24, 100) + 2 = 102, while ten
    // rows of 24 give 242, cut to 150. With no visible row the height is 26; the extra 2 is the
    // border above and below.
    bool Open() {
        const CDuiRect& rc = combo_->GetPos();
        CDuiRect owner_rc = owner_->GetWindowRect();
        CDuiSize sz = combo_->GetDropBoxSize();
        const CDuiRect& off = combo_->GetDropBoxOffset();
        int cx = sz.cx > 0 ? sz.cx : rc.GetWidth();
        int rows_height = 0;
        for (int i = 0; i < combo_->GetCount(); ++i)
            if (CControlUI* row = combo_->GetItemAt(i); row->IsVisible()) rows_height += row->EstimateSize({cx, 0}).cy;
        int cy = std::min(sz.cy > 0 ? sz.cy : 150, std::max(24, rows_height) + 2);
        return Create(owner_, L"", owner_rc.left + rc.left + off.left, owner_rc.top + rc.bottom + off.top, cx, cy,
                      kPopup | kTopmost | kNoActivate);
    }
    // A click on a row selects it in the combo (the row does that itself); the box closes
    // after this notification has returned.
    void Notify(TNotifyUI& msg) override {
        if (msg.sType != L"itemclick") return;
        // Closing destroys this window while its paint manager is still delivering the click, so
        // it waits for the main loop. By then the owner may be gone and the combo with it. The
        // weak pointer shows that without keeping the owner's flag alive.
        PostToUiThread([combo = combo_, alive = std::weak_ptr<bool>(owner_alive_)] {
            if (alive.expired()) return;
            combo->Drop(false);
        });
    }
    // Shares the owner's life flag. The owner sets it after construction and before Open, so it is
    // in place before a row can be clicked.
    std::shared_ptr<bool> owner_alive_;
    // Whether a press in the owner window lands on the combo itself, which then closes the box
    // by its own toggle (closing it before would let the same press open it again).
    bool PressTogglesCombo(CDuiPoint pt, int button) const {
        return button == 1 && combo_->IsEnabled() && combo_->GetManager()->FindControl(pt) == combo_;
    }

protected:
    int OnCreate() override {
        box_ = new CDropBoxUI;
        box_->SetBkColor(0xFFFFFFFF);
        box_->SetBorderColor(0xFFC8C8C8);
        box_->SetBorderSize(1);
        box_->SetInset(CDuiRect(1, 1, 1, 1));
        for (int i = 0; i < combo_->GetCount(); ++i) box_->Add(combo_->GetItemAt(i));
        // Create has already initialised the manager without a resource. This second call supplies
        // the combo's, and it comes before AttachDialog so that the rows find their images.
        pm_.Init(this, combo_->GetManager()->GetResource());  // the rows' images
        pm_.AttachDialog(box_);
        pm_.AddNotifier(this);
        pm_.SetDefaultFont(combo_->GetManager()->GetFont(combo_->GetFont()));
        return 0;
    }

private:
    // Gives the rows back to the combo's window, their hover ended.
    void ReturnRows() {
        // There is no box when Create failed before reaching OnCreate; the rows then never left
        // the combo.
        if (!box_) return;
        // Must come first, while the rows still belong to this manager, so that hover state ends
        // where it began.
        pm_.OnMouseLeave();
        // The rows are copied out because RemoveAll empties the list they would otherwise be read
        // from.
        std::vector<CControlUI*> rows;
        for (int i = 0; i < box_->GetCount(); ++i) rows.push_back(box_->GetItemAt(i));
        // The search is used as a walk: the test answers false for whatever control it is given,
        // so none is accepted as a match. Each one visited is dropped from this manager, which is
        // about to disappear and must keep no pointer to it.
        for (CControlUI* row : rows)
            row->FindControl([this](CControlUI* c) { pm_.ReapObjects(c); return false; }, CControlUI::UIFIND_ALL);
        box_->RemoveAll();
        // False means no new initialisation, since the rows were set up in the combo's window
        // before they were lent.
        for (CControlUI* row : rows) row->SetManager(combo_->GetManager(), combo_, false);
        box_ = nullptr;
    }
    CComboUI* combo_;
    CWindowWnd* owner_;
    CDropBoxUI* box_ = nullptr;
};

// ---- tooltips -----------------------------------------------------------------------------

class CToolTipWnd : public CWindowWnd {
public:
    CToolTipWnd(const CDuiString& text, const TFontInfo& font) : text_(text), font_(font) {}
    // Opens below and right of the pointer (screen point), inside the work area.
    bool Open(CWindowWnd* owner, CDuiPoint pointer) {
        CPaintManagerUI measure;
        measure.SetDefaultFont(font_);
        CDuiSize text = measure.MeasureText(text_, -1, kMaxTextWidth, false);
        // Padding on both sides plus a one-pixel border: text of 100 by 16 gives a window of 100 +
        // 12 + 2 = 114 by 16 + 6 + 2 = 24.
        int cx = std::min(text.cx, kMaxTextWidth) + 2 * kPadX + 2, cy = text.cy + 2 * kPadY + 2;
        CDuiRect work = owner->GetWorkArea();
        // Shifts the tip left to stay inside the work area. With the right edge at 1920, a width
        // of 114 and the pointer at 1900, x is min(1902, 1806) = 1806. A tip wider than the area
        // starts at its left edge.
        int x = std::max(work.left, std::min(pointer.x + 2, work.right - cx));
        int y = pointer.y + 20;
        // No room below, so the tip goes above the pointer. With the bottom at 1080, a pointer at
        // 1070 and a height of 24, 1090 + 24 is too low and y becomes 1070 - 24 - 4 = 1042.
        if (y + cy > work.bottom) y = pointer.y - cy - 4;
        return Create(owner, L"", x, std::max(work.top, y), cx, cy, kPopup | kTopmost | kNoActivate);
    }

protected:
    int OnCreate() override {
        auto* label = new CLabelUI;
        label->SetText(text_);
        label->SetBkColor(0xFFFFFFFF);
        label->SetBorderColor(0xFFB4BEC8);
        label->SetBorderSize(1);
        label->SetTextColor(0xFF333333);
        // The extra pixel is the border, so the space left for text is what Open measured. If the
        // two sums differ, the text wraps at another place or is cut.
        label->SetTextPadding(CDuiRect(kPadX + 1, kPadY + 1, kPadX + 1, kPadY + 1));
        label->SetTextStyle(DT_LEFT | DT_VCENTER | DT_WORDBREAK);
        pm_.SetDefaultFont(font_);
        pm_.AttachDialog(label);
        return 0;
    }
    void PaintOverlay(cairo_t*) override {}  // the label draws its own border

private:
    static constexpr int kMaxTextWidth = 320, kPadX = 6, kPadY = 3;
    CDuiString text_;
    TFontInfo font_;
};

// ---- native parts -------------------------------------------------------------------------

struct CWindowWnd::Native {
    // The overlay stacks the entry on top of the drawing area. The three widgets belong to the GTK
    // window and die with it; the style provider is held by a reference of its own until the
    // destructor.
    GtkWidget* overlay = nullptr;
    GtkWidget* area = nullptr;
    GtkWidget* entry = nullptr;
    GtkCssProvider* css = nullptr;

    static gboolean OnDraw(GtkWidget*, cairo_t* cr, CWindowWnd* self) {
        double x1, y1, x2, y2;
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        // Rounds outwards so that partly covered pixels are painted as well: a clip from 10.2 to
        // 20.1 becomes 10 to 21.
        CDuiRect paint(static_cast<int>(std::floor(x1)), static_cast<int>(std::floor(y1)),
                       static_cast<int>(std::ceil(x2)), static_cast<int>(std::ceil(y2)));
        if (self->flags_ & kTransparent) {
            cairo_save(cr);
            // SOURCE replaces the pixels instead of blending with them. With the default operator,
            // painting a fully transparent colour would change nothing and the previous frame
            // would remain.
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_rgba(cr, 0, 0, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
        } else {
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_paint(cr);
        }
        self->pm_.Paint(cr, paint);
        self->PaintOverlay(cr);
        ++self->paint_count_;
        // GrabPointer was refused earlier, usually because the window was not on the screen yet.
        // It is tried again after each paint until it succeeds.
        if (self->grab_pending_) self->GrabPointer(true);
        return TRUE;
    }
    // Takes presses and releases in a fixed order: the end of a manual drag, the window's own
    // pre-handlers, the drop box, resizing and moving by the frame, and last the controls. Each
    // stage that uses the event ends the handling.
    static gboolean OnButton(GtkWidget*, GdkEventButton* e, CWindowWnd* self) {
        CDuiPoint pt{static_cast<int>(e->x), static_cast<int>(e->y)};
        // This release ends a drag the window ran itself. The controls never saw its press, so
        // they must not see the release.
        if (e->type == GDK_BUTTON_RELEASE && self->dragging_) {
            self->dragging_ = false;
            return TRUE;
        }
        if (e->type == GDK_BUTTON_RELEASE) {
            if (self->OnPreButtonUp(pt, static_cast<int>(e->button))) return TRUE;
            self->HandleButtonUp(pt, static_cast<int>(e->button));
            return TRUE;
        }
        // GDK also sends a triple-press event, which is dropped here. A double press arrives after
        // the ordinary press of the same click, so the controls get both.
        if (e->type != GDK_BUTTON_PRESS && e->type != GDK_2BUTTON_PRESS) return TRUE;
        // The hook is copied before the call, so it can safely replace itself while it runs. It is
        // told of presses on disabled windows too, as the enabled check comes later.
        if (auto hook = PressHook()) hook(self);
        if (self->OnPreButtonDown(pt, static_cast<int>(e->button))) return TRUE;
        if (!self->enabled_) return TRUE;
        // A press elsewhere closes an open drop box.
        const bool on_combo =
            e->type == GDK_BUTTON_PRESS && self->drop_ && self->drop_->PressTogglesCombo(pt, static_cast<int>(e->button));
        if (self->drop_ && !on_combo) self->drop_.reset();
        if (e->button == 1 && e->type == GDK_BUTTON_PRESS) {
            int hit = self->pm_.HitTest(pt, self->maximized_);
            static const std::pair<int, GdkWindowEdge> edges[] = {
                {HTTOPLEFT, GDK_WINDOW_EDGE_NORTH_WEST}, {HTTOP, GDK_WINDOW_EDGE_NORTH},
                {HTTOPRIGHT, GDK_WINDOW_EDGE_NORTH_EAST}, {HTLEFT, GDK_WINDOW_EDGE_WEST},
                {HTRIGHT, GDK_WINDOW_EDGE_EAST}, {HTBOTTOMLEFT, GDK_WINDOW_EDGE_SOUTH_WEST},
                {HTBOTTOM, GDK_WINDOW_EDGE_SOUTH}, {HTBOTTOMRIGHT, GDK_WINDOW_EDGE_SOUTH_EAST}};
            // Hit codes that name no edge or corner are not in the table and fall through to the
            // caption test and the controls.
            for (const auto& [h, edge] : edges) {
                if (h == hit) {
                    gtk_window_begin_resize_drag(GTK_WINDOW(self->native_), edge, 1, static_cast<int>(e->x_root),
                                                 static_cast<int>(e->y_root), e->time);
                    return TRUE;
                }
            }
            if (self->IsCaptionDragAllowed() && self->pm_.IsCaptionDrag(pt)) {
                if (WindowManagerSupports(self->native_, "_NET_WM_MOVERESIZE")) {
                    gtk_window_begin_move_drag(GTK_WINDOW(self->native_), 1, static_cast<int>(e->x_root),
                                               static_cast<int>(e->y_root), e->time);
                } else {
                    // No window manager: the window follows the pointer itself until the release.
                    self->dragging_ = true;
                    // Keeps the distance from the window's corner to the pointer. With the window
                    // at 100,100 and a press at 150,130 it is 50,30, so OnMotion moves the window
                    // to 120,110 when the pointer reaches 170,140.
                    self->drag_offset_ = {static_cast<int>(e->x_root) - self->rect_.left,
                                          static_cast<int>(e->y_root) - self->rect_.top};
                }
                return TRUE;
            }
        }
        self->HandleButtonDown(pt, static_cast<int>(e->button), e->type == GDK_2BUTTON_PRESS);
        return TRUE;
    }
    static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, CWindowWnd* self) {
        if (self->dragging_) {
            const CDuiRect& r = self->rect_;
            self->MoveWindow(static_cast<int>(e->x_root) - self->drag_offset_.x,
                             static_cast<int>(e->y_root) - self->drag_offset_.y, r.GetWidth(), r.GetHeight());
            return TRUE;
        }
        self->HandleMouseMove({static_cast<int>(e->x), static_cast<int>(e->y)});
        return TRUE;
    }
    static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, CWindowWnd* self) {
        self->pm_.OnMouseLeave();
        return TRUE;
    }
    static gboolean OnScroll(GtkWidget*, GdkEventScroll* e, CWindowWnd* self) {
        // One step per event, positive for up. Sideways scrolling gives 0 and is ignored.
        int delta = e->direction == GDK_SCROLL_UP ? 1 : e->direction == GDK_SCROLL_DOWN ? -1 : 0;
        if (e->direction == GDK_SCROLL_SMOOTH) delta = e->delta_y < 0 ? 1 : -1;
        if (delta && self->enabled_) self->pm_.OnScroll({static_cast<int>(e->x), static_cast<int>(e->y)}, delta);
        return TRUE;
    }
    static gboolean OnKey(GtkWidget*, GdkEventKey* e, CWindowWnd* self) {
        std::uint32_t key = KeyFromGdk(e->keyval);
        std::uint32_t state = ((e->state & GDK_SHIFT_MASK) ? 1 : 0) | ((e->state & GDK_CONTROL_MASK) ? 2 : 0);
        if (auto hook = KeyHook())
            if (key && hook(key, state)) return TRUE;
        // The entry counts as active only while it has the GTK focus. An edit may be open while
        // the keys still go to the controls.
        bool in_entry = self->editing_ && gtk_widget_has_focus(self->n_->entry);
        // FALSE lets GTK hand the key to the entry for normal typing. Tab, Return and Escape are
        // kept back because the controls decide what they do.
        if (in_entry && key != kVkTab && key != kVkReturn && key != kVkEscape) return FALSE;
        // The edit control must hold the text typed so far before a handler for Return or Tab
        // reads it.
        if (in_entry) self->SyncEditText();
        bool used = key && self->HandleKeyDown(key, state);
        if (!in_entry && !used && self->enabled_) {
            gunichar ch = gdk_keyval_to_unicode(e->keyval);
            // Control characters and Ctrl combinations are not text, so they are never offered as
            // characters.
            if (ch >= 0x20 && !(state & 2)) used = self->pm_.OnChar(static_cast<wchar_t>(ch));
        }
        // Tab is reported as handled even when no control used it; otherwise GTK would move the
        // focus between its own widgets.
        return used || key == kVkTab ? TRUE : FALSE;
    }
    static gboolean OnDelete(GtkWidget*, GdkEvent*, CWindowWnd* self) {
        // OnClose decides what happens. TRUE in the next line stops GTK from destroying the widget
        // behind this object's back.
        self->Close();
        return TRUE;
    }
    // The real size arrives here, whoever changed it. Rectangle, layout and shape are updated
    // before OnSize, so an override sees the new state. BeginNativeEdit then only repositions the
    // entry, because that edit is already the active one.
    static void OnAllocate(GtkWidget*, GdkRectangle* a, CWindowWnd* self) {
        self->rect_.right = self->rect_.left + a->width;
        self->rect_.bottom = self->rect_.top + a->height;
        self->pm_.SetClientSize(a->width, a->height);
        self->ApplyShape(a->width, a->height);
        self->OnSize(a->width, a->height);
        if (self->editing_) self->BeginNativeEdit(self->editing_);
    }
    static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, CWindowWnd* self) {
        // Only the position is taken from this event; width and height come from OnAllocate. The
        // old size is saved first because moving left and top alone would change it.
        int w = self->rect_.GetWidth(), h = self->rect_.GetHeight();
        self->rect_.left = e->x;
        self->rect_.top = e->y;
        self->rect_.right = e->x + w;
        self->rect_.bottom = e->y + h;
        self->OnMove(e->x, e->y);
        // FALSE lets GTK run its own configure handling, which it needs to lay out the window at a
        // new size.
        return FALSE;
    }
    static gboolean OnState(GtkWidget*, GdkEventWindowState* e, CWindowWnd* self) {
        if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
            self->maximized_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        self->minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }
    static gboolean OnFocus(GtkWidget*, GdkEventFocus*, CWindowWnd* self) {
        // The toolkit reports a focus change when a pointer grab starts or ends; the window
        // is active while the X input focus is on it.
        self->HandleActivate(self->HoldsInputFocus());
        return FALSE;
    }
    static void OnEntryChanged(GtkEditable*, CWindowWnd* self) {
        // Ignores changes the program makes to the entry itself. Without the flag, filling the
        // entry would be taken for typing and written back to the edit.
        if (self->syncing_entry_ || !self->editing_) return;
        self->SyncEditText();
    }
};

CWindowWnd::CWindowWnd() : n_(std::make_unique<Native>()), alive_(std::make_shared<bool>(true)) {
    LiveWindows().push_back(this);
}

CWindowWnd::~CWindowWnd() {
    auto& live = LiveWindows();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    *alive_ = false;
    // The drop box goes while the members are still intact, because its destructor returns the
    // rows to the combo and its manager.
    drop_.reset();
    tip_.reset();
    if (timer_source_) g_source_remove(timer_source_);
    if (native_) gtk_widget_destroy(native_);
    if (n_->css) g_object_unref(n_->css);
}

// Builds the window but does not show it. False when it already exists or when OnCreate refuses;
// the refused window can be created again.
bool CWindowWnd::Create(CWindowWnd* parent, const CDuiString& title, int x, int y, int cx, int cy, unsigned flags) {
    if (created_) return false;
    parent_ = parent;
    title_ = title;
    flags_ = flags;
    pm_.Init(this, nullptr);
    created_ = true;
    destroying_ = false;
    // OnCreate runs before the size is settled because the layout it attaches may supply the
    // initial, smallest and largest sizes used below.
    if (OnCreate() < 0) {
        created_ = false;
        return false;
    }
    // If either dimension is missing, both are replaced: 500 by 0 with no size in the layout gives
    // 300 by 200, not 500 by 200.
    if (cx <= 0 || cy <= 0) {
        cx = pm_.GetInitSize().cx > 0 ? pm_.GetInitSize().cx : 300;
        cy = pm_.GetInitSize().cy > 0 ? pm_.GetInitSize().cy : 200;
    }
    rect_ = CDuiRect(x, y, x + cx, y + cy);
    pm_.SetClientSize(cx, cy);
    if (!InitDisplay()) {
        OnCreated();  // headless
        // Returns the flag rather than true because OnCreated may already have destroyed the
        // window.
        return created_;
    }

    // A popup window bypasses the window manager, which suits short-lived boxes. Other windows are
    // managed but undecorated, so OnButton provides resizing and moving and PaintOverlay the
    // border.
    GtkWidget* win = gtk_window_new((flags & kPopup) ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    native_ = win;
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_title(GTK_WINDOW(win), platform::WideToUtf8(title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), cx, cy);
    gtk_window_resize(GTK_WINDOW(win), cx, cy);
    gtk_window_move(GTK_WINDOW(win), x, y);
    if (flags & (kPopup | kToolWindow)) {
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
        gtk_window_set_type_hint(GTK_WINDOW(win), (flags & kPopup) ? GDK_WINDOW_TYPE_HINT_POPUP_MENU
                                                                    : GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    if (flags & kTopmost) gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
    if (flags & kNoActivate) gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
    if (flags & kTransparent) {
        // The visual must be chosen before the window is realised and cannot be changed
        // afterwards. On a screen without an alpha visual the default one stays.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
            gtk_widget_set_visual(win, rgba);
        gtk_widget_set_app_paintable(win, TRUE);
    }
    if (parent && parent->native_) gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(parent->native_));
    CDuiSize mn = pm_.GetMinInfo(), mx = pm_.GetMaxInfo();
    if (mn.cx > 0 || mn.cy > 0 || mx.cx > 0 || mx.cy > 0) {
        GdkGeometry g{};
        int mask = 0;
        if (mn.cx > 0 || mn.cy > 0) {
            g.min_width = mn.cx;
            g.min_height = mn.cy;
            mask |= GDK_HINT_MIN_SIZE;
        }
        if (mx.cx > 0 || mx.cy > 0) {
            // A limit given in one direction only leaves the other open, so the missing one
            // becomes the largest short. A maximum of 800 by 0 means 800 wide and as high as
            // wanted.
            g.max_width = mx.cx > 0 ? mx.cx : G_MAXSHORT;
            g.max_height = mx.cy > 0 ? mx.cy : G_MAXSHORT;
            mask |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, static_cast<GdkWindowHints>(mask));
    }

    n_->overlay = gtk_overlay_new();
    n_->area = gtk_drawing_area_new();
    gtk_widget_set_can_focus(n_->area, TRUE);
    gtk_widget_add_events(n_->area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                        GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK);
    gtk_container_add(GTK_CONTAINER(n_->overlay), n_->area);
    n_->entry = gtk_entry_new();
    gtk_entry_set_has_frame(GTK_ENTRY(n_->entry), FALSE);
    // Aligned to the top left corner, the entry's margins act as its position inside the window;
    // BeginNativeEdit relies on this.
    gtk_widget_set_halign(n_->entry, GTK_ALIGN_START);
    gtk_widget_set_valign(n_->entry, GTK_ALIGN_START);
    // Keeps a show-all call from revealing the entry. It appears only when an edit begins.
    gtk_widget_set_no_show_all(n_->entry, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(n_->overlay), n_->entry);
    n_->css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(n_->entry), GTK_STYLE_PROVIDER(n_->css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_container_add(GTK_CONTAINER(win), n_->overlay);

    g_signal_connect(n_->area, "draw", G_CALLBACK(Native::OnDraw), this);
    g_signal_connect(n_->area, "button-press-event", G_CALLBACK(Native::OnButton), this);
    g_signal_connect(n_->area, "button-release-event", G_CALLBACK(Native::OnButton), this);
    g_signal_connect(n_->area, "motion-notify-event", G_CALLBACK(Native::OnMotion), this);
    g_signal_connect(n_->area, "leave-notify-event", G_CALLBACK(Native::OnLeave), this);
    g_signal_connect(n_->area, "scroll-event", G_CALLBACK(Native::OnScroll), this);
    g_signal_connect(n_->area, "size-allocate", G_CALLBACK(Native::OnAllocate), this);
    // Connected to the window rather than the area, so OnKey sees a key before GTK passes it to
    // the focused widget, which may be the entry.
    g_signal_connect(win, "key-press-event", G_CALLBACK(Native::OnKey), this);
    g_signal_connect(win, "delete-event", G_CALLBACK(Native::OnDelete), this);
    g_signal_connect(win, "configure-event", G_CALLBACK(Native::OnConfigure), this);
    g_signal_connect(win, "window-state-event", G_CALLBACK(Native::OnState), this);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(Native::OnFocus), this);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(Native::OnFocus), this);
    g_signal_connect(n_->entry, "changed", G_CALLBACK(Native::OnEntryChanged), this);
    gtk_widget_show(n_->overlay);
    gtk_widget_show(n_->area);
    // Creates the X window without mapping it, so OnCreated can already use GetXWindow and the
    // input shape below has something to act on.
    gtk_widget_realize(win);
    if (flags & kTransparent) {
        // An empty input region lets the pointer through to whatever lies beneath, so a
        // transparent window is seen but never clicked.
        cairo_region_t* none = cairo_region_create();
        gtk_widget_input_shape_combine_region(win, none);
        cairo_region_destroy(none);
    }
    OnCreated();
    return created_;
}

// Gives 0 when headless, before the window is realised, or when the display is not X11.
unsigned long CWindowWnd::GetXWindow() const {
    if (!native_ || !gtk_widget_get_window(native_)) return 0;
    GdkWindow* w = gtk_widget_get_window(native_);
    return GDK_IS_X11_WINDOW(w) ? gdk_x11_window_get_xid(w) : 0;
}

void CWindowWnd::ShowWindow(bool show, bool activate) {
    if (!created_) return;
    visible_ = show;
    if (native_) {
        if (show) {
            // kNoActivate overrides the caller's wish to activate, here and for the keyboard focus
            // below. The hint has to be set before the window is mapped.
            gtk_window_set_focus_on_map(GTK_WINDOW(native_), activate && !(flags_ & kNoActivate));
            // The place is requested again because the window manager may position a window afresh
            // each time it is mapped.
            gtk_window_move(GTK_WINDOW(native_), rect_.left, rect_.top);
            gtk_widget_show(native_);
            if (activate && !(flags_ & kNoActivate)) gtk_widget_grab_focus(n_->area);
        } else {
            gtk_widget_hide(native_);
        }
    }
    OnShowWindow(show);
}

// Takes the window down but leaves the object usable for another Create. A second call, also one
// made from OnDestroy, returns at once.
void CWindowWnd::DestroyWindow() {
    if (!created_ || destroying_) return;
    destroying_ = true;
    // Called while the widgets and controls still exist, so an override can read their last state.
    OnDestroy();
    drop_.reset();
    tip_.reset();
    if (timer_source_) {
        g_source_remove(timer_source_);
        timer_source_ = 0;
    }
    editing_ = nullptr;
    if (native_) {
        GtkWidget* w = native_;
        // Cleared before the widgets go, so that methods called during the teardown find no native
        // window and do nothing to it.
        native_ = nullptr;
        // Disconnected first, because destroying the widgets emits further signals that would
        // reach a half-closed window.
        g_signal_handlers_disconnect_by_data(n_->entry, this);
        g_signal_handlers_disconnect_by_data(n_->area, this);
        g_signal_handlers_disconnect_by_data(w, this);
        gtk_widget_destroy(w);
        n_->overlay = n_->area = n_->entry = nullptr;
    }
    created_ = false;
    visible_ = false;
    *alive_ = false;
    // A new flag for the next life of the object. Functions posted before this point hold the old
    // one and are dropped, even if the window is created again.
    alive_ = std::make_shared<bool>(true);
    // Comes last, and nothing here touches the object afterwards.
    OnFinalMessage();
}

void CWindowWnd::Close() {
    if (created_) OnClose();
}

void CWindowWnd::SetWindowText(const CDuiString& title) {
    title_ = title;
    if (native_) gtk_window_set_title(GTK_WINDOW(native_), platform::WideToUtf8(title).c_str());
}

void CWindowWnd::MoveWindow(int x, int y, int cx, int cy) {
    // Compared before rect_ is overwritten; only the headless path below needs the result.
    bool resized = cx != rect_.GetWidth() || cy != rect_.GetHeight();
    rect_ = CDuiRect(x, y, x + cx, y + cy);
    pm_.SetClientSize(cx, cy);
    if (native_) {
        gtk_window_move(GTK_WINDOW(native_), x, y);
        gtk_window_resize(GTK_WINDOW(native_), cx, cy);
        // OnSize and OnMove follow from OnAllocate and OnConfigure; calling them here too would
        // report the change twice.
        return;  // the window system reports the new place and size
    }
    if (resized) OnSize(cx, cy);
    OnMove(x, y);
}

void CWindowWnd::ResizeClient(int cx, int cy) { MoveWindow(rect_.left, rect_.top, cx, cy); }

CDuiRect CWindowWnd::GetWindowRect() const { return rect_; }

CDuiRect CWindowWnd::GetWorkArea() const {
    if (!HasDisplay()) return CDuiRect(0, 0, 1920, 1080);
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = native_ && gtk_widget_get_window(native_)
                        ? gdk_display_get_monitor_at_window(d, gtk_widget_get_window(native_))
                        : gdk_display_get_primary_monitor(d);
    // There may be no primary monitor, in which case the first one is taken. With no monitor at
    // all the fixed area is used, as without a display.
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return CDuiRect(0, 0, 1920, 1080);
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    return CDuiRect(r.x, r.y, r.x + r.width, r.y + r.height);
}

// Centres over the parent, or over the work area when the parent is hidden or minimised. A window
// 200 wide over a parent from 100 to 500 starts at 100 + (400 - 200) / 2 = 200. The result is then
// kept inside the work area; if the window is larger than that, its top left corner stays visible.
void CWindowWnd::CenterWindow() {
    CDuiRect work = GetWorkArea();
    CDuiRect over = work;
    if (parent_ && parent_->IsWindow() && parent_->IsVisible() && !parent_->IsMinimized())
        over = parent_->GetWindowRect();
    int cx = rect_.GetWidth(), cy = rect_.GetHeight();
    int x = over.left + (over.GetWidth() - cx) / 2;
    int y = over.top + (over.GetHeight() - cy) / 2;
    x = std::max(work.left, std::min(x, work.right - cx));
    y = std::max(work.top, std::min(y, work.bottom - cy));
    MoveWindow(x, y, cx, cy);
}

void CWindowWnd::EnableWindow(bool enable) { enabled_ = enable; }

// With a window manager this only sends the request, and maximized_ changes when OnState hears
// that it was carried out.
void CWindowWnd::Maximize() {
    if (maximized_) return;
    if (native_ && WindowManagerSupports(native_, "_NET_WM_STATE_MAXIMIZED_VERT")) {
        gtk_window_maximize(GTK_WINDOW(native_));
        return;
    }
    // No window manager to ask: the window takes the work area itself.
    restore_rect_ = rect_;
    CDuiRect w = GetWorkArea();
    // Set before the move, so that shaping done for the new size already drops the rounded
    // corners.
    maximized_ = true;
    MoveWindow(w.left, w.top, w.GetWidth(), w.GetHeight());
    ApplyShape(w.GetWidth(), w.GetHeight());
}

void CWindowWnd::Restore() {
    if (native_ && WindowManagerSupports(native_, "_NET_WM_STATE_MAXIMIZED_VERT")) {
        gtk_window_unmaximize(GTK_WINDOW(native_));
        return;
    }
    if (!maximized_) return;
    // Cleared before the move, so that the corners are rounded again when the old size comes back.
    maximized_ = false;
    MoveWindow(restore_rect_.left, restore_rect_.top, restore_rect_.GetWidth(), restore_rect_.GetHeight());
}

CWindowWnd* CWindowWnd::GetDropWindow() const { return drop_.get(); }

CWindowWnd* CWindowWnd::GetToolTipWindow() const { return tip_.get(); }

// Replaces a tip already shown, and empty text just removes it. The point is in window coordinates
// and is turned into a screen point here. The tip is kept only if it could be opened.
void CWindowWnd::ShowToolTip(const CDuiString& text, CDuiPoint pt) {
    tip_.reset();
    if (text.empty() || !native_ || !visible_) return;
    auto tip = std::make_unique<CToolTipWnd>(text, pm_.GetDefaultFont());
    if (!tip->Open(this, CDuiPoint{rect_.left + pt.x, rect_.top + pt.y})) return;
    tip->ShowWindow(true, false);
    tip_ = std::move(tip);
}

CWindowWnd* CWindowWnd::WindowAt(CDuiPoint screen) {
    auto& live = LiveWindows();
    // Popups (menus, drop boxes) lie above the forms; then the newest first.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto it = live.rbegin(); it != live.rend(); ++it) {
            CWindowWnd* w = *it;
            bool popup = (w->flags_ & kPopup) != 0;
            // The first pass takes only popups and the second only other windows. Transparent ones
            // are passed over, since the pointer goes through them. The order is that of
            // construction, not the real stacking on the screen.
            if (popup != (pass == 0) || !w->IsWindow() || !w->IsVisible() || (w->flags_ & kTransparent)) continue;
            if (w->GetWindowRect().Contains(screen)) return w;
        }
    }
    return nullptr;
}

CDuiPoint PointerScreenPosition() {
    if (!HasDisplay()) return {};
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return {x, y};
}

void CWindowWnd::SetPressHook(std::function<void(CWindowWnd*)> hook) { PressHook() = std::move(hook); }

void CWindowWnd::SetActivateHook(std::function<void(CWindowWnd*, bool)> hook) { ActivateHook() = std::move(hook); }

void CWindowWnd::SetKeyHook(std::function<bool(std::uint32_t, std::uint32_t)> hook) { KeyHook() = std::move(hook); }

// Asks the X server which window has the focus and climbs from there towards the root until it
// meets this window. If the focus is on a frame around this window, the climb reaches the root
// first and the answer is false.
bool CWindowWnd::HoldsInputFocus() const {
    GdkWindow* gw = native_ ? gtk_widget_get_window(native_) : nullptr;
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return false;
    Display* d = GDK_WINDOW_XDISPLAY(gw);
    Window focus = 0, root = 0, parent = 0, *children = nullptr;
    int revert = 0;
    unsigned count = 0;
    XGetInputFocus(d, &focus, &revert);
    const Window mine = GDK_WINDOW_XID(gw);
    // The focus may lie on a child of the window (or on a frame around it: then not here).
    while (focus > PointerRoot && focus != mine) {
        if (!XQueryTree(d, focus, &root, &parent, &children, &count)) return false;
        // XQueryTree allocates the list of children on each round, though only the parent is
        // wanted.
        if (children) XFree(children);
        if (parent == root) return false;
        focus = parent;
    }
    return focus == mine;
}

void CWindowWnd::HandleActivate(bool active) {
    // Focus events also come when nothing has changed, for example around a pointer grab, so
    // repeats are swallowed and handlers see real changes only.
    if (active_ == active) return;
    active_ = active;
    OnActivate(active);
    if (auto hook = ActivateHook()) hook(this, active);
}

// True means that the request was taken up, not that the pointer is already held: a refused grab
// stays pending and OnDraw tries it again. False means there is no realised window to grab for.
// Releasing also cancels a pending grab.
bool CWindowWnd::GrabPointer(bool grab) {
    if (!native_ || !n_->area || !gtk_widget_get_window(n_->area)) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    if (!grab) {
        grab_pending_ = false;
        gdk_seat_ungrab(seat);
        return true;
    }
    // A window not yet on the screen takes the pointer when it is first painted.
    grab_pending_ = gdk_seat_grab(seat, gtk_widget_get_window(n_->area), GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE,
                                  nullptr, nullptr, nullptr, nullptr) != GDK_GRAB_SUCCESS;
    return true;
}

void CWindowWnd::BringToTop() {
    if (native_) gtk_window_present(GTK_WINDOW(native_));
}

void CWindowWnd::PlaceBehind(CWindowWnd* above) {
    if (!native_ || !above || !above->native_) return;
    GdkWindow* mine = gtk_widget_get_window(native_);
    GdkWindow* theirs = gtk_widget_get_window(above->native_);
    // Restacking has meaning only among windows on the screen, so both must be visible. FALSE puts
    // this window below the other.
    if (mine && theirs && gdk_window_is_visible(mine) && gdk_window_is_visible(theirs))
        gdk_window_restack(mine, theirs, FALSE);
}

namespace {
cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
    // cairo hands over the file in pieces, so each one is appended to the string.
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}
}  // namespace

// Paints as OnDraw does, but into a memory image, so it works without a display as well. The
// native entry is not in the picture. Gives an empty string when the window has no size.
std::string CWindowWnd::RenderPng() {
    CDuiSize sz = pm_.GetClientSize();
    if (sz.cx <= 0 || sz.cy <= 0) return std::string();
    const bool alpha = (flags_ & kTransparent) != 0;
    // A new ARGB surface starts fully transparent, so only the opaque kind needs a background
    // first.
    cairo_surface_t* s = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, sz.cx, sz.cy);
    cairo_t* cr = cairo_create(s);
    if (!alpha) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
    }
    pm_.Paint(cr, CDuiRect(0, 0, sz.cx, sz.cy));
    PaintOverlay(cr);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(s, AppendPng, &png);
    cairo_surface_destroy(s);
    return png;
}

void CWindowWnd::PaintOverlay(cairo_t* cr) {
    // No compositor shadow: a one-pixel border, with the layout's colour when it gives one.
    CDuiSize sz = pm_.GetClientSize();
    ARGB c = pm_.GetWindowBorderColor() ? pm_.GetWindowBorderColor() : 0xFFB4B4B4;
    CRenderUI render(cr, &pm_);
    render.DrawRect(CDuiRect(0, 0, sz.cx, sz.cy), 1, c, pm_.GetRoundCorner());
}

void CWindowWnd::ApplyShape(int cx, int cy) {
    if (!native_ || !gtk_widget_get_realized(native_)) return;
    CDuiSize round = pm_.GetRoundCorner();
    // Square or maximised windows need no shape. A null region removes one set earlier, which
    // matters when a rounded window is maximised.
    if (round.cx <= 0 || round.cy <= 0 || maximized_) {
        gtk_widget_shape_combine_region(native_, nullptr);
        return;
    }
    // Rounded corners: each corner row is cut where the ellipse leaves it.
    double rx = round.cx / 2.0, ry = round.cy / 2.0;
    cairo_region_t* region = cairo_region_create();
    int rows = static_cast<int>(std::ceil(ry));
    // Each step adds one row at the top and its mirror at the bottom. For a 100 by 50 window with
    // a corner of 10 by 10, both radii are 5. Row 0 has dy 4.5 and dx about 2.8, so 2 pixels are
    // cut at each side; row 1 is cut by 1, and rows 2 to 4 by none. The middle part then fills
    // rows 5 to 44. The limit of half the height keeps the two sets of rows from crossing in a low
    // window.
    for (int y = 0; y < rows && y < cy / 2; ++y) {
        double dy = ry - y - 0.5;
        double dx = rx - rx * std::sqrt(std::max(0.0, 1 - (dy * dy) / (ry * ry)));
        int inset = static_cast<int>(std::floor(dx));
        cairo_rectangle_int_t top{inset, y, cx - 2 * inset, 1};
        cairo_rectangle_int_t bottom{inset, cy - 1 - y, cx - 2 * inset, 1};
        cairo_region_union_rectangle(region, &top);
        cairo_region_union_rectangle(region, &bottom);
    }
    cairo_rectangle_int_t middle{0, rows, cx, std::max(0, cy - 2 * rows)};
    cairo_region_union_rectangle(region, &middle);
    gtk_widget_shape_combine_region(native_, region);
    cairo_region_destroy(region);
}

void CWindowWnd::InvalidateRect(const CDuiRect& rc) {
    if (native_ && n_->area) {
        if (rc.IsEmpty()) return;
        gtk_widget_queue_draw_area(n_->area, rc.left, rc.top, rc.GetWidth(), rc.GetHeight());
    }
}

// Keeps a single GLib timer, set for the earliest time asked for. With one due at 1000, a call at
// 900 for 200 ms (1100) is ignored, while one for 50 ms (950) replaces it.
void CWindowWnd::ScheduleTimers(unsigned delay_ms) {
    if (!created_) return;
    std::uint64_t due = platform::TickCountMs() + delay_ms;
    if (timer_source_ && timer_due_ <= due) return;
    if (timer_source_) g_source_remove(timer_source_);
    timer_due_ = due;
    timer_source_ = g_timeout_add(
        delay_ms,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<CWindowWnd*>(data);
            // The source ends with this call, so its id must not be kept. Clearing it first lets
            // ScheduleTimers start a new one while the timers are being processed.
            self->timer_source_ = 0;
            self->pm_.ProcessDueTimers();
            return G_SOURCE_REMOVE;
        },
        this);
}

void CWindowWnd::SyncEditText() {
    if (!editing_ || !native_) return;
    // Handlers run by the edit may end this edit or start another, so the control is remembered
    // and compared before the entry is touched again.
    CEditUI* edit = editing_;
    std::wstring typed = platform::Utf8ToWide(gtk_entry_get_text(GTK_ENTRY(n_->entry)));
    edit->SetTextFromUser(typed);
    // If a digits-only edit turns "12a" into "12", the entry is rewritten to "12" and the caret
    // goes to the end. The flag stops that rewrite from coming back as typing.
    if (editing_ == edit && edit->GetText() != typed) {
        // The edit refused part of it (digits only, length): show what it kept.
        syncing_entry_ = true;
        gtk_entry_set_text(GTK_ENTRY(n_->entry), platform::WideToUtf8(edit->GetText()).c_str());
        gtk_editable_set_position(GTK_EDITABLE(n_->entry), -1);
        syncing_entry_ = false;
    }
}

// Lays the entry over the edit control. For a new edit it loads text, limits and font and takes
// the focus. For the one already active it only follows the control's new place, so text and caret
// survive a resize.
void CWindowWnd::BeginNativeEdit(CEditUI* edit) {
    if (!native_ || !edit) return;
    bool fresh = editing_ != edit;
    editing_ = edit;
    // The position is only right after a pending layout has been carried out.
    pm_.UpdateLayout();
    CDuiRect rc = edit->GetPos();
    syncing_entry_ = true;
    if (fresh) {
        gtk_entry_set_text(GTK_ENTRY(n_->entry), platform::WideToUtf8(edit->GetText()).c_str());
        gtk_entry_set_visibility(GTK_ENTRY(n_->entry), !edit->IsPasswordMode());
        gtk_entry_set_invisible_char(GTK_ENTRY(n_->entry), edit->GetPasswordChar());
        // GTK takes 0 as no limit, so negative limits are raised to it.
        gtk_entry_set_max_length(GTK_ENTRY(n_->entry), std::max(0, edit->GetMaxChar()));
        gtk_editable_set_editable(GTK_EDITABLE(n_->entry), !edit->IsReadOnly());
        gtk_entry_set_placeholder_text(GTK_ENTRY(n_->entry), platform::WideToUtf8(edit->GetPromptText()).c_str());
        std::string css = EntryCss(pm_.GetFont(edit->GetFont()));
        gtk_css_provider_load_from_data(n_->css, css.c_str(), -1, nullptr);
    }
    // One pixel is left on each side so that the control's own border stays visible: an edit at
    // 10,20 of 100 by 24 gets an entry at 11,21 of 98 by 22.
    gtk_widget_set_margin_start(n_->entry, rc.left + 1);
    gtk_widget_set_margin_top(n_->entry, rc.top + 1);
    gtk_widget_set_size_request(n_->entry, std::max(1, rc.GetWidth() - 2), std::max(1, rc.GetHeight() - 2));
    syncing_entry_ = false;
    if (fresh) {
        gtk_widget_show(n_->entry);
        gtk_widget_grab_focus(n_->entry);
        gtk_editable_set_position(GTK_EDITABLE(n_->entry), -1);
    }
}

void CWindowWnd::EndNativeEdit(CEditUI* edit) {
    // A late call for an edit that is no longer active must not close the one that replaced it.
    if (!native_ || editing_ != edit) return;
    // Has to come before editing_ is cleared, because SyncEditText does nothing without an active
    // edit and the last typing would be lost.
    SyncEditText();
    editing_ = nullptr;
    gtk_widget_hide(n_->entry);
    // Gives the keyboard back to the drawing area, so that later keys reach the controls.
    gtk_widget_grab_focus(n_->area);
    InvalidateRect(edit->GetPos());
}

void CWindowWnd::ShowDropList(CComboUI* combo, bool open) {
    if (!open) {
        drop_.reset();
        return;
    }
    if (!native_) return;
    drop_ = std::make_unique<CComboWnd>(combo, this);
    drop_->owner_alive_ = alive_;
    // If the box cannot open, dropping it still runs its destructor, which tells the combo that it
    // is closed.
    if (drop_->Open()) drop_->ShowWindow(true, false);
    else drop_.reset();
}

// Runs the function later on the main loop, unless the window has been destroyed by then.
void CWindowWnd::Post(std::function<void()> fn) {
    std::weak_ptr<bool> alive = alive_;
    PostToUiThread([alive, fn = std::move(fn)] {
        auto a = alive.lock();
        // The flag's value is tested as well as its existence, because an open drop box may hold
        // the same flag a little longer than the window does.
        if (a && *a) fn();
    });
}

// Button 1 is the left and 3 the right; others are ignored.
void CWindowWnd::HandleButtonDown(CDuiPoint pt, int button, bool double_click) {
    if (!enabled_) return;
    if (button == 1) {
        if (double_click) pm_.OnDoubleClick(pt);
        else pm_.OnButtonDown(pt);
    } else if (button == 3) {
        pm_.OnRightButtonDown(pt);
    }
}

void CWindowWnd::HandleButtonUp(CDuiPoint pt, int button) {
    // Not tied to enabled_: if a press led to the window being disabled, the control still gets
    // its release and is not left pressed.
    if (button == 1) pm_.OnButtonUp(pt);
}

void CWindowWnd::HandleMouseMove(CDuiPoint pt) {
    if (enabled_) pm_.OnMouseMove(pt);
}

bool CWindowWnd::HandleKeyDown(std::uint32_t key, std::uint32_t state) {
    if (auto hook = KeyHook())
        if (hook(key, state)) return true;
    if (!enabled_) return false;
    // The window's own handler comes before the controls and can keep a key from them.
    if (OnPreKeyDown(key, state)) return true;
    return pm_.OnKeyDown(key, state);
}

}  // namespace skin
