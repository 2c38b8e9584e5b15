/*
 * Makes runners of one round wait for the runner that creates or renames their parent folder.
 * BuildTaskDependencies sorts the runners into maps by task kind and direction, keyed by the path
 * the item will have, and remembers each runner's place in the list. SetDependcy then joins pairs
 * of these maps: it looks up the parent of a dependant's key among the prerequisites and calls
 * AddDependency on the dependant's runner. The maps live only during the call; the links stay in
 * the runners.
 */
#include "corvane/TaskRunner/Runners/TaskDependencies.h"

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"

namespace {

enum MapIndex {
    ADD_FOLDER_UP, ADD_FOLDER_DOWN, ADD_FILE_UP, ADD_FILE_DOWN,
    RENAME_FOLDER_UP, RENAME_FOLDER_DOWN, RENAME_FILE_UP, RENAME_FILE_DOWN, MAP_COUNT
};

void Enter(TaskRunnerPathMap& map, const std::string& key, const SyncTaskRunnerPtr& runner) {
    map.emplace(key, runner);  // the first runner with a key keeps it
}

}  // namespace

void SetDependcy(const TaskRunnerPathMap& dependants, const TaskRunnerPathMap& prerequisites, bool log,
                 const std::map<const CSyncTaskBaseRunner*, std::size_t>& order) {
    for (const auto& entry : dependants) {
        const SyncTaskRunnerPtr& runner = entry.second;
        if (!runner) continue;
        // Only the direct parent is looked up. An item deeper down is held back through the chain,
        // as its parent folder's runner has a link of its own.
        auto found = prerequisites.find(GetParentCloudPathA(entry.first));
        if (found == prerequisites.end()) continue;
        const SyncTaskRunnerPtr& before = found->second;
        // A batch runner stands under several keys, so an item and its parent can lead to the same
        // runner, which must not wait for itself.
        if (!before || before == runner) continue;
        auto at = order.find(runner.get());
        auto before_at = order.find(before.get());
        // The prerequisite's place must be strictly smaller: for a dependant at 4, one at 2 is
        // linked and one at 6 is skipped.
        if (at == order.end() || before_at == order.end() || before_at->second >= at->second) {
            LogTools::WriteLogA("SetDependcy: skipped, prerequisite queued after its dependant [%s]", entry.first.c_str());
            continue;
        }
        runner->AddDependency(before);
        if (log) {
            std::string line = FormatStringA("SetDependcy: cur task[address=%p,path=%s], depend task[address=%p,path=%s]",
                                             static_cast<void*>(runner.get()),
                                             UnicodeToUtf8(runner->GetTaskData()->path).c_str(),
                                             static_cast<void*>(before.get()),
                                             UnicodeToUtf8(before->GetTaskData()->path).c_str());
            if (line.size() > 1024) line.resize(1024);
            LogTools::WriteLogA("%s", line.c_str());
        }
    }
}

void BuildTaskDependencies(const std::vector<SyncTaskRunnerPtr>& runners, bool log) {
    TaskRunnerPathMap maps[MAP_COUNT];
    std::map<const CSyncTaskBaseRunner*, std::size_t> order;
    for (std::size_t i = 0; i < runners.size(); ++i) {
        const SyncTaskRunnerPtr& runner = runners[i];
        if (!runner) continue;
        order.emplace(runner.get(), i);
        CTaskDataPtr task = runner->GetTaskData();
        if (!task) continue;
        const bool up = task->bSyncUp;
        switch (task->EnumTaskType) {
            case TASK_ADD_FOLDER: {
                Enter(maps[up ? ADD_FOLDER_UP : ADD_FOLDER_DOWN], task->unique_full_path, runner);
                if (auto* folder = dynamic_cast<CAddFolder*>(task.get())) {
                    for (const auto& sub : folder->sub_tasks) {
                        if (!sub) continue;
                        // Each folder of a batch leads to the batch's runner, so a child of one
                        // sibling waits until the whole batch has run.
                        Enter(maps[sub->bSyncUp ? ADD_FOLDER_UP : ADD_FOLDER_DOWN], sub->unique_full_path, runner);
                    }
                }
                break;
            }
            case TASK_ADD_FILE: Enter(maps[up ? ADD_FILE_UP : ADD_FILE_DOWN], task->unique_full_path, runner); break;
            case TASK_RENAME_FOLDER: {
                auto* rename = dynamic_cast<CRenameDir*>(task.get());
                if (!rename) break;
                // Keyed by the new path, since items below the folder are looked up by where it
                // will be. The map compares keys exactly, hence the lower case.
                Enter(maps[up ? RENAME_FOLDER_UP : RENAME_FOLDER_DOWN],
                      UnicodeToUtf8(ToLowerW(rename->GetUniqueNewPath())), runner);
                break;
            }
            case TASK_RENAME_FILE:
                Enter(maps[up ? RENAME_FILE_UP : RENAME_FILE_DOWN], task->unique_full_path, runner);
                break;
            default: break;
        }
    }
    // The left kind waits for the right one, and both have the same direction. Files stand only on
    // the left, as nothing lies below them.
    static const MapIndex kLinks[][2] = {
        {ADD_FILE_DOWN, RENAME_FOLDER_DOWN}, {ADD_FOLDER_DOWN, RENAME_FOLDER_DOWN}, {ADD_FILE_UP, ADD_FOLDER_UP},
        {ADD_FOLDER_UP, ADD_FOLDER_UP},      {ADD_FILE_DOWN, ADD_FOLDER_DOWN},      {ADD_FOLDER_DOWN, ADD_FOLDER_DOWN},
        {RENAME_FILE_UP, RENAME_FOLDER_UP},  {RENAME_FOLDER_UP, RENAME_FOLDER_UP},  {RENAME_FILE_DOWN, RENAME_FOLDER_DOWN},
        {RENAME_FOLDER_DOWN, RENAME_FOLDER_DOWN},
    };
    for (const auto& link : kLinks) SetDependcy(maps[link[0]], maps[link[1]], log, order);
}
