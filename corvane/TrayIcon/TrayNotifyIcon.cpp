/*
 * Keeps one notification area icon by editing a single record and sending it to TrayShell() with
 * flags that name the changed fields. Create must come first: it makes the helper window, fills
 * the record and adds the icon. The outcome of that add, kept in m_bShown, gates the tooltip,
 * balloon and icon setters. Animation runs on a timer of the helper window, whose ticks reach
 * NextAnimationFrame through ProcessWindowMessage.
 */
#include "TrayNotifyIcon.h"

#include "common/LogTools.h"

std::uint32_t CTrayNotifyIcon::TrayMessage() {
    static const std::uint32_t msg = platform::RegisterWindowMessage("CORVANE_WM_TRAY_MESSAGE");
    return msg;
}

std::uint32_t CTrayNotifyIcon::TaskbarCreatedMessage() {
    static const std::uint32_t msg = platform::RegisterWindowMessage("TaskbarCreated");
    return msg;
}

CTrayNotifyIcon::CTrayNotifyIcon() = default;

CTrayNotifyIcon::~CTrayNotifyIcon() {
    Delete();
    if (IsAlive()) Destroy();  // its kWmDestroy stops the animation
    // Covers the case where no helper window was alive, so no kWmDestroy came to clear the frames.
    StopAnimation();
}

bool CTrayNotifyIcon::Notify(std::uint32_t op, std::uint32_t flags) {
    m_nid.uFlags = flags;
    return TrayShell().NotifyIcon(op, m_nid);
}

int CTrayNotifyIcon::Create(platform::WindowHandle* owner, const std::wstring& tip, HICON icon) {
    // The helper window is made once and kept, even if the add below fails, so a later Create can
    // use it again.
    if (!IsAlive() && !platform::Window::Create(nullptr, 0, "CTrayNotifyIcon Helper Window")) return 0;
    m_pOwner = owner;
    // The handle is read from *owner at this moment and not again, so a new owner window needs
    // another Create.
    m_nid.hWnd = owner ? *owner : nullptr;
    m_nid.uCallbackMessage = TrayMessage();
    m_nid.uID = kIconId;
    m_nid.hIcon = icon;
    m_nid.szTip = tip.substr(0, kMaxTip);
    m_bShown = Notify(NIM_ADD, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    if (m_bShown) {
        m_nid.uVersion = 3;
        Notify(NIM_SETVERSION, 0);
    }
    return m_bShown ? 1 : 0;
}

int CTrayNotifyIcon::SetTooltipText(const std::wstring& text) {
    if (!m_bShown) return 0;
    m_nid.szTip = text.substr(0, kMaxTip);
    return Notify(NIM_MODIFY, NIF_TIP) ? 1 : 0;
}

int CTrayNotifyIcon::ShowBalloon(int type, const std::wstring& text, const std::wstring& title) {
    if (!m_bShown) return 0;
    m_nid.szInfo = text.substr(0, kMaxInfo);
    m_nid.szInfoTitle = title.substr(0, kMaxInfoTitle);
    m_nid.uTimeout = kBalloonTimeout;
    std::uint32_t flags = NIF_INFO;
    // The cases map the caller's own numbering onto the NIIF flags, which count differently: type
    // 0 is a warning, whose flag is 2. An unlisted type keeps the flag of the balloon before.
    switch (type) {
    case 0: m_nid.dwInfoFlags = NIIF_WARNING; break;
    case 1: m_nid.dwInfoFlags = NIIF_ERROR; break;
    case 2: m_nid.dwInfoFlags = NIIF_INFO; break;
    case 3: m_nid.dwInfoFlags = NIIF_NONE; break;
    case 4:
        m_nid.dwInfoFlags = NIIF_USER;
        flags |= NIF_ICON;
        m_nid.hIcon = nullptr;
        break;
    default: break;
    }
    return Notify(NIM_MODIFY, flags) ? 1 : 0;
}

bool CTrayNotifyIcon::ModifyIcon(HICON icon) {
    m_nid.hIcon = icon;
    return Notify(NIM_MODIFY, NIF_ICON);
}

int CTrayNotifyIcon::SetIcon(int resource_id) {
    HICON icon = LoadTrayIcon(resource_id);
    if (!m_bShown) return 0;
    // A running animation would paint its next frame over the new icon at the next tick.
    StopAnimation();
    return ModifyIcon(icon) ? 1 : 0;
}

int CTrayNotifyIcon::SetIconAnimation(const HICON* frames, int count, std::uint32_t interval_ms) {
    if (!m_bShown || count <= 0) return 0;
    StopAnimation();
    if (!ModifyIcon(frames[0])) return 0;
    StartAnimation(frames, count, interval_ms);
    return 1;
}

void CTrayNotifyIcon::StartAnimation(const HICON* frames, int count, std::uint32_t interval_ms) {
    StopAnimation();
    // The handles are copied, so the caller's array may go away, but the images must outlive the
    // animation.
    m_frames.assign(frames, frames + count);
    m_nTimerId = platform::SetTimer(handle(), kIconId, interval_ms);
}

void CTrayNotifyIcon::StopAnimation() {
    if (m_nTimerId) {
        if (IsAlive()) platform::KillTimer(handle(), m_nTimerId);
        m_nTimerId = 0;
    }
    // With the frames gone, a timer message still in the queue finds nothing to show.
    m_frames.clear();
    m_nFrame = 0;
}

void CTrayNotifyIcon::NextAnimationFrame() {
    if (m_frames.empty()) return;
    // Frame 0 is already on show when SetIconAnimation starts the timer, so the first tick shows
    // frame 1; with 7 frames, index 6 goes back to 0.
    m_nFrame = (m_nFrame + 1) % m_frames.size();
    ModifyIcon(m_frames[m_nFrame]);
}

bool CTrayNotifyIcon::Delete() {
    if (!m_bShown) return false;
    Notify(NIM_DELETE, 0);
    m_bShown = false;
    return true;
}

bool CTrayNotifyIcon::Add() {
    m_bShown = Notify(NIM_ADD, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    return m_bShown;
}

int CTrayNotifyIcon::OnTaskbarCreated() {
    // Clears m_bShown, so the flag then tells only whether the new add worked.
    Delete();
    Add();
    return 0;
}

bool CTrayNotifyIcon::ProcessWindowMessage(platform::WindowHandle, std::uint32_t message, platform::WParam wparam,
                                           platform::LParam, platform::LResult& result) {
    result = 0;
    if (message == TaskbarCreatedMessage()) {
        LogTools::WriteZOzadaLog("CTrayNotifyIcon::ProcessWindowMessage wm_TaskbarCreated调用", LogTools::LEVEL_WARN,
                                 LOG_TYPE_COMMON);
        OnTaskbarCreated();
        return true;
    }
    if (message == platform::kWmTimer) {
        // The timer shares its number with the icon; a timer with another number is left
        // unhandled.
        if (wparam != kIconId) return false;
        if (!m_frames.empty()) NextAnimationFrame();
        return true;
    }
    if (message == platform::kWmDestroy) {
        StopAnimation();
        return true;
    }
    return false;
}
