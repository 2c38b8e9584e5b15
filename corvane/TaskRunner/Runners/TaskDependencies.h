#pragma once
// Links the runners of one round by their paths: a runner waits for the runner of its parent
// folder (created or renamed in the same round) and fails with it.
#include <map>
#include <string>
#include <vector>

#include "corvane/TaskRunner/Runners/SyncTaskBaseRunner.h"

typedef std::map<std::string, SyncTaskRunnerPtr> TaskRunnerPathMap;

// The runners are queued in the order of the list: a runner is only linked to a prerequisite
// that stands before it, so that no runner waits for one queued after it.
void BuildTaskDependencies(const std::vector<SyncTaskRunnerPtr>& runners, bool log);

// One link step: every dependant whose parent key is in the prerequisite map waits for that
// runner. order gives each runner's place in the queue.
void SetDependcy(const TaskRunnerPathMap& dependants, const TaskRunnerPathMap& prerequisites, bool log,
                 const std::map<const CSyncTaskBaseRunner*, std::size_t>& order);
