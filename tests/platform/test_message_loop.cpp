/*
 * Exercises window message delivery within one thread and between threads: posting, sending,
 * quitting, timers, modal loops and running under a GLib main loop. Test windows record what
 * reaches them, and tests compare that record after pumping; reading it also empties it, so each
 * check starts fresh. Cross-thread cases start a second thread with its own window and loop, learn
 * its id or handle once it is ready, and join it before shared locals go away. Several cases that
 * block in a wait carry a time limit, so a lost message shows up as a failed comparison instead of
 * a hang.
 */
#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

using namespace platform;

namespace {

// One delivered message plus the id of the thread its handler ran on, which lets a test tell who
// did the work.
struct Seen {
    std::uint32_t message;
    WParam wparam;
    std::uint32_t thread;
};

// Records every message except creation; handles kWmUser + n by returning n * 10.
class RecordingWindow : public Window {
public:
    // Destroying here, while this class and its members still exist, lets the final messages reach
    // the override below. From the base destructor a virtual call would no longer arrive here.
    ~RecordingWindow() override { Destroy(); }

    // Swaps the list out under the lock, so the caller owns the result and the next call returns
    // only newer messages.
    std::vector<Seen> Take() {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<Seen> out;
        out.swap(seen_);
        return out;
    }
    // Drains through Take, so the wparams and thread ids of these messages are lost. A test that
    // needs them must call Take instead.
    std::vector<std::uint32_t> Messages() {
        std::vector<std::uint32_t> out;
        for (const Seen& s : Take()) out.push_back(s.message);
        return out;
    }
    // Optional hook, run after the message is recorded. It is not guarded by mu_, so assign it
    // only while the window's thread is not handling a message.
    std::function<void(std::uint32_t, WParam)> on_message;

protected:
    // Returning true answers the message with result; returning false leaves it to the default
    // handling, which the close test relies on.
    bool ProcessWindowMessage(WindowHandle, std::uint32_t message, WParam wparam, LParam,
                              LResult& result) override {
        if (message == kWmCreate) return false;
        {
            // The lock covers only the push. The hook may send messages or run a nested loop that
            // re-enters this method on the same thread, and a std::mutex held across that would
            // dead-lock.
            std::lock_guard<std::mutex> l(mu_);
            seen_.push_back(Seen{message, wparam, CurrentThreadId()});
        }
        if (on_message) on_message(message, wparam);
        // kWmUser + 7 answers 70 and kWmUser + 99 answers 990; from kWmUser + 100 on, messages are
        // recorded but left to the default.
        if (message >= kWmUser && message < kWmUser + 100) {
            result = static_cast<LResult>((message - kWmUser) * 10);
            return true;
        }
        return false;
    }

private:
    std::mutex mu_;
    std::vector<Seen> seen_;
};

// Lies above the hundred values that RecordingWindow answers, so it can't be mistaken for one of
// the test messages.
constexpr std::uint32_t kQuitRequest = kWmUser + 500;

// A message loop that also ends on the thread message kQuitRequest (exit code in wparam).
int RunLoopWithQuitRequest() {
    Message msg;
    // GetMessage returns false on quit and leaves the exit code in msg.wparam, which the return
    // below reads.
    while (GetMessage(&msg)) {
        if (!msg.hwnd && msg.message == kQuitRequest) {
            // PostQuitMessage takes no thread, so another thread has to ask through kQuitRequest
            // and the quit is posted from here. The loop then goes on until GetMessage reports it,
            // which lets messages already posted be handled first.
            PostQuitMessage(static_cast<int>(msg.wparam));
            continue;
        }
        DispatchMessage(msg);
    }
    return static_cast<int>(msg.wparam);
}

// A thread that owns one window and runs a message loop until told to quit.
class LoopThread {
public:
    // Returns only once the window exists and tid is written, so both can be used straight away.
    // The wait also keeps the local promise alive while the new thread refers to it.
    LoopThread() {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] {
            // Created inside the thread because the creating thread owns the window and must run
            // its messages; it is destroyed there too, after the loop ends.
            window.Create(nullptr);
            tid = CurrentThreadId();
            ready.set_value();
            exit_code = RunLoopWithQuitRequest();
            window.Destroy();
        });
        started.wait();
    }
    ~LoopThread() { Quit(0); }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's Quit(0) does nothing and the first code stands.
    void Quit(int code) {
        if (!thread_.joinable()) return;
        PostThreadMessage(tid, kQuitRequest, static_cast<WParam>(code), 0);
        thread_.join();
    }

    RecordingWindow window;
    std::uint32_t tid = 0;
    // Written by the loop thread as its loop ends, so read it only after Quit has joined.
    int exit_code = -1;

private:
    std::thread thread_;
};

}  // namespace

TEST(MessageLoop, PostedMessagesArriveInOrderAndOnlyForLiveWindows) {
    RecordingWindow a, b;
    ASSERT_TRUE(a.Create(nullptr));
    ASSERT_TRUE(b.Create(nullptr));
    EXPECT_TRUE(PostMessage(a.handle(), kWmUser + 1, 1, 0));
    EXPECT_TRUE(PostMessage(b.handle(), kWmUser + 2, 2, 0));
    EXPECT_TRUE(PostMessage(a.handle(), kWmUser + 3, 3, 0));
    // One pump serves both windows, as they belong to the same thread: two messages for a and one
    // for b make 3.
    EXPECT_EQ(3u, PumpPendingMessages());
    EXPECT_EQ((std::vector<std::uint32_t>{kWmUser + 1, kWmUser + 3}), a.Messages());
    EXPECT_EQ((std::vector<std::uint32_t>{kWmUser + 2}), b.Messages());

    // Messages still queued for a window that goes are dropped; later posts fail.
    WindowHandle old = b.handle();
    EXPECT_TRUE(PostMessage(old, kWmUser + 4, 0, 0));
    ASSERT_TRUE(b.Destroy());
    // kWmUser + 4 is missing from the record: destroying the window sends its two final messages
    // directly and discards what was queued.
    EXPECT_EQ((std::vector<std::uint32_t>{kWmDestroy, kWmNcDestroy}), b.Messages());
    EXPECT_FALSE(IsWindow(old));
    EXPECT_FALSE(PostMessage(old, kWmUser + 5, 0, 0));
    EXPECT_EQ(0u, PumpPendingMessages());
    EXPECT_TRUE(b.Messages().empty());
    // A live window would answer 10 here, so 0 shows that nothing handled the message.
    EXPECT_EQ(0, SendMessage(old, kWmUser + 1, 0, 0));
}

TEST(MessageLoop, ChildNeedsLiveParentAndGoesWithIt) {
    RecordingWindow orphan;
    // The child style without a parent is refused, so no window is made.
    EXPECT_FALSE(orphan.Create(nullptr, kWsChild));

    RecordingWindow parent, child;
    ASSERT_TRUE(parent.Create(nullptr));
    std::vector<std::string> order;
    parent.on_message = [&](std::uint32_t m, WParam) {
        if (m == kWmDestroy) order.push_back("parent destroy");
        if (m == kWmNcDestroy) order.push_back("parent final");
    };
    child.on_message = [&](std::uint32_t m, WParam) {
        if (m == kWmDestroy) order.push_back("child destroy");
        if (m == kWmNcDestroy) order.push_back("child final");
    };
    const std::uint32_t style = kWsChild | kWsVisible | kWsClipSiblings | kWsClipChildren;
    ASSERT_TRUE(child.Create(parent.handle(), style, "Dispatch"));
    EXPECT_EQ(parent.handle(), GetParent(child.handle()));
    EXPECT_EQ(style, GetWindowStyle(child.handle()));
    EXPECT_EQ("Dispatch", GetWindowClassName(child.handle()));

    // The parent hears kWmDestroy while its child still exists and kWmNcDestroy after the child
    // has gone, so the child's two messages fall between the parent's.
    ASSERT_TRUE(parent.Destroy());
    EXPECT_FALSE(child.IsAlive());
    EXPECT_EQ((std::vector<std::string>{"parent destroy", "child destroy", "child final",
                                        "parent final"}),
              order);
}

TEST(MessageLoop, CloseByDefaultDestroysTheWindow) {
    RecordingWindow w;
    ASSERT_TRUE(w.Create(nullptr));
    // RecordingWindow returns false for kWmClose, so the default handling runs, and the window is
    // gone by the time the send returns.
    SendMessage(w.handle(), kWmClose, 0, 0);
    EXPECT_FALSE(w.IsAlive());
}

TEST(MessageLoop, SendFromAnotherThreadRunsOnTheOwnerAndReturnsItsResult) {
    LoopThread loop;
    // Sends from a third thread and then from the test thread. Both calls block until the loop
    // thread's handler has returned, so both records exist before Take.
    std::thread([&] {
        EXPECT_EQ(70, SendMessage(loop.window.handle(), kWmUser + 7, 0, 0));
    }).join();
    EXPECT_EQ(30, SendMessage(loop.window.handle(), kWmUser + 3, 0, 0));
    std::vector<Seen> seen = loop.window.Take();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(loop.tid, seen[0].thread);
    EXPECT_EQ(loop.tid, seen[1].thread);
    EXPECT_NE(CurrentThreadId(), seen[1].thread);
}

TEST(MessageLoop, SendersServeMessagesSentBackWhileTheyWait) {
    LoopThread loop;
    RecordingWindow mine;
    ASSERT_TRUE(mine.Create(nullptr));
    // The loop thread's handler sends to this thread's window while this thread waits in
    // SendMessage: no dead-lock, and the nested message runs here.
    loop.window.on_message = [&](std::uint32_t m, WParam) {
        if (m == kWmUser + 1) SendMessage(mine.handle(), kWmUser + 2, 0, 0);
    };
    // The loop thread's hook sends kWmUser + 2 back and blocks in turn. This thread serves it from
    // inside its own wait, the hook returns, and only then does the outer answer, 1 * 10, arrive.
    EXPECT_EQ(10, SendMessage(loop.window.handle(), kWmUser + 1, 0, 0));
    std::vector<Seen> seen = mine.Take();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(kWmUser + 2, seen[0].message);
    EXPECT_EQ(CurrentThreadId(), seen[0].thread);
    // The hook refers to mine, which is destroyed before loop because it was declared later.
    loop.window.on_message = nullptr;
}

TEST(MessageLoop, QuitComesAfterPostedMessagesAndLatestCodeWins) {
    RecordingWindow w;
    ASSERT_TRUE(w.Create(nullptr));
    PostMessage(w.handle(), kWmUser + 1, 0, 0);
    // The quit is a pending state with one code, not a queue entry: the second call replaces 1
    // with 0, and kWmUser + 2, posted afterwards, still comes first.
    PostQuitMessage(1);
    PostQuitMessage(0);
    PostMessage(w.handle(), kWmUser + 2, 0, 0);
    // Pumping handles what is ready and leaves the quit pending.
    EXPECT_EQ(2u, PumpPendingMessages());
    Message msg;
    EXPECT_FALSE(GetMessage(&msg));
    EXPECT_EQ(kWmQuit, msg.message);
    EXPECT_EQ(0u, msg.wparam);
    // GetMessage used up the quit, so it is reported once and nothing is left.
    EXPECT_FALSE(PeekMessage(&msg));
}

TEST(MessageLoop, ThreadMessagesAndTheEndOfAThread) {
    std::promise<std::uint32_t> id;
    std::promise<WindowHandle> win;
    std::promise<void> go;
    std::shared_future<void> go_f = go.get_future().share();
    std::thread t([&] {
        // Never destroyed: it goes when the thread ends.
        WindowHandle h = CreateMessageWindow([](WindowHandle, std::uint32_t, WParam, LParam) {
            return LResult{0};
        });
        id.set_value(CurrentThreadId());
        win.set_value(h);
        // Holds the thread until the post below has been made, so its window and id stay valid
        // while the main thread checks them.
        go_f.wait();
        Message msg;
        ASSERT_TRUE(GetMessage(&msg));
        // A message posted to a thread carries no window, which is how a loop tells it from window
        // messages.
        EXPECT_EQ(nullptr, msg.hwnd);
        EXPECT_EQ(kWmUser + 9u, msg.message);
        EXPECT_EQ(9u, msg.wparam);
    });
    std::uint32_t tid = id.get_future().get();
    WindowHandle h = win.get_future().get();
    EXPECT_EQ(tid, GetWindowThreadId(h));
    EXPECT_TRUE(PostThreadMessage(tid, kWmUser + 9, 9, 0));
    go.set_value();
    t.join();
    // The end of the thread takes its windows and queue with it: the handle is dead, posts to its
    // id fail, and a send returns 0 instead of blocking on an owner that is gone.
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostThreadMessage(tid, kWmUser, 0, 0));
    EXPECT_EQ(0, SendMessage(h, kWmUser + 1, 0, 0));
}

TEST(MessageLoop, RegisteredMessageNames) {
    std::uint32_t tray = RegisterWindowMessage("CORVANE_WM_TRAY_MESSAGE");
    std::uint32_t taskbar = RegisterWindowMessage("TaskbarCreated");
    EXPECT_GE(tray, kFirstRegisteredMessage);
    EXPECT_LE(tray, kLastRegisteredMessage);
    EXPECT_NE(tray, taskbar);
    EXPECT_EQ(tray, RegisterWindowMessage("CORVANE_WM_TRAY_MESSAGE"));
    // Names are matched without regard to case, so this spelling gets the number given to
    // "TaskbarCreated".
    EXPECT_EQ(taskbar, RegisterWindowMessage("taskbarcreated"));
    EXPECT_EQ(0u, RegisterWindowMessage(""));
}

TEST(MessageLoop, TimerFiresOncePerExpiryOnTheTestClock) {
    ManualClock clock;
    // Installed before SetTimer so that the first expiry is counted on the manual clock.
    ScopedClock scoped(&clock);
    RecordingWindow w;
    ASSERT_TRUE(w.Create(nullptr));
    // SetTimer returns the timer id on success and 0 on failure.
    ASSERT_EQ(1u, SetTimer(w.handle(), 1, 200));

    EXPECT_EQ(0u, PumpPendingMessages());
    clock.Advance(199);
    EXPECT_EQ(0u, PumpPendingMessages());
    // 199 ms was one short of the period; this step reaches exactly 200, which already counts as
    // due.
    clock.Advance(1);
    EXPECT_EQ(1u, PumpPendingMessages());
    std::vector<Seen> seen = w.Take();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(kWmTimer, seen[0].message);
    EXPECT_EQ(1u, seen[0].wparam);

    // Many periods missed give one message; the next one is a full period later.
    clock.Advance(1000);
    // Counted from SetTimer, it is now 1200 ms and one message stands for all the missed periods.
    // The next is due at 1400, so 1350 gives none and 1400 gives one.
    EXPECT_EQ(1u, PumpPendingMessages());
    clock.Advance(150);
    EXPECT_EQ(0u, PumpPendingMessages());
    clock.Advance(50);
    EXPECT_EQ(1u, PumpPendingMessages());

    // Posted messages go before a due timer.
    clock.Advance(200);
    PostMessage(w.handle(), kWmUser + 1, 0, 0);
    // Clears the earlier ticks only. The message just posted is not recorded until the pump
    // delivers it.
    w.Take();
    PumpPendingMessages();
    EXPECT_EQ((std::vector<std::uint32_t>{kWmUser + 1, kWmTimer}), w.Messages());

    EXPECT_TRUE(KillTimer(w.handle(), 1));
    EXPECT_FALSE(KillTimer(w.handle(), 1));
    clock.Advance(1000);
    EXPECT_EQ(0u, PumpPendingMessages());
}

TEST(MessageLoop, TimersBelongToTheWindowsThread) {
    LoopThread loop;
    // Called from a thread that does not own the window, so it fails.
    EXPECT_EQ(0u, SetTimer(loop.window.handle(), 5, 100));
    RecordingWindow w;
    ASSERT_TRUE(w.Create(nullptr));
    // Id 0 is refused; it would look the same as the failure result.
    EXPECT_EQ(0u, SetTimer(w.handle(), 0, 100));
    ASSERT_EQ(5u, SetTimer(w.handle(), 5, 100));
    // The timer goes with its window.
    ASSERT_TRUE(w.Destroy());
    EXPECT_FALSE(KillTimer(w.handle(), 5));
}

TEST(MessageLoop, TimerFiresInARunningLoop) {
    ManualClock clock;
    ScopedClock scoped(&clock);
    std::promise<WindowHandle> made;
    // Atomic because the hook counts on the loop thread while the test thread polls.
    std::atomic<int> ticks{0};
    std::uint32_t tid = 0;
    std::promise<std::uint32_t> id;
    std::thread t([&] {
        RecordingWindow w;
        w.on_message = [&](std::uint32_t m, WParam wp) {
            if (m == kWmTimer && wp == 7 && ++ticks == 2) PostQuitMessage(5);
        };
        w.Create(nullptr);
        SetTimer(w.handle(), 7, 200);
        // Sent after SetTimer, so the test thread can't advance the clock before the timer's
        // period has begun.
        id.set_value(CurrentThreadId());
        EXPECT_EQ(5, RunLoopWithQuitRequest());
    });
    tid = id.get_future().get();
    // Each step moves the test clock past the period and wakes the loop.
    for (int i = 0; i < 2; ++i) {
        // Read before the clock moves, so a tick that comes at once is still noticed.
        int before = ticks;
        clock.Advance(200);
        // Posted after the clock has moved: the loop may be asleep in a real wait, and once woken
        // it must see the new time.
        PostThreadMessage(tid, kWmNull, 0, 0);
        // Polls for up to 2000 sleeps of 1 ms, so a missing tick fails the check below after a few
        // seconds.
        for (int spin = 0; spin < 2000 && ticks == before; ++spin) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(before + 1, ticks.load());
    }
    t.join();
}

TEST(MessageLoop, TimerFiresOnTheRealClock) {
    RecordingWindow w;
    ASSERT_TRUE(w.Create(nullptr));
    int ticks = 0;
    w.on_message = [&](std::uint32_t m, WParam) {
        if (m == kWmTimer && ++ticks == 3) {
            // Stops the timer before the quit, so no fourth tick can be counted.
            KillTimer(w.handle(), 2);
            PostQuitMessage(0);
        }
    };
    SetTimer(w.handle(), 2, kMinTimerPeriodMs);
    std::uint64_t start = TickCountMs();
    EXPECT_EQ(0, RunMessageLoop());
    EXPECT_EQ(3, ticks);
    // start is read after the timer was set, so the measured span can fall slightly short of three
    // periods; the 1 ms allows for that.
    EXPECT_GE(TickCountMs() - start, 3 * kMinTimerPeriodMs - 1);
}

namespace {

// Ends a blocked wait of the calling thread after `ms` if nothing else does (a hang guard).
class WakeGuard {
public:
    WakeGuard(std::uint32_t tid, int ms) {
        thread_ = std::thread([this, tid, ms] {
            std::unique_lock<std::mutex> l(mu_);
            // With a predicate, wait_for returns false only if the time ran out while done_ was
            // still false. A flag set before the wait began is seen at once.
            if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return done_; })) {
                // The message has no window and a number the tests don't expect, so a rescued
                // GetMessage fails the comparisons that follow.
                PostThreadMessage(tid, kWmUser + 99, 0, 0);
            }
        });
    }
    ~WakeGuard() {
        {
            // Setting the flag under the lock keeps the thread from missing the notification
            // between its check and its sleep. The lock must be released before the join, because
            // the thread needs it to leave its wait.
            std::lock_guard<std::mutex> l(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    // Started in the constructor body, when the mutex, condition variable and flag it uses are
    // already initialized.
    std::thread thread_;
};

}  // namespace

TEST(MessageLoop, GlibSourcesRunWhileGetMessageWaits) {
    RecordingWindow w;
    ASSERT_TRUE(w.Create(nullptr));
    // A GLib source of the thread's context (where GTK's windows live) posts to the window.
    g_timeout_add(5, [](gpointer h) -> gboolean {
        // Runs on the waiting thread: nothing else here iterates the GLib context, so this post
        // happens only if GetMessage does so itself.
        PostMessage(static_cast<WindowHandle>(h), kWmUser + 3, 0, 0);
        return G_SOURCE_REMOVE;
    }, const_cast<WindowHandleTag*>(w.handle()));
    WakeGuard guard(CurrentThreadId(), 3000);
    Message msg;
    ASSERT_TRUE(GetMessage(&msg));
    EXPECT_EQ(w.handle(), msg.hwnd);
    EXPECT_EQ(kWmUser + 3, msg.message);
}

TEST(MessageLoop, AGlibLoopServesPostedMessagesAndTimers) {
    RecordingWindow w;
    ASSERT_TRUE(w.Create(nullptr));
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    w.on_message = [&](std::uint32_t m, WParam) {
        // No message loop is called in this test; the GLib loop alone must deliver both the posted
        // message and the timer.
        if (m == kWmTimer) g_main_loop_quit(loop);
    };
    PostMessage(w.handle(), kWmUser + 1, 0, 0);
    SetTimer(w.handle(), 4, 20);
    // Hang guard: a loop that never sees the queue ends here.
    guint guard = g_timeout_add(3000, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    // The guard holds a plain pointer to loop, so it is removed before the last reference is
    // dropped.
    g_source_remove(guard);
    g_main_loop_unref(loop);
    KillTimer(w.handle(), 4);
    EXPECT_EQ((std::vector<std::uint32_t>{kWmUser + 1, kWmTimer}), w.Messages());
}

TEST(MessageLoop, AGlibLoopLeavesAPendingQuitForTheMessageLoop) {
    RecordingWindow w;
    ASSERT_TRUE(w.Create(nullptr));
    PostQuitMessage(3);
    PostMessage(w.handle(), kWmUser + 1, 0, 0);
    // Non-blocking iterations end: the pending quit does not keep the context busy.
    int iterations = 0;
    while (g_main_context_iteration(nullptr, FALSE) && iterations < 100) ++iterations;
    // An iteration returns true when it dispatched something, so a source that stayed ready
    // because of the quit would reach the limit of 100.
    EXPECT_LT(iterations, 100);
    EXPECT_EQ((std::vector<std::uint32_t>{kWmUser + 1}), w.Messages());
    EXPECT_EQ(3, RunMessageLoop());
}

TEST(MessageLoop, QuitInsideAModalLoopEndsItAndTheProgramLoop) {
    RecordingWindow w;
    ASSERT_TRUE(w.Create(nullptr));
    std::vector<std::string> steps;
    w.on_message = [&](std::uint32_t m, WParam) {
        if (m == kWmUser + 1) {
            PostMessage(w.handle(), kWmUser + 2, 0, 0);
            // RunModalLoop returns false when a quit ends it. The push happens after it returns,
            // so the innermost loop, entered last, writes its step first.
            steps.push_back(RunModalLoop([] { return false; }) ? "modal ended" : "modal quit");
        } else if (m == kWmUser + 2) {
            // Deeper still: a modal loop inside the modal loop.
            PostMessage(w.handle(), kWmUser + 3, 0, 0);
            steps.push_back(RunModalLoop([] { return false; }) ? "inner ended" : "inner quit");
        } else if (m == kWmUser + 3) {
            PostQuitMessage(7);
        }
    };
    PostMessage(w.handle(), kWmUser + 1, 0, 0);
    WakeGuard guard(CurrentThreadId(), 3000);
    // One quit unwinds three loops: each modal loop leaves it pending for the loop around it, and
    // the outermost returns its code, 7.
    EXPECT_EQ(7, RunMessageLoop());
    EXPECT_EQ((std::vector<std::string>{"inner quit", "modal quit"}), steps);
    Message msg;
    EXPECT_FALSE(PeekMessage(&msg));
}

TEST(MessageLoop, AModalLoopEndsWhenItsConditionHolds) {
    RecordingWindow w;
    ASSERT_TRUE(w.Create(nullptr));
    bool done = false;
    w.on_message = [&](std::uint32_t m, WParam) {
        if (m == kWmUser + 1) done = true;
    };
    PostMessage(w.handle(), kWmUser + 1, 0, 0);
    PostMessage(w.handle(), kWmUser + 2, 0, 0);
    // The condition is checked between messages, so the loop stops right after kWmUser + 1 and
    // leaves kWmUser + 2 queued.
    EXPECT_TRUE(RunModalLoop([&] { return done; }));
    // What came after stays for the enclosing loop.
    EXPECT_EQ(1u, PumpPendingMessages());
}

TEST(MessageLoop, APostFromAnotherThreadWakesTheMainThreadsWait) {
    RecordingWindow w;
    ASSERT_TRUE(w.Create(nullptr));
    // Copied so that the posting thread needs only the handle and does not touch the window
    // object.
    const WindowHandle h = w.handle();
    std::thread poster([h] {
        // The delay gives this thread time to block in GetMessage first, so the post has to wake
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PostMessage(h, kWmUser + 5, 0, 0);
    });
    WakeGuard guard(CurrentThreadId(), 3000);
    Message msg;
    ASSERT_TRUE(GetMessage(&msg));
    EXPECT_EQ(kWmUser + 5, msg.message);
    poster.join();
}
