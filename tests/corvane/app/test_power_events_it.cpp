// The system power provider against logind as python3-dbusmock plays it on a bus of the test's
// own that stands in for the system bus: its sleep signal reaches the controller window as suspend and
// resume, keeping awake holds an inhibitor until it is released.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

#include "corvane/app/MainDlg.h"
#include "corvane/app/PowerEvents.h"
#include "platform/message_loop.h"
#include "platform/process.h"
#include "tests/support/sni_host.h"

namespace {

using corvane_test::PumpUntil;

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";

// One bus daemon, one mock and one connection serve the whole suite, so state a test leaves in the
// mock is seen by the next one.
class PowerOnBus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A bus of the test's own, named as this process's (and the mock's) system bus.
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both pipe ends are close-on-exec; only the copy made here as descriptor 3 survives into
        // the daemon, matching --print-address=3.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr};
        const int rc = posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        ASSERT_EQ(rc, 0);
        std::string address;
        // The parent's write end is already closed, so a daemon that dies early gives end of file,
        // and the empty address fails the assertion below instead of blocking the read.
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(fds[0]);
        ASSERT_FALSE(address.empty());
        // Must come before the mock starts and before the first g_bus_get_sync, since GLib looks
        // the address up when it connects and then shares that connection.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        ASSERT_TRUE(platform::SpawnProcess({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}, &mock_));
        GError* error = nullptr;
        connection_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        ASSERT_NE(connection_, nullptr) << (error ? error->message : "");
        // Spawning returns before the mock has claimed its name on the bus, so the tests may start
        // only once the name has an owner.
        ASSERT_TRUE(PumpUntil([] { return HasOwner(); })) << "logind mock did not come up";
    }
    static void TearDownTestSuite() {
        if (connection_) g_object_unref(connection_);
        for (pid_t pid : {static_cast<pid_t>(mock_), daemon_}) {
            // A start that failed leaves 0 here, and kill with pid 0 would signal the test's own
            // process group.
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            int code = 0;
            platform::WaitProcess(pid, &code);
        }
    }

    // Asks the bus daemon rather than the mock, so it works before the mock is up; a failed call
    // counts as not yet owned and the caller polls again.
    static bool HasOwner() {
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kLogind),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (!reply) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    // logind's sleep signal, sent by the mock.
    static void EmitPrepareForSleep(bool sleeping) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        // The mock takes the signal's arguments as an array of variants, here one boolean to match
        // the signature "b". g_variant_new consumes the builder, so it needs no clearing.
        g_variant_builder_add(&args, "v", g_variant_new_boolean(sleeping));
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, kLogind, kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
            g_variant_new("(sssav)", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", &args), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        // A failed assertion leaves only this helper; the calling test goes on and fails at its
        // own wait.
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }

    // The inhibitors logind holds, as "what/mode".
    static std::vector<std::string> Inhibitors() {
        std::vector<std::string> out;
        GVariant* reply = g_dbus_connection_call_sync(connection_, kLogind, kPath, "org.freedesktop.login1.Manager",
                                                      "ListInhibitors", nullptr, G_VARIANT_TYPE("(a(ssssuu))"),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        // A call that fails gives an empty list too.
        if (!reply) return out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(ssssuu))", &iter);
        const gchar *what, *who, *why, *mode;
        guint32 uid, pid;
        // The & formats borrow pointers into the reply, so the strings are copied out before it is
        // released. What "sleep:idle" with mode "block" becomes "sleep:idle/block".
        while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
            out.push_back(std::string(what) + "/" + mode);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return out;
    }

    static pid_t daemon_;
    static GDBusConnection* connection_;
    static int mock_;
};

pid_t PowerOnBus::daemon_ = 0;
GDBusConnection* PowerOnBus::connection_ = nullptr;
int PowerOnBus::mock_ = 0;

// The controller window's power entry, recorded.
class PowerWindow : public CMainDlg {
public:
    std::vector<int> events;
    bool Start() {
        if (!Create(nullptr, 0, "CMainDlg")) return false;
        SetPowerProvider(power::MakeSystemProvider());
        WatchPowerEvents();
        return true;
    }

protected:
    bool ProcessWindowMessage(platform::WindowHandle hwnd, std::uint32_t message, platform::WParam wparam,
                              platform::LParam lparam, platform::LResult& result) override {
        // Recorded and reported as handled, so the base class does not see the broadcast.
        if (message == kWmPowerBroadcast) {
            events.push_back(static_cast<int>(wparam));
            return true;
        }
        return CMainDlg::ProcessWindowMessage(hwnd, message, wparam, lparam, result);
    }
};

TEST_F(PowerOnBus, SleepSignalReachesTheControllerAsSuspendAndResume) {
    PowerWindow window;
    ASSERT_TRUE(window.Start());
    EmitPrepareForSleep(true);
    // The first event is awaited before the second signal goes out, which ties each signal to one
    // recorded event.
    ASSERT_TRUE(PumpUntil([&] { return window.events.size() == 1; }));
    EmitPrepareForSleep(false);
    ASSERT_TRUE(PumpUntil([&] { return window.events.size() == 2; }));
    EXPECT_EQ(window.events, (std::vector<int>{PBT_APMSUSPEND, PBT_APMRESUMESUSPEND}));
}

TEST_F(PowerOnBus, KeepingAwakeHoldsASleepInhibitorUntilReleased) {
    auto provider = power::MakeSystemProvider();
    // The comparison below expects exactly one entry, so nothing may be held beforehand.
    ASSERT_TRUE(Inhibitors().empty());
    ASSERT_TRUE(provider->KeepAwake());
    EXPECT_EQ(Inhibitors(), std::vector<std::string>{"sleep:idle/block"});
    EXPECT_TRUE(provider->KeepAwake());  // held once
    EXPECT_EQ(Inhibitors().size(), 1u);
    provider->ReleaseAwake();
    // logind drops an inhibitor once its descriptor is closed, which it notices in its own time,
    // so the list is polled.
    EXPECT_TRUE(PumpUntil([] { return Inhibitors().empty(); }));
}

}  // namespace
