/*
 * Implements the base control, the containers that arrange children, and the parsers that turn
 * attribute strings into numbers, rectangles, colors and name-value pairs. Setters store state and
 * then ask the manager, if there is one, for a repaint through Invalidate or a new layout through
 * NeedUpdate. Layout runs down the tree: a container's SetPos places its children, and an
 * estimated size of 0 means to fill or share the free space. Painting runs down as well, parent
 * before children, while events a control does not use climb to its parent.
 */
#include "platform/skin/control.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "platform/skin/paint_manager.h"
#include "platform/skin/render.h"

namespace skin {

// ---- parsing helpers ----------------------------------------------------------------------

CDuiRect CDuiRect::Intersect(const CDuiRect& o) const {
    // Rectangles that do not meet would give a negative size. Left 20 with right 10 becomes left
    // 20 with right 20, an empty rectangle that callers can test with IsEmpty.
    CDuiRect r(std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
               std::min(bottom, o.bottom));
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
}

// Text after the number is ignored, so "12px" gives 12. Empty text, or text that does not start
// with a number, gives the fallback.
int ParseInt(const CDuiString& v, int fallback) {
    if (v.empty()) return fallback;
    wchar_t* end = nullptr;
    long n = std::wcstol(v.c_str(), &end, 10);
    return end == v.c_str() ? fallback : static_cast<int>(n);
}

// Only these three spellings count as true; anything else, such as "True" or "yes", is false.
bool ParseBool(const CDuiString& v) { return v == L"true" || v == L"1" || v == L"TRUE"; }

namespace {
// Reads numbers separated by commas or white space and stops at the first thing that is not a
// number: "4, 8,x" gives 4 and 8. Callers must set the length themselves, because the result can
// be empty.
std::vector<int> ParseInts(const CDuiString& v) {
    std::vector<int> out;
    const wchar_t* p = v.c_str();
    while (*p) {
        wchar_t* end = nullptr;
        long n = std::wcstol(p, &end, 10);
        if (end == p) break;
        out.push_back(static_cast<int>(n));
        p = end;
        while (*p == L',' || std::iswspace(*p)) ++p;
    }
    return out;
}
}  // namespace

CDuiRect ParseRect(const CDuiString& v) {
    auto n = ParseInts(v);
    // Missing numbers become 0 and extra ones are dropped, so "5,5" gives {5, 5, 0, 0} and the
    // indexing below stays in range.
    n.resize(4, 0);
    return {n[0], n[1], n[2], n[3]};
}

CDuiSize ParseSize(const CDuiString& v) {
    auto n = ParseInts(v);
    n.resize(2, 0);
    return {n[0], n[1]};
}

// Accepts "#", "0x" or no prefix and reads the hex digits that follow. Text without any digit
// gives 0, which the paint code treats as no color.
ARGB ParseColor(const CDuiString& v) {
    size_t i = 0;
    while (i < v.size() && std::iswspace(v[i])) ++i;
    if (i < v.size() && v[i] == L'#') ++i;
    else if (v.compare(i, 2, L"0x") == 0 || v.compare(i, 2, L"0X") == 0) i += 2;
    CDuiString hex = v.substr(i);
    size_t digits = 0;
    while (digits < hex.size() && std::iswxdigit(hex[digits])) ++digits;
    if (digits == 0) return 0;
    ARGB c = static_cast<ARGB>(std::wcstoul(hex.substr(0, digits).c_str(), nullptr, 16));
    // Up to six digits carry no alpha, so the color is made opaque: "#FF8800" becomes 0xFFFF8800,
    // while "#80FF0000" keeps its alpha of 0x80. Three digits are not a short form: "#0F0" is the
    // number 0xF0 and gives 0xFF0000F0.
    if (digits <= 6) c |= 0xFF000000u;
    return c;
}

// Parses name="value" pairs, with either quote character. Pairs read before an error stay in
// `out`: for width="10" height=5 the width is stored, then the missing quote returns false. An
// empty list is valid and returns true.
bool ParseAttributeList(const CDuiString& list,
                        std::vector<std::pair<CDuiString, CDuiString>>* out) {
    size_t i = 0;
    while (true) {
        while (i < list.size() && std::iswspace(list[i])) ++i;
        if (i >= list.size()) return true;
        size_t eq = list.find(L'=', i);
        if (eq == CDuiString::npos) return false;
        CDuiString name = list.substr(i, eq - i);
        while (!name.empty() && std::iswspace(name.back())) name.pop_back();
        i = eq + 1;
        while (i < list.size() && std::iswspace(list[i])) ++i;
        if (i >= list.size() || (list[i] != L'"' && list[i] != L'\'')) return false;
        wchar_t q = list[i];
        // The value ends at the same kind of quote that opened it, so it may contain the other
        // kind. There is no escape character.
        size_t end = list.find(q, i + 1);
        if (end == CDuiString::npos) return false;
        out->emplace_back(name, list.substr(i + 1, end - i - 1));
        i = end + 1;
    }
}

// Handlers run in order until one returns false, which also stops the remaining ones. With no
// handlers the result is true.
bool CEventSource::operator()(void* param) const {
    for (const auto& d : delegates_)
        if (!d(param)) return false;
    return true;
}

// ---- CControlUI ---------------------------------------------------------------------------

CControlUI::CControlUI() = default;

CControlUI::~CControlUI() {
    // Listeners run while manager_ is still set, but the parts of derived classes are already
    // destroyed by now, so a handler may use the object only as a plain CControlUI.
    OnDestroy(this);
    if (manager_) manager_->ReapObjects(this);
}

void* CControlUI::GetInterface(const CDuiString& name) {
    return name == L"Control" ? this : nullptr;
}

void CControlUI::SetText(const CDuiString& t) {
    if (text_ == t) return;
    text_ = t;
    Invalidate();
}

// DoInit and OnInit run only when `init` is true and there is a manager. The builder passes false
// so that a control can look up styles before it is initialized.
void CControlUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
    manager_ = manager;
    parent_ = parent;
    if (init && manager_) {
        DoInit();
        OnInit(this);
    }
}

void CControlUI::SetPos(const CDuiRect& rc) {
    CDuiRect r = rc;
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    // Invalidate works on rc_item_, so the old area has to be marked before the new rectangle is
    // stored and the new area after it. Without the first call a moved control would leave its old
    // image behind.
    if (r != rc_item_) Invalidate();
    rc_item_ = r;
    update_needed_ = false;
    Invalidate();
}

// A 0 in either direction means that no size is fixed, and the containers then stretch the control
// that way.
CDuiSize CControlUI::EstimateSize(CDuiSize) { return fixed_; }

// The minimum is applied last and wins over a smaller maximum: with min 50 and max 40 the result
// is 50.
int CControlUI::ClampWidth(int cx) const { return std::max(min_.cx, std::min(max_.cx, cx)); }
int CControlUI::ClampHeight(int cy) const { return std::max(min_.cy, std::min(max_.cy, cy)); }

void CControlUI::SetVisible(bool visible) {
    if (visible_ == visible) return;
    // Compares the effective visibility before and after, so the parent is laid out again only if
    // the outcome changed, not just the control's own flag.
    bool was = IsVisible();
    visible_ = visible;
    if (!IsVisible() && focused_ && manager_) manager_->SetFocus(nullptr);
    if (was != IsVisible()) NeedParentUpdate();
}

// Set by a parent to pass its own visibility down without touching visible_, so the control's own
// setting survives while the parent is hidden. It asks for no layout itself.
void CControlUI::SetInternVisible(bool visible) {
    internal_visible_ = visible;
    if (!visible && focused_ && manager_) manager_->SetFocus(nullptr);
}

void CControlUI::SetEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    if (!enabled && focused_ && manager_) manager_->SetFocus(nullptr);
    Invalidate();
}

void CControlUI::SetFocus() {
    if (manager_) manager_->SetFocus(this);
}

void CControlUI::Invalidate() {
    // Before the first layout the rectangle is empty and there is nothing to repaint.
    if (manager_ && !rc_item_.IsEmpty()) manager_->Invalidate(rc_item_);
}

void CControlUI::NeedUpdate() {
    update_needed_ = true;
    if (manager_) manager_->NeedUpdate();
    Invalidate();
}

// A change in size or visibility moves the siblings too, so the parent has to lay out again. A
// root has no parent and updates itself.
void CControlUI::NeedParentUpdate() {
    if (parent_) parent_->NeedUpdate();
    else NeedUpdate();
}

bool CControlUI::SetTimer(unsigned id, unsigned elapse_ms) {
    return manager_ && manager_->SetTimer(this, id, elapse_ms);
}

void CControlUI::KillTimer(unsigned id) {
    if (manager_) manager_->KillTimer(this, id);
}

// Unknown names are ignored without a message. The order of calls matters, because several names
// write the same field: "width" after "pos" replaces the width that "pos" set.
void CControlUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"name") name_ = value;
    else if (name == L"text") SetText(value);
    else if (name == L"tooltip") tooltip_ = value;
    else if (name == L"userdata") userdata_ = value;
    else if (name == L"tag") tag_ = static_cast<std::uintptr_t>(ParseInt(value));
    else if (name == L"pos") {
        CDuiRect r = ParseRect(value);
        // The rectangle gives both a fixed size and a floating position: "10,20,110,50" means 100
        // by 30 at (10, 20).
        fixed_ = {r.GetWidth(), r.GetHeight()};
        float_pos_ = r;
        NeedParentUpdate();
    } else if (name == L"float") SetFloat(ParseBool(value));
    else if (name == L"padding") SetPadding(ParseRect(value));
    else if (name == L"width") SetFixedWidth(ParseInt(value));
    else if (name == L"height") SetFixedHeight(ParseInt(value));
    else if (name == L"minwidth") SetMinWidth(ParseInt(value));
    else if (name == L"maxwidth") SetMaxWidth(ParseInt(value));
    else if (name == L"minheight") SetMinHeight(ParseInt(value));
    else if (name == L"maxheight") SetMaxHeight(ParseInt(value));
    else if (name == L"visible") SetVisible(ParseBool(value));
    else if (name == L"enabled") SetEnabled(ParseBool(value));
    else if (name == L"mouse") mouse_ = ParseBool(value);
    else if (name == L"keyboard") keyboard_ = ParseBool(value);
    else if (name == L"bkcolor") SetBkColor(ParseColor(value));
    else if (name == L"bkimage") SetBkImage(value);
    else if (name == L"bordercolor") SetBorderColor(ParseColor(value));
    else if (name == L"focusbordercolor") focus_bordercolor_ = ParseColor(value);
    else if (name == L"bordersize") SetBorderSize(ParseInt(value));
    else if (name == L"borderround") SetBorderRound(ParseSize(value));
    else if (name == L"font") SetFont(ParseInt(value, -1));
    else if (name == L"textcolor") SetTextColor(ParseColor(value));
    else if (name == L"disabledtextcolor") SetDisabledTextColor(ParseColor(value));
    else if (name == L"style" && manager_) ApplyAttributeList(manager_->GetStyle(value));
}

void CControlUI::ApplyAttributeList(const CDuiString& list) {
    std::vector<std::pair<CDuiString, CDuiString>> attrs;
    // The result is not checked, so pairs before a syntax error still take effect.
    ParseAttributeList(list, &attrs);
    for (const auto& [n, v] : attrs) SetAttribute(n, v);
}

// Listeners see the event first and can stop it by returning false. Events passed up from a child
// enter the parent through DoEvent, so the parent's OnEvent listeners are not asked about those.
void CControlUI::Event(TEventUI& event) {
    if (!OnEvent(&event)) return;
    DoEvent(event);
}

void CControlUI::DoEvent(TEventUI& event) {
    switch (event.Type) {
    case UIEVENT_SETFOCUS:
        focused_ = true;
        Invalidate();
        return;
    case UIEVENT_KILLFOCUS:
        focused_ = false;
        Invalidate();
        return;
    case UIEVENT_TIMER:
        if (manager_) manager_->SendNotify(this, L"timer", event.wParam, event.lParam);
        return;
    case UIEVENT_MOUSEENTER:
    case UIEVENT_MOUSELEAVE:
        return;
    default:
        // Mouse and key events a control does not use go to its parent.
        if (parent_) parent_->DoEvent(event);
    }
}

void CControlUI::DoPaint(CRenderUI& render, const CDuiRect& paint) {
    if (paint.Intersect(rc_item_).IsEmpty()) return;
    // Each step paints over the one before, so the border stays visible above the background,
    // images and text.
    PaintBkColor(render);
    PaintBkImage(render);
    PaintStatusImage(render);
    PaintText(render);
    PaintBorder(render);
}

void CControlUI::PaintBkColor(CRenderUI& render) {
    if (bkcolor_) render.FillRect(rc_item_, bkcolor_, border_round_);
}

void CControlUI::PaintBkImage(CRenderUI& render) {
    if (!bkimage_.empty()) render.DrawImageString(rc_item_, bkimage_);
}

void CControlUI::PaintBorder(CRenderUI& render) {
    // The focus color applies only when it is set; with 0 a focused control keeps its normal
    // border color.
    ARGB c = focused_ && focus_bordercolor_ ? focus_bordercolor_ : bordercolor_;
    if (bordersize_ > 0 && c) render.DrawRect(rc_item_, bordersize_, c, border_round_);
}

CControlUI* CControlUI::FindControl(const FindProc& proc, unsigned flags) {
    if ((flags & UIFIND_VISIBLE) && !IsVisible()) return nullptr;
    if ((flags & UIFIND_ENABLED) && !IsEnabled()) return nullptr;
    if ((flags & UIFIND_HITTEST) && !mouse_) return nullptr;
    return proc(this) ? this : nullptr;
}

// ---- containers ---------------------------------------------------------------------------

CContainerUI::~CContainerUI() {
    // Runs before the base destructor, so children go before their parent. Children that are not
    // owned only lose their parent pointer, which would otherwise dangle.
    for (auto* c : items_)
        if (auto_destroy_) delete c;
        else c->parent_ = nullptr;
}

void* CContainerUI::GetInterface(const CDuiString& name) {
    // The pointer travels as void*, so a caller must cast it back to exactly the class it asked
    // for. Derived layouts add their own name and pass other names down to here.
    if (name == L"Container") return this;
    return CControlUI::GetInterface(name);
}

CControlUI* CContainerUI::GetItemAt(int index) const {
    return index >= 0 && index < GetCount() ? items_[index] : nullptr;
}

int CContainerUI::GetItemIndex(CControlUI* control) const {
    auto it = std::find(items_.begin(), items_.end(), control);
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

bool CContainerUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

// Valid indexes run from 0 to GetCount(), the last one meaning append. On false the control was
// not taken and still belongs to the caller.
bool CContainerUI::AddAt(CControlUI* control, int index) {
    if (!control || index < 0 || index > GetCount()) return false;
    items_.insert(items_.begin() + index, control);
    // A container without a manager passes null and no init; its children are then initialized
    // when SetManager later reaches the container.
    control->SetManager(manager_, this, manager_ != nullptr);
    if (!IsVisible()) control->SetInternVisible(false);
    NeedUpdate();
    return true;
}

bool CContainerUI::Remove(CControlUI* control) { return RemoveAt(GetItemIndex(control)); }

bool CContainerUI::RemoveAt(int index) {
    CControlUI* c = GetItemAt(index);
    if (!c) return false;
    // The child leaves the list before it is deleted, so handlers that run from its destructor do
    // not find it among the items.
    items_.erase(items_.begin() + index);
    if (auto_destroy_) {
        delete c;
    } else {
        if (manager_) manager_->ReapObjects(c);
        c->parent_ = nullptr;
    }
    NeedUpdate();
    return true;
}

void CContainerUI::RemoveAll() {
    while (!items_.empty()) RemoveAt(GetCount() - 1);
    scroll_pos_ = 0;
}

void CContainerUI::SetScrollPos(int pos) {
    pos = std::max(0, std::min(pos, scroll_range_));
    if (pos == scroll_pos_) return;
    scroll_pos_ = pos;
    NeedUpdate();
}

void CContainerUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
    // Children receive the manager first, so with `init` their OnInit fires before the container's
    // own.
    for (auto* c : items_) c->SetManager(manager, this, init);
    CControlUI::SetManager(manager, parent, init);
    if (!manager || !init) return;
    std::vector<std::pair<CDuiString, CDuiString>> look;
    // Unlike ApplyAttributeList, a list with a syntax error is dropped as a whole here and the bar
    // keeps its present look.
    if (!ParseAttributeList(manager->GetDefaultAttributeList(L"VScrollBar"), &look)) return;
    for (const auto& [name, value] : look) {
        if (name == L"width") bar_.width = std::max(1, ParseInt(value, bar_.width));
        else if (name == L"thumbcolor") bar_.thumb = ParseColor(value);
        else if (name == L"thumbhotcolor") bar_.thumb_hot = ParseColor(value);
        else if (name == L"thumbpushedcolor") bar_.thumb_pushed = ParseColor(value);
        else if (name == L"bkcolor") bar_.bk = ParseColor(value);
    }
}

// An empty result means that there is no bar to draw or hit. The thumb's share of the height
// equals the visible share of the content, but at least 20 pixels. With height 200 and range 200
// it is 200 * 200 / 400 = 100 high, and at scroll position 100 it starts 100 * 100 / 200 = 50
// below the top.
CDuiRect CContainerUI::GetScrollThumbRect() const {
    if (!vscroll_ || scroll_range_ <= 0) return CDuiRect();
    int h = rc_item_.GetHeight();
    int bar = std::max(20, h * h / (h + scroll_range_));
    int top = rc_item_.top + (h - bar) * scroll_pos_ / scroll_range_;
    return CDuiRect(rc_item_.right - bar_.width, top, rc_item_.right, top + bar);
}

// Returns true when the bar has used the event, which keeps it from the container's normal
// handling and from its parent.
bool CContainerUI::ScrollBarEvent(TEventUI& event) {
    CDuiRect thumb = GetScrollThumbRect();
    if (thumb.IsEmpty()) return false;
    const CDuiPoint pt = event.ptMouse;
    const bool on_bar = pt.x >= thumb.left && pt.x < rc_item_.right && pt.y >= rc_item_.top && pt.y < rc_item_.bottom;
    switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        if (!on_bar) return false;
        if (thumb.Contains(pt)) {
            bar_pushed_ = true;
            drag_y_ = pt.y;
            // Dragging is measured from this starting point, not from the last move, so rounding
            // errors do not add up.
            drag_pos_ = scroll_pos_;
            Invalidate();
        } else {
            // The track pages towards the pointer.
            int page = std::max(1, rc_item_.GetHeight() - 20);
            SetScrollPos(scroll_pos_ + (pt.y < thumb.top ? -page : page));
        }
        return true;
    case UIEVENT_MOUSEMOVE:
        if (bar_pushed_) {
            int travel = std::max(1, rc_item_.GetHeight() - thumb.GetHeight());
            // Scales pointer movement to content: with height 200, thumb 100 and range 200, moving
            // 10 pixels scrolls by 10 * 200 / 100 = 20. The drag goes on even when the pointer
            // leaves the bar, until the button is released.
            SetScrollPos(drag_pos_ + (pt.y - drag_y_) * scroll_range_ / travel);
            return true;
        }
        if (thumb.Contains(pt) != bar_hot_) {
            bar_hot_ = !bar_hot_;
            Invalidate();
        }
        return on_bar;
    case UIEVENT_BUTTONUP:
        if (!bar_pushed_) return false;
        bar_pushed_ = false;
        bar_hot_ = thumb.Contains(pt);
        Invalidate();
        return true;
    case UIEVENT_MOUSELEAVE:
        if (bar_hot_ && !bar_pushed_) {
            bar_hot_ = false;
            Invalidate();
        }
        return false;
    default:
        return false;
    }
}

void CContainerUI::SetVisible(bool visible) {
    CControlUI::SetVisible(visible);
    // Pushed down even when the base call found nothing to change. Children receive the effective
    // state, so they stay hidden while an outer container is hidden.
    for (auto* c : items_) c->SetInternVisible(IsVisible());
}

void CContainerUI::SetInternVisible(bool visible) {
    CControlUI::SetInternVisible(visible);
    // Controls nested deeper follow too: a page shown again shows all of its content.
    for (auto* c : items_) c->SetInternVisible(IsVisible());
}

void CContainerUI::SetEnabled(bool enabled) { CControlUI::SetEnabled(enabled); }

// The position counts from the container's outer corner, not from the inset area, which serves
// only for the size estimate. A float position of 10,10,60,40 in a container at (100, 100) gives
// 110,110,160,140.
void CContainerUI::SetFloatPos(CControlUI* child, const CDuiRect& area) {
    const CDuiRect& f = child->GetFloatPos();
    CDuiSize sz = child->EstimateSize({area.GetWidth(), area.GetHeight()});
    int w = sz.cx ? sz.cx : f.GetWidth();
    int h = sz.cy ? sz.cy : f.GetHeight();
    CDuiRect r(rc_item_.left + f.left, rc_item_.top + f.top, 0, 0);
    r.right = r.left + child->ClampWidth(w);
    r.bottom = r.top + child->ClampHeight(h);
    child->SetPos(r);
}

void CContainerUI::ApplyScroll(int content_height, const CDuiRect& view) {
    scroll_range_ = vscroll_ ? std::max(0, content_height - view.GetHeight()) : 0;
    // When the content shrinks or the view grows, the old position may lie past the new end and is
    // pulled back.
    if (scroll_pos_ > scroll_range_) scroll_pos_ = scroll_range_;
}

// The plain container does not stack: each child gets the whole inner area less its padding, so
// children can overlap. A fixed size shortens the rectangle from the right or bottom.
void CContainerUI::SetPos(const CDuiRect& rc) {
    CControlUI::SetPos(rc);
    CDuiRect area = rc.Deflate(inset_);
    for (auto* c : items_) {
        if (!c->IsVisible()) continue;
        if (c->IsFloat()) {
            SetFloatPos(c, area);
            continue;
        }
        const CDuiRect& p = c->GetPadding();
        CDuiSize sz = c->EstimateSize({area.GetWidth(), area.GetHeight()});
        CDuiRect r(area.left + p.left, area.top + p.top, area.right - p.right, area.bottom - p.bottom);
        if (sz.cx) r.right = r.left + c->ClampWidth(sz.cx);
        if (sz.cy) r.bottom = r.top + c->ClampHeight(sz.cy);
        c->SetPos(r);
    }
}

void CContainerUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"inset") SetInset(ParseRect(value));
    else if (name == L"childpadding") SetChildPadding(ParseInt(value));
    else if (name == L"vscrollbar") EnableVScroll(ParseBool(value));
    else CControlUI::SetAttribute(name, value);
}

// The bar comes first, then the wheel in steps of 30. A container that can scroll consumes the
// wheel even at either end; one that cannot passes it to its parent.
void CContainerUI::DoEvent(TEventUI& event) {
    if (ScrollBarEvent(event)) return;
    if (event.Type == UIEVENT_SCROLLWHEEL && vscroll_ && scroll_range_ > 0) {
        SetScrollPos(scroll_pos_ - static_cast<int>(event.wParam == 0 ? -30 : 30));
        return;
    }
    CControlUI::DoEvent(event);
}

void CContainerUI::DoPaint(CRenderUI& render, const CDuiRect& paint) {
    CDuiRect clip = paint.Intersect(rc_item_);
    if (clip.IsEmpty()) return;
    CControlUI::DoPaint(render, paint);
    PaintChildren(render, clip);
}

void CContainerUI::PaintChildren(CRenderUI& render, const CDuiRect& paint) {
    CDuiRect clip = paint.Intersect(rc_item_);
    if (clip.IsEmpty()) return;
    render.PushClip(clip);
    for (auto* c : items_) {
        if (!c->IsVisible()) continue;
        if (clip.Intersect(c->GetPos()).IsEmpty()) continue;
        c->DoPaint(render, clip);
    }
    // Drawn after the children so that the bar lies on top of them, and before PopClip so that it
    // stays inside the clip.
    CDuiRect thumb = GetScrollThumbRect();
    if (!thumb.IsEmpty()) {
        if (bar_.bk) render.FillRect(CDuiRect(thumb.left, rc_item_.top, thumb.right, rc_item_.bottom), bar_.bk);
        // Pushed wins over hot and hot over normal; a state whose color is 0 falls through to the
        // next.
        ARGB c = bar_pushed_ && bar_.thumb_pushed ? bar_.thumb_pushed : bar_hot_ && bar_.thumb_hot ? bar_.thumb_hot : bar_.thumb;
        int round = std::min(bar_.width, 8);
        render.FillRect(CDuiRect(thumb.left + 1, thumb.top, thumb.right - 1, thumb.bottom), c, {round, round});
    }
    render.PopClip();
}

// A hidden or disabled container hides its whole subtree from a search with the matching flag.
// Without UIFIND_ME_FIRST the children are tried before the container, so the deepest match is
// returned.
CControlUI* CContainerUI::FindControl(const FindProc& proc, unsigned flags) {
    if ((flags & UIFIND_VISIBLE) && !IsVisible()) return nullptr;
    if ((flags & UIFIND_ENABLED) && !IsEnabled()) return nullptr;
    if ((flags & UIFIND_ME_FIRST) && proc(this)) return this;
    if (flags & UIFIND_TOP_FIRST) {
        // Later items are painted over earlier ones, so going backwards finds the topmost control
        // first.
        for (auto it = items_.rbegin(); it != items_.rend(); ++it)
            if (auto* f = (*it)->FindControl(proc, flags)) return f;
    } else {
        for (auto* c : items_)
            if (auto* f = c->FindControl(proc, flags)) return f;
    }
    // A container with mouse_ off is not hit itself, but its children above were still tried.
    if ((flags & UIFIND_HITTEST) && !mouse_) return nullptr;
    if (!(flags & UIFIND_ME_FIRST) && proc(this)) return this;
    return nullptr;
}

CControlUI* CContainerUI::FindSubControl(const CDuiString& name) {
    return FindControl([&](CControlUI* c) { return c != this && c->GetName() == name; }, UIFIND_ALL);
}

// Stacks children along one axis: fixed sizes first, the rest shared by the stretching ones.
namespace {
// The first pass adds up fixed sizes, padding and gaps; the second places the children and returns
// the content length. With length 301, a child of 50, two stretching ones and gaps of 10, 231
// remain: the stretching children get 115 and 116 and the result is 301. Hidden and floating
// children take no space.
template <bool Vertical>
int StackChildren(const std::vector<CControlUI*>& items, const CDuiRect& area, int child_padding,
                  int offset) {
    auto along = [](const CDuiSize& s) { return Vertical ? s.cy : s.cx; };
    auto clamp_along = [](CControlUI* c, int v) {
        return Vertical ? c->ClampHeight(v) : c->ClampWidth(v);
    };
    const int length = Vertical ? area.GetHeight() : area.GetWidth();
    std::vector<CDuiSize> sizes(items.size());
    int fixed = 0, stretch = 0, count = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        CControlUI* c = items[i];
        if (!c->IsVisible() || c->IsFloat()) continue;
        sizes[i] = c->EstimateSize({area.GetWidth(), area.GetHeight()});
        const CDuiRect& p = c->GetPadding();
        fixed += Vertical ? p.top + p.bottom : p.left + p.right;
        if (along(sizes[i]) == 0) ++stretch;
        else fixed += clamp_along(c, along(sizes[i]));
        ++count;
    }
    if (count > 1) fixed += child_padding * (count - 1);
    int remain = std::max(0, length - fixed);
    int share = stretch ? remain / stretch : 0;
    // Scrolling shifts the starting point only. The result is measured from the same point, so it
    // does not depend on the scroll position.
    int pos = (Vertical ? area.top : area.left) - offset;
    int start = pos, seen_stretch = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        CControlUI* c = items[i];
        if (!c->IsVisible() || c->IsFloat()) continue;
        const CDuiRect& p = c->GetPadding();
        int size = along(sizes[i]);
        if (size == 0) {
            ++seen_stretch;
            // The last stretching child also takes the remainder of the division, so no gap of a
            // few pixels is left at the end.
            size = seen_stretch == stretch ? remain - share * (stretch - 1) : share;
        }
        // Clamping can make the total longer than the area, since the difference is not shared out
        // again. In a vertical layout this is how minimum heights can cause scrolling.
        size = clamp_along(c, size);
        CDuiRect r;
        if (Vertical) {
            pos += p.top;
            r = {area.left + p.left, pos, area.right - p.right, pos + size};
            if (sizes[i].cx) r.right = r.left + c->ClampWidth(sizes[i].cx);
            pos += size + p.bottom + child_padding;
        } else {
            pos += p.left;
            r = {pos, area.top + p.top, pos + size, area.bottom - p.bottom};
            if (sizes[i].cy) r.bottom = r.top + c->ClampHeight(sizes[i].cy);
            pos += size + p.right + child_padding;
        }
        c->SetPos(r);
    }
    // The loop adds a gap after each child, and the one after the last is not content.
    if (count > 0) pos -= child_padding;
    return pos - start;
}
}  // namespace

void* CVerticalLayoutUI::GetInterface(const CDuiString& name) {
    if (name == L"VerticalLayout") return this;
    return CContainerUI::GetInterface(name);
}

void CVerticalLayoutUI::SetPos(const CDuiRect& rc) {
    CControlUI::SetPos(rc);
    CDuiRect area = rc.Deflate(inset_);
    area.right -= ScrollBarSpace();
    int content = StackChildren<true>(items_, area, child_padding_, vscroll_ ? scroll_pos_ : 0);
    int old_range = scroll_range_;
    ApplyScroll(content, area);
    // Only the change between scrolling and not scrolling matters here, not the amount. There are
    // at most two passes, so the layout cannot keep switching back and forth.
    if (vscroll_ && (old_range > 0) != (scroll_range_ > 0)) {
        // The bar appeared or went: lay out once more with the other width.
        area = rc.Deflate(inset_);
        area.right -= ScrollBarSpace();
        StackChildren<true>(items_, area, child_padding_, scroll_pos_);
    }
    for (auto* c : items_)
        if (c->IsVisible() && c->IsFloat()) SetFloatPos(c, area);
}

void* CHorizontalLayoutUI::GetInterface(const CDuiString& name) {
    if (name == L"HorizontalLayout") return this;
    return CContainerUI::GetInterface(name);
}

void CHorizontalLayoutUI::SetPos(const CDuiRect& rc) {
    CControlUI::SetPos(rc);
    CDuiRect area = rc.Deflate(inset_);
    StackChildren<false>(items_, area, child_padding_, 0);
    for (auto* c : items_)
        if (c->IsVisible() && c->IsFloat()) SetFloatPos(c, area);
}

void* CTabLayoutUI::GetInterface(const CDuiString& name) {
    if (name == L"TabLayout") return this;
    return CContainerUI::GetInterface(name);
}

bool CTabLayoutUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

bool CTabLayoutUI::AddAt(CControlUI* control, int index) {
    if (!CContainerUI::AddAt(control, index)) return false;
    if (cur_sel_ < 0) cur_sel_ = 0;
    else if (index <= cur_sel_ && GetCount() - 1 > cur_sel_) ++cur_sel_;
    for (int i = 0; i < GetCount(); ++i) items_[i]->SetVisible(i == cur_sel_);
    return true;
}

bool CTabLayoutUI::Remove(CControlUI* control) {
    int index = GetItemIndex(control);
    if (!CContainerUI::Remove(control)) return false;
    if (index == cur_sel_) {
        // Cleared first because SelectItem does nothing for an index that is already selected:
        // after removing page 0, the new page 0 would otherwise stay hidden. If no page is left,
        // SelectItem fails and the selection remains -1.
        cur_sel_ = -1;
        SelectItem(index > 0 ? index - 1 : 0);
    } else if (index < cur_sel_) {
        --cur_sel_;
    }
    return true;
}

void CTabLayoutUI::RemoveAll() {
    CContainerUI::RemoveAll();
    // With -1 the next page added becomes the selected one.
    cur_sel_ = -1;
}

// Selecting the current page again succeeds without a notification. Otherwise "tabselect" is sent
// once the new state is in place, with the new index first and the old one second, which is -1
// when there was none.
bool CTabLayoutUI::SelectItem(int index) {
    if (index < 0 || index >= GetCount()) return false;
    if (index == cur_sel_) return true;
    int old = cur_sel_;
    cur_sel_ = index;
    for (int i = 0; i < GetCount(); ++i) items_[i]->SetVisible(i == index);
    NeedUpdate();
    if (manager_) {
        manager_->SetFocus(nullptr);
        manager_->SendNotify(this, L"tabselect", static_cast<std::uintptr_t>(cur_sel_), old);
    }
    return true;
}

void CTabLayoutUI::SetPos(const CDuiRect& rc) {
    CControlUI::SetPos(rc);
    CDuiRect area = rc.Deflate(inset_);
    for (auto* c : items_) {
        if (!c->IsVisible()) continue;
        if (c->IsFloat()) {
            SetFloatPos(c, area);
            continue;
        }
        c->SetPos(area.Deflate(c->GetPadding()));
    }
}

void CTabLayoutUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"selectedid") {
        // The layout names the page before the pages are added.
        int index = ParseInt(value);
        // An index past the end is stored as it is. With selectedid 2, pages 0 and 1 are hidden as
        // they are added and page 2 is shown when it arrives.
        if (index >= GetCount()) cur_sel_ = index;
        else SelectItem(index);
    }
    else CContainerUI::SetAttribute(name, value);
}

}  // namespace skin
