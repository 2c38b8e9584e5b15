#pragma once
// The base of every skinned window: layout from the skin archive, caption dragging, size box,
// rounded corners, an own modal loop, the registry of live forms, calls run on the UI thread,
// and the message-box helpers.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>

#include "platform/message_loop.h"
#include "platform/skin/builder.h"
#include "platform/skin/window.h"

using skin::CDuiString;

class CFormUI;

// The soft shadow around a form where a compositing manager runs: a window with alpha, 4 pixels
// larger than the form on every side, right behind it, painted from the skin's shadow image
// (faded while the form is inactive). The pointer goes through it.
class CShadowWnd : public skin::CWindowWnd {
public:
    static constexpr int kMargin = 4;
    CShadowWnd() = default;
    // Creates the (hidden) window around `form_rect`.
    bool Create(skin::CWindowWnd* parent, const skin::CDuiRect& form_rect);
    // Takes the form's place and size.
    void Follow(const skin::CDuiRect& form_rect);
    void SetActive(bool active);
    bool IsActive() const { return active_; }

protected:
    int OnCreate() override;
    void PaintOverlay(cairo_t* cr) override;

private:
    bool active_ = true;
};

class CFormUI : public skin::CWindowWnd, public skin::INotifyUI {
public:
    enum : std::uint32_t { kStateModal = 0x08, kStateModalRunning = 0x10 };

    CFormUI();
    ~CFormUI() override;

    virtual CDuiString GetTextProperty() const { return text_property_; }
    virtual void SetTextProperty(const CDuiString& text) { text_property_ = text; }
    virtual bool IsCaptionDrag() const { return caption_drag_; }
    virtual void SetCaptionDrag(bool on) { caption_drag_ = on; }
    // The name by which the registry finds the form.
    virtual CDuiString GetWindowClassName() const = 0;
    virtual CDuiString GetClass() const { return L"FormUI"; }
    // The layout in the skin archive.
    virtual CDuiString GetSkinFile() { return L"formui.xml"; }
    virtual skin::IDialogBuilderCallback* GetBuilderCallback() { return nullptr; }
    // The controls exist: forms look theirs up here.
    virtual void InitWindow() {}
    virtual void OnModalBegin() {}
    virtual void OnModalEnd() {}
    void Notify(skin::TNotifyUI& msg) override {}
    // The shadow window; null where no compositing manager runs (the form draws its border).
    CShadowWnd* GetShadow() const { return shadow_.get(); }
    // Sees each message of the thread while this form runs modally; true consumes it.
    // "Dunmere.WM_UM_SHOW_MODALFORM" for another window disables the form (lParam 1) or
    // enables it again when no other form runs modally above it.
    virtual bool PreTranslateMessage(const platform::Message& msg);

    // Creates the window (hidden) over `parent`; false when the layout cannot be built.
    bool CreateForm(skin::CWindowWnd* parent, const CDuiString& title);
    // Runs the form modally; returns the modal result (1 done, 2 closed or cancelled). A quit
    // request ends the loop with the result so far and stays pending for the program's loop.
    int ShowModal();
    // Creates the window when there is none, then ShowModal; -1 when no window exists.
    int DoModal(skin::CWindowWnd* parent, const CDuiString& name);
    // A modal form ends its loop with result 2; another form closes later (as WM_CLOSE).
    void Close();
    // Ends a modal loop with `result` (what a form's button handling does).
    void EndModal(int result);
    void BringToFront();
    void Hide();

    int GetModalResult() const { return modal_result_; }
    void SetModalResult(int result) { modal_result_ = result; }
    std::uint32_t GetStateFlags() const { return state_; }
    bool IsCloseOnEscape() const { return close_on_escape_; }
    void SetBringToFrontWhenModal(int on) { bring_to_front_ = on; }
    // The form's message window: posted calls and the registered messages go there.
    platform::WindowHandle GetMessageWindow() const;

    // Runs `fn` on the form's UI thread later (any thread may call); false when the form has
    // no window, in which case `fn` never runs.
    static bool PostInvoke(CFormUI* form, std::function<void()> fn);
    static std::list<CFormUI*>& GetFormList();
    static CFormUI* FindFormByClassName(const CDuiString& name, const std::list<CFormUI*>& forms = GetFormList());
    static CFormUI* FindModalForm(const std::list<CFormUI*>& forms = GetFormList());

    // The program's skin, handed to every form's paint manager and builder.
    static void SetSkinResource(std::shared_ptr<skin::CResourceUI> resource);
    static std::shared_ptr<skin::CResourceUI> GetSkinResource();

protected:
    int OnCreate() override;
    void OnCreated() override;
    void OnDestroy() override;
    // The close box: a modal form ends with result 2, another is destroyed.
    void OnClose() override;
    // The form object goes with its window.
    void OnFinalMessage() override { delete this; }
    bool OnPreKeyDown(std::uint32_t key, std::uint32_t state) override;
    bool IsCaptionDragAllowed() const override { return caption_drag_; }
    void OnSize(int cx, int cy) override;
    void OnMove(int x, int y) override;
    void OnActivate(bool active) override;
    void OnShowWindow(bool show) override;
    // The border where no shadow is.
    void PaintOverlay(cairo_t* cr) override;

private:
    class MessageWindow;
    void WakeModalLoop();

    std::unique_ptr<MessageWindow> msg_window_;
    bool shadow_enabled_ = true;
    std::unique_ptr<CShadowWnd> shadow_;
    std::uint32_t state_ = 0;
    int modal_result_ = 2;
    bool close_on_escape_ = true;
    bool caption_drag_ = true;
    CDuiString text_property_;
    int bring_to_front_ = 0;
    std::shared_ptr<bool> alive_;
};

// The window-id registry: id 0 is the controller window.
std::map<int, platform::WindowHandle>& WindowHandleMap();
void RegisterWindowHandle(int id, platform::WindowHandle hwnd);
platform::WindowHandle FindWindowHandleById(int id,
                                            const std::map<int, platform::WindowHandle>& map = WindowHandleMap());

// Message-box styles (low four bits) and results.
enum : int { MB_OK = 0, MB_OKCANCEL = 1, MB_YESNOCANCEL = 3, MB_YESNO = 4, MB_ICONQUESTION = 0x20,
             MB_ICONINFORMATION = 0x40 };
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

// A modal message box; `text` is markup (outside text goes through skin::EscapeMarkup).
// Returns the pressed button, or -1 when no window could be made. A running modal form
// becomes the owner instead of `parent`.
int ShowMessageBox(const CDuiString& text, skin::CWindowWnd* parent, const CDuiString& title, int style);
// OK and Cancel with the given captions, no icon, no owner.
int ShowConfirmBox(const CDuiString& text, const CDuiString& title, const CDuiString& ok_text,
                   const CDuiString& cancel_text);
