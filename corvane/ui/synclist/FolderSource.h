#pragma once
// Where the selective-sync tree gets its folders: the service's folder listings and share
// roots. Called on the loader's pool threads; tests install their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "corvane/ui/synclist/FolderTreeModel.h"

class IFolderSource {
public:
    virtual ~IFolderSource() = default;
    // The signed-in user's personal home folder.
    virtual std::uint64_t PersonalHome() = 0;
    // The sub-folders of a folder, sorted by name; 0 on success, else the error number.
    virtual int ListChildren(std::uint64_t id, bool share_space, const std::function<bool()>& cancelled,
                             std::vector<FolderTreeEntry>& out) = 0;
    // Every share root of the company space (all pages), sorted by name.
    virtual int ListShareRoots(const std::function<bool()>& cancelled, std::vector<FolderTreeEntry>& out) = 0;
};

// The service through the remote API client.
std::shared_ptr<IFolderSource> MakeServiceFolderSource();

// The source new trees use; null restores the service.
void SetFolderSource(std::shared_ptr<IFolderSource> source);
std::shared_ptr<IFolderSource> CurrentFolderSource();
