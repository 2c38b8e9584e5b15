#include "platform/process_workers.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {

namespace {

struct Stops {
    std::mutex lock;
    std::map<std::uint64_t, std::function<void()>> stops;
    std::uint64_t next = 1;
    bool exit_handler = false;
};

// Never destroyed: stops run while static objects go.
Stops& Registry() {
    static Stops* stops = new Stops;
    return *stops;
}

void StopAtExit() { StopProcessWorkers(); }

}  // namespace

WorkerStop::WorkerStop(std::function<void()> stop) {
    Stops& r = Registry();
    std::lock_guard<std::mutex> l(r.lock);
    id_ = r.next++;
    r.stops.emplace(id_, std::move(stop));
    if (!r.exit_handler) r.exit_handler = std::atexit(StopAtExit) == 0;
}

WorkerStop::~WorkerStop() {
    Stops& r = Registry();
    std::lock_guard<std::mutex> l(r.lock);
    r.stops.erase(id_);
}

void StopProcessWorkers() {
    std::map<std::uint64_t, std::function<void()>> stops;
    {
        Stops& r = Registry();
        std::lock_guard<std::mutex> l(r.lock);
        stops.swap(r.stops);
    }
    for (auto it = stops.rbegin(); it != stops.rend(); ++it) it->second();
}

}  // namespace platform
