#pragma once
// What the program asks of the desktop shell: change notifications, file attributes that
// mark customised folders, shortcuts, the favourites folder, opening a URL or a folder,
// showing an item in its folder, and raising windows. Everything goes through one provider;
// the system provider does it on this desktop (xdg-open, started with an argument vector),
// and tests install a Recorder to see what was asked and to answer for the user.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/message_loop.h"

namespace platform {
namespace shell {

// Shell change events.
enum class ChangeEvent : std::uint32_t {
    kUpdateDir = 0x00001000,   // SHCNE_UPDATEDIR
    kUpdateItem = 0x00002000,  // SHCNE_UPDATEITEM
};

// File attribute bits.
constexpr std::uint32_t kAttrReadOnly = 0x01;
constexpr std::uint32_t kAttrHidden = 0x02;
constexpr std::uint32_t kAttrSystem = 0x04;

struct Shortcut {
    std::string target;       // file or folder the shortcut opens
    std::string working_dir;  // empty: none
    std::string icon_path;    // empty: none
    int icon_index = 0;
};

class Provider {
public:
    virtual ~Provider() = default;
    virtual void NotifyChange(ChangeEvent event, const std::string& path) = 0;
    // Replaces the attribute bits of an existing file or folder.
    virtual bool SetAttributes(const std::string& path, std::uint32_t attributes) = 0;
    virtual bool GetAttributes(const std::string& path, std::uint32_t* attributes) = 0;
    // Writes (replaces) the shortcut file at link_path.
    virtual bool CreateShortcut(const std::string& link_path, const Shortcut& shortcut) = 0;
    // The user's favourites folder, without a trailing "/"; empty when there is none.
    virtual std::string FavoritesFolder() = 0;
    // Opens an address in the default browser.
    virtual bool OpenUrl(const std::string& url) = 0;
    // Opens a folder in the file manager.
    virtual bool OpenFolder(const std::string& path) = 0;
    // Shows a file in its folder.
    virtual bool ShowItemInFolder(const std::string& path) = 0;
    // Brings forward a file-manager window that already shows the folder; false when none does.
    virtual bool ActivateFolderWindow(const std::string& path) = 0;
    virtual void BringWindowToFront(WindowHandle window) = 0;
};

// The provider in force: the system one unless a test installed another.
Provider& CurrentProvider();
// Installs a provider (nullptr restores the system one). The caller keeps ownership.
void SetProvider(Provider* provider);

class ScopedProvider {
public:
    explicit ScopedProvider(Provider* p) { SetProvider(p); }
    ~ScopedProvider() { SetProvider(nullptr); }
    ScopedProvider(const ScopedProvider&) = delete;
    ScopedProvider& operator=(const ScopedProvider&) = delete;
};

// The shortcut file format: a desktop entry of type Link ("[Desktop Entry]", "Type=Link",
// "Name=" the link file's name without its extension, "URL=file://" and the percent-encoded
// target, "Path=" the working folder and "Icon=" the icon file when given), UTF-8 with "\n".
std::string ShortcutFileText(const std::string& link_path, const Shortcut& shortcut);
// Writes that text to link_path (replacing a file there). False with the last error set.
bool WriteShortcutFile(const std::string& link_path, const Shortcut& shortcut);

// The desktop's own provider.
// - Attributes are kept in the extended attribute "user.brellis.attributes"; a file system
//   without extended attributes accepts the request for an existing path.
// - The favourites folder is CORVANE_FAVORITES_DIR, else $XDG_DATA_HOME/Brellis/Favorites,
//   else ~/.local/share/Brellis/Favorites.
// - Opening runs CORVANE_OPENER (default "xdg-open") with the address or path as its one
//   argument; arguments that begin with "-" are refused. No file-manager window is known, so
//   ActivateFolderWindow is false and ShowItemInFolder opens the item's folder.
// - Change notifications and raising windows have no desktop counterpart and do nothing.
class SystemProvider : public Provider {
public:
    void NotifyChange(ChangeEvent event, const std::string& path) override;
    bool SetAttributes(const std::string& path, std::uint32_t attributes) override;
    bool GetAttributes(const std::string& path, std::uint32_t* attributes) override;
    bool CreateShortcut(const std::string& link_path, const Shortcut& shortcut) override;
    std::string FavoritesFolder() override;
    bool OpenUrl(const std::string& url) override;
    bool OpenFolder(const std::string& path) override;
    bool ShowItemInFolder(const std::string& path) override;
    bool ActivateFolderWindow(const std::string& path) override;
    void BringWindowToFront(WindowHandle window) override;
};

// Records every request. Shortcuts are also written (WriteShortcutFile) so that tests can look
// at them; attributes are kept in memory for existing paths; the other answers are set by the
// test.
class Recorder : public Provider {
public:
    struct Call {
        std::string what;  // "notify_updatedir", "notify_updateitem", "set_attributes",
                           // "create_shortcut", "open_url", "open_folder", "show_item",
                           // "activate_folder_window", "bring_to_front"
        std::string path;  // path or address
        std::uint32_t number = 0;  // attributes
        Shortcut shortcut;
        WindowHandle window = nullptr;
    };

    void NotifyChange(ChangeEvent event, const std::string& path) override;
    bool SetAttributes(const std::string& path, std::uint32_t attributes) override;
    bool GetAttributes(const std::string& path, std::uint32_t* attributes) override;
    bool CreateShortcut(const std::string& link_path, const Shortcut& shortcut) override;
    std::string FavoritesFolder() override;
    bool OpenUrl(const std::string& url) override;
    bool OpenFolder(const std::string& path) override;
    bool ShowItemInFolder(const std::string& path) override;
    bool ActivateFolderWindow(const std::string& path) override;
    void BringWindowToFront(WindowHandle window) override;

    std::vector<Call> Calls();
    // Calls of one kind.
    std::vector<Call> CallsOf(const std::string& what);
    void Clear();

    // Answers.
    std::string favorites_folder;
    bool open_result = true;
    bool attributes_result = true;
    std::set<std::string> open_folder_windows;  // folders a window shows

private:
    void Add(Call c);
    std::mutex mu_;
    std::vector<Call> calls_;
    std::vector<std::pair<std::string, std::uint32_t>> attributes_;
};

}  // namespace shell
}  // namespace platform
