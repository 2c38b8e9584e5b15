// One instance per user: the lock across processes, the control socket's hand-over and probe,
// and which processes a second start may end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "corvane/app/SingleInstance.h"
#include "platform/message_loop.h"
#include "platform/module.h"
#include "tests/support/other_user.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace single_instance;

// The lock and the socket are steered by environment variables into a fresh temporary directory
// for each test, apart from an instance the user may be running.
class SingleInstance : public ::testing::Test {
protected:
    SingleInstance()
        : runtime_(dir_.sub("run").c_str()), pipes_(dir_.sub("pipes").c_str()),
          env_runtime_(kRuntimeFolderEnv, runtime_.c_str()), env_pipes_("CORVANE_PIPE_DIR", pipes_.c_str()) {}

    // A child of this program that sleeps until killed; with uid it runs as that user first.
    static pid_t Child(uid_t uid = 0, bool take_lock = false) {
        // The pipe tells the parent when the child is ready. The byte is written only after the
        // user change and the lock, so a returned pid is in the wanted state; a child that exits
        // early closes the pipe and the result is -1.
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            // _exit skips the exit handlers and stream buffers copied from the test program by
            // fork.
            if (uid != 0 && ::setuid(uid) != 0) _exit(2);
            // Stays in scope through the endless loop below, so the lock is held until the process
            // is killed.
            Lock lock;
            if (take_lock && !lock.TryAcquire()) _exit(3);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) _exit(4);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        const bool ok = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        return ok ? pid : -1;
    }

    // waitpid gives 0 only while a child is still running, so this works for the test's own
    // children alone, and it reaps one that has ended.
    static bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
    static void Reap(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    // Declaration order matters: the paths come from dir_, and the environment entries from the
    // paths, so they are built in this order and undone in reverse.
    corvane_test::TempDir dir_{"instance"};
    std::string runtime_;
    std::string pipes_;
    corvane_test::ScopedEnv env_runtime_;
    corvane_test::ScopedEnv env_pipes_;
};

TEST_F(SingleInstance, LockDecidesAcrossProcessesAndNamesItsHolder) {
    const pid_t holder = Child(0, true);
    ASSERT_GT(holder, 0);
    Lock second;
    int error = -1;
    EXPECT_FALSE(second.TryAcquire(&error));
    // Error 0 with a refused lock means that another process holds it, as opposed to a failed
    // attempt; the -1 above shows that the value was written.
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Lock::HolderPid(), holder);
    Reap(holder);
    EXPECT_TRUE(second.TryAcquire(&error));
    EXPECT_EQ(Lock::HolderPid(), ::getpid());
}

TEST_F(SingleInstance, HandOverAndProbeReachTheRunningInstance) {
    std::intptr_t result = 0;
    EXPECT_NE(SendToRunning(2063, 0, 0, kLiveProbeTimeoutMs, &result), 0);  // nobody serves

    std::atomic<int> posted{0};
    std::atomic<std::uintptr_t> posted_w{0};
    Server server;
    ASSERT_EQ(server.Start([&](std::uint32_t m, std::uintptr_t w, std::intptr_t, bool wait) -> std::intptr_t {
                  // wait tells a send, whose return value travels back to the caller, from a post,
                  // which is only recorded.
                  if (wait) return m == 2063 ? 1 : 0;
                  // Stored before posted, because the loop below waits on posted and then reads
                  // this value.
                  posted_w = w;
                  posted = static_cast<int>(m);
                  return 0;
              }),
              0);
    EXPECT_EQ(SendToRunning(2063, 0, 0, kLiveProbeTimeoutMs, &result), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(PostToRunning(2028, 1, 0), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (posted == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(posted, 2028);
    EXPECT_EQ(posted_w, 1u);
}

TEST_F(SingleInstance, AnInstanceThatDoesNotAnswerTimesOut) {
    Server server;
    ASSERT_EQ(server.Start([](std::uint32_t, std::uintptr_t, std::intptr_t, bool) -> std::intptr_t {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                  return 1;
              }),
              0);
    const auto start = std::chrono::steady_clock::now();
    std::intptr_t result = 0;
    EXPECT_EQ(SendToRunning(2063, 0, 0, kLiveProbeTimeoutMs, &result), ETIMEDOUT);
    // The handler answers after 1500 ms, so returning within 1400 ms shows that the sender gave up
    // by itself. kLiveProbeTimeoutMs has to stay below that bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

// The exit stops the server on the window's thread while a second start's request waits for
// that window: the request is answered and the stop returns.
TEST_F(SingleInstance, StoppingOnTheWindowsThreadAnswersTheRequestThatWaitsForIt) {
    struct State {
        std::atomic<bool> waiting{false};
        std::atomic<int> sent_rc{-1};
        std::intptr_t result = 0;
    };
    // Shared ownership, because after a failure the detached thread may outlive the test body.
    auto state = std::make_shared<State>();
    // A join cannot time out, so the thread reports its end through a promise.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    std::thread ui([state, ended] {
        platform::WindowHandle window = platform::CreateMessageWindow(
            [](platform::WindowHandle h, std::uint32_t m, platform::WParam w, platform::LParam l) -> platform::LResult {
                return m == 2063 ? 1 : platform::DefWindowProc(h, m, w, l);
            });
        Server server;
        server.Start([state, window](std::uint32_t m, std::uintptr_t w, std::intptr_t l, bool wait) -> std::intptr_t {
            if (!wait) return 0;
            // Set just before the send that needs the window's thread, which by then runs no
            // message loop and goes straight into Stop.
            state->waiting = true;
            return platform::SendMessage(window, m, w, l);
        });
        std::thread second([state] { state->sent_rc = SendToRunning(2063, 0, 0, 5000, &state->result); });
        while (!state->waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The window is destroyed only after the stop and the join, since it still has to supply
        // the answer 1.
        server.Stop();
        second.join();
        platform::DestroyWindow(window);
        ended->set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ui.detach();
        FAIL() << "the stop still waited for the request after 10 s";
    }
    ui.join();
    EXPECT_EQ(state->sent_rc, 0);
    EXPECT_EQ(state->result, 1);
}

TEST_F(SingleInstance, OnlyThisUsersOwnProgramIsEnded) {
    // Child forks without exec, so its executable path equals this one.
    const std::string self = platform::ExecutablePath();
    // A hung copy of this program: ended.
    const pid_t hung = Child();
    ASSERT_GT(hung, 0);
    ::kill(hung, SIGSTOP);
    EXPECT_TRUE(IsOwnInstance(hung, self));
    EXPECT_TRUE(EndHungInstance(hung, self, 5000));
    int status = 0;
    // The ended process is left for its parent to reap. A stopped process keeps SIGTERM pending,
    // while SIGKILL takes effect at once.
    ASSERT_EQ(::waitpid(hung, &status, 0), hung);
    EXPECT_TRUE(WIFSIGNALED(status));

    // Another program: never ended, whatever pid the lock file names.
    pid_t other = -1;
    ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, const_cast<char* const*>((const char* const[]){"sleep", "30", nullptr}), environ), 0);
    // Until its exec a spawned child still shows this program as its executable.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(IsOwnInstance(other, self));
    EXPECT_FALSE(EndHungInstance(other, self, 100));
    // A false result alone could also follow a kill that was sent, so the process itself is
    // checked.
    EXPECT_TRUE(Alive(other));
    Reap(other);

    // This program run by another user: never ended.
    if (::geteuid() == 0) {
        // Only root can switch a child to another user.
        const pid_t foreign = Child(corvane_test::kOtherUid);
        ASSERT_GT(foreign, 0);
        EXPECT_FALSE(IsOwnInstance(foreign, self));
        EXPECT_FALSE(EndHungInstance(foreign, self, 100));
        EXPECT_TRUE(Alive(foreign));
        Reap(foreign);
    }
    // Itself: never.
    EXPECT_FALSE(IsOwnInstance(::getpid(), self));
}

}  // namespace
