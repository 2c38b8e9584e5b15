// Corvane as a process under the virtual display, against the stand-in service, signed in with
// a stored token: it syncs a file both ways, hands a second start over, is replaced when it
// hangs, ends cleanly on SIGTERM, and shows its tray item while it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "corvane/app/SingleInstance.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/service_fixture.h"
#include "tests/support/session_bus.h"
#include "tests/support/sni_host.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
// The signed-in program starts Peerhop, whose discovery must not reach the host's interfaces.
#include "tests/support/netns_guard.h"

namespace {

using corvane_test::ScopedEnv;
using corvane_test::WaitExit;
using corvane_test::WaitFor;

const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Exit status of a child within timeout_ms; -1 when it is still running (it is then killed).
class CorvaneProcess : public corvane_test::VirtualDisplayTest {
protected:
    // sign_in: a session of an earlier run is stored, so the program starts signed in.
    explicit CorvaneProcess(bool sign_in = true)
        : reg_("CORVANE_REGISTRY_DIR", dir_.sub("reg").c_str()), keys_("CORVANE_KEY_DIR", dir_.sub("keys").c_str()),
          run_(single_instance::kRuntimeFolderEnv, dir_.sub("run").c_str()),
          pipes_("CORVANE_PIPE_DIR", dir_.sub("pipes").c_str()), data_("XDG_DATA_HOME", dir_.sub("data").c_str()),
          opener_("CORVANE_OPENER", "/bin/true"), password_("CORVANE_DEMO_PASSWORD", "alice-pw") {
        ::mkdir(dir_.sub("run").c_str(), 0700);
        ::mkdir(dir_.sub("pipes").c_str(), 0700);
        sync_ = dir_.sub("sync");
        int pid = -1;
        std::vector<std::string> setup = {kBin + "corvane_demo_setup", "--server", service_.server_address(),
                                          "--domain", "corvo", "--user", "alice", "--sync-dir", sync_};
        if (sign_in) setup.push_back("--sign-in");
        EXPECT_TRUE(platform::SpawnProcess(setup, &pid));
        EXPECT_EQ(WaitExit(pid, 30000), 0);
    }

    // A test that stops early leaves no instance running (it would keep ctest's output open).
    void TearDown() override {
        for (int pid : started_) {
            if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;  // ended and reaped
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    int StartCorvane(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {kBin + "Corvane"};
        argv.insert(argv.end(), args.begin(), args.end());
        int pid = -1;
        EXPECT_TRUE(platform::SpawnProcess(argv, &pid));
        if (pid > 0) started_.push_back(pid);
        return pid;
    }

    // The personal space folder once the engine has set it up.
    std::string PrivateBox(int timeout_ms = 30000) {
        std::string found;
        WaitFor(
            [&] {
                const std::string path = sync_ + "/澜舟企业云盘/private_box";
                if (Exists(path)) found = path;
                return !found.empty();
            },
            timeout_ms);
        return found;
    }

    bool OnService(const std::string& path) {
        try {
            service_.Admin("/items/lookup", "{\"as\":\"alice\",\"domain\":\"corvo\",\"path\":" +
                                                       corvane_test::JsonQuote(path) + "}");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    corvane_test::StandInService service_;
    corvane_test::TempDir dir_{"corvane_sys"};
    ScopedEnv reg_, keys_, run_, pipes_, data_, opener_, password_;
    std::string sync_;
    std::vector<int> started_;
};

TEST_F(CorvaneProcess, SyncsBothWaysHandsASecondStartOverAndEndsOnSigterm) {
    const int pid = StartCorvane();
    const std::string box = PrivateBox();
    ASSERT_FALSE(box.empty()) << "no sync folder";

    { std::ofstream(box + "/from_client.txt") << "written here\n"; }
    EXPECT_TRUE(WaitFor([&] { return OnService("/from_client.txt"); }, 30000));
    service_.CreateItem("alice", "/from_service.txt", "made on the service\n");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(box + "/from_service.txt") == "made on the service\n"; }, 30000));

    // A second start asks the running one to open the folder and ends.
    const int second = StartCorvane({"-public_root"});
    EXPECT_EQ(WaitExit(second, 10000), 0);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the running instance ended";
    EXPECT_EQ(single_instance::Lock::HolderPid(), pid);

    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, 30000), 0);
    // The lock is free again.
    single_instance::Lock lock;
    EXPECT_TRUE(lock.TryAcquire());
}

// No stored session: the sign-in window opens, and a person types the account and password.
class CorvaneTypedSignIn : public CorvaneProcess {
protected:
    CorvaneTypedSignIn() : CorvaneProcess(false) {}
};

TEST_F(CorvaneTypedSignIn, AccountAndPasswordTypedIntoTheWindowSignInAndSync) {
    const int pid = StartCorvane();
    corvane_test::XWindowId login = 0;
    ASSERT_TRUE(WaitFor([&] { return (login = display().FindWindowByTitle("澜舟企业云盘同步版")) != 0; }, 30000))
        << "no sign-in window";
    // The layout's edits span x 20..230; the account at y 183..217, the password at 225..259.
    ASSERT_TRUE(display().Click(login, 80, 200));
    ASSERT_TRUE(display().PressKey("ctrl+a"));
    ASSERT_TRUE(display().TypeText("alice"));
    ASSERT_TRUE(display().Click(login, 80, 242));
    ASSERT_TRUE(display().TypeText("alice-pw"));
    // The window draws what was typed: the password's dots, dark on the edit's white (the
    // hint it shows while empty is light grey).
    EXPECT_TRUE(WaitFor(
        [&] {
            const corvane_test::Picture shot = display().Capture(login);
            return shot.CountUnlike(corvane_test::PixelRect{24, 229, 200, 26}, shot.Background(), 160) > 60;
        },
        10000))
        << "the typed password was not drawn";
    display().Screenshot(login, ScreenshotPath("corvane_sys_typed_sign_in"));
    ASSERT_TRUE(display().PressKey("Return"));

    const std::string box = PrivateBox();
    ASSERT_FALSE(box.empty()) << "not signed in";
    EXPECT_TRUE(WaitFor([&] { return display().FindWindowByTitle("澜舟企业云盘同步版") == 0; }, 10000))
        << "the sign-in window stayed";
    { std::ofstream(box + "/typed.txt") << "after a typed sign-in\n"; }
    EXPECT_TRUE(WaitFor([&] { return OnService("/typed.txt"); }, 30000));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, 30000), 0);
}

TEST_F(CorvaneProcess, AHungInstanceIsReplaced) {
    const int hung = StartCorvane();
    ASSERT_FALSE(PrivateBox().empty());
    ::kill(hung, SIGSTOP);
    const int second = StartCorvane();
    EXPECT_EQ(WaitExit(second, 40000), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(hung, &status, 0), hung);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The replacement runs and answers the probe.
    int replacement = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            replacement = single_instance::Lock::HolderPid();
            std::intptr_t result = 0;
            return replacement > 0 && replacement != hung &&
                   single_instance::SendToRunning(2063, 0, 0, 500, &result) == 0;
        },
        30000));
    ASSERT_GT(replacement, 0);
    ::kill(replacement, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return ::kill(replacement, 0) != 0; }, 30000));
}

TEST_F(CorvaneProcess, ShowsItsTrayItemWhoseClickReachesTheControllerAndRemovesItAtExit) {
    corvane_test::PrivateSessionBus bus;  // the session bus of the children too
    ASSERT_TRUE(bus.ok());
    {
        corvane_test::Host host;
        ASSERT_TRUE(host.ok());
        // The opener records what the controller opens.
        const std::string opener = dir_.sub("opener.sh"), opened = dir_.sub("opened");
        { std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n"; }
        ::chmod(opener.c_str(), 0700);
        ScopedEnv opener_env("CORVANE_OPENER", opener.c_str());

        const int pid = StartCorvane();
        ASSERT_FALSE(PrivateBox().empty()) << "not signed in";
        const Json::Value reg = host.Ask("wait_registered 1");
        ASSERT_EQ(reg.size(), 1u) << reg;
        EXPECT_EQ(reg[0].asString().rfind("org.kde.StatusNotifierItem-" + std::to_string(pid) + "-", 0), 0u);
        EXPECT_EQ(host.Ask("props")["Title"].asString(), "Corvane");

        // A click on the item opens the sync folder through the controller.
        EXPECT_EQ(host.Ask("call Activate 10 20").asString(), "ok");
        EXPECT_TRUE(WaitFor([&] { return ReadFile(opened).find(sync_) != std::string::npos; }, 10000))
            << ReadFile(opened);

        ::kill(pid, SIGTERM);
        EXPECT_EQ(WaitExit(pid, 30000), 0);
        EXPECT_TRUE(host.Ask("props").isMember("error")) << "the item outlived the program";
    }
}

}  // namespace
