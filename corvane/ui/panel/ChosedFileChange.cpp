/*
 * Hands selection and host-folder reports to one observer per kind, comparing them with the last
 * report kept here. Replacing an observer leaves that memory alone, so a new one hears nothing of
 * an unchanged, non-empty selection until Reset runs.
 */
#include "corvane/ui/panel/ChosedFileChange.h"

CChosedFileChange& CChosedFileChange::Instance() {
    static CChosedFileChange relay;
    return relay;
}

std::uint64_t CChosedFileChange::SetSelectionObserver(SelectionObserver observer) {
    observer_ = std::move(observer);
    observer_id_ = ++next_id_;
    return observer_id_;
}

void CChosedFileChange::ClearSelectionObserver(std::uint64_t id) {
    if (id != observer_id_) return;
    observer_ = nullptr;
    observer_id_ = 0;
}

void CChosedFileChange::Reset() {
    last_path_.clear();
    last_is_folder_ = false;
    last_host_folder_.clear();
}

void CChosedFileChange::OnChosedFileChange(const std::wstring& path, bool is_folder, bool has_selection) {
    if (!path.empty() && path == last_path_ && is_folder == last_is_folder_) return;
    last_path_ = path;
    // Stored before the call, so a report of the same path made from inside the observer is
    // dropped.
    last_is_folder_ = is_folder;
    // A copy: the observer may replace itself.
    SelectionObserver observer = observer_;
    if (observer) observer(path, is_folder, has_selection);
}

void CChosedFileChange::OnHostFolderChange(const std::wstring& folder) {
    if (folder == last_host_folder_) return;
    last_host_folder_ = folder;
    HostFolderObserver observer = host_observer_;
    if (observer) observer(folder);
}
