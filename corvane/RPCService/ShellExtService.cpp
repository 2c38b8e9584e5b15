/*
 * Serves the file-manager plug-in's calls: each handler reads its parameters from a stream, asks
 * another part of the program, and may append its result to that same stream. StartService creates
 * the server, registers the handlers and only then opens the pipe; StopService undoes this. The
 * controller window and the lock service are installed separately, so handlers take a snapshot of
 * them under one mutex and fail while they are unset. Dialog requests cross to the controller
 * window as heap objects and wait a limited time for an answer. The last functions go the other
 * way and call the plug-in on its own pipe.
 */
#include "corvane/RPCService/ShellExtService.h"

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/LogTools.h"
#include "common/RpcFrm/RpcClient.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "corvane/NotifyCenter.h"
#include "corvane/OverLayIconMgr/OverLayIconMgr.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "platform/text.h"

namespace {

// Guards the two settings below. It is held only to copy or replace them, never while a lock
// operation or a dialog request runs.
std::mutex g_settingsLock;
platform::WindowHandle g_controller = nullptr;
// Starts as an empty service instead of null, so handlers can dereference it at once; its unset
// operations then give E_FAIL.
std::shared_ptr<const ShellLockService> g_locks = std::make_shared<ShellLockService>();

// The returned pointer keeps this service alive for the caller even when SetLockService installs
// another one in the middle of a call.
std::shared_ptr<const ShellLockService> Locks() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_locks;
}

platform::WindowHandle Controller() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_controller;
}

// Reads the leading value; false when it is not 1.
bool VersionOne(RpcParamStream& stream) { return stream.ReadUInt32() == 1; }

// Whether the path lies inside one of the sync directory's spaces.
bool InsideSyncSpaces(const std::wstring& path) {
    const RizoDaduCommonFunc::SyncDirs dirs = RizoDaduCommonFunc::GetSyncDirs();
    // Without a sync directory no path is inside, so lock commands and dialogs are refused. The
    // root itself and its other subfolders are outside too, because only the two spaces are
    // compared.
    if (dirs.root.empty()) return false;
    return RizoDaduCommonFunc::IsSubPathNoCase(dirs.public_dir, path) ||
           RizoDaduCommonFunc::IsSubPathNoCase(dirs.private_dir, path);
}

HRESULT QueryFileState(RpcParamStream& stream, void*) {
    if (!VersionOne(stream)) return E_FAIL;
    const std::wstring path = stream.ReadWString();
    const bool folder = Tools::PathIsDirectoryW(path);
    OverlayFileState state = 0;
    // The state is appended for any non-negative result, not just S_OK; on a failure the caller
    // gets the code and no value.
    const int hr = OverLayIconMgr::GetInstance()->GetFileState(path, folder, state);
    if (hr >= 0) stream.AppendUInt32(state);
    return hr;
}

// Reads no version value, unlike most handlers here. With no sync directory set the answer is an
// empty string and still S_OK.
HRESULT GetSyncPath(RpcParamStream& stream, void*) {
    // "/" separators; the case stays as the file system needs it.
    std::wstring root = RizoDaduCommonFunc::GetSyncDirs().root;
    for (auto& c : root)
        if (c == L'\\') c = L'/';
    stream.AppendWString(root);
    return S_OK;
}

HRESULT GetUserInfoJson(RpcParamStream& stream, void*) { return VersionOne(stream) ? S_OK : E_FAIL; }

// Asks the controller window for a dialog: 0 only when it reports the dialog open; E_FAIL when
// it could not be asked or did not open it, RPC_E_TIMEOUT when it did not answer in time.
HRESULT PostDialog(RpcParamStream& stream, std::uint32_t message, bool check_version) {
    // The version is read even when it is not checked: it stands before the path in the stream,
    // and skipping the read would make ReadWString start at the wrong place.
    const bool one = VersionOne(stream);
    if (check_version && !one) return E_FAIL;
    const std::wstring path = stream.ReadWString();
    if (!InsideSyncSpaces(path)) return E_ACCESSDENIED;
    const platform::WindowHandle window = Controller();
    if (!window) return E_FAIL;
    // Shared between this call and the callback. opened has three values: -1 not answered yet, 0
    // not opened, 1 opened.
    struct Answer {
        std::mutex mutex;
        std::condition_variable done;
        int opened = -1;
    };
    // Shared ownership matters after a timeout: this function has returned by then, and a late
    // answer still writes into a living object.
    auto answer = std::make_shared<Answer>();
    auto* request = new CShellExtService::DialogRequest();
    request->path = path;
    request->answer = [answer](bool opened) {
        std::lock_guard<std::mutex> lock(answer->mutex);
        answer->opened = opened ? 1 : 0;
        answer->done.notify_all();
    };
    // A successful post hands the request to the window, so it must not be touched here
    // afterwards. When posting fails it is still ours; deleting it runs its destructor, which
    // answers false and takes answer->mutex, so that mutex must not be held yet.
    if (!platform::PostMessage(window, message, 0, reinterpret_cast<platform::LParam>(request))) {
        delete request;
        return E_FAIL;
    }
    std::unique_lock<std::mutex> lock(answer->mutex);
    // Blocks this thread for at most kDialogAnswerWaitMs. The predicate is tested before the first
    // wait, so an answer that came between the post and this line is not missed, and spurious
    // wake-ups are ignored.
    if (!answer->done.wait_for(lock, std::chrono::milliseconds(CShellExtService::kDialogAnswerWaitMs),
                               [&] { return answer->opened >= 0; })) {
        LogTools::WriteLogW(L"dialog request not answered in time: %ls", path.c_str());
        return RPC_E_TIMEOUT;
    }
    return answer->opened == 1 ? S_OK : E_FAIL;
}

HRESULT ShowHistoryDlg(RpcParamStream& s, void*) { return PostDialog(s, CShellExtService::WM_SHOW_HISTORY_DLG, true); }
// The one dialog call that accepts any version value.
HRESULT PublishOutLink(RpcParamStream& s, void*) {
    return PostDialog(s, CShellExtService::WM_SHOW_PUBLISH_LINK_DLG, false);
}
HRESULT ShowShareDlg(RpcParamStream& s, void*) { return PostDialog(s, CShellExtService::WM_SHOW_SHARE_MEMBER_DLG, true); }

HRESULT QueryPublicSpaceFileRole(RpcParamStream& stream, void*) {
    if (!VersionOne(stream)) return E_FAIL;
    const std::wstring path = stream.ReadWString();
    const auto item = RizoDaduCommonFunc::GetDbItemByPath(path);
    if (!item) {
        LogTools::WriteLogA("%s\n代码文件:%s,方法名称:%s,代码行%d", "QueryXFileByFullPath file is empty",
                            "RPCService/ShellExtService", "CShellExtService::QueryPublicSpaceFileRole", __LINE__);
        // A path without a database item is not an error: 1 is a non-negative result, so callers
        // must test for exactly S_OK before they read a role, as none was appended.
        return 1;
    }
    stream.AppendUInt32(static_cast<std::uint32_t>(item->role));
    return S_OK;
}

HRESULT ShowBalloon(RpcParamStream& stream, void*) {
    if (!VersionOne(stream)) return E_FAIL;
    const std::uint32_t type = stream.ReadUInt32();
    const std::wstring title = stream.ReadWString();
    const std::wstring text = stream.ReadWString();
    // The type goes into the JSON as a signed number, so 0xFFFFFFFF arrives as -1. S_OK means only
    // that the notification was posted, not that a balloon was shown.
    auto payload = std::make_shared<Json::Value>(Json::objectValue);
    (*payload)["type"] = static_cast<std::int32_t>(type);
    (*payload)["title"] = platform::WideToUtf8(title);
    (*payload)["msg"] = platform::WideToUtf8(text);
    CNotifyArgs* args = new CNotifyArgs(NOTIFY_SHELL_BALLON_MSG);
    args->m_spPayload = payload;
    CNotifyCenter::GetInstance().PostNotify(args);
    return S_OK;
}

HRESULT QueryFileLockedState(RpcParamStream& stream, void*) {
    if (!VersionOne(stream)) return E_FAIL;
    const std::wstring path = stream.ReadWString();
    const auto locks = Locks();
    if (!locks->query_lock_state) return E_FAIL;
    const std::uint32_t state = locks->query_lock_state(path);
    // The unknown marker is turned into a failure here and never reaches the plug-in as a state.
    if (state == ShellLockService::kStateUnknown) return E_FAIL;
    stream.AppendUInt32(state);
    return S_OK;
}

// A lock command for a path of the spaces; the manager's own outcome is the answer.
HRESULT LockCommand(RpcParamStream& stream, std::function<HRESULT(const std::wstring&)> ShellLockService::*op) {
    if (!VersionOne(stream)) return E_FAIL;
    const std::wstring path = stream.ReadWString();
    if (!InsideSyncSpaces(path)) return E_ACCESSDENIED;
    const auto locks = Locks();
    const auto& fn = (*locks).*op;
    if (!fn) return E_FAIL;
    return fn(path);
}

HRESULT QueryLockFile(RpcParamStream& s, void*) { return LockCommand(s, &ShellLockService::lock_file); }
HRESULT QueryUnlockFile(RpcParamStream& s, void*) { return LockCommand(s, &ShellLockService::unlock_file); }
HRESULT QueryLockFiles(RpcParamStream& s, void*) { return LockCommand(s, &ShellLockService::show_lock_info); }

}  // namespace

// The field is 1024 bytes, which is 512 two-byte units. Going through c_str() ends the result at
// the first zero, dropping the padding behind the path.
std::wstring _FolderAction::src_path() const { return platform::Utf16LEToWide(reinterpret_cast<const char*>(bytes.data()), 1024).c_str(); }
std::wstring _FolderAction::dst_path() const {
    return platform::Utf16LEToWide(reinterpret_cast<const char*>(bytes.data()) + 1024, 1024).c_str();
}
std::uint32_t _FolderAction::op() const {
    // Puts the four bytes behind both paths together, lowest first: 02 01 00 00 gives 0x0102 =
    // 258. The top byte is cast before shifting because a value from 0x80 up would not fit a
    // signed int.
    return bytes[2048] | (bytes[2049] << 8) | (bytes[2050] << 16) | (static_cast<std::uint32_t>(bytes[2051]) << 24);
}

HRESULT CShellExtService::RegisterMethods(IRPCFrm* server) {
    struct Entry {
        const wchar_t* name;
        HRESULT (*handler)(RpcParamStream&, void*);
    };
    static const Entry kMethods[] = {
        {L"/moravo/queryfilestate", QueryFileState},
        {L"/moravo/getsyncpath", GetSyncPath},
        {L"/moravo/getuserinfojson", GetUserInfoJson},
        {L"/moravo/showhistorydlg", ShowHistoryDlg},
        {L"/moravo/puboutlink", PublishOutLink},
        {L"/moravo/showsharedlg", ShowShareDlg},
        {L"/moravo/queryfileRole", QueryPublicSpaceFileRole},
        {L"/moravo/showballoon", ShowBalloon},
        {L"/moravo/queryfilelockedstate", QueryFileLockedState},
        {L"/moravo/querylockfile", QueryLockFile},
        {L"/moravo/queryunlockfile", QueryUnlockFile},
        {L"/moravo/querylockfiles", QueryLockFiles},
    };
    // Stops at the first failure and returns its code; the methods registered before it stay
    // registered.
    for (const auto& m : kMethods) {
        const HRESULT hr = server->Register(1, m.name, m.handler, server);
        if (hr < 0) return hr;
    }
    return S_OK;
}

HRESULT CShellExtService::StartService(IRPCFrm** holder) {
    HRESULT hr = CRPCFramework::CreateInstance(holder);
    if (hr < 0) return hr;
    // From here on a failure leaves the created server in *holder, so the caller can still pass it
    // to StopService to release it.
    hr = (*holder)->Init();
    if (hr < 0) {
        LogTools::WriteLogA("ERROR_CHECK_COM: hr = %x MSG: %s", static_cast<unsigned>(hr), "Init RPC Server Frame Failed!");
        return hr;
    }
    hr = RegisterMethods(*holder);
    if (hr < 0) return hr;
    return (*holder)->Start(kPipeName);
}

void CShellExtService::StopService(IRPCFrm** holder) {
    // A null holder is accepted, and the pointer is nulled at the end, so a second call does
    // nothing. Clear runs only after a successful Stop, but Release runs either way.
    if (!*holder) return;
    if ((*holder)->Stop() >= 0) (*holder)->Clear();
    (*holder)->Release();
    *holder = nullptr;
}

void CShellExtService::SetControllerWindow(platform::WindowHandle window) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    g_controller = window;
}

void CShellExtService::SetLockService(const ShellLockService& service) {
    // The copy is made before the lock is taken, which keeps the locked part down to a pointer
    // assignment. Calls already running finish with the service they fetched earlier.
    auto copy = std::make_shared<const ShellLockService>(service);
    std::lock_guard<std::mutex> lock(g_settingsLock);
    g_locks = copy;
}

HRESULT CShellExtService::CallGetFolderActionInfo(std::vector<std::shared_ptr<_FolderAction>>& actions) {
    RpcParamStream stream;
    const HRESULT hr = ClientCall(kExtensionPipeName, L"/moravo/GetFolderActionInfo", stream);
    // Any result other than S_OK returns before the vector is touched, including other
    // non-negative codes.
    if (hr != S_OK) return hr;
    const std::uint8_t* data = nullptr;
    const std::size_t size = stream.Contiguous(&data);
    // Only whole records are taken. With 5000 bytes the loop runs at 0 and 2052 and stops at 4104,
    // leaving the last 896 bytes unread. Records are appended behind whatever the vector already
    // holds.
    for (std::size_t at = 0; at + _FolderAction::kSize <= size; at += _FolderAction::kSize) {
        auto action = std::make_shared<_FolderAction>();
        std::memcpy(action->bytes.data(), data + at, _FolderAction::kSize);
        actions.push_back(action);
    }
    return S_OK;
}

HRESULT CShellExtService::NotifyFileManager(const std::wstring& path) {
    RpcParamStream stream;
    stream.AppendUInt32(1);
    stream.AppendWString(path);
    // The limit of 800 ms keeps a plug-in that does not respond from holding up the caller for
    // long.
    return ClientCallWithin(kExtensionPipeName, L"/moravo/ShellChangeNotify", stream, 800);
}

void FileManagerShellProvider::NotifyChange(platform::shell::ChangeEvent event, const std::string& path) {
    platform::shell::SystemProvider::NotifyChange(event, path);
    // The desktop is told first, and the plug-in's result is ignored, so a file manager without a
    // running plug-in does not affect the normal notice.
    CShellExtService::NotifyFileManager(platform::Utf8ToWide(path));
}
