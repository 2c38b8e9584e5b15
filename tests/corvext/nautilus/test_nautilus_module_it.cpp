// The file manager's extension module loaded as the file manager loads it (a type module over
// its nautilus_module_* entry points, the real libnautilus-extension), asked by providers' calls
// with file-info objects of the test, against Corvane's running service.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib-object.h>
#include <gmodule.h>
extern "C" {
#include <nautilus-extension.h>
}

#include <chrono>
#include <set>
#include <thread>

#include "platform/local_pipe.h"
#include "tests/support/session_bus.h"
#include "tests/support/shell_ext_rig.h"

namespace {

// ---- A file-info object of the test --------------------------------------------------------
struct TestFileInfo {
    // Must stay the first member: GObject casts between the instance and its parent by address.
    GObject parent;
    // An owned reference, given back in TestFileInfoFinalize.
    GFile* location;
    // A pointer because GObject hands out zero-filled memory and runs no C++ constructors. NewFile
    // creates the vector and the finalizer deletes it.
    std::vector<std::string>* emblems;
    // Counts the requests to ask again; it starts at 0 because the instance memory is zero-filled.
    int invalidated;
};
struct TestFileInfoClass {
    GObjectClass parent;
};

// Declared ahead because the cast macro needs it, while its definition needs the functions that
// use the macro.
GType test_file_info_get_type();
#define TEST_FILE_INFO(o) (G_TYPE_CHECK_INSTANCE_CAST((o), test_file_info_get_type(), TestFileInfo))

void TestFileInfoFinalize(GObject* o) {
    TestFileInfo* f = TEST_FILE_INFO(o);
    g_object_unref(f->location);
    delete f->emblems;
    // Chained up last, after the object's own members are released. Looking up the parent from the
    // instance's class works because no type derives from this one.
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
}
// The caller of get_location owns the result, so it gets a new reference; the object keeps its
// own.
GFile* GetLocation(NautilusFileInfo* i) { return G_FILE(g_object_ref(TEST_FILE_INFO(i)->location)); }
// This and GetName return newly allocated strings, which the caller frees.
char* GetUri(NautilusFileInfo* i) { return g_file_get_uri(TEST_FILE_INFO(i)->location); }
char* GetName(NautilusFileInfo* i) { return g_file_get_basename(TEST_FILE_INFO(i)->location); }
gboolean IsGone(NautilusFileInfo*) { return FALSE; }
// Asks the file system, so a path that does not exist counts as no directory.
gboolean IsDirectory(NautilusFileInfo* i) {
    return g_file_query_file_type(TEST_FILE_INFO(i)->location, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY;
}
// Only appends. After a second question the list holds the old answer and the new one, so the
// latest emblem is the last entry.
void AddEmblem(NautilusFileInfo* i, const char* name) { TEST_FILE_INFO(i)->emblems->push_back(name); }
// Only counts. A real file manager would ask again by itself; here the test does so with AskAll.
void Invalidate(NautilusFileInfo* i) { ++TEST_FILE_INFO(i)->invalidated; }

// Fills in the functions the tests provide for. If the module comes to use another one of the
// interface, it has to be added here.
void TestFileInfoIfaceInit(gpointer g, gpointer) {
    auto* iface = static_cast<NautilusFileInfoInterface*>(g);
    iface->get_location = GetLocation;
    iface->get_uri = GetUri;
    iface->get_name = GetName;
    iface->is_gone = IsGone;
    iface->is_directory = IsDirectory;
    iface->add_emblem = AddEmblem;
    iface->invalidate_extension_info = Invalidate;
}

// Registers the type on the first call; GLib refuses a second registration under the same name,
// hence the static guard.
GType test_file_info_get_type() {
    static GType type = 0;
    if (!type) {
        static const GTypeInfo info = {sizeof(TestFileInfoClass),
                                       nullptr,
                                       nullptr,
                                       [](gpointer c, gpointer) { G_OBJECT_CLASS(c)->finalize = TestFileInfoFinalize; },
                                       nullptr,
                                       nullptr,
                                       sizeof(TestFileInfo),
                                       0,
                                       nullptr,
                                       nullptr};
        type = g_type_register_static(G_TYPE_OBJECT, "CorvextTestFileInfo", &info, GTypeFlags(0));
        static const GInterfaceInfo iface = {TestFileInfoIfaceInit, nullptr, nullptr};
        // The interface is added before the first object is made, so that every instance has it.
        g_type_add_interface_static(type, NAUTILUS_TYPE_FILE_INFO, &iface);
    }
    return type;
}

// Returns an object with one reference, which the caller drops. The path need not exist. The
// members are set right after creation because the finalizer expects both.
TestFileInfo* NewFile(const std::string& path) {
    auto* f = static_cast<TestFileInfo*>(g_object_new(test_file_info_get_type(), nullptr));
    f->location = g_file_new_for_path(path.c_str());
    f->emblems = new std::vector<std::string>();
    return f;
}

// ---- The module, loaded as the file manager does ---------------------------------------------
struct ExtensionModule {
    // First member, so that the GTypeModule pointer GLib passes to ModuleLoad and ModuleUnload can
    // be cast back to this struct.
    GTypeModule parent;
    GModule* library;
    void (*initialize)(GTypeModule*);
    void (*shutdown)();
    void (*list_types)(const GType**, int*);
};
struct ExtensionModuleClass {
    GTypeModuleClass parent;
};

// Called by g_type_module_use for the first use. FALSE makes that call fail, and Provider then
// gives null.
gboolean ModuleLoad(GTypeModule* m) {
    auto* e = reinterpret_cast<ExtensionModule*>(m);
    e->library = g_module_open(CORVEXT_NAUTILUS_MODULE_PATH, GModuleFlags(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
    if (!e->library) return FALSE;
    // All three entry points are looked up before any is called, so a library that lacks one is
    // never initialized.
    if (!g_module_symbol(e->library, "nautilus_module_initialize", reinterpret_cast<gpointer*>(&e->initialize)) ||
        !g_module_symbol(e->library, "nautilus_module_shutdown", reinterpret_cast<gpointer*>(&e->shutdown)) ||
        !g_module_symbol(e->library, "nautilus_module_list_types", reinterpret_cast<gpointer*>(&e->list_types)))
        return FALSE;
    // The module gets the GTypeModule to register its types with. list_types is therefore asked
    // only after this.
    e->initialize(m);
    return TRUE;
}
// GLib calls this when the last use ends. Provider never gives up its use.
void ModuleUnload(GTypeModule* m) { reinterpret_cast<ExtensionModule*>(m)->shutdown(); }

GType extension_module_get_type() {
    static GType type = 0;
    if (!type) {
        static const GTypeInfo info = {sizeof(ExtensionModuleClass),
                                       nullptr,
                                       nullptr,
                                       [](gpointer c, gpointer) {
                                           G_TYPE_MODULE_CLASS(c)->load = ModuleLoad;
                                           G_TYPE_MODULE_CLASS(c)->unload = ModuleUnload;
                                       },
                                       nullptr,
                                       nullptr,
                                       sizeof(ExtensionModule),
                                       0,
                                       nullptr,
                                       nullptr};
        type = g_type_register_static(G_TYPE_TYPE_MODULE, "CorvextTestExtensionModule", &info, GTypeFlags(0));
    }
    return type;
}

// The providers of the module, made once per process (the file manager loads a module once).
GObject* Provider() {
    // A static initializer, so load, initialization and creation happen once. A failure is kept as
    // null as well, which the tests assert against.
    static GObject* provider = [] {
        auto* m = static_cast<ExtensionModule*>(g_object_new(extension_module_get_type(), nullptr));
        if (!g_type_module_use(G_TYPE_MODULE(m))) return static_cast<GObject*>(nullptr);
        const GType* types = nullptr;
        int n = 0;
        m->list_types(&types, &n);
        // One type is expected to serve as both the information provider and the menu provider;
        // any other count is treated as a failure.
        return n == 1 ? static_cast<GObject*>(g_object_new(types[0], nullptr)) : nullptr;
    }();
    return provider;
}

struct Pending {
    int left = 0;
};

// Decrements a plain int without a lock, which relies on completions running in the main loop of
// the thread that counts them.
void OnComplete(NautilusInfoProvider*, NautilusOperationHandle*, NautilusOperationResult, gpointer data) {
    --static_cast<Pending*>(data)->left;
}

// Asks for every file's information as the file manager does and runs its loop until every
// answer is in (at most limit). The calls themselves return at once.
bool AskAll(const std::vector<TestFileInfo*>& files, std::chrono::milliseconds limit,
            std::chrono::milliseconds* call_time = nullptr) {
    Pending pending;
    // The file manager's loop owns its main context, so answers from the module's threads queue
    // there and run on this thread.
    struct OwnContext {
        // GLib's rule behind this: g_main_context_invoke runs a function at once on the calling
        // thread if that thread can acquire the context. Held here, the context cannot be taken by
        // another thread.
        OwnContext() { g_main_context_acquire(nullptr); }
        ~OwnContext() { g_main_context_release(nullptr); }
    } own;
    auto* provider = NAUTILUS_INFO_PROVIDER(Provider());
    const auto start = std::chrono::steady_clock::now();
    for (TestFileInfo* f : files) {
        GClosure* done = g_cclosure_new(G_CALLBACK(OnComplete), &pending, nullptr);
        // A closure made by g_cclosure_new has no marshaller yet; without one the completion could
        // not be invoked.
        g_closure_set_marshal(done, g_cclosure_marshal_generic);
        // A new closure has one floating reference. Ref makes it two and sink drops the floating
        // one, which leaves one that belongs to this loop.
        g_closure_ref(done);
        g_closure_sink(done);
        NautilusOperationHandle* handle = nullptr;
        // Only questions still in progress are waited for. Their completions run in the loop
        // below, so the counter is not lowered before it is raised.
        if (nautilus_info_provider_update_file_info(provider, NAUTILUS_FILE_INFO(f), done, &handle) ==
            NAUTILUS_OPERATION_IN_PROGRESS)
            ++pending.left;
        // Drops the loop's own reference; a question in progress lives on the reference the module
        // holds.
        g_closure_unref(done);
    }
    // Measured before the loop runs, so it covers the calls alone and not the wait for answers.
    if (call_time)
        *call_time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The loop below iterates without blocking, so this limit is noticed even when no event
    // arrives.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending.left > 0 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    return pending.left == 0;
}

// Returns the labels of one menu level. sub_items is set only when an item has a submenu, so
// callers start it at null; the list it receives is theirs to free.
std::vector<std::string> Labels(GList* items, GList** sub_items) {
    std::vector<std::string> labels;
    for (GList* l = items; l; l = l->next) {
        char* label = nullptr;
        NautilusMenu* menu = nullptr;
        // g_object_get hands out a copy of the string and a new reference to the menu, hence the
        // free and the unref below.
        g_object_get(l->data, "label", &label, "menu", &menu, nullptr);
        labels.push_back(label ? label : "");
        g_free(label);
        if (menu) {
            *sub_items = nautilus_menu_get_items(menu);
            g_object_unref(menu);
        }
    }
    return labels;
}

TEST(NautilusModule, EmblemsAndMenuFromTheRunningService) {
    // Set before Provider loads the module, so the setting is there from the module's start.
    corvane_test::ScopedEnv keep("CORVEXT_SYNC_PATH_KEEP_MS", "300");
    corvane_test::ShellExtRig rig;
    ASSERT_TRUE(rig.ready());
    ASSERT_NE(Provider(), nullptr);
    ASSERT_TRUE(NAUTILUS_IS_INFO_PROVIDER(Provider()));
    ASSERT_TRUE(NAUTILUS_IS_MENU_PROVIDER(Provider()));
    for (const char* f : {"private_box/Docs/failed.bin", "private_box/Docs/paused.txt"}) corvane_test::WriteFile(rig.Real(f), "x");
    OverLayIconMgr* mgr = OverLayIconMgr::GetInstance();
    // The order matters: everything syncing is moved to paused, so new.txt is added only
    // afterwards.
    mgr->AddSyncingPath(rig.Path("private_box/Docs/paused.txt"));
    mgr->MoveSyncingToPaused();
    mgr->AddSyncingPath(rig.Path("private_box/Docs/new.txt"));
    mgr->AddFailedPath(rig.Path("private_box/Docs/failed.bin"));
    rig.SetLockState(rig.Path("public_box/Team/plan.docx"), 4);

    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"private_box/Docs/Report.txt", {"corvext-synced"}}, {"public_box/Team/plan.docx", {"corvext-locked"}},
        {"private_box/Docs/new.txt", {"corvext-syncing"}},   {"private_box/Docs/paused.txt", {"corvext-paused"}},
        {"private_box/Docs/failed.bin", {"corvext-failed"}}, {"private_box/Docs/desktop.ini", {"corvext-forbid"}},
        {"public_box", {}},
    };
    std::vector<TestFileInfo*> files;
    // files keeps the order of cases, and later steps rely on it: 0 is Report.txt, 1 plan.docx, 2
    // new.txt. The file outside the folders comes last.
    for (const auto& c : cases) files.push_back(NewFile(rig.Real(c.first)));
    files.push_back(NewFile(rig.dir().sub("elsewhere.txt")));
    ASSERT_TRUE(AskAll(files, std::chrono::seconds(10)));
    // One emblem at most: the locked plan.docx shows only the lock here, although both the locked
    // and the synced overlay classes claim it.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(*files[i]->emblems, cases[i].second) << cases[i].first;
    EXPECT_TRUE(files.back()->emblems->empty());

    // A state changes: the overlay manager's redraw reaches the module, which has the file
    // manager ask again, within a second.
    FileManagerShellProvider shell;
    platform::shell::ScopedProvider scoped(&shell);
    OverlayHost host = overlay_rig::RootsFromDatabase();
    const std::wstring root_url = L"file://" + rig.root();
    // Names the root as the one open folder window, so the redraw has a window to go to.
    host.folder_window_urls = [root_url] { return std::vector<std::wstring>{root_url}; };
    mgr->SetHost(host);
    const auto changed = std::chrono::steady_clock::now();
    mgr->AddSyncingPath(rig.Path("private_box/Docs/Report.txt"));
    mgr->RefreshAllSyncFolder(true);
    // The main loop has to run for the request to arrive. The limit of two seconds only prevents
    // hanging; the real bound of one second is checked after the new answer.
    while (files[0]->invalidated == 0 && std::chrono::steady_clock::now() - changed < std::chrono::seconds(2))
        g_main_context_iteration(nullptr, FALSE);
    ASSERT_TRUE(AskAll({files[0]}, std::chrono::seconds(2)));
    EXPECT_LT(std::chrono::steady_clock::now() - changed, std::chrono::seconds(1));
    // The first answer, "corvext-synced", is still in the list, so only the last entry counts.
    EXPECT_EQ(files[0]->emblems->back(), "corvext-syncing");
    EXPECT_GE(files[2]->invalidated, 1);  // everything below the folder is asked again
    // The file outside the root must not be asked again by a redraw of the root.
    EXPECT_EQ(files.back()->invalidated, 0);

    // The menu of a synced file locked by the user; choosing "unlock" asks Corvane.
    const std::wstring plan = rig.Path("public_box/Team/plan.docx");
    rig.SetLockState(plan, 3);
    // The list only borrows the file object; g_list_free later frees the links and leaves the
    // object to the final loop.
    GList* selection = g_list_append(nullptr, files[1]);
    GList* items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(Provider()), selection);
    GList* sub = nullptr;
    EXPECT_EQ(Labels(items, &sub), std::vector<std::string>{"澜舟企业云盘同步版"});
    GList* none = nullptr;
    const std::vector<std::string> sub_labels = Labels(sub, &none);
    EXPECT_EQ(sub_labels, (std::vector<std::string>{"历史版本", "发布外链", "解锁文件", "锁定信息"}));
    for (GList* l = sub; l; l = l->next) {
        char* label = nullptr;
        g_object_get(l->data, "label", &label, nullptr);
        // Found by its label instead of its position, so only the unlock item is activated.
        if (std::string(label) == "解锁文件") nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(l->data));
        g_free(label);
    }
    // Activation may return before Corvane has the request, so the test waits. It sleeps without
    // running the main loop, which means the request must get through without it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (rig.lock_calls().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rig.lock_calls(), std::vector<std::string>{"unlock " + ToUtf8(plan)});
    // Unlike g_list_free, this also drops the reference to each menu item.
    nautilus_menu_item_list_free(sub);
    nautilus_menu_item_list_free(items);
    g_list_free(selection);
    for (auto* f : files) g_object_unref(f);
}

TEST(NautilusModule, SilentCorvaneNeverHoldsTheFileManagerUp) {
    // Shorter than the 350 ms slept below, so an answer kept from an earlier test has expired by
    // then.
    corvane_test::ScopedEnv keep("CORVEXT_SYNC_PATH_KEEP_MS", "300");
    corvane_test::TempDir dir("nautsilent");
    // A pipe folder of its own, so that the listener below is the only Corvane the module can
    // find.
    corvane_test::ScopedEnv pipes(platform::kLocalPipeFolderEnv, dir.sub("pipes").c_str());
    ASSERT_NE(Provider(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));  // whatever was kept is old now
    // The pipe exists and takes connections, but nothing answers.
    platform::LocalPipeListener listener;
    // Listens under Corvane's name but never accepts or replies.
    ASSERT_EQ(listener.Listen("_rpcfrm_pipname_Corvane"), 0);
    std::vector<TestFileInfo*> files;
    for (int i = 0; i < 2000; ++i) files.push_back(NewFile(dir.sub("Data/public_box/f" + std::to_string(i))));
    std::chrono::milliseconds call_time{0};
    // Every question has to be completed within the limit even though no answer comes; a lost
    // completion would leave the counter above zero.
    EXPECT_TRUE(AskAll(files, std::chrono::seconds(8), &call_time));
    EXPECT_LT(call_time.count(), 1000);  // 2000 questions, none waiting for Corvane
    for (auto* f : files) {
        // Without an answer a file shows no emblem at all, rather than a guessed state.
        EXPECT_TRUE(f->emblems->empty());
        g_object_unref(f);
    }
}

// The selection handed to the menu reaches Corvane's side panel: the module publishes it on the
// file manager's own bus connection, and a reader on another connection sees each change.
TEST(NautilusModule, PublishesTheSelectionOnTheFileManagersBus) {
    ASSERT_NE(Provider(), nullptr);
    // Started before the application registers, so that the application connects to this bus and
    // not to the user's session.
    corvane_test::PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok());
    // NON_UNIQUE means the application claims no bus name, so the reader has to address it by the
    // unique name of its connection.
    GApplication* app = g_application_new("org.brellis.CorvextSelectionTest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(app, nullptr, nullptr));
    // From here on g_application_get_default() returns this application, through which code in the
    // process can reach its bus connection.
    g_application_set_default(app);
    // MESSAGE_BUS_CONNECTION makes GLib say hello to the bus and get a unique name, without which
    // the bus would not route messages for it.
    GDBusConnection* reader = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(reader, nullptr);
    // The proxy loads the properties when it is created and then follows the change signals, so
    // the cached value shows what was really announced.
    GDBusProxy* proxy = g_dbus_proxy_new_sync(
        reader, G_DBUS_PROXY_FLAGS_NONE, nullptr, g_dbus_connection_get_unique_name(g_application_get_dbus_connection(app)),
        "/com/brellis/Corvext/Selection", "com.brellis.Corvext.Selection", nullptr, nullptr);
    ASSERT_NE(proxy, nullptr);
    auto selected = [&] {
        std::vector<std::string> out;
        // A property that is not there gives the same empty list as an empty selection. That is
        // why the test waits for two entries first and for none afterwards.
        if (GVariant* v = g_dbus_proxy_get_cached_property(proxy, "SelectedUris")) {
            const gchar** uris = g_variant_get_strv(v, nullptr);
            for (const gchar** u = uris; u && *u; ++u) out.push_back(*u);
            // g_variant_get_strv allocates only the array; the strings belong to the variant. They
            // are copied before both are released.
            g_free(uris);
            g_variant_unref(v);
        }
        return out;
    };
    // Change signals are delivered by the main context, so it has to be iterated while waiting.
    // The value is compared again at the end, because the loop may also stop at the deadline.
    auto wait_for = [&](const std::vector<std::string>& want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (selected() != want && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
        return selected() == want;
    };
    // The blank in the name checks the escaping: "a b.txt" must be published as "a%20b.txt".
    TestFileInfo* a = NewFile("/tmp/sel/a b.txt");
    TestFileInfo* b = NewFile("/tmp/sel/c");
    GList* two = g_list_append(g_list_append(nullptr, a), b);
    // Neither selection gets a menu (two items; none).
    EXPECT_EQ(nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(Provider()), two), nullptr);
    EXPECT_TRUE(wait_for({"file:///tmp/sel/a%20b.txt", "file:///tmp/sel/c"}));
    // A null list is how an empty selection arrives. It must clear the published one, not leave
    // the last files standing.
    EXPECT_EQ(nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(Provider()), nullptr), nullptr);
    EXPECT_TRUE(wait_for({}));
    g_list_free(two);
    g_object_unref(a);
    g_object_unref(b);
    g_object_unref(proxy);
    g_dbus_connection_close_sync(reader, nullptr, nullptr);
    g_object_unref(reader);
    // Cleared before the last reference is dropped, so that the default does not point to a
    // destroyed application.
    g_application_set_default(nullptr);
    g_object_unref(app);
}

}  // namespace
