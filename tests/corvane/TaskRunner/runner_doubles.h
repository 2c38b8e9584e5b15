#pragma once
// Test doubles of the runner layer: a runner whose action is a function, and hooks that
// record what the task list and the runners asked of the orchestrator and the LAN client.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/TaskRunner/Runners/RunnerSeams.h"
#include "corvane/TaskRunner/Runners/SyncTaskBaseRunner.h"

namespace runner_test {

class FnRunner : public CSyncTaskBaseRunner {
public:
    FnRunner(const CTaskDataPtr& task, std::function<int(FnRunner&)> action)
        : CSyncTaskBaseRunner(task, nullptr), action_(std::move(action)) {}
    int _Run() override {
        ++runs;
        return action_ ? action_(*this) : 1;
    }
    std::atomic<int> runs{0};

private:
    std::function<int(FnRunner&)> action_;
};

// Counts the task list's end-of-batch calls.
class FinishCounter : public SyncTaskManager::Observer {
public:
    void OnAllItemsFinished(SyncTaskManager*) override { ++finished; }
    std::atomic<int> finished{0};
};

// Stands in for the LAN client's search of the context's runners while it lives: records the
// searches and answers with the url set here (empty: "not started").
class RecordingPeerSearch {
public:
    explicit RecordingPeerSearch(CTaskRunnerContext& context) : context_(context) {
        CRunnerSeams seams = context_.Seams();
        seams.peerhopSearch = [this](lan_file& file, lan_error& error) {
            std::lock_guard<std::mutex> lock(mutex);
            searched.push_back(file);
            if (url.empty()) {
                error.code = -1;
                error.message = "peerhop service not started";
                return false;
            }
            file.url = url;
            return true;
        };
        context_.SetSeams(seams);
    }
    ~RecordingPeerSearch() {
        CRunnerSeams seams = context_.Seams();
        seams.peerhopSearch = nullptr;
        context_.SetSeams(seams);
    }
    RecordingPeerSearch(const RecordingPeerSearch&) = delete;
    RecordingPeerSearch& operator=(const RecordingPeerSearch&) = delete;

    std::mutex mutex;
    std::vector<lan_file> searched;
    std::string url;

private:
    CTaskRunnerContext& context_;
};

inline CTaskDataPtr FileTask(const std::wstring& path, bool up, const std::string& root = "7") {
    auto task = std::make_shared<CAddFile>();
    task->SetPath(path, root);
    task->bSyncUp = up;
    return task;
}

inline CTaskDataPtr FolderTask(const std::wstring& path, bool up, const std::string& root = "7") {
    auto task = std::make_shared<CAddFolder>();
    task->SetPath(path, root);
    task->bSyncUp = up;
    return task;
}

}  // namespace runner_test
