// Handlers that ask the service before tasks go up: the permission filter and the merge of
// upward deletes.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/PathKey.h"
#include "common/StrHelper.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "corvane/planning/TaskHandlers.h"
#include "corvane/planning/TaskPathIndex.h"
#include "corvane/planning/TaskSort.h"

using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

namespace {

// Parent of an item path: "/" for a top-level item.
std::wstring ParentItemPath(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L'/');
    if (slash == std::wstring::npos) return std::wstring();
    // "/a/b" gives "/a". For "/a" the slash is at 0 and substr would give an empty string, the
    // same as for a path without a slash, so "/" is returned explicitly.
    return slash == 0 ? std::wstring(L"/") : path.substr(0, slash);
}

bool IsOnSpaceRoot(const CTaskData& t) { return PathKey::Equals(t.path, GetSpaceRootPath(t.space_type == 0 ? 0 : 1)); }

}  // namespace

// ---- 4: no-permission filter ----

void CFilterNoPowerTaskHandler::BeforeHandle() {
    LogAndDump("Begin to filter no power task data...", "=====过滤前任务队列=====", true);
}

void CFilterNoPowerTaskHandler::AfterHandle() {
    LogText("End to filter no power task data.");
    if (dump_ && lists_) DumpTaskList("=====过滤后没有权限的任务队列如下=====", *this, lists_->no_power);
}

std::int32_t CFilterNoPowerTaskHandler::ParentRole(const CTaskData& task) {
    // -1 stands for an unknown role. The two callers read it differently: PassesRoleTest lets the
    // task pass, while the clean-up below refused adds at the end of Handle treats it as too low.
    if (!runner_) return -1;
    return runner_->GetCacheItemRole(task.data_xid, ParentItemPath(task.path));
}

bool CFilterNoPowerTaskHandler::PassesRoleTest(CTaskData& task) {
    switch (task.EnumTaskType) {
        case TASK_DEL_FOLDER:
        case TASK_DEL_FILE: return task.role >= 3;
        case TASK_RENAME_FOLDER:
        case TASK_RENAME_FILE: return task.role >= 2;
        case TASK_ADD_FOLDER:
        case TASK_ADD_FILE: {
            // An add is judged by the role on the folder that receives it, not by the task's own
            // role. On refusal that role is written into the task: a parent role of 1 refuses the
            // add and leaves task.role at 1.
            const std::int32_t parent = ParentRole(task);
            if (parent != -1 && parent < 2) {
                task.role = parent;
                return false;
            }
            return true;
        }
        default: return true;
    }
}

int CFilterNoPowerTaskHandler::Handle() {
    if (!lists_) return -1;
    TaskDataList& up = lists_->up;
    TaskDataList& down = lists_->down;
    if (up.empty() && down.empty()) return 0;

    TaskDataList kept;
    for (std::size_t i = 0; i < down.size(); ++i) {
        if (IsStopped()) {
            // On a stop the untested tail is kept behind the tasks already passed, so no task is
            // lost unchecked. Stopped at i = 3 of 5, the list becomes the survivors of 0 to 2
            // followed by 3 and 4.
            kept.insert(kept.end(), down.begin() + static_cast<std::ptrdiff_t>(i), down.end());
            down.swap(kept);
            return 0;
        }
        const CTaskDataPtr& t = down[i];
        if (!t || t->path.empty() || IsOnSpaceRoot(*t)) continue;
        // In the public space, an item that has an xid but parent id 0 is not deleted locally;
        // other kinds of task for it still pass.
        if (t->space_type == 1 && t->xid != 0 && t->p_xid == 0 &&
            (IsDeleteKind(t->EnumTaskType) || t->EnumTaskType == TASK_DEL_BATCH))
            continue;
        kept.push_back(t);
    }
    down.swap(kept);

    // Gathered before the loop so that the lock test does not depend on the order of up. The views
    // point into the tasks' own strings, so unique_full_path must not change while the set is in
    // use.
    std::unordered_set<std::string_view> deleted_folders;
    for (const CTaskDataPtr& t : up)
        if (t && t->EnumTaskType == TASK_DEL_FOLDER) deleted_folders.insert(t->unique_full_path);

    TaskDataList deletes, adds, renames;
    // The swap left the old down list in kept; without this clear its tasks would end up in up.
    kept.clear();
    for (std::size_t i = 0; i < up.size(); ++i) {
        if (IsStopped()) {
            kept.insert(kept.end(), up.begin() + static_cast<std::ptrdiff_t>(i), up.end());
            up.swap(kept);
            return 0;
        }
        const CTaskDataPtr& t = up[i];
        if (!t || t->path.empty()) continue;
        // Only upward tasks can be refused, and outside space type 1 only those on the space root.
        // The role test comes last because it can overwrite the task's role.
        const bool refused = t->bSyncUp && (IsOnSpaceRoot(*t) || (t->space_type == 1 && t->xid != 0 && t->p_xid == 0) ||
                                            (t->space_type == 1 && !PassesRoleTest(*t)));
        if (refused) {
            const int kind = t->EnumTaskType;
            if (IsDeleteKind(kind)) deletes.push_back(t);
            else if (IsAddKind(kind)) adds.push_back(t);
            else if (kind == TASK_RENAME_FOLDER || kind == TASK_RENAME_FILE) renames.push_back(t);
            else continue;
            lists_->no_power.push_back(t);
            continue;
        }
        // The server is asked only about deletes already marked as locked. A lock that is not free
        // does not stop a delete whose parent path is itself deleted as a folder in this list;
        // otherwise a lock of another user turns the delete into a restore.
        if (IsDeleteKind(t->EnumTaskType) && t->locked == 1) {
            const CPlanningServer::LockState state = server_->QueryLock(t->xid);
            if (state != CPlanningServer::LOCK_FREE &&
                !deleted_folders.count(GetParentCloudPathA(t->unique_full_path))) {
                if (state == CPlanningServer::LOCK_OTHER_USER) {
                    deletes.push_back(t);
                    lists_->no_power.push_back(t);
                } else {
                    // Unknown lock state: neither delete nor restore this round.
                    LogTools::WriteLogW(L"lock state unknown, delete held back: %ls", t->path.c_str());
                }
                continue;
            }
        }
        kept.push_back(t);
    }
    up.swap(kept);

    // Each refused delete that has an xid becomes a downward add of the same item, so that what
    // was removed locally is brought back. Files also take size, version and hash from the delete
    // task.
    for (const CTaskDataPtr& t : deletes) {
        if (t->xid == 0) continue;
        if (t->EnumTaskType == TASK_DEL_FOLDER) {
            auto folder = std::make_shared<CAddFolder>();
            folder->CopyFrom(t.get());
            down.push_back(folder);
        } else {
            auto file = std::make_shared<CAddFile>();
            file->CopyFrom(t.get());
            file->size = t->GetSize();
            file->version = t->GetVersion();
            file->sha1 = t->GetSha1();
            down.push_back(file);
        }
    }

    std::unordered_set<std::wstring> refused_adds;
    for (const CTaskDataPtr& a : adds)
        if (a) refused_adds.insert(PathKey(a->path).text());
    // Tasks below a refused add would have no parent folder on the server, so they leave up when
    // their parent role is below 2 or unknown. This runs before the refused adds are appended
    // again; otherwise a refused add nested in another could be removed here too.
    if (!refused_adds.empty()) {
        up.erase(std::remove_if(up.begin(), up.end(),
                                [&](const CTaskDataPtr& t) {
                                    if (!t) return true;
                                    // The folder keys above t are the prefixes of its key
                                    // that end before a "/".
                                    const PathKey key(t->path);
                                    const std::wstring& folded = key.text();
                                    bool below = false;
                                    // For "/a/b/c" the prefixes tried are "/a" and "/a/b".
                                    // Starting at 1 skips the empty prefix, and the full key is
                                    // never tried, so a task is not below itself. Cutting at a
                                    // slash keeps "/ab" from matching a refused "/a".
                                    for (std::size_t i = 1; i < folded.size() && !below; ++i)
                                        below = folded[i] == L'/' && refused_adds.count(folded.substr(0, i));
                                    return below && ParentRole(*t) < 2;
                                }),
                 up.end());
    }
    // Refused adds and renames rejoin up at its end, besides being in no_power, so up no longer
    // has its input order. Refused deletes do not return, as they are now downward adds.
    up.insert(up.end(), adds.begin(), adds.end());
    up.insert(up.end(), renames.begin(), renames.end());
    return 0;
}

// ---- 8: upward delete merge ----

void CMergeDelUpTaskHandler::BeforeHandle() {
    LogAndDump("Begin to merge up delete task data...", "=====合并前任务队列=====", true);
}

void CMergeDelUpTaskHandler::AfterHandle() {
    LogAndDump("End to merge up delete task data.", "=====合并后任务队列=====", true);
}

namespace {

// Deeper paths first, then ascending bytes; one task per unique path, the first given.
void DeleteSetKey(const CTaskData& t, std::string& key) {
    const auto depth = std::count(t.unique_full_path.begin(), t.unique_full_path.end(), '/');
    // The depth is negated so that an ascending sort puts deep paths first: "/a/b/c" gets -3 and
    // comes before "/a" with -1.
    planning::AppendKeyNumber(key, static_cast<std::int32_t>(-depth));
    key += t.unique_full_path;
}
typedef TaskDataList DeleteSet;

// Keeps the tasks of set for which drop is false.
template <class Drop, class Stop>
bool DropFrom(DeleteSet& set, Drop drop, Stop stopped) {
    // Survivors are collected aside and swapped in at the end, so a stop leaves set as it was.
    DeleteSet kept;
    kept.reserve(set.size());
    for (const CTaskDataPtr& t : set) {
        if (stopped()) return false;
        if (!drop(t)) kept.push_back(t);
    }
    set.swap(kept);
    return true;
}

bool IsSpaceRootItem(const CTaskData& t) {
    return PathKey::Equals(t.path, L"/private_box") || PathKey::Equals(t.path, L"/public_box");
}

// The deletes of a list split into topmost folder deletes (f), file deletes in none of them
// (d) and all of them (g). Tasks that are not deletes go to rest.
struct DeleteSplit {
    DeleteSet f, d, g;

    template <class Stop>
    bool Split(const TaskDataList& list, TaskDataList* rest, Stop stopped) {
        for (const CTaskDataPtr& t : list) {
            if (stopped()) return false;
            if (t && t->EnumTaskType == TASK_DEL_FOLDER) f.push_back(t);
            else if (t && t->EnumTaskType == TASK_DEL_FILE) d.push_back(t);
            else if (rest) rest->push_back(t);
        }
        f = planning::UniqueByKey(f, DeleteSetKey);
        d = planning::UniqueByKey(d, DeleteSetKey);
        // g is taken before the pruning below, so it keeps nested deletes. Folders /a and /a/b
        // with files /a/x and /c give f = {/a}, d = {/c} and all four in g.
        g = f;
        g.insert(g.end(), d.begin(), d.end());
        g = planning::UniqueByKey(g, DeleteSetKey);
        std::unordered_set<std::string_view> folders;
        for (const CTaskDataPtr& t : f) folders.insert(t->unique_full_path);
        auto below_folder = [&](const CTaskDataPtr& t) {
            bool hit = false;
            planning::ForEachAncestor(t->unique_full_path, [&](std::string_view a) {
                // The walk must end at the first hit, because the next ancestor would overwrite
                // hit with its own result.
                hit = folders.count(a) != 0;
                return !hit;
            });
            return hit;
        };
        // The space roots stay in f even when another folder delete encloses them.
        if (!DropFrom(f, [&](const CTaskDataPtr& t) { return below_folder(t) && !IsSpaceRootItem(*t); }, stopped))
            return false;
        // Now only the surviving folders count. A file below a dropped folder is still found,
        // since that folder itself lies below a survivor.
        folders.clear();
        for (const CTaskDataPtr& t : f) folders.insert(t->unique_full_path);
        return DropFrom(d, below_folder, stopped);
    }

    // For every folder of f: the tasks of g below it (in g's order), and its subtree version.
    std::unordered_map<const CTaskData*, TaskDataList> Below() const {
        std::unordered_map<std::string_view, std::vector<const CTaskData*>> folders;
        for (const CTaskDataPtr& t : f) folders[t->unique_full_path].push_back(t.get());
        // Folders with nothing below get no entry, so callers need a fallback. The keys are raw
        // pointers, valid only while the tasks of f are alive.
        std::unordered_map<const CTaskData*, TaskDataList> below;
        for (const CTaskDataPtr& t : g)
            planning::ForEachAncestor(t->unique_full_path, [&](std::string_view a) {
                auto it = folders.find(a);
                if (it != folders.end())
                    for (const CTaskData* folder : it->second) below[folder].push_back(t);
                return true;
            });
        return below;
    }
};

std::int64_t SubtreeVersion(const CTaskData& folder, const TaskDataList& below) {
    std::int64_t w = folder.opVer;
    // A folder at version 5 with tasks at 7 and 3 below it gives 7.
    for (const CTaskDataPtr& t : below) w = std::max(w, t->opVer);
    return w;
}

void SetSubtreeVersion(CTaskData& folder, std::int64_t w) {
    if (CDelFolder* del = dynamic_cast<CDelFolder*>(&folder)) del->subtree_opVer = w;
}

// The item path inside the root of a task made from a server record.
void MoveIntoRoot(CTaskData& task, const std::wstring& root_local, const std::string& data_xid) {
    std::wstring item = task.path;
    const std::wstring space = task.space_type == 1 ? L"/public_box" : L"/private_box";
    const std::size_t at = root_local.find(space);
    if (at != std::wstring::npos) {
        // With the root at /home/u/private_box/docs, the item /private_box/docs/a.txt becomes
        // /a.txt. If the root has no space folder in its path, or the item lies elsewhere, the
        // path stays whole.
        const std::wstring folder = root_local.substr(at);
        const std::size_t in = item.find(folder);
        if (in != std::wstring::npos) item = item.substr(in + folder.size());
    }
    task.SetPath(item, data_xid);
}

}  // namespace

int CMergeDelUpTaskHandler::Handle() {
    if (!lists_) return -1;
    if (IsStopped()) return 0;
    // Works on copies of both lists and swaps them in at the very end, so an early return leaves
    // lists_ with its old contents. The tasks are shared, though, and subtree versions written to
    // them remain.
    TaskDataList up = lists_->up;
    TaskDataList down = lists_->down;
    if (up.empty() || !runner_) return 0;
    planning::SortTasksByKey(up, planning::KindPathKey);
    planning::SortTasksByKey(down, planning::KindPathKey);
    auto stopped = [this] { return IsStopped(); };

    DeleteSplit split;
    TaskDataList out;
    // Tasks that are not deletes go straight to out and so precede every delete in the result.
    if (!split.Split(up, &out, stopped)) return 0;
    const auto below = split.Below();
    static const TaskDataList kNone;

    DeleteSet kept_folders;  // the folders of split.f still to delete
    for (auto it = split.f.begin(); it != split.f.end(); ++it) {
        if (IsStopped()) return 0;
        const CTaskDataPtr v = *it;
        auto found = below.find(v.get());
        TaskDataList s = found == below.end() ? kNone : found->second;
        // The highest version known for the folder and its deleted contents. The snapshot below
        // asks for anything newer, which is a change the deleting side has not seen.
        const std::int64_t w = SubtreeVersion(*v, s);
        SetSubtreeVersion(*v, w);

        std::wstring server_path;
        if (v->xid != 0 && runner_->GetNodeFullPath(v->xid, v->space_type, server_path) == Err_None &&
            !server_path.empty()) {
            const std::wstring now = runner_->GetLocalPathByServerPath(v->data_xid, server_path);
            // The folder now lies elsewhere on the server, so it is not deleted there. It and its
            // cached contents become downward adds, and the delete tasks below it are dropped with
            // it, as they are in neither split.f nor split.d.
            if (!now.empty() && !PathKey::Equals(now, v->path)) {
                auto folder = std::make_shared<CAddFolder>();
                folder->CopyFrom(v.get());
                down.push_back(folder);
                CItemLocator where{v->data_xid, v->path, 0};
                std::vector<xfile_ptr> folders, files;
                // The cached contents must be read before DelCacheItem takes the folder out of the
                // cache.
                for (const xfile_ptr& item : runner_->GetCacheSubItems(&where))
                    (item && item->type == 0 ? folders : files).push_back(item);
                BuildAddFolderTasks(v->data_xid, folders, false, down, stop_);
                BuildAddFileTasks(v->data_xid, files, false, down, stop_);
                const xfile_ptr item = TaskDataToXFile(*v);
                runner_->DelCacheItem(v->data_xid, item);
                runner_->DelDBFolderTree(v->data_xid, item);
                continue;
            }
        }

        std::vector<xfile_ptr> answer;
        if (!server_->QuerySnapshot(v->xid, static_cast<std::uint64_t>(w), answer)) {
            // Unknown whether anything changed below: no delete of this folder this round.
            LogTools::WriteLogW(L"changes below a deleted folder could not be read, delete held back: %ls",
                                v->path.c_str());
            continue;
        }
        // Nothing is newer than w, so one delete of the folder covers its contents and the tasks
        // in s are not sent separately.
        if (answer.empty()) {
            kept_folders.push_back(v);
            continue;
        }
        if (const int err = server_->FetchServerPaths(answer)) {
            // Where the changed items lie is unknown: no delete of this folder this round.
            LogTools::WriteLogW(L"paths of changes below a deleted folder could not be read (%d), delete held back: %ls",
                                err, v->path.c_str());
            continue;
        }
        // The folder joins its own contents so that changes can match it too. The index hands out
        // positions in s, so s must stay unchanged until Remaining has been called.
        s.push_back(v);
        const std::wstring root_local = runner_->GetRootLocalPath(v->data_xid);
        planning::DeletionIndex index(s);
        for (const xfile_ptr& record : answer) {
            if (IsStopped()) return 0;
            if (!record) continue;
            CTaskDataPtr p;
            if (record->type != 0) {
                auto file = std::make_shared<CAddFile>();
                FillTaskFromXFile("", record.get(), file.get());
                file->SetFromXFile(record->path, record->pxid, record->xid, static_cast<std::int64_t>(record->opver),
                                   false, record->sha1, static_cast<std::int64_t>(record->size), record->mtime,
                                   record->version, "");
                p = file;
            } else {
                auto folder = std::make_shared<CAddFolder>();
                FillTaskFromXFile("", record.get(), folder.get());
                folder->SetFromXFile("", record->path, record->pxid, record->xid,
                                     static_cast<std::int64_t>(record->opver), record->space_type, false);
                p = folder;
            }
            MoveIntoRoot(*p, root_local, v->data_xid);
            bool take = false;
            // One record can match several deletes. If it is itself a deleted item it goes down
            // once, which take ensures; each other match brings s[pos] back as a folder.
            index.ForMatches(*p, [&](std::size_t pos, bool same_item) {
                if (same_item) {
                    if (!take) down.push_back(p);
                    take = true;
                    return;
                }
                auto folder = std::make_shared<CAddFolder>();
                folder->CopyFrom(s[pos].get());
                down.push_back(folder);
            });
        }
        s = index.Remaining(s);
        // With the single delete of v given up, the remaining deletes need new topmost folders. If
        // /a/b and /a/b/x remain of /a, only /a/b is sent, with a subtree version worked out
        // afresh from what is below it.
        if (!s.empty()) {
            DeleteSplit again;
            // The stop test is constantly false, so Split runs to its end and its result needs no
            // check.
            again.Split(s, nullptr, [] { return false; });
            const auto again_below = again.Below();
            for (const CTaskDataPtr& folder : again.f) {
                auto b = again_below.find(folder.get());
                SetSubtreeVersion(*folder, SubtreeVersion(*folder, b == again_below.end() ? kNone : b->second));
            }
            out.insert(out.end(), again.f.begin(), again.f.end());
            out.insert(out.end(), again.d.begin(), again.d.end());
        }
    }
    // Whole folder deletes and then the files outside every deleted folder close the list, after
    // the partial deletes added in the loop.
    out.insert(out.end(), kept_folders.begin(), kept_folders.end());
    out.insert(out.end(), split.d.begin(), split.d.end());
    if (IsStopped()) return 0;
    // Both lists change together after the last stop test, so deletes taken out of up do not go
    // missing without their downward adds.
    lists_->up.swap(out);
    lists_->down.swap(down);
    return 0;
}
