/*
 * Holds the rules of the selective-sync tree apart from its display. Entries are sorted and turned
 * into nodes from the top down, since a node takes its path, space and root id from its parent.
 * Stored exclusions give each folder its first check state, and the ticked tree is later turned
 * back into exclusions. The stored list is needed again at that point, to speak for folders the
 * tree has not loaded.
 */
#include "corvane/ui/synclist/FolderTreeModel.h"

#include <algorithm>
#include <cstdlib>

// A node without children returns itself. The walk ignores `expanded`, so the result may lie in a
// collapsed branch.
FolderTreeNode* FolderTreeNode::DeepestLastDescendant() {
    FolderTreeNode* node = this;
    while (!node->children.empty()) node = node->children.back().get();
    return node;
}

namespace folder_tree {
namespace {

// Folds A to Z only, so the result does not depend on the locale; accented letters in different
// case stay different.
wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// The value of the digit run starting at `i`; `i` moves past it.
long double ReadNumber(const std::wstring& text, std::size_t& i) {
    // A floating value grows with a long digit run where an integer would wrap; past its
    // precision, two close numbers can compare equal.
    long double value = 0;
    while (i < text.size() && IsDigit(text[i])) value = value * 10 + (text[i++] - L'0');
    return value;
}

// Empty text or any non-digit gives 0: "77" is 77, "77a" is 0.
std::uint64_t ParseId(const std::wstring& text) {
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (wchar_t c : text) {
        if (!IsDigit(c)) return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    return value;
}

bool SameNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

void Walk(const FolderTreeNode& node, std::vector<ExcludeFolderEntry>& out) {
    for (const auto& child : node.children) {
        // An unchecked folder is listed once and not entered, since its entry covers everything
        // below. At the top level only the personal space is listed itself; an unchecked company
        // space is entered instead, and its unchecked children are listed one by one.
        const bool append = child->level == 0 ? (!child->checked && child->path == L"/private_box") : !child->checked;
        if (append)
            out.push_back({child->path, child->id, child->root_id});
        else
            Walk(*child, out);
    }
}

}  // namespace

// Digit runs compare by value: "file2" comes before "file10" because 2 < 10. "a01" and "A1" give
// 0, so a result of 0 does not mean identical strings.
int NaturalCompareNoCase(const std::wstring& a, const std::wstring& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            const long double x = ReadNumber(a, i);
            const long double y = ReadNumber(b, j);
            if (x != y) return x < y ? -1 : 1;
            continue;
        }
        const wchar_t x = FoldAscii(a[i++]);
        const wchar_t y = FoldAscii(b[j++]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

void SortByName(std::vector<FolderTreeEntry>& entries) {
    // Stable, so names that compare equal, such as "a1" and "a01", keep the order they came in.
    std::stable_sort(entries.begin(), entries.end(), [](const FolderTreeEntry& x, const FolderTreeEntry& y) {
        return NaturalCompareNoCase(x.name, y.name) < 0;
    });
}

// `name` becomes part of the path, which Walk and FillNode test literally; only `display_name` may
// be changed freely.
std::vector<FolderTreeEntry> BuildSpaceEntries(std::uint64_t personal_home) {
    FolderTreeEntry personal;
    personal.name = L"private_box";
    personal.display_name = L"个人文件";
    personal.id = std::to_wstring(personal_home);
    personal.is_personal = 1;
    FolderTreeEntry company;
    company.name = L"public_box";
    company.display_name = L"公司文件";
    company.is_share = true;
    return {personal, company};
}

bool SameOrBelow(const std::wstring& folder, const std::wstring& path) {
    if (folder.empty() || path.size() < folder.size()) return false;
    if (!SameNoCase(folder, path.substr(0, folder.size()))) return false;
    // The prefix must end at a path boundary: "/a/b" covers "/a/b/c" but not "/a/bc".
    return path.size() == folder.size() || path[folder.size()] == L'/' || folder.back() == L'/';
}

// With "/public_box/A/x" stored, that folder is kExcluded, "/public_box/A" is kPartial and
// "/public_box/B" is kChecked. An exclusion above `path` has no effect here, so a child of an
// excluded folder also gets kChecked.
InitialCheck InitialCheckOf(const std::vector<ExcludeFolderEntry>& exclusions, const std::wstring& path) {
    InitialCheck state = InitialCheck::kChecked;
    for (const ExcludeFolderEntry& entry : exclusions) {
        if (!SameOrBelow(path, entry.path)) continue;
        if (entry.path.size() == path.size()) return InitialCheck::kExcluded;
        state = InitialCheck::kPartial;
    }
    return state;
}

// The parent must be filled first, and the root must have level -1 for the spaces to get level 0.
// Personal folders take `personal_home` as root id at any depth. In the company space a share root
// with id "77" gets 77, and the folders below inherit it. `checked` and `loaded` are left to the
// caller.
void FillNode(FolderTreeNode& node, const FolderTreeNode& parent, const FolderTreeEntry& entry,
              std::uint64_t personal_home) {
    node.level = parent.level + 1;
    node.expanded = false;
    node.name = entry.display_name.empty() ? entry.name : entry.display_name;
    node.path = parent.path + L"/" + entry.name;
    node.id = entry.id;
    node.personal = entry.is_personal != 0;
    if (node.level == 0) {
        node.company = entry.name == L"public_box";
        node.root_id = node.company ? 0 : personal_home;
    } else {
        node.company = parent.company;
        if (!node.company)
            node.root_id = personal_home;
        else
            node.root_id = node.level == 1 ? ParseId(node.id) : parent.root_id;
    }
}

// Unchecked nodes come first, then stored exclusions the tree cannot judge. If "/private_box/A" is
// checked but not loaded, a stored "/private_box/A/x" is kept; if A is loaded without x, it is
// dropped.
std::vector<ExcludeFolderEntry> CollectExclusions(const FolderTreeNode& root,
                                                  const std::vector<ExcludeFolderEntry>& initial) {
    std::vector<ExcludeFolderEntry> out;
    Walk(root, out);
    for (const ExcludeFolderEntry& entry : initial) {
        // The deepest node on the way to the stored folder, and whether all of that way is checked.
        const FolderTreeNode* node = &root;
        // Starting from the root's own state means that an unchecked root keeps no stored
        // exclusion.
        bool all_checked = root.checked;
        for (bool descended = true; descended;) {
            descended = false;
            for (const auto& child : node->children) {
                if (!SameOrBelow(child->path, entry.path)) continue;
                node = child.get();
                all_checked = all_checked && node->checked;
                descended = true;
                break;
            }
        }
        if (node->path.size() == entry.path.size()) continue;  // the node itself decides
        if (node->loaded || !all_checked) continue;           // gone from the server, or covered above
        const bool present = std::any_of(out.begin(), out.end(), [&](const ExcludeFolderEntry& e) {
            return SameNoCase(e.path, entry.path);
        });
        if (!present) out.push_back(entry);
    }
    return out;
}

// Removes the entry for `path` itself as well as those below it, so CollectExclusions, given this
// list, cannot bring them back for a folder that is not loaded.
void ForgetExclusionsBelow(std::vector<ExcludeFolderEntry>& exclusions, const std::wstring& path) {
    exclusions.erase(std::remove_if(exclusions.begin(), exclusions.end(),
                                    [&](const ExcludeFolderEntry& e) { return SameOrBelow(path, e.path); }),
                     exclusions.end());
}

}  // namespace folder_tree
