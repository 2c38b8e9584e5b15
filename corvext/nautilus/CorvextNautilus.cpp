// The file manager's extension module: loads libCorvext64.so beside it and maps the file
// manager's questions onto its classes. Emblems come from the seven overlay handlers, asked on
// worker threads (the file manager's thread never waits for Corvane); the context menu comes
// from the menu class. The sync directory is asked once and kept for a few seconds. The
// selection the file manager hands to the menu is published on its own session-bus connection
// for Corvane's side panel.
#include <dlfcn.h>
#include <unistd.h>
#include <gio/gio.h>
#include <glib-object.h>
// The module header declares its entry points without C linkage.
extern "C" {
#include <nautilus-extension.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/guid.h"
#include "platform/shell_ext.h"
#include "platform/text.h"

namespace {

using platform::Guid;
using platform::com::IClassFactoryBase;
using platform::com::IUnknownBase;
namespace sx = platform::shellext;

using GetClassObjectFn = HRESULT (*)(const Guid&, const Guid&, void**);

// Overlay classes in priority order (the first member wins) with their emblems.
struct Emblem {
    const char* clsid;
    const char* name;
};
const Emblem kEmblems[] = {
    {"{626F60A2-E1CE-41CB-9B16-D66A7BBC8F57}", "corvext-locked"},
    {"{C6B5896F-99B5-42F0-99CD-9836C60938B2}", "corvext-synced"},
    {"{82862958-76E7-41A5-A600-B8A625C9EC0A}", "corvext-forbid"},
    {"{2EFF247D-582F-4F70-80A9-66BFA9E499C5}", "corvext-paused"},
    {"{9CA6E825-D641-4560-B1E6-4A512F3A2D88}", "corvext-failed"},
    {"{7E60DDB2-C739-499A-80FD-77F5D52C4839}", "corvext-conflict"},
    {"{578D30B0-3CAF-4F8F-A687-96F6A840C320}", "corvext-syncing"},
};
const char kMenuClsid[] = "{E752F3AE-1467-405A-A590-58BFCCAEDF87}";
constexpr int kWorkers = 4;
// How long the sync directory is kept (CORVEXT_SYNC_PATH_KEEP_MS may shorten it, for tests).
std::chrono::milliseconds g_syncPathKeep{5000};

GetClassObjectFn g_getClassObject = nullptr;
GType g_providerType = 0;

template <class T>
HRESULT CreateObject(const char* clsid_text, const Guid& iid, T** out) {
    *out = nullptr;
    if (!g_getClassObject) return E_FAIL;
    Guid clsid;
    platform::ParseGuid(clsid_text, &clsid);
    platform::com::ComPtr<IClassFactoryBase> factory;
    HRESULT hr = g_getClassObject(clsid, platform::com::kIidClassFactory, factory.put());
    if (hr != S_OK) return hr;
    return factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(out));
}

// The local path of an item; empty for other schemes.
// The file's location as `form` gives it (its path, its URI); empty when it has none.
std::string LocationText(NautilusFileInfo* file, char* (*form)(GFile*)) {
    GFile* location = nautilus_file_info_get_location(file);
    if (!location) return std::string();
    char* text = form(location);
    g_object_unref(location);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

std::string LocalPath(NautilusFileInfo* file) { return LocationText(file, g_file_get_path); }

// The selection the file manager last handed to the menu provider: property "SelectedUris" (as)
// of "com.brellis.Corvext.Selection" at "/com/brellis/Corvext/Selection" on the file manager's
// own connection, so that it sits beside its "org.freedesktop.FileManager1". Each change is
// announced with PropertiesChanged. The file manager's thread only.
class SelectionPublisher {
public:
    static constexpr char kInterface[] = "com.brellis.Corvext.Selection";
    static constexpr char kPath[] = "/com/brellis/Corvext/Selection";

    void Publish(std::vector<std::string> uris) {
        // The connection went with its application: register again on the next one.
        if (!connection_) object_id_ = 0;
        if (object_id_ && uris == uris_) return;
        uris_ = std::move(uris);
        if (!object_id_ && !Register()) return;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "SelectedUris", Value());
        g_dbus_connection_emit_signal(connection_, nullptr, kPath, "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", kInterface, &changed, nullptr), nullptr);
    }
    void Stop() {
        if (connection_) {
            g_dbus_connection_unregister_object(connection_, object_id_);
            g_object_remove_weak_pointer(G_OBJECT(connection_), reinterpret_cast<gpointer*>(&connection_));
            connection_ = nullptr;
        }
        object_id_ = 0;
    }

private:
    GVariant* Value() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_STRING_ARRAY);
        for (const std::string& uri : uris_) g_variant_builder_add(&b, "s", uri.c_str());
        return g_variant_builder_end(&b);
    }
    static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GError**, gpointer self) {
        return static_cast<SelectionPublisher*>(self)->Value();
    }
    // Only inside a file manager that is on the bus (its application has a connection).
    bool Register() {
        GApplication* app = g_application_get_default();
        GDBusConnection* connection = app ? g_application_get_dbus_connection(app) : nullptr;
        if (!connection) return false;
        static const char kXml[] =
            "<node><interface name='com.brellis.Corvext.Selection'>"
            "<property name='SelectedUris' type='as' access='read'/></interface></node>";
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        if (!node) return false;
        static const GDBusInterfaceVTable vtable = {nullptr, GetProperty, nullptr, {nullptr}};
        GError* error = nullptr;
        object_id_ = g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &vtable, this, nullptr,
                                                       &error);
        g_dbus_node_info_unref(node);
        if (!object_id_) {
            g_warning("Corvext: selection not published: %s", error ? error->message : "");
            if (error) g_error_free(error);
            return false;
        }
        // Not held: the connection is the application's.
        connection_ = connection;
        g_object_add_weak_pointer(G_OBJECT(connection_), reinterpret_cast<gpointer*>(&connection_));
        return true;
    }

    GDBusConnection* connection_ = nullptr;
    guint object_id_ = 0;
    std::vector<std::string> uris_;
};
SelectionPublisher g_selection;

std::string Uri(NautilusFileInfo* file) { return LocationText(file, g_file_get_uri); }

// The sync directory as Corvane last gave it, kept a few seconds.
class SyncPathCache {
public:
    // Whether path may lie in a space; asks Corvane when the kept answer is old (workers only).
    bool MayBeInside(const std::wstring& path) {
        std::wstring sync = Current();
        if (sync.empty()) return false;
        const std::wstring lower_path = platform::AsciiLower(path), lower_sync = platform::AsciiLower(sync);
        return lower_path.compare(0, lower_sync.size(), lower_sync) == 0;
    }
    // Without asking: unknown, outside, or possibly inside.
    enum class Quick { kUnknown, kOutside, kMaybe };
    Quick Peek(const std::wstring& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::chrono::steady_clock::now() - when_ > g_syncPathKeep) return Quick::kUnknown;
        if (sync_.empty()) return Quick::kOutside;
        const std::wstring lower_path = platform::AsciiLower(path), lower_sync = platform::AsciiLower(sync_);
        return lower_path.compare(0, lower_sync.size(), lower_sync) == 0 ? Quick::kMaybe : Quick::kOutside;
    }

private:
    std::wstring Current() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (std::chrono::steady_clock::now() - when_ <= g_syncPathKeep) return sync_;
        }
        std::wstring answer = AskSyncPath();
        std::lock_guard<std::mutex> lock(mutex_);
        sync_ = answer;
        when_ = std::chrono::steady_clock::now();
        return sync_;
    }
    static std::wstring AskSyncPath();

    std::mutex mutex_;
    std::wstring sync_;
    std::chrono::steady_clock::time_point when_{};
};

// The plug-in's question for the sync directory.
using SyncPathFn = HRESULT (*)(wchar_t* buffer, std::uint32_t size);
SyncPathFn g_syncPath = nullptr;

std::wstring SyncPathCache::AskSyncPath() {
    if (!g_syncPath) return std::wstring();
    std::vector<wchar_t> buffer(4096, L'\0');
    if (g_syncPath(buffer.data(), static_cast<std::uint32_t>(buffer.size())) != S_OK) return std::wstring();
    return std::wstring(buffer.data());
}

SyncPathCache g_syncCache;

// Items the file manager asked about, by path, to be asked again after a change notice.
class SeenItems {
public:
    void Add(const std::wstring& path, NautilusFileInfo* file) {
        auto* ref = new GWeakRef;
        g_weak_ref_init(ref, file);
        std::lock_guard<std::mutex> lock(mutex_);
        auto& slot = items_[platform::AsciiLower(path)];
        if (slot) {
            g_weak_ref_clear(slot);
            delete slot;
        }
        slot = ref;
    }
    // File manager's thread: every live item at or below path gets its information invalidated.
    void Invalidate(const std::wstring& path) {
        std::wstring base = platform::AsciiLower(path);
        while (base.size() > 1 && base.back() == L'/') base.pop_back();
        std::vector<NautilusFileInfo*> hit;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = items_.begin(); it != items_.end();) {
                auto* file = static_cast<NautilusFileInfo*>(g_weak_ref_get(it->second));
                if (!file) {
                    g_weak_ref_clear(it->second);
                    delete it->second;
                    it = items_.erase(it);
                    continue;
                }
                const std::wstring& key = it->first;
                if (key == base || (key.size() > base.size() && key.compare(0, base.size(), base) == 0 &&
                                    key[base.size()] == L'/'))
                    hit.push_back(file);
                else
                    g_object_unref(file);
                ++it;
            }
        }
        for (auto* file : hit) {
            nautilus_file_info_invalidate_extension_info(file);
            g_object_unref(file);
        }
    }

private:
    std::mutex mutex_;
    std::map<std::wstring, GWeakRef*> items_;
};

SeenItems& g_seen = *new SeenItems;

// One item's question, answered on a worker.
struct Job {
    NautilusInfoProvider* provider;
    NautilusFileInfo* file;
    GClosure* done;
    std::wstring path;
    std::atomic<bool> cancelled{false};
    const char* emblem = nullptr;
};

class Workers {
public:
    void Start() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!threads_.empty()) return;
        for (int i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { Run(); });
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    void Push(Job* job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(job);
        }
        cv_.notify_one();
    }

private:
    void Run() {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
                if (stop_ && jobs_.empty()) return;
                job = jobs_.front();
                jobs_.pop_front();
            }
            if (!job->cancelled && g_syncCache.MayBeInside(job->path)) job->emblem = Decide(job->path);
            // Back to the file manager's thread for the answer, through our own queue.
            bool wake = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                wake = done_.empty();
                done_.push_back(job);
            }
            if (wake) g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &Workers::Drain, this, nullptr);
        }
    }
    // File manager's thread: every answer that is in.
    static gboolean Drain(gpointer data) {
        auto* self = static_cast<Workers*>(data);
        std::deque<Job*> done;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            done.swap(self->done_);
        }
        for (Job* job : done) Finish(job);
        return G_SOURCE_REMOVE;
    }
    static const char* Decide(const std::wstring& path) {
        for (const auto& e : kEmblems) {
            sx::IShellIconOverlayIdentifier* icon = nullptr;
            if (CreateObject(e.clsid, sx::kIidShellIconOverlayIdentifier, &icon) != S_OK) continue;
            const HRESULT hr = icon->IsMemberOf(path, 0);
            icon->Release();
            if (hr == S_OK) return e.name;
        }
        return nullptr;
    }
    static void Finish(Job* job) {
        if (!job->cancelled) {
            g_seen.Add(job->path, job->file);
            if (job->emblem) nautilus_file_info_add_emblem(job->file, job->emblem);
            nautilus_info_provider_update_complete_invoke(job->done, job->provider,
                                                          reinterpret_cast<NautilusOperationHandle*>(job),
                                                          NAUTILUS_OPERATION_COMPLETE);
        }
        g_closure_unref(job->done);
        g_object_unref(job->file);
        delete job;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job*> jobs_;
    std::deque<Job*> done_;  // answered, waiting for the file manager's thread
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

// Lives to the end of the process: the file manager does not always shut its modules down.
Workers& g_workers = *new Workers;

NautilusOperationResult UpdateFileInfo(NautilusInfoProvider* provider, NautilusFileInfo* file, GClosure* done,
                                       NautilusOperationHandle** handle) {
    const std::string path = LocalPath(file);
    if (path.empty()) return NAUTILUS_OPERATION_COMPLETE;
    const std::wstring wide = platform::Utf8ToWide(path);
    if (g_syncCache.Peek(wide) == SyncPathCache::Quick::kOutside) return NAUTILUS_OPERATION_COMPLETE;
    Job* job = new Job{provider, file, done, wide};
    g_object_ref(file);
    g_closure_ref(done);
    *handle = reinterpret_cast<NautilusOperationHandle*>(job);
    g_workers.Push(job);
    return NAUTILUS_OPERATION_IN_PROGRESS;
}

void CancelUpdate(NautilusInfoProvider*, NautilusOperationHandle* handle) {
    reinterpret_cast<Job*>(handle)->cancelled = true;
}

// A change notice from Corvane, on a service thread: handled on the file manager's thread.
void OnChangeNotice(const wchar_t* path) {
    auto* copy = new std::wstring(path);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            g_seen.Invalidate(*static_cast<std::wstring*>(data));
            return G_SOURCE_REMOVE;
        },
        copy, [](gpointer data) { delete static_cast<std::wstring*>(data); });
}

struct DropList : sx::IDataObjectBase {
    HRESULT GetFileDropList(std::vector<std::wstring>* out) override {
        *out = paths;
        return paths.empty() ? E_FAIL : S_OK;
    }
    std::vector<std::wstring> paths;
};

void ReleaseMenu(gpointer data) { static_cast<sx::IContextMenu3*>(data)->Release(); }

void OnActivate(NautilusMenuItem* item, gpointer data) {
    auto* menu = static_cast<sx::IContextMenu3*>(g_object_get_data(G_OBJECT(item), "corvext-menu"));
    const auto offset = static_cast<std::uintptr_t>(GPOINTER_TO_UINT(data));
    if (!menu) return;
    // The command is a pipe call: it runs beside the file manager's thread.
    menu->AddRef();
    std::thread([menu, offset] {
        menu->InvokeCommand(offset);
        menu->Release();
    }).detach();
}

GList* GetFileItems(NautilusMenuProvider*, GList* files) {
    std::vector<std::string> uris;
    for (GList* l = files; l; l = l->next) uris.push_back(Uri(NAUTILUS_FILE_INFO(l->data)));
    g_selection.Publish(std::move(uris));
    DropList drop;
    for (GList* l = files; l; l = l->next) {
        const std::string path = LocalPath(NAUTILUS_FILE_INFO(l->data));
        if (!path.empty()) drop.paths.push_back(platform::Utf8ToWide(path));
    }
    if (drop.paths.size() != 1) return nullptr;
    if (g_syncCache.Peek(drop.paths[0]) == SyncPathCache::Quick::kOutside) return nullptr;
    sx::IShellExtInit* init = nullptr;
    if (CreateObject(kMenuClsid, sx::kIidShellExtInit, &init) != S_OK) return nullptr;
    sx::IContextMenu3* menu = nullptr;
    const bool ok = init->Initialize(nullptr, &drop, nullptr) == S_OK &&
                    init->QueryInterface(sx::kIidContextMenu3, reinterpret_cast<void**>(&menu)) == S_OK;
    init->Release();
    if (!ok) return nullptr;
    sx::Menu built;
    const HRESULT used = menu->QueryContextMenu(&built, 0, 0, 0x7FFF, 0);
    GList* items = nullptr;
    for (const auto& entry : built.items) {
        if (used <= 0 || !entry.submenu) continue;
        const std::string label = platform::WideToUtf8(entry.text);
        NautilusMenuItem* top = nautilus_menu_item_new("Corvext::popup", label.c_str(), label.c_str(), nullptr);
        NautilusMenu* sub = nautilus_menu_new();
        for (const auto& child : entry.submenu->items) {
            const std::string text = platform::WideToUtf8(child.text);
            const std::string name = "Corvext::command" + std::to_string(child.id);
            std::wstring help;
            menu->GetCommandString(child.id, sx::kGcsHelpText | sx::kGcsUnicode, &help, 256);
            NautilusMenuItem* item = nautilus_menu_item_new(name.c_str(), text.c_str(),
                                                            platform::WideToUtf8(help).c_str(), nullptr);
            menu->AddRef();
            g_object_set_data_full(G_OBJECT(item), "corvext-menu", menu, ReleaseMenu);
            g_signal_connect(item, "activate", G_CALLBACK(OnActivate), GUINT_TO_POINTER(child.id));
            nautilus_menu_append_item(sub, item);
            g_object_unref(item);
        }
        nautilus_menu_item_set_submenu(top, sub);
        g_object_unref(sub);
        items = g_list_append(items, top);
    }
    menu->Release();
    return items;
}

GList* GetBackgroundItems(NautilusMenuProvider*, NautilusFileInfo*) { return nullptr; }

void InfoProviderInit(gpointer iface, gpointer) {
    auto* info = static_cast<NautilusInfoProviderInterface*>(iface);
    info->update_file_info = UpdateFileInfo;
    info->cancel_update = CancelUpdate;
}

void MenuProviderInit(gpointer iface, gpointer) {
    auto* menu = static_cast<NautilusMenuProviderInterface*>(iface);
    menu->get_file_items = GetFileItems;
    menu->get_background_items = GetBackgroundItems;
}

// Where CORVEXT_LIBRARY names it, else beside this module (a build), else where it is installed.
std::string PluginPath() {
    if (const char* over = std::getenv("CORVEXT_LIBRARY")) return over;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&PluginPath), &info) && info.dli_fname) {
        std::string self = info.dli_fname;
        const std::size_t slash = self.rfind('/');
        const std::string beside = self.substr(0, slash + 1) + "libCorvext64.so";
        if (slash != std::string::npos && access(beside.c_str(), F_OK) == 0) return beside;
    }
    return CORVEXT_INSTALLED_LIBRARY;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void nautilus_module_initialize(GTypeModule* module) {
    if (const char* keep = std::getenv("CORVEXT_SYNC_PATH_KEEP_MS")) g_syncPathKeep = std::chrono::milliseconds(std::atoi(keep));
    void* plugin = dlopen(PluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin) {
        g_getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(plugin, "DllGetClassObject"));
        g_syncPath = reinterpret_cast<SyncPathFn>(dlsym(plugin, "CorvextGetSyncPath"));
        using AttachFn = HRESULT (*)(void (*)(const wchar_t*));
        if (auto attach = reinterpret_cast<AttachFn>(dlsym(plugin, "CorvextAttachFileManager"))) attach(OnChangeNotice);
    } else {
        g_warning("Corvext: %s", dlerror());
    }
    static const GTypeInfo info = {sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   sizeof(GObject),      0,       nullptr, nullptr};
    g_providerType = g_type_module_register_type(module, G_TYPE_OBJECT, "CorvextProvider", &info, GTypeFlags(0));
    static const GInterfaceInfo info_iface = {InfoProviderInit, nullptr, nullptr};
    static const GInterfaceInfo menu_iface = {MenuProviderInit, nullptr, nullptr};
    g_type_module_add_interface(module, g_providerType, NAUTILUS_TYPE_INFO_PROVIDER, &info_iface);
    g_type_module_add_interface(module, g_providerType, NAUTILUS_TYPE_MENU_PROVIDER, &menu_iface);
    g_workers.Start();
}

extern "C" __attribute__((visibility("default"))) void nautilus_module_shutdown(void) {
    g_selection.Stop();
    g_workers.Stop();
}

extern "C" __attribute__((visibility("default"))) void nautilus_module_list_types(const GType** types, int* num_types) {
    *types = &g_providerType;
    *num_types = 1;
}
