#pragma once
// Threads of process-wide objects that live until the process ends (workers of singletons that
// are never destroyed, pools of function-local statics). Each such object registers how its
// threads stop; a program's main calls StopProcessWorkers before it returns, so that none of
// these threads still runs while static objects are destroyed. Stops still registered when the
// process exits without that call run from an exit handler.
#include <cstdint>
#include <functional>

namespace platform {

// Keeps a stop registered while it lives. An object that can be destroyed before the process
// ends holds one as a member, declared after what the stop uses.
class WorkerStop {
public:
    explicit WorkerStop(std::function<void()> stop);
    ~WorkerStop();
    WorkerStop(const WorkerStop&) = delete;
    WorkerStop& operator=(const WorkerStop&) = delete;

private:
    std::uint64_t id_;
};

// Registers the stop of an object that lives until the process ends.
void AddWorkerStop(std::function<void()> stop);

// Runs every registered stop once, newest first, and forgets them. Called from the main thread
// at the end of main; more calls do nothing.
void StopProcessWorkers();

}  // namespace platform
