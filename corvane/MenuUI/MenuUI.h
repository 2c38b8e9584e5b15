#pragma once
// Skinned popup menus: a menu file of the skin built into one popup window per Menu element,
// tracked by its own loop until an item is chosen or the user clicks elsewhere.
#include <functional>
#include <map>
#include <memory>

#include "platform/message_loop.h"
#include "platform/skin/builder.h"
#include "platform/skin/window.h"

using skin::CDuiString;

class CDuiMenu;
class CMenuUI;
class CMenuWnd;

// Where a menu of w by h opens for the point (x, y) inside the work area.
skin::CDuiPoint PlaceMenu(int x, int y, int w, int h, const skin::CDuiRect& work);
// Where a submenu of w by h opens beside its item (screen rectangle).
skin::CDuiPoint PlaceSubMenu(const skin::CDuiRect& item, int interval, int w, int h, const skin::CDuiRect& work,
                             const skin::CDuiRect& monitor);

class CMenuContainer : public skin::CContainerUI {
public:
    CDuiString GetClass() const override { return L"MenuContainerUI"; }
    int GetInterval() const { return interval_; }
    bool IsKeyEvent() const { return keyevent_; }
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;

private:
    int interval_ = 0;
    bool keyevent_ = false;
};

class CMenuElementUI : public skin::CListContainerElementUI {
public:
    CDuiString GetClass() const override { return L"MenuElementUI"; }
    void* GetInterface(const CDuiString& name) override;
    void SetEnabled(bool enabled = true) override;
    void DoEvent(skin::TEventUI& event) override;
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void DoPaint(skin::CRenderUI& render, const skin::CDuiRect& paint) override;
    // Presses land on the item, not on its label or icons.
    skin::CControlUI* FindControl(const FindProc& proc, unsigned flags) override;

    CMenuUI* GetOwnerMenu() const { return owner_menu_; }
    void SetOwnerMenu(CMenuUI* menu) { owner_menu_ = menu; }
    CMenuUI* GetSubMenu() const { return submenu_; }
    void SetSubMenu(CMenuUI* menu) { submenu_ = menu; }
    bool HasSubMenu() const { return has_submenu_; }
    bool IsSubMenuShown() const { return submenu_shown_; }
    void SetSubMenuShown(bool on) { submenu_shown_ = on; }
    const CDuiString& GetExtendMenu() const { return extend_menu_; }
    const CDuiString& GetCommand() const { return command_; }
    wchar_t GetHotKey() const { return hot_key_; }

private:
    CMenuUI* owner_menu_ = nullptr;
    CMenuUI* submenu_ = nullptr;
    bool has_submenu_ = false, submenu_shown_ = false;
    CDuiString extend_menu_, command_;
    wchar_t hot_key_ = 0;
};

// A row that never takes the hot state (separators).
class CStaticMenuElementUI : public skin::CListContainerElementUI {
public:
    CDuiString GetClass() const override { return L"StaticMenuElementUI"; }
    void* GetInterface(const CDuiString& name) override;
    void DoEvent(skin::TEventUI& event) override {}
    void DoPaint(skin::CRenderUI& render, const skin::CDuiRect& paint) override;
};

class CMenuUI : public skin::CListUI, public skin::INotifyUI {
public:
    CMenuUI();
    ~CMenuUI() override;
    CDuiString GetClass() const override { return L"MenuUI"; }
    void* GetInterface(const CDuiString& name) override;
    bool Add(skin::CControlUI* control) override;
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void Notify(skin::TNotifyUI& msg) override {}
    virtual void SetItemHot(CMenuElementUI* item) {}
    virtual void SetItemNormal(CMenuElementUI* item) {}

    bool IsMajor() const { return major_; }
    CMenuWnd* GetWindow() const { return window_.get(); }
    // Creates the menu's popup window (hidden).
    bool CreateWindow(CDuiMenu* builder);
    CDuiMenu* GetBuilder() const { return builder_; }
    CMenuElementUI* GetHotItem() const { return hot_item_; }
    CMenuUI* GetParentMenu() const { return parent_menu_; }
    void SetParentMenu(CMenuUI* m) { parent_menu_ = m; }
    CMenuUI* GetOpenSubMenu() const { return open_submenu_; }
    void MapHotKey(wchar_t key, CMenuElementUI* item) { hot_keys_[key] = item; }

    void SetHotItem(CMenuElementUI* item);
    void ShowItemSubMenu(CMenuElementUI* item);
    // Hides this menu (not the major one) and any submenu open below it.
    void HideMenu();
    // A key on this menu's window; true when used.
    bool HandleKey(std::uint32_t key);

private:
    std::vector<CMenuElementUI*> Items() const;
    bool major_ = false, transparent_ = false;
    std::unique_ptr<CMenuWnd> window_;
    CDuiMenu* builder_ = nullptr;
    CMenuElementUI* hot_item_ = nullptr;
    CMenuUI* parent_menu_ = nullptr;
    CMenuUI* open_submenu_ = nullptr;
    std::map<wchar_t, CMenuElementUI*> hot_keys_;
};

class CMenuWnd : public skin::CWindowWnd {
public:
    explicit CMenuWnd(CMenuUI* menu) : menu_(menu) {}
    void Detach();

protected:
    int OnCreate() override;
    void OnClose() override;
    bool OnPreButtonDown(skin::CDuiPoint pt, int button) override;
    bool OnPreButtonUp(skin::CDuiPoint pt, int button) override;
    bool OnPreKeyDown(std::uint32_t key, std::uint32_t state) override;
    bool IsCaptionDragAllowed() const override { return false; }

private:
    CMenuUI* menu_;
    // The window a press outside the menus went to: it gets the release too, then the menu ends.
    skin::CWindowWnd* pressed_elsewhere_ = nullptr;
    bool press_outside_ = false;
};

class CDuiMenu : public skin::IDialogBuilderCallback {
public:
    explicit CDuiMenu(const CDuiString& xml_name);
    ~CDuiMenu() override;
    skin::CControlUI* CreateControl(const CDuiString& class_name) override;
    virtual void CreateMenu(const CDuiString& xml_name);

    // Shows the menu at (x, y) and runs it; the chosen item's command, or "null".
    CDuiString TrackPopupMenu(skin::CWindowWnd* owner, int x, int y);
    // 0 when an item was chosen, -1 otherwise; the menu is destroyed in both cases.
    int RunMenu();
    void DestroyMenu();

    // Ends the menu with an item's command; Cancel ends it with nothing.
    void Choose(const CDuiString& command);
    void Cancel();
    bool IsCreated() const { return created_; }
    CMenuUI* GetMajorMenu() const { return major_; }
    CMenuUI* GetCurrentMenu() const { return current_; }
    void SetCurrentMenu(CMenuUI* m) { current_ = m; }
    skin::CControlUI* GetRoot() const { return root_; }
    CMenuContainer* GetContainer() const;
    // Screen rectangle of the monitor work area the menus stay inside (tests set it).
    void SetWorkArea(const skin::CDuiRect& work) { work_ = work; }
    skin::CDuiRect GetWorkArea() const;

protected:
    CDuiString xml_name_;
    skin::CWindowWnd* owner_ = nullptr;
    CMenuUI* major_ = nullptr;
    CMenuUI* current_ = nullptr;
    skin::CControlUI* root_ = nullptr;
    bool created_ = false, done_ = false, cancelled_ = false;
    CDuiString result_;
    skin::CDuiRect work_;

private:
    void Wake();
    std::unique_ptr<platform::Window> waker_;
};

class TessaryMenuUI : public CMenuUI {
public:
    CDuiString GetClass() const override { return L"TessaryMenuUI"; }
    void* GetInterface(const CDuiString& name) override;
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void SetItemHot(CMenuElementUI* item) override;
    void SetItemNormal(CMenuElementUI* item) override;
    void Notify(skin::TNotifyUI& msg) override;
    std::map<CDuiString, std::function<void()>> click_handlers_;

private:
    void Style(CMenuElementUI* item, bool hot);
    skin::ARGB hot_bk_ = 0, hot_text_ = 0, normal_bk_ = 0, normal_text_ = 0;
};

class TessaryMenu : public CDuiMenu {
public:
    using CDuiMenu::CDuiMenu;
    skin::CControlUI* CreateControl(const CDuiString& class_name) override;
    void CreateMenu(const CDuiString& xml_name) override;
    CMenuElementUI* FindMenuItem(const CDuiString& name) const;

    std::map<CDuiString, std::function<void()>> m_mapItemClick;
    std::map<CDuiString, bool> m_mapItemEnable;
    std::map<CDuiString, CDuiString> m_mapItemText;

private:
    TessaryMenuUI* last_menu_ = nullptr;
};
