/*
 * Decides whether a path shows a given status overlay and tells the shell which icon to draw. One
 * handler class serves all seven kinds; CreateOverlayIcon gives it a row of kOverlayClasses, which
 * supplies its interface id, priority and icon index. The locked kind is decided by a file's lock
 * state, the other six by a state word that StateShowsOverlay tests. A failed query or an
 * exception means no overlay.
 */
#include "corvext/OverlayIcons.h"

#include "common/LogTools.h"
#include "common/Tools.h"
#include "corvext/ComBase.h"
#include "corvext/CorvextIds.h"
#include "corvext/ShellHelper.h"
#include "platform/module.h"
#include "platform/shell_ext.h"
#include "platform/text.h"

namespace corvext {

namespace {

// The table below points to these ids, and QueryInterface compares against the one in the
// handler's row, so a handler does not answer to another kind's interface.
const platform::Guid kIidFileLockedIcon = {0x92EB7F16, 0x424E, 0x48AE, {0x90, 0xD4, 0x7D, 0x58, 0xB3, 0xAE, 0x5D, 0xBF}};
const platform::Guid kIidSyncedIcon = {0xDC213E62, 0x28F2, 0x496C, {0xB5, 0xA5, 0xF5, 0x50, 0x65, 0xB8, 0x24, 0x6F}};
const platform::Guid kIidForbidSyncIcon = {0x2D6901EE, 0xBDA7, 0x4B77, {0xB4, 0x79, 0xA6, 0x59, 0x73, 0x0C, 0x75, 0x05}};
const platform::Guid kIidPauseSyncIcon = {0x807B3754, 0x3A6A, 0x4603, {0xBB, 0xF6, 0x57, 0xEA, 0xE1, 0xF1, 0xB9, 0x12}};
const platform::Guid kIidFailedSyncIcon = {0x82D46F8C, 0xE767, 0x4FC1, {0xB2, 0x27, 0x80, 0x1D, 0x2E, 0x7F, 0xDC, 0xC3}};
const platform::Guid kIidConflictIcon = {0x5EC94FEB, 0x909C, 0x404F, {0xA3, 0x7E, 0xC7, 0xD1, 0x34, 0xA3, 0xA6, 0xCB}};
const platform::Guid kIidSyncingIcon = {0xD2F6C187, 0x5235, 0x4F2E, {0xA1, 0xE2, 0xED, 0x6D, 0x98, 0xEF, 0xCB, 0xB5}};

// Indexed by the numeric value of OverlayKind, so the order must follow the enum. The null at
// index 2 belongs to kForbid, which logs nothing. Each text takes exactly one %ls, the module
// path.
const wchar_t* const kInfoLog[7] = {
    L"从文件【%ls】设置锁定图标", L"从文件【%ls】设置已同步完成图标", nullptr, L"从文件【%ls】设置暂停图标",
    L"从文件【%ls】设置失败图标", L"从文件【%ls】设置冲突图标", L"从文件【%ls】设置正在同步图标"};

// The full path of this module.
std::wstring ModulePath() {
    // The address of a static inside this library is what identifies the module, so the result is
    // the library's path and not that of the host program.
    static const char anchor = 0;
    return platform::Utf8ToWide(platform::ModulePathOfAddress(&anchor));
}

class COverlayIcon final : public platform::shellext::IShellIconOverlayIdentifier {
    CORVEXT_REFCOUNTED
public:
    explicit COverlayIcon(const OverlayClass& c) : class_(c) {}

    HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == platform::com::kIidUnknown || iid == *class_.iid ||
            iid == platform::shellext::kIidShellIconOverlayIdentifier)
            return Hand(this, object);
        return E_NOINTERFACE;
    }

    // Exceptions stop here because they must not cross the COM boundary into the host; the item
    // then simply has no overlay.
    HRESULT IsMemberOf(const std::wstring& path, std::uint32_t) override {
        try {
            return Member(path) ? S_OK : S_FALSE;
        } catch (...) {
            return S_FALSE;
        }
    }

    HRESULT GetOverlayInfo(std::wstring* icon_file, int size, int* index, std::uint32_t* flags) override {
        if (!icon_file || !index || !flags) return E_POINTER;
        // The size counts the terminator, so a size of 260 leaves room for 259 characters of the
        // path. A size of zero or less gives an empty string, still with S_OK.
        const std::wstring module = ModulePath();
        *icon_file = size > 0 ? module.substr(0, static_cast<std::size_t>(size - 1)) : std::wstring();
        *index = class_.icon_index;
        *flags = platform::shellext::kOverlayIconFileAndIndex;
        const wchar_t* log = kInfoLog[static_cast<int>(class_.kind)];
        if (log) LogTools::WriteLogW(log, module.c_str());
        return S_OK;
    }

    HRESULT GetPriority(int* priority) override {
        if (!priority) return E_POINTER;
        *priority = class_.priority;
        return S_OK;
    }

private:
    ~COverlayIcon() = default;

    bool Member(const std::wstring& path) const {
        // The lock overlay applies to files in the public space, not to folders; the other kinds
        // cover the whole sync space. Path tests come before the state query, so unrelated paths
        // end early.
        if (class_.kind == OverlayKind::kLocked) {
            if (!Tools::PathIsFileW(path)) return false;
            if (!ShellHelper::IsInPublicSpace(path, false)) return false;
            std::uint32_t lock = 0;
            if (ShellHelper::QueryFileLockedState(path, lock) != S_OK) return false;
            // Both 3 and 4 show the lock, while AllowFileOperation refuses on 4 alone: a file in
            // state 3 carries the icon and can still pass the lock rule.
            return lock == 3 || lock == 4;
        }
        if (!ShellHelper::IsInSyncSpace(path)) return false;
        std::uint32_t state = 0;
        if (ShellHelper::QueryFileState(path, state) != S_OK) return false;
        // Handlers decide independently of each other; the priority from the table is what the
        // shell has to choose by if more than one claims an item.
        return StateShowsOverlay(class_.kind, state);
    }

    // A reference and not a copy, so the row must outlive the handler. Rows of the static table
    // do; a temporary would not.
    const OverlayClass& class_;
};

}  // namespace

// Priority rises with the row, from 0 to 6, and a lower number wins in the shell. The icon index
// is a separate numbering and does not follow the rows: locked has priority 0 and icon 7, conflict
// has priority 5 and icon 1.
const OverlayClass kOverlayClasses[7] = {
    {OverlayKind::kLocked, &CLSID_FileLockedIcon, &kIidFileLockedIcon, L"Tessary.LockedIcon", L"FileLockedIcon Class",
     L"  0TessaryLocked", 0, 7, "corvext-locked"},
    {OverlayKind::kSynced, &CLSID_SyncedIcon, &kIidSyncedIcon, L"Tessary.SyncedIcon", L"SyncedIcon Class",
     L"  0TessarySynced", 1, 2, "corvext-synced"},
    {OverlayKind::kForbid, &CLSID_ForbidSyncIcon, &kIidForbidSyncIcon, L"Tessary.ForbidSyncIcon",
     L"ForbidSyncIcon Class", L"  0TessaryForbid", 2, 4, "corvext-forbid"},
    {OverlayKind::kPaused, &CLSID_PauseSyncIcon, &kIidPauseSyncIcon, L"Tessary.PauseSyncIcon", L"PauseSyncIcon Class",
     L"  0TessaryPaused", 3, 5, "corvext-paused"},
    {OverlayKind::kFailed, &CLSID_FailedSyncIcon, &kIidFailedSyncIcon, L"Tessary.FailIcon", L"FailedSyncIcon Class",
     L"  0TessaryFail", 4, 6, "corvext-failed"},
    {OverlayKind::kConflict, &CLSID_ConflictIcon, &kIidConflictIcon, L"Tessary.ConflitIcon", L"ConflictIcon Class",
     L"  0TessaryConflict", 5, 1, "corvext-conflict"},
    {OverlayKind::kSyncing, &CLSID_SyncingIcon, &kIidSyncingIcon, L"Tessary.SyncingIcon", L"SyncingIcon Class",
     L"  0TessarySyncing", 6, 3, "corvext-syncing"},
};

// Works on the state word alone, without a path or a query. The locked kind is false here because
// its answer comes from the lock query in Member.
bool StateShowsOverlay(OverlayKind kind, std::uint32_t s) {
    switch (kind) {
        case OverlayKind::kSynced: return ShellHelper::IsSynced(s);
        case OverlayKind::kForbid: return ShellHelper::IsForbid(s) != 0;
        case OverlayKind::kPaused: return ShellHelper::IsPaused(s);
        case OverlayKind::kFailed: return ShellHelper::IsFailed(s);
        case OverlayKind::kConflict: return ShellHelper::IsConflict(s);
        case OverlayKind::kSyncing: return ShellHelper::IsSyncing(s);
        case OverlayKind::kLocked: return false;
    }
    // Reached only by a value outside the enum, which shows nothing.
    return false;
}

// The loop takes rows by reference, so the handler is bound to the table row itself. A kind with
// no row returns an error and leaves object unwritten.
HRESULT CreateOverlayIcon(OverlayKind kind, platform::com::IUnknownBase** object) {
    for (const auto& c : kOverlayClasses)
        if (c.kind == kind) {
            *object = new COverlayIcon(c);
            return S_OK;
        }
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace corvext
