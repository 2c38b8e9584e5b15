#pragma once
// Keeps the side panel beside the file-manager window the user works in while that window
// shows a folder of the sync directory, and reports that window's selection to the panel
// (through CChosedFileChange). What the file manager shows comes from a provider; the tracker
// only decides. UI thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool operator==(const ScreenRect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

struct FileManagerWindow {
    std::uint64_t id = 0;  // the window's X id
    std::wstring folder;   // the local folder it shows ("/" separators); empty when none
    ScreenRect frame;      // on the screen, decoration included
    bool minimized = false;
};

struct SelectedItem {
    std::wstring path;
    bool is_folder = false;
};

// One look at the file manager.
struct FileManagerState {
    std::vector<FileManagerWindow> windows;
    std::uint64_t active = 0;     // the window with the focus; 0 when none is known
    bool selection_known = false;  // the provider could read the active window's selection
    std::vector<SelectedItem> selection;
    ScreenRect work_area;          // the screen without panels; empty when unknown
};

class FileManagerProvider {
public:
    virtual ~FileManagerProvider() = default;
    // What the file manager shows now; no windows when it shows none or cannot be asked.
    virtual FileManagerState Read() = 0;
    // A short name for the log ("FileManager1 on X11", ...).
    virtual std::string Describe() const = 0;
};

// Where the panel goes.
struct PanelPlacement {
    bool visible = false;
    ScreenRect rect;
    bool expanded = true;
    std::uint64_t host = 0;  // the file-manager window it is docked to
    bool operator==(const PanelPlacement& o) const {
        return visible == o.visible && (!visible || (rect == o.rect && expanded == o.expanded && host == o.host));
    }
};

class CExplorerTracker {
public:
    static constexpr int kExpandedWidth = 250;
    static constexpr int kStripWidth = 15;
    static constexpr int kMinFreeWidth = 125;

    // A null provider: nothing is tracked and the panel is never placed.
    explicit CExplorerTracker(std::shared_ptr<FileManagerProvider> provider);
    bool HasProvider() const { return provider_ != nullptr; }
    const FileManagerProvider* Provider() const { return provider_.get(); }

    // The sync directory; empty stops tracking (the panel is hidden).
    void SetRootPath(const std::wstring& root);
    const std::wstring& RootPath() const { return root_; }
    // Reads the file manager: remembers each window that has shown a folder of the sync
    // directory with its current folder, and reports the active window's selection.
    void RefreshWindows();
    // Where the panel (window `panel`, 0 when it has none yet) goes for the active window.
    PanelPlacement SetTabPos(std::uint64_t panel);

    const std::map<std::uint64_t, std::wstring>& TrackedWindows() const { return tracked_; }
    bool IsExpanded() const { return expanded_; }

    // Whether `folder` is the sync directory or lies in it (A-Z folded, whole components).
    static bool InSyncDir(const std::wstring& root, const std::wstring& folder);
    // The panel's rectangle beside `frame` within `work` (right of it, else left of it, else
    // over its right edge).
    static ScreenRect DockBeside(const ScreenRect& frame, const ScreenRect& work, int width);

private:
    void PublishSelection(const FileManagerState& state);
    void UpdateCollapse(const ScreenRect& frame);

    std::shared_ptr<FileManagerProvider> provider_;
    std::wstring root_;
    std::map<std::uint64_t, std::wstring> tracked_;
    FileManagerState last_;
    PanelPlacement placement_;
    bool expanded_ = true;
    bool auto_collapsed_ = false;
    bool saved_expanded_ = true;
};
