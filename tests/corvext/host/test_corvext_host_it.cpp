// libCorvext64.so loaded as the file manager loads it: registration into a test registry store,
// every class through DllGetClassObject, overlays and the context menu against Corvane's
// running service over the real pipe.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/com.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shell_ext.h"
#include "platform/text.h"
#include "tests/support/shell_ext_rig.h"

using platform::Guid;
using platform::com::ComPtr;
using platform::com::IClassFactoryBase;
using platform::com::IUnknownBase;
namespace sx = platform::shellext;

namespace {

// Loads the plug-in into the test process and checks it through its exported entry points:
// registration, class creation, overlay icons and the context menu. The tests share one loaded
// library, so its count of live objects and locks carries over, and a test that expects
// DllCanUnloadNow to answer S_OK needs earlier objects released. Registration writes to a store
// placed in a temporary folder. The overlay and menu tests first put states into the rig and the
// overlay manager, then ask the plug-in's objects, which are created by class identifier through
// the class factories.
struct Plugin {
    Plugin() {
        // RTLD_NOW makes an unresolved function fail here instead of in the middle of a test.
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so the tests reach them
        // through dlsym.
        lib = dlopen(CORVEXT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        // decltype takes each signature from the field's declaration below. dlsym checks no types,
        // so a changed export has to be changed there by hand.
        get = reinterpret_cast<decltype(get)>(dlsym(lib, "DllGetClassObject"));
        can_unload = reinterpret_cast<decltype(can_unload)>(dlsym(lib, "DllCanUnloadNow"));
        reg = reinterpret_cast<decltype(reg)>(dlsym(lib, "DllRegisterServer"));
        unreg = reinterpret_cast<decltype(unreg)>(dlsym(lib, "DllUnregisterServer"));
        install = reinterpret_cast<decltype(install)>(dlsym(lib, "DllInstall"));
    }
    // A constructor cannot report a failed load, so it leaves null pointers and this tells. Assert
    // it first: Create calls get without a check of its own.
    bool ok() const { return lib && get && can_unload && reg && unreg && install; }
    // Takes the two COM steps: the class object for clsid, then an instance from it. The error of
    // either step comes back unchanged. An unknown class fails in the first step; a refused
    // aggregation can only come from the second, since outer is not passed before.
    template <class T>
    HRESULT Create(const char* clsid, const Guid& iid, ComPtr<T>* out, IUnknownBase* outer = nullptr) {
        Guid c;
        platform::ParseGuid(clsid, &c);
        // The factory is released on return, so afterwards only the created object counts for the
        // module.
        ComPtr<IClassFactoryBase> factory;
        HRESULT hr = get(c, platform::com::kIidClassFactory, factory.put());
        if (hr != S_OK) return hr;
        return factory->CreateInstance(outer, iid, out->put());
    }

    void* lib = nullptr;
    HRESULT (*get)(const Guid&, const Guid&, void**) = nullptr;
    HRESULT (*can_unload)() = nullptr;
    HRESULT (*reg)() = nullptr;
    HRESULT (*unreg)() = nullptr;
    HRESULT (*install)(bool, const wchar_t*) = nullptr;
};

// The library is loaded on the first call, not before main, and later calls get the same handle.
Plugin& TheLib() {
    static Plugin p;  // never unloaded: the process ends with it
    return p;
}

// The tests address these by position, so the order matters: 0 is the context menu, 1 the copy
// hook, 2 to 8 the overlays, 9 the personal-files folder and 10 the company-files folder. An entry
// put in between shifts the indexes used below.
const char* const kClasses[] = {
    "{E752F3AE-1467-405A-A590-58BFCCAEDF87}", "{A0856E4B-936E-4B81-9A8F-1F931D5CDABB}",
    "{7E60DDB2-C739-499A-80FD-77F5D52C4839}", "{9CA6E825-D641-4560-B1E6-4A512F3A2D88}",
    "{626F60A2-E1CE-41CB-9B16-D66A7BBC8F57}", "{2EFF247D-582F-4F70-80A9-66BFA9E499C5}",
    "{82862958-76E7-41A5-A600-B8A625C9EC0A}", "{C6B5896F-99B5-42F0-99CD-9836C60938B2}",
    "{578D30B0-3CAF-4F8F-A687-96F6A840C320}", "{4EFB713F-92FF-45C0-940E-9B1552ED6291}",
    "{42047AE8-1996-483D-A5A1-1D3EC7B23AB9}"};

// Every value of the store below key as "key|name=text" lines (subkeys and values in order).
void Dump(platform::registry::Store& store, const std::wstring& key, std::vector<std::string>* out) {
    std::vector<std::wstring> names;
    store.EnumValues(key, &names);
    for (const auto& n : names) {
        platform::registry::Value v;
        store.GetValue(key, n, &v);
        // A dword is printed in decimal, which is why the folder's Attributes are expected as
        // 4169142600.
        const std::wstring text = v.type == platform::registry::ValueType::kDword ? std::to_wstring(v.dword) : v.text;
        // A key's default value has an empty name and so gives "key|=text".
        out->push_back(platform::WideToUtf8(key + L"|" + n + L"=" + text));
    }
    // A key without values still gets the line "key|", so that a bare key such as Programmable can
    // be checked.
    if (names.empty()) out->push_back(platform::WideToUtf8(key + L"|"));
    std::vector<std::wstring> subs;
    store.EnumSubkeys(key, &subs);
    // The root is the empty key, so its subkeys are taken without a leading backslash; deeper
    // names are joined with one.
    for (const auto& s : subs) Dump(store, key.empty() ? s : key + L"\\" + s, out);
}

// Compares whole lines: key, value name and text must all agree, including case and the two
// leading spaces of the overlay names.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The stages build on each other: install for the machine, uninstall, register again, unregister,
// install for the user. Each starts from the store the one before it left behind.
TEST(CorvextHost, RegistersPerMachineAndPerUserAndUndoes) {
    Plugin& p = TheLib();
    ASSERT_TRUE(p.ok()) << dlerror();
    corvane_test::TempDir dir("corvextreg");
    // Declared after dir, so the three variables are destroyed before the folder they point into.
    corvane_test::ScopedEnv reg("CORVANE_REGISTRY_DIR", dir.sub("reg").c_str());
    corvane_test::ScopedEnv pipes(platform::kLocalPipeFolderEnv, dir.sub("pipes").c_str());
    corvane_test::ScopedEnv config("XDG_CONFIG_HOME", dir.sub("config").c_str());
    // One store holds both halves: machine keys start with HKEY_LOCAL_MACHINE, and the user's keys
    // have no such prefix.
    auto& store = platform::registry::Store::CurrentUser();
    const std::string module = CORVEXT_LIBRARY_PATH;
    const std::string m = "HKEY_LOCAL_MACHINE\\Software\\Classes\\";
    const std::string menu = "CLSID\\{E752F3AE-1467-405A-A590-58BFCCAEDF87}";
    const std::string shortcut = "CLSID\\{0AFACED1-E828-11D1-9187-B532F1E9575D}";

    // "users" is not the per-user switch.
    ASSERT_EQ(p.install(true, L"users"), S_OK);
    // The dump starts at the root, so that the checks after the list also see keys nobody
    // expected.
    std::vector<std::string> all;
    Dump(store, L"", &all);
    for (const std::string& line : std::vector<std::string>{
             m + "AppID\\{E7D8C8A9-0CBB-47A7-8299-8BBE81A03287}|=Corvext",
             m + "AppID\\Corvext.DLL|AppID={E7D8C8A9-0CBB-47A7-8299-8BBE81A03287}",
             "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\  "
             "0TessaryLocked|={626F60A2-E1CE-41CB-9B16-D66A7BBC8F57}",
             "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\  "
             "0TessaryConflict|={7E60DDB2-C739-499A-80FD-77F5D52C4839}",
             m + "tessary.ContextMenuImpl.1|=ContextMenuImpl Class",
             m + "tessary.ContextMenuImpl.1\\CLSID|={E752F3AE-1467-405A-A590-58BFCCAEDF87}",
             m + "tessary.ContextMenuImpl\\CurVer|=tessary.ContextMenuImpl.1",
             m + menu + "|=ContextMenuImpl Class",
             m + menu + "\\InprocServer32|=" + module,
             m + menu + "\\InprocServer32|ThreadingModel=Apartment",
             m + menu + "\\Programmable|",
             m + menu + "\\TypeLib|={40038814-F806-4F78-81A8-60B1280AEB93}",
             m + menu + "\\Version|=1.0",
             m + "*\\ShellEx\\ContextMenuHandlers\\TessarySyncContexMenu|={E752F3AE-1467-405A-A590-58BFCCAEDF87}",
             m + "Folder\\ShellEx\\ContextMenuHandlers\\TessarySyncContexMenu|={E752F3AE-1467-405A-A590-58BFCCAEDF87}",
             m + "CLSID\\{7E60DDB2-C739-499A-80FD-77F5D52C4839}|AppID={E7D8C8A9-0CBB-47A7-8299-8BBE81A03287}",
             m + "Tessary.ConflitIcon.1|=ConflictIcon Class",
             m + "Directory\\ShellEx\\CopyHookHandlers\\MyHook|={A0856E4B-936E-4B81-9A8F-1F931D5CDABB}",
             "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved|"
             "{A0856E4B-936E-4B81-9A8F-1F931D5CDABB}=TessaryCopyHook",
             // The sidebar folders always go to the user's classes, without a placeholder target.
             "Software\\Classes\\CLSID\\{42047AE8-1996-483D-A5A1-1D3EC7B23AB9}|=澜舟企业云盘-公司文件",
             "Software\\Classes\\CLSID\\{42047AE8-1996-483D-A5A1-1D3EC7B23AB9}\\Instance|CLSID="
             "{0afaced1-e828-11d1-9187-b532f1e9575d}",
             "Software\\Classes\\CLSID\\{42047AE8-1996-483D-A5A1-1D3EC7B23AB9}\\Instance\\InitPropertyBag|",
             "Software\\Classes\\CLSID\\{4EFB713F-92FF-45C0-940E-9B1552ED6291}|InfoTip=双击进入澜舟企业云盘-个人文件",
             "Software\\Classes\\CLSID\\{4EFB713F-92FF-45C0-940E-9B1552ED6291}\\ShellFolder|Attributes=4169142600",
             "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\NameSpace\\"
             "{42047AE8-1996-483D-A5A1-1D3EC7B23AB9}|Removal Message=请勿手动删除澜舟企业云盘-公司文件注册表键值",
             m + "TypeLib\\{40038814-F806-4F78-81A8-60B1280AEB93}\\1.0|=CorvextLib",
             m + shortcut + "|=Folder Shortcut",
             m + shortcut + "\\shellex\\IconHandler|={0AFACED1-E828-11D1-9187-B532F1E9575D}",
         })
        EXPECT_TRUE(Has(all, line)) << line;
    // Looks at every line of the dump, not only at the expected ones, so one stray value under any
    // key fails the test.
    for (const auto& line : all) EXPECT_EQ(line.find("3rdpart"), std::string::npos) << line;
    // Counts dump lines, one for each value. The seven overlay classes each register one default
    // value, so a missing overlay key or an additional value changes the sum.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& l) { return l.find("ShellIconOverlayIdentifiers\\  0") != std::string::npos; }),
              7);

    // Unregistration keeps what is shared and removes the rest; it repairs nothing.
    ASSERT_EQ(store.DeleteKey(platform::Utf8ToWide(m + shortcut)), 0u);
    ASSERT_EQ(p.install(false, nullptr), S_OK);
    EXPECT_FALSE(store.KeyExists(platform::Utf8ToWide(m + menu)));
    EXPECT_FALSE(store.KeyExists(platform::Utf8ToWide(m + "*\\ShellEx\\ContextMenuHandlers\\TessarySyncContexMenu")));
    EXPECT_FALSE(store.KeyExists(L"Software\\Classes\\CLSID\\{42047AE8-1996-483D-A5A1-1D3EC7B23AB9}"));
    // The parent keys belong to the system and to other programs' handlers as well, so only the
    // plug-in's own subkeys may go.
    EXPECT_TRUE(store.KeyExists(platform::Utf8ToWide(m + "*\\ShellEx\\ContextMenuHandlers")));
    // Written SOFTWARE here but Software in the dump, so the lookup must ignore case, as the
    // Windows registry does.
    EXPECT_TRUE(store.KeyExists(
        L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers"));
    EXPECT_FALSE(store.KeyExists(platform::Utf8ToWide(m + shortcut)));

    // DllRegisterServer repairs the folder-shortcut class; the per-user switch then moves the classes.
    ASSERT_EQ(p.reg(), S_OK);
    EXPECT_TRUE(store.KeyExists(platform::Utf8ToWide(m + shortcut)));
    ASSERT_EQ(p.unreg(), S_OK);
    // The switch is compared as a whole word: "USER" selects the user's classes, while "users" at
    // the start of the test still installed for the machine.
    ASSERT_EQ(p.install(true, L"USER"), S_OK);
    EXPECT_TRUE(store.KeyExists(platform::Utf8ToWide("Software\\Classes\\" + menu)));
    EXPECT_FALSE(store.KeyExists(platform::Utf8ToWide(m + menu)));
    // The overlay identifiers stay under the machine key even with the per-user switch; only the
    // classes move.
    EXPECT_TRUE(store.KeyExists(
        L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\  "
        L"0TessarySynced"));
}

TEST(CorvextHost, EveryClassComesFromItsFactory) {
    Plugin& p = TheLib();
    ASSERT_TRUE(p.ok());
    // Holds only if no object or lock of an earlier test is still alive.
    EXPECT_EQ(p.can_unload(), S_OK);
    for (const char* clsid : kClasses) {
        // Declared inside the loop, so each object is released before the next is made. Otherwise
        // the S_OK expected after the loop could not come.
        ComPtr<IUnknownBase> object;
        EXPECT_EQ(p.Create(clsid, platform::com::kIidUnknown, &object), S_OK) << clsid;
        EXPECT_EQ(p.can_unload(), S_FALSE) << clsid;
    }
    EXPECT_EQ(p.can_unload(), S_OK);
    ComPtr<IUnknownBase> none;
    EXPECT_EQ(p.Create("{00000000-1111-2222-3333-444444444444}", platform::com::kIidUnknown, &none),
              CLASS_E_CLASSNOTAVAILABLE);
    // The menu and the folders refuse aggregation; the overlays and the copy hook take it.
    ComPtr<IUnknownBase> outer, inner;
    // The synced overlay only serves as the outer object here; none of its own methods are used.
    ASSERT_EQ(p.Create(kClasses[7], platform::com::kIidUnknown, &outer), S_OK);
    // COM lets an aggregated object be created only through IUnknown. Asking for that interface
    // makes sure a refusal is about the aggregation and not about the interface.
    for (int i : {0, 9, 10}) EXPECT_EQ(p.Create(kClasses[i], platform::com::kIidUnknown, &inner, outer.get()), CLASS_E_NOAGGREGATION);
    for (int i : {1, 2, 8}) EXPECT_EQ(p.Create(kClasses[i], platform::com::kIidUnknown, &inner, outer.get()), S_OK);
    // A factory lock holds the module too.
    Guid c;
    platform::ParseGuid(kClasses[0], &c);
    ComPtr<IClassFactoryBase> factory;
    ASSERT_EQ(p.get(c, platform::com::kIidClassFactory, factory.put()), S_OK);
    // Both objects must be gone before the lock is tested, or S_FALSE could come from them instead
    // of from LockServer.
    inner.Reset();
    outer.Reset();
    factory->LockServer(true);
    EXPECT_EQ(p.can_unload(), S_FALSE);
    factory->LockServer(false);
    // The factory pointer is still held at this point, so a reference to a factory alone must not
    // keep the module loaded; only the lock does.
    EXPECT_EQ(p.can_unload(), S_OK);
    // The folders name their classes; the overlays their icons and priorities.
    ComPtr<sx::IPersistFolder> folder;
    ASSERT_EQ(p.Create(kClasses[9], sx::kIidPersistFolder, &folder), S_OK);
    Guid id;
    folder->GetClassID(&id);
    // kClasses is written in the form GuidToString produces, braces and upper-case digits, so the
    // strings can be compared directly.
    EXPECT_EQ(platform::GuidToString(id), kClasses[9]);
    ComPtr<sx::IQueryInfo> info;
    ASSERT_EQ(p.Create(kClasses[10], sx::kIidQueryInfo, &info), S_OK);
    std::wstring tip;
    // The folder class hands out the interface but does not implement this call, so getting the
    // object and getting a tip are checked apart.
    EXPECT_EQ(info->GetInfoTip(0, &tip), E_NOTIMPL);
    ComPtr<sx::IShellIconOverlayIdentifier> icon;
    ASSERT_EQ(p.Create(kClasses[4], sx::kIidShellIconOverlayIdentifier, &icon), S_OK);
    std::wstring file;
    // Start values that differ from the expected ones, so a call that leaves them untouched does
    // not pass.
    int index = -1, priority = -1;
    std::uint32_t flags = 0;
    EXPECT_EQ(icon->GetOverlayInfo(&file, 261, &index, &flags), S_OK);
    EXPECT_EQ(platform::WideToUtf8(file), std::string(CORVEXT_LIBRARY_PATH));
    EXPECT_EQ(index, 7);
    // 3 is the icon-file flag 1 together with the icon-index flag 2: both the file name and the
    // index are to be used.
    EXPECT_EQ(flags, 3u);
    icon->GetPriority(&priority);
    EXPECT_EQ(priority, 0);
}

// Needs a process of its own: the threads and the pipe belong to a whole process, and this one has
// already loaded the plug-in.
TEST(CorvextHost, FileManagerProcessStartsThePipeOnItsFirstClassRequestNotAtLoad) {
    corvane_test::TempDir dir("fmhost");
    corvane_test::ScopedEnv pipes(platform::kLocalPipeFolderEnv, dir.sub("pipes").c_str());
    int pid = 0, code = -1;
    // The host reads the pipe folder from its environment, so the variable has to be set before it
    // starts.
    ASSERT_TRUE(platform::SpawnProcess({CORVEXT_FM_HOST_PATH, CORVEXT_LIBRARY_PATH, dir.sub("out")}, &pid));
    ASSERT_TRUE(platform::WaitProcess(pid, &code));
    // Another code names the step that failed in the host: 2 arguments, 3 loading the plug-in, 4
    // its entry points, 5 the output file, 6 the logging library.
    ASSERT_EQ(code, 0);
    std::istringstream out(corvane_test::ReadFile(dir.sub("out")));
    // Read in the order the host prints them. With no output at all, before and after would still
    // agree at 0, but hr would stay -1 and fail.
    int before = 0, after = 0, hr = -1, pipe = 0, can = -1;
    out >> before >> after >> hr >> pipe >> can;
    EXPECT_EQ(before, after);  // loading starts no thread
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(pipe, 1);
    EXPECT_EQ(can, S_FALSE);  // its threads keep the module loaded

    // Any other process gets classes only.
    corvane_test::ScopedEnv others(platform::kLocalPipeFolderEnv, dir.sub("others").c_str());
    // Asks for the same class as the host did, into a fresh folder, so the only difference left is
    // the process that asks.
    Plugin& p = TheLib();
    ComPtr<IUnknownBase> object;
    ASSERT_EQ(p.Create(kClasses[7], platform::com::kIidUnknown, &object), S_OK);
    EXPECT_NE(::access((dir.sub("others") + "/_rpcfrm_pipname_Corvext").c_str(), F_OK), 0);
}

// Each test gets its own rig, since gtest builds a new fixture for every test. The overlay manager
// is a singleton outside the fixture.
class CorvextWithCorvane : public ::testing::Test {
protected:
    void SetUp() override {
        // The library is checked first, because the tests call through its pointers without
        // looking again.
        ASSERT_TRUE(TheLib().ok());
        ASSERT_TRUE(rig.ready());
        for (const char* f : {"private_box/Docs/failed.bin", "private_box/Docs/paused.txt"})
            corvane_test::WriteFile(rig.Real(f), "x");
    }
    corvane_test::ShellExtRig rig;
};

TEST_F(CorvextWithCorvane, EachStateShowsExactlyItsOverlay) {
    OverLayIconMgr* mgr = OverLayIconMgr::GetInstance();
    mgr->AddSyncingPath(rig.Path("private_box/Docs/paused.txt"));
    // Takes no path: it moves what is syncing at that moment. paused.txt therefore has to be added
    // before this call and new.txt after it, or new.txt would show as paused too.
    mgr->MoveSyncingToPaused();
    mgr->AddSyncingPath(rig.Path("private_box/Docs/new.txt"));
    mgr->AddFailedPath(rig.Path("private_box/Docs/failed.bin"));
    rig.SetLockState(rig.Path("public_box/Team/plan.docx"), 4);
    rig.SetLockState(rig.Path("private_box/Docs/Report.txt"), 4);  // the personal space has no locks
    // Classes in the order of kClasses[2..8]: conflict, failed, locked, paused, forbid, synced, syncing.
    struct Case {
        // rel is relative to the rig's root. shown holds indexes into kClasses; an empty list
        // means that no overlay may claim the path.
        std::string rel;
        std::vector<int> shown;
    } cases[] = {
        {"private_box/Docs/Report.txt", {7}},        {"public_box/Team/plan.docx", {4, 7}},
        {"private_box/Docs/new.txt", {8}},           {"private_box/Docs/paused.txt", {5}},
        {"private_box/Docs/failed.bin", {3}},        {"private_box/Docs/desktop.ini", {6}},
        {"public_box", {}},                          {"../elsewhere.txt", {}},
    };
    for (const auto& c : cases) {
        // All seven overlays are asked about every path, so a wrong additional icon fails like a
        // missing one. For plan.docx, classes 4 and 7 must agree and 2, 3, 5, 6 and 8 must
        // decline.
        for (int i = 2; i <= 8; ++i) {
            ComPtr<sx::IShellIconOverlayIdentifier> icon;
            ASSERT_EQ(TheLib().Create(kClasses[i], sx::kIidShellIconOverlayIdentifier, &icon), S_OK);
            const bool want = std::find(c.shown.begin(), c.shown.end(), i) != c.shown.end();
            EXPECT_EQ(icon->IsMemberOf(rig.Path(c.rel), 0), want ? S_OK : S_FALSE) << c.rel << " class " << i;
        }
    }
}

// Lives on the stack of BuildMenu. Commands are invoked after that returns, so the plug-in can
// rely only on what it took over from here during the build.
struct DropList : sx::IDataObjectBase {
    explicit DropList(std::vector<std::wstring> p) : paths(std::move(p)) {}
    HRESULT GetFileDropList(std::vector<std::wstring>* out) override {
        *out = paths;
        return S_OK;
    }
    std::vector<std::wstring> paths;
};

// hr is not a plain status: on success it holds the number of command identifiers used. object
// stays with the menu because the commands are invoked on it later.
struct Built {
    HRESULT hr;
    sx::Menu menu;
    ComPtr<sx::IContextMenu3> object;
};

// Keeps the order of the shell: create, Initialize with the selection, then QueryContextMenu. The
// menu interface is asked of the same object, so it knows the selection.
Built BuildMenu(const std::vector<std::wstring>& paths, std::uint32_t flags = 0) {
    Built b;
    ComPtr<sx::IShellExtInit> init;
    EXPECT_EQ(TheLib().Create(kClasses[0], sx::kIidShellExtInit, &init), S_OK);
    DropList drop(paths);
    init->Initialize(nullptr, &drop, nullptr);
    EXPECT_EQ(init->QueryInterface(sx::kIidContextMenu3, b.object.put()), S_OK);
    // Identifiers may run from 100 to 200. Commands are later named by their offset from 100, so
    // identifier 104 is command 4.
    b.hr = b.object->QueryContextMenu(&b.menu, 0, 100, 200, flags);
    return b;
}

// Item 0 is the leading separator and item 1 the popup. A menu without the popup gives an empty
// list; the size is tested first so that index 1 exists.
std::vector<std::wstring> Items(const Built& b) {
    std::vector<std::wstring> texts;
    if (b.menu.items.size() > 1 && b.menu.items[1].submenu)
        for (const auto& i : b.menu.items[1].submenu->items) texts.push_back(i.text);
    return texts;
}

TEST_F(CorvextWithCorvane, MenuItemsFollowStateAndLockAndCommandsReachCorvane) {
    const std::wstring plan = rig.Path("public_box/Team/plan.docx");
    // State 3 is a lock held by the user, which brings "unlock" and the lock information into the
    // menu.
    rig.SetLockState(plan, 3);
    Built b = BuildMenu({plan});
    EXPECT_EQ(Items(b), (std::vector<std::wstring>{L"历史版本", L"发布外链", L"解锁文件", L"锁定信息"}));
    // Identifiers 100 (separator), 101 (popup), 102..105 (items), 106 (separator): seven used.
    EXPECT_EQ(b.hr, 7);
    // The shell hands out the next identifiers from 100 + hr, here 107, so the highest one used,
    // 106, must stay below that.
    std::uint32_t highest = 0;
    for (const auto& i : b.menu.items) highest = std::max(highest, i.id);
    for (const auto& i : b.menu.items[1].submenu->items) highest = std::max(highest, i.id);
    EXPECT_LT(highest, 100u + static_cast<std::uint32_t>(b.hr));
    EXPECT_EQ(b.menu.items[1].text, L"澜舟企业云盘同步版");

    std::wstring help = L"untouched";
    EXPECT_EQ(b.object->GetCommandString(4, 0, &help, 64), S_OK);  // a verb: nothing is written
    EXPECT_EQ(help, L"untouched");
    // Four characters do not fit into a length of 2. The text then comes back empty, not cut
    // short.
    EXPECT_EQ(b.object->GetCommandString(4, sx::kGcsHelpText | sx::kGcsUnicode, &help, 2), S_OK);
    EXPECT_EQ(help, L"");
    EXPECT_EQ(b.object->GetCommandString(4, sx::kGcsHelpText | sx::kGcsUnicode, &help, 64), S_OK);
    EXPECT_EQ(help, L"解锁文件");
    EXPECT_EQ(b.object->InvokeCommand(4), S_OK);
    EXPECT_EQ(b.object->InvokeCommand(2), S_OK);  // history
    // Seven identifiers were used, so the valid offsets are 0 to 6.
    EXPECT_EQ(b.object->InvokeCommand(9), E_INVALIDARG);
    // The low 16 bits are 4, a valid command. The whole number has to be checked, or this would
    // unlock the file again.
    EXPECT_EQ(b.object->InvokeCommand(0x10004), E_INVALIDARG);
    // Exactly one call: neither the refused commands nor the history command may add another.
    EXPECT_EQ(rig.lock_calls(), std::vector<std::string>{"unlock " + ToUtf8(plan)});
    auto posted = rig.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message, CShellExtService::WM_SHOW_HISTORY_DLG);
    EXPECT_EQ(posted[0].path, plan);

    // A shared folder: share members.
    Built s = BuildMenu({rig.Path("public_box/Team")});
    EXPECT_EQ(Items(s), std::vector<std::wstring>{L"查看共享成员"});
    // Offset 2 is again the first item of the popup, after the separator (0) and the popup itself
    // (1).
    s.object->InvokeCommand(2);
    posted = rig.posted();
    EXPECT_EQ(posted.back().message, CShellExtService::WM_SHOW_SHARE_MEMBER_DLG);

    // Not yet synced and not locked: only "lock"; choosing it asks Corvane to lock that file.
    const std::wstring fresh = rig.Path("public_box/Team/Sub/x.txt");
    // Marked as syncing, the file loses the history and link items, which leaves the lock item
    // alone.
    OverLayIconMgr::GetInstance()->AddSyncingPath(fresh);
    rig.SetLockState(fresh, 1);
    Built f = BuildMenu({fresh});
    EXPECT_EQ(Items(f), std::vector<std::wstring>{L"锁定文件"});
    f.object->InvokeCommand(2);
    EXPECT_EQ(rig.lock_calls().back(), "lock " + ToUtf8(fresh));

    // Two files, a personal folder, a path outside: the two separators only.
    for (const auto& sel : std::vector<std::vector<std::wstring>>{{plan, fresh}, {rig.Path("private_box/Docs")},
                                                                  {rig.Path("public_box")}}) {
        Built n = BuildMenu(sel);
        // Each separator takes an identifier, so a menu without a popup reports 2, not 0.
        EXPECT_EQ(n.hr, 2);
        ASSERT_EQ(n.menu.items.size(), 2u);
        EXPECT_TRUE(n.menu.items[0].separator && n.menu.items[1].separator);
    }
    // With this flag the shell only looks for the default action of a double click, so the handler
    // adds nothing, not even separators.
    Built d = BuildMenu({plan}, sx::kCmfDefaultOnly);
    EXPECT_EQ(d.hr, 0);
    EXPECT_TRUE(d.menu.items.empty());
}

}  // namespace
