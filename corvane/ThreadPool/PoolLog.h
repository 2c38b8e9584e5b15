#pragma once
// The log switches a pool is given, and log helpers shared by the pool's sources.
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>

// Read at each log point, so that a change of the setting counts at once; an empty switch is off.
struct PoolLogSwitches {
    std::function<bool()> debug;   // hand-outs and releases of tasks
    std::function<bool()> depend;  // queued tasks and dependency waits
    bool Debug() const { return debug && debug(); }
    bool Depend() const { return depend && depend(); }
};

namespace pool_log {

// An address as the pool's log lines show it: 16 upper-case hex digits.
inline std::string PointerText(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(p));
    return buf;
}

}  // namespace pool_log
