#pragma once
// The nodes behind the selective-sync folder tree and the decisions made on them: the natural
// order of folder names, the check state a new node takes from the stored exclusions, and the
// exclusion list that the checked and unchecked nodes give.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"

namespace skin {
class CControlUI;
}

// One server folder as the loader lists it.
struct FolderTreeEntry {
    std::wstring mtime;
    std::int64_t op_version = 0;
    std::wstring name;
    std::wstring display_name;
    std::wstring parent_id;
    std::wstring ctime;
    bool is_share = false;
    std::int64_t file_version = 0;
    std::wstring id;
    std::uint8_t is_folder = 1;
    std::uint8_t is_personal = 0;
    std::uint64_t size = 0;
};

struct FolderTreeNode {
    std::vector<std::unique_ptr<FolderTreeNode>> children;
    FolderTreeNode* parent = nullptr;
    int level = -1;
    bool expanded = false;
    skin::CControlUI* row = nullptr;
    bool checked = false;
    std::wstring name;
    std::wstring path;
    std::wstring id;
    bool personal = false;
    bool company = false;
    std::uint64_t root_id = 0;
    bool partial = false;
    bool loaded = false;
    // The row's check box shows the half image.
    bool box_half = false;

    // The last node of this subtree in list order (this node when it has no children).
    FolderTreeNode* DeepestLastDescendant();
};

enum FolderTreeLoadState { kTreeLoading = 0, kTreeLoaded = 1, kTreeLoadFailed = 2, kTreeNotStarted = 5 };

namespace folder_tree {

// Compares names as people read them: runs of digits by their value, letters without case.
// Negative, 0 or positive.
int NaturalCompareNoCase(const std::wstring& a, const std::wstring& b);
void SortByName(std::vector<FolderTreeEntry>& entries);

// The two space entries: personal space first (its id the home folder), then the company space.
std::vector<FolderTreeEntry> BuildSpaceEntries(std::uint64_t personal_home);

// Whether `path` is `folder` itself or lies below it, by whole components, A-Z folded.
bool SameOrBelow(const std::wstring& folder, const std::wstring& path);

enum class InitialCheck { kChecked, kPartial, kExcluded };
// The state a new node at `path` takes from the stored exclusions: excluded when one names it,
// half-checked when one lies below it, else checked.
InitialCheck InitialCheckOf(const std::vector<ExcludeFolderEntry>& exclusions, const std::wstring& path);

// Fills a new child node of `parent` from its entry (level, name, path, id, flags, root id).
void FillNode(FolderTreeNode& node, const FolderTreeNode& parent, const FolderTreeEntry& entry,
              std::uint64_t personal_home);

// The exclusions the tree stands for: each unchecked node whose parent is checked (an
// unchecked company space gives its share roots), plus every stored exclusion that lies below a
// checked node whose children never loaded down to it.
std::vector<ExcludeFolderEntry> CollectExclusions(const FolderTreeNode& root,
                                                  const std::vector<ExcludeFolderEntry>& initial);

// Drops the stored exclusions at or below `path` (the user checked that folder as a whole).
void ForgetExclusionsBelow(std::vector<ExcludeFolderEntry>& exclusions, const std::wstring& path);

}  // namespace folder_tree
