#pragma once
// Labels, texts, buttons, options, edits, progress bars, combos, lists and validators.
#include <regex>
#include <set>

#include "platform/skin/control.h"
#include "platform/skin/markup.h"

namespace skin {

class CLabelUI : public CControlUI {
public:
    CLabelUI();
    CDuiString GetClass() const override { return L"LabelUI"; }
    void* GetInterface(const CDuiString& name) override;
    std::uint32_t GetTextStyle() const { return text_style_; }
    void SetTextStyle(std::uint32_t s) { text_style_ = s; Invalidate(); }
    const CDuiRect& GetTextPadding() const { return text_padding_; }
    void SetTextPadding(const CDuiRect& r) { text_padding_ = r; Invalidate(); }
    // Markup on: the text is read as markup (outside text must go through EscapeMarkup).
    bool IsShowHtml() const { return show_html_; }
    void SetShowHtml(bool on);
    bool IsAutoCalcWidth() const { return autocalc_width_; }
    void SetAutoCalcWidth(bool on) { autocalc_width_ = on; NeedParentUpdate(); }
    void SetText(const CDuiString& t) override;
    CDuiSize EstimateSize(CDuiSize available) override;
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void PaintText(CRenderUI& render) override;

protected:
    // Paints the text in `rc` with `color`, collecting link rectangles when markup is on.
    void DrawLabelText(CRenderUI& render, const CDuiRect& rc, ARGB color);
    std::uint32_t text_style_ = DT_VCENTER | DT_SINGLELINE;
    CDuiRect text_padding_;
    bool show_html_ = false, autocalc_width_ = false;
    std::vector<std::pair<CDuiRect, int>> link_rects_;  // rect, link index
    MarkupText markup_;
};

// Multi-line text whose links send "link" (wParam: the link's index).
class CTextUI : public CLabelUI {
public:
    CTextUI();
    CDuiString GetClass() const override { return L"TextUI"; }
    void* GetInterface(const CDuiString& name) override;
    int GetLinkCount() const { return static_cast<int>(markup_.links.size()); }
    CDuiString GetLinkContent(int index) const;
    void DoEvent(TEventUI& event) override;
};

class CButtonUI : public CLabelUI {
public:
    CButtonUI();
    CDuiString GetClass() const override { return L"ButtonUI"; }
    void* GetInterface(const CDuiString& name) override;
    bool IsTabStop() const override { return IsEnabled() && IsVisible(); }
    // Sends "click" as a press of the button does.
    virtual bool Activate();
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void DoEvent(TEventUI& event) override;
    void PaintStatusImage(CRenderUI& render) override;
    void PaintText(CRenderUI& render) override;
    bool IsHot() const { return hot_; }
    bool IsPushed() const { return pushed_; }

protected:
    bool hot_ = false, pushed_ = false;
    CDuiString normal_image_, hot_image_, pushed_image_, disabled_image_, focused_image_;
    ARGB hot_bkcolor_ = 0, pushed_bkcolor_ = 0, disabled_bkcolor_ = 0, hot_textcolor_ = 0,
         pushed_textcolor_ = 0;
};

// An option: selected or not; options of one group exclude each other ("selectchanged").
class COptionUI : public CButtonUI {
public:
    COptionUI() { text_style_ = DT_LEFT | DT_VCENTER | DT_SINGLELINE; }
    ~COptionUI() override;
    CDuiString GetClass() const override { return L"OptionUI"; }
    void* GetInterface(const CDuiString& name) override;
    const CDuiString& GetGroup() const { return group_; }
    void SetGroup(const CDuiString& group);
    bool IsSelected() const { return selected_; }
    // Selects or clears; sends "selectchanged" when the state changes and `send_notify`.
    virtual void Selected(bool selected, bool send_notify = true);
    bool Activate() override;
    void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true) override;
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void PaintStatusImage(CRenderUI& render) override;
    void PaintText(CRenderUI& render) override;

protected:
    CDuiString group_, selected_image_, selected_hot_image_;
    ARGB selected_bkcolor_ = 0, selected_textcolor_ = 0;
    bool selected_ = false;
    bool check_box_ = false;  // drawn with a check mark when no images are given
};

class CCheckBoxUI : public COptionUI {
public:
    CCheckBoxUI() { check_box_ = true; }
    CDuiString GetClass() const override { return L"CheckBoxUI"; }
    bool IsChecked() const { return IsSelected(); }
    void SetCheck(bool check, bool send_notify = true) { Selected(check, send_notify); }
};

// An edit field. On a real window a native entry edits it; typed text arrives through
// SetText from that entry, or through key events when no native entry is used (tests).
class CEditUI : public CLabelUI {
public:
    CEditUI();
    CDuiString GetClass() const override { return L"EditUI"; }
    void* GetInterface(const CDuiString& name) override;
    bool IsTabStop() const override { return IsEnabled() && IsVisible(); }
    bool IsReadOnly() const { return read_only_; }
    void SetReadOnly(bool on) { read_only_ = on; }
    bool IsNumberOnly() const { return number_only_; }
    void SetNumberOnly(bool on) { number_only_ = on; }
    bool IsPasswordMode() const { return password_; }
    void SetPasswordMode(bool on) { password_ = on; Invalidate(); }
    wchar_t GetPasswordChar() const { return password_char_; }
    int GetMaxChar() const { return max_char_; }
    void SetMaxChar(int n) { max_char_ = n; }
    const CDuiString& GetPromptText() const { return prompt_; }
    void SetPromptText(const CDuiString& t) { prompt_ = t; Invalidate(); }
    ARGB GetPromptColor() const { return prompt_color_; }
    // What the edit accepts of an input: characters outside number-only dropped, the text
    // cut at the maximum length.
    CDuiString FilterInput(const CDuiString& text) const;
    // Replaces the text with what the rules accept; sends "textchanged" when it changed and
    // `send_notify`.
    void SetText(const CDuiString& t) override;
    void SetTextFromUser(const CDuiString& t);
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void DoEvent(TEventUI& event) override;
    void PaintText(CRenderUI& render) override;
    void PaintStatusImage(CRenderUI& render) override;
    // Text as shown (dots in password mode).
    CDuiString GetDisplayText() const;

private:
    bool read_only_ = false, number_only_ = false, password_ = false;
    wchar_t password_char_ = L'\u25CF';
    int max_char_ = 255;
    CDuiString prompt_, normal_image_, hot_image_, focused_image_, disabled_image_;
    ARGB prompt_color_ = 0xFFA0A0A0, native_bkcolor_ = 0xFFFFFFFF;
};

class CProgressUI : public CLabelUI {
public:
    CDuiString GetClass() const override { return L"ProgressUI"; }
    void* GetInterface(const CDuiString& name) override;
    int GetValue() const { return value_; }
    void SetValue(int v);
    void SetMinValue(int v) { min_ = v; Invalidate(); }
    void SetMaxValue(int v) { max_ = v; Invalidate(); }
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void PaintStatusImage(CRenderUI& render) override;

private:
    int min_ = 0, max_ = 100, value_ = 0;
    ARGB fore_color_ = 0xFF3395EC;
    CDuiString fore_image_;
};

// ---- lists -------------------------------------------------------------------------------

class CListUI;

// Supplies the column texts of text rows.
class IListCallbackUI {
public:
    virtual ~IListCallbackUI() = default;
    virtual CDuiString GetItemText(CControlUI* control, int index, int sub_item) = 0;
};

struct TListInfoUI {
    int nColumns = 0;
    CDuiRect rcColumn[32];
    int nFont = -1;
    std::uint32_t uTextStyle = DT_VCENTER | DT_SINGLELINE;
    CDuiRect rcTextPadding{4, 0, 4, 0};
    ARGB dwTextColor = 0, dwBkColor = 0, dwSelectedTextColor = 0, dwSelectedBkColor = 0xFFCCE8FF,
         dwHotTextColor = 0, dwHotBkColor = 0xFFE5F3FF, dwDisabledTextColor = 0xFFA0A0A0;
    bool bShowHtml = false;
};

class IListOwnerUI {
public:
    virtual ~IListOwnerUI() = default;
    virtual TListInfoUI* GetListInfo() = 0;
    virtual int GetCurSel() const = 0;
    virtual bool SelectItem(int index, bool take_focus = false, bool send_notify = true) = 0;
    virtual void DoEvent(TEventUI& event) = 0;
};

class IListItemUI {
public:
    virtual ~IListItemUI() = default;
    virtual int GetIndex() const = 0;
    virtual void SetIndex(int index) = 0;
    virtual IListOwnerUI* GetOwner() = 0;
    virtual void SetOwner(CControlUI* owner) = 0;
    virtual bool IsSelected() const = 0;
    virtual bool Select(bool select = true, bool send_notify = true) = 0;
};

// Shared row behaviour: selection, hot state, clicks ("itemclick"), double clicks
// ("itemactivate").
class CListElementBase : public IListItemUI {
public:
    int GetIndex() const override { return index_; }
    void SetIndex(int i) override { index_ = i; }
    IListOwnerUI* GetOwner() override { return owner_; }
    bool IsSelected() const override { return selected_; }
    bool IsHot() const { return hot_; }

protected:
    void SetOwnerControl(CControlUI* owner);
    bool SelectRow(CControlUI* self, bool select, bool send_notify);
    // Rows are 24 pixels high unless the layout says otherwise.
    static CDuiSize RowSize(CDuiSize fixed);
    // Handles a row event; true when handled.
    bool HandleRowEvent(CControlUI* self, TEventUI& event);
    void PaintRowBk(CControlUI* self, CRenderUI& render);
    ARGB RowTextColor(CControlUI* self) const;
    int index_ = -1;
    IListOwnerUI* owner_ = nullptr;
    bool selected_ = false, hot_ = false;
};

class CListHeaderItemUI : public CLabelUI {
public:
    CListHeaderItemUI();
    CDuiString GetClass() const override { return L"ListHeaderItemUI"; }
    void* GetInterface(const CDuiString& name) override;
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void PaintBorder(CRenderUI& render) override;

private:
    ARGB sep_color_ = 0xFFD0D0D0;
};

class CListHeaderUI : public CHorizontalLayoutUI {
public:
    CListHeaderUI();
    CDuiString GetClass() const override { return L"ListHeaderUI"; }
    void* GetInterface(const CDuiString& name) override;
    CDuiSize EstimateSize(CDuiSize available) override;
};

// A row of plain text: one label filling the row.
class CListLabelElementUI : public CLabelUI, public CListElementBase {
public:
    CListLabelElementUI();
    CDuiString GetClass() const override { return L"ListLabelElementUI"; }
    void* GetInterface(const CDuiString& name) override;
    void SetOwner(CControlUI* owner) override;
    bool Select(bool select = true, bool send_notify = true) override;
    CDuiSize EstimateSize(CDuiSize available) override;
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void DoEvent(TEventUI& event) override;
    void DoPaint(CRenderUI& render, const CDuiRect& paint) override;
};

// A row of columns (header widths); texts set per column or given by the callback.
class CListTextElementUI : public CListLabelElementUI {
public:
    CDuiString GetClass() const override { return L"ListTextElementUI"; }
    void* GetInterface(const CDuiString& name) override;
    CDuiString GetText(int column) const;
    void SetText(int column, const CDuiString& text);
    using CListLabelElementUI::GetText;
    using CListLabelElementUI::SetText;
    void DoPaint(CRenderUI& render, const CDuiRect& paint) override;

private:
    std::vector<CDuiString> texts_;
};

// A row that holds controls (a horizontal layout).
class CListContainerElementUI : public CHorizontalLayoutUI, public CListElementBase {
public:
    CListContainerElementUI();
    CDuiString GetClass() const override { return L"ListContainerElementUI"; }
    void* GetInterface(const CDuiString& name) override;
    void SetOwner(CControlUI* owner) override;
    bool Select(bool select = true, bool send_notify = true) override;
    CDuiSize EstimateSize(CDuiSize available) override;
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void DoEvent(TEventUI& event) override;
    void DoPaint(CRenderUI& render, const CDuiRect& paint) override;
};

// A list: a header (columns) over a scrolled body of rows.
class CListUI : public CVerticalLayoutUI, public IListOwnerUI {
public:
    CListUI();
    CDuiString GetClass() const override { return L"ListUI"; }
    void* GetInterface(const CDuiString& name) override;

    CListHeaderUI* GetHeader() const { return header_; }
    CVerticalLayoutUI* GetList() const { return body_; }
    // Rows (the header is not counted).
    CControlUI* GetItemAt(int index) const;
    int GetItemIndex(CControlUI* control) const;
    int GetCount() const;
    bool Add(CControlUI* control) override;
    bool AddAt(CControlUI* control, int index) override;
    bool Remove(CControlUI* control) override;
    bool RemoveAt(int index) override;
    void RemoveAll() override;

    IListCallbackUI* GetTextCallback() const { return callback_; }
    void SetTextCallback(IListCallbackUI* cb) { callback_ = cb; }
    TListInfoUI* GetListInfo() override { return &info_; }
    int GetCurSel() const override { return cur_sel_; }
    // Selects a row: "itemselect" with wParam the new and lParam the old index.
    bool SelectItem(int index, bool take_focus = false, bool send_notify = true) override;
    void EnsureVisible(int index);
    bool IsTabStop() const override { return IsEnabled() && IsVisible(); }
    void SetPos(const CDuiRect& rc) override;
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void DoEvent(TEventUI& event) override;

protected:
    void Reindex(int from);
    CListHeaderUI* header_;
    CVerticalLayoutUI* body_;
    IListCallbackUI* callback_ = nullptr;
    TListInfoUI info_;
    int cur_sel_ = -1;
};

// A drop-down list of rows ("itemselect" on a change): CListLabelElementUI or rows holding
// controls. The drop box shows the combo's own rows, with their controls working there.
class CComboUI : public CContainerUI, public IListOwnerUI {
public:
    CComboUI();
    ~CComboUI() override;
    CDuiString GetClass() const override { return L"ComboUI"; }
    void* GetInterface(const CDuiString& name) override;
    bool IsTabStop() const override { return IsEnabled() && IsVisible(); }
    CDuiString GetText() const override;
    TListInfoUI* GetListInfo() override { return &info_; }
    int GetCurSel() const override { return cur_sel_; }
    bool SelectItem(int index, bool take_focus = false, bool send_notify = true) override;
    bool Add(CControlUI* control) override;
    bool AddAt(CControlUI* control, int index) override;
    bool Remove(CControlUI* control) override;
    bool RemoveAt(int index) override;
    void RemoveAll() override;
    // Drop box: size and offset of the list window against the combo's bottom-left corner.
    CDuiSize GetDropBoxSize() const { return drop_size_; }
    const CDuiRect& GetDropBoxOffset() const { return drop_offset_; }
    bool IsDropped() const { return dropped_; }
    // Opens or closes the drop box (the window host shows it). Adding or removing rows
    // closes it.
    void Drop(bool open);
    // The drop box's window went by itself (a press elsewhere, its owner closing): the combo
    // is closed too, so that the next press opens it again.
    void DropClosed();
    void SetPos(const CDuiRect& rc) override;
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void DoEvent(TEventUI& event) override;
    void DoPaint(CRenderUI& render, const CDuiRect& paint) override;
    CControlUI* FindControl(const FindProc& proc, unsigned flags) override;

private:
    void Reindex();
    TListInfoUI info_;
    int cur_sel_ = -1;
    bool dropped_ = false;
    CDuiSize drop_size_{0, 150};
    CDuiRect drop_offset_;
    CDuiString normal_image_, hot_image_;
};

// ---- validators --------------------------------------------------------------------------

// One check of an edit's text.
struct ValidationRule {
    enum Kind { kNone, kRange, kRegex };
    Kind kind = kNone;
    double min = 0, max = 0;        // range: min <= value < max
    CDuiString pattern;
    bool ignore_case = false;
    bool required = false;          // empty text fails with the required message
};
enum class ValidationResult { kOk, kEmpty, kNotNumber, kOutOfRange, kNoMatch, kBadPattern };
ValidationResult ValidateText(const ValidationRule& rule, const CDuiString& text);

// A validator of the layout: checks its target edit and shows its message as a balloon.
class CValidatorUI : public CControlUI {
public:
    CValidatorUI();
    CDuiString GetClass() const override { return L"ValidatorUI"; }
    void* GetInterface(const CDuiString& name) override;
    const ValidationRule& GetRule() const { return rule_; }
    void SetRule(const ValidationRule& rule) { rule_ = rule; }
    const CDuiString& GetTargetName() const { return target_; }
    CControlUI* GetTarget() const;
    // Checks the target's text; with `show_tip` a failure shows the message balloon (a pass
    // hides it). True when the text passes.
    bool Validate(bool show_tip);
    // Hides the balloon.
    void Expaire();
    bool IsTipShown() const { return tip_shown_; }
    // Message of the last failure.
    CDuiString GetTipText() const { return tip_text_; }
    bool IsTipHtml() const { return tip_html_; }
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;

private:
    ValidationRule rule_;
    CDuiString target_, message_, required_message_, tip_text_;
    bool tip_shown_ = false, tip_html_ = false;
};

}  // namespace skin
