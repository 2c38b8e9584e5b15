/*
 * Base of the program's forms: creating one loads its layout and opens a hidden message window
 * beside it, plus a shadow window where the screen can blend it. ShowModal runs a nested message
 * loop until EndModal clears a flag and wakes it, then has the window destroyed by a later
 * message. PostInvoke keeps a call in a shared table and posts its id, so that it runs where the
 * form's messages are handled. A form can be deleted while a loop or posted task still refers to
 * it, so these check a weak pointer to alive_ first. The message box helpers at the end are built
 * on the same modal path.
 */
#include "corvane/ui/FormUI.h"

#include <algorithm>
#include <mutex>

#include "platform/skin/render.h"

#include "corvane/ui/MessageBox.h"

namespace {

std::shared_ptr<skin::CResourceUI>& SkinResource() {
    static std::shared_ptr<skin::CResourceUI> resource;
    return resource;
}

// The id is registered once by name and then reused, so it cannot be a constant for a switch; the
// handler compares with if.
std::uint32_t InvokeMessage() {
    static const std::uint32_t id = platform::RegisterWindowMessage("Dunmere.WM_UM_INVOKE");
    return id;
}

std::uint32_t ShowModalFormMessage() {
    static const std::uint32_t id = platform::RegisterWindowMessage("Dunmere.WM_UM_SHOW_MODALFORM");
    return id;
}

// Calls posted to forms, kept here until they run or their window goes.
struct PendingCalls {
    std::mutex mu;
    // Ids only go up and are not reused, so a late message cannot run a call that was added after
    // its own was dropped.
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::pair<platform::WindowHandle, std::function<void()>>> calls;

    std::uint64_t Add(platform::WindowHandle hwnd, std::function<void()> fn) {
        std::lock_guard<std::mutex> l(mu);
        calls.emplace(next, std::make_pair(hwnd, std::move(fn)));
        return next++;
    }
    // The call is moved out under the lock and run by the caller without it: a call that posts
    // another one would otherwise block on the same mutex. An unknown id gives an empty function.
    std::function<void()> Take(std::uint64_t id) {
        std::lock_guard<std::mutex> l(mu);
        auto it = calls.find(id);
        if (it == calls.end()) return {};
        auto fn = std::move(it->second.second);
        calls.erase(it);
        return fn;
    }
    void DropFor(platform::WindowHandle hwnd) {
        std::lock_guard<std::mutex> l(mu);
        for (auto it = calls.begin(); it != calls.end();)
            it = it->second.first == hwnd ? calls.erase(it) : std::next(it);
    }
};

PendingCalls& Pending() {
    static PendingCalls p;
    return p;
}

}  // namespace

// The form's platform window: posted calls, the delayed destroy after a modal loop, and the
// wake-up of a modal loop.
class CFormUI::MessageWindow : public platform::Window {
public:
    explicit MessageWindow(CFormUI* form) : form_(form) {}

protected:
    bool ProcessWindowMessage(platform::WindowHandle hwnd, std::uint32_t message, platform::WParam wparam,
                              platform::LParam lparam, platform::LResult& result) override {
        result = 0;
        if (message == InvokeMessage()) {
            // An empty result means that the call was dropped in the meantime. The call may also
            // close the form, so nothing of this object is used after it.
            if (auto fn = Pending().Take(static_cast<std::uint64_t>(wparam))) fn();
            return true;
        }
        if (message == platform::kWmUser) {
            if (wparam == 2) {
                // Destroyed once this message has been handled.
                std::weak_ptr<bool> alive = form_->alive_;
                // Copied to a local because the task must not go through this window object, which
                // is destroyed together with the form.
                CFormUI* form = form_;
                skin::PostToUiThread([alive, form] {
                    if (!alive.expired()) form->DestroyWindow();
                });
            }
            return true;
        }
        // The empty message needs no work: its arrival alone makes the modal loop look at its
        // condition again.
        return message == platform::kWmNull;
    }

private:
    CFormUI* form_;
};

// The shadow reaches kMargin beyond the form on each side: a form 400 wide gets a window of 400 +
// 2 * kMargin. kNoActivate leaves the focus with the form.
bool CShadowWnd::Create(skin::CWindowWnd* parent, const skin::CDuiRect& form_rect) {
    return CWindowWnd::Create(parent, L"", form_rect.left - kMargin, form_rect.top - kMargin,
                              form_rect.GetWidth() + 2 * kMargin, form_rect.GetHeight() + 2 * kMargin,
                              kPopup | kNoActivate | kTransparent);
}

int CShadowWnd::OnCreate() {
    pm_.Init(this, CFormUI::GetSkinResource());
    return 0;
}

void CShadowWnd::Follow(const skin::CDuiRect& form_rect) {
    skin::CDuiRect want(form_rect.left - kMargin, form_rect.top - kMargin, form_rect.right + kMargin,
                        form_rect.bottom + kMargin);
    // The form calls this on size, move and show, often with the same rectangle; the comparison
    // saves needless moves.
    if (want != GetWindowRect()) MoveWindow(want.left, want.top, want.GetWidth(), want.GetHeight());
}

void CShadowWnd::SetActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    pm_.Invalidate();
}

void CShadowWnd::PaintOverlay(cairo_t* cr) {
    skin::CDuiSize sz = pm_.GetClientSize();
    skin::CRenderUI render(cr, &pm_);
    // The corners of 8 pixels keep their size while the rest of the image stretches. An inactive
    // form gets the same image with fade 180, which is fainter.
    render.DrawImageString(skin::CDuiRect(0, 0, sz.cx, sz.cy),
                           active_ ? L"file='image\\shadow.png' corner='8,8,8,8'"
                                   : L"file='image\\shadow.png' fade='180' corner='8,8,8,8'");
}

// Only the lifetime of alive_ matters, its value is not read: weak pointers to it expire when the
// form is deleted. Forms are listed in the order of their creation.
CFormUI::CFormUI() : alive_(std::make_shared<bool>(true)) { GetFormList().push_back(this); }

CFormUI::~CFormUI() {
    auto& forms = GetFormList();
    auto it = std::find(forms.begin(), forms.end(), this);
    if (it != forms.end()) forms.erase(it);
    if (msg_window_) Pending().DropFor(msg_window_->handle());
}

std::list<CFormUI*>& CFormUI::GetFormList() {
    static std::list<CFormUI*> forms;
    return forms;
}

CFormUI* CFormUI::FindFormByClassName(const CDuiString& name, const std::list<CFormUI*>& forms) {
    for (CFormUI* f : forms)
        if (f->GetWindowClassName() == name) return f;
    return nullptr;
}

CFormUI* CFormUI::FindModalForm(const std::list<CFormUI*>& forms) {
    // From newest to oldest, so with one modal form opened from another the inner one is found.
    for (auto it = forms.rbegin(); it != forms.rend(); ++it)
        if ((*it)->state_ & kStateModal) return *it;
    return nullptr;
}

// A form takes the resource when its window is created, so this has to be called before the first
// CreateForm.
void CFormUI::SetSkinResource(std::shared_ptr<skin::CResourceUI> resource) { SkinResource() = std::move(resource); }

std::shared_ptr<skin::CResourceUI> CFormUI::GetSkinResource() { return SkinResource(); }

platform::WindowHandle CFormUI::GetMessageWindow() const { return msg_window_ ? msg_window_->handle() : nullptr; }

bool CFormUI::CreateForm(skin::CWindowWnd* parent, const CDuiString& title) {
    return Create(parent, title, 0, 0, 0, 0, 0);
}

int CFormUI::OnCreate() {
    pm_.Init(this, GetSkinResource());
    skin::CDialogBuilder builder;
    skin::CControlUI* root = builder.Create(GetSkinResource(), GetSkinFile(), L"", GetBuilderCallback(), &pm_);
    if (!root) return -1;
    pm_.AttachDialog(root);
    pm_.AddNotifier(this);
    // Until this window exists GetMessageWindow gives null and PostInvoke refuses calls for the
    // form.
    msg_window_ = std::make_unique<MessageWindow>(this);
    if (!msg_window_->Create(nullptr, 0, "FormUI")) return -1;
    return 0;
}

void CFormUI::OnCreated() {
    // If the shadow cannot be created the pointer goes back to null, and PaintOverlay then draws
    // the base class's overlay. It exists before CenterWindow, so the move made there takes it
    // along.
    if (shadow_enabled_ && skin::IsScreenComposited()) {
        shadow_ = std::make_unique<CShadowWnd>();
        if (!shadow_->Create(GetParentWnd(), GetWindowRect())) shadow_.reset();
    }
    InitWindow();
    CenterWindow();
}

void CFormUI::OnSize(int, int) {
    if (shadow_) shadow_->Follow(GetWindowRect());
}

void CFormUI::OnMove(int, int) {
    if (!shadow_) return;
    shadow_->Follow(GetWindowRect());
    shadow_->PlaceBehind(this);
}

void CFormUI::OnActivate(bool active) {
    if (!shadow_) return;
    shadow_->SetActive(active);
    if (active) shadow_->PlaceBehind(this);
}

void CFormUI::OnShowWindow(bool show) {
    if (!shadow_) return;
    if (show) {
        // Placed before it is shown, so that it does not appear for a moment at its old position.
        shadow_->Follow(GetWindowRect());
        shadow_->ShowWindow(true, false);
        shadow_->PlaceBehind(this);
    } else {
        shadow_->ShowWindow(false);
    }
}

void CFormUI::PaintOverlay(cairo_t* cr) {
    if (!shadow_) CWindowWnd::PaintOverlay(cr);
}

void CFormUI::OnDestroy() {
    shadow_.reset();
    if (msg_window_) {
        // Dropped while the handle is still valid, since the table finds the calls by it.
        Pending().DropFor(msg_window_->handle());
        msg_window_->Destroy();
    }
}

void CFormUI::OnClose() {
    // A modal form only ends its loop here; ShowModal still has to give the parent back its input,
    // hide the form and arrange the destruction.
    if (state_ & kStateModal) {
        EndModal(2);
        return;
    }
    Hide();
    DestroyWindow();
}

void CFormUI::Close() {
    if (state_ & kStateModal) {
        EndModal(2);
        return;
    }
    // Posted instead of closed at once, so that a handler of this form that called Close can
    // finish while the window still exists.
    std::weak_ptr<bool> alive = alive_;
    skin::PostToUiThread([alive, this] {
        if (!alive.expired() && IsWindow()) CWindowWnd::Close();
    });
}

void CFormUI::EndModal(int result) {
    modal_result_ = result;
    // kStateModal stays set until the loop has returned, so FindModalForm still finds the form
    // while it is ending.
    state_ &= ~kStateModalRunning;
    WakeModalLoop();
}

void CFormUI::WakeModalLoop() {
    // The loop waits for the thread's messages: one wakes it to see the flag.
    if (msg_window_) platform::PostMessage(msg_window_->handle(), platform::kWmNull, 0, 0);
}

bool CFormUI::OnPreKeyDown(std::uint32_t key, std::uint32_t) {
    if (key != skin::kVkEscape) return false;
    // Escape in any window of the thread closes the running modal form.
    CFormUI* modal = FindModalForm();
    // Without a modal form, or with one that does not close on Escape, the key goes on to its
    // normal handling.
    if (!modal || !modal->close_on_escape_) return false;
    modal->CWindowWnd::Close();
    return true;
}

bool CFormUI::PreTranslateMessage(const platform::Message& msg) {
    if (msg.message == ShowModalFormMessage() && msg.hwnd != GetMessageWindow()) {
        if (msg.lparam == 1) {
            EnableWindow(false);
        } else {
            // Enabled again only when no modal form is left or this is the one in front. With A,
            // modal B and modal C, the end of C enables B, while A stays disabled because of B.
            CFormUI* modal = FindModalForm();
            if (!modal || modal == this) EnableWindow(true);
        }
    }
    return false;
}

void CFormUI::BringToFront() {
    if (!IsWindow()) return;
    if (IsMinimized()) Restore();
    ShowWindow(true);
    BringToTop();
}

void CFormUI::Hide() { ShowWindow(false); }

int CFormUI::ShowModal() {
    if (!IsWindow()) return -1;
    // One flag marks the form as modal for searches, the other keeps the loop going. The result
    // starts as 2, which stands when the window goes without EndModal.
    state_ |= kStateModal | kStateModalRunning;
    modal_result_ = 2;
    ShowWindow(true);
    if (bring_to_front_ == 1) BringToTop();
    skin::CWindowWnd* parent = GetParentWnd();
    bool disabled_parent = false;
    // A parent that was already disabled is left alone, so that this form does not enable later
    // what another one had disabled.
    if (parent && parent->IsWindow() && parent->IsWindowEnabled()) {
        parent->EnableWindow(false);
        disabled_parent = true;
    }
    OnModalBegin();
    std::weak_ptr<bool> alive = alive_;
    // alive is tested first, because state_ and IsWindow may not be touched once the form has been
    // deleted.
    platform::RunModalLoop([&] { return alive.expired() || !(state_ & kStateModalRunning) || !IsWindow(); },
                           [&](const platform::Message& m) { return !alive.expired() && PreTranslateMessage(m); });
    if (alive.expired()) return 2;
    state_ &= ~(kStateModal | kStateModalRunning);
    // Destruction is only posted, and the handler posts it once more, so this function and its
    // caller can still use the form.
    if (msg_window_) platform::PostMessage(msg_window_->handle(), platform::kWmUser, 2, 0);
    OnModalEnd();
    // The parent is enabled before the form is hidden; otherwise the system would find it disabled
    // and could bring another program's window to the front.
    if (disabled_parent && parent->IsWindow()) {
        parent->EnableWindow(true);
        parent->BringToTop();
    }
    Hide();
    return modal_result_;
}

int CFormUI::DoModal(skin::CWindowWnd* parent, const CDuiString& name) {
    if (!IsWindow() && !CreateForm(parent, name)) return -1;
    return ShowModal();
}

// True means that the call is queued, not that it has run: it is dropped without notice if the
// form's window goes first.
bool CFormUI::PostInvoke(CFormUI* form, std::function<void()> fn) {
    if (!form || !fn) return false;
    platform::WindowHandle hwnd = form->GetMessageWindow();
    if (!hwnd) return false;
    // Stored before the message is posted, since another thread may handle the message before
    // PostMessage returns. If posting fails the call is taken out again.
    std::uint64_t id = Pending().Add(hwnd, std::move(fn));
    if (!platform::PostMessage(hwnd, InvokeMessage(), static_cast<platform::WParam>(id), 0)) {
        Pending().Take(id);
        return false;
    }
    return true;
}

std::map<int, platform::WindowHandle>& WindowHandleMap() {
    static std::map<int, platform::WindowHandle> map;
    return map;
}

// Registering an id again replaces its handle.
void RegisterWindowHandle(int id, platform::WindowHandle hwnd) { WindowHandleMap()[id] = hwnd; }

platform::WindowHandle FindWindowHandleById(int id, const std::map<int, platform::WindowHandle>& map) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
}

int ShowMessageBox(const CDuiString& text, skin::CWindowWnd* parent, const CDuiString& title, int style) {
    // A running modal form takes the place of the given parent, so the box opens above it and
    // blocks it.
    if (CFormUI* modal = CFormUI::FindModalForm()) parent = modal;
    auto* box = new CMessageBox(title, style, 0);
    box->SetMessage(text);
    box->SetShowHtml(true);
    box->SetBringToFrontWhenModal(1);
    // Without a window there is no delayed destruction, so the box is deleted by hand here.
    if (!box->CreateForm(parent, title)) {
        delete box;
        return -1;
    }
    return box->ShowModal();
}

int ShowConfirmBox(const CDuiString& text, const CDuiString& title, const CDuiString& ok_text,
                   const CDuiString& cancel_text) {
    auto* box = new CMessageBox(title, MB_OKCANCEL, 1);
    box->SetMessage(text);
    box->SetCaptions(ok_text, cancel_text);
    box->SetShowHtml(true);
    // Created without a parent and, unlike ShowMessageBox, without a search for a running modal
    // form.
    if (!box->CreateForm(nullptr, title)) {
        delete box;
        return -1;
    }
    return box->ShowModal();
}
