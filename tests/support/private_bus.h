#pragma once
// A private session bus for one test: its own dbus-daemon, whose address is the session bus
// address while the object lives. Unlike GTestDBus it forks no watcher from the test program (a
// fork of a program whose logging threads run never finishes its exit).
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace corvane_test {

class PrivateBus {
public:
    PrivateBus() {
        gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
                         const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"), nullptr};
        int out = -1;
        if (!g_spawn_async_with_pipes(nullptr, argv, nullptr,
                                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                  G_SPAWN_STDERR_TO_DEV_NULL),
                                      nullptr, nullptr, &pid_, nullptr, &out, nullptr, nullptr))
            return;
        char c = 0;
        while (read(out, &c, 1) == 1 && c != '\n') address_ += c;
        close(out);
        if (const char* old = g_getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old, had_old_ = true;
        if (!address_.empty()) g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
    }
    ~PrivateBus() {
        if (had_old_) g_setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), TRUE);
        else g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        g_spawn_close_pid(pid_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    GPid pid_ = 0;
    std::string address_, old_;
    bool had_old_ = false;
};

}  // namespace corvane_test
