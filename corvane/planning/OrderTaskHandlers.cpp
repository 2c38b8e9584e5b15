// Handlers that only regroup and reorder tasks: batch deletes, nested down deletes, same-path
// merges, the execution order and folder-creation batches.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/PathHelper.h"
#include "corvane/planning/TaskHandlers.h"
#include "corvane/planning/TaskPathIndex.h"
#include "corvane/planning/TaskSort.h"

namespace {

// Serves as the depth of a path: "/r/a/b" gives 3.
std::size_t SlashCount(const std::string& text) { return std::count(text.begin(), text.end(), '/'); }

}  // namespace

// A total order over the tasks' contents, for sorts whose main key is equal. The plain fields are
// compared first; hash, size and version are asked for only when all of those are equal. Both tie
// lists must name the same fields in the same order, or the equality test would no longer match
// the comparison before it.
bool TaskTieLess(const CTaskDataPtr& a, const CTaskDataPtr& b) {
    // Null sorts before a task, and two nulls are equal, as a strict ordering needs.
    if (!a || !b) return !a && b;
    const CTaskData& x = *a;
    const CTaskData& y = *b;
    return std::tie(x.unique_full_path, x.EnumTaskType, x.bSyncUp, x.xid, x.p_xid, x.opVer, x.path, x.data_xid,
                    x.lastmodifytime, x.role, x.locked, x.space_type) <
               std::tie(y.unique_full_path, y.EnumTaskType, y.bSyncUp, y.xid, y.p_xid, y.opVer, y.path, y.data_xid,
                        y.lastmodifytime, y.role, y.locked, y.space_type) ||
           (std::tie(x.unique_full_path, x.EnumTaskType, x.bSyncUp, x.xid, x.p_xid, x.opVer, x.path, x.data_xid,
                     x.lastmodifytime, x.role, x.locked, x.space_type) ==
                std::tie(y.unique_full_path, y.EnumTaskType, y.bSyncUp, y.xid, y.p_xid, y.opVer, y.path, y.data_xid,
                         y.lastmodifytime, y.role, y.locked, y.space_type) &&
            std::make_tuple(x.GetSha1(), x.GetSize(), x.GetVersion()) <
                std::make_tuple(y.GetSha1(), y.GetSize(), y.GetVersion()));
}

// ---- 9: batch delete merge ----

void CMergeBatchDelUpTaskHandler::BeforeHandle() {
    LogAndDump("Begin to merge delete task to batch task...", "=====合并前任务队列=====", false);
}

void CMergeBatchDelUpTaskHandler::AfterHandle() {
    LogAndDump("End to merge delete task to batch task.", "=====合并后任务队列=====", false);
}

// Groups the upward deletes by data_xid and replaces each group of two or more with one CDelBatch.
// Deletes with data_xid A, B, A become a batch of two for A and the plain task for B. Other tasks
// keep their order and come first; the deletes follow in data_xid order, since the map is sorted.
int CMergeBatchDelUpTaskHandler::Handle() {
    if (!lists_) return -1;
    if (IsStopped()) return 0;
    TaskDataList copy = lists_->up;
    if (copy.empty()) return 0;
    std::map<std::string, TaskDataList> by_root;
    TaskDataList kept;
    kept.reserve(copy.size());
    std::size_t i = 0;
    for (; i < copy.size(); ++i) {
        if (IsStopped()) break;
        const CTaskDataPtr& task = copy[i];
        if (task && IsDeleteKind(task->EnumTaskType))
            by_root[task->data_xid].push_back(task);
        else
            kept.push_back(task);
    }
    kept.insert(kept.end(), copy.begin() + static_cast<std::ptrdiff_t>(i), copy.end());
    if (!IsStopped()) {
        for (const auto& entry : by_root) {
            if (entry.second.size() == 1) {
                kept.push_back(entry.second.front());
                continue;
            }
            auto batch = std::make_shared<CDelBatch>(entry.second);
            // OrderKey reads bSyncUp to place the batch among the uploads. The members share one
            // data_xid, so the first one's stands for them all.
            batch->bSyncUp = true;
            batch->data_xid = entry.second.front()->data_xid;
            kept.push_back(batch);
        }
    }
    lists_->up.swap(kept);
    return 0;
}

// ---- 10: downward delete merge ----

void CMergeDownDelTaskHandler::BeforeHandle() {
    LogText("Begin to Merge Down Delete task data...");
    if (dump_ && lists_) DumpTaskList("=====合并前任务队列=====", *this, lists_->down);
}

void CMergeDownDelTaskHandler::AfterHandle() {
    LogText("End to Merge Down Delete task data.");
    if (dump_ && lists_) DumpTaskList("=====合并后任务队列=====", *this, lists_->down);
}

namespace {

// Folder deletes by unique path, each path with the list positions still holding it.
class FolderPositions {
public:
    // The key is a view into the caller's string, not a copy. Handle passes paths of tasks that
    // its folders list keeps alive longer than the index.
    void Add(const std::string& path, std::size_t pos) { at_[path].insert(pos); }
    void Remove(const std::string& path, std::size_t pos) {
        auto it = at_.find(path);
        if (it == at_.end()) return;
        it->second.erase(pos);
        // No empty set may stay behind, because FirstAbove takes begin() of each set it finds.
        if (it->second.empty()) at_.erase(it);
    }
    // The first position (in list order) of a folder that path lies below; npos when none.
    std::size_t FirstAbove(const std::string& path) const {
        // npos is the largest size_t, so any real position is smaller and it also serves as the
        // "none" result.
        std::size_t best = std::string::npos;
        planning::ForEachAncestor(path, [&](std::string_view ancestor) {
            auto it = at_.find(ancestor);
            if (it != at_.end() && *it->second.begin() < best) best = *it->second.begin();
            return true;
        });
        return best;
    }

private:
    std::unordered_map<std::string_view, std::set<std::size_t>> at_;
};

// A delete with one of these keys is never put under another folder, though it can take in tasks
// below it.
bool IsSpaceRootKey(const std::string& key) { return key == "/private_box" || key == "/public_box"; }

}  // namespace

// Moves each downward delete that lies below a deleted folder into that folder's sub_tasks, so
// that one top-level task covers the tree. The list is rebuilt as other tasks, then folder deletes
// left at the top, then file deletes with no deleted folder above them.
int CMergeDownDelTaskHandler::Handle() {
    if (!lists_) return -1;
    TaskDataList& down = lists_->down;
    TaskDataList rest, folders, files;
    std::size_t i = 0;
    for (; i < down.size(); ++i) {
        if (IsStopped()) break;
        const CTaskDataPtr& task = down[i];
        if (task && task->EnumTaskType == TASK_DEL_FOLDER)
            folders.push_back(task);
        else if (task && task->EnumTaskType == TASK_DEL_FILE)
            files.push_back(task);
        else
            rest.push_back(task);
    }
    // After a stop, the tail not yet looked at goes over unchanged, deletes included, so no task
    // is lost.
    rest.insert(rest.end(), down.begin() + static_cast<std::ptrdiff_t>(i), down.end());
    if (folders.empty()) {
        rest.insert(rest.end(), files.begin(), files.end());
        down.swap(rest);
        return 0;
    }
    FolderPositions index;
    for (std::size_t f = 0; f < folders.size(); ++f)
        if (folders[f]) index.Add(folders[f]->unique_full_path, f);
    // Marks folders by position instead of erasing them, because the index refers to positions in
    // folders.
    std::vector<bool> nested(folders.size(), false);
    for (std::size_t f = 0; f < folders.size(); ++f) {
        if (IsStopped()) break;
        const CTaskDataPtr& task = folders[f];
        if (!task || IsSpaceRootKey(task->unique_full_path)) continue;
        // The earliest listed ancestor wins, not the nearest. With /a, /a/b, /a/b/c in this order,
        // both lower folders go straight into /a. In reverse order /a/b/c goes into /a/b, which
        // then goes into /a with it.
        const std::size_t above = index.FirstAbove(task->unique_full_path);
        if (above == std::string::npos) continue;
        static_cast<CDelFolder&>(*folders[above]).sub_tasks.push_back(task);
        // A nested folder takes in no further tasks, but it keeps those it already has. Files
        // handled later therefore land in a folder that is still at the top.
        index.Remove(task->unique_full_path, f);
        nested[f] = true;
    }
    TaskDataList files_left;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const CTaskDataPtr& task = files[f];
        // Once stopped, the remaining files are kept as separate tasks.
        const std::size_t above = (task && !IsStopped()) ? index.FirstAbove(task->unique_full_path)
                                                         : std::string::npos;
        if (above == std::string::npos) {
            files_left.push_back(task);
            continue;
        }
        static_cast<CDelFolder&>(*folders[above]).sub_tasks.push_back(task);
    }
    for (std::size_t f = 0; f < folders.size(); ++f)
        if (!nested[f]) rest.push_back(folders[f]);
    rest.insert(rest.end(), files_left.begin(), files_left.end());
    down.swap(rest);
    return 0;
}

// ---- 11: same-path merge within one direction ----

void CMergeSamePathTaskHandler::BeforeHandle() {
    LogAndDump("Begin to merge same path with same direction task data...", "【=====前任务队列=====】", true);
}

void CMergeSamePathTaskHandler::AfterHandle() {
    LogAndDump("End to merge same path with same direction task data.", "【=====后任务队列=====】", true);
}

// Drops a delete when the same list adds an item of the same kind at the same path; true when it
// ran to the end. A folder delete and a folder add at /r/a leave the add, while a file delete and
// a folder add there both stay.
bool CMergeSamePathTaskHandler::MergeList(TaskDataList& list) {
    if (list.empty()) return true;
    // The views point into tasks that list still owns; it is not changed until the swap.
    std::unordered_set<std::string_view> folder_adds, file_adds;
    TaskDataList folders, files, rest;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (IsStopped()) {
            rest.insert(rest.end(), list.begin() + static_cast<std::ptrdiff_t>(i), list.end());
            list.swap(rest);
            return false;
        }
        const CTaskDataPtr& task = list[i];
        if (task && task->EnumTaskType == TASK_ADD_FOLDER) {
            folder_adds.insert(task->unique_full_path);
            folders.push_back(task);
        } else if (task && task->EnumTaskType == TASK_ADD_FILE) {
            file_adds.insert(task->unique_full_path);
            files.push_back(task);
        } else {
            rest.push_back(task);
        }
    }
    TaskDataList kept;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (IsStopped()) {
            kept.insert(kept.end(), rest.begin() + static_cast<std::ptrdiff_t>(i), rest.end());
            list.swap(kept);
            return false;
        }
        const CTaskDataPtr& task = rest[i];
        if (task && task->EnumTaskType == TASK_DEL_FOLDER && folder_adds.count(task->unique_full_path)) continue;
        if (task && task->EnumTaskType == TASK_DEL_FILE && file_adds.count(task->unique_full_path)) continue;
        kept.push_back(task);
    }
    // Folder adds go before file adds, each group in its old order.
    kept.insert(kept.end(), folders.begin(), folders.end());
    kept.insert(kept.end(), files.begin(), files.end());
    list.swap(kept);
    return true;
}

int CMergeSamePathTaskHandler::Handle() {
    if (!lists_) return -1;
    // The directions are merged apart: an upward add never cancels a downward delete of the same
    // path.
    MergeList(lists_->up);
    if (!IsStopped()) MergeList(lists_->down);
    return 0;
}

// ---- 12: execution order ----

void CSortExecuteOrderTaskHandler::BeforeHandle() {
    LogAndDump("begin to sort task data...", "=====排序前任务队列=====", true);
}

void CSortExecuteOrderTaskHandler::AfterHandle() {
    LogText("end to sort task data.");
    if (dump_ && lists_) DumpTaskList("=====排序后任务队列=====", *this, lists_->result);
}

namespace {

bool IsDeletion(int kind) { return kind == TASK_DEL_FOLDER || kind == TASK_DEL_FILE || kind == TASK_DEL_BATCH; }

// The execution order: direction, deletion, folder-or-file (in that order of weight), then
// depth (deletions deepest first), then unique path.
void OrderKey(const CTaskData& t, std::string& key) {
    const bool del = IsDeletion(t.EnumTaskType);
    const bool folder = IsFolderKind(t.EnumTaskType);
    const int kind_rank = del ? (folder ? 1 : 0) : (folder ? 0 : 1);
    // The first byte ranks uploads 0 to 3 and downloads 4 to 7. An upward file add is 0 + 2 + 1 =
    // 3, a downward file delete 4 + 0 + 0 = 4. Files are deleted before folders, and folders are
    // added before files, so a folder is there before its contents.
    key += static_cast<char>((t.bSyncUp ? 0 : 4) + (del ? 0 : 2) + kind_rank);
    const std::int32_t d = static_cast<std::int32_t>(SlashCount(t.unique_full_path));
    // Negated depth puts deeper deletes first: "/r/a/b" has -3 and comes before "/r/a" with -2.
    // Other tasks use plain depth, so a parent is made before its child.
    planning::AppendKeyNumber(key, del ? -d : d);
    key += t.unique_full_path;
}

}  // namespace

int CSortExecuteOrderTaskHandler::Handle() {
    if (!lists_) return -1;
    if (IsStopped()) return 0;
    TaskDataList& result = lists_->result;
    // Rebuilt from both lists at each run. The tasks are shared, not copied, and nulls are left
    // out.
    result.clear();
    result.reserve(lists_->up.size() + lists_->down.size());
    for (const CTaskDataPtr& t : lists_->up)
        if (t) result.push_back(t);
    for (const CTaskDataPtr& t : lists_->down)
        if (t) result.push_back(t);
    planning::SortTasksByKey(result, OrderKey);
    return 0;
}

// ---- 13: folder-creation batches ----

int CMergeBatchAddDirUpTaskHandler::Handle() {
    if (!lists_) return -1;
    if (IsStopped() || lists_->result.empty()) return 0;
    const TaskDataList& result = lists_->result;
    std::size_t lead = 0;
    while (lead < result.size() && result[lead] && result[lead]->bSyncUp) {
        if (IsStopped()) return 0;
        ++lead;
    }
    // Only the uploads at the front are grouped; downloads are carried over untouched at the end.
    TaskDataList run(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(lead));
    // folded[k] holds the folders that anchor k takes in, and taken marks those that must not
    // appear by themselves any more.
    std::vector<TaskDataList> folded(run.size());
    std::vector<bool> taken(run.size(), false);
    std::size_t i = 0;
    while (i < run.size() && run[i]->EnumTaskType != TASK_ADD_FOLDER) ++i;
    std::size_t j = i + 1;
    int count = 0;
    std::string anchor_parent;
    std::size_t anchor_slashes = 0;
    auto set_anchor = [&](std::size_t at) {
        i = at;
        count = 0;
        anchor_parent = GetParentCloudPathA(run[i]->unique_full_path);
        anchor_slashes = SlashCount(run[i]->unique_full_path);
    };
    // With no folder add among the uploads i is already run.size(), and there is no path to read.
    if (i < run.size()) set_anchor(i);
    while (i < run.size() && j < run.size()) {
        if (IsStopped()) return 0;
        // The folder adds stand together, so an anchor of another kind means that they are used
        // up.
        if (run[i]->EnumTaskType != TASK_ADD_FOLDER) break;
        const CTaskData& candidate = *run[j];
        // An anchor takes at most 15 others, 16 folders in all. With 20 siblings, the first takes
        // 15, the 17th becomes the next anchor and takes the last 3.
        if (candidate.EnumTaskType == TASK_ADD_FOLDER && SlashCount(candidate.unique_full_path) == anchor_slashes &&
            GetParentCloudPathA(candidate.unique_full_path) == anchor_parent && count < 15) {
            folded[i].push_back(run[j]);
            taken[j] = true;
            ++count;
            ++j;
        } else {
            // The candidate that did not fit becomes the new anchor, and its successor is tried
            // next.
            set_anchor(j);
            j = i + 1;
        }
    }
    // The last point to stop: from here on the tasks themselves are changed, and that has to run
    // through to the swap.
    if (IsStopped()) return 0;
    TaskDataList out;
    out.reserve(result.size());
    for (std::size_t k = 0; k < run.size(); ++k) {
        if (taken[k]) continue;
        if (!folded[k].empty()) {
            // The cast holds because only a TASK_ADD_FOLDER anchor ever gets entries in folded.
            // Sub-tasks it already had stay in front.
            TaskDataList& subs = static_cast<CAddFolder&>(*run[k]).sub_tasks;
            subs.insert(subs.end(), folded[k].begin(), folded[k].end());
        }
        out.push_back(run[k]);
    }
    out.insert(out.end(), result.begin() + static_cast<std::ptrdiff_t>(lead), result.end());
    lists_->result.swap(out);
    return 0;
}
