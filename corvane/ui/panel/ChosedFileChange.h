#pragma once
// The relay between the file-manager tracker, which reports what is selected, and the side
// panel, which shows it. Repeated reports of the same selection are dropped. UI thread only.
#include <cstdint>
#include <functional>
#include <string>

class CChosedFileChange {
public:
    using SelectionObserver = std::function<void(const std::wstring& path, bool is_folder, bool has_selection)>;
    using HostFolderObserver = std::function<void(const std::wstring& folder)>;

    static CChosedFileChange& Instance();
    virtual ~CChosedFileChange() = default;

    virtual void NotifyChosenFile(const std::wstring& path, bool is_folder, bool has_selection) {
        OnChosedFileChange(path, is_folder, has_selection);
    }
    virtual void NotifyHostFolder(const std::wstring& folder) { OnHostFolderChange(folder); }

    // Replaces the selection observer; the returned id ends this subscription only.
    std::uint64_t SetSelectionObserver(SelectionObserver observer);
    // Drops the observer when it is still the one `id` set (a later one stays).
    void ClearSelectionObserver(std::uint64_t id);
    void SetHostFolderObserver(HostFolderObserver observer) { host_observer_ = std::move(observer); }
    // Forgets the last reports (a new panel starts from nothing).
    void Reset();

protected:
    // An empty path is passed on every time, another only when it or the folder flag changed.
    virtual void OnChosedFileChange(const std::wstring& path, bool is_folder, bool has_selection);
    virtual void OnHostFolderChange(const std::wstring& folder);

private:
    SelectionObserver observer_;
    std::uint64_t observer_id_ = 0;
    std::uint64_t next_id_ = 0;
    HostFolderObserver host_observer_;
    std::wstring last_path_;
    bool last_is_folder_ = false;
    std::wstring last_host_folder_;
};
