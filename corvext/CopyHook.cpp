/*
 * Guards the shared root, the public_box folder of the sync directory, against folder operations
 * in the shell, and keeps a list of folder action records for pickup. The hook compares the parent
 * folders of source and target with the shared root and refuses a match unless SetPrtEnableChange
 * has lifted the protection. The switch is atomic and the list has its own mutex, so both can be
 * used from different threads.
 */
#include "corvext/CopyHook.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "corvext/ComBase.h"
#include "corvext/CorvextIds.h"
#include "corvext/ShellHelper.h"
#include "platform/shell_ext.h"
#include "platform/text.h"

namespace corvext {

namespace {

std::atomic<bool> g_shareRootChangeAllowed{false};
std::mutex g_actionsLock;
// The list is never freed, so it stays usable while other static objects are being destroyed at
// exit.
std::vector<std::shared_ptr<_FolderAction>>& Actions() {
    static auto* list = new std::vector<std::shared_ptr<_FolderAction>>();
    return *list;
}

// At most 511 units (1022 bytes) are copied into a 1024-byte field. The record starts zeroed, so a
// terminator always remains.
void PutPath(std::uint8_t* at, const std::wstring& path) {
    std::string units = platform::WideToUtf16LE(path);
    const std::size_t room = (_FolderAction::kPathUnits - 1) * 2;
    if (units.size() > room) units.resize(room);
    std::memcpy(at, units.data(), units.size());
}

// Lower-cased, doubled "\" collapsed twice, "\" turned into "/".
std::wstring ComparisonForm(const std::wstring& path) {
    std::wstring s = platform::AsciiLower(path);
    // Each pass halves a run of four: four backslashes become two, then one.
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t at = s.find(L"\\\\"); at != std::wstring::npos; at = s.find(L"\\\\", at + 1)) s.erase(at, 1);
    for (auto& c : s)
        if (c == L'\\') c = L'/';
    return s;
}

// Drops trailing slashes, cuts the last name and keeps the slash before it, so a generic path
// "/Sync/public_box/A/" gives "/sync/public_box/". An empty result cannot equal the shared root.
std::wstring ParentFolder(const std::wstring& path) {
    if (path.empty()) return std::wstring();
    std::wstring generic = GetGenericPath(path);
    while (generic.size() > 1 && generic.back() == L'/') generic.pop_back();
    const std::size_t slash = generic.rfind(L'/');
    if (slash == std::wstring::npos) return std::wstring();
    return ComparisonForm(generic.substr(0, slash) + L"/");
}

class CKCopyHook final : public platform::shellext::ICopyHookW {
    CORVEXT_REFCOUNTED
public:
    HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == platform::com::kIidUnknown || iid == platform::shellext::kIidCopyHookW || iid == IID_IKCopyHook)
            return Hand(this, object);
        return E_NOINTERFACE;
    }

    std::uint32_t CopyCallback(void*, std::uint32_t func, std::uint32_t, const std::wstring& src, std::uint32_t,
                               const std::wstring& dst, std::uint32_t) override {
        using platform::shellext::kIdNo;
        using platform::shellext::kIdYes;
        try {
            // Only move, copy, delete and rename (1 to 4) are examined.
            if (func < kFoMove || func > kFoRename) return kIdYes;
            std::wstring sync;
            if (ShellHelper::GetSyncPath(sync) != S_OK || sync.empty()) return kIdYes;
            // The name is appended without a separator, so the sync path has to end with one.
            const std::wstring shared = ComparisonForm(sync + L"public_box/");
            const bool allowed = g_shareRootChangeAllowed.load();
            const wchar_t* refusal = nullptr;
            // The source is tested first, so an operation that starts and ends in the shared root
            // gets this message and not the one about copying.
            if (ParentFolder(src) == shared && !allowed) {
                std::uint32_t state = 0;
                // An item in the forbid state may be changed even here, and the target is then not
                // looked at.
                if (ShellHelper::QueryFileState(src, state) == S_OK && ShellHelper::IsForbid(state)) return kIdYes;
                refusal = L"共享根目录不允许添加、删除、移动和重命名";
            } else if (ParentFolder(dst) == shared && !allowed) {
                refusal = L"不允许拷贝目录到共享根目录";
            }
            if (!refusal) return kIdYes;
            ShellHelper::ShowBalloon(0, kProductTitle, refusal);
            LogTools::WriteLogW(L"阻止【%ls】目录【%ls】到【%ls】", FolderOperationName(func), src.c_str(), dst.c_str());
            return kIdNo;
        } catch (...) {
            // A failure inside the hook must not block the user's operation, so it is allowed.
            return kIdYes;
        }
    }

private:
    ~CKCopyHook() = default;
};

}  // namespace

std::shared_ptr<_FolderAction> _FolderAction::Make(const std::wstring& src, const std::wstring& dst,
                                                   std::uint32_t op) {
    auto a = std::make_shared<_FolderAction>();
    PutPath(a->bytes.data(), src);
    PutPath(a->bytes.data() + 1024, dst);
    // The operation follows the two paths at byte 2048, lowest byte first: 3 is stored as 03 00 00
    // 00.
    for (int i = 0; i < 4; ++i) a->bytes[2048 + i] = static_cast<std::uint8_t>(op >> (8 * i));
    return a;
}

void SetPrtEnableChange(bool allowed) {
    g_shareRootChangeAllowed = allowed;
    LogTools::WriteLogA("切换共享根目录是否允许修改为【%s】", allowed ? "允许" : "不允许");
}

bool ShareRootChangeAllowed() { return g_shareRootChangeAllowed.load(); }

void AddFolderAction(std::shared_ptr<_FolderAction> action) {
    std::lock_guard<std::mutex> lock(g_actionsLock);
    Actions().push_back(std::move(action));
}

std::string TakeFolderActions() {
    // Copying and clearing under one lock means that a record added meanwhile is neither lost nor
    // delivered twice. Records have a fixed size, so they need no delimiter.
    std::lock_guard<std::mutex> lock(g_actionsLock);
    std::string out;
    out.reserve(Actions().size() * _FolderAction::kSize);
    for (const auto& a : Actions()) out.append(reinterpret_cast<const char*>(a->bytes.data()), a->bytes.size());
    Actions().clear();
    return out;
}

const wchar_t* FolderOperationName(std::uint32_t op) {
    switch (op) {
        case kFoMove: return L"移动";
        case kFoCopy: return L"拷贝";
        case kFoDelete: return L"删除";
        case kFoRename: return L"重命名";
        default: return L"";
    }
}

HRESULT CreateCopyHook(platform::com::IUnknownBase** object) {
    *object = new CKCopyHook();
    return S_OK;
}

}  // namespace corvext
