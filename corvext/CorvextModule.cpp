/*
 * Holds the library's entry points: handing out class factories, registering and unregistering,
 * and a few direct calls for a host. ObjectMap ties each class identifier to a creator and a
 * registry script; DllGetClassObject uses the creators, while Register and Unregister walk the
 * scripts, so one new entry there serves all three. The scripts are text in which the registrar
 * replaces %MODULE% and %APPID%. Entry points that do real work turn exceptions into E_FAIL, since
 * none may cross the library boundary.
 */
#include "corvext/CorvextModule.h"

#include <mutex>
#include <string>

#include "common/LogTools.h"
#include "corvext/ComBase.h"
#include "corvext/ContextMenu.h"
#include "corvext/CopyHook.h"
#include "corvext/CorvextIds.h"
#include "corvext/FileOperationHook.h"
#include "corvext/NamespaceFolders.h"
#include "corvext/OverlayIcons.h"
#include "corvext/ShellExtRpcServer.h"
#include "corvext/ShellHelper.h"
#include "platform/module.h"
#include "platform/registrar.h"
#include "platform/registry.h"
#include "platform/text.h"

using platform::Guid;
using platform::com::IUnknownBase;

namespace corvext {

bool HostIsFileManager() { return platform::AsciiIEquals(platform::ExecutableFileName(), std::string("nautilus")); }

namespace {

const wchar_t kModuleName[] = L"libCorvext64.so";

// The address of an object inside this library leads to the library's own file, where the
// executable's path would name the host.
std::wstring ModulePath() {
    static const char anchor = 0;
    return platform::Utf8ToWide(platform::ModulePathOfAddress(&anchor));
}

// Registry script of the module: the application id and the overlay identifiers.
std::wstring ModuleScript() {
    // As in ATL registry scripts, NoRemove protects keys shared with other software when the
    // script is unregistered, and ForceRemove clears an old key before writing it.
    std::wstring s =
        L"HKCR { NoRemove AppID {\n"
        L"  '%APPID%' = s 'Corvext'\n"
        L"  'Corvext.DLL' { val AppID = s '%APPID%' } } }\n"
        L"HKLM { NoRemove SOFTWARE { NoRemove Microsoft { NoRemove Windows { NoRemove CurrentVersion {\n"
        L"  NoRemove Explorer { NoRemove ShellIconOverlayIdentifiers {\n";
    // Written in the order Locked, Syncing, Synced, Forbid, Paused, Fail, Conflict.
    for (int i : {0, 6, 1, 2, 3, 4, 5}) {
        const OverlayClass& c = kOverlayClasses[i];
        s += L"    ForceRemove '" + std::wstring(c.identifier_key) + L"' = s '" + platform::GuidToWString(*c.clsid) +
             L"'\n";
    }
    s += L"  } } } } } } }\n";
    return s;
}

// A class's own script: ProgIDs and the CLSID key.
std::wstring ClassScript(const Guid& clsid, const std::wstring& prog_id, const std::wstring& display,
                         const std::wstring& inproc, const std::wstring& root, bool appid,
                         const std::wstring& extra_clsid_keys) {
    // The returned text leaves the root key's brace open, so that a caller can add more keys under
    // the same root; each caller has to close it.
    const std::wstring id = platform::GuidToWString(clsid);
    std::wstring s = root + L" {\n";
    s += L"  '" + prog_id + L".1' = s '" + display + L"' { CLSID = s '" + id + L"' }\n";
    // The name without a version points to the current one through CurVer, for example
    // Tessary.CopyHook to Tessary.CopyHook.1.
    s += L"  '" + prog_id + L"' = s '" + display + L"' { CLSID = s '" + id + L"' CurVer = s '" + prog_id +
         L".1' }\n";
    s += L"  NoRemove CLSID { ForceRemove " + id + L" = s '" + display + L"' {\n";
    s += L"    ProgID = s '" + prog_id + L".1'\n    VersionIndependentProgID = s '" + prog_id + L"'\n";
    s += L"    ForceRemove Programmable\n";
    s += L"    InprocServer32 = s '" + inproc + L"' { val ThreadingModel = s 'Apartment' }\n";
    s += L"    TypeLib = s '" + platform::GuidToWString(kLibId) + L"'\n    Version = s '1.0'\n";
    if (appid) s += L"    val AppID = s '%APPID%'\n";
    s += extra_clsid_keys;
    s += L"  } }\n";
    return s;
}

std::wstring ContextMenuScript() {
    std::wstring s = ClassScript(CLSID_ContextMenuImpl, L"tessary.ContextMenuImpl", L"ContextMenuImpl Class",
                                 L"%MODULE%", L"HKCR", false, L"");
    const std::wstring handler = L"ForceRemove TessarySyncContexMenu = s '" +
                                 platform::GuidToWString(CLSID_ContextMenuImpl) + L"'";
    // The same handler is registered twice because "*" covers files and Folder covers folders.
    s += L"  NoRemove * { NoRemove ShellEx { NoRemove ContextMenuHandlers { " + handler + L" } } }\n";
    s += L"  NoRemove Folder { NoRemove ShellEx { NoRemove ContextMenuHandlers { " + handler + L" } } }\n";
    return s + L"}\n";
}

std::wstring OverlayScript(const OverlayClass& c) {
    return ClassScript(*c.clsid, c.prog_id, c.display_name, L"%MODULE%", L"HKCR", true, L"") + L"}\n";
}

std::wstring CopyHookScript() {
    std::wstring s = ClassScript(CLSID_KCopyHook, L"Tessary.CopyHook", L"KCopyHook Class", L"%MODULE%", L"HKCR",
                                 false, L"");
    s += L"  NoRemove Directory { NoRemove ShellEx { NoRemove CopyHookHandlers {\n";
    s += L"    ForceRemove MyHook = s '" + platform::GuidToWString(CLSID_KCopyHook) + L"' } } }\n}\n";
    // The copy hook is also entered in the shell's list of approved extensions, which lies under a
    // different root and so needs its own block.
    s += L"HKLM { NoRemove Software { NoRemove Microsoft { NoRemove Windows { NoRemove CurrentVersion {\n"
         L"  NoRemove 'Shell Extensions' { NoRemove Approved { val " +
         platform::GuidToWString(CLSID_KCopyHook) + L" = s 'TessaryCopyHook' } } } } } } }\n";
    return s;
}

// The sidebar folders' classes always go to the user's classes; their target is set later.
std::wstring NamespaceScript(bool company) {
    const Guid& clsid = company ? CLSID_ShellFolderImpl : CLSID_PrivateShellFolderImpl;
    const std::wstring name = company ? kCompanyFolderName : kPersonalFolderName;
    const std::wstring tip = L"双击进入" + name;
    std::wstring extra = L"    val InfoTip = s '" + tip + L"'\n    val System.ItemAuthors = s '" + tip + L"'\n";
    extra += L"    Instance { val CLSID = s '{0afaced1-e828-11d1-9187-b532f1e9575d}' InitPropertyBag }\n";
    extra += L"    DefaultIcon = s '%MODULE%,0'\n";
    extra += L"    ShellFolder { val Attributes = d '4169142600' val wantsFORPARSING = s '' "
             L"val QueryForOverlay = s '' val PinToNameSpaceTree = s '' }\n";
    // These classes name shdocvw.dll as their server instead of this module, so the system's own
    // code implements the folder.
    std::wstring s = ClassScript(clsid, company ? L"Tessary.ShellFolderImpl" : L"Tessary.PrivateShellFolderImpl",
                                 company ? L"ShellFolderImpl Class" : L"PrivateShellFolderImpl Class",
                                 L"shdocvw.dll", L"HKCU { NoRemove Software { NoRemove Classes", false, extra);
    // ClassScript opened the root with one brace; the two NoRemove keys need theirs closed.
    s += L"} }\n}\n";
    // The display name replaces the class's default value.
    s += L"HKCU { NoRemove Software { NoRemove Classes { NoRemove CLSID { " + platform::GuidToWString(clsid) +
         L" = s '" + name + L"' } } } }\n";
    // This key makes the folder appear in the shell's computer view; the class keys alone only
    // describe it.
    s += L"HKLM { NoRemove Software { NoRemove Microsoft { NoRemove Windows { NoRemove CurrentVersion {\n"
         L"  NoRemove Explorer { NoRemove MyComputer { NoRemove NameSpace {\n"
         L"    ForceRemove " +
         platform::GuidToWString(clsid) + L" { val 'Removal Message' = s '请勿手动删除" + name +
         L"注册表键值' } } } } } } } } }\n";
    return s;
}

std::wstring TypeLibScript() {
    return L"HKCR { NoRemove TypeLib { ForceRemove " + platform::GuidToWString(kLibId) +
           L" { '1.0' = s 'CorvextLib' { '0' { win64 = s '%MODULE%' } } } } }\n";
}

// The script is a function, so its text is built only when registration or unregistration asks for
// it.
struct MapEntry {
    const Guid* clsid;
    std::function<HRESULT(IUnknownBase* outer, IUnknownBase** object)> create;
    std::function<std::wstring()> script;
};

// The map is built once and never freed. A class's position here is also the position of its
// factory in Factories(), so the order must stay fixed while the module is loaded.
const std::vector<MapEntry>& ObjectMap() {
    static const std::vector<MapEntry>* map = [] {
        auto* m = new std::vector<MapEntry>();
        m->push_back({&CLSID_ContextMenuImpl,
                      [](IUnknownBase* outer, IUnknownBase** o) {
                          // An outer object is a request for aggregation, which the menu refuses;
                          // the sidebar folders pass it on to CreateShellFolder.
                          return outer ? CLASS_E_NOAGGREGATION : CreateContextMenu(o);
                      },
                      ContextMenuScript});
        m->push_back({&CLSID_KCopyHook, [](IUnknownBase*, IUnknownBase** o) { return CreateCopyHook(o); },
                      CopyHookScript});
        // Map order: conflict, failed, locked, paused, forbid, synced, syncing.
        for (int i : {5, 4, 0, 3, 2, 1, 6}) {
            // The lambdas capture this pointer by value. It points into the global table and so
            // stays valid after the loop, unlike a reference to a local.
            const OverlayClass* c = &kOverlayClasses[i];
            m->push_back({c->clsid, [c](IUnknownBase*, IUnknownBase** o) { return CreateOverlayIcon(c->kind, o); },
                          [c] { return OverlayScript(*c); }});
        }
        m->push_back({&CLSID_PrivateShellFolderImpl,
                      [](IUnknownBase* outer, IUnknownBase** o) { return CreateShellFolder(false, outer, o); },
                      [] { return NamespaceScript(false); }});
        m->push_back({&CLSID_ShellFolderImpl,
                      [](IUnknownBase* outer, IUnknownBase** o) { return CreateShellFolder(true, outer, o); },
                      [] { return NamespaceScript(true); }});
        return m;
    }();
    return *map;
}

// Guards the factory list, so that two threads asking for the same class cannot create two
// factories.
std::mutex g_factoryLock;
// One per map entry, made on first request and kept while the module is loaded.
std::vector<IUnknownBase*>& Factories() {
    static auto* factories = new std::vector<IUnknownBase*>();
    return *factories;
}

// Set by DllInstall and never reset, so it also applies to later registrations in the same
// process.
bool g_perUser = false;

platform::registrar::Registrar MakeRegistrar() {
    platform::registrar::Registrar r(platform::registry::Store::CurrentUser());
    r.AddReplacement(L"MODULE", ModulePath());
    r.AddReplacement(L"APPID", platform::GuidToWString(kAppId));
    r.SetPerUser(g_perUser);
    return r;
}

// Callers test the result as a condition and so rely on success being zero.
HRESULT Hr(std::uint32_t err) { return platform::com::HresultFromWin32(err); }

// The first error ends the run; what was removed before it stays removed. The module script with
// the overlay identifiers goes last, the reverse of Register.
HRESULT Unregister() {
    auto r = MakeRegistrar();
    for (const auto& e : ObjectMap())
        if (HRESULT hr = Hr(r.Unregister(e.script()))) return hr;
    if (HRESULT hr = Hr(r.Unregister(TypeLibScript()))) return hr;
    RemoveNamespaceBookmarks();
    return Hr(r.Unregister(ModuleScript()));
}

HRESULT Register() {
    auto r = MakeRegistrar();
    if (HRESULT hr = Hr(r.Register(ModuleScript()))) return hr;
    for (const auto& e : ObjectMap())
        if (HRESULT hr = Hr(r.Register(e.script()))) return hr;
    if (HRESULT hr = Hr(r.Register(TypeLibScript()))) return hr;
    // The sidebar entries for the spaces whose folder is known now.
    std::wstring sync;
    // Without a known sync path the sidebar entries get no target, and registration still
    // succeeds.
    if (ShellHelper::GetSyncPath(sync) == S_OK && !sync.empty()) {
        UpdateNamespaceTarget(sync + L"public_box/", true);
        UpdateNamespaceTarget(sync + L"private_box/", false);
    }
    return S_OK;
}

// Services that start threads are started outside the loader: on the first class request of
// the file manager's process.
void StartHostServices() {
    static std::once_flag once;
    std::call_once(once, [] {
        // In any other host the flag is used up without starting anything.
        if (HostIsFileManager()) StartRpcService();
    });
}

__attribute__((constructor)) void OnLoad() {
    LogTools::InitLog(L"", kModuleName, LOG_TYPE_COMMON);
    LogTools::WriteLogW(L"%ls开始加载...", kModuleName);
}

__attribute__((destructor)) void OnUnload() { LogTools::WriteLogW(L"%ls退出", kModuleName); }

}  // namespace
}  // namespace corvext

using namespace corvext;

// Unloading is allowed only with no live objects, no factory locks and no running service.
HRESULT DllCanUnloadNow() {
    // Running service threads keep the code they run in place.
    return ModuleLockCount().Count() == 0 && !RpcServiceStarted() ? S_OK : S_FALSE;
}

// Finds the class in the map, creates its factory if this is the first request, and asks it for
// the wanted interface. The output is null on every failure before that query.
HRESULT DllGetClassObject(const Guid& clsid, const Guid& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    try {
        StartHostServices();
        const auto& map = ObjectMap();
        std::lock_guard<std::mutex> lock(g_factoryLock);
        auto& factories = Factories();
        // Sized once to the map, so that each class has a slot, null until first used.
        if (factories.empty()) factories.resize(map.size(), nullptr);
        for (std::size_t i = 0; i < map.size(); ++i) {
            if (*map[i].clsid != clsid) continue;
            if (!factories[i]) factories[i] = new platform::com::ClassFactory(ModuleLockCount(), map[i].create);
            // The caller's reference comes from this query; the pointer in the list stays for
            // later requests.
            return factories[i]->QueryInterface(iid, object);
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT DllRegisterServer() {
    // Starts as a failure, so that an exception in Register is reported as one. The registry fix
    // below runs in either case.
    HRESULT hr = E_FAIL;
    try {
        hr = Register();
    } catch (...) {
    }
    ShellHelper::FixUserSystemRegistry();
    return hr;
}

HRESULT DllUnregisterServer() {
    try {
        return Unregister();
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT DllInstall(bool install, const wchar_t* command_line) {
    try {
        // This has to precede both branches, because each builds its registrar from the flag. Case
        // does not matter, and other text changes nothing.
        if (command_line && platform::AsciiIEquals(std::wstring(command_line), std::wstring(L"user"))) g_perUser = true;
        if (!install) return Unregister();
        HRESULT hr = Register();
        ShellHelper::FixUserSystemRegistry();
        // A failed registration may have written some keys, so they are removed again. The result
        // of that is dropped, and the caller sees the original error.
        if (hr < 0) Unregister();
        return hr;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CorvextHookFileOperation(platform::shellext::IFileOperation* inner, platform::shellext::IFileOperation** hooked) {
    try {
        return HookFileOperation(inner, hooked);
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CorvextGetSyncPath(wchar_t* buffer, std::uint32_t size) {
    if (!buffer || size == 0) return E_POINTER;
    try {
        std::wstring sync;
        const HRESULT hr = ShellHelper::GetSyncPath(sync);
        // Any code other than S_OK goes back unchanged, with the buffer untouched.
        if (hr != S_OK) return hr;
        // The size counts characters including the terminator: a path of 10 characters needs 11,
        // and a size of 10 is refused rather than cut.
        if (sync.size() + 1 > size) return E_INVALIDARG;
        std::copy(sync.begin(), sync.end(), buffer);
        buffer[sync.size()] = L'\0';
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CorvextAttachFileManager(void (*handler)(const wchar_t* path)) {
    try {
        // The handler is set before the service starts, so that the first change reported already
        // finds it.
        SetChangeHandler(handler);
        StartRpcService();
        return RpcServiceStarted() ? S_OK : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}
