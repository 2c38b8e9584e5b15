#pragma once
// The runner step of the sync rig (built when the task runners exist): a pool for the device,
// and the execution of a round's planned tasks as the orchestrator dispatches them.
#include <string>

#include "corvane/planning/TaskData.h"
#include "tests/support/sync_rig.h"

namespace corvane_test {

// short_pauses: no hand-out pause of the pool and no runner waits.
void RigStartRunners(int threads, bool short_pauses);
void RigStopRunners();
// Builds one runner per task, links them, queues them on the pool in task order and waits until
// the task list has drained; fills executed, failed and failures of the report.
void RigExecute(const std::string& root_key, const TaskDataList& tasks, RoundReport& report);

}  // namespace corvane_test
