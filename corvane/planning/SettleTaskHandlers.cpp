// Handlers that settle what both sides already agree on: the same change up and down,
// folder additions the last state holds, and downward renames.
#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "corvane/planning/TaskHandlers.h"
#include "corvane/planning/TaskPathIndex.h"
#include "corvane/planning/TaskSort.h"

using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

namespace {

// Orders tasks by kind and then by unique path, the order in which the merge walk in Handle
// compares the two lists. TaskTieLess decides when both keys are equal or a pointer is null, so no
// key is read through a null pointer here.
bool KeyLess(const CTaskDataPtr& a, const CTaskDataPtr& b) {
    if (a && b && a->EnumTaskType != b->EnumTaskType) return a->EnumTaskType < b->EnumTaskType;
    if (a && b && a->unique_full_path != b->unique_full_path) return a->unique_full_path < b->unique_full_path;
    return TaskTieLess(a, b);
}

// A null task equals nothing, not even another null, so it cannot become half of a pair.
bool SameKey(const CTaskDataPtr& a, const CTaskDataPtr& b) {
    return a && b && a->EnumTaskType == b->EnumTaskType && a->unique_full_path == b->unique_full_path;
}

std::wstring JoinLocal(const std::wstring& root, const std::wstring& item_path) {
    return CombinePath(root, item_path);
}

}  // namespace

// ---- 1: the same task up and down ----

void CMergeSameUpDownTaskHandler::BeforeHandle() {
    LogAndDump("Begin to merge same task between up and down tasks...", "=====合并前任务队列=====", true);
}

void CMergeSameUpDownTaskHandler::AfterHandle() {
    LogAndDump("End to merge same task between up and down tasks.", "=====合并后任务队列=====", true);
}

// Puts the word, and a number if counter is above 0, between stem and extension. For
// /docs/plan.txt and the word copy, counter 0 gives /docs/plan_copy.txt and counter 2 gives
// /docs/plan_copy_2.txt.
void CMergeSameUpDownTaskHandler::MakeConflictItemPath(int counter, std::wstring& out, const std::wstring& path,
                                                       const std::wstring& word) {
    out = GetParentCloudPathW(path) + L"/" + GetPathStem(path) + L"_" + word;
    if (counter > 0) out += L"_" + std::to_wstring(counter);
    out += GetPathExtension(path);
}

// Tells whether the local file at the task's path has other content than the server file the task
// describes. Handle builds an upload from size and sha1 when the answer is true. Without runner_
// the answer is false, so a true result also tells the caller that runner_ is set.
bool CMergeSameUpDownTaskHandler::LocalFileDiffers(const CTaskData& task, std::uint64_t& size, std::string& sha1,
                                                   std::uint64_t* local_mtime) {
    if (!runner_) return false;
    const std::wstring root = runner_->GetRootLocalPath(task.data_xid);
    if (root.empty()) return true;
    const std::wstring local = JoinLocal(root, task.path);
    std::uint64_t mtime = 0;
    size = 0;
    const bool stat_ok = server_->LocalFileStat(local, size, mtime);
    // The time is handed out only after a successful stat, so a 0 set by the caller still means
    // that no time is known.
    if (stat_ok && local_mtime) *local_mtime = mtime;
    // Size and time alone stand for the content only when there is no digest to compare: two
    // files written on both sides within one second with the same size may still differ.
    if (stat_ok && size == static_cast<std::uint64_t>(task.GetSize()) && mtime == task.lastmodifytime &&
        task.GetSha1().empty()) {
        return false;
    }
    // From here the digest decides, even when size and time agree. A file whose time differs but
    // whose digest matches the task's still counts as the same.
    sha1.clear();
    // A file that cannot be hashed counts as different, because the digests are compared only
    // after a successful read.
    if (server_->LocalFileSha1(local, sha1) && SameSha1Hex(sha1, task.GetSha1())) return false;
    return true;
}

// Walks both sorted lists side by side and takes out the pairs with the same kind and path. A pair
// needs no transfer, only its cache and database entries brought up to date; the exception is a
// file whose local content differs, which goes back into the up list as an upload.
int CMergeSameUpDownTaskHandler::Handle() {
    if (!lists_) return -1;
    if (IsStopped()) return 0;
    // A pair needs one task from each side, so with one list empty both stay as they are.
    if (lists_->up.empty() || lists_->down.empty()) return 0;
    // Both lists are rebuilt below: their tasks are moved, not copied.
    TaskDataList up = std::move(lists_->up);
    TaskDataList down = std::move(lists_->down);
    // The walk below finds the pairs only if both lists follow the order of KeyLess, kind first
    // and then path.
    planning::SortTasksByKey(up, planning::KindPathKey);
    planning::SortTasksByKey(down, planning::KindPathKey);
    TaskDataList matches, new_up, new_down;
    std::size_t i = 0, j = 0;
    while (i < up.size() && j < down.size()) {
        // Say up holds add folder /a (kind 3) and add file /b (4), and down holds delete file /c
        // (1) and add file /b (4). The delete goes to new_down, then the folder to new_up, then
        // the two /b tasks meet as a pair. Each turn advances an index, so the loop ends even with
        // null tasks. If two equal up tasks face one down task, the first is paired and the second
        // stays in new_up.
        if (SameKey(up[i], down[j])) {
            // The down task is the one kept, because its digest and version are what the steps
            // below compare and store.
            matches.push_back(std::move(down[j]));
            ++i;
            ++j;
        } else if (KeyLess(up[i], down[j])) {
            new_up.push_back(std::move(up[i++]));
        } else {
            new_down.push_back(std::move(down[j++]));
        }
    }
    // One of the two lists has run out by now, so what is left of the other has no partner and
    // stays a task.
    std::move(up.begin() + static_cast<std::ptrdiff_t>(i), up.end(), std::back_inserter(new_up));
    std::move(down.begin() + static_cast<std::ptrdiff_t>(j), down.end(), std::back_inserter(new_down));

    for (const CTaskDataPtr& task : matches) {
        if (IsStopped()) break;
        if (!task) continue;
        const int kind = task->EnumTaskType;
        // The item is gone on both sides, so it only has to leave the cache and the database.
        if (kind == TASK_DEL_FOLDER || kind == TASK_DEL_FILE) {
            if (!runner_) continue;
            const xfile_ptr item = TaskDataToXFile(*task);
            runner_->DelCacheItem(task->data_xid, item);
            runner_->DelDBFolderTree(task->data_xid, item);
            continue;
        }
        std::uint64_t size = 0;
        std::uint64_t local_mtime = 0;
        std::string sha1;
        if (kind == TASK_ADD_FILE && LocalFileDiffers(*task, size, sha1, &local_mtime)) {
            // The clone has the same class, so the cast to CAddFile holds for this kind. The down
            // task itself stays unchanged, and its digest is still needed for the check against
            // the stored row.
            CTaskDataPtr upload = task->Clone();
            CAddFile& file = static_cast<CAddFile&>(*upload);
            file.bSyncUp = true;
            // The upload must describe the local file, so size and digest come from
            // LocalFileDiffers and replace the server's values in the clone.
            file.size = static_cast<std::int64_t>(size);
            file.sha1 = sha1;
            file.version = task->GetVersion();
            file.opVer = 0;
            CItemLocator where{task->data_xid, task->path, 0};
            const xfile_ptr row = runner_->QueryDBItem(&where);
            // The op version is taken over only if the stored row has the same digest as the
            // server file, that is, if the database already knew that content. Otherwise opVer
            // stays 0.
            if (row && SameSha1Hex(row->sha1, task->GetSha1())) file.opVer = task->opVer;
            new_up.push_back(upload);
            continue;
        }
        if ((kind == TASK_ADD_FOLDER || kind == TASK_ADD_FILE) && runner_) {
            const xfile_ptr item = TaskDataToXFile(*task);
            runner_->AddCacheItem(task->data_xid, item);
            // The row keeps the local file's own time, so that the next scan does not take the
            // matching file for a local edit.
            xfile_ptr row = item;
            if (kind == TASK_ADD_FILE && local_mtime) {
                // The record was just handed to the cache, so the local time is set on a copy;
                // changing it in place could change the cached record too.
                row = std::make_shared<tessary::filesystem::xfile>(*item);
                row->mtime = local_mtime;
            }
            runner_->AddDBItem(task->data_xid, row);
        }
    }
    lists_->up.swap(new_up);
    lists_->down.swap(new_down);
    return 0;
}

// ---- 2: folder additions the last state already holds ----

void CRemoveExistAddTaskHandler::BeforeHandle() {
    // Passing false dumps the up list alone, the only one this step changes.
    LogAndDump("Begin to remove filter up add task data...", "=====过滤前任务队列=====", false);
}

void CRemoveExistAddTaskHandler::AfterHandle() {
    LogAndDump("End to remove filter up add task data.", "=====过滤后任务队列如下=====", false);
}

// Drops an upward folder addition when the cache already has a folder at that path. File additions
// and other kinds pass through in their order, and null tasks drop out. Without runner_ there is
// no cache to ask, so the list stays as it is.
int CRemoveExistAddTaskHandler::Handle() {
    if (!lists_) return -1;
    TaskDataList& up = lists_->up;
    if (up.empty() || !runner_) return 0;
    TaskDataList kept;
    kept.reserve(up.size());
    std::size_t i = 0;
    for (; i < up.size(); ++i) {
        if (IsStopped()) break;
        const CTaskDataPtr& task = up[i];
        if (!task) continue;
        if (task->EnumTaskType == TASK_ADD_FOLDER) {
            CItemLocator where{task->data_xid, task->path, 0};
            const xfile_ptr cached = runner_->GetCacheItem(&where);
            // Only a folder there makes the addition redundant: a file there was replaced.
            if (cached && cached->type == 0) {
                if (!task->data_xid.empty()) runner_->AddDBItem(task->data_xid, cached);
                continue;
            }
        }
        kept.push_back(task);
    }
    // After a stop, i marks the first task not yet looked at, and it and those behind it are kept.
    // After a full run this range is empty.
    kept.insert(kept.end(), up.begin() + static_cast<std::ptrdiff_t>(i), up.end());
    up.swap(kept);
    return 0;
}

// ---- 3: downward renames ----

void CRenameDownTaskHandler::BeforeHandle() {
    LogText("begin to merge rename down task data...");
    if (dump_ && lists_) DumpTaskList("=====抽取下行重命名任务之前=====", *this, lists_->down);
}

void CRenameDownTaskHandler::AfterHandle() {
    LogText("end to merge rename down task data...");
    if (dump_ && lists_) DumpTaskList("=====抽取下行重命名任务处理后：=====", *this, lists_->down);
}

// Joins a delete and an add of one item into a rename, or returns null if they do not belong
// together. Root, xid, parent, size and digest must agree while path and kind differ, so a move
// into another folder does not qualify. The two may come in either order, but neither may be null.
CTaskDataPtr CRenameDownTaskHandler::TryRename(const CTaskDataPtr& a, const CTaskDataPtr& b) {
    if (a->data_xid != b->data_xid || a->xid != b->xid || a->p_xid != b->p_xid) return nullptr;
    if (a->GetSize() != b->GetSize() || !SameSha1Hex(a->GetSha1(), b->GetSha1())) return nullptr;
    if (GetParentCloudPathA(a->unique_full_path) != GetParentCloudPathA(b->unique_full_path)) return nullptr;
    if (a->path == b->path || a->EnumTaskType == b->EnumTaskType) return nullptr;
    const CTaskDataPtr& del = IsDeleteKind(a->EnumTaskType) ? a : b;
    const CTaskDataPtr& add = IsDeleteKind(a->EnumTaskType) ? b : a;
    // If the database has a row at each path and their xids differ, say 7 and 9, the paths belong
    // to two separate items and no rename is made. One missing row does not prevent it.
    if (runner_) {
        CItemLocator old_at{del->data_xid, del->path, 0};
        CItemLocator new_at{del->data_xid, add->path, 0};
        const xfile_ptr old_row = runner_->QueryDBItem(&old_at);
        const xfile_ptr new_row = runner_->QueryDBItem(&new_at);
        if (old_row && new_row && old_row->xid != new_row->xid) return nullptr;
    }
    if (add->EnumTaskType == TASK_ADD_FILE) {
        auto rename = std::make_shared<CRenameFile>(del->path, add->path);
        // CopyFrom leaves kind and direction alone, so the rename keeps the kind its constructor
        // set and stays downward. Path, name and key come from the add, hence from the new place.
        rename->CopyFrom(add.get());
        rename->size = add->GetSize();
        rename->version = add->GetVersion();
        rename->sha1 = add->GetSha1();
        return rename;
    }
    auto rename = std::make_shared<CRenameDir>(del->path, add->path);
    rename->CopyFrom(add.get());
    return rename;
}

// A rename counts as done when the new path exists locally and the old one does not; if both or
// neither exist, the task must still run. On true the database already shows the new path.
bool CRenameDownTaskHandler::SettleIfDoneLocally(const CTaskData& rename, const std::wstring& old_path,
                                                 const std::wstring& new_path) {
    if (!runner_) return false;
    const std::wstring root = runner_->GetRootLocalPath(rename.data_xid);
    if (root.empty()) return false;
    if (!server_->LocalEntryExists(JoinLocal(root, new_path)) || server_->LocalEntryExists(JoinLocal(root, old_path)))
        return false;
    const xfile_ptr now = TaskDataToXFile(rename);
    // The first record has the new path, because the rename took its common fields from the add.
    // The copy differs only in path and name.
    auto before = std::make_shared<xfile>(*now);
    before->path = old_path;
    before->name = GetGenericFileName(old_path);
    // A folder may have rows below it that must move along, so its whole tree is renamed. For a
    // file the old entry is removed and the new one added.
    if (now->type == 0) {
        runner_->RenameDBFolderTree(now, rename.data_xid, before);
    } else {
        runner_->DelDBFolderTree(rename.data_xid, before);
        runner_->AddDBItem(rename.data_xid, now);
    }
    LogTools::WriteLogW(L"rename already done locally: %ls -> %ls", old_path.c_str(), new_path.c_str());
    return true;
}

// Groups the down tasks by xid, turns fitting pairs into renames and removes tasks in both lists
// that a rename makes needless. A complete run leaves in down the other tasks by ascending xid,
// then file renames, folder renames and additions below renamed folders.
int CRenameDownTaskHandler::Handle() {
    if (!lists_) return -1;
    TaskDataList& down = lists_->down;
    if (down.empty()) return 0;
    // The tasks grouped by xid (ascending), each group in list order.
    std::vector<std::pair<std::uint64_t, std::size_t>> by_xid;
    by_xid.reserve(down.size());
    for (std::size_t i = 0; i < down.size(); ++i) {
        if (IsStopped()) return 0;
        // For xids 7, 3, 7 the sorted entries are (3,1), (7,0), (7,2), so equal xids lie together
        // and keep their list order. Null tasks are left out here, which is why later loops over
        // down use its tasks unchecked.
        if (down[i]) by_xid.emplace_back(down[i]->xid, i);
    }
    std::sort(by_xid.begin(), by_xid.end());
    if (IsStopped()) return 0;
    TaskDataList all;
    all.swap(down);
    TaskDataList file_renames, folder_renames, g;
    for (std::size_t at = 0; at < by_xid.size();) {
        if (IsStopped()) break;
        g.clear();
        std::size_t end = at;
        for (; end < by_xid.size() && by_xid[end].first == by_xid[at].first; ++end) g.push_back(all[by_xid[end].second]);
        at = end;
        CTaskDataPtr rename;
        // Only a group of exactly two can become a rename. A group of three for one xid goes back
        // into down whole.
        if (g.size() == 2) {
            const int k1 = g[0]->EnumTaskType, k2 = g[1]->EnumTaskType;
            const bool folders = (k1 == TASK_ADD_FOLDER && k2 == TASK_DEL_FOLDER) ||
                                 (k1 == TASK_DEL_FOLDER && k2 == TASK_ADD_FOLDER);
            const bool files = (k1 == TASK_ADD_FILE && k2 == TASK_DEL_FILE) || (k1 == TASK_DEL_FILE && k2 == TASK_ADD_FILE);
            if (folders || files) rename = TryRename(g[0], g[1]);
            if (rename) {
                (files ? file_renames : folder_renames).push_back(rename);
                continue;
            }
        }
        down.insert(down.end(), g.begin(), g.end());
    }
    if (IsStopped()) return 0;

    // Renames the local side already shows need no task.
    std::unordered_set<const CTaskData*> done;
    // The else branch casts without a check, so this may only be given the two rename classes; the
    // two rename lists hold nothing else.
    auto paths = [](const CTaskDataPtr& t, std::wstring& from, std::wstring& to) {
        if (t->EnumTaskType == TASK_RENAME_FILE) {
            const CRenameFile& r = static_cast<const CRenameFile&>(*t);
            from = r.old_path;
            to = r.new_path;
        } else {
            const CRenameDir& r = static_cast<const CRenameDir&>(*t);
            from = r.old_path;
            to = r.new_path;
        }
    };
    std::wstring from, to;
    for (const TaskDataList* list : {&file_renames, &folder_renames})
        for (const CTaskDataPtr& r : *list) {
            paths(r, from, to);
            // Marked renames get no task at the end, but they stay in their lists, because the
            // removals below must still take their paths into account.
            if (SettleIfDoneLocally(*r, from, to)) done.insert(r.get());
        }

    TaskDataList& up = lists_->up;
    if (!file_renames.empty()) {
        // If the server renamed /a.txt to /b.txt, an upload of /b.txt and an upward delete of
        // /a.txt would repeat that change, so both are dropped. The kind must fit as well: an
        // upward delete of /b.txt stays.
        std::unordered_set<std::string> new_keys, old_keys;
        for (const CTaskDataPtr& r : file_renames) {
            paths(r, from, to);
            new_keys.insert(planning::UniqueKeyOf(r->data_xid, to));
            old_keys.insert(planning::UniqueKeyOf(r->data_xid, from));
        }
        up.erase(std::remove_if(up.begin(), up.end(),
                                [&](const CTaskDataPtr& t) {
                                    return t && ((t->EnumTaskType == TASK_ADD_FILE && new_keys.count(t->unique_full_path)) ||
                                                 (t->EnumTaskType == TASK_DEL_FILE && old_keys.count(t->unique_full_path)));
                                }),
                 up.end());
    }
    TaskDataList moved;
    if (!folder_renames.empty()) {
        // Renames by their new and old unique paths, each with its position among the renames.
        std::vector<std::string> keys;  // owns the texts the maps below look at
        // This reserve is required, not a speed-up: the maps hold views into these strings, and a
        // vector that grew could move them and leave the views dangling. Each rename adds two
        // keys, which is exactly the reserved size.
        keys.reserve(2 * folder_renames.size());
        std::unordered_map<std::string_view, std::vector<std::size_t>> by_new;
        std::unordered_set<std::string_view> old_keys;
        for (std::size_t r = 0; r < folder_renames.size(); ++r) {
            paths(folder_renames[r], from, to);
            keys.push_back(planning::UniqueKeyOf(folder_renames[r]->data_xid, to));
            by_new[keys.back()].push_back(r);
            keys.push_back(planning::UniqueKeyOf(folder_renames[r]->data_xid, from));
            old_keys.insert(keys.back());
        }
        // True if the key itself or a folder above it is in the set. The callback returns false at
        // the first hit to end the climb, so a higher folder cannot overwrite the result.
        auto at_or_below = [](std::string_view key, const auto& set) {
            if (set.count(key)) return true;
            bool hit = false;
            planning::ForEachAncestor(key, [&](std::string_view a) {
                hit = set.count(a) != 0;
                return !hit;
            });
            return hit;
        };
        // Additions below a folder's new path are noted before the erase further down takes them
        // out, and are appended again after the renames.
        for (const CTaskDataPtr& t : down) {
            if (!IsAddKind(t->EnumTaskType)) continue;
            std::vector<std::size_t> above;
            planning::ForEachAncestor(t->unique_full_path, [&](std::string_view a) {
                auto it = by_new.find(a);
                if (it != by_new.end()) above.insert(above.end(), it->second.begin(), it->second.end());
                return true;
            });
            std::sort(above.begin(), above.end());
            for (std::size_t n = 0; n < above.size(); ++n) moved.push_back(t);
        }
        if (runner_) {
            // For a folder renamed from /a to /b, additions at or below /b and deletes at or below
            // /a count as traces of the rename. A delete of /a/x.txt is one, since the file moves
            // with its folder.
            auto traced = [&](const CTaskDataPtr& t) {
                if (!t) return false;
                if (IsAddKind(t->EnumTaskType)) return at_or_below(t->unique_full_path, by_new);
                if (IsDeleteKind(t->EnumTaskType)) return at_or_below(t->unique_full_path, old_keys);
                return false;
            };
            down.erase(std::remove_if(down.begin(), down.end(), traced), down.end());
            up.erase(std::remove_if(up.begin(), up.end(), traced), up.end());
        }
    }
    for (const TaskDataList* list : {&file_renames, &folder_renames})
        for (const CTaskDataPtr& r : *list)
            if (!done.count(r.get())) down.push_back(r);
    down.insert(down.end(), moved.begin(), moved.end());
    return 0;
}
