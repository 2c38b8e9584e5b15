#include "platform/message_loop.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"

namespace platform {

namespace {

struct ThreadQueue;

// A message sent from another thread, waiting for the owner's result.
struct SentMessage {
    Message msg;
    LResult result = 0;
    bool done = false;                    // guarded by sender->mu
    std::shared_ptr<ThreadQueue> sender;  // woken when done
};

struct TimerEntry {
    WindowHandle hwnd;
    std::uintptr_t id;
    std::uint32_t period_ms;
    std::uint64_t due_ms;
};

struct ThreadQueue {
    explicit ThreadQueue(std::uint32_t id) : tid(id) {}
    const std::uint32_t tid;
    std::mutex mu;
    std::condition_variable cv;  // wakes a thread waiting for the result of a sent message
    // The thread's GLib main context (the global default one on the process's main thread)
    // and the source through which its loop sees this queue.
    GMainContext* ctx = nullptr;
    GSource* source = nullptr;
    bool pushed_ctx = false;  // ctx was made for this thread and pushed as its default
    std::deque<Message> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<TimerEntry> timers;
    bool quit = false;
    int exit_code = 0;
    bool closed = false;  // the thread has ended
};

struct WindowRecord {
    std::uint32_t tid = 0;
    std::shared_ptr<ThreadQueue> queue;
    WindowHandle parent = nullptr;
    std::vector<WindowHandle> children;
    std::uint32_t style = 0;
    std::string class_name;
    std::shared_ptr<WindowProc> proc;
    bool destroying = false;
};

// Lock order: Registry::mu before any ThreadQueue::mu.
struct Registry {
    std::mutex mu;
    std::unordered_map<WindowHandle, WindowRecord> windows;
    std::unordered_map<std::uint32_t, std::weak_ptr<ThreadQueue>> queues;
    std::unordered_map<std::string, std::uint32_t> names;
    std::uint32_t next_name = kFirstRegisteredMessage;
    std::uintptr_t next_handle = 0x10000;
};

// Never destroyed, so that windows and queues torn down at exit still find it.
Registry& Reg() {
    static Registry* reg = new Registry;
    return *reg;
}

void ShutdownQueue(const std::shared_ptr<ThreadQueue>& q);
void HandleAllSent(const std::shared_ptr<ThreadQueue>& q);
std::shared_ptr<ThreadQueue> CurrentQueue();

// Wakes the queue's thread wherever it waits. Call with q.mu held and q.closed false (the
// context lives until the queue is closed).
void Wake(ThreadQueue& q) {
    q.cv.notify_all();
    g_main_context_wakeup(q.ctx);
}

// g_main_depth() at which this thread's innermost GetMessage waits in its context; -1 when
// none waits. A dispatch at one level deeper is that wait's own; any other belongs to a loop
// that someone else runs (a GTK dialog's, a bare GLib iteration).
thread_local int t_wait_depth = -1;

struct QueueSource {
    GSource base;
    ThreadQueue* q;  // the queue destroys the source before it goes
};

// Whether the queue has something for the loop; else the wait until its next timer.
bool QueueReady(ThreadQueue& q, gint* timeout) {
    // A pending quit is only for our own loop: another loop cannot end on it and would spin.
    const bool ours = g_main_depth() == t_wait_depth;
    std::lock_guard<std::mutex> l(q.mu);
    if (!q.sent.empty() || !q.posted.empty() || (q.quit && ours)) return true;
    if (q.timers.empty()) return false;
    std::uint64_t due = q.timers.front().due_ms;
    for (const auto& t : q.timers) due = std::min(due, t.due_ms);
    const std::uint64_t now = TickCountMs();
    if (due <= now) return true;
    if (timeout) {
        *timeout = static_cast<gint>(std::min<std::uint64_t>(due - now, G_MAXINT));
    }
    return false;
}

gboolean QueuePrepare(GSource* s, gint* timeout) {
    *timeout = -1;
    return QueueReady(*reinterpret_cast<QueueSource*>(s)->q, timeout);
}

gboolean QueueCheck(GSource* s) {
    return QueueReady(*reinterpret_cast<QueueSource*>(s)->q, nullptr);
}

gboolean QueueDispatch(GSource* s, GSourceFunc, gpointer) {
    ThreadQueue& q = *reinterpret_cast<QueueSource*>(s)->q;
    // Our own wait takes the message itself; under another loop the queue is served here.
    if (g_main_depth() != t_wait_depth + 1 && q.tid == CurrentThreadId()) {
        HandleAllSent(CurrentQueue());
        PumpPendingMessages();
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs kQueueSourceFuncs = {QueuePrepare, QueueCheck, QueueDispatch, nullptr, nullptr,
                                  nullptr};

// Joins the queue to the thread's GLib context: the process's main thread uses the global
// default context (GTK's), another thread its own thread-default context, made when it has
// none.
void AttachToMainContext(ThreadQueue& q) {
    if (static_cast<pid_t>(q.tid) == ::getpid()) {
        q.ctx = g_main_context_ref_thread_default();
    } else if (GMainContext* ctx = g_main_context_get_thread_default()) {
        q.ctx = g_main_context_ref(ctx);
    } else {
        q.ctx = g_main_context_new();
        g_main_context_push_thread_default(q.ctx);
        q.pushed_ctx = true;
    }
    q.source = g_source_new(&kQueueSourceFuncs, sizeof(QueueSource));
    reinterpret_cast<QueueSource*>(q.source)->q = &q;
    // Handlers may run nested loops (modal dialogs) that must still see the queue.
    g_source_set_can_recurse(q.source, TRUE);
    g_source_attach(q.source, q.ctx);
}

// Runs one iteration of the thread's context, waiting until the queue or another source
// (windows, GLib timeouts) has something.
void WaitInMainContext(ThreadQueue& q) {
    const int saved = t_wait_depth;
    t_wait_depth = g_main_depth();
    g_main_context_iteration(q.ctx, TRUE);
    t_wait_depth = saved;
}

// The calling thread's queue, made on first use and closed when the thread ends.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> q;
    ~QueueHolder() {
        if (q) ShutdownQueue(q);
    }
};
thread_local QueueHolder t_queue;

std::shared_ptr<ThreadQueue> CurrentQueue() {
    if (!t_queue.q) {
        auto q = std::make_shared<ThreadQueue>(CurrentThreadId());
        AttachToMainContext(*q);
        std::lock_guard<std::mutex> l(Reg().mu);
        Reg().queues[q->tid] = q;
        t_queue.q = q;
    }
    return t_queue.q;
}

void Complete(const std::shared_ptr<SentMessage>& sm, LResult result) {
    std::lock_guard<std::mutex> l(sm->sender->mu);
    sm->result = result;
    sm->done = true;
    sm->sender->cv.notify_all();
}

// Removes a window and its children. With `notify`, the owner thread's procedures see
// kWmDestroy and kWmNcDestroy; without, the records simply go (children of the calling
// thread are still destroyed normally). Registry lock must not be held.
bool RemoveWindow(WindowHandle hwnd, bool notify) {
    Registry& reg = Reg();
    std::shared_ptr<WindowProc> proc;
    const std::uint32_t me = CurrentThreadId();
    {
        std::lock_guard<std::mutex> l(reg.mu);
        auto it = reg.windows.find(hwnd);
        if (it == reg.windows.end() || it->second.destroying) return false;
        if (notify && it->second.tid != me) return false;
        it->second.destroying = true;
        proc = it->second.proc;
    }
    if (notify) (*proc)(hwnd, kWmDestroy, 0, 0);

    std::vector<WindowHandle> children;
    {
        std::lock_guard<std::mutex> l(reg.mu);
        auto it = reg.windows.find(hwnd);
        if (it != reg.windows.end()) children = it->second.children;
    }
    for (WindowHandle child : children) {
        if (GetWindowThreadId(child) == me) {
            RemoveWindow(child, true);
        } else {
            RemoveWindow(child, false);
        }
    }

    if (notify) (*proc)(hwnd, kWmNcDestroy, 0, 0);

    std::lock_guard<std::mutex> l(reg.mu);
    auto it = reg.windows.find(hwnd);
    if (it == reg.windows.end()) return true;
    std::shared_ptr<ThreadQueue> q = it->second.queue;
    WindowHandle parent = it->second.parent;
    reg.windows.erase(it);
    auto pit = reg.windows.find(parent);
    if (pit != reg.windows.end()) {
        auto& sibs = pit->second.children;
        sibs.erase(std::remove(sibs.begin(), sibs.end(), hwnd), sibs.end());
    }
    if (q) {
        std::lock_guard<std::mutex> ql(q->mu);
        q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(),
                                       [hwnd](const Message& m) { return m.hwnd == hwnd; }),
                        q->posted.end());
        q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                       [hwnd](const TimerEntry& t) { return t.hwnd == hwnd; }),
                        q->timers.end());
    }
    return true;
}

// A thread ended: its windows go without messages (no procedure may run on a dead thread),
// and threads waiting on messages sent to it get 0.
void ShutdownQueue(const std::shared_ptr<ThreadQueue>& q) {
    Registry& reg = Reg();
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
        std::lock_guard<std::mutex> l(reg.mu);
        auto qit = reg.queues.find(q->tid);
        if (qit != reg.queues.end() && qit->second.lock() == q) reg.queues.erase(qit);
        for (auto it = reg.windows.begin(); it != reg.windows.end();) {
            if (it->second.queue == q) {
                auto pit = reg.windows.find(it->second.parent);
                if (pit != reg.windows.end() && pit->second.queue != q) {
                    auto& sibs = pit->second.children;
                    sibs.erase(std::remove(sibs.begin(), sibs.end(), it->first), sibs.end());
                }
                it = reg.windows.erase(it);
            } else {
                ++it;
            }
        }
        std::lock_guard<std::mutex> ql(q->mu);
        q->closed = true;
        q->posted.clear();
        q->timers.clear();
        pending.swap(q->sent);
    }
    for (auto& sm : pending) Complete(sm, 0);
    // Closed, so nobody wakes the context any more.
    g_source_destroy(q->source);
    g_source_unref(q->source);
    q->source = nullptr;
    if (q->pushed_ctx) g_main_context_pop_thread_default(q->ctx);
    g_main_context_unref(q->ctx);
    q->ctx = nullptr;
}

LResult CallProc(WindowHandle hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
    std::shared_ptr<WindowProc> proc;
    {
        std::lock_guard<std::mutex> l(Reg().mu);
        auto it = Reg().windows.find(hwnd);
        if (it == Reg().windows.end() || it->second.tid != CurrentThreadId()) return 0;
        proc = it->second.proc;
    }
    return (*proc)(hwnd, message, wparam, lparam);
}

void HandleSent(const std::shared_ptr<SentMessage>& sm) {
    LResult r = CallProc(sm->msg.hwnd, sm->msg.message, sm->msg.wparam, sm->msg.lparam);
    Complete(sm, r);
}

// Handles messages sent to this thread until none is left.
void HandleAllSent(const std::shared_ptr<ThreadQueue>& q) {
    for (;;) {
        std::shared_ptr<SentMessage> sm;
        {
            std::lock_guard<std::mutex> l(q->mu);
            if (q->sent.empty()) return;
            sm = q->sent.front();
            q->sent.pop_front();
        }
        HandleSent(sm);
    }
}

// The retrieval rule shared by GetMessage, PeekMessage and PumpPendingMessages.
bool NextMessage(Message* out, bool wait, bool remove, bool allow_quit) {
    std::shared_ptr<ThreadQueue> q = CurrentQueue();
    for (;;) {
        HandleAllSent(q);
        std::unique_lock<std::mutex> l(q->mu);
        if (!q->sent.empty()) continue;
        if (!q->posted.empty()) {
            *out = q->posted.front();
            if (remove) q->posted.pop_front();
            return true;
        }
        if (q->quit) {
            if (!allow_quit) return false;
            *out = Message{nullptr, kWmQuit, static_cast<WParam>(q->exit_code), 0};
            if (remove) q->quit = false;
            return true;
        }
        std::uint64_t now = TickCountMs();
        TimerEntry* next = nullptr;
        for (auto& t : q->timers) {
            if (!next || t.due_ms < next->due_ms) next = &t;
        }
        if (next && next->due_ms <= now) {
            *out = Message{next->hwnd, kWmTimer, static_cast<WParam>(next->id), 0};
            if (remove) next->due_ms = now + next->period_ms;
            return true;
        }
        if (!wait) return false;
        l.unlock();
        WaitInMainContext(*q);
    }
}

}  // namespace

std::uint32_t CurrentThreadId() {
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::gettid());
    return id;
}

WindowHandle CreateMessageWindow(WindowProc proc, WindowHandle parent, std::uint32_t style,
                                 const std::string& class_name) {
    if (!proc) return nullptr;
    if ((style & kWsChild) && !parent) return nullptr;
    std::shared_ptr<ThreadQueue> q = CurrentQueue();
    auto shared_proc = std::make_shared<WindowProc>(std::move(proc));
    WindowHandle hwnd;
    {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> l(reg.mu);
        if (parent) {
            auto pit = reg.windows.find(parent);
            if (pit == reg.windows.end() || pit->second.destroying) return nullptr;
        }
        hwnd = reinterpret_cast<WindowHandle>(reg.next_handle);
        reg.next_handle += 4;
        if (parent) reg.windows[parent].children.push_back(hwnd);
        WindowRecord& rec = reg.windows[hwnd];
        rec.tid = q->tid;
        rec.queue = q;
        rec.parent = parent;
        rec.style = style;
        rec.class_name = class_name;
        rec.proc = shared_proc;
    }
    if ((*shared_proc)(hwnd, kWmCreate, 0, 0) == -1) {
        RemoveWindow(hwnd, true);
        return nullptr;
    }
    return hwnd;
}

bool DestroyWindow(WindowHandle hwnd) { return RemoveWindow(hwnd, true); }

bool IsWindow(WindowHandle hwnd) {
    if (!hwnd) return false;
    std::lock_guard<std::mutex> l(Reg().mu);
    return Reg().windows.count(hwnd) != 0;
}

WindowHandle GetParent(WindowHandle hwnd) {
    std::lock_guard<std::mutex> l(Reg().mu);
    auto it = Reg().windows.find(hwnd);
    return it == Reg().windows.end() ? nullptr : it->second.parent;
}

std::uint32_t GetWindowStyle(WindowHandle hwnd) {
    std::lock_guard<std::mutex> l(Reg().mu);
    auto it = Reg().windows.find(hwnd);
    return it == Reg().windows.end() ? 0 : it->second.style;
}

std::string GetWindowClassName(WindowHandle hwnd) {
    std::lock_guard<std::mutex> l(Reg().mu);
    auto it = Reg().windows.find(hwnd);
    return it == Reg().windows.end() ? std::string() : it->second.class_name;
}

std::uint32_t GetWindowThreadId(WindowHandle hwnd) {
    std::lock_guard<std::mutex> l(Reg().mu);
    auto it = Reg().windows.find(hwnd);
    return it == Reg().windows.end() ? 0 : it->second.tid;
}

LResult DefWindowProc(WindowHandle hwnd, std::uint32_t message, WParam, LParam) {
    if (message == kWmClose) DestroyWindow(hwnd);
    return 0;
}

bool PostMessage(WindowHandle hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
    std::lock_guard<std::mutex> l(Reg().mu);
    auto it = Reg().windows.find(hwnd);
    if (it == Reg().windows.end()) return false;
    ThreadQueue& q = *it->second.queue;
    std::lock_guard<std::mutex> ql(q.mu);
    if (q.closed) return false;
    q.posted.push_back(Message{hwnd, message, wparam, lparam});
    Wake(q);
    return true;
}

bool PostThreadMessage(std::uint32_t thread_id, std::uint32_t message, WParam wparam,
                       LParam lparam) {
    std::lock_guard<std::mutex> l(Reg().mu);
    auto it = Reg().queues.find(thread_id);
    if (it == Reg().queues.end()) return false;
    std::shared_ptr<ThreadQueue> q = it->second.lock();
    if (!q) return false;
    std::lock_guard<std::mutex> ql(q->mu);
    if (q->closed) return false;
    q->posted.push_back(Message{nullptr, message, wparam, lparam});
    Wake(*q);
    return true;
}

LResult SendMessage(WindowHandle hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
    std::shared_ptr<ThreadQueue> target;
    std::shared_ptr<WindowProc> proc;
    {
        std::lock_guard<std::mutex> l(Reg().mu);
        auto it = Reg().windows.find(hwnd);
        if (it == Reg().windows.end()) return 0;
        if (it->second.tid == CurrentThreadId()) {
            proc = it->second.proc;
        } else {
            target = it->second.queue;
        }
    }
    if (proc) return (*proc)(hwnd, message, wparam, lparam);

    std::shared_ptr<ThreadQueue> me = CurrentQueue();
    auto sm = std::make_shared<SentMessage>();
    sm->msg = Message{hwnd, message, wparam, lparam};
    sm->sender = me;
    {
        std::lock_guard<std::mutex> l(target->mu);
        if (target->closed) return 0;
        target->sent.push_back(sm);
        Wake(*target);
    }
    for (;;) {
        std::shared_ptr<SentMessage> incoming;
        {
            std::unique_lock<std::mutex> l(me->mu);
            me->cv.wait(l, [&] { return sm->done || !me->sent.empty(); });
            if (sm->done) return sm->result;
            incoming = me->sent.front();
            me->sent.pop_front();
        }
        HandleSent(incoming);
    }
}

void PostQuitMessage(int exit_code) {
    std::shared_ptr<ThreadQueue> q = CurrentQueue();
    std::lock_guard<std::mutex> l(q->mu);
    q->quit = true;
    q->exit_code = exit_code;
    Wake(*q);
}

bool GetMessage(Message* msg) {
    NextMessage(msg, true, true, true);
    return msg->message != kWmQuit;
}

bool PeekMessage(Message* msg, bool remove) { return NextMessage(msg, false, remove, true); }

LResult DispatchMessage(const Message& msg) {
    if (!msg.hwnd) return 0;
    return CallProc(msg.hwnd, msg.message, msg.wparam, msg.lparam);
}

std::size_t PumpPendingMessages() {
    std::size_t count = 0;
    Message msg;
    while (NextMessage(&msg, false, true, false)) {
        DispatchMessage(msg);
        ++count;
    }
    return count;
}

int RunMessageLoop() {
    Message msg;
    while (GetMessage(&msg)) DispatchMessage(msg);
    return static_cast<int>(msg.wparam);
}

bool RunModalLoop(const std::function<bool()>& ended, const std::function<bool(const Message&)>& filter) {
    Message msg;
    while (!ended()) {
        if (!GetMessage(&msg)) {
            // Leave the request for the enclosing loops.
            PostQuitMessage(static_cast<int>(msg.wparam));
            return false;
        }
        if (filter && filter(msg)) continue;
        DispatchMessage(msg);
    }
    return true;
}

std::uintptr_t SetTimer(WindowHandle hwnd, std::uintptr_t id, std::uint32_t period_ms) {
    if (id == 0) return 0;
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard<std::mutex> l(Reg().mu);
        auto it = Reg().windows.find(hwnd);
        if (it == Reg().windows.end() || it->second.tid != CurrentThreadId()) return 0;
        q = it->second.queue;
    }
    period_ms = std::max(period_ms, kMinTimerPeriodMs);
    std::lock_guard<std::mutex> l(q->mu);
    std::uint64_t due = TickCountMs() + period_ms;
    for (auto& t : q->timers) {
        if (t.hwnd == hwnd && t.id == id) {
            t.period_ms = period_ms;
            t.due_ms = due;
            return id;
        }
    }
    q->timers.push_back(TimerEntry{hwnd, id, period_ms, due});
    Wake(*q);
    return id;
}

bool KillTimer(WindowHandle hwnd, std::uintptr_t id) {
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard<std::mutex> l(Reg().mu);
        auto it = Reg().windows.find(hwnd);
        if (it == Reg().windows.end()) return false;
        q = it->second.queue;
    }
    std::lock_guard<std::mutex> l(q->mu);
    auto it = std::find_if(q->timers.begin(), q->timers.end(), [&](const TimerEntry& t) {
        return t.hwnd == hwnd && t.id == id;
    });
    if (it == q->timers.end()) return false;
    q->timers.erase(it);
    return true;
}

std::uint32_t RegisterWindowMessage(const std::string& name) {
    if (name.empty()) return 0;
    std::string key = AsciiLower(name);
    std::lock_guard<std::mutex> l(Reg().mu);
    auto it = Reg().names.find(key);
    if (it != Reg().names.end()) return it->second;
    if (Reg().next_name > kLastRegisteredMessage) return 0;
    std::uint32_t id = Reg().next_name++;
    Reg().names.emplace(key, id);
    return id;
}

Window::~Window() {
    // Derived parts are gone here, so the window is removed without messages.
    if (hwnd_) RemoveWindow(hwnd_, false);
}

bool Window::Create(WindowHandle parent, std::uint32_t style, const std::string& class_name) {
    if (IsWindow(hwnd_)) return false;
    hwnd_ = nullptr;
    WindowHandle h = CreateMessageWindow(
        [this](WindowHandle w, std::uint32_t m, WParam wp, LParam lp) {
            return Dispatch(w, m, wp, lp);
        },
        parent, style, class_name);
    hwnd_ = h;
    return h != nullptr;
}

bool Window::Destroy() { return hwnd_ && DestroyWindow(hwnd_); }

LResult Window::Dispatch(WindowHandle hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
    if (message == kWmCreate) hwnd_ = hwnd;
    LResult result = 0;
    if (!ProcessWindowMessage(hwnd, message, wparam, lparam, result)) {
        result = DefWindowProc(hwnd, message, wparam, lparam);
    }
    if (message == kWmNcDestroy) {
        hwnd_ = nullptr;
        OnFinalMessage(hwnd);
    }
    return result;
}

}  // namespace platform
