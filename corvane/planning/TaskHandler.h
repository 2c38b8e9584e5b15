#pragma once
// The task pipeline frame: the context of one run, the handler base, the driver with its fixed
// order and stop rule, the builders that make tasks from a change set, the operations several
// handlers and runners share, and the debug dumps.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/planning/PlanningServer.h"
#include "corvane/planning/TaskData.h"
#include "corvane/scan/files_diff.h"

class CTaskRunnerContext;
class CAppSettingBase;

typedef std::atomic<std::uint8_t> TaskStopFlag;

// The task lists of one run.
struct CTaskLists {
    TaskDataList spare;
    TaskDataList up;
    TaskDataList down;
    TaskDataList result;
    TaskDataList no_power;
};

class CTaskHandleContext {
public:
    // stop: the orchestrator's stop byte (may be null); dump: the "DebugOn" setting.
    CTaskHandleContext(const TaskStopFlag* stop, const std::shared_ptr<CTaskRunnerContext>& runner, bool dump);
    ~CTaskHandleContext();

    // The result list when it is not empty, else the up list followed by the down list.
    void GetResultTasks(TaskDataList& out) const;
    bool IsStopped() const { return stop_ && stop_->load() != 0; }

    const TaskStopFlag* stop_;
    CTaskLists lists;
    std::shared_ptr<CTaskRunnerContext> runner_context;
    bool dump_switch;
    std::shared_ptr<CPlanningServer> server;  // a CPlanningServer over the service by default
};

class CTaskHandler {
public:
    explicit CTaskHandler(CTaskHandleContext* context);
    virtual ~CTaskHandler() = default;

    virtual void BeforeHandle() = 0;
    virtual void AfterHandle() = 0;
    // -1 without lists, 0 otherwise.
    virtual int Handle() = 0;
    virtual std::wstring GetDumpFileName() const { return std::wstring(); }

    void SetDump(const std::wstring& folder, bool on) {
        dump_folder_ = folder;
        dump_ = on;
    }
    const std::wstring& DumpFolder() const { return dump_folder_; }
    bool DumpOn() const { return dump_; }

protected:
    bool IsStopped() const { return stop_ && stop_->load() != 0; }
    static void LogText(const char* text);
    // Begin or end text, then with dumps on the up list (and the down list when both is set).
    void LogAndDump(const char* text, const char* title, bool both);

    CTaskLists* lists_;
    const TaskStopFlag* stop_;
    std::wstring dump_folder_;
    bool dump_ = false;
};

// Base of the handlers that use the runner context and the server.
class CContextTaskHandler : public CTaskHandler {
public:
    explicit CContextTaskHandler(CTaskHandleContext* context);

protected:
    std::shared_ptr<CTaskRunnerContext> runner_;
    std::shared_ptr<CPlanningServer> server_;
};

// The thirteen handlers over a context, in the driver's order.
std::vector<std::unique_ptr<CTaskHandler>> MakeTaskHandlers(CTaskHandleContext& context);

// Runs the thirteen handlers over the lists; the lists come back rewritten. Returns the
// result of the last handler that ran, 0 when none ran. observe (may be empty) is called with
// the handler's position before (true) and after (false) each handler that runs.
int RunTaskHandlers(CTaskHandleContext& context, TaskDataList& up, TaskDataList& down,
                    const std::function<void(std::size_t, const CTaskHandler&, bool)>& observe = {});

// Builders: append one task per record of the kind they take.
void BuildAddFolderTasks(const std::string& data_xid, const std::vector<tessary::filesystem::xfile_ptr>& list,
                         bool up, TaskDataList& out, const TaskStopFlag* stop = nullptr);
void BuildAddFileTasks(const std::string& data_xid, const std::vector<tessary::filesystem::xfile_ptr>& list, bool up,
                       TaskDataList& out, const TaskStopFlag* stop = nullptr);
void BuildDelFileTasks(const std::string& data_xid, const std::vector<tessary::filesystem::xfile_ptr>& list, bool up,
                       TaskDataList& out);
void BuildDelFolderTasks(const std::string& data_xid, const std::vector<tessary::filesystem::xfile_ptr>& list,
                         bool up, TaskDataList& out);
// The six builder calls over a change set in the orchestrator's order.
void BuildTasksFromChanges(const std::string& data_xid, const tessary::filesystem::change_xfiles& changes, bool up,
                           TaskDataList& out);

void FillTaskFromXFile(const std::string& data_xid, const tessary::filesystem::xfile* file, CTaskData* task);
void TaskDataToXFile(const CTaskData* task, tessary::filesystem::xfile* file);
tessary::filesystem::xfile_ptr TaskDataToXFile(const CTaskData& task);
std::wstring GetSpaceRootPath(int space_type);

// true when path lies strictly below folder: folder, then "/", then more (case ignored). The
// names of PathKeyA::Under and PathKey::Under; engine code calls PathKey.
bool IsUnderPath(const std::string& folder, const std::string& path);
bool IsUnderPathW(const std::wstring& folder, const std::wstring& path);

// The dump switch: the setting "DebugOn" of the section with the empty name (default 0).
bool ReadTaskDumpSwitch(CAppSettingBase& settings);

// The dump folder of one run under the cache folder; empty when it cannot be made.
std::wstring CreateTaskDumpFolder();
void DumpTaskList(const std::string& title, const CTaskHandler& handler, const TaskDataList& list);
