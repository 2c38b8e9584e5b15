/*
 * Puts a permission and lock check in front of the shell's file operations. The wrapper holds the
 * shell's own object; a request first goes to AllowFileOperation, which fetches the role and, if
 * needed, the lock state, and lets FileOperationRefusal turn them into a message or an empty
 * string. A refused request still returns S_OK, and apart from a new item it does not reach the
 * inner object. A refused new item is passed on but sets a flag that PerformOperations consumes,
 * so those two calls work as a pair. If the check itself throws, the operation is allowed.
 */
#include "corvext/FileOperationHook.h"

#include <atomic>
#include <vector>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/Tools.h"
#include "corvext/ComBase.h"
#include "corvext/CorvextIds.h"
#include "corvext/ShellHelper.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace corvext {

namespace {

// Noun form, appended to the viewer message: kOpDelete gives "查看者无删除权限". A value outside the enum
// gives an empty word.
const wchar_t* PermissionWord(FileOperationKind kind) {
    switch (kind) {
        case kOpAdd: return L"新增权限";
        case kOpDelete: return L"删除权限";
        case kOpRename: return L"重命名权限";
        case kOpMove: return L"移动权限";
    }
    return L"";
}

// Verb form for the lock message, as in "文件被他人锁定，无法执行移动".
const wchar_t* ActionWord(FileOperationKind kind) {
    switch (kind) {
        case kOpAdd: return L"增加";
        case kOpDelete: return L"删除";
        case kOpRename: return L"重命名";
        case kOpMove: return L"移动";
    }
    return L"";
}

// Trailing slashes are dropped first, so "/a/public_box/" gives "public_box" and not an empty
// string. The root "/" keeps its slash in the loop and yields an empty component.
std::wstring LastComponent(const std::wstring& path) {
    std::wstring generic = GetGenericPath(path);
    while (generic.size() > 1 && generic.back() == L'/') generic.pop_back();
    const std::size_t slash = generic.rfind(L'/');
    return slash == std::wstring::npos ? generic : generic.substr(slash + 1);
}

}  // namespace

// The order of the tests is the rule. Role 1 is refused before anything else, so adding to
// public_box as role 1 gives the viewer message and not the root-folder one. The lock comes last
// and is not tied to a role: role 3 renaming a file locked by another is still refused.
std::wstring FileOperationRefusal(std::uint32_t role, FileOperationKind kind, const std::wstring& last_component,
                                  bool locked_by_other) {
    std::wstring message;
    if (last_component == L"public_box" && kind == kOpAdd) message = L"不支持从本地添加根文件夹和文件";
    if (role == 1) return std::wstring(L"查看者无") + PermissionWord(kind);
    if (role == 2 && kind == kOpDelete) return L"编辑者无删除权限";
    // Roles 3 and 5 lift only the root-folder message; they fall through to the lock test below.
    if (role == 3 || role == 5) message.clear();
    if (!message.empty()) return message;
    if (kind != kOpAdd && locked_by_other) return std::wstring(L"文件被他人锁定，无法执行") + ActionWord(kind);
    return std::wstring();
}

// Paths outside the public space pass without a role query. The role starts at 0, which matches
// none of the role rules, so if the query leaves it untouched only the public_box rule and the
// lock can refuse.
bool AllowFileOperation(const std::wstring& path, FileOperationKind kind) {
    try {
        if (!ShellHelper::IsInPublicSpace(path, true)) return true;
        std::uint32_t role = 0;
        ShellHelper::QueryFileRole(path, role);
        const std::wstring last = LastComponent(path);
        // The lock is asked only where it can decide.
        bool locked_by_other = false;
        // Repeats the conditions under which FileOperationRefusal answers before it looks at the
        // lock, so the two must change together. A condition too wide here would skip the query
        // and lose a lock refusal; one too narrow costs a needless query. Role 2 deleting skips
        // it, role 2 renaming a file does not.
        const bool role_decides = role == 1 || (role == 2 && kind == kOpDelete) ||
                                  (last == L"public_box" && kind == kOpAdd && role != 3 && role != 5);
        // Adding has no lock rule and folders are not asked. The lock value starts at 1, and only
        // 4 refuses.
        if (!role_decides && kind != kOpAdd && Tools::PathIsFileW(path)) {
            std::uint32_t lock = 1;
            ShellHelper::QueryFileLockedState(path, lock);
            locked_by_other = lock == 4;
        }
        const std::wstring refusal = FileOperationRefusal(role, kind, last, locked_by_other);
        if (refusal.empty()) return true;
        // The balloon is requested here, so callers just drop the request without reporting it
        // themselves.
        ShellHelper::ShowBalloon(0, kProductTitle, refusal);
        return false;
    } catch (...) {
        return true;
    }
}

class CIFileOperationHook final : public platform::shellext::IFileOperation {
    CORVEXT_REFCOUNTED
public:
    // Takes its own reference on the inner object, given back in the destructor, so the caller may
    // release its reference independently.
    explicit CIFileOperationHook(platform::shellext::IFileOperation* inner) : inner_(inner) { inner_->AddRef(); }

    HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == platform::com::kIidUnknown || iid == platform::shellext::kIidFileOperation)
            return Hand(this, object);
        return E_NOINTERFACE;
    }

    HRESULT RenameItem(const std::wstring& item, const std::wstring& name) override {
        if (!AllowFileOperation(item, kOpRename)) return S_OK;
        return inner_->RenameItem(item, name);
    }
    HRESULT RenameItems(const std::vector<std::wstring>& items, const std::wstring& name) override {
        if (!AllowAll(items, kOpRename)) return S_OK;
        return inner_->RenameItems(items, name);
    }
    HRESULT MoveItem(const std::wstring& item, const std::wstring& folder, const std::wstring& name) override {
        Trace(L"Demo: Hook MoveItem -- Move ", item, folder, name);
        // A move removes from one place and adds to another, so both ends are tested. The first
        // refusal ends the test, which keeps it to one balloon.
        if (!AllowFileOperation(item, kOpMove) || !AllowFileOperation(folder, kOpAdd)) return S_OK;
        return inner_->MoveItem(item, folder, name);
    }
    HRESULT MoveItems(const std::vector<std::wstring>& items, const std::wstring& folder) override {
        if (!AllowAll(items, kOpMove) || !AllowFileOperation(folder, kOpAdd)) return S_OK;
        return inner_->MoveItems(items, folder);
    }
    HRESULT CopyItem(const std::wstring& item, const std::wstring& folder, const std::wstring& name) override {
        Trace(L"Demo: Hook CopyItem -- Copy ", item, folder, name);
        // The source stays as it is, so only the target folder needs the add permission.
        if (!AllowFileOperation(folder, kOpAdd)) return S_OK;
        return inner_->CopyItem(item, folder, name);
    }
    HRESULT CopyItems(const std::vector<std::wstring>& items, const std::wstring& folder) override {
        if (!AllowFileOperation(folder, kOpAdd)) return S_OK;
        return inner_->CopyItems(items, folder);
    }
    HRESULT DeleteItem(const std::wstring& item) override {
        if (!AllowFileOperation(item, kOpDelete)) return S_OK;
        return inner_->DeleteItem(item);
    }
    HRESULT DeleteItems(const std::vector<std::wstring>& items) override {
        if (!AllowAll(items, kOpDelete)) return S_OK;
        return inner_->DeleteItems(items);
    }
    HRESULT NewItem(const std::wstring& folder, std::uint32_t attributes, const std::wstring& name) override {
        // The inner object still receives the item, so the caller gets its real result; the
        // refusal takes effect at the perform call.
        if (!AllowFileOperation(folder, kOpAdd)) skip_next_perform_ = true;
        return inner_->NewItem(folder, attributes, name);
    }
    HRESULT PerformOperations() override {
        // Reading and clearing in one atomic step makes one refusal skip one perform call; the
        // next goes through to the inner object.
        if (skip_next_perform_.exchange(false)) return S_OK;
        return inner_->PerformOperations();
    }

private:
    ~CIFileOperationHook() { inner_->Release(); }

    // One refused item rejects the whole batch. With the third of five refused, the last two are
    // not tested, one balloon is requested and nothing is forwarded. An empty list passes.
    static bool AllowAll(const std::vector<std::wstring>& items, FileOperationKind kind) {
        for (const auto& item : items)
            if (!AllowFileOperation(item, kind)) return false;
        return true;
    }
    static void Trace(const wchar_t* what, const std::wstring& item, const std::wstring& folder,
                      const std::wstring& name) {
        std::wstring line = what + item + L" To Folder: " + folder + L"  With NewName: " + name;
        if (line.size() > 1023) line.resize(1023);
        platform::OutputDebugText(platform::WideToUtf8(line));
    }

    platform::shellext::IFileOperation* inner_;
    // Per object: a refused new item stops only the perform call of its own operation.
    std::atomic<bool> skip_next_perform_{false};
};

// The null test must precede construction, because the constructor calls AddRef on inner. On
// E_POINTER nothing is written to hooked.
HRESULT HookFileOperation(platform::shellext::IFileOperation* inner, platform::shellext::IFileOperation** hooked) {
    if (!inner || !hooked) return E_POINTER;
    *hooked = new CIFileOperationHook(inner);
    return S_OK;
}

}  // namespace corvext
