/*
 * Builds popup menus from a skin description, runs one modally and returns the chosen item's
 * command, or "null" when it is cancelled. TrackPopupMenu creates the control tree with a window
 * for each menu, then runs a nested loop until Choose or Cancel sets a flag and posts a wake-up
 * message. Items report hovering and clicks to their owner menu, and the builder's current menu
 * decides where keys go. The tree owns the menus and each menu owns its window, so deleting the
 * root takes everything down.
 */
#include "corvane/MenuUI/MenuUI.h"

#include <algorithm>

#include "common/LogTools.h"
#include "corvane/ui/FormUI.h"
#include "platform/skin/render.h"

namespace {
constexpr skin::ARGB kDisabledLabel = 0xFFD1D5D9;
}

// Shifts left at the right edge but flips above the point at the bottom. In a work area of 1920 by
// 1080, a 150 by 200 menu asked for at (1800, 1000) lands at (1770, 800). Without room above, it
// is set against the bottom edge instead.
skin::CDuiPoint PlaceMenu(int x, int y, int w, int h, const skin::CDuiRect& work) {
    if (x + w > work.right) x = work.right - w;
    if (y + h > work.bottom) {
        y -= h;
        if (y < work.top) y = work.bottom - h;
    }
    return {x, y};
}

// Opens to the right of the item, or to its left with the same gap. For an item from 1700 to 1850,
// interval 4 and width 150, x is 1854; past a right edge of 1920 it becomes 1854 - 8 - 150 - 150 =
// 1546, so the submenu ends at 1696. At the bottom, 8 pixels stay free.
skin::CDuiPoint PlaceSubMenu(const skin::CDuiRect& item, int interval, int w, int h, const skin::CDuiRect& work,
                             const skin::CDuiRect& monitor) {
    int x = item.right + interval, y = item.top;
    if (x + w > work.right) x = x - 2 * interval - item.GetWidth() - w;
    if (y + h > monitor.bottom) y = monitor.bottom - h - 8;
    return {x, y};
}

// ---- controls -----------------------------------------------------------------------------

void CMenuContainer::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"interval") interval_ = skin::ParseInt(value);
    else if (name == L"keyevent") keyevent_ = value == L"true";
    else skin::CContainerUI::SetAttribute(name, value);
}

// Callers cast the void pointer straight back to CMenuElementUI, so this name must return exactly
// that type.
void* CMenuElementUI::GetInterface(const CDuiString& name) {
    if (name == L"MenuItem") return this;
    return skin::CListContainerElementUI::GetInterface(name);
}

// The disabled colour survives hovering in a TessaryMenuUI, because its Style skips disabled
// items.
void CMenuElementUI::SetEnabled(bool enabled) {
    skin::CListContainerElementUI::SetEnabled(enabled);
    if (!enabled)
        if (auto* label = FindSubControl(L"menu_label")) label->SetTextColor(kDisabledLabel);
}

skin::CControlUI* CMenuElementUI::FindControl(const FindProc& proc, unsigned flags) {
    // A hit test stops at the element itself, so its labels and icons do not take the pointer
    // events that DoEvent relies on. Searches by name still reach the children.
    if (flags & UIFIND_HITTEST) return skin::CControlUI::FindControl(proc, flags);
    return skin::CListContainerElementUI::FindControl(proc, flags);
}

// No event is passed to the base class, so the list element's own mouse handling does not run.
void CMenuElementUI::DoEvent(skin::TEventUI& event) {
    switch (event.Type) {
    case skin::UIEVENT_MOUSEENTER:
        // A disabled item is only redrawn; the highlight and an open submenu elsewhere in the menu
        // stay.
        if (IsEnabled() && owner_menu_) {
            owner_menu_->SetHotItem(this);
            owner_menu_->ShowItemSubMenu(this);
        }
        Invalidate();
        return;
    case skin::UIEVENT_MOUSELEAVE:
        // An item whose submenu is open keeps its highlight while the pointer moves over into that
        // submenu.
        if (owner_menu_ && !submenu_shown_) owner_menu_->SetItemNormal(this);
        Invalidate();
        return;
    case skin::UIEVENT_BUTTONDOWN:
    case skin::UIEVENT_RBUTTONDOWN:
        if (IsEnabled()) Select(true, false);
        Invalidate();
        return;
    case skin::UIEVENT_BUTTONUP:
        if (!IsEnabled()) return;
        // The notification goes out before the command is chosen. Choose only sets a flag and
        // posts a message, so it does not delete this item while the event is still being handled.
        // An item with a submenu notifies but does not end the menu.
        if (manager_) manager_->SendNotify(this, L"itemclick");
        if (owner_menu_ && !has_submenu_ && owner_menu_->GetBuilder()) owner_menu_->GetBuilder()->Choose(command_);
        return;
    default:
        return;
    }
}

void CMenuElementUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"extendmenu") {
        has_submenu_ = true;
        extend_menu_ = value;
    } else if (name == L"command") {
        command_ = value;
    } else if (name == L"hotKey") {
        // Only the first character counts. The key is mapped here only if the owner menu is
        // already known.
        hot_key_ = value.empty() ? 0 : value[0];
        if (owner_menu_ && hot_key_) owner_menu_->MapHotKey(hot_key_, this);
    }
    skin::CListContainerElementUI::SetAttribute(name, value);
}

void CMenuElementUI::DoPaint(skin::CRenderUI& render, const skin::CDuiRect& paint) {
    // A plain container: no list selection or hot background.
    skin::CContainerUI::DoPaint(render, paint);
}

// Denies being a list item although its base class is one, so code that asks by that name gets
// null.
void* CStaticMenuElementUI::GetInterface(const CDuiString& name) {
    if (name == L"StaticMenuItem") return this;
    if (name == L"ListItem") return nullptr;
    return skin::CListContainerElementUI::GetInterface(name);
}

void CStaticMenuElementUI::DoPaint(skin::CRenderUI& render, const skin::CDuiRect& paint) {
    skin::CContainerUI::DoPaint(render, paint);
}

CMenuUI::CMenuUI() { GetHeader()->SetVisible(false); }

// The window must let go of this control before it is destroyed, since the control is already
// being deleted by its own owner.
CMenuUI::~CMenuUI() {
    if (window_) window_->Detach();
    window_.reset();
}

void* CMenuUI::GetInterface(const CDuiString& name) {
    if (name == L"Menu") return this;
    return skin::CListUI::GetInterface(name);
}

// The owner is set before the list takes the item. Controls that are not menu items are added
// without one.
bool CMenuUI::Add(skin::CControlUI* control) {
    if (auto* item = static_cast<CMenuElementUI*>(control ? control->GetInterface(L"MenuItem") : nullptr))
        item->SetOwnerMenu(this);
    return skin::CListUI::Add(control);
}

void CMenuUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"major") major_ = value == L"true";
    else if (name == L"bktrans") transparent_ = value == L"true";
    else skin::CListUI::SetAttribute(name, value);
}

std::vector<CMenuElementUI*> CMenuUI::Items() const {
    std::vector<CMenuElementUI*> out;
    for (int i = 0; i < GetCount(); ++i)
        if (auto* item = static_cast<CMenuElementUI*>(GetItemAt(i)->GetInterface(L"MenuItem"))) out.push_back(item);
    return out;
}

// The window starts hidden work at the origin; TrackPopupMenu or ShowItemSubMenu moves it before
// showing it. It does not take the activation, which matters because an owner that loses it
// cancels the menu.
bool CMenuUI::CreateWindow(CDuiMenu* builder) {
    builder_ = builder;
    window_ = std::make_unique<CMenuWnd>(this);
    int w = GetFixedWidth() > 0 ? GetFixedWidth() : 150;
    int h = GetFixedHeight() > 0 ? GetFixedHeight() : 200;
    return window_->Create(nullptr, L"Menu", 0, 0, w, h,
                           skin::CWindowWnd::kPopup | skin::CWindowWnd::kTopmost | skin::CWindowWnd::kNoActivate);
}

// A disabled item is recorded too, so that the next arrow key continues from it, but the highlight
// then stays where it was.
void CMenuUI::SetHotItem(CMenuElementUI* item) {
    hot_item_ = item;
    if (!item || !item->IsEnabled()) return;
    SetItemHot(item);
    for (CMenuElementUI* other : Items())
        if (other != item) SetItemNormal(other);
}

// Closes the submenus of the other items first, so that one branch at most stays open. An item
// without a submenu clears open_submenu_, which leaves the right arrow nothing to enter.
void CMenuUI::ShowItemSubMenu(CMenuElementUI* item) {
    if (!item) return;
    for (CMenuElementUI* other : Items()) {
        if (other == item || !other->IsSubMenuShown() || !other->GetSubMenu()) continue;
        other->SetSubMenuShown(false);
        other->GetSubMenu()->HideMenu();
    }
    hot_item_ = item;
    CMenuUI* sub = item->GetSubMenu();
    if (!sub) {
        open_submenu_ = nullptr;
        return;
    }
    open_submenu_ = sub;
    if (item->IsSubMenuShown()) return;
    // Item positions are relative to the menu window: with the window at (300, 200), an item at
    // (0, 30, 150, 60) lies at (300, 230, 450, 260) on the screen.
    skin::CDuiRect owner = window_ ? window_->GetWindowRect() : skin::CDuiRect();
    const skin::CDuiRect& r = item->GetPos();
    skin::CDuiRect screen(owner.left + r.left, owner.top + r.top, owner.left + r.right, owner.top + r.bottom);
    CMenuContainer* root = builder_ ? builder_->GetContainer() : nullptr;
    skin::CDuiRect work = builder_ ? builder_->GetWorkArea() : skin::CDuiRect(0, 0, 1920, 1080);
    int w = sub->GetFixedWidth(), h = sub->GetFixedHeight();
    skin::CDuiPoint pt = PlaceSubMenu(screen, root ? root->GetInterval() : 0, w, h, work, work);
    // From here on the key hook sends keys to the submenu.
    if (builder_) builder_->SetCurrentMenu(sub);
    if (sub->window_) {
        sub->window_->MoveWindow(pt.x, pt.y, w, h);
        sub->window_->ShowWindow(true, false);
    }
    item->SetSubMenuShown(true);
}

// The major menu keeps its window and closes only what is open below it. Submenus close
// recursively through the hot item, whose flag is cleared first so that it can open again later.
void CMenuUI::HideMenu() {
    if (!major_) {
        if (builder_) builder_->SetCurrentMenu(parent_menu_);
        if (window_) window_->ShowWindow(false);
    }
    if (hot_item_ && hot_item_->IsSubMenuShown() && hot_item_->GetSubMenu()) {
        hot_item_->SetSubMenuShown(false);
        hot_item_->GetSubMenu()->HideMenu();
    }
    open_submenu_ = nullptr;
}

// Returns false only for a key that is no hot key of an enabled item; the navigation keys count as
// handled even when they change nothing.
bool CMenuUI::HandleKey(std::uint32_t key) {
    std::vector<CMenuElementUI*> items = Items();
    switch (key) {
    case skin::kVkUp:
    case skin::kVkDown: {
        if (items.empty()) return true;
        auto it = std::find(items.begin(), items.end(), hot_item_);
        size_t n = items.size(), next;
        // Without a hot item, Up starts at the last item and Down at the first. Otherwise the
        // index wraps: with 5 items, Up from 0 gives (0 + 5 - 1) % 5 = 4 and Down from 4 gives 0.
        // Adding n before subtracting keeps the unsigned value from going below zero.
        if (it == items.end()) next = key == skin::kVkUp ? n - 1 : 0;
        else next = key == skin::kVkUp ? (it - items.begin() + n - 1) % n : (it - items.begin() + 1) % n;
        SetHotItem(items[next]);
        return true;
    }
    case skin::kVkLeft:
        if (!major_ && parent_menu_ && parent_menu_->hot_item_) {
            // The parent's item must lose its shown flag, else ShowItemSubMenu would return early
            // the next time and the submenu would stay hidden.
            parent_menu_->hot_item_->SetSubMenuShown(false);
            HideMenu();
        }
        return true;
    case skin::kVkRight:
        ShowItemSubMenu(hot_item_);
        if (open_submenu_) {
            auto sub_items = open_submenu_->Items();
            if (!sub_items.empty()) open_submenu_->SetHotItem(sub_items.front());
        }
        return true;
    case skin::kVkReturn:
        if (!hot_item_) return true;
        // Return on an item with a submenu opens it, like the right arrow, instead of ending the
        // menu.
        if (hot_item_->HasSubMenu()) return HandleKey(skin::kVkRight);
        if (builder_) builder_->Choose(hot_item_->GetCommand());
        return true;
    default: {
        // The item's own key is compared again, so a map entry left from an earlier key does not
        // trigger it.
        auto it = hot_keys_.find(static_cast<wchar_t>(key));
        if (it == hot_keys_.end() || it->second->GetHotKey() != static_cast<wchar_t>(key) || !it->second->IsEnabled())
            return false;
        CMenuElementUI* item = it->second;
        if (manager_) manager_->SendNotify(item, L"itemclick");
        if (!item->HasSubMenu() && builder_) builder_->Choose(item->GetCommand());
        return true;
    }
    }
}

// The menu is both the window's dialog and its notifier, which is how an item's "itemclick"
// reaches the menu's Notify. Font 0 is the regular default and font 1 its bold form.
int CMenuWnd::OnCreate() {
    pm_.Init(this, CFormUI::GetSkinResource());
    skin::TFontInfo font{L"微软雅黑", 12};
    pm_.AddFont(0, font, true);
    font.bold = true;
    pm_.AddFont(1, font);
    pm_.AttachDialog(menu_);
    pm_.AddNotifier(menu_);
    return 0;
}

void CMenuWnd::Detach() {
    // The menu control belongs to the menu tree, not to this window.
    pm_.RemoveNotifier(menu_);
    pm_.DetachDialog();
    DestroyWindow();
}

// Detaching first keeps the menu control alive for the tree that owns it.
void CMenuWnd::OnClose() {
    pm_.DetachDialog();
    DestroyWindow();
}

bool CMenuWnd::OnPreButtonDown(skin::CDuiPoint pt, int button) {
    skin::CDuiSize sz = pm_.GetClientSize();
    // The right and bottom edges are exclusive. A press inside returns false and takes the normal
    // route.
    if (pt.x >= 0 && pt.y >= 0 && pt.x < sz.cx && pt.y < sz.cy) return false;
    // The major menu holds the pointer: a press elsewhere comes here. On another menu it goes
    // on to that menu; anywhere else it ends the menu and still reaches the window under it.
    skin::CDuiPoint screen = skin::PointerScreenPosition();
    skin::CWindowWnd* under = skin::CWindowWnd::WindowAt(screen);
    // The cast also fails for a null window, so a press where the program has no window counts as
    // outside.
    press_outside_ = !dynamic_cast<CMenuWnd*>(under);
    pressed_elsewhere_ = under != this ? under : nullptr;
    if (pressed_elsewhere_) {
        // The other window expects coordinates relative to itself, so its origin is subtracted
        // from the screen position.
        skin::CDuiRect r = under->GetWindowRect();
        under->HandleButtonDown({screen.x - r.left, screen.y - r.top}, button, false);
    }
    return true;
}

// The release goes to the window that got the press, even if the pointer has moved since. Both
// fields are cleared before that window is called, so its handler finds no pending press, and the
// menu is cancelled only after the release was passed on.
bool CMenuWnd::OnPreButtonUp(skin::CDuiPoint pt, int button) {
    if (!press_outside_ && !pressed_elsewhere_) return false;
    skin::CWindowWnd* target = pressed_elsewhere_;
    bool outside = press_outside_;
    pressed_elsewhere_ = nullptr;
    press_outside_ = false;
    if (target) {
        skin::CDuiPoint screen = skin::PointerScreenPosition();
        skin::CDuiRect r = target->GetWindowRect();
        target->HandleButtonUp({screen.x - r.left, screen.y - r.top}, button);
    }
    if (outside && menu_->GetBuilder()) menu_->GetBuilder()->Cancel();
    return true;
}

bool CMenuWnd::OnPreKeyDown(std::uint32_t key, std::uint32_t) {
    if (key == skin::kVkEscape) {
        if (menu_->GetBuilder()) menu_->GetBuilder()->Cancel();
        return true;
    }
    return menu_->HandleKey(key);
}

// ---- builder and tracking -----------------------------------------------------------------

namespace {
// Wakes the menu loop when the menu ends from a window event.
class MenuWaker : public platform::Window {
protected:
    // Claims just the wake-up message; its arrival makes the modal loop run once more and test its
    // end condition.
    bool ProcessWindowMessage(platform::WindowHandle, std::uint32_t message, platform::WParam, platform::LParam,
                              platform::LResult& result) override {
        result = 0;
        return message == platform::kWmNull;
    }
};
}  // namespace

CDuiMenu::CDuiMenu(const CDuiString& xml_name) : xml_name_(xml_name) {}

CDuiMenu::~CDuiMenu() { DestroyMenu(); }

// Null tells the builder that the name is not one of the menu controls. The controls made here
// join the tree that DestroyMenu deletes.
skin::CControlUI* CDuiMenu::CreateControl(const CDuiString& name) {
    if (name == L"Menu") return new CMenuUI;
    if (name == L"MenuItem") return new CMenuElementUI;
    if (name == L"StaticMenuItem") return new CStaticMenuElementUI;
    if (name == L"MenuContainer") return new CMenuContainer;
    return nullptr;
}

CMenuContainer* CDuiMenu::GetContainer() const { return dynamic_cast<CMenuContainer*>(root_); }

// An explicitly set area wins, then the one of the major menu's window; the fixed size serves only
// while neither exists.
skin::CDuiRect CDuiMenu::GetWorkArea() const {
    if (!work_.IsEmpty()) return work_;
    if (major_ && major_->GetWindow()) return major_->GetWindow()->GetWorkArea();
    return skin::CDuiRect(0, 0, 1920, 1080);
}

void CDuiMenu::CreateMenu(const CDuiString& xml_name) {
    skin::CDialogBuilder builder;
    root_ = builder.Create(CFormUI::GetSkinResource(), xml_name, L"", this, nullptr);
    auto* container = static_cast<skin::CContainerUI*>(root_ ? root_->GetInterface(L"Container") : nullptr);
    // A root that is no container is deleted at once and created_ stays false, so TrackPopupMenu
    // finds no menu to show.
    if (!container) {
        delete root_;
        root_ = nullptr;
        return;
    }
    std::vector<CMenuUI*> menus;
    for (int i = 0; i < container->GetCount(); ++i)
        if (auto* m = static_cast<CMenuUI*>(container->GetItemAt(i)->GetInterface(L"Menu"))) menus.push_back(m);
    for (CMenuUI* m : menus) {
        m->CreateWindow(this);
        // If several menus are marked major, the last one is used.
        if (m->IsMajor()) major_ = m;
    }
    for (CMenuUI* m : menus) {
        for (int i = 0; i < m->GetCount(); ++i) {
            auto* item = static_cast<CMenuElementUI*>(m->GetItemAt(i)->GetInterface(L"MenuItem"));
            if (!item || !item->HasSubMenu()) continue;
            for (CMenuUI* sub : menus) {
                // An item's extendmenu text is matched with the menus' names and the first match
                // is linked. Without a match the item still counts as having a submenu, so a click
                // on it does not end the menu.
                if (sub->GetName() != item->GetExtendMenu()) continue;
                item->SetSubMenu(sub);
                sub->SetParentMenu(m);
                break;
            }
        }
    }
    created_ = true;
}

void CDuiMenu::DestroyMenu() {
    if (!created_) return;
    // The pointer is released while the window that holds it still exists.
    if (major_ && major_->GetWindow()) major_->GetWindow()->GrabPointer(false);
    delete root_;  // each menu closes its window
    root_ = nullptr;
    major_ = current_ = nullptr;
    created_ = false;
}

// Only records the result and wakes the loop; RunMenu destroys the menu afterwards. That lets a
// control inside the tree call this from its own event handler.
void CDuiMenu::Choose(const CDuiString& command) {
    done_ = true;
    result_ = command;
    Wake();
}

void CDuiMenu::Cancel() {
    cancelled_ = true;
    Wake();
}

// The waker exists only while RunMenu runs; at other times there is no loop to wake.
void CDuiMenu::Wake() {
    if (waker_) platform::PostMessage(waker_->handle(), platform::kWmNull, 0, 0);
}

CDuiString CDuiMenu::TrackPopupMenu(skin::CWindowWnd* owner, int x, int y) {
    // Flags from an earlier run would end the new loop at once.
    done_ = cancelled_ = false;
    result_ = L"null";
    owner_ = owner;
    if (created_) {
        LogTools::WriteErrorReportA("Last Menu not closed,destoy it here", "MenuUI\\MenuUI",
                                    "CDuiMenu::TrackPopupMenu", __LINE__);
        DestroyMenu();
    }
    // This call is virtual: TessaryMenu applies its stored item states and texts here, before
    // anything is shown.
    CreateMenu(xml_name_);
    if (!major_ || !major_->GetWindow()) {
        DestroyMenu();
        owner_ = nullptr;
        return L"null";
    }
    // These fallback sizes match the ones in CMenuUI::CreateWindow and have to be changed together
    // with them.
    int w = major_->GetFixedWidth() > 0 ? major_->GetFixedWidth() : 150;
    int h = major_->GetFixedHeight() > 0 ? major_->GetFixedHeight() : 200;
    skin::CDuiPoint pt = PlaceMenu(x, y, w, h, GetWorkArea());
    current_ = major_;
    major_->GetWindow()->MoveWindow(pt.x, pt.y, w, h);
    major_->GetWindow()->ShowWindow(true, false);
    // Blocks until the menu ends. The tree is already deleted on return, so only result_ may be
    // used afterwards.
    RunMenu();
    owner_ = nullptr;
    major_ = nullptr;
    return result_;
}

int CDuiMenu::RunMenu() {
    waker_ = std::make_unique<MenuWaker>();
    waker_->Create(nullptr, 0, "MenuWaker");
    // A press on another window of the program, or (through the pointer grab) of any
    // program, ends the menu; that window still gets its press.
    skin::CWindowWnd::SetPressHook([this](skin::CWindowWnd* w) {
        if (!dynamic_cast<CMenuWnd*>(w)) Cancel();
    });
    // Keys pressed in any window go to the menu shown last.
    skin::CWindowWnd::SetKeyHook([this](std::uint32_t key, std::uint32_t) {
        // Escape ends the whole menu, not just the submenu on top.
        if (key == skin::kVkEscape) Cancel();
        else if (CMenuUI* menu = current_ ? current_ : major_) menu->HandleKey(key);
        // Swallows the key even when the menu had no use for it, so the focused window does not
        // act on it.
        return true;
    });
    // The owner losing the activation ends the menu.
    skin::CWindowWnd::SetActivateHook([this](skin::CWindowWnd* w, bool active) {
        if (w == owner_ && !active) Cancel();
    });
    // The grab brings presses outside the menu to the major window, where OnPreButtonDown sorts
    // them.
    if (major_ && major_->GetWindow()) major_->GetWindow()->GrabPointer(true);
    bool ended_normally = platform::RunModalLoop([this] { return done_ || cancelled_; });
    // The hooks capture this object, so they are removed as soon as the loop ends and before the
    // menus are deleted.
    skin::CWindowWnd::SetPressHook(nullptr);
    skin::CWindowWnd::SetActivateHook(nullptr);
    skin::CWindowWnd::SetKeyHook(nullptr);
    // A cancel outweighs a choice made in the same turn, and a loop that ended for another reason
    // counts as a cancel.
    if (!ended_normally || cancelled_) {
        if (cancelled_) LogTools::WriteErrorReportA("click on other window DestroyMenu()", "MenuUI\\MenuUI",
                                                    "CDuiMenu::RunMenu", __LINE__);
        done_ = false;
        result_ = L"null";
    }
    int result = done_ ? 0 : -1;
    DestroyMenu();
    waker_.reset();
    return result;
}

// ---- the program's menus ------------------------------------------------------------------

void* TessaryMenuUI::GetInterface(const CDuiString& name) {
    if (name == L"TessaryMenu") return this;
    return CMenuUI::GetInterface(name);
}

void TessaryMenuUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"hotMenubkcolor") hot_bk_ = skin::ParseColor(value);
    else if (name == L"hotMenutextcolor") hot_text_ = skin::ParseColor(value);
    else if (name == L"normalMenubkcolor") normal_bk_ = skin::ParseColor(value);
    else if (name == L"normalMenutextcolor") normal_text_ = skin::ParseColor(value);
    else CMenuUI::SetAttribute(name, value);
}

// Disabled items keep their look. FindSubControl may return null, so an item can do without a
// label.
void TessaryMenuUI::Style(CMenuElementUI* item, bool hot) {
    if (!item || !item->IsEnabled()) return;
    item->SetBkColor(hot ? hot_bk_ : normal_bk_);
    if (auto* label = item->FindSubControl(L"menu_label")) label->SetTextColor(hot ? hot_text_ : normal_text_);
    for (auto [plain, hover] : {std::make_pair(L"ico", L"ico_hover"), std::make_pair(L"extend", L"extend_hover")}) {
        skin::CControlUI* a = item->FindSubControl(plain);
        skin::CControlUI* b = item->FindSubControl(hover);
        // Icons are swapped only when both forms exist; an item with just one would otherwise lose
        // it on hovering or on leaving.
        if (!a || !b) continue;
        a->SetVisible(!hot);
        b->SetVisible(hot);
    }
}

void TessaryMenuUI::SetItemHot(CMenuElementUI* item) { Style(item, true); }
void TessaryMenuUI::SetItemNormal(CMenuElementUI* item) { Style(item, false); }

void TessaryMenuUI::Notify(skin::TNotifyUI& msg) {
    if (msg.sType != L"itemclick" || !msg.pSender) return;
    // Handlers are found by the sender's control name, not by its command; an empty handler is
    // skipped.
    auto it = click_handlers_.find(msg.pSender->GetName());
    if (it != click_handlers_.end() && it->second) it->second();
}

skin::CControlUI* TessaryMenu::CreateControl(const CDuiString& name) {
    if (name == L"TessaryMenu") {
        last_menu_ = new TessaryMenuUI;
        // The handlers are copied into the new menu, so one registered while it is open takes
        // effect at the next build.
        last_menu_->click_handlers_ = m_mapItemClick;
        return last_menu_;
    }
    return CDuiMenu::CreateControl(name);
}

// The tree is built anew for each run, so states and texts are kept in maps and applied every
// time. The base call comes first because FindMenuItem searches the finished tree; names without
// an item are ignored.
void TessaryMenu::CreateMenu(const CDuiString& xml_name) {
    CDuiMenu::CreateMenu(xml_name);
    for (const auto& [name, enabled] : m_mapItemEnable)
        if (CMenuElementUI* item = FindMenuItem(name)) item->SetEnabled(enabled);
    for (const auto& [name, text] : m_mapItemText)
        if (CMenuElementUI* item = FindMenuItem(name))
            if (auto* label = item->FindSubControl(L"menu_label")) label->SetText(text);
}

// Searches submenus too, since they lie beside the major menu in the container. The first item
// with the name wins, and the result is null while no tree exists.
CMenuElementUI* TessaryMenu::FindMenuItem(const CDuiString& name) const {
    auto* container = static_cast<skin::CContainerUI*>(root_ ? root_->GetInterface(L"Container") : nullptr);
    if (!container) return nullptr;
    for (int i = 0; i < container->GetCount(); ++i) {
        auto* menu = static_cast<CMenuUI*>(container->GetItemAt(i)->GetInterface(L"Menu"));
        if (!menu) continue;
        for (int j = 0; j < menu->GetCount(); ++j) {
            auto* item = static_cast<CMenuElementUI*>(menu->GetItemAt(j)->GetInterface(L"MenuItem"));
            if (item && item->GetName() == name) return item;
        }
    }
    return nullptr;
}
