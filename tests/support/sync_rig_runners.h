#pragma once
// The runner step of the sync rig (built when the task runners exist): a pool for the device,
// and the execution of a round's planned tasks as the orchestrator dispatches them.
#include <string>

#include "corvane/planning/TaskData.h"
#include "corvane/scan/files_diff.h"
#include "tests/support/sync_rig.h"

namespace corvane_test {

// short_pauses: no hand-out pause of the pool and no runner waits.
void RigStartRunners(int threads, bool short_pauses);
void RigStopRunners();
// Builds one runner per task, links them, queues them on the pool in task order and waits until
// the task list has drained; fills executed, failed and failures of the report.
// Lists the server items the pass left alone in the task list, as the orchestrator does, and
// adds them to the report's failures.
void RigReportLeftAlone(const tessary::filesystem::change_xfiles& remote, const std::wstring& root_path,
                        RoundReport& report);
void RigExecute(const std::string& root_key, const TaskDataList& tasks, RoundReport& report);

}  // namespace corvane_test
