#pragma once
// The notification area as the tray icon sees it: one record per icon, added, changed and
// deleted as a whole. SniTrayShell puts the record on the session bus as a
// StatusNotifierItem and its balloons as desktop notifications; tests put in their own shell.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/message_loop.h"

// An icon of the program: a square ARGB32 pixmap (bytes in network order, as the bus wants).
struct TrayIconImage {
    int id = 0;
    int size = 0;
    std::vector<std::uint8_t> argb;
};
using HICON = const TrayIconImage*;

// The program's own icon with the resource identifier (shared, never freed); null when unknown.
HICON LoadTrayIcon(int id);

enum : std::uint32_t { NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2, NIM_SETVERSION = 4 };
enum : std::uint32_t { NIF_MESSAGE = 0x1, NIF_ICON = 0x2, NIF_TIP = 0x4, NIF_INFO = 0x10 };
enum : std::uint32_t { NIIF_NONE = 0, NIIF_INFO = 1, NIIF_WARNING = 2, NIIF_ERROR = 3, NIIF_USER = 4 };

struct NotifyIconData {
    std::uint32_t uFlags = 0;
    platform::WindowHandle hWnd = nullptr;
    std::uint32_t uID = 0;
    std::uint32_t uCallbackMessage = 0;
    HICON hIcon = nullptr;
    std::wstring szTip;
    std::wstring szInfo;
    std::wstring szInfoTitle;
    std::uint32_t uTimeout = 0;
    std::uint32_t uVersion = 0;
    std::uint32_t dwInfoFlags = 0;
};

class ITrayShell {
public:
    virtual ~ITrayShell() = default;
    // Applies the record's flagged fields; false when the notification area refuses.
    virtual bool NotifyIcon(std::uint32_t op, const NotifyIconData& data) = 0;
    // Where the pointer was at the last click on the icon (screen coordinates).
    virtual void GetCursorPos(int& x, int& y) = 0;
};

// Mouse messages a click on the icon posts to the record's window.
enum : std::uint32_t { WM_LBUTTONDOWN = 0x0201, WM_RBUTTONUP = 0x0205, WM_MBUTTONUP = 0x0208 };

// The process's shell: the StatusNotifierItem on the session bus unless a test set another.
ITrayShell& TrayShell();
void SetTrayShell(std::shared_ptr<ITrayShell> shell);

// Text for a notification body or a tooltip, which the desktop may read as markup.
std::string EscapeNotifyMarkup(const std::wstring& text);

// StatusNotifierItem on the session bus (GDBus, on the calling thread's GLib context, which
// the UI message loop runs). Added, the item owns the name "org.kde.StatusNotifierItem-<pid>-<n>"
// and registers with org.kde.StatusNotifierWatcher, now or whenever a watcher appears (again):
// the item stays on the bus meanwhile, so it comes back as it was. Clicks post the record's callback
// message to its window: Activate as left press, ContextMenu as right release,
// SecondaryActivate as middle release. Balloons go to org.freedesktop.Notifications, each
// replacing the one before.
class SniTrayShell : public ITrayShell {
public:
    SniTrayShell();
    ~SniTrayShell() override;
    bool NotifyIcon(std::uint32_t op, const NotifyIconData& data) override;
    void GetCursorPos(int& x, int& y) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
