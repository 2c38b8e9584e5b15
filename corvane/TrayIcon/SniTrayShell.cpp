/*
 * Shows the tray icon as a StatusNotifierItem on the D-Bus session bus and sends balloons to the
 * desktop's notification service. NotifyIcon takes the add, modify and delete requests, while Impl
 * keeps the current icon data, exports the item object, owns a bus name for it and registers that
 * name with the watcher. Hosts read the data back through GetProperty, and their clicks enter
 * through MethodCall, which posts them to the owner window as mouse messages. Registration and
 * clicks arrive as GLib callbacks, so they need a running main loop.
 */
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "TrayShell.h"
#include "common/LogTools.h"
#include "platform/names.h"
#include "platform/text.h"

namespace {

const char kItemPath[] = "/StatusNotifierItem";
const char kItemInterface[] = "org.kde.StatusNotifierItem";
// Serves as the watcher's bus name and also as its interface name in the registration call.
const char kWatcherName[] = "org.kde.StatusNotifierWatcher";
const char kWatcherPath[] = "/StatusNotifierWatcher";
const char kNotifyName[] = "org.freedesktop.Notifications";
const char kNotifyPath[] = "/org/freedesktop/Notifications";

// GDBus dispatches calls and property reads by this description. A property added here needs a
// branch in GetProperty, and the "ii" arguments of the click methods must match what MethodCall
// unpacks.
const char kItemXml[] =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

// Draws the program's icons: a round badge in the state's colour; frames of an animation
// carry a white dot that moves round the badge.
struct IconSpec {
    int id;
    std::uint32_t colour;
    int frame;   // -1: no dot
    // Frames in one turn of the dot. It is a divisor only when frame is 0 or more, so still icons
    // can leave it 0.
    int frames;
};
// The ids 147 to 153 must stay consecutive, because CTrayIcon::Init loads the LAN frames as 147 +
// i.
const IconSpec kIcons[] = {
    {128, 0x2b6fd6, -1, 0}, {130, 0xd93025, -1, 0}, {132, 0x1f9d55, -1, 0}, {134, 0x7d8b99, -1, 0},
    {135, 0x1899eb, 0, 2},  {136, 0x1899eb, 1, 2},  {147, 0xe0662b, 0, 7},  {148, 0xe0662b, 1, 7},
    {149, 0xe0662b, 2, 7},  {150, 0xe0662b, 3, 7},  {151, 0xe0662b, 4, 7},  {152, 0xe0662b, 5, 7},
    {153, 0xe0662b, 6, 7},
};

// Paints by testing each pixel's distance from the centre: beyond the radius it stays transparent,
// within the dot it is white, otherwise it takes the badge colour.
TrayIconImage DrawIcon(const IconSpec& spec) {
    const int n = 32;
    TrayIconImage img;
    img.id = spec.id;
    img.size = n;
    img.argb.assign(n * n * 4, 0);
    // For n = 32 the centre is 15.5 and the radius 15, which leaves a thin transparent margin at
    // the edges.
    const double c = (n - 1) / 2.0, r = n / 2.0 - 1;
    const double kPi = 3.14159265358979;
    double dx = 0, dy = 0;
    if (spec.frame >= 0) {
        // The angle starts at the top because y grows downwards. With 2 frames, frame 0 puts the
        // dot at y = 15.5 - 8.25 = 7.25 and frame 1 at 23.75.
        double a = 2 * kPi * spec.frame / spec.frames - kPi / 2;
        dx = c + std::cos(a) * r * 0.55;
        dy = c + std::sin(a) * r * 0.55;
    }
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            double d = std::hypot(x - c, y - c);
            if (d > r) continue;
            std::uint32_t rgb = spec.colour;
            if (spec.frame >= 0 && std::hypot(x - dx, y - dy) < r * 0.28) rgb = 0xffffff;
            std::uint8_t* p = &img.argb[(y * n + x) * 4];
            // Bytes go out as A, R, G, B whatever the machine's byte order, as IconPixmap
            // requires: 0x2b6fd6 becomes ff 2b 6f d6.
            p[0] = 0xff;
            p[1] = rgb >> 16 & 0xff;
            p[2] = rgb >> 8 & 0xff;
            p[3] = rgb & 0xff;
        }
    return img;
}

}  // namespace

// Draws the whole set on the first call and keeps it until the program ends, so the returned
// pointer stays valid and one id gives the same pointer each time. NotifyIcon relies on this when
// it compares icons by pointer. An id outside kIcons gives nullptr.
HICON LoadTrayIcon(int id) {
    static const std::map<int, TrayIconImage> icons = [] {
        std::map<int, TrayIconImage> m;
        for (const IconSpec& s : kIcons) m[s.id] = DrawIcon(s);
        return m;
    }();
    auto it = icons.find(id);
    return it == icons.end() ? nullptr : &it->second;
}

// Makes text literal for readers that accept markup: "a<b" becomes "a&lt;b". GLib allocates the
// escaped copy, which has to be released with g_free.
std::string EscapeNotifyMarkup(const std::wstring& text) {
    std::string utf8 = platform::WideToUtf8(text);
    gchar* escaped = g_markup_escape_text(utf8.c_str(), static_cast<gssize>(utf8.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

// Bus state of one tray icon. The connection and the watch on the watcher outlive Delete, so a
// later Add only exports the object and takes a new name.
struct SniTrayShell::Impl {
    GDBusConnection* conn = nullptr;
    // Passed to the asynchronous calls, so that the destructor can cancel those still pending.
    GCancellable* cancel = g_cancellable_new();
    GDBusNodeInfo* node = nullptr;
    guint watch_id = 0, own_id = 0, reg_id = 0;
    std::string name;
    int serial = 0;
    // name_acquired and registered restart at false with each removal; registered means the
    // request was sent, not that the watcher accepted it.
    bool name_acquired = false, registered = false;
    int watcher = 0;  // 0 not known yet, 1 on the bus, 2 absent
    bool no_bus_logged = false, no_watcher_logged = false, notify_failed_logged = false;
    NotifyIconData data;
    int cursor_x = 0, cursor_y = 0;
    // Id the notification service gave the last balloon, 0 before the first. Sent with the next
    // one, it makes that balloon replace the old one.
    guint32 last_balloon = 0;

    // Opens the session bus once. After a failure conn stays null, so the next Add tries again,
    // but the failure is logged only once.
    bool Connect() {
        if (conn) return true;
        GError* err = nullptr;
        conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!conn) {
            if (!no_bus_logged)
                LogTools::WriteLogA("托盘: 没有会话总线, %s", err ? err->message : "");
            no_bus_logged = true;
            g_clear_error(&err);
            return false;
        }
        node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
        // GLib reports the watcher's presence or absence soon after this call, which moves watcher
        // away from 0 and lets TryRegister decide.
        watch_id = g_bus_watch_name_on_connection(conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &WatcherAppeared,
                                                  &WatcherVanished, this, nullptr);
        return true;
    }

    // Broadcasts a change signal and does nothing while no item is exported. The signals used here
    // carry no value, so the new data must be stored before the call for hosts to read it.
    void Emit(const char* signal, GVariant* args = nullptr) {
        if (!conn || !reg_id) return;
        g_dbus_connection_emit_signal(conn, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
    }

    // Called from the name and watcher callbacks, which may come in either order; the last one to
    // complete the conditions sends the request. An absent watcher is not an error:
    // WatcherAppeared calls here again.
    void TryRegister() {
        if (!reg_id || !name_acquired || registered || watcher == 0) return;
        if (watcher == 2) {
            if (!no_watcher_logged) LogTools::WriteLogA("托盘: 没有StatusNotifierWatcher, 出现后再注册");
            no_watcher_logged = true;
            return;
        }
        g_dbus_connection_call(conn, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
                               &Registered, nullptr);
        // Set at once rather than on the reply, so that another callback in the meantime does not
        // register the item twice.
        registered = true;
    }

    // Exports the object first and then asks for the name, so a host that sees the name finds the
    // object behind it. True means exported; registration with the watcher follows later from the
    // callbacks.
    bool Add() {
        if (reg_id) return true;
        if (!Connect()) return false;
        static const GDBusInterfaceVTable vtable = {&MethodCall, &GetProperty, nullptr, {}};
        GError* err = nullptr;
        reg_id = g_dbus_connection_register_object(conn, kItemPath, node->interfaces[0], &vtable, this, nullptr, &err);
        if (!reg_id) {
            LogTools::WriteLogA("托盘: 导出StatusNotifierItem失败, %s", err ? err->message : "");
            g_clear_error(&err);
            return false;
        }
        // Process id and serial keep the name unique. In process 4321 the first item ends in
        // -4321-1, and one added again after Delete ends in -4321-2.
        name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        name_acquired = false;
        own_id = g_bus_own_name_on_connection(conn, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &NameAcquired,
                                              &NameLost, this, nullptr);
        return true;
    }

    // Works on a partly added or already removed item, since each id is tested and then zeroed.
    // Clearing both flags makes the next Add register afresh.
    void Delete() {
        if (own_id) g_bus_unown_name(own_id);
        own_id = 0;
        name_acquired = false;
        registered = false;
        if (reg_id) g_dbus_connection_unregister_object(conn, reg_id);
        reg_id = 0;
    }

    // Needs no watcher, because balloons go to a separate service. The flags are compared as a
    // whole value, so a combination of flags gets no icon name.
    void Balloon(const NotifyIconData& d) {
        const char* icon = d.dwInfoFlags == NIIF_WARNING ? "dialog-warning"
                           : d.dwInfoFlags == NIIF_ERROR ? "dialog-error"
                           : d.dwInfoFlags == NIIF_INFO  ? "dialog-information"
                                                         : "";
        // Both stay empty; g_variant_new takes over their contents, so they need no clearing here.
        GVariantBuilder actions, hints;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // The summary is plain text; the body may be read as markup.
        g_dbus_connection_call(conn, kNotifyName, kNotifyPath, kNotifyName, "Notify",
                               g_variant_new("(susssasa{sv}i)", CORVANE_EXE_NAME, last_balloon, icon,
                                             platform::WideToUtf8(d.szInfoTitle).c_str(),
                                             EscapeNotifyMarkup(d.szInfo).c_str(), &actions, &hints, -1),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel, &Notified, this);
    }

    // Returns one image, or an empty array when no icon is set. A 32 pixel icon is 32 * 32 * 4 =
    // 4096 bytes, already in the order the protocol wants.
    GVariant* Pixmaps() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
        if (HICON icon = data.hIcon) {
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(), icon->argb.size(), 1);
            g_variant_builder_add(&b, "(ii@ay)", icon->size, icon->size, bytes);
        }
        return g_variant_builder_end(&b);
    }

    // Gets no user pointer, as it only logs. A cancelled call stays silent because that is the
    // normal course at shutdown.
    static void Registered(GObject* source, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        if (reply) g_variant_unref(reply);
        if (err) {
            if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                LogTools::WriteLogA("托盘: 注册StatusNotifierItem失败, %s", err->message);
            g_error_free(err);
        }
    }
    // Runs when the service answers. After the destructor's cancel the finish call reports a
    // cancelled error, and then user must not be touched because the Impl may be gone.
    static void Notified(GObject* source, GAsyncResult* res, gpointer user) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        if (reply) {
            g_variant_get(reply, "(u)", &static_cast<Impl*>(user)->last_balloon);
            g_variant_unref(reply);
        }
        if (err) {
            if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                Impl* self = static_cast<Impl*>(user);
                if (!self->notify_failed_logged) LogTools::WriteLogA("托盘: 发送气泡通知失败, %s", err->message);
                self->notify_failed_logged = true;
            }
            g_error_free(err);
        }
    }
    static void WatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer user) {
        Impl* self = static_cast<Impl*>(user);
        self->watcher = 1;
        self->no_watcher_logged = false;
        self->TryRegister();
    }
    // A new watcher knows nothing of this item, so registered is cleared and WatcherAppeared can
    // send the request again.
    static void WatcherVanished(GDBusConnection*, const gchar*, gpointer user) {
        Impl* self = static_cast<Impl*>(user);
        self->watcher = 2;
        self->registered = false;
        self->TryRegister();
    }
    static void NameAcquired(GDBusConnection*, const gchar*, gpointer user) {
        Impl* self = static_cast<Impl*>(user);
        self->name_acquired = true;
        self->TryRegister();
    }
    static void NameLost(GDBusConnection*, const gchar* name, gpointer user) {
        LogTools::WriteLogA("托盘: 总线名称%s不可用", name);
    }
    // Translates host calls into the mouse messages that CTrayIcon::OnTrayMessage expects. Scroll
    // has no counterpart, so it is only answered.
    static void MethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
        Impl* self = static_cast<Impl*>(user);
        std::uint32_t mouse = 0;
        if (g_str_equal(method, "Activate")) mouse = WM_LBUTTONDOWN;
        else if (g_str_equal(method, "ContextMenu")) mouse = WM_RBUTTONUP;
        else if (g_str_equal(method, "SecondaryActivate")) mouse = WM_MBUTTONUP;
        if (mouse) {
            // Stored before the message is posted, so that GetCursorPos gives the click position
            // once the window handles it.
            g_variant_get(params, "(ii)", &self->cursor_x, &self->cursor_y);
            platform::PostMessage(self->data.hWnd, self->data.uCallbackMessage, self->data.uID,
                                  static_cast<platform::LParam>(mouse));
        }
        // The host waits for a reply to its call, so one is sent for ignored methods too. The
        // posted message is handled later and does not delay it.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // Builds the value from the current data on each read. Each property in kItemXml has a branch
    // here.
    static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                                 GError**, gpointer user) {
        Impl* self = static_cast<Impl*>(user);
        if (g_str_equal(prop, "Category")) return g_variant_new_string("ApplicationStatus");
        if (g_str_equal(prop, "Id") || g_str_equal(prop, "Title")) return g_variant_new_string(CORVANE_EXE_NAME);
        if (g_str_equal(prop, "Status")) return g_variant_new_string("Active");
        if (g_str_equal(prop, "WindowId")) return g_variant_new_int32(0);
        // An empty name makes hosts fall back to IconPixmap.
        if (g_str_equal(prop, "IconName")) return g_variant_new_string("");
        if (g_str_equal(prop, "IconPixmap")) return self->Pixmaps();
        // The program opens its own menu on ContextMenu, so the item is not declared as a menu and
        // the path below leads to no exported object.
        if (g_str_equal(prop, "ItemIsMenu")) return g_variant_new_boolean(FALSE);
        if (g_str_equal(prop, "Menu")) return g_variant_new_object_path("/NO_DBUSMENU");
        if (g_str_equal(prop, "ToolTip")) {
            GVariantBuilder none;
            g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
            // The exe name is the tooltip's title. The tip goes in the description, which may be
            // read as markup and is therefore escaped.
            return g_variant_new("(sa(iiay)ss)", "", &none, CORVANE_EXE_NAME,
                                 EscapeNotifyMarkup(self->data.szTip).c_str());
        }
        return nullptr;
    }
};

SniTrayShell::SniTrayShell() : impl_(std::make_unique<Impl>()) {}

// Cancels first, so that late replies do not use this Impl, then withdraws the item and the watch
// while the connection is still held.
SniTrayShell::~SniTrayShell() {
    g_cancellable_cancel(impl_->cancel);
    g_object_unref(impl_->cancel);
    impl_->Delete();
    if (impl_->watch_id) g_bus_unwatch_name(impl_->watch_id);
    if (impl_->node) g_dbus_node_info_unref(impl_->node);
    if (impl_->conn) {
        // Sends what is still queued before the reference is dropped.
        g_dbus_connection_flush_sync(impl_->conn, nullptr, nullptr);
        g_object_unref(impl_->conn);
    }
}

// Adding stores the full data, whereas modifying takes over only the fields named in uFlags.
// Modify and delete fail while no item is exported.
bool SniTrayShell::NotifyIcon(std::uint32_t op, const NotifyIconData& d) {
    Impl& s = *impl_;
    switch (op) {
    case NIM_ADD:
        // Stored before the export, so that the first property reads already see the new icon and
        // tip.
        s.data = d;
        return s.Add();
    case NIM_DELETE:
        if (!s.reg_id) return false;
        s.Delete();
        return true;
    case NIM_SETVERSION:
        return s.reg_id != 0;
    case NIM_MODIFY:
        break;
    default:
        return false;
    }
    if (!s.reg_id) return false;
    if ((d.uFlags & NIF_MESSAGE)) {
        s.data.hWnd = d.hWnd;
        s.data.uCallbackMessage = d.uCallbackMessage;
    }
    // Only changes are signalled: an animation of one frame wakes no host.
    if ((d.uFlags & NIF_ICON) && d.hIcon != s.data.hIcon) {
        s.data.hIcon = d.hIcon;
        s.Emit("NewIcon");
    }
    if ((d.uFlags & NIF_TIP) && d.szTip != s.data.szTip) {
        s.data.szTip = d.szTip;
        s.Emit("NewToolTip");
    }
    // The balloon is sent straight from d and is not kept in data.
    if (d.uFlags & NIF_INFO) s.Balloon(d);
    return true;
}

// Gives the coordinates of the last click a host reported, not the live pointer; 0, 0 before the
// first.
void SniTrayShell::GetCursorPos(int& x, int& y) {
    x = impl_->cursor_x;
    y = impl_->cursor_y;
}

namespace {
// One slot for the whole program, shared by TrayShell and SetTrayShell.
std::shared_ptr<ITrayShell>& ShellSlot() {
    static std::shared_ptr<ITrayShell> shell;
    return shell;
}
}  // namespace

// Creates the D-Bus shell on first use, unless SetTrayShell has put another one in the slot
// before.
ITrayShell& TrayShell() {
    auto& slot = ShellSlot();
    if (!slot) slot = std::make_shared<SniTrayShell>();
    return *slot;
}

// The slot gives up its old shell, so references from earlier TrayShell calls must not be used
// afterwards. With a null pointer, the next TrayShell call creates a new default.
void SetTrayShell(std::shared_ptr<ITrayShell> shell) { ShellSlot() = std::move(shell); }
