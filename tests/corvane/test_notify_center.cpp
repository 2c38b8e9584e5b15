/*
 * Tests a notification centre that takes ownership of posted notifications, queues them, and hands
 * them to its observers on the thread that pumps its window's messages. Observers write what they
 * receive into a shared, locked log, and a global count of live notifications shows when the
 * centre deletes them. A test normally calls Init, adds observers, posts, and then pumps; until
 * that pump the log stays empty. One test runs a real message loop on its own thread instead, and
 * the last one checks a worker that queues callables for the UI thread in the same way.
 */
#include "corvane/NotifyCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/ui_worker_mgr.h"
#include "platform/clock.h"
#include "platform/message_loop.h"

using namespace platform;

namespace {

// Atomic because posting threads construct notifications while the loop thread deletes them. SetUp
// resets it, so a count left by one test does not spoil the next.
std::atomic<int> g_live_args{0};

// Counts live notifications, so that tests see when the centre deletes them.
class TrackedArgs : public CNotifyArgs {
public:
    TrackedArgs(const std::string& event, int n, bool deferred = false)
        : CNotifyArgs(event), number(n), deferred_(deferred) {
        ++g_live_args;
    }
    ~TrackedArgs() override { --g_live_args; }
    bool IsDeferred() const override { return deferred_; }
    const int number;

private:
    bool deferred_;
};

// One OnNotify call as the observer saw it. The thread is the one that ran the call, not the one
// that posted.
struct Delivery {
    std::string observer;
    std::string event;
    int number;
    std::uint32_t thread;
};

class Log {
public:
    void Add(Delivery d) {
        std::lock_guard<std::mutex> l(mu_);
        items_.push_back(std::move(d));
    }
    // Returns a copy made under the lock, so a test can walk through the result while another
    // thread is still adding to the log.
    std::vector<Delivery> Items() {
        std::lock_guard<std::mutex> l(mu_);
        return items_;
    }
    std::vector<std::string> Who() {
        std::vector<std::string> out;
        for (const auto& d : Items()) out.push_back(d.observer);
        return out;
    }

private:
    std::mutex mu_;
    std::vector<Delivery> items_;
};

class Observer : public CNotifyHandler {
public:
    // The log is borrowed and must outlive the observer.
    Observer(std::string name, Log* log) : name_(std::move(name)), log_(log) {}
    void OnNotify(CNotifyArgs* args) override {
        auto* tracked = dynamic_cast<TrackedArgs*>(args);
        // The entry is written before the hook runs, so it is in the log whatever the hook does to
        // the observer list. Arguments of another type are logged with number -1.
        log_->Add(Delivery{name_, args->GetEventName(), tracked ? tracked->number : -1,
                           CurrentThreadId()});
        if (then) then();
    }
    // Optional hook, run at the end of OnNotify on the delivering thread; an empty one is skipped.
    std::function<void()> then;

private:
    std::string name_;
    Log* log_;
};

// A parent window on the test thread and a centre delivering through it.
class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_live_args = 0;
        parent_ = CreateMessageWindow([](WindowHandle h, std::uint32_t m, WParam w, LParam l) {
            return DefWindowProc(h, m, w, l);
        });
        ASSERT_NE(nullptr, parent_);
    }
    // Uninit comes before DestroyWindow because the dispatch window is a child of parent_. The
    // count is read last: by then both delivered and leftover notifications must be gone.
    void TearDown() override {
        center_.Uninit();
        DestroyWindow(parent_);
        EXPECT_EQ(0, g_live_args.load());
    }
    // PostNotify takes the pointer by reference and sets it to null, which marks the change of
    // owner: the poster must not use or delete the notification afterwards.
    void Post(const std::string& event, int n, bool deferred = false) {
        CNotifyArgs* args = new TrackedArgs(event, n, deferred);
        center_.PostNotify(args);
        EXPECT_EQ(nullptr, args);
    }

    WindowHandle parent_ = nullptr;
    CNotifyCenter center_;
    Log log_;
};

}  // namespace

TEST_F(NotifyTest, InitMakesAChildDispatchWindow) {
    ASSERT_TRUE(center_.Init(parent_));
    WindowHandle w = center_.GetDispatchWindow();
    EXPECT_EQ(parent_, GetParent(w));
    EXPECT_EQ(kWsChild | kWsVisible | kWsClipSiblings | kWsClipChildren, GetWindowStyle(w));

    CNotifyCenter other;
    // Destroying the window first leaves a stale handle, and Init has to report failure for it.
    WindowHandle gone = CreateMessageWindow([](WindowHandle, std::uint32_t, WParam, LParam) {
        return LResult{0};
    });
    DestroyWindow(gone);
    EXPECT_FALSE(other.Init(gone));
}

TEST_F(NotifyTest, DeliveredOnTheLoopThreadInPostingOrderThenDeleted) {
    // The UI thread runs a real message loop; two workers post.
    std::promise<std::uint32_t> ui_id;
    // A local centre rather than center_, because Init and Uninit must run on the UI thread here.
    CNotifyCenter center;
    Observer obs("obs", &log_);
    std::atomic<int> delivered{0};
    std::atomic<int> live_during_call{0};
    // OnNotify logs before it calls this hook, so once delivered reaches 100 the log already holds
    // all 100 entries.
    obs.then = [&] {
        live_during_call = g_live_args.load();
        ++delivered;
    };
    center.AddObserver(&obs);
    std::thread ui([&] {
        WindowHandle main = CreateMessageWindow([](WindowHandle h, std::uint32_t m, WParam w, LParam l) {
            return DefWindowProc(h, m, w, l);
        });
        ASSERT_TRUE(center.Init(main));
        // Released only after Init has succeeded, so the workers start posting to a centre that
        // can already deliver.
        ui_id.set_value(CurrentThreadId());
        Message msg;
        while (GetMessage(&msg)) DispatchMessage(msg);
        center.Uninit();
        DestroyWindow(main);
    });
    const std::uint32_t ui_tid = ui_id.get_future().get();

    const int kPerThread = 50;
    auto poster = [&](const char* event, int base) {
        for (int i = 0; i < kPerThread; ++i) {
            CNotifyArgs* args = new TrackedArgs(event, base + i);
            center.PostNotify(args);
        }
    };
    // The bases keep the numbers apart: 0 to 49 from one worker, 1000 to 1049 from the other. The
    // two streams may interleave freely; order is checked within each thread only, which is why
    // the log is split by event below.
    std::thread w1(poster, NOTIFY_SYNC_PROGRESS, 0);
    std::thread w2(poster, NOTIFY_SYNC_TASK_COUNT_CHANGE, 1000);
    w1.join();
    w2.join();
    // Waits for up to 5000 sleeps of 1 ms. The quit message follows in either case, so a lost
    // delivery fails the count below instead of blocking the join.
    for (int spin = 0; spin < 5000 && delivered < 2 * kPerThread; ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PostThreadMessage(ui_tid, kWmQuit, 0, 0);
    ui.join();
    ASSERT_EQ(2 * kPerThread, delivered.load());

    std::vector<int> first, second;
    for (const Delivery& d : log_.Items()) {
        EXPECT_EQ(ui_tid, d.thread);
        (d.event == NOTIFY_SYNC_PROGRESS ? first : second).push_back(d.number);
    }
    // The log holds 100 entries, so 50 in first leaves 50 in second and the indexing below stays
    // in range.
    ASSERT_EQ(static_cast<std::size_t>(kPerThread), first.size());
    for (int i = 0; i < kPerThread; ++i) {
        EXPECT_EQ(i, first[i]);
        EXPECT_EQ(1000 + i, second[i]);
    }
    // Each notification was alive during its delivery and is deleted afterwards.
    EXPECT_GE(live_during_call.load(), 1);
    EXPECT_EQ(0, g_live_args.load());
}

// Posting only queues, even when the poster is on the loop thread itself: both notifications are
// alive and unlogged until the pump.
TEST_F(NotifyTest, PostingReturnsBeforeAnyObserverRuns) {
    ASSERT_TRUE(center_.Init(parent_));
    Observer obs("obs", &log_);
    center_.AddObserver(&obs);
    std::thread([&] { Post(NOTIFY_SYNC_START, 1); }).join();
    Post(NOTIFY_SYNC_FINISH, 2);
    EXPECT_TRUE(log_.Items().empty());
    EXPECT_EQ(2, g_live_args.load());
    PumpPendingMessages();
    EXPECT_EQ(2u, log_.Items().size());
    EXPECT_EQ(0, g_live_args.load());
    center_.RemoveObserver(&obs);
}

TEST_F(NotifyTest, LastAddedObserverFirstAndRemovedObserversGetNothing) {
    ASSERT_TRUE(center_.Init(parent_));
    Observer a("A", &log_), b("B", &log_);
    center_.AddObserver(&a);
    center_.AddObserver(&b);
    // An event no observer checks for still reaches everyone.
    Post("no.such.event", 1);
    PumpPendingMessages();
    EXPECT_EQ((std::vector<std::string>{"B", "A"}), log_.Who());

    center_.RemoveObserver(&b);
    Post(NOTIFY_SYNC_STOP, 2);
    PumpPendingMessages();
    EXPECT_EQ((std::vector<std::string>{"B", "A", "A"}), log_.Who());

    // Added twice, called twice; one removal takes both.
    center_.AddObserver(&b);
    center_.AddObserver(&b);
    // Both entries of B were added after A, so newest first gives B, B, A.
    Post(NOTIFY_SYNC_STOP, 3);
    PumpPendingMessages();
    EXPECT_EQ((std::vector<std::string>{"B", "A", "A", "B", "B", "A"}), log_.Who());
    center_.RemoveObserver(&b);
    center_.RemoveObserver(&a);
}

TEST_F(NotifyTest, ObserversMayChangeTheListDuringDispatch) {
    ASSERT_TRUE(center_.Init(parent_));
    Observer a("A", &log_), b("B", &log_), c("C", &log_), late("late", &log_);
    center_.AddObserver(&a);
    center_.AddObserver(&b);
    center_.AddObserver(&c);
    // C runs first: it removes B (not called any more for this event) and itself, and adds
    // another observer (called from the next event on).
    c.then = [&] {
        center_.RemoveObserver(&b);
        center_.RemoveObserver(&c);
        center_.AddObserver(&late);
    };
    // The first event gives C, A: B was removed before its turn, and late joined too late. For the
    // second event late is the newest observer, so it comes before A.
    Post(NOTIFY_SYNC_ERROR, 1);
    PumpPendingMessages();
    EXPECT_EQ((std::vector<std::string>{"C", "A"}), log_.Who());
    Post(NOTIFY_SYNC_ERROR, 2);
    PumpPendingMessages();
    EXPECT_EQ((std::vector<std::string>{"C", "A", "late", "A"}), log_.Who());
    center_.RemoveObserver(&a);
    center_.RemoveObserver(&late);
}

TEST_F(NotifyTest, NothingIsDeliveredBeforeInitAndLeftoversAreDeleted) {
    Observer obs("obs", &log_);
    center_.AddObserver(&obs);
    {
        // This centre never gets a window, so pumping leaves its notification queued and alive;
        // leaving the scope destroys the centre, which deletes it.
        CNotifyCenter early;
        early.AddObserver(&obs);
        CNotifyArgs* args = new TrackedArgs(NOTIFY_TOKEN_EXPIRES, 1);
        early.PostNotify(args);
        EXPECT_EQ(nullptr, args);
        PumpPendingMessages();
        EXPECT_TRUE(log_.Items().empty());
        EXPECT_EQ(1, g_live_args.load());
    }
    EXPECT_EQ(0, g_live_args.load());

    // Notifications still queued when the centre is shut down are deleted, not delivered.
    ASSERT_TRUE(center_.Init(parent_));
    Post(NOTIFY_SYNC_START, 2);
    center_.Uninit();
    EXPECT_EQ(0, g_live_args.load());
    PumpPendingMessages();
    EXPECT_TRUE(log_.Items().empty());
}

TEST_F(NotifyTest, TimerDeliversDeferredNotificationsWithTheLoop) {
    ManualClock clock;
    // Installed before Init so that the centre's timer runs on the manual clock.
    ScopedClock scoped(&clock);
    ASSERT_TRUE(center_.Init(parent_));
    Observer obs("obs", &log_);
    center_.AddObserver(&obs);
    Post(NOTIFY_LAN_ICON_START, 1, true);
    Post(NOTIFY_LAN_ICON_FINISH, 2, true);
    PumpPendingMessages();
    EXPECT_TRUE(log_.Items().empty());
    clock.Advance(CNotifyCenter::kTimerPeriodMs - 1);
    PumpPendingMessages();
    EXPECT_TRUE(log_.Items().empty());
    clock.Advance(1);
    // A single pumped message, the timer's, delivers both deferred notifications, in posting
    // order.
    EXPECT_EQ(1u, PumpPendingMessages());
    auto items = log_.Items();
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(1, items[0].number);
    EXPECT_EQ(2, items[1].number);
    EXPECT_EQ(0, g_live_args.load());
    center_.RemoveObserver(&obs);
}

TEST(UiWorker, QueuedCallablesRunOnTheUiThreadInOrder) {
    WindowHandle main = CreateMessageWindow([](WindowHandle h, std::uint32_t m, WParam w, LParam l) {
        return DefWindowProc(h, m, w, l);
    });
    ui_worker_mgrimpl worker;
    ASSERT_TRUE(worker.CreateWnd(main));
    std::vector<int> order;
    // The vector needs no lock: the other thread only queues the callables, and they run here
    // during the pump.
    std::thread([&] {
        for (int i = 0; i < 5; ++i) worker.Post([&order, i] { order.push_back(i); });
    }).join();
    EXPECT_TRUE(order.empty());
    PumpPendingMessages();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
    worker.DestroyWnd();
    DestroyWindow(main);
}
