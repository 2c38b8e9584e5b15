#pragma once
// The tray tests' watcher, host and notification server (tests/corvane/TrayIcon/sni_host.py) on
// the session bus of the environment, talked to over its stdin and stdout.
#include <gio/gio.h>
#include <json/json.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/message_loop.h"

namespace corvane_test {

// Runs the UI thread's loop until `done` or 10 s.
inline bool PumpUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        platform::PumpPendingMessages();
        g_usleep(5000);
    }
    return true;
}

// A peer of the test in Python (by default the tray tests' watcher and notification server),
// talked to over its stdin and stdout; it says "ready" first.
class Host {
public:
    explicit Host(const std::string& script = std::string(CORVANE_SOURCE_DIR) + "/tests/corvane/TrayIcon/sni_host.py",
                  const std::string& arg = std::string()) {
        gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"), const_cast<gchar*>(script.c_str()),
                         arg.empty() ? nullptr : const_cast<gchar*>(arg.c_str()), nullptr};
        GError* err = nullptr;
        ok_ = g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                                       &in_, &out_, nullptr, &err);
        if (err) g_error_free(err);
        ok_ = ok_ && Read().asString() == "ready";
    }
    ~Host() {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        if (pid_) {
            int status = 0;
            waitpid(pid_, &status, 0);
            g_spawn_close_pid(pid_);
        }
    }
    bool ok() const { return ok_; }
    // Sends a command and runs the UI loop until its answer comes.
    Json::Value Ask(const std::string& command) {
        std::string line = command + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Json::Value();
        return Read();
    }

private:
    Json::Value Read() {
        std::string line;
        PumpUntil([&] {
            pollfd p{out_, POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                char c;
                if (read(out_, &c, 1) != 1) return true;
                if (c == '\n') return true;
                line += c;
            }
            return false;
        });
        Json::Value v;
        Json::Reader().parse(line, v);
        return v;
    }
    GPid pid_ = 0;
    int in_ = -1, out_ = -1;
    bool ok_ = false;
};

}  // namespace corvane_test
