#pragma once
// The base control and the containers that lay their children out.
#include <map>
#include <memory>

#include "platform/skin/skin_base.h"

namespace skin {

class CPaintManagerUI;
class CRenderUI;

// Text alignment flags of labels and buttons.
enum : std::uint32_t {
    DT_LEFT = 0x0, DT_CENTER = 0x1, DT_RIGHT = 0x2, DT_TOP = 0x0, DT_VCENTER = 0x4,
    DT_BOTTOM = 0x8, DT_WORDBREAK = 0x10, DT_SINGLELINE = 0x20, DT_END_ELLIPSIS = 0x8000,
};

class CControlUI {
public:
    CControlUI();
    virtual ~CControlUI();
    CControlUI(const CControlUI&) = delete;
    CControlUI& operator=(const CControlUI&) = delete;

    virtual CDuiString GetClass() const { return L"ControlUI"; }
    // Interface lookup by name ("Control", "Container", "ListItem", ...); null when not offered.
    virtual void* GetInterface(const CDuiString& name);

    const CDuiString& GetName() const { return name_; }
    void SetName(const CDuiString& n) { name_ = n; }
    virtual CDuiString GetText() const { return text_; }
    virtual void SetText(const CDuiString& t);
    const CDuiString& GetToolTip() const { return tooltip_; }
    void SetToolTip(const CDuiString& t) { tooltip_ = t; }
    const CDuiString& GetUserData() const { return userdata_; }
    void SetUserData(const CDuiString& d) { userdata_ = d; }
    std::uintptr_t GetTag() const { return tag_; }
    void SetTag(std::uintptr_t t) { tag_ = t; }

    CPaintManagerUI* GetManager() const { return manager_; }
    CControlUI* GetParent() const { return parent_; }
    // Called when the control joins a tree (and for its children in turn).
    virtual void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true);

    // Geometry.
    const CDuiRect& GetPos() const { return rc_item_; }
    virtual void SetPos(const CDuiRect& rc);
    int GetX() const { return rc_item_.left; }
    int GetY() const { return rc_item_.top; }
    int GetWidth() const { return rc_item_.GetWidth(); }
    int GetHeight() const { return rc_item_.GetHeight(); }
    const CDuiRect& GetPadding() const { return padding_; }
    void SetPadding(const CDuiRect& r) { padding_ = r; NeedParentUpdate(); }
    int GetFixedWidth() const { return fixed_.cx; }
    void SetFixedWidth(int cx) { fixed_.cx = cx < 0 ? 0 : cx; NeedParentUpdate(); }
    int GetFixedHeight() const { return fixed_.cy; }
    void SetFixedHeight(int cy) { fixed_.cy = cy < 0 ? 0 : cy; NeedParentUpdate(); }
    int GetMinWidth() const { return min_.cx; }
    int GetMaxWidth() const { return max_.cx; }
    int GetMinHeight() const { return min_.cy; }
    int GetMaxHeight() const { return max_.cy; }
    void SetMinWidth(int v) { min_.cx = v; NeedParentUpdate(); }
    void SetMaxWidth(int v) { max_.cx = v; NeedParentUpdate(); }
    void SetMinHeight(int v) { min_.cy = v; NeedParentUpdate(); }
    void SetMaxHeight(int v) { max_.cy = v; NeedParentUpdate(); }
    bool IsFloat() const { return float_; }
    void SetFloat(bool f) { float_ = f; NeedParentUpdate(); }
    // Floating position relative to the parent's top-left corner.
    const CDuiRect& GetFloatPos() const { return float_pos_; }
    void SetFloatPos(const CDuiRect& r) { float_pos_ = r; NeedParentUpdate(); }
    // Size the control wants inside `available` (0 in a dimension: take what is given).
    virtual CDuiSize EstimateSize(CDuiSize available);
    // Clamps a size to the control's min/max.
    int ClampWidth(int cx) const;
    int ClampHeight(int cy) const;

    // State.
    bool IsVisible() const { return visible_ && internal_visible_; }
    virtual void SetVisible(bool visible = true);
    // Shown or hidden with the parent; a container passes it on to its whole subtree.
    virtual void SetInternVisible(bool visible);
    bool IsEnabled() const { return enabled_; }
    virtual void SetEnabled(bool enabled = true);
    bool IsFocused() const { return focused_; }
    void SetFocus();
    bool IsKeyboardEnabled() const { return keyboard_; }
    void SetKeyboardEnabled(bool on) { keyboard_ = on; }
    bool IsMouseEnabled() const { return mouse_; }
    void SetMouseEnabled(bool on) { mouse_ = on; }
    // Whether Tab moves the focus onto this control.
    virtual bool IsTabStop() const { return false; }

    // Looks.
    ARGB GetBkColor() const { return bkcolor_; }
    void SetBkColor(ARGB c) { bkcolor_ = c; Invalidate(); }
    const CDuiString& GetBkImage() const { return bkimage_; }
    void SetBkImage(const CDuiString& img) { bkimage_ = img; Invalidate(); }
    ARGB GetBorderColor() const { return bordercolor_; }
    void SetBorderColor(ARGB c) { bordercolor_ = c; Invalidate(); }
    int GetBorderSize() const { return bordersize_; }
    void SetBorderSize(int s) { bordersize_ = s; Invalidate(); }
    CDuiSize GetBorderRound() const { return border_round_; }
    void SetBorderRound(CDuiSize r) { border_round_ = r; Invalidate(); }
    int GetFont() const { return font_; }
    void SetFont(int index) { font_ = index; Invalidate(); }
    ARGB GetTextColor() const { return textcolor_; }
    void SetTextColor(ARGB c) { textcolor_ = c; Invalidate(); }
    ARGB GetDisabledTextColor() const { return disabled_textcolor_; }
    void SetDisabledTextColor(ARGB c) { disabled_textcolor_ = c; Invalidate(); }

    // Attributes from the layout ("name", "text", "pos", ...). Unknown names are ignored.
    virtual void SetAttribute(const CDuiString& name, const CDuiString& value);
    // `a="1" b="2"` (as the layout's styles and default attributes write them).
    void ApplyAttributeList(const CDuiString& list);

    // Events and painting.
    virtual void DoEvent(TEventUI& event);
    void Event(TEventUI& event);  // runs OnEvent handlers, then DoEvent
    virtual void DoPaint(CRenderUI& render, const CDuiRect& paint);
    virtual void PaintBkColor(CRenderUI& render);
    virtual void PaintBkImage(CRenderUI& render);
    virtual void PaintStatusImage(CRenderUI& render) {}
    virtual void PaintText(CRenderUI& render) {}
    virtual void PaintBorder(CRenderUI& render);

    // Finds a control: by name, by point, or every control, walking this subtree.
    enum { UIFIND_ALL = 0, UIFIND_VISIBLE = 1, UIFIND_ENABLED = 2, UIFIND_HITTEST = 4,
           UIFIND_TOP_FIRST = 8, UIFIND_ME_FIRST = 0x10 };
    using FindProc = std::function<bool(CControlUI*)>;
    // Returns the first control (this one first, then children) for which `proc` holds.
    virtual CControlUI* FindControl(const FindProc& proc, unsigned flags);

    void Invalidate();
    void NeedUpdate();
    void NeedParentUpdate();
    bool IsUpdateNeeded() const { return update_needed_; }

    // Timers of this control (through its manager).
    bool SetTimer(unsigned id, unsigned elapse_ms);
    void KillTimer(unsigned id);

    CEventSource OnInit;
    CEventSource OnDestroy;
    CEventSource OnEvent;
    CEventSource OnNotify;

    virtual void DoInit() {}

protected:
    CPaintManagerUI* manager_ = nullptr;
    CControlUI* parent_ = nullptr;
    CDuiString name_, text_, tooltip_, userdata_, bkimage_;
    std::uintptr_t tag_ = 0;
    CDuiRect rc_item_, padding_, float_pos_;
    CDuiSize fixed_, min_, max_{9999, 9999}, border_round_;
    bool float_ = false, visible_ = true, internal_visible_ = true, enabled_ = true,
         focused_ = false, keyboard_ = true, mouse_ = true, update_needed_ = true;
    ARGB bkcolor_ = 0, bordercolor_ = 0, focus_bordercolor_ = 0, textcolor_ = 0,
         disabled_textcolor_ = 0;
    int bordersize_ = 0, font_ = -1;

    friend class CPaintManagerUI;
    friend class CContainerUI;
};

// Controls that hold children: a plain container places each child over its whole inset
// area (or at its floating position); the layouts stack them.
class CContainerUI : public CControlUI {
public:
    ~CContainerUI() override;
    CDuiString GetClass() const override { return L"ContainerUI"; }
    void* GetInterface(const CDuiString& name) override;

    CControlUI* GetItemAt(int index) const;
    int GetItemIndex(CControlUI* control) const;
    int GetCount() const { return static_cast<int>(items_.size()); }
    // Takes ownership.
    virtual bool Add(CControlUI* control);
    virtual bool AddAt(CControlUI* control, int index);
    // Deletes the control (unless delayed destruction is off: then it is only detached).
    virtual bool Remove(CControlUI* control);
    virtual bool RemoveAt(int index);
    virtual void RemoveAll();
    void SetAutoDestroy(bool on) { auto_destroy_ = on; }

    const CDuiRect& GetInset() const { return inset_; }
    void SetInset(const CDuiRect& r) { inset_ = r; NeedUpdate(); }
    int GetChildPadding() const { return child_padding_; }
    void SetChildPadding(int p) { child_padding_ = p; NeedUpdate(); }

    // Vertical scrolling of the content (containers with vscrollbar="true").
    bool HasVScroll() const { return vscroll_; }
    void EnableVScroll(bool on) { vscroll_ = on; }
    int GetScrollPos() const { return scroll_pos_; }
    int GetScrollRange() const { return scroll_range_; }
    void SetScrollPos(int pos);
    // The vertical bar's look, from the skin's "VScrollBar" defaults (width, thumbcolor,
    // thumbhotcolor, thumbpushedcolor, bkcolor); its thumb drags and its track pages.
    struct ScrollBarLook {
        int width = 6;
        ARGB thumb = 0x80808080, thumb_hot = 0, thumb_pushed = 0, bk = 0;
    };
    const ScrollBarLook& GetScrollBarLook() const { return bar_; }
    // The thumb while the bar shows (empty otherwise).
    CDuiRect GetScrollThumbRect() const;

    void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true) override;
    void SetVisible(bool visible = true) override;
    void SetInternVisible(bool visible) override;
    void SetEnabled(bool enabled = true) override;
    void SetPos(const CDuiRect& rc) override;
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void DoEvent(TEventUI& event) override;
    void DoPaint(CRenderUI& render, const CDuiRect& paint) override;
    CControlUI* FindControl(const FindProc& proc, unsigned flags) override;

    CControlUI* FindSubControl(const CDuiString& name);

protected:
    // Paints the visible children that meet `paint`, and the scroll bar.
    void PaintChildren(CRenderUI& render, const CDuiRect& paint);
    // Places a floating child at its position from this container's top-left corner.
    void SetFloatPos(CControlUI* child, const CDuiRect& area);
    // Applies the scroll range for a content of `content_height` in `view`.
    void ApplyScroll(int content_height, const CDuiRect& view);
    // Width the bar takes from the content while it shows.
    int ScrollBarSpace() const { return vscroll_ && scroll_range_ > 0 ? bar_.width : 0; }
    // Handles the pointer on the bar; true when used.
    bool ScrollBarEvent(TEventUI& event);
    std::vector<CControlUI*> items_;
    CDuiRect inset_;
    int child_padding_ = 0;
    bool auto_destroy_ = true, vscroll_ = false;
    int scroll_pos_ = 0, scroll_range_ = 0;
    ScrollBarLook bar_;
    bool bar_hot_ = false, bar_pushed_ = false;
    int drag_y_ = 0, drag_pos_ = 0;
};

class CVerticalLayoutUI : public CContainerUI {
public:
    CDuiString GetClass() const override { return L"VerticalLayoutUI"; }
    void* GetInterface(const CDuiString& name) override;
    void SetPos(const CDuiRect& rc) override;
};

class CHorizontalLayoutUI : public CContainerUI {
public:
    CDuiString GetClass() const override { return L"HorizontalLayoutUI"; }
    void* GetInterface(const CDuiString& name) override;
    void SetPos(const CDuiRect& rc) override;
};

// Shows one child at a time ("selectedid").
class CTabLayoutUI : public CContainerUI {
public:
    CDuiString GetClass() const override { return L"TabLayoutUI"; }
    void* GetInterface(const CDuiString& name) override;
    bool Add(CControlUI* control) override;
    bool AddAt(CControlUI* control, int index) override;
    bool Remove(CControlUI* control) override;
    void RemoveAll() override;
    int GetCurSel() const { return cur_sel_; }
    bool SelectItem(int index);
    bool SelectItem(CControlUI* control) { return SelectItem(GetItemIndex(control)); }
    void SetPos(const CDuiRect& rc) override;
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;

private:
    int cur_sel_ = -1;
};

}  // namespace skin
