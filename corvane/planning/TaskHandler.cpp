/*
 * Runs the planning steps over one shared pair of task lists and supplies the conversions around
 * them. Records become tasks through the builder functions, RunTaskHandlers moves the tasks into
 * the context, and each handler then reads and rewrites the same lists in a fixed order. The
 * finished lists go back to the caller and also stay in the context, where GetResultTasks can read
 * them. A stop flag is checked before each step. With the dump switch on, handlers can also write
 * their lists to files in one folder per run.
 */
#include "corvane/planning/TaskHandler.h"

#include <ctime>
#include <utility>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/PathKey.h"
#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "corvane/planning/TaskHandlers.h"
#include "corvane/planning/TaskPathIndex.h"
#include "platform/text.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/FileHelper.h"

using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

// The stop flag is kept as a plain pointer, so it must outlive the context. The runner is shared
// and may be null, which handlers have to check.
CTaskHandleContext::CTaskHandleContext(const TaskStopFlag* stop, const std::shared_ptr<CTaskRunnerContext>& runner,
                                       bool dump)
    : stop_(stop), runner_context(runner), dump_switch(dump), server(std::make_shared<CPlanningServer>()) {}

CTaskHandleContext::~CTaskHandleContext() = default;

// A filled result list takes precedence; otherwise the answer is the up tasks followed by the down
// tasks.
void CTaskHandleContext::GetResultTasks(TaskDataList& out) const {
    out.clear();
    if (!lists.result.empty()) {
        out = lists.result;
        return;
    }
    out = lists.up;
    out.insert(out.end(), lists.down.begin(), lists.down.end());
}

// A null context is accepted and leaves lists_ null, which is why a Handle method tests it and
// returns -1.
CTaskHandler::CTaskHandler(CTaskHandleContext* context)
    : lists_(context ? &context->lists : nullptr), stop_(context ? context->stop_ : nullptr) {}

void CTaskHandler::LogText(const char* text) {
    LogTools::WriteZOzadaLog(text, LogTools::LEVEL_WARN, LOG_TYPE_COMMON);
}

// The text is logged in any case, the dump only when switched on. With both set, the two lists are
// joined in a copy, up first, and the handler's lists stay unchanged.
void CTaskHandler::LogAndDump(const char* text, const char* title, bool both) {
    LogText(text);
    if (!dump_ || !lists_) return;
    if (!both) {
        DumpTaskList(title, *this, lists_->up);
        return;
    }
    TaskDataList all = lists_->up;
    all.insert(all.end(), lists_->down.begin(), lists_->down.end());
    DumpTaskList(title, *this, all);
}

// Falls back to a new CPlanningServer, so handlers can use server_ without a null check. runner_
// has no such fallback.
CContextTaskHandler::CContextTaskHandler(CTaskHandleContext* context)
    : CTaskHandler(context),
      runner_(context ? context->runner_context : nullptr),
      server_(context && context->server ? context->server : std::make_shared<CPlanningServer>()) {}

// The position in this list is the order of execution and also the index given to observe, from 0
// to 12. Later steps see the lists as earlier ones left them, so moving an entry changes the plan.
// Handlers point into the context, which must outlive them.
std::vector<std::unique_ptr<CTaskHandler>> MakeTaskHandlers(CTaskHandleContext& context) {
    std::vector<std::unique_ptr<CTaskHandler>> handlers;
    handlers.emplace_back(new CMergeSameUpDownTaskHandler(&context));
    handlers.emplace_back(new CRemoveExistAddTaskHandler(&context));
    handlers.emplace_back(new CRenameDownTaskHandler(&context));
    handlers.emplace_back(new CFilterNoPowerTaskHandler(&context));
    handlers.emplace_back(new CResolvePathConfilctTaskHandler(&context));
    handlers.emplace_back(new CResolveIDConfilctTaskHandler(&context));
    handlers.emplace_back(new CMergeAddDirUpTaskHandler(&context));
    handlers.emplace_back(new CMergeDelUpTaskHandler(&context));
    handlers.emplace_back(new CMergeBatchDelUpTaskHandler(&context));
    handlers.emplace_back(new CMergeDownDelTaskHandler(&context));
    handlers.emplace_back(new CMergeSamePathTaskHandler(&context));
    handlers.emplace_back(new CSortExecuteOrderTaskHandler(&context));
    handlers.emplace_back(new CMergeBatchAddDirUpTaskHandler(&context));
    return handlers;
}

// Returns the value of the last handler that ran, since each one overwrites the result. With both
// lists empty no handler runs and the answer is 0.
int RunTaskHandlers(CTaskHandleContext& context, TaskDataList& up, TaskDataList& down,
                    const std::function<void(std::size_t, const CTaskHandler&, bool)>& observe) {
    if (up.empty() && down.empty()) return 0;
    CTaskLists& lists = context.lists;
    lists.spare.clear();
    // The caller's lists are written back at the end.
    lists.up = std::move(up);
    // A caller may pass the same list for both directions. It has just been moved from, so its
    // tasks are copied from lists.up instead of being moved a second time.
    lists.down = &down == &up ? lists.up : std::move(down);
    lists.result.clear();

    std::vector<std::unique_ptr<CTaskHandler>> handlers = MakeTaskHandlers(context);
    if (context.dump_switch) {
        // Created once per run, so the files of all steps land together. If it could not be
        // created the name is empty, and DumpTaskList then writes nothing.
        const std::wstring folder = CreateTaskDumpFolder();
        for (auto& handler : handlers) handler->SetDump(folder, true);
    }

    int result = 0;
    for (std::size_t i = 0; i < handlers.size(); ++i) {
        // A stop skips the handlers that are left, but the lists are still written back below.
        if (context.IsStopped()) continue;
        CTaskHandler& handler = *handlers[i];
        if (observe) observe(i, handler, true);
        handler.BeforeHandle();
        result = handler.Handle();
        // Runs whatever Handle returned, so the closing log line and dump appear after a failure
        // too.
        handler.AfterHandle();
        if (observe) observe(i, handler, false);
    }
    // Copied, not moved, so that GetResultTasks still finds the tasks in the context.
    up = lists.up;
    down = lists.down;
    return result;
}

namespace {

// Appends one task for each record of the wanted sort, folder (type 0) or file, in list order.
// Null records and those of the other sort are skipped, and what out already holds stays. On a
// stop the tasks built so far remain. A null stop pointer, as the delete builders pass, means the
// loop runs to its end.
template <class Make>
void BuildTasks(const std::string& data_xid, const std::vector<xfile_ptr>& list, bool want_folders,
                const TaskStopFlag* stop, TaskDataList& out, Make make) {
    for (const xfile_ptr& record : list) {
        if (stop && stop->load() != 0) return;
        if (!record || (record->type == 0) != want_folders) continue;
        out.push_back(make(*record));
    }
}

}  // namespace

void BuildAddFolderTasks(const std::string& data_xid, const std::vector<xfile_ptr>& list, bool up, TaskDataList& out,
                         const TaskStopFlag* stop) {
    BuildTasks(data_xid, list, true, stop, out, [&](const xfile& record) {
        auto task = std::make_shared<CAddFolder>();
        FillTaskFromXFile(data_xid, &record, task.get());
        task->bSyncUp = up;
        return task;
    });
}

void BuildAddFileTasks(const std::string& data_xid, const std::vector<xfile_ptr>& list, bool up, TaskDataList& out,
                       const TaskStopFlag* stop) {
    BuildTasks(data_xid, list, false, stop, out, [&](const xfile& record) {
        auto task = std::make_shared<CAddFile>();
        // Comes first because it brings role, locked and space_type, which the SetFromXFile of an
        // add does not take. The second call adds digest, size, version and direction.
        FillTaskFromXFile(data_xid, &record, task.get());
        task->SetFromXFile(record.path, record.pxid, record.xid, static_cast<std::int64_t>(record.opver), up,
                           record.sha1, static_cast<std::int64_t>(record.size), record.mtime, record.version,
                           data_xid);
        return task;
    });
}

void BuildDelFileTasks(const std::string& data_xid, const std::vector<xfile_ptr>& list, bool up, TaskDataList& out) {
    BuildTasks(data_xid, list, false, nullptr, out, [&](const xfile& record) {
        auto task = std::make_shared<CDelFile>();
        FillTaskFromXFile(data_xid, &record, task.get());
        task->SetFromXFile(record.space_type, record.path, record.xid, static_cast<std::int64_t>(record.opver), up,
                           record.sha1, static_cast<std::int64_t>(record.size), record.mtime, record.version,
                           data_xid);
        return task;
    });
}

void BuildDelFolderTasks(const std::string& data_xid, const std::vector<xfile_ptr>& list, bool up,
                         TaskDataList& out) {
    BuildTasks(data_xid, list, true, nullptr, out, [&](const xfile& record) {
        auto task = std::make_shared<CDelFolder>();
        FillTaskFromXFile(data_xid, &record, task.get());
        task->bSyncUp = up;
        return task;
    });
}

// Updates become add tasks, because there is no separate kind for them. The additions come before
// the deletes in out, and a record in a list of the wrong sort is ignored by the builder.
void BuildTasksFromChanges(const std::string& data_xid, const tessary::filesystem::change_xfiles& changes, bool up,
                           TaskDataList& out) {
    BuildAddFolderTasks(data_xid, changes.add_folders, up, out);
    BuildAddFolderTasks(data_xid, changes.update_folders, up, out);
    BuildAddFileTasks(data_xid, changes.add_files, up, out);
    BuildAddFileTasks(data_xid, changes.update_files, up, out);
    BuildDelFileTasks(data_xid, changes.delete_files, up, out);
    BuildDelFolderTasks(data_xid, changes.delete_folders, up, out);
}

// Does nothing if either pointer is null. Kind and direction are left to the constructor and the
// caller.
void FillTaskFromXFile(const std::string& data_xid, const xfile* file, CTaskData* task) {
    if (!file || !task) return;
    task->SetPath(file->path, data_xid);
    // Must come after SetPath, which sets the name to the last part of the path; the record's own
    // name replaces it.
    task->name = file->name;
    task->xid = file->xid;
    task->p_xid = file->pxid;
    task->space_type = file->space_type;
    task->opVer = static_cast<std::int64_t>(file->opver);
    task->role = file->role;
    task->lastmodifytime = file->mtime;
    task->locked = file->locked;
}

void TaskDataToXFile(const CTaskData* task, xfile* file) {
    if (!task || !file) return;
    file->name = task->name;
    file->path = task->path;
    // Size, version and digest are emptied first, so a reused record of a folder task carries no
    // values of an earlier file.
    file->size = 0;
    file->mtime = task->lastmodifytime;
    file->version = 0;
    file->opver = static_cast<std::uint64_t>(task->opVer);
    file->xid = task->xid;
    file->pxid = task->p_xid;
    // Type is 0 for the three folder kinds. A rename task therefore keeps its sort, which
    // SettleIfDoneLocally relies on to choose between tree and single file.
    file->type = IsFolderKind(task->EnumTaskType) ? 0 : 1;
    file->sha1.clear();
    file->role = task->role;
    file->space_type = task->space_type;
    file->locked = task->locked;
    const int kind = task->EnumTaskType;
    if (kind == TASK_DEL_FILE || kind == TASK_ADD_FILE || kind == TASK_RENAME_FILE) {
        file->size = static_cast<std::uint64_t>(task->GetSize());
        file->version = task->GetVersion();
        file->sha1 = task->GetSha1();
    }
}

xfile_ptr TaskDataToXFile(const CTaskData& task) {
    auto file = std::make_shared<xfile>();
    TaskDataToXFile(&task, file.get());
    return file;
}

// Any value besides 0 and 1, such as the -1 of a fresh task, gives an empty path.
std::wstring GetSpaceRootPath(int space_type) {
    if (space_type == 1) return L"/public_box";
    if (space_type == 0) return L"/private_box";
    return std::wstring();
}

bool IsUnderPath(const std::string& folder, const std::string& path) { return PathKeyA::Under(folder, path); }

bool IsUnderPathW(const std::wstring& folder, const std::wstring& path) { return PathKey::Under(folder, path); }

bool ReadTaskDumpSwitch(CAppSettingBase& settings) { return settings.GetIntItem(L"", L"DebugOn", 0) != 0; }

// Creates a new folder for one run and returns its path, or an empty text when there is no cache
// folder or creation fails.
std::wstring CreateTaskDumpFolder() {
    const std::wstring cache = ClientContext::GetInstance().sync_dir_cache();
    if (cache.empty()) return std::wstring();
    const std::wstring base = CombinePath(cache, L"/debug/task");
    if (!FileHelper::exists(base)) {
        FileHelper::createFolders(base);
        if (!FileHelper::exists(base)) return std::wstring();
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The parts have no leading zeros, so minute 7 appears as 7 and sorting by name need not
    // follow time. tm counts years from 1900 and months from 0, hence the additions.
    const std::string stamp = FormatStringA("%d-%d-%d_%d_%d_%d", local.tm_year + 1900, local.tm_mon + 1,
                                            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const std::string stem = UnicodeToAnsi(base) + "/" + stamp;
    std::string folder;
    // Two runs within one second get the same stamp, so the first takes the ending _1 and the
    // second _2.
    for (int n = 1;; ++n) {
        folder = stem + "_" + std::to_string(n);
        if (!FileHelper::exists(AnsiToUnicode(folder))) break;
    }
    const std::wstring wide = AnsiToUnicode(folder);
    // A reported failure is accepted if the folder is there all the same.
    if (FileHelper::createFolders(wide) != Err_None && !FileHelper::exists(wide)) return std::wstring();
    return wide;
}

// Writes nothing if the folder, the file name or the list is empty. Null tasks are written as a
// line of their own, so they remain visible in the dump.
void DumpTaskList(const std::string& title, const CTaskHandler& handler, const TaskDataList& list) {
    const std::wstring file_name = handler.GetDumpFileName();
    if (handler.DumpFolder().empty() || file_name.empty() || list.empty()) return;
    std::string text = "【" + title + "】\n";
    std::string json;
    for (const CTaskDataPtr& task : list) {
        if (!task) {
            text += "null task.\n";
            continue;
        }
        task->ToJson(json);
        // ToJson already ends with a line feed, so this one leaves an empty line between tasks.
        text += json + "\n";
    }
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        // The file is opened in binary mode, where line feeds are not translated, so the carriage
        // return has to be added here.
        if (c == '\n') out += '\r';
        out += c;
    }
    // Append mode lets the dumps before and after a step stand one behind the other in the same
    // file.
    LocalFilePtr file(OpenLocalFile(CombinePath(handler.DumpFolder(), file_name), "ab"));
    if (!file) return;
    // Converted as one whole after the line ends are in place. The length to write is that of the
    // converted text, which can differ from the UTF-8 length.
    const std::string encoded = platform::Utf8ToGbk(out);
    if (std::fwrite(encoded.data(), 1, encoded.size(), file.get()) != encoded.size())
        LogTools::WriteLogA("task dump write failed");
}
