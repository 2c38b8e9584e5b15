#pragma once
// The shell-extension interfaces a file-manager plug-in serves, on the COM-like layer: overlay
// identifiers, context menus with their menu model, the copy hook, folder objects, and the
// file-operation object whose requests a hook can test. The file manager (or a test host)
// calls them; the plug-in implements them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com.h"

namespace platform {
namespace shellext {

using com::IUnknownBase;

extern const Guid kIidShellExtInit;
extern const Guid kIidContextMenu;
extern const Guid kIidContextMenu2;
extern const Guid kIidContextMenu3;
extern const Guid kIidShellIconOverlayIdentifier;
extern const Guid kIidCopyHookW;
extern const Guid kIidPersist;
extern const Guid kIidPersistFolder;
extern const Guid kIidShellFolder;
extern const Guid kIidShellFolder2;
extern const Guid kIidShellIconOverlay;
extern const Guid kIidQueryInfo;
extern const Guid kIidFileOperation;

// A menu as the shell builds it: items at positions, each with its command identifier.
class Menu;
struct MenuItem {
    std::uint32_t id = 0;
    std::wstring text;
    bool separator = false;
    std::shared_ptr<Menu> submenu;
    int bitmap = 0;  // resource id of the check-mark bitmap; 0 none
};
class Menu {
public:
    // Inserts before position (at the end when position is past it).
    void Insert(std::uint32_t position, MenuItem item) {
        if (position > items.size()) position = static_cast<std::uint32_t>(items.size());
        items.insert(items.begin() + position, std::move(item));
    }
    std::vector<MenuItem> items;
};

// Menu flags and command-string types.
constexpr std::uint32_t kCmfDefaultOnly = 0x1;
constexpr std::uint32_t kGcsHelpText = 0x1;
constexpr std::uint32_t kGcsUnicode = 0x4;

// The selection handed to a menu: the dropped-file list of the shell's data object.
class IDataObjectBase {
public:
    virtual ~IDataObjectBase() = default;
    // E_FAIL-like when the object holds no file list.
    virtual HRESULT GetFileDropList(std::vector<std::wstring>* paths) = 0;
};

class IShellExtInit : public IUnknownBase {
public:
    // folder: the folder whose background was clicked (null for a selection).
    virtual HRESULT Initialize(const std::wstring* folder, IDataObjectBase* data, const void* key) = 0;
};

class IContextMenu : public IUnknownBase {
public:
    virtual HRESULT QueryContextMenu(Menu* menu, std::uint32_t index, std::uint32_t first, std::uint32_t last,
                                     std::uint32_t flags) = 0;
    // verb: the command offset in the low word; bits 16 to 31 set mean a verb given as text.
    virtual HRESULT InvokeCommand(std::uintptr_t verb) = 0;
    // Writes at most size characters (terminator included) into buffer.
    virtual HRESULT GetCommandString(std::uintptr_t offset, std::uint32_t type, std::wstring* buffer,
                                     std::uint32_t size) = 0;
};
class IContextMenu2 : public IContextMenu {
public:
    virtual HRESULT HandleMenuMsg(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) = 0;
};
class IContextMenu3 : public IContextMenu2 {
public:
    virtual HRESULT HandleMenuMsg2(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam,
                                   std::intptr_t* result) = 0;
};

// ISIOI_ICONFILE | ISIOI_ICONINDEX
constexpr std::uint32_t kOverlayIconFileAndIndex = 3;

class IShellIconOverlayIdentifier : public IUnknownBase {
public:
    virtual HRESULT IsMemberOf(const std::wstring& path, std::uint32_t attributes) = 0;
    // Writes at most size characters (terminator included) of the icon file.
    virtual HRESULT GetOverlayInfo(std::wstring* icon_file, int size, int* index, std::uint32_t* flags) = 0;
    virtual HRESULT GetPriority(int* priority) = 0;
};

// Copy hook answers.
constexpr std::uint32_t kIdYes = 6;
constexpr std::uint32_t kIdNo = 7;

class ICopyHookW : public IUnknownBase {
public:
    virtual std::uint32_t CopyCallback(void* window, std::uint32_t func, std::uint32_t flags, const std::wstring& src,
                                       std::uint32_t src_attributes, const std::wstring& dst,
                                       std::uint32_t dst_attributes) = 0;
};

class IPersistFolder : public IUnknownBase {
public:
    virtual HRESULT GetClassID(Guid* clsid) = 0;
    // The item list is not looked at by our folders.
    virtual HRESULT Initialize(const void* id_list) = 0;
};

class IQueryInfo : public IUnknownBase {
public:
    virtual HRESULT GetInfoTip(std::uint32_t flags, std::wstring* tip) = 0;
    virtual HRESULT GetInfoFlags(std::uint32_t* flags) = 0;
};

// The shell's file-operation object, reduced to the requests a hook tests. Items are named by
// their file-system paths; requests are queued and run by PerformOperations.
class IFileOperation : public IUnknownBase {
public:
    virtual HRESULT RenameItem(const std::wstring& item, const std::wstring& new_name) = 0;
    virtual HRESULT RenameItems(const std::vector<std::wstring>& items, const std::wstring& new_name) = 0;
    virtual HRESULT MoveItem(const std::wstring& item, const std::wstring& folder, const std::wstring& new_name) = 0;
    virtual HRESULT MoveItems(const std::vector<std::wstring>& items, const std::wstring& folder) = 0;
    virtual HRESULT CopyItem(const std::wstring& item, const std::wstring& folder, const std::wstring& new_name) = 0;
    virtual HRESULT CopyItems(const std::vector<std::wstring>& items, const std::wstring& folder) = 0;
    virtual HRESULT DeleteItem(const std::wstring& item) = 0;
    virtual HRESULT DeleteItems(const std::vector<std::wstring>& items) = 0;
    virtual HRESULT NewItem(const std::wstring& folder, std::uint32_t attributes, const std::wstring& name) = 0;
    virtual HRESULT PerformOperations() = 0;
};

}  // namespace shellext
}  // namespace platform
