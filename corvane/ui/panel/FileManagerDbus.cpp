/*
 * Builds a snapshot of the file manager from two sources: D-Bus properties give the folders shown
 * and the selected items, X11 properties give frames, stacking and focus. MakeDesktopProvider
 * creates the two D-Bus proxies, and Read joins their cached properties with live X11 queries. The
 * order matters: locations identify which X windows belong to the file manager, and the selection
 * is checked against the active window found among them. When the file manager is not running, the
 * state comes back empty.
 */
#include "corvane/ui/panel/FileManagerDbus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <map>
#include <vector>

#include "common/LogTools.h"
#include "platform/text.h"

namespace file_manager {
namespace {

struct ObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
using ProxyPtr = std::unique_ptr<GDBusProxy, ObjectUnref>;

// Owns one reference to a GVariant, or null when the proxy has no such property cached. Copying is
// deleted because two owners would release the same reference twice.
struct VariantRef {
    GVariant* v;
    explicit VariantRef(GVariant* value) : v(value) {}
    ~VariantRef() {
        if (v) g_variant_unref(v);
    }
    VariantRef(const VariantRef&) = delete;
    VariantRef& operator=(const VariantRef&) = delete;
};

// Xlib allocates the property data, so it has to go back through XFree and not through delete.
struct XFreeDeleter {
    void operator()(unsigned char* p) const {
        if (p) XFree(p);
    }
};

// The values of a window property of `type` and format 32 (Xlib hands them out as longs).
std::vector<unsigned long> CardinalProperty(Display* dpy, Window w, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False, type, &actual, &format, &count,
                           &after, &data) != Success)
        return values;
    std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
    // The call also succeeds when the property is absent or has another type, so type and format
    // are checked before the data is read as longs.
    if (data && format == 32 && actual == type) {
        auto* longs = reinterpret_cast<unsigned long*>(data);
        values.assign(longs, longs + count);
    }
    return values;
}

std::string StringProperty(Display* dpy, Window w, const char* name) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False, AnyPropertyType, &actual, &format,
                           &count, &after, &data) != Success)
        return std::string();
    std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
    return data && format == 8 ? std::string(reinterpret_cast<char*>(data), count) : std::string();
}

// A window that lists several locations is represented by the first. The format borrows the string
// from the variant, and the return value copies it before the caller releases that variant.
std::string FirstUri(GVariant* uris) {
    if (!uris || g_variant_n_children(uris) == 0) return std::string();
    const gchar* first = nullptr;
    g_variant_get_child(uris, 0, "&s", &first);
    return first ? first : "";
}

class DesktopProvider : public FileManagerProvider {
public:
    // The selection proxy may be null, which ReadSelection checks for; the windows proxy must not
    // be, since Read uses it unchecked.
    DesktopProvider(GdkDisplay* display, ProxyPtr windows, ProxyPtr selection)
        : display_(display), windows_(std::move(windows)), selection_(std::move(selection)) {}

    std::string Describe() const override { return "org.freedesktop.FileManager1 with EWMH on X11"; }

    FileManagerState Read() override {
        FileManagerState state;
        // Null while nobody owns the bus name, that is, while no file manager runs. Otherwise it
        // is the unique connection name, which ReadWindows compares with the name GTK windows
        // carry as a property.
        gchar* owner = g_dbus_proxy_get_name_owner(windows_.get());
        if (!owner) return state;
        const std::string bus_name = owner;
        g_free(owner);
        // Locations by X id (Ubuntu's file manager) or by the window's object path.
        std::map<unsigned long, std::string> by_xid;
        std::map<std::string, std::string> by_object;
        VariantRef xids(g_dbus_proxy_get_cached_property(windows_.get(), "XUbuntuOpenLocationsXids"));
        // The type is checked first because iterating with a format that does not match the
        // variant is a programming error in GLib.
        if (xids.v && g_variant_is_of_type(xids.v, G_VARIANT_TYPE("a{uas}"))) {
            GVariantIter it;
            g_variant_iter_init(&it, xids.v);
            guint32 xid = 0;
            GVariant* uris = nullptr;
            // The array comes out as a new reference and is released in each pass.
            while (g_variant_iter_next(&it, "{u@as}", &xid, &uris)) {
                by_xid[xid] = FirstUri(uris);
                g_variant_unref(uris);
            }
        }
        VariantRef paths(g_dbus_proxy_get_cached_property(windows_.get(), "OpenWindowsWithLocations"));
        if (paths.v && g_variant_is_of_type(paths.v, G_VARIANT_TYPE("a{sas}"))) {
            GVariantIter it;
            g_variant_iter_init(&it, paths.v);
            const gchar* object = nullptr;
            GVariant* uris = nullptr;
            // The object path is borrowed from the variant, while the array is a new reference to
            // release.
            while (g_variant_iter_next(&it, "{&s@as}", &object, &uris)) {
                by_object[object] = FirstUri(uris);
                g_variant_unref(uris);
            }
        }
        if (by_xid.empty() && by_object.empty()) return state;
        ReadWindows(bus_name, by_xid, by_object, &state);
        ReadSelection(&state);
        return state;
    }

private:
    void ReadWindows(const std::string& bus_name, const std::map<unsigned long, std::string>& by_xid,
                     const std::map<std::string, std::string>& by_object, FileManagerState* state) {
        Display* dpy = gdk_x11_display_get_xdisplay(display_);
        const Window root = DefaultRootWindow(dpy);
        // A window may go away while it is read.
        gdk_x11_display_error_trap_push(display_);
        std::vector<unsigned long> area = CardinalProperty(dpy, root, "_NET_WORKAREA", XA_CARDINAL);
        // The property repeats x, y, width and height for each desktop; the first four values are
        // used.
        if (area.size() >= 4)
            state->work_area = {static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
                                static_cast<int>(area[3])};
        else
            state->work_area = {0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
        // Bottom to top; without a window manager the root's children are the top-level windows.
        std::vector<unsigned long> clients = CardinalProperty(dpy, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
        if (clients.empty()) {
            Window root_ret = 0, parent_ret = 0, *children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(dpy, root, &root_ret, &parent_ret, &children, &count) && children) {
                clients.assign(children, children + count);
                XFree(children);
            }
        }
        const Atom hidden = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
        std::uint64_t topmost = 0;
        for (unsigned long w : clients) {
            std::string uri;
            auto x = by_xid.find(w);
            if (x != by_xid.end()) {
                uri = x->second;
            } else {
                // Object paths are unique only within one bus connection, so the window must
                // belong to the file manager's connection before its path is looked up. Without
                // this, another GTK program's window with the same path would match.
                if (StringProperty(dpy, w, "_GTK_UNIQUE_BUS_NAME") != bus_name) continue;
                auto o = by_object.find(StringProperty(dpy, w, "_GTK_WINDOW_OBJECT_PATH"));
                if (o == by_object.end()) continue;
                uri = o->second;
            }
            XWindowAttributes attrs{};
            // Fails when the window has gone since the list was read; it is then left out.
            if (!XGetWindowAttributes(dpy, w, &attrs)) continue;
            int sx = 0, sy = 0;
            Window child = 0;
            // The position in the attributes is relative to the parent, which may be a window
            // manager's frame, so the window's origin is translated to root coordinates.
            XTranslateCoordinates(dpy, w, root, 0, 0, &sx, &sy, &child);
            FileManagerWindow fm;
            fm.id = w;
            fm.folder = LocalPathOfUri(uri);
            ScreenRect r{sx, sy, attrs.width, attrs.height};
            // Client-side shadows lie inside the window; a manager's frame lies around it.
            std::vector<unsigned long> gtk = CardinalProperty(dpy, w, "_GTK_FRAME_EXTENTS", XA_CARDINAL);
            // The extents come as left, right, top, bottom. A window at 100,100 of 800x600 with
            // extents 26, 26, 23, 29 shrinks to 126,123 and 748x548.
            if (gtk.size() == 4) r = {r.x + int(gtk[0]), r.y + int(gtk[2]), r.width - int(gtk[0] + gtk[1]),
                                      r.height - int(gtk[2] + gtk[3])};
            std::vector<unsigned long> wm = CardinalProperty(dpy, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
            // Same order, but growing outward: 100,100 of 800x600 with extents 1, 1, 30, 1 becomes
            // 99,70 and 802x631.
            if (wm.size() == 4) r = {r.x - int(wm[0]), r.y - int(wm[2]), r.width + int(wm[0] + wm[1]),
                                     r.height + int(wm[2] + wm[3])};
            fm.frame = r;
            std::vector<unsigned long> wm_state = CardinalProperty(dpy, w, "_NET_WM_STATE", XA_ATOM);
            // Not viewable covers a window that is unmapped or has an unmapped ancestor. The
            // hidden state is checked as well because a window manager may keep a minimized window
            // mapped.
            fm.minimized = attrs.map_state != IsViewable;
            for (unsigned long a : wm_state) fm.minimized = fm.minimized || a == hidden;
            // The list runs from bottom to top, so the last window that is not minimized wins.
            if (!fm.minimized) topmost = fm.id;
            state->windows.push_back(std::move(fm));
        }
        std::vector<unsigned long> active = CardinalProperty(dpy, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
        // The active window may belong to any program; its id then matches none of the collected
        // windows, and ReadSelection leaves the selection unknown.
        const bool has_manager = !CardinalProperty(dpy, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
        // Without a window manager nobody tracks the focus: the topmost file-manager window counts.
        state->active = has_manager ? (active.empty() ? 0 : active[0]) : topmost;
        gdk_x11_display_error_trap_pop_ignored(display_);
    }

    void ReadSelection(FileManagerState* state) {
        const FileManagerWindow* active = nullptr;
        for (const FileManagerWindow& w : state->windows)
            if (w.id == state->active) active = &w;
        // Returning here leaves selection_known false, which differs from a known selection with
        // no items.
        if (!active || !selection_) return;
        VariantRef uris(g_dbus_proxy_get_cached_property(selection_.get(), "SelectedUris"));
        if (!uris.v || !g_variant_is_of_type(uris.v, G_VARIANT_TYPE_STRING_ARRAY)) return;
        state->selection_known = true;
        GVariantIter it;
        g_variant_iter_init(&it, uris.v);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(&it, "&s", &uri)) {
            SelectedItem item;
            item.path = LocalPathOfUri(uri);
            // A selection in another window or a virtual item does not count.
            std::wstring parent = item.path.substr(0, item.path.rfind(L'/'));
            std::wstring folder = active->folder;
            while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
            // With the folder /data/a, the item /data/a/x.txt is kept and /data/b/y.txt is
            // skipped. An empty path means the URI has no local file.
            if (item.path.empty() || parent != folder) continue;
            // The test follows symbolic links, so a link to a directory counts as a folder.
            item.is_folder = g_file_test(platform::WideToUtf8(item.path).c_str(), G_FILE_TEST_IS_DIR);
            state->selection.push_back(std::move(item));
        }
    }

    // Borrowed from GDK, so no reference is released here, unlike the two proxies.
    GdkDisplay* display_;
    ProxyPtr windows_;
    ProxyPtr selection_;
};

// Creation blocks until the properties are loaded; afterwards change signals keep the cache
// current, which needs a running main loop. It also succeeds when nobody owns the name, so null
// means a real error and not an absent file manager.
ProxyPtr MakeProxy(GDBusConnection* bus, const char* path, const char* interface) {
    GError* error = nullptr;
    // Never starts the file manager; follows it when it comes and goes.
    GDBusProxy* proxy =
        g_dbus_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, kBusName, path, interface, nullptr, &error);
    if (error) {
        LogTools::WriteLogA("file manager proxy %s not made: %s", interface, error->message);
        g_error_free(error);
    }
    return ProxyPtr(proxy);
}

}  // namespace

std::wstring LocalPathOfUri(const std::string& uri) {
    // A prefix test: searching backwards from position 0 can match only at the start. Other
    // schemes give an empty path.
    if (uri.rfind("file://", 0) != 0) return std::wstring();
    GFile* file = g_file_new_for_uri(uri.c_str());
    char* path = g_file_get_path(file);
    g_object_unref(file);
    std::wstring out = path ? platform::Utf8ToWide(path) : std::wstring();
    g_free(path);
    return out;
}

std::shared_ptr<FileManagerProvider> MakeDesktopProvider() {
    GdkDisplay* display = gdk_display_get_default();
    // The X11 calls in the provider need an X11 display, so on another backend there is no
    // provider and the tracker places no panel.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        LogTools::WriteLogA("no session bus for the file manager: %s", error ? error->message : "");
        if (error) g_error_free(error);
        return nullptr;
    }
    ProxyPtr windows = MakeProxy(bus, kObjectPath, kBusName);
    ProxyPtr selection = MakeProxy(bus, kSelectionPath, kSelectionInterface);
    // The proxies hold their own references to the connection, so this one can go.
    g_object_unref(bus);
    // The windows proxy alone is required; without the selection proxy, windows are still tracked
    // and their selection stays unknown.
    if (!windows) return nullptr;
    return std::make_shared<DesktopProvider>(display, std::move(windows), std::move(selection));
}

}  // namespace file_manager
