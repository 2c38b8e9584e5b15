#pragma once
// One icon in the notification area on behalf of an owner window: adds and removes it, changes
// its image, tooltip and balloon, cycles frames as an animation and adds the icon again when
// the notification area comes back. A hidden helper window takes the animation timer and the
// "TaskbarCreated" message; clicks go to the owner as "CORVANE_WM_TRAY_MESSAGE".
#include <cstdint>
#include <string>
#include <vector>

#include "TrayShell.h"
#include "platform/message_loop.h"

class CTrayNotifyIcon : public platform::Window {
public:
    static constexpr std::uint32_t kIconId = 2066;
    static constexpr std::size_t kMaxTip = 127, kMaxInfo = 255, kMaxInfoTitle = 63;
    static constexpr std::uint32_t kBalloonTimeout = 1000;

    // The registered messages; both names are registered once for the process.
    static std::uint32_t TrayMessage();
    static std::uint32_t TaskbarCreatedMessage();

    CTrayNotifyIcon();
    ~CTrayNotifyIcon() override;

    // Non-zero when the icon was added.
    int Create(platform::WindowHandle* owner, const std::wstring& tip, HICON icon);
    int SetTooltipText(const std::wstring& text);
    int ShowBalloon(int type, const std::wstring& text, const std::wstring& title);
    int SetIcon(int resource_id);
    // Shows the first frame, then one frame per interval. The handles stay the caller's.
    int SetIconAnimation(const HICON* frames, int count, std::uint32_t interval_ms);
    void StartAnimation(const HICON* frames, int count, std::uint32_t interval_ms);
    void StopAnimation();
    void NextAnimationFrame();
    int OnTaskbarCreated();
    // The icon is deleted when shown; true when it was.
    bool Delete();
    // Adds the icon again with the record as it stands.
    bool Add();
    // Sets the record's icon now (no animation change); the update's result.
    bool ModifyIcon(HICON icon);

    bool IsShown() const { return m_bShown; }
    bool IsAnimating() const { return m_nTimerId != 0; }
    const NotifyIconData& Record() const { return m_nid; }

protected:
    bool ProcessWindowMessage(platform::WindowHandle hwnd, std::uint32_t message, platform::WParam wparam,
                              platform::LParam lparam, platform::LResult& result) override;

private:
    bool Notify(std::uint32_t op, std::uint32_t flags);

    NotifyIconData m_nid;
    bool m_bShown = false;
    platform::WindowHandle* m_pOwner = nullptr;
    std::vector<HICON> m_frames;
    std::uintptr_t m_nTimerId = 0;
    std::size_t m_nFrame = 0;
};
