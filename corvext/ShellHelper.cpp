/*
 * Sends questions and commands about paths over a pipe, decides whether a path lies in one of the
 * two spaces below the sync directory, and registers a missing folder-shortcut class. Requests
 * funnel through Call, which bounds the wait and turns exceptions into a failure code; the same
 * stream carries the request out and the reply back. The space tests normalize both paths to one
 * form and compare prefixes, and those not given a sync directory fetch it first.
 */
#include "corvext/ShellHelper.h"

#include "common/LogTools.h"
#include "common/RpcFrm/RpcClient.h"
#include "common/Tools.h"
#include "platform/errors.h"
#include "platform/registrar.h"
#include "platform/registry.h"

namespace ShellHelper {

namespace {

// The calls' waits sum to about 1.25 times this (see ClientCallWithin).
constexpr int kWaitBudgetMs = kCallLimitMs * 4 / 5;

HRESULT Call(const wchar_t* method, RpcParamStream& stream) {
    try {
        // The budget is 1000 * 4 / 5 = 800 ms; waits adding up to about 1.25 times that come to
        // the 1000 ms limit.
        return ClientCallWithin(kCorvanePipe, method, stream, kWaitBudgetMs);
    } catch (...) {
        // Callers handle result codes only, so an exception is reported as a failed call.
        return RPC_E_FAULT;
    }
}

// Writes the integer 1 and then the path, the layout shared by the path methods; on return the
// stream holds the reply for the caller to read.
HRESULT PathCall(const wchar_t* method, const std::wstring& path, RpcParamStream& stream) {
    stream.AppendUInt32(1);
    stream.AppendWString(path);
    return Call(method, stream);
}

HRESULT Command(const wchar_t* method, const std::wstring& path) {
    RpcParamStream stream;
    return PathCall(method, path, stream);
}

HRESULT QueryUInt32(const wchar_t* method, const std::wstring& path, std::uint32_t& out) {
    RpcParamStream stream;
    HRESULT hr = PathCall(method, path, stream);
    // Tests for S_OK rather than for a negative code, so another success code such as S_FALSE also
    // goes back with out untouched.
    if (hr != S_OK) return hr;
    std::uint8_t b[4];
    // A reply shorter than four bytes counts as a fault, and out keeps its old value.
    if (stream.Read(b, 4) != S_OK) return RPC_E_FAULT;
    // Lowest byte first: 01 01 00 00 gives 0x101, which is kStateValid with kStateConflict. The
    // top byte is made unsigned before the shift, as it could otherwise reach the sign bit of an
    // int.
    out = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return S_OK;
}

std::wstring ReplaceAll(std::wstring s, const std::wstring& from, const std::wstring& to) {
    // The search resumes behind the inserted text, so a replacement is not itself replaced and one
    // pass only halves a run of four backslashes to two. The text searched for must not be empty.
    for (std::size_t at = s.find(from); at != std::wstring::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace

HRESULT QueryFileState(const std::wstring& path, std::uint32_t& state) {
    // Cleared first so that after a failed call the valid bit is off and the state predicates
    // answer no.
    state = 0;
    return QueryUInt32(L"/moravo/queryfilestate", path, state);
}
HRESULT QueryFileLockedState(const std::wstring& path, std::uint32_t& state) {
    // Unlike QueryFileState this does not clear the out value, so the caller must set it
    // beforehand or check the result; QueryFileRole behaves the same.
    return QueryUInt32(L"/moravo/queryfilelockedstate", path, state);
}
HRESULT QueryFileRole(const std::wstring& path, std::uint32_t& role) {
    return QueryUInt32(L"/moravo/queryfileRole", path, role);
}
HRESULT ShowHistoryDlg(const std::wstring& path) { return Command(L"/moravo/showhistorydlg", path); }
HRESULT ShowShareDlg(const std::wstring& path) { return Command(L"/moravo/showsharedlg", path); }
HRESULT PubOutLink(const std::wstring& path) { return Command(L"/moravo/puboutlink", path); }
HRESULT RequestLock(const std::wstring& path) { return Command(L"/moravo/querylockfile", path); }
HRESULT RequestUnlock(const std::wstring& path) { return Command(L"/moravo/queryunlockfile", path); }
HRESULT ShowLockInfo(const std::wstring& path) { return Command(L"/moravo/querylockfiles", path); }

HRESULT ShowBalloon(std::uint32_t type, const std::wstring& title, const std::wstring& message) {
    RpcParamStream stream;
    // The reader takes the fields by position, so their order is part of the protocol: 1, type,
    // title, message.
    stream.AppendUInt32(1);
    stream.AppendUInt32(type);
    stream.AppendWString(title);
    stream.AppendWString(message);
    return Call(L"/moravo/showballoon", stream);
}

HRESULT GetSyncPath(std::wstring& path) {
    RpcParamStream stream;
    HRESULT hr = Call(L"/moravo/getsyncpath", stream);
    if (hr != S_OK) return hr;
    try {
        // Reading happens after Call has returned, outside its catch, and so needs its own. If it
        // throws, path has not been assigned yet.
        path = stream.ReadWString();
    } catch (...) {
        return RPC_E_FAULT;
    }
    return S_OK;
}

std::wstring NormalizeForCompare(const std::wstring& path) {
    std::wstring s = path;
    // Only A to Z change; other letters, accented ones included, still compare by case.
    for (auto& c : s)
        if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
    // Two passes bring four backslashes to two and then to one. This must come before the next
    // step, which leaves no backslashes to find.
    s = ReplaceAll(ReplaceAll(s, L"\\\\", L"\\"), L"\\\\", L"\\");
    s = ReplaceAll(s, L"\\", L"/");
    // The folder test uses the path as given: the file system tells case apart.
    if (!s.empty() && s.back() != L'/' && Tools::PathIsDirectoryW(path)) s.push_back(L'/');
    return s;
}

// A prefix test on the normalized forms. The closing "/" of the base keeps siblings out:
// "/s/public_box2/a" does not begin with "/s/public_box/". An existing folder given without its
// closing slash gains one, and so can still equal the base.
bool IsSubPath(const std::wstring& path, const std::wstring& base, bool allow_equal) {
    const std::wstring p = NormalizeForCompare(path);
    const std::wstring b = NormalizeForCompare(base);
    // An empty base would be a prefix of every path, so it is refused. A path shorter than the
    // base simply compares unequal.
    if (b.empty() || p.compare(0, b.size(), b) != 0) return false;
    // Once the prefix matches, equal lengths mean the two are the same path.
    return allow_equal || p.size() != b.size();
}

bool IsInSpace(const std::wstring& sync_path, const wchar_t* space, const std::wstring& path, bool allow_equal) {
    // Without this check the base would become the bare relative name "public_box/".
    if (sync_path.empty()) return false;
    return IsSubPath(path, sync_path + space, allow_equal);
}

bool IsInSyncSpaceOf(const std::wstring& sync_path, const std::wstring& path) {
    // Equality is not allowed, so the two space folders themselves do not count as inside.
    return IsInSpace(sync_path, L"public_box/", path, false) || IsInSpace(sync_path, L"private_box/", path, false);
}

bool IsInPublicSpace(const std::wstring& path, bool allow_equal) {
    std::wstring sync;
    // The result can be ignored: on failure sync stays empty and IsInSpace then answers false, so
    // a path counts as outside when the pipe gives no answer.
    GetSyncPath(sync);
    return IsInSpace(sync, L"public_box/", path, allow_equal);
}

bool IsInPrivateSpace(const std::wstring& path, bool allow_equal) {
    std::wstring sync;
    GetSyncPath(sync);
    return IsInSpace(sync, L"private_box/", path, allow_equal);
}

bool IsInSyncSpace(const std::wstring& path) {
    std::wstring sync;
    // Asked once for both spaces; calling the two single-space tests instead could cost two pipe
    // calls and twice the wait.
    GetSyncPath(sync);
    return IsInSyncSpaceOf(sync, path);
}

namespace {

const wchar_t kFolderShortcutKey[] = L"CLSID\\{0AFACED1-E828-11D1-9187-B532F1E9575D}";
const wchar_t kShortcutClsid[] = L"{0AFACED1-E828-11D1-9187-B532F1E9575D}";

// The class's registration, written where the machine's classes live.
const wchar_t kFolderShortcutScript[] =
    L"HKCR { NoRemove CLSID { NoRemove {0AFACED1-E828-11D1-9187-B532F1E9575D} = s 'Folder Shortcut' {\n"
    L"  val FriendlyTypeName = s '@shell32.dll,-10540'\n"
    L"  val PreviewDetails = s 'prop:System.Link.TargetParsingPath'\n"
    L"  InProcServer32 = e '%%SystemRoot%%\\system32\\shell32.dll' { val ThreadingModel = s 'Apartment' }\n"
    L"  ShellFolder { val Attributes = d '0x60410137' val CallForAttributes = d '0xF0000000' }\n"
    L"  shell { find { val SuppressionPolicy = d '0x80' val LegacyDisable = s ''\n"
    L"    command = e '%%SystemRoot%%\\Explorer.exe' { val DelegateExecute = s '{a015411a-f97d-4ef3-8425-8a38d022aebc}' } } }\n"
    L"  shellex {\n"
    L"    {000214EE-0000-0000-C000-000000000046} = s '%SHORTCUT%'\n"
    L"    {000214F9-0000-0000-C000-000000000046} = s '%SHORTCUT%'\n"
    L"    {00021500-0000-0000-C000-000000000046} = s '%SHORTCUT%'\n"
    L"    IconHandler = s '%SHORTCUT%'\n"
    L"  } } } }\n";

}  // namespace

HRESULT FixUserSystemRegistry() {
    auto& store = platform::registry::Store::CurrentUser();
    std::wstring user_classes, machine_classes;
    platform::registrar::RootKey(L"HKCR", true, &user_classes);
    platform::registrar::RootKey(L"HKCR", false, &machine_classes);
    // A registration under either root is enough, and an existing one is left as it is.
    if (store.KeyExists(user_classes + L"\\" + kFolderShortcutKey) ||
        store.KeyExists(machine_classes + L"\\" + kFolderShortcutKey))
        return S_OK;
    platform::registrar::Registrar registrar(store);
    // Supplies the value for %SHORTCUT% in the script, so it has to be set before Register runs.
    registrar.AddReplacement(L"SHORTCUT", kShortcutClsid);
    const std::uint32_t err = registrar.Register(kFolderShortcutScript);
    if (err != 0) {
        LogTools::WriteLogW(L"ERROR_CHECK_BOOLEX_ERR2:%ls,ErrMsg=lResult = %d\n代码文件:%ls,方法名称:%ls,代码行%d",
                            L"ERROR_SUCCESS == lResult", static_cast<int>(err), L"ShellHelper",
                            L"ShellHelper::_FixUserSystemRegistry_Win7", __LINE__);
        // The detailed error code goes only to the log; the caller sees a general failure.
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace ShellHelper

// Pointer size is fixed when the code is built, so nothing is asked of the running system.
bool Is64BitWindows() { return sizeof(void*) == 8; }
