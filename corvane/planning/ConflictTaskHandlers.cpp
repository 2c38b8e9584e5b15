// Conflicts between the two directions: the same place (path conflicts) and the same server
// item at two places (id conflicts).
#include <algorithm>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "corvane/planning/TaskHandlers.h"
#include "corvane/planning/TaskPathIndex.h"
#include "corvane/planning/TaskSort.h"

using planning::DeletionIndex;

namespace {

bool IsAddOrRename(int kind) {
    return kind == TASK_ADD_FOLDER || kind == TASK_ADD_FILE || kind == TASK_RENAME_FOLDER || kind == TASK_RENAME_FILE;
}

std::shared_ptr<CAddFolder> FolderFrom(const CTaskData& common) {
    auto folder = std::make_shared<CAddFolder>();
    folder->CopyFrom(&common);
    return folder;
}

// Splits sorted lists u and d into conflicting pairs and the rest. Pairs: equal unique paths
// first (one partner per task, in sorted order), then each folder deletion left over takes
// the first addition or rename left over below it on the other side, shallowest folder first.
void FindConflicts(const TaskDataList& u, const TaskDataList& d, std::vector<bool>& u_hit, std::vector<bool>& d_hit) {
    u_hit.assign(u.size(), false);
    d_hit.assign(d.size(), false);
    for (std::size_t i = 0, j = 0; i < u.size() && j < d.size();) {
        const int c = u[i]->unique_full_path.compare(d[j]->unique_full_path);
        if (c < 0) {
            ++i;
        } else if (c > 0) {
            ++j;
        } else {
            u_hit[i++] = true;
            d_hit[j++] = true;
        }
    }
    auto claim = [](const TaskDataList& folders, std::vector<bool>& folder_hit, const TaskDataList& others,
                    std::vector<bool>& other_hit) {
        // others is sorted by path: the open ones (additions and renames not yet paired) in
        // list order, each with a link to the next open one at or after it.
        std::vector<std::string_view> open_path;
        std::vector<std::size_t> open_at;
        for (std::size_t k = 0; k < others.size(); ++k)
            if (!other_hit[k] && IsAddOrRename(others[k]->EnumTaskType)) {
                open_path.push_back(others[k]->unique_full_path);
                open_at.push_back(k);
            }
        std::vector<std::size_t> next(open_at.size() + 1);
        for (std::size_t k = 0; k < next.size(); ++k) next[k] = k;
        auto first_open = [&](std::size_t k) {
            std::size_t root = k;
            while (next[root] != root) root = next[root];
            while (next[k] != root) k = std::exchange(next[k], root);
            return root;
        };
        for (std::size_t f = 0; f < folders.size(); ++f) {
            if (folder_hit[f] || folders[f]->EnumTaskType != TASK_DEL_FOLDER) continue;
            const std::string prefix = folders[f]->unique_full_path + "/";
            const std::size_t from = static_cast<std::size_t>(
                std::lower_bound(open_path.begin(), open_path.end(), std::string_view(prefix)) - open_path.begin());
            const std::size_t k = first_open(from);
            if (k == open_at.size() || open_path[k].compare(0, prefix.size(), prefix) != 0) continue;
            folder_hit[f] = true;
            other_hit[open_at[k]] = true;
            next[k] = k + 1;
        }
    };
    claim(u, u_hit, d, d_hit);
    claim(d, d_hit, u, u_hit);
}

// A file changed here that the server renamed: the local file stays at its place and goes up
// as a new item, and the server's file comes down under its new name. Renaming the local file
// away would race with its upload and record the local content as the server's.
void KeepChangedFilesAtRenamedPlaces(TaskDataList& up, TaskDataList& down) {
    std::unordered_map<std::string_view, CTaskData*> changed;
    for (const CTaskDataPtr& t : up)
        if (t && t->EnumTaskType == TASK_ADD_FILE) changed.emplace(t->unique_full_path, t.get());
    if (changed.empty()) return;
    for (CTaskDataPtr& d : down) {
        if (!d || d->EnumTaskType != TASK_RENAME_FILE || d->bSyncUp) continue;
        const auto& rename = static_cast<const CRenameFile&>(*d);
        auto it = changed.find(planning::UniqueKeyOf(rename.data_xid, rename.old_path));
        if (it == changed.end()) continue;
        CTaskData& upload = *it->second;
        upload.xid = 0;
        upload.p_xid = 0;
        upload.opVer = 0;
        static_cast<CAddFile&>(upload).version = -1;
        d = MakeDownloadOfRenamed(rename);
    }
}

// Tasks at or below the old place of a server rename, other than the rename itself: the server
// gave the place to another item, or they are local changes inside the renamed item. Run in
// the rename's round, a download could land in the item being renamed away and an upload go
// into the new item of that name; they wait for the next round, which finds the rename done.
// true when tasks were taken out.
bool DeferTasksAtRenamedPlaces(TaskDataList& up, TaskDataList& down) {
    std::vector<std::string> freed;
    for (const CTaskDataPtr& t : down) {
        if (!t || t->bSyncUp) continue;
        const auto* paths = dynamic_cast<const CRenamePaths*>(t.get());
        if (!paths) continue;
        std::string old_key = planning::UniqueKeyOf(t->data_xid, paths->old_path);
        // A rename of letter case only frees nothing.
        if (old_key != planning::UniqueKeyOf(t->data_xid, paths->new_path)) freed.push_back(std::move(old_key));
    }
    if (freed.empty()) return false;
    const std::unordered_set<std::string_view> places(freed.begin(), freed.end());
    auto at_freed_place = [&places](const CTaskDataPtr& t) {
        if (places.count(t->unique_full_path)) return true;
        bool below = false;
        planning::ForEachAncestor(t->unique_full_path, [&](std::string_view a) {
            below = places.count(a) != 0;
            return !below;
        });
        return below;
    };
    bool deferred = false;
    for (TaskDataList* list : {&up, &down}) {
        const std::size_t before = list->size();
        list->erase(std::remove_if(list->begin(), list->end(), at_freed_place), list->end());
        deferred = deferred || list->size() != before;
    }
    return deferred;
}

// Moves the tasks of sorted into conflicting and rest.
void Split(TaskDataList& sorted, const std::vector<bool>& hit, TaskDataList& conflicting, TaskDataList& rest) {
    for (std::size_t i = 0; i < sorted.size(); ++i) (hit[i] ? conflicting : rest).push_back(std::move(sorted[i]));
}

}  // namespace

void CResolvePathConfilctTaskHandler::BeforeHandle() {
    LogAndDump("Begin to resolve path conflict tasks...", "=====冲突解决前任务队列=====", true);
}

void CResolvePathConfilctTaskHandler::AfterHandle() {
    LogAndDump("End to resolve path conflict tasks.", "=====冲突解决后任务队列=====", true);
}

int CResolvePathConfilctTaskHandler::Handle() {
    if (!lists_) return -1;
    if (IsStopped()) return 0;
    TaskDataList u, d;
    for (const CTaskDataPtr& t : lists_->up)
        if (t) u.push_back(t);
    for (const CTaskDataPtr& t : lists_->down)
        if (t) d.push_back(t);
    if (d.empty()) return 0;
    KeepChangedFilesAtRenamedPlaces(u, d);
    if (DeferTasksAtRenamedPlaces(u, d) && (u.empty() || d.empty())) {
        lists_->up.swap(u);
        lists_->down.swap(d);
        return 0;
    }
    if (u.empty()) return 0;
    planning::SortTasksByKey(u, planning::PathKey);
    planning::SortTasksByKey(d, planning::PathKey);
    std::vector<bool> u_hit, d_hit;
    FindConflicts(u, d, u_hit, d_hit);
    TaskDataList a, b, u2, d2;
    Split(u, u_hit, a, u2);
    Split(d, d_hit, b, d2);

    // Up side against the down tasks without conflict.
    DeletionIndex down_deletes(d2, a);
    TaskDataList a_left;
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        if (IsStopped()) break;
        const CTaskDataPtr& t = a[i];
        if (t->EnumTaskType == TASK_DEL_FILE) continue;
        if (t->EnumTaskType == TASK_DEL_FOLDER) {
            auto folder = FolderFrom(*t);
            folder->SetFromXFile(t->data_xid, t->path, t->p_xid, t->xid, t->opVer, t->space_type, false);
            d2.push_back(folder);
            continue;
        }
        if (!IsAddKind(t->EnumTaskType)) {
            a_left.push_back(t);
            continue;
        }
        if (t->EnumTaskType == TASK_ADD_FILE) {
            CTaskDataPtr copy = t->Clone();
            copy->xid = 0;
            copy->p_xid = 0;
            copy->opVer = 0;
            static_cast<CAddFile&>(*copy).version = -1;
            u2.push_back(copy);
        }
        down_deletes.ForMatches(*t, [&](std::size_t pos, bool same_item) {
            if (same_item) return;
            const CTaskData& q = *d2[pos];
            auto folder = FolderFrom(q);
            folder->SetFromXFile(q.data_xid, q.path, 0, 0, 0, q.space_type, true);
            u2.push_back(folder);
        });
        if (t->EnumTaskType == TASK_ADD_FOLDER) a_left.push_back(t);
    }
    a_left.insert(a_left.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
    d2 = down_deletes.Remaining(d2);

    // Down side against the up tasks without conflict.
    DeletionIndex up_deletes(u2, b);
    TaskDataList b_left;
    for (i = 0; i < b.size(); ++i) {
        if (IsStopped()) break;
        const CTaskDataPtr& t = b[i];
        if (t->EnumTaskType == TASK_DEL_FILE) continue;
        if (t->EnumTaskType == TASK_DEL_FOLDER) {
            auto folder = FolderFrom(*t);
            folder->SetFromXFile(t->data_xid, t->path, t->p_xid, 0, 0, t->space_type, true);
            u2.push_back(folder);
            continue;
        }
        b_left.push_back(t);
        if (!IsAddKind(t->EnumTaskType)) continue;
        up_deletes.ForMatches(*t, [&](std::size_t pos, bool same_item) {
            if (same_item) return;
            const CTaskData& p = *u2[pos];
            auto folder = FolderFrom(*t);
            folder->SetFromXFile(p.data_xid, p.path, p.p_xid, p.xid, p.opVer, p.space_type, false);
            d2.push_back(folder);
        });
    }
    b_left.insert(b_left.end(), b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
    u2 = up_deletes.Remaining(u2);

    u2.insert(u2.end(), a_left.begin(), a_left.end());
    d2.insert(d2.end(), b_left.begin(), b_left.end());
    lists_->up.swap(u2);
    lists_->down.swap(d2);
    return 0;
}

// ---- 6: id conflicts ----

void CResolveIDConfilctTaskHandler::BeforeHandle() {
    LogAndDump("Begin to resolve id conflict tasks...", "=====ID冲突解决前任务队列=====", true);
}

void CResolveIDConfilctTaskHandler::AfterHandle() {
    LogAndDump("End to resolve id conflict tasks.", "=====ID冲突解决后任务队列=====", true);
}

int CResolveIDConfilctTaskHandler::Handle() {
    if (!lists_) return -1;
    if (IsStopped() || lists_->up.empty() || lists_->down.empty()) return 0;
    // The tie order starts with the unique path: lists with many equal xids sort on it too.
    auto by_xid = [](const CTaskData& t, std::string& key) {
        planning::AppendKeyNumber(key, t.xid);
        key += t.unique_full_path;
    };
    TaskDataList& up = lists_->up;
    TaskDataList& down = lists_->down;
    planning::SortTasksByKey(up, by_xid);
    planning::SortTasksByKey(down, by_xid);
    std::vector<std::pair<CTaskDataPtr, CTaskDataPtr>> pairs;
    for (std::size_t i = 0, j = 0; i < up.size() && j < down.size();) {
        const std::uint64_t x = up[i] ? up[i]->xid : 0, y = down[j] ? down[j]->xid : 0;
        if (x < y) {
            ++i;
        } else if (y < x) {
            ++j;
        } else {
            pairs.emplace_back(up[i++], down[j++]);
        }
    }
    for (auto& pair : pairs) {
        if (IsStopped()) break;
        CTaskDataPtr& u = pair.first;
        if (!u || !pair.second || u->EnumTaskType != TASK_ADD_FILE) continue;
        if (u->unique_full_path == pair.second->unique_full_path) continue;
        u->xid = 0;
        u->opVer = 0;
        static_cast<CAddFile&>(*u).version = 0;
    }
    return 0;
}
