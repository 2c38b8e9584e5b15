/*
 * Decides from snapshots of the file manager whether the panel shows and where. RefreshWindows
 * takes the snapshot, updates the tracked windows and publishes the selection. SetTabPos reads
 * nothing anew but works from that stored snapshot, so it has to follow a refresh to be current.
 * The collapse state carries over from one placement to the next.
 */
#include "corvane/ui/panel/ExplorerTracker.h"

#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/ui/panel/ChosedFileChange.h"

namespace {

std::wstring Fold(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

std::wstring WithoutFinalSlash(std::wstring path) {
    while (path.size() > 1 && path.back() == L'/') path.pop_back();
    return path;
}

}  // namespace

CExplorerTracker::CExplorerTracker(std::shared_ptr<FileManagerProvider> provider) : provider_(std::move(provider)) {}

void CExplorerTracker::SetRootPath(const std::wstring& root) { root_ = root; }

bool CExplorerTracker::InSyncDir(const std::wstring& root, const std::wstring& folder) {
    if (root.empty() || folder.empty()) return false;
    const std::wstring r = WithoutFinalSlash(root), f = WithoutFinalSlash(folder);
    return Fold(r) == Fold(f) || RizoDaduCommonFunc::IsSubPathNoCase(r, f);
}

ScreenRect CExplorerTracker::DockBeside(const ScreenRect& frame, const ScreenRect& work, int width) {
    ScreenRect r{frame.right(), frame.y, width, frame.height};
    const bool known = work.width > 0 && work.height > 0;
    if (known) {
        if (r.y < work.y) {
            // The bottom edge stays put: a frame at y -10 with height 500 and a work area from 0
            // gives y 0 and height 490.
            r.height -= work.y - r.y;
            r.y = work.y;
        }
        if (r.bottom() > work.bottom()) r.height = work.bottom() - r.y;
        if (r.right() > work.right()) {
            // With a work area 0 to 1920 and width 250, a frame from 300 to 1900 has no room on
            // its right, so the panel goes to x 50. A frame from 100 to 1900 has none on either
            // side, and the panel covers it from 1650.
            r.x = frame.x - width >= work.x ? frame.x - width : frame.right() - width;
        }
    }
    return r;
}

void CExplorerTracker::RefreshWindows() {
    if (!provider_ || root_.empty()) return;
    last_ = provider_->Read();
    for (const FileManagerWindow& w : last_.windows) {
        auto it = tracked_.find(w.id);
        // A tracked window stays tracked after it leaves the sync directory, so that
        // PublishSelection can still report an empty path for it and the panel drops the old item.
        if (it != tracked_.end()) it->second = w.folder;
        else if (InSyncDir(root_, w.folder)) tracked_[w.id] = w.folder;
    }
    PublishSelection(last_);
}

void CExplorerTracker::PublishSelection(const FileManagerState& state) {
    auto it = tracked_.find(state.active);
    if (it == tracked_.end()) return;
    const bool one = state.selection_known && state.selection.size() == 1;
    if (one && InSyncDir(root_, it->second)) {
        const SelectedItem& item = state.selection.front();
        CChosedFileChange::Instance().NotifyChosenFile(item.path, item.is_folder, true);
    } else {
        CChosedFileChange::Instance().NotifyChosenFile(std::wstring(), false, one);
    }
}

void CExplorerTracker::UpdateCollapse(const ScreenRect& frame) {
    const int free = frame.width - kExpandedWidth;
    // A frame 374 wide leaves 124 and collapses the panel; at 375 it leaves 125 and the saved
    // state returns.
    if (free >= kMinFreeWidth && auto_collapsed_) {
        expanded_ = saved_expanded_;
        auto_collapsed_ = false;
    }
    if ((free < kMinFreeWidth && expanded_) || frame.width < kExpandedWidth) {
        // Saved on the first collapse alone; later passes over a narrow frame would overwrite it
        // with the collapsed state.
        if (!auto_collapsed_) saved_expanded_ = expanded_;
        expanded_ = false;
        auto_collapsed_ = true;
    }
}

PanelPlacement CExplorerTracker::SetTabPos(std::uint64_t panel) {
    if (!provider_ || root_.empty()) return placement_ = PanelPlacement();
    // A press on the panel keeps it where it is.
    if (panel != 0 && last_.active == panel) return placement_;
    const FileManagerWindow* host = nullptr;
    for (const FileManagerWindow& w : last_.windows)
        if (w.id == last_.active) host = &w;
    if (!host || !tracked_.count(host->id) || !InSyncDir(root_, host->folder) || host->minimized ||
        host->frame.width <= 0 || host->frame.height <= 0)
        return placement_ = PanelPlacement();
    UpdateCollapse(host->frame);
    PanelPlacement p;
    p.visible = true;
    p.expanded = expanded_;
    p.host = host->id;
    p.rect = DockBeside(host->frame, last_.work_area, expanded_ ? kExpandedWidth : kStripWidth);
    CChosedFileChange::Instance().NotifyHostFolder(host->folder);
    return placement_ = p;
}
