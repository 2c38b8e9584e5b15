#pragma once
// Ancestor walks over unique paths, so that "lies below" questions become look-ups of each
// ancestor in a map instead of scans of whole lists.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/StrHelper.h"
#include "corvane/planning/TaskData.h"

namespace planning {

// Calls visit(prefix) for every proper ancestor of a "/"-separated path, shallowest first:
// for /1/r/a/b these are /1, /1/r and /1/r/a. visit returns false to stop.
// Views into path; keys of maps over unique paths are views into the tasks' own texts.
template <class Visit>
void ForEachAncestor(std::string_view path, Visit visit) {
    for (std::size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/' && !visit(path.substr(0, i))) return;
}

// Lower-cases A-Z of a narrow text.
inline std::string FoldA(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The unique path of an item path of a root in the form the tasks carry (lower-cased UTF-8).
inline std::string UniqueKeyOf(const std::string& root_key, const std::wstring& item_path) {
    std::string key;
    if (!root_key.empty() && root_key[0] != '/') key += '/';
    key += root_key;
    if (item_path.empty() || item_path[0] != L'/') key += '/';
    key += ToUtf8(item_path);
    return FoldA(key);
}

inline bool SameClass(const CTaskData& a, const CTaskData& b) {
    return IsFolderKind(a.EnumTaskType) == IsFolderKind(b.EnumTaskType);
}

// The deletions of a list, found by xid, by path, and as folders above a path. Entries are
// marked when removed; the list itself is compacted at the end.
class DeletionIndex {
public:
    explicit DeletionIndex(const TaskDataList& list) : list_(list), removed_(list.size(), false) {
        for (std::size_t i = 0; i < list.size(); ++i) Index(i);
    }

    // An index for ForMatches with tasks of queries only: it holds just the deletions that one
    // of them can meet (same xid, or a path equal to or above one of theirs).
    DeletionIndex(const TaskDataList& list, const TaskDataList& queries) : list_(list), removed_(list.size(), false) {
        std::unordered_set<std::uint64_t> xids;
        std::unordered_set<std::string_view> paths;
        for (const CTaskDataPtr& q : queries) {
            if (!q) continue;
            if (q->xid != 0) xids.insert(q->xid);
            paths.insert(q->unique_full_path);
            ForEachAncestor(q->unique_full_path, [&](std::string_view a) {
                paths.insert(a);
                return true;
            });
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            const CTaskDataPtr& t = list[i];
            if (t && ((t->xid != 0 && xids.count(t->xid)) || paths.count(t->unique_full_path))) Index(i);
        }
    }

    // Calls act(position, same_item) for the deletions that a rule visiting the list in order
    // for addition t would act on: same_item for a deletion of the same item (same xid or path,
    // same folder-or-file class), else for a folder deletion that t lies below.
    template <class Act>
    void ForMatches(const CTaskData& t, Act act) {
        std::vector<std::pair<std::size_t, bool>> hits;
        auto same = [&](std::size_t i) {
            if (!removed_[i] && SameClass(*list_[i], t)) hits.emplace_back(i, true);
        };
        if (t.xid != 0) {
            auto it = by_xid_.find(t.xid);
            if (it != by_xid_.end())
                for (std::size_t i : it->second) same(i);
        }
        auto it = by_path_.find(t.unique_full_path);
        if (it != by_path_.end())
            for (std::size_t i : it->second) same(i);
        planning::ForEachAncestor(t.unique_full_path, [&](std::string_view ancestor) {
            auto a = by_path_.find(ancestor);
            if (a != by_path_.end())
                for (std::size_t i : a->second)
                    if (!removed_[i] && list_[i]->EnumTaskType == TASK_DEL_FOLDER) hits.emplace_back(i, false);
            return true;
        });
        std::sort(hits.begin(), hits.end());
        for (std::size_t k = 0; k < hits.size(); ++k) {
            const std::size_t i = hits[k].first;
            if (removed_[i]) continue;
            // A same-item hit and a folder hit at one position: the same-item rule comes first.
            const bool same_item = hits[k].second || (k + 1 < hits.size() && hits[k + 1].first == i && hits[k + 1].second);
            removed_[i] = true;
            act(i, same_item);
        }
    }

    // The list without the removed deletions (entries appended after indexing are kept).
    TaskDataList Remaining(const TaskDataList& now) const {
        TaskDataList out;
        out.reserve(now.size());
        for (std::size_t i = 0; i < now.size(); ++i)
            if (i >= removed_.size() || !removed_[i]) out.push_back(now[i]);
        return out;
    }

private:
    void Index(std::size_t i) {
        const CTaskDataPtr& t = list_[i];
        if (!t || !IsDeleteKind(t->EnumTaskType)) return;
        if (t->xid != 0) by_xid_[t->xid].push_back(i);
        by_path_[t->unique_full_path].push_back(i);
    }

    const TaskDataList& list_;
    std::vector<bool> removed_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_xid_;
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_path_;
};

}  // namespace planning
