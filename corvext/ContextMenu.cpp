/*
 * Builds the plug-in's menu for one selected item and carries out the chosen command. Initialize
 * stores the selected paths, QueryContextMenu asks ShellHelper for the item's state and adds the
 * commands that fit, and InvokeCommand and GetCommandString find a command again by its offset.
 * The link between these steps is commands_, filled while the menu is built, so both lookups fail
 * with E_INVALIDARG for an offset that the last menu did not use.
 */
#include "corvext/ContextMenu.h"

#include <map>
#include <string>
#include <vector>

#include "common/Tools.h"
#include "corvext/ComBase.h"
#include "corvext/CorvextIds.h"
#include "corvext/ShellHelper.h"
#include "platform/shell_ext.h"

namespace corvext {

using platform::shellext::Menu;
using platform::shellext::MenuItem;

const wchar_t* LoadMenuText(int id) {
    switch (id) {
        case 101: return L"锁定文件";
        case 102: return L"发布外链";
        case 104: return L"查看共享成员";
        // 105 labels the menu item and 106 is its help text; both read the same.
        case 105: return L"历史版本";
        case 106: return L"历史版本";
        case 112: return L"解锁文件";
        case 113: return L"锁定信息";
        case 115: return kProductTitle;
        default: return L"字符串加载失败";
    }
}

namespace {

class CContextMenuImpl final : public platform::shellext::IShellExtInit, public platform::shellext::IContextMenu3 {
    CORVEXT_REFCOUNTED
public:
    HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
        using namespace platform::shellext;
        if (!object) return E_POINTER;
        *object = nullptr;
        // COM identifies an object by its IUnknown pointer, so every query for it must give the
        // same one; with two interface bases, the cast fixes which base that is.
        if (iid == platform::com::kIidUnknown || iid == kIidShellExtInit)
            return Hand(static_cast<IShellExtInit*>(this), object);
        if (iid == IID_IContextMenuImpl || iid == kIidContextMenu || iid == kIidContextMenu2 || iid == kIidContextMenu3)
            return Hand(static_cast<IContextMenu3*>(this), object);
        return E_NOINTERFACE;
    }

    HRESULT Initialize(const std::wstring* folder, platform::shellext::IDataObjectBase* data, const void*) override {
        try {
            // A call with a folder is answered from its name alone and leaves the stored selection
            // as it was.
            if (folder) return folder->empty() ? E_FAIL : S_OK;
            if (!data) return E_INVALIDARG;
            std::vector<std::wstring> dropped;
            const HRESULT hr = data->GetFileDropList(&dropped);
            if (platform::com::Failed(hr)) return hr;
            selection_.clear();
            // Empty names are dropped and longer paths are cut to 259 characters.
            for (auto& p : dropped)
                if (!p.empty()) selection_.push_back(p.substr(0, 259));
            // The size test comes first, so selection_[0] is read only when it exists.
            single_ = selection_.size() == 1 && ShellHelper::IsInSyncSpace(selection_[0]);
            return selection_.empty() ? E_FAIL : S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

    // Adds a separator, an entry with a popup, and a closing separator, numbering them from first.
    // For a synced file with lock state 1 and first = 100, the separator is 100, the popup entry
    // 101, history 102, link 103, lock 104 and the last separator 105, so the result is 6 and
    // commands_ holds the offsets 2, 3 and 4.
    HRESULT QueryContextMenu(Menu* menu, std::uint32_t index, std::uint32_t first, std::uint32_t,
                             std::uint32_t flags) override {
        if (!menu) return E_INVALIDARG;
        // The shell wants only the default command here; S_OK is zero, which tells it that no
        // identifiers were used.
        if (flags & platform::shellext::kCmfDefaultOnly) return S_OK;
        try {
            // Offsets hold for one menu only, so those of the previous one must go.
            command_path_.clear();
            commands_.clear();
            menu->Insert(index, Separator(first));
            if (!IsMenuAllowed()) {
                menu->Insert(index + 1, Separator(first + 1));
                // Identifiers first and first + 1 were used.
                return 2;
            }
            // The popup is shared with the entry that is inserted next, so items added to it later
            // still appear there.
            auto popup = std::make_shared<Menu>();
            MenuItem entry;
            entry.id = first + 1;
            entry.text = LoadMenuText(115);
            entry.submenu = popup;
            entry.bitmap = 206;
            menu->Insert(index + 1, entry);
            std::uint32_t next = first + 2;
            auto add = [&](int text, int bitmap, MenuCommandKind kind) {
                command_path_ = selection_[0];
                MenuItem item;
                item.id = next;
                item.text = LoadMenuText(text);
                item.bitmap = bitmap;
                popup->Insert(static_cast<std::uint32_t>(popup->items.size()), item);
                // The key is the offset from first, because that is the number the shell passes
                // back, not the identifier itself.
                commands_[next - first] = kind;
                ++next;
            };
            const std::wstring& path = selection_[0];
            const bool folder = Tools::PathIsDirectoryW(path);
            std::uint32_t state = 0;
            if (!folder && ShellHelper::QueryFileState(path, state) == S_OK && ShellHelper::IsSynced(state)) {
                add(105, 208, kCmdHistory);
                std::uint32_t again = 0;
                // The state is asked again, and the link is offered only if the file still counts
                // as synced.
                if (ShellHelper::QueryFileState(path, again) == S_OK && ShellHelper::IsSynced(again))
                    add(102, 209, kCmdPublishLink);
            }
            if (folder && ShellHelper::IsInPublicSpace(path, false) && ShellHelper::QueryFileState(path, state) == S_OK &&
                ShellHelper::IsSynced(state))
                add(104, 207, kCmdShareMembers);
            // Lock state 1 offers locking, 3 offers unlocking and the lock details, 4 the details
            // alone; other values add nothing.
            std::uint32_t lock = 0;
            if (!folder && ShellHelper::QueryFileLockedState(path, lock) == S_OK) {
                if (lock == 1) add(101, 215, kCmdLock);
                if (lock == 3) add(112, 216, kCmdUnlock);
                if (lock == 3 || lock == 4) add(113, 217, kCmdLockInfo);
            }
            menu->Insert(index + 2, Separator(next));
            // The shell wants the highest offset used plus one.
            return static_cast<HRESULT>(next - first + 1);
        } catch (...) {
            return E_FAIL;
        }
    }

    HRESULT InvokeCommand(std::uintptr_t verb) override {
        // A verb with high bits set is a pointer to a command name rather than an offset, and
        // names are not supported.
        if (verb >> 16) return E_INVALIDARG;
        auto it = commands_.find(static_cast<std::uint32_t>(verb & 0xFFFF));
        if (it == commands_.end()) return E_INVALIDARG;
        const bool one = selection_.size() == 1;
        // The two cases that use selection_[0] need exactly one path; the others act on
        // command_path_, which was stored when the item was added.
        switch (it->second) {
            case kCmdShareMembers: if (one) ShellHelper::ShowShareDlg(selection_[0]); break;
            case kCmdHistory: ShellHelper::ShowHistoryDlg(command_path_); break;
            case kCmdLock: ShellHelper::RequestLock(command_path_); break;
            case kCmdUnlock: ShellHelper::RequestUnlock(command_path_); break;
            case kCmdLockInfo: ShellHelper::ShowLockInfo(command_path_); break;
            case kCmdPublishLink: if (one) ShellHelper::PubOutLink(selection_[0]); break;
        }
        return S_OK;
    }

    HRESULT GetCommandString(std::uintptr_t offset, std::uint32_t type, std::wstring* buffer,
                             std::uint32_t size) override {
        auto it = commands_.find(static_cast<std::uint32_t>(offset));
        if (it == commands_.end()) return E_INVALIDARG;
        // Requests other than help text succeed without touching the buffer.
        if (!(type & platform::shellext::kGcsHelpText) || !buffer) return S_OK;
        static const std::map<std::uint32_t, int> kHelp = {{kCmdShareMembers, 104}, {kCmdHistory, 106},
                                                           {kCmdLock, 101},         {kCmdUnlock, 112},
                                                           {kCmdLockInfo, 113},     {kCmdPublishLink, 102}};
        // The text must be shorter than size to leave room for a terminator: the four characters
        // of text 101 need a size of 5, and a size of 4 gives an empty string.
        const std::wstring text = LoadMenuText(kHelp.at(it->second));
        *buffer = text.size() < size ? text : std::wstring();
        return S_OK;
    }

    HRESULT HandleMenuMsg(std::uint32_t msg, std::uintptr_t w, std::intptr_t l) override {
        return HandleMenuMsg2(msg, w, l, nullptr);
    }
    HRESULT HandleMenuMsg2(std::uint32_t, std::uintptr_t, std::intptr_t, std::intptr_t*) override { return E_NOTIMPL; }

private:
    // Private, so that the object can end only through Release.
    ~CContextMenuImpl() = default;

    static MenuItem Separator(std::uint32_t id) {
        MenuItem s;
        s.id = id;
        s.separator = true;
        return s;
    }
    // A folder in the private space gets no popup, only the two separators. single_ is tested
    // first because selection_ may be empty.
    bool IsMenuAllowed() const {
        if (!single_) return false;
        return !(Tools::PathIsDirectoryW(selection_[0]) && ShellHelper::IsInPrivateSpace(selection_[0], false));
    }

    std::vector<std::wstring> selection_;
    bool single_ = false;
    std::wstring command_path_;
    std::map<std::uint32_t, MenuCommandKind> commands_;
};

}  // namespace

// The count starts at one, and that reference belongs to the caller.
HRESULT CreateContextMenu(platform::com::IUnknownBase** object) {
    *object = static_cast<platform::shellext::IShellExtInit*>(new CContextMenuImpl());
    return S_OK;
}

}  // namespace corvext
