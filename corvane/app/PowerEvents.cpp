/*
 * Turns logind's D-Bus interface into suspend and resume events and into a lock that holds off
 * sleep. Watch and KeepAwake both open the system bus on first need and share that connection
 * until the provider is destroyed. Signals reach OnSignal, which passes them to the stored
 * callback, while the sleep lock lives as long as a file descriptor received from logind stays
 * open. The network query uses neither the bus nor the other state.
 */
#include "corvane/app/PowerEvents.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "common/LogTools.h"
#include "platform/network.h"
#include "platform/unique_fd.h"

namespace power {
namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
// KeepAwake calls logind synchronously, so this bounds how long its caller can be blocked by the
// Inhibit call.
constexpr int kCallTimeoutMs = 2000;

class LogindProvider : public Provider {
public:
    ~LogindProvider() override {
        // Unsubscribing needs the connection, so the reference to it is dropped last.
        Unwatch();
        ReleaseAwake();
        if (bus_) g_object_unref(bus_);
    }

    bool Watch(std::function<void(Event)> on_event) override {
        // Dropping an earlier subscription first means a second Watch replaces the callback
        // instead of adding another.
        Unwatch();
        if (!Bus()) return false;
        on_event_ = std::move(on_event);
        // The subscription holds a plain pointer to this object, so it must be cancelled before
        // the object goes; the destructor does that through Unwatch.
        subscription_ = g_dbus_connection_signal_subscribe(bus_, kLogind, kManager, "PrepareForSleep", kManagerPath,
                                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LogindProvider::OnSignal,
                                                           this, nullptr);
        return subscription_ != 0;
    }

    void Unwatch() override {
        if (bus_ && subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        subscription_ = 0;
        on_event_ = nullptr;
    }

    bool KeepAwake() override {
        // A lock already held is kept, so repeated calls take no second one and a single
        // ReleaseAwake ends it.
        if (inhibitor_.valid()) return true;
        if (!Bus()) return false;
        GUnixFDList* fds = nullptr;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus_, kLogind, kManagerPath, kManager, "Inhibit",
            g_variant_new("(ssss)", "sleep:idle", "Corvane", "automatic shutdown after the sync", "block"),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
        if (!reply) {
            LogTools::WriteLogA("logind Inhibit failed: %s", error ? error->message : "");
            if (error) g_error_free(error);
            return false;
        }
        // The "h" in the reply is an index into the descriptor list sent along with it, not a
        // descriptor itself.
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        if (fds) {
            // g_unix_fd_list_get returns a duplicate that the caller owns, so releasing the list
            // afterwards leaves the lock open.
            inhibitor_.reset(g_unix_fd_list_get(fds, index, nullptr));
            g_object_unref(fds);
        }
        return inhibitor_.valid();
    }

    // logind ends the inhibition when the descriptor is closed; no further call is needed.
    void ReleaseAwake() override { inhibitor_.reset(); }

    bool NetworkConnected() override {
        std::string address, name;
        return platform::FirstNonLoopbackIPv4(&address, &name);
    }

private:
    // Opens the connection once and reuses it. A failure is not remembered, so the next Watch or
    // KeepAwake tries again.
    bool Bus() {
        if (bus_) return true;
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!bus_) {
            LogTools::WriteLogA("no system bus for power events: %s", error ? error->message : "");
            if (error) g_error_free(error);
            return false;
        }
        return true;
    }

    static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer self) {
        auto* provider = static_cast<LogindProvider*>(self);
        // The type is checked first because g_variant_get requires a format that matches the
        // value.
        if (!provider->on_event_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean sleeping = FALSE;
        g_variant_get(parameters, "(b)", &sleeping);
        // logind sends true before going to sleep and false after waking.
        provider->on_event_(sleeping ? Event::kSuspend : Event::kResume);
    }

    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    std::function<void(Event)> on_event_;
    platform::UniqueFd inhibitor_;
};

}  // namespace

std::unique_ptr<Provider> MakeSystemProvider() { return std::unique_ptr<Provider>(new LogindProvider()); }

}  // namespace power
