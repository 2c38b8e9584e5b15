#pragma once
// What the controller window needs of the system's power management: suspend and resume
// events, keeping the machine awake while automatic shutdown waits for a round, and whether a
// network connection exists. The system provider talks to logind on the system bus
// ("PrepareForSleep", "Inhibit"); tests install their own.
#include <functional>
#include <memory>

namespace power {

enum class Event { kSuspend, kResume };

class Provider {
public:
    virtual ~Provider() = default;
    // Reports suspend and resume on the thread that called Watch (its GLib main context).
    // False when no power service can be watched; the program runs on without.
    virtual bool Watch(std::function<void(Event)> on_event) = 0;
    virtual void Unwatch() = 0;
    // Keeps the system and the display from sleeping until ReleaseAwake.
    virtual bool KeepAwake() = 0;
    virtual void ReleaseAwake() = 0;
    // A network connection other than loopback exists.
    virtual bool NetworkConnected() = 0;
};

// logind over the system bus (the address in DBUS_SYSTEM_BUS_ADDRESS when set).
std::unique_ptr<Provider> MakeSystemProvider();

}  // namespace power
