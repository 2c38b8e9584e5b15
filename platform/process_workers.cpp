/*
 * Keeps a process-wide registry of stop functions under one lock and runs them newest first. A
 * stop enters through a WorkerStop, whose destructor withdraws it, or through AddWorkerStop, which
 * leaves it there until it is run.
 */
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

std::uint64_t Register(std::function<void()> stop) {
    Stops& r = Registry();
    std::lock_guard<std::mutex> l(r.lock);
    const std::uint64_t id = r.next++;
    r.stops.emplace(id, std::move(stop));
    // The flag is set only when atexit succeeds, so a failed attempt is repeated at the next
    // registration.
    if (!r.exit_handler) r.exit_handler = std::atexit(StopAtExit) == 0;
    return id;
}

}  // namespace

WorkerStop::WorkerStop(std::function<void()> stop) : id_(Register(std::move(stop))) {}

WorkerStop::~WorkerStop() {
    Stops& r = Registry();
    std::lock_guard<std::mutex> l(r.lock);
    r.stops.erase(id_);
}

void AddWorkerStop(std::function<void()> stop) { Register(std::move(stop)); }

void StopProcessWorkers() {
    std::map<std::uint64_t, std::function<void()>> stops;
    {
        Stops& r = Registry();
        std::lock_guard<std::mutex> l(r.lock);
        // Taking the whole map out lets the stops run without the lock, so a stop may itself
        // register or withdraw one without a deadlock.
        stops.swap(r.stops);
    }
    // Ids grow with each registration, so reverse map order is newest first.
    for (auto it = stops.rbegin(); it != stops.rend(); ++it) it->second();
}

}  // namespace platform
