/*
 * Fills the skinned message box from a style table, grows the window around the message and turns
 * button names into results. InitWindow sets texts first, then shows the buttons of the matching
 * set, then lets FitLayout measure, and centres last. Notify maps the clicked control's name to a
 * result and ends the modal loop with it.
 */
#include "corvane/ui/MessageBox.h"

namespace {
// One row per style: the buttons to show, the one that gets the focus and the skin string that
// styles the icon. The names must match the layout and the comparisons in Notify, odd spelling
// included.
struct ButtonSet {
    int style;
    std::vector<const wchar_t*> buttons;
    const wchar_t* focused;
    const wchar_t* icon_style;
};
const ButtonSet kButtonSets[] = {
    {MB_OK, {L"btnok"}, L"btnok", L"STYLE_ICON_WARNING"},
    {MB_OKCANCEL, {L"btnok", L"btncancle"}, L"btnok", L"STYLE_ICON_QUESTION"},
    {MB_YESNOCANCEL, {L"btnyes", L"btnno", L"btncancle"}, L"btnyes", L"STYLE_ICON_QUESTION"},
    {MB_YESNO, {L"btnyes", L"btnno"}, L"btnyes", L"STYLE_ICON_QUESTION"},
};
}  // namespace

CMessageBox::CMessageBox(const CDuiString& title, int style, int hide_icon)
    : title_(title), style_(style), hide_icon_(hide_icon) {}

void CMessageBox::InitWindow() {
    SetWindowText(title_);
    if (auto* t = pm_.FindControl(L"title")) t->SetText(title_);
    if (auto* content = static_cast<skin::CLabelUI*>(pm_.FindControl(L"content"))) {
        content->SetShowHtml(show_html_);
        content->SetText(message_);
    }
    if (!ok_caption_.empty())
        for (const wchar_t* n : {L"btnok", L"btnyes"})
            if (auto* b = pm_.FindControl(n)) b->SetText(ok_caption_);
    if (!cancel_caption_.empty())
        for (const wchar_t* n : {L"btncancle", L"btnno"})
            if (auto* b = pm_.FindControl(n)) b->SetText(cancel_caption_);
    for (const auto& set : kButtonSets) {
        // The low four bits pick the row: MB_YESNO | MB_ICONQUESTION is 0x24, which gives 4. The
        // icon follows from the row too, so the MB_ICON bits change nothing here. A style without
        // a row shows no buttons.
        if (set.style != (style_ & 0xF)) continue;
        for (const wchar_t* n : set.buttons)
            if (auto* b = pm_.FindControl(n)) b->SetVisible(true);
        if (auto* icon = pm_.FindControl(L"MsgIcon")) icon->SetAttribute(L"style", set.icon_style);
        if (auto* f = pm_.FindControl(set.focused)) f->SetFocus();
    }
    // Resize before centring, since the centre depends on the final size.
    FitLayout();
    CenterWindow();
}

// Adds up the height the message needs and enlarges the window if it is too small; it never
// shrinks it. Does nothing when the layout lacks the content area, icon or message control.
void CMessageBox::FitLayout() {
    auto* content_layout = static_cast<skin::CContainerUI*>(pm_.FindControl(L"contentLayout"));
    skin::CControlUI* icon = pm_.FindControl(L"MsgIcon");
    skin::CControlUI* content = pm_.FindControl(L"content");
    if (!content_layout || !icon || !content) return;
    auto fixed_height = [&](const wchar_t* name) {
        skin::CControlUI* c = pm_.FindControl(name);
        return c ? c->GetFixedHeight() : 0;
    };
    const skin::CDuiRect inset = content_layout->GetInset();
    const int buttons = fixed_height(L"btnLayout"), title = fixed_height(L"titleLayout");
    const int up = fixed_height(L"up_content_interval"), down = fixed_height(L"down_content_interval");
    const skin::CDuiRect window = GetWindowRect();
    const skin::CDuiRect icon_pad = icon->GetPadding();
    const int available = window.GetWidth() - inset.left - inset.right;
    const int icon_width = icon->GetFixedWidth() + icon_pad.left;
    const int icon_height = icon->GetFixedHeight() + icon_pad.top;
    // The text wraps in what the icon leaves free. With a 400 wide window, insets of 10 and 44 for
    // the icon, available is 380 and the text gets 336.
    skin::CDuiSize text = pm_.MeasureText(message_, content->GetFont(), available - icon_width, show_html_);
    const int needed_width = std::max(available, text.cx + icon_width);
    const int body = std::max(icon_height, text.cy) + 20;
    // Done before the early return below, so the icon is hidden even when the window keeps its
    // size.
    if (hide_icon_ == 1) {
        icon->SetVisible(false);
        skin::CDuiRect pad = content_layout->GetPadding();
        pad.left = icon_width;
        content_layout->SetPadding(pad);
    }
    // With body 62, intervals of 10 each, buttons 40, title 30 and no insets this is 157.
    const int needed_height = body + down + up + buttons + inset.bottom + title + inset.top + 5;
    if (needed_height <= window.GetHeight()) return;
    if (text.cy > icon_height) {
        skin::CDuiRect pad = icon_pad;
        pad.top = (body + up + down - icon->GetFixedHeight()) / 2 - icon->GetFixedHeight() / 2;
        icon->SetPadding(pad);
    }
    ResizeClient(needed_width + inset.left + inset.right, needed_height);
}

void CMessageBox::Notify(skin::TNotifyUI& msg) {
    if (msg.sType != L"click" || !msg.pSender) return;
    const CDuiString& name = msg.pSender->GetName();
    int result = 0;
    if (name == L"btnok") result = IDOK;
    else if (name == L"btncancle") result = IDCANCEL;
    else if (name == L"btnyes") result = IDYES;
    else if (name == L"btnno") result = IDNO;
    else if (name == L"btnclose") {
        // For a modal box this gives result 2, the same value as IDCANCEL.
        Close();
        return;
    } else {
        return;
    }
    // Outside a modal loop nobody waits for the result, so it is dropped and the window just
    // closes.
    if (GetStateFlags() & kStateModal) EndModal(result);
    else CWindowWnd::Close();
}
