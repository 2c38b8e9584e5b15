#pragma once
// A private D-Bus session bus for one scope: a dbus-daemon of its own, named to this program
// and the processes it starts through DBUS_SESSION_BUS_ADDRESS. The daemon is started with
// exec (GLib's test bus forks a copy of the test program as its watcher, and that copy ran the
// program's exit handlers and hung holding ctest's output pipe); it holds none of this
// program's descriptors and ends with the scope, or with the program when that dies.
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/scoped_env.h"

namespace corvane_test {

class PrivateSessionBus {
public:
    PrivateSessionBus() {
        gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
                         const_cast<gchar*>("--nofork"), const_cast<gchar*>("--nopidfile"),
                         const_cast<gchar*>("--print-address=1"), nullptr};
        GError* err = nullptr;
        const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL);
        if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, flags, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); },
                                      nullptr, &pid_, nullptr, &out_, nullptr, &err)) {
            g_clear_error(&err);
            return;
        }
        // The address line, within 10 s.
        std::string address;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(out_, &c, 1) != 1 || c == '\n') break;
            address += c;
        }
        if (!address.empty()) env_.reset(new ScopedEnv("DBUS_SESSION_BUS_ADDRESS", address.c_str()));
        address_ = address;
    }
    ~PrivateSessionBus() {
        env_.reset();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            g_spawn_close_pid(pid_);
        }
        if (out_ >= 0) close(out_);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool ok() const { return env_ != nullptr; }
    const std::string& address() const { return address_; }

private:
    GPid pid_ = 0;
    int out_ = -1;
    std::string address_;
    std::unique_ptr<ScopedEnv> env_;
};

}  // namespace corvane_test
