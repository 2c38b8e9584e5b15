/*
 * Implements the skin's ready-made widgets, from labels, buttons and edits to list rows, lists,
 * combos and validators. Attributes and events go down the class chain: a class handles the names
 * or event types it knows and passes the rest to its base, while painting reads the state those
 * calls left behind. User actions end as named notifications sent through the paint manager, which
 * may be null while a control is outside a tree. Selection is held twice, as a flag and index in
 * the row and as cur_sel_ in its owner. Either side may start a change and calls the other, so
 * each stores its own state before calling across.
 */
#include "platform/skin/controls.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

#include "platform/skin/paint_manager.h"
#include "platform/skin/render.h"

namespace skin {

namespace {
// A colour of 0 means "not set" here. A disabled control falls back from its own disabled colour
// to the manager's default and then to a fixed grey; an enabled one does the same with the text
// colour and black, so text still gets a colour without a manager.
ARGB EnabledColor(CControlUI* c, ARGB own, ARGB disabled_own) {
    CPaintManagerUI* pm = c->GetManager();
    if (!c->IsEnabled()) return disabled_own ? disabled_own : (pm ? pm->GetDefaultDisabledColor() : 0xFFA0A0A0);
    return own ? own : (pm ? pm->GetDefaultTextColor() : 0xFF000000);
}

// Alignment attributes shared by labels and list items.
bool SetAlignAttribute(std::uint32_t* style, const CDuiString& name, const CDuiString& value) {
    // Both bits are cleared first because left is the value 0 and can't be set by itself. Example:
    // a button starts at 0x25 (centre, vcentre, single line); align="right" clears 0x3 to give
    // 0x24, then adds 0x2 to give 0x26.
    if (name == L"align") {
        *style &= ~(DT_CENTER | DT_RIGHT);
        if (value.find(L"center") != CDuiString::npos) *style |= DT_CENTER;
        if (value.find(L"right") != CDuiString::npos) *style |= DT_RIGHT;
    } else if (name == L"valign") {
        *style &= ~(DT_VCENTER | DT_BOTTOM);
        if (value.find(L"center") != CDuiString::npos) *style |= DT_VCENTER;
        if (value.find(L"bottom") != CDuiString::npos) *style |= DT_BOTTOM;
    } else if (name == L"endellipsis") {
        if (ParseBool(value)) *style |= DT_END_ELLIPSIS;
        else *style &= ~DT_END_ELLIPSIS;
    } else if (name == L"wordbreak" || name == L"multiline") {
        // Word break and single line are kept mutually exclusive, so turning one on drops the
        // other. "multiline" set to false therefore forces a single line instead of merely
        // removing the wrap flag.
        if (ParseBool(value)) {
            *style &= ~DT_SINGLELINE;
            *style |= DT_WORDBREAK;
        } else {
            *style &= ~DT_WORDBREAK;
            *style |= DT_SINGLELINE;
        }
    } else {
        // False tells the caller that the name isn't an alignment attribute, so it can try its own
        // names and then its base class.
        return false;
    }
    return true;
}

// List-info attributes shared by lists and combos.
bool SetListInfoAttribute(TListInfoUI* info, const CDuiString& name, const CDuiString& value) {
    // True means the name was consumed and the caller must not pass it on. "itemalign" reuses the
    // label parser under the name "align", so it changes the horizontal bits of uTextStyle and
    // leaves the vertical ones alone.
    if (name == L"itemfont") info->nFont = ParseInt(value, -1);
    else if (name == L"itemtextcolor") info->dwTextColor = ParseColor(value);
    else if (name == L"itembkcolor") info->dwBkColor = ParseColor(value);
    else if (name == L"itemselectedtextcolor") info->dwSelectedTextColor = ParseColor(value);
    else if (name == L"itemselectedbkcolor") info->dwSelectedBkColor = ParseColor(value);
    else if (name == L"itemhottextcolor") info->dwHotTextColor = ParseColor(value);
    else if (name == L"itemhotbkcolor") info->dwHotBkColor = ParseColor(value);
    else if (name == L"itemdisabledtextcolor") info->dwDisabledTextColor = ParseColor(value);
    else if (name == L"itemtextpadding") info->rcTextPadding = ParseRect(value);
    else if (name == L"itemshowhtml") info->bShowHtml = ParseBool(value);
    else if (name == L"itemalign") return SetAlignAttribute(&info->uTextStyle, L"align", value);
    else return false;
    return true;
}
}  // namespace

// ---- labels -------------------------------------------------------------------------------

CLabelUI::CLabelUI() = default;

// The result is a void pointer made from this class's own pointer, so a caller must cast it back
// to exactly the class or interface it asked for. Unknown names climb to the base, which is how a
// button also answers to "Label".
void* CLabelUI::GetInterface(const CDuiString& name) {
    if (name == L"Label") return this;
    return CControlUI::GetInterface(name);
}

void CLabelUI::SetText(const CDuiString& t) {
    // Equal text returns early, which saves a new parse and a new layout. Otherwise the markup is
    // parsed once here and cached, so painting can use it repeatedly; the parent is asked for a
    // new layout only when the width follows the text.
    if (t == text_) return;
    CControlUI::SetText(t);
    markup_ = show_html_ ? ParseMarkup(text_) : MarkupText{};
    if (autocalc_width_) NeedParentUpdate();
}

void CLabelUI::SetShowHtml(bool on) {
    show_html_ = on;
    // The cached markup is empty while HTML is off, so switching it on has to parse the current
    // text again.
    markup_ = show_html_ ? ParseMarkup(text_) : MarkupText{};
    Invalidate();
}

CDuiSize CLabelUI::EstimateSize(CDuiSize available) {
    // Measuring needs the manager, so the fixed size is returned until there is one. With auto
    // width, text 50 wide and side paddings of 4 and 4 give 58; the height stays the fixed one,
    // where 0 means take what is given.
    if (!autocalc_width_ || !manager_) return fixed_;
    CDuiSize sz = manager_->MeasureText(text_, font_, 0, show_html_);
    return {sz.cx + text_padding_.left + text_padding_.right, fixed_.cy};
}

void CLabelUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (SetAlignAttribute(&text_style_, name, value)) Invalidate();
    else if (name == L"textpadding") SetTextPadding(ParseRect(value));
    else if (name == L"showhtml") SetShowHtml(ParseBool(value));
    else if (name == L"autocalcwidth") SetAutoCalcWidth(ParseBool(value));
    else CControlUI::SetAttribute(name, value);
}

void CLabelUI::DrawLabelText(CRenderUI& render, const CDuiRect& rc, ARGB color) {
    // The link rectangles belong to the last paint. They are cleared even for plain text, so that
    // CTextUI::DoEvent can't match a click against links that are no longer drawn.
    link_rects_.clear();
    if (show_html_) render.DrawMarkup(rc, markup_, font_, color, text_style_, &link_rects_);
    else render.DrawText(rc, text_, font_, color, text_style_);
}

void CLabelUI::PaintText(CRenderUI& render) {
    if (text_.empty()) return;
    DrawLabelText(render, rc_item_.Deflate(text_padding_),
                  EnabledColor(this, textcolor_, disabled_textcolor_));
}

// Replaces the inherited style outright, so text wraps and starts at the top left until attributes
// change it.
CTextUI::CTextUI() { text_style_ = DT_WORDBREAK; }

void* CTextUI::GetInterface(const CDuiString& name) {
    if (name == L"Text") return this;
    return CLabelUI::GetInterface(name);
}

CDuiString CTextUI::GetLinkContent(int index) const {
    // An index outside the links gives an empty string instead of reading past the vector.
    return index >= 0 && index < GetLinkCount() ? markup_.links[index] : CDuiString();
}

void CTextUI::DoEvent(TEventUI& event) {
    // A link fires on release, using the rectangles collected while painting. The method returns
    // straight after the notification, so the loop doesn't go on through link_rects_ once a
    // handler has run, and the base class doesn't see that release.
    if (event.Type == UIEVENT_BUTTONUP && IsEnabled()) {
        for (const auto& [rc, link] : link_rects_) {
            if (rc.Contains(event.ptMouse)) {
                if (manager_) manager_->SendNotify(this, L"link", static_cast<std::uintptr_t>(link));
                return;
            }
        }
    }
    CLabelUI::DoEvent(event);
}

// ---- buttons and options ------------------------------------------------------------------

CButtonUI::CButtonUI() { text_style_ = DT_CENTER | DT_VCENTER | DT_SINGLELINE; }

void* CButtonUI::GetInterface(const CDuiString& name) {
    if (name == L"Button") return this;
    return CLabelUI::GetInterface(name);
}

bool CButtonUI::Activate() {
    // Mouse and keyboard both end up here, so this is the one place that refuses a disabled or
    // hidden button. COptionUI::Activate relies on the false result to leave its selection
    // unchanged.
    if (!IsEnabled() || !IsVisible()) return false;
    if (manager_) manager_->SendNotify(this, L"click");
    return true;
}

void CButtonUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"normalimage") normal_image_ = value;
    else if (name == L"hotimage") hot_image_ = value;
    else if (name == L"pushedimage") pushed_image_ = value;
    else if (name == L"disabledimage") disabled_image_ = value;
    else if (name == L"focusedimage") focused_image_ = value;
    else if (name == L"hotbkcolor") hot_bkcolor_ = ParseColor(value);
    else if (name == L"pushedbkcolor") pushed_bkcolor_ = ParseColor(value);
    else if (name == L"disabledbkcolor") disabled_bkcolor_ = ParseColor(value);
    else if (name == L"hottextcolor") hot_textcolor_ = ParseColor(value);
    else if (name == L"pushedtextcolor") pushed_textcolor_ = ParseColor(value);
    else {
        // The early return leaves repainting to the base class; the names handled above share the
        // single Invalidate below.
        CLabelUI::SetAttribute(name, value);
        return;
    }
    Invalidate();
}

void CButtonUI::DoEvent(TEventUI& event) {
    switch (event.Type) {
    case UIEVENT_MOUSEENTER:
        // A disabled button doesn't become hot, but leaving clears the flag regardless, so a
        // button disabled under the pointer doesn't stay highlighted.
        if (IsEnabled()) hot_ = true;
        Invalidate();
        return;
    case UIEVENT_MOUSELEAVE:
        hot_ = false;
        Invalidate();
        return;
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        // A double click counts as another press, so the second click of a fast pair also produces
        // its own "click" on release.
        if (IsEnabled()) pushed_ = true;
        Invalidate();
        return;
    case UIEVENT_BUTTONUP:
        // A click needs the press to have started on this button and the release to fall inside
        // it; dragging off before letting go cancels it. The pushed state is cleared before
        // Activate, so a "click" handler finds the button already released.
        if (pushed_) {
            pushed_ = false;
            Invalidate();
            if (rc_item_.Contains(event.ptMouse)) Activate();
        }
        return;
    case UIEVENT_KEYDOWN:
        // Space and Return are used up here even when Activate refuses, so they don't travel on to
        // the base class.
        if (event.chKey == kVkSpace || event.chKey == kVkReturn) {
            Activate();
            return;
        }
        break;
    case UIEVENT_CONTEXTMENU:
        return;
    default:
        break;
    }
    CLabelUI::DoEvent(event);
}

void CButtonUI::PaintStatusImage(CRenderUI& render) {
    // The states are tried in the order disabled, pushed, hot, focused. A state without an image
    // keeps the normal one, and a pushed button without its own background borrows the hot one.
    // Focus changes the image but adds no background.
    const CDuiString* img = &normal_image_;
    ARGB bk = 0;
    if (!IsEnabled()) {
        if (!disabled_image_.empty()) img = &disabled_image_;
        bk = disabled_bkcolor_;
    } else if (pushed_) {
        if (!pushed_image_.empty()) img = &pushed_image_;
        bk = pushed_bkcolor_ ? pushed_bkcolor_ : hot_bkcolor_;
    } else if (hot_) {
        if (!hot_image_.empty()) img = &hot_image_;
        bk = hot_bkcolor_;
    } else if (focused_ && !focused_image_.empty()) {
        img = &focused_image_;
    }
    // The colour goes down first so that the image lies over it; an image with transparent parts
    // lets the state colour show through.
    if (bk) render.FillRect(rc_item_, bk, border_round_);
    if (!img->empty()) render.DrawImageString(rc_item_, *img);
}

void CButtonUI::PaintText(CRenderUI& render) {
    if (text_.empty()) return;
    // The state colours replace the base colour only when set (non-zero). EnabledColor then
    // settles the rest: the disabled colour if the button is disabled, or the default if nothing
    // was chosen.
    ARGB c = textcolor_;
    if (IsEnabled() && pushed_ && pushed_textcolor_) c = pushed_textcolor_;
    else if (IsEnabled() && hot_ && hot_textcolor_) c = hot_textcolor_;
    DrawLabelText(render, rc_item_.Deflate(text_padding_), EnabledColor(this, c, disabled_textcolor_));
}

COptionUI::~COptionUI() = default;

void* COptionUI::GetInterface(const CDuiString& name) {
    if (name == L"Option") return this;
    return CButtonUI::GetInterface(name);
}

void COptionUI::SetGroup(const CDuiString& group) { group_ = group; }

void COptionUI::Selected(bool selected, bool send_notify) {
    // Selecting an option that is already selected stops here, so a repeated click inside a group
    // sends "click" but no second "selectchanged".
    if (selected_ == selected) return;
    selected_ = selected;
    // Clearing the rest of the group needs a tree to search. Without a manager or a root, only
    // this option's own flag changes.
    if (selected_ && !group_.empty() && manager_ && manager_->GetRoot()) {
        // Other options of the group are cleared quietly.
        manager_->GetRoot()->FindControl(
            [&](CControlUI* c) {
                // The callback returns false for every control so that FindControl doesn't stop
                // early and walks the whole tree. The other flags are written directly instead of
                // through Selected(false), which would send a "selectchanged" for each option
                // cleared.
                if (c == this) return false;
                auto* o = static_cast<COptionUI*>(c->GetInterface(L"Option"));
                if (o && o->group_ == group_ && o->selected_) {
                    o->selected_ = false;
                    o->Invalidate();
                }
                return false;
            },
            UIFIND_ALL);
    }
    Invalidate();
    if (send_notify && manager_) manager_->SendNotify(this, L"selectchanged");
}

bool COptionUI::Activate() {
    // "click" goes out first and "selectchanged" second, so a "click" handler still sees the old
    // selection. Inside a group a click can only select; without a group it toggles.
    if (!CButtonUI::Activate()) return false;
    if (!group_.empty()) Selected(true);
    else Selected(!selected_);
    return true;
}

void COptionUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
    CButtonUI::SetManager(manager, parent, init);
}

void COptionUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    // "selected" is applied without a notification, so loading a layout doesn't look like a user's
    // choice.
    if (name == L"group") SetGroup(value);
    else if (name == L"selected") Selected(ParseBool(value), false);
    else if (name == L"selectedimage") selected_image_ = value;
    else if (name == L"selectedhotimage") selected_hot_image_ = value;
    else if (name == L"selectedbkcolor") selected_bkcolor_ = ParseColor(value);
    else if (name == L"selectedtextcolor") selected_textcolor_ = ParseColor(value);
    else CButtonUI::SetAttribute(name, value);
}

void COptionUI::PaintStatusImage(CRenderUI& render) {
    // A selected image replaces the button's painting completely through the early return. With
    // only a selected colour, the button's own painting follows on top of it, so a hot or pushed
    // colour still shows.
    if (selected_) {
        if (selected_bkcolor_) render.FillRect(rc_item_, selected_bkcolor_, border_round_);
        const CDuiString& img = hot_ && !selected_hot_image_.empty() ? selected_hot_image_ : selected_image_;
        if (!img.empty()) {
            render.DrawImageString(rc_item_, img);
            return;
        }
    }
    CButtonUI::PaintStatusImage(render);
    if (normal_image_.empty() && selected_image_.empty() && !selected_bkcolor_) {
        // No images: a drawn check box, or a round mark for options of a group.
        int cy = (rc_item_.top + rc_item_.bottom) / 2;
        // The mark is a 14 by 14 square, 2 from the left edge and centred vertically. For an item
        // at (0, 0, 100, 30), cy is 15 and the box is (2, 8, 16, 22).
        CDuiRect box(rc_item_.left + 2, cy - 7, rc_item_.left + 16, cy + 7);
        ARGB edge = IsEnabled() ? 0xFF707070 : 0xFFC0C0C0;
        bool round = !group_.empty() && !check_box_;
        render.FillRect(box, 0xFFFFFFFF, round ? CDuiSize{14, 14} : CDuiSize{});
        render.DrawRect(box, 1, edge, round ? CDuiSize{14, 14} : CDuiSize{});
        if (selected_) {
            ARGB mark = IsEnabled() ? 0xFF3395EC : 0xFFA0A0A0;
            if (round) {
                // An inset of 4 on each side leaves a 6 by 6 square; rounding of 6 turns it into a
                // dot.
                render.FillRect(CDuiRect(box.left + 4, box.top + 4, box.right - 4, box.bottom - 4), mark,
                                {6, 6});
            } else {
                // The tick is two strokes that share a corner. In the box (2, 8, 16, 22) they run
                // from (5, 15) to (8, 18) and then up to (13, 11).
                render.DrawLine(box.left + 3, cy, box.left + 6, cy + 3, 2, mark);
                render.DrawLine(box.left + 6, cy + 3, box.right - 3, cy - 4, 2, mark);
            }
        }
    }
}

void COptionUI::PaintText(CRenderUI& render) {
    if (text_.empty()) return;
    CDuiRect rc = rc_item_.Deflate(text_padding_);
    // This is the test PaintStatusImage uses to draw its own mark, and the two must stay in step.
    // The mark ends 16 from the left, so text starts at 20 unless the padding already moves it
    // that far; otherwise the two would overlap.
    if (normal_image_.empty() && selected_image_.empty() && !selected_bkcolor_ && text_padding_.left < 20)
        rc.left = rc_item_.left + 20;
    ARGB c = selected_ && selected_textcolor_ ? selected_textcolor_ : textcolor_;
    DrawLabelText(render, rc, EnabledColor(this, c, disabled_textcolor_));
}

// ---- edits --------------------------------------------------------------------------------

CEditUI::CEditUI() {
    text_style_ = DT_VCENTER | DT_SINGLELINE;
    text_padding_ = {4, 0, 4, 0};
}

void* CEditUI::GetInterface(const CDuiString& name) {
    if (name == L"Edit") return this;
    return CLabelUI::GetInterface(name);
}

CDuiString CEditUI::FilterInput(const CDuiString& text) const {
    CDuiString out;
    for (wchar_t c : text) {
        // Line breaks are dropped because the edit holds one line. The length limit comes last, so
        // discarded characters don't count: with digits only and a limit of 3, "12a345" becomes
        // "12345" and then "123". A limit of 0 or less means no limit.
        if (c == L'\n' || c == L'\r') continue;
        if (number_only_ && (c < L'0' || c > L'9')) continue;
        out += c;
    }
    if (max_char_ > 0 && static_cast<int>(out.size()) > max_char_) out.resize(max_char_);
    return out;
}

// Text set by the program passes the same filter as typed text. The label's version is bypassed
// because the edit paints plain text and has no use for parsed markup.
void CEditUI::SetText(const CDuiString& t) { CControlUI::SetText(FilterInput(t)); }

void CEditUI::SetTextFromUser(const CDuiString& t) {
    // Read-only blocks the user's changes but not the program's, which call SetText directly. The
    // comparison is made after filtering, so a letter typed into a digits-only edit changes
    // nothing and sends no "textchanged".
    if (read_only_) return;
    CDuiString before = text_;
    SetText(t);
    if (text_ != before && manager_) manager_->SendNotify(this, L"textchanged");
}

CDuiString CEditUI::GetDisplayText() const {
    // Masks what is painted, one character for each real one; text_ itself keeps the real text.
    return password_ ? CDuiString(text_.size(), password_char_) : text_;
}

void CEditUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"readonly") SetReadOnly(ParseBool(value));
    else if (name == L"numberonly") SetNumberOnly(ParseBool(value));
    else if (name == L"password") SetPasswordMode(ParseBool(value));
    else if (name == L"passwordchar" && !value.empty()) password_char_ = value[0];
    else if (name == L"maxchar") SetMaxChar(ParseInt(value, 255));
    else if (name == L"prompttext") SetPromptText(value);
    else if (name == L"promptcolor") prompt_color_ = ParseColor(value);
    else if (name == L"nativebkcolor") native_bkcolor_ = ParseColor(value);
    else if (name == L"normalimage") normal_image_ = value;
    else if (name == L"hotimage") hot_image_ = value;
    else if (name == L"focusedimage") focused_image_ = value;
    else if (name == L"disabledimage") disabled_image_ = value;
    else CLabelUI::SetAttribute(name, value);
}

void CEditUI::DoEvent(TEventUI& event) {
    switch (event.Type) {
    case UIEVENT_SETFOCUS:
        // The base class handles the focus gain before the native editor starts, and the loss is
        // handled in the reverse order, so the native editor's lifetime lies inside the focused
        // period.
        CLabelUI::DoEvent(event);
        if (manager_ && manager_->GetHost() && IsEnabled()) manager_->GetHost()->BeginNativeEdit(this);
        return;
    case UIEVENT_KILLFOCUS:
        if (manager_ && manager_->GetHost()) manager_->GetHost()->EndNativeEdit(this);
        CLabelUI::DoEvent(event);
        return;
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
        // A press merely asks for the focus. Editing starts from the focus event, so mouse and Tab
        // take the same path.
        if (IsEnabled()) SetFocus();
        return;
    case UIEVENT_BUTTONUP:
    case UIEVENT_MOUSEENTER:
    case UIEVENT_MOUSELEAVE:
    case UIEVENT_MOUSEMOVE:
        return;
    case UIEVENT_CHAR:
        // Characters that arrive here are added or removed at the end of the text. Codes below
        // 0x20 other than backspace are ignored, and both edits go through SetTextFromUser so that
        // the read-only check and the notification apply.
        if (event.chKey == kVkBack) {
            if (!text_.empty()) SetTextFromUser(text_.substr(0, text_.size() - 1));
        } else if (event.chKey >= 0x20) {
            SetTextFromUser(text_ + event.chKey);
        }
        return;
    default:
        CLabelUI::DoEvent(event);
    }
}

void CEditUI::PaintStatusImage(CRenderUI& render) {
    const CDuiString* img = &normal_image_;
    if (!IsEnabled() && !disabled_image_.empty()) img = &disabled_image_;
    else if (focused_ && !focused_image_.empty()) img = &focused_image_;
    // With no image to draw, the edit supplies its own look: a background unless a colour was set,
    // and a thin frame unless a border size was set. The frame turns blue to show the focus.
    if (!img->empty()) render.DrawImageString(rc_item_, *img);
    else if (!bkcolor_) render.FillRect(rc_item_, IsEnabled() ? native_bkcolor_ : 0xFFF4F4F4);
    if (img->empty() && bordersize_ == 0)
        render.DrawRect(rc_item_, 1, focused_ ? 0xFF3395EC : 0xFFC8C8C8);
}

void CEditUI::PaintText(CRenderUI& render) {
    CDuiRect rc = rc_item_.Deflate(text_padding_);
    // The prompt is drawn from its own string and not through GetDisplayText, so it stays readable
    // in a password edit.
    if (text_.empty()) {
        if (!prompt_.empty()) render.DrawText(rc, prompt_, font_, prompt_color_, text_style_);
        return;
    }
    render.DrawText(rc, GetDisplayText(), font_, EnabledColor(this, textcolor_, disabled_textcolor_),
                    text_style_);
}

// ---- progress -----------------------------------------------------------------------------

void* CProgressUI::GetInterface(const CDuiString& name) {
    if (name == L"Progress") return this;
    return CLabelUI::GetInterface(name);
}

void CProgressUI::SetValue(int v) {
    // The value is clamped against the range as it stands now, so set the range first: with a
    // maximum of 100, a value of 150 is stored as 100, and raising the maximum to 200 later
    // doesn't bring 150 back.
    value_ = std::max(min_, std::min(max_, v));
    Invalidate();
}

void CProgressUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"min") SetMinValue(ParseInt(value));
    else if (name == L"max") SetMaxValue(ParseInt(value));
    else if (name == L"value") SetValue(ParseInt(value));
    else if (name == L"foreimage") fore_image_ = value;
    else if (name == L"forecolor") fore_color_ = ParseColor(value);
    else CLabelUI::SetAttribute(name, value);
}

void CProgressUI::PaintStatusImage(CRenderUI& render) {
    // An empty or reversed range has no fraction to show, and leaving here also prevents a
    // division by zero.
    if (max_ <= min_) return;
    CDuiRect rc = rc_item_;
    // The product is formed in 64 bits because width times value could overflow an int. Example: a
    // width of 200, a range of 0 to 50 and a value of 20 give 200 * 20 / 50 = 80.
    rc.right = rc.left + static_cast<int>(static_cast<long long>(rc.GetWidth()) * (value_ - min_) / (max_ - min_));
    if (rc.IsEmpty()) return;
    if (!fore_image_.empty()) render.DrawImageString(rc, fore_image_);
    else render.FillRect(rc, fore_color_, border_round_);
}

// ---- list rows ----------------------------------------------------------------------------

void CListElementBase::SetOwnerControl(CControlUI* owner) {
    // The owner is looked up through its interface, so a list and a combo can both hold the same
    // kinds of row. A null owner, or one that doesn't offer the interface, leaves the row unowned.
    owner_ = owner ? static_cast<IListOwnerUI*>(owner->GetInterface(L"IListOwner")) : nullptr;
}

bool CListElementBase::SelectRow(CControlUI* self, bool select, bool send_notify) {
    // A disabled row refuses to be selected but can still be cleared.
    if (!self->IsEnabled() && select) return false;
    if (selected_ == select) return true;
    // The flag is stored before the owner is told, because the owner's SelectItem calls back into
    // Select(true); that call then meets the equality check above and ends the loop. Clearing
    // isn't reported, since the owner itself clears the old row when the selection moves.
    selected_ = select;
    if (select && owner_) owner_->SelectItem(index_, false, send_notify);
    self->Invalidate();
    return true;
}

// A row without a fixed height gets 24; a width of 0 still means take what is given.
CDuiSize CListElementBase::RowSize(CDuiSize fixed) { return {fixed.cx, fixed.cy ? fixed.cy : 24}; }

bool CListElementBase::HandleRowEvent(CControlUI* self, TEventUI& event) {
    // True means the event was used and the row class must not pass it to its base. Mouse events
    // on a disabled row are also reported as used.
    CPaintManagerUI* pm = self->GetManager();
    switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_RBUTTONDOWN:
        if (!self->IsEnabled()) return true;
        // "itemclick" is sent before the selection changes, so its handler can still read the
        // previously selected row from the owner.
        if (pm) pm->SendNotify(self, L"itemclick");
        Select(true);
        return true;
    case UIEVENT_DBLCLICK:
        if (self->IsEnabled() && pm) pm->SendNotify(self, L"itemactivate");
        return true;
    case UIEVENT_BUTTONUP:
        return true;
    case UIEVENT_MOUSEENTER:
        if (self->IsEnabled()) hot_ = true;
        self->Invalidate();
        return true;
    case UIEVENT_MOUSELEAVE:
        hot_ = false;
        self->Invalidate();
        return true;
    case UIEVENT_KEYDOWN:
        if (event.chKey == kVkReturn && self->IsEnabled() && pm) {
            pm->SendNotify(self, L"itemactivate");
            return true;
        }
        // Other keys are handed to the owner, which is how the arrow keys move the selection while
        // a row has the focus. Without an owner they fall back to the row's base class.
        if (owner_) {
            owner_->DoEvent(event);
            return true;
        }
        return false;
    default:
        return false;
    }
}

void CListElementBase::PaintRowBk(CControlUI* self, CRenderUI& render) {
    TListInfoUI* info = owner_ ? owner_->GetListInfo() : nullptr;
    ARGB c = self->GetBkColor();
    // The owner's selected and hot colours override the row's own background, while the owner's
    // plain item colour is used only if the row has none. If everything is 0, nothing is filled
    // and what lies behind shows through.
    if (info) {
        if (selected_ && info->dwSelectedBkColor) c = info->dwSelectedBkColor;
        else if (hot_ && info->dwHotBkColor) c = info->dwHotBkColor;
        else if (!c) c = info->dwBkColor;
    }
    if (c) render.FillRect(self->GetPos(), c);
}

ARGB CListElementBase::RowTextColor(CControlUI* self) const {
    TListInfoUI* info = owner_ ? owner_->GetListInfo() : nullptr;
    ARGB own = self->GetTextColor();
    // Without an owner the row is coloured like any label. With one, the owner's disabled colour
    // is used even if the row has a text colour of its own; an enabled row prefers selected, then
    // hot, then its own colour, then the owner's.
    if (!info) return EnabledColor(self, own, 0);
    if (!self->IsEnabled()) return info->dwDisabledTextColor;
    if (selected_ && info->dwSelectedTextColor) return info->dwSelectedTextColor;
    if (hot_ && info->dwHotTextColor) return info->dwHotTextColor;
    return EnabledColor(self, own ? own : info->dwTextColor, 0);
}

CListHeaderItemUI::CListHeaderItemUI() {
    text_style_ = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
}

void* CListHeaderItemUI::GetInterface(const CDuiString& name) {
    if (name == L"ListHeaderItem") return this;
    return CLabelUI::GetInterface(name);
}

void CListHeaderItemUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"sepcolor") sep_color_ = ParseColor(value);
    else CLabelUI::SetAttribute(name, value);
}

void CListHeaderItemUI::PaintBorder(CRenderUI& render) {
    CLabelUI::PaintBorder(render);
    // The separator sits on the last pixel column inside the item and stops 4 short of the top and
    // bottom.
    if (sep_color_)
        render.DrawLine(rc_item_.right - 1, rc_item_.top + 4, rc_item_.right - 1, rc_item_.bottom - 4, 1,
                        sep_color_);
}

CListHeaderUI::CListHeaderUI() { bkcolor_ = 0xFFF2F2F2; }

void* CListHeaderUI::GetInterface(const CDuiString& name) {
    if (name == L"ListHeader") return this;
    return CHorizontalLayoutUI::GetInterface(name);
}

CDuiSize CListHeaderUI::EstimateSize(CDuiSize available) {
    return {fixed_.cx, fixed_.cy ? fixed_.cy : 24};
}

CListLabelElementUI::CListLabelElementUI() { text_padding_ = {4, 0, 4, 0}; }

void* CListLabelElementUI::GetInterface(const CDuiString& name) {
    if (name == L"ListLabelElement") return this;
    // The row interface is a separate base class and may lie at a different address within the
    // object. The cast has to happen here, before the pointer becomes void, because callers cast
    // the result straight to IListItemUI.
    if (name == L"ListItem") return static_cast<IListItemUI*>(this);
    return CLabelUI::GetInterface(name);
}

void CListLabelElementUI::SetOwner(CControlUI* owner) { SetOwnerControl(owner); }

bool CListLabelElementUI::Select(bool select, bool send_notify) { return SelectRow(this, select, send_notify); }

CDuiSize CListLabelElementUI::EstimateSize(CDuiSize available) { return RowSize(fixed_); }

void CListLabelElementUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    // Applied without a notification. If the row has no owner yet, only its own flag is set, and
    // CComboUI::AddAt picks that flag up when the row is added.
    if (name == L"selected") Select(ParseBool(value), false);
    else CLabelUI::SetAttribute(name, value);
}

void CListLabelElementUI::DoEvent(TEventUI& event) {
    if (HandleRowEvent(this, event)) return;
    CLabelUI::DoEvent(event);
}

void CListLabelElementUI::DoPaint(CRenderUI& render, const CDuiRect& paint) {
    if (paint.Intersect(rc_item_).IsEmpty()) return;
    PaintRowBk(this, render);
    PaintBkImage(render);
    TListInfoUI* info = owner_ ? owner_->GetListInfo() : nullptr;
    if (!text_.empty()) {
        // The owner's style and padding replace the row's own, so rows line up. The font works the
        // other way round: a row's own font wins, and the owner's is used when the row's index is
        // negative.
        std::uint32_t style = info ? info->uTextStyle : text_style_;
        CDuiRect pad = info ? info->rcTextPadding : text_padding_;
        int font = font_ >= 0 || !info ? font_ : info->nFont;
        // The markup is parsed at paint time because the owner may turn HTML on while the row's
        // own switch is off, in which case the cached markup is empty. No link rectangles are
        // collected.
        if (show_html_ || (info && info->bShowHtml))
            render.DrawMarkup(rc_item_.Deflate(pad), ParseMarkup(text_), font, RowTextColor(this), style, nullptr);
        else
            render.DrawText(rc_item_.Deflate(pad), text_, font, RowTextColor(this), style);
    }
    PaintBorder(render);
}

void* CListTextElementUI::GetInterface(const CDuiString& name) {
    if (name == L"ListTextElement") return this;
    return CListLabelElementUI::GetInterface(name);
}

CDuiString CListTextElementUI::GetText(int column) const {
    return column >= 0 && column < static_cast<int>(texts_.size()) ? texts_[column] : CDuiString();
}

void CListTextElementUI::SetText(int column, const CDuiString& text) {
    if (column < 0) return;
    // The vector grows as needed: setting column 2 on an empty row creates three entries, the
    // first two blank.
    if (static_cast<int>(texts_.size()) <= column) texts_.resize(column + 1);
    texts_[column] = text;
    Invalidate();
}

void CListTextElementUI::DoPaint(CRenderUI& render, const CDuiRect& paint) {
    if (paint.Intersect(rc_item_).IsEmpty()) return;
    PaintRowBk(this, render);
    TListInfoUI* info = owner_ ? owner_->GetListInfo() : nullptr;
    if (!info) return;
    IListCallbackUI* cb = nullptr;
    // A list keeps its rows in an inner body, so the list is the row's grandparent. For a row held
    // directly by a combo this lookup usually finds no list, and the stored texts are used.
    if (parent_ && parent_->GetParent())
        if (auto* list = static_cast<CListUI*>(parent_->GetParent()->GetInterface(L"List")))
            cb = list->GetTextCallback();
    // Without header columns the row still paints one text across its full width.
    int columns = std::max(1, info->nColumns);
    for (int i = 0; i < columns; ++i) {
        CDuiRect rc = rc_item_;
        if (info->nColumns > 0) {
            // Only the horizontal edges come from the header; top and bottom remain the row's own.
            rc.left = info->rcColumn[i].left;
            rc.right = info->rcColumn[i].right;
        }
        // A callback replaces the stored texts entirely, so a list can show data that its rows
        // don't hold.
        CDuiString t = cb ? cb->GetItemText(this, index_, i) : GetText(i);
        if (t.empty()) continue;
        rc = rc.Deflate(info->rcTextPadding);
        if (info->bShowHtml)
            render.DrawMarkup(rc, ParseMarkup(t), info->nFont, RowTextColor(this), info->uTextStyle, nullptr);
        else
            render.DrawText(rc, t, info->nFont, RowTextColor(this), info->uTextStyle);
    }
    PaintBorder(render);
}

CListContainerElementUI::CListContainerElementUI() = default;

void* CListContainerElementUI::GetInterface(const CDuiString& name) {
    if (name == L"ListContainerElement") return this;
    if (name == L"ListItem") return static_cast<IListItemUI*>(this);
    return CHorizontalLayoutUI::GetInterface(name);
}

void CListContainerElementUI::SetOwner(CControlUI* owner) { SetOwnerControl(owner); }

bool CListContainerElementUI::Select(bool select, bool send_notify) { return SelectRow(this, select, send_notify); }

CDuiSize CListContainerElementUI::EstimateSize(CDuiSize available) { return RowSize(fixed_); }

void CListContainerElementUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"selected") Select(ParseBool(value), false);
    else CHorizontalLayoutUI::SetAttribute(name, value);
}

void CListContainerElementUI::DoEvent(TEventUI& event) {
    if (HandleRowEvent(this, event)) return;
    CHorizontalLayoutUI::DoEvent(event);
}

void CListContainerElementUI::DoPaint(CRenderUI& render, const CDuiRect& paint) {
    if (paint.Intersect(rc_item_).IsEmpty()) return;
    PaintRowBk(this, render);
    PaintBkImage(render);
    // The children are painted last, so they lie over the row's background, image and border.
    PaintBorder(render);
    PaintChildren(render, paint);
}

// ---- list ---------------------------------------------------------------------------------

CListUI::CListUI() : header_(new CListHeaderUI), body_(new CVerticalLayoutUI) {
    // Scrolling belongs to the body, so the rows move while the header stays in place.
    body_->EnableVScroll(true);
    // The calls name the base class because the list's own AddAt puts controls into the body.
    // Going through it here would place the header and the body inside the body.
    CVerticalLayoutUI::AddAt(header_, 0);
    CVerticalLayoutUI::AddAt(body_, 1);
}

void* CListUI::GetInterface(const CDuiString& name) {
    if (name == L"List") return this;
    if (name == L"IListOwner") return static_cast<IListOwnerUI*>(this);
    return CVerticalLayoutUI::GetInterface(name);
}

// These make an index mean a row. CContainerUI declares them non-virtual, so a call through a
// CContainerUI pointer sees the header and the body as the children instead.
CControlUI* CListUI::GetItemAt(int index) const { return body_->GetItemAt(index); }
int CListUI::GetItemIndex(CControlUI* control) const { return body_->GetItemIndex(control); }
int CListUI::GetCount() const { return body_->GetCount(); }

bool CListUI::Add(CControlUI* control) {
    if (!control) return false;
    if (control->GetInterface(L"ListHeader")) {
        // The layout's own header replaces the empty one.
        if (header_ != control) {
            // The old header leaves together with any columns it holds, and header_ is switched at
            // once because removal may have deleted the object it pointed to. A layout should
            // therefore supply its header before loose header items.
            CVerticalLayoutUI::RemoveAt(CVerticalLayoutUI::GetItemIndex(header_));
            header_ = static_cast<CListHeaderUI*>(control);
            return CVerticalLayoutUI::AddAt(control, 0);
        }
        return false;
    }
    if (control->GetInterface(L"ListHeaderItem")) return header_->Add(control);
    return AddAt(control, GetCount());
}

bool CListUI::AddAt(CControlUI* control, int index) {
    if (!body_->AddAt(control, index)) return false;
    // The row gets its owner before it can report anything, and the selection then moves with its
    // row: with row 2 selected, an insertion at 1 makes it 3. With no selection, -1 stays below
    // every valid index.
    if (auto* item = static_cast<IListItemUI*>(control->GetInterface(L"ListItem"))) item->SetOwner(this);
    if (cur_sel_ >= index) ++cur_sel_;
    Reindex(index);
    return true;
}

bool CListUI::Remove(CControlUI* control) { return RemoveAt(GetItemIndex(control)); }

bool CListUI::RemoveAt(int index) {
    if (!body_->RemoveAt(index)) return false;
    // Removing the selected row leaves no selection and sends no "itemselect". Removing an earlier
    // row shifts the index: with 5 selected, removing 2 gives 4.
    if (index == cur_sel_) cur_sel_ = -1;
    else if (index < cur_sel_) --cur_sel_;
    Reindex(index);
    return true;
}

void CListUI::RemoveAll() {
    body_->RemoveAll();
    cur_sel_ = -1;
}

void CListUI::Reindex(int from) {
    // Rows pass their stored index back to the owner when clicked, so it must match their place
    // after each insertion or removal. Rows before the changed place keep their numbers and are
    // skipped.
    for (int i = std::max(0, from); i < GetCount(); ++i)
        if (auto* item = static_cast<IListItemUI*>(GetItemAt(i)->GetInterface(L"ListItem"))) item->SetIndex(i);
}

bool CListUI::SelectItem(int index, bool take_focus, bool send_notify) {
    // Also ends the callback from a row that is being selected from here. An index of -1 is
    // accepted and clears the selection.
    if (index == cur_sel_) return true;
    CControlUI* c = GetItemAt(index);
    if (index >= 0 && !c) return false;
    auto* item = c ? static_cast<IListItemUI*>(c->GetInterface(L"ListItem")) : nullptr;
    if (c && !item) return false;
    int old = cur_sel_;
    if (CControlUI* prev = GetItemAt(old))
        if (auto* p = static_cast<IListItemUI*>(prev->GetInterface(L"ListItem"))) p->Select(false, false);
    // Stored before the row is told, because the row calls this method again with the same index;
    // with the old value still in place, that call would run the whole change a second time.
    cur_sel_ = index;
    if (item && !item->Select(true, false)) {
        // A disabled row refuses. The previous row has already been cleared by then, so the list
        // ends with no selection and sends no notification.
        cur_sel_ = -1;
        return false;
    }
    if (index >= 0) EnsureVisible(index);
    if (take_focus && c) c->SetFocus();
    // The notification carries the new index and the old one. When the selection is cleared, the
    // new index is -1 converted to an unsigned value, so a handler must cast it back before
    // comparing.
    if (send_notify && manager_)
        manager_->SendNotify(this, L"itemselect", static_cast<std::uintptr_t>(index), old);
    return true;
}

void CListUI::EnsureVisible(int index) {
    CControlUI* c = GetItemAt(index);
    // Before the first layout there is no view to scroll in.
    if (!c || body_->GetPos().IsEmpty()) return;
    const CDuiRect& view = body_->GetPos();
    const CDuiRect& rc = c->GetPos();
    // Scrolls by just the amount that sticks out. With a view from 100 to 300, a row from 310 to
    // 334 adds 34 to the scroll position, and a row starting at 80 takes 20 away.
    if (rc.top < view.top) body_->SetScrollPos(body_->GetScrollPos() - (view.top - rc.top));
    else if (rc.bottom > view.bottom) body_->SetScrollPos(body_->GetScrollPos() + (rc.bottom - view.bottom));
}

void CListUI::SetPos(const CDuiRect& rc) {
    // The base layout must run first because it positions the header's cells, which are then
    // copied as the column rectangles that the text rows paint with.
    CVerticalLayoutUI::SetPos(rc);
    info_.nColumns = 0;
    if (!header_->IsVisible() && header_->GetPos().IsEmpty()) {
        // A hidden header still gives its columns: lay it out over the body's width.
        header_->CHorizontalLayoutUI::SetPos(CDuiRect(rc.left, rc.top, rc.right, rc.top));
    }
    // Hidden columns are skipped and the rest packed together, so a column number counts visible
    // columns. The count stops at 32.
    for (int i = 0; i < header_->GetCount() && info_.nColumns < 32; ++i) {
        CControlUI* col = header_->GetItemAt(i);
        if (!col->IsVisible()) continue;
        info_.rcColumn[info_.nColumns++] = col->GetPos();
    }
}

void CListUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    // Scrolling and child padding are passed to the body because the rows live there; on the list
    // itself they would act on the header and the body.
    if (SetListInfoAttribute(&info_, name, value)) Invalidate();
    else if (name == L"header") header_->SetVisible(value != L"hidden" && value != L"false");
    else if (name == L"vscrollbar") body_->EnableVScroll(ParseBool(value));
    else if (name == L"childpadding") body_->SetChildPadding(ParseInt(value));
    else CVerticalLayoutUI::SetAttribute(name, value);
}

void CListUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_KEYDOWN && IsEnabled()) {
        // The new row takes the focus, and its next arrow key comes back here through
        // HandleRowEvent. With nothing selected, Down computes -1 + 1 = 0 and picks the first row;
        // at either end the key goes to the base class.
        if (event.chKey == kVkUp && cur_sel_ > 0) {
            SelectItem(cur_sel_ - 1, true);
            return;
        }
        if (event.chKey == kVkDown && cur_sel_ + 1 < GetCount()) {
            SelectItem(cur_sel_ + 1, true);
            return;
        }
    }
    CVerticalLayoutUI::DoEvent(event);
}

// ---- combo --------------------------------------------------------------------------------

CComboUI::CComboUI() {
    // The 20 on the right keeps the text clear of the drop arrow, which spans from 15 to 7 left of
    // the right edge.
    inset_ = {4, 0, 20, 0};
}

void* CComboUI::GetInterface(const CDuiString& name) {
    if (name == L"Combo") return this;
    if (name == L"IListOwner") return static_cast<IListOwnerUI*>(this);
    return CContainerUI::GetInterface(name);
}

CDuiString CComboUI::GetText() const {
    CControlUI* c = GetItemAt(cur_sel_);
    // The selected row supplies the text; the combo's own text serves only while no row is
    // selected.
    return c ? c->GetText() : text_;
}

void CComboUI::Reindex() {
    // Runs over all rows and sets the owner each time, so a new row is connected by the same pass
    // that renumbers the others.
    for (int i = 0; i < GetCount(); ++i)
        if (auto* item = static_cast<IListItemUI*>(items_[i]->GetInterface(L"ListItem"))) {
            item->SetOwner(this);
            item->SetIndex(i);
        }
}

bool CComboUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

// The box is closed while the combo and its rows still exist; the base destructors run after this
// body.
CComboUI::~CComboUI() { Drop(false); }

bool CComboUI::AddAt(CControlUI* control, int index) {
    Drop(false);  // an open box shows the rows it was given: it never sees a change
    if (!CContainerUI::AddAt(control, index)) return false;
    // The old selection is shifted before the new row's own flag is looked at, so a row that
    // arrives already selected takes over with its final index.
    if (cur_sel_ >= index) ++cur_sel_;
    Reindex();
    if (auto* item = static_cast<IListItemUI*>(control->GetInterface(L"ListItem")))
        if (item->IsSelected()) cur_sel_ = index;
    return true;
}

bool CComboUI::Remove(CControlUI* control) { return RemoveAt(GetItemIndex(control)); }

bool CComboUI::RemoveAt(int index) {
    // The check keeps an invalid index from closing an open box when nothing will be removed.
    if (index >= 0 && index < GetCount()) Drop(false);
    if (!CContainerUI::RemoveAt(index)) return false;
    if (index == cur_sel_) cur_sel_ = -1;
    else if (index < cur_sel_) --cur_sel_;
    Reindex();
    return true;
}

void CComboUI::RemoveAll() {
    Drop(false);
    CContainerUI::RemoveAll();
    cur_sel_ = -1;
}

bool CComboUI::SelectItem(int index, bool take_focus, bool send_notify) {
    if (index == cur_sel_) return true;
    CControlUI* c = GetItemAt(index);
    if (index >= 0 && !c) return false;
    int old = cur_sel_;
    if (CControlUI* prev = GetItemAt(old))
        if (auto* p = static_cast<IListItemUI*>(prev->GetInterface(L"ListItem"))) p->Select(false, false);
    // Stored before the row is told, so the row's call back into this method returns at once.
    // Unlike a list, the combo also accepts a child that isn't a list row.
    cur_sel_ = index;
    if (c)
        if (auto* item = static_cast<IListItemUI*>(c->GetInterface(L"ListItem"))) item->Select(true, false);
    Invalidate();
    if (send_notify && manager_)
        manager_->SendNotify(this, L"itemselect", static_cast<std::uintptr_t>(index), old);
    return true;
}

void CComboUI::Drop(bool open) {
    if (dropped_ == open) return;
    // The flag changes before the host is called, so if showing or hiding the box leads back here
    // or to DropClosed, the state is already right. Calls that change nothing don't reach the
    // host.
    dropped_ = open;
    if (manager_ && manager_->GetHost()) manager_->GetHost()->ShowDropList(this, open);
    Invalidate();
}

void CComboUI::DropClosed() {
    // Records that the box has gone without calling the host again, unlike Drop(false).
    if (!dropped_) return;
    dropped_ = false;
    Invalidate();
}

// The container's layout is bypassed on purpose: the rows belong in the drop box and must not be
// placed over the closed combo.
void CComboUI::SetPos(const CDuiRect& rc) { CControlUI::SetPos(rc); }

void CComboUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (SetListInfoAttribute(&info_, name, value)) return;
    // "textpadding" can share inset_ because the combo doesn't lay out children in its own area,
    // leaving the inset free to position the text.
    if (name == L"dropboxsize") drop_size_ = ParseSize(value);
    else if (name == L"dropboxoffset") drop_offset_ = ParseRect(value);
    else if (name == L"normalimage") normal_image_ = value;
    else if (name == L"hotimage") hot_image_ = value;
    else if (name == L"textpadding") inset_ = ParseRect(value);
    else CContainerUI::SetAttribute(name, value);
}

void CComboUI::DoEvent(TEventUI& event) {
    switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
        if (IsEnabled()) {
            SetFocus();
            Drop(!dropped_);
        }
        return;
    case UIEVENT_KEYDOWN:
        // The arrow keys change the selection whether or not the box is open. At the first or last
        // row they fall through to the base class.
        if (event.chKey == kVkUp && cur_sel_ > 0) SelectItem(cur_sel_ - 1);
        else if (event.chKey == kVkDown && cur_sel_ + 1 < GetCount()) SelectItem(cur_sel_ + 1);
        else if (event.chKey == kVkReturn || event.chKey == kVkEscape) Drop(false);
        else break;
        return;
    case UIEVENT_KILLFOCUS:
        CContainerUI::DoEvent(event);
        return;
    case UIEVENT_BUTTONUP:
    case UIEVENT_MOUSEENTER:
    case UIEVENT_MOUSELEAVE:
    case UIEVENT_MOUSEMOVE:
        return;
    default:
        break;
    }
    CContainerUI::DoEvent(event);
}

void CComboUI::DoPaint(CRenderUI& render, const CDuiRect& paint) {
    if (paint.Intersect(rc_item_).IsEmpty()) return;
    if (!bkcolor_ && normal_image_.empty()) render.FillRect(rc_item_, IsEnabled() ? 0xFFFFFFFF : 0xFFF4F4F4);
    // The plain control's painting is called instead of the container's, which would also paint
    // the rows inside the closed combo.
    CControlUI::DoPaint(render, paint);
    if (!normal_image_.empty()) render.DrawImageString(rc_item_, normal_image_);
    if (bordersize_ == 0 && normal_image_.empty())
        render.DrawRect(rc_item_, 1, focused_ ? 0xFF3395EC : 0xFFC8C8C8);
    CDuiString t = GetText();
    if (!t.empty())
        render.DrawText(rc_item_.Deflate(inset_), t, font_, EnabledColor(this, textcolor_, disabled_textcolor_),
                        DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    // Drop arrow.
    int cx = rc_item_.right - 11, cy = (rc_item_.top + rc_item_.bottom) / 2;
    render.DrawLine(cx - 4, cy - 2, cx, cy + 2, 1, 0xFF606060);
    render.DrawLine(cx, cy + 2, cx + 4, cy - 2, 1, 0xFF606060);
}

CControlUI* CComboUI::FindControl(const FindProc& proc, unsigned flags) {
    // Rows are hit in the drop box (they are lent to its window): a point never finds them here.
    if (flags & UIFIND_HITTEST) return CControlUI::FindControl(proc, flags);
    // Searches without a point, such as by name, still reach the rows even while the box is
    // closed.
    return CContainerUI::FindControl(proc, flags);
}

// ---- validators ---------------------------------------------------------------------------

ValidationResult ValidateText(const ValidationRule& rule, const CDuiString& text) {
    // Only a required rule reports empty text as kEmpty. Otherwise it goes on to the rule itself:
    // a range treats it as not a number, and a pattern decides for itself whether nothing is
    // acceptable.
    if (text.empty() && rule.required) return ValidationResult::kEmpty;
    switch (rule.kind) {
    case ValidationRule::kRange: {
        if (text.empty()) return ValidationResult::kNotNumber;
        wchar_t* end = nullptr;
        double v = std::wcstod(text.c_str(), &end);
        // The whole text must be used up, so "12px" fails although it starts with a number. The
        // finite check rejects "inf" and "nan", which wcstod accepts.
        if (end != text.c_str() + text.size() || !std::isfinite(v)) return ValidationResult::kNotNumber;
        // The lower bound is included and the upper one is not: with 0 and 100, the value 99.5
        // passes and 100 doesn't.
        return v >= rule.min && v < rule.max ? ValidationResult::kOk : ValidationResult::kOutOfRange;
    }
    case ValidationRule::kRegex:
        try {
            auto flags = std::regex_constants::ECMAScript;
            if (rule.ignore_case) flags |= std::regex_constants::icase;
            std::wregex re(rule.pattern, flags);
            // A match anywhere in the text is enough, so a pattern meant for the whole text needs
            // ^ and $.
            return std::regex_search(text, re) ? ValidationResult::kOk : ValidationResult::kNoMatch;
        } catch (const std::regex_error&) {
            // A malformed pattern becomes a result instead of an exception leaving the validator.
            // Errors that the search itself throws end up here too.
            return ValidationResult::kBadPattern;
        }
    default:
        return ValidationResult::kOk;
    }
}

CValidatorUI::CValidatorUI() {
    // A validator takes no space and no clicks; SetAttribute ignores "visible" to keep it that
    // way.
    visible_ = false;
    mouse_ = false;
}

void* CValidatorUI::GetInterface(const CDuiString& name) {
    if (name == L"Validator") return this;
    return CControlUI::GetInterface(name);
}

CControlUI* CValidatorUI::GetTarget() const {
    // The target is looked up by name on every call, so it may be created after the validator or
    // be replaced, with no stored pointer to go stale.
    return manager_ ? manager_->FindControl(target_) : nullptr;
}

bool CValidatorUI::Validate(bool show_tip) {
    CControlUI* target = GetTarget();
    // A missing target is checked as empty text, so a required rule then fails.
    ValidationResult r = ValidateText(rule_, target ? target->GetText() : CDuiString());
    if (r == ValidationResult::kOk) {
        Expaire();
        return true;
    }
    // The message for required fields is used only for empty text; other failures, or an empty
    // required message, use the general one. The text is stored even when no tip is to be shown.
    tip_text_ = r == ValidationResult::kEmpty && !required_message_.empty() ? required_message_ : message_;
    if (show_tip && manager_) {
        tip_shown_ = true;
        manager_->ShowValidatorTip(this, true);
    }
    return false;
}

void CValidatorUI::Expaire() {
    // The flag ensures that the manager is asked to hide only a tip this validator has shown.
    if (!tip_shown_) return;
    tip_shown_ = false;
    if (manager_) manager_->ShowValidatorTip(this, false);
}

void CValidatorUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"target") target_ = value;
    else if (name == L"type") {
        rule_.kind = value == L"range" ? ValidationRule::kRange
                     : value == L"regex" ? ValidationRule::kRegex : ValidationRule::kNone;
    } else if (name == L"min") rule_.min = std::wcstod(value.c_str(), nullptr);
    else if (name == L"max") rule_.max = std::wcstod(value.c_str(), nullptr);
    else if (name == L"pattern") {
        rule_.pattern = value;
        // A pattern alone implies a regex rule, but a type that is already set stays. A "type"
        // that comes later still overrides this.
        if (rule_.kind == ValidationRule::kNone) rule_.kind = ValidationRule::kRegex;
    } else if (name == L"icase") rule_.ignore_case = ParseBool(value);
    else if (name == L"required") {
        // The value doubles as the message: non-empty text makes the field required and is what
        // the user sees when it is left empty.
        rule_.required = !value.empty();
        required_message_ = value;
    } else if (name == L"message" || name == L"tip") message_ = value;
    else if (name == L"html") tip_html_ = ParseBool(value);
    else if (name == L"visible") return;  // never laid out
    else CControlUI::SetAttribute(name, value);
}

}  // namespace skin
